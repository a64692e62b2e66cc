// Starting other programs, and the desktop's "open" for a URL or a file.
//
// Programs are always started with an argument vector (no shell), so text
// from the user or from stored settings can never become a command. Every
// start goes through one replaceable runner, so tests can see the argument
// vectors without anything real being started.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/rtl/types.h"

enum class TRunMode {
  Detach,   // start it and go on; it is reaped in the background
  Wait,     // wait for it to end
  Capture,  // wait for it to end and collect its standard output
};

struct TRunResult {
  bool started = false;   // false when the program could not be started
  Integer exitCode = -1;  // Wait and Capture: its exit status; -1 when it died by a signal
  std::string output;     // Capture: what it wrote to standard output
};

// argv[0] is looked up in PATH. The default runner gives the program no
// standard input; with Capture its messages stay in the C locale (LC_ALL=C)
// so that the output can be parsed.
using TProgramRunner = std::function<TRunResult(const std::vector<std::string>& argv, TRunMode mode)>;

// Runs a program through the installed runner. An empty vector is not started.
TRunResult RunProgram(const std::vector<std::string>& argv, TRunMode mode);
// Installs `runner` (an empty function restores the real one) and answers the
// previous one. Not thread-safe against concurrent RunProgram calls.
TProgramRunner SetProgramRunner(TProgramRunner runner);
// The real runner (posix_spawnp).
TRunResult SpawnProgram(const std::vector<std::string>& argv, TRunMode mode);

// Hands `target` (a URL or a file name, Windows-1252) to `xdg-open`, without
// waiting for the program it picks. Refused (false) when empty or when it
// begins with "-", since the opener would take it for an option. False when
// the opener could not be started.
bool ShellOpen(const std::string& target);
