// The open of a folder beside files it will not replay, against the same
// folder without them (Beside:0): a journal of the folder's chain past a
// missing one (560 MiB of 4 KB records), which the open sets aside, and two
// sparse 1 GiB files under journal names that another user owns (mode
// 0644), which it sets aside as his (Beside:1); or the same two beside a
// third file of his, of 1 GiB of the smallest records a journal holds, some
// 3.5 million of them (Beside:2); or the folder's table grown by a sparse
// 1 GiB tail past its used blocks, which a member who may write the folder
// can do (Beside:3); or, beside 205 MiB of tables (205 records of a 1 MiB
// BLOB), a journal of the folder's chain past a missing one that rewrites
// 200 MiB of them, header first, which the open sets aside (Beside:4). Each
// round puts the files back under their journal names (grows the table's
// tail again: the open cuts it) and starts a fresh engine, which opens the
// folder (its recovery among it), and ends it.
//
// Counters: microseconds per open of the folder (the median of the rounds),
// the bytes (in MiB) and reads the open makes through the file layer
// ("MiB.read", "reads", the last round's), and the process's peak resident
// memory in MB at the end ("MB.peak"): run one case a process
// (--benchmark_filter) for each case's own figure. The
// files are made by a child process, so that making them costs the figure
// nothing. Files live in a fresh folder under $TMPDIR (else /tmp); the
// operating system's cache holds them, so the figure is the engine's own
// work.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/server/ffsreng.h"
#include "db/storage/fflldict.h"
#include "db/storage/ffsrjrnl.h"
#include "platform/rtl/files.h"
#include "tests/support/planted_journals.h"

#include "engine_files.h"
#include "storage_files.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 5;
constexpr size_t kAsideBytes = size_t(560) << 20;
constexpr off_t kPlantedBytes = off_t(1) << 30;
const char* const kPlanted[] = {"p1.FF$", "p2.FF$"};
constexpr size_t kTinyBytes = size_t(1) << 30;
constexpr int kBigTableBlobs = 205;
constexpr size_t kRewriteBytes = size_t(200) << 20;

// Counts every read the engine makes through the file layer.
class CountingReads : public PlantedJournalsFileSystem {
 public:
  DWORD Read(PffFileInfo fi, DWORD n, void* buffer) override {
    const DWORD got = PlantedJournalsFileSystem::Read(fi, n, buffer);
    ++reads;
    readBytes += got;
    return got;
  }
  UInt64 reads = 0;
  UInt64 readBytes = 0;
};
const char* const kTiny = "p3.FF$";

// Another user's journal file of `bytes` bytes of change records of a few
// bytes each, all of table T, the last marked: what costs a walk of record
// headers the most records. Its records repeat one record's bytes, which a
// walk of headers alone never checks against their checksums.
void WriteTinyRecords(const std::string& name, size_t bytes) {
  std::vector<Byte> from(4096, 0), to(4096, 0);
  to[100] = 1;
  auto journal = [&](int records) {
    TffJournalBuilder b;
    for (int i = 0; i < records; ++i) b.AddChanges("T.FF2", 1, from.data(), to.data(), DWORD(to.size()));
    b.SetComplete(true);
    return b.Bytes();
  };
  const std::vector<Byte> one = journal(1), two = journal(2);
  const size_t record = two.size() - one.size();
  const size_t head = one.size() - record;
  FILE* out = std::fopen(name.c_str(), "wb");
  bool ok = out && std::fwrite(one.data(), 1, head, out) == head;
  std::vector<Byte> piece;
  for (size_t n = 0; n < (size_t(1) << 20) / record; ++n) piece.insert(piece.end(), two.begin() + head, two.begin() + head + record);
  for (size_t written = head; ok && written + piece.size() + record <= bytes; written += piece.size()) {
    ok = std::fwrite(piece.data(), 1, piece.size(), out) == piece.size();
  }
  ok = ok && std::fwrite(one.data() + head, 1, record, out) == record;
  if (!out || std::fclose(out) != 0 || !ok) throw std::runtime_error("the file of tiny records could not be made");
}

struct Folder {
  std::string dir = MakeBenchFolder("qvbeside");
  std::string data = dir + "/data";
  std::string aside;  // the chain's journal past a missing one; empty without the files
  std::string tiny;   // the file of tiny records; empty without it
  std::string tailed;  // the table's data file given a sparse tail; empty without it
  bool sparse = false;  // the two sparse files planted
  CountingReads fs;

  // 0: no file beside; 1: the chain's journal and the sparse files; 2: the
  // sparse files and the file of tiny records; 3: the table's sparse tail;
  // 4: 205 MiB of tables and a 200 MiB rewrite of them past a break.
  explicit Folder(int beside) {
    TffClientID client = 0;
    TffDatabaseID db = 0;
    {
      std::unique_ptr<TffServerEngine> engine = StartBenchEngine(dir, client, db, &fs);
      TffDataDictionary d(4096);
      TffFieldList f{};
      TffFieldIHList h{};
      d.AddField("ID", "", fftInt32, 0, 0, true, nullptr);
      if (beside == 4) d.AddField("Text", "", fftBLOB, 0, 0, false, nullptr);
      d.AddIndex("ByID", "", 0, 1, f, h, false, true, false);
      d.BindIndexHelpers();
      Check(engine->TableBuild(db, true, "T", false, d), "TableBuild");
      if (beside == 4) FillBlobs(*engine, db, d);
      engine->ClientRemove(client);
    }
    for (const char* p : kPlanted) fs.planted.insert(p);
    fs.planted.insert(kTiny);
    if (beside == 0) return;
    if (beside == 3) {
      tailed = data + "/T.FF2";
      return;
    }
    if (beside == 2) {
      tiny = data + "/" + kTiny;
      WriteTinyRecords(tiny, kTinyBytes);
      PlantSparse();
      return;
    }
    const std::optional<TffCheckpointMark> mark = ffReadCheckpointMark(fs, data, nullptr, nullptr);
    if (beside == 4 && mark && mark->chained) {
      PlantRewrite(*mark);
      return;
    }
    if (!mark || !mark->chained) throw std::runtime_error("the folder keeps no checkpoint mark of chain ids");
    aside = data + "/" + std::to_string(mark->number + 2) + ".FF$";
    ReserveJournalNumber(data + "/" + ffcTransConfigName, mark->number + 2);
    // Made by a child, so that its memory is not the figure's.
    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork");
    if (child == 0) {
      // Number two past the mark, one missing before it: past a break.
      TffJournalBuilder b(0, 0x1234567, mark->number + 2, mark->id);
      b.Reserve(kAsideBytes + (kAsideBytes / 4096) * 300);
      std::vector<Byte> image(4096, 0x5A);
      for (size_t n = 0; n < kAsideBytes / 4096; ++n) {
        ffPutDW(image.data(), ffhdr::ThisBlock, DWORD(n + 1));
        b.Add("T.FF2", DWORD(n + 1), false, image.data(), DWORD(image.size()));
      }
      b.SetComplete(true);
      const std::vector<Byte>& bytes = b.Bytes();
      FILE* out = std::fopen(aside.c_str(), "wb");
      const bool ok = out && std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size() && std::fclose(out) == 0;
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      throw std::runtime_error("the journal past a break could not be made");
    }
    PlantSparse();
  }
  // kBigTableBlobs records of T, each with a 1 MiB BLOB, five a commit.
  static void FillBlobs(TffServerEngine& engine, TffDatabaseID db, TffDataDictionary& d) {
    TffCursorID c = 0;
    Check(engine.TableOpen(db, "T", false, "ByID", 0, omReadWrite, smShared, 0, c, nullptr), "TableOpen");
    const std::string blob(size_t(1) << 20, 'b');
    std::vector<Byte> rec(size_t(d.GetRecordLength()));
    for (Integer i = 0; i < kBigTableBlobs; ++i) {
      if (i % 5 == 0) Check(engine.TransactionStart(db, false), "TransactionStart");
      TffInt64 nr{};
      Check(engine.BLOBCreate(c, nr), "BLOBCreate");
      Check(engine.BLOBWrite(c, nr, 0, DWORD(blob.size()), blob.data()), "BLOBWrite");
      d.InitRecord(rec.data());
      d.SetRecordField(0, rec.data(), &i);
      d.SetRecordField(1, rec.data(), &nr);
      Check(engine.RecordInsert(c, ffsltNone, rec.data()), "RecordInsert");
      if (i % 5 == 4 || i + 1 == kBigTableBlobs) Check(engine.TransactionCommit(db), "TransactionCommit");
    }
    engine.CursorClose(c);
  }
  // The journal of a commit that rewrote the first 200 MiB of T's blocks,
  // its header among them, numbered two past the mark (one missing before
  // it): the blocks as the table holds them, each with the commit's LSN.
  void PlantRewrite(const TffCheckpointMark& mark) {
    aside = data + "/" + std::to_string(mark.number + 2) + ".FF$";
    ReserveJournalNumber(data + "/" + ffcTransConfigName, mark.number + 2);
    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork");
    if (child == 0) {
      FILE* table = std::fopen((data + "/T.FF2").c_str(), "rb");
      std::vector<Byte> block(4096);
      bool ok = table != nullptr && std::fread(block.data(), 1, block.size(), table) == block.size();
      const DWORD lsn = ok ? ffGetDW(block.data(), ffhdr::LSN) + 1 : 0;
      TffJournalBuilder b(0, 0x1234567, mark.number + 2, mark.id);
      b.Reserve(kRewriteBytes + (kRewriteBytes / 4096) * 300);
      for (DWORD n = 0; ok && n < kRewriteBytes / 4096; ++n) {
        if (n > 0) ok = std::fread(block.data(), 1, block.size(), table) == block.size();
        ffPutDW(block.data(), ffhdr::LSN, lsn);
        if (ok) b.Add("T.FF2", n, false, block.data(), DWORD(block.size()));
      }
      if (table != nullptr) std::fclose(table);
      b.SetComplete(true);
      const std::vector<Byte>& bytes = b.Bytes();
      FILE* out = std::fopen(aside.c_str(), "wb");
      ok = ok && out && std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size() && std::fclose(out) == 0;
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      throw std::runtime_error("the rewrite past a break could not be made");
    }
  }
  void PlantSparse() {
    sparse = true;
    for (const char* p : kPlanted) {
      const std::string name = data + "/" + p;
      FILE* out = std::fopen(name.c_str(), "wb");
      if (!out || std::fclose(out) != 0 || ::truncate(name.c_str(), kPlantedBytes) != 0) {
        throw std::runtime_error("the planted files could not be made");
      }
    }
  }
  ~Folder() {
    const std::string cmd = "rm -rf '" + dir + "'";
    (void)!system(cmd.c_str());
  }

  // Every file the last open set aside back under its journal name.
  void PutBack() {
    if (!tailed.empty() && ::truncate(tailed.c_str(), kPlantedBytes) != 0) {
      throw std::runtime_error("cannot grow the table's tail");
    }
    if (aside.empty() && tiny.empty()) return;
    std::vector<std::string> names{aside.empty() ? tiny : aside};
    if (sparse) {
      for (const char* p : kPlanted) names.push_back(data + "/" + p);
    }
    for (const std::string& name : names) {
      for (const char* suffix : {ffcUnrecoveredSuffix, ffcForeignSuffix}) {
        const std::string moved = name + suffix;
        if (FileExists(moved) && std::rename(moved.c_str(), name.c_str()) != 0) {
          throw std::runtime_error("cannot put back " + moved);
        }
      }
      if (!FileExists(name)) throw std::runtime_error(name + " is gone");
    }
  }

  // Microseconds from the engine's start, the folder's open among it, to
  // its end.
  double Open() {
    PutBack();
    TffClientID client = 0;
    TffDatabaseID db = 0;
    fs.reads = 0;
    fs.readBytes = 0;
    const auto start = Clock::now();
    std::unique_ptr<TffServerEngine> engine = StartBenchEngine(dir, client, db, &fs);
    engine->ClientRemove(client);
    engine.reset();
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  }
};

void BM_OpenBesideFilesNotReplayed(benchmark::State& state) {
  Folder folder(int(state.range(0)));
  std::vector<double> rounds;
  for (auto _ : state) {
    rounds.clear();
    for (int r = 0; r < kRounds; ++r) rounds.push_back(folder.Open());
    std::sort(rounds.begin(), rounds.end());
    state.SetIterationTime(rounds[rounds.size() / 2] / 1e6);
  }
  if (!folder.aside.empty() && !FileExists(folder.aside + ffcUnrecoveredSuffix)) {
    state.SkipWithError("the journal past a break was not set aside");
  }
  if (!folder.tiny.empty() && !FileExists(folder.tiny + ffcForeignSuffix)) {
    state.SkipWithError("the file of tiny records was not set aside");
  }
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  state.counters["us/open"] = rounds[rounds.size() / 2];
  state.counters["MiB.read"] = double(folder.fs.readBytes) / double(1 << 20);
  state.counters["reads"] = double(folder.fs.reads);
  state.counters["MB.peak"] = double(u.ru_maxrss) / 1024;
}

}  // namespace

BENCHMARK(BM_OpenBesideFilesNotReplayed)
    ->ArgName("Beside")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Arg(4)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
