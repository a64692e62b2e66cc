// The result codes of the engine operations: what a caller gets for an
// engine that is not started, for unknown, stale, 0 and wrong-kind handles,
// and for the alias and database errors.
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cstdio>

#include "engine_fixture.h"

namespace {
// One row of the table-driven test: a label printed on failure, a call made later against the
// state the test has set up, and the result that call must give.
struct CodeCase {
  const char* what;
  std::function<TffResult()> call;
  TffResult expected;
};
}  // namespace

// Make builds an engine that is never started, so every call answers ffrcServerNotStarted, even
// with client 1 and cursor 1, which no start has handed out.
TEST_F(EngineTest, OperationsBeforeTheStartAnswerNotStarted) {
  TffServerEngine& e = Make();
  TffSessionID s = 0;
  TffDatabaseID d = 0;
  Integer n = 0;
  EXPECT_EQ(e.SessionAdd(1, 1000, s), ffrcServerNotStarted);
  EXPECT_EQ(e.SessionCount(1, n), ffrcServerNotStarted);
  EXPECT_EQ(e.DatabaseOpen(1, "x", omReadOnly, smShared, 1000, d), ffrcServerNotStarted);
  EXPECT_EQ(e.CursorSetToBegin(1), ffrcServerNotStarted);
}

// Client a ends the setup holding "Data" exclusively for read-write, "closed" is a handle that was
// valid once, and the alias "Gone" points to a folder that has been removed, so each case meets a
// known state.
TEST_F(EngineTest, ResultCodesOfTheOperations) {
  TffServerEngine& e = Start();
  const TffClientID a = Login(), b = Login();
  TffSessionID sa = 0, sb = 0;
  ASSERT_EQ(e.SessionAdd(a, 1000, sa), 0);
  ASSERT_EQ(e.SessionAdd(b, 1000, sb), 0);
  ASSERT_EQ(e.DatabaseAddAlias("Data", data_, false, a), 0);
  const std::string gone = root_ + "/gone";
  ASSERT_TRUE(ForceDirectories(gone));
  ASSERT_EQ(e.DatabaseAddAlias("Gone", gone, false, a), 0);
  // The folder is removed after its alias is added, so the alias is still known but opening it
  // answers ffrcDirNotFound, not ffrcUnknownAlias.
  ASSERT_TRUE(RemoveDir(gone));
  TffDatabaseID held = 0, closed = 0, d = 0;
  ASSERT_EQ(e.DatabaseOpen(a, "Data", omReadWrite, smExclusive, 1000, held), 0);
  // This database is opened and at once closed, so that "closed" is a real handle that is no
  // longer live.
  ASSERT_EQ(e.DatabaseOpenNoAlias(a, root_, omReadOnly, smShared, 1000, closed), 0);
  ASSERT_EQ(e.DatabaseClose(closed), 0);
  Integer count = -1, other = -1;
  std::string path;
  // 32 characters, one past the 31 the cases below name as the limit for table, field, index and
  // user names.
  const std::string longName(32, 'N');
  TffDataDictionary longField(4096), longIndex(4096);
  longField.AddField(longName, "", fftInt32, 0, 0, false, nullptr);
  longIndex.AddField("K", "", fftInt32, 0, 0, false, nullptr);
  longIndex.AddIndex(longName, "", 0, 1, TffFieldList{}, TffFieldIHList{}, true, true, false);
  // The cases run in this order against shared state: the first fills count with b's sessions,
  // checked as 1 after the loop, and the alias path case fills path, checked against data_; the
  // renaming case must fail, or "Gone" would vanish for the open cases after it.
  const std::vector<CodeCase> cases{
      {"session count of a new client", [&] { return e.SessionCount(b, count); }, 0},
      {"client handle 0", [&] { return e.SessionCount(0, other); }, ffrcUnknownClient},
      {"unknown client handle", [&] { return e.SessionCount(0x7FFFFFF0, other); }, ffrcUnknownClient},
      {"a database handle as a client", [&] { return e.SessionCount(held, other); }, ffrcUnknownClient},
      {"cursor handle 0", [&] { return e.CursorSetToBegin(0); }, ffrcUnknownCursor},
      {"a client handle as a cursor", [&] { return e.CursorSetToEnd(a); }, ffrcUnknownCursor},
      {"database handle 0", [&] { return e.DatabaseSetTimeout(0, 10); }, ffrcUnknownDatabase},
      {"a closed database", [&] { return e.DatabaseSetTimeout(closed, 10); }, ffrcUnknownDatabase},
      {"closing a closed database", [&] { return e.DatabaseClose(closed); }, ffrcUnknownDatabase},
      {"a session handle as a database", [&] { return e.DatabaseSetTimeout(sa, 10); }, ffrcUnknownDatabase},
      {"unknown session", [&] { return e.SessionSetCurrent(a, 0); }, ffrcUnknownSession},
      {"another client's session", [&] { return e.SessionSetCurrent(a, sb); }, ffrcUnknownSession},
      {"unknown alias", [&] { return e.DatabaseOpen(a, "Nowhere", omReadOnly, smShared, 1000, d); },
       ffrcUnknownAlias},
      {"alias to a removed folder", [&] { return e.DatabaseOpen(a, "Gone", omReadOnly, smShared, 1000, d); },
       ffrcDirNotFound},
      {"open by an empty path", [&] { return e.DatabaseOpenNoAlias(a, "", omReadOnly, smShared, 1000, d); },
       ffrcDirNotFound},
      {"duplicate alias", [&] { return e.DatabaseAddAlias("Data", root_, false, a); }, ffrcNameNotUnique},
      {"duplicate alias in another case", [&] { return e.DatabaseAddAlias("DATA", root_, false, a); },
       ffrcNameNotUnique},
      {"renaming onto an alias in another case", [&] { return e.DatabaseModifyAlias(a, "Gone", "data", "", false); },
       ffrcNameNotUnique},
      {"deleting an unknown alias", [&] { return e.DatabaseDeleteAlias("Nowhere", a); }, ffrcUnknownAlias},
      {"changing an unknown alias", [&] { return e.DatabaseChgAliasPath("Nowhere", root_, false, a); },
       ffrcUnknownAlias},
      {"alias path in another case", [&] { return e.DatabaseGetAliasPath("dAtA", path, a); }, 0},
      {"exclusive folder from another client",
       [&] { return e.DatabaseOpen(b, "Data", omReadOnly, smShared, 1000, d); }, ffrcNeedExclusive},
      {"the same folder by path from another client",
       [&] { return e.DatabaseOpenNoAlias(b, data_, omReadOnly, smShared, 1000, d); }, ffrcNeedExclusive},
      {"exclusive folder from the client and session that hold it",
       [&] { return e.DatabaseOpen(a, "data", omReadOnly, smExclusive, 1000, d); }, 0},
      {"table name with a folder part",
       [&] {
         bool x;
         // A name that climbs out of the database folder is refused as an invalid table name, not
         // looked up.
         return e.DatabaseTableExists(held, "../cfg/FFSINFO", x);
       },
       ffrcInvalidTableName},
      {"table name longer than 31 characters, which is never cut",
       [&] {
         bool x;
         // A 32-character name is refused, never cut to 31 characters that could name another
         // table.
         return e.DatabaseTableExists(held, longName, x);
       },
       ffrcInvalidTableName},
      {"field name longer than 31 characters",
       [&] { return e.TableBuild(held, false, "Fields", false, longField); }, 10038},
      {"index name longer than 31 characters",
       [&] { return e.TableBuild(held, false, "Indexes", false, longIndex); }, 10023},
      {"user ID longer than 31 characters",
       [&] { return e.AddUser(longName, "", "", "p4ss", ffurRead); }, ffrcInvalidParam},
      {"table pattern with a folder part",
       [&] {
         std::vector<TffTableDescriptor> l;
         // A folder part in a list pattern is refused just as it is in a table name.
         return e.DatabaseTableList(held, "/etc/*", l);
       },
       ffrcInvalidTableName},
  };
  // Each failure carries its case's label, so the row that failed can be told apart.
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;
  // b had only the session from its one SessionAdd.
  EXPECT_EQ(count, 1);
  EXPECT_EQ(path, data_);
  EXPECT_EQ(e.ClientRemove(b), 0);
  // A second remove of the same client answers ffrcUnknownClient, so the handle is gone and not
  // reused.
  EXPECT_EQ(e.ClientRemove(b), ffrcUnknownClient);
  EXPECT_EQ(e.ClientRemove(a), 0);
  // Handle 0 is never a client.
  EXPECT_EQ(e.ClientRemove(0), ffrcUnknownClient);
}

TEST_F(EngineTest, TheFirstSessionAddHandsOutTheDefaultSession) {
  TffServerEngine& e = Start();
  const TffClientID c = Login();
  TffSessionID first = 0, second = 0, current = 0;
  // A client has a current session before any SessionAdd, and the first SessionAdd hands back that
  // same handle rather than a new one.
  ASSERT_EQ(e.SessionGetCurrent(c, current), 0);
  ASSERT_EQ(e.SessionAdd(c, 1000, first), 0);
  EXPECT_EQ(first, current);
  // Only the second SessionAdd makes a new session, so the count becomes 2.
  ASSERT_EQ(e.SessionAdd(c, 1000, second), 0);
  EXPECT_NE(second, first);
  Integer n = 0;
  ASSERT_EQ(e.SessionCount(c, n), 0);
  EXPECT_EQ(n, 2);
  ASSERT_EQ(e.SessionSetCurrent(c, second), 0);
  ASSERT_EQ(e.SessionGetCurrent(c, current), 0);
  EXPECT_EQ(current, second);
  // A database opened now lives in the second session and goes with it.
  ASSERT_EQ(e.DatabaseAddAlias("Data", data_, false, c), 0);
  TffDatabaseID d = 0;
  ASSERT_EQ(e.DatabaseOpen(c, "Data", omReadOnly, smShared, 1000, d), 0);
  // Removing a session closes the databases opened in it, so d is unknown from then on.
  ASSERT_EQ(e.SessionRemove(c, second), 0);
  EXPECT_EQ(e.DatabaseSetTimeout(d, 5), ffrcUnknownDatabase);
  EXPECT_EQ(e.SessionRemove(c, second), ffrcUnknownSession);
  ASSERT_EQ(e.SessionCount(c, n), 0);
  EXPECT_EQ(n, 1);
  // The default session is current again.
  ASSERT_EQ(e.SessionGetCurrent(c, current), 0);
  // With its current session removed, the client falls back to the session the first SessionAdd
  // returned.
  EXPECT_EQ(current, first);
  EXPECT_EQ(e.ClientRemove(c), 0);
}

TEST_F(EngineTest, TwoSharedOpensOfOneAliasShareOneFolder) {
  TffServerEngine& e = Start();
  const TffClientID c = Login();
  ASSERT_EQ(e.DatabaseAddAlias("Data", data_, false, c), 0);
  TffDatabaseID d1 = 0, d2 = 0;
  ASSERT_EQ(e.DatabaseOpen(c, "Data", omReadOnly, smShared, 1000, d1), 0);
  // Alias names ignore case, so "DATA" opens the same folder: two database handles but one entry
  // in FolderList.
  ASSERT_EQ(e.DatabaseOpen(c, "DATA", omReadOnly, smShared, 1000, d2), 0);
  EXPECT_NE(d1, d2);
  EXPECT_EQ(e.FolderList().Count(), 1);
  ASSERT_EQ(e.DatabaseClose(d1), 0);
  ASSERT_EQ(e.DatabaseClose(d2), 0);
  // Closing both databases does not drop the folder entry by itself; it goes only when garbage
  // collection runs.
  e.RunGarbageCollection();
  EXPECT_EQ(e.FolderList().Count(), 0);
  EXPECT_EQ(e.ClientRemove(c), 0);
}

// The DOS date-time of a file as the host's own local-time conversion
// gives it, by an independent implementation.
Integer PythonDosTime(const std::string& path) {
  // The command packs the file's local modification time: year minus 1980 from bit 25, month from
  // bit 21, day from bit 16, hour from bit 11, minute from bit 5, and seconds halved in the low
  // bits, so a time ending in 14:25:59 gives hour 14, minute 25 and a seconds field of 29.
  const std::string cmd =
      "/usr/bin/python3 -c 'import os,sys,time\n"
      "t=time.localtime(os.path.getmtime(sys.argv[1]))\n"
      "print((t.tm_year-1980)<<25|t.tm_mon<<21|t.tm_mday<<16|t.tm_hour<<11|t.tm_min<<5|t.tm_sec//2)' '" +
      path + "'";
  // popen runs the command through the shell, with the path inside single quotes; if the command
  // cannot start, the answer is -1, which the caller asserts against.
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  long long v = -1;
  // Output that cannot be read as a number also gives -1.
  if (fscanf(p, "%lld", &v) != 1) v = -1;
  pclose(p);
  // The value goes through DWORD, so it keeps the 32-bit pattern that tdTimeStamp is compared
  // with.
  return Integer(DWORD(v));
}

// Each entry carries the name without its extension, the extension, the
// full 64-bit size and the last write as a local DOS date-time (seconds
// halved, so an odd second rounds down).
TEST_F(EngineTest, TableListEntriesCarrySizeAndLocalWriteTime) {
  TffServerEngine& e = Start();
  const TffClientID c = Login();
  // Each case gives a file name, the size the file is made to, and the moment set as both its
  // access and modification times.
  const struct {
    const char* file;
    Int64 size;
    time_t mtime;
  } cases[] = {
      {"Small.FF2", 100, 1625406359},        // mid-summer, odd second
      {"Winter.FF2", 0, 946684799},          // last second of 1999
      {"Huge.FF2", 5LL << 30, 1700000001},  // size beyond 32 bits (sparse)
  };
  for (const auto& k : cases) {
    const std::string path = data_ + "/" + k.file;
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fclose(f);
    // truncate grows the empty file to the size without writing data, so the 5 GiB case needs no
    // disk space on a filesystem with sparse files.
    ASSERT_EQ(truncate(path.c_str(), off_t(k.size)), 0);
    const struct utimbuf times{k.mtime, k.mtime};
    ASSERT_EQ(utime(path.c_str(), &times), 0);
  }
  TffDatabaseID d = 0;
  ASSERT_EQ(e.DatabaseOpenNoAlias(c, data_, omReadOnly, smShared, 1000, d), 0);
  std::vector<TffTableDescriptor> l;
  ASSERT_EQ(e.DatabaseTableList(d, "", l), 0);
  // Only these three files are in the folder, so the list holds exactly three entries.
  ASSERT_EQ(l.size(), std::size(cases));
  for (const auto& k : cases) {
    // Drops the 4 characters of ".FF2" to get the table name the list reports, so "Small.FF2"
    // becomes "Small".
    const std::string name = std::string(k.file).substr(0, std::string(k.file).size() - 4);
    auto it = std::find_if(l.begin(), l.end(), [&](const TffTableDescriptor& t) { return t.tdTableName == name; });
    ASSERT_NE(it, l.end()) << name;
    EXPECT_EQ(it->tdExt, "FF2");
    // 5 << 30 is 5368709120, beyond 32 bits, so a size cut to 32 bits would fail here.
    EXPECT_EQ(it->tdSize, UInt64(k.size)) << name;
    // The expected value comes from the host's own local time for the same file, so the check
    // holds in any time zone.
    const Integer expected = PythonDosTime(data_ + "/" + k.file);
    ASSERT_NE(expected, -1);
    EXPECT_EQ(it->tdTimeStamp, expected) << name;
  }
  EXPECT_EQ(e.ClientRemove(c), 0);
}

TEST_F(EngineTest, TableListAndExistence) {
  TffServerEngine& e = Start();
  const TffClientID c = Login();
  // A 4096-byte table file, a table whose extension is in lower case, and a text file that is not
  // a table.
  WriteText(data_ + "/jrtbl101.FF2", std::string(4096, 'x'));
  WriteText(data_ + "/jrtbl102.ff2", "y");
  WriteText(data_ + "/notes.txt", "z");
  TffDatabaseID d = 0;
  ASSERT_EQ(e.DatabaseOpenNoAlias(c, data_, omReadOnly, smShared, 1000, d), 0);
  std::vector<TffTableDescriptor> l;
  ASSERT_EQ(e.DatabaseTableList(d, "", l), 0);
  std::vector<std::string> names;
  for (const auto& t : l) names.push_back(t.tdTableName + "." + t.tdExt);
  std::sort(names.begin(), names.end());
  // Both spellings of the extension count as tables, each listed with its extension as written on
  // disk, and the .txt file is left out.
  EXPECT_EQ(names, (std::vector<std::string>{"jrtbl101.FF2", "jrtbl102.ff2"}));
  // The pattern "*101" matches only jrtbl101, whose size is the 4096 bytes written.
  ASSERT_EQ(e.DatabaseTableList(d, "*101", l), 0);
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].tdSize, 4096u);
  bool exists = false;
  // Existence ignores the case of the name; "notes" exists only as a .txt file, so it is not a
  // table.
  ASSERT_EQ(e.DatabaseTableExists(d, "JRTBL101", exists), 0);
  EXPECT_TRUE(exists);
  ASSERT_EQ(e.DatabaseTableExists(d, "notes", exists), 0);
  EXPECT_FALSE(exists);
  EXPECT_EQ(e.ClientRemove(c), 0);
}

namespace {

// A refusal's words as a user who may not administer the server is told
// them: the database's folder "/srv/q/data" of alias "Shared".
struct FoldersCase {
  // The label becomes the generated test name, so it must hold only letters and digits.
  const char* name;
  const char* said;
  const char* told;
};

class WithoutFoldersTest : public ::testing::TestWithParam<FoldersCase> {};

TEST_P(WithoutFoldersTest, NamesNoFolder) {
  // Every case is judged against the folder "/srv/q/data" and the alias "Shared": the folder
  // itself becomes "alias Shared", any other path keeps only its last part, and a slash inside a
  // word stays.
  EXPECT_EQ(ffWithoutFolders(GetParam().said, "/srv/q/data", "Shared"), GetParam().told);
}

// In the cases with spaces, the path ends at a file name, a closing mark or the end of a sentence,
// not at the first space, so "[/home/member/My Docs/secret/T0.FF2]" becomes "[T0.FF2]".
const FoldersCase kFoldersCases[] = {
    {"AFileOfTheFolderByItsName", "File could not be opened [/srv/q/data/S_lnkU.FF2, error 40, Too many levels]",
     "File could not be opened [S_lnkU.FF2, error 40, Too many levels]"},
    {"TheFolderByItsAlias", "/srv/q/data has no room for the change", "alias Shared has no room for the change"},
    {"ALongerFolderBesideItByItsLastPart", "[/srv/q/database/X.FF2] is not a FF formatted file",
     "[X.FF2] is not a FF formatted file"},
    {"AnyOtherPathByItsLastPart", "Journal /var/tmp/j/FFS1.FF$ and folder '/var/tmp/j/' kept",
     "Journal FFS1.FF$ and folder 'j' kept"},
    {"ASlashInsideAWordStays", "read/write access (high:low)", "read/write access (high:low)"},
    // Folders whose names hold spaces, of paths that lead nowhere here.
    {"FoldersWithSpacesInBrackets", "[/home/member/My Docs/secret/T0.FF2] is not a FF formatted file",
     "[T0.FF2] is not a FF formatted file"},
    {"FoldersWithSpacesUnquoted", "The file /srv/Team Journal/data/FFSTRAN.CFG belongs to user 1001, so",
     "The file FFSTRAN.CFG belongs to user 1001, so"},
    {"AQuotedFolderWithSpaces", "folder \"/srv/Team Journal/old data/\" kept", "folder \"old data\" kept"},
    {"ASpaceAfterASlash", "'/srv/My Docs/ old/T0.FF2' kept", "'T0.FF2' kept"},
    {"TwoPathsWithSpaces", "Journal /srv/Team Journal/j/FFS1.FF$ and folder '/srv/Team Journal/j/' kept",
     "Journal FFS1.FF$ and folder 'j' kept"},
    {"APathAtASentencesEnd", "It was set aside as /srv/My Docs/x/9.FF$. Move it away.",
     "It was set aside as 9.FF$. Move it away."},
    {"AFolderAtASentencesEnd", "Nothing was written in /srv/My Docs/old/.", "Nothing was written in old."},
    {"AFolderWithCommasAndBrackets", "File could not be opened [/srv/a, b]/c (d)/T1.FF2, error 2, missing]",
     "File could not be opened [T1.FF2, error 2, missing]"},
    {"ALineEndsAPath", "A: /srv/a b/x.FF2\nB: read/write", "A: x.FF2\nB: read/write"},
};

INSTANTIATE_TEST_SUITE_P(Words, WithoutFoldersTest, ::testing::ValuesIn(kFoldersCases),
                         [](const ::testing::TestParamInfo<FoldersCase>& i) { return std::string(i.param.name); });

// Where the file a path names is here, the path ends at its name, and the
// words after it stay, a slash among them or not; a folder here whose name
// holds spaces is a folder all the same.
TEST_F(EngineTest, WithoutFoldersAPathEndsAtAFileThatIsHere) {
  // A folder on disk whose name holds a space, with a real file T0.FF2 in it.
  const std::string folder = root_ + "/My Docs/secret";
  ASSERT_TRUE(ForceDirectories(folder));
  WriteText(folder + "/T0.FF2", "x");
  const struct {
    std::string said, told;
  } cases[] = {
      {"File could not be read [" + folder + "/T0.FF2, error 5, Input/output error]",
       "File could not be read [T0.FF2, error 5, Input/output error]"},
      {folder + "/T0.FF2 is read/write for its group.", "T0.FF2 is read/write for its group."},
      {"Journals in " + folder + "/ kept, and/or moved", "Journals in secret kept, and/or moved"},
  };
  // The folder passed is data_, not the folder of T0.FF2, so these paths shrink to their last
  // part, and the words after the file name stay, so "Input/output error" keeps its slash.
  for (const auto& c : cases) EXPECT_EQ(ffWithoutFolders(c.said, data_, "Shared"), c.told);
}

}  // namespace
