// A stand-in server written with Python's standard library only, so the
// transport's bytes are checked against an implementation that shares no
// code with it. It serves one connection and logs what it received.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// By message id, the error code and data of a reply.
using Answers = std::map<int, std::pair<int, std::vector<uint8_t>>>;

class FakeServer {
 public:
  // mode: echo, wrongid, silent, late, close, idle, secure. `unixPath` non-empty:
  // listen on a local packet socket there instead of TCP.
  // `answers`: by message id, the error code and data of its reply (other
  // requests get what the mode says).
  explicit FakeServer(const std::string& mode, const std::string& unixPath = "",
                      const Answers& answers = {});
  ~FakeServer();
  int Port() const { return port_; }
  // Waits for the server to end and returns its log lines.
  std::vector<std::string> Finish();

 private:
  std::string dir_;
  int pid_ = -1;
  int port_ = 0;
};

// How many of the server's log lines start with `prefix`.
inline size_t CountPrefix(const std::vector<std::string>& log, const std::string& prefix) {
  return size_t(std::count_if(log.begin(), log.end(), [&](auto& l) { return l.rfind(prefix, 0) == 0; }));
}
