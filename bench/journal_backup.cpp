// Backup and restore of a ten-year journal (3,650 pages of about 1,500
// characters, scrambled as stored) through the segmented archive, against
// Debian's lha packing the same two files in the same run.
//
// BM_SafeOverDirect prices the safe replacement: in alternating rounds it
// replaces the set once by the backup's own road (new set beside the old,
// read back, renamed into place) and once by the direct road the backup took
// before (old set deleted, new one packed in its place, nothing read back),
// on the same files in the same process, so both run the same encoder code
// at the same addresses. "safe/direct" is the median of the rounds' ratios of
// elapsed time (the goal: at most 1.10), "safe/direct_cpu" the same for the
// processor time.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/jrsettings.h"
#include "app/jrtablearchive.h"
#include "framework/ststrs.h"
#include "platform/rtl/files.h"
#include "platform/rtl/streams.h"

namespace {

struct TJournalFolder {
  TJournalFolder() {
    char pattern[] = "/tmp/quorvel-bench-XXXXXX";
    root = mkdtemp(pattern);
    program = root + "/program";
    backup = root + "/backup";
    jr::PrepareProgramFolder(program);
    ForceDirectories(program + "/temp");
    ForceDirectories(backup);
    std::string journal;
    for (int day = 0; day < 3650; ++day) {
      std::string page;
      while (page.size() < 1500) page += "Today I wrote about day " + std::to_string(day) + " and the weather. ";
      journal += ScrambleShortString(page, "TIMBU");
    }
    Write(jr::TableFile(program, "jrtbl101"), journal);
    Write(jr::TableFile(program, "jrtbl102"), std::string(4096, 'p'));
  }
  ~TJournalFolder() { std::system(("rm -rf '" + root + "'").c_str()); }
  static void Write(const std::string& path, const std::string& bytes) {
    TFileStream f(path, fmCreate);
    f.WriteBuffer(bytes.data(), static_cast<Integer>(bytes.size()));
  }
  std::string root, program, backup;
};

TJournalFolder& Folder() {
  static TJournalFolder f;
  return f;
}

std::unique_ptr<TSegLHA> NewSeg() {
  auto seg = std::make_unique<TSegLHA>(nullptr);
  seg->CompressionMethod = colh5;
  seg->SetSegBaseName("jrbackup");
  seg->SetTempArchivePath(Folder().program + "/temp");
  seg->OnSegPrompt = [](std::string&, const std::string&, Word) {};
  return seg;
}

void BM_Backup(benchmark::State& state) {
  for (auto _ : state) {
    auto seg = NewSeg();
    jr::TTableArchiver a(*seg, Folder().program, {"jrtbl102", "jrtbl101"});
    a.Confirm = [](const std::string&) { return true; };
    if (!a.Backup(Folder().backup)) state.SkipWithError(a.LastError.c_str());
  }
}
BENCHMARK(BM_Backup)->Unit(benchmark::kMillisecond);

void BM_Restore(benchmark::State& state) {
  {
    auto seg = NewSeg();
    jr::TTableArchiver a(*seg, Folder().program, {"jrtbl102", "jrtbl101"});
    a.Confirm = [](const std::string&) { return true; };
    a.Backup(Folder().backup);
  }
  for (auto _ : state) {
    auto seg = NewSeg();
    jr::TTableArchiver a(*seg, Folder().program, {"jrtbl102", "jrtbl101"});
    if (a.Restore(Folder().backup) != jr::TTableArchiver::TRestore::Done)
      state.SkipWithError(a.LastError.c_str());
  }
}
BENCHMARK(BM_Restore)->Unit(benchmark::kMillisecond);

// The backup's steps as they were before the set was replaced safely: the
// old first segment deleted, the tables packed straight into its place.
bool DirectBackup(TSegLHA& seg) {
  const std::string dir = IncludeTrailingPathDelimiter(Folder().backup);
  const std::string archive = dir + jr::kBackupFirstSegment;
  if (FileExists(archive) && !DeleteFile(archive)) return false;
  seg.SetSegSize(100000000);
  seg.SetSegDir(dir);
  seg.ArchiveName = archive;
  seg.FilesToProcess().Clear();
  for (const char* t : {"jrtbl102", "jrtbl101"})
    seg.FilesToProcess().Add(ResolvePathCase(jr::TableFile(Folder().program, t)));
  try {
    seg.Compress();
  } catch (const Exception&) {
    return false;
  }
  return seg.FilesProcessed().Count() == 2;
}

bool SafeBackup(TSegLHA& seg) {
  jr::TTableArchiver a(seg, Folder().program, {"jrtbl102", "jrtbl101"});
  a.Confirm = [](const std::string&) { return true; };
  return a.Backup(Folder().backup);
}

struct TTimes {
  double real = 0;
  double cpu = 0;
};

template <typename F>
TTimes Measure(F&& f) {
  timespec c0{}, c1{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
  const auto t0 = std::chrono::steady_clock::now();
  f();
  const auto t1 = std::chrono::steady_clock::now();
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
  return {std::chrono::duration<double>(t1 - t0).count(),
          double(c1.tv_sec - c0.tv_sec) + double(c1.tv_nsec - c0.tv_nsec) * 1e-9};
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void BM_SafeOverDirect(benchmark::State& state) {
  constexpr int kRounds = 31;
  auto seg = NewSeg();
  bool ok = SafeBackup(*seg) && DirectBackup(*seg);  // both roads warm, a set to replace
  for (auto _ : state) {
    std::vector<double> real, cpu, safeMs, directMs;
    double safeTotal = 0;
    for (int round = 0; ok && round < kRounds; ++round) {
      // Which road goes first alternates, so neither always follows the other.
      TTimes s, d;
      if (round % 2 == 0) {
        s = Measure([&] { ok = SafeBackup(*seg) && ok; });
        d = Measure([&] { ok = DirectBackup(*seg) && ok; });
      } else {
        d = Measure([&] { ok = DirectBackup(*seg) && ok; });
        s = Measure([&] { ok = SafeBackup(*seg) && ok; });
      }
      real.push_back(s.real / d.real);
      cpu.push_back(s.cpu / d.cpu);
      safeMs.push_back(s.real * 1e3);
      directMs.push_back(d.real * 1e3);
      safeTotal += s.real;
    }
    if (!ok) {
      state.SkipWithError("a backup failed");
      return;
    }
    state.SetIterationTime(safeTotal);
    state.counters["safe_ms"] = Median(safeMs);
    state.counters["direct_ms"] = Median(directMs);
    state.counters["safe/direct"] = Median(real);
    state.counters["safe/direct_cpu"] = Median(cpu);
  }
}
BENCHMARK(BM_SafeOverDirect)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same two files packed by Debian's lha (-lh5-), for the ratio.
void BM_DebianLhaPack(benchmark::State& state) {
  const std::string cmd = "cd '" + Folder().program + "/Data' && rm -f '" + Folder().root +
                          "/x.lzh' && lha aq '" + Folder().root + "/x.lzh' jrtbl102.FF2 jrtbl101.FF2";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("lha failed");
}
BENCHMARK(BM_DebianLhaPack)->Unit(benchmark::kMillisecond);

}  // namespace
