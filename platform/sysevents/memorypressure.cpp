#include "platform/sysevents/memorypressure.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "platform/ws/broadcast.h"

namespace {

// Stalled for 200 ms of every 2 s: the window is a multiple of two seconds
// because the kernel refuses shorter ones to programs without privileges.
constexpr char kTrigger[] = "some 200000 2000000";
constexpr WPARAM kTriggerRatio = 65536 / 10;
constexpr WPARAM kMaxRatio = 65535;

class TMemoryPressure : public TSystemEventSource {
 public:
  explicit TMemoryPressure(int fd) : fd_(fd) {}
  ~TMemoryPressure() override { ::close(fd_); }
  int Fd() const override { return fd_; }
  // The kernel marks a fired trigger as an exceptional condition.
  short Events() const override { return POLLPRI; }

  bool Ready(const TBroadcastSink& send) override {
    char buf[256];
    ssize_t n = ::pread(fd_, buf, sizeof buf - 1, 0);
    std::string_view text = n > 0 ? std::string_view(buf, static_cast<size_t>(n)) : "";
    send(WM_COMPACTING, CompactRatioFromPressure(text, kTriggerRatio), 0);
    return true;
  }

 private:
  int fd_;  // the pressure file with the trigger written to it
};

}  // namespace

WPARAM CompactRatioFromPressure(std::string_view text, WPARAM floor) {
  size_t line = text.rfind("some ", 0) == 0 ? 0 : text.find("\nsome ");
  if (line == std::string_view::npos) return floor;
  size_t at = text.find("avg10=", line);
  if (at == std::string_view::npos) return floor;
  std::string_view figure = text.substr(at + 6);
  // The kernel writes a point whatever the process's locale.
  double percent = 0;
  auto [end, err] = std::from_chars(figure.data(), figure.data() + figure.size(), percent);
  if (err != std::errc() || !(percent >= 0)) return floor;
  double ratio = percent / 100.0 * 65536.0;
  WPARAM r = ratio >= static_cast<double>(kMaxRatio) ? kMaxRatio : static_cast<WPARAM>(ratio);
  return std::max(r, floor);
}

std::unique_ptr<TSystemEventSource> OpenMemoryPressure(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  if (::write(fd, kTrigger, std::strlen(kTrigger) + 1) < 0) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<TMemoryPressure>(fd);
}
