/*
 * Gathers the optional event sources, then runs one watcher thread that polls a stop pipe together
 * with every source's descriptor and hands each ready source the broadcast sink. A source whose
 * descriptor reports an error without its own events, or whose Ready answers false, is destroyed
 * at once and `live_` drops with it. The destructor writes one byte to the stop pipe, keeps
 * running main-thread Synchronize calls until the watcher sets `finished_`, and then joins it.
 */
#include "platform/sysevents/systemevents.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include "platform/rtl/threads.h"
#include "platform/sysevents/mediaevents.h"
#include "platform/sysevents/memorypressure.h"
#include "platform/sysevents/powerevents.h"
#include "platform/sysevents/sessionevents.h"
#include "platform/ws/broadcast.h"

bool BroadcastFromMainThread(UINT msg, WPARAM wParam, LPARAM lParam) {
  bool all = true;
  // `all` is captured by reference and read only after Synchronize has returned, so the window
  // answers reach the watcher thread.
  Synchronize([&] { all = SendToTopLevelWindows(msg, wParam, lParam); });
  return all;
}

TSystemEvents::TSystemEvents(std::vector<std::unique_ptr<TSystemEventSource>> sources,
                             TBroadcastSink send)
    : send_(std::move(send)) {
  for (auto& s : sources)
    if (s) sources_.push_back(std::move(s));
  live_ = sources_.size();
  // Empty input or a failed pipe leaves no thread to join; the destructor then returns straight
  // away because `watcher_` is not joinable.
  if (sources_.empty() || ::pipe2(stopPipe_, O_CLOEXEC) != 0) {
    // Nothing to watch, or no way to stop a watcher: none is started.
    sources_.clear();
    live_ = 0;
    finished_ = true;
    return;
  }
  watcher_ = std::thread([this] { Watch(); });
}

TSystemEvents::~TSystemEvents() {
  if (!watcher_.joinable()) return;
  char b = 0;
  // Retries only when interrupted; a single byte is enough to make the stop descriptor readable.
  while (::write(stopPipe_[1], &b, 1) < 0 && errno == EINTR) {
  }
  // The watcher may be waiting for the main thread to run its broadcast.
  // (Real time: a test's clock may stand still.)
  if (IsMainThread())
    while (!finished_.load()) {
      // Without this the watcher could be blocked inside BroadcastFromMainThread waiting for this
      // very thread, and the join below would never return.
      CheckSynchronize(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  watcher_.join();
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
}

void TSystemEvents::Watch() {
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    fds.push_back(pollfd{stopPipe_[0], POLLIN, 0});
    for (const auto& s : sources_) fds.push_back(pollfd{s->Fd(), s->Events(), 0});
    // The set is rebuilt every round because sources may have been erased. Slot 0 is the stop pipe
    // and source i sits at slot i + 1; a timeout of -1 waits with no limit.
    int n = ::poll(fds.data(), fds.size(), -1);
    if (n < 0 && errno == EINTR) continue;
    // Any poll failure other than EINTR, or any event at all on the stop pipe, ends the watch.
    if (n < 0 || fds[0].revents != 0) break;
    // Sources are dropped from the back so the descriptors keep their places.
    for (size_t i = sources_.size(); i-- > 0;) {
      if (fds[i + 1].revents == 0) continue;
      // An error or invalid-descriptor report drops the source unless its own requested events
      // came with it, in which case Ready still gets its turn.
      bool keep = (fds[i + 1].revents & (POLLERR | POLLNVAL)) == 0 ||
                  (fds[i + 1].revents & sources_[i]->Events()) != 0;
      if (keep) keep = sources_[i]->Ready(send_);
      if (!keep) {
        sources_.erase(sources_.begin() + static_cast<std::ptrdiff_t>(i));
        --live_;
      }
    }
  }
  // Sources are destroyed here on the watcher thread, before `finished_` tells the destructor it
  // may stop pumping.
  sources_.clear();
  live_ = 0;
  finished_ = true;
}

std::unique_ptr<TSystemEvents> StartSystemEvents() {
  std::vector<std::unique_ptr<TSystemEventSource>> sources;
  // Any opener may return null; the constructor skips those.
  sources.push_back(OpenSessionEvents());
  sources.push_back(OpenPowerEvents());
  sources.push_back(OpenMemoryPressure());
  sources.push_back(OpenMediaEvents());
  return std::make_unique<TSystemEvents>(std::move(sources));
}
