// Rounds of peers that never log in against the server program: silent
// ones, slow ones (a byte of their attach a second) and ones that announce
// a message of 64 MiB and send 16 KiB of it, from many addresses of the
// loopback, each held until the server closes it at its log-in time-out.
// After every round the server's memory is back within a few MiB of where
// it was after the first: what such a peer held went with it.
//
// Each round, logged-in peers as well: clients cut off half way through a
// message of 64 MiB, and idlers with a table open that then go.
//
// A short run here; scripts/prelogin-soak.sh runs many rounds of
// thousands (QUORVEL_SOAK_ROUNDS, QUORVEL_SOAK_PEERS, QUORVEL_SOAK_CUT_OFF,
// QUORVEL_SOAK_IDLERS).
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/remote/ffclreng.h"
#include "db/server/engine_fixture.h"
#include "raw_frames.h"
#include "server_program.h"

namespace {

using Clock = std::chrono::steady_clock;

// The resident memory of process `pid` in KiB; 0 when unknown.
size_t ResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      size_t kib = 0;
      in >> kib;
      return kib;
    }
    in.ignore(1 << 16, '\n');
  }
  return 0;
}

size_t EnvNumber(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? size_t(std::strtoul(v, nullptr, 10)) : fallback;
}

// As many descriptors as the system lets this process have.
size_t RaiseOwnDescriptors() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  getrlimit(RLIMIT_NOFILE, &limit);
  return size_t(limit.rlim_cur);
}

enum class Kind { kSilent, kSlow, kUnfinished };

// One round: `peers` connections, a third of each kind, from `addresses`
// addresses 127.20.x.y; holds each until the server closes it. The
// connections left open when `until` passed (0 when all were closed).
size_t RunRound(uint16_t port, size_t peers, size_t addresses, Clock::time_point until) {
  struct Peer {
    int fd;
    Kind kind;
  };
  std::vector<Peer> open;
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return peers;
  // The attach a slow peer sends a byte at a time.
  const std::vector<uint8_t> attach = RawFrame(ffnmAttachServer, 0, AttachBody(), 72, 1, 1);
  // A frame of the most a frame may be, first of a message of 64 MiB:
  // 16 KiB of it.
  std::vector<uint8_t> unfinished = RawFrame(ffnmRecordGet, 0, std::vector<uint8_t>(ffcMaxSocketFrame - 32, 0x5A),
                                             ffcMaxMessageTotal, 1, 0);
  unfinished.resize(16384);
  for (size_t i = 0; i < peers; ++i) {
    const size_t a = i % addresses;
    const int fd = ConnectFrom("127.20." + std::to_string(a / 250) + "." + std::to_string(a % 250 + 1), port);
    if (fd < 0) continue;
    const Kind kind = Kind(i % 3);
    if (kind == Kind::kUnfinished) (void)!send(fd, unfinished.data(), unfinished.size(), MSG_NOSIGNAL);
    epoll_event e{};
    e.events = EPOLLIN | EPOLLRDHUP;
    e.data.u64 = open.size();
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
    open.push_back({fd, kind});
  }
  size_t left = open.size(), sent = 0;
  auto nextByte = Clock::now();
  while (left > 0 && Clock::now() < until) {
    if (Clock::now() >= nextByte) {
      for (Peer& p : open)
        if (p.fd >= 0 && p.kind == Kind::kSlow && sent < attach.size())
          (void)!send(p.fd, &attach[sent], 1, MSG_NOSIGNAL);
      ++sent;
      nextByte += std::chrono::seconds(1);
    }
    epoll_event events[256];
    const int n = epoll_wait(ep, events, 256, 100);
    for (int k = 0; k < n; ++k) {
      Peer& p = open[events[k].data.u64];
      char buf[4096];
      if (p.fd < 0 || recv(p.fd, buf, sizeof buf, MSG_DONTWAIT) > 0) continue;
      if (errno == EAGAIN && !(events[k].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))) continue;
      close(p.fd);
      p.fd = -1;
      --left;
    }
  }
  for (Peer& p : open)
    if (p.fd >= 0) close(p.fd);
  close(ep);
  return left;
}

// Logged-in peers of one round: `cutOff` clients that log in as alice and
// send 16 MiB of a message of 64 MiB, then are cut off; `idlers` clients
// that log in, open table T of alias Soak and idle until all are in, then
// go. False when one could not do its part.
bool RunLoggedInRound(uint16_t port, size_t cutOff, size_t idlers) {
  for (size_t i = 0; i < cutOff; ++i) {
    const int fd = ConnectFrom("127.0.0.1", port);
    if (fd < 0) return false;
    TffScramblePad pad{};
    uint32_t id = 0;
    bool in = Attach(fd, pad, id);
    const std::string password = "alice-pass1";
    in = in && SendScrambled(fd, pad, RawFrame(ffnmCheckSecureComms, id, {password.begin(), password.end()},
                                               int32_t(password.size()), 1, 1));
    auto answer = in ? ReadFrame(fd) : std::vector<uint8_t>{};
    if (answer.size() >= 32) ffScramble(pad, answer);
    in = answer.size() >= 32 && ffDecodeHeader(answer.data()).errorCode == 0;
    const std::vector<uint8_t> part(ffcMaxSocketFrame - 32, 0x5A);
    for (size_t sent = 0; in && sent < (16u << 20); sent += part.size())
      in = SendScrambled(fd, pad, RawFrame(ffnmRecordGet, id, part, ffcMaxMessageTotal, sent == 0, 0, -1, 77));
    close(fd);
    if (!in) return false;
  }
  std::vector<std::unique_ptr<RemoteLogin>> in;
  for (size_t i = 0; i < idlers; ++i) {
    auto l = std::make_unique<RemoteLogin>(port, "alice", "alice-pass1");
    TffDatabaseID db = 0;
    TffCursorID cursor = 0;
    if (l->rc != 0 || l->engine.DatabaseOpen(l->client, "Soak", omReadWrite, smShared, 10000, db) != 0 ||
        l->engine.TableOpen(db, "T", false, "", 0, omReadWrite, smShared, 10000, cursor, nullptr) != 0)
      return false;
    in.push_back(std::move(l));
  }
  return true;
}

class PreLoginSoakTest : public EngineTest {};

TEST_F(PreLoginSoakTest, TheServersMemoryComesBackAfterEveryRound) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator keeps what is freed in quarantine and gives
  // nothing back on a trim: its figures say nothing of the server's own.
  GTEST_SKIP() << "memory figures under the address sanitizer are its allocator's";
#endif
  const size_t rounds = std::max<size_t>(EnvNumber("QUORVEL_SOAK_ROUNDS", 4), 2);
  // Held by this process and by the server at once, beside its others.
  const size_t peers = std::min(EnvNumber("QUORVEL_SOAK_PEERS", 1500), RaiseOwnDescriptors() - 256);
  // Logged-in peers beside them: a few cut off half way through a large
  // message, and idlers with a table open.
  const size_t cutOff = EnvNumber("QUORVEL_SOAK_CUT_OFF", 4), idlers = EnvNumber("QUORVEL_SOAK_IDLERS", 20);
  const auto admin = RunServerProgram({"--config", cfg_, "user", "passwd", "Admin"}, "adm1n-pass\n");
  ASSERT_EQ(admin.status, 0) << admin.err;
  ASSERT_EQ(RunServerProgram({"--config", cfg_, "user", "add", "alice"}, "alice-pass1\n").status, 0);
  ASSERT_EQ(RunServerProgram({"--config", cfg_, "alias", "add", "Soak", data_}, "").status, 0);
  ServerProcess server;
  // Its log tells of every address each round: kept apart from the test's.
  const uint16_t port =
      server.Start({"--config", cfg_, "--port", "0", "--no-local", "--login-timeout", "1"}, {}, root_ + "/server.err");
  ASSERT_NE(port, 0);
  {
    RemoteLogin a(port, "Admin", "adm1n-pass");
    ASSERT_EQ(a.rc, 0);
    TffDatabaseID db = 0;
    ASSERT_EQ(a.engine.DatabaseOpen(a.client, "Soak", omReadWrite, smShared, 10000, db), 0);
    TffDataDictionary dict(4096);
    dict.AddField("I", "", fftInt32, 0, 0, false, nullptr);
    ASSERT_EQ(a.engine.TableBuild(db, false, "T", false, dict), 0);
  }
  std::vector<size_t> kib;
  std::printf("before the first round: server %zu KiB\n", ResidentKiB(server.Pid()));
  for (size_t r = 0; r < rounds; ++r) {
    // The time-out is checked every 5 s; a busy machine is given far more.
    const size_t left = RunRound(port, peers, 60, Clock::now() + std::chrono::seconds(90));
    ASSERT_EQ(left, 0u) << "round " << r + 1 << ": connections the server did not close";
    ASSERT_TRUE(RunLoggedInRound(port, cutOff, idlers)) << "round " << r + 1 << ": a logged-in peer was refused";
    // The server gives freed memory back on its keep-alive tick (every
    // 5 s), which a busy machine may run after the round's last close: its
    // size is the least seen over the next two ticks, or the first within
    // bounds.
    size_t least = 0;
    for (const auto until = Clock::now() + std::chrono::seconds(11);;) {
      const size_t now = ResidentKiB(server.Pid());
      ASSERT_NE(now, 0u);
      least = least == 0 ? now : std::min(least, now);
      if ((r > 0 && least <= kib[0] + 4096) || Clock::now() >= until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    kib.push_back(least);
    std::printf("round %zu: %zu peers before log-in, %zu cut off mid-message, %zu idlers; server %zu KiB\n", r + 1,
                peers, cutOff, idlers, kib.back());
  }
  for (size_t r = 1; r < rounds; ++r)
    EXPECT_LE(kib[r], kib[0] + 4096) << "after round " << r + 1 << " against " << kib[0] << " KiB after round 1";
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
