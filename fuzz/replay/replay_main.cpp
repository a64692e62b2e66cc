// Runs a libFuzzer entry point over saved inputs without libFuzzer, so an
// ordinary g++ build (and the sanitizer build) replays every input the
// fuzzers kept. Arguments are files or folders (every regular file in a
// folder, in name order). Each input's name is printed before it runs, so a
// crash or an abort() of the target names the input that caused it. An
// input that runs past kInputSeconds is a hang: the replay stops there and
// fails, naming it, as libFuzzer's -timeout would.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Far above what any kept input needs, also under the sanitizers.
constexpr unsigned kInputSeconds = 60;

// The input running, for the alarm handler (which may only write it out).
char running[4096];

void OnHang(int) {
  static const char head[] = "input hung (no end within its time-out): ";
  [[maybe_unused]] ssize_t n = write(2, head, sizeof head - 1);
  n = write(2, running, strnlen(running, sizeof running));
  n = write(2, "\n", 1);
  _exit(1);
}

bool ReadAll(const std::filesystem::path& file, std::vector<uint8_t>& out) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::filesystem::path> inputs;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path arg(argv[i]);
    if (std::filesystem::is_directory(arg)) {
      std::vector<std::filesystem::path> files;
      for (const auto& entry : std::filesystem::directory_iterator(arg))
        if (entry.is_regular_file()) files.push_back(entry.path());
      std::sort(files.begin(), files.end());
      inputs.insert(inputs.end(), files.begin(), files.end());
    } else {
      inputs.push_back(arg);
    }
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "no inputs to replay\n");
    return 2;
  }
  signal(SIGALRM, OnHang);
  std::vector<uint8_t> data;
  for (const auto& file : inputs) {
    if (!ReadAll(file, data)) {
      std::fprintf(stderr, "cannot read %s\n", file.c_str());
      return 2;
    }
    std::printf("replaying %s (%zu bytes)\n", file.c_str(), data.size());
    std::fflush(stdout);
    // A copy of exactly the input's size, so a read past its end is seen by
    // the sanitizers as it would be under libFuzzer.
    // libFuzzer hands an empty input over as a valid pointer too.
    static uint8_t none = 0;
    std::vector<uint8_t> exact(data);
    std::snprintf(running, sizeof running, "%s", file.c_str());
    alarm(kInputSeconds);
    LLVMFuzzerTestOneInput(exact.empty() ? &none : exact.data(), exact.size());
    alarm(0);
  }
  std::printf("%zu inputs replayed\n", inputs.size());
  return 0;
}
