#include "db/remote/ffllengm.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "db/remote/ffclreng.h"
#include "db/server/engine_fixture.h"
#include "manager_request.h"

namespace {

class EngineManagerTest : public ManagerRequestTest {
 protected:
  TffServerEngine& StartSecure() {
    TffServerEngine& e = Make();
    WriteText(home_ + "/server.sc", "UseLogin=yes\n");
    e.SetScriptFile(home_ + "/server.sc");
    e.Startup();
    EXPECT_EQ(e.SetUserPassword(TffServerEngine::AdminUserID(), "s3cret"), 0);
    return e;
  }
  static TffQueuedMsg Password(uint32_t client, const std::string& p) {
    TffBody b;
    b.Bytes(p.data(), p.size());
    return Msg(client, ffnmCheckSecureComms, b);
  }
};

TEST_F(EngineManagerTest, TheEngineVerifiesLoginsAndHandlesStayWithTheirClient) {
  TffServerEngine& e = StartSecure();
  TffEngineManager m(e);
  const uint32_t a = m.AddClient({"Admin", 5000, 21300}).clientID;
  const uint32_t b = m.AddClient({"Admin", 5000, 21300}).clientID;
  ASSERT_NE(a, b);
  // Nothing is served before the log-in; a wrong password is refused by the engine.
  EXPECT_EQ(m.Process(Msg(a, ffnmSessionAdd, TffBody().U32(1000))).error, ffrcBadLogin);
  EXPECT_EQ(m.Process(Password(a, "wrong")).error, ffrcBadLogin);
  ASSERT_EQ(m.Process(Password(a, "s3cret")).error, 0);
  ASSERT_EQ(m.Process(Password(b, "s3cret")).error, 0);

  auto open = m.Process(Msg(a, 0x0105, TffBody().Path(data_).U8(omReadWrite).U8(smShared).U32(1000)));
  ASSERT_EQ(open.error, 0);
  ASSERT_EQ(open.data.size(), 4u);
  const uint32_t db = ffGetU32(open.data.data());
  EXPECT_EQ(m.Process(Msg(a, ffnmStartTransaction, TffBody().U32(db).U8(0))).error, 0);
  // Client b may not use a's database, even knowing its id.
  EXPECT_EQ(m.Process(Msg(b, ffnmEndTransaction, TffBody().U32(db).U8(1))).error, ffrcInvalidHandle);
  EXPECT_EQ(m.Process(Msg(a, ffnmEndTransaction, TffBody().U32(db).U8(1))).error, 0);
  // Short bodies and bodies that understate a record are refused.
  EXPECT_EQ(m.Process(Msg(a, ffnmStartTransaction, TffBody().U8(1))).error, ffrcReplyMismatch);
  EXPECT_EQ(m.Process(Msg(a, 0x7777, TffBody())).error, 153);
  m.RemoveClient(a);
  EXPECT_EQ(m.Process(Msg(a, ffnmEndTransaction, TffBody().U32(db).U8(1))).error, ffrcConnectionLost);
}

TEST_F(EngineManagerTest, CursorRequestsWhoseLengthsDisagreeAreRefused) {
  TffServerEngine& e = StartSecure();
  TffEngineManager m(e);
  const uint32_t a = m.AddClient({"Admin", 5000, 21300}).clientID;
  ASSERT_EQ(m.Process(Password(a, "s3cret")).error, 0);
  auto open = m.Process(Msg(a, 0x0105, TffBody().Path(data_).U8(omReadWrite).U8(smShared).U32(1000)));
  ASSERT_EQ(open.error, 0);
  const uint32_t db = ffGetU32(open.data.data());
  TffDataDictionary dict(4096);
  dict.AddField("I", "", fftInt32, 0, 0, false, nullptr);
  TffFieldList f{};
  TffFieldIHList h{};
  f[0] = 0;
  dict.AddIndex("ByI", "", 0, 1, f, h, false, true, true);
  TffClientID admin = 0;
  DWORD hash = 0;
  ASSERT_EQ(e.ClientAdd(admin, "", "Admin", "s3cret", 5000, hash), 0);
  TffDatabaseID own = 0;
  ASSERT_EQ(e.DatabaseOpenNoAlias(admin, data_, omReadWrite, smShared, 1000, own), 0);
  ASSERT_EQ(e.TableBuild(own, false, "T", false, dict), 0);
  e.ClientRemove(admin);
  auto table = m.Process(Msg(a, ffnmOpenTable,
                             TffBody().U32(db).Name("T").Name("ByI").U32(1).U8(omReadWrite).U8(smShared).U32(1000)));
  ASSERT_EQ(table.error, 0);
  const uint32_t cur = ffGetU32(table.data.data());
  // The engine's stream is the reply: the cursor once, then the dictionary.
  EXPECT_GT(table.data.size(), 8u);
  Integer size = 0;
  ASSERT_EQ(e.CursorGetBookmarkSize(cur, size), 0);
  const uint32_t mark = uint32_t(size);
  struct Case {
    const char* name;
    int32_t msg;
    TffBody body;
  };
  const Case cases[] = {
      {"bookmark of another size", 0x0703, TffBody().U32(cur).U32(mark + 1)},
      {"set to a bookmark cut short", 0x0704, TffBody().U32(cur).U32(mark).Bytes(std::vector<uint8_t>(mark - 1).data(), mark - 1)},
      {"compare with one bookmark", 0x0709, TffBody().U32(cur).U32(mark).Bytes(std::vector<uint8_t>(mark).data(), mark)},
      {"range keys longer than announced", 0x0707,
       TffBody().U32(cur).U8(0).U32(1).U32(0).U32(4).U8(1).U32(0).U32(0).U32(0).U8(1).U32(7).U32(8)},
      {"filter block of another length", 0x070D, TffBody().U32(cur).U32(1000).U16(2).U16(40).U32(0).U16(0)},
      {"key shorter than announced", 0x0808,
       TffBody().U32(cur).U8(1).U32(1).U32(0).U32(0).U32(8).U32(0).U32(5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(m.Process(Msg(a, c.msg, c.body)).error, ffrcReplyMismatch);
  }
  // The same requests with agreeing lengths are served.
  EXPECT_EQ(m.Process(Msg(a, 0x0517, TffBody().U32(cur))).error, 0);
  EXPECT_EQ(m.Process(Msg(a, 0x070D, TffBody().U32(cur).U32(1000).U16(2).U16(10).U32(0).U16(0))).error, 0);
  EXPECT_EQ(m.Process(Msg(a, 0x0708, TffBody().U32(cur))).error, 0);
}

TEST_F(EngineManagerTest, RemoteEngineAgainstAServerInAnotherProcess) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    TffServerEngine& e = StartSecure();
    TffListeningTransport listener;
    listener.SetPort(0);
    TffEngineManager manager(e);
    manager.Serve(listener);
    if (listener.Start() != 0) _exit(2);
    const uint16_t port = listener.Port();
    if (write(fds[1], &port, sizeof port) != sizeof port) _exit(3);
    for (;;) pause();
  }
  close(fds[1]);
  uint16_t port = 0;
  ASSERT_EQ(read(fds[0], &port, sizeof port), ssize_t(sizeof port));
  close(fds[0]);

  TffLegacyTransport transport;
  transport.SetServerName("server@127.0.0.1");
  transport.SetPort(port);
  ASSERT_EQ(transport.Start(), 0);
  TFFRemoteServerEngine remote(nullptr);
  remote.SetTransport(&transport);
  TffClientID client = 0;
  DWORD hash = 0;
  EXPECT_EQ(remote.ClientAdd(client, "", "Admin", "wrong", 5000, hash), ffrcBadLogin);
  ASSERT_EQ(remote.ClientAdd(client, "", "Admin", "s3cret", 5000, hash), 0);
  TffSessionID session = 0;
  ASSERT_EQ(remote.SessionAdd(client, 1000, session), 0);
  TffDatabaseID db = 0;
  ASSERT_EQ(remote.DatabaseOpenNoAlias(client, data_, omReadWrite, smShared, 1000, db), 0);
  bool exists = true;
  EXPECT_EQ(remote.DatabaseTableExists(db, "Pages", exists), 0);
  EXPECT_FALSE(exists);
  ASSERT_EQ(remote.TransactionStart(db, false), 0);
  // The server dies mid-transaction: the commit must not look stored.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(remote.TransactionCommit(db), ffrcConnectionLost);
  EXPECT_EQ(remote.TransactionCommit(db), ffrcConnectionLost);
  transport.Stop();
}

}  // namespace
