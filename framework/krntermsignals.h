// Termination signals as window messages: while an object of this class
// lives, SIGTERM and SIGHUP no longer end the process at once; each one is
// posted to a window instead (wParam: the signal number), so the program can
// close the way the user's close would.
//
// The signal handler only writes the signal number into a pipe (write is
// safe inside a handler); a watcher thread reads it and posts the message,
// since posting takes locks that a handler may not.
#pragma once

#include <signal.h>

#include <thread>

#include "platform/ws/wintypes.h"

class TKRNTerminationSignals {
 public:
  // Installs the handlers and starts the watcher. Raises EOSError when the
  // pipe cannot be made. REQUIRES: no other object of this class lives.
  TKRNTerminationSignals(HWND target, UINT msg);
  // Puts the previous handlers back, then stops the watcher.
  ~TKRNTerminationSignals();
  TKRNTerminationSignals(const TKRNTerminationSignals&) = delete;
  TKRNTerminationSignals& operator=(const TKRNTerminationSignals&) = delete;

 private:
  void Watch();

  HWND target_;
  UINT msg_;
  int readFd_ = -1;
  int writeFd_ = -1;
  struct sigaction oldTerm_ {};
  struct sigaction oldHup_ {};
  std::thread watcher_;
};
