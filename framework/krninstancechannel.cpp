#include "framework/krninstancechannel.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

namespace {

// More copies than this are not looked for.
constexpr int kMaxPlaces = 256;
// How long a starting copy waits for the one before it to finish counting.
constexpr int kStartWaitMs = 15000;
// How long the server waits for a request once connected.
constexpr int kRequestWaitMs = 5000;

// A hand-over is one or more requests, each a line "<kind> <bytes>\n" and
// then that many bytes of names, each ended by a NUL; the kind ("forward" or
// "open") is the same in all of them, and the asker's end of writing ends
// the hand-over. The token comes with the first request.
constexpr char kForward[] = "forward";
constexpr char kOpen[] = "open";
constexpr char kAnswer[] = "1\n";
// The longest request line: the kind, a blank, the count and the newline.
constexpr size_t kMaxRequestLine = 32;
// The most bytes a whole hand-over may take.
constexpr size_t kMaxHandOver = kKRNMaxRequests * (kMaxRequestLine + kKRNMaxRequestBytes);

using Clock = std::chrono::steady_clock;

// True when `path` is a real folder (no link) of this user that nobody else
// may enter or change.
bool PrivateFolder(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// `path` made (0700) when missing, and checked private.
bool MakePrivateFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return PrivateFolder(path);
}

std::string Key(const std::string& name) {
  std::string key;
  for (char c : name) {
    if (key.size() == 24) break;
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_';
    key += plain ? c : '_';
  }
  // Names that the cut or the replacement make alike still get folders of
  // their own.
  unsigned long long hash = 14695981039346656037ull;
  for (unsigned char c : name) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", hash);
  return key + "-" + hex;
}

bool FillAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool PeerIsThisUser(int fd) {
  ucred cred {};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

int Remaining(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

Clock::time_point After(int ms) { return Clock::now() + std::chrono::milliseconds(ms); }

// Waits until `fd` is ready for `events`; false at the deadline.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, Remaining(deadline));
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

// Reads until a newline, the peer's end, or the deadline.
std::string ReadLine(int fd, Clock::time_point deadline) {
  std::string line;
  while (line.size() < 64 && line.find('\n') == std::string::npos) {
    if (!WaitFor(fd, POLLIN, deadline)) break;
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  return line;
}

// The token of one request: a pipe holding one byte. The asker keeps the read
// end and passes a copy of it along; the byte goes to whichever end reads it
// first, and an empty pipe whose writing end is closed reads as its end.
int MakeToken() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  const char byte = 't';
  ssize_t n;
  while ((n = ::write(fds[1], &byte, 1)) < 0 && errno == EINTR) {
  }
  ::close(fds[1]);
  if (n != 1) {
    ::close(fds[0]);
    return -1;
  }
  return fds[0];
}

// True when this end took the token's byte, and with it the request.
bool TakeToken(int token) {
  char byte;
  ssize_t n;
  while ((n = ::read(token, &byte, 1)) < 0 && errno == EINTR) {
  }
  return n == 1;
}

// Keeps the first descriptor passed with a message as the token (when it is
// a pipe) and closes every other.
void KeepToken(msghdr& msg, int& token) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      struct stat st {};
      if (token < 0 && ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) token = fd;
      else ::close(fd);
    }
  }
}

// Reads until the peer shuts its writing side, more than `limit` bytes came,
// or the deadline, keeping the token passed along; false unless the peer's
// end was seen.
bool ReadToEnd(int fd, Clock::time_point deadline, size_t limit, std::string& data, int& token) {
  for (;;) {
    if (!WaitFor(fd, POLLIN, deadline)) return false;
    char buf[16384];
    iovec iov{buf, sizeof buf};
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    KeepToken(msg, token);
    if (n == 0) return true;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > limit) return false;
  }
}

// The hand-over in `data`; false for anything but whole, well-formed
// requests within the limits.
bool ParseRequest(const std::string& data, TKRNInstanceRequest& request) {
  request.Files.clear();
  std::string kind;
  size_t at = 0;
  int parts = 0;
  while (at < data.size() || parts == 0) {
    if (++parts > kKRNMaxRequests) return false;
    size_t eol = data.find('\n', at);
    if (eol == std::string::npos || eol - at >= kMaxRequestLine) return false;
    const std::string line = data.substr(at, eol - at);
    size_t blank = line.find(' ');
    if (blank == std::string::npos) return false;
    const std::string thisKind = line.substr(0, blank), count = line.substr(blank + 1);
    if (thisKind != kForward && thisKind != kOpen) return false;
    if (!kind.empty() && thisKind != kind) return false;
    kind = thisKind;
    if (count.empty() || count.size() > 8 ||
        count.find_first_not_of("0123456789") != std::string::npos)
      return false;
    const size_t bytes = std::stoul(count);
    at = eol + 1;
    if (bytes > kKRNMaxRequestBytes || bytes > data.size() - at) return false;
    const size_t end = at + bytes;
    while (at < end) {
      size_t nul = data.find('\0', at);
      if (nul == std::string::npos || nul >= end) return false;  // cut short
      std::string file = data.substr(at, nul - at);
      if (file.empty() || file[0] != '/') return false;
      request.Files.push_back(std::move(file));
      at = nul + 1;
    }
  }
  request.ComeForward = kind == kForward;
  return true;
}

// `request` as the requests of one hand-over; false when it cannot go.
bool EncodeRequest(const TKRNInstanceRequest& request, std::string& message) {
  const char* kind = request.ComeForward ? kForward : kOpen;
  std::vector<std::string> parts(1);
  for (const std::string& file : request.Files) {
    if (file.empty() || file[0] != '/' || file.find('\0') != std::string::npos ||
        file.size() + 1 > kKRNMaxRequestBytes)
      return false;
    if (parts.back().size() + file.size() + 1 > kKRNMaxRequestBytes) {
      if (parts.size() == size_t(kKRNMaxRequests)) return false;
      parts.emplace_back();
    }
    parts.back() += file;
    parts.back() += '\0';
  }
  message.clear();
  for (const std::string& part : parts)
    message += std::string(kind) + " " + std::to_string(part.size()) + "\n" + part;
  return true;
}

// Connects the non-blocking socket `fd`, waiting while the other copy's
// queue of connections is full.
bool Connect(int fd, const sockaddr_un& addr, Clock::time_point deadline) {
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EAGAIN || Remaining(deadline) == 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Sends all of `text` before the deadline, the first bytes with `token`
// (-1: none).
bool SendAll(int fd, std::string_view text, int token, Clock::time_point deadline) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    iovec iov{const_cast<char*>(p), left};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (token >= 0) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &token, sizeof token);
    }
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (!WaitFor(fd, POLLOUT, deadline)) return false;
      continue;
    }
    if (n <= 0) return false;
    token = -1;  // went with the bytes just sent
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, std::string_view text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

std::string PlaceFile(const std::string& folder, int place, const char* ext) {
  return folder + std::to_string(place) + ext;
}

}  // namespace

std::string KRNInstanceFolder(const std::string& name) {
  const std::string key = Key(name);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/' && PrivateFolder(runtime)) {
    std::string folder = std::string(runtime) + "/krn-instances-" + key;
    return MakePrivateFolder(folder) ? folder : std::string();
  }
  std::string base = "/tmp/krn-instances-" + std::to_string(::geteuid());
  if (!MakePrivateFolder(base)) return {};
  std::string folder = base + "/" + key;
  return MakePrivateFolder(folder) ? folder : std::string();
}

std::unique_ptr<TKRNInstanceChannel> TKRNInstanceChannel::Join(const std::string& name) {
  std::string folder = KRNInstanceFolder(name);
  if (folder.empty()) return nullptr;
  std::unique_ptr<TKRNInstanceChannel> channel(new TKRNInstanceChannel());
  channel->folder_ = folder + "/";

  channel->startFd_ = ::open((channel->folder_ + "start.lock").c_str(),
                             O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (channel->startFd_ >= 0) {
    // A copy that hangs while counting (an event handler waiting for the
    // user) must not stop every later start: past the wait this copy counts
    // without its turn.
    auto deadline = After(kStartWaitMs);
    while (::flock(channel->startFd_, LOCK_EX | LOCK_NB) != 0) {
      if (Remaining(deadline) == 0) {
        ::close(channel->startFd_);
        channel->startFd_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  for (int place = 0; place < kMaxPlaces; ++place) {
    int fd = ::open(PlaceFile(channel->folder_, place, ".lock").c_str(),
                    O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      channel->placeFd_ = fd;
      channel->place_ = place;
      break;
    }
    ::close(fd);
  }
  if (channel->placeFd_ < 0) return nullptr;
  return channel;
}

TKRNInstanceChannel::~TKRNInstanceChannel() {
  if (server_.joinable()) {
    char b = 0;
    while (::write(stopFds_[1], &b, 1) < 0 && errno == EINTR) {
    }
    server_.join();
  }
  if (listenFd_ >= 0) {
    // The socket goes before the place does: the next holder of the place
    // finds no socket of ours to remove.
    ::unlink(PlaceFile(folder_, place_, ".sock").c_str());
    ::close(listenFd_);
  }
  for (int fd : stopFds_)
    if (fd >= 0) ::close(fd);
  EndStart();
  if (placeFd_ >= 0) ::close(placeFd_);
}

void TKRNInstanceChannel::EndStart() {
  if (startFd_ < 0) return;
  ::close(startFd_);  // closing drops the lock
  startFd_ = -1;
}

int TKRNInstanceChannel::Count() {
  int count = 0;
  for (int place = 0; place < kMaxPlaces; ++place) {
    if (place == place_) {
      ++count;
      continue;
    }
    int fd = ::open(PlaceFile(folder_, place, ".lock").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) ++count;
    ::close(fd);  // drops a lock the probe got
  }
  return count;
}

bool TKRNInstanceChannel::AskOther(const TKRNInstanceRequest& request, int timeoutMs) {
  const auto deadline = After(timeoutMs);
  std::string message;
  if (!EncodeRequest(request, message)) return false;
  int other = -1;
  for (int place = 0; place < kMaxPlaces; ++place) {
    if (place == place_) continue;
    int fd = ::open(PlaceFile(folder_, place, ".lock").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) other = place;
    ::close(fd);
  }
  if (other < 0) return false;
  sockaddr_un addr;
  if (!FillAddress(PlaceFile(folder_, other, ".sock"), addr)) return false;
  const int token = MakeToken();
  if (token < 0) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // The shut writing side ends the hand-over: the other copy reads it whole.
  // Its answer only ends the wait early; the token decides.
  if (fd >= 0 && Connect(fd, addr, deadline) && PeerIsThisUser(fd) &&
      SendAll(fd, message, token, deadline) && ::shutdown(fd, SHUT_WR) == 0)
    ReadLine(fd, deadline);
  if (fd >= 0) ::close(fd);
  // Taken back here, the request is withdrawn: the other copy, reading it
  // later, finds the token gone and drops it.
  const bool taken = !TakeToken(token);
  ::close(token);
  return taken;
}

bool TKRNInstanceChannel::Listen(std::function<void(TKRNInstanceRequest)> handle) {
  if (listenFd_ >= 0) return true;
  sockaddr_un addr;
  const std::string path = PlaceFile(folder_, place_, ".sock");
  if (!FillAddress(path, addr)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A socket of this place is left from a copy that died holding it.
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0 ||
      ::pipe2(stopFds_, O_CLOEXEC) != 0) {
    ::close(fd);
    ::unlink(path.c_str());
    return false;
  }
  listenFd_ = fd;
  handle_ = std::move(handle);
  server_ = std::thread([this] { Serve(); });
  return true;
}

void TKRNInstanceChannel::Serve() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopFds_[0], POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (p[1].revents & (POLLIN | POLLHUP | POLLERR))) return;
    if (!(p[0].revents & POLLIN)) continue;
    int conn = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    // Only a copy run by this user may make this one act, and only while
    // the request is still the asker's to give: its token is taken here
    // before anything is done, so a request the asker gave up on (it took
    // the token back) is dropped, however long it waited in the queue.
    std::string data;
    int token = -1;
    TKRNInstanceRequest request;
    if (PeerIsThisUser(conn) && ReadToEnd(conn, After(kRequestWaitMs), kMaxHandOver, data, token) &&
        token >= 0 && ParseRequest(data, request) && TakeToken(token)) {
      handle_(std::move(request));
      WriteAll(conn, kAnswer);
    }
    if (token >= 0) ::close(token);
    ::close(conn);
  }
}
