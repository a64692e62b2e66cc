// The journal check at start-up, on journals written byte by byte here: what
// becomes of the table and of each journal.
#include "engine_fixture.h"
#include "tests/db/storage/storage_fixture.h"
#include "tests/support/planted_journals.h"
#include "tests/support/table_file.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <map>
#include <set>

namespace {

DWORD Crc32(const std::string& bytes, DWORD crc = 0) {
  crc = ~crc;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
  }
  return ~crc;
}

std::string LE(DWORD v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[size_t(i)] = char(v >> (8 * i));
  return s;
}

// One journal record: a 276-byte header ("JFRH", block, size, kind, path,
// checksum of header and image) and the image.
std::string Record(const std::string& file, DWORD block, DWORD kind, const std::string& image,
                   DWORD declaredSize = 0) {
  std::string h = "JFRH" + LE(block) + LE(declaredSize ? declaredSize : DWORD(image.size())) + LE(kind);
  std::string path = file;
  path.resize(256, '\0');
  h += path;
  h += LE(0);
  const DWORD crc = Crc32(image, Crc32(h));
  h.replace(272, 4, LE(crc));
  return h + image;
}

std::string Journal(DWORD state, const std::string& records) { return "JFFH" + LE(state) + records; }

// A block image: a data block header carrying `lsn`, then `fill`.
std::string Image(char fill, DWORD lsn = 5, DWORD block = 1) {
  std::string b(4096, fill);
  b.replace(0, 16, "FFDH" + LE(0xFFFFFFFF) + LE(block) + LE(lsn));
  return b;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

class RecoveryTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    table_ = data_ + "/t.FF2";
    original_ = TableFileBytes(4096, 3, 100);
    WriteText(table_, original_);
    WriteText(home_ + "/FFAlias.sc$", "Data;" + data_ + "\n");
  }
  std::string Block(const std::string& file, DWORD n) { return ReadFile(file).substr(size_t(n) * 4096, 4096); }
  bool Has(const std::string& name) { return FileExists(data_ + "/" + name); }
  // The start-up check of the alias "Data" alone, by a new engine on `fs`,
  // its log in log_ from an empty start.
  void CheckFolderOn(TffFileSystem* fs) {
    engine_.reset();
    engine_ = std::make_unique<TffServerEngine>(nullptr, fs);
    engine_->SetConfigDir(cfg_);
    log_.lines.clear();
    engine_->SetEventLog(&log_);
    engine_->SetEventLogEnabled(true);
    TffRecoveryEngine check;
    check.CheckFolder(*engine_, "Data", data_);
  }
  // FFSTRAN.CFG of a record alone, which holds table t at a state it is
  // not in.
  TffFolderRecord PlantRecord() {
    TffFolderRecord planted;
    planted.tables["t"] = {12345, 777, false};
    const std::vector<Byte> record = ffFolderRecordBytes(planted);
    std::string cfg(size_t(ffcFolderRecordAt), '\0');
    cfg.append(record.begin(), record.end());
    WriteText(data_ + "/FFSTRAN.CFG", cfg);
    return planted;
  }
  std::string table_, original_;
};

TEST_F(RecoveryTest, EachKindOfFileMeetsItsFate) {
  const std::string outside = root_ + "/victim.FF2";
  WriteText(outside, original_);
  const std::string after = Image('N');
  WriteText(data_ + "/a_complete.FF$", Journal(1, Record(table_, 1, 1, Image('B')) + Record(table_, 1, 0, after)));
  WriteText(data_ + "/b_incomplete.FF$", Journal(0, Record(table_, 2, 0, Image('I', 5, 2))));
  WriteText(data_ + "/c_torn.FF$", Journal(1, Record(table_, 2, 0, Image('T', 5, 2)).substr(0, 276 + 100)));
  WriteText(data_ + "/d_notajournal.FF$", "hello, world");
  WriteText(data_ + "/e_outside.FF$", Journal(1, Record(outside, 1, 0, Image('X'))));
  WriteText(data_ + "/f_oversized.FF$", Journal(1, Record(table_, 1, 0, std::string(131072, 'O'))));
  WriteText(data_ + "/g_badkind.FF$", Journal(1, Record(table_, 1, 2, Image('K'))));
  std::string flipped = Journal(1, Record(table_, 2, 0, Image('C', 5, 2)));
  flipped[flipped.size() - 1] ^= 1;  // the checksum no longer holds: a write cut short
  WriteText(data_ + "/h_badsum.FF$", flipped);

  Start();
  const std::string log = log_.All();
  // The complete journal is written forward and removed; nothing else
  // touched the table.
  EXPECT_EQ(Block(table_, 1), after);
  EXPECT_EQ(Block(table_, 2), original_.substr(2 * 4096, 4096));
  EXPECT_EQ(ReadFile(outside), original_);
  EXPECT_FALSE(Has("a_complete.FF$"));
  EXPECT_FALSE(Has("b_incomplete.FF$"));
  EXPECT_FALSE(Has("h_badsum.FF$"));
  for (const char* kept : {"c_torn.FF$", "d_notajournal.FF$", "e_outside.FF$", "f_oversized.FF$", "g_badkind.FF$"}) {
    EXPECT_TRUE(Has(kept)) << kept;
  }
  EXPECT_NE(log.find("Complete journal file found!\nRecovery is possible!\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Incomplete journal file found!\nRecovery is impossible!\n"), std::string::npos);
  EXPECT_NE(log.find("Error processing file! Skipped the file.\nCannot recover!\n"), std::string::npos);
  EXPECT_NE(log.find("Decision: Commit"), std::string::npos);
  EXPECT_FALSE(engine_->TerminateRequested());
}

TEST_F(RecoveryTest, ARollbackWritesTheBeforeImages) {
  WriteText(data_ + "/j.FF$", Journal(1, Record(table_, 1, 1, Image('B')) + Record(table_, 1, 0, Image('A'))));
  std::vector<TffJournalCase> asked;
  Make();
  engine_->OnJournalDialog = [&](const TffJournalCase& c) {
    asked.push_back(c);
    return false;
  };
  engine_->Startup();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].kind, jkComplete);
  EXPECT_EQ(asked[0].alias, "Data");
  EXPECT_EQ(asked[0].fileName, "j.FF$");
  EXPECT_EQ(Block(table_, 1), Image('B'));
  EXPECT_FALSE(Has("j.FF$"));
  EXPECT_NE(log_.All().find("Decision: Rollback"), std::string::npos);
}

TEST_F(RecoveryTest, AFailedReplayKeepsTheJournalAndAsksToStop) {
  // The table the journal names is cut short of its header block: the
  // replay cannot read it. (A table that is gone altogether is skipped.)
  const std::string broken = data_ + "/broken.FF2";
  WriteText(broken, "too short");
  WriteText(data_ + "/j.FF$", Journal(1, Record(broken, 1, 0, Image('A'))));
  std::vector<TffJournalKind> kinds;
  Make();
  engine_->OnJournalDialog = [&](const TffJournalCase& c) {
    kinds.push_back(c.kind);
    if (c.kind == jkReplayFailed) {
      EXPECT_FALSE(c.exceptionText.empty());
    }
    return true;
  };
  engine_->Startup();
  EXPECT_EQ(kinds, (std::vector<TffJournalKind>{jkReplayFailed})) << "after images alone leave nothing to ask";
  EXPECT_TRUE(Has("j.FF$"));
  EXPECT_TRUE(engine_->TerminateRequested());
  EXPECT_NE(log_.All().find("Error processing journal file!\nCannot recover!\n"), std::string::npos);
}

TEST_F(RecoveryTest, OnlyJournalsWithBeforeImagesAskAndOneAnswerServesThemAll) {
  // What a crash leaves after ordinary saves: complete journals of commits
  // that were not fail-safe (after images only) and spare or cut journals.
  // None of them leaves a choice; nobody is asked.
  WriteText(data_ + "/10.FF$", Journal(1, Record(table_, 1, 0, Image('A'))));
  WriteText(data_ + "/11.FF$", Journal(1, Record(table_, 2, 0, Image('C', 5, 2))));
  WriteText(data_ + "/12.FF$", Journal(0, ""));
  WriteText(data_ + "/13.FF$", Journal(0, Record(table_, 2, 0, Image('I', 5, 2))));
  std::vector<TffJournalCase> asked;
  Make();
  engine_->OnJournalDialog = [&](const TffJournalCase& c) {
    asked.push_back(c);
    return false;
  };
  engine_->Startup();
  EXPECT_TRUE(asked.empty()) << asked.size() << " questions";
  EXPECT_EQ(Block(table_, 1), Image('A'));
  EXPECT_EQ(Block(table_, 2), Image('C', 5, 2));
  for (const char* gone : {"10.FF$", "11.FF$", "12.FF$", "13.FF$"}) EXPECT_FALSE(Has(gone)) << gone;
  EXPECT_NE(log_.All().find("Decision: removed"), std::string::npos) << "what was done unasked is logged";
  engine_->Shutdown();

  // Two fail-safe journals: one question, its answer for both.
  WriteText(data_ + "/20.FF$", Journal(1, Record(table_, 1, 1, Image('P')) + Record(table_, 1, 0, Image('Q'))));
  WriteText(data_ + "/21.FF$", Journal(1, Record(table_, 2, 1, Image('R', 5, 2)) + Record(table_, 2, 0, Image('S', 5, 2))));
  asked.clear();
  Make();
  engine_->OnJournalDialog = [&](const TffJournalCase& c) {
    asked.push_back(c);
    return false;
  };
  engine_->Startup();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].kind, jkComplete);
  EXPECT_EQ(Block(table_, 1), Image('P'));
  EXPECT_EQ(Block(table_, 2), Image('R', 5, 2));
}

TEST_F(RecoveryTest, NoJournalsEndsSilentlyAndTheCheckCanBeReplaced) {
  Start();
  EXPECT_EQ(log_.All().find("journal"), std::string::npos);
  engine_->Shutdown();
  int calls = 0;
  Make();
  engine_->OnRecoveryCheck = [&](TffServerEngine&) { ++calls; };
  WriteText(data_ + "/j.FF$", Journal(1, Record(table_, 1, 0, Image('A'))));
  engine_->Startup();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(Has("j.FF$"));
}

// A journal of the folder's chain as this build writes it (a link with a
// chain id, the table by its name within the folder) is replayed into the
// folder's table and removed, without a question.
TEST_F(RecoveryTest, AChainedJournalNamingItsTableWithinTheFolderReplaysSilently) {
  const std::string after = Image('R');
  TffJournalBuilder b(0, 0, 1, 0x5EED);
  b.Add("t.FF2", 1, false, reinterpret_cast<const Byte*>(after.data()), DWORD(after.size()));
  b.SetComplete(true);
  const std::vector<Byte>& bytes = b.Bytes();
  WriteText(data_ + "/9.FF$", std::string(bytes.begin(), bytes.end()));
  Start();
  EXPECT_EQ(Block(table_, 1), after);
  EXPECT_FALSE(Has("9.FF$"));
  EXPECT_EQ(log_.All().find("Error processing file!"), std::string::npos) << log_.All();
  EXPECT_FALSE(engine_->TerminateRequested());
}

namespace {

// A file layer on which FFSTRAN.CFG takes no writes, as for a check run by
// a user who may not write it.
class ReadOnlyConfigLayer : public TffFileSystemWrapper {
 public:
  ReadOnlyConfigLayer() : TffFileSystemWrapper(ffDefaultFileSystem()) {}
  DWORD Write(PffFileInfo fi, DWORD n, const void* buf) override {
    // FFSTRAN.CFG, and the new file each of its writes makes.
    if (ExtractFileName(fi->fiName).rfind(ffcTransConfigName, 0) == 0) {
      ffRaiseServer(fferrWriteFailed, {fi->fiName, 13, "Permission denied"});
    }
    return TffFileSystemWrapper::Write(fi, n, buf);
  }
};

// A file layer on which the journal 9.FF$ cannot be opened, as for a check
// run by a user who may not read it.
class UnreadableJournalLayer : public TffFileSystemWrapper {
 public:
  UnreadableJournalLayer() : TffFileSystemWrapper(ffDefaultFileSystem()) {}
  TffFileHandle Open(const char* name, bool readWrite, Byte share, bool writeThrough, bool create) override {
    if (denied.count(ExtractFileName(name)) != 0) {
      throw EffFileError(fferrOpenFailed, {std::string(name), EACCES, "Permission denied"}, EACCES);
    }
    return TffFileSystemWrapper::Open(name, readWrite, share, writeThrough, create);
  }
  std::set<std::string> denied{"9.FF$"};
};

// Every file of `dir` with its bytes.
std::map<std::string, std::string> FolderBytes(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const std::string& name : FilesIn(dir)) files[name] = ReadFile(dir + "/" + name);
  return files;
}

}  // namespace

// A table header at `lsn` that names the header it replaced, `replaced`.
std::string HeaderAt(const std::string& table, DWORD lsn, DWORD replaced) {
  std::string h = table.substr(0, 4096);
  Byte* b = reinterpret_cast<Byte*>(h.data());
  ffPutDW(b, ffhdr::LSN, lsn);
  ffSetHeaderReplacedLSN(b, replaced);
  return h;
}

// A chained journal of one commit (LSN 9) that writes block 1 of t.FF2 and
// continues the table's header at LSN 7.
std::vector<Byte> JournalAfterLSN7(const std::string& table, const std::string& block1) {
  const std::string newHeader = HeaderAt(table, 9, 7);
  TffJournalBuilder b(0, 0, 1, 0x5EED);
  b.Add("t.FF2", 1, false, reinterpret_cast<const Byte*>(block1.data()), DWORD(block1.size()));
  b.Add("t.FF2", 0, false, reinterpret_cast<const Byte*>(newHeader.data()), DWORD(newHeader.size()));
  b.SetComplete(true);
  return b.Bytes();
}

// A chained journal whose header image names the table state it continues
// (LSN 7), and an incomplete journal beside it. The check refuses the folder,
// naming the table and the journal, and changes no file, when the table
// holds another state (restored from a backup), when FFSTRAN.CFG takes no
// mark or when the journal cannot be read (nothing is set aside); with the
// table it was written for, it replays.
TEST_F(RecoveryTest, ACheckThatRefusesTheFolderChangesNoFile) {
  const std::string after = Image('R', 9);
  const std::vector<Byte> bytes = JournalAfterLSN7(original_, after);
  std::vector<Byte> mark(12, 0);
  const std::vector<Byte> m = ffChainMarkBytes({0, true, 0x1234, 0x4321});
  mark.insert(mark.end(), m.begin(), m.end());
  ReadOnlyConfigLayer readOnly;
  UnreadableJournalLayer unreadable;
  const struct {
    const char* what;
    DWORD tableLSN;
    TffFileSystem* fs;
    const char* said;  // empty: replayed
    std::string named;
  } cases[] = {
      {"a table from an older backup", 4, &ffDefaultFileSystem(), "older", table_},
      {"the table the journal continues", 7, &ffDefaultFileSystem(), "", ""},
      {"a mark that takes no writes", 7, &readOnly, ffcTransConfigName, ffcTransConfigName},
      {"a journal that cannot be read", 7, &unreadable, "(permission denied)", data_ + "/9.FF$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string table = original_;
    table.replace(0, 4096, HeaderAt(original_, c.tableLSN, 3));
    WriteText(table_, table);
    WriteText(data_ + "/9.FF$", std::string(bytes.begin(), bytes.end()));
    WriteText(data_ + "/8.FF$", Journal(0, ""));
    WriteText(data_ + "/FFSTRAN.CFG", std::string(mark.begin(), mark.end()));
    const auto files = FolderBytes(data_);
    CheckFolderOn(c.fs);
    if (*c.said == '\0') {
      EXPECT_EQ(Block(table_, 1), after);
      EXPECT_FALSE(Has("9.FF$"));
      EXPECT_FALSE(Has("8.FF$"));
      continue;
    }
    EXPECT_TRUE(FolderBytes(data_) == files) << "a refused check changed a file";
    EXPECT_NE(log_.All().find(c.said), std::string::npos) << log_.All();
    EXPECT_NE(log_.All().find(c.named), std::string::npos) << log_.All();
  }
}

// At the engine's interface, an open refused because another program holds
// the folder, or because a journal does not fit its table, answers its
// result code as before, and notes for the client in this process the
// words that name the folder or the table and say why.
TEST_F(RecoveryTest, ARefusedOpenSaysWhichFolderOrFileAndWhy) {
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // Another program that holds the folder, as the engine holds one.
    close(done[1]);
    close(ready[0]);
    const int fd = open(data_.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0 || flock(fd, LOCK_EX) != 0 || write(ready[1], "h", 1) != 1) _exit(1);
    char c;
    (void)!read(done[0], &c, 1);  // until the test closes its end
    _exit(0);
  }
  close(ready[1]);
  close(done[0]);
  pollfd p{ready[0], POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 30000), 1) << "the holding process did not start";
  TffServerEngine& e = Start();
  const TffClientID c = Login();
  TffDatabaseID d = 0;
  const TffResult held = e.DatabaseOpenNoAlias(c, data_, omReadWrite, smShared, 5000, d);
  EXPECT_EQ(held, 10245);
  const std::string heldSaid = ffTakeResultText(held);
  EXPECT_NE(heldSaid.find(data_), std::string::npos) << heldSaid;
  EXPECT_NE(heldSaid.find("in use by another program"), std::string::npos) << heldSaid;
  close(done[1]);
  close(ready[0]);
  int status = 0;
  ASSERT_EQ(waitpid(holder, &status, 0), holder);

  std::string table = original_;
  table.replace(0, 4096, HeaderAt(original_, 4, 3));
  WriteText(table_, table);
  const std::vector<Byte> journal = JournalAfterLSN7(original_, Image('R', 9));
  WriteText(data_ + "/9.FF$", std::string(journal.begin(), journal.end()));
  const TffResult misfit = e.DatabaseOpenNoAlias(c, data_, omReadWrite, smShared, 5000, d);
  EXPECT_EQ(misfit, 15361);
  const std::string misfitSaid = ffTakeResultText(misfit);
  EXPECT_NE(misfitSaid.find(table_), std::string::npos) << misfitSaid;
  EXPECT_NE(misfitSaid.find("9.FF$"), std::string::npos) << misfitSaid;
  EXPECT_NE(misfitSaid.find("older"), std::string::npos) << misfitSaid;
  EXPECT_EQ(ReadFile(table_), table);
  EXPECT_EQ(ffTakeResultText(misfit), "") << "taken once";
}

// A journal another user may have written, at the start-up check: one of
// the engine's user's own that group or others may write, or (as root) one
// of another user's. It is never replayed, and the table keeps its bytes.
// Another user's is set aside under its name and logged naming the file and
// its owner; the engine's own is kept where it is, and the log says the
// chmod that mends it.
TEST_F(RecoveryTest, AJournalAnotherUserMayHaveWrittenIsSetAsideAtTheStartAndLogged) {
  const passwd* other = geteuid() == 0 ? getpwnam("nobody") : nullptr;
  const struct {
    const char* what;
    bool othersFile;
    mode_t mode;
    const char* said;
  } cases[] = {
      {"writable by the group", false, 0664, "mode 0664"},
      {"another user's", true, 0644, "user nobody"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.othersFile && other == nullptr) continue;  // needs root to give a file away
    WriteText(data_ + "/9.FF$", Journal(1, Record(table_, 1, 0, Image('X'))));
    if (c.othersFile) {
      ASSERT_EQ(chown((data_ + "/9.FF$").c_str(), other->pw_uid, other->pw_gid), 0);
    }
    ASSERT_EQ(chmod((data_ + "/9.FF$").c_str(), c.mode), 0);
    Start();
    EXPECT_EQ(ReadFile(table_), original_) << "a journal another user may have written was replayed";
    if (!c.othersFile) {
      EXPECT_TRUE(Has("9.FF$"));
      EXPECT_FALSE(Has(std::string("9.FF$") + ffcForeignSuffix));
      const std::string log = log_.All();
      EXPECT_NE(log.find(c.said), std::string::npos) << log;
      EXPECT_NE(log.find("chmod go-w " + data_ + "/9.FF$"), std::string::npos) << log;
      engine_->Shutdown();
      DeleteFile(data_ + "/9.FF$");
      continue;
    }
    EXPECT_FALSE(Has("9.FF$"));
    EXPECT_TRUE(Has(std::string("9.FF$") + ffcForeignSuffix));
    const std::string log = log_.All();
    EXPECT_NE(log.find(data_ + "/9.FF$ is owned by"), std::string::npos) << log;
    EXPECT_NE(log.find(c.said), std::string::npos) << log;
    engine_->Shutdown();
    DeleteFile(data_ + "/9.FF$" + ffcForeignSuffix);
  }
}

// Beside the folder's own journal of an older build, a 64 MiB journal with
// a hole after its record and two sparse 1 GiB files under journal names,
// all another user's (mode 0644): the start-up check replays the folder's
// own and sets the others aside, reading of them only their record headers.
// Before, it read each of them whole into memory at every start.
TEST_F(RecoveryTest, TheStartReadsFilesAnotherUserLeftOnlyToTheirRecordHeaders) {
  WriteText(data_ + "/a.FF$", Journal(1, Record(table_, 1, 0, Image('A'))));
  PlantedJournalsFileSystem fs;
  const struct {
    const char* name;
    off_t size;
  } planted[] = {{"big.FF$", off_t(64) << 20}, {"p1.FF$", off_t(1) << 30}, {"p2.FF$", off_t(1) << 30}};
  WriteText(data_ + "/big.FF$", Journal(1, Record(table_, 2, 0, Image('X', 5, 2))));
  for (const auto& p : planted) {
    if (!FileExists(data_ + "/" + p.name)) WriteText(data_ + "/" + p.name, "");
    ASSERT_EQ(::truncate((data_ + "/" + p.name).c_str(), p.size), 0);
    fs.planted.insert(p.name);
  }
  CheckFolderOn(&fs);
  EXPECT_EQ(Block(table_, 1), Image('A')) << log_.All();
  EXPECT_EQ(Block(table_, 2), original_.substr(2 * 4096, 4096)) << "another user's journal was replayed";
  EXPECT_FALSE(Has("a.FF$"));
  for (const auto& p : planted) {
    EXPECT_FALSE(Has(p.name)) << p.name;
    EXPECT_TRUE(Has(p.name + std::string(ffcForeignSuffix))) << p.name;
  }
  EXPECT_LT(fs.bytes, UInt64(1) << 20) << "bytes read from the journal files";
}

// At a start as root (an administrator's tool), a journal the folder's
// owner left, writing his own table, is replayed: he could have written the
// table himself. Before, it was set aside as another user's and its commit
// dropped.
TEST_F(RecoveryTest, AJournalOfTheTablesOwnerIsReplayedAtTheStartAsRoot) {
  const passwd* owner = geteuid() == 0 ? getpwnam("nobody") : nullptr;
  if (owner == nullptr) GTEST_SKIP() << "needs root, to start on another user's folder";
  const std::string journal = data_ + "/9.FF$";
  WriteText(journal, Journal(1, Record(table_, 1, 0, Image('X'))));
  for (const std::string& f : {data_, table_, journal}) {
    ASSERT_EQ(chown(f.c_str(), owner->pw_uid, owner->pw_gid), 0);
  }
  ASSERT_EQ(chmod(journal.c_str(), 0600), 0);
  Start();
  EXPECT_EQ(Block(table_, 1), Image('X')) << log_.All();
  EXPECT_FALSE(Has("9.FF$"));
  EXPECT_FALSE(Has(std::string("9.FF$") + ffcForeignSuffix));
  ASSERT_EQ(chown(data_.c_str(), 0, 0), 0);
}

// Journals of the engine's own that cannot be read refuse the folder at the
// start in one line that names every one of them, and nothing changes.
TEST_F(RecoveryTest, TheStartNamesEveryJournalItCannotReadInOneLine) {
  for (const char* name : {"8.FF$", "9.FF$"}) {
    WriteText(data_ + "/" + name, Journal(1, Record(table_, 1, 0, Image('X'))));
  }
  const auto files = FolderBytes(data_);
  UnreadableJournalLayer unreadable;
  unreadable.denied = {"8.FF$", "9.FF$"};
  CheckFolderOn(&unreadable);
  EXPECT_TRUE(FolderBytes(data_) == files) << "a refused check changed a file";
  const std::string log = log_.All();
  const std::string both = data_ + "/8.FF$ (permission denied) and " + data_ + "/9.FF$ (permission denied)";
  const size_t at = log.find(both);
  ASSERT_NE(at, std::string::npos) << log;
  const size_t end = log.find('\n', at);
  EXPECT_NE(log.substr(at, end - at).find("right to read them"), std::string::npos) << log;
}

// A replayed journal the engine's user may not remove stays, and the start
// tells it as what it is: nothing lost, the next check removes it. Before,
// it was logged as a file it could not process, "Cannot recover!".
TEST_F(RecoveryTest, AReplayedJournalThatCannotBeRemovedIsToldAsNothingLost) {
  const std::string after = Image('N');
  const std::string journal = data_ + "/a.FF$";
  WriteText(journal, Journal(1, Record(table_, 1, 0, after)));
  FaultyFileLayer faulty;
  faulty.undeletable = {journal};
  CheckFolderOn(&faulty);
  EXPECT_EQ(Block(table_, 1), after);
  EXPECT_TRUE(Has("a.FF$"));
  const std::string log = log_.All();
  EXPECT_NE(log.find("Journal file could not be removed!\nNothing is lost"), std::string::npos) << log;
  EXPECT_NE(log.find("Decision: left in place"), std::string::npos) << log;
  EXPECT_EQ(log.find("Cannot recover!"), std::string::npos) << log;
  CheckFolderOn(nullptr);
  EXPECT_FALSE(Has("a.FF$"));
  EXPECT_EQ(Block(table_, 1), after);
}

// A second name of a journal set aside past a break, which the engine's
// user may not remove, holds commits the tables lack: the start must not
// log it as a file with nothing lost in it.
TEST_F(RecoveryTest, ASecondNameOfASetAsideJournalIsNotToldAsNothingLost) {
  const std::string a = Image('A'), c = Image('C', 5, 2);
  TffJournalBuilder first(0, 0, 1, 0x5EED);
  first.Add("t.FF2", 1, false, reinterpret_cast<const Byte*>(a.data()), DWORD(a.size()));
  first.SetComplete(true);
  TffJournalBuilder past(0, 0xABCD, 3, 0x5EED);
  past.Add("t.FF2", 2, false, reinterpret_cast<const Byte*>(c.data()), DWORD(c.size()));
  past.SetComplete(true);
  WriteText(data_ + "/1.FF$", std::string(first.Bytes().begin(), first.Bytes().end()));
  WriteText(data_ + "/3.FF$", std::string(past.Bytes().begin(), past.Bytes().end()));
  ASSERT_EQ(link((data_ + "/3.FF$").c_str(), (data_ + "/4.FF$").c_str()), 0);
  FaultyFileLayer faulty;
  faulty.undeletable = {data_ + "/3.FF$", data_ + "/4.FF$"};
  CheckFolderOn(&faulty);
  const std::string log = log_.All();
  EXPECT_EQ(Block(table_, 1), a) << log;
  EXPECT_NE(Block(table_, 2), c) << log;
  EXPECT_NE(log.find("could not be recovered"), std::string::npos) << log;
  EXPECT_EQ(log.find("Nothing is lost"), std::string::npos) << log;
}

// A journal that refuses the folder at every open (it names a table outside
// the folder) is logged once for the alias, then counted: a line at the
// 10th refusal, and one when the alias is served again. One of the same
// kind that another user may have written blocks nothing: it is set aside.
// (Without root no file can be another user's; the engine's own that others
// may write is refused, and the tables keep their bytes.)
TEST_F(RecoveryTest, ARefusalThatRepeatsIsLoggedOnceThenCounted) {
  TffServerEngine& e = Start();
  const TffClientID c = Login();
  const std::string outside = root_ + "/victim.FF2";
  WriteText(outside, original_);
  TffJournalBuilder b(0, 0, 1, 0x5EED);
  const std::string image = Image('X');
  b.Add(outside, 1, false, reinterpret_cast<const Byte*>(image.data()), DWORD(image.size()));
  b.SetComplete(true);
  WriteText(data_ + "/9.FF$", std::string(b.Bytes().begin(), b.Bytes().end()));
  auto count = [&](const std::string& text) {
    const std::string log = log_.All();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  TffDatabaseID d = 0;
  for (int i = 0; i < 50; ++i) EXPECT_EQ(e.DatabaseOpen(c, "Data", omReadWrite, smShared, 5000, d), 15361);
  EXPECT_EQ(count("names a table outside the folder"), 2u) << log_.All();
  EXPECT_EQ(count("Refused to open Data: "), 1u) << log_.All();
  EXPECT_EQ(count("for the 10th time"), 1u) << log_.All();
  ASSERT_EQ(chmod((data_ + "/9.FF$").c_str(), 0666), 0);
  const passwd* other = geteuid() == 0 ? getpwnam("nobody") : nullptr;
  if (other == nullptr) {
    EXPECT_EQ(e.DatabaseOpen(c, "Data", omReadWrite, smShared, 5000, d), 15361);
    EXPECT_EQ(ReadFile(outside), original_);
    return;
  }
  ASSERT_EQ(chown((data_ + "/9.FF$").c_str(), other->pw_uid, other->pw_gid), 0);
  ASSERT_EQ(e.DatabaseOpen(c, "Data", omReadWrite, smShared, 5000, d), 0);
  EXPECT_EQ(ReadFile(outside), original_);
  EXPECT_TRUE(Has(std::string("9.FF$") + ffcForeignSuffix));
  EXPECT_EQ(count("Data is served again after 50 refusals"), 1u) << log_.All();
  EXPECT_EQ(count("9.FF$ is owned by"), 1u) << log_.All();
  EXPECT_EQ(e.DatabaseClose(d), 0);
}

// The way out of a refusal for an older table says what moving the journals
// away costs: every commit they hold, in every table they write (here also
// u.FF2, which fits), and the journal files in commit order (7 before 12).
TEST_F(RecoveryTest, TheWayOutOfARefusalCountsTheCommitsOfEveryTable) {
  const std::string other = data_ + "/u.FF2";
  WriteText(other, original_);
  const std::string newHeader = HeaderAt(original_, 9, 7);
  const std::string block = Image('R', 9), next = Image('S', 10);
  TffJournalBuilder first(0, 0, 1, 0x5EED);
  first.Add("t.FF2", 1, false, reinterpret_cast<const Byte*>(block.data()), DWORD(block.size()));
  first.Add("t.FF2", 0, false, reinterpret_cast<const Byte*>(newHeader.data()), DWORD(newHeader.size()));
  first.SetComplete(true);
  TffJournalBuilder second(0, first.Seed(), 2, 0x5EED);
  second.Add("u.FF2", 1, false, reinterpret_cast<const Byte*>(next.data()), DWORD(next.size()));
  second.SetComplete(true);
  WriteText(data_ + "/7.FF$", std::string(first.Bytes().begin(), first.Bytes().end()));
  WriteText(data_ + "/12.FF$", std::string(second.Bytes().begin(), second.Bytes().end()));
  std::string table = original_;
  table.replace(0, 4096, HeaderAt(original_, 4, 3));
  WriteText(table_, table);
  const auto files = FolderBytes(data_);
  Make();
  TffRecoveryEngine check;
  check.CheckFolder(*engine_, "Data", data_);
  EXPECT_TRUE(FolderBytes(data_) == files) << "a refused check changed a file";
  const std::string log = log_.All();
  EXPECT_NE(log.find("move the journal files 7.FF$, 12.FF$ (in commit order)"), std::string::npos) << log;
  EXPECT_NE(log.find("all 2 commit(s) they hold, in every table file they write (t.FF2, u.FF2)"), std::string::npos)
      << log;
}

// The folder of a pinned alias renamed after the alias list was read, and a
// link to another folder of the engine's user put in its place, a folder
// whose journal (the user's own, so it would be replayed) writes its table:
// the check refuses the alias, naming it, and reads, replays, renames or
// removes nothing there, whether the engine follows a link as the folder
// (the journal's engine) or not (a server's). Put back, the alias's own
// folder is checked as ever.
TEST_F(RecoveryTest, AnAliasFolderSwappedForALinkBeforeTheCheckIsNotRead) {
  const std::string office = root_ + "/office", away = office + ".away", other = root_ + "/other";
  const std::string after = Image('R');
  TffJournalBuilder b(0, 0, 1, 0x5EED);
  b.Add("t.FF2", 1, false, reinterpret_cast<const Byte*>(after.data()), DWORD(after.size()));
  b.SetComplete(true);
  const std::string journal(b.Bytes().begin(), b.Bytes().end());
  auto plant = [&](const std::string& dir) {
    WriteText(dir + "/t.FF2", original_);
    WriteText(dir + "/9.FF$", journal);
    ASSERT_EQ(chmod((dir + "/9.FF$").c_str(), 0600), 0);
  };
  ASSERT_TRUE(ForceDirectories(office));
  ASSERT_TRUE(ForceDirectories(other));
  {
    TffServerEngine& e = Start();
    const TffClientID c = Login();
    ASSERT_EQ(e.DatabaseAddAlias("Office", office, false, c), 0);
    e.Shutdown();
  }
  for (const bool loginRequired : {false, true}) {
    SCOPED_TRACE(loginRequired ? "a server's engine" : "the journal's engine");
    plant(other);
    const auto before = FolderBytes(other);
    Make().SetLoginRequired(loginRequired);
    engine_->Startup();
    ASSERT_EQ(rename(office.c_str(), away.c_str()), 0);
    ASSERT_EQ(symlink(other.c_str(), office.c_str()), 0);
    TffRecoveryEngine check;
    check.CheckFolder(*engine_, "Office", office);
    EXPECT_TRUE(FolderBytes(other) == before) << "the other folder's journal was replayed";
    const std::string log = log_.All(), refused = "Refused to open Office: " + office + " no longer leads to";
    const size_t at = log.find(refused);
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(refused, at + 1), std::string::npos) << "logged twice:\n" << log;
    EXPECT_EQ(log_.All().find("Decision:"), std::string::npos) << log_.All();

    ASSERT_EQ(unlink(office.c_str()), 0);
    ASSERT_EQ(rename(away.c_str(), office.c_str()), 0);
    plant(office);
    check.CheckFolder(*engine_, "Office", office);
    EXPECT_EQ(Block(office + "/t.FF2", 1), after);
    EXPECT_FALSE(FileExists(office + "/9.FF$"));
    engine_->Shutdown();
  }
}

// A server's engine checks at its start, before the journals, the aliases
// kept from before pins: one that fails the checks of an alias (here a
// folder inside the configuration folder) is refused, logged once, and its
// folder's journals are neither read nor replayed.
TEST_F(RecoveryTest, AnUnpinnedAliasTheServerRefusesIsNotChecked) {
  const std::string inner = cfg_ + "/inner";
  ASSERT_TRUE(ForceDirectories(inner));
  {
    TffServerEngine& e = Start();
    TffAliasList& aliases = e.Configuration().AliasList();
    aliases.BeginWrite();
    aliases.Insert({"Inner", inner, false, {}});
    aliases.EndWrite();
    ASSERT_EQ(e.WriteAliases(), 0);
    e.Shutdown();
  }
  WriteText(inner + "/t.FF2", original_);
  WriteText(inner + "/9.FF$", Journal(1, Record(inner + "/t.FF2", 1, 0, Image('X'))));
  ASSERT_EQ(chmod((inner + "/9.FF$").c_str(), 0600), 0);
  const auto before = FolderBytes(inner);
  std::vector<std::string> notices;
  Make().SetLoginRequired(true);
  engine_->OnNotice = [&](const std::string& line) { notices.push_back(line); };
  engine_->Startup();
  EXPECT_TRUE(FolderBytes(inner) == before) << "the refused alias's journal was replayed";
  size_t refusals = 0;
  for (const std::string& line : notices) refusals += line.find("alias \"Inner\"") != std::string::npos;
  EXPECT_EQ(refusals, 1u);
  EXPECT_NE(log_.All().find("alias \"Inner\": refused until it is added again"), std::string::npos) << log_.All();
  // The journal's own alias, kept without a pin too, passes and is pinned.
  EXPECT_NE(log_.All().find("alias \"Data\": pinned to the folder"), std::string::npos) << log_.All();
}

namespace {

// A file layer on which FFSTRAN.CFG and its replacement take no writes: as
// for a start stopped between the tables written and the folder's record.
class RecordNotWrittenLayer : public TffFileSystemWrapper {
 public:
  RecordNotWrittenLayer() : TffFileSystemWrapper(ffDefaultFileSystem()) {}
  DWORD Write(PffFileInfo fi, DWORD n, const void* buf) override {
    if (ExtractFileName(fi->fiName).rfind(ffcTransConfigName, 0) == 0) {
      ffRaiseServer(fferrWriteFailed, {fi->fiName, 5, "Input/output error"});
    }
    return TffFileSystemWrapper::Write(fi, n, buf);
  }
};

// A faulty file layer that shows the files `planted` (by name, set aside or
// not) as another user's, mode 0644.
class PlantedFaultyLayer : public FaultyFileLayer {
 public:
  TffFileOwnership Ownership(PffFileInfo fi) override {
    TffFileOwnership o = FaultyFileLayer::Ownership(fi);
    const std::string name = ExtractFileName(fi->fiName);
    for (const std::string& p : planted) {
      if (name.rfind(p, 0) == 0) {
        o.owner = DWORD(geteuid()) + 4242;
        o.mode = (o.mode & ~DWORD(07777)) | 0644;
      }
    }
    return o;
  }
  std::set<std::string> planted;
};

// The commits the start-up check's log says could not be recovered.
Integer LostInLog(const std::string& log) {
  const size_t at = log.find(" commit(s) could not be recovered");
  if (at == std::string::npos) return 0;
  size_t from = at;
  while (from > 0 && std::isdigit(static_cast<unsigned char>(log[from - 1]))) --from;
  return Integer(std::stol(log.substr(from, at - from)));
}

}  // namespace

// A journal of an older build (no link, the table by its full path) is
// written forward at the start and removed only once the folder's record
// holds what it wrote: a record that cannot be written keeps the journal
// and asks to stop, and the next start recovers it. Before, the journal
// was removed first and its commit was left to tables the record did not
// know.
TEST_F(RecoveryTest, AnOlderBuildsJournalGoesOnlyOnceTheRecordHoldsWhatItWrote) {
  const TffFolderRecord planted = PlantRecord();
  const std::string cfg = ReadFile(data_ + "/FFSTRAN.CFG");
  const std::string after = Image('A');
  WriteText(data_ + "/j.FF$", Journal(1, Record(table_, 1, 0, after)));

  RecordNotWrittenLayer stopped;
  CheckFolderOn(&stopped);
  EXPECT_TRUE(Has("j.FF$")) << "the journal went before the record held what it wrote";
  EXPECT_EQ(ReadFile(data_ + "/FFSTRAN.CFG"), cfg);
  EXPECT_NE(log_.All().find("Error processing journal file!\nCannot recover!\n"), std::string::npos) << log_.All();

  CheckFolderOn(&ffDefaultFileSystem());
  EXPECT_EQ(Block(table_, 1), after);
  EXPECT_FALSE(Has("j.FF$"));
  const std::optional<TffFolderRecord> now = ffReadFolderRecord(ffDefaultFileSystem(), data_);
  ASSERT_TRUE(now.has_value());
  EXPECT_FALSE(now->tables.count("t") != 0 && now->tables.at("t") == planted.tables.at("t"))
      << "the record still holds the table as it was before the journal";
  EXPECT_NE(log_.All().find("Decision: Commit (no choice)"), std::string::npos) << log_.All();
  EXPECT_EQ(log_.All().find("Error processing"), std::string::npos) << log_.All();
}

// Each journal file of a folder is walked once by the start-up check, for
// journals of older builds and for the folder's chain alike: its record
// headers once, and the images of those replayed read from the same walk.
// Before, each was walked twice (its headers, then whole again).
TEST_F(RecoveryTest, TheStartWalksEachJournalFileOnce) {
  // Three journals of older builds, one after image each.
  auto older = [&] {
    for (DWORD n = 1; n <= 3; ++n) {
      WriteText(data_ + "/" + IntToStr(Int64(n)) + ".FF$",
                Journal(1, Record(table_, 1 + n % 2, 0, Image(char('A' + n), 4 + n, 1 + n % 2))));
    }
  };
  // Three files of the folder's chain, numbered 1 to 3.
  auto chain = [&] {
    DWORD before = 0;
    for (DWORD n = 1; n <= 3; ++n) {
      const std::string image = Image(char('A' + n), 4 + n, 1 + n % 2);
      TffJournalBuilder b(0, before, n, 0x5EED);
      b.Add("t.FF2", 1 + n % 2, false, reinterpret_cast<const Byte*>(image.data()), DWORD(image.size()));
      b.SetComplete(true);
      before = b.Seed();
      WriteText(data_ + "/" + IntToStr(Int64(n)) + ".FF$", std::string(b.Bytes().begin(), b.Bytes().end()));
    }
  };
  const struct {
    const char* what;
    std::function<void()> plant;
  } cases[] = {{"journals of older builds", older}, {"the folder's chain", chain}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteText(table_, original_);
    c.plant();
    const UInt64 walks = ffJournalFileWalks();
    CheckFolderOn(&ffDefaultFileSystem());
    EXPECT_EQ(ffJournalFileWalks() - walks, 3u);
    EXPECT_EQ(Block(table_, 1), Image('C', 6, 1)) << log_.All();
    EXPECT_EQ(Block(table_, 2), Image('D', 7, 2)) << log_.All();
    for (const char* gone : {"1.FF$", "2.FF$", "3.FF$"}) EXPECT_FALSE(Has(gone)) << gone;
  }
}

// The start-up check that sets another user's journal aside and replays the
// folder's own, killed at any of its file operations (its write cut short
// there, or not begun): the next check finishes what the killed one decided
// and tells the same loss, until the killed one cleared its decision, and
// the table holds the replayed commit. Before, the record of the tables was
// written in place, and a write torn in it left a record that did not
// check out, past which the next check found no decision: the commit of
// the file already set aside went untold.
TEST_F(RecoveryTest, TheStartKilledAtAnyOperationTellsTheSameLossToTheNext) {
  PlantRecord();
  WriteText(data_ + "/j.FF$", Journal(1, Record(table_, 1, 0, Image('A'))));
  WriteText(data_ + "/f.FF$", Journal(1, Record(table_, 2, 0, Image('F', 5, 2))));
  const std::string saved = data_ + ".kill";
  ASSERT_EQ(system(("rm -rf '" + saved + "' && cp -a '" + data_ + "' '" + saved + "'").c_str()), 0);
  PlantedFaultyLayer fs;
  fs.planted = {"f.FF$"};
  fs.allOps = true;
  CheckFolderOn(&fs);
  const Integer lost = LostInLog(log_.All());
  ASSERT_GT(lost, 0) << log_.All();
  ASSERT_TRUE(Has(std::string("f.FF$") + ffcForeignSuffix)) << log_.All();
  const std::string held = ReadFile(table_);
  ASSERT_EQ(Block(table_, 1), Image('A'));
  const std::vector<std::string> ops = fs.opLog;
  // The decision is cleared when FFSTRAN.CFG is last renamed over.
  size_t cleared = ops.size();
  for (size_t i = 0; i < ops.size(); ++i) {
    if (ops[i] == "rename over " + data_ + "/" + ffcTransConfigNewName) cleared = i;
  }
  ASSERT_LT(cleared, ops.size());
  for (const DWORD tear : {0u, 24u}) {
    for (size_t at = 0; at < ops.size(); ++at) {
      const std::string where = "killed at " + std::to_string(at) + " (" + ops[at] + "), " +
                                std::to_string(tear) + " bytes of its write landed";
      ASSERT_EQ(system(("rm -rf '" + data_ + "' && cp -a '" + saved + "' '" + data_ + "'").c_str()), 0);
      fs.Reset();
      fs.allOps = true;
      fs.mode = FaultyFileLayer::Crash;
      fs.failAt = int(at);
      fs.tearBytes = tear;
      CheckFolderOn(&fs);
      fs.Reset();
      CheckFolderOn(&fs);
      EXPECT_EQ(LostInLog(log_.All()), at <= cleared ? lost : 0) << where << "\n" << log_.All();
      EXPECT_EQ(ReadFile(table_), held) << where;
      EXPECT_FALSE(Has("j.FF$") || Has("f.FF$")) << where;
      if (HasFailure()) return;
    }
  }
}
