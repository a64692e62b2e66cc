// Socket plumbing for the two media this build carries: TCP over the
// loopback (or a named) address, and the single-user protocol as a local
// socket that keeps frame boundaries, in a folder only the user can enter.
// All sockets are non-blocking and close on exec. Failures return -1 with
// errno set, or a result code where the caller reports one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Owns one file descriptor (a socket, or a listener's lock file).
class TffSocket {
 public:
  TffSocket() = default;
  explicit TffSocket(int fd) : fd_(fd) {}
  TffSocket(TffSocket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  TffSocket& operator=(TffSocket&& o) noexcept;
  TffSocket(const TffSocket&) = delete;
  TffSocket& operator=(const TffSocket&) = delete;
  ~TffSocket();
  int Get() const noexcept { return fd_; }
  bool Valid() const noexcept { return fd_ >= 0; }
  void Close() noexcept;

 private:
  int fd_ = -1;
};

// Connects to `host` (a dotted address or a name) on `port`, trying again
// every 1000 ms until `timeoutMs` has passed (0: one try). Returns an invalid
// socket when nothing answered in time or the name does not resolve.
TffSocket ffTcpConnect(const std::string& host, uint16_t port, uint32_t timeoutMs);
// A listening socket on `address` ("" means the loopback address), whose
// backlog holds as many connections as the system allows.
TffSocket ffTcpListen(const std::string& address, uint16_t port);
// The port a bound socket got (for listeners on port 0).
uint16_t ffLocalPort(int fd);
// The address of a connected TCP socket's peer, without its port ("" when
// it has none).
std::string ffPeerAddress(int fd);

// The single-user socket's name in its folder.
inline constexpr char ffcSingleUserSocketName[] = "single-user";
// The folder of the single-user socket: $XDG_RUNTIME_DIR/quorvel, or
// /tmp/quorvel-UID while that variable is unset (neither made nor checked).
std::string ffSingleUserFolder();
// The single-user socket's path: "single-user" in ffSingleUserFolder(),
// the folder made with mode 0700 when missing. Empty (errno set: EPERM
// when the folder is not ours alone) when it cannot be used.
std::string ffSingleUserPath();
// Connects to the server listening at `path`, trying again while it is busy
// until `timeoutMs` have passed; invalid at once when no one listens there.
TffSocket ffLocalConnect(const std::string& path, uint32_t timeoutMs);
// Listens at `path`. `lock` gets the lock that keeps the path this
// listener's (flock on `path` + ".lock") for as long as it stays open.
// Refused with EADDRINUSE while another listener holds that lock or
// answers at the path; a socket left at the path by a listener that is
// gone is replaced.
TffSocket ffLocalListen(const std::string& path, TffSocket& lock);
// Whether the process at the other end runs as this user.
bool ffPeerIsSameUser(int fd);
// The user id of the process at the other end of local socket `fd`; -1
// when it cannot be had.
long ffPeerUid(int fd);

// Server discovery by datagram. A listener answers a 4-byte query (id 6)
// with id 7, its name (32) and its address text (32).
TffSocket ffUdpBind(const std::string& address, uint16_t port);
// Sends the query to `address` (a broadcast address by default) and
// collects "name" or "name@address" from each answer for `timeoutMs`; each
// server appears once.
std::vector<std::string> ffFindServers(uint32_t timeoutMs, uint16_t port,
                                       const std::string& address = "255.255.255.255");
