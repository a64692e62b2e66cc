// The journal's road through the client components against a server in
// another process: a client given no engine builds its own remote engine
// from the configuration and uses it as it would the in-process one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "db/remote/ffclcfg.h"
#include "db/client/ffdbbase.h"
#include "db/client/ffdbtbl.h"
#include "db/remote/ffclreng.h"
#include "db/remote/ffllengm.h"
#include "db/server/engine_fixture.h"
#include "app/jrtabledefs.h"
#include "platform/gui/forms.h"
#include "server_child.h"

namespace {

constexpr Integer kFirstDay = 45000;

std::string PageText(Integer day) {
  std::string s = "Page of day " + std::to_string(day) + "\n";
  // Every tenth page spans several frames each way.
  if (day % 10 == 0) s.append(60000, static_cast<char>('A' + day % 26));
  return s;
}

// A fresh server first makes its password and alias; the client builds the
// tables.
bool Prepare(TffServerEngine& e, const std::string& data) {
  if (e.SetUserPassword(TffServerEngine::AdminUserID(), "s3cret") != 0) return false;
  TffClientID id = 0;
  DWORD hash = 0;
  if (e.ClientAdd(id, "", "Admin", "s3cret", 5000, hash) != 0) return false;
  const bool ok = e.DatabaseAddAlias("Quorvel", data, false, id) == 0;
  e.ClientRemove(id);
  return ok;
}

// The server child's whole life, over the test's folders below `root`:
// an exit code only when it could not serve; the port goes to `pipeOut`.
int Serve(const std::string& root, int pipeOut, TffProtocolType protocol, bool fresh) {
  TffServerEngine e(nullptr);
  e.SetConfigDir(root + "/cfg");
  {
    FILE* f = fopen((root + "/home/server.sc").c_str(), "wb");
    if (!f) return 3;
    fputs("UseLogin=yes\n", f);
    fclose(f);
  }
  e.SetScriptFile(root + "/home/server.sc");
  e.Startup();
  if (fresh && !Prepare(e, root + "/data")) return 2;
  TffListeningTransport listener;
  listener.SetProtocol(protocol);
  listener.SetLocalPath(root + "/sock");
  return ServeOnFreePort(e, listener, pipeOut);
}

// The server's side, run only inside the road tests' server children.
TEST(RemoteServerChild, Serve) {
  const auto part = ServerChildSpec("QUORVEL_SERVE_CHILD");
  if (part.empty()) GTEST_SKIP() << "runs only as the road tests' server";
  ASSERT_EQ(part.size(), 4u);
  _exit(Serve(part[0], std::stoi(part[1]), TffProtocolType(std::stoi(part[2])), part[3] == "1"));
}

// A secure server with the alias "Quorvel" and the journal's two tables,
// serving in a child process over TCP on the loopback or over the local
// socket; the client components are configured to reach it.
class RemoteRoadTest : public EngineTest, public ::testing::WithParamInterface<TffProtocolType> {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (HasFatalFailure()) return;
    // The client reports a lost server through the message loop; a form
    // test run before in this process may have ended the application.
    InitApplication();
    uint16_t port = 0;
    ASSERT_TRUE(StartServer(true, port));

    TffClientConfigOverride& o = ffClientConfigOverride();
    o.active = true;
    o.protocol = GetParam() == ptTCPIP ? &TffTCPIPProtocol : &TffSingleUserProtocol;
    o.protocolName = o.protocol->name;
    o.serverName = GetParam() == ptTCPIP ? "Journal@127.0.0.1" : "";
    ffRemoteTransportDefaults().port = port;
    ffRemoteTransportDefaults().localPath = SocketPath();

    client_ = std::make_unique<TffClient>(nullptr);
    client_->SetClientName("JRClient");
    client_->SetUserName("Admin");
    client_->SetPassword("s3cret");
    session_ = std::make_unique<TffSession>(nullptr);
    session_->SetSessionName("QuorvelSession");
    session_->SetClientName("JRClient");
    // A server too busy to check a password in time answers 288, which the
    // client takes for a wrong password and asks again for: with no handler
    // that is the log-on dialog, which nobody closes in a test. Here the
    // same name and password go back, as a user pressing OK would send
    // them, at most PasswordRetries times; a busy machine gets the time it
    // needs from the client's time-out.
    client_->SetTimeOut(kLogInMs);
    client_->SetBeepOnLoginError(false);
    session_->OnLogin = [this](TObject*, std::string&, std::string&, bool& result) {
      ++askedAgain_;
      result = true;
    };
    db_ = std::make_unique<TffDatabase>(nullptr);
    db_->SetDatabaseName("jrdbnDataBase");
    db_->SetSessionName("QuorvelSession");
    db_->SetAliasName("Quorvel");

    // The journal's two tables are built through the client's own remote
    // engine, as a first start of the program builds them.
    const TffDatabaseID db = db_->GetDatabaseID();
    TffBaseServerEngine* engine = client_->ServerEngine();
    ASSERT_NE(dynamic_cast<TFFRemoteServerEngine*>(engine), nullptr);
    ASSERT_EQ(engine->TableBuild(db, false, "jrtbl101", false, *jr::JournalTableDictionary()), 0);
    ASSERT_EQ(engine->TableBuild(db, false, "jrtbl102", false, *jr::PasswordTableDictionary()), 0);
    bool exists = false;
    ASSERT_EQ(engine->DatabaseTableExists(db, "jrtbl102", exists), 0);
    ASSERT_TRUE(exists);
    client_->Close();
  }
  void TearDown() override {
    db_.reset();
    session_.reset();
    client_.reset();
    KillServer();
    ffClientConfigOverride() = TffClientConfigOverride{};
    ffRemoteTransportDefaults() = TffRemoteTransportDefaults{};
    EngineTest::TearDown();
  }

  std::string SocketPath() const { return root_ + "/sock"; }
  // Starts the server in a fresh program image; false when it could not
  // start within half a minute. `port` is its TCP port (0 on the local
  // socket).
  bool StartServer(bool fresh, uint16_t& port) {
    const auto spec = [&](int w) {
      return root_ + "|" + std::to_string(w) + "|" + std::to_string(int(GetParam())) + "|" + (fresh ? "1" : "0");
    };
    return StartServerChild("QUORVEL_SERVE_CHILD", spec, "RemoteServerChild.*", server_, port);
  }
  void KillServer() { StopServerChild(server_); }
  std::unique_ptr<TffTable> Table(const std::string& name) {
    auto t = std::make_unique<TffTable>(nullptr);
    t->SetSessionName("QuorvelSession");
    t->SetDatabaseName("jrdbnDataBase");
    t->SetTableName(name);
    t->SetIndexName("InternalID");
    return t;
  }
  static void AddPage(TffTable& pages, Integer day) {
    pages.Append();
    pages.FieldByName("Date")->SetAsDateTime(kFirstDay + day);
    pages.FieldByName("Time")->SetAsDateTime(0.5);
    pages.FieldByName("Page")->SetAsString(PageText(day));
    pages.FieldByName("Font")->SetAsInteger(day % 7);
    pages.FieldByName("Bold")->SetAsBoolean(day % 2 == 0);
    pages.Post();
  }

  static constexpr DWORD kLogInMs = 30000;
  pid_t server_ = 0;
  int askedAgain_ = 0;  // log-ins the client asked for again
  std::unique_ptr<TffClient> client_;
  std::unique_ptr<TffSession> session_;
  std::unique_ptr<TffDatabase> db_;
};

TEST_P(RemoteRoadTest, PagesAreSavedAndFoundByDate) {
  auto pages = Table("jrtbl101");
  pages->Open();
  EXPECT_TRUE(client_->IsConnected());
  EXPECT_NE(dynamic_cast<TFFRemoteServerEngine*>(client_->ServerEngine()), nullptr);
  ASSERT_EQ(pages->FieldCount(), 11);
  constexpr Integer kPages = 60;
  for (Integer i = 0; i < kPages; ++i) AddPage(*pages, i);
  pages->Close();

  pages->Open();
  pages->SetIndexName("DateIndex");
  for (Integer i : {0, 1, 10, 37, kPages - 1}) {
    ASSERT_TRUE(pages->FindKey({TVariant::FromDateTime(kFirstDay + i)})) << i;
    EXPECT_EQ(pages->FieldByName("InternalID")->AsInteger(), i + 1);
    EXPECT_TRUE(pages->FieldByName("Page")->AsString() == PageText(i)) << "page " << i;
    EXPECT_EQ(pages->FieldByName("Font")->AsInteger(), i % 7);
    EXPECT_EQ(pages->FieldByName("Bold")->AsBoolean(), i % 2 == 0);
    EXPECT_EQ(pages->FieldByName("Time")->AsDateTime(), 0.5);
  }
  EXPECT_FALSE(pages->FindKey({TVariant::FromDateTime(kFirstDay - 1)}));
  EXPECT_FALSE(pages->FindKey({TVariant::FromDateTime(kFirstDay + kPages)}));

  // Saving an existing page: edit, new memo, post.
  ASSERT_TRUE(pages->FindKey({TVariant::FromDateTime(kFirstDay + 20)}));
  pages->Edit();
  pages->FieldByName("Page")->SetAsString("rewritten");
  pages->Post();
  ASSERT_TRUE(pages->FindKey({TVariant::FromDateTime(kFirstDay + 20)}));
  EXPECT_EQ(pages->FieldByName("Page")->AsString(), "rewritten");

  Integer all = 0;
  for (pages->First(); !pages->Eof(); pages->Next()) ++all;
  EXPECT_EQ(all, kPages);
  EXPECT_EQ(pages->RecordCount(), kPages);

  // A range, a filter evaluated by the server, a Locate, bookmarks: each
  // travels as its own request.
  pages->SetRangeStart();
  pages->FieldByName("Date")->SetAsDateTime(kFirstDay + 10);
  pages->SetRangeEnd();
  pages->FieldByName("Date")->SetAsDateTime(kFirstDay + 19);
  pages->ApplyRange();
  Integer inRange = 0;
  for (pages->First(); !pages->Eof(); pages->Next()) ++inRange;
  EXPECT_EQ(inRange, 10);
  pages->CancelRange();
  pages->SetFilterText("Font = 2");
  pages->SetFiltered(true);
  Integer filtered = 0;
  for (pages->First(); !pages->Eof(); pages->Next()) {
    ++filtered;
    ASSERT_EQ(pages->FieldByName("Font")->AsInteger(), 2);
  }
  EXPECT_EQ(filtered, kPages / 7 + (kPages % 7 > 2 ? 1 : 0));
  pages->SetFilterText("");
  EXPECT_TRUE(pages->Locate("Date", TVariant::FromDateTime(kFirstDay + 44), loCaseInsensitive));
  EXPECT_EQ(pages->FieldByName("InternalID")->AsInteger(), 45);
  TBookmark here = pages->GetBookmark();
  pages->First();
  TBookmark first = pages->GetBookmark();
  EXPECT_LT(pages->CompareBookmarks(first, here), 0);
  pages->GotoBookmark(here);
  EXPECT_EQ(pages->FieldByName("InternalID")->AsInteger(), 45);

  // The password table's memo on a fresh record.
  auto password = Table("jrtbl102");
  password->Open();
  EXPECT_TRUE(password->Eof());
  password->Append();
  password->FieldByName("Password")->SetAsString("SCRAMBLED");
  password->Post();
  password->Close();
  password->Open();
  ASSERT_FALSE(password->Eof());
  EXPECT_EQ(password->FieldByName("Password")->AsString(), "SCRAMBLED");

  // Closing the client logs out and stops the transport; opening again
  // takes the same road.
  client_->Close();
  EXPECT_FALSE(pages->Active());
  pages->Open();
  EXPECT_TRUE(client_->IsConnected());
  ASSERT_TRUE(pages->FindKey({TVariant::FromDateTime(kFirstDay + 37)}));
}

TEST_P(RemoteRoadTest, AWrongPasswordIsRefusedByTheServer) {
  client_->SetPassword("wrong");
  client_->SetPasswordRetries(0);
  client_->SetBeepOnLoginError(false);
  try {
    session_->Open();
    ADD_FAILURE();
  } catch (const EffDatabaseError& e) {
    EXPECT_EQ(e.ErrorCode(), 10036);
  }
  EXPECT_FALSE(client_->IsConnected());
}

TEST_P(RemoteRoadTest, AKilledServerGives292AndKeepsEveryCommittedPage) {
  auto pages = Table("jrtbl101");
  pages->Open();
  for (Integer i = 0; i < 5; ++i) AddPage(*pages, i);
  std::vector<std::pair<bool, bool>> lost;  // (starting, retry) as reported
  client_->OnConnectionLost = [&](TffBaseClient*, bool starting, bool& retry) {
    if (starting) retry = false;
    lost.emplace_back(starting, retry);
  };
  // The database component has no transaction calls; the engine it uses does.
  TffBaseServerEngine* engine = client_->ServerEngine();
  ASSERT_EQ(engine->TransactionStart(db_->GetDatabaseID(), false), 0);
  AddPage(*pages, 5);
  KillServer();
  try {
    ffCheckResult(engine->TransactionCommit(db_->GetDatabaseID()));
    ADD_FAILURE() << "a commit to a dead server looked stored";
  } catch (const EffDatabaseError& e) {
    EXPECT_EQ(e.ErrorCode(), 292);
  }
  // The loss reaches the client through this thread's message loop.
  for (int i = 0; i < 3000 && lost.size() < 2; ++i) {
    Application->ProcessMessages();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(lost, (std::vector<std::pair<bool, bool>>{{true, false}, {false, false}}));
  EXPECT_FALSE(client_->IsConnected());
  EXPECT_FALSE(pages->Active());
  EXPECT_FALSE(db_->Connected());

  // What was committed is on disk; the open transaction is not.
  TffServerEngine& e = Start();
  TffClientID id = Login("Admin", "s3cret");
  TffDatabaseID db = 0;
  ASSERT_EQ(e.DatabaseOpenNoAlias(id, data_, omReadOnly, smShared, 5000, db), 0);
  TffCursorID cursor = 0;
  ASSERT_EQ(e.TableOpen(db, "jrtbl101", false, "", 0, omReadOnly, smShared, 5000, cursor, nullptr), 0);
  Integer count = 0;
  ASSERT_EQ(e.TableGetRecCount(cursor, count), 0);
  EXPECT_EQ(count, 5);
  // An engine with a client still logged in waits before it goes.
  EXPECT_EQ(e.ClientRemove(id), 0);
}

// A restarted server is found again only where its address stays: the
// local socket keeps its name, a test's TCP server gets another port.
class RemoteRetryTest : public RemoteRoadTest {};

TEST_P(RemoteRetryTest, AfterALostServerARetryReopensTheTablesOnTheNewOne) {
  auto pages = Table("jrtbl101");
  pages->Open();
  for (Integer i = 0; i < 3; ++i) AddPage(*pages, i);
  int reports = 0;
  client_->OnConnectionLost = [&](TffBaseClient*, bool starting, bool& retry) {
    if (starting) retry = true;
    ++reports;
  };
  KillServer();
  uint16_t port = 0;
  ASSERT_TRUE(StartServer(false, port));
  for (int i = 0; i < 3000 && reports < 2; ++i) {
    Application->ProcessMessages();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(reports, 2);
  EXPECT_TRUE(client_->IsConnected());
  ASSERT_TRUE(pages->Active());
  EXPECT_EQ(pages->RecordCount(), 3);
  AddPage(*pages, 3);
  pages->SetIndexName("DateIndex");
  ASSERT_TRUE(pages->FindKey({TVariant::FromDateTime(kFirstDay + 3)}));
  EXPECT_EQ(pages->FieldByName("Page")->AsString(), PageText(3));
}

INSTANTIATE_TEST_SUITE_P(Protocols, RemoteRoadTest, ::testing::Values(ptTCPIP, ptSingleUser),
                         [](const auto& info) { return info.param == ptTCPIP ? "Tcp" : "LocalSocket"; });

INSTANTIATE_TEST_SUITE_P(LocalSocket, RemoteRetryTest, ::testing::Values(ptSingleUser));

}  // namespace
