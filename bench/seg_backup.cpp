// The journal's backup road end to end: two table files of 20 MB each packed
// into 1.44 MB segments with -lh5- and restored from them, beside the Debian
// tools on the same files in the same run (jlha packing one plain -lh5-
// archive and lhasa unpacking it, 7-Zip packing and unpacking a volume set
// of the same size). Each case runs once per repetition; the rate is MB of table data per
// second, "segments" the number of files written.
//
// BM_SegLHA/read_back prices the archive's share of a safe backup, the
// read-back of every written segment: in alternating rounds the same set is
// packed with and without it, and "checked/plain" is the median of the
// rounds' ratios of elapsed time.
#include <benchmark/benchmark.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "archive/seglha.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kTableSize = 20 * 1024 * 1024;

// Fixed-length records as the table files hold them: a key, dates, amounts,
// padded text, and a little noise.
std::string TableBytes(unsigned seed) {
  static const char* const kWords[] = {"journal", "page", "meeting", "rain", "garden", "letter",
                                       "notes", "evening", "price", "total", "Monday", "today"};
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(kTableSize + 512);
  for (Cardinal key = 0; s.size() < kTableSize; ++key) {
    std::string rec(256, '\0');
    std::memcpy(rec.data(), &key, 4);
    const Cardinal date = 150000 + rng() % 4000;
    std::memcpy(rec.data() + 4, &date, 4);
    std::string text;
    while (text.size() < 180) text += std::string(kWords[rng() % 12]) + ' ';
    std::memcpy(rec.data() + 16, text.data(), 180);
    for (int i = 200; i < 216; ++i) rec[static_cast<std::size_t>(i)] = static_cast<char>(rng());
    s += rec;
  }
  s.resize(kTableSize);
  return s;
}

struct TFixture {
  fs::path dir;
  TFixture() {
    dir = fs::temp_directory_path() / ("segbench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "home");
    for (int i = 0; i < 2; ++i) {
      std::ofstream f(dir / "home" / (i == 0 ? "JOURNAL.FF2" : "PAGES.FF2"), std::ios::binary);
      const std::string bytes = TableBytes(static_cast<unsigned>(i + 1));
      f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
  }
  ~TFixture() { fs::remove_all(dir); }
};

TFixture& Fixture() {
  static TFixture f;
  return f;
}

int Run(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Have(const std::string& tool) { return Run("command -v " + tool + " >/dev/null 2>&1") == 0; }

void Reset(const fs::path& p) {
  fs::remove_all(p);
  fs::create_directories(p);
}

void BM_SegLHA(benchmark::State& state, bool restore, bool readBack) {
  TFixture& fx = Fixture();
  TSegLHA seg(nullptr);
  seg.SetSegBaseName("jrbackup");
  seg.SetSegSize(1440000);
  seg.CompressionMethod = colh5;
  seg.MakeDirectories = true;
  seg.SetTempArchivePath((fx.dir / "tmp").string());
  fs::create_directories(fx.dir / "tmp");
  seg.SetSegDir((fx.dir / "media").string());
  seg.OnSegPrompt = [](std::string&, const std::string&, Word) {};
  auto backup = [&] {
    Reset(fx.dir / "media");
    seg.FilesToProcess().Clear();
    seg.FilesToProcess().Add((fx.dir / "home" / "JOURNAL.FF2").string());
    seg.FilesToProcess().Add((fx.dir / "home" / "PAGES.FF2").string());
    seg.Compress();
  };
  if (restore) backup();
  if (readBack) {
    // Rounds of a plain and a checked pack, the first of each pair
    // alternating.
    constexpr int kRounds = 5;
    for (auto _ : state) {
      std::vector<double> ratios;
      double checkedTotal = 0;
      for (int round = 0; round < kRounds; ++round) {
        double plain = 0, checked = 0;
        for (int k = 0; k < 2; ++k) {
          const bool check = (k == 0) == (round % 2 == 0);
          const auto t0 = std::chrono::steady_clock::now();
          backup();
          if (check) seg.CheckWrittenSegments();
          (check ? checked : plain) = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        }
        ratios.push_back(checked / plain);
        checkedTotal += checked;
      }
      std::sort(ratios.begin(), ratios.end());
      state.SetIterationTime(checkedTotal / kRounds);
      state.counters["checked/plain"] = ratios[kRounds / 2];
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * kTableSize));
    return;
  }
  for (auto _ : state) {
    if (restore) {
      Reset(fx.dir / "restore");
      seg.SetTargetPath((fx.dir / "restore").string());
      seg.Expand();
    } else {
      backup();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * kTableSize));
  state.counters["segments"] = static_cast<double>(std::distance(fs::directory_iterator(fx.dir / "media"), {}));
}

void BM_Tool(benchmark::State& state, const std::string& tool, bool restore) {
  if (!Have(tool)) {
    state.SkipWithError((tool + " is not installed").c_str());
    return;
  }
  TFixture& fx = Fixture();
  const std::string d = fx.dir.string();
  const std::string pack = tool == "jlha"
                               ? "cd " + d + "/home && jlha ao5q " + d + "/out/t.lzh JOURNAL.FF2 PAGES.FF2 >/dev/null 2>&1"
                               : "cd " + d + "/home && " + tool + " a -bd -v1440000b " + d +
                                     "/out/t.7z JOURNAL.FF2 PAGES.FF2 >/dev/null";
  const std::string unpack = tool == "jlha" ? "cd " + d + "/restore && lhasa xq " + d + "/out/t.lzh >/dev/null"
                                            : "cd " + d + "/restore && " + tool + " x -bd -y " + d +
                                                  "/out/t.7z.001 >/dev/null";
  if (restore) {
    Reset(fx.dir / "out");
    Run(pack);
  }
  for (auto _ : state) {
    if (restore) {
      Reset(fx.dir / "restore");
      if (Run(unpack) != 0) state.SkipWithError("unpacking failed");
    } else {
      Reset(fx.dir / "out");
      if (Run(pack) != 0) state.SkipWithError("packing failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * kTableSize));
}

}  // namespace

BENCHMARK_CAPTURE(BM_SegLHA, backup, false, false)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_SegLHA, read_back, false, true)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_SegLHA, restore, true, false)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_Tool, jlha_pack, std::string("jlha"), false)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_Tool, jlha_unpack, std::string("jlha"), true)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_Tool, sevenzip_pack, std::string("7zz"), false)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_Tool, sevenzip_unpack, std::string("7zz"), true)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
