/*
 * Tests the client component chain of client, session, database and table proxy against a real
 * engine from EngineTest. The links find each other by name: a session names its client, a
 * database its session, and a proxy its session and database. Opening the last link opens each
 * owner on the way up, and closing an owner closes what depends on it. Further tests cover
 * connection-lost notices, login retries, name uniqueness, reaching a server through the
 * configuration file, and time-out inheritance. CodeOf turns a thrown EffDatabaseError into its
 * code, so that refusals can be compared in one expression.
 */
#include "db/client/ffdb.h"

#include <gtest/gtest.h>

#include "db/remote/ffclcfg.h"
#include "db/client/ffdbbase.h"
#include "db/remote/ffllengm.h"
#include "db/remote/fflllsrv.h"
#include "db/server/engine_fixture.h"
#include "db/storage/ffsrbase.h"

namespace {

template <typename F>
Integer CodeOf(F f) {
  // Returns 0 when f returns normally; exceptions of any other type pass through to the test.
  try {
    f();
  } catch (const EffDatabaseError& e) {
    return e.ErrorCode();
  }
  return 0;
}

class ClientComponentsTest : public EngineTest {
 protected:
  // A started engine with the alias "Quorvel" on the data folder.
  TffServerEngine& StartWithAlias() {
    TffServerEngine& e = Start();
    TffClientID id = Login();
    // The alias is added under a temporary login that is removed right away, so that login stays
    // out of the client components the tests create.
    EXPECT_EQ(e.DatabaseAddAlias("Quorvel", data_, false, id), 0);
    e.ClientRemove(id);
    return e;
  }
};

TEST_F(ClientComponentsTest, OpeningADatabaseOpensItsOwnersAndClosingTheClientClosesAll) {
  TffServerEngine& e = StartWithAlias();
  TffClient client(nullptr);
  client.SetClientName("JRClient");
  client.SetServerEngine(&e);
  TffSession session(nullptr);
  session.SetSessionName("QuorvelSession");
  session.SetClientName("JRClient");
  TffDatabase db(nullptr);
  db.SetDatabaseName("jrdbnDataBase");
  db.SetSessionName("QuorvelSession");
  db.SetAliasName("Quorvel");

  // Only the database is opened explicitly; the session and client are found by name and opened
  // along the way.
  db.Open();
  EXPECT_TRUE(client.Active());
  EXPECT_TRUE(client.IsConnected());
  EXPECT_TRUE(session.Active());
  EXPECT_NE(session.SessionID(), 0u);
  EXPECT_NE(db.DatabaseID(), 0u);

  // Closing the client cascades down: the session goes inactive and the database drops its id.
  client.Close();
  EXPECT_FALSE(session.Active());
  EXPECT_FALSE(db.Connected());
  EXPECT_EQ(db.DatabaseID(), 0u);
  // And it opens again by the same road.
  EXPECT_NE(db.GetDatabaseID(), 0u);

  // A database named by a folder opens by path; an unknown alias is the
  // engine's error, raised with its code.
  TffDatabase byPath(nullptr);
  // data_ is a folder path, so no alias is needed and the name itself is opened.
  byPath.SetDatabaseName(data_);
  byPath.SetSessionName("QuorvelSession");
  EXPECT_NO_THROW(byPath.Open());
  TffDatabase unknown(nullptr);
  unknown.SetDatabaseName("NoSuchAlias");
  unknown.SetSessionName("QuorvelSession");
  EXPECT_NE(CodeOf([&] { unknown.Open(); }), 0);
  EXPECT_FALSE(unknown.Connected());

  // A name too long for the engine is refused whole.
  TffDatabase tooLong(nullptr);
  // A leading slash plus 300 characters, which the open must refuse with ffdse_PathTooLong rather
  // than truncate.
  tooLong.SetDatabaseName("/" + std::string(300, 'p'));
  tooLong.SetSessionName("QuorvelSession");
  EXPECT_EQ(CodeOf([&] { tooLong.Open(); }), ffdse_PathTooLong);
}

TEST_F(ClientComponentsTest, ALostConnectionReopensOnRetryOrMarksAllClosed) {
  TffServerEngine& e = StartWithAlias();
  // Runs the same scenario once with the handler asking for a retry and once declining it.
  for (bool retry : {true, false}) {
    TffClient client(nullptr);
    // Auto names keep each iteration's components from clashing; the session and database are then
    // bound to whatever names were produced.
    client.SetAutoClientName(true);
    client.SetServerEngine(&e);
    TffSession session(nullptr);
    session.SetAutoSessionName(true);
    session.SetClientName(client.ClientName());
    TffDatabase db(nullptr);
    db.SetAutoDatabaseName(true);
    db.SetSessionName(session.SessionName());
    db.SetAliasName("Quorvel");
    db.Open();
    std::vector<bool> calls;
    // The handler is called twice per lost connection, first with starting true and then false;
    // only the first call sets again.
    client.OnConnectionLost = [&](TffBaseClient*, bool starting, bool& again) {
      calls.push_back(starting);
      if (starting) again = retry;
    };
    // A notice for another client's handle is not ours.
    TffClientID other = client.ClientID() + 1000;
    e.NotifyDependentsEx(ffn_ConnectionLost, &other);
    EXPECT_TRUE(calls.empty());

    TffClientID lost = client.ClientID();
    e.NotifyDependentsEx(ffn_ConnectionLost, &lost);
    // Exactly one start call and one end call, in that order.
    EXPECT_EQ(calls, (std::vector<bool>{true, false}));
    EXPECT_EQ(client.IsConnected(), retry);
    EXPECT_EQ(session.Active(), retry);
    EXPECT_EQ(db.Connected(), retry);
    EXPECT_EQ(db.DatabaseID() != 0, retry);
    if (retry) {
      // A retry logs in afresh, so the engine hands out a new client id.
      EXPECT_NE(client.ClientID(), lost);
    }
  }
}

// Counts how often the proxy asks its data set to close.
struct RecordingDataSet : TffProxyDataSet {
  Integer closes = 0;
  void CloseFromProxy() override { ++closes; }
};

TEST_F(ClientComponentsTest, ATableOpensItsChainAndAnAliasNameMakesATemporaryDatabase) {
  TffServerEngine& e = StartWithAlias();
  TffClient client(nullptr);
  client.SetClientName("JRClient");
  client.SetServerEngine(&e);
  TffSession session(nullptr);
  session.SetSessionName("QuorvelSession");
  session.SetClientName("JRClient");
  TffDatabase db(nullptr);
  db.SetDatabaseName("jrdbnDataBase");
  db.SetSessionName("QuorvelSession");
  db.SetAliasName("Quorvel");

  RecordingDataSet pages;
  TffTableProxy proxy(nullptr, &pages);
  proxy.SetSessionName("QuorvelSession");
  proxy.SetDatabaseName("jrdbnDataBase");
  proxy.SetTableName("jrtbl101");
  // Opening the proxy opens the whole chain, as the checks below confirm.
  proxy.Open();
  EXPECT_TRUE(client.IsConnected());
  EXPECT_TRUE(session.Active());
  EXPECT_TRUE(db.Connected());
  EXPECT_EQ(proxy.Engine(), &e);
  EXPECT_EQ(proxy.Database(), &db);

  // Closing the database closes the table and its data set.
  db.Close();
  EXPECT_FALSE(proxy.Active());
  EXPECT_EQ(pages.closes, 1);

  // A table naming the alias itself gets a database made for it, which goes
  // with its session.
  {
    TffSession own(nullptr);
    own.SetSessionName("Own");
    own.SetClientName("JRClient");
    RecordingDataSet other;
    TffTableProxy byAlias(nullptr, &other);
    byAlias.SetSessionName("Own");
    // Lowercase "quorvel" still matches the alias "Quorvel", so the alias lookup ignores case.
    byAlias.SetDatabaseName("quorvel");
    byAlias.SetTableName("jrtbl102");
    byAlias.Open();
    ASSERT_NE(byAlias.Database(), nullptr);
    EXPECT_TRUE(byAlias.Database()->Temporary());
    EXPECT_TRUE(byAlias.Database()->Connected());
    byAlias.Close();
  }
  RecordingDataSet none;
  TffTableProxy missing(nullptr, &none);
  missing.SetSessionName("QuorvelSession");
  missing.SetDatabaseName("NoSuchDatabase");
  missing.SetTableName("t");
  // The same code the orphan database in a later test gets for a session name that does not exist.
  EXPECT_EQ(CodeOf([&] { missing.Open(); }), 54536);
}

TEST_F(ClientComponentsTest, PathNames) {
  struct Case {
    const char* name;
    bool path;
  } cases[] = {{"Quorvel", false}, {"C:\\data", true}, {"a\\b", true}, {".", true},
               {"..", true},       {"/home/x", true},  {"x.y", false}};
  for (const Case& c : cases) EXPECT_EQ(ffIsPathName(c.name), c.path) << c.name;
}

TEST_F(ClientComponentsTest, ClientNamesAreUniqueAndAutoNamesAppendDigits) {
  TffClient a(nullptr), b(nullptr), c(nullptr), d(nullptr);
  a.SetClientName("C");
  b.SetAutoClientName(true);
  b.SetClientName("C");
  c.SetAutoClientName(true);
  c.SetClientName("C");
  // Auto names append a counter starting at 0 when the name is taken: "C0", then "C1".
  EXPECT_EQ(b.ClientName(), "C0");
  EXPECT_EQ(c.ClientName(), "C1");
  // Client names compare without case, so "c" clashes with a's "C".
  EXPECT_EQ(CodeOf([&] { d.SetClientName("c"); }), 54542);
  // A change of letter case only is no clash with itself.
  EXPECT_NO_THROW(a.SetClientName("c"));
  EXPECT_EQ(FindClient("C"), &a);

  // Renaming an open client is refused, not done behind its back.
  TffServerEngine& e = Start();
  a.SetServerEngine(&e);
  TffSession s(nullptr);
  s.SetSessionName("S");
  s.SetClientName("c");
  s.Open();
  // Both a rename and a change of engine are refused with 54544 while a session is open through
  // this client.
  EXPECT_EQ(CodeOf([&] { a.SetClientName("other"); }), 54544);
  EXPECT_EQ(CodeOf([&] { a.SetServerEngine(nullptr); }), 54544);
}

TEST_F(ClientComponentsTest, TheEngineDecidesThePasswordAndRetriesAreBounded) {
  // Make rather than Start, because the login script must be set before Startup for logins to be
  // required.
  TffServerEngine& e = Make();
  WriteText(home_ + "/server.sc", "UseLogin=yes\n");
  e.SetScriptFile(home_ + "/server.sc");
  e.Startup();
  ASSERT_EQ(e.AddUser("boss", "", "", "right", ffurAll), 0);

  struct Case {
    std::vector<std::string> answers;  // passwords the user types; "" cancels
    Integer retries;
    TffResult expected;
    // Worked example: the client first tries "guess" without prompting and fails; each failure
    // then asks OnLogin, at most retries times. With {"a","b","c","right"} and 3 retries, only a,
    // b and c are asked, so the login fails. With 0 retries it fails without asking at all.
    size_t asked;
  } cases[] = {
      {{"right"}, 3, 0, 1},
      {{"wrong", "right"}, 3, 0, 2},
      {{""}, 3, 10036, 1},
      {{"a", "b", "c", "right"}, 3, 10036, 3},
      {{"right"}, 0, 10036, 0},
  };
  for (const Case& c : cases) {
    TffClient client(nullptr);
    client.SetAutoClientName(true);
    client.SetServerEngine(&e);
    client.SetUserName("boss");
    client.SetPassword("guess");
    client.SetBeepOnLoginError(false);
    client.SetPasswordRetries(c.retries);
    TffSession session(nullptr);
    session.SetAutoSessionName(true);
    session.SetClientName(client.ClientName());
    size_t asked = 0;
    session.OnLogin = [&](TObject*, std::string& user, std::string& password, bool& result) {
      EXPECT_EQ(user, "boss");
      // The index is clamped, so the last listed answer repeats if more prompts come than answers
      // given.
      const std::string& answer = c.answers[std::min(asked, c.answers.size() - 1)];
      ++asked;
      password = answer;
      // An empty answer sets result false, which cancels the login.
      result = !answer.empty();
    };
    EXPECT_EQ(CodeOf([&] { session.Open(); }), c.expected);
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(client.IsConnected(), c.expected == 0);
  }
}

TEST_F(ClientComponentsTest, AServerThatCannotBeReachedFailsToConnectCleanly) {
  // FF2.INI in the home folder points the client at a TCP server on an address where nothing
  // listens; the short time-out keeps the failure quick.
  WriteText(home_ + "/FF2.INI", "[Client Configuration]\nProtocol=TCP/IP\nServerName=far@127.0.0.2\n");
  TffClient client(nullptr);
  client.SetClientName("Remote");
  client.SetTimeOut(300);  // nothing answers there
  TffSession session(nullptr);
  session.SetSessionName("RemoteSession");
  session.SetClientName("Remote");
  try {
    session.Open();
    FAIL() << "connected to a server that is not there";
  } catch (const EffDatabaseError& e) {
    EXPECT_EQ(e.ErrorCode(), 11278);
    EXPECT_STREQ(e.what(), "FF: Cannot locate or connect to network server. [$2C0E/11278]");
  }
  // The failed open leaves neither the session nor the client active.
  EXPECT_FALSE(session.Active());
  EXPECT_FALSE(client.IsConnected());
}

TEST_F(ClientComponentsTest, AClientWithoutAnEngineReachesTheServerTheConfigurationNames) {
  TffServerEngine& e = StartWithAlias();
  // The single-user socket lives in the user's runtime folder.
  const std::string runtime = root_ + "/run";
  // A private runtime folder is created for the socket, and XDG_RUNTIME_DIR is saved first and
  // restored afterwards so later tests see their own value.
  ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
  const char* oldRuntime = getenv("XDG_RUNTIME_DIR");
  const std::string saved = oldRuntime ? oldRuntime : "";
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  {
    TffListeningTransport listener;
    listener.SetProtocol(ptSingleUser);
    // The manager exposes the engine through the listener, which must start successfully before
    // the client tries to connect.
    TffEngineManager manager(e);
    manager.Serve(listener);
    ASSERT_EQ(listener.Start(), 0);
    WriteText(home_ + "/FF2.INI", "[Client Configuration]\nProtocol=Single User\n");
    {
      // This client gets no SetServerEngine; it reads the Single User protocol from FF2.INI and
      // connects through the socket.
      TffClient client(nullptr);
      client.SetClientName("Far");
      TffSession session(nullptr);
      session.SetSessionName("FarSession");
      session.SetClientName("Far");
      TffDatabase db(nullptr);
      db.SetDatabaseName("FarDB");
      db.SetSessionName("FarSession");
      db.SetAliasName("Quorvel");
      db.Open();
      EXPECT_TRUE(client.IsConnected());
      // After connecting, the client holds an engine obtained through the transport.
      EXPECT_NE(client.ServerEngine(), nullptr);
      EXPECT_NE(db.DatabaseID(), 0u);
      client.Close();
      EXPECT_FALSE(db.Connected());
    }
    // Stopped only after the inner scope has destroyed the client, session and database.
    listener.Stop();
  }
  if (oldRuntime) setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  else unsetenv("XDG_RUNTIME_DIR");
}

TEST_F(ClientComponentsTest, TimeOutsInheritAndRebuildStatusMinusOneIsFinished) {
  TffClient client(nullptr);
  client.SetClientName("T");
  client.SetTimeOut(0);
  TffSession session(nullptr);
  session.SetSessionName("TS");
  session.SetClientName("T");
  TffDatabase db(nullptr);
  db.SetDatabaseName("TD");
  db.SetSessionName("TS");
  // A zero time-out on the client is what the session and the database see while neither sets its
  // own.
  EXPECT_EQ(session.EffectiveTimeOut(), 0u);
  EXPECT_EQ(db.EffectiveTimeOut(), 0u);
  session.SetTimeOut(250);
  // The database takes its time-out from its session once the session sets one.
  EXPECT_EQ(db.EffectiveTimeOut(), 250u);

  bool finished = false;
  TffRebuildStatus status;
  status.rsRecsRead = 7;
  // Rebuild id -1 is answered locally as finished, with the status zeroed (rsRecsRead 7 becomes
  // 0).
  EXPECT_EQ(session.GetRebuildStatus(static_cast<TffRebuildID>(-1), finished, status), 0);
  EXPECT_TRUE(finished);
  EXPECT_EQ(status.rsRecsRead, 0);
  EXPECT_FALSE(client.Active()) << "no engine call, so nothing was opened";
}

TEST_F(ClientComponentsTest, DefaultClientAndSessionAndMissingNames) {
  TffBaseClient* def = FindDefaultClient();
  ASSERT_NE(def, nullptr);
  // A default client named "[automatic]" exists without any setup, and so does a default session.
  EXPECT_EQ(def->ClientName(), "[automatic]");
  ASSERT_NE(FindDefaultSession(), nullptr);
  EXPECT_EQ(FindDefaultSession()->SessionName(), "[automatic]");
  {
    TffClient mine(nullptr);
    mine.SetClientName("Mine");
    // Making another client the default clears the flag on the previous default; destroying it at
    // the end of this scope hands the default back.
    mine.SetIsDefault(true);
    EXPECT_EQ(FindDefaultClient(), &mine);
    EXPECT_FALSE(def->IsDefault());
  }
  // The default passes back to the automatic client.
  EXPECT_EQ(FindDefaultClient(), def);

  TffSession unnamed(nullptr);
  // A session with no name cannot open and fails with 54537.
  EXPECT_EQ(CodeOf([&] { unnamed.Open(); }), 54537);
  TffDatabase orphan(nullptr);
  orphan.SetDatabaseName("Orphan");
  orphan.SetSessionName("NoSuchSession");
  EXPECT_EQ(CodeOf([&] { orphan.Open(); }), 54536);
}

TEST_F(ClientComponentsTest, CommsEngineNameIsTheSessionsClientName) {
  TffServerEngine& e = StartWithAlias();
  TffClient first(nullptr), second(nullptr);
  first.SetClientName("First");
  first.SetServerEngine(&e);
  second.SetClientName("Second");
  second.SetServerEngine(&e);
  TffSession session(nullptr);
  session.SetSessionName("S");
  // The comms engine name and the client name are one link: setting either one is read back
  // through the other.
  session.SetCommsEngineName("First");
  EXPECT_EQ(session.ClientName(), "First");
  session.Open();
  EXPECT_EQ(session.Client(), &first);
  EXPECT_TRUE(first.Active());
  EXPECT_FALSE(second.Active());

  // Naming another client through either name closes the session and
  // moves it there on its next open.
  session.SetCommsEngineName("Second");
  EXPECT_FALSE(session.Active());
  EXPECT_EQ(session.ClientName(), "Second");
  session.Open();
  EXPECT_EQ(session.Client(), &second);
  session.SetClientName("First");
  EXPECT_EQ(session.CommsEngineName(), "First");
  EXPECT_FALSE(session.Active());
}

}  // namespace
