// The files of a table carried between states and copies, through the
// engine: one file of a table restored from a tar beside newer ones, a file
// of a twin folder at the same LSN, files of earlier builds (no stamps), and
// folders copied by tar, rsync and cp while a writer commits. The engine
// opens a consistent state of each table or answers an error; it never
// hands out a record, an index order or a BLOB of another state as right.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "table_state_fixture.h"

namespace {

// One file of a table (its data, index or BLOB file) restored from a tar
// taken at a clean close, beside the table's newer files: the open refuses
// the table, names every file and the one behind, and changes no file. The
// newer file put back, the table reads exactly.
TEST_F(TableStateTest, OneFileOfATableRestoredAloneIsRefusedByName) {
  MakeFolder(10);
  const std::string tarball = root_ + "/backup.tar";
  ASSERT_EQ(system(("tar -cf '" + tarball + "' -C '" + data_ + "' T1.FF2 T1.IXF T1.BLB").c_str()), 0);
  CommitOn(data_, 11, 20);
  const auto current = TableFiles(data_);
  for (const char* ext : kExts) {
    const std::string file = "T1." + std::string(ext);
    SCOPED_TRACE(file);
    ASSERT_EQ(system(("tar -xf '" + tarball + "' -C '" + data_ + "' " + file).c_str()), 0);
    const auto restored = TableFiles(data_);
    ASSERT_NE(restored, current);
    // T1 opened first: with its data file restored, T0's open refuses
    // too, as T1's data file lacks T0's last commit.
    ASSERT_EQ(OpenFolder(data_), 0);
    TffCursorID t1 = 0;
    EXPECT_EQ(engine_->TableOpen(db_, TableName(1), false, "ByID", 0, omReadWrite, smShared, 0, t1, nullptr), 8961);
    const std::string said = ffTakeResultText(8961);  // what a client in this process shows
    engine_.reset();
    const std::string log = log_.All();
    for (const std::string& text : {log, said}) {
      for (const char* e : kExts) EXPECT_NE(text.find(TableFile(data_, 1, e)), std::string::npos) << text;
      EXPECT_NE(text.find("behind the others: " + TableFile(data_, 1, ext)), std::string::npos) << text;
    }
    std::string what;
    EXPECT_EQ(OpenAndRead(data_, what), Outcome::Refused) << what;
    EXPECT_EQ(TableFiles(data_), restored) << "the refused open changed a file";
    PutFileBytes(data_ + "/" + file, current.at(data_ + "/" + file));
    EXPECT_EQ(OpenAndRead(data_, what), Outcome::Exact) << what;
  }
}

// Two copies of one closed folder each commit as many times (twins at one
// LSN, other generations): an index file of one put into the other is of
// another history, and is refused. Files whose headers carry no stamp
// (written by an earlier build) open as they always did.
TEST_F(TableStateTest, ATwinsFileIsRefusedAndUnstampedFilesOpenAsBefore) {
  MakeFolder(5);
  const std::string twin = root_ + "/twin";
  ASSERT_EQ(system(("cp -a '" + data_ + "' '" + twin + "'").c_str()), 0);
  CommitOn(data_, 6, 9);
  CommitOn(twin, 106, 109);
  const std::vector<Byte> own = FileBytes(TableFile(data_, 1, "IXF"));
  const std::vector<Byte> theirs = FileBytes(TableFile(twin, 1, "IXF"));
  ASSERT_EQ(ffGetDW(own.data(), ffhdr::LSN), ffGetDW(theirs.data(), ffhdr::LSN));
  PutFileBytes(TableFile(data_, 1, "IXF"), theirs);
  std::string what;
  EXPECT_EQ(OpenAndRead(data_, what), Outcome::Refused) << what;
  EXPECT_NE(log_.All().find("different copies of the folder"), std::string::npos) << log_.All();
  PutFileBytes(TableFile(data_, 1, "IXF"), own);
  AsAnEarlierBuildLeftIt(data_);
  EXPECT_EQ(OpenAndRead(data_, what), Outcome::Exact) << what;
  CommitOn(data_, 10, 12);
  EXPECT_EQ(OpenAndRead(data_, what), Outcome::Exact) << what;
}

// A table of an earlier build (no stamps) whose blocks all hold LSNs no
// higher than their headers' is checked from its open on: a block newer
// than its file's header, as a copy read during a commit holds it, is
// refused naming the file, in the session that found the table so (by a
// read-only engine too) and, once a commit has written its headers (they
// say so on disk), in a copy of the folder.
TEST_F(TableStateTest, AnEarlierBuildsTableIsCheckedForBlocksNewerThanItsHeader) {
  MakeFolder(3);
  AsAnEarlierBuildLeftIt(data_);
  const std::string blobs = TableFile(data_, 2, "BLB");
  const std::vector<Byte> before = FileBytes(blobs);
  std::string what;
  for (bool readOnly : {false, true}) {
    SCOPED_TRACE(readOnly ? "read-only engine" : "engine");
    ASSERT_EQ(OpenFolder(data_, readOnly), 0);
    ASSERT_EQ(OpenCursors(), 0);
    PlantAfterHeader(blobs);
    EXPECT_EQ(ReadAll(what), Outcome::Refused) << what;
    // The client's words name the file, whether the engine logs or not.
    EXPECT_NE(what.find(blobs), std::string::npos) << what;
    // A read-only engine logs nothing.
    if (!readOnly) {
      EXPECT_NE(log_.All().find(blobs), std::string::npos) << log_.All();
    }
    engine_.reset();
    PutFileBytes(blobs, before);
  }

  CommitOn(data_, 4, 4);
  for (const std::string& path : TableFilePaths(data_)) {
    EXPECT_TRUE(HeaderState(path).oneRound) << path;
  }
  const std::string copy = root_ + "/copy";
  ASSERT_EQ(system(("cp -a '" + data_ + "' '" + copy + "'").c_str()), 0);
  PlantAfterHeader(TableFile(copy, 1, "IXF"));
  EXPECT_EQ(OpenAndRead(copy, what), Outcome::Refused) << what;
  EXPECT_NE(log_.All().find(TableFile(copy, 1, "IXF")), std::string::npos) << log_.All();
  EXPECT_EQ(OpenAndRead(data_, what), Outcome::Exact) << what;
}

// A file of an earlier build with a block above its header at the open
// (what an LSN rebase leaves in a block no commit wrote since) opens and
// reads as before, and the next commit's header does not say it is of one
// round; the table's other files are judged each on its own.
TEST_F(TableStateTest, AnEarlierBuildsFileWithABlockAboveItsHeaderIsReadAsBefore) {
  MakeFolder(3);
  AsAnEarlierBuildLeftIt(data_);
  PlantAfterHeader(TableFile(data_, 1, "BLB"));
  std::string what;
  EXPECT_EQ(OpenAndRead(data_, what), Outcome::Exact) << what;
  CommitOn(data_, 4, 4);
  EXPECT_FALSE(HeaderState(TableFile(data_, 1, "BLB")).oneRound);
  EXPECT_TRUE(HeaderState(TableFile(data_, 1, "IXF")).oneRound);
  EXPECT_TRUE(HeaderState(TableFile(data_, 1, "FF2")).oneRound);
  EXPECT_EQ(OpenAndRead(data_, what), Outcome::Exact) << what;
}

// Tables of one folder from different moments or copies, with no journal
// waiting. Every commit of the fixture writes T0, T1 and T2 together, so
// T0's header names T1 and T2. T1's files from before the last commits, or
// from a twin copy at the same LSN, refuse T0's open naming both tables
// and files and which is behind, and T1's own open, made first, too: its
// header names only older tables, but the folder's open found T0's naming
// it. T1 written later by itself (open first: T0 reads its header from the
// cache), or deleted, lets T0 open. A refusal changes no byte.
TEST_F(TableStateTest, ATableFromAnotherMomentThanTheTablesOfItsLastCommitIsRefused) {
  struct Case {
    const char* name;
    // Leaves data_ closed, with T1 in the state the case is about.
    std::function<void()> make;
    // T1's open before T0's (its result), or -1: T1 not opened first. The
    // table behind names only later tables; the folder's open found the
    // later one that names it.
    TffResult t1First;
    TffResult want;  // T0's open
    std::vector<std::string> says;  // in the refusal's log line
  };
  const std::string aside = root_ + "/aside";
  auto setT1Aside = [&] {
    ForceDirectories(aside);
    for (const char* ext : kExts) {
      if (FileExists(TableFile(data_, 1, ext))) PutFileBytes(aside + "/T1." + ext, FileBytes(TableFile(data_, 1, ext)));
    }
  };
  auto putT1Back = [&](const std::string& from) {
    for (const char* ext : kExts) {
      if (FileExists(from + "/T1." + ext)) PutFileBytes(TableFile(data_, 1, ext), FileBytes(from + "/T1." + ext));
    }
  };
  auto behind = [&] {
    MakeFolder(5);
    setT1Aside();
    CommitOn(data_, 6, 8);
    putT1Back(aside);
  };
  auto twin = [&] {
    MakeFolder(5);
    const std::string copy = root_ + "/twin";
    ASSERT_EQ(system(("cp -a '" + data_ + "' '" + copy + "'").c_str()), 0);
    CommitOn(data_, 6, 9);
    CommitOn(copy, 106, 109);
    ASSERT_EQ(ffGetDW(FileBytes(TableFile(data_, 1, "FF2")).data(), ffhdr::LSN),
              ffGetDW(FileBytes(TableFile(copy, 1, "FF2")).data(), ffhdr::LSN));
    putT1Back(copy);
  };
  const std::vector<Case> cases = {
      {"T1FromBeforeTheLastCommits", behind, -1, 8963,
       {"Table T0 does not belong with table T1", TableFile(data_, 1, "FF2"), TableFile(data_, 0, "FF2"),
        "from before the commit that wrote"}},
      // Opened first, the table behind is refused as the folder's record
      // has it, before any table saved with it is looked at.
      {"T1FromBeforeOpenedFirst", behind, 8963, 8963,
       {"Table T1 is not the state its folder last held", TableFile(data_, 1, "FF2"), "behind the LSN",
        "Table T0 does not belong with table T1"}},
      {"T1OfATwinAtTheSameLSN", twin, -1, 8963,
       {"Table T0 does not belong with table T1", TableFile(data_, 1, "FF2"), "another copy of the folder"}},
      {"T1OfATwinOpenedFirst", twin, 8963, 8963,
       {"Table T1 is not the state its folder last held", TableFile(data_, 1, "FF2"), "of another history",
        "Table T0 does not belong with table T1"}},
      {"T1WrittenLaterByItself", [&] {
         MakeFolder(5);
         CommitOneTable(data_, 1, 50);
       },
       0, 0, {}},
      {"T1Deleted", [&] {
         MakeFolder(5);
         for (const char* ext : kExts) DeleteFile(TableFile(data_, 1, ext));
       },
       -1, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)!system(("rm -rf '" + data_ + "' '" + aside + "' '" + root_ + "/twin'").c_str());
    ForceDirectories(data_);
    c.make();
    if (::testing::Test::HasFatalFailure()) return;
    const auto before = TableFiles(data_);
    ASSERT_EQ(OpenFolder(data_), 0);
    TffCursorID t1 = 0, t0 = 0;
    std::string said;  // the refusals' words, as a client in this process shows them
    if (c.t1First >= 0) {
      EXPECT_EQ(engine_->TableOpen(db_, TableName(1), false, "ByID", 0, omReadWrite, smShared, 0, t1, nullptr),
                c.t1First);
      if (c.t1First != 0) said = ffTakeResultText(c.t1First);
    }
    EXPECT_EQ(engine_->TableOpen(db_, TableName(0), false, "ByID", 0, omReadWrite, smShared, 0, t0, nullptr), c.want);
    if (c.want != 0) said += "\n" + ffTakeResultText(c.want);
    const std::string log = log_.All();
    for (const std::string& say : c.says) {
      EXPECT_NE(log.find(say), std::string::npos) << say << " not in: " << log;
      EXPECT_NE(said.find(say), std::string::npos) << say << " not in the client's words: " << said;
    }
    // The table T0 names that is not in the folder stops nothing else.
    if (c.want == 0) {
      TffCursorID t2 = 0;
      EXPECT_EQ(engine_->TableOpen(db_, TableName(2), false, "ByID", 0, omReadWrite, smShared, 0, t2, nullptr), 0);
    }
    engine_.reset();
    if (c.want != 0) {
      EXPECT_EQ(TableFiles(data_), before) << "the refused open changed a file";
    }
  }
}

// A folder made and filled under a umask that takes nothing away (0000),
// as under one that lets the group write (0002) and the usual one (0022):
// no folder or file the engine makes may be written by every user of the
// machine, while the group keeps what the umask gives it (a team's folder
// relies on group writes). Looked at with the folder open and journals
// waiting, and after its clean close. Before, under 0000 the folder was
// 0777 and the tables 0666.
TEST_F(TableStateTest, NoFileOrFolderTheEngineMakesIsWritableByEveryone) {
  const struct {
    const char* name;
    mode_t umask;
  } cases[] = {{"umask 0000", 0}, {"umask 0002", 02}, {"umask 0022", 022}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = root_ + "/made/Data";
    (void)!system(("rm -rf '" + root_ + "/made'").c_str());
    struct Umask {
      mode_t was;
      ~Umask() { ::umask(was); }
    } restore{::umask(c.umask)};
    ASSERT_TRUE(ForceDirectories(folder));
    ASSERT_EQ(OpenFolder(folder), 0);
    BuildTables();
    for (Integer g = 1; g <= 3; ++g) ASSERT_EQ(Commit(g), 0);
    auto look = [&](const char* when) {
      SCOPED_TRACE(when);
      std::vector<std::string> paths{root_ + "/made", folder};
      for (const std::string& name : FilesIn(folder)) paths.push_back(folder + "/" + name);
      ASSERT_GT(paths.size(), 4u);
      for (const std::string& path : paths) {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & S_IWOTH, 0u) << path << " is writable by everyone";
      }
      struct stat st {};
      ASSERT_EQ(::stat(folder.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & S_IWGRP, (c.umask & S_IWGRP) ? 0u : unsigned(S_IWGRP)) << "the folder's group bits";
      ASSERT_EQ(::stat(TableFile(folder, 0, "FF2").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & S_IWGRP, (c.umask & S_IWGRP) ? 0u : unsigned(S_IWGRP)) << "a table's group bits";
    };
    look("open, with journals");
    engine_.reset();
    look("closed");
  }
}

// A table put back from a backup together with the backup's FFSTRAN.CFG,
// into a folder closed cleanly: the record agrees with it, and the table
// saved with it since refuses its open. The refusal says the restored
// table can be kept and how, and doing as it says (accepting the table)
// opens both. Before, it told only to put back the files of both tables
// from one moment, not the way the folder's record offers.
TEST_F(TableStateTest, ARestoredTableRefusedBesideTheTablesOfItsLastCommitIsToldItCanBeAccepted) {
  const std::string aside = root_ + "/aside";
  MakeFolder(5);
  ForceDirectories(aside);
  for (const std::string& f : {TableFile(data_, 1, "FF2"), TableFile(data_, 1, "IXF"), TableFile(data_, 1, "BLB"),
                               data_ + "/FFSTRAN.CFG"}) {
    PutFileBytes(aside + "/" + ExtractFileName(f), FileBytes(f));
  }
  CommitOn(data_, 6, 8);
  for (const std::string& name : FilesIn(aside)) PutFileBytes(data_ + "/" + name, FileBytes(aside + "/" + name));

  ASSERT_EQ(OpenFolder(data_), 0);
  TffCursorID t0 = 0;
  ASSERT_EQ(engine_->TableOpen(db_, TableName(0), false, "ByID", 0, omReadWrite, smShared, 0, t0, nullptr), 8963);
  const std::string said = ffTakeResultText(8963);
  EXPECT_NE(said.find("Table T0 does not belong with table T1"), std::string::npos) << said;
  EXPECT_NE(said.find("to keep T1 as it was put back, accept T1 (quorvel-server table accept ALIAS T1, with the "
                      "server stopped, or the engine's AcceptRestoredTable(folder, \"T1\"))"),
            std::string::npos)
      << said;

  ASSERT_EQ(engine_->AcceptRestoredTable(data_, "T1"), 0);
  engine_.reset();
  ASSERT_EQ(OpenFolder(data_), 0);
  TffCursorID t1 = 0;
  EXPECT_EQ(engine_->TableOpen(db_, TableName(0), false, "ByID", 0, omReadWrite, smShared, 0, t0, nullptr), 0);
  EXPECT_EQ(engine_->TableOpen(db_, TableName(1), false, "ByID", 0, omReadWrite, smShared, 0, t1, nullptr), 0);
  engine_.reset();
}

// Notes every whole block image the engine writes into a table file, before
// it writes it, so that a copy's block that matches none of them is known to
// be torn: read while a save wrote it, its start of one state and its rest
// of another. Nothing in a block tells that apart, so a wrong read of such a
// copy is the copy's, not the engine's.
class BlockImageRecorder : public TffFileSystemWrapper {
 public:
  static constexpr size_t kUnit = 4096;
  BlockImageRecorder() : TffFileSystemWrapper(ffDefaultFileSystem()) {}

  DWORD Write(PffFileInfo fi, DWORD count, const void* buffer) override {
    const UInt64 at = target_.GetPos(fi).Value();
    if (at % kUnit == 0 && count % kUnit == 0 && IsTableFile(fi->fiName)) {
      const std::string name = ExtractFileName(fi->fiName);
      std::lock_guard<std::mutex> g(mutex_);
      for (size_t i = 0; i < count / kUnit; ++i) {
        images_.insert(Key(name, at / kUnit + i, static_cast<const Byte*>(buffer) + i * kUnit));
      }
    }
    return target_.Write(fi, count, buffer);
  }

  void Save(const std::string& path) {
    std::lock_guard<std::mutex> g(mutex_);
    std::ofstream out(path);
    for (const std::string& k : images_) out << k << '\n';
  }

  static std::set<std::string> Load(const std::string& path) {
    std::set<std::string> images;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) images.insert(line);
    return images;
  }

  // The blocks of `paths` that match no image of `images` ("T2.BLB block
  // 72"). A block of zeros, as a file's grown end holds before it is
  // written, is no sign of a tear.
  static std::vector<std::string> Torn(const std::vector<std::string>& paths, const std::set<std::string>& images) {
    std::vector<std::string> torn;
    for (const std::string& path : paths) {
      const std::vector<Byte> bytes = FileBytes(path);
      const std::string name = ExtractFileName(path);
      for (size_t n = 0; (n + 1) * kUnit <= bytes.size(); ++n) {
        const Byte* b = bytes.data() + n * kUnit;
        if (std::all_of(b, b + kUnit, [](Byte x) { return x == 0; })) continue;
        if (images.count(Key(name, n, b)) == 0) torn.push_back(name + " block " + std::to_string(n));
      }
    }
    return torn;
  }

 private:
  static bool IsTableFile(const std::string& path) {
    const std::string ext = ExtractFileExt(path);
    return std::any_of(std::begin(kExts), std::end(kExts), [&](const char* e) { return ext == std::string(".") + e; });
  }
  static std::string Key(const std::string& name, UInt64 block, const Byte* b) {
    UInt64 h = 14695981039346656037ull;
    for (size_t i = 0; i < kUnit; ++i) h = (h ^ b[i]) * 1099511628211ull;
    return name + " " + std::to_string(block) + " " + std::to_string(h);
  }

  std::mutex mutex_;
  std::set<std::string> images_;  // "name block hash" of every image written
};

// Copies of a folder taken by tar, rsync and cp (the whole folder, or the
// table files alone) while another process commits over every table: each
// copy opens to a consistent state of every table or answers an error;
// none reads a wrong record, index order or BLOB without one, but for a
// table whose copy holds a block torn as it was read (the writer notes
// every block image it writes, so the test knows such a block by its
// bytes).
TEST_F(TableStateTest, CopiesOfARunningFolderAreExactOrRefused) {
  const bool haveRsync = system("rsync --version >/dev/null 2>&1") == 0;
  const std::string ready = root_ + "/ready", stop = root_ + "/stop", written = root_ + "/written";
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    // The writer: its own engine; commits until told to stop (or a minute).
    BlockImageRecorder recorder;
    engineFS_ = &recorder;
    cfg_ = root_ + "/cfgw";
    ForceDirectories(cfg_);
    if (OpenFolder(data_) != 0) _exit(2);
    BuildTables();
    if (::testing::Test::HasFailure()) _exit(3);
    PutFileBytes(ready, {});
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (Integer g = 1; !FileExists(stop) && std::chrono::steady_clock::now() < end; ++g) {
      if (Commit(g) != 0) _exit(4);
    }
    recorder.Save(written);
    _exit(0);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!FileExists(ready) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(FileExists(ready)) << "the writer did not start";
  const std::string tables = "T0.FF2 T1.FF2 T1.IXF T1.BLB T2.FF2 T2.IXF T2.BLB";
  struct Copy {
    std::string folder, how;
  };
  std::vector<Copy> copies;
  for (int i = 0; i < 60; ++i) {
    const std::string to = root_ + "/copy" + std::to_string(i);
    std::string how, cmd;
    switch (i % 4) {
      case 0:
        how = "tar";
        cmd = "mkdir '" + to + "' && tar -cf - -C '" + data_ + "' . | tar -xf - -C '" + to + "'";
        break;
      case 1:
        how = haveRsync ? "rsync" : "cp";
        cmd = haveRsync ? "rsync -a '" + data_ + "/' '" + to + "/'" : "cp -a '" + data_ + "' '" + to + "'";
        break;
      case 2:
        how = "cp";
        cmd = "cp -a '" + data_ + "' '" + to + "'";
        break;
      default:
        // The table files alone, into the folder as it was when the writer
        // had built it: no journal of the writer's to recover.
        how = "tables";
        cmd = "mkdir '" + to + "' && tar -cf - -C '" + data_ + "' " + tables + " | tar -xf - -C '" + to + "'";
        break;
    }
    // Kept whatever the tool says: it complains of journals removed or
    // changed as it read them, and a person keeps such a copy too.
    (void)!system((cmd + " 2>/dev/null").c_str());
    if (DirectoryExists(to)) copies.push_back({to, how});
    std::this_thread::sleep_for(std::chrono::milliseconds(i % 7 * 3));
  }
  PutFileBytes(stop, {});
  int status = 0;
  for (int i = 0; i < 600 && waitpid(writer, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (waitpid(writer, &status, WNOHANG) == 0) {
    kill(writer, SIGKILL);
    waitpid(writer, &status, 0);
    FAIL() << "the writer did not stop";
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer failed: " << status;
  ASSERT_GE(copies.size(), 50u);
  const std::set<std::string> images = BlockImageRecorder::Load(written);
  // Every block the writer left is one it noted: else the test would take
  // blocks it missed for torn ones.
  const std::vector<std::string> missed = BlockImageRecorder::Torn(TableFilePaths(data_), images);
  ASSERT_TRUE(missed.empty()) << missed.size() << " blocks, the first " << missed.front();
  std::map<std::string, std::pair<int, int>> tally;  // how -> exact, refused
  std::map<std::string, int> reasons;                // refusals by their answer
  int tornWrong = 0;
  for (const Copy& c : copies) {
    // Looked for before the open, which may write the journals' blocks.
    const std::vector<std::string> torn = BlockImageRecorder::Torn(TableFilePaths(c.folder), images);
    std::string what;
    const Outcome o = OpenAndRead(c.folder, what);
    const std::string table = what.substr(0, what.find(' ')) + ".";
    const bool tornTable =
        std::any_of(torn.begin(), torn.end(), [&](const std::string& t) { return t.rfind(table, 0) == 0; });
    if (o == Outcome::Wrong && tornTable) {
      ++tornWrong;
      continue;
    }
    EXPECT_NE(o, Outcome::Wrong) << c.how << " copy " << c.folder << ": " << what;
    if (o == Outcome::Exact) ++tally[c.how].first;
    if (o == Outcome::Refused) {
      ++tally[c.how].second;
      ++reasons[what.substr(what.find("answered"))];
    }
  }
  std::string summary;
  for (const auto& [how, n] : tally) {
    summary += how + ": " + std::to_string(n.first) + " exact, " + std::to_string(n.second) + " refused; ";
  }
  for (const auto& [why, n] : reasons) summary += std::to_string(n) + " " + why + "; ";
  summary += std::to_string(tornWrong) + " read wrong through a block torn as it was copied";
  RecordProperty("copies", summary);
  std::printf("%s\n", summary.c_str());
}

}  // namespace
