// Every refusal of a table request over the server program comes with words
// (the client shows them in place of the code's general text): the right
// that is missing and the table, the table that does not exist, the name
// that is taken, the file that is no table. The codes stay what clients
// know them by; a user who may not administer learns no folder of the
// server's from them.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/remote/ffclreng.h"
#include "db/server/engine_fixture.h"
#include "server_program.h"

#include "tests/support/temp_root.h"

namespace server_refusal_words {

constexpr TffResult kNoRights = 10498;
constexpr TffResult kNoSuchTable = 10024;
constexpr TffResult kTableExists = 13060;
constexpr TffResult kNotATable = 9992;
constexpr TffResult kUnknownAlias = 10014;
constexpr TffResult kBadTableName = 10039;

std::unique_ptr<TffDataDictionary> Dict() {
  auto d = std::make_unique<TffDataDictionary>(4096);
  d->AddField("I", "", fftInt32, 0, 0, false, nullptr);
  d->AddField("N", "", fftInt32, 0, 0, false, nullptr);
  return d;
}

TffIndexDescriptor IndexOnN() {
  TffIndexDescriptor x;
  x.idName = "ByN";
  x.idCount = 1;
  x.idFields[0] = 1;
  x.idKeyLen = 4 + 1;
  x.idDups = true;
  x.idAscend = true;
  return x;
}

// A user logged in over TCP with the alias "Private" open for writing.
struct Session {
  RemoteLogin login;
  TffDatabaseID db = 0;
  Session(uint16_t port, const std::string& name) : login(port, name, name + "-pass1") {
    if (login.rc != 0) return;
    EXPECT_EQ(login.engine.DatabaseOpen(login.client, "Private", omReadWrite, smShared, 5000, db), 0);
  }
  TffBaseServerEngine& E() { return login.engine; }
};

class ServerRefusalWordsTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(Command({"user", "passwd", "Admin"}, "Admin-pass1\n").status, 0);
    ASSERT_EQ(Command({"user", "add", "member"}, "member-pass1\n").status, 0);
    ASSERT_EQ(Command({"user", "add", "reader", "--read-only"}, "reader-pass1\n").status, 0);
    ASSERT_EQ(Command({"alias", "add", "Private", data_}).status, 0);
    port_ = server_.Start({"--config", cfg_, "--port", "0", "--no-local"}, {}, root_ + "/server.err");
    ASSERT_NE(port_, 0);
    Session admin(port_, "Admin");
    ASSERT_EQ(admin.login.rc, 0);
    for (const char* table : {"T0", "T1"}) ASSERT_EQ(admin.E().TableBuild(admin.db, false, table, false, *Dict()), 0);
  }
  ProgramRun Command(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {"--config", cfg_});
    return RunServerProgram(args, input);
  }

  ServerProcess server_;
  uint16_t port_ = 0;
};

struct RefusalCase {
  const char* name;
  const char* user;
  TffResult code;
  std::function<TffResult(TffBaseServerEngine&, TffDatabaseID, TffClientID)> request;
  std::vector<const char*> words;  // each among the refusal's words
  // Its words may hold a slash: a folder told to an administrator, or the
  // characters a table's name may not hold.
  bool slash = false;
};

const RefusalCase kRefusals[] = {
    {"AMemberBuildsATable", "member", kNoRights,
     [](TffBaseServerEngine& e, TffDatabaseID db, TffClientID) {
       return e.TableBuild(db, false, "T2", false, *Dict());
     },
     {"User \"member\" (read and write) may not build table \"T2\"", "the right to administer"}},
    {"AMemberRenamesATable", "member", kNoRights,
     [](TffBaseServerEngine& e, TffDatabaseID db, TffClientID) { return e.TableRename(db, "T0", "T2"); },
     {"may not rename table \"T0\" to \"T2\"", "the right to administer"}},
    {"AMemberDeletesATable", "member", kNoRights,
     [](TffBaseServerEngine& e, TffDatabaseID db, TffClientID) { return e.TableDelete(db, "T0"); },
     {"may not delete table \"T0\"", "the right to administer"}},
    {"AReaderAddsAnIndex", "reader", kNoRights,
     [](TffBaseServerEngine& e, TffDatabaseID db, TffClientID) { return e.TableAddIndex(db, 0, "T0", IndexOnN()); },
     {"User \"reader\" (read only) may not add an index to table \"T0\"", "the right to administer"}},
    {"AMemberEmptiesATable", "member", kNoRights,
     [](TffBaseServerEngine& e, TffDatabaseID db, TffClientID) { return e.TableEmpty(db, 0, "T0"); },
     {"may not empty table \"T0\" without a cursor on it", "the right to administer"}},
    {"EmptyingAMissingTable", "Admin", kNoSuchTable,
     [](TffBaseServerEngine& e, TffDatabaseID db, TffClientID) { return e.TableEmpty(db, 0, "Gone"); },
     {"Table \"Gone\" does not exist in alias \"Private\""}},
    {"RenamingAMissingTable", "Admin", kNoSuchTable,
     [](TffBaseServerEngine& e, TffDatabaseID db, TffClientID) { return e.TableRename(db, "Gone", "T3"); },
     {"Table \"Gone\" does not exist in alias \"Private\""}},
    {"BuildingOverATable", "Admin", kTableExists,
     [](TffBaseServerEngine& e, TffDatabaseID db, TffClientID) {
       return e.TableBuild(db, false, "T0", false, *Dict());
     },
     {"Table \"T0\" already exists in alias \"Private\": the name is taken"}},
    {"RenamingOntoATable", "Admin", kTableExists,
     [](TffBaseServerEngine& e, TffDatabaseID db, TffClientID) { return e.TableRename(db, "T1", "T0"); },
     {"Table \"T0\" already exists in alias \"Private\"", "table \"T1\" cannot take a name that is taken"}},
    {"OpeningATableWhoseNameHasAQuote", "member", kBadTableName,
     [](TffBaseServerEngine& e, TffDatabaseID db, TffClientID) {
       TffCursorID cursor = 0;
       return e.TableOpen(db, "T\"0", false, "", 0, omReadOnly, smShared, 5000, cursor, nullptr);
     },
     {"\"T\\x220\" is not a valid table name"},
     true},
    {"AnAdministratorOpeningATableWhoseNameHasAQuote", "Admin", kBadTableName,
     [](TffBaseServerEngine& e, TffDatabaseID db, TffClientID) {
       TffCursorID cursor = 0;
       return e.TableOpen(db, "T\"0", false, "", 0, omReadOnly, smShared, 5000, cursor, nullptr);
     },
     {"is not a valid table name"},
     true},
    // The temporary folder the tests' folders (the server's configuration
    // folder among them) are made in: /tmp where TMPDIR is not set.
    {"AnAdministratorAddsTheSharedTemporaryFolder", "Admin", kNoRights,
     [](TffBaseServerEngine& e, TffDatabaseID, TffClientID client) {
       return e.DatabaseAddAlias("Scratch", TestTempRoot(), false, client);
     },
     {"The folder cannot be an alias's: \"", "holds the server's configuration folder"},
     true},
    {"OpeningAnUnknownAlias", "member", kUnknownAlias,
     [](TffBaseServerEngine& e, TffDatabaseID, TffClientID client) {
       TffDatabaseID db = 0;
       return e.DatabaseOpen(client, "Nowhere", omReadOnly, smShared, 5000, db);
     },
     {"There is no alias \"Nowhere\""}},
};

class ServerRefusalTest : public ServerRefusalWordsTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ServerRefusalTest, SaysWhatIsRefusedAndWhy) {
  const RefusalCase& c = GetParam();
  Session s(port_, c.user);
  ASSERT_EQ(s.login.rc, 0);
  ASSERT_EQ(c.request(s.E(), s.db, s.login.client), c.code);
  const std::string said = ffTakeResultText(c.code);
  for (const char* w : c.words) EXPECT_NE(said.find(w), std::string::npos) << "\"" << w << "\" not in: " << said;
  if (!c.slash) {
    EXPECT_EQ(said.find('/'), std::string::npos) << said;
  }
}

INSTANTIATE_TEST_SUITE_P(Requests, ServerRefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefusalCase>& i) { return std::string(i.param.name); });

// A refused log-in says what the user can do, in the same words for a name
// nobody has as for a wrong password, so that they tell no names.
struct LogInCase {
  const char* name;
  const char* user;
  std::string password;
  int tries;  // the same log-in, one after another; the last one's refusal is checked
  TffResult code;
  const char* words;
};

const LogInCase kLogIns[] = {
    {"AWrongPassword", "member", "wrong-pass", 1, 10036, "unknown user name or wrong password"},
    {"AnUnknownUser", "nobody", "member-pass1", 1, 10036, "unknown user name or wrong password"},
    {"APasswordTooLong", "member", std::string(5000, 'p'), 1, 10036, "password too long"},
    // Three failures in a row back the name off for a second.
    {"ANameBackedOff", "member", "wrong-pass", 4, 296, "too many failed log-ins for this name: wait 1 s"},
};

class LogInRefusalTest : public ServerRefusalWordsTest, public ::testing::WithParamInterface<LogInCase> {};

TEST_P(LogInRefusalTest, SaysWhatTheUserCanDo) {
  const LogInCase& c = GetParam();
  TffResult rc = 0;
  for (int i = 0; i < c.tries; ++i) rc = RemoteLogin(port_, c.user, c.password).rc;
  ASSERT_EQ(rc, c.code);
  const std::string said = ffTakeResultText(c.code);
  EXPECT_NE(said.find(c.words), std::string::npos) << "\"" << c.words << "\" not in: " << said;
}

INSTANTIATE_TEST_SUITE_P(LogIns, LogInRefusalTest, ::testing::ValuesIn(kLogIns),
                         [](const ::testing::TestParamInfo<LogInCase>& i) { return std::string(i.param.name); });

// A junk file under a table's name: its version is refused as its open is
// (9992), with words that name the file, not answered with a number read
// from its bytes; a member is told the file without its folder.
TEST_F(ServerRefusalWordsTest, TheVersionOfAFileThatIsNoTableIsRefusedAsItsOpenIs) {
  std::string junk;
  for (int i = 0; i < 400; ++i) junk += "Junk, not a table: ";
  WriteText(data_ + "/J.FF2", junk);
  for (const char* user : {"Admin", "member"}) {
    SCOPED_TRACE(user);
    Session s(port_, user);
    ASSERT_EQ(s.login.rc, 0);
    TffCursorID cursor = 0;
    ASSERT_EQ(s.E().TableOpen(s.db, "J", false, "", 0, omReadOnly, smShared, 5000, cursor, nullptr), kNotATable);
    const std::string opened = ffTakeResultText(kNotATable);
    Integer version = -1;
    EXPECT_EQ(s.E().TableGetVersion(s.db, "J", version), kNotATable) << version;
    const std::string said = ffTakeResultText(kNotATable);
    EXPECT_EQ(said, opened);
    EXPECT_NE(said.find("J.FF2] is not a FF formatted file"), std::string::npos) << said;
    if (std::string(user) == "member") {
      EXPECT_EQ(said.find('/'), std::string::npos) << said;
    }
    // A table's version is answered as before.
    EXPECT_EQ(s.E().TableGetVersion(s.db, "T0", version), 0);
    EXPECT_GT(version, 0);
  }
}

}  // namespace server_refusal_words
