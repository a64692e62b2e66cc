// Decoding and encoding speed of the GIF codec on a 1024 x 1024 frame, a
// 100-frame animation and files of 100 to 40,000 tiny frames (where any work
// per frame that grows with the frames before it shows), beside giflib
// (gifbuild for encoding, see below) (giftext -r, which decodes every frame
// and writes the indices out; its process start is measured on a 1 x 1 file
// and taken off) and PIL (timed inside one Python process), when installed.
// Counters: bytes = pixels per second; "ratio" = file size / pixels.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "gif/gifimage.h"

namespace {

// kBig is the side of the single large frame; kFrameSide and kFrames shape the animation, 200 x
// 200 pixels in each of 100 frames.
constexpr int kBig = 1024;
constexpr int kFrameSide = 200;
constexpr int kFrames = 100;

// Picture-like indices: runs and gradients with some noise, 256 colours.
std::vector<Byte> Pixels(int w, int h, unsigned seed) {
  // The generator is seeded by the frame number, so every run produces the same pixels and the
  // ratio counter repeats from run to run.
  std::mt19937 rng(seed);
  std::vector<Byte> p(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // The base index steps by one every 16 columns and every 8 rows, which gives LZW runs to
      // compress; for seed 0 at x = 40, y = 20 it is 2 + 2 = 4. About one pixel in eight is then
      // replaced by a random byte as noise.
      Byte v = static_cast<Byte>((x / 16 + y / 8 + seed) % 256);
      if (rng() % 8 == 0) v = static_cast<Byte>(rng());
      p[static_cast<size_t>(y) * w + x] = v;
    }
  return p;
}

void Fill(TGIFImage& image, int w, int h, int frames, TGIFCompression enc) {
  image.Clear();
  image.DataEncoding = enc;
  // The global map gets 256 entries, one for every byte value Pixels can produce, so no frame
  // index falls outside it.
  for (int i = 0; i < 256; ++i) image.GlobalColorMap().Add(RGB(static_cast<Byte>(i), static_cast<Byte>(255 - i), static_cast<Byte>(i * 7)));
  for (int f = 0; f < frames; ++f) {
    // Each frame covers the whole canvas from the origin and gets its own seed, so consecutive
    // frames differ.
    auto frame = std::make_unique<TGIFSubImage>(&image);
    frame->SetBounds(0, 0, w, h);
    frame->Data() = Pixels(w, h, static_cast<unsigned>(f));
    image.Add(std::move(frame));
  }
}

// Encoded always uses LZW, whatever encoding BM_Encode measures; its output feeds every decode
// benchmark and the giflib and PIL comparisons.
std::string Encoded(int w, int h, int frames) {
  TGIFImage image;
  Fill(image, w, h, frames, ccLZW);
  TStringStream s;
  image.SaveToStream(s);
  return s.DataString();
}

const std::string& BigFile() {
  // The function-local static encodes the file once, on first use, so its encoding time stays out
  // of every timing loop, and each benchmark that names BigFile reads the same bytes.
  static const std::string s = Encoded(kBig, kBig, 1);
  return s;
}
const std::string& AnimFile() {
  static const std::string s = Encoded(kFrameSide, kFrameSide, kFrames);
  return s;
}
constexpr int kTinySide = 4;
// Each instantiation holds its own static, so TinyFrames<100>, <10000> and <40000> are separate
// files of 4 x 4 frames.
template <int Frames>
const std::string& TinyFrames() {
  static const std::string s = Encoded(kTinySide, kTinySide, Frames);
  return s;
}

// Files go into the system temp folder under a fixed gif_bench_ prefix, so a later benchmark that
// writes the same name overwrites the earlier file.
std::string TempPath(const std::string& name) {
  return (std::filesystem::temp_directory_path() / ("gif_bench_" + name)).string();
}

std::string WriteTemp(const std::string& name, const std::string& data) {
  std::string path = TempPath(name);
  // The stream is a temporary, so it is closed before the path is returned and an external tool
  // opens the file.
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  return path;
}

double RunSeconds(const std::string& command) {
  auto t0 = std::chrono::steady_clock::now();
  // A nonzero exit status from the shell returns -1 instead of a time, which BM_GiflibEncode's
  // dump step treats as failure; the time is wall time and includes starting the process.
  if (std::system(command.c_str()) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_Decode(benchmark::State& state, const std::string& (*file)(), int64_t pixels) {
  const std::string& data = file();
  for (auto _ : state) {
    // Each iteration parses from a fresh stream into a fresh image, so nothing carries over from
    // the previous iteration.
    TStringStream s(data);
    TGIFImage image;
    image.LoadFromStream(s);
    benchmark::DoNotOptimize(image.Frame(0)->Data().data());
  }
  // Bytes processed counts pixels, not file bytes, so the reported rate reads as pixels per
  // second; for frame_1024 each iteration adds 1,048,576.
  state.SetBytesProcessed(state.iterations() * pixels);
  // Each pixel is one byte of index, so a ratio below 1 means the file is smaller than the raw
  // indices.
  state.counters["ratio"] = static_cast<double>(data.size()) / static_cast<double>(pixels);
}

void BM_Encode(benchmark::State& state, int w, int h, int frames, TGIFCompression enc) {
  TGIFImage image;
  Fill(image, w, h, frames, enc);
  // size keeps the length of the last iteration's output and is used for the ratio once timing
  // ends.
  size_t size = 0;
  for (auto _ : state) {
    TStringStream s;
    image.SaveToStream(s);
    size = s.DataString().size();
  }
  // The width is widened to 64 bits before multiplying; for frames_40000 this is 4 * 4 * 40000 =
  // 640,000 pixels.
  int64_t pixels = int64_t{w} * h * frames;
  state.SetBytesProcessed(state.iterations() * pixels);
  state.counters["ratio"] = static_cast<double>(size) / static_cast<double>(pixels);
}

// giftext -r decodes with giflib; its start-up is measured on a tiny file.
void BM_GiflibDecode(benchmark::State& state, const std::string& (*file)(), int64_t pixels) {
  // command -v fails when giftext is not on the PATH, so the benchmark is skipped instead of
  // timing a failing shell.
  if (std::system("command -v giftext >/dev/null 2>&1") != 0) {
    state.SkipWithError("giftext not installed");
    return;
  }
  std::string path = WriteTemp("giflib.gif", file());
  // A 1 x 1 single-frame GIF costs giftext almost nothing to decode, so its run time approximates
  // the tool's start-up.
  std::string tiny = WriteTemp("tiny.gif", Encoded(1, 1, 1));
  for (auto _ : state) {
    double full = RunSeconds("giftext -r " + path + " >/dev/null");
    double start = RunSeconds("giftext -r " + tiny + " >/dev/null");
    // The start-up run is taken off the full run, and the floor keeps the manual time positive
    // when the two lie within noise: a full run of 2.0 ms against a start-up of 2.1 ms records 1
    // microsecond.
    state.SetIterationTime(std::max(full - start, 1e-6));
  }
  state.SetBytesProcessed(state.iterations() * pixels);
}

// gifbuild turns giflib's text dump of the file back into a GIF with
// giflib's encoder; the time includes reading the dump, so it is an upper
// bound of giflib's save. Its start is measured on a tiny file's dump.
void BM_GiflibEncode(benchmark::State& state, const std::string& (*file)(), int64_t pixels) {
  if (std::system("command -v gifbuild >/dev/null 2>&1") != 0) {
    state.SkipWithError("gifbuild not installed");
    return;
  }
  // Both dumps are made once, before timing, so the loop measures only gifbuild reading a dump and
  // writing a GIF.
  const std::string path = WriteTemp("gifbuild.gif", file());
  const std::string tiny = WriteTemp("tiny.gif", Encoded(1, 1, 1));
  const std::string dump = TempPath("gifbuild.txt"), tinyDump = TempPath("tiny.txt");
  // If either dump fails there is nothing to rebuild, so the benchmark stops.
  if (RunSeconds("gifbuild -d " + path + " >" + dump) < 0 || RunSeconds("gifbuild -d " + tiny + " >" + tinyDump) < 0) {
    state.SkipWithError("gifbuild could not dump the file");
    return;
  }
  for (auto _ : state) {
    double full = RunSeconds("gifbuild <" + dump + " >/dev/null");
    double start = RunSeconds("gifbuild <" + tinyDump + " >/dev/null");
    state.SetIterationTime(std::max(full - start, 1e-6));
  }
  state.SetBytesProcessed(state.iterations() * pixels);
}

// PIL's C decoder and encoder, timed inside Python.
void BM_Pil(benchmark::State& state, const std::string& (*file)(), int64_t pixels, bool encode) {
  // The interpreter is taken from a fixed path, and PIL counts as installed only if importing it
  // there succeeds.
  const char* python = "/usr/bin/python3";
  if (std::system((std::string(python) + " -c 'import PIL' >/dev/null 2>&1").c_str()) != 0) {
    state.SkipWithError("PIL not installed");
    return;
  }
  std::string path = WriteTemp("pil.gif", file());
  std::string out = TempPath("pil_time.txt");
  // The script copies every frame before any timing, then runs three times, either saving all
  // frames as one GIF with optimize off or reopening the file and loading every frame, and writes
  // the fastest run to its third argument.
  std::string script = WriteTemp(
      "pil_time.py",
      "import sys, time, io\nfrom PIL import Image\n"
      "def decode():\n    im = Image.open(sys.argv[1])\n    n = getattr(im, 'n_frames', 1)\n"
      "    for i in range(n):\n        im.seek(i); im.load()\n    return im\n"
      "frames = []\nim = Image.open(sys.argv[1])\n"
      "for i in range(getattr(im, 'n_frames', 1)):\n    im.seek(i); frames.append(im.copy())\n"
      "best = 1e9\nfor _ in range(3):\n    t = time.perf_counter()\n"
      "    if sys.argv[2] == 'e':\n        b = io.BytesIO()\n"
      "        frames[0].save(b, 'GIF', save_all=True, append_images=frames[1:], optimize=False)\n"
      "    else:\n        decode()\n"
      "    best = min(best, time.perf_counter() - t)\n"
      "open(sys.argv[3], 'w').write(str(best))\n");
  for (auto _ : state) {
    // The arguments are the GIF path, e or d, and the output file; because the script times
    // itself, Python's start-up and imports stay out of the figure and no tiny-file subtraction is
    // needed.
    if (std::system((std::string(python) + " " + script + " " + path + (encode ? " e " : " d ") + out).c_str()) != 0) {
      state.SkipWithError("PIL failed");
      return;
    }
    std::ifstream in(out);
    double seconds = 0;
    in >> seconds;
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(state.iterations() * pixels);
}

// 1024 * 1024 = 1,048,576 pixels and 200 * 200 * 100 = 4,000,000 pixels.
const int64_t kBigPixels = int64_t{kBig} * kBig;
const int64_t kAnimPixels = int64_t{kFrameSide} * kFrameSide * kFrames;
constexpr int64_t kTinyPixels = int64_t{kTinySide} * kTinySide;

}  // namespace

// Entries that spawn external processes run a fixed small number of iterations under manual time;
// the in-process codec runs leave the iteration count to the library.
BENCHMARK_CAPTURE(BM_Decode, frame_1024, BigFile, kBigPixels)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GiflibDecode, frame_1024, BigFile, kBigPixels)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pil, decode_frame_1024, BigFile, kBigPixels, false)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, frame_1024_lzw, kBig, kBig, 1, ccLZW)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, frame_1024_rle, kBig, kBig, 1, ccRLE)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pil, encode_frame_1024, BigFile, kBigPixels, true)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, animation_100, AnimFile, kAnimPixels)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GiflibDecode, animation_100, AnimFile, kAnimPixels)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pil, decode_animation_100, AnimFile, kAnimPixels, false)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, animation_100_lzw, kFrameSide, kFrameSide, kFrames, ccLZW)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pil, encode_animation_100, AnimFile, kAnimPixels, true)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Each expansion registers four benchmarks for one frame count, our decode and LZW encode beside
// giflib's decode and encode, all on 4 x 4 frames, so the rates can be compared across counts.
#define QUORVEL_TINY_FRAMES(n)                                                                          \
  BENCHMARK_CAPTURE(BM_Decode, frames_##n, TinyFrames<n>, kTinyPixels * n)->Unit(benchmark::kMillisecond); \
  BENCHMARK_CAPTURE(BM_GiflibDecode, frames_##n, TinyFrames<n>, kTinyPixels * n)                          \
      ->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);                                    \
  BENCHMARK_CAPTURE(BM_Encode, frames_##n##_lzw, kTinySide, kTinySide, n, ccLZW)                          \
      ->Unit(benchmark::kMillisecond);                                                                    \
  BENCHMARK_CAPTURE(BM_GiflibEncode, frames_##n, TinyFrames<n>, kTinyPixels * n)                          \
      ->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond)
QUORVEL_TINY_FRAMES(100);
QUORVEL_TINY_FRAMES(10000);
QUORVEL_TINY_FRAMES(40000);
