// The end of the session from the session manager (the X session
// management protocol, reached through SESSION_MANAGER):
//
//   "save yourself" before a shut-down   WM_QUERYENDSESSION (log-off); a
//                                         refusal asks to interact and
//                                         cancels the shut-down
//   "shut-down cancelled"                 WM_ENDSESSION 0
//   "die"                                 WM_ENDSESSION 1 (log-off), and the
//                                         connection is closed
//   "save yourself" without a shut-down   answered done: the program keeps
//                                         its work saved as it goes
//
// The session manager ends the user's session, so every end is a log-off
// (ENDSESSION_LOGOFF), whether or not the machine goes down after it.
#pragma once

#include <memory>

#include "platform/sysevents/systemevents.h"

// A client of the session manager; nullptr without one (SESSION_MANAGER
// unset, or no connection to it).
std::unique_ptr<TSystemEventSource> OpenSessionEvents();
