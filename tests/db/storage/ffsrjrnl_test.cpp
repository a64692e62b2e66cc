#include "db/storage/ffsrjrnl.h"

#include "db/storage/ffsrtrim.h"
#include "db/storage/fftbcryp.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>

#include "commit_model.h"
#include "support/inode_flags.h"
#include "support/planted_journals.h"
#include "support/raw_file.h"
#include "table_fixture.h"

namespace {

// ---- A refusal's words ----------------------------------------------------------------

// A refusal says what moving the journal files away would lose: a journal at
// the head of the file that the tables hold already costs nothing, and the
// table it alone writes is not among those named. Before, it was.
TEST(TableMisfitRefusal, NamesOnlyTheTablesOfTheCommitsMovingTheFilesWouldLose) {
  auto journal = [](DWORD number, const std::string& table) {
    TffJournalEntry e;
    e.number = number;
    e.before = number - 1;
    e.seed = number;
    e.linkValid = e.chained = e.complete = true;
    e.chain = 7;
    TffJournalRecord r;
    r.file = table;
    r.block = 1;
    e.records.push_back(r);
    e.recordCount = 1;
    return e;
  };
  TffJournalFile file;
  file.kind = TffJournalFile::Journals;
  file.journals = {journal(1, "/f/T1.FF2"), journal(2, "/f/T0.FF2")};
  TffRecoveryPlan plan;
  plan.held = {{0, 0}};
  plan.replay = {{0, 1}};
  plan.remove = {0};
  TffTableMisfit older;
  older.table = "/f/T0.FF2";
  older.expected = 20;
  older.found = 10;
  const std::string text = ffSettleTableMisfits({"/f/1.FF$"}, {file}, std::nullopt, {older}, plan);
  EXPECT_NE(text.find("loses all 1 commit(s)"), std::string::npos) << text;
  EXPECT_NE(text.find("(T0.FF2)"), std::string::npos) << text;
  EXPECT_EQ(text.find("T1.FF2"), std::string::npos) << text;
}

// ---- Journal files ---------------------------------------------------------------------

class JournalFileTest : public StorageDir {
 protected:
  std::vector<Byte> TwoRecords() {
    TffJournalBuilder b;
    std::vector<Byte> before(4096, 0x11), after(4096, 0x22);
    ffPutDW(after.data(), ffhdr::LSN, 9);
    b.Add(Path("t.FF2"), 3, true, before.data(), 4096);
    b.Add(Path("t.FF2"), 3, false, after.data(), 4096);
    b.SetComplete(true);
    return b.Bytes();
  }
  TffJournalState State(const std::vector<Byte>& bytes, std::vector<TffJournalRecord>* out = nullptr) {
    WriteBytes("1.FF$", bytes);
    return ffReadJournal(ffDefaultFileSystem(), Path("1.FF$"), out);
  }
};

TEST(JournalCRC, MatchesThePublishedCheckValueAndContinuesAcrossPieces) {
  const std::string check = "123456789";
  EXPECT_EQ(ffJournalCRC(reinterpret_cast<const Byte*>(check.data()), check.size()), 0xCBF43926u);
  std::vector<Byte> data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = Byte(i * 31 + 7);
  const DWORD whole = ffJournalCRC(data.data(), data.size());
  for (size_t cut : {1u, 7u, 8u, 9u, 500u, 999u}) {
    EXPECT_EQ(ffJournalCRC(data.data() + cut, data.size() - cut, ffJournalCRC(data.data(), cut)), whole) << cut;
  }
}

// Whatever routine the checksum takes for a length and an alignment, it is
// the one the bit-at-a-time definition gives: journals on disk hold it.
TEST(JournalCRC, EveryLengthAndAlignmentGivesTheDefinedChecksum) {
  auto defined = [](const Byte* p, size_t n, DWORD crc) {
    crc = ~crc;
    for (size_t i = 0; i < n; ++i) {
      crc ^= p[i];
      for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
    }
    return ~crc;
  };
  std::vector<Byte> data(8192 + 16);
  for (size_t i = 0; i < data.size(); ++i) data[i] = Byte((i * 167 + 13) ^ (i >> 7));
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (size_t n : {1023u, 1024u, 4096u, 4096u + 276u, 8192u}) lengths.push_back(n);
  for (size_t n : lengths) {
    for (size_t at : {0u, 1u, 3u, 8u, 15u}) {
      for (DWORD seed : {0u, 0x12345678u, 0xFFFFFFFFu}) {
        ASSERT_EQ(ffJournalCRC(data.data() + at, n, seed), defined(data.data() + at, n, seed))
            << "length " << n << " at " << at << " seed " << seed;
      }
    }
  }
}

TEST_F(JournalFileTest, RecordsReadBackAsWrittenInTheDocumentedLayout) {
  const auto bytes = TwoRecords();
  ASSERT_EQ(bytes.size(), 8u + 2 * (276 + 4096));
  EXPECT_EQ(std::memcmp(bytes.data(), "JFFH", 4), 0);
  // The state word of a complete journal is its seed: neither 0 (incomplete)
  // nor 1 (a journal from before seeds), and new for every journal.
  const DWORD seed = ffGetDW(bytes.data(), 4);
  EXPECT_GT(seed, 1u);
  EXPECT_NE(ffGetDW(TwoRecords().data(), 4), seed);
  const Byte* r = bytes.data() + 8;
  EXPECT_EQ(ffGetDW(r, ffcJournalCRCOffset), ffJournalRecordCRC(r, r + 276, 4096, seed));
  EXPECT_EQ(std::memcmp(r, "JFRH", 4), 0);
  EXPECT_EQ(ffGetDW(r, 4), 3u);
  EXPECT_EQ(ffGetDW(r, 8), 4096u);
  EXPECT_EQ(ffGetDW(r, 12), 1u);
  EXPECT_EQ(ffGetDW(r + 276 + 4096, 12), 2u);  // an after image, marked last
  EXPECT_STREQ(reinterpret_cast<const char*>(r + 16), Path("t.FF2").c_str());
  std::vector<TffJournalRecord> recs;
  ASSERT_EQ(State(bytes, &recs), TffJournalState::Complete);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_TRUE(recs[0].before);
  EXPECT_FALSE(recs[1].before);
  EXPECT_EQ(recs[1].LSN(), 9u);
  EXPECT_EQ(recs[1].image[100], 0x22);
  EXPECT_EQ(recs[0].file, Path("t.FF2"));
}

// A change record keeps what differs (runs a few bytes apart as one range,
// the block's first 16 bytes always) and puts the after image back over the
// image it was made from; a record hardly smaller than its block goes whole.
TEST_F(JournalFileTest, ChangeRecordsHoldWhatChangedAndRebuildTheBlock) {
  std::vector<Byte> from(4096, 0x11);
  ffPutDW(from.data(), ffhdr::LSN, 8);
  std::vector<Byte> to = from;
  ffPutDW(to.data(), ffhdr::LSN, 9);
  to[100] = 1;
  to[104] = 2;          // close to the one before: the same range
  to[4095] = 3;         // the last byte of the block
  std::vector<Byte> all(4096, 0x77);
  ffPutDW(all.data(), ffhdr::LSN, 9);
  TffJournalBuilder b;
  b.AddChanges(Path("t.FF2"), 3, from.data(), to.data(), 4096);
  b.AddChanges(Path("t.FF2"), 4, from.data(), all.data(), 4096);
  b.SetComplete(true);
  const auto bytes = b.Bytes();
  const Byte* r = bytes.data() + 8;
  EXPECT_EQ(std::memcmp(r, "JFRC", 4), 0);
  EXPECT_EQ(ffGetDW(r, 8), 4096u);
  EXPECT_EQ(ffGetDW(r, 276), 8u);  // the base's LSN
  // Three ranges: [0, 16), [100, 105) and [4095, 4096).
  EXPECT_EQ(ffGetDW(r, 280), 3 * 8u + 16 + 5 + 1);
  EXPECT_EQ(std::memcmp(r + 276 + 8 + 8 + 16 + 8 + 5 + 8 + 1, "JFRH", 4), 0);  // the whole one
  std::vector<TffJournalRecord> recs;
  ASSERT_EQ(State(bytes, &recs), TffJournalState::Complete);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_TRUE(recs[0].changes);
  EXPECT_EQ(recs[0].baseLSN, 8u);
  EXPECT_EQ(recs[0].LSN(), 9u);
  EXPECT_EQ(recs[0].BlockSize(), 4096u);
  std::vector<Byte> rebuilt = from;
  recs[0].ApplyTo(rebuilt.data());
  EXPECT_EQ(rebuilt, to);
  EXPECT_FALSE(recs[1].changes);
  EXPECT_EQ(recs[1].image, all);
  // Ranges out of their block or out of order make the journal incomplete,
  // even with a checksum that fits them.
  const struct {
    const char* what;
    size_t at;
    DWORD value;
  } damage[] = {
      {"a range past the block", 276 + 8 + 8 + 16, 4094},
      {"a range before the one ahead", 276 + 8 + 8 + 16, 8},
      {"no first range over the LSN", 276 + 8, 4},
      {"ranges longer than the record", 276 + 4, 4000},
  };
  for (const auto& d : damage) {
    auto bad = bytes;
    Byte* h = bad.data() + 8;
    ffPutDW(h, d.at, d.value);
    ffPutDW(h, ffcJournalCRCOffset, ffJournalRecordCRC(h, h + 276, 8 + ffGetDW(h, 280), ffGetDW(bad.data(), 4)));
    EXPECT_EQ(State(bad), TffJournalState::Incomplete) << d.what;
  }
}

// Where a change record's ranges start and end: bytes closer than 16 to the
// range before it join that range, wherever they fall among the words the
// comparison reads at once; the first 16 bytes are always the first range.
TEST_F(JournalFileTest, ChangeRecordRangesSplitOnlyAtGapsOfSixteenBytes) {
  using Ranges = std::vector<std::pair<DWORD, DWORD>>;
  const struct {
    const char* what;
    std::vector<DWORD> changed;  // bytes that differ, after the first 16
    Ranges want;                 // (offset, length)
  } cases[] = {
      {"nothing past the head", {}, {{0, 16}}},
      {"right after the head", {16}, {{0, 17}}},
      {"15 bytes after the head", {31}, {{0, 32}}},
      {"16 bytes after the head", {32}, {{0, 16}, {32, 1}}},
      {"first and last byte of one word", {40, 47}, {{0, 16}, {40, 8}}},
      {"across a word's end", {47, 48}, {{0, 16}, {47, 2}}},
      {"a gap of 15 across words", {41, 57}, {{0, 16}, {41, 17}}},
      {"a gap of 16 across words", {41, 58}, {{0, 16}, {41, 1}, {58, 1}}},
      {"the middle of words", {203, 204, 300}, {{0, 16}, {203, 2}, {300, 1}}},
      {"the block's last byte", {4095}, {{0, 16}, {4095, 1}}},
      {"a long stretch", {}, {{0, 16}, {1000, 500}}},
  };
  for (const auto& c : cases) {
    std::vector<Byte> from(4096, 0x11);
    std::vector<Byte> to = from;
    for (DWORD i : c.changed) to[i] = 0x22;
    if (c.changed.empty() && c.want.size() > 1) {
      for (DWORD i = c.want[1].first; i < c.want[1].first + c.want[1].second; ++i) to[i] = Byte(i | 1);
    }
    TffJournalBuilder b;
    b.AddChanges(Path("t.FF2"), 3, from.data(), to.data(), 4096);
    b.SetComplete(true);
    std::vector<TffJournalRecord> recs;
    ASSERT_EQ(State(b.Bytes(), &recs), TffJournalState::Complete) << c.what;
    ASSERT_EQ(recs.size(), 1u) << c.what;
    ASSERT_TRUE(recs[0].changes) << c.what;
    Ranges got;
    const auto& image = recs[0].image;
    for (size_t at = 0; at + 8 <= image.size(); at += 8 + ffGetDW(image.data(), at + 4)) {
      got.emplace_back(ffGetDW(image.data(), at), ffGetDW(image.data(), at + 4));
    }
    EXPECT_EQ(got, c.want) << c.what;
    std::vector<Byte> rebuilt = from;
    recs[0].ApplyTo(rebuilt.data());
    EXPECT_EQ(rebuilt, to) << c.what;
  }
}

// What a crash can leave of a journal, and what is not a journal at all.
TEST_F(JournalFileTest, DamagedJournalsAreIncompleteAndForeignFilesAreNotJournals) {
  struct Case {
    const char* name;
    void (*damage)(std::vector<Byte>&);
    TffJournalState want;
  };
  const Case cases[] = {
      {"intact", [](std::vector<Byte>&) {}, TffJournalState::Complete},
      {"state 0", [](std::vector<Byte>& b) { ffPutDW(b.data(), 4, 0); }, TffJournalState::Incomplete},
      {"cut inside the last image", [](std::vector<Byte>& b) { b.resize(b.size() - 100); },
       TffJournalState::Incomplete},
      {"cut inside a record header", [](std::vector<Byte>& b) { b.resize(8 + 276 + 4096 + 100); },
       TffJournalState::Incomplete},
      {"image never reached the disk (zeros)",
       [](std::vector<Byte>& b) { std::memset(b.data() + 8 + 2 * 276 + 4096, 0, 4096); },
       TffJournalState::Incomplete},
      {"one flipped byte in a header", [](std::vector<Byte>& b) { b[8 + 4] ^= 1; }, TffJournalState::Incomplete},
      // A journal file is reused: the crash cut the new journal after its
      // first record, and the old journal's second record, whole, follows.
      {"new start over an older journal's records",
       [](std::vector<Byte>& b) {
         TffJournalBuilder older;
         std::vector<Byte> image(4096, 0x33);
         older.Add("t.FF2", 3, true, image.data(), 4096);
         older.Add("t.FF2", 4, false, image.data(), 4096);
         older.SetComplete(true);
         const size_t firstRecordEnd = 8 + 276 + 4096;
         std::copy(older.Bytes().begin() + firstRecordEnd, older.Bytes().end(), b.begin() + firstRecordEnd);
       },
       TffJournalState::Incomplete},
      {"cut exactly between two records", [](std::vector<Byte>& b) { b.resize(8 + 276 + 4096); },
       TffJournalState::Incomplete},
      // A reused file keeps its length: a longer older journal's records,
      // and bytes of no record at all, follow the record marked last.
      {"an older, longer journal's records after the last one",
       [](std::vector<Byte>& b) {
         TffJournalBuilder older;
         std::vector<Byte> image(4096, 0x33);
         for (DWORD n = 0; n < 3; ++n) older.Add("t.FF2", n, false, image.data(), 4096);
         older.SetComplete(true);
         std::copy(older.Bytes().begin() + std::ptrdiff_t(b.size()), older.Bytes().end(), std::back_inserter(b));
       },
       TffJournalState::Complete},
      {"leftover bytes after the last record", [](std::vector<Byte>& b) { b.resize(b.size() + 100, 0x5A); },
       TffJournalState::Complete},
      {"written before seeds (state 1, records unseeded)",
       [](std::vector<Byte>& b) {
         ffPutDW(b.data(), 4, 1);
         for (size_t at = 8; at < b.size(); at += 276 + 4096) {
           ffPutDW(b.data() + at, 12, ffGetDW(b.data() + at, 12) & ~ffcJournalLastRecord);
           ffPutDW(b.data() + at, ffcJournalCRCOffset, ffJournalRecordCRC(b.data() + at, b.data() + at + 276, 4096, 1));
         }
       },
       TffJournalState::Complete},
      {"other signature", [](std::vector<Byte>& b) { b[0] = 'X'; }, TffJournalState::NotAJournal},
      {"empty: made, then the crash", [](std::vector<Byte>& b) { b.clear(); }, TffJournalState::Incomplete},
      {"start of a header", [](std::vector<Byte>& b) { b.resize(5); }, TffJournalState::Incomplete},
      {"shorter than a header, not one", [](std::vector<Byte>& b) { b.assign(5, 'x'); }, TffJournalState::NotAJournal},
  };
  for (const auto& c : cases) {
    auto bytes = TwoRecords();
    c.damage(bytes);
    std::vector<TffJournalRecord> records;
    EXPECT_EQ(State(bytes, &records), c.want) << c.name;
    if (c.want == TffJournalState::Complete) {
      EXPECT_EQ(records.size(), 2u) << c.name;
    }
  }
}

// A file of three journals, each of one after image of block `n + 1` with
// LSN 10 + n, the second and third following the one before: what reads
// back after each kind of damage, as the blocks of the journals that count.
TEST_F(JournalFileTest, JournalsThatFollowCountWhileEachIsLinkedAndComplete) {
  struct File {
    std::vector<Byte> bytes;
    std::vector<size_t> starts;  // where each journal begins
    std::vector<DWORD> seeds;
  };
  auto make = [] {
    File f;
    DWORD follows = 0;
    for (DWORD n = 0; n < 3; ++n) {
      TffJournalBuilder b(follows);
      std::vector<Byte> image(4096, Byte(0x40 + n));
      ffPutDW(image.data(), ffhdr::LSN, 10 + n);
      b.Add("t.FF2", n + 1, false, image.data(), 4096);
      b.SetComplete(true);
      f.starts.push_back(f.bytes.size());
      f.seeds.push_back(b.Seed());
      f.bytes.insert(f.bytes.end(), b.Bytes().begin(), b.Bytes().end());
      follows = b.Seed();
    }
    return f;
  };
  struct Case {
    const char* name;
    void (*damage)(File&);
    TffJournalState want;
    std::vector<DWORD> blocks;
  };
  const Case cases[] = {
      {"intact", [](File&) {}, TffJournalState::Complete, {1, 2, 3}},
      {"the first marked done takes back all", [](File& f) { ffPutDW(f.bytes.data(), 4, 0); },
       TffJournalState::Incomplete, {}},
      {"the last cut short by a crash", [](File& f) { f.bytes.resize(f.bytes.size() - 100); },
       TffJournalState::Complete, {1, 2}},
      {"the second taken back (state 0): the third goes with it",
       [](File& f) { ffPutDW(f.bytes.data() + f.starts[1], 4, 0); }, TffJournalState::Complete, {1}},
      {"the second linked to another journal (left from an earlier use of the file)",
       [](File& f) { ffPutDW(f.bytes.data() + f.starts[1], 8, f.seeds[1] ^ 0x5A5A); }, TffJournalState::Complete,
       {1}},
      {"a new first journal over the file: the old ones that followed do not count",
       [](File& f) {
         TffJournalBuilder b;
         std::vector<Byte> image(4096, 0x77);
         ffPutDW(image.data(), ffhdr::LSN, 20);
         b.Add("t.FF2", 9, false, image.data(), 4096);
         b.SetComplete(true);
         std::copy(b.Bytes().begin(), b.Bytes().end(), f.bytes.begin());
       },
       TffJournalState::Complete, {9}},
  };
  for (const auto& c : cases) {
    File f = make();
    c.damage(f);
    std::vector<TffJournalRecord> records;
    EXPECT_EQ(State(f.bytes, &records), c.want) << c.name;
    std::vector<DWORD> blocks;
    for (const auto& r : records) blocks.push_back(r.block);
    EXPECT_EQ(blocks, c.want == TffJournalState::Complete ? c.blocks : std::vector<DWORD>{}) << c.name;
  }
}

// A journal file of very many records, read to its record headers only
// (as an open reads one it will not replay), tells of each journal what a
// whole read tells: whether it is complete, how many records it holds, its
// LSN, the files and kinds it writes; and it keeps one record of each file
// and kind, whatever the count: a file of millions of tiny records costs an
// open no more memory than one of a few. Before, every record header was
// kept, some 100 bytes of memory for each 300 bytes of file.
TEST_F(JournalFileTest, AFileOfVeryManyRecordsReadToItsHeadersTellsWhatAWholeReadTells) {
  constexpr int kRecords = 30000;  // a journal's, change records of a few bytes
  std::vector<Byte> bytes;
  DWORD follows = 0;
  for (DWORD n = 0; n < 3; ++n) {
    TffJournalBuilder b(follows, follows, n + 1, 0xC4A1);
    std::vector<Byte> from(4096, 0), to(4096, 0), before(4096, 0x33);
    ffPutDW(to.data(), ffhdr::LSN, 100 + n);
    if (n == 1) b.Add("a.FF2", 7, true, before.data(), 4096);
    for (int i = 0; i < kRecords; ++i) {
      to[200] = Byte(i);
      b.AddChanges(i % 3 == 0 ? "b.IX2" : "a.FF2", DWORD(1 + i % 5), from.data(), to.data(), 4096);
    }
    b.SetComplete(true);
    bytes.insert(bytes.end(), b.Bytes().begin(), b.Bytes().end());
    follows = b.Seed();
  }
  const struct {
    const char* what;
    size_t cut;  // bytes cut off the end
  } cases[] = {{"intact", 0}, {"the last journal cut short", 5000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Byte> file(bytes.begin(), bytes.end() - std::ptrdiff_t(c.cut));
    WriteBytes("1.FF$", file);
    const TffJournalFile whole = ffParseJournalFile(file);
    const TffJournalFileRead read = ffReadJournalFile(ffDefaultFileSystem(), Path("1.FF$"), false);
    ASSERT_EQ(read.outcome, TffJournalFileRead::Read) << read.why;
    const TffJournalFile& headers = read.headers;
    ASSERT_TRUE(headers.headersOnly);
    ASSERT_EQ(headers.journals.size(), whole.journals.size());
    for (size_t j = 0; j < whole.journals.size(); ++j) {
      SCOPED_TRACE("journal " + std::to_string(j));
      const TffJournalEntry& w = whole.journals[j];
      const TffJournalEntry& h = headers.journals[j];
      EXPECT_EQ(h.complete, w.complete);
      EXPECT_EQ(h.number, w.number);
      EXPECT_EQ(h.linkValid, w.linkValid);
      EXPECT_EQ(w.recordCount, w.records.size());
      EXPECT_EQ(h.recordCount, w.recordCount);
      EXPECT_EQ(h.LSN(), w.LSN());
      std::set<std::pair<std::string, bool>> wrote, told;
      for (const TffJournalRecord& r : w.records) wrote.emplace(r.file, r.before);
      for (const TffJournalRecord& r : h.records) told.emplace(r.file, r.before);
      EXPECT_EQ(told, wrote);
      EXPECT_EQ(h.records.size(), wrote.size()) << "record headers kept";
    }
    EXPECT_EQ(whole.journals.back().complete, c.cut == 0);
    EXPECT_EQ(whole.journals.front().recordCount, size_t(kRecords));
  }
}

// Counts the reads of the file "1.FF$" (by its name as the engine opens it)
// and the bytes they bring.
class JournalReadCounter : public TffFileSystemWrapper {
 public:
  JournalReadCounter() : TffFileSystemWrapper(ffDefaultFileSystem()) {}
  DWORD Read(PffFileInfo fi, DWORD n, void* buffer) override {
    const DWORD got = target_.Read(fi, n, buffer);
    if (ExtractFileName(fi->fiName) == std::string("1.") + ffcJournalExt) {
      ++reads;
      bytes += got;
    }
    return got;
  }
  UInt64 reads = 0, bytes = 0;
};

// A journal file of very many tiny records (what another user may leave
// under a journal's name), read to its record headers as an open reads
// one, costs a read for many records, not one each, and no read of a
// sparse tail after its journal; and the walk tells what it told. Before,
// each record cost a read of its header: 3.5 million reads for 1 GiB.
TEST_F(JournalFileTest, AFileOfVeryManyTinyRecordsIsWalkedInLargeReads) {
  constexpr int kRecords = 30000;
  TffJournalBuilder b(0, 0, 1, 0xC4A1);
  std::vector<Byte> from(4096, 0), to(4096, 0);
  ffPutDW(to.data(), ffhdr::LSN, 100);
  for (int i = 0; i < kRecords; ++i) {
    to[200] = Byte(i);
    b.AddChanges("a.FF2", DWORD(1 + i % 5), from.data(), to.data(), 4096);
  }
  b.SetComplete(true);
  const std::vector<Byte> bytes = b.Bytes();
  const struct {
    const char* what;
    size_t cut;          // bytes cut off the end
    UInt64 sparseTail;   // the file grown by a hole to this size (0: not)
  } cases[] = {{"intact", 0, 0}, {"cut short", 5000, 0}, {"a 1 GiB sparse tail after it", 0, UInt64(1) << 30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<Byte> file(bytes.begin(), bytes.end() - std::ptrdiff_t(c.cut));
    WriteBytes("1.FF$", file);
    if (c.sparseTail != 0) {
      ASSERT_EQ(::truncate(Path("1.FF$").c_str(), off_t(c.sparseTail)), 0);
    }
    JournalReadCounter counting;
    const TffJournalFileRead read = ffReadJournalFile(counting, Path("1.FF$"), false);
    ASSERT_EQ(read.outcome, TffJournalFileRead::Read) << read.why;
    ASSERT_FALSE(read.headers.journals.empty());
    const TffJournalEntry& j = read.headers.journals.front();
    EXPECT_EQ(j.complete, c.cut == 0);
    EXPECT_EQ(j.recordCount, c.cut == 0 ? size_t(kRecords) : 0u);
    EXPECT_LT(counting.reads, UInt64(kRecords) / 10) << "reads of the file";
    EXPECT_LT(counting.bytes, file.size() + (UInt64(64) << 10)) << "bytes read of the file";
  }
}

// A journal file the engine may replay whose journals write more files
// than a walk of its headers keeps: read for an open, it is read whole
// past the cap, every journal complete as a whole read finds it. Before,
// the walk ended there, and the journal reached passed for one a crash cut
// short: its acknowledged commit, and every later one in the file, would
// have been removed uncounted.
TEST_F(JournalFileTest, AFileWhoseJournalsWriteMoreFilesThanAWalkKeepsIsReadWhole) {
  const size_t files = ffcMaxHeadersKept + 100;
  std::vector<Byte> bytes;
  DWORD follows = 0;
  for (DWORD n = 0; n < 2; ++n) {
    TffJournalBuilder b(follows, follows, n + 1, 0xC4A1);
    std::vector<Byte> from(4096, 0), to(4096, 0);
    ffPutDW(to.data(), ffhdr::LSN, 100 + n);
    for (size_t i = 0; i < files / 2; ++i) b.AddChanges("t" + std::to_string(i) + ".FF2", 1, from.data(), to.data(), 4096);
    b.SetComplete(true);
    bytes.insert(bytes.end(), b.Bytes().begin(), b.Bytes().end());
    follows = b.Seed();
  }
  WriteBytes("1.FF$", bytes);
  const TffJournalFile whole = ffParseJournalFile(bytes);
  ASSERT_EQ(whole.journals.size(), 2u);
  const TffJournalFileRead read = ffReadJournalFile(ffDefaultFileSystem(), Path("1.FF$"), false);
  ASSERT_EQ(read.outcome, TffJournalFileRead::Read) << read.why;
  ASSERT_EQ(read.headers.journals.size(), 2u);
  for (const TffJournalEntry& e : read.headers.journals) {
    EXPECT_TRUE(e.complete);
    EXPECT_EQ(e.recordCount, files / 2);
  }
}

// ---- Recovery at open --------------------------------------------------------------------

class RecoveryTest : public StorageDir {
 protected:
  // A table of 4 blocks whose block 2 holds `fill` with LSN `lsn`.
  void Table(Byte fill, DWORD lsn) { WriteTable("t.FF2", 4096, 4, fill, lsn); }
  // A complete journal setting block 2 of t.FF2 to `fill` with LSN `lsn`.
  void Journal(const std::string& name, Byte fill, DWORD lsn) {
    TffJournalBuilder b;
    auto before = ReadAll("t.FF2");
    std::vector<Byte> after(4096, fill);
    ffPutDW(after.data(), ffhdr::Signature, ffGetDW(before.data() + 2 * 4096, 0));
    ffPutDW(after.data(), ffhdr::ThisBlock, 2);
    ffPutDW(after.data(), ffhdr::LSN, lsn);
    b.Add(Path("t.FF2"), 2, true, before.data() + 2 * 4096, 4096);
    b.Add(Path("t.FF2"), 2, false, after.data(), 4096);
    b.SetComplete(true);
    WriteBytes(name, b.Bytes());
  }
  Byte Block2() { return ReadAll("t.FF2")[2 * 4096 + 100]; }
};

TEST_F(RecoveryTest, CompleteJournalsReplayOldestFirstAndIncompleteOnesGo) {
  Table(0x11, 3);
  Journal("8.FF$", 0x55, 5);  // named higher, but the older transaction
  Journal("7.FF$", 0x66, 6);
  TffJournalBuilder torn;
  torn.SetComplete(false);
  WriteBytes("9.FF$", torn.Bytes());
  WriteBytes("notes.FF$", std::vector<Byte>(20, 'x'));
  const TffRecoveryReport r = ffRecoverFolder(ffDefaultFileSystem(), dir_);
  EXPECT_EQ(Block2(), 0x66);
  EXPECT_EQ(r.replayed.size(), 2u);
  EXPECT_EQ(r.discarded, std::vector<std::string>{Path("9.FF$")});
  EXPECT_EQ(r.failed, std::vector<std::string>{Path("notes.FF$")});
  EXPECT_FALSE(FileExists(Path("7.FF$")));
  EXPECT_FALSE(FileExists(Path("9.FF$")));
  EXPECT_TRUE(FileExists(Path("notes.FF$")));  // not ours to remove
}

// A journal whose removal never reached the disk must not undo what later
// transactions wrote over its blocks.
TEST_F(RecoveryTest, ALeftoverJournalNeverOverwritesNewerBlocks) {
  Table(0x11, 3);
  Journal("4.FF$", 0x44, 4);
  WriteTable("t.FF2", 4096, 4, 0x77, 12);  // committed later, LSN 12
  ffRecoverFolder(ffDefaultFileSystem(), dir_);
  EXPECT_EQ(Block2(), 0x77);
  EXPECT_FALSE(FileExists(Path("4.FF$")));
  // After the LSNs wrapped, a small LSN is the newer one.
  Table(0x11, 0xFFFFFFF0);
  Journal("4.FF$", 0x44, 3);
  ffRecoverFolder(ffDefaultFileSystem(), dir_);
  EXPECT_EQ(Block2(), 0x44);
}

// Block 2 of t.FF2 as a commit leaves it: `fill` from byte 16 on, bytes
// [100, 300) set to `mark`, LSN `lsn`.
std::vector<Byte> Image(const std::vector<Byte>& table, Byte fill, Byte mark, DWORD lsn) {
  std::vector<Byte> b(table.begin() + 2 * 4096, table.begin() + 3 * 4096);
  std::fill(b.begin() + 16, b.end(), fill);
  std::fill(b.begin() + 100, b.begin() + 300, mark);
  ffPutDW(b.data(), ffhdr::LSN, lsn);
  return b;
}

// Sealed journals hold block 2 whole (LSN 5), then as changes (LSN 6 and 7).
// A power loss can leave the block with any of its images, or with the
// front of a later one over older bytes: its LSN then says nothing about the
// rest, and the chain of records from the whole image puts it right. A chain
// whose start is gone (the journals of a checkpoint whose mark of done was
// lost for some) is laid over the block on disk, and never over a newer one.
TEST_F(RecoveryTest, ChainsOfChangeRecordsRebuildTheBlockWhateverTheDiskHolds) {
  Table(0x11, 3);
  const auto table = ReadAll("t.FF2");
  const auto v5 = Image(table, 0x55, 0x55, 5), v6 = Image(table, 0x55, 0x66, 6), v7 = Image(table, 0x77, 0x66, 7);
  auto journal = [&](const std::string& name, const std::vector<Byte>* from, const std::vector<Byte>& to) {
    TffJournalBuilder b;
    if (from) b.AddChanges(Path("t.FF2"), 2, from->data(), to.data(), 4096);
    else b.Add(Path("t.FF2"), 2, false, to.data(), 4096);
    b.SetComplete(true);
    WriteBytes(name, b.Bytes());
  };
  auto diskWith = [&](const std::vector<Byte>& front, size_t cut, const std::vector<Byte>& rest) {
    auto bytes = table;
    std::copy(rest.begin(), rest.end(), bytes.begin() + 2 * 4096);
    std::copy(front.begin(), front.begin() + std::ptrdiff_t(cut), bytes.begin() + 2 * 4096);
    WriteBytes("t.FF2", bytes);
  };
  auto block2 = [&] {
    const auto bytes = ReadAll("t.FF2");
    return std::vector<Byte>(bytes.begin() + 2 * 4096, bytes.begin() + 3 * 4096);
  };
  const std::vector<Byte> old(table.begin() + 2 * 4096, table.begin() + 3 * 4096);
  const struct {
    const char* what;
    const std::vector<Byte>& front;
    size_t cut;
    const std::vector<Byte>& rest;
  } disks[] = {
      {"the old block", old, 0, old},
      {"the whole image", v5, 4096, v5},
      {"the first change", v6, 4096, v6},
      {"the last change", v7, 4096, v7},
      {"the last change's front over the old block", v7, 512, old},
      {"the last change's front over the whole image", v7, 512, v5},
      {"the first change's front over the old block", v6, 512, old},
  };
  for (const auto& d : disks) {
    SCOPED_TRACE(d.what);
    diskWith(d.front, d.cut, d.rest);
    journal("15.FF$", nullptr, v5);
    journal("16.FF$", &v5, v6);
    journal("17.FF$", &v6, v7);
    const TffRecoveryReport r = ffRecoverFolder(ffDefaultFileSystem(), dir_);
    EXPECT_EQ(r.replayed.size(), 3u);
    EXPECT_EQ(block2(), v7);
  }
  // Only the last change is left, over the block it was made from: laid
  // over it; over a newer block: skipped.
  diskWith(v6, 4096, v6);
  journal("17.FF$", &v6, v7);
  ffRecoverFolder(ffDefaultFileSystem(), dir_);
  EXPECT_EQ(block2(), v7);
  const auto v9 = Image(table, 0x99, 0x99, 9);
  diskWith(v9, 4096, v9);
  journal("15.FF$", nullptr, v5);
  journal("17.FF$", &v6, v7);
  ffRecoverFolder(ffDefaultFileSystem(), dir_);
  EXPECT_EQ(block2(), v9);
  // A whole chain older than the block on disk is skipped too.
  journal("15.FF$", nullptr, v5);
  journal("16.FF$", &v5, v6);
  ffRecoverFolder(ffDefaultFileSystem(), dir_);
  EXPECT_EQ(block2(), v9);
}

// A commit that wrote its new blocks before its journal and then died
// leaves them past the header's used blocks with its LSN; the next run may
// hand out that LSN again, lower, and its journal must still land there.
TEST_F(RecoveryTest, BlocksPastTheUsedOnesTakeTheJournalWhateverTheirLSN) {
  Table(0x11, 3);
  auto bytes = ReadAll("t.FF2");
  // The journal's header counts the block, as the commit's does.
  std::vector<Byte> header(bytes.begin(), bytes.begin() + 4096);
  ffPutDW(header.data(), ffhdr::LSN, 5);
  ffPutDW(bytes.data(), ffhdr::UsedBlocks, 2);
  ffPutDW(bytes.data() + 2 * 4096, ffhdr::LSN, 100);
  WriteBytes("t.FF2", bytes);
  Journal("5.FF$", 0x55, 5);
  {
    TffJournalBuilder b;
    b.Add(Path("t.FF2"), 0, false, header.data(), 4096);
    b.SetComplete(true);
    WriteBytes("6.FF$", b.Bytes());
  }
  ffRecoverFolder(ffDefaultFileSystem(), dir_);
  EXPECT_EQ(Block2(), 0x55);
}

// A chain set aside and put back resumes past the folder's checkpoint
// mark: its first image of the table's header is a change record (the
// whole one was in a journal the open that set it aside replayed and
// removed), and its commit added block 3 to the file without an image of
// it. Where an open cut that block off while the chain was out of the
// folder, the put-back is refused, naming the table, the block and the
// journal, and no byte changes; with the block there, the chain is
// replayed. Before, a chain whose header images were change records said
// nothing of how it grew the file: it was replayed over the cut file and
// the table counted a block that was not there.
TEST_F(RecoveryTest, AChainResumedPastTheMarkFindsTheBlocksItAddedOrIsRefused) {
  constexpr DWORD kChain = 0x1234, kMarkId = 0x5678;
  for (const bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "the added block cut off" : "the added block kept");
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) std::filesystem::remove_all(entry.path());
    WriteTable("t.FF2", 4096, 3, 0x11, 5);
    std::vector<Byte> table = ReadAll("t.FF2");
    const std::vector<Byte> head(table.begin(), table.begin() + 4096);
    std::vector<Byte> grown = head;
    ffPutDW(grown.data(), ffhdr::UsedBlocks, 4);
    ffPutDW(grown.data(), ffhdr::LSN, 6);
    if (!cut) {
      std::vector<Byte> added(4096, 0x33);
      ffPutDW(added.data(), ffhdr::Signature, ffGetDW(table.data() + 4096, ffhdr::Signature));
      ffPutDW(added.data(), ffhdr::NextBlock, 0xFFFFFFFF);
      ffPutDW(added.data(), ffhdr::ThisBlock, 3);
      ffPutDW(added.data(), ffhdr::LSN, 6);
      table.insert(table.end(), added.begin(), added.end());
      WriteBytes("t.FF2", table);
    }
    TffJournalBuilder b(0, 0xABCD, 7, kChain);
    b.AddChanges("t.FF2", 0, head.data(), grown.data(), 4096);
    b.SetComplete(true);
    WriteBytes("7.FF$", b.Bytes());
    // The mark of the open that set the chain aside: its journal 6 is in
    // the tables.
    std::vector<Byte> cfg(size_t(ffcCheckpointMarkAt), 0);
    const std::vector<Byte> mark = ffChainMarkBytes(TffCheckpointMark{6, true, kMarkId, kChain});
    cfg.insert(cfg.end(), mark.begin(), mark.end());
    WriteBytes(ffcTransConfigName, cfg);
    const std::vector<Byte> before = ReadAll("t.FF2");

    const TffRecoveryReport r = ffRecoverFolder(ffDefaultFileSystem(), dir_);
    if (cut) {
      EXPECT_EQ(r.refused, Path("t.FF2")) << r.error;
      EXPECT_NE(r.error.find("but not block 3"), std::string::npos) << r.error;
      EXPECT_NE(r.error.find(Path("7.FF$")), std::string::npos) << r.error;
      EXPECT_EQ(ReadAll("t.FF2"), before);
      EXPECT_TRUE(FileExists(Path("7.FF$")));
    } else {
      EXPECT_TRUE(r.refused.empty()) << r.error;
      EXPECT_EQ(r.lostCommits, 0);
      EXPECT_EQ(r.replayed, std::vector<std::string>{Path("7.FF$")});
      EXPECT_EQ(ffGetDW(ReadAll("t.FF2").data(), ffhdr::UsedBlocks), 4u);
    }
  }
}

// Transactions of several users start in one order and commit in another:
// one started first may commit last, over blocks that one started after it
// committed, with a checkpoint between that put those on disk. Its images
// are the newer ones, and a recovery after a kill must lay them over the
// disk's, not keep the disk's as newer.
TEST_F(RecoveryTest, ATransactionCommittingAfterALaterStartedOneSurvivesAKill) {
  CreateModelTable(dir_);
  TableModel m;
  {
    ModelEngine e(dir_, &faulty_);
    // Every commit starts with a checkpoint of the sealed journals before.
    e.tm->SetMaxSealedJournalsForTests(1);
    TffTransaction first(*e.tm, 1, false);
    TffTransaction second(*e.tm, 2, false);
    e.ti.tirTrans = second.get();
    m[10] = ModelPage(10, 0, 300);
    e.Insert(10, m[10]);
    second.Commit();
    e.CommitBLOBs();
    e.ti.tirTrans = first.get();
    m[11] = ModelPage(11, 0, 300);
    e.Insert(11, m[11]);
    first.Commit();
    e.CommitBLOBs();
    e.ti.tirTrans = nullptr;
    // Killed: nothing more reaches the files.
    faulty_.writes = 0;
    faulty_.failAt = 0;
    faulty_.mode = FaultyFileLayer::Crash;
  }
  faulty_.Reset();
  ModelEngine after(dir_, nullptr);
  EXPECT_EQ(after.Contents(), m);
}

TEST_F(RecoveryTest, AReplayThatFailsKeepsTheJournalAndTheFolderShut) {
  Table(0x11, 3);
  Journal("5.FF$", 0x55, 5);
  TffBufferManager bm(dir_, 1, &faulty_);
  faulty_.mode = FaultyFileLayer::Fail;
  faulty_.failAt = 0;
  Integer code = 0;
  try {
    TffSrTransactionMgr tm(&bm, false, dir_, nullptr);
  } catch (const EffException& e) {
    code = e.ErrorCode();
  }
  EXPECT_EQ(code, fferrOpenFailed);
  EXPECT_TRUE(FileExists(Path("5.FF$")));
  faulty_.Reset();
  TffSrTransactionMgr tm(&bm, false, dir_, nullptr);  // the disk works again
  EXPECT_EQ(Block2(), 0x55);
  EXPECT_FALSE(FileExists(Path("5.FF$")));
}

// A replay the disk refuses (full, read-only, failing) refuses the folder
// with the system's error it met, by which whoever opened the folder tells
// the cause; the journal stays for the next open.
TEST_F(RecoveryTest, AReplayTheDiskRefusesIsRefusedWithTheSystemsError) {
  class RefusesTheTable : public TffFileSystemWrapper {
   public:
    RefusesTheTable() : TffFileSystemWrapper(ffDefaultFileSystem()) {}
    DWORD Write(PffFileInfo fi, DWORD n, const void* buf) override {
      if (ExtractFileName(fi->fiName) == "t.FF2") {
        if (error == ENOSPC) throw EffDiskFull(ExtractFileDir(fi->fiName));
        if (error == EROFS) throw EffReadOnlyFileSystem(fi->fiName);
        throw EffFileError(fferrWriteFailed, {fi->fiName, error, "Input/output error"}, error);
      }
      return TffFileSystemWrapper::Write(fi, n, buf);
    }
    int error = 0;
  } fs;
  for (const int error : {ENOSPC, EROFS, EIO}) {
    SCOPED_TRACE(error);
    Table(0x11, 3);
    Journal("5.FF$", 0x55, 5);
    fs.error = error;
    TffBufferManager bm(dir_, 1, &fs);
    int met = -1;
    try {
      TffSrTransactionMgr tm(&bm, false, dir_, nullptr);
      ADD_FAILURE() << "the folder opened";
    } catch (const EffRecoveryRefused& e) {
      met = e.OSError();
    }
    EXPECT_EQ(met, error);
    EXPECT_TRUE(FileExists(Path("5.FF$")));
  }
}

TEST_F(RecoveryTest, AJournalOfATableDeletedSinceGoesWithoutComplaint) {
  Table(0x11, 3);
  Journal("5.FF$", 0x55, 5);
  DeleteFile(Path("t.FF2"));
  const TffRecoveryReport r = ffRecoverFolder(ffDefaultFileSystem(), dir_);
  EXPECT_TRUE(r.unreplayed.empty());
  EXPECT_FALSE(FileExists(Path("5.FF$")));
  EXPECT_FALSE(FileExists(Path("t.FF2")));
}

// Journals of older builds name their tables by full path. In the folder
// they were written in (by any spelling of it) they recover as they always
// did; in a folder moved since, nothing is written anywhere, the journal
// stays and the folder is refused with the journal's name, since the table
// it names may be another folder's.
TEST_F(RecoveryTest, AJournalOfAnOlderBuildRecoversOnlyInTheFolderItNames) {
  Table(0x11, 3);
  Journal("5.FF$", 0x55, 5);  // t.FF2 by its full path
  const std::string link = dir_ + ".link", moved = dir_ + ".moved";
  ASSERT_EQ(system(("rm -rf '" + link + "' '" + moved + "' && cp -a '" + dir_ + "' '" + moved + "' && ln -s '" +
                    dir_ + "' '" + link + "'")
                       .c_str()),
            0);
  std::remove(Path("t.FF2").c_str());
  const TffRecoveryReport r = ffRecoverFolder(ffDefaultFileSystem(), moved);
  EXPECT_EQ(r.refused, moved + "/5.FF$");
  EXPECT_NE(r.error.find(Path("t.FF2")), std::string::npos) << r.error;
  EXPECT_TRUE(FileExists(moved + "/5.FF$"));
  EXPECT_FALSE(FileExists(Path("t.FF2"))) << "written outside the folder recovered";
  // The folder itself, through a link to it: recovered.
  ASSERT_EQ(system(("rm -rf '" + dir_ + "' && cp -a '" + moved + "' '" + dir_ + "'").c_str()), 0);
  const TffRecoveryReport here = ffRecoverFolder(ffDefaultFileSystem(), link);
  EXPECT_TRUE(here.refused.empty()) << here.error;
  EXPECT_EQ(Block2(), 0x55);
  EXPECT_FALSE(FileExists(Path("5.FF$")));
  ASSERT_EQ(system(("rm -rf '" + link + "' '" + moved + "'").c_str()), 0);
}

// A journal from before seeds (state 1: its records unseeded, none marked
// last) is replayed at the folder's open like any journal of an older
// build, and removed. Before, its walk to the record headers read as one
// with images, and the open wrote empty images over its table.
TEST_F(RecoveryTest, AJournalFromBeforeSeedsIsReplayedAtTheOpen) {
  Table(0x11, 3);
  auto table = ReadAll("t.FF2");
  std::vector<Byte> after(table.begin() + 2 * 4096, table.begin() + 3 * 4096);
  std::fill(after.begin() + 16, after.end(), Byte(0x77));
  ffPutDW(after.data(), ffhdr::LSN, 5);
  std::vector<Byte> j(size_t(ffcJournalHeader + ffcJournalRecordHeader), 0);
  ffPutDW(j.data(), 0, ffc_SigJournalHeader);
  ffPutDW(j.data(), 4, 1);
  Byte* h = j.data() + ffcJournalHeader;
  ffPutDW(h, 0, ffc_SigJournalRecord);
  ffPutDW(h, 4, 2);
  ffPutDW(h, 8, 4096);
  ffPutDW(h, 12, 0);  // an after image
  const std::string path = Path("t.FF2");
  std::copy(path.begin(), path.end(), h + 16);
  ffPutDW(h, ffcJournalCRCOffset, ffJournalRecordCRC(h, after.data(), 4096, 1));
  j.insert(j.end(), after.begin(), after.end());
  WriteBytes("5.FF$", j);
  const TffRecoveryReport r = ffRecoverFolder(ffDefaultFileSystem(), dir_);
  EXPECT_TRUE(r.refused.empty()) << r.error;
  EXPECT_TRUE(r.unreplayed.empty()) << r.error;
  EXPECT_EQ(Block2(), 0x77);
  EXPECT_FALSE(FileExists(Path("5.FF$")));
}

TEST_F(RecoveryTest, NextLSNIsAboveEveryLSNOnDiskWhateverTheConfigurationSays) {
  Table(0x11, 50);
  std::vector<Byte> cfg(12, 0);
  ffPutDW(cfg.data(), 0, 7);  // saved before a crash, long ago
  WriteBytes("FFSTRAN.CFG", cfg);
  TffBufferManager bm(dir_, 1);
  TffSrTransactionMgr tm(&bm, false, dir_, nullptr);
  EXPECT_EQ(tm.NextLSN(), 51u);
}

TEST_F(RecoveryTest, JournalNamesAvoidALeftoverOfAnEarlierRun) {
  Table(0x11, 3);
  TffBufferManager bm(dir_, 1);
  TffSrTransactionMgr tm(&bm, false, dir_, nullptr);
  // What the next transaction would be called, taken by a file recovery
  // could not process.
  TffSrTransaction* probe = nullptr;
  tm.StartTransaction(1, false, probe, false, false);
  const DWORD next = probe->TransactionID() + 1;
  bool still;
  tm.Rollback(probe->TransactionID(), still);
  WriteBytes(IntToStr(Int64(next)) + ".FF$", std::vector<Byte>(20, 'x'));
  TffTransaction t(tm, 1, true);
  ASSERT_EQ(t.get()->TransactionID(), next);
  ASSERT_TRUE(t.get()->trJournalFile);
  EXPECT_NE(t.get()->trJournalFile->fiName, Path(IntToStr(Int64(next)) + ".FF$"));
  EXPECT_EQ(ReadAll(IntToStr(Int64(next)) + ".FF$"), std::vector<Byte>(20, 'x'));
}

// ---- The folder's chain of journals -------------------------------------------------

// A process commits again and again, each commit rewriting a 12 KB page, and
// dies: the journals since its last checkpoint fill several files. Whatever
// single journal is damaged or lost, the next open gives back exactly the
// commits before it, sets the files of the later ones aside and counts them.
class JournalChainTest : public StorageDir {
 protected:
  static constexpr int kCommits = 70;
  // One journal of the chain as found on disk.
  struct Found {
    std::string file;  // name in the folder
    size_t recordsAt;
    DWORD number;
  };

  // Runs the commits and dies. states_[i] is the table after i commits;
  // with `checkpointAt`, the folder checkpoints after that many, and the
  // journal files as they were just before are kept in `before`.
  // With `nextLSN`, the folder's LSNs start there.
  void Run(int checkpointAt = -1, std::map<std::string, std::vector<Byte>>* before = nullptr, int commits = kCommits,
           DWORD nextLSN = 0) {
    if (nextLSN) {
      // Before the table is made, so that its blocks carry LSNs of the run.
      std::vector<Byte> cfg(12, 0);
      ffPutDW(cfg.data(), 0, nextLSN);
      WriteBytes("FFSTRAN.CFG", cfg);
    }
    CreateModelTable(dir_);
    RunOn(checkpointAt, before, commits, nextLSN);
  }
  // Puts the folder back as `saved` holds it and opens it, killed at its
  // file operation `at` (with `powerLoss`, losing what was not flushed);
  // the file layer is whole again for the next open.
  // The fixture's folder with its first journal file moved out, so that the
  // files after it wait past a break; copied as it is to `saved`.
  void PastABreakKeptAs(const std::string& saved) {
    Fresh();
    Run();
    const std::vector<std::string> files = ChainFiles();
    ASSERT_GE(files.size(), 3u) << "the fixture leaves too few journal files";
    ASSERT_EQ(std::rename(Path(files.front()).c_str(), (dir_ + ".out").c_str()), 0);
    ASSERT_EQ(system(("rm -rf '" + saved + "' && cp -a '" + dir_ + "' '" + saved + "'").c_str()), 0);
  }
  // The folder `saved` opened whole on a copy: the loss it tells, and the
  // operation just after its mark (renamed into place) that follows the last
  // file it set aside, before it answered (0 when there is none).
  size_t JustAfterTheMark(const std::string& saved, Integer& lost) {
    EXPECT_EQ(system(("rm -rf '" + dir_ + "' && cp -a '" + saved + "' '" + dir_ + "'").c_str()), 0);
    faulty_.Reset();
    faulty_.allOps = true;
    size_t answered = 0;
    {
      ModelEngine e(dir_, &faulty_);
      answered = faulty_.opLog.size();
      lost = e.tm->Recovery().lostCommits;
    }
    const std::vector<std::string> ops(faulty_.opLog.begin(), faulty_.opLog.begin() + std::ptrdiff_t(answered));
    faulty_.Reset();
    size_t lastMove = 0;
    for (size_t i = 0; i < ops.size(); ++i) {
      if (ops[i].rfind("rename ", 0) == 0 && ops[i].find(".FF$") != std::string::npos) lastMove = i;
    }
    // The mark is in place once its new file is renamed over FFSTRAN.CFG.
    const auto mark =
        std::find(ops.begin() + std::ptrdiff_t(lastMove), ops.end(), "rename over " + Path(ffcTransConfigNewName));
    return mark == ops.end() ? 0 : size_t(mark - ops.begin()) + 1;
  }
  // The files a recovery reports set aside, past a break or another user's,
  // by their names in the folder.
  static std::set<std::string> SetAsideIn(const TffRecoveryReport& r) {
    std::set<std::string> names;
    for (const std::string& a : r.keptAside) names.insert(ExtractFileName(a));
    for (const TffForeignFile& f : r.foreign) {
      // Another user's FFSTRAN.CFG holds no commits: only the first open sees it.
      if (!f.aside.empty() && ExtractFileName(f.file) != ffcTransConfigName) names.insert(ExtractFileName(f.aside));
    }
    return names;
  }
  // The chain run with its middle file moved out to `out` and the folder
  // copied so to `saved`, then opened once to its answer, which tells a
  // loss: `answered` is the count of its file operations in faulty_.opLog.
  void MiddleFileOutAndOpened(std::string& middle, std::string& out, std::string& saved, size_t& answered) {
    Fresh();
    Run();
    const std::vector<std::string> files = ChainFiles();
    ASSERT_GE(files.size(), 4u) << "the fixture leaves too few journal files";
    middle = files[files.size() / 2];
    out = Outside(middle);
    ASSERT_EQ(std::rename(Path(middle).c_str(), out.c_str()), 0);
    saved = Outside("healed");
    ASSERT_EQ(system(("rm -rf '" + saved + "' && cp -a '" + dir_ + "' '" + saved + "'").c_str()), 0);
    faulty_.Reset();
    faulty_.allOps = true;
    ModelEngine e(dir_, &faulty_);
    answered = faulty_.opLog.size();
    ASSERT_GT(e.tm->Recovery().lostCommits, 0);
  }
  // The folder past a break, its open killed just after it flushed the
  // mark that records the files it set aside (`lost` commits told).
  void KilledJustAfterTheMark(Integer& lost) {
    const std::string saved = dir_ + ".answered";
    ASSERT_NO_FATAL_FAILURE(PastABreakKeptAs(saved));
    const size_t at = JustAfterTheMark(saved, lost);
    ASSERT_GT(lost, 0);
    ASSERT_GT(at, 0u) << "no mark flushed after the files set aside";
    ASSERT_NO_FATAL_FAILURE(OpenKilledAt(saved, at, false));
  }
  // The folder as it is opened, killed (or its power lost) just after each
  // of its open's renames over FFSTRAN.CFG (its mark among them), syncs and
  // removals of files `removed` takes: the next open serves every commit of
  // the run and tells no loss, setting nothing aside.
  void ExpectNoLossFromAKillAfterTheMark(const std::function<bool(const std::string&)>& removed) {
    const std::string saved = dir_ + ".killed";
    ASSERT_EQ(system(("rm -rf '" + saved + "' && cp -a '" + dir_ + "' '" + saved + "'").c_str()), 0);
    faulty_.Reset();
    faulty_.allOps = true;
    {
      ModelEngine e(dir_, &faulty_);
      ASSERT_EQ(e.tm->Recovery().lostCommits, 0) << "the open loses commits without a kill";
    }
    const std::vector<std::string> ops = faulty_.opLog;
    faulty_.Reset();
    std::vector<size_t> points;
    for (size_t i = 0; i < ops.size(); ++i) {
      if (ops[i].rfind("rename over ", 0) == 0 || ops[i].rfind("sync ", 0) == 0 ||
          (ops[i].rfind("delete ", 0) == 0 && removed(ExtractFileName(ops[i].substr(7))))) {
        points.push_back(i + 1);
      }
    }
    // Every file `removed` takes goes, each a point of its own.
    ASSERT_TRUE(std::any_of(points.begin(), points.end(), [&](size_t i) { return ops[i - 1].rfind("delete ", 0) == 0; }))
        << "the open removes none of the files the test is about";
    for (bool powerLoss : {false, true}) {
      for (size_t at : points) {
        SCOPED_TRACE(std::string(powerLoss ? "power loss" : "killed") + " after operation " + ops[at - 1]);
        ASSERT_NO_FATAL_FAILURE(OpenKilledAt(saved, at, powerLoss));
        ModelEngine e(dir_, &faulty_);
        EXPECT_EQ(e.tm->Recovery().lostCommits, 0);
        EXPECT_TRUE(e.tm->Recovery().keptAside.empty());
        EXPECT_TRUE(e.Contents() == states_.back()) << "not the table after every commit";
        if (HasFailure()) return;
      }
    }
  }
  void OpenKilledAt(const std::string& saved, size_t at, bool powerLoss) {
    ASSERT_EQ(system(("rm -rf '" + dir_ + "' && cp -a '" + saved + "' '" + dir_ + "'").c_str()), 0);
    faulty_.Reset();
    faulty_.allOps = true;
    faulty_.mode = FaultyFileLayer::Crash;
    faulty_.loseUnflushed = powerLoss;
    faulty_.failAt = int(at);
    try {
      ModelEngine killed(dir_, &faulty_);
    } catch (const std::exception&) {
      // What the kill left is the next open's to judge.
    }
    faulty_.Reset();
  }
  // The words an open of the folder is refused with while `stuck` cannot
  // be removed, as the file layer stands; a failure where it goes on.
  std::string OpenRefusedBeside(const std::string& stuck) {
    try {
      ModelEngine e(dir_, &faulty_);
      ADD_FAILURE() << "the open went on beside " << stuck;
    } catch (const Exception& e) {
      return e.Message();
    }
    return {};
  }
  // Opens the folder while the engine's user cannot remove the file
  // `stuck`: the open is refused with words that name the file and say
  // what to do; answers those words. The file layer is whole again after.
  std::string RefusedBeside(const std::string& stuck) {
    faulty_.Reset();
    faulty_.undeletable = {stuck};
    const std::string said = OpenRefusedBeside(stuck);
    faulty_.Reset();
    EXPECT_NE(said.find(stuck + " ("), std::string::npos) << said;
    EXPECT_NE(said.find("permission to remove it"), std::string::npos) << "no words say what to do: " << said;
    EXPECT_NE(said.find("open the folder again"), std::string::npos) << said;
    return said;
  }
  // Opens the folder and saves once: the save's journal takes an LSN past
  // `lsn` and, with `number`, a journal number past that.
  void ExpectNextSavePast(DWORD lsn, std::optional<DWORD> number, const std::string& what) {
    ModelEngine e(dir_, &faulty_);
    TffTransaction t(*e.tm, 1, false);
    e.ti.tirTrans = t.get();
    e.Insert(900, "after");
    t.Commit();
    e.ti.tirTrans = nullptr;
    bool seen = false;
    for (const std::string& name : JournalNames()) {
      for (const TffJournalEntry& j : ffParseJournalFile(RawFileBytes<std::vector<Byte>>(Path(name))).journals) {
        if (!j.complete) continue;
        seen = true;
        EXPECT_GT(j.LSN(), lsn) << what;
        if (!number) continue;
        EXPECT_TRUE(j.linkValid) << what;
        EXPECT_GT(j.number, *number) << what;
      }
    }
    EXPECT_TRUE(seen) << what;
  }
  // Run on the table the folder holds.
  void RunOn(int checkpointAt = -1, std::map<std::string, std::vector<Byte>>* before = nullptr,
             int commits = kCommits, DWORD nextLSN = 0) {
    ModelEngine e(dir_, &faulty_);
    if (nextLSN) {
      EXPECT_GT(e.tm->NextLSN(), nextLSN);
    }
    TableModel m;
    states_.assign(1, m);
    for (int i = 1; i <= commits; ++i) {
      if (i - 1 == checkpointAt) {
        if (before) {
          // Raw: the engine holds its journals open exclusively.
          for (const auto& name : JournalNames()) {
            (*before)[name] = RawFileBytes<std::vector<Byte>>(Path(name));
          }
        }
        e.bm->SyncFile(e.data.get());
      }
      TffTransaction t(*e.tm, 1, false);
      e.ti.tirTrans = t.get();
      const DWORD key = DWORD(i % 3 + 1);
      m[key] = ModelPage(key, i, 12000);
      if (i <= 3) e.Insert(key, m[key]);
      else e.Update(key, m[key]);
      t.Commit();
      e.CommitBLOBs();
      e.ti.tirTrans = nullptr;
      states_.push_back(m);
    }
    // The process dies: nothing more reaches the disk.
    faulty_.allOps = true;
    faulty_.mode = FaultyFileLayer::Crash;
    faulty_.failAt = faulty_.ops;
  }
  std::vector<std::string> JournalNames() {
    std::vector<std::string> names;
    TSearchRec sr;
    if (FindFirst(dir_ + "/*.FF$", 0, sr) == 0) {
      do names.push_back(sr.Name);
      while (FindNext(sr) == 0);
      FindClose(sr);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // The chain's journals, oldest first.
  std::vector<Found> Chain() {
    std::vector<Found> chain;
    for (const auto& name : JournalNames()) {
      const TffJournalFile f = ffParseJournalFile(ReadAll(name));
      for (const auto& j : f.journals) {
        if (j.complete) chain.push_back({name, j.recordsAt, j.number});
      }
    }
    std::sort(chain.begin(), chain.end(), [](const Found& a, const Found& b) { return a.number < b.number; });
    return chain;
  }
  // The files of the chain, in its order.
  std::vector<std::string> ChainFiles() {
    std::vector<std::string> files;
    for (const Found& f : Chain()) {
      if (files.empty() || files.back() != f.file) files.push_back(f.file);
    }
    return files;
  }
  // Opens the folder from a copy of the dead process's files, damaged by
  // `damage`; checks the table and the count of commits not recovered.
  // `opened`, when given, checks further what the open after the damage made.
  void Expect(const std::function<void()>& damage, size_t commits, Integer lost, const std::string& what,
              const std::function<void(ModelEngine&)>& opened = {}) {
    SCOPED_TRACE(what);
    const std::string saved = dir_ + ".saved";
    ASSERT_EQ(system(("rm -rf '" + saved + "' && cp -a '" + dir_ + "' '" + saved + "'").c_str()), 0);
    damage();
    faulty_.Reset();
    {
      ModelEngine e(dir_, &faulty_);
      EXPECT_EQ(e.tm->Recovery().lostCommits, lost);
      EXPECT_EQ(e.tm->Recovery().keptAside.empty(), lost == 0);
      EXPECT_TRUE(e.Contents() == states_[commits]) << "not the table after " << commits << " commits";
      EXPECT_TRUE(JournalNames().empty());
      if (opened) opened(e);
      // The table takes further commits, and keeps them.
      TffTransaction t(*e.tm, 1, false);
      e.ti.tirTrans = t.get();
      e.Insert(500, "more");
      t.Commit();
      e.ti.tirTrans = nullptr;
    }
    {
      ModelEngine again(dir_, &faulty_);
      EXPECT_EQ(again.tm->Recovery().lostCommits, 0);
      EXPECT_EQ(again.Contents().count(500), 1u);
    }
    ASSERT_EQ(system(("rm -rf '" + dir_ + "' && mv '" + saved + "' '" + dir_ + "'").c_str()), 0);
  }
  void Flip(const std::string& name, size_t at) {
    auto bytes = ReadAll(name);
    bytes[at] ^= 0x10;
    WriteBytes(name, bytes);
  }
  void Fresh() {
    ClearFolder();
    faulty_.Reset();
  }
  std::vector<TableModel> states_;
};

TEST_F(JournalChainTest, RecoveryStopsAtTheFirstDamagedOrMissingJournal) {
  Run();
  const std::vector<Found> chain = Chain();
  std::vector<std::string> files;
  for (const Found& f : chain) {
    if (files.empty() || files.back() != f.file) files.push_back(f.file);
  }
  ASSERT_GE(files.size(), 3u) << "the journals of the run fit in fewer files than the test needs";
  const size_t first = size_t(kCommits) - chain.size();  // commits before the chain
  for (size_t k = 0; k < chain.size(); ++k) {
    // A byte of its first record's image: a journal damaged since it was
    // written. The newest one damaged reads as the commit a crash cut short.
    const Integer lost = k + 1 == chain.size() ? 0 : Integer(chain.size() - k);
    Expect([&] { Flip(chain[k].file, chain[k].recordsAt + ffcJournalRecordHeader + 40); }, first + k, lost,
           "damaged journal " + std::to_string(k) + " of " + std::to_string(chain.size()) + " in " + chain[k].file);
  }
  for (size_t i = 1; i + 1 < files.size(); ++i) {
    const size_t k = size_t(std::find_if(chain.begin(), chain.end(), [&](const Found& f) { return f.file == files[i]; }) -
                            chain.begin());
    Expect([&] { DeleteFile(Path(files[i])); }, first + k, Integer(chain.size() - k), "lost file " + files[i]);
  }
  // The link of a file's first journal damaged, and a following journal
  // that names another journal than the one before it.
  const auto second = std::find_if(chain.begin(), chain.end(), [&](const Found& f) { return f.file == files[1]; });
  const size_t k2 = size_t(second - chain.begin());
  Expect([&] { Flip(files[1], ffcJournalHeader + 4); }, first + k2, Integer(chain.size() - k2),
         "damaged link of " + files[1]);
  ASSERT_EQ(chain[1].file, chain[0].file) << "the first file holds one journal";
  Expect([&] { Flip(chain[1].file, chain[1].recordsAt - ffcJournalFollowingHeader + 8); }, first + 1,
         Integer(chain.size() - 1), "a follower naming another journal");
}

// The newest journal of the chain damaged, or the chain's last file lost,
// where the journal of the commit a crash cut short follows it: that
// journal, cut short, begins a file of its own, which a commit starts only
// once every journal before it is flushed (rule 16a of the commit
// protocol), so the journals it follows were complete and their commits
// are lost, counted and set aside as any past a break. Before, the open
// took the damaged or missing journal for the commit cut short: dropped, 0
// counted. Where the cut-short journal follows the damaged one in its file,
// the two may have shared the flush the crash cut short: nothing tells
// whether the damaged one was ever acknowledged, and it is not counted.
TEST_F(JournalChainTest, ACompleteJournalLostBeforeTheCommitACrashCutShortIsCounted) {
  Run();
  const std::vector<Found> chain = Chain();
  const std::vector<std::string> files = ChainFiles();
  ASSERT_GE(files.size(), 3u) << "the journals of the run fit in fewer files than the test needs";
  const size_t first = size_t(kCommits) - chain.size();  // commits before the chain
  const Found& newest = chain.back();
  const TffJournalFile last = ffParseJournalFile(ReadAll(newest.file));
  const auto at = std::find_if(last.journals.begin(), last.journals.end(),
                               [&](const TffJournalEntry& e) { return e.number == newest.number; });
  ASSERT_TRUE(at != last.journals.end() && at + 1 == last.journals.end()) << "not the last journal of its file";
  const TffJournalEntry& e = *at;
  ASSERT_TRUE(e.chained && !e.records.empty());
  // The journal of the commit after `e`, in a file of its own or following
  // `e` in its file, cut short in its image as a crash during its flush
  // leaves it.
  auto cutShort = [&](bool ownFile) {
    TffJournalBuilder b(ownFile ? 0 : e.seed, e.seed, e.number + 1, ownFile ? e.chain : 0);
    std::vector<Byte> image(4096, 0);
    ffPutDW(image.data(), 12, e.LSN() + 1);
    b.Add(e.records.front().file, 1, false, image.data(), DWORD(image.size()));
    b.SetComplete(true);
    std::vector<Byte> bytes = b.Bytes();
    bytes.resize(bytes.size() - 1000);
    return bytes;
  };
  const size_t lastFileAt = size_t(
      std::find_if(chain.begin(), chain.end(), [&](const Found& f) { return f.file == files.back(); }) - chain.begin());
  const std::string inFlight = "999999." + std::string(ffcJournalExt);
  Expect([&] {
    Flip(newest.file, newest.recordsAt + ffcJournalRecordHeader + 40);
    WriteBytes(inFlight, cutShort(true));
  }, first + chain.size() - 1, 1, "the newest journal damaged, the commit cut short in a file of its own");
  Expect([&] {
    DeleteFile(Path(files.back()));
    WriteBytes(inFlight, cutShort(true));
  }, first + lastFileAt, Integer(chain.size() - lastFileAt),
         "the last file lost, the commit cut short in a file of its own");
  Expect([&] {
    Flip(newest.file, newest.recordsAt + ffcJournalRecordHeader + 40);
    std::vector<Byte> bytes = ReadAll(newest.file);
    const std::vector<Byte> follows = cutShort(false);
    bytes.insert(bytes.end(), follows.begin(), follows.end());
    WriteBytes(newest.file, bytes);
  }, first + chain.size() - 1, 0, "the newest journal damaged, the commit cut short following it in its file");
}

const passwd* OtherUser();

// Journals whose marks of done a power loss took back come back complete
// from before the last checkpoint: the tables hold them already. A file of
// them another user owns is set aside unread, and none of its commits is
// counted lost either.
TEST_F(JournalChainTest, JournalsFromBeforeTheLastCheckpointAreNotNeeded) {
  std::map<std::string, std::vector<Byte>> before;
  Run(30, &before);
  ASSERT_FALSE(before.empty());
  const passwd* other = OtherUser();
  for (const bool lastAnotherUsers : {false, true}) {
    if (lastAnotherUsers && other == nullptr) continue;  // needs root to give a file away
    Expect(
        [&] {
          int n = 0;
          std::string last;
          for (const auto& [name, bytes] : before) {
            last = "stale" + std::to_string(++n) + ".FF$";
            WriteBytes(last, bytes);
          }
          if (lastAnotherUsers) {
            ASSERT_EQ(chown(Path(last).c_str(), other->pw_uid, other->pw_gid), 0);
          }
        },
        kCommits, 0, lastAnotherUsers ? "stale journals back, the last file another user's" : "stale journals back");
  }
}

// A chain waits to be replayed past the folder's mark, beside a journal
// file the engine's user cannot remove (the folder's permissions): one
// from before the mark, whose journals the tables hold, or one torn within
// its first journal, a commit cut short before it was acknowledged. The
// open is refused, changing nothing, with words that name the file, say
// what it holds and what to do; once the file can go, the next open
// replays the chain with every commit. Before, the torn file was called
// one whose journals the tables hold, and no words said what to do.
TEST_F(JournalChainTest, AJournalFileThatCannotBeRemovedRefusesTheOpenUntilItCan) {
  std::map<std::string, std::vector<Byte>> before;
  Run(30, &before);
  ASSERT_FALSE(before.empty());
  const std::string saved = dir_ + ".saved";
  ASSERT_EQ(system(("rm -rf '" + saved + "' && cp -a '" + dir_ + "' '" + saved + "'").c_str()), 0);
  struct Case {
    const char* name;
    bool torn;
    const char* says;     // what the words say the file holds
    const char* saysNot;  // what they must not say of it
  } cases[] = {{"journals the tables hold", false, "the tables hold", "cut short"},
               {"a journal torn within its first record", true, "cut short", "the tables hold"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(system(("rm -rf '" + dir_ + "' && cp -a '" + saved + "' '" + dir_ + "'").c_str()), 0);
    std::vector<Byte> bytes = before.begin()->second;
    if (c.torn) {
      const TffJournalFile whole = ffParseJournalFile(bytes);
      ASSERT_FALSE(whole.journals.empty());
      bytes.resize(whole.journals.front().recordsAt + 64);
      const TffJournalFile torn = ffParseJournalFile(bytes);
      ASSERT_FALSE(torn.journals.empty());
      ASSERT_FALSE(torn.journals.front().complete);
    }
    const std::string stuck = Path("stale.FF$");
    WriteBytes("stale.FF$", bytes);
    const std::vector<std::string> journals = JournalNames();
    const std::string said = RefusedBeside(stuck);
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    EXPECT_EQ(said.find(c.saysNot), std::string::npos) << said;
    EXPECT_EQ(JournalNames(), journals) << "the refused open removed a journal";
    ModelEngine e(dir_, &faulty_);
    EXPECT_EQ(e.tm->Recovery().lostCommits, 0);
    EXPECT_TRUE(e.Contents() == states_[kCommits]) << "not every commit came back";
    EXPECT_TRUE(JournalNames().empty());
  }
}

// A journal from before the last checkpoint whose record fails its checksum
// is no journal, as it was when files were read whole: the tables hold what
// it held, and the folder opens with every commit, its LSNs going on from
// the tables' rather than from the damaged one.
TEST_F(JournalChainTest, AStaleJournalDamagedInAnImagesLSNIsNoJournal) {
  std::map<std::string, std::vector<Byte>> before;
  Run(30, &before);
  ASSERT_FALSE(before.empty());
  DWORD damaged = 0;  // the LSN the damage makes
  Expect(
      [&] {
        std::vector<Byte> bytes = before.begin()->second;
        const TffJournalFile f = ffParseJournalFile(bytes);
        ASSERT_FALSE(f.journals.empty());
        const TffJournalEntry& j = f.journals.front();
        ASSERT_TRUE(j.complete);
        // The first after image's LSN, one bit of it flipped.
        for (size_t at = j.recordsAt;;) {
          const Byte* h = bytes.data() + at;
          const size_t data = ffJournalRecordData(h, bytes.size() - at, j.seed);
          ASSERT_GT(data, 0u);
          if ((ffGetDW(h, 12) & 1) == 0) {
            const size_t lsnAt = at + size_t(ffcJournalRecordHeader) +
                                 (ffGetDW(h, 0) == ffc_SigJournalChanges ? 16 : 0) + size_t(ffhdr::LSN);
            bytes[lsnAt + 3] ^= 0x10;
            damaged = ffGetDW(bytes.data(), lsnAt);
            break;
          }
          at += size_t(ffcJournalRecordHeader) + data;
        }
        ASSERT_FALSE(ffParseJournalFile(bytes).journals.front().complete);
        WriteBytes("stale.FF$", bytes);
      },
      kCommits, 0, "a stale journal damaged in its image's LSN",
      [&](ModelEngine& e) { EXPECT_LT(Integer(e.tm->NextLSN() - damaged), 0) << "the damaged LSN was counted"; });
}

// Another user's journal file is counted once, and only for the commits the
// tables lack, whatever names or copies of it the folder holds: one stale
// file (a power loss took back its marks of done) that the tables hold,
// with a second name or copied, is neither counted nor called lost; the
// last file of the chain, with a second name, counts its commits once.
// Before, the words said "it held 1 commit(s), not recovered" of a file the
// tables held, a copy made it count, and a second name counted it twice.
TEST_F(JournalChainTest, AnotherUsersJournalCountsOnceAndOnlyWhatTheTablesLack) {
  const passwd* other = OtherUser();
  if (other == nullptr) GTEST_SKIP() << "needs root to give a file away";
  const struct {
    const char* what;
    bool stale;       // the file is one from before the last checkpoint
    bool secondName;  // a hard link to it under another journal name
    bool copy;        // a copy of it under another journal name
  } cases[] = {
      {"a stale file with a second name", true, true, false},
      {"a stale file and a copy", true, false, true},
      {"the chain's last file with a second name", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    std::map<std::string, std::vector<Byte>> before;
    Run(30, &before);
    ASSERT_FALSE(before.empty());
    std::string file;
    Integer held = 0;  // the commits of that file the tables lack
    if (c.stale) {
      file = "stale.FF$";
      WriteBytes(file, before.rbegin()->second);
    } else {
      file = Chain().back().file;
      for (const TffJournalEntry& j : ffParseJournalFile(ReadAll(file)).journals) held += j.complete ? 1 : 0;
    }
    if (c.copy) WriteBytes("copy.FF$", ReadAll(file));
    ASSERT_EQ(chown(Path(file).c_str(), other->pw_uid, other->pw_gid), 0);
    if (c.copy) {
      ASSERT_EQ(chown(Path("copy.FF$").c_str(), other->pw_uid, other->pw_gid), 0);
    }
    if (c.secondName) {
      ASSERT_EQ(link(Path(file).c_str(), Path("alias.FF$").c_str()), 0);
    }
    faulty_.Reset();
    ModelEngine e(dir_, &faulty_);
    const TffRecoveryReport& report = e.tm->Recovery();
    EXPECT_EQ(report.lostCommits, held);
    EXPECT_TRUE(e.Contents() == states_[size_t(kCommits - held)]);
    Integer told = 0;
    for (const TffForeignFile& f : report.foreign) {
      const size_t at = f.owner.find("; it held ");
      if (at != std::string::npos) told += std::stoi(f.owner.substr(at + 10));
    }
    EXPECT_EQ(told, held) << "the commits the words call lost";
  }
}

// The 32-bit LSNs start again from small numbers after 2^32 - 1, and blocks
// no commit rewrote keep the LSNs they had, 2^31 and more away from the new
// ones: commits on either side of the wrap are all given back after a
// crash, whether the table's blocks were written in the same run (counter
// set before the table was made) or long before it.
TEST_F(JournalChainTest, CommitsAcrossTheLSNWrapAreRecovered) {
  for (bool tableFromBefore : {false, true}) {
    for (int commits : {20, 31, 33, 45, 60}) {
      SCOPED_TRACE(std::to_string(commits) + " commits from LSN 2^32 - 31" +
                   (tableFromBefore ? ", the table made with small LSNs" : ""));
      Fresh();
      if (tableFromBefore) {
        CreateModelTable(dir_);
        std::vector<Byte> cfg = ReadAll("FFSTRAN.CFG");
        ffPutDW(cfg.data(), 0, 0xFFFFFFFFu - 30);
        WriteBytes("FFSTRAN.CFG", cfg);
        states_.clear();
        RunOn(-1, nullptr, commits);
      } else {
        Run(-1, nullptr, commits, 0xFFFFFFFFu - 30);
      }
      faulty_.Reset();
      ModelEngine e(dir_, &faulty_);
      EXPECT_EQ(e.tm->Recovery().lostCommits, 0);
      EXPECT_TRUE(e.Contents() == states_[size_t(commits)]);
    }
  }
}

// Journals marked done by a checkpoint after the wrap come back when a
// power loss takes their marks: their LSNs are from before the rebase, the
// tables' from after it, and the journals are left out all the same.
TEST_F(JournalChainTest, JournalsFromBeforeACheckpointAfterTheWrapAreNotNeeded) {
  std::map<std::string, std::vector<Byte>> before;
  Run(40, &before, kCommits, 0xFFFFFFFFu - 30);
  ASSERT_FALSE(before.empty());
  Expect(
      [&] {
        int n = 0;
        for (const auto& [name, bytes] : before) WriteBytes("stale" + std::to_string(++n) + ".FF$", bytes);
      },
      kCommits, 0, "stale journals back");
}

// ---- A folder copied, moved or given another folder's mark ---------------------------

// A file layer on which FFSTRAN.CFG takes no writes, as for an engine run by
// a user who may not write it (the tests run as root, who writes any file
// whatever its mode).
class ReadOnlyConfigLayer : public FaultyFileLayer {
 public:
  DWORD Write(PffFileInfo fi, DWORD n, const void* buf) override {
    // FFSTRAN.CFG, and the new file each of its writes makes (rule 29).
    if (ExtractFileName(fi->fiName).rfind(ffcTransConfigName, 0) == 0) {
      ffRaiseServer(fferrWriteFailed, {fi->fiName, 13, "Permission denied"});
    }
    return FaultyFileLayer::Write(fi, n, buf);
  }
};

// Opens `dir`, commits `n` changes after the last of `states` (a
// checkpoint every `checkpointEvery`, none with 0), adding each state, and
// closes the folder cleanly; with `dies` (the engine's file layer), the
// process dies instead, its journals waiting.
void CommitMore(const std::string& dir, TffFileSystem* fs, std::vector<TableModel>& states, int n,
                int checkpointEvery = 0, FaultyFileLayer* dies = nullptr, int version = 1000) {
  assert(dies == nullptr || dies == fs);
  ModelEngine e(dir, fs);
  TableModel m = states.back();
  for (int i = 1; i <= n; ++i) {
    TffTransaction t(*e.tm, 1, false);
    e.ti.tirTrans = t.get();
    const DWORD key = DWORD(i % 3 + 1);
    const bool exists = m.count(key) != 0;
    m[key] = ModelPage(key, version + i, 12000);
    if (exists) e.Update(key, m[key]);
    else e.Insert(key, m[key]);
    t.Commit();
    e.CommitBLOBs();
    e.ti.tirTrans = nullptr;
    if (checkpointEvery && i % checkpointEvery == 0) e.bm->SyncFile(e.data.get());
    states.push_back(m);
  }
  if (dies) {
    dies->allOps = true;
    dies->mode = FaultyFileLayer::Crash;
    dies->failAt = dies->ops;
  }
}

// The chain is replayed, but the file of its first journal cannot be
// removed (the folder's permissions): the open goes on with every commit,
// the file left behind. Saves follow and the process dies: the next open,
// whose chain waits past the mark that covers the file left, is refused
// with words that name it and say what to do, and once it can go every
// commit comes back. Before, no words said what to do, and the first open
// listed the file among those it could not read, which the journal told
// as saves it could not bring back.
TEST_F(JournalChainTest, AReplayedJournalFileLeftBehindRefusesOpensOnlyUntilItCanGo) {
  Fresh();
  Run();
  const std::string stuck = Path(ChainFiles().front());
  faulty_.Reset();
  faulty_.undeletable = {stuck};
  {
    ModelEngine e(dir_, &faulty_);
    const TffRecoveryReport& r = e.tm->Recovery();
    EXPECT_EQ(r.lostCommits, 0);
    EXPECT_TRUE(e.Contents() == states_.back());
    // Told as a file left unread (a loss), it had every save in the tables.
    EXPECT_TRUE(r.failed.empty()) << r.failed.front();
    ASSERT_EQ(r.unremoved.size(), 1u);
    EXPECT_EQ(r.unremoved.front().first, stuck);
  }
  ASSERT_TRUE(std::filesystem::exists(stuck)) << "the file went: the fixture shows nothing";
  std::vector<TableModel> after{states_.back()};
  CommitMore(dir_, &faulty_, after, 10, 0, &faulty_);
  const std::string said = RefusedBeside(stuck);
  EXPECT_NE(said.find("the tables hold"), std::string::npos) << said;
  ModelEngine e(dir_, &faulty_);
  EXPECT_EQ(e.tm->Recovery().lostCommits, 0);
  EXPECT_TRUE(e.Contents() == after.back()) << "not every commit came back";
  EXPECT_TRUE(JournalNames().empty());
}

// The folder of a dead process, its commits still in journals, copied (as
// cp -a copies) and moved before its next open: each recovers its own
// tables, and the original, opened first and used on, keeps its later
// commits: no open writes outside its own folder.
TEST_F(JournalChainTest, ACopiedOrMovedFolderRecoversItsOwnTablesOnly) {
  Run();
  ASSERT_FALSE(JournalNames().empty());
  const std::string copy = dir_ + ".copy", moved = dir_ + ".moved", toMove = dir_ + ".tomove";
  ASSERT_EQ(system(("rm -rf '" + copy + "' '" + moved + "' '" + toMove + "' && cp -a '" + dir_ + "' '" + copy +
                    "' && cp -a '" + dir_ + "' '" + toMove + "'")
                       .c_str()),
            0);
  faulty_.Reset();
  std::vector<TableModel> original{states_[kCommits]};
  CommitMore(dir_, &faulty_, original, 20);
  const std::vector<Byte> table = ReadAll("t.FF2");
  ASSERT_EQ(std::rename(toMove.c_str(), moved.c_str()), 0);
  for (const std::string& folder : {copy, moved}) {
    SCOPED_TRACE(folder);
    {
      ModelEngine e(folder, &faulty_);
      EXPECT_EQ(e.tm->Recovery().lostCommits, 0);
      EXPECT_TRUE(e.Contents() == states_[kCommits]) << "not the copy's own commits";
    }
    EXPECT_EQ(ReadAll("t.FF2"), table) << "the open wrote into the original folder";
  }
  ModelEngine e(dir_, &faulty_);
  EXPECT_TRUE(e.Contents() == original.back());
  ASSERT_EQ(system(("rm -rf '" + copy + "' '" + moved + "'").c_str()), 0);
}

// FFSTRAN.CFG taken from a later backup of the folder (opened and used on
// after the copy was made) or from another folder used longer, with the
// dead process's commits in journals: no journal is left out.
TEST_F(JournalChainTest, AMarkFromAnotherFolderOrALaterBackupLeavesNoJournalOut) {
  Run();
  const std::string crashed = dir_ + ".crashed", other = dir_ + ".other";
  ASSERT_EQ(system(("rm -rf '" + crashed + "' '" + other + "' && cp -a '" + dir_ + "' '" + crashed + "' && mkdir '" +
                    other + "'")
                       .c_str()),
            0);
  faulty_.Reset();
  std::vector<TableModel> later{states_[kCommits]};
  CommitMore(dir_, &faulty_, later, 150, 10);
  const std::vector<Byte> laterMark = ReadAll("FFSTRAN.CFG");
  CreateModelTable(other);
  std::vector<TableModel> otherStates{TableModel{}};
  CommitMore(other, &faulty_, otherStates, 200, 7);
  std::vector<Byte> otherMark;
  {
    TFileHandle h(other + "/FFSTRAN.CFG", TFileAccess::Read, TFileShare::DenyNone);
    otherMark.resize(size_t(h.Size()));
    h.ReadAt(0, otherMark.data(), otherMark.size());
  }
  const struct {
    const char* what;
    const std::vector<Byte>& mark;
  } cases[] = {{"a later backup of the folder", laterMark}, {"another folder", otherMark}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(system(("rm -rf '" + dir_ + "' && cp -a '" + crashed + "' '" + dir_ + "'").c_str()), 0);
    WriteBytes("FFSTRAN.CFG", c.mark);
    ASSERT_TRUE(ffReadCheckpointMark(ffDefaultFileSystem(), dir_).has_value());
    {
      ModelEngine e(dir_, &faulty_);
      EXPECT_FALSE(e.tm->Recovery().markFits);
      EXPECT_EQ(e.tm->Recovery().lostCommits, 0);
      EXPECT_TRUE(e.Contents() == states_[kCommits]) << "journals left out";
    }
    ModelEngine again(dir_, &faulty_);
    EXPECT_TRUE(again.Contents() == states_[kCommits]);
  }
  ASSERT_EQ(system(("rm -rf '" + crashed + "' '" + other + "'").c_str()), 0);
}

// Every file of the folder, by name: what an open that refuses must leave.
std::map<std::string, std::vector<Byte>> FolderBytes(const std::string& dir) {
  std::map<std::string, std::vector<Byte>> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    files[entry.path().filename().string()] = RawFileBytes<std::vector<Byte>>(entry.path().string());
  }
  return files;
}

// A replayed journal file left behind (as above), and a later session's
// saves left waiting: the open that finds the file cannot go (the folder's
// permissions as the file layer tells them, or the file made immutable or
// append-only) is refused before it writes anything, naming the file and
// what to do, every file of the folder as it was; once the file may go,
// every save comes back. Before, the open replayed the waiting saves into
// every table and FFSTRAN.CFG, and only then refused.
TEST_F(JournalChainTest, AnOpenThatCannotRemoveAFileIsRefusedBeforeItWrites) {
  const struct {
    const char* what;
    unsigned flag;  // 0: the file layer refuses its removal
    const char* remedy;
  } cases[] = {{"the folder's permissions", 0, "permission to remove it"},
               {"immutable", FS_IMMUTABLE_FL, "chattr -i"},
               {"append-only", FS_APPEND_FL, "chattr -a"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    Run(-1, nullptr, 20);
    const std::string stuck = Path(ChainFiles().front());
    faulty_.Reset();
    faulty_.undeletable = {stuck};
    { ModelEngine opened(dir_, &faulty_); }
    ASSERT_TRUE(std::filesystem::exists(stuck)) << "the file went: the fixture shows nothing";
    std::vector<TableModel> after{states_.back()};
    CommitMore(dir_, &faulty_, after, 12, 0, &faulty_);
    faulty_.Reset();
    ScopedInodeFlag flag(stuck, c.flag);
    if (c.flag == 0) faulty_.undeletable = {stuck};
    else if (!flag.Set()) continue;  // not root, or a file system without the flag
    const auto files = FolderBytes(dir_);
    const std::string said = OpenRefusedBeside(stuck);
    EXPECT_TRUE(FolderBytes(dir_) == files) << "the refused open changed a file";
    EXPECT_NE(said.find(stuck + " ("), std::string::npos) << said;
    EXPECT_NE(said.find(c.remedy), std::string::npos) << "no words say what to do: " << said;
    flag.Clear();
    faulty_.Reset();
    ModelEngine e(dir_, &faulty_);
    EXPECT_EQ(e.tm->Recovery().lostCommits, 0);
    EXPECT_TRUE(e.Contents() == after.back()) << "not every save came back";
  }
}

// A recovery that cannot write the folder's mark refuses the open, names
// the file and keeps every journal; once the file takes writes, the open
// gives back every commit, and commits made after it survive the next open
// (they were undone when the open went on without its mark).
TEST_F(JournalChainTest, AMarkThatCannotBeWrittenRefusesTheOpenAndKeepsEveryJournal) {
  Run();
  const std::vector<std::string> journals = JournalNames();
  ASSERT_FALSE(journals.empty());
  faulty_.Reset();
  ReadOnlyConfigLayer readOnly;
  const auto files = FolderBytes(dir_);
  try {
    ModelEngine e(dir_, &readOnly);
    ADD_FAILURE() << "the open went on without its mark";
  } catch (const Exception& e) {
    EXPECT_NE(e.Message().find(ffcTransConfigName), std::string::npos) << e.Message();
  }
  EXPECT_EQ(JournalNames(), journals);
  EXPECT_TRUE(FolderBytes(dir_) == files) << "the refused open changed a file";
  std::vector<TableModel> after{states_[kCommits]};
  CommitMore(dir_, &faulty_, after, 10);
  ModelEngine e(dir_, &faulty_);
  EXPECT_TRUE(e.Contents() == after.back()) << "the commits after the open were undone";
}

// A table file restored from a backup (with tar, the folder's mark too or
// not) while the journals of later commits wait: the journals were written
// for another state of the file, so the open refuses, names the table and
// the journal, and writes nothing. The matching file put back gives every
// commit.
TEST_F(JournalChainTest, ATableRestoredFromAnOlderBackupTakesNoNewerJournal) {
  const std::string tarball = dir_ + ".tar";
  const struct {
    const char* what;
    const char* files;
  } cases[] = {{"the BLOB file", "t.BL2"}, {"the BLOB file and the mark", "t.BL2 FFSTRAN.CFG"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    CreateModelTable(dir_);
    std::vector<TableModel> states{TableModel{}};
    CommitMore(dir_, &faulty_, states, 10);
    ASSERT_EQ(system(("tar -cf '" + tarball + "' -C '" + dir_ + "' " + c.files).c_str()), 0);
    const TableModel backup = states.back();
    CommitMore(dir_, &faulty_, states, 20);
    CommitMore(dir_, &faulty_, states, kCommits, 0, &faulty_);  // journals in several files
    faulty_.Reset();
    // Named so that their text order is not their commit order (as 12 sorts
    // before 7): the journal files in commit order become 7, 12, 17, ...
    std::vector<std::string> byCommit;
    for (const Found& f : Chain()) {
      if (std::find(byCommit.begin(), byCommit.end(), f.file) == byCommit.end()) byCommit.push_back(f.file);
    }
    ASSERT_GE(byCommit.size(), 2u) << "the test needs journals in two files at least";
    for (size_t k = 0; k < byCommit.size(); ++k) {
      const std::string name = std::to_string(7 + 5 * k) + ".FF$";
      ASSERT_EQ(std::rename(Path(byCommit[k]).c_str(), Path(name + ".tmp").c_str()), 0);
      byCommit[k] = name;
    }
    for (const std::string& name : byCommit) {
      ASSERT_EQ(std::rename(Path(name + ".tmp").c_str(), Path(name).c_str()), 0);
    }
    const std::vector<std::string> journals = JournalNames();
    ASSERT_FALSE(journals.empty());
    const auto current = FolderBytes(dir_);
    ASSERT_EQ(system(("tar -xf '" + tarball + "' -C '" + dir_ + "'").c_str()), 0);
    const auto restored = FolderBytes(dir_);
    ASSERT_NE(restored, current);
    try {
      ModelEngine e(dir_, &faulty_);
      ADD_FAILURE() << "the open wrote newer journals into an older table";
    } catch (const Exception& e) {
      const std::string& m = e.Message();
      EXPECT_NE(m.find(Path(std::string(c.files).substr(0, 5))), std::string::npos) << m;
      EXPECT_NE(m.find(journals.front()), std::string::npos) << m;
      EXPECT_NE(m.find("older"), std::string::npos) << m;
      // The way out says what it costs: the journals in commit order, and
      // the commits they hold in every table file, not only the refused one.
      const size_t wayOut = m.find("move the journal files");
      ASSERT_NE(wayOut, std::string::npos) << m;
      for (size_t k = 1; k < byCommit.size(); ++k) {
        EXPECT_LT(m.find(" " + byCommit[k - 1], wayOut), m.find(" " + byCommit[k], wayOut))
            << "not in commit order: " << m;
      }
      EXPECT_NE(m.find("commit(s) they hold, in every table file they write (t.BL2)"), std::string::npos) << m;
    }
    EXPECT_EQ(FolderBytes(dir_), restored) << "the refused open changed a file";
    // The file the journals were written for, put back.
    for (const auto& [name, bytes] : current) WriteBytes(name, bytes);
    {
      ModelEngine e(dir_, &faulty_);
      EXPECT_EQ(e.tm->Recovery().lostCommits, 0);
      EXPECT_TRUE(e.Contents() == states.back());
    }
  }
  std::filesystem::remove(tarball);
}

// A crash leaves journals in several files; one file moved away, the open
// keeps the commits before it and sets the later files aside. Commits made
// after that, a clean close, and every file put back under its journal
// name: the chain is not the folder's any more and is set aside again,
// its commits reported lost for the commits made since (not for a missing
// journal); the table keeps the commits made since.
TEST_F(JournalChainTest, AChainSetAsideAndPutBackIsNeverReplayed) {
  Run();
  std::vector<std::string> files;
  for (const Found& f : Chain()) {
    if (files.empty() || files.back() != f.file) files.push_back(f.file);
  }
  ASSERT_GE(files.size(), 3u);
  const std::string away = Outside(files[1]);
  ASSERT_EQ(std::rename(Path(files[1]).c_str(), away.c_str()), 0);
  faulty_.Reset();
  std::vector<TableModel> after;
  {
    ModelEngine e(dir_, &faulty_);
    ASSERT_GT(e.tm->Recovery().lostCommits, 0);
    ASSERT_FALSE(e.tm->Recovery().keptAside.empty());
    EXPECT_FALSE(e.tm->Recovery().keptAsideSuperseded) << "set aside past a missing journal";
    after.push_back(e.Contents());
  }
  CommitMore(dir_, &faulty_, after, 12);
  // Everything back under its journal name.
  ASSERT_EQ(std::rename(away.c_str(), Path(files[1]).c_str()), 0);
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    const std::string name = entry.path().filename().string();
    const size_t at = name.find(".unrecovered");
    if (at != std::string::npos) std::filesystem::rename(entry.path(), Path(name.substr(0, at)));
  }
  ASSERT_GE(JournalNames().size(), 3u);
  {
    ModelEngine e(dir_, &faulty_);
    EXPECT_GT(e.tm->Recovery().lostCommits, 0) << "the loss is not reported";
    EXPECT_FALSE(e.tm->Recovery().keptAside.empty());
    EXPECT_TRUE(e.tm->Recovery().keptAsideSuperseded) << "set aside again for the later commits";
    EXPECT_TRUE(JournalNames().empty());
    EXPECT_TRUE(e.Contents() == after.back()) << "a chain set aside was replayed over the newer table";
  }
  ModelEngine again(dir_, &faulty_);
  EXPECT_EQ(again.tm->Recovery().lostCommits, 0);
  EXPECT_TRUE(again.Contents() == after.back());
}

namespace {
// Counts the bytes read from files set aside (".FF$." in their names).
class SetAsideReadCounter : public TffFileSystemWrapper {
 public:
  SetAsideReadCounter() : TffFileSystemWrapper(ffDefaultFileSystem()) {}
  DWORD Read(PffFileInfo fi, DWORD n, void* buffer) override {
    const DWORD got = target_.Read(fi, n, buffer);
    if (fi->fiName.find(std::string(".") + ffcJournalExt + ".") != std::string::npos) bytes += got;
    return got;
  }
  UInt64 bytes = 0;
};
}  // namespace

// Journals set aside past a break, one of them grown to 512 MiB by a hole
// after its journals, beside a 512 MiB file of nothing set aside as
// another user's journal: a clean open reads of them no more than their
// record headers, and still keeps the blocks past the table's used ones
// that the set-aside journals may need. Before, every open read each
// set-aside file whole (seconds and half a gigabyte of memory a file).
TEST_F(JournalChainTest, AnOpenReadsASetAsideFileOnlyAsFarAsItsRecordHeaders) {
  Run();
  const std::vector<std::string> files = ChainFiles();
  ASSERT_GE(files.size(), 2u);
  ASSERT_EQ(std::rename(Path(files[0]).c_str(), Outside(files[0]).c_str()), 0);
  faulty_.Reset();
  TableModel after;
  {
    ModelEngine e(dir_, &faulty_);
    ASSERT_GT(e.tm->Recovery().lostCommits, 0);
    ASSERT_FALSE(e.tm->Recovery().keptAside.empty());
    after = e.Contents();
  }
  const std::vector<std::string> aside = [&] {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      if (entry.path().string().find(".unrecovered") != std::string::npos) found.push_back(entry.path().string());
    }
    return found;
  }();
  ASSERT_FALSE(aside.empty());
  constexpr off_t kLarge = off_t(512) << 20;
  ASSERT_EQ(::truncate(aside.front().c_str(), kLarge), 0);
  WriteBytes(std::string("9.") + ffcJournalExt + ffcForeignSuffix, {});
  ASSERT_EQ(::truncate(Path(std::string("9.") + ffcJournalExt + ffcForeignSuffix).c_str(), kLarge), 0);
  // Blocks past the used ones, which the set-aside commits may have added.
  std::map<std::string, UInt64> sizes;
  for (const char* ext : {"FF2", "BL2"}) {
    std::vector<Byte> bytes = ReadAll(std::string("t.") + ext);
    bytes.resize(bytes.size() + 4096, 0x5A);
    WriteBytes(std::string("t.") + ext, bytes);
    sizes[ext] = bytes.size();
  }

  SetAsideReadCounter counting;
  {
    ModelEngine e(dir_, &counting);
    EXPECT_EQ(e.tm->Recovery().lostCommits, 0);
    EXPECT_TRUE(e.Contents() == after);
  }
  EXPECT_LT(counting.bytes, UInt64(1) << 20) << "bytes read from the set-aside files";
  for (const auto& [ext, size] : sizes) {
    EXPECT_EQ(std::filesystem::file_size(Path(std::string("t.") + ext)), size) << ext << ": the tail was cut";
  }
}

// Two copies of one closed folder each go on by themselves to the same LSN
// (twins, with other pages); one is killed with journals waiting, and the
// other's table is put in its place. The chain names the history of the
// state it continues, so the twin's table at the same LSN is refused, named,
// and no file changes; the folder's own table put back takes every commit.
TEST_F(JournalChainTest, ATwinFoldersTableAtTheSameLSNTakesNoJournal) {
  const std::string twin = dir_ + ".twin";
  Fresh();
  CreateModelTable(dir_);
  std::vector<TableModel> states{TableModel{}};
  CommitMore(dir_, &faulty_, states, 10);
  ASSERT_EQ(system(("rm -rf '" + twin + "' && cp -a '" + dir_ + "' '" + twin + "'").c_str()), 0);
  std::vector<TableModel> twinStates{states.back()};
  CommitMore(dir_, &faulty_, states, 5);
  CommitMore(twin, &faulty_, twinStates, 5, 0, nullptr, 5000);
  const std::vector<Byte> own = ReadAll("t.FF2");
  const std::vector<Byte> theirs = RawFileBytes<std::vector<Byte>>(twin + "/t.FF2");
  ASSERT_EQ(ffGetDW(own.data(), ffhdr::LSN), ffGetDW(theirs.data(), ffhdr::LSN)) << "the twins are not at one LSN";
  CommitMore(dir_, &faulty_, states, 15, 0, &faulty_);
  faulty_.Reset();
  const auto current = FolderBytes(dir_);
  for (const char* name : {"t.FF2", "t.BL2"}) {
    WriteBytes(name, RawFileBytes<std::vector<Byte>>(twin + "/" + name));
  }
  const auto swapped = FolderBytes(dir_);
  try {
    ModelEngine e(dir_, &faulty_);
    ADD_FAILURE() << "the journals were replayed into the twin's table";
  } catch (const Exception& e) {
    const std::string& m = e.Message();
    EXPECT_NE(m.find(Path("t.")), std::string::npos) << m;
    EXPECT_NE(m.find("another copy of the folder"), std::string::npos) << m;
  }
  EXPECT_EQ(FolderBytes(dir_), swapped) << "the refused open changed a file";
  for (const auto& [name, bytes] : current) WriteBytes(name, bytes);
  {
    ModelEngine e(dir_, &faulty_);
    EXPECT_EQ(e.tm->Recovery().lostCommits, 0);
    EXPECT_TRUE(e.Contents() == states.back());
  }
  std::filesystem::remove_all(twin);
}

// A folder killed with journals waiting; a table file and FFSTRAN.CFG from
// a later state of it (recovered, used on, closed) put in. The chain fits
// the table's other file, so it is this folder's chain and the newer file
// was put in: the open refuses it like an older one and keeps every file,
// instead of setting the chain aside and losing the commits of the file it
// fits.
TEST_F(JournalChainTest, ANewerTableWithANewerMarkInACrashedFolderIsRefused) {
  const std::string crashed = dir_ + ".crashed";
  Fresh();
  CreateModelTable(dir_);
  std::vector<TableModel> states{TableModel{}};
  CommitMore(dir_, &faulty_, states, 10);
  {
    // Inserts: the chain writes the data and index files too.
    ModelEngine e(dir_, &faulty_);
    TableModel m = states.back();
    for (DWORD key = 100; key < 110; ++key) {
      TffTransaction t(*e.tm, 1, false);
      e.ti.tirTrans = t.get();
      m[key] = ModelPage(key, 1, 3000);
      e.Insert(key, m[key]);
      t.Commit();
      e.CommitBLOBs();
      e.ti.tirTrans = nullptr;
      states.push_back(m);
    }
    faulty_.allOps = true;
    faulty_.mode = FaultyFileLayer::Crash;
    faulty_.failAt = faulty_.ops;
  }
  faulty_.Reset();
  ASSERT_FALSE(JournalNames().empty());
  ASSERT_EQ(system(("rm -rf '" + crashed + "' && cp -a '" + dir_ + "' '" + crashed + "'").c_str()), 0);
  std::vector<TableModel> later{states.back()};
  {
    ModelEngine e(dir_, &faulty_);
    ASSERT_EQ(e.tm->Recovery().lostCommits, 0);
  }
  CommitMore(dir_, &faulty_, later, 10);
  const std::vector<Byte> newerBlobs = ReadAll("t.BL2"), newerMark = ReadAll("FFSTRAN.CFG");
  ASSERT_EQ(system(("rm -rf '" + dir_ + "' && cp -a '" + crashed + "' '" + dir_ + "'").c_str()), 0);
  const auto current = FolderBytes(dir_);
  WriteBytes("t.BL2", newerBlobs);
  WriteBytes("FFSTRAN.CFG", newerMark);
  const auto mixed = FolderBytes(dir_);
  try {
    ModelEngine e(dir_, &faulty_);
    ADD_FAILURE() << "opened, losing " << e.tm->Recovery().lostCommits << " commits";
  } catch (const Exception& e) {
    const std::string& m = e.Message();
    EXPECT_NE(m.find(Path("t.BL2")), std::string::npos) << m;
    EXPECT_NE(m.find("newer"), std::string::npos) << m;
  }
  EXPECT_EQ(FolderBytes(dir_), mixed) << "the refused open changed a file";
  for (const auto& [name, bytes] : current) WriteBytes(name, bytes);
  {
    ModelEngine e(dir_, &faulty_);
    EXPECT_EQ(e.tm->Recovery().lostCommits, 0);
    EXPECT_TRUE(e.Contents() == states.back());
  }
  std::filesystem::remove_all(crashed);
}

// The first journal file moved out, a later one grown by a hole after its
// journals to 64 MiB, and two sparse 1 GiB files under journal names that
// another user owns: the open that sets the chain's files and the planted
// ones aside reads of them only their record headers, and still counts the
// commits past the break. Before, it read every one of them whole into
// memory (over 2 GB here).
TEST_F(JournalChainTest, AnOpenThatSetsFilesAsideReadsOnlyTheirRecordHeaders) {
  Run();
  const std::vector<std::string> files = ChainFiles();
  ASSERT_GE(files.size(), 3u);
  ASSERT_EQ(std::rename(Path(files[0]).c_str(), Outside(files[0]).c_str()), 0);
  constexpr off_t kLarge = off_t(64) << 20;
  ASSERT_EQ(::truncate(Path(files.back()).c_str(), kLarge), 0);
  PlantedJournalsFileSystem counting;
  for (const char* name : {"p1", "p2"}) {
    const std::string planted = std::string(name) + "." + ffcJournalExt;
    WriteBytes(planted, {});
    ASSERT_EQ(::truncate(Path(planted).c_str(), off_t(1) << 30), 0);
    counting.planted.insert(planted);
  }
  {
    ModelEngine e(dir_, &counting);
    const TffRecoveryReport& r = e.tm->Recovery();
    EXPECT_GT(r.lostCommits, 0);
    EXPECT_EQ(r.keptAside.size(), files.size() - 1);
    EXPECT_EQ(r.foreign.size(), 2u);
  }
  EXPECT_LT(counting.bytes, UInt64(1) << 20) << "bytes read from the journal files";
  for (const char* name : {"p1", "p2"}) {
    EXPECT_TRUE(std::filesystem::exists(Path(std::string(name) + "." + ffcJournalExt + ffcForeignSuffix))) << name;
  }
}

// Another user's file under a journal's name whose full path is longer
// than a file record takes (a member of the folder's team may make one):
// the folder's open answers, the file passed over as no journal and left
// where it is, and every commit of the crash is served.
TEST_F(JournalChainTest, AFileUnderAJournalsNameWithALongPathBlocksNoOpen) {
  Run();
  PlantedJournalsFileSystem planting;
  const std::string planted = std::string(250 - 1 - std::strlen(ffcJournalExt), 'p') + "." + ffcJournalExt;
  ASSERT_GT(Path(planted).size(), 255u);
  std::ofstream(Path(planted)).put('x');
  ASSERT_TRUE(std::filesystem::exists(Path(planted)));
  planting.planted.insert(planted);
  try {
    ModelEngine e(dir_, &planting);
    EXPECT_TRUE(e.Contents() == states_.back());
    EXPECT_EQ(std::count(e.tm->Recovery().failed.begin(), e.tm->Recovery().failed.end(), Path(planted)), 1);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "the open failed: " << e.what();
  }
  EXPECT_TRUE(std::filesystem::exists(Path(planted)));
}

// A file under a journal's name that no journal of the engine's can have
// (the engine names its journals by number, and may set any of them aside):
// its full path too long for a file record, or, in a folder with a short
// path, its name too long to take a set-aside suffix and count. It is read
// as no journal, with words why, and left where it is: neither raised out
// of the read nor read as a journal that would be set aside under a name
// no folder takes.
TEST_F(JournalChainTest, AFileWhoseNameNoJournalHasIsReadAsNoJournal) {
  char shortFolder[] = "/tmp/XXXXXX";
  ASSERT_NE(mkdtemp(shortFolder), nullptr);
  const std::string deep = Path(std::string(60, 'd'));
  ASSERT_TRUE(std::filesystem::create_directory(deep));
  auto named = [](size_t length) {
    return std::string(length - 1 - std::strlen(ffcJournalExt), 'p') + "." + ffcJournalExt;
  };
  const std::string cases[] = {
      Path(named(250)),                           // its name and path too long
      deep + "/" + named(200),                    // its path too long
      std::string(shortFolder) + "/" + named(240),  // its path fits, its set-aside names would not
  };
  for (const std::string& file : cases) {
    std::ofstream(file) << "JFFH";
    ASSERT_TRUE(std::filesystem::exists(file));
    try {
      const TffJournalFileRead r = ffReadJournalFile(ffDefaultFileSystem(), file, false);
      EXPECT_EQ(r.outcome, TffJournalFileRead::NotAJournal) << file.size();
      EXPECT_FALSE(r.why.empty()) << file.size();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the read raised: " << e.what();
    }
    EXPECT_TRUE(std::filesystem::exists(file)) << file.size();
  }
  std::filesystem::remove_all(shortFolder);
}

// A large tail past a table's used blocks (1 GiB, sparse: one read a
// block was 262144 reads, 2^28 for 1 TiB, at every open) costs the open's
// trim of the table files few reads; a file with a table's header that is
// no table of the folder (planted, under any name) costs it none.
TEST_F(JournalChainTest, ATableHeaderOnALargeSparseFileCostsTheTrimFewReads) {
  class CountingReads : public TffFileSystemWrapper {
   public:
    CountingReads() : TffFileSystemWrapper(ffDefaultFileSystem()) {}
    DWORD Read(PffFileInfo fi, DWORD n, void* buffer) override {
      ++reads[ExtractFileName(fi->fiName)];
      return target_.Read(fi, n, buffer);
    }
    std::map<std::string, UInt64> reads;
  } counting;
  for (const char* name : {"planted.dat", "T9.FF2"}) {
    WriteTable(name, 4096, 1);
    ASSERT_EQ(::truncate(Path(name).c_str(), off_t(1) << 30), 0);
  }
  ffTrimTableFiles(counting, dir_, false);
  EXPECT_EQ(counting.reads["planted.dat"], 0u) << "reads of a file that is no table";
  EXPECT_LT(counting.reads["T9.FF2"], 4096u) << "reads of a table's tail";
}

// The trim cuts the folder's tables only (a data file and the further
// files named after it): a person's copy of a table under another name
// (T0.bak, beside its table or not) keeps every byte.
TEST_F(JournalChainTest, TheTrimCutsNoFileThatIsNoTable) {
  std::string bytes = TableFileBytes(4096, 3, 10, 0x11, 0);
  ffPutDW(reinterpret_cast<Byte*>(bytes.data()), ffhdr::UsedBlocks, 1);  // two blocks past the used one
  ffPutDW(reinterpret_cast<Byte*>(bytes.data()), ffhdr::DictBlock, 2);  // as a data file's header names it
  std::string further = bytes;  // an index file of T0's: no dictionary
  ffPutDW(reinterpret_cast<Byte*>(further.data()), ffhdr::DictBlock, 0);
  const struct {
    const char* name;
    const std::string* bytes;
    size_t left;
  } cases[] = {{"T0.FF2", &bytes, 4096}, {"T0.IX1", &further, 4096}, {"T0.bak", &bytes, bytes.size()},
               {"T1.bak", &bytes, bytes.size()}, {"T1.IX1", &further, bytes.size()}};
  for (const auto& c : cases) WriteFileAtomically(Path(c.name), *c.bytes);
  ffTrimTableFiles(ffDefaultFileSystem(), dir_);
  for (const auto& c : cases) EXPECT_EQ(std::filesystem::file_size(Path(c.name)), c.left) << c.name;
}

// A table's tail past its used blocks, 1 GiB and sparse but for two
// blocks written far into it (plain or scrambled; both older than the
// header, or the second newer): the trim reads of the tail only the blocks
// written there, and judges them as ever: their LSNs are answered, and the
// tail is cut unless a block is newer than the header. Before, every byte
// of the tail was read.
TEST_F(JournalChainTest, TheTrimReadsOfASparseTailOnlyTheBlocksWrittenThere) {
  class CountingBytes : public TffFileSystemWrapper {
   public:
    CountingBytes() : TffFileSystemWrapper(ffDefaultFileSystem()) {}
    DWORD Read(PffFileInfo fi, DWORD n, void* buffer) override {
      const DWORD got = target_.Read(fi, n, buffer);
      if (ExtractFileName(fi->fiName) == "T9.FF2") bytes += got;
      return got;
    }
    UInt64 bytes = 0;
  };
  constexpr DWORD kBlock = 4096;
  constexpr off_t kSize = off_t(1) << 30;
  constexpr DWORD kFar[] = {70001, 200003};  // blocks written in the tail
  const struct {
    const char* what;
    bool scrambled;
    bool newer;  // the second far block newer than the header
  } cases[] = {{"plain", false, false}, {"plain, a newer block", false, true},
               {"scrambled", true, false}, {"scrambled, a newer block", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Two used blocks at LSN 50; block 1 tells a scrambled file's pad.
    std::string bytes = TableFileBytes(kBlock, 2, 10, 0x11, 50);
    Byte* data = reinterpret_cast<Byte*>(bytes.data());
    ffPutDW(data, ffhdr::Encrypted, c.scrambled ? 1 : 0);
    if (c.scrambled) ffEncodeBlock1(data + kBlock, kBlock, kBlock);
    WriteFileAtomically(Path("T9.FF2"), bytes);
    ASSERT_EQ(::truncate(Path("T9.FF2").c_str(), kSize), 0);
    const int fd = ::open(Path("T9.FF2").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (DWORD block : kFar) {
      std::vector<Byte> b(kBlock, 0x22);
      ffPutDW(b.data(), ffhdr::ThisBlock, block);
      ffPutDW(b.data(), ffhdr::LSN, c.newer && block == kFar[1] ? 60 : 40);
      if (c.scrambled) ffEncodeBlock1(b.data(), kBlock, DWORD(UInt64(block) * kBlock));
      ASSERT_EQ(::pwrite(fd, b.data(), kBlock, off_t(block) * kBlock), ssize_t(kBlock));
    }
    ::close(fd);
    CountingBytes counting;
    EXPECT_EQ(ffTrimTableFiles(counting, dir_), (std::vector<DWORD>{40, c.newer ? 60u : 40u}));
    EXPECT_EQ(std::filesystem::file_size(Path("T9.FF2")), c.newer ? UInt64(kSize) : UInt64(2) * kBlock);
    EXPECT_LT(counting.bytes, UInt64(1) << 20) << "bytes read of the table";
  }
}

// A user other than the one the tests run as: nobody, made when missing.
// Null (and the test skipped) unless the tests run as root.
const passwd* OtherUser() {
  if (geteuid() != 0) return nullptr;
  if (getpwnam("nobody") == nullptr && system("useradd -M -s /usr/sbin/nologin nobody") != 0) return nullptr;
  return getpwnam("nobody");
}

// Gives `dir` and every file in it to `user`, with `mode` (by file name,
// 0644 when not named) as that user's own files.
void GiveFolderTo(const std::string& dir, const passwd* user, const std::map<std::string, mode_t>& modes = {}) {
  ASSERT_EQ(chown(dir.c_str(), user->pw_uid, user->pw_gid), 0);
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  // The folder above it, made by mkdtemp, lets nobody else in.
  ASSERT_EQ(chmod(ExtractFileDir(dir).c_str(), 01777), 0);
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    ASSERT_EQ(chown(entry.path().c_str(), user->pw_uid, user->pw_gid), 0);
    const auto it = modes.find(name);
    ASSERT_EQ(chmod(entry.path().c_str(), it == modes.end() ? 0644 : it->second), 0);
  }
}

// Runs `body` as `user` in a child process; its answer (0 to 125), or -1
// when the child could not become that user or did not end normally.
int AsUser(const passwd* user, const std::function<int()>& body) {
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (setgid(user->pw_gid) != 0 || setuid(user->pw_uid) != 0) _exit(126);
    _exit(body());
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) == 126) return -1;
  return WEXITSTATUS(status);
}

// The same refusal with a real FFSTRAN.CFG its user may not write: the
// recovery runs as another user (nobody, made when missing) in a child
// process, whose own files the folder's are, the mark read-only.
TEST_F(JournalChainTest, AMarkItsUserMayNotWriteRefusesTheRecoveryBeforeItWritesATable) {
  const passwd* other = OtherUser();
  if (other == nullptr) GTEST_SKIP() << "needs root, to run the recovery as another user";
  Run();
  faulty_.Reset();
  ASSERT_FALSE(JournalNames().empty());
  GiveFolderTo(dir_, other, {{ffcTransConfigName, 0444}});
  const auto files = FolderBytes(dir_);
  const int named = AsUser(other, [&] {
    const TffRecoveryReport r = ffRecoverFolder(ffDefaultFileSystem(), dir_);
    return r.refused == Path(ffcTransConfigName) && r.error.find(ffcTransConfigName) != std::string::npos ? 0 : 1;
  });
  EXPECT_EQ(named, 0) << "the recovery went on, or did not name the mark";
  EXPECT_TRUE(FolderBytes(dir_) == files) << "the refused recovery changed a file";
  GiveFolderTo(dir_, getpwuid(geteuid()));
  ModelEngine e(dir_, &faulty_);
  EXPECT_TRUE(e.Contents() == states_[kCommits]);
}

// A file layer on which some files cannot be opened (`denied`, by name,
// for reading and writing, or with `reads` for reading too), as for a user
// denied them; root is denied nothing.
class DenyingLayer : public FaultyFileLayer {
 public:
  TffFileHandle Open(const char* name, bool readWrite, Byte share, bool writeThrough, bool create) override {
    if (denied.count(ExtractFileName(name)) != 0 && (readWrite || reads)) {
      throw EffFileError(fferrOpenFailed, {std::string(name), EACCES, "Permission denied"}, EACCES);
    }
    return FaultyFileLayer::Open(name, readWrite, share, writeThrough, create);
  }
  std::set<std::string> denied;
  bool reads = false;
};

// A journal of the chain that cannot be read (made unreadable to its user,
// or denied through the file layer) refuses the open, naming the journal and
// why, and sets nothing aside: every file stays as it was, and once it can
// be read, every commit comes back. Before, the journals after it were set
// aside and their commits reported lost.
TEST_F(JournalChainTest, AnUnreadableJournalRefusesTheOpenAndCostsNoCommit) {
  Run();
  faulty_.Reset();
  const std::vector<Found> chain = Chain();
  ASSERT_GE(chain.size(), 2u);
  const std::string first = chain.front().file;
  const auto files = FolderBytes(dir_);
  DenyingLayer denying;
  denying.denied = {first};
  denying.reads = true;
  try {
    ModelEngine e(dir_, &denying);
    ADD_FAILURE() << "the open went on without the journal " << first << ", " << e.tm->Recovery().lostCommits
                  << " commit(s) lost";
  } catch (const Exception& e) {
    EXPECT_NE(e.Message().find(Path(first)), std::string::npos) << e.Message();
    EXPECT_NE(e.Message().find("(permission denied)"), std::string::npos) << e.Message();
  }
  EXPECT_TRUE(FolderBytes(dir_) == files) << "the refused open changed or renamed a file";
  if (const passwd* other = OtherUser()) {
    GiveFolderTo(dir_, other, {{first, 0000}});
    const int refused = AsUser(other, [&] {
      const TffRecoveryReport r = ffRecoverFolder(ffDefaultFileSystem(), dir_);
      return r.refused == Path(first) && r.error.find("permission denied") != std::string::npos && r.keptAside.empty()
                 ? 0
                 : 1;
    });
    EXPECT_EQ(refused, 0) << "a journal made unreadable to its user did not refuse the recovery";
    EXPECT_TRUE(FolderBytes(dir_) == files) << "the refused recovery changed or renamed a file";
    GiveFolderTo(dir_, getpwuid(geteuid()));
  }
  ModelEngine e(dir_, &faulty_);
  EXPECT_EQ(e.tm->Recovery().lostCommits, 0);
  EXPECT_TRUE(e.Contents() == states_[kCommits]);
}

// An open whose replay is in the tables but whose record of them cannot be
// written (FFSTRAN.CFG cannot be replaced: a full or failing disk) is
// refused in words that name FFSTRAN.CFG and say what failed, and loses
// nothing: the next open replays the journals again. Before, it said the
// journal could not be written into the tables, which it had been.
TEST_F(JournalChainTest, AnOpenWhoseRecordOfTheReplayCannotBeWrittenSaysSo) {
  Run();
  faulty_.Reset();
  ASSERT_FALSE(JournalNames().empty());
  DenyingLayer denying;
  denying.denied = {ffcTransConfigNewName};
  try {
    ModelEngine e(dir_, &denying);
    ADD_FAILURE() << "the open went on without recording its replay";
  } catch (const Exception& e) {
    EXPECT_NE(e.Message().find(Path(ffcTransConfigName)), std::string::npos) << e.Message();
    EXPECT_EQ(e.Message().find("could not be written into the tables"), std::string::npos) << e.Message();
  }
  EXPECT_FALSE(JournalNames().empty()) << "a journal went before the record";
  ModelEngine e(dir_, &faulty_);
  EXPECT_EQ(e.tm->Recovery().lostCommits, 0);
  EXPECT_TRUE(e.Contents() == states_[kCommits]);
}

// One file of the table (data, index or BLOB) that cannot be written, as a
// file of mode 0444 is to its owner: the open is refused before the first
// write, naming the file and saying "permission denied", and every file
// keeps every byte. Before, the file layer opened such a file for reading
// only, the check passed, and the replay wrote the other files before it
// failed with "Bad file descriptor".
TEST_F(JournalChainTest, AFileThatCannotBeWrittenRefusesTheRecoveryBeforeItWritesAnother) {
  Run();
  faulty_.Reset();
  ASSERT_FALSE(JournalNames().empty());
  const auto files = FolderBytes(dir_);
  const passwd* other = OtherUser();
  for (const char* table : {"t.FF2", "t.IX2", "t.BL2"}) {
    SCOPED_TRACE(table);
    DenyingLayer denying;
    denying.denied = {table};
    const TffRecoveryReport r = ffRecoverFolder(denying, dir_);
    EXPECT_EQ(r.refused, Path(table));
    EXPECT_NE(r.error.find("(permission denied)"), std::string::npos) << r.error;
    EXPECT_TRUE(FolderBytes(dir_) == files) << "the refused recovery changed a file";
    if (other == nullptr) continue;
    GiveFolderTo(dir_, other, {{table, 0444}});
    const int refused = AsUser(other, [&] {
      const TffRecoveryReport mine = ffRecoverFolder(ffDefaultFileSystem(), dir_);
      return mine.refused == Path(table) && mine.error.find("(permission denied)") != std::string::npos ? 0 : 1;
    });
    EXPECT_EQ(refused, 0) << "the recovery did not refuse the folder naming " << table;
    EXPECT_TRUE(FolderBytes(dir_) == files) << "the refused recovery changed a file";
    GiveFolderTo(dir_, getpwuid(geteuid()));
  }
  ModelEngine e(dir_, &faulty_);
  EXPECT_EQ(e.tm->Recovery().lostCommits, 0);
  EXPECT_TRUE(e.Contents() == states_[kCommits]);
}

// A journal or FFSTRAN.CFG that another user may have written is never
// replayed or trusted. Another user's journal is set aside under its name,
// the report names its owner, and the folder recovers as if it were not
// there. A journal of the engine's own that group or others may write
// refuses the recovery with the chmod that mends it, nothing written or
// set aside (only its owner or root could set the bit, and set aside it
// would cost its commits); once the bit is gone it is replayed. The
// journal of each case, planted after a clean close, would overwrite block
// 1 of the table; one of the engine's own, writable by it alone, is
// replayed (what the planted ones would have done).
TEST_F(JournalChainTest, AJournalOrMarkAnotherUserMayHaveWrittenIsSetAsideUnread) {
  const passwd* other = OtherUser();
  struct Case {
    const char* what;
    bool othersFile;
    mode_t mode;
    bool replayed;
    bool refused;
    const char* said;
  };
  const Case cases[] = {
      {"the engine's own journal", false, 0644, true, false, ""},
      {"another user's journal", true, 0644, false, false, "user nobody"},
      {"the engine's own journal, writable by its group", false, 0664, false, true, "mode 0664"},
      {"the engine's own journal, writable by anyone", false, 0646, false, true, "mode 0646"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.othersFile && other == nullptr) continue;  // needs root to give a file away
    Fresh();
    CreateModelTable(dir_);
    std::vector<TableModel> states{TableModel{}};
    CommitMore(dir_, &faulty_, states, 6);
    faulty_.Reset();
    std::vector<Byte> table = ReadAll("t.FF2");
    ASSERT_GE(table.size(), 2 * 4096u);
    std::vector<Byte> junk(table.begin() + 4096, table.begin() + 2 * 4096);
    ffPutDW(junk.data(), ffhdr::LSN, ffGetDW(junk.data(), ffhdr::LSN) + 1000);
    std::fill(junk.begin() + 32, junk.end(), Byte(0x5A));
    TffJournalBuilder b(0, 0, 1, 0x5EED);
    b.Add("t.FF2", 1, false, junk.data(), 4096);
    b.SetComplete(true);
    WriteBytes("77.FF$", b.Bytes());
    if (c.othersFile) {
      ASSERT_EQ(chown(Path("77.FF$").c_str(), other->pw_uid, other->pw_gid), 0);
    }
    ASSERT_EQ(chmod(Path("77.FF$").c_str(), c.mode), 0);
    const TffRecoveryReport r = ffRecoverFolder(faulty_, dir_);
    const std::vector<Byte> now = ReadAll("t.FF2");
    const std::vector<Byte> block1(now.begin() + 4096, now.begin() + 2 * 4096);
    if (c.replayed) {
      EXPECT_EQ(block1, junk) << "the fixture's journal does not write the table";
      EXPECT_TRUE(r.foreign.empty());
      continue;
    }
    if (c.refused) {
      EXPECT_EQ(r.refused, Path("77.FF$"));
      EXPECT_NE(r.error.find(c.said), std::string::npos) << r.error;
      EXPECT_NE(r.error.find("chmod go-w " + Path("77.FF$")), std::string::npos) << r.error;
      EXPECT_EQ(now, table) << "a journal others may write was replayed";
      EXPECT_TRUE(std::filesystem::exists(Path("77.FF$")));
      EXPECT_FALSE(std::filesystem::exists(Path(std::string("77.FF$") + ffcForeignSuffix)));
      EXPECT_TRUE(r.foreign.empty());
      ASSERT_EQ(chmod(Path("77.FF$").c_str(), 0644), 0);
      const TffRecoveryReport mended = ffRecoverFolder(faulty_, dir_);
      EXPECT_TRUE(mended.refused.empty()) << mended.error;
      const std::vector<Byte> after = ReadAll("t.FF2");
      EXPECT_EQ(std::vector<Byte>(after.begin() + 4096, after.begin() + 2 * 4096), junk)
          << "the journal was not replayed once its mode was mended";
      continue;
    }
    EXPECT_TRUE(r.refused.empty()) << r.error;
    EXPECT_EQ(ReadAll("t.FF2"), table) << "a journal another user may have written was replayed";
    EXPECT_FALSE(std::filesystem::exists(Path("77.FF$")));
    EXPECT_TRUE(std::filesystem::exists(Path(std::string("77.FF$") + ffcForeignSuffix)));
    ASSERT_EQ(r.foreign.size(), 1u);
    EXPECT_EQ(r.foreign[0].file, Path("77.FF$"));
    EXPECT_NE(r.foreign[0].owner.find(c.said), std::string::npos) << r.foreign[0].owner;
    EXPECT_NE(ffForeignFileText(r.foreign[0]).find(Path("77.FF$")), std::string::npos);
    ModelEngine e(dir_, &faulty_);
    EXPECT_TRUE(e.Contents() == states.back());
  }
  // The mark: set aside, and a new one made that only the engine's user may
  // write, whatever the umask.
  Fresh();
  CreateModelTable(dir_);
  std::vector<TableModel> states{TableModel{}};
  CommitMore(dir_, &faulty_, states, 3);
  ASSERT_EQ(chmod(Path(ffcTransConfigName).c_str(), 0666), 0);
  const mode_t mask = umask(0);
  {
    ModelEngine e(dir_, &faulty_);
    ASSERT_EQ(e.tm->Recovery().foreign.size(), 1u);
    EXPECT_EQ(e.tm->Recovery().foreign[0].file, Path(ffcTransConfigName));
    EXPECT_TRUE(e.Contents() == states.back());
  }
  umask(mask);
  EXPECT_TRUE(std::filesystem::exists(Path(std::string(ffcTransConfigName) + ffcForeignSuffix)));
  struct stat st {};
  ASSERT_EQ(stat(Path(ffcTransConfigName).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u) << "the new mark is writable by others";
}

// Refusals name every file at once, each with what puts it right, so that
// one open tells a person all there is to do: every journal that cannot be
// read, and every table file the recovery cannot write. Nothing is written.
TEST_F(JournalChainTest, ARefusedRecoveryNamesEveryFileItCannotUseAtOnce) {
  Run();
  faulty_.Reset();
  std::vector<std::string> journals = JournalNames();
  ASSERT_GE(journals.size(), 2u);
  const auto files = FolderBytes(dir_);
  struct Case {
    const char* what;
    std::set<std::string> denied;
    bool reads;
    const char* advice;
  };
  const Case cases[] = {
      {"two journals that cannot be read", {journals[0], journals[1]}, true, "right to read them"},
      {"two table files that cannot be written", {"t.FF2", "t.IX2"}, false, "right to write it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DenyingLayer denying;
    denying.denied = c.denied;
    denying.reads = c.reads;
    const TffRecoveryReport r = ffRecoverFolder(denying, dir_);
    EXPECT_FALSE(r.refused.empty());
    EXPECT_EQ(r.error.find('\n'), std::string::npos) << "not one line: " << r.error;
    for (const std::string& name : c.denied) {
      const size_t at = r.error.find(Path(name));
      EXPECT_NE(at, std::string::npos) << r.error;
      EXPECT_NE(r.error.find("(permission denied)", at), std::string::npos) << r.error;
    }
    EXPECT_NE(r.error.find(c.advice), std::string::npos) << r.error;
    EXPECT_TRUE(FolderBytes(dir_) == files) << "the refused recovery changed a file";
  }
  ModelEngine e(dir_, &faulty_);
  EXPECT_EQ(e.tm->Recovery().lostCommits, 0);
  EXPECT_TRUE(e.Contents() == states_[kCommits]);
}

// A folder its owner left with journals waiting (the process killed),
// opened by root as a person running the program with sudo opens it: the
// journals and the mark are the owner's, as is every table file they
// write, so every commit comes back. Where a file they write is another
// user's (root's here), the owner's journals and mark are set aside and
// named, and their commits are counted lost, not dropped without a word.
TEST_F(JournalChainTest, AFolderItsOwnerLeftWithJournalsRecoversWhenRootOpensIt) {
  const passwd* owner = OtherUser();
  if (owner == nullptr) GTEST_SKIP() << "needs root, to open another user's folder";
  Run();
  faulty_.Reset();
  const std::vector<std::string> journals = JournalNames();
  ASSERT_FALSE(journals.empty());
  const std::string saved = dir_ + ".saved";
  ASSERT_EQ(system(("rm -rf '" + saved + "' && cp -a '" + dir_ + "' '" + saved + "'").c_str()), 0);
  struct Case {
    const char* what;
    const char* rootsFile;  // a file of the table left root's, or none
  };
  for (const Case& c : {Case{"every file the owner's", nullptr}, Case{"the index file root's", "t.IX2"}}) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(system(("rm -rf '" + dir_ + "' && cp -a '" + saved + "' '" + dir_ + "'").c_str()), 0);
    std::map<std::string, mode_t> modes;
    for (const std::string& j : journals) modes[j] = 0600;
    modes[ffcTransConfigName] = 0600;
    GiveFolderTo(dir_, owner, modes);
    if (c.rootsFile != nullptr) {
      ASSERT_EQ(chown(Path(c.rootsFile).c_str(), 0, 0), 0);
    }
    const TffRecoveryReport r = ffRecoverFolder(faulty_, dir_);
    EXPECT_TRUE(r.refused.empty()) << r.error;
    if (c.rootsFile == nullptr) {
      for (const TffForeignFile& f : r.foreign) {
        ADD_FAILURE() << ffForeignFileText(f);
      }
      EXPECT_EQ(r.lostCommits, 0);
      EXPECT_TRUE(r.checkpointed.has_value()) << "the owner's mark was not taken";
      ModelEngine e(dir_, &faulty_);
      EXPECT_TRUE(e.Contents() == states_[kCommits]) << "not every acknowledged commit came back";
      continue;
    }
    EXPECT_TRUE(r.replayed.empty());
    EXPECT_GT(r.lostCommits, 0) << "the set-aside journals' commits went without a word";
    for (const std::string& j : journals) {
      const auto f = std::find_if(r.foreign.begin(), r.foreign.end(),
                                  [&](const TffForeignFile& x) { return x.file == Path(j); });
      ASSERT_NE(f, r.foreign.end()) << j << " was not set aside";
      EXPECT_NE(f->owner.find(std::string("user ") + owner->pw_name), std::string::npos) << f->owner;
      EXPECT_NE(f->owner.find(Path(c.rootsFile)), std::string::npos) << f->owner;
      EXPECT_NE(f->owner.find("commit(s), not recovered"), std::string::npos) << f->owner;
      EXPECT_TRUE(std::filesystem::exists(Path(j + ffcForeignSuffix)));
    }
  }
  std::filesystem::remove_all(saved);
}

// A folder renamed while it is open: the next commit fails with words that
// name the folder and say that it moved, not as an unknown error.
TEST_F(JournalChainTest, ACommitAfterTheFolderWasRenamedSaysSo) {
  CreateModelTable(dir_);
  const std::string moved = dir_ + ".moved";
  std::string said;
  {
    ModelEngine e(dir_, &faulty_);
    ASSERT_EQ(std::rename(dir_.c_str(), moved.c_str()), 0);
    try {
      TffTransaction t(*e.tm, 1, false);
      e.ti.tirTrans = t.get();
      e.Insert(1, ModelPage(1, 1, 12000));
      t.Commit();
      e.CommitBLOBs();
    } catch (const Exception& x) {
      said = x.Message();
    }
    e.ti.tirTrans = nullptr;
    ASSERT_EQ(std::rename(moved.c_str(), dir_.c_str()), 0);
  }
  EXPECT_NE(said.find(dir_), std::string::npos) << said;
  EXPECT_NE(said.find("moved, renamed or removed while it was open"), std::string::npos) << said;
}

// A commit large enough to write its blocks itself, whose table write
// fails after its journal is flushed and whose journal then cannot be taken
// back, answers done and leaves its journal to the next start; the
// checkpoints before that start (the close's among them) must neither start
// the chain again, leaving that journal out, nor mark done the journals
// before it in the chain.
TEST_F(JournalChainTest, ACommitLeftToTheNextStartSurvivesLaterCheckpoints) {
  constexpr DWORD kKeys = 100;  // 4 KB blocks each: more than 256 KB in one commit
  auto run = [&](int failAt) {
    Fresh();
    CreateModelTable(dir_);
    ModelEngine e(dir_, &faulty_, 1, 1);  // a cache of 1 MB: a quarter of it is 256 KB
    TableModel m;
    for (int c = 1; c <= 4; ++c) {
      if (c == 4) {
        faulty_.Reset();
        faulty_.allOps = true;
        if (failAt >= 0) {
          faulty_.mode = FaultyFileLayer::Fail;
          faulty_.failAll = true;
          faulty_.failAt = failAt;
        }
      }
      TffTransaction t(*e.tm, 1, false);
      e.ti.tirTrans = t.get();
      for (DWORD k = 1; k <= kKeys; ++k) {
        if (c == 2 || c == 3) {
          if (k != DWORD(c)) continue;  // small commits: sealed journals of the chain
        }
        m[k] = ModelPage(k, c, 3000);
        if (c == 1) e.Insert(k, m[k]);
        else e.Update(k, m[k]);
      }
      t.Commit();  // done: rule 11
      e.CommitBLOBs();
      e.ti.tirTrans = nullptr;
    }
    const std::vector<std::string> ops = faulty_.opLog;
    faulty_.Reset();
    return std::make_pair(ops, m);
  };
  const auto [ops, m] = run(-1);
  // The first table write after the journal's flush.
  int at = -1;
  bool flushed = false;
  auto endsWith = [](const std::string& s, const std::string& e) {
    return s.size() >= e.size() && s.compare(s.size() - e.size(), e.size(), e) == 0;
  };
  for (size_t i = 0; i < ops.size() && at < 0; ++i) {
    if (ops[i].rfind("flush ", 0) == 0 && endsWith(ops[i], ".FF$")) flushed = true;
    else if (flushed && ops[i].rfind("write ", 0) == 0 && !endsWith(ops[i], ".FF$")) at = int(i);
  }
  ASSERT_GE(at, 0) << "the fourth commit writes no table block after its journal: " << testing::PrintToString(ops);
  run(at);
  faulty_.Reset();
  ModelEngine e(dir_, &faulty_);
  EXPECT_EQ(e.tm->Recovery().lostCommits, 0);
  EXPECT_TRUE(e.tm->Recovery().keptAside.empty());
  EXPECT_TRUE(e.Contents() == m) << "the commit that answered done is not there";
}

// A recovery cut by a crash or a power loss at any of its file operations
// (the replay's writes and flushes, the checkpoint mark, the removals and
// renames): the next open gives back the same commits, never a chain's start
// replayed over the newer tables because the files after it went first.
TEST_F(JournalChainTest, ARecoveryCutAtAnyOperationLeavesTheSameTable) {
  constexpr int kFew = kCommits;
  for (DWORD nextLSN : {0u, 0xFFFFFFFFu - 30}) {
    Fresh();
    Run(-1, nullptr, kFew, nextLSN);
    // The recovery's operations, from a run on a copy: every one but the
    // replay's writes and flushes of the table files, of which every
    // eighth, is where a crash is tried.
    const std::string saved = dir_ + ".ops";
    ASSERT_EQ(system(("rm -rf '" + saved + "' && cp -a '" + dir_ + "' '" + saved + "'").c_str()), 0);
    faulty_.Reset();
    faulty_.allOps = true;
    ffRecoverFolder(faulty_, dir_);
    const std::vector<std::string> ops = faulty_.opLog;
    ASSERT_EQ(system(("rm -rf '" + dir_ + "' && mv '" + saved + "' '" + dir_ + "'").c_str()), 0);
    std::vector<int> points;
    for (size_t i = 0, replay = 0; i < ops.size(); ++i) {
      const bool table = ops[i].find(".FF2") != std::string::npos || ops[i].find(".IX2") != std::string::npos ||
                         ops[i].find(".BL2") != std::string::npos;
      const bool replayOp = table && (ops[i].rfind("write ", 0) == 0 || ops[i].rfind("flush ", 0) == 0);
      if (!replayOp || replay++ % 8 == 0) points.push_back(int(i));
    }
    ASSERT_GT(std::count_if(ops.begin(), ops.end(), [](const std::string& o) { return o.rfind("delete ", 0) == 0; }),
              2);
    faulty_.Reset();
    for (bool powerLoss : {false, true}) {
      for (int at : points) {
        bool cut = false;
        Expect(
            [&] {
              faulty_.Reset();
              faulty_.allOps = true;
              faulty_.mode = FaultyFileLayer::Crash;
              faulty_.loseUnflushed = powerLoss;
              faulty_.failAt = at;
              ffRecoverFolder(faulty_, dir_);
              cut = faulty_.crashed;
            },
            kFew, 0,
            std::string(powerLoss ? "power loss" : "crash") + " at operation " + std::to_string(at) +
                " of the recovery" + (nextLSN ? " across the wrap" : ""));
        ASSERT_TRUE(cut) << "operation " << at << " is one of the recovery's";
        if (HasFailure()) return;
      }
    }
  }
}

// The journal files of a run as they were before its checkpoint, put back
// (their marks of done lost), and a torn journal of another chain (a copy
// of another folder's), which tells nothing but makes the folder's mark
// fit no more: the open replays
// the chain after that mark by LSNs and writes a mark of its own, which
// covers that chain alone. Killed, or its power lost, just after that mark
// and after each removal of a stale file: the next open serves every
// commit and tells no loss. The files of the old chain go before the mark (rule 19h of
// the commit protocol), as they do where the folder's mark fits. Before,
// they went after it: left beside a mark whose chain they were not of, the
// next open counted their commits, which the tables hold, lost and set
// them aside.
TEST_F(JournalChainTest, StaleJournalsBesideAMarkThatFitsNoMoreAreGoneBeforeTheNewMark) {
  std::map<std::string, std::vector<Byte>> before;
  Run(30, &before);
  ASSERT_FALSE(before.empty());
  const std::vector<Found> chain = Chain();
  ASSERT_FALSE(chain.empty());
  int n = 0;
  for (const auto& [name, bytes] : before) WriteBytes("stale" + std::to_string(++n) + ".FF$", bytes);
  // Numbered as the chain's last journal, cut short by a crash: no commit
  // of it was acknowledged, and it counts none.
  TffJournalBuilder torn(0, 0x5EED, chain.back().number, ffNewChainId());
  const std::vector<Byte> image(4096, 0x77);
  torn.Add("t.FF2", 2, false, image.data(), DWORD(image.size()));
  torn.SetComplete(false);
  std::vector<Byte> bytes = torn.Bytes();
  bytes[bytes.size() - 100] ^= 0x10;
  WriteBytes("torn.FF$", bytes);
  // Among the removals, those of the stale files alone: a kill among the
  // removals of the replayed chain's files, the torn journal still beside
  // them, is rule 30's matter.
  ExpectNoLossFromAKillAfterTheMark([](const std::string& file) { return file.rfind("stale", 0) == 0; });
}

// An open that sets journal files aside, killed at any of its file
// operations (a rename, delete or sync, a write or flush of FFSTRAN.CFG)
// or of its close: the next open finishes what the killed one decided and
// reports the same loss and the same files, up to the first write of
// FFSTRAN.CFG after the killed open answered (its close), which clears the
// decision. Before, the files moved before the kill were counted by no
// later open: 9 of 20 lost, or none; and a kill at or after the flush of
// the open's mark, before it answered, left the loss told to nobody. Where
// FFSTRAN.CFG can hold no decision (moved out, or another user's, which
// the open sets aside first), the next open counts the files set aside
// from their own headers until the killed open made the file again, which
// then holds the decision; before, the files moved before the kill were
// counted by no later open, and once the file was made, by none. Without
// FFSTRAN.CFG no mark covers the files replayed before a middle file set
// aside: a kill among their removals leaves the end of the replayed chain,
// which the tables hold; before, the next open counted its commits lost
// too, and where the files' names sorted against the chain's order, the
// kill left the chain's start with holes after it, and the next open was
// refused.
TEST_F(JournalChainTest, AnOpenKilledWhileItSetsFilesAsideLeavesTheSameLossToTheNext) {
  enum class Config { Own, MovedOut, AnotherUsers };
  const struct {
    const char* what;
    bool middleForeign;  // a middle file given to another user; else the first moved out
    Config config;
    // The journal files renamed so that their names sort against the
    // chain's order (files are reused, and a name says nothing of it).
    bool namesAgainstChain = false;
  } cases[] = {{"the first file moved out", false, Config::Own},
               {"a middle file another user's", true, Config::Own},
               {"the first file moved out, FFSTRAN.CFG moved out", false, Config::MovedOut},
               {"the first file moved out, FFSTRAN.CFG another user's", false, Config::AnotherUsers},
               {"a middle file another user's, FFSTRAN.CFG moved out", true, Config::MovedOut},
               {"a middle file another user's, FFSTRAN.CFG another user's", true, Config::AnotherUsers},
               {"a middle file another user's, FFSTRAN.CFG moved out, names against the chain's order", true,
                Config::MovedOut, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Needs root to give a file away.
    if ((c.middleForeign || c.config == Config::AnotherUsers) && geteuid() != 0) continue;
    Fresh();
    Run();
    std::vector<std::string> files;
    for (const Found& f : Chain()) {
      if (files.empty() || files.back() != f.file) files.push_back(f.file);
    }
    ASSERT_GE(files.size(), 3u) << "the fixture leaves too few journal files";
    if (c.namesAgainstChain) {
      ASSERT_LE(files.size(), 9u);
      for (size_t i = 0; i < files.size(); ++i) {
        const std::string name = "J" + std::to_string(9 - i) + ".FF$";
        ASSERT_EQ(std::rename(Path(files[i]).c_str(), Path(name).c_str()), 0);
        files[i] = name;
      }
    }
    if (c.middleForeign) {
      ASSERT_EQ(chown(Path(files[files.size() / 2]).c_str(), 64919, 64919), 0);
    } else {
      ASSERT_EQ(std::rename(Path(files.front()).c_str(), (dir_ + ".out").c_str()), 0);
    }
    if (c.config == Config::MovedOut) {
      ASSERT_EQ(std::rename(Path("FFSTRAN.CFG").c_str(), (dir_ + ".cfg").c_str()), 0);
    } else if (c.config == Config::AnotherUsers) {
      ASSERT_EQ(chown(Path("FFSTRAN.CFG").c_str(), 64919, 64919), 0);
    }
    const std::string saved = dir_ + ".kill";
    ASSERT_EQ(system(("rm -rf '" + saved + "' && cp -a '" + dir_ + "' '" + saved + "'").c_str()), 0);
    // The open run whole: its operations, the loss it reports, the table.
    faulty_.Reset();
    faulty_.allOps = true;
    Integer lost = 0;
    TableModel held;
    size_t answered = 0;  // the operations before the open answered
    std::set<std::string> aside;
    {
      ModelEngine e(dir_, &faulty_);
      answered = faulty_.opLog.size();
      lost = e.tm->Recovery().lostCommits;
      held = e.Contents();
      aside = SetAsideIn(e.tm->Recovery());
    }
    const std::vector<std::string> ops = faulty_.opLog;
    ASSERT_GT(lost, 0);
    ASSERT_FALSE(aside.empty());
    // Told for good: at the first FFSTRAN.CFG renamed into place after the
    // open answered, which clears the decision.
    size_t cleared = ops.size();
    for (size_t i = answered; i < ops.size() && cleared == ops.size(); ++i) {
      if (ops[i] == "rename over " + Path(ffcTransConfigNewName)) cleared = i;
    }
    ASSERT_LT(cleared, ops.size()) << "the close clears no decision";
    for (size_t at = 0; at < ops.size(); ++at) {
      OpenKilledAt(saved, at, false);
      if (HasFatalFailure()) return;
      ModelEngine e(dir_, &faulty_);
      EXPECT_EQ(e.tm->Recovery().lostCommits, at <= cleared ? lost : 0) << "killed at " << at << ": " << ops[at];
      if (at <= cleared) {
        EXPECT_EQ(SetAsideIn(e.tm->Recovery()), aside) << "killed at " << at << ": " << ops[at];
      }
      EXPECT_TRUE(e.Contents() == held) << "killed at " << at << ": " << ops[at];
      EXPECT_TRUE(JournalNames().empty()) << "killed at " << at << ": " << ops[at];
      if (HasFailure()) return;
    }
  }
}

// An open that sets journal files aside, killed just after the flush of its
// mark, before it answered: the next open answers with the same loss, and
// once that one has closed (after a save or without one) no later open tells
// the loss again. Before, the killed open's mark cleared the decision, and
// the loss was told to nobody.
TEST_F(JournalChainTest, AnOpenThatAnsweredWithALossLeftByAKilledOneLeavesItToNoLaterOpen) {
  for (bool save : {false, true}) {
    SCOPED_TRACE(save ? "a save before the close" : "closed without a save");
    Integer lost = 0;
    ASSERT_NO_FATAL_FAILURE(KilledJustAfterTheMark(lost));
    {
      ModelEngine e(dir_, &faulty_);
      EXPECT_EQ(e.tm->Recovery().lostCommits, lost) << "the loss of the killed open is told to nobody";
      if (save) {
        TffTransaction t(*e.tm, 1, false);
        e.ti.tirTrans = t.get();
        e.Insert(600, ModelPage(600, 1, 3000));
        t.Commit();
        e.ti.tirTrans = nullptr;
      }
    }
    ModelEngine e(dir_, &faulty_);
    EXPECT_EQ(e.tm->Recovery().lostCommits, 0) << "a loss told already is told again";
    EXPECT_TRUE(e.tm->Recovery().keptAside.empty());
  }
}

// An open that set journal files aside, killed before it answered, leaves
// its loss to the next open whatever befalls FFSTRAN.CFG in between: a read
// error past its first 64 bytes or on all of them, the file cut to 8 bytes
// or to nothing, or grown past 8 MiB. One that cannot be read refuses the
// open with words that name it, and the folder stays as it was; once the
// read error is gone, or the file moved out as the words say, the next open
// tells the loss. Before, each of these opens was served and told 0 lost
// (the grown file 13 of 14), and no later open told the rest.
TEST_F(JournalChainTest, ALossLeftByAKilledOpenIsToldWhateverBefallsFFSTRANCFG) {
  enum class Harm { ReadErrorPast64, ReadErrorAll, CutTo8, CutToNothing, GrownPast8MiB };
  const struct {
    const char* what;
    Harm harm;
  } cases[] = {{"a read error past byte 64", Harm::ReadErrorPast64},
               {"a read error on every byte", Harm::ReadErrorAll},
               {"cut to 8 bytes", Harm::CutTo8},
               {"cut to nothing", Harm::CutToNothing},
               {"grown past 8 MiB", Harm::GrownPast8MiB}};
  Integer lost = 0;
  ASSERT_NO_FATAL_FAILURE(KilledJustAfterTheMark(lost));
  const std::string killed = dir_ + ".killed";
  ASSERT_EQ(system(("rm -rf '" + killed + "' && cp -a '" + dir_ + "' '" + killed + "'").c_str()), 0);
  auto folder = [&] {
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      files[e.path().filename().string()] = RawFileBytes(e.path().string());
    }
    return files;
  };
  const std::string cfg = Path("FFSTRAN.CFG");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(system(("rm -rf '" + dir_ + "' && cp -a '" + killed + "' '" + dir_ + "'").c_str()), 0);
    faulty_.Reset();
    switch (c.harm) {
      case Harm::ReadErrorPast64:
      case Harm::ReadErrorAll:
        faulty_.readFault = cfg;
        faulty_.readFaultFrom = c.harm == Harm::ReadErrorAll ? 0 : 64;
        break;
      case Harm::CutTo8:
        ASSERT_EQ(truncate(cfg.c_str(), 8), 0);
        break;
      case Harm::CutToNothing:
        ASSERT_EQ(truncate(cfg.c_str(), 0), 0);
        break;
      case Harm::GrownPast8MiB:
        ASSERT_EQ(truncate(cfg.c_str(), off_t(9) << 20), 0);
        break;
    }
    if (c.harm != Harm::GrownPast8MiB) {
      const auto before = folder();
      std::string words;
      try {
        ModelEngine e(dir_, &faulty_);
      } catch (const std::exception& e) {
        words = e.what();
      }
      EXPECT_NE(words.find(cfg + " ("), std::string::npos) << "served: " << words;
      EXPECT_NE(words.find("cannot be read"), std::string::npos) << words;
      EXPECT_TRUE(folder() == before) << "a refused open changed the folder";
      faulty_.Reset();
      // Cut, it is moved out of the folder, as the words say.
      if (c.harm == Harm::CutTo8 || c.harm == Harm::CutToNothing) {
        ASSERT_EQ(std::rename(cfg.c_str(), (dir_ + ".cfg").c_str()), 0);
      }
    }
    ModelEngine e(dir_, &faulty_);
    if (c.harm == Harm::CutTo8 || c.harm == Harm::CutToNothing) {
      // Without the file, the commits of the files set aside in the folder
      // are told; those of the file moved out before the killed open are in
      // no file of the folder, as the refusal's words say.
      EXPECT_GT(e.tm->Recovery().lostCommits, 0) << "the loss of the killed open is told to nobody";
      EXPECT_LE(e.tm->Recovery().lostCommits, lost);
    } else {
      EXPECT_EQ(e.tm->Recovery().lostCommits, lost) << "the loss of the killed open is told to nobody";
    }
  }
}

// Every write of FFSTRAN.CFG over a folder's life goes into a new file
// renamed over it: the recovery's decision and mark, the open's mark with
// the record and the decision, the reserve taken further by saves, the
// decision cleared by the first save, the close's counter and reserve.
// None writes into FFSTRAN.CFG itself or cuts it. Before, the open's mark
// carried the record and the decision written in place, the first save
// cleared the decision by zeroing its head in place, and the reserve and
// the counter were written in place: torn, each left a file no reader
// could trust.
TEST_F(JournalChainTest, FFSTRANCFGIsNeverWrittenInPlace) {
  const std::string saved = dir_ + ".inplace";
  PastABreakKeptAs(saved);
  if (HasFatalFailure()) return;
  faulty_.Reset();
  faulty_.allOps = true;
  {
    ModelEngine e(dir_, &faulty_);
    ASSERT_GT(e.tm->Recovery().lostCommits, 0);
    // Past the open's reserve: a save takes it further.
    for (Integer i = 0; i < 40; ++i) {
      TffTransaction t(*e.tm, 1, false);
      e.ti.tirTrans = t.get();
      e.Insert(700 + i, "saved");
      t.Commit();
      e.ti.tirTrans = nullptr;
    }
  }
  size_t replaced = 0;
  for (const std::string& op : faulty_.opLog) {
    EXPECT_FALSE(op.ends_with(" " + Path("FFSTRAN.CFG"))) << "in place: " << op;
    replaced += op == "rename over " + Path(ffcTransConfigNewName) ? 1 : 0;
  }
  EXPECT_GE(replaced, 3u) << "the decision, the open's mark, the save's reserve, the close";
}

// An open killed just after the flush of its mark leaves its loss to the
// next open, which finds another folder's journal file, another user's,
// sets it aside too, and is killed the same way: the open after them tells
// both losses, each commit once. Before, the first kill's loss was told to
// nobody, and the second's too.
TEST_F(JournalChainTest, TwoOpensKilledBeforeTheyAnsweredLeaveBothLossesOnceToTheNext) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  // A journal file of another folder: none of its commits is this one's.
  const std::string other = dir_ + ".other";
  PastABreakKeptAs(dir_ + ".first");
  if (HasFatalFailure()) return;
  const std::vector<std::string> theirs = ChainFiles();
  ASSERT_FALSE(theirs.empty());
  ASSERT_EQ(std::rename(Path(theirs.back()).c_str(), other.c_str()), 0);
  Integer held = 0;
  for (const TffJournalEntry& j : ffParseJournalFile(RawFileBytes<std::vector<Byte>>(other)).journals) held += j.complete ? 1 : 0;
  ASSERT_GT(held, 0);
  const std::string saved = dir_ + ".twice";
  PastABreakKeptAs(saved);
  if (HasFatalFailure()) return;
  Integer first = 0;
  const size_t at = JustAfterTheMark(saved, first);
  ASSERT_GT(at, 0u) << "no mark flushed after the files set aside";
  ASSERT_GT(first, 0);
  OpenKilledAt(saved, at, false);
  if (HasFatalFailure()) return;
  const std::string foreign = Path("zz.FF$");
  ASSERT_EQ(system(("cp '" + other + "' '" + foreign + "'").c_str()), 0);
  ASSERT_EQ(chown(foreign.c_str(), 64919, 64919), 0);
  const std::string saved2 = dir_ + ".twice2";
  ASSERT_EQ(system(("rm -rf '" + saved2 + "' && cp -a '" + dir_ + "' '" + saved2 + "'").c_str()), 0);
  Integer both = 0;
  const size_t at2 = JustAfterTheMark(saved2, both);
  ASSERT_GT(at2, 0u) << "no mark flushed after the files set aside";
  OpenKilledAt(saved2, at2, false);
  if (HasFatalFailure()) return;
  EXPECT_EQ(both, first + held) << "the second open's count";
  ModelEngine e(dir_, &faulty_);
  EXPECT_EQ(e.tm->Recovery().lostCommits, first + held) << "the open after both kills";
  EXPECT_EQ(SetAsideIn(e.tm->Recovery()).count("zz.FF$" + std::string(ffcForeignSuffix)), 1u);
}

// An open that sets journal files aside unrecorded (FFSTRAN.CFG moved out
// of the folder) makes the file again, with its mark, before it answers:
// killed at any file operation from there to its end,
// nobody was told of its loss, and the next open must count the same loss
// from the files set aside (rule 28 of the commit protocol: until an open
// completes). Before, that open found a file of the engine's own that held
// no decision and counted nothing: kills at the folder's sync, the
// counter's write and the mark's write lost the whole loss untold.
TEST_F(JournalChainTest, AnOpenKilledAfterItMadeFFSTRANCFGAgainLeavesTheLossToTheNext) {
  Fresh();
  Run();
  const std::vector<std::string> files = ChainFiles();
  ASSERT_GE(files.size(), 3u) << "the fixture leaves too few journal files";
  ASSERT_EQ(std::rename(Path(files.front()).c_str(), (dir_ + ".out").c_str()), 0);
  ASSERT_EQ(std::rename(Path("FFSTRAN.CFG").c_str(), (dir_ + ".cfg").c_str()), 0);
  const std::string saved = dir_ + ".kill";
  ASSERT_EQ(system(("rm -rf '" + saved + "' && cp -a '" + dir_ + "' '" + saved + "'").c_str()), 0);
  faulty_.Reset();
  faulty_.allOps = true;
  Integer lost = 0;
  {
    ModelEngine e(dir_, &faulty_);
    lost = e.tm->Recovery().lostCommits;
  }
  const std::vector<std::string> ops = faulty_.opLog;
  ASSERT_GT(lost, 0);
  const auto made = std::find(ops.begin(), ops.end(), "rename over " + Path(ffcTransConfigNewName));
  ASSERT_NE(made, ops.end()) << "FFSTRAN.CFG was not made again";
  // The file is made by the open's mark, whole (rule 29): the ops of its
  // new file, from its write to the folder's sync after the rename. The
  // open answers only after the last of them.
  const size_t rename = size_t(made - ops.begin());
  size_t written = rename;
  while (written > 0 && ops[written] != "write " + Path(ffcTransConfigNewName)) --written;
  ASSERT_EQ(ops[written], "write " + Path(ffcTransConfigNewName));
  ASSERT_LT(rename + 1, ops.size());
  for (size_t at = written; at <= rename + 1; ++at) {
    OpenKilledAt(saved, at, false);
    if (HasFatalFailure()) return;
    ModelEngine e(dir_, &faulty_);
    EXPECT_EQ(e.tm->Recovery().lostCommits, lost) << "killed at " << at << ": " << ops[at];
  }
}

// An open that sets journal files aside in a folder whose FFSTRAN.CFG is
// its own but takes no new content (its write fails: a full or failing
// disk) is refused before any file moves, naming FFSTRAN.CFG: moved
// unrecorded, the files a kill then left set aside would be counted by no
// later open, which finds the file and takes its word. The next open on a
// working disk sets them aside and counts the same loss. Before, the files
// moved all the same.
TEST_F(JournalChainTest, AnOpenThatCannotRecordWhatItSetsAsideMovesNothing) {
  const std::string saved = dir_ + ".failing";
  PastABreakKeptAs(saved);
  if (HasFatalFailure()) return;
  faulty_.Reset();
  faulty_.allOps = true;
  const TffRecoveryReport whole = ffRecoverFolder(faulty_, dir_);
  ASSERT_TRUE(whole.refused.empty()) << whole.error;
  ASSERT_GT(whole.lostCommits, 0);
  const auto first = std::find(faulty_.opLog.begin(), faulty_.opLog.end(), "write " + Path(ffcTransConfigNewName));
  ASSERT_NE(first, faulty_.opLog.end()) << "the decision was not written";
  ASSERT_EQ(system(("rm -rf '" + dir_ + "' && cp -a '" + saved + "' '" + dir_ + "'").c_str()), 0);
  auto folder = [&] {
    std::map<std::string, std::vector<Byte>> bytes;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      const std::string name = e.path().filename().string();
      // Its own scratch file, never read, which the next write replaces.
      if (name != ffcTransConfigNewName && !name.ends_with(".TMP")) bytes[name] = ReadAll(name);
    }
    return bytes;
  };
  const auto before = folder();
  faulty_.Reset();
  faulty_.allOps = true;
  faulty_.mode = FaultyFileLayer::Fail;
  faulty_.failAt = int(first - faulty_.opLog.begin());
  faulty_.failAll = true;
  const TffRecoveryReport refused = ffRecoverFolder(faulty_, dir_);
  EXPECT_EQ(refused.refused, Path(ffcTransConfigName)) << refused.error;
  EXPECT_TRUE(folder() == before) << "the refused open changed a file";
  faulty_.Reset();
  ModelEngine e(dir_, &faulty_);
  EXPECT_EQ(e.tm->Recovery().lostCommits, whole.lostCommits);
}

// An open that takes FFSTRAN.CFG's counter as stale makes the file again,
// killed at any of its file operations, with every journal of the folder
// moved out: the next open's first save takes an LSN and a journal number
// past every one those journals hold. Before, the file was cut in place,
// and a kill after the cut lent both again.
TEST_F(JournalChainTest, AStaleMarkRemadeAndKilledAtAnyOperationLendsNoNumberTwice) {
  Fresh();
  Run(-1, nullptr, 20);
  const std::string out = dir_ + ".out";
  ASSERT_EQ(system(("rm -rf '" + out + "' && mkdir '" + out + "'").c_str()), 0);
  DWORD lsn = 0, number = 0;
  for (const std::string& name : JournalNames()) {
    for (const TffJournalEntry& j : ffParseJournalFile(ReadAll(name)).journals) {
      if (!j.complete) continue;
      lsn = std::max(lsn, j.LSN());
      if (j.linkValid) number = std::max(number, j.number);
    }
    ASSERT_EQ(std::rename(Path(name).c_str(), (out + "/" + name).c_str()), 0);
  }
  ASSERT_GT(number, 0u);
  // Older than the tables' files by a day: its counter is taken as stale.
  struct stat st {};
  ASSERT_EQ(stat(Path("FFSTRAN.CFG").c_str(), &st), 0);
  const struct timespec times[2] = {{st.st_mtime - 86400, 0}, {st.st_mtime - 86400, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, Path("FFSTRAN.CFG").c_str(), times, 0), 0);
  const std::string saved = dir_ + ".stale";
  ASSERT_EQ(system(("rm -rf '" + saved + "' && cp -a '" + dir_ + "' '" + saved + "'").c_str()), 0);
  faulty_.Reset();
  faulty_.allOps = true;
  {
    ModelEngine e(dir_, &faulty_);
  }
  const std::vector<std::string> ops = faulty_.opLog;
  for (bool powerLoss : {false, true}) {
    for (size_t at = 0; at <= ops.size(); ++at) {
      const std::string what = std::string(powerLoss ? "power loss" : "kill") + " at " +
                               (at < ops.size() ? ops[at] : std::string("no operation"));
      OpenKilledAt(saved, at, powerLoss);
      if (HasFatalFailure()) return;
      ExpectNextSavePast(lsn, number, what);
      if (HasFailure()) return;
    }
  }
}

// An open sets aside the files past a break, and the write of its mark (which
// clears the decision) fails once, as on a full disk; the engine goes on
// without marks. Transaction identifiers, which name journals, restart with
// every run: a later run's journal under a decided file's name and size
// (a reused journal keeps its length) is live, and the next open after a
// kill must replay it, not move it aside as that old decision said.
TEST_F(JournalChainTest, ADecisionLeftByAnOpenWhoseMarkFailedSetsAsideNoLaterJournal) {
  Fresh();
  Run();
  const std::vector<std::string> files = ChainFiles();
  ASSERT_GE(files.size(), 3u) << "the fixture leaves too few journal files";
  ASSERT_EQ(std::rename(Path(files.front()).c_str(), (dir_ + ".out").c_str()), 0);
  const std::string saved = dir_ + ".decided";
  ASSERT_EQ(system(("rm -rf '" + saved + "' && cp -a '" + dir_ + "' '" + saved + "'").c_str()), 0);
  // The open's operations: its mark is the first new FFSTRAN.CFG written
  // after the last file set aside.
  faulty_.Reset();
  faulty_.allOps = true;
  { ModelEngine e(dir_, &faulty_); }
  const std::vector<std::string> ops = faulty_.opLog;
  size_t lastMove = 0, mark = ops.size();
  for (size_t i = 0; i < ops.size(); ++i) {
    if (ops[i].rfind("rename ", 0) == 0 && ops[i].find(".FF$") != std::string::npos) lastMove = i;
  }
  for (size_t i = lastMove; i < ops.size() && mark == ops.size(); ++i) {
    if (ops[i] == "write " + Path(ffcTransConfigNewName)) mark = i;
  }
  ASSERT_LT(mark, ops.size());
  ASSERT_EQ(system(("rm -rf '" + dir_ + "' && cp -a '" + saved + "' '" + dir_ + "'").c_str()), 0);
  faulty_.Reset();
  faulty_.allOps = true;
  faulty_.mode = FaultyFileLayer::Fail;
  faulty_.failAt = int(mark);
  std::string journal;
  {
    ModelEngine e(dir_, &faulty_);
    ASSERT_TRUE(faulty_.failed);
    ASSERT_GT(e.tm->Recovery().lostCommits, 0);
    TffTransaction t(*e.tm, 1, false);
    e.ti.tirTrans = t.get();
    e.Insert(600, ModelPage(600, 1, 12000));
    t.Commit();
    e.ti.tirTrans = nullptr;
    const std::vector<std::string> live = JournalNames();
    ASSERT_EQ(live.size(), 1u);
    journal = live.front();
    // The process dies: nothing more reaches the disk.
    faulty_.mode = FaultyFileLayer::Crash;
    faulty_.failAt = faulty_.ops;
  }
  faulty_.Reset();
  const std::optional<TffSetAsideDecision> left = ffReadSetAsideDecision(ffDefaultFileSystem(), dir_);
  ASSERT_TRUE(left.has_value()) << "the failed mark cleared the decision: the fixture shows nothing";
  const auto decided = std::find_if(left->moves.begin(), left->moves.end(), [&](const TffSetAsideMove& m) {
    return !m.foreign && m.size >= ReadAll(journal).size();
  });
  ASSERT_NE(decided, left->moves.end());
  // The later run's journal, under the decided name, as long as that file was.
  std::vector<Byte> bytes = ReadAll(journal);
  bytes.resize(size_t(decided->size), 0);
  ASSERT_EQ(std::remove(Path(journal).c_str()), 0);
  WriteBytes(decided->name, bytes);
  ModelEngine e(dir_, &faulty_);
  EXPECT_EQ(e.Contents().count(600), 1u) << "the acknowledged commit in " << decided->name << " is lost";
}

// An open sets aside the files past a break, and the rename of one of them
// fails (a disk error): the open answers with its loss, that file still
// under its journal name, and the process dies before its first write. The
// decision its mark carries does not say every file moved: the next open
// moves the file left behind as decided and tells the same loss. Before,
// the mark said the decision had moved whole, so the next open took the
// file left behind for one a person had put back and overruled the
// decision.
TEST_F(JournalChainTest, AMoveThatFailedIsLeftToTheNextOpenAsDecided) {
  const std::string saved = dir_ + ".decided";
  ASSERT_NO_FATAL_FAILURE(PastABreakKeptAs(saved));
  faulty_.Reset();
  faulty_.allOps = true;
  Integer lost = 0;
  {
    ModelEngine e(dir_, &faulty_);
    lost = e.tm->Recovery().lostCommits;
  }
  ASSERT_GT(lost, 0);
  const std::string prefix = "rename " + dir_ + "/";
  const auto move = std::find_if(faulty_.opLog.begin(), faulty_.opLog.end(), [&](const std::string& op) {
    return op.rfind(prefix, 0) == 0 && op.ends_with(".FF$");
  });
  ASSERT_NE(move, faulty_.opLog.end()) << "the open set nothing aside";
  const std::string left = move->substr(prefix.size());
  const int at = int(move - faulty_.opLog.begin());
  ASSERT_EQ(system(("rm -rf '" + dir_ + "' && cp -a '" + saved + "' '" + dir_ + "'").c_str()), 0);
  faulty_.Reset();
  faulty_.allOps = true;
  faulty_.mode = FaultyFileLayer::Fail;
  faulty_.failAt = at;
  {
    ModelEngine e(dir_, &faulty_);
    ASSERT_TRUE(faulty_.failed);
    ASSERT_TRUE(std::filesystem::exists(Path(left))) << left << " moved all the same";
    EXPECT_EQ(e.tm->Recovery().lostCommits, lost);
    // The process dies as the open answers: nothing more reaches the disk.
    faulty_.mode = FaultyFileLayer::Crash;
    faulty_.failAt = faulty_.ops;
  }
  faulty_.Reset();
  const std::optional<TffSetAsideDecision> decision = ffReadSetAsideDecision(ffDefaultFileSystem(), dir_);
  ASSERT_TRUE(decision.has_value()) << "no decision waits: the fixture shows nothing";
  EXPECT_FALSE(decision->moved) << left << " is under its name, yet the decision says every file moved";
  ModelEngine e(dir_, &faulty_);
  EXPECT_EQ(e.tm->Recovery().lostCommits, lost) << "not the loss the decision told";
  EXPECT_FALSE(std::filesystem::exists(Path(left))) << left << " was not moved as decided";
  EXPECT_TRUE(JournalNames().empty());
}

// The chain's last file is another user's: the open sets it aside and
// answers, and the process dies before its first write, leaving the
// decision for the next open to tell again. A person gives the file back
// to the engine's user under its name: the next open replays it, every
// commit served, nothing told lost. Before, that open took the file for one
// a kill had left unmoved, set it aside again unread and told its loss.
TEST_F(JournalChainTest, AFileSetAsideAndGivenBackAfterItsOpenAnsweredIsReplayed) {
  const passwd* other = OtherUser();
  if (other == nullptr) GTEST_SKIP() << "needs root to give a file away";
  Fresh();
  Run();
  const std::vector<std::string> files = ChainFiles();
  ASSERT_GE(files.size(), 2u) << "the fixture leaves too few journal files";
  const std::string last = files.back();
  ASSERT_EQ(chown(Path(last).c_str(), other->pw_uid, other->pw_gid), 0);
  faulty_.Reset();
  faulty_.allOps = true;
  {
    ModelEngine e(dir_, &faulty_);
    ASSERT_GT(e.tm->Recovery().lostCommits, 0);
    // The process dies as the open answers: nothing more reaches the disk.
    faulty_.mode = FaultyFileLayer::Crash;
    faulty_.failAt = faulty_.ops;
  }
  faulty_.Reset();
  ASSERT_TRUE(ffReadSetAsideDecision(ffDefaultFileSystem(), dir_).has_value())
      << "no decision waits: the fixture shows nothing";
  const std::string aside = Path(last) + ffcForeignSuffix;
  ASSERT_EQ(chown(aside.c_str(), geteuid(), getegid()), 0);
  ASSERT_EQ(std::rename(aside.c_str(), Path(last).c_str()), 0);
  ModelEngine e(dir_, &faulty_);
  EXPECT_EQ(e.tm->Recovery().lostCommits, 0);
  EXPECT_TRUE(e.tm->Recovery().foreign.empty());
  EXPECT_TRUE(e.Contents() == states_.back()) << "the commits of " << last << " did not come back";
  EXPECT_FALSE(std::filesystem::exists(aside));
}

// A journal of the folder's chain two past its mark (one missing before it)
// that writes blocks of the table but no image of its header: it names no
// state of the table it continues. The open that finds it sets it aside
// and tells its loss; put back after that open closed, it is never
// replayed onto the table either, whatever mark the folder holds by then.
// Before, the second open took the chain for exact on the tables' silence,
// replayed it, told no loss, and the table no longer read. Each open that
// sets it aside reads its record headers, never its images: before, every
// open after the first read it whole (560 MiB of them cost an open 10 s
// and 1.2 GB), only to set it aside again.
TEST_F(JournalChainTest, AJournalThatNamesNoStateOfATableItWritesIsNeverReplayedOntoIt) {
  Fresh();
  CreateModelTable(dir_);
  TableModel held;
  {
    ModelEngine e(dir_, nullptr);
    TffTransaction t(*e.tm, 1, false);
    e.ti.tirTrans = t.get();
    for (DWORD key = 1; key <= 3; ++key) e.Insert(key, ModelPage(key, 1, 9000));
    t.Commit();
    e.CommitBLOBs();
    e.ti.tirTrans = nullptr;
    held = e.Contents();
  }
  const std::optional<TffCheckpointMark> mark = ffReadCheckpointMark(ffDefaultFileSystem(), dir_);
  ASSERT_TRUE(mark && mark->chained);
  TffJournalBuilder b(0, 0x1234567, mark->number + 2, mark->id);
  std::vector<Byte> image(4096, 0x5A);
  for (DWORD n = 1; n <= 8; ++n) {
    ffPutDW(image.data(), ffhdr::ThisBlock, n);
    b.Add("t.FF2", n, false, image.data(), DWORD(image.size()));
  }
  b.SetComplete(true);
  const std::string planted = std::to_string(mark->number + 2) + ".FF$";
  WriteBytes(planted, b.Bytes());
  ReserveJournalNumber(Path(ffcTransConfigName), mark->number + 2);
  for (int open = 0; open < 3; ++open) {
    SCOPED_TRACE("open " + std::to_string(open));
    if (open > 0) {
      ASSERT_EQ(std::rename((Path(planted) + ffcUnrecoveredSuffix).c_str(), Path(planted).c_str()), 0)
          << "not set aside";
    }
    PlantedJournalsFileSystem counting;
    {
      ModelEngine e(dir_, &counting);
      EXPECT_GT(e.tm->Recovery().lostCommits, 0);
      EXPECT_TRUE(e.Contents() == held);
    }
    EXPECT_LT(counting.bytes, UInt64(image.size()) * 8) << "bytes read from the journal files";
    if (HasFailure()) return;
  }
}

// A folder closed by this build (its FFSTRAN.CFG's reserve brought down to
// the journal numbers it handed out), then opened by an older build, which
// knows no reserve: it writes its own mark over this build's and leaves the
// reserve and the chain start after it as they were, and its saves wait in
// journals numbered past that reserve when it dies. This build's open
// replays them. Before, it refused the folder, its FFSTRAN.CFG taken for one
// put back from a backup.
TEST_F(JournalChainTest, JournalsOfAnOlderBuildPastALeftReserveAreReplayed) {
  Fresh();
  CreateModelTable(dir_);
  const std::vector<Byte> closed = ReadAll(ffcTransConfigName);
  ASSERT_TRUE(ffParseReserve(closed.data(), closed.size()));
  RunOn(-1, nullptr, 10);
  faulty_.Reset();
  ASSERT_FALSE(JournalNames().empty());
  // The older build's mark, and this build's reserve and chain start left.
  std::vector<Byte> cfg = ReadAll(ffcTransConfigName);
  ASSERT_GE(cfg.size(), size_t(ffcChainStartAt + ffcChainStartBytes));
  std::copy(closed.begin() + ffcReserveAt, closed.begin() + ffcChainStartAt + ffcChainStartBytes,
            cfg.begin() + ffcReserveAt);
  WriteBytes(ffcTransConfigName, cfg);
  try {
    ModelEngine e(dir_, &faulty_);
    EXPECT_EQ(e.tm->Recovery().lostCommits, 0);
    EXPECT_TRUE(e.Contents() == states_.back()) << "not every save of the older build is in";
  } catch (const Exception& x) {
    ADD_FAILURE() << "the open was refused: " << x.Message();
  }
}

// The middle file of the chain moved out: an open decides which files past
// the break go aside, and is killed at any of its moves; the missing file is
// put back before the next open. The next open judges the decision against
// the files present: it serves every commit the journals still in the folder
// carry on to, and tells exactly the commits it cannot bring back. Before, a
// kill at the first rename left a decision that set every file past the old
// break aside unread, its loss told in full while all of them waited.
TEST_F(JournalChainTest, ADecisionGivesWayToABreakHealedSince) {
  std::string middle, out, saved;
  size_t answered = 0;
  ASSERT_NO_FATAL_FAILURE(MiddleFileOutAndOpened(middle, out, saved, answered));
  const std::vector<std::string> ops(faulty_.opLog.begin(), faulty_.opLog.begin() + std::ptrdiff_t(answered));
  std::vector<size_t> moves;
  for (size_t i = 0; i < ops.size(); ++i) {
    if (ops[i].rfind("rename ", 0) == 0 && ops[i].ends_with(".FF$")) moves.push_back(i);
  }
  ASSERT_GE(moves.size(), 2u);
  // From the first move to the answer.
  for (size_t at = moves.front(); at < answered; ++at) {
    const std::string what = "killed at " + std::to_string(at) + ": " + ops[at];
    OpenKilledAt(saved, at, false);
    if (HasFatalFailure()) return;
    ASSERT_EQ(system(("cp -a '" + out + "' '" + Path(middle) + "'").c_str()), 0);
    ModelEngine e(dir_, &faulty_);
    const Integer lost = e.tm->Recovery().lostCommits;
    const auto held = std::find(states_.begin(), states_.end(), e.Contents());
    ASSERT_NE(held, states_.end()) << what << ": a state no commit left";
    EXPECT_EQ(lost, Integer(states_.end() - held) - 1) << what << ": the loss told is not the commits missing";
    if (at == moves.front()) {
      EXPECT_EQ(lost, 0) << what;
      EXPECT_TRUE(e.tm->Recovery().keptAside.empty()) << what;
    }
    EXPECT_TRUE(JournalNames().empty()) << what;
    if (HasFailure()) return;
  }
}

// As above, the open killed once it has moved every file it decided on,
// the missing file put back; and the newest file it moved is gone from the
// folder since, or cannot be read. The next open, which overrules the
// decision, cannot count that file's commits from the file: it tells no
// fewer commits than the tables lack. Before, it counted the files it could
// read alone, and the loss told was short by that file's commits.
TEST_F(JournalChainTest, ADecisionOverruledTellsNoLessThanTheTablesLackWhateverBefellItsFiles) {
  std::string middle, out, saved;
  size_t answered = 0;
  ASSERT_NO_FATAL_FAILURE(MiddleFileOutAndOpened(middle, out, saved, answered));
  size_t lastMove = 0;
  for (size_t i = 0; i < answered; ++i) {
    if (faulty_.opLog[i].rfind("rename ", 0) == 0 && faulty_.opLog[i].ends_with(".FF$")) lastMove = i;
  }
  ASSERT_GT(lastMove, 0u);
  for (const bool gone : {true, false}) {
    SCOPED_TRACE(gone ? "moved out" : "unreadable");
    OpenKilledAt(saved, lastMove + 1, false);
    if (HasFatalFailure()) return;
    ASSERT_EQ(system(("cp -a '" + out + "' '" + Path(middle) + "'").c_str()), 0);
    // The file set aside that holds the newest commit.
    std::string newest;
    DWORD number = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      if (!name.ends_with(ffcUnrecoveredSuffix)) continue;
      for (const TffJournalEntry& j : ffParseJournalFile(ReadAll(name)).journals) {
        if (j.complete && j.linkValid && j.number > number) {
          number = j.number;
          newest = name;
        }
      }
    }
    ASSERT_FALSE(newest.empty()) << "nothing was set aside before the kill";
    if (gone) {
      ASSERT_EQ(std::rename(Path(newest).c_str(), (dir_ + ".gone").c_str()), 0);
    } else {
      faulty_.readFault = Path(newest);
    }
    ModelEngine e(dir_, &faulty_);
    const Integer lost = e.tm->Recovery().lostCommits;
    const auto held = std::find(states_.begin(), states_.end(), e.Contents());
    ASSERT_NE(held, states_.end()) << "a state no commit left";
    EXPECT_GE(lost, Integer(states_.end() - held) - 1) << "the loss told is short of the commits missing";
    if (HasFailure()) return;
  }
}

// An open of a folder whose FFSTRAN.CFG holds no reserve (an older build's
// cleared it) sets the files past a break aside and is killed at any of its
// file operations: the next open, which moves the decided files unread,
// still gives the next save an LSN past every one those files hold.
TEST_F(JournalChainTest, AnOpenKilledWhileItSetsFilesAsideWithoutAReserveLendsNoLSNTwice) {
  Fresh();
  Run();
  const std::vector<std::string> files = ChainFiles();
  ASSERT_GE(files.size(), 3u) << "the fixture leaves too few journal files";
  ASSERT_EQ(std::rename(Path(files.front()).c_str(), (dir_ + ".out").c_str()), 0);
  DWORD lsn = 0;
  for (const std::string& name : JournalNames()) {
    for (const TffJournalEntry& j : ffParseJournalFile(ReadAll(name)).journals) {
      if (j.complete) lsn = std::max(lsn, j.LSN());
    }
  }
  ASSERT_GT(lsn, 0u);
  std::vector<Byte> cfg = ReadAll("FFSTRAN.CFG");
  ASSERT_GE(cfg.size(), size_t(ffcReserveAt + ffcReserveBytes));
  std::fill_n(cfg.begin() + ffcReserveAt, ffcReserveBytes, Byte(0));
  WriteBytes("FFSTRAN.CFG", cfg);
  const std::string saved = dir_ + ".noreserve";
  ASSERT_EQ(system(("rm -rf '" + saved + "' && cp -a '" + dir_ + "' '" + saved + "'").c_str()), 0);
  faulty_.Reset();
  faulty_.allOps = true;
  { ModelEngine e(dir_, &faulty_); }
  const std::vector<std::string> ops = faulty_.opLog;
  for (size_t at = 0; at <= ops.size(); ++at) {
    const std::string what = "killed at " + (at < ops.size() ? ops[at] : std::string("no operation"));
    OpenKilledAt(saved, at, false);
    if (HasFatalFailure()) return;
    // Journal numbers this process handed out are never given again
    // (ffLastJournalNumber): only the LSN tells here.
    ExpectNextSavePast(lsn, std::nullopt, what);
    if (HasFailure()) return;
  }
}

// A folder record's length that no record has (a damaged or planted
// FFSTRAN.CFG, as large as that length says) costs the look for a decision
// after it no more than the record's head: nothing of that length is read.
TEST_F(JournalChainTest, ARecordLengthNoRecordHasIsNotReadWhereADecisionIsLookedFor) {
  class Counting : public TffFileSystemWrapper {
   public:
    Counting() : TffFileSystemWrapper(ffDefaultFileSystem()) {}
    DWORD Read(PffFileInfo fi, DWORD count, void* buffer) override {
      asked += count;
      return target_.Read(fi, count, buffer);
    }
    UInt64 asked = 0;
  };
  Fresh();
  std::vector<Byte> cfg(size_t(ffcFolderRecordAt) + 16, 0);
  ffPutDW(cfg.data(), size_t(ffcFolderRecordAt) + 4, ffcFolderRecordMaxBytes + 1);
  WriteBytes("FFSTRAN.CFG", cfg);
  // Sparse: as long as the length says, with room for a decision after it.
  ASSERT_EQ(::truncate(Path("FFSTRAN.CFG").c_str(), off_t(cfg.size()) + off_t(ffcFolderRecordMaxBytes) + 64), 0);
  Counting counting;
  Integer at = -1;
  EXPECT_FALSE(ffReadSetAsideDecision(counting, dir_, &at).has_value());
  EXPECT_EQ(at, ffcFolderRecordAt);
  EXPECT_LT(counting.asked, UInt64(64) << 10) << "bytes read to look for a decision";
}

// FFSTRAN.CFG made again whole goes through a new file of a fixed name:
// another user who writes in the folder and puts his own file under that
// name just before it is made (a race he can win, the name being known)
// never gets his file renamed over FFSTRAN.CFG, where it would hold the
// folder's mark, record and reserve, his to change.
TEST_F(JournalChainTest, AFileAnotherUserPutsUnderTheNewConfigurationsNameNeverBecomesIt) {
  const passwd* other = OtherUser();
  if (other == nullptr) GTEST_SKIP() << "needs root to give a file away";
  // Puts another user's file, writable by all, under the name as the
  // engine makes it.
  class Planting : public TffFileSystemWrapper {
   public:
    explicit Planting(const passwd* o) : TffFileSystemWrapper(ffDefaultFileSystem()), other_(o) {}
    TffFileHandle Open(const char* name, bool readWrite, Byte shareMode, bool writeThrough, bool create) override {
      if (create && std::string(name).ends_with(ffcTransConfigNewName)) {
        const int fd = ::open(name, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd >= 0) {
          planted = ::fchown(fd, other_->pw_uid, other_->pw_gid) == 0 && ::fchmod(fd, 0666) == 0;
          ::close(fd);
        }
      }
      return target_.Open(name, readWrite, shareMode, writeThrough, create);
    }
    bool planted = false;

   private:
    const passwd* other_;
  };
  Planting planting(other);
  Fresh();
  CreateModelTable(dir_);
  // Older than the table's files: its counter is taken as stale, and the
  // file is made again.
  struct stat st {};
  ASSERT_EQ(stat(Path("FFSTRAN.CFG").c_str(), &st), 0);
  const struct timespec times[2] = {{st.st_mtime - 86400, 0}, {st.st_mtime - 86400, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, Path("FFSTRAN.CFG").c_str(), times, 0), 0);
  { ModelEngine e(dir_, &planting); }
  ASSERT_TRUE(planting.planted);
  ASSERT_EQ(stat(Path("FFSTRAN.CFG").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, geteuid()) << "FFSTRAN.CFG is another user's file";
  EXPECT_EQ(st.st_mode & 022, 0u) << "others may write FFSTRAN.CFG";
  ModelEngine e(dir_, &faulty_);
  EXPECT_TRUE(e.tm->Recovery().foreign.empty());
}

// ---- Atomic commits under faults -------------------------------------------------------

// Ordinary and fail-safe commits of one transaction that inserts, updates and
// deletes records with multi-block pages across the three files, interrupted
// at every write, flush, folder sync and delete in turn.
struct CommitKind {
  const char* name;
  bool failSafe;
  bool bulk;  // adds enough new blocks to write them before the journal
  // Commits after the baseline's checkpoint: the commit under test then
  // journals only its changes to the blocks their sealed journals hold.
  DWORD sealedBefore = 0;
};
void PrintTo(const CommitKind& k, std::ostream* os) { *os << k.name; }

class AtomicCommitTest : public StorageDir, public ::testing::WithParamInterface<CommitKind> {
 protected:
  // Sealed journals before a checkpoint: fewer than an engine keeps, so that
  // each attempt stays short.
  static constexpr DWORD kSealed = 32;
  bool FailSafe() const { return GetParam().failSafe; }

  // Records committed one by one, without faults: as many as there may be
  // sealed journals, so the commit under test starts with a checkpoint,
  // unless sealedBefore more follow it.
  TableModel Baseline(ModelEngine& e) {
    TableModel m;
    e.tm->SetMaxSealedJournalsForTests(kSealed);
    for (DWORD k = 1; k <= kSealed + GetParam().sealedBefore; ++k) {
      TffTransaction t(*e.tm, 1, FailSafe());
      e.ti.tirTrans = t.get();
      m[k] = ModelPage(k, 0, 3000 + 900 * k);
      e.Insert(k, m[k]);
      t.Commit();
      e.CommitBLOBs();
    }
    e.ti.tirTrans = nullptr;
    return m;
  }
  // The transaction under test, applied to the engine and to `m`.
  void Change(ModelEngine& e, TableModel& m) {
    if (GetParam().bulk) {
      for (DWORD k = 300; k < 330; ++k) {
        m[k] = ModelPage(k, 1, 5000);
        e.Insert(k, m[k]);
      }
    }
    // Keys past the baseline's.
    for (DWORD k : {200u, 201u}) {
      m[k] = ModelPage(k, 1, 5000);
      e.Insert(k, m[k]);
    }
    m[2] = ModelPage(2, 1, 9000);  // grows over more segments
    e.Update(2, m[2]);
    m[5] = ModelPage(5, 1, 100);  // shrinks
    e.Update(5, m[5]);
    m.erase(4);
    e.Delete(4);
  }
  // Runs the transaction and arms the file system for its commit (from
  // changing operation `failAt` on, in `mode`); true when the commit
  // reported success.
  bool Attempt(ModelEngine& e, TableModel& after, FaultyFileLayer::Mode mode = FaultyFileLayer::Record,
               int failAt = -1, bool loseUnflushed = false, DWORD tearBytes = 0) {
    TffTransaction t(*e.tm, 1, FailSafe());
    e.ti.tirTrans = t.get();
    Change(e, after);
    // Keeps what the file system knows of unflushed writes.
    faulty_.writes = faulty_.ops = 0;
    faulty_.log.clear();
    faulty_.opLog.clear();
    faulty_.crashed = faulty_.failed = false;
    faulty_.allOps = true;
    faulty_.mode = mode;
    faulty_.failAt = failAt;
    faulty_.loseUnflushed = loseUnflushed;
    faulty_.tearBytes = tearBytes;
    bool ok = true;
    try {
      t.Commit();
      e.CommitBLOBs();
    } catch (const EffException&) {
      ok = false;
      t.Rollback();
      e.RollbackBLOBs();
    }
    e.ti.tirTrans = nullptr;
    return ok;
  }
  // The number of changing operations of a commit without faults.
  int OpsOfACommit() {
    CreateModelTable(dir_);
    ModelEngine e(dir_, &faulty_);
    Baseline(e);
    faulty_.Reset();
    TableModel m;
    EXPECT_TRUE(Attempt(e, m));
    return faulty_.ops;
  }
  void Fresh() {
    ClearFolder();
    faulty_.Reset();
    CreateModelTable(dir_);
  }
};

TEST_P(AtomicCommitTest, ACrashAtAnyPointLeavesTheWholeTransactionOrNone) {
  const int n = OpsOfACommit();
  ASSERT_GE(n, 5);  // journal write, flush, folder sync, tables, their flushes, delete
  // The commit under test reuses a journal file of the baseline. Cut after
  // the new journal's first records, a write over it leaves the old
  // journal's later records behind, each one whole; over a shorter old
  // journal it leaves a journal that ends between two records.
  auto afterRecords = [](DWORD records) { return ffcJournalHeader + records * (ffcJournalRecordHeader + 4096); };
  struct Way {
    bool loseUnflushed;
    DWORD tearBytes;
    const char* what;
  };
  for (const Way way : {Way{false, 0, ""}, Way{true, 0, ", unflushed writes lost"},
                        Way{false, afterRecords(1), ", the write it dies in cut after one record"},
                        Way{false, afterRecords(2), ", the write it dies in cut after two records"},
                        Way{false, 512, ", the write it dies in cut after 512 bytes"}}) {
    const bool loseUnflushed = way.loseUnflushed;
    for (int k = 0; k < n; ++k) {
      SCOPED_TRACE(testing::Message() << "crash at operation " << k << way.what);
      Fresh();
      TableModel before, after;
      std::string where;
      {
        ModelEngine e(dir_, &faulty_);
        faulty_.loseUnflushed = loseUnflushed;  // the baseline's table writes too
        before = after = Baseline(e);
        Attempt(e, after, FaultyFileLayer::Crash, k, loseUnflushed, way.tearBytes);
        if (k < int(faulty_.opLog.size())) where = faulty_.opLog[size_t(k)];
      }  // the process is gone: its cache with it
      faulty_.Reset();
      try {
        {
          ModelEngine e(dir_, &faulty_);
          const TableModel got = e.Contents();
          EXPECT_TRUE(got == before || got == after) << "torn at " << where;
          // The reopened table takes further commits.
          TffTransaction t(*e.tm, 1, FailSafe());
          e.ti.tirTrans = t.get();
          e.Insert(100, "more");
          t.Commit();
          e.ti.tirTrans = nullptr;
          EXPECT_EQ(e.Contents().count(100), 1u);
        }
        // Each file as long as its header's used blocks once a commit wrote
        // the headers past what the dead commit left: blocks it wrote past
        // them, kept while its journal might come back complete from
        // elsewhere, are cut off then.
        ModelEngine again(dir_, &faulty_);
        EXPECT_EQ(again.Contents().count(100), 1u);
        for (const char* ext : {"t.FF2", "t.IX2", "t.BL2"}) {
          const auto bytes = RawFileBytes<std::vector<Byte>>(Path(ext));
          ASSERT_GE(bytes.size(), 32u);
          EXPECT_EQ(bytes.size(), size_t(ffGetDW(bytes.data(), ffhdr::UsedBlocks)) * 4096) << ext << ", torn at " << where;
        }
      } catch (const Exception& x) {
        ADD_FAILURE() << "torn at " << where << ": " << x.Message();
      }
    }
  }
}

TEST_P(AtomicCommitTest, AFailureAtAnyPointIsReportedAndRolledBackInProcess) {
  const int n = OpsOfACommit();
  int failures = 0;
  for (int k = 0; k < n; ++k) {
    SCOPED_TRACE(testing::Message() << "failure at operation " << k);
    Fresh();
    auto e = std::make_unique<ModelEngine>(dir_, &faulty_);
    TableModel before = Baseline(*e), after = before;
    const bool ok = Attempt(*e, after, FaultyFileLayer::Fail, k);
    const std::string where = faulty_.opLog[size_t(k)];
    faulty_.Reset();
    // Some failures do not fail the commit (a journal that cannot be
    // renamed is made afresh; marking it done after the tables are flushed
    // may fail): what counts is that the answer tells the truth.
    failures += ok ? 0 : 1;
    EXPECT_EQ(e->Contents(), ok ? after : before) << (ok ? "success" : "failure") << " reported after " << where;
    TableModel now = ok ? after : before;
    {
      TffTransaction t(*e->tm, 1, FailSafe());
      e->ti.tirTrans = t.get();
      now[100] = ModelPage(100, 0, 4500);
      e->Insert(100, now[100]);
      t.Commit();
      e->CommitBLOBs();
      e->ti.tirTrans = nullptr;
    }
    EXPECT_EQ(e->Contents(), now);
    e.reset();
    ModelEngine again(dir_, &faulty_);  // what the disk says
    EXPECT_EQ(again.Contents(), now);
  }
  // The checkpoint the commit starts with marks every sealed journal of the
  // baseline done (a failed mark is no failed commit): a quarter at least
  // are operations of the commit itself.
  EXPECT_GT(failures, n / 4);
}

INSTANTIATE_TEST_SUITE_P(Commits, AtomicCommitTest,
                         ::testing::Values(CommitKind{"Ordinary", false, false}, CommitKind{"FailSafe", true, false},
                                           CommitKind{"OrdinaryAddingMuch", false, true},
                                           CommitKind{"OrdinaryAfterSealedOnes", false, false, 3}),
                         [](const ::testing::TestParamInfo<CommitKind>& i) { return std::string(i.param.name); });


// FFSTRAN.CFG through its one writer, on a folder of its own.
class ControlFileTest : public StorageDir {
 protected:
  // A content with a counter, a reserve and a record of one table.
  TffControlFile Content(DWORD nextLSN) {
    TffControlFile f;
    f.PutCounter(nextLSN, 0.0);
    f.Put(ffcReserveAt, ffReserveBytes(TffReserve{nextLSN + 100, 7}, f.head.data() + 4));
    f.record = TffFolderRecord{};
    f.record->tables["T"] = {nextLSN - 1, 0x1234, false};
    f.headBytes = f.head.size();
    return f;
  }
};

// The new file is renamed into place and the folder's sync fails: the write
// fails (a power loss may yet bring back the old file), and the content the
// keeper starts every later write from is the one the file holds. Before,
// it kept the old one, which a later write equal to it (the close's) took
// for the file's and skipped.
TEST_F(ControlFileTest, AKeeperWhoseSyncFailedHoldsWhatTheFileHolds) {
  class SyncFails : public TffFileSystemWrapper {
   public:
    SyncFails() : TffFileSystemWrapper(ffDefaultFileSystem()) {}
    void SyncFolder(std::string_view folder) override {
      if (fail) throw Exception("sync of " + std::string(folder) + " failed");
      target_.SyncFolder(folder);
    }
    bool fail = false;
  } fs;
  ffWriteControlFile(fs, dir_, Content(1000));
  TffControlFileKeeper keeper(fs, dir_, Content(1000));
  fs.fail = true;
  EXPECT_THROW(keeper.Write(Content(2000)), Exception);
  const TffControlRead read = ffReadControlFile(ffDefaultFileSystem(), dir_);
  ASSERT_TRUE(read.Own());
  EXPECT_EQ(ffControlFileBytes(read.file), ffControlFileBytes(Content(2000))) << "the fixture shows nothing";
  EXPECT_EQ(ffControlFileBytes(keeper.Content()), ffControlFileBytes(read.file)) << "the keeper holds another content";
}

// FFSTRAN.CFG cut short of its counter in a folder whose table carries a
// state stamp (a folder of this build, every write of which is whole) is
// damage, and reads as unreadable, which refuses the open; also when that
// table's header cannot be read (a read error) to tell. Before, the read
// error made the folder one of an earlier build, and the cut file read as
// none, the folder's record and untold loss given up.
TEST_F(JournalChainTest, ACutFFSTRANCFGIsUnreadableWhenATablesHeaderCannotBeRead) {
  Fresh();
  CreateModelTable(dir_);
  {
    ModelEngine e(dir_, nullptr);
    TffTransaction t(*e.tm, 1, false);
    e.ti.tirTrans = t.get();
    e.Insert(1, "one");
    t.Commit();
    e.ti.tirTrans = nullptr;
  }
  const auto tables = ffScanTableStates(ffDefaultFileSystem(), dir_);
  ASSERT_TRUE(tables.count("t") != 0 && tables.at("t").stamped) << "the fixture's table carries no stamp";
  std::vector<Byte> cfg = ReadAll(ffcTransConfigName);
  cfg.resize(5);
  WriteBytes(ffcTransConfigName, cfg);
  for (const bool readError : {false, true}) {
    SCOPED_TRACE(readError ? "its header unreadable" : "its header read");
    faulty_.Reset();
    if (readError) faulty_.readFault = Path("t.FF2");
    EXPECT_EQ(ffReadControlFile(faulty_, dir_).status, TffControlRead::Unreadable);
  }
}

// A recovery's mark over FFSTRAN.CFG that others may write (group or other
// write bit, of the engine's own user or another's) writes nothing: written
// into a new file of the engine's, its record and reserve, which anybody
// could have put there, became the engine's word. Before, the mark was
// written over it.
TEST_F(ControlFileTest, ARecoveryMarkIsNeverWrittenOverAFileOthersMayWrite) {
  ffWriteControlFile(ffDefaultFileSystem(), dir_, Content(1000));
  const std::string cfg = Path(ffcTransConfigName);
  for (const mode_t mode : {mode_t(0666), mode_t(0620)}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(chmod(cfg.c_str(), mode), 0);
    const std::vector<Byte> before = ReadAll(ffcTransConfigName);
    EXPECT_FALSE(ffWriteCheckpointMark(ffDefaultFileSystem(), dir_, TffCheckpointMark{5, true, ffNewChainId(), 0}));
    EXPECT_EQ(ReadAll(ffcTransConfigName), before);
    struct stat st {};
    ASSERT_EQ(stat(cfg.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode) << "replaced by a file of the engine's";
  }
  // The engine's own, which nobody else may write, takes it.
  ASSERT_EQ(chmod(cfg.c_str(), 0600), 0);
  EXPECT_TRUE(ffWriteCheckpointMark(ffDefaultFileSystem(), dir_, TffCheckpointMark{5, true, ffNewChainId(), 0}));
}

}  // namespace
