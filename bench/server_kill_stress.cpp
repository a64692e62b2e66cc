// The server program killed while several users save, for long runs.
//
// BM_KillWhileUsersSave: runs of the scenario in tests/support/server_kill.h
// (eight saver processes, five processes logging in and out, the server
// killed with SIGKILL after 1-4 s and started again on the same folder,
// each restart checked against every commit that answered 0), a fresh
// folder for each run of eight kills, until QV_STRESS_KILLS kills are done
// (default 100). Savers and loggers are this program started again with
// --kill-child.
//
// QV_NO_KILL runs the same checks without killing the server (what a fault
// looks like without a kill). Each kill's folder is copied before the
// restart recovers it; a faulty check recovers that copy in this process
// too, which tells a fault of the recovery from one of the restarted
// server's work. `--inspect DIR` walks a copied data folder in this process.
//
// Counters: kills, faulty_kills, acknowledged, failed (transactions that
// answered an error, which may or may not be stored), and the findings, each
// of which must be 0: lost, duplicated, half_applied, unexpected,
// walk_errors. A faulty run keeps its folder (printed) and ends the bench.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "tests/support/server_kill.h"

namespace {

int Kills() {
  const char* env = std::getenv("QV_STRESS_KILLS");
  return env && *env ? std::max(1, std::atoi(env)) : 100;
}

std::string NewFolder() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qv-serverkill-XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
  return pattern;
}

void BM_KillWhileUsersSave(benchmark::State& state) {
  for (auto _ : state) {
    killrun::Result total;
    int runs = 0;
    while (total.kills < Kills()) {
      killrun::Options o;
      o.serverProgram = QUORVEL_SERVER_PROGRAM;
      o.folders.root = NewFolder();
      o.kills = std::min(8, Kills() - total.kills);
      o.killServer = !std::getenv("QV_NO_KILL");
      o.snapshots = true;
      o.seed = uint32_t(::getpid()) * 7919u + uint32_t(runs);
      o.progress = [&](const std::string& line) { std::fprintf(stderr, "run %d, %s\n", runs, line.c_str()); };
      o.startChild = [&](bool saver, int index, uint16_t port, killrun::Child& child) {
        const std::string data = o.folders.Data();
        return killrun::StartChild(
            {"/proc/self/exe", "--kill-child"}, {},
            [&](int in, int out) {
              return "QUORVEL_KILL_CHILD=" + (saver ? "saver|" + std::to_string(port) + "|" + data + "|" +
                                                          std::to_string(index) + "|" + std::to_string(in) + "|" +
                                                          std::to_string(out)
                                                    : "logger|" + std::to_string(port) + "|" + std::to_string(in));
            },
            child);
      };
      const killrun::Result r = killrun::Run(o);
      ++runs;
      total.kills += r.kills;
      total.faultyKills += r.faultyKills;
      total.acknowledged += r.acknowledged;
      total.failed += r.failed;
      total.lost += r.lost;
      total.duplicated += r.duplicated;
      total.halfApplied += r.halfApplied;
      total.unexpected += r.unexpected;
      total.walkErrors += r.walkErrors;
      for (const auto& f : r.faults) std::fprintf(stderr, "run %d: %s\n", runs - 1, f.c_str());
      if (!r.error.empty()) {
        state.SkipWithError(("run " + std::to_string(runs - 1) + ": " + r.error).c_str());
        std::fprintf(stderr, "folder kept: %s\n", o.folders.root.c_str());
        break;
      }
      if (!r.faults.empty()) {
        std::fprintf(stderr, "folder kept: %s\n", o.folders.root.c_str());
        break;
      }
      if (r.kills == 0) break;
      std::filesystem::remove_all(o.folders.root);
    }
    state.counters["kills"] = total.kills;
    state.counters["faulty_kills"] = total.faultyKills;
    state.counters["acknowledged"] = double(total.acknowledged);
    state.counters["failed"] = double(total.failed);
    state.counters["lost"] = double(total.lost);
    state.counters["duplicated"] = double(total.duplicated);
    state.counters["half_applied"] = double(total.halfApplied);
    state.counters["unexpected"] = double(total.unexpected);
    state.counters["walk_errors"] = double(total.walkErrors);
  }
}
BENCHMARK(BM_KillWhileUsersSave)->Iterations(1)->Unit(benchmark::kSecond);

// The users' side: "saver|port|data|client|in|out" or "logger|port|in".
int ChildMain() {
  const char* spec = std::getenv("QUORVEL_KILL_CHILD");
  if (!spec) return 2;
  std::vector<std::string> part;
  const std::string s(spec);
  for (size_t at = 0;;) {
    const size_t bar = s.find('|', at);
    part.push_back(s.substr(at, bar - at));
    if (bar == std::string::npos) break;
    at = bar + 1;
  }
  if (part[0] == "saver" && part.size() == 6)
    return killrun::SaverMain(uint16_t(std::stoi(part[1])), part[2], std::stoi(part[3]), std::stoi(part[4]),
                              std::stoi(part[5]));
  if (part[0] == "logger" && part.size() == 3) return killrun::LoggerMain(uint16_t(std::stoi(part[1])), std::stoi(part[2]));
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--kill-child") return ChildMain();
  if (argc == 3 && std::string(argv[1]) == "--inspect") {
    // A data folder as a kill left it (a copy: recovery changes it), walked
    // in this process without a list of what was acknowledged.
    killrun::Result r;
    const std::string scratch = NewFolder();
    killrun::CheckInProcess(argv[2], scratch, std::vector<killrun::detail::SaverState>(8), r);
    for (const auto& f : r.faults)
      if (f.find("nobody saved") == std::string::npos) std::printf("%s\n", f.c_str());
    std::printf("walk errors %ld, duplicated %ld, half applied %ld %s\n", r.walkErrors, r.duplicated, r.halfApplied,
                r.error.c_str());
    std::filesystem::remove_all(scratch);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
