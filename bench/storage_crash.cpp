// Table storage under SIGKILL: a child process commits durable transactions
// in a loop (insert a record with a 2 KB page, now and then rewrite an older
// page or delete an older record) over a table of three files (records, key
// index, pages) and tells the parent through a pipe before and after every
// commit. The parent kills it at a random moment, opens the table (which
// recovers its journals), and checks that every acknowledged commit is there,
// that the one in flight is whole or absent, and that records, index, page
// contents and header count agree. Then the next child carries on.
//
// One benchmark per starting table size; QV_STRESS_KILLS sets the kills per
// size (default 70). Counters: kills, commits acknowledged, in-flight commits
// found applied, journals replayed, mismatches (must be 0). Files live in a
// fresh folder under $TMPDIR (else /tmp).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/rtl/files.h"
#include "tests/support/model_table.h"

#include "storage_files.h"

namespace {

using Model = TableModel;

std::string Page(DWORD key, DWORD version) {
  std::string s(2048, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = char('a' + (key * 7 + version * 13 + i) % 26);
  return s;
}

// Transaction number i of the loop, as changes to a model: the same function
// drives the child's engine and the parent's expectations.
struct Step {
  DWORD insert;
  DWORD update = 0;  // 0: none
  DWORD remove = 0;
};
Step StepOf(DWORD i, const Model& m) {
  Step s{i};
  if (i % 3 == 0 && m.count(i - 2)) s.update = i - 2;
  if (i % 5 == 0 && m.count(i - 4) && s.update != i - 4) s.remove = i - 4;
  return s;
}
void Apply(const Step& s, DWORD i, Model& m) {
  m[s.insert] = Page(s.insert, 0);
  if (s.update) m[s.update] = Page(s.update, i);
  if (s.remove) m.erase(s.remove);
}

// The model table's engine with the loop's transactions on it.
struct Engine : ModelTable {
  explicit Engine(const std::string& dir) : ModelTable(dir, nullptr, 4, 32) {}

  void Run(const Step& s, DWORD i) {
    Insert(s.insert, Page(s.insert, 0));
    if (s.update) {
      std::vector<Byte> rec;
      if (Find(s.update, rec).Value() == 0) throw std::runtime_error("key missing");
      const std::string p = Page(s.update, i);
      ModelTable::Engine().Write(blobs.get(), &ti, p.data(), DWORD(p.size()), 0, PageOf(rec));
    }
    if (s.remove && !Delete(s.remove)) throw std::runtime_error("key missing");
  }
};

// The table with `records` records from keys 1000000 up, committed at once.
Model Create(const std::string& dir, int records) {
  for (const char* ext : {"FF2", "IX2", "BL2"}) {
    auto h = NewTableHeader(kModelRecLen);
    WriteFileAtomically(dir + "/t." + ext, std::string(reinterpret_cast<char*>(h.data()), h.size()));
  }
  Model m;
  Engine e(dir);
  TffTransaction t(*e.tm, 1, false);
  e.ti.tirTrans = t.get();
  e.CreateIndexes();
  for (int i = 0; i < records; ++i) {
    const DWORD key = 1000000 + DWORD(i);
    m[key] = Page(key, 0);
    e.Insert(key, m[key]);
  }
  t.Commit();
  e.CommitBLOBs();
  return m;
}

// The child: transactions from number `first` on, told through `fd` as
// 8-byte messages (kind 1 begin / 2 acknowledged, number).
[[noreturn]] void Child(const std::string& dir, DWORD first, Model m, int fd) {
  try {
    Engine e(dir);
    for (DWORD i = first;; ++i) {
      const Step s = StepOf(i, m);
      DWORD msg[2] = {1, i};
      if (write(fd, msg, sizeof msg) != sizeof msg) _exit(3);
      TffTransaction t(*e.tm, 1, false);
      e.ti.tirTrans = t.get();
      e.Run(s, i);
      t.Commit();
      e.CommitBLOBs();
      e.ti.tirTrans = nullptr;
      Apply(s, i, m);
      msg[0] = 2;
      if (write(fd, msg, sizeof msg) != sizeof msg) _exit(3);
    }
  } catch (const std::exception& ex) {
    const std::string text = std::string("child: ") + ex.what() + "\n";
    (void)!write(2, text.data(), text.size());
    _exit(2);
  }
}

void BM_KillDuringCommits(benchmark::State& state) {
  const int records = int(state.range(0));
  const char* env = std::getenv("QV_STRESS_KILLS");
  const int kills = env && *env ? std::max(1, std::atoi(env)) : 70;
  std::mt19937 rng(unsigned(records) * 7919u + 1);
  for (auto _ : state) {
    const std::string dir = MakeBenchFolder("qvcrash");
    Model model = Create(dir, records);
    DWORD next = 1;
    int acknowledged = 0, inFlightApplied = 0, replayed = 0, mismatches = 0, childErrors = 0;
    for (int round = 0; round < kills; ++round) {
      int fds[2];
      if (pipe(fds) != 0) throw std::runtime_error("pipe");
      const pid_t pid = fork();
      if (pid == 0) {
        close(fds[0]);
        Child(dir, next, model, fds[1]);
      }
      close(fds[1]);
      // Let it commit for a while, then kill it mid-flight.
      usleep(useconds_t(1000 + rng() % 80000));
      kill(pid, SIGKILL);
      int status = 0;
      waitpid(pid, &status, 0);
      if (!(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) {
        ++childErrors;
        std::fprintf(stderr, "child ended otherwise: %s %d\n", WIFEXITED(status) ? "exit" : "signal",
                     WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
      }
      DWORD lastAck = next - 1, begun = next - 1;
      DWORD msg[2];
      while (read(fds[0], msg, sizeof msg) == sizeof msg) {
        if (msg[0] == 1) begun = msg[1];
        if (msg[0] == 2) {
          lastAck = msg[1];
          ++acknowledged;
        }
      }
      close(fds[0]);
      // What the table must hold: every acknowledged commit, and the one in
      // flight either whole or not at all.
      for (DWORD i = next; i <= lastAck; ++i) Apply(StepOf(i, model), i, model);
      Model withFlight = model;
      const bool flight = begun > lastAck;
      if (flight) Apply(StepOf(begun, withFlight), begun, withFlight);
      Engine e(dir);
      replayed += int(e.tm->Recovery().replayed.size());
      std::vector<std::string> faults;
      const Model got = e.Contents(faults);
      const bool ok = faults.empty();
      if (ok && got == model) {
        next = lastAck + 1;
      } else if (ok && flight && got == withFlight) {
        ++inFlightApplied;
        model = withFlight;
        next = begun + 1;
      } else {
        ++mismatches;
        state.SkipWithError("the table does not hold what was acknowledged");
        break;
      }
    }
    state.counters["kills"] = kills;
    state.counters["acknowledged"] = acknowledged;
    state.counters["in_flight_applied"] = inFlightApplied;
    state.counters["journals_replayed"] = replayed;
    state.counters["mismatches"] = mismatches;
    state.counters["child_errors"] = childErrors;
    state.counters["records_at_end"] = double(model.size());
    const std::string cmd = "rm -rf '" + dir + "'";
    (void)!std::system(cmd.c_str());
  }
}
BENCHMARK(BM_KillDuringCommits)->Arg(10)->Arg(1000)->Arg(5000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
