#include "framework/krntermsignals.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>

#include "platform/rtl/files.h"
#include "platform/rtl/sysutils.h"
#include "platform/ws/message.h"

namespace {

// The pipe's write end for the handler; -1 while no object lives.
std::atomic<int> g_writeFd{-1};

// Byte that tells the watcher to stop (no signal has number 0).
constexpr unsigned char kStop = 0;

void OnSignal(int sig) {
  int saved = errno;
  int fd = g_writeFd.load();
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(sig);
    // A full pipe drops the byte: signals already waiting say the same.
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

TKRNTerminationSignals::TKRNTerminationSignals(HWND target, UINT msg) : target_(target), msg_(msg) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    int err = errno;
    throw EOSError("Cannot watch for termination signals: " + OSErrorText(err), err);
  }
  readFd_ = fds[0];
  writeFd_ = fds[1];
  ::fcntl(writeFd_, F_SETFL, ::fcntl(writeFd_, F_GETFL) | O_NONBLOCK);
  watcher_ = std::thread([this] { Watch(); });
  // The pipe and the watcher are ready before any handler can run.
  g_writeFd.store(writeFd_);
  struct sigaction sa {};
  sa.sa_handler = &OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, &oldTerm_);
  ::sigaction(SIGHUP, &sa, &oldHup_);
}

TKRNTerminationSignals::~TKRNTerminationSignals() {
  ::sigaction(SIGTERM, &oldTerm_, nullptr);
  ::sigaction(SIGHUP, &oldHup_, nullptr);
  g_writeFd.store(-1);
  unsigned char b = kStop;
  while (::write(writeFd_, &b, 1) < 0 && errno == EINTR) {
  }
  watcher_.join();
  ::close(readFd_);
  ::close(writeFd_);
}

void TKRNTerminationSignals::Watch() {
  for (;;) {
    unsigned char b = 0;
    ssize_t n = ::read(readFd_, &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || b == kStop) return;
    PostMessage(target_, msg_, static_cast<WPARAM>(b), 0);
  }
}
