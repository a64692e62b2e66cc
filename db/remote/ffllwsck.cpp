#include "db/remote/ffllwsck.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

TffSocket& TffSocket::operator=(TffSocket&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

TffSocket::~TffSocket() { Close(); }

void TffSocket::Close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

constexpr int kBufferSize = 32768;
constexpr int kBacklog = 5;

bool ResolveIPv4(const std::string& host, in_addr& out) {
  if (inet_pton(AF_INET, host.c_str(), &out) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
  out = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
  freeaddrinfo(res);
  return true;
}

void TuneTcp(int fd) {
  int one = 1, size = kBufferSize;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

// Waits for a non-blocking connect to finish; true when it succeeded.
bool AwaitConnect(int fd, int ms) {
  pollfd p{fd, POLLOUT, 0};
  if (poll(&p, 1, ms) != 1) return false;
  int err = 0;
  socklen_t len = sizeof err;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  return err == 0;
}

template <typename Addr>
TffSocket ConnectRetrying(int family, int type, const Addr& addr, uint32_t timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    TffSocket s(::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!s.Valid()) return s;
    const auto tryEnd = std::min(deadline, Clock::now() + std::chrono::milliseconds(1000));
    int rc = ::connect(s.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    if (rc == 0) return s;
    if (errno == EINPROGRESS || errno == EAGAIN) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(tryEnd - Clock::now()).count();
      if (AwaitConnect(s.Get(), int(std::max<long long>(left, 0)))) return s;
    }
    if (Clock::now() >= deadline) return TffSocket();
    std::this_thread::sleep_until(tryEnd);
    if (Clock::now() >= deadline) return TffSocket();
  }
}

}  // namespace

TffSocket ffTcpConnect(const std::string& host, uint16_t port, uint32_t timeoutMs) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (host.empty() || !ResolveIPv4(host, addr.sin_addr)) return TffSocket();
  TffSocket s = ConnectRetrying(AF_INET, SOCK_STREAM, addr, timeoutMs);
  if (s.Valid()) TuneTcp(s.Get());
  return s;
}

TffSocket ffTcpListen(const std::string& address, uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (address.empty()) {
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  } else if (!ResolveIPv4(address, addr.sin_addr)) {
    errno = EADDRNOTAVAIL;
    return TffSocket();
  }
  TffSocket s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s.Valid()) return s;
  int one = 1;
  setsockopt(s.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  TuneTcp(s.Get());
  if (::bind(s.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s.Get(), kBacklog) != 0)
    return TffSocket();
  return s;
}

uint16_t ffLocalPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

std::string ffSingleUserPath() {
  const char* base = std::getenv("XDG_RUNTIME_DIR");
  if (!base || !*base) {
    errno = ENOENT;
    return "";
  }
  std::string dir = std::string(base) + "/quorvel";
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return "";
  // Another user's folder, or one others may enter, would let them stand in
  // for the server.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return "";
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    errno = EPERM;
    return "";
  }
  return dir + "/single-user";
}

namespace {
bool LocalAddress(const std::string& path, sockaddr_un& addr) {
  addr = sockaddr_un{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}
}  // namespace

TffSocket ffLocalConnect(const std::string& path, uint32_t timeoutMs) {
  sockaddr_un addr;
  if (!LocalAddress(path, addr)) return TffSocket();
  TffSocket s = ConnectRetrying(AF_UNIX, SOCK_SEQPACKET, addr, timeoutMs);
  if (s.Valid() && !ffPeerIsSameUser(s.Get())) return TffSocket();
  return s;
}

TffSocket ffLocalListen(const std::string& path) {
  sockaddr_un addr;
  if (!LocalAddress(path, addr)) return TffSocket();
  TffSocket s(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s.Valid()) return s;
  ::unlink(path.c_str());
  if (::bind(s.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s.Get(), kBacklog) != 0)
    return TffSocket();
  return s;
}

bool ffPeerIsSameUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}
