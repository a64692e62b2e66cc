/*
 * Tests the session-manager source: OpenSessionEvents joins an X session manager named by
 * SESSION_MANAGER and turns its save and shut-down requests into WM_QUERYENDSESSION and
 * WM_ENDSESSION broadcasts. TFakeSessionManager serves one client over ICE on its own thread and
 * keeps a log of what the client told it. The main test checks both sides: the broadcasts the sink
 * saw, and the manager's log of how the client answered.
 */
#include "platform/sysevents/sessionevents.h"

#include <X11/ICE/ICElib.h>
#include <X11/SM/SMlib.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/rtl/rtl_temp_dir.h"
#include "platform/ws/broadcast.h"
#include "tests/support/eventually.h"
#include "tests/support/scoped_env.h"

namespace {

TEST(SessionEvents, NoSessionManagerIsNoSource) {
  {
    ScopedEnv none("SESSION_MANAGER", "");
    EXPECT_EQ(OpenSessionEvents(), nullptr);
  }
  // One that is named but does not answer is no source either, and the
  // process goes on.
  TTempDir dir;
  char host[256] = "";
  // Passing one byte less than the zeroed buffer keeps a terminating zero even if the name is cut.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  // The address names a local socket path that nothing listens on, so connecting fails.
  ScopedEnv gone("SESSION_MANAGER", std::string("local/") + host + ":" + dir / "no-socket");
  EXPECT_EQ(OpenSessionEvents(), nullptr);
}

// A session manager of the test's own, on a thread: it registers the one
// client, asks it to save itself for a shut-down, cancels the shut-down once
// the client has answered, asks again, and then tells it to die.
class TFakeSessionManager {
 public:
  // Each step returns early on failure, leaving address_ empty so Ok() reports it. The server
  // thread starts last, once the listen objects exist.
  TFakeSessionManager() {
    char error[256] = "";
    if (!SmsInitialize("quorvel-test", "1.0", &NewClient, this, &AnyHost, sizeof error, error))
      return;
    if (!IceListenForConnections(&count_, &listen_, sizeof error, error)) return;
    // Host-based authentication that accepts any host lets the client connect without an authority
    // file.
    for (int i = 0; i < count_; ++i) IceSetHostBasedAuthProc(listen_[i], &AnyHost);
    char* ids = IceComposeNetworkIdList(count_, listen_);
    // The composed list is the address clients read from SESSION_MANAGER; it is copied before the
    // library's string is freed.
    address_ = ids;
    std::free(ids);
    thread_ = std::thread([this] { Serve(); });
  }
  // Joins before freeing the listen objects, because Serve polls them.
  ~TFakeSessionManager() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listen_) IceFreeListenObjs(count_, listen_);
  }
  bool Ok() const { return !address_.empty(); }
  const std::string& Address() const { return address_; }
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> g(m_);
    return log_;
  }

 private:
  static Bool AnyHost(char*) { return True; }

  void Note(std::string s) {
    std::lock_guard<std::mutex> g(m_);
    log_.push_back(std::move(s));
  }

  // Runs on the server thread when a client connects. It selects the callbacks the manager answers
  // and gives each one this object as its data.
  static Status NewClient(SmsConn conn, SmPointer data, unsigned long* mask, SmsCallbacks* cb,
                          char**) {
    auto* self = static_cast<TFakeSessionManager*>(data);
    self->sms_ = conn;
    *mask = SmsRegisterClientProcMask | SmsInteractRequestProcMask | SmsInteractDoneProcMask |
            SmsSaveYourselfDoneProcMask | SmsCloseConnectionProcMask | SmsSetPropertiesProcMask;
    // Registration is answered with a fresh id and followed at once by a save request with
    // shut-down set and any interaction allowed.
    cb->register_client.callback = [](SmsConn c, SmPointer, char*) -> Status {
      char* id = SmsGenerateClientID(c);
      SmsRegisterClientReply(c, id);
      std::free(id);
      SmsSaveYourself(c, SmSaveLocal, True, SmInteractStyleAny, False);
      return 1;
    };
    cb->register_client.manager_data = self;
    // Every interaction request is granted; the client's answer arrives through interact_done.
    cb->interact_request.callback = [](SmsConn c, SmPointer d, int) {
      static_cast<TFakeSessionManager*>(d)->Note("interact");
      SmsInteract(c);
    };
    cb->interact_request.manager_data = self;
    cb->interact_done.callback = [](SmsConn, SmPointer d, Bool cancel) {
      static_cast<TFakeSessionManager*>(d)->Note(cancel ? "cancel" : "go on");
    };
    cb->interact_done.manager_data = self;
    cb->save_yourself_done.callback = [](SmsConn c, SmPointer d, Bool success) {
      auto* self = static_cast<TFakeSessionManager*>(d);
      self->Note(success ? "saved" : "not saved");
      // After the first save the shut-down is cancelled and a second is asked; after the second
      // the client is told to die.
      if (++self->saves_ == 1) {
        SmsShutdownCancelled(c);
        SmsSaveYourself(c, SmSaveLocal, True, SmInteractStyleAny, False);
      } else {
        SmsDie(c);
      }
    };
    cb->save_yourself_done.manager_data = self;
    // Logs the close, frees the reasons, clears the stored connection and cleans it up.
    cb->close_connection.callback = [](SmsConn c, SmPointer d, int count, char** reasons) {
      static_cast<TFakeSessionManager*>(d)->Note("closed");
      SmFreeReasons(count, reasons);
      static_cast<TFakeSessionManager*>(d)->sms_ = nullptr;
      SmsCleanUp(c);
    };
    cb->close_connection.manager_data = self;
    // Properties are freed unread.
    cb->set_properties.callback = [](SmsConn, SmPointer, int n, SmProp** props) {
      for (int i = 0; i < n; ++i) SmFreeProperty(props[i]);
      std::free(props);
    };
    cb->set_properties.manager_data = self;
    return 1;
  }

  // Rebuilds the poll set each round because the client connection may have come or gone. The 20
  // ms timeout lets stop_ be seen without traffic.
  void Serve() {
    while (!stop_) {
      std::vector<pollfd> fds;
      for (int i = 0; i < count_; ++i)
        fds.push_back(pollfd{IceGetListenConnectionNumber(listen_[i]), POLLIN, 0});
      if (ice_) fds.push_back(pollfd{IceConnectionNumber(ice_), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (int i = 0; i < count_; ++i)
        if (fds[i].revents && !ice_) {
          IceAcceptStatus status;
          ice_ = IceAcceptConnection(listen_[i], &status);
        }
      // A failed message round closes the connection and clears it so a new one can be accepted.
      if (ice_ && fds.back().revents &&
          IceProcessMessages(ice_, nullptr, nullptr) != IceProcessMessagesSuccess) {
        IceCloseConnection(ice_);
        ice_ = nullptr;
      }
    }
    if (ice_) IceCloseConnection(ice_);
  }

  int count_ = 0;
  IceListenObj* listen_ = nullptr;
  std::string address_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  // ice_, sms_ and saves_ are touched only by the server thread; log_ is shared with the test and
  // guarded by m_.
  IceConn ice_ = nullptr;   // server thread only
  SmsConn sms_ = nullptr;   // server thread only
  int saves_ = 0;           // server thread only
  std::mutex m_;
  std::vector<std::string> log_;
};

TEST(SessionEvents, ShutDownIsAskedRefusedCancelledAndEnded) {
  // Enables ICE's thread locking, since the manager's thread and the watcher's thread both use the
  // library.
  IceInitThreads();
  TFakeSessionManager manager;
  ASSERT_TRUE(manager.Ok());
  ScopedEnv env("SESSION_MANAGER", manager.Address());

  std::mutex m;
  std::vector<std::string> seen;
  int queries = 0;
  // The sink may run on the watcher thread, so its state is guarded by m.
  TBroadcastSink sink = [&](UINT msg, WPARAM w, LPARAM l) {
    std::lock_guard<std::mutex> g(m);
    std::string logoff = l == ENDSESSION_LOGOFF ? " logoff" : "";
    if (msg == WM_QUERYENDSESSION) {
      seen.push_back("query" + logoff);
      // Refusing the first query makes the client cancel the shut-down.
      return ++queries > 1;  // the first is refused
    }
    if (msg == WM_ENDSESSION) seen.push_back("end " + std::to_string(w) + logoff);
    return true;
  };
  std::vector<std::unique_ptr<TSystemEventSource>> sources;
  sources.push_back(OpenSessionEvents());
  ASSERT_NE(sources[0], nullptr);
  TSystemEvents events(std::move(sources), sink);
  // "Die" finishes the source; the manager sees the connection closed.
  ASSERT_TRUE(Eventually(
      [&] { return events.SourceCount() == 0 && manager.Log().size() >= 5; },
      [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }));
  std::lock_guard<std::mutex> g(m);
  // A refused query is followed by an end with wParam 0 (not ending), and an accepted one by
  // wParam 1. All carry the logoff flag.
  EXPECT_EQ(seen, (std::vector<std::string>{"query logoff", "end 0 logoff", "query logoff",
                                            "end 1 logoff"}));
  EXPECT_EQ(manager.Log(),
            (std::vector<std::string>{"interact", "cancel", "saved", "saved", "closed"}));
}

}  // namespace
