// Backup and restore of a ten-year journal (3,650 pages of about 1,500
// characters, scrambled as stored) through the segmented archive, against
// Debian's lha packing the same two files in the same run.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdlib>
#include <string>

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

// The same two files packed by Debian's lha (-lh5-), for the ratio.
void BM_DebianLhaPack(benchmark::State& state) {
  const std::string cmd = "cd '" + Folder().program + "/Data' && rm -f '" + Folder().root +
                          "/x.lzh' && lha aq '" + Folder().root + "/x.lzh' jrtbl102.FF2 jrtbl101.FF2";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("lha failed");
}
BENCHMARK(BM_DebianLhaPack)->Unit(benchmark::kMillisecond);

}  // namespace
