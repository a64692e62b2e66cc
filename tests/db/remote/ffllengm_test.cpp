#include "db/remote/ffllengm.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "db/remote/ffclreng.h"
#include "db/server/engine_fixture.h"
#include "db/server/table_env.h"
#include "manager_request.h"
#include "server_child.h"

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
  // A client of `m` logged in as the administrator, with the data folder
  // open by its path as `db` (0 when that failed).
  uint32_t AdminWithData(TffEngineManager& m, uint32_t& db) {
    const uint32_t a = m.AddClient({"Admin", 5000, 21300, ""}).clientID;
    EXPECT_EQ(m.Process(Password(a, "s3cret")).error, 0);
    auto open = m.Process(Msg(a, 0x0105, TffBody().Path(data_).U8(omReadWrite).U8(smShared).U32(1000)));
    EXPECT_EQ(open.error, 0);
    db = open.data.size() == 4 ? ffGetU32(open.data.data()) : 0;
    return a;
  }
};

TEST_F(EngineManagerTest, TheEngineVerifiesLoginsAndHandlesStayWithTheirClient) {
  TffServerEngine& e = StartSecure();
  TffEngineManager m(e);
  const uint32_t a = m.AddClient({"Admin", 5000, 21300, ""}).clientID;
  const uint32_t b = m.AddClient({"Admin", 5000, 21300, ""}).clientID;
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

// A client that sends a name longer than its field (its length byte past
// the 31 characters the field holds) is refused with what was wrong; the
// name is never cut to the 31 characters that would name another table.
TEST_F(EngineManagerTest, ANameTooLongForItsFieldIsRefusedNotCut) {
  TffServerEngine& e = StartSecure();
  const std::string kept = "Payroll_2026_final_version_abcd", longer = kept + "ZZZ";
  {
    TffClientID own = 0;
    TffDatabaseID db = 0;
    ASSERT_EQ(e.ClientAddTrusted(own, "test", 5000), 0);
    ASSERT_EQ(e.DatabaseOpenNoAlias(own, data_, omReadWrite, smShared, 5000, db), 0);
    auto dict = KSDict();
    ASSERT_EQ(e.TableBuild(db, false, kept, false, *dict), 0);
    ASSERT_EQ(e.ClientRemove(own), 0);
  }
  TffEngineManager m(e);
  uint32_t db = 0;
  const uint32_t a = AdminWithData(m, db);
  ASSERT_NE(db, 0u);
  // The field as a client that cuts would fill it, with the whole length.
  auto tooLong = [&](TffBody& b, size_t field) -> TffBody& {
    b.U8(uint8_t(longer.size())).Bytes(longer.data(), field - 1);
    return b;
  };
  TffBody del, rename, exists, openTable, alias;
  tooLong(del.U32(db), 32);
  tooLong(rename.U32(db), 32).Name("Other");
  tooLong(exists.U32(db), 32);
  tooLong(tooLong(openTable.U32(db), 32), 32).U32(0).U8(omReadWrite).U8(smShared).U32(1000);
  tooLong(alias, 32).U8(omReadWrite).U8(smShared).U32(1000);
  const struct {
    const char* request;
    int32_t id;
    const TffBody& body;
    TffResult expected;
  } cases[] = {
      {"delete", ffnmDeleteTable, del, ffrcTableNameTooLong},
      {"rename", ffnmRenameTable, rename, ffrcTableNameTooLong},
      {"exists", 0x010D, exists, ffrcTableNameTooLong},
      {"open", ffnmOpenTable, openTable, ffrcTableNameTooLong},
      {"open a database", 0x0100, alias, ffrcNameTooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(m.Process(Msg(a, c.id, c.body)).error, c.expected);
    EXPECT_TRUE(FileExists(data_ + "/" + kept + ".FF2"));
  }
}

// Guessing is slowed down per user name and per peer, apart: one name's
// failures hold up neither another name from the same peer nor other
// clients, and a backed-off log-in is told so, with the seconds left,
// rather than that its password was wrong.
TEST_F(EngineManagerTest, RepeatedFailedLogInsAreBackedOffByNameAndByPeer) {
  TffServerEngine& e = StartSecure();
  for (const char* user : {"reader", "bob"}) ASSERT_EQ(e.AddUser(user, "", "", "r", ffurRead), 0);
  TffEngineManager m(e);
  // The back-offs begun; every log-in has its own line as well.
  std::vector<std::string> logged;
  m.OnLog = [&](const std::string& line) {
    if (line.rfind("backing off", 0) == 0) logged.push_back(line);
  };
  uint32_t seconds = 0;
  std::string words;  // what the refusal says, after the seconds of a back-off
  auto login = [&](const char* user, const char* peer, const char* password) {
    const uint32_t id = m.AddClient({user, 5000, 21300, peer}).clientID;
    const auto answer = m.Process(Password(id, password));
    const bool backOff = answer.error == ffrcLoginBackOff && answer.data.size() >= 4;
    seconds = backOff ? ffGetU32(answer.data.data()) : 0;
    words.assign(answer.data.begin() + (backOff ? 4 : 0), answer.data.end());
    m.RemoveClient(id);
    return answer.error;
  };
  for (int i = 0; i < TffEngineManager::kFreeFailures; ++i) {
    EXPECT_EQ(login("bob", "10.0.0.1", "guess"), ffrcBadLogin);
    EXPECT_EQ(words, "unknown user name or wrong password");
  }
  // Now bob is refused from every peer, even with the right password, and
  // told for how long.
  EXPECT_EQ(login("bob", "10.0.0.1", "r"), ffrcLoginBackOff);
  EXPECT_EQ(seconds, uint32_t(TffEngineManager::kFirstBackOffMs / 1000));
  EXPECT_EQ(words, "too many failed log-ins for this name: wait " + std::to_string(seconds) + " s");
  EXPECT_EQ(login("BOB", "10.0.0.2", "r"), ffrcLoginBackOff);
  // Other names from the same peer get in.
  EXPECT_EQ(login("Admin", "10.0.0.1", "s3cret"), 0);
  EXPECT_EQ(login("reader", "10.0.0.1", "r"), 0);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("user name \"bob\""), std::string::npos) << logged[0];
  EXPECT_EQ(logged[0].find("guess"), std::string::npos) << "a password was logged";

  // A peer that tries one name after another is backed off for every name.
  const char* tried[] = {"ann", "ben", "cat", "dan"};
  static_assert(std::size(tried) == TffEngineManager::kPeerFreeNames);
  for (const char* user : tried) EXPECT_EQ(login(user, "uid 1001", "guess"), ffrcBadLogin);
  // An unknown name is told as a wrong password is.
  EXPECT_EQ(login("nobody", "uid 1003", "guess"), ffrcBadLogin);
  EXPECT_EQ(words, "unknown user name or wrong password");
  EXPECT_EQ(login("reader", "uid 1001", "r"), ffrcLoginBackOff);
  EXPECT_EQ(words, "too many failed log-ins from this address: wait " + std::to_string(seconds) + " s");
  EXPECT_EQ(login("reader", "uid 1002", "r"), 0);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_NE(logged[1].find("peer uid 1001"), std::string::npos) << logged[1];

  // The back-off ends, and a log-in that succeeds starts the count afresh.
  std::this_thread::sleep_for(std::chrono::milliseconds(TffEngineManager::kFirstBackOffMs + 200));
  EXPECT_EQ(login("bob", "10.0.0.1", "r"), 0);
  EXPECT_EQ(login("bob", "10.0.0.1", "guess"), ffrcBadLogin);
  EXPECT_EQ(login("bob", "10.0.0.1", "r"), 0);
}

// The managers of one server's transports count failures together: a
// name guessed at over TCP is backed off on the local socket too. Each
// log-in is logged with its name and peer and whether it got in, never its
// password, and a name cannot start a line of its own in the log.
TEST_F(EngineManagerTest, ManagersSharingFailuresBackOffANameWhicheverWayItComesAndLogEachLogIn) {
  TffServerEngine& e = StartSecure();
  ASSERT_EQ(e.AddUser("bob", "", "", "r1ght", ffurRead), 0);
  TffEngineManager tcp(e), local(e), apart(e);
  local.ShareLoginFailures(tcp);
  std::vector<std::string> logged;
  for (TffEngineManager* m : {&tcp, &local, &apart}) m->OnLog = [&](const std::string& line) { logged.push_back(line); };
  auto login = [&](TffEngineManager& m, const std::string& user, const char* peer, const char* password) {
    const uint32_t id = m.AddClient({user, 5000, 21300, peer}).clientID;
    const auto answer = m.Process(Password(id, password));
    m.RemoveClient(id);
    return answer.error;
  };
  for (int i = 0; i < TffEngineManager::kFreeFailures; ++i)
    EXPECT_EQ(login(tcp, "bob", "127.0.0.1", "guess"), ffrcBadLogin);
  EXPECT_EQ(login(local, "bob", "uid 1000", "r1ght"), ffrcLoginBackOff);
  EXPECT_EQ(login(tcp, "bob", "127.0.0.1", "r1ght"), ffrcLoginBackOff);
  // A manager that shares nothing keeps its own counts.
  EXPECT_EQ(login(apart, "bob", "uid 1000", "r1ght"), 0);
  EXPECT_EQ(login(tcp, "Admin", "127.0.0.1", "s3cret"), 0);
  EXPECT_EQ(login(local, "eve\n2026-01-01 quorvel-server: log-in of \"Admin\"", "uid 1000", "guess"), ffrcBadLogin);

  const std::vector<std::string> expected = {
      "log-in of \"bob\" from 127.0.0.1 refused: unknown user or wrong password",
      "log-in of \"bob\" from 127.0.0.1 refused: unknown user or wrong password",
      "log-in of \"bob\" from 127.0.0.1 refused: unknown user or wrong password",
      "log-in of \"bob\" from uid 1000 refused: backing off",
      "log-in of \"bob\" from 127.0.0.1 refused: backing off",
      "log-in of \"bob\" from uid 1000 accepted",
      "log-in of \"Admin\" from 127.0.0.1 accepted",
      "log-in of \"eve\\x0a2026-01-01 quorvel-server: log-in of \\x22Admin\\x22\" from uid 1000 refused: unknown user "
      "or wrong password",
  };
  std::vector<std::string> logins;
  for (const std::string& line : logged) {
    EXPECT_EQ(line.find("guess"), std::string::npos) << "a password was logged: " << line;
    EXPECT_EQ(line.find("r1ght"), std::string::npos) << "a password was logged: " << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    if (line.rfind("log-in of", 0) == 0) logins.push_back(line);
  }
  EXPECT_EQ(logins, expected);
}

TEST_F(EngineManagerTest, CursorRequestsWhoseLengthsDisagreeAreRefused) {
  TffServerEngine& e = StartSecure();
  TffEngineManager m(e);
  uint32_t db = 0;
  const uint32_t a = AdminWithData(m, db);
  ASSERT_NE(db, 0u);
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

// The server's side of the test below, run only inside its server child:
// a secure engine over the test's folders below the given root.
TEST(EngineManagerServerChild, Serve) {
  const std::vector<std::string> part = ServerChildSpec("QUORVEL_MANAGER_CHILD");
  if (part.empty()) GTEST_SKIP() << "runs only as the engine manager test's server";
  ASSERT_EQ(part.size(), 2u);
  const std::string root = part[0];
  TffServerEngine e(nullptr);
  e.SetConfigDir(root + "/cfg");
  {
    FILE* f = fopen((root + "/home/server.sc").c_str(), "wb");
    if (!f) _exit(3);
    fputs("UseLogin=yes\n", f);
    fclose(f);
  }
  e.SetScriptFile(root + "/home/server.sc");
  e.Startup();
  if (e.SetUserPassword(TffServerEngine::AdminUserID(), "s3cret") != 0) _exit(2);
  TffListeningTransport listener;
  _exit(ServeOnFreePort(e, listener, std::stoi(part[1])));
}

TEST_F(EngineManagerTest, RemoteEngineAgainstAServerInAnotherProcess) {
  pid_t child = 0;
  uint16_t port = 0;
  ASSERT_TRUE(StartServerChild(
      "QUORVEL_MANAGER_CHILD", [&](int fd) { return root_ + "|" + std::to_string(fd); },
      "EngineManagerServerChild.*", child, port));

  TffLegacyTransport transport;
  transport.SetProtocol(ptTCPIP);
  transport.SetServerName("server@127.0.0.1");
  transport.SetPort(port);
  ASSERT_EQ(transport.Start(), 0);
  TFFRemoteServerEngine remote(nullptr);
  remote.SetTransport(&transport);
  TffClientID client = 0;
  DWORD hash = 0;
  // A password check is slow on purpose and, on a loaded machine, gets only
  // its share of a processor: seconds. The log-ins wait as long as a user's
  // would, so that a busy machine shows as a slow answer, never a wrong one.
  constexpr DWORD kLogInMs = 60000;
  EXPECT_EQ(remote.ClientAdd(client, "", "Admin", "wrong", kLogInMs, hash), ffrcBadLogin);
  ASSERT_EQ(remote.ClientAdd(client, "", "Admin", "s3cret", kLogInMs, hash), 0);
  TffSessionID session = 0;
  ASSERT_EQ(remote.SessionAdd(client, 1000, session), 0);
  TffDatabaseID db = 0;
  ASSERT_EQ(remote.DatabaseOpenNoAlias(client, data_, omReadWrite, smShared, 1000, db), 0);
  bool exists = true;
  EXPECT_EQ(remote.DatabaseTableExists(db, "Pages", exists), 0);
  EXPECT_FALSE(exists);
  ASSERT_EQ(remote.TransactionStart(db, false), 0);
  // The server dies mid-transaction: the commit must not look stored.
  StopServerChild(child);
  EXPECT_EQ(remote.TransactionCommit(db), ffrcConnectionLost);
  EXPECT_EQ(remote.TransactionCommit(db), ffrcConnectionLost);
  transport.Stop();
}

}  // namespace
