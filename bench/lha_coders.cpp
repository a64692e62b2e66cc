// Packing and unpacking throughput of the LHA coders on a few MB of text and
// table rows, beside deflate (zlib, loaded at run time when present) and, when
// installed, the Debian tools lhasa (unpacking) and jlha (packing at -lh5-).
// Counters: bytes per second, and "ratio" = packed size / original size.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "archive/complha.h"

namespace {

// That is 4,194,304 bytes.
constexpr std::size_t kCorpusSize = 4 * 1024 * 1024;

// Prose-like text followed by semicolon-separated table rows.
const std::string& Corpus() {
  // Built on the first call only, and the fixed seed 2026 makes the corpus the same in every run.
  static const std::string corpus = [] {
    static const char* const kWords[] = {
        "journal", "page", "date", "backup", "archive", "segment", "table", "record", "the",
        "of", "and", "a", "to", "in", "is", "was", "morning", "rain", "meeting", "notes",
        "written", "quickly", "today", "Monday", "evening", "letter", "garden", "price"};
    std::mt19937 rng(2026);
    std::string s;
    // The slack covers the last table row, which can run past kCorpusSize before the loop stops.
    s.reserve(kCorpusSize + 256);
    // Prose fills the first three quarters (3,145,728 bytes), twelve words to each CRLF-ended
    // line.
    while (s.size() < kCorpusSize * 3 / 4) {
      for (int w = 0; w < 12; ++w) {
        s += kWords[rng() % (sizeof kWords / sizeof kWords[0])];
        s += ' ';
      }
      s += "\r\n";
    }
    static const char* const kStates[] = {"open", "closed", "pending"};
    // Table rows (row number, date, amount, state) fill the rest; the resize below cuts the last
    // row, so the corpus is exactly kCorpusSize.
    for (int row = 0; s.size() < kCorpusSize; ++row) {
      s += std::to_string(row) + ';' + std::to_string(2000 + rng() % 27) + '-' +
           std::to_string(1 + rng() % 12) + '-' + std::to_string(1 + rng() % 28) + ';' +
           std::to_string(rng() % 100000) + '.' + std::to_string(rng() % 100) + ';' +
           kStates[rng() % 3] + "\r\n";
    }
    s.resize(kCorpusSize);
    return s;
  }();
  return corpus;
}

// Packs with the given method through a fresh coder; the same call with its sixth argument true
// unpacks in BM_Unpack.
std::string Pack(const std::string& data, TCompLHAMethod method) {
  TCompLHAThreadSafety coder;
  TStringStream src(data), dst;
  Word crc = 0;
  LhaCodeStream(coder, "", dst, src, false, false, crc, method, 0, static_cast<Integer>(data.size()));
  return dst.DataString();
}

// Only the size of the last result is kept, for the ratio; bytes processed counts the whole corpus
// once per iteration.
void BM_Pack(benchmark::State& state, TCompLHAMethod method) {
  const std::string& data = Corpus();
  std::size_t packed = 0;
  for (auto _ : state) packed = Pack(data, method).size();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  state.counters["ratio"] = static_cast<double>(packed) / static_cast<double>(data.size());
}

void BM_Unpack(benchmark::State& state, TCompLHAMethod method) {
  const std::string& data = Corpus();
  // Packing happens once, outside the timed loop, so only unpacking is measured.
  const std::string packed = Pack(data, method);
  for (auto _ : state) {
    TCompLHAThreadSafety coder;
    TStringStream src(packed), dst;
    Word crc = 0;
    LhaCodeStream(coder, "", dst, src, false, true, crc, method, static_cast<Integer>(data.size()),
                  static_cast<Integer>(packed.size()));
    // Only the length of the output is checked, not its bytes.
    if (dst.DataString().size() != data.size()) state.SkipWithError("wrong size");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  state.counters["ratio"] = static_cast<double>(packed.size()) / static_cast<double>(data.size());
}

BENCHMARK_CAPTURE(BM_Pack, lh5, colh5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Unpack, lh5, colh5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pack, lh1, colh1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Unpack, lh1, colh1)->Unit(benchmark::kMillisecond);

// ---- deflate through zlib, when the shared library is there --------------------------------

struct TZlib {
  using Compress2 = int (*)(unsigned char*, unsigned long*, const unsigned char*, unsigned long, int);
  using Uncompress = int (*)(unsigned char*, unsigned long*, const unsigned char*, unsigned long);
  using Bound = unsigned long (*)(unsigned long);
  // These stay null when the library or a symbol is missing, and Ok then reports false.
  Compress2 compress2 = nullptr;
  Uncompress uncompress = nullptr;
  Bound compressBound = nullptr;
  TZlib() {
    // Loading at run time lets the benchmark build and run without zlib.
    void* lib = dlopen("libz.so.1", RTLD_NOW);
    if (!lib) return;
    compress2 = reinterpret_cast<Compress2>(dlsym(lib, "compress2"));
    uncompress = reinterpret_cast<Uncompress>(dlsym(lib, "uncompress"));
    compressBound = reinterpret_cast<Bound>(dlsym(lib, "compressBound"));
  }
  bool Ok() const { return compress2 && uncompress && compressBound; }
  std::string Pack(const std::string& data) const {
    // compressBound gives the largest possible output, and compress2 writes the real size back
    // into len, so the resize trims the buffer to it; level 6 is used.
    unsigned long len = compressBound(data.size());
    std::string out(len, '\0');
    compress2(reinterpret_cast<unsigned char*>(out.data()), &len,
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), 6);
    out.resize(len);
    return out;
  }
};

const TZlib& Zlib() {
  static const TZlib z;
  return z;
}

void BM_ZlibPack(benchmark::State& state) {
  if (!Zlib().Ok()) {
    state.SkipWithError("zlib not available");
    return;
  }
  const std::string& data = Corpus();
  std::size_t packed = 0;
  for (auto _ : state) packed = Zlib().Pack(data).size();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  state.counters["ratio"] = static_cast<double>(packed) / static_cast<double>(data.size());
}

void BM_ZlibUnpack(benchmark::State& state) {
  if (!Zlib().Ok()) {
    state.SkipWithError("zlib not available");
    return;
  }
  const std::string& data = Corpus();
  const std::string packed = Zlib().Pack(data);
  // The output buffer is made once; len is reset on each pass because uncompress overwrites it
  // with the size it produced.
  std::string out(data.size(), '\0');
  for (auto _ : state) {
    unsigned long len = out.size();
    Zlib().uncompress(reinterpret_cast<unsigned char*>(out.data()), &len,
                      reinterpret_cast<const unsigned char*>(packed.data()), packed.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  state.counters["ratio"] = static_cast<double>(packed.size()) / static_cast<double>(data.size());
}

BENCHMARK(BM_ZlibPack)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibUnpack)->Unit(benchmark::kMillisecond);

// ---- The Debian LHA tools, as separate processes -----------------------------------------------

bool HaveTool(const char* name) {
  // command -v exits with 0 only when the name is found, and all its output is discarded.
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// A temporary folder holding corpus.txt, removed with everything in it when the object is
// destroyed.
struct TToolDir {
  std::string path;
  TToolDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "lhabench-XXXXXX").string();
    if (mkdtemp(tmpl.data())) path = tmpl;
    std::ofstream(path + "/corpus.txt", std::ios::binary) << Corpus();
  }
  ~TToolDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  bool Run(const std::string& command) const {
    // Runs the command inside the folder with its output discarded, and is true only on exit
    // status 0.
    return std::system(("cd '" + path + "' && " + command + " >/dev/null 2>&1").c_str()) == 0;
  }
};

// Our archive of the corpus at level 1, as the tools would read it.
std::string OurArchive() {
  // The header is written twice: first so the packed data lands after it, then again from offset 0
  // with the sizes and the CRC-16 of the corpus; the trailing zero byte ends the archive.
  TStringStream arc;
  TCompLHAHeader h;
  h.Method = LhaMethodId(colh5);
  h.Level = caLHA;
  WriteLhaHeader(arc, h, "CORPUS.TXT", 0);
  const std::string packed = Pack(Corpus(), colh5);
  arc.WriteString(packed);
  h.PackedSize = static_cast<Integer>(packed.size());
  h.OriginalSize = static_cast<Integer>(Corpus().size());
  arc.Seek(0, soBeginning);
  WriteLhaHeader(arc, h, "CORPUS.TXT", LhaCrc16(Corpus()));
  return arc.DataString() + std::string(1, '\0');
}

// Testing an archive unpacks every entry and checks its CRC, without writing files.
void BM_LhasaUnpack(benchmark::State& state) {
  if (!HaveTool("lhasa")) {
    state.SkipWithError("lhasa not installed");
    return;
  }
  TToolDir dir;
  // lhasa is given this program's own archive, so the run also shows that an outside reader
  // accepts it.
  std::ofstream(dir.path + "/ours.lzh", std::ios::binary) << OurArchive();
  for (auto _ : state)
    if (!dir.Run("lhasa t ours.lzh")) state.SkipWithError("lhasa failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Corpus().size()));
}

void BM_JlhaPack(benchmark::State& state) {
  if (!HaveTool("jlha")) {
    state.SkipWithError("jlha not installed");
    return;
  }
  TToolDir dir;
  for (auto _ : state) {
    // Removing the previous archive makes jlha create it afresh on each pass instead of adding to
    // it.
    std::filesystem::remove(dir.path + "/j.lzh");
    if (!dir.Run("jlha c1o5q j.lzh corpus.txt")) state.SkipWithError("jlha failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Corpus().size()));
  // The size is read from the archive left by the last iteration.
  const auto archived = std::filesystem::file_size(dir.path + "/j.lzh");
  const auto ours = OurArchive().size();
  state.counters["ratio"] = static_cast<double>(archived) / static_cast<double>(Corpus().size());
  // A value below 1 means this program's archive, header included, is smaller than jlha's.
  state.counters["ours_vs_jlha_size"] = static_cast<double>(ours) / static_cast<double>(archived);
}

// Real time is used because the work runs in child processes, which this process's CPU time does
// not include.
BENCHMARK(BM_LhasaUnpack)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JlhaPack)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
