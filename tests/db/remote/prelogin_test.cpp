// What a peer that has not logged in may make the listening transport
// hold: unfinished messages within their caps, per connection and in all;
// connections within the cap of its address and the server's, the stalest
// closed for a newcomer, and each for no longer than the time-out to log
// in; one log line per peer and cause; a listen backlog that holds a
// crowd. Logged-in clients are served meanwhile as before. And the
// transport started and stopped under connecting clients, which
// ThreadSanitizer watches for its reading threads' count.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/base/ffllthrd.h"
#include "db/remote/fflllgcy.h"
#include "db/remote/fflllsrv.h"
#include "db/remote/ffllwsck.h"
#include "raw_frames.h"

namespace {

using Clock = std::chrono::steady_clock;

// A listener with a pool (as the server has) that gives each attach a
// client id of its own, answers each request with its body reversed and
// keeps its refusal lines. Started; stopped when it goes. While its gate
// is closed, password checks wait (at most 20 s) as a slow check does.
struct PreLoginServer {
  TffThreadPool pool{nullptr};
  TffListeningTransport listener;
  std::atomic<uint32_t> nextClient{100};
  std::mutex mutex;
  std::vector<std::string> lines;  // under mutex
  std::condition_variable gateOpened;
  bool gateClosed = false;  // under mutex
  std::atomic<int> checking{0};  // checks waiting at the gate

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
    listener.OnRequest = [this](const TffQueuedMsg& m) {
      if (m.msgID == ffnmCheckSecureComms) {
        std::unique_lock lock(mutex);
        ++checking;
        gateOpened.wait_for(lock, std::chrono::seconds(20), [&] { return !gateClosed; });
        --checking;
      }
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
  ~PreLoginServer() {
    OpenGate();
    listener.Stop();
  }
  void CloseGate() {
    std::lock_guard lock(mutex);
    gateClosed = true;
  }
  void OpenGate() {
    {
      std::lock_guard lock(mutex);
      gateClosed = false;
    }
    gateOpened.notify_all();
  }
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

// A client of 127.0.0.1 logged in over the transport (`in`), until it goes.
struct LoggedInClient {
  TffLegacyTransport transport;
  uint32_t id = 0;
  bool in = false;
  explicit LoggedInClient(uint16_t port) {
    transport.SetProtocol(ptTCPIP);
    transport.SetServerName("127.0.0.1");
    transport.SetPort(port);
    in = transport.Start() == 0 && transport.EstablishConnection("alice", 0, 60000, id) == 0;
  }
  ~LoggedInClient() { transport.Stop(); }
  LoggedInClient(const LoggedInClient&) = delete;
  LoggedInClient& operator=(const LoggedInClient&) = delete;
  // It sends a message of a megabyte and gets it back reversed.
  void ExpectServed() {
    std::vector<uint8_t> body(1 << 20);
    for (size_t i = 0; i < body.size(); ++i) body[i] = uint8_t(i * 7 + 3);
    const auto reply = transport.Request(id, ffnmRecordGet, 60000, body);
    EXPECT_EQ(reply.error, 0);
    EXPECT_EQ(reply.data, std::vector<uint8_t>(body.rbegin(), body.rend()));
  }
};

// A client that logs in is served: what a logged-in user may do is as
// before.
void ExpectALoggedInClientServed(uint16_t port) {
  LoggedInClient client(port);
  ASSERT_TRUE(client.in);
  client.ExpectServed();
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

// One address may have four connections not logged in: with each one more,
// the stalest of them is closed and the peer told of once, while another
// address is left alone; a connection that logs in makes room for another
// and is never closed for a newer one; the peer's next closing is only
// counted.
TEST(PreLoginConnectionsTest, AtItsAddressCapTheStalestConnectionNotLoggedInGoes) {
  TffListeningTransport::PreLoginLimits limits;
  limits.connectionsPerAddress = 4;
  PreLoginServer server(limits);
  const uint16_t port = server.listener.Port();
  PeerSockets peer;
  for (int k = 0; k < 10; ++k) peer.fds.push_back(ConnectFrom("127.0.0.3", port));
  // Accepted in the order they connected: the last four are kept.
  for (size_t k = 0; k < 6; ++k) EXPECT_TRUE(HungUp(peer.fds[k])) << k;
  EXPECT_TRUE(SoonHolds([&] { return server.listener.ConnectionCount() == 4; }));
  EXPECT_EQ(server.listener.PreLoginConnectionCount(), 4u);
  TffScramblePad pad{};
  uint32_t id = 0;
  for (size_t k = 7; k < 10; ++k) EXPECT_TRUE(Attach(peer.fds[k], pad, id)) << k;
  EXPECT_EQ(server.LinesOf("127.0.0.3"), 1u) << server.Log();
  EXPECT_NE(server.Log().find("the stalest of its address"), std::string::npos) << server.Log();

  PeerSockets other;
  other.fds.push_back(ConnectFrom("127.0.0.4", port));
  EXPECT_TRUE(Attach(other.fds[0], pad, id));

  ASSERT_TRUE(AttachAndLogIn(peer.fds[6], pad));
  EXPECT_EQ(server.listener.PreLoginConnectionCount(), 4u);  // three of 127.0.0.3, one of 127.0.0.4
  peer.fds.push_back(ConnectFrom("127.0.0.3", port));
  EXPECT_TRUE(Attach(peer.fds[10], pad, id));
  peer.fds.push_back(ConnectFrom("127.0.0.3", port));
  EXPECT_TRUE(Attach(peer.fds[11], pad, id));
  EXPECT_TRUE(HungUp(peer.fds[7]));
  // The logged-in one and the newest four of 127.0.0.3, and 127.0.0.4's.
  EXPECT_TRUE(SoonHolds([&] { return server.listener.ConnectionCount() == 6; }))
      << server.listener.ConnectionCount() << " connections kept";
  EXPECT_EQ(server.LinesOf("127.0.0.3"), 1u) << server.Log();
  EXPECT_EQ(server.LinesOf("127.0.0.4"), 0u);
}

// The answer to a log-in sent earlier on `fd`: whether it let the client in.
bool LoggedIn(int fd, const TffScramblePad& pad) {
  auto answer = ReadFrame(fd);
  if (answer.size() < 32) return false;
  ffScramble(pad, answer);
  return ffDecodeHeader(answer.data()).errorCode == 0;
}

// Attaches on `fd` and sends the password, without waiting for the answer.
bool StartLogIn(int fd, TffScramblePad& pad) {
  uint32_t id = 0;
  return Attach(fd, pad, id) && SendScrambled(fd, pad, RawFrame(ffnmCheckSecureComms, id, {'p', 'w'}, 2, 1, 1));
}

// Peers of the address of a client logging in connect and never log in,
// silent or sending a byte of their attach now and then: at the address's
// cap they go, never the client, neither while it is about to send its
// password (attached) nor while its password is checked; when every
// connection of the address is logging in, a newcomer is closed at once,
// and they all get in.
TEST(PreLoginConnectionsTest, ALogInInProgressIsNeverTheOneThatGoes) {
  TffListeningTransport::PreLoginLimits limits;
  limits.connectionsPerAddress = 4;
  PreLoginServer server(limits);
  server.CloseGate();
  const uint16_t port = server.listener.Port();
  const std::string address = "127.0.0.14";
  PeerSockets in, crowd;
  TffScramblePad padA{}, padB{};
  uint32_t idA = 0;
  in.fds.push_back(ConnectFrom(address, port));
  ASSERT_TRUE(Attach(in.fds[0], padA, idA));
  in.fds.push_back(ConnectFrom(address, port));
  ASSERT_TRUE(StartLogIn(in.fds[1], padB));
  ASSERT_TRUE(SoonHolds([&] { return server.checking == 1; }));
  // A silent peer, a slow one, then six more silent ones: each past the
  // cap closes the stalest of the silent and slow.
  crowd.fds.push_back(ConnectFrom(address, port));
  crowd.fds.push_back(ConnectFrom(address, port));
  const auto attach = RawFrame(ffnmAttachServer, 0, AttachBody(), 72, 1, 1);
  ASSERT_EQ(send(crowd.fds[1], attach.data(), 10, MSG_NOSIGNAL), 10);
  for (int k = 0; k < 6; ++k) crowd.fds.push_back(ConnectFrom(address, port));
  for (size_t k = 0; k < 6; ++k) EXPECT_TRUE(HungUp(crowd.fds[k])) << k;
  // The attached client sends its password now; two more log in beside
  // them, and the last two silent peers make room for them.
  ASSERT_TRUE(SendScrambled(in.fds[0], padA, RawFrame(ffnmCheckSecureComms, idA, {'p', 'w'}, 2, 1, 1)));
  std::vector<TffScramblePad> pads{padA, padB, {}, {}};
  for (size_t k = 2; k < 4; ++k) {
    in.fds.push_back(ConnectFrom(address, port));
    ASSERT_TRUE(StartLogIn(in.fds[k], pads[k])) << k;
  }
  EXPECT_TRUE(HungUp(crowd.fds[6]));
  EXPECT_TRUE(HungUp(crowd.fds[7]));
  ASSERT_TRUE(SoonHolds([&] { return server.checking == 4; }));
  crowd.fds.push_back(ConnectFrom(address, port));
  EXPECT_TRUE(HungUp(crowd.fds[8]));
  server.OpenGate();
  for (size_t k = 0; k < 4; ++k) EXPECT_TRUE(LoggedIn(in.fds[k], pads[k])) << k;
  EXPECT_EQ(server.listener.PreLoginConnectionCount(), 0u);
  EXPECT_NE(server.Log().find("connections were logging in"), std::string::npos) << server.Log();
}

// The sum of N in the lines "closed N more connections from `peer` ...".
uint64_t CountedOf(const std::string& log, const std::string& peer) {
  uint64_t sum = 0;
  const std::string tail = " more connections from " + peer + " ";
  for (size_t at = log.find(tail); at != std::string::npos; at = log.find(tail, at + 1)) {
    const size_t start = log.rfind("closed ", at) + 7;
    sum += std::stoull(log.substr(start, at - start));
  }
  return sum;
}

// A crowd of one address past its cap is told in one line per cause, the
// rest counted and the count told when the interval ends; a client of the
// address that logs in meanwhile does not make the cause told again.
TEST(PreLoginConnectionsTest, EachCauseIsToldOncePerAddressAndIntervalThenCounted) {
  TffListeningTransport::PreLoginLimits limits;
  limits.connectionsPerAddress = 2;
  PreLoginServer server(limits);
  server.listener.Stop();
  server.listener.SetRefusalLogInterval(std::chrono::seconds(1));
  ASSERT_EQ(server.listener.Start(), 0);
  const uint16_t port = server.listener.Port();
  const std::string address = "127.0.0.15";
  PeerSockets crowd;
  for (int k = 0; k < 6; ++k) crowd.fds.push_back(ConnectFrom(address, port));
  TffScramblePad pad{};
  crowd.fds.push_back(ConnectFrom(address, port));
  ASSERT_TRUE(AttachAndLogIn(crowd.fds[6], pad));
  for (int k = 0; k < 6; ++k) crowd.fds.push_back(ConnectFrom(address, port));
  // Ten closed: four before the log-in, one for it, five after (the
  // logged-in one no longer counts against the cap).
  for (size_t k : {0, 1, 2, 3, 4, 5, 7, 8, 9, 10}) EXPECT_TRUE(HungUp(crowd.fds[k])) << k;
  const auto until = Clock::now() + std::chrono::seconds(20);
  while (CountedOf(server.Log(), address) < 9 && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string log = server.Log();
  EXPECT_EQ(CountedOf(log, address), 9u) << log;
  size_t told = 0;
  const std::string cause = "closed a connection from " + address + " that had not logged in, the stalest";
  for (size_t at = log.find(cause); at != std::string::npos; at = log.find(cause, at + 1)) ++told;
  EXPECT_EQ(told, 1u) << log;
}

// At the cap of connections in all, the stalest connection not logged in
// goes for a newcomer, whatever its address; once every connection has
// logged in, a newcomer is closed at once and those in are served.
TEST(PreLoginConnectionsTest, AtTheServersCapTheStalestConnectionNotLoggedInGoes) {
  TffListeningTransport::PreLoginLimits limits;
  PreLoginServer server(limits);
  server.listener.Stop();
  server.listener.SetMaxConnections(3);
  ASSERT_EQ(server.listener.Start(), 0);
  const uint16_t port = server.listener.Port();
  PeerSockets peers;
  for (const char* address : {"127.0.0.5", "127.0.0.6", "127.0.0.7"}) peers.fds.push_back(ConnectFrom(address, port));
  ASSERT_TRUE(SoonHolds([&] { return server.listener.ConnectionCount() == 3; }));
  TffScramblePad pad{};
  EXPECT_TRUE(AttachAndLogIn(peers.fds[1], pad));
  EXPECT_TRUE(AttachAndLogIn(peers.fds[2], pad));
  peers.fds.push_back(ConnectFrom("127.0.0.8", port));
  EXPECT_TRUE(AttachAndLogIn(peers.fds[3], pad));
  EXPECT_TRUE(HungUp(peers.fds[0]));
  peers.fds.push_back(ConnectFrom("127.0.0.9", port));
  EXPECT_TRUE(HungUp(peers.fds[4]));
  EXPECT_EQ(server.listener.ConnectionCount(), 3u);
  EXPECT_EQ(server.LinesOf("127.0.0.5"), 1u) << server.Log();
  EXPECT_EQ(server.LinesOf("127.0.0.9"), 1u) << server.Log();
  const std::string log = server.Log();
  EXPECT_NE(log.find("the stalest of all"), std::string::npos) << log;
  EXPECT_NE(log.find("all logged in"), std::string::npos) << log;
}

// Waits until the server closed `fd`, at most until `until`; whether it did.
bool ClosedBy(int fd, Clock::time_point until) {
  while (!HungUp(fd))
    if (Clock::now() > until) return false;
  return true;
}

// Connections of a peer that never logs in (bare, attached, or with a
// message started) are closed once the time-out since their accept has
// passed, told of in one line; a client that logged in before them, idle
// for longer than the time-out, is still served.
TEST(PreLoginConnectionsTest, AConnectionThatDoesNotLogInInTimeIsClosed) {
  TffListeningTransport::PreLoginLimits limits;
  limits.timeoutMs = 500;
  PreLoginServer server(limits);
  const uint16_t port = server.listener.Port();
  LoggedInClient client(port);
  ASSERT_TRUE(client.in);
  PeerSockets peer;
  for (int k = 0; k < 9; ++k) {
    const int fd = ConnectFrom("127.0.0.10", port);
    ASSERT_GE(fd, 0);
    peer.fds.push_back(fd);
    TffScramblePad pad{};
    uint32_t id = 0;
    if (k % 3 == 0) continue;
    ASSERT_TRUE(Attach(fd, pad, id));
    if (k % 3 == 2) SendScrambled(fd, pad, RawFrame(ffnmRecordGet, id, std::vector<uint8_t>(100, 0x5A), 2000, 1, 0));
  }
  const auto until = Clock::now() + std::chrono::seconds(30);
  for (size_t k = 0; k < peer.fds.size(); ++k) EXPECT_TRUE(ClosedBy(peer.fds[k], until)) << k;
  EXPECT_TRUE(SoonHolds([&] { return server.listener.PreLoginConnectionCount() == 0; }));
  EXPECT_EQ(server.listener.PreLoginHeldBytes(), 0u);
  client.ExpectServed();
  EXPECT_EQ(server.LinesOf("127.0.0.10"), 1u) << server.Log();
  EXPECT_NE(server.Log().find("had not logged in 500 ms after it connected"), std::string::npos) << server.Log();
}

// Peers that connect and never log in, then a client of the loopback's
// own address (127.0.0.1, which every local client shares) that logs in at
// once, four times over: it always gets in.
struct CrowdCase {
  const char* name;
  int addresses;  // 127.0.1.1 on, or 127.0.0.1 alone when 0
  int perAddress;
  size_t maxConnections;
};

void PrintTo(const CrowdCase& c, std::ostream* os) { *os << c.name; }

class SilentCrowdTest : public ::testing::TestWithParam<CrowdCase> {};

TEST_P(SilentCrowdTest, KeepsNoClientThatLogsInAtOnceOut) {
  const CrowdCase& c = GetParam();
  PreLoginServer server{TffListeningTransport::PreLoginLimits{}};
  server.listener.Stop();
  server.listener.SetMaxConnections(c.maxConnections);
  ASSERT_EQ(server.listener.Start(), 0);
  const uint16_t port = server.listener.Port();
  PeerSockets silent;
  for (int a = 0; a < std::max(c.addresses, 1); ++a)
    for (int k = 0; k < c.perAddress; ++k)
      silent.fds.push_back(ConnectFrom(c.addresses == 0 ? "127.0.0.1" : "127.0.1." + std::to_string(a + 1), port));
  ASSERT_TRUE(std::all_of(silent.fds.begin(), silent.fds.end(), [](int fd) { return fd >= 0; }));
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    ExpectALoggedInClientServed(port);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Peers, SilentCrowdTest,
    ::testing::Values(
        // What was seen: hundreds of connections from the address local
        // clients share, past its cap of 64.
        CrowdCase{"OfTheClientsAddress", 0, 300, TffListeningTransport::kDefaultMaxConnections},
        // Many addresses, each within its cap, past the cap of all.
        CrowdCase{"OfManyAddresses", 20, 5, 40}),
    [](const ::testing::TestParamInfo<CrowdCase>& i) { return std::string(i.param.name); });

// Frames no client sends, each after an attach and before the log-in: the
// connection is closed, none is left open to idle.
struct MalformedCase {
  const char* name;
  std::vector<uint8_t> (*frame)(uint32_t id);
};

const MalformedCase kMalformed[] = {
    {"ShorterThanItsHeader", [](uint32_t id) { return RawFrame(ffnmRecordGet, id, {}, 0, 1, 1, 16); }},
    {"LongerThanAnyFrame",
     [](uint32_t id) { return RawFrame(ffnmRecordGet, id, {}, 0, 1, 1, int32_t(ffcMaxSocketFrame + 1)); }},
    {"ASecondAttach", [](uint32_t) { return RawFrame(ffnmAttachServer, 0, AttachBody(), 72, 1, 1); }},
    {"AnotherClientsID", [](uint32_t id) { return RawFrame(ffnmRecordGet, id + 1, {1}, 1, 1, 1); }},
    {"ANegativeTotal", [](uint32_t id) { return RawFrame(ffnmRecordGet, id, {1}, -5, 1, 0); }},
    {"APartOfNoMessage", [](uint32_t id) { return RawFrame(ffnmRecordGet, id, {1, 2}, 2, 0, 1); }},
};

class MalformedFrameTest : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedFrameTest, ClosesTheConnection) {
  PreLoginServer server{TffListeningTransport::PreLoginLimits{}};
  PeerSockets peer;
  peer.fds.push_back(ConnectFrom("127.0.0.21", server.listener.Port()));
  TffScramblePad pad{};
  uint32_t id = 0;
  ASSERT_TRUE(Attach(peer.fds[0], pad, id));
  ASSERT_TRUE(SendScrambled(peer.fds[0], pad, GetParam().frame(id)));
  EXPECT_TRUE(HungUp(peer.fds[0]));
  EXPECT_TRUE(SoonHolds([&] { return server.listener.ConnectionCount() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Frames, MalformedFrameTest, ::testing::ValuesIn(kMalformed),
                         [](const ::testing::TestParamInfo<MalformedCase>& i) { return std::string(i.param.name); });

// A crowd of the address local clients share that connects without end
// and never logs in (closing its connections, or left to be closed at the
// address's cap): a hundred fresh log-ins of that address, one after
// another beside it, all get in, and none is told its password is wrong
// (every password is right here). The crowd is bounded in connections and
// time and stops once the log-ins are done.
TEST(ReconnectingCrowdTest, EveryFreshLogInGetsIn) {
  constexpr int kLogIns = 100;
  constexpr int kCrowdThreads = 2;
  constexpr size_t kKeptByEach = 48;  // each thread's connections left open, past the cap together
  constexpr long kMaxCrowdConnects = 400000;
  PreLoginServer server{TffListeningTransport::PreLoginLimits{}};
  const uint16_t port = server.listener.Port();
  std::atomic<bool> done{false};
  std::atomic<long> connects{0};
  const auto crowdDeadline = Clock::now() + std::chrono::seconds(60);
  std::vector<std::thread> crowd;
  for (int t = 0; t < kCrowdThreads; ++t)
    crowd.emplace_back([&] {
      std::deque<int> open;
      // Closed with a reset: the crowd leaves no ports waiting to be reused.
      auto drop = [](int fd) {
        const linger now{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        close(fd);
      };
      while (!done && connects++ < kMaxCrowdConnects && Clock::now() < crowdDeadline) {
        const int fd = ConnectFrom("127.0.0.1", port);
        if (fd >= 0) open.push_back(fd);
        if (open.size() > kKeptByEach) {
          drop(open.front());
          open.pop_front();
        }
      }
      for (int fd : open) drop(fd);
    });
  // Until the crowd has turned the address's cap over many times.
  ASSERT_TRUE(SoonHolds([&] { return connects > 2000; }));
  TffLegacyTransport transport;
  transport.SetProtocol(ptTCPIP);
  transport.SetServerName("127.0.0.1");
  transport.SetPort(port);
  ASSERT_EQ(transport.Start(), 0);
  int in = 0;
  std::map<int32_t, int> refused;  // by code
  for (int i = 0; i < kLogIns; ++i) {
    uint32_t id = 0;
    const int32_t rc = transport.EstablishConnection("alice", 0, 20000, id, "pw");
    if (rc == 0) {
      ++in;
      transport.TerminateConnection(id);
    } else {
      ++refused[rc];
    }
  }
  done = true;
  for (auto& t : crowd) t.join();
  transport.Stop();
  std::string codes;
  for (auto& [code, n] : refused) codes += " " + std::to_string(n) + " x " + std::to_string(code);
  EXPECT_EQ(in, kLogIns) << "refused:" << codes << " (beside " << connects << " crowd connections)\n" << server.Log();
  EXPECT_EQ(refused.count(ffrcBadLogin), 0u) << "a right password was told wrong";
}

// A crowd connecting at once is held by the system until the listener
// accepts it, not turned away by it: a hundred connections are made to a
// listener that accepts none yet.
TEST(ListenerBacklogTest, HoldsACrowdUntilItIsAccepted) {
  const TffSocket listener = ffTcpListen("", 0);
  ASSERT_TRUE(listener.Valid());
  const uint16_t port = ffLocalPort(listener.Get());
  PeerSockets crowd;
  std::vector<pollfd> waiting;
  for (int k = 0; k < 100; ++k) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    crowd.fds.push_back(fd);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    const int rc = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << k;
    if (rc != 0) waiting.push_back(pollfd{fd, POLLOUT, 0});
  }
  // Each connection made is writable; one the system turned away stays
  // unfinished until its tries run out.
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (!waiting.empty() && Clock::now() < until) {
    if (poll(waiting.data(), waiting.size(), 100) <= 0) continue;
    waiting.erase(std::remove_if(waiting.begin(), waiting.end(),
                                 [](const pollfd& p) {
                                   if (p.revents == 0) return false;
                                   int err = 0;
                                   socklen_t len = sizeof err;
                                   getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len);
                                   EXPECT_EQ(err, 0) << "a connection refused";
                                   return true;
                                 }),
                  waiting.end());
    for (pollfd& p : waiting) p.revents = 0;
  }
  EXPECT_TRUE(waiting.empty()) << waiting.size() << " of 100 connections not made";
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
