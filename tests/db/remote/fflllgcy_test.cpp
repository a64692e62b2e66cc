/*
 * Runs TffLegacyTransport against a FakeServer started in a named mode ("echo", "secure",
 * "silent", "late", "close", "idle"), which answers as that mode dictates and, from Finish,
 * returns one logged line per message it received. Each test sets the protocol, server name and
 * port, calls Start, then EstablishConnection, then Request or Post, then Stop, and checks the
 * transport's return codes and the server's lines. The tests cover the handshake, frame splitting,
 * error codes, keep-alives and how a lost connection is reported, the private single-user socket,
 * picking the protocol from FF2.INI, and the codes and words that come with a refused log-in.
 */
#include "db/remote/fflllgcy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "db/base/ffllexcp.h"
#include "db/remote/ffclcfg.h"
#include "db/remote/ffllwsck.h"
#include "db/remote/ffnetmsg.h"
#include "fake_server.h"
#include "platform/ws/message.h"
#include "platform/ws/winmsg.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Connected {
  TffLegacyTransport transport;
  uint32_t clientID = 0;
  int32_t rc = -1;
  // `hash` stays 0 for servers that check no password; secure-mode tests pass the value the client
  // unmasks the seed with.
  Connected(int port, uint32_t hash = 0) {
    transport.SetProtocol(ptTCPIP);
    transport.SetServerName("fake@127.0.0.1");
    transport.SetPort(uint16_t(port));
    EXPECT_EQ(transport.Start(), 0);
    rc = transport.EstablishConnection("alice", hash, 5000, clientID);
  }
};

// Matches whole lines only, so a log line has to equal the expected text exactly.
bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(LegacyTransportTest, HandshakeSendsTheAttachInTheClearThenTheScrambledCheck) {
  // Both modes must log the same attach and check; only the secure server masks the seed, which is
  // why only it gets a nonzero hash.
  for (const char* mode : {"echo", "secure"}) {
    SCOPED_TRACE(mode);
    FakeServer server(mode);
    // The secure server sends seed XOR hash; the client undoes it with its own.
    Connected c(server.Port(), std::string(mode) == "secure" ? 0x1234 : 0);
    ASSERT_EQ(c.rc, 0);
    EXPECT_EQ(c.clientID, 7u);
    c.transport.Stop();
    auto log = server.Finish();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0], "attach len=104 id=15 total=72 clear=1 user=alice version=21300");
    // Read back with the pad of seed 1: only right if both sides share it.
    EXPECT_EQ(log[1], "check id=9 client=7 total=0 len=32");
  }
}

TEST(LegacyTransportTest, WrongPasswordOnASecureServerFailsAtTheCheck) {
  FakeServer server("secure");
  // 0x9999 is not the 0x1234 that succeeds in the handshake test, so the unmasked seed is wrong
  // and the scrambled check is refused with ffrcBadLogin rather than at the attach.
  Connected c(server.Port(), 0x9999);
  EXPECT_EQ(c.rc, ffrcBadLogin);
}

TEST(LegacyTransportTest, LongMessagesTravelInFrames) {
  FakeServer server("echo");
  Connected c(server.Port());
  ASSERT_EQ(c.rc, 0);
  // In the expected lines, len is 32 more than the data carried: 24576 - 32 = 24544 bytes in the
  // first frame and 33 - 32 = 1 in the last, which add up to total=24545.
  std::vector<uint8_t> body(20 + 24525, 0x42);
  auto reply = c.transport.Request(c.clientID, ffnmBLOBWrite, 5000, body);
  EXPECT_EQ(reply.error, 0);
  EXPECT_EQ(reply.msgID, ffnmBLOBWrite);
  c.transport.Stop();
  auto log = server.Finish();
  EXPECT_TRUE(Has(log, "frame id=1541 len=24576 total=24545 first=1 last=0 client=7"));
  EXPECT_TRUE(Has(log, "frame id=1541 len=33 total=24545 first=0 last=1 client=7"));
}

TEST(LegacyTransportTest, FailuresGiveTheirCodes) {
  {
    SCOPED_TRACE("silent server: 288 after time-out + 500 ms, request withdrawn");
    FakeServer server("silent");
    Connected c(server.Port());
    ASSERT_EQ(c.rc, 0);
    auto t0 = Clock::now();
    // A 300 ms time-out plus the 500 ms the trace names gives the 800 ms lower bound checked
    // below.
    auto reply = c.transport.Request(c.clientID, ffnmRecordGet, 300, {});
    EXPECT_EQ(reply.error, ffrcTimeout);
    EXPECT_EQ(reply.msgID, ffnmRecordGet);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(800));
    // The timed-out request no longer waits, so a reply that comes later has no one to match.
    EXPECT_EQ(c.transport.WaitingCount(), 0u);
  }
  {
    SCOPED_TRACE("a reply after the time-out is dropped; the next request is answered");
    FakeServer server("late");
    Connected c(server.Port());
    ASSERT_EQ(c.rc, 0);
    // The "late" server answers after this 100 ms time-out; the 900 ms sleep lets that stale reply
    // arrive first.
    EXPECT_EQ(c.transport.Request(c.clientID, ffnmRecordGet, 100, {}).error, ffrcTimeout);
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    auto next = c.transport.Request(c.clientID, ffnmRecordModify, 3000, {});
    // The next request gets its own msgID and empty data, so the dropped reply was not handed to
    // it.
    EXPECT_EQ(next.error, 0);
    EXPECT_EQ(next.msgID, ffnmRecordModify);
    EXPECT_TRUE(next.data.empty());
  }
  {
    SCOPED_TRACE("close mid-request: 292, and 292 for what follows");
    FakeServer server("close");
    Connected c(server.Port());
    ASSERT_EQ(c.rc, 0);
    EXPECT_EQ(c.transport.Request(c.clientID, ffnmRecordGet, 5000, {}).error, ffrcConnectionLost);
    // Once the connection is gone, later calls fail with the same code, and Post (which waits for
    // no reply) does too.
    EXPECT_EQ(c.transport.Request(c.clientID, ffnmRecordModify, 5000, {}).error, ffrcConnectionLost);
    EXPECT_EQ(c.transport.Post(c.clientID, ffnmRecordModify, 5000, {}), ffrcConnectionLost);
  }
  {
    SCOPED_TRACE("no listener: 11278");
    int port;
    {
      // The server is destroyed at the end of this block, so its port is known but nothing listens
      // on it.
      FakeServer server("echo");
      port = server.Port();
    }
    TffLegacyTransport t;
    t.SetProtocol(ptTCPIP);
    t.SetServerName("127.0.0.1");
    t.SetPort(uint16_t(port));
    ASSERT_EQ(t.Start(), 0);
    uint32_t id = 0;
    // 1200 ms bounds the connect attempt, so a refused port fails quickly with ffrcCannotConnect.
    EXPECT_EQ(t.EstablishConnection("alice", 0, 1200, id), ffrcCannotConnect);
  }
  {
    SCOPED_TRACE("IPX/SPX cannot be carried");
    TffLegacyTransport t;
    t.SetProtocol(ptIPXSPX);
    // The refusal comes from Start, before any connection is tried, and LastErrorText gives words
    // for the code.
    EXPECT_EQ(t.Start(), ffrcNotSupported);
    EXPECT_NE(TffLegacyTransport::LastErrorText(ffrcNotSupported).find("not supported"), std::string::npos);
  }
}

// A server on a port of its own is reached by naming the port after the
// address (as FF2.INI's ServerName may); a name without one keeps the
// transport's port, and a port that is no port reaches no one.
TEST(LegacyTransportTest, AServerNameMayCarryThePort) {
  FakeServer server("echo");
  const std::string port = std::to_string(server.Port());
  struct Case {
    std::string name;
    int32_t rc;
  };
  // Port 0, a port past 16 bits, an empty port and a non-number all fail to connect; only the name
  // carrying the server's real port connects, and the part before '@' does not stop the port from
  // being read.
  const Case cases[] = {
      {"127.0.0.1:0", ffrcCannotConnect},       {"127.0.0.1:65536", ffrcCannotConnect},
      {"127.0.0.1:", ffrcCannotConnect},        {"127.0.0.1:port", ffrcCannotConnect},
      {"fake@127.0.0.1:" + port, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TffLegacyTransport t;
    t.SetProtocol(ptTCPIP);
    t.SetServerName(c.name);
    // The default port, where nothing of this test listens.
    ASSERT_EQ(t.Start(), 0);
    uint32_t id = 0;
    EXPECT_EQ(t.EstablishConnection("alice", 0, 1200, id), c.rc);
    t.Stop();
  }
  server.Finish();
}

TEST(LegacyTransportTest, IdleConnectionSendsKeepAlivesThenReportsTheLoss) {
  // Two unanswered keep-alives are what the two retries allow before the loss is reported.
  FakeServer server("idle");  // intervals 200/100 ms, 2 retries, never answers
  std::mutex m;
  std::condition_variable cv;
  std::vector<uint32_t> lost;
  TffLegacyTransport t;
  t.OnConnectionLost = [&](uint32_t id) {
    std::lock_guard lock(m);
    lost.push_back(id);
    cv.notify_all();
  };
  t.SetProtocol(ptTCPIP);
  t.SetServerName("127.0.0.1");
  t.SetPort(uint16_t(server.Port()));
  ASSERT_EQ(t.Start(), 0);
  uint32_t id = 0;
  ASSERT_EQ(t.EstablishConnection("alice", 0, 5000, id), 0);
  {
    std::unique_lock lock(m);
    // The callback runs on the transport's own thread, so the test waits on the condition
    // variable, up to 10 s, instead of polling.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !lost.empty(); }));
  }
  EXPECT_EQ(lost, (std::vector<uint32_t>{7}));
  EXPECT_FALSE(t.IsConnected());
  t.Stop();
  auto log = server.Finish();
  // Exactly two keep-alives were sent, one for each retry, before the connection was dropped.
  EXPECT_EQ(std::count(log.begin(), log.end(), "keepalive"), 2);
}

// A caller waits for its reply by reading the connection itself; whatever
// ends the connection meanwhile must end that wait at once, not at the
// request's time-out, and the loss is still reported from the transport's
// thread, never the caller's.
TEST(LegacyTransportTest, AWaitingCallerIsReleasedWhenItsConnectionEnds) {
  for (const char* how : {"keep-alives unanswered", "stopped"}) {
    SCOPED_TRACE(how);
    const bool stop = std::string(how) == "stopped";
    FakeServer server(stop ? "silent" : "idle");
    std::mutex m;
    std::vector<std::thread::id> reportedOn;
    TffLegacyTransport t;
    t.OnConnectionLost = [&](uint32_t) {
      std::lock_guard lock(m);
      reportedOn.push_back(std::this_thread::get_id());
    };
    t.SetProtocol(ptTCPIP);
    t.SetServerName("127.0.0.1");
    t.SetPort(uint16_t(server.Port()));
    ASSERT_EQ(t.Start(), 0);
    uint32_t id = 0;
    ASSERT_EQ(t.EstablishConnection("alice", 0, 5000, id), 0);
    std::thread stopper;
    // In the "stopped" case another thread calls Stop after 300 ms while this thread is blocked in
    // Request.
    if (stop)
      stopper = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        t.Stop();
      });
    const auto t0 = Clock::now();
    EXPECT_EQ(t.Request(id, ffnmRecordGet, 20000, {}).error, ffrcConnectionLost);
    // The time-out is 20000 ms; returning in under 10 s shows the wait ended because the
    // connection ended.
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));
    if (stopper.joinable()) stopper.join();
    // In the "stopped" case this is the second Stop on the same transport.
    t.Stop();
    std::lock_guard lock(m);
    // Only the keep-alive case asserts a single report and checks that it did not come from the
    // caller's thread.
    if (!stop) {
      ASSERT_EQ(reportedOn.size(), 1u);
      EXPECT_NE(reportedOn[0], std::this_thread::get_id());
    }
  }
}

TEST(LegacyTransportTest, LostConnectionIsReportedOnTheThreadThatRunsTheLoop) {
  FakeServer server("idle");
  TffLegacyTransport t;
  // After this, loss events wait for this thread's message loop instead of running on the
  // transport's thread.
  ASSERT_TRUE(t.DeliverEventsHere());
  std::vector<std::pair<uint32_t, std::thread::id>> lost;
  t.OnConnectionLost = [&](uint32_t id) { lost.emplace_back(id, std::this_thread::get_id()); };
  t.SetProtocol(ptTCPIP);
  t.SetServerName("127.0.0.1");
  t.SetPort(uint16_t(server.Port()));
  ASSERT_EQ(t.Start(), 0);
  uint32_t id = 0;
  ASSERT_EQ(t.EstablishConnection("alice", 0, 5000, id), 0);
  // Nothing runs until this thread's loop dispatches the event.
  for (int i = 0; i < 100 && t.IsConnected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_FALSE(t.IsConnected());
  EXPECT_TRUE(lost.empty());
  MSG msg;
  while (PeekMessage(&msg, 0, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].first, 7u);
  EXPECT_EQ(lost[0].second, std::this_thread::get_id());
}

TEST(LegacyTransportTest, SingleUserRunsOverAPrivateLocalSocket) {
  char tmpl[] = "/tmp/quorvel-xdg-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  std::string saved = old ? old : "";
  // Points the runtime folder at a fresh temporary one, so ffSingleUserPath builds its "quorvel"
  // folder there.
  setenv("XDG_RUNTIME_DIR", tmpl, 1);
  std::string path = ffSingleUserPath();
  ASSERT_FALSE(path.empty());
  struct stat st {};
  ASSERT_EQ(stat((std::string(tmpl) + "/quorvel").c_str(), &st), 0);
  // The folder made for the socket is readable, writable and enterable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  {
    FakeServer server("echo", path);
    TffLegacyTransport t;
    t.SetProtocol(ptSingleUser);
    EXPECT_EQ(t.ServerName(), "Local");
    ASSERT_EQ(t.Start(), 0);
    uint32_t id = 0;
    ASSERT_EQ(t.EstablishConnection("alice", 0, 5000, id), 0);
    // A 40000-byte body fits one single-user frame.
    std::vector<uint8_t> body(40000, 1);
    EXPECT_EQ(t.Request(id, ffnmBLOBWrite, 5000, body).error, 0);
    t.Stop();
    auto log = server.Finish();
    // 40032 is 40000 + 32: the whole body travels as one frame marked both first and last, where
    // TCP split a smaller body at 24576.
    EXPECT_TRUE(Has(log, "frame id=1541 len=40032 total=40000 first=1 last=1 client=7"));
  }
  // A folder others may enter is refused.
  chmod((std::string(tmpl) + "/quorvel").c_str(), 0755);
  // Once the folder is opened to others, no path is given at all rather than one in a shared
  // folder.
  EXPECT_EQ(ffSingleUserPath(), "");
  if (old) setenv("XDG_RUNTIME_DIR", saved.c_str(), 1); else unsetenv("XDG_RUNTIME_DIR");
  std::string cmd = std::string("rm -rf '") + tmpl + "'";
  [[maybe_unused]] int rc = std::system(cmd.c_str());
}

// ptRegistry carries the protocol FF2.INI names, read when the transport
// starts; the transport's own Protocol stays ptRegistry.
TEST(LegacyTransportTest, RegistryProtocolIsTheOneTheConfigurationFileNames) {
  char tmpl[] = "/tmp/quorvel-ff2-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  const std::string home = tmpl;
  const char* old = std::getenv("QUORVEL_HOME");
  const std::string saved = old ? old : "";
  // The trailing slash is part of the value the transport reads FF2.INI under.
  setenv("QUORVEL_HOME", (home + "/").c_str(), 1);
  const std::string sock = home + "/sock";
  struct Case {
    const char* protocol;
    TffProtocolType kind;
    int32_t start;
  };
  for (const Case& c : {Case{"TCP/IP", ptTCPIP, 0}, Case{"Single User", ptSingleUser, 0},
                        Case{"IPX/SPX", ptIPXSPX, ffrcNotSupported}}) {
    SCOPED_TRACE(c.protocol);
    // FF2.INI is rewritten before each transport is made, so each case reads only its own
    // protocol.
    std::ofstream(home + "/FF2.INI") << "[Client Configuration]\nProtocol=" << c.protocol << "\n";
    // Only the configured kind of server is there to answer.
    FakeServer server("echo", c.kind == ptSingleUser ? sock : "");
    TffLegacyTransport t;
    t.SetProtocol(ptRegistry);
    t.SetServerName("fake@127.0.0.1");
    t.SetPort(uint16_t(server.Port()));
    t.SetLocalPath(sock);
    // Kind resolves ptRegistry from FF2.INI already before Start.
    EXPECT_EQ(t.Kind(), c.kind);
    ASSERT_EQ(t.Start(), c.start);
    EXPECT_EQ(t.Protocol(), ptRegistry);
    uint32_t id = 0;
    if (c.start == 0) {
      EXPECT_EQ(t.EstablishConnection("alice", 0, 5000, id), 0);
    }
    t.Stop();
    // With IPX/SPX refused at Start, no client reached the server, so Finish would have nothing to
    // end on.
    if (c.start != 0) {
      // Nobody connected: a client of each kind ends the stand-in.
      TffLegacyTransport other;
      other.SetProtocol(ptTCPIP);
      other.SetServerName("fake@127.0.0.1");
      other.SetPort(uint16_t(server.Port()));
      ASSERT_EQ(other.Start(), 0);
      EXPECT_EQ(other.EstablishConnection("alice", 0, 5000, id), 0);
      other.Stop();
    }
    server.Finish();
  }
  if (old) setenv("QUORVEL_HOME", saved.c_str(), 1); else unsetenv("QUORVEL_HOME");
  std::string cmd = "rm -rf '" + home + "'";
  [[maybe_unused]] int rc = std::system(cmd.c_str());
}

TEST(LegacyTransportTest, ANewTransportTakesItsProtocolFromTheConfigurationFile) {
  EXPECT_EQ(TffLegacyTransport().Protocol(), ptRegistry);
}

// Without a runtime folder the single-user socket lives in a private folder
// of the user's own; one that someone else made first is refused.
TEST(LegacyTransportTest, SingleUserSocketWithoutARuntimeFolderIsPrivate) {
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved = old ? old : "";
  unsetenv("XDG_RUNTIME_DIR");
  // Without XDG_RUNTIME_DIR, the socket folder is named after the user's id under /tmp.
  const std::string dir = "/tmp/quorvel-" + std::to_string(getuid());
  const std::string path = ffSingleUserPath();
  // The variable is restored right after the path is taken, before any ASSERT can return early and
  // leave it unset.
  if (old) setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  EXPECT_EQ(path, dir + "/single-user");
  struct stat st {};
  // lstat does not follow a symbolic link, so a link placed at this name fails the directory
  // check.
  ASSERT_EQ(lstat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, getuid());
}

// A log-in refused because the server is busy or the name is backed off
// says nothing of the password: the caller hears so, not "wrong password".
// Each refusal keeps the server's code and comes with words for the user:
// the server's own, after the seconds of a back-off, or, from a server that
// sent none, those the client knows for the code.
TEST(LegacyTransportTest, ALogInRefusedForAnotherReasonThanThePasswordKeepsItsCode) {
  struct Case {
    const char* name;
    int32_t server;
    std::vector<uint8_t> body;
    int32_t client;
    const char* words;
  };
  // Seven seconds as a little-endian 32-bit count; `worded` adds the server's own text after those
  // four bytes.
  const std::vector<uint8_t> seconds{7, 0, 0, 0};
  std::vector<uint8_t> worded = seconds;
  for (char ch : std::string("too many failed log-ins from this address: wait 7 s")) worded.push_back(uint8_t(ch));
  const std::string said = "disk full: free some room";
  for (const Case& c :
       {Case{"wrong password", ffrcBadLogin, {}, ffrcBadLogin, "unknown user name or wrong password"},
        Case{"busy", ffrcServerBusy, {}, ffrcServerBusy, ""},
        Case{"backed off", ffrcLoginBackOff, seconds, ffrcLoginBackOff, "too many failed log-ins for this name: wait 7 s"},
        Case{"backed off, in words", ffrcLoginBackOff, worded, ffrcLoginBackOff,
             "too many failed log-ins from this address: wait 7 s"},
        Case{"timed out", ffrcTimeout, {}, ffrcTimeout, "the server did not answer the log-in in time: try again"},
        Case{"anything else", 10000, std::vector<uint8_t>(said.begin(), said.end()), 10000, said.c_str()}}) {
    SCOPED_TRACE(c.name);
    // Clears the back-off seconds left by an earlier case, so ffLastLoginBackOff shows only this
    // log-in's.
    ffNoteLoginBackOff(0);
    // The server answers the password check with this case's code and body instead of accepting
    // it.
    FakeServer server("echo", "", {{ffnmCheckSecureComms, {c.server, c.body}}});
    TffLegacyTransport t;
    t.SetProtocol(ptTCPIP);
    t.SetServerName("127.0.0.1");
    t.SetPort(uint16_t(server.Port()));
    ASSERT_EQ(t.Start(), 0);
    uint32_t id = 0;
    EXPECT_EQ(t.EstablishConnection("alice", 0, 5000, id), c.client);
    EXPECT_EQ(ffLastLoginBackOff(), c.server == ffrcLoginBackOff ? 7u : 0u);
    // With no words from the server, the client's own text for the code is used; a busy server
    // gets none.
    EXPECT_EQ(ffTakeResultText(c.client), c.words);
    t.Stop();
    server.Finish();
  }
}

}  // namespace
