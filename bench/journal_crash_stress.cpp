// The journal's data form under kills and power losses, for long runs.
//
// BM_KillWhileSaving: a child program (this one, started again with
// --typist-child) saves pages through the real data form without end, with
// page sizes from a mix, password changes and, in one variant, packs of the
// tables; the parent kills it with SIGKILL at a random moment, copies the
// program folder as the kill left it, opens it (recovering its journals) and
// checks it against every save the child told had returned. Half the rounds
// are killed from start-up on (opening, recovery), half once saving is under
// way. Arguments: page mix (0 small, 1 mixed, 2 large), pack every n-th
// step (0 never).
//
// BM_PowerLossWhileSaving: in this process, over a file layer that "loses
// power" at a random file operation: writes not yet flushed are undone (a
// few of the last write's bytes may land), nothing after it reaches the
// disk. Then the folder is opened on the real files and checked as above.
// This reaches what a kill cannot: table writes the commit left unflushed,
// and marks of done lost. Arguments: page mix, pack every n-th step.
//
// QV_STRESS_ROUNDS sets the rounds per variant (default 300); folders live
// under $TMPDIR (else /tmp). A round whose check fails keeps its folder as
// the kill left it (fault-<round>, printed) and ends its variant. Counters:
// rounds, steps acknowledged, packs, faults (must be 0), child errors and
// step errors (must be 0).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

#include "app/jrsettings.h"
#include "controls/ovcbase.h"
#include "platform/gui/forms.h"
#include "platform/headless/headless.h"
#include "tests/db/storage/storage_fixture.h"
#include "tests/support/journal_typist.h"

namespace {

namespace fs = std::filesystem;

// The fault layer where a program that lost its power makes no new files
// either (the layer lets opens through).
struct DeadAfterCrash : FaultyFileLayer {
  TffFileHandle Open(const char* name, bool readWrite, Byte shareMode, bool writeThrough, bool create) override {
    if (create && crashed) ffRaiseServer(fferrWriteFailed, {std::string(name), 5, "the program is gone"});
    return FaultyFileLayer::Open(name, readWrite, shareMode, writeThrough, create);
  }
};

int Rounds() {
  const char* env = std::getenv("QV_STRESS_ROUNDS");
  return env && *env ? std::max(1, std::atoi(env)) : 300;
}

std::string NewFolder(const char* what) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qv-" + what + "-XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
  return pattern;
}

// Checks `home` against `acked`; on a fault keeps `snapshot` (the folder
// before the check) as fault-<round> beside it and prints what is wrong.
bool CheckRound(const std::string& home, const std::string& snapshot, const typist::Acknowledged& acked, int round) {
  ::setenv("QUORVEL_HOME", home.c_str(), 1);
  const std::vector<std::string> faults = typist::Check(home, acked, round + 1);
  if (faults.empty()) return true;
  const std::string kept = home + "-fault-" + std::to_string(round);
  fs::rename(snapshot, kept);
  std::fprintf(stderr, "round %d: folder as the crash left it: %s\n", round, kept.c_str());
  for (const std::string& f : faults) std::fprintf(stderr, "  %s\n", f.c_str());
  return false;
}

void Snapshot(const std::string& home, const std::string& snapshot) {
  fs::remove_all(snapshot);
  fs::copy(home, snapshot, fs::copy_options::recursive);
}

// Copies the folder aside, then checks the state a round left: the copy is
// what a failed check leaves to look at.
bool RoundHolds(const std::string& home, const std::string& snapshot, const typist::Acknowledged& acked,
                int round) {
  Snapshot(home, snapshot);
  return CheckRound(home, snapshot, acked, round);
}

// A variant's counters; its folders go when nothing failed (true), else the
// run is marked failed and they stay.
bool Report(benchmark::State& state, const typist::Acknowledged& acked, int rounds, int faults,
            const char* errorsName, int errors, const std::string& home, const std::string& snapshot,
            const char* failure) {
  state.counters["rounds"] = rounds;
  state.counters["steps_acknowledged"] = acked.steps;
  state.counters["packs"] = acked.packs;
  state.counters["faults"] = faults;
  state.counters[errorsName] = errors;
  if (faults != 0) {
    state.SkipWithError(failure);
    return false;
  }
  fs::remove_all(home);
  fs::remove_all(snapshot);
  return true;
}

void BM_KillWhileSaving(benchmark::State& state) {
  const int mix = int(state.range(0)), pack = int(state.range(1));
  std::mt19937 random(unsigned(mix * 31 + pack) + unsigned(::getpid()));
  for (auto _ : state) {
    const std::string home = NewFolder("kill"), snapshot = home + "-last";
    jr::PrepareProgramFolder(home);
    typist::Acknowledged acked;
    int rounds = 0, faults = 0, childErrors = 0;
    const std::string log = home + "-child.log";
    // What the children were told, for the next child: the password it opens
    // the journal with is among the changes told or cut off.
    const std::string told = home + "-acked";
    for (int round = 0; round < Rounds(); ++round, ++rounds) {
      acked.Save(told);
      int fds[2];
      if (::pipe(fds) != 0) throw std::runtime_error("pipe");
      const pid_t child = ::fork();
      if (child == 0) {
        // A fresh program image: the parent's threads do not come along.
        ::close(fds[0]);
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ::dup2(out, 1);
        ::dup2(out, 2);
        const std::string args[] = {home, std::to_string(fds[1]), std::to_string(round), std::to_string(mix),
                                    std::to_string(pack), told};
        ::execl("/proc/self/exe", "journal_crash_stress", "--typist-child", args[0].c_str(), args[1].c_str(),
                args[2].c_str(), args[3].c_str(), args[4].c_str(), args[5].c_str(), nullptr);
        std::_Exit(127);
      }
      ::close(fds[1]);
      if (round % 2 == 1) {
        pollfd ready{fds[0], POLLIN, 0};
        ::poll(&ready, 1, 10000);
      }
      // Log-uniform from 1 ms to 300 ms.
      const double ms = std::exp(std::uniform_real_distribution<double>(0, std::log(300.0))(random));
      ::usleep(useconds_t(ms * 1000));
      ::kill(child, SIGKILL);
      int status = 0;
      ::waitpid(child, &status, 0);
      if (!(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) {
        ++childErrors;
        std::fprintf(stderr, "round %d: the child ended by itself (%d); see %s\n", round, status, log.c_str());
      }
      acked.Absorb(fds[0]);
      ::close(fds[0]);
      if (!RoundHolds(home, snapshot, acked, round)) {
        ++faults;
        break;
      }
    }
    if (Report(state, acked, rounds, faults, "child_errors", childErrors, home, snapshot,
               "a crash lost or tore an acknowledged save") &&
        childErrors == 0) {
      fs::remove(log);
    }
    fs::remove(told);
  }
}
BENCHMARK(BM_KillWhileSaving)
    ->ArgNames({"mix", "pack_every"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({1, 25})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

void BM_PowerLossWhileSaving(benchmark::State& state) {
  const typist::Options options{typist::Mix(state.range(0)), 9, int(state.range(1))};
  std::mt19937 random(unsigned(state.range(0)) + unsigned(::getpid()) * 7919u);
  for (auto _ : state) {
    const std::string home = NewFolder("power"), snapshot = home + "-last";
    jr::PrepareProgramFolder(home);
    ::setenv("QUORVEL_HOME", home.c_str(), 1);
    typist::Acknowledged acked;
    int rounds = 0, faults = 0, errors = 0;
    for (int round = 0; round < Rounds(); ++round, ++rounds) {
      {
        DeadAfterCrash layer;
        std::unique_ptr<TfmTables, TComponentDeleter> t(
            new TfmTables(nullptr, home, typist::kPageKey, &layer));
        t->Start();
        layer.Reset();
        layer.allOps = true;
        layer.mode = FaultyFileLayer::Crash;
        layer.loseUnflushed = true;
        layer.failAt = std::uniform_int_distribution<int>(0, 400)(random);
        if (random() % 3 == 0) layer.tearBytes = DWORD(std::uniform_int_distribution<int>(1, 70000)(random));
        const std::string password = typist::OpenJournal(*t, acked, round);
        if (password.empty()) throw std::runtime_error("no password the rounds had opens the journal");
        typist::Typist typist(*t, round, options, password);
        try {
          while (!layer.crashed) {
            const typist::Ack a = typist.Step();
            if (!layer.crashed) acked.Take(a);
          }
        } catch (const Exception& e) {
          // After the power loss the files no longer hold what the cache
          // does: the step may fail, and the program is gone anyway.
          if (!layer.crashed) {
            ++errors;
            std::fprintf(stderr, "round %d: a step failed with power on: %s\n", round, e.Message().c_str());
          }
        }
        t.reset();
      }
      if (!RoundHolds(home, snapshot, acked, round)) {
        ++faults;
        break;
      }
    }
    Report(state, acked, rounds, faults, "step_errors", errors, home, snapshot,
           "a power loss lost or tore an acknowledged save");
  }
}
BENCHMARK(BM_PowerLossWhileSaving)
    ->ArgNames({"mix", "pack_every"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({1, 10})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 8 && std::string(argv[1]) == "--typist-child") {
    ::setenv("QUORVEL_HOME", argv[2], 1);
    InstallHeadlessBackend();
    InitApplication();
    typist::Options o;
    o.mix = typist::Mix(std::atoi(argv[5]));
    o.packEvery = std::atoi(argv[6]);
    typist::Type(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), o, argv[7]);
  }
  InstallHeadlessBackend();
  InitApplication();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  DoneApplication();
  FreeDefaultController();
  UninstallDisplayBackend();
  return 0;
}
