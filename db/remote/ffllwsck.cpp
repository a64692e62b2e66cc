#include "db/remote/ffllwsck.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

#include "db/remote/ffnetmsg.h"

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
// Connections the system holds for the listener until it accepts them: as
// many as it allows (SOMAXCONN; the system may cap it lower), so that a
// crowd connecting at once waits to be accepted, and the server, not the
// system, decides whom to close when it has too many.
constexpr int kBacklog = SOMAXCONN;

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
    const int err = errno;
    if (err == EINPROGRESS) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(tryEnd - Clock::now()).count();
      if (AwaitConnect(s.Get(), int(std::max<long long>(left, 0)))) return s;
    }
    // No one listens at a local socket's path: it was never made, or a
    // server that was killed left it behind. Waiting would only hold the
    // caller for its whole time-out (a journal asking whether a server is
    // there); a server started later makes the path anew for the next try.
    if (family == AF_UNIX && (err == ENOENT || err == ECONNREFUSED)) {
      errno = err;
      return TffSocket();
    }
    if (Clock::now() >= deadline) return TffSocket();
    // A local socket whose queue of unaccepted partners is full says so at
    // once (EAGAIN) and never connects this socket: the listener is busy,
    // not gone, so a new try follows soon.
    if (err == EAGAIN) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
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

std::string ffPeerAddress(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "";
  char text[INET6_ADDRSTRLEN] = {};
  const void* where = addr.ss_family == AF_INET6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6&>(addr).sin6_addr)
                                                 : static_cast<const void*>(&reinterpret_cast<sockaddr_in&>(addr).sin_addr);
  if (!inet_ntop(addr.ss_family, where, text, sizeof text)) return "";
  return text;
}

std::string ffSingleUserFolder() {
  const char* base = std::getenv("XDG_RUNTIME_DIR");
  // Without a runtime folder (a root shell, a service), a folder of the
  // user's own in /tmp, checked by ffSingleUserPath like the other: made by
  // someone else first, it is refused rather than used.
  return base && *base ? std::string(base) + "/quorvel" : "/tmp/quorvel-" + std::to_string(::getuid());
}

std::string ffSingleUserPath() {
  const std::string dir = ffSingleUserFolder();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return "";
  // Another user's folder, or one others may enter, would let them stand in
  // for the server.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return "";
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    errno = EPERM;
    return "";
  }
  return dir + "/" + ffcSingleUserSocketName;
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

namespace {
// Whether a listener answers at `path`: a connect that is taken, or
// refused only because its queue is full, finds one; a path that is
// missing or that no one listens at does not.
bool SomeoneListens(const sockaddr_un& addr) {
  TffSocket probe(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!probe.Valid()) return false;
  if (::connect(probe.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
  return errno == EAGAIN || errno == EINPROGRESS;
}
}  // namespace

TffSocket ffLocalListen(const std::string& path, TffSocket& lock) {
  lock.Close();
  sockaddr_un addr;
  if (!LocalAddress(path, addr)) return TffSocket();
  // The lock decides between two listeners starting at once, which could
  // both find the path free and each replace the other's socket; the
  // system lets it go when its holder ends however it ends, so a socket
  // found at the path while the lock is ours was left by one that is gone.
  TffSocket held(::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!held.Valid()) return TffSocket();
  if (::flock(held.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) errno = EADDRINUSE;
    return TffSocket();
  }
  // A listener that takes no lock (an older program) still owns its path.
  if (SomeoneListens(addr)) {
    errno = EADDRINUSE;
    return TffSocket();
  }
  TffSocket s(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s.Valid()) return s;
  ::unlink(path.c_str());
  if (::bind(s.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s.Get(), kBacklog) != 0)
    return TffSocket();
  lock = std::move(held);
  return s;
}

bool ffPeerIsSameUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

long ffPeerUid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
  return long(cred.uid);
}

TffSocket ffUdpBind(const std::string& address, uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (address.empty()) addr.sin_addr.s_addr = htonl(INADDR_ANY);
  else if (!ResolveIPv4(address, addr.sin_addr)) return TffSocket();
  TffSocket s(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s.Valid()) return s;
  int one = 1;
  setsockopt(s.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(s.Get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  if (::bind(s.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return TffSocket();
  return s;
}

std::vector<std::string> ffFindServers(uint32_t timeoutMs, uint16_t port, const std::string& address) {
  std::set<std::string> found;
  TffSocket s = ffUdpBind("", 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (!s.Valid() || !ResolveIPv4(address, to.sin_addr)) return {};
  const uint8_t query[4] = {uint8_t(ffnmRequestServerName), 0, 0, 0};
  ::sendto(s.Get(), query, sizeof query, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{s.Get(), POLLIN, 0};
    if (poll(&p, 1, int(left)) != 1) continue;
    uint8_t buf[128];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(s.Get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n != 68 || int32_t(ffGetU32(buf)) != ffnmServerNameReply) continue;
    const std::string name(reinterpret_cast<const char*>(buf + 5), std::min<size_t>(buf[4], 31));
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    found.insert(name == text ? name : name + "@" + text);
  }
  return {found.begin(), found.end()};
}
