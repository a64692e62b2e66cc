/*
 * Tests the listening side of the remote transport. A Server helper starts a TffListeningTransport
 * whose callbacks accept one user id, record the peer and each removal, and answer requests with
 * their bodies reversed. The tests drive it over TCP and the local SEQPACKET socket, either
 * through the TffLegacyTransport client or with hand-built frames from raw_frames.h. They check
 * socket-path ownership, log-in, framing limits, logging, UDP discovery, peer credentials, bounded
 * reply queues and many clients at once. Callbacks and log hooks are set before Start, which is
 * why the logging test stops the listener, sets its hooks, then restarts it.
 */
#include "db/remote/fflllsrv.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <thread>

#include "db/remote/fflllgcy.h"
#include "raw_frames.h"

namespace {

// Builds and starts a listener in its constructor. The callbacks run on listener threads, so what
// they record is held in atomics or under the mutex.
struct Server {
  TffListeningTransport listener;
  // Counts OnRemoveClient calls; removedID keeps the id passed to the most recent one.
  std::atomic<int> removed{0};
  std::atomic<uint32_t> removedID{0};
  std::mutex mutex;
  std::string peer;  // the last attach's, under mutex
  // Defaults are TCP, no local path and a request handler. With serve false, OnRequest stays
  // unset, which is the case UnservedMessagesGet153 exercises.
  explicit Server(TffProtocolType type = ptTCPIP, const std::string& path = "", bool serve = true) {
    listener.SetProtocol(type);
    listener.SetPort(0);
    listener.SetLocalPath(path);
    // The peer is stored before the user is judged, so it is recorded for refused log-ins too.
    listener.OnAddClient = [this](const TffListeningTransport::Attach& a) {
      {
        std::lock_guard lock(mutex);
        peer = a.address;
      }
      TffListeningTransport::AttachResult r;
      // Refuses with ffrcBadLogin any user id but the one the tests log in with, or any client
      // version other than ffcClientVersion.
      if (a.userID != "alice" || a.clientVersion != uint32_t(ffcClientVersion)) r.error = ffrcBadLogin;
      // Every accepted client gets id 42, which the tests check in client replies and in raw
      // attach replies.
      r.clientID = 42;
      return r;
    };
    listener.OnRemoveClient = [this](uint32_t id) {
      removedID = id;
      ++removed;
    };
    if (serve) {
      listener.OnRequest = [](const TffQueuedMsg& m) {
        TffListeningTransport::Answer a;
        // Reversing the body lets a test tell that the answer was computed from its own request
        // rather than echoed.
        a.data.assign(m.data.rbegin(), m.data.rend());
        // Only RecordGet and CheckSecureComms succeed; every other id gets error 7, so a test can
        // see the handler's code carried back to the client.
        a.error = m.msgID == ffnmRecordGet || m.msgID == ffnmCheckSecureComms ? 0 : 7;
        return a;
      };
    }
    // SetPort(0) lets the system pick a free port, which tests read back through Port().
    EXPECT_EQ(listener.Start(), 0);
  }
};

// One listener per local socket: a second is refused while the first
// listens, whether or not the first took the path's lock (a socket bound
// by hand stands for a program that takes none); a socket nobody listens
// at any more is replaced, and a listener that stops removes its own.
TEST(ListeningTransportTest, ALocalSocketInUseIsRefusedAndAStaleOneReplaced) {
  // mkdtemp rewrites the XXXXXX in place, so tmpl then names the created directory, both for the
  // socket and for the final removal.
  char tmpl[] = "/tmp/quorvel-srv-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  const std::string path = std::string(tmpl) + "/sock";
  // Starts a competing listener on the same path and returns 0 if it started, else its StartError,
  // so the result compares directly with errno values such as EADDRINUSE.
  auto second = [&] {
    TffListeningTransport t;
    t.SetProtocol(ptSingleUser);
    t.SetLocalPath(path);
    const int32_t rc = t.Start();
    return rc == 0 ? 0 : t.StartError();
  };
  {
    Server first(ptSingleUser, path);
    EXPECT_EQ(first.listener.ListeningPath(), path);
    EXPECT_EQ(second(), EADDRINUSE);
    first.listener.Stop();
    struct stat st {};
    // Stop must have unlinked the socket file; otherwise lstat would succeed.
    EXPECT_NE(lstat(path.c_str(), &st), 0) << "a stopped listener left its socket";
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path holds 108 bytes on Linux, and the mkdtemp path used here is far shorter.
  std::strcpy(addr.sun_path, path.c_str());
  {
    // A raw SEQPACKET socket matches the socket type the local transport uses, as the root-only
    // test below also shows, but takes no lock on the path.
    const int byHand = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    ASSERT_EQ(bind(byHand, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(byHand, 1), 0);
    EXPECT_EQ(second(), EADDRINUSE);
    // Closed, it leaves its path behind as a killed server would.
    close(byHand);
  }
  struct stat st {};
  // The file the closed socket left must still exist, so the Server below has to detect that
  // nobody listens there and replace it.
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  Server next(ptSingleUser, path);
  TffLegacyTransport client;
  client.SetProtocol(ptSingleUser);
  client.SetLocalPath(path);
  ASSERT_EQ(client.Start(), 0);
  uint32_t id = 0;
  // A successful log-in through the replaced path shows the new listener really owns it.
  EXPECT_EQ(client.EstablishConnection("alice", 0, 3000, id), 0);
  client.Stop();
  next.listener.Stop();
  // The directory may still hold a socket file, so rmdir would not do. The single quotes keep the
  // path one shell word.
  std::string cmd = std::string("rm -rf '") + tmpl + "'";
  [[maybe_unused]] int rc = std::system(cmd.c_str());
}

TEST(ListeningTransportTest, ServesOurClientOverTcpAndTheLocalSocket) {
  char tmpl[] = "/tmp/quorvel-srv-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  const std::string path = std::string(tmpl) + "/sock";
  // One fresh Server per protocol, both using the same path; each is destroyed at the end of its
  // iteration before the next one starts.
  for (TffProtocolType type : {ptTCPIP, ptSingleUser}) {
    SCOPED_TRACE(int(type));
    Server server(type, path);
    TffLegacyTransport client;
    client.SetProtocol(type);
    // Only TCP needs a host; the local socket is reached through the path.
    if (type == ptTCPIP) client.SetServerName("127.0.0.1");
    client.SetPort(server.listener.Port());
    client.SetLocalPath(path);
    ASSERT_EQ(client.Start(), 0);
    uint32_t id = 0;
    // The refused attempt must not spoil the client: the same object then logs in with the
    // accepted user.
    EXPECT_EQ(client.EstablishConnection("mallory", 0, 3000, id), ffrcBadLogin);
    ASSERT_EQ(client.EstablishConnection("alice", 0, 3000, id), 0);
    EXPECT_EQ(id, 42u);
    {
      // A peer is its address, or on the local socket its user id: what
      // failed log-ins are counted by.
      std::lock_guard lock(server.mutex);
      EXPECT_EQ(server.peer, type == ptTCPIP ? "127.0.0.1" : "uid " + std::to_string(getuid()));
    }
    // Many frames each way, scrambled both ways with the seed of the attach.
    std::vector<uint8_t> body(150000);
    // 150000 bytes at 24544 payload bytes per frame take 7 frames each way. The i*13+5 pattern
    // makes the reversed body differ from the original, so a plain echo would fail.
    for (size_t i = 0; i < body.size(); ++i) body[i] = uint8_t(i * 13 + 5);
    auto reply = client.Request(id, ffnmRecordGet, 5000, body);
    EXPECT_EQ(reply.error, 0);
    EXPECT_EQ(reply.msgID, ffnmRecordGet);
    EXPECT_EQ(reply.data, std::vector<uint8_t>(body.rbegin(), body.rend()));
    // BLOBWrite is neither of the two ids the handler accepts, so its error 7 must reach the
    // client.
    EXPECT_EQ(client.Request(id, ffnmBLOBWrite, 5000, {}).error, 7);
    client.TerminateConnection(id);
    // Removal is reported asynchronously on the server side, so this polls for up to 200 × 10 ms =
    // 2 s before checking.
    for (int i = 0; i < 200 && server.removed == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(server.removed, 1);
    EXPECT_EQ(server.removedID, 42u);
  }
  std::string cmd = std::string("rm -rf '") + tmpl + "'";
  [[maybe_unused]] int rc = std::system(cmd.c_str());
}

TEST(ListeningTransportTest, UnservedMessagesGet153) {
  // With no OnRequest installed, any request is still answered, with error 153, rather than left
  // unanswered.
  Server server(ptTCPIP, "", false);
  TffLegacyTransport client;
  client.SetProtocol(ptTCPIP);
  client.SetServerName("127.0.0.1");
  client.SetPort(server.listener.Port());
  ASSERT_EQ(client.Start(), 0);
  uint32_t id = 0;
  ASSERT_EQ(client.EstablishConnection("alice", 0, 3000, id), 0);
  EXPECT_EQ(client.Request(id, 0x0B01, 3000, {}).error, 153);
}

// Each case opens a new raw TCP connection, optionally attaches first, sends one malformed frame
// and expects the server to hang up. Going by the case names, RawFrame takes the id, client id,
// body, announced total, first-part and last-part flags, and optionally a length to write into the
// header. An attach is accepted only as one 72-byte frame.
TEST(ListeningTransportTest, HostileFramesEndTheConnection) {
  Server server;
  struct Case {
    const char* name;
    bool attachFirst;
    std::vector<uint8_t> bytes;
  };
  // 100 bytes of body, so an announced total of 50 is smaller than the first part alone.
  std::vector<uint8_t> big(100);
  const Case cases[] = {
      {"attach of 71 bytes", false, RawFrame(ffnmAttachServer, 0, std::vector<uint8_t>(71), 71, 1, 1)},
      {"attach announcing 73", false, RawFrame(ffnmAttachServer, 0, AttachBody(), 73, 1, 1)},
      {"attach in parts", false, RawFrame(ffnmAttachServer, 0, AttachBody(), 72, 1, 0)},
      {"request before attach", false, RawFrame(ffnmRecordGet, 0, {}, 0, 1, 1)},
      {"frame shorter than a header", false, RawFrame(ffnmRecordGet, 0, {}, 0, 1, 1, 20)},
      {"frame over the maximum", false, RawFrame(ffnmRecordGet, 0, {}, 0, 1, 1, 24577)},
      {"another client's id", true, RawFrame(ffnmRecordGet, 41, {}, 0, 1, 1)},
      {"negative total", true, RawFrame(ffnmRecordGet, 42, big, -1, 1, 0)},
      {"total over the cap", true, RawFrame(ffnmRecordGet, 42, big, ffcMaxMessageTotal + 1, 1, 0)},
      {"total below the first part", true, RawFrame(ffnmRecordGet, 42, big, 50, 1, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TffSocket s = ffTcpConnect("127.0.0.1", server.listener.Port(), 1000);
    ASSERT_TRUE(s.Valid());
    // The pad only gets a seed from an attach reply; ffScramble leaves attach frames themselves
    // unscrambled.
    TffScramblePad pad{};
    if (c.attachFirst) {
      auto attach = RawFrame(ffnmAttachServer, 0, AttachBody(), 72, 1, 1);
      ASSERT_EQ(send(s.Get(), attach.data(), attach.size(), 0), ssize_t(attach.size()));
      auto reply = ReadFrame(s.Get());
      // The reply is a 32-byte header plus ffcAttachReplySize bytes of body. The client id sits at
      // offset 32 and the seed for the scramble pad at offset 40.
      ASSERT_EQ(reply.size(), 32u + ffcAttachReplySize);
      EXPECT_EQ(ffGetU32(&reply[32]), 42u);
      pad = ffMakePad(int32_t(ffGetU32(&reply[40])));
    }
    auto bytes = c.bytes;
    ffScramble(pad, bytes);
    // MSG_NOSIGNAL turns a write to a socket the server already closed into EPIPE instead of a
    // SIGPIPE that would end the test process.
    send(s.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    EXPECT_TRUE(HungUp(s.Get()));
  }
}

TEST(ListeningTransportTest, StrayContinuationIsIgnored) {
  Server server;
  TffSocket s = ffTcpConnect("127.0.0.1", server.listener.Port(), 1000);
  ASSERT_TRUE(s.Valid());
  auto attach = RawFrame(ffnmAttachServer, 0, AttachBody(), 72, 1, 1);
  send(s.Get(), attach.data(), attach.size(), 0);
  auto reply = ReadFrame(s.Get());
  // 57 is the 32-byte header plus the attach reply body checked above.
  ASSERT_EQ(reply.size(), 57u);
  auto pad = ffMakePad(int32_t(ffGetU32(&reply[40])));
  // Logged in: a part of a message its time-out dropped may still come.
  // (Before the log-in a part of no message closes the connection.)
  auto check = RawFrame(ffnmCheckSecureComms, 42, {'p', 'w'}, 2, 1, 1);
  // Once the attach is done, frames go scrambled with the pad from its seed.
  ffScramble(pad, check);
  send(s.Get(), check.data(), check.size(), 0);
  auto checked = ReadFrame(s.Get());
  // 34 bytes: the header plus the two body bytes sent back reversed.
  ASSERT_EQ(checked.size(), 34u);
  // firstPart 0 with lastPart 1 marks a continuation of a message that was never started. The
  // server must drop it silently and answer the complete frame sent right after it.
  auto stray = RawFrame(ffnmRecordGet, 42, {1, 2, 3}, 3, 0, 1);
  auto good = RawFrame(ffnmRecordGet, 42, {1, 2, 3}, 3, 1, 1);
  ffScramble(pad, stray);
  ffScramble(pad, good);
  send(s.Get(), stray.data(), stray.size(), 0);
  send(s.Get(), good.data(), good.size(), 0);
  auto answer = ReadFrame(s.Get());
  // 35 = 32 + 3. The reply is scrambled with the same pad, and scrambling twice restores the
  // bytes, so after this the reversed body 3,2,1 is visible.
  ASSERT_EQ(answer.size(), 35u);
  ffScramble(pad, answer);
  EXPECT_EQ(answer[32], 3);
  EXPECT_EQ(answer[34], 1);
}

}  // namespace

namespace {

// Option set 0 must produce no log lines from either side. Option set 7 must log the request's id,
// length and body bytes, but never the log-in password or the attach body.
TEST(TransportLogTest, LogsNothingByDefaultAndNeverTheLogInBodies) {
  std::mutex m;
  std::string clientLog, serverLog;
  for (TffTransportLogOptions options : {TffTransportLogOptions(0), TffTransportLogOptions(7)}) {
    SCOPED_TRACE(int(options));
    clientLog.clear();
    serverLog.clear();
    Server server;
    // The log hooks are installed while the listener is stopped and take effect when it is started
    // again below.
    server.listener.Stop();
    server.listener.eventLog = [&](const std::string& l) {
      std::lock_guard lock(m);
      serverLog += l + "\n";
    };
    server.listener.eventLogOptions = options;
    ASSERT_EQ(server.listener.Start(), 0);
    TffLegacyTransport client;
    client.eventLog = [&](const std::string& l) {
      std::lock_guard lock(m);
      clientLog += l + "\n";
    };
    client.eventLogOptions = options;
    client.SetProtocol(ptTCPIP);
    client.SetServerName("127.0.0.1");
    client.SetPort(server.listener.Port());
    ASSERT_EQ(client.Start(), 0);
    uint32_t id = 0;
    // The fifth argument is a password, which the checks below require never to appear in either
    // log.
    ASSERT_EQ(client.EstablishConnection("alice", 0, 3000, id, "hunter2"), 0);
    EXPECT_EQ(client.Request(id, ffnmRecordGet, 3000, std::vector<uint8_t>{0xAB, 0xCD}).error, 0);
    client.Stop();
    server.listener.Stop();
    std::lock_guard lock(m);
    if (options == 0) {
      EXPECT_EQ(clientLog, "");
      EXPECT_EQ(serverLog, "");
      continue;
    }
    for (const std::string* log : {&clientLog, &serverLog}) {
      EXPECT_NE(log->find("Msg 2048, Len 2"), std::string::npos) << *log;
      EXPECT_NE(log->find("AB CD"), std::string::npos);
      // Neither the password nor the attach body, in clear or as hex.
      EXPECT_EQ(log->find("hunter2"), std::string::npos);
      EXPECT_EQ(log->find("68 75 6E"), std::string::npos);
      EXPECT_EQ(log->find("61 6C 69"), std::string::npos);
    }
    // Only the client side is required to label requests and replies.
    EXPECT_NE(clientLog.find("Req: "), std::string::npos);
    EXPECT_NE(clientLog.find("Reply: "), std::string::npos);
  }
}

}  // namespace

namespace {

TEST(DiscoveryTest, OnlyAListenerBeyondTheLoopbackAnswers) {
  TffListeningTransport loopback;
  loopback.SetPort(0);
  loopback.SetDiscoveryPort(0);
  ASSERT_EQ(loopback.Start(), 0);
  EXPECT_EQ(loopback.DiscoveryPort(), 0);

  TffListeningTransport open;
  open.SetAddress("0.0.0.0");
  open.SetPort(0);
  open.SetDiscoveryPort(0);
  open.SetServerName("Journal");
  ASSERT_EQ(open.Start(), 0);
  ASSERT_NE(open.DiscoveryPort(), 0);
  // The answer names the server as its name, then @, then the address it answered from.
  EXPECT_EQ(ffFindServers(300, open.DiscoveryPort(), "127.0.0.1"),
            (std::vector<std::string>{"Journal@127.0.0.1"}));
  // Anything but the 4-byte query goes unanswered.
  TffSocket s = ffUdpBind("127.0.0.1", 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(open.DiscoveryPort());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const uint8_t wrong[5] = {6, 0, 0, 0, 0};
  sendto(s.Get(), wrong, sizeof wrong, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  pollfd p{s.Get(), POLLIN, 0};
  // poll returning 0 after 200 ms means no datagram came back.
  EXPECT_EQ(poll(&p, 1, 200), 0);
}

}  // namespace

namespace {

// Only meaningful where the test may take another user's identity (root).
TEST(LocalSocketTest, APartnerOfAnotherUserIsTurnedAway) {
  // Switching to another uid requires root, so the test is skipped otherwise.
  if (getuid() != 0) GTEST_SKIP() << "needs to switch users";
  char tmpl[] = "/tmp/quorvel-peer-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  chmod(tmpl, 0777);  // open on purpose: only the credential check stands
  const std::string path = std::string(tmpl) + "/sock";
  Server server(ptSingleUser, path);
  // The socket itself is made world-writable too, so the unprivileged child can connect and only
  // the server's peer-credential check can refuse it.
  chmod(path.c_str(), 0777);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child's exit codes tell the parent where it failed: 10 for the identity switch, 11 for
    // connect, 12 for a reply that came back.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(11);
    auto attach = RawFrame(ffnmAttachServer, 0, AttachBody(), 72, 1, 1);
    send(fd, attach.data(), attach.size(), MSG_NOSIGNAL);
    // Turned away: the server closes without an attach reply.
    _exit(ReadFrame(fd).empty() ? 0 : 12);
  }
  int status = 0;
  // The parent only passes if the child exited normally with status 0, that is, the server closed
  // without answering.
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string cmd = std::string("rm -rf '") + tmpl + "'";
  [[maybe_unused]] int rc = std::system(cmd.c_str());
}

}  // namespace

namespace {

TEST(ListeningTransportTest, AClientThatDoesNotReadIsNotServedWithoutBound) {
  Server server;  // answers each request with its body reversed
  TffSocket s = ffTcpConnect("127.0.0.1", server.listener.Port(), 1000);
  ASSERT_TRUE(s.Valid());
  TffScramblePad pad{};
  ASSERT_TRUE(AttachAndLogIn(s.Get(), pad));
  // 8 MB of requests whose replies are never read.
  auto request = RawFrame(ffnmRecordGet, 42, std::vector<uint8_t>(20000, 1), 20000, 1, 1);
  ffScramble(pad, request);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  size_t sent = 0;
  for (int i = 0; i < 400 && std::chrono::steady_clock::now() < end;) {
    // MSG_DONTWAIT makes a full socket buffer return -1 instead of blocking. sent resumes a partly
    // written frame, and the loop is bounded both by 400 frames and by 2 s.
    ssize_t n = send(s.Get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) sent += size_t(n);
    if (sent == request.size()) sent = 0, ++i;
    if (n < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Replies the client never reads must not pile up beyond kMaxQueuedReplyBytes, plus 64 KiB of
  // slack, while the connection stays open.
  EXPECT_LT(server.listener.QueuedBytes(), TffListeningTransport::kMaxQueuedReplyBytes + 65536);
  EXPECT_EQ(server.listener.ConnectionCount(), 1u);
}

}  // namespace

namespace {

// More clients than the transport has reading threads or its listener
// queues unaccepted, connecting at once and then sending requests of one
// frame and of several, with and without a pool: each is let in and gets
// the answers to its own requests, in order.
TEST(ListeningTransportTest, ClientsAtOnceEachGetTheirOwnAnswers) {
  char tmpl[] = "/tmp/quorvel-srv-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  const std::string path = std::string(tmpl) + "/sock";
  constexpr int kClients = 12;
  constexpr int kRequests = 60;
  for (TffProtocolType type : {ptTCPIP, ptSingleUser}) {
    for (bool pooled : {false, true}) {
      SCOPED_TRACE(std::to_string(int(type)) + (pooled ? " pooled" : ""));
      // A pool is built for every iteration, but the listener only uses it when pooled is set.
      TffThreadPool pool(nullptr);
      TffListeningTransport listener;
      listener.SetProtocol(type);
      listener.SetPort(0);
      listener.SetLocalPath(path);
      if (pooled) listener.SetThreadPool(&pool);
      // Ids are handed out from 100 upward, one per connection, so a reply carrying another
      // client's id exposes answers routed to the wrong connection.
      std::atomic<uint32_t> nextClient{100};
      listener.OnAddClient = [&](const TffListeningTransport::Attach&) {
        TffListeningTransport::AttachResult r;
        r.clientID = nextClient++;
        return r;
      };
      // The answer names the connection it was served for.
      listener.OnRequest = [](const TffQueuedMsg& m) {
        TffListeningTransport::Answer a;
        a.data.assign(m.data.rbegin(), m.data.rend());
        a.data.resize(a.data.size() + 4);
        // The last four bytes of each answer hold the clientID the request arrived under.
        ffPutU32(a.data.data() + a.data.size() - 4, m.clientID);
        return a;
      };
      ASSERT_EQ(listener.Start(), 0);
      std::atomic<int> wrong{0};
      std::vector<std::thread> threads;
      for (int k = 0; k < kClients; ++k)
        threads.emplace_back([&, k] {
          TffLegacyTransport client;
          client.SetProtocol(type);
          client.SetServerName("127.0.0.1");
          client.SetPort(listener.Port());
          client.SetLocalPath(path);
          uint32_t id = 0;
          // Any failure is counted rather than asserted, because gtest assertions inside worker
          // threads would not stop the test.
          if (client.Start() != 0 || client.EstablishConnection("alice", 0, 5000, id) != 0) {
            ++wrong;
            return;
          }
          for (int i = 0; i < kRequests; ++i) {
            // Every fifth request spans several frames on either protocol.
            std::vector<uint8_t> body(i % 5 == 0 ? 70000 : 40 + i);
            // 70000 bytes take 3 frames. The pattern depends on client and request, so answers
            // swapped between requests or clients would not match.
            for (size_t j = 0; j < body.size(); ++j) body[j] = uint8_t(k * 31 + i * 7 + j);
            auto reply = client.Request(id, ffnmRecordGet, 5000, body);
            std::vector<uint8_t> want(body.rbegin(), body.rend());
            want.resize(want.size() + 4);
            // The expected answer ends in this client's own id, as returned by the attach.
            ffPutU32(want.data() + want.size() - 4, id);
            if (reply.error != 0 || reply.data != want) {
              ++wrong;
              return;
            }
          }
          client.TerminateConnection(id);
        });
      for (auto& t : threads) t.join();
      EXPECT_EQ(wrong, 0);
      listener.Stop();
    }
  }
  std::string cmd = std::string("rm -rf '") + tmpl + "'";
  [[maybe_unused]] int rc = std::system(cmd.c_str());
}

}  // namespace

namespace {

// A reading thread runs the requests it receives itself, but never the
// last one free: requests that wait, from more clients than there are
// reading threads, hold up no other client, who is still let in and served.
TEST(ListeningTransportTest, WaitingRequestsHoldUpNoOtherClient) {
  // More blocked clients than hardware threads. The pool may grow 4 past them, so the extra client
  // still has a thread to be served on.
  const int blocked = int(std::thread::hardware_concurrency()) + 2;
  TffThreadPool pool(nullptr);
  pool.SetMaxCount(blocked + 4);
  TffListeningTransport listener;
  listener.SetProtocol(ptTCPIP);
  listener.SetPort(0);
  listener.SetThreadPool(&pool);
  std::atomic<uint32_t> nextClient{100};
  listener.OnAddClient = [&](const TffListeningTransport::Attach&) {
    TffListeningTransport::AttachResult r;
    r.clientID = nextClient++;
    return r;
  };
  std::mutex m;
  std::condition_variable cv;
  int waiting = 0;
  bool release = false;
  // RecordGet waits until released (or 20 s); anything else is answered.
  listener.OnRequest = [&](const TffQueuedMsg& msg) {
    if (msg.msgID == ffnmRecordGet) {
      std::unique_lock lock(m);
      ++waiting;
      cv.notify_all();
      cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
    }
    return TffListeningTransport::Answer{};
  };
  ASSERT_EQ(listener.Start(), 0);
  auto connect = [&](TffLegacyTransport& t, uint32_t& id) {
    t.SetProtocol(ptTCPIP);
    t.SetServerName("127.0.0.1");
    t.SetPort(listener.Port());
    return t.Start() == 0 && t.EstablishConnection("alice", 0, 5000, id) == 0;
  };
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < blocked; ++k)
    threads.emplace_back([&] {
      TffLegacyTransport t;
      uint32_t id = 0;
      if (connect(t, id) && t.Request(id, ffnmRecordGet, 30000, {}).error == 0) ++answered;
    });
  {
    std::unique_lock lock(m);
    // Only once every blocked request is inside the handler does the extra client below prove that
    // it is not held up.
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return waiting == blocked; }));
  }
  {
    TffLegacyTransport t;
    uint32_t id = 0;
    EXPECT_TRUE(connect(t, id));
    // RecordModify is answered at once, while all the RecordGet requests are still waiting.
    EXPECT_EQ(t.Request(id, ffnmRecordModify, 5000, {}).error, 0);
  }
  {
    std::lock_guard lock(m);
    // release is set under the mutex before notifying, so no waiter can miss it between checking
    // the predicate and sleeping.
    release = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();
  // Every blocked client must also get its answer once released.
  EXPECT_EQ(answered, blocked);
  listener.Stop();
}

}  // namespace
