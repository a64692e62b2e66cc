// The system's notices that do not come through the display: the end of the
// session, power, memory pressure and removable media. Each has a source
// (sessionevents.h, powerevents.h, memorypressure.h, mediaevents.h) that
// turns what the system reports into the broadcasts of broadcast.h; one
// watcher thread waits on all of them.
//
// Every source is optional: one whose service is missing (no session
// manager, no system bus, no pressure file, no udev, as in containers and
// CI) is simply not made, and one whose connection fails later is dropped.
// Neither is an error: the program only hears fewer notices.
#pragma once

#include <poll.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "platform/ws/wintypes.h"

// Delivers one broadcast and answers whether every window answered non-zero
// (broadcast.h). Called on the watcher thread.
using TBroadcastSink = std::function<bool(UINT msg, WPARAM wParam, LPARAM lParam)>;

// The default sink: the broadcast is sent to every top-level window from the
// main thread (Synchronize), so a window answers inside its own message loop
// and the watcher can always be stopped from there (see ~TSystemEvents).
bool BroadcastFromMainThread(UINT msg, WPARAM wParam, LPARAM lParam);

class TSystemEventSource {
 public:
  virtual ~TSystemEventSource() = default;
  // The descriptor to wait on and the poll events that mean "ready".
  virtual int Fd() const = 0;
  virtual short Events() const { return POLLIN; }
  // The descriptor is ready: takes in what came and sends the broadcasts it
  // means through `send`. Answers false when the source is finished for
  // good (its service went away); it is then dropped. Watcher thread only.
  virtual bool Ready(const TBroadcastSink& send) = 0;
};

class TSystemEvents {
 public:
  // Starts the watcher over `sources` (null ones are skipped).
  explicit TSystemEvents(std::vector<std::unique_ptr<TSystemEventSource>> sources,
                         TBroadcastSink send = &BroadcastFromMainThread);
  // Stops the watcher and closes the sources. On the main thread it runs
  // the Synchronize calls the watcher waits on meanwhile, so a broadcast on
  // its way cannot hold the stop up.
  ~TSystemEvents();
  TSystemEvents(const TSystemEvents&) = delete;
  TSystemEvents& operator=(const TSystemEvents&) = delete;

  // The sources that were given and not yet dropped.
  size_t SourceCount() const { return live_.load(); }

 private:
  void Watch();

  std::vector<std::unique_ptr<TSystemEventSource>> sources_;  // none null
  TBroadcastSink send_;
  int stopPipe_[2] = {-1, -1};
  std::atomic<size_t> live_{0};
  std::atomic<bool> finished_{false};
  std::thread watcher_;
};

// Every source this machine offers, delivering to the top-level windows.
std::unique_ptr<TSystemEvents> StartSystemEvents();
