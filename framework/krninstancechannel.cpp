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

// The longest request read: a command line's worth of files.
constexpr size_t kMaxRequest = size_t(1) << 20;

constexpr char kForward[] = "forward\n";
constexpr char kOpen[] = "open\n";
constexpr char kAnswer[] = "1\n";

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

int Remaining(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                    std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits until `fd` is readable; false at the deadline.
bool WaitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, Remaining(deadline));
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

// Reads until a newline, the peer's end, or the deadline.
std::string ReadLine(int fd, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string line;
  while (line.size() < 64 && line.find('\n') == std::string::npos) {
    if (!WaitReadable(fd, deadline)) break;
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  return line;
}

// Reads until the peer shuts its writing side, more than `limit` bytes came,
// or the deadline; false unless the peer's end was seen.
bool ReadToEnd(int fd, int timeoutMs, size_t limit, std::string& data) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (!WaitReadable(fd, deadline)) return false;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > limit) return false;
  }
}

// The request in `data`; false for anything but a whole, well-formed one.
bool ParseRequest(const std::string& data, TKRNInstanceRequest& request) {
  const size_t forward = std::strlen(kForward), open = std::strlen(kOpen);
  size_t at;
  if (data.compare(0, forward, kForward) == 0) {
    request.ComeForward = true;
    at = forward;
  } else if (data.compare(0, open, kOpen) == 0) {
    request.ComeForward = false;
    at = open;
  } else {
    return false;
  }
  request.Files.clear();
  while (at < data.size()) {
    size_t end = data.find('\0', at);
    if (end == std::string::npos) return false;  // cut short
    std::string file = data.substr(at, end - at);
    if (file.empty() || file[0] != '/') return false;
    request.Files.push_back(std::move(file));
    at = end + 1;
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
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartWaitMs);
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
  std::string message = request.ComeForward ? kForward : kOpen;
  for (const std::string& file : request.Files) {
    if (file.empty() || file[0] != '/' || file.find('\0') != std::string::npos) return false;
    message += file;
    message += '\0';
  }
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
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool answered = false;
  // The shut writing side ends the request: the other copy reads it whole.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && PeerIsThisUser(fd) &&
      WriteAll(fd, message) && ::shutdown(fd, SHUT_WR) == 0)
    answered = ReadLine(fd, timeoutMs) == kAnswer;
  ::close(fd);
  return answered;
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
    // Only a copy run by this user may make this one act.
    std::string data;
    TKRNInstanceRequest request;
    if (PeerIsThisUser(conn) && ReadToEnd(conn, kRequestWaitMs, kMaxRequest, data) &&
        ParseRequest(data, request)) {
      handle_(std::move(request));
      WriteAll(conn, kAnswer);
    }
    ::close(conn);
  }
}
