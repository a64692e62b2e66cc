// What a peer that has not logged in may make the listening transport
// hold: unfinished messages within their caps, per connection and in all;
// connections within the cap of its address; one log line per peer and
// cause. Logged-in clients are served meanwhile as before. And the
// transport started and stopped under connecting clients, which
// ThreadSanitizer watches for its reading threads' count.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/base/ffllthrd.h"
#include "db/remote/fflllgcy.h"
#include "db/remote/fflllsrv.h"
#include "raw_frames.h"

namespace {

using Clock = std::chrono::steady_clock;

// A listener with a pool (as the server has) that gives each attach a
// client id of its own, answers each request with its body reversed and
// keeps its refusal lines. Started; stopped when it goes.
struct PreLoginServer {
  TffThreadPool pool{nullptr};
  TffListeningTransport listener;
  std::atomic<uint32_t> nextClient{100};
  std::mutex mutex;
  std::vector<std::string> lines;  // under mutex

  explicit PreLoginServer(const TffListeningTransport::PreLoginLimits& limits) {
    listener.SetProtocol(ptTCPIP);
    listener.SetPort(0);
    listener.SetThreadPool(&pool);
    listener.SetPreLoginLimits(limits);
    listener.OnAddClient = [this](const TffListeningTransport::Attach&) {
      TffListeningTransport::AttachResult r;
      r.clientID = nextClient++;
      return r;
    };
    listener.OnRequest = [](const TffQueuedMsg& m) {
      TffListeningTransport::Answer a;
      a.data.assign(m.data.rbegin(), m.data.rend());
      return a;
    };
    listener.eventLog = [this](const std::string& l) {
      std::lock_guard lock(mutex);
      lines.push_back(l);
    };
    listener.eventLogOptions = fftpLogRefusals;
    EXPECT_EQ(listener.Start(), 0);
  }
  ~PreLoginServer() { listener.Stop(); }
  // Lines naming `peer` (its address followed by a blank).
  size_t LinesOf(const std::string& peer) {
    std::lock_guard lock(mutex);
    return size_t(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& l) { return l.find(" " + peer + " ") != std::string::npos; }));
  }
  std::string Log() {
    std::lock_guard lock(mutex);
    std::string all;
    for (auto& l : lines) all += l + "\n";
    return all;
  }
};

// Waits (at most 10 s) until `done` holds; whether it did.
bool SoonHolds(const std::function<bool()>& done) {
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// PeerSockets closed when the test ends.
struct PeerSockets {
  std::vector<int> fds;
  ~PeerSockets() {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
};

// A client logged in over the transport sends a message of a megabyte and
// gets it back reversed: what a logged-in user may do is as before.
void ExpectALoggedInClientServed(uint16_t port) {
  TffLegacyTransport client;
  client.SetProtocol(ptTCPIP);
  client.SetServerName("127.0.0.1");
  client.SetPort(port);
  ASSERT_EQ(client.Start(), 0);
  uint32_t id = 0;
  ASSERT_EQ(client.EstablishConnection("alice", 0, 60000, id), 0);
  std::vector<uint8_t> body(1 << 20);
  for (size_t i = 0; i < body.size(); ++i) body[i] = uint8_t(i * 7 + 3);
  const auto reply = client.Request(id, ffnmRecordGet, 60000, body);
  EXPECT_EQ(reply.error, 0);
  EXPECT_EQ(reply.data, std::vector<uint8_t>(body.rbegin(), body.rend()));
  client.Stop();
}

struct HeldCase {
  const char* name;
  // Connections of the peer, each attached and then sending these first
  // frames (announced total, bytes sent of it), one request id each.
  int connections;
  std::vector<std::pair<int32_t, size_t>> messages;
  size_t kept;          // connections the server keeps
  size_t held;          // what their unfinished messages announce in all
  const char* logWord;  // in the one line that tells of the peer; none: no line
};

void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

class PreLoginHeldTest : public ::testing::TestWithParam<HeldCase> {};

// The attacks of one peer (127.0.0.2) that never logs in, each against a
// server whose connections not logged in may hold 64 KiB in all: the
// server keeps no more than its caps, closes each connection that would
// pass one, tells of the peer in one line, and serves a logged-in client
// meanwhile.
TEST_P(PreLoginHeldTest, UnfinishedMessagesStayWithinTheCaps) {
  const HeldCase& c = GetParam();
  TffListeningTransport::PreLoginLimits limits;
  limits.heldBytes = 64 * 1024;
  PreLoginServer server(limits);
  const uint16_t port = server.listener.Port();
  PeerSockets peer;
  for (int k = 0; k < c.connections; ++k) {
    const int fd = ConnectFrom("127.0.0.2", port);
    ASSERT_GE(fd, 0);
    peer.fds.push_back(fd);
    TffScramblePad pad{};
    uint32_t id = 0;
    ASSERT_TRUE(Attach(fd, pad, id));
    uint32_t request = 1;
    for (auto [total, sent] : c.messages)
      // A closed connection refuses the rest; the server's count tells.
      SendScrambled(fd, pad, RawFrame(ffnmRecordGet, id, std::vector<uint8_t>(sent, 0x5A), total, 1, 0, -1, request++));
  }
  ASSERT_TRUE(SoonHolds([&] { return server.listener.ConnectionCount() == c.kept; }))
      << server.listener.ConnectionCount() << " connections kept";
  // The frames of the kept connections may still be on their way.
  EXPECT_TRUE(SoonHolds([&] { return server.listener.PreLoginHeldBytes() == c.held; }))
      << server.listener.PreLoginHeldBytes() << " bytes held";
  EXPECT_LE(server.listener.PreLoginHeldBytes(), limits.heldBytes);
  ExpectALoggedInClientServed(port);
  EXPECT_EQ(server.listener.PreLoginHeldBytes(), c.held);
  const std::string log = server.Log();
  if (c.logWord) {
    EXPECT_EQ(server.LinesOf("127.0.0.2"), 1u) << log;
    EXPECT_NE(log.find(c.logWord), std::string::npos) << log;
  } else {
    EXPECT_EQ(log, "");
  }
  // What a connection held goes with it.
  for (int& fd : peer.fds) close(std::exchange(fd, -1));
  EXPECT_TRUE(SoonHolds([&] { return server.listener.PreLoginHeldBytes() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(
    Attack, PreLoginHeldTest,
    ::testing::Values(
        // What was seen: messages of 4 MiB started and never finished.
        HeldCase{"MessagesOfFourMiB", 8, {{4 << 20, 1000}, {4 << 20, 1000}}, 0, 0, "more than 4096 bytes"},
        HeldCase{"TwoMessagesOverOneConnectionsCap", 8, {{3000, 100}, {3000, 100}}, 0, 0, "would pass 4096 bytes"},
        HeldCase{"UnfinishedMessagesWithinTheCaps", 8, {{2000, 100}, {2000, 100}}, 8, 32000, nullptr},
        // 17 of 4000 bytes would pass 64 KiB.
        HeldCase{"MoreThanAllMayHold", 24, {{4000, 100}}, 16, 64000, "in all"}),
    [](const ::testing::TestParamInfo<HeldCase>& i) { return std::string(i.param.name); });

// One address may have four connections not logged in: a fifth is closed
// at once and the peer told of once, while another address is let in; a
// connection that logs in makes room for another, and the peer's next
// refusal is told again.
TEST(PreLoginConnectionsTest, OneAddressHasAtMostItsCapNotLoggedIn) {
  TffListeningTransport::PreLoginLimits limits;
  limits.connectionsPerAddress = 4;
  PreLoginServer server(limits);
  const uint16_t port = server.listener.Port();
  PeerSockets peer;
  for (int k = 0; k < 10; ++k) peer.fds.push_back(ConnectFrom("127.0.0.3", port));
  // Accepted in the order they connected: the first four are kept.
  for (size_t k = 4; k < peer.fds.size(); ++k) EXPECT_TRUE(HungUp(peer.fds[k])) << k;
  EXPECT_TRUE(SoonHolds([&] { return server.listener.ConnectionCount() == 4; }));
  EXPECT_EQ(server.listener.PreLoginConnectionCount(), 4u);
  EXPECT_EQ(server.LinesOf("127.0.0.3"), 1u) << server.Log();

  PeerSockets other;
  other.fds.push_back(ConnectFrom("127.0.0.4", port));
  TffScramblePad pad{};
  uint32_t id = 0;
  EXPECT_TRUE(Attach(other.fds[0], pad, id));

  ASSERT_TRUE(AttachAndLogIn(peer.fds[0], pad));
  EXPECT_EQ(server.listener.PreLoginConnectionCount(), 4u);  // three of 127.0.0.3, one of 127.0.0.4
  peer.fds.push_back(ConnectFrom("127.0.0.3", port));
  peer.fds.push_back(ConnectFrom("127.0.0.3", port));
  EXPECT_TRUE(Attach(peer.fds[10], pad, id));
  EXPECT_TRUE(HungUp(peer.fds[11]));
  EXPECT_EQ(server.LinesOf("127.0.0.3"), 2u) << server.Log();
  EXPECT_EQ(server.LinesOf("127.0.0.4"), 0u);
}

// Past the cap of connections in all, a connection is closed at once and
// those in are served.
TEST(PreLoginConnectionsTest, PastTheServersCapAConnectionIsClosedAtOnce) {
  TffListeningTransport::PreLoginLimits limits;
  PreLoginServer server(limits);
  server.listener.Stop();
  server.listener.SetMaxConnections(3);
  ASSERT_EQ(server.listener.Start(), 0);
  const uint16_t port = server.listener.Port();
  PeerSockets peers;
  for (const char* address : {"127.0.0.5", "127.0.0.6", "127.0.0.7", "127.0.0.8"})
    peers.fds.push_back(ConnectFrom(address, port));
  EXPECT_TRUE(HungUp(peers.fds[3]));
  TffScramblePad pad{};
  EXPECT_TRUE(AttachAndLogIn(peers.fds[0], pad));
  EXPECT_EQ(server.LinesOf("127.0.0.8"), 1u) << server.Log();
}

// Started and stopped again and again while clients connect, log in and
// send requests that the reading threads run or hand to the pool: every
// client is answered or finds no listener, and ThreadSanitizer finds the
// reading threads' count read safely while they start.
TEST(ListeningTransportStartTest, StartsAndStopsUnderConnectingClients) {
  PreLoginServer server{TffListeningTransport::PreLoginLimits{}};
  TffListeningTransport& listener = server.listener;
  const uint16_t port = listener.Port();
  listener.SetPort(port);
  std::atomic<bool> done{false};
  std::atomic<int> answered{0}, wrong{0};
  std::vector<std::thread> clients;
  for (int k = 0; k < 4; ++k)
    clients.emplace_back([&, k] {
      const std::vector<uint8_t> body(64, uint8_t(k));  // its own reversal
      for (int round = 0; round < 2000 && !done; ++round) {
        TffLegacyTransport client;
        client.SetProtocol(ptTCPIP);
        client.SetServerName("127.0.0.1");
        client.SetPort(port);
        uint32_t id = 0;
        if (client.Start() != 0 || client.EstablishConnection("alice", 0, 2000, id) != 0) continue;
        for (int i = 0; i < 5; ++i) {
          const auto reply = client.Request(id, ffnmRecordGet, 2000, body);
          if (reply.error == 0) answered += reply.data == body;
          else if (reply.error != ffrcConnectionLost && reply.error != ffrcTimeout) ++wrong;
        }
        client.Stop();
      }
    });
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    listener.Stop();
    const int32_t started = listener.Start();
    EXPECT_EQ(started, 0) << "round " << i;
    if (started != 0) break;
  }
  // Answers while the listener stays up, then the clients end.
  EXPECT_TRUE(SoonHolds([&] { return answered > 0; }));
  done = true;
  for (auto& t : clients) t.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
