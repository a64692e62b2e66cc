/*
 * Connects to the X session manager over ICE and turns its save-yourself, die and
 * shutdown-cancelled messages into WM_QUERYENDSESSION and WM_ENDSESSION broadcasts.
 * OpenSessionEvents tries only when SESSION_MANAGER is set. It installs a do-nothing I/O error
 * handler and opens the connection with callbacks whose client data is the source itself. Ready
 * points send_ at the sink only while IceProcessMessages runs, so the static callbacks reach the
 * sink through it. A callback arriving at any other time finds no sink and broadcasts nothing.
 */
#include "platform/sysevents/sessionevents.h"

#include <X11/ICE/ICElib.h>
#include <X11/SM/SMlib.h>

#include <cstdlib>

#include "platform/ws/broadcast.h"

namespace {

// The library's own handler ends the process when the connection breaks;
// here a broken connection only ends this source (Ready sees the error).
void IgnoreIceIOError(IceConn) {}

class TSessionEvents : public TSystemEventSource {
 public:
  TSessionEvents() = default;
  ~TSessionEvents() override {
    if (conn_) SmcCloseConnection(conn_, 0, nullptr);
  }

  // Connects; false when no session manager answers.
  bool Open() {
    SmcCallbacks cb{};
    cb.save_yourself.callback = &SaveYourself;
    cb.save_yourself.client_data = this;
    cb.die.callback = &Die;
    cb.die.client_data = this;
    cb.save_complete.callback = &SaveComplete;
    cb.save_complete.client_data = this;
    cb.shutdown_cancelled.callback = &ShutdownCancelled;
    cb.shutdown_cancelled.client_data = this;
    char* id = nullptr;
    char error[256] = "";
    conn_ = SmcOpenConnection(nullptr, this, SmProtoMajor, SmProtoMinor,
                              SmcSaveYourselfProcMask | SmcDieProcMask | SmcSaveCompleteProcMask |
                                  SmcShutdownCancelledProcMask,
                              &cb, nullptr, &id, sizeof error, error);
    // The client id the library hands back is not kept, so it is freed here.
    if (id) std::free(id);
    return conn_ != nullptr;
  }

  int Fd() const override { return IceConnectionNumber(SmcGetIceConnection(conn_)); }

  bool Ready(const TBroadcastSink& send) override {
    send_ = &send;
    IceProcessMessagesStatus status =
        IceProcessMessages(SmcGetIceConnection(conn_), nullptr, nullptr);
    send_ = nullptr;
    // Ready returns false, ending the source, once die has come or message processing did not
    // succeed.
    if (status == IceProcessMessagesSuccess && !died_) return true;
    // The library has already freed a closed connection, so conn_ is cleared to stop the
    // destructor from closing it a second time.
    if (status == IceProcessMessagesConnectionClosed) conn_ = nullptr;  // freed by the library
    return false;
  }

 private:
  static TSessionEvents* Self(SmPointer data) { return static_cast<TSessionEvents*>(data); }

  static void SaveYourself(SmcConn conn, SmPointer data, int, Bool shutdown, int interactStyle,
                           Bool) {
    TSessionEvents* self = Self(data);
    // A save that is not part of a shut-down, or one arriving outside Ready, is answered at once
    // as successful without asking the program.
    if (!shutdown || !self->send_) {
      SmcSaveYourselfDone(conn, True);
      return;
    }
    // The sink's answer is the program's vote: true lets the log-out go on.
    bool accepted = (*self->send_)(WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
    if (accepted) {
      SmcSaveYourselfDone(conn, True);
    } else if (interactStyle != SmInteractStyleNone) {
      // Only a client that interacts may cancel the shut-down.
      SmcInteractRequest(conn, SmDialogNormal, &CancelShutdown, data);
    } else {
      SmcSaveYourselfDone(conn, False);
    }
  }

  static void CancelShutdown(SmcConn conn, SmPointer) {
    // Runs once the manager grants the interaction. Ending it with True cancels the shut-down, and
    // only then is the save reported done.
    SmcInteractDone(conn, True);
    SmcSaveYourselfDone(conn, True);
  }

  static void Die(SmcConn, SmPointer data) {
    TSessionEvents* self = Self(data);
    // wParam 1 tells the program the session really ends; died_ then makes Ready end the source
    // after this round of messages.
    if (self->send_) (*self->send_)(WM_ENDSESSION, 1, ENDSESSION_LOGOFF);
    self->died_ = true;
  }

  static void SaveComplete(SmcConn, SmPointer) {}

  static void ShutdownCancelled(SmcConn, SmPointer data) {
    TSessionEvents* self = Self(data);
    // wParam 0 tells the program the session goes on after all.
    if (self->send_) (*self->send_)(WM_ENDSESSION, 0, ENDSESSION_LOGOFF);
  }

  SmcConn conn_ = nullptr;                  // owned; null once the library closed it
  const TBroadcastSink* send_ = nullptr;    // set only while Ready runs
  bool died_ = false;                       // "die" came: the source is finished
};

}  // namespace

std::unique_ptr<TSystemEventSource> OpenSessionEvents() {
  const char* manager = std::getenv("SESSION_MANAGER");
  if (!manager || !*manager) return nullptr;
  IceSetIOErrorHandler(&IgnoreIceIOError);
  auto source = std::make_unique<TSessionEvents>();
  // A failed Open leaves conn_ null, so the destructor of the discarded source closes nothing.
  if (!source->Open()) return nullptr;
  return source;
}
