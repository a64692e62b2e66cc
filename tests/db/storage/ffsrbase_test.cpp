#include "db/storage/ffsrbase.h"

#include <gmock/gmock.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "db/storage/ffsrlock.h"
#include "db/storage/fftbbase.h"
#include "platform/rtl/clock.h"
#include "storage_fixture.h"

using ::testing::HasSubstr;

namespace {

std::string MessageOf(const std::function<void()>& f, Integer& code) {
  try {
    f();
  } catch (const EffException& e) {
    code = e.ErrorCode();
    return e.Message();
  }
  code = -1;
  return "";
}

}  // namespace

class FileInfoTest : public StorageDir {};

TEST_F(FileInfoTest, OpeningAMissingFileNamesIt) {
  PffFileInfo fi = ffAllocFileInfo(Path("nothere"), "FF2", nullptr);
  Integer code;
  const std::string msg = MessageOf([&] { ffOpenFile(fi, true, ffcShareAll, false, false); }, code);
  EXPECT_EQ(code, 1);
  EXPECT_THAT(msg, HasSubstr("nothere.FF2"));
  EXPECT_FALSE(ffIsFileOpen(fi));
  ffFreeFileInfo(fi);
}

TEST_F(FileInfoTest, OverLongNamesAreRefusedNotCut) {
  Integer code;
  MessageOf([&] { ffAllocFileInfo(Path(std::string(300, 'a')), "FF2", nullptr); }, code);
  EXPECT_EQ(code, 1);
  MessageOf([&] { TffSrFolder f(dir_ + "/" + std::string(230, 'b'), false, nullptr); }, code);
  EXPECT_EQ(code, 1);
}

TEST_F(FileInfoTest, ShareModesBetweenHandles) {
  WriteTable("t.FF2", 4096, 1);
  struct Case {
    Byte firstShare;
    bool secondReadWrite;
    bool opens;
  } cases[] = {
      {ffcShareAll, true, true},        {ffcShareExclusive, false, false},
      {ffcShareReadOnly, false, true},  {ffcShareReadOnly, true, false},
  };
  for (const auto& c : cases) {
    PffFileInfo a = ffAllocFileInfo(Path("t"), "FF2", nullptr);
    PffFileInfo b = ffAllocFileInfo(Path("t"), "FF2", nullptr);
    ffOpenFile(a, true, c.firstShare, false, false);
    bool opened = true;
    try {
      ffOpenFile(b, c.secondReadWrite, ffcShareAll, false, false);
    } catch (const EffException&) {
      opened = false;
    }
    EXPECT_EQ(opened, c.opens) << int(c.firstShare) << " " << c.secondReadWrite;
    ffFreeFileInfo(b);
    ffFreeFileInfo(a);
  }
}

TEST_F(FileInfoTest, HeaderChecksRefuseOldNewerAndCorruptFiles) {
  struct Case {
    int offset;
    DWORD value;
    Integer code;
    const char* text;
  } cases[] = {
      {ffhdr::Signature, ffc_SigHeaderBlockV1, 113, "(signature 1212565062) could not be opened because it is a FF 1.0 file."},
      {ffhdr::FFVersion, 21301, 200, "It was created with version 2.1301 of FF, which is newer than this server's version (2.1300)."},
      {ffhdr::Signature, 0x12345678, 32, "is not a FF formatted file, or its file header is corrupt"},
      {ffhdr::BlockSize, 5000, 32, "is not a FF formatted file"},
      {ffhdr::UsedBlocks, 0, 32, "is not a FF formatted file"},
      {ffhdr::UsedBlocks, 0x80000000, 32, "is not a FF formatted file"},
      {ffhdr::FreeBlocks, 2, 32, "is not a FF formatted file"},  // as many free blocks as blocks
      {ffhdr::BlockSize, 0, 32, "is not a FF formatted file"},
      {ffhdr::BlockSize, 2048, 32, "is not a FF formatted file"},
      {ffhdr::NextBlock, 1, 32, "is not a FF formatted file"},
      {ffhdr::ThisBlock, 1, 32, "is not a FF formatted file"},
      {ffhdr::RecordLength, 0x46464646, 32, "is not a FF formatted file"},  // longer than a block
      {ffhdr::RecLenPlusTrailer, 0x46464646, 32, "is not a FF formatted file"},
  };
  for (const auto& c : cases) {
    WriteTable("t.FF2", 4096, 2);
    {
      TFileHandle h(Path("t.FF2"), TFileAccess::ReadWrite, TFileShare::DenyNone);
      Byte v[4];
      ffPutDW(v, 0, c.value);
      h.WriteAt(c.offset, v, 4);
    }
    TffBufferManager bm(dir_, 1);
    PffFileInfo fi = ffAllocFileInfo(Path("t"), "FF2", &bm);
    ffOpenFile(fi, true, ffcShareAll, false, false);
    TffTransInfo ti;
    TffReleaseMethod rel;
    Integer code;
    const std::string msg = MessageOf([&] { bm.AddFile(fi, &ti, false, rel); }, code);
    EXPECT_EQ(code, c.code);
    EXPECT_THAT(msg, HasSubstr(c.text));
    bm.RemoveFile(fi);
    ffFreeFileInfo(fi);
  }
}

TEST(ServerBase, RecordReferencesAndBlockSizes) {
  EXPECT_TRUE(ffIsValidRecordRef(TffInt64::From(4096 + 32), 12, 11));
  EXPECT_TRUE(ffIsValidRecordRef(TffInt64::From(4096 + 32 + 22), 12, 11));
  EXPECT_FALSE(ffIsValidRecordRef(TffInt64::From(4096 + 33), 12, 11));
  EXPECT_FALSE(ffIsValidRecordRef(TffInt64::From(0), 12, 11));
  EXPECT_EQ(ffCalcLog2BlockSize(4096), 12u);
  EXPECT_EQ(ffCalcLog2BlockSize(65536), 16u);
  EXPECT_EQ(ffCalcLog2BlockSize(1234), 16u);
}

TEST(ServerBase, OperationDeadlineUsesTheMonotonicClock) {
  TManualClock clock(1000);
  TClockSourceGuard guard(clock);
  ffSetOperationTimeout(0);
  EXPECT_EQ(ffGetRemainingTime(), 0);
  ffSetOperationTimeout(100);
  EXPECT_EQ(ffGetRemainingTime(), 100);
  clock.Advance(99);
  EXPECT_EQ(ffGetRemainingTime(), 1);
  clock.Advance(50);
  EXPECT_EQ(ffGetRemainingTime(), 1);
  ffSetOperationTimeout(0);
}

// ---- Result codes ---------------------------------------------------------------

TEST(ResultCodes, EngineCodesMapToResultCodes) {
  const std::pair<Integer, Integer> cases[] = {
      {0, 15360},    {1, 15361},    {3, 15363},    {4, 15366},    {10, 15372},   {32, 9992},
      {80, 15424},   {88, 15432},   {113, 15460},  {200, 15463},  {187, 10241},  {188, 10241},
      {189, 10245},  {190, 15461},  {199, 9475},   {257, 15379},  {10763, 10763}, {-1, 15520},
      {11, 15520},   {385, 15520},  {368, 11271},  {185, 9990},   {203, 8963},   {205, 10261},
  };
  for (const auto& [code, result] : cases) EXPECT_EQ(ffMapServerErrorCode(code), result) << code;
}

// ---- The tables of a header's commit ----------------------------------------------

// The list sits after the stamp: a count, a check word, then each name as a
// length byte and its bytes. It reads back only with the stamp it was
// written with: a header an earlier build rewrote (its LSN changed, the rest
// left), a changed byte or a header that never had one (fill) says nothing.
// More than fits is recorded as incomplete, naming none.
TEST(HeaderCommitTables, RecordedAfterTheStampAndReadOnlyWithIt) {
  auto stamped = [](DWORD lsn) {
    std::vector<Byte> h(4096, ffcNewBlockFill);
    ffPutDW(h.data(), ffhdr::Signature, ffc_SigHeaderBlock);
    ffPutDW(h.data(), ffhdr::LSN, lsn);
    ffSetHeaderReplacedLSN(h.data(), lsn - 1);
    ffSetHeaderState(h.data(), 0x1234567890ABCDEFull, 7, true);
    return h;
  };
  std::vector<Byte> h = stamped(40);
  EXPECT_FALSE(ffHeaderCommitTables(h.data()).recorded) << "fill is no list";
  ffSetHeaderCommitTables(h.data(), {"Pages", "ix"});
  EXPECT_EQ(ffGetDW(h.data(), 156), 2u);
  const Byte names[] = {5, 'P', 'a', 'g', 'e', 's', 2, 'i', 'x', ffcNewBlockFill};
  EXPECT_EQ(std::vector<Byte>(h.begin() + 164, h.begin() + 164 + sizeof names), std::vector<Byte>(std::begin(names), std::end(names)));
  EXPECT_TRUE(std::all_of(h.begin() + 174, h.end(), [](Byte b) { return b == ffcNewBlockFill; }));
  TffCommitTables list = ffHeaderCommitTables(h.data());
  EXPECT_TRUE(list.recorded && list.complete);
  EXPECT_EQ(list.names, (std::vector<std::string>{"Pages", "ix"}));

  std::vector<Byte> rewritten = h;
  ffPutDW(rewritten.data(), ffhdr::LSN, 41);
  EXPECT_FALSE(ffHeaderCommitTables(rewritten.data()).recorded) << "a header an earlier build rewrote";
  std::vector<Byte> changed = h;
  changed[165] = 'p';
  EXPECT_FALSE(ffHeaderCommitTables(changed.data()).recorded) << "a changed name";

  // A single table's commit clears the list, longer lists before included.
  ffSetHeaderCommitTables(h.data(), {});
  list = ffHeaderCommitTables(h.data());
  EXPECT_TRUE(list.recorded && list.complete && list.names.empty());
  EXPECT_TRUE(std::all_of(h.begin() + 164, h.end(), [](Byte b) { return b == ffcNewBlockFill; }));

  // The header record (1036 bytes) holds 872 bytes of names: 27 names of
  // 31 characters fit, 28 do not; nor does a name past 255 bytes.
  const std::string longName(31, 'N');
  for (const auto& [count, complete] : {std::pair{27, true}, std::pair{28, false}}) {
    ffSetHeaderCommitTables(h.data(), std::vector<std::string_view>(size_t(count), longName));
    list = ffHeaderCommitTables(h.data());
    EXPECT_TRUE(list.recorded) << count;
    EXPECT_EQ(list.complete, complete) << count;
    EXPECT_EQ(list.names.size(), complete ? size_t(count) : 0u) << count;
  }
  EXPECT_TRUE(std::all_of(h.begin() + 1036, h.end(), [](Byte b) { return b == ffcNewBlockFill; }));
  const std::string tooLong(256, 'L');
  ffSetHeaderCommitTables(h.data(), {"A", tooLong});
  list = ffHeaderCommitTables(h.data());
  EXPECT_TRUE(list.recorded && !list.complete && list.names.empty());
}

// A stamped header block with no lists of tables yet.
std::vector<Byte> StampedHeader() {
  std::vector<Byte> h(4096, ffcNewBlockFill);
  ffPutDW(h.data(), ffhdr::Signature, ffc_SigHeaderBlock);
  ffPutDW(h.data(), ffhdr::LSN, 40);
  ffSetHeaderReplacedLSN(h.data(), 39);
  ffSetHeaderState(h.data(), 0x1234567890ABCDEFull, 7, true);
  return h;
}

// Right after the list: "FFJC", a count, a check word, then each table a
// commit wrote together with this one as a length byte, its name and the
// LSN of the newest such commit. It too reads back only with the stamp and
// list it was written after; what does not fit leaves out the oldest.
TEST(HeaderCommitTables, JointCommitsFollowTheListAndKeepTheNewest) {
  std::vector<Byte> h = StampedHeader();
  ffSetHeaderCommitTables(h.data(), {"ix"});
  EXPECT_TRUE(ffHeaderJointCommits(h.data()).empty()) << "fill is no list";
  ffSetHeaderJointCommits(h.data(), {{"ix", 40}, {"Pages", 31}});
  // The list ends at 167; the entries are the newest first.
  const Byte at167[] = {'F', 'F', 'J', 'C', 2, 0, 0, 0};
  EXPECT_EQ(std::vector<Byte>(h.begin() + 167, h.begin() + 175), std::vector<Byte>(std::begin(at167), std::end(at167)));
  const Byte entries[] = {2, 'i', 'x', 40, 0, 0, 0, 5, 'P', 'a', 'g', 'e', 's', 31, 0, 0, 0, ffcNewBlockFill};
  EXPECT_EQ(std::vector<Byte>(h.begin() + 179, h.begin() + 179 + sizeof entries),
            std::vector<Byte>(std::begin(entries), std::end(entries)));
  EXPECT_EQ(ffHeaderJointCommits(h.data()), (TffJointCommits{{"ix", 40}, {"Pages", 31}}));
  EXPECT_EQ(ffHeaderCommitTables(h.data()).names, std::vector<std::string>{"ix"}) << "the list is as it was";

  std::vector<Byte> rewritten = h;
  ffPutDW(rewritten.data(), ffhdr::LSN, 41);
  EXPECT_TRUE(ffHeaderJointCommits(rewritten.data()).empty()) << "a header an earlier build rewrote";
  std::vector<Byte> changed = h;
  changed[183] = 41;
  EXPECT_TRUE(ffHeaderJointCommits(changed.data()).empty()) << "a changed LSN";

  // 1036 - 167 - 12 bytes take 23 entries of a 31-character name; of 30,
  // those of the 7 oldest commits are left out.
  TffJointCommits many;
  for (DWORD i = 0; i < 30; ++i) many[std::string(30, 'N') + char('A' + i)] = 10 + i;
  ffSetHeaderJointCommits(h.data(), many);
  const TffJointCommits kept = ffHeaderJointCommits(h.data());
  EXPECT_EQ(kept.size(), 23u);
  EXPECT_TRUE(std::all_of(kept.begin(), kept.end(), [](const auto& e) { return e.second >= 17; }));
  EXPECT_TRUE(std::all_of(h.begin() + 1036, h.end(), [](Byte b) { return b == ffcNewBlockFill; }));
}

// A person's acceptance takes the last 12 bytes of the header record,
// giving way to it the oldest joint commits (not the list of the commit's
// tables), and reads back only with the state it was written beside: a
// commit's new stamp or an earlier build's LSN leaves none. It covers the
// commits up to the LSN it names. A list of the commit's tables that
// reaches into those bytes takes none, and the header stays as it was.
TEST(HeaderCommitTables, AnAcceptanceTakesTheRecordsLastBytesAndOnlyItsOwnState) {
  std::vector<Byte> h = StampedHeader();
  ffSetHeaderCommitTables(h.data(), {"ix"});
  EXPECT_FALSE(ffHeaderAcceptedThrough(h.data())) << "fill is no acceptance";
  // 23 entries of a 32-character name end at byte 1030, past 1024.
  TffJointCommits many;
  for (DWORD i = 0; i < 30; ++i) many[std::string(31, 'N') + char('A' + i)] = 10 + i;
  ffSetHeaderJointCommits(h.data(), many);
  ASSERT_EQ(ffHeaderJointCommits(h.data()).size(), 23u);
  ASSERT_TRUE(ffSetHeaderAccepted(h.data(), 90));
  EXPECT_EQ(ffHeaderAcceptedThrough(h.data()), std::optional<DWORD>(90));
  const Byte at1024[] = {'F', 'F', 'A', 'C', 90, 0, 0, 0};
  EXPECT_EQ(std::vector<Byte>(h.begin() + 1024, h.begin() + 1032), std::vector<Byte>(std::begin(at1024), std::end(at1024)));
  const TffJointCommits kept = ffHeaderJointCommits(h.data());
  EXPECT_EQ(kept.size(), 22u);
  EXPECT_TRUE(std::all_of(kept.begin(), kept.end(), [](const auto& e) { return e.second >= 18; }));
  EXPECT_EQ(ffHeaderCommitTables(h.data()).names, std::vector<std::string>{"ix"}) << "the list is as it was";
  EXPECT_EQ(ffHeaderState(h.data()).id, 0x1234567890ABCDEFull) << "the state is as it was";
  EXPECT_TRUE(std::all_of(h.begin() + 1036, h.end(), [](Byte b) { return b == ffcNewBlockFill; }));
  EXPECT_TRUE(ffAcceptanceCovers(ffHeaderAcceptedThrough(h.data()), 90));
  EXPECT_FALSE(ffAcceptanceCovers(ffHeaderAcceptedThrough(h.data()), 91)) << "a commit after the acceptance";

  std::vector<Byte> rewritten = h;
  ffPutDW(rewritten.data(), ffhdr::LSN, 41);
  EXPECT_FALSE(ffHeaderAcceptedThrough(rewritten.data())) << "a header an earlier build rewrote";
  std::vector<Byte> committed = h;
  ffSetHeaderState(committed.data(), 0x0FEDCBA987654321ull, 0x1234567890ABCDEFull, true);
  EXPECT_FALSE(ffHeaderAcceptedThrough(committed.data())) << "another state";
  std::vector<Byte> changed = h;
  changed[1028] = 91;
  EXPECT_FALSE(ffHeaderAcceptedThrough(changed.data())) << "a changed LSN";

  std::vector<Byte> full = StampedHeader();
  ffSetHeaderCommitTables(full.data(), std::vector<std::string_view>(27, std::string_view("NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN")));
  ASSERT_TRUE(ffHeaderCommitTables(full.data()).complete);
  const std::vector<Byte> before = full;
  EXPECT_FALSE(ffSetHeaderAccepted(full.data(), 90));
  EXPECT_EQ(full, before);
}

namespace {
// A header record whose last byte is the last one before a page the
// process may not read: a read past the record stops the test at once, in
// a plain build as under the sanitizers.
class GuardedRecord {
 public:
  GuardedRecord() {
    page_ = size_t(sysconf(_SC_PAGESIZE));
    map_ = ::mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map_ == MAP_FAILED) map_ = nullptr;
    if (map_ != nullptr) ::mprotect(static_cast<Byte*>(map_) + page_, page_, PROT_NONE);
  }
  ~GuardedRecord() {
    if (map_ != nullptr) ::munmap(map_, 2 * page_);
  }
  GuardedRecord(const GuardedRecord&) = delete;
  GuardedRecord& operator=(const GuardedRecord&) = delete;
  bool Made() const { return map_ != nullptr; }
  Byte* Record() { return static_cast<Byte*>(map_) + page_ - ffcHeaderRecordSize; }

 private:
  size_t page_ = 0;
  void* map_ = nullptr;
};

// A stamped header whose lists of tables fill the record to its last byte.
std::vector<Byte> HeaderWithFullLists() {
  std::vector<Byte> h = StampedHeader();
  ffSetHeaderCommitTables(h.data(), {"ix"});
  // From 179 to 1036: four entries of 5 bytes and 837 bytes of names.
  ffSetHeaderJointCommits(h.data(), {{std::string(255, 'A'), 31}, {std::string(255, 'B'), 32},
                                     {std::string(255, 'C'), 33}, {std::string(72, 'D'), 34}});
  return h;
}

// As above, the list of the commit's tables filling the record alone: four
// names, 872 bytes from 164 on.
std::vector<Byte> HeaderWithFullTableList() {
  std::vector<Byte> h = StampedHeader();
  const std::string a(255, 'A'), b(255, 'B'), c(255, 'C'), d(103, 'D');
  ffSetHeaderCommitTables(h.data(), {a, b, c, d});
  return h;
}

struct BadListCount {
  const char* name;
  std::vector<Byte> (*header)();
  int countAt;  // where the count that is changed lies
  DWORD count;
};
void PrintTo(const BadListCount& c, std::ostream* os) { *os << c.name; }

class HeaderListBounds : public ::testing::TestWithParam<BadListCount> {};
}  // namespace

// The lists in a header's spare area are read from disk: whatever count
// they carry, no byte past the 1036-byte header record is read, and a list
// whose count does not fit its bytes reads as none. Before, a list of
// joint commits filling the record, with a count one too high, read one
// byte past it (a crash at a guard page; a silent over-read of a reader's
// stack copy of the record).
TEST_P(HeaderListBounds, NoListIsReadPastTheRecord) {
  const BadListCount& c = GetParam();
  std::vector<Byte> h = c.header();
  ASSERT_EQ(ffHeaderJointCommits(h.data()).size() + ffHeaderCommitTables(h.data()).names.size() > 0, true)
      << "the fixture's lists do not read back as written";
  ASSERT_TRUE(std::all_of(h.begin() + ffcHeaderRecordSize, h.end(), [](Byte b) { return b == ffcNewBlockFill; }))
      << "the fixture's lists do not end at the record's end";
  ffPutDW(h.data(), c.countAt, c.count);
  GuardedRecord guarded;
  ASSERT_TRUE(guarded.Made());
  std::memcpy(guarded.Record(), h.data(), size_t(ffcHeaderRecordSize));
  const TffCommitTables list = ffHeaderCommitTables(guarded.Record());
  const TffJointCommits joint = ffHeaderJointCommits(guarded.Record());
  if (c.countAt == ffhdr::CommitTables) {
    EXPECT_FALSE(list.recorded);
  } else {
    EXPECT_EQ(list.names, std::vector<std::string>{"ix"}) << "the list before the joint commits is whole";
  }
  EXPECT_TRUE(joint.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Counts, HeaderListBounds,
    ::testing::Values(BadListCount{"JointOneTooMany", HeaderWithFullLists, 167 + 4, 5},
                      BadListCount{"JointAsManyAsSixByteEntriesTake", HeaderWithFullLists, 167 + 4, (1036 - 179) / 6},
                      BadListCount{"JointOneTooFew", HeaderWithFullLists, 167 + 4, 3},
                      BadListCount{"JointNone", HeaderWithFullLists, 167 + 4, 0},
                      BadListCount{"JointAllBitsSet", HeaderWithFullLists, 167 + 4, 0xFFFFFFFFu},
                      BadListCount{"TablesOneTooMany", HeaderWithFullTableList, ffhdr::CommitTables, 5},
                      BadListCount{"TablesAsManyAsTwoByteNamesTake", HeaderWithFullTableList, ffhdr::CommitTables,
                                   (1036 - 164) / 2},
                      BadListCount{"TablesOneTooFew", HeaderWithFullTableList, ffhdr::CommitTables, 3}),
    [](const ::testing::TestParamInfo<BadListCount>& p) { return std::string(p.param.name); });

namespace {
class RecordingLog : public TffBaseLog {
 public:
  RecordingLog() : TffBaseLog(nullptr) {}
  void WriteString(const std::string& s) override { lines.push_back(s); }
  void WriteStringFmt(const std::string& fmt, const TffArgs& args) override { lines.push_back(Format(fmt, args)); }
  void WriteStrings(const std::vector<std::string>& l) override { lines.insert(lines.end(), l.begin(), l.end()); }
  std::vector<std::string> lines;
};
// Draws (state ids, journal seeds) differ from one another: across threads,
// and in a forked child, whose copy of its parent's generator would
// otherwise draw what the parent draws next.
TEST(Draws, DifferAcrossThreadsAndForks) {
  std::set<UInt64> seen;
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(seen.insert(ffNewDraw()).second);
  std::vector<UInt64> other(1000);
  std::thread t([&] {
    for (auto& d : other) d = ffNewDraw();
  });
  t.join();
  for (UInt64 d : other) ASSERT_TRUE(seen.insert(d).second);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const UInt64 d = ffNewDraw();
    _exit(write(fds[1], &d, sizeof d) == ssize_t(sizeof d) ? 0 : 1);
  }
  close(fds[1]);
  UInt64 childDraw = 0;
  ASSERT_EQ(read(fds[0], &childDraw, sizeof childDraw), ssize_t(sizeof childDraw));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_NE(childDraw, ffNewDraw());
  EXPECT_EQ(seen.count(childDraw), 0u);
}

}  // namespace

TEST(ResultCodes, ExceptionsAreConvertedAndLoggedUnlessSuppressed) {
  RecordingLog log;
  EffServerException e(ffStrResServer(), 199);
  EXPECT_EQ(ConvertServerException(e, &log, true), 9475);
  EXPECT_TRUE(log.lines.empty());
  EXPECT_EQ(ffTakeResultText(9475), "The disk is out of free space") << "noted for the client, logged or not";
  EXPECT_EQ(ConvertServerExceptionLogged(e, &log), 9475);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0], "The disk is out of free space");
  // The file layer's internal mark reaches neither the log nor the client.
  log.lines.clear();
  EffServerException write(ffStrResServer(), 6, {"/srv/T.FF2", 28, "No space left on device"});
  EXPECT_EQ(ConvertServerExceptionLogged(write, &log), 15368);
  const std::string said = ffTakeResultText(15368);
  ASSERT_EQ(log.lines.size(), 1u);
  for (const std::string& words : {log.lines[0], said}) {
    EXPECT_EQ(words, "Error when writing to file [/srv/T.FF2, error 28, No space left on device]");
  }
  EXPECT_EQ(ConvertServerException(EOutOfMemory("x"), nullptr, false), 9473);
  EXPECT_EQ(ConvertServerException(Exception("x"), nullptr, false), 15521);
}

// ---- Rebuild status -------------------------------------------------------------

TEST(RebuildStatus, PercentAndReadOnceWhenFinished) {
  TffSrRebuildStatusList list;
  TffSrRebuildStatus* zero = list.AddRebuild(1, 0);
  zero->UpdateProgress(500, 500, 0);
  TffSrRebuildStatus* big = list.AddRebuild(1, 40000000);
  big->UpdateProgress(20000000, 0, 0);
  TffRebuildStatus st;
  ASSERT_TRUE(list.GetRebuildStatus(zero->RebuildID(), st));
  EXPECT_EQ(st.rsPercentDone, 0);
  ASSERT_TRUE(list.GetRebuildStatus(big->RebuildID(), st));
  EXPECT_EQ(st.rsPercentDone, 50);
  const DWORD id = big->RebuildID();
  list.MarkFinished(id);
  list.MarkFinished(999999);
  ASSERT_TRUE(list.GetRebuildStatus(id, st));
  EXPECT_TRUE(st.rsFinished);
  Byte wire[TffRebuildStatus::kWireSize];
  st.WriteTo(wire);
  EXPECT_EQ(wire[28], 1);
  EXPECT_EQ(ffGetDW(wire, 12), 20000000u);
  EXPECT_FALSE(list.GetRebuildStatus(id, st));
  list.AddRebuild(2, 10);
  list.DeleteAllForOwner(1);
  EXPECT_EQ(list.Count(), 1);
}

// ---- Folders --------------------------------------------------------------------

TEST_F(FileInfoTest, FoldersAreSharedByPathAndFreedAtLastUse) {
  TffBufferManager bm(dir_, 1);
  TffSrFolderList list;
  list.BeginWrite();
  TffSrFolder* a = list.AddFolder(dir_, false, &bm);
  TffSrFolder* b = list.AddFolder(dir_ + "/", false, &bm);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->RefCount(), 2);
  EXPECT_EQ(a->NewTableVersion(), 21300);
  EXPECT_EQ(list.IndexOfPath(dir_ + "/./"), 0);
  list.DeleteFolder(a);
  EXPECT_EQ(list.Count(), 1);
  list.DeleteFolder(a);
  EXPECT_EQ(list.Count(), 0);
  list.EndWrite();
  EXPECT_TRUE(FileExists(Path("FFSTRAN.CFG")));
}
