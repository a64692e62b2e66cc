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
//
// "KillDuringConcurrentCommits" does the same with four committing threads
// in the child, each inserting pairs of records in transactions of its own,
// as the server runs them: the table locked until the commit returns, the
// answer awaited after the lock is gone, so that the threads' commits share
// their journals' flushes. Each acknowledged pair must be there, each pair in
// flight whole or absent.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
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

constexpr int kThreads = 4;
DWORD PairKey(int thread, DWORD seq, int half) { return DWORD(thread + 1) * 10000000u + seq * 2 + DWORD(half); }
std::string PairPage(DWORD key) { return std::string(300 + key % 200, char('a' + key % 26)); }

// The child of the concurrent run: thread t commits its pairs from number
// first[t] on, told through `fd` as 12-byte messages (kind 1 begin / 2
// acknowledged, thread, number).
[[noreturn]] void ConcurrentChild(const std::string& dir, std::vector<DWORD> first, int fd) {
  try {
    Engine e(dir);
    std::mutex table;  // the table's lock, as the server holds it
    std::mutex pipe;
    auto tell = [&](DWORD kind, int t, DWORD i) {
      const DWORD msg[3] = {kind, DWORD(t), i};
      std::lock_guard<std::mutex> l(pipe);
      if (write(fd, msg, sizeof msg) != sizeof msg) _exit(3);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        try {
          for (DWORD i = first[size_t(t)];; ++i) {
            tell(1, t, i);
            TffDurableTicket ticket;
            {
              std::lock_guard<std::mutex> l(table);
              TffSrTransaction* tr = nullptr;
              e.tm->StartTransaction(t + 1, false, tr, false, false);
              e.ti.tirTrans = tr;
              for (int half = 0; half < 2; ++half) {
                const DWORD key = PairKey(t, i, half);
                if (!e.Insert(key, PairPage(key))) throw std::runtime_error("key refused");
              }
              bool still = false;
              e.tm->Commit(tr->TransactionID(), still, ticket);
              e.CommitBLOBs();
              e.ti.tirTrans = nullptr;
            }
            e.bm->WaitDurable(ticket);
            tell(2, t, i);
          }
        } catch (const std::exception& ex) {
          const std::string text = std::string("child: ") + ex.what() + "\n";
          (void)!write(2, text.data(), text.size());
          _exit(2);
        }
      });
    }
    for (std::thread& t : threads) t.join();
  } catch (const std::exception& ex) {
    const std::string text = std::string("child: ") + ex.what() + "\n";
    (void)!write(2, text.data(), text.size());
  }
  _exit(2);
}

void BM_KillDuringConcurrentCommits(benchmark::State& state) {
  const char* env = std::getenv("QV_STRESS_KILLS");
  const int kills = env && *env ? std::max(1, std::atoi(env)) : 70;
  std::mt19937 rng(4242);
  for (auto _ : state) {
    const std::string dir = MakeBenchFolder("qvcrashc");
    Model model = Create(dir, 10);
    std::vector<DWORD> next(kThreads, 1);
    int acknowledged = 0, inFlightApplied = 0, replayed = 0, mismatches = 0, childErrors = 0;
    for (int round = 0; round < kills; ++round) {
      int fds[2];
      if (pipe(fds) != 0) throw std::runtime_error("pipe");
      const pid_t pid = fork();
      if (pid == 0) {
        close(fds[0]);
        ConcurrentChild(dir, next, fds[1]);
      }
      close(fds[1]);
      usleep(useconds_t(1000 + rng() % 80000));
      kill(pid, SIGKILL);
      int status = 0;
      waitpid(pid, &status, 0);
      if (!(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) ++childErrors;
      std::vector<DWORD> lastAck(kThreads), begun(kThreads);
      for (int t = 0; t < kThreads; ++t) lastAck[size_t(t)] = begun[size_t(t)] = next[size_t(t)] - 1;
      DWORD msg[3];
      while (read(fds[0], msg, sizeof msg) == sizeof msg) {
        if (msg[1] >= DWORD(kThreads)) continue;
        if (msg[0] == 1) begun[msg[1]] = msg[2];
        if (msg[0] == 2) {
          lastAck[msg[1]] = msg[2];
          ++acknowledged;
        }
      }
      close(fds[0]);
      Engine e(dir);
      replayed += int(e.tm->Recovery().replayed.size());
      std::vector<std::string> faults;
      const Model got = e.Contents(faults);
      // Every acknowledged pair, and each thread's pair in flight whole or
      // not at all.
      for (int t = 0; t < kThreads; ++t) {
        for (DWORD i = next[size_t(t)]; i <= lastAck[size_t(t)]; ++i)
          for (int half = 0; half < 2; ++half) model[PairKey(t, i, half)] = PairPage(PairKey(t, i, half));
        next[size_t(t)] = lastAck[size_t(t)] + 1;
        const DWORD f = begun[size_t(t)];
        if (f > lastAck[size_t(t)] && (got.count(PairKey(t, f, 0)) || got.count(PairKey(t, f, 1)))) {
          ++inFlightApplied;
          for (int half = 0; half < 2; ++half) model[PairKey(t, f, half)] = PairPage(PairKey(t, f, half));
          next[size_t(t)] = f + 1;
        }
      }
      if (!faults.empty() || got != model) {
        ++mismatches;
        for (const std::string& fault : faults) std::fprintf(stderr, "fault: %s\n", fault.c_str());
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
BENCHMARK(BM_KillDuringConcurrentCommits)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
