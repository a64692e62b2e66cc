// Small durable saves through the in-process engine from 1 and from 8
// committers at once, each with its own client, database and cursor in one
// folder: start a transaction, insert a 100-byte record, commit. Commits
// that arrive together share one flush of their journals, so 8 committers
// should save several times as often as one. "Saves/OneTable" has them all
// save into one table, where each transaction's write holds the table's
// exclusive content lock until it commits, so they take turns up to the
// commit; "Saves/OwnTables" gives each a table of its own (one user's
// journal each), so that they meet only at the buffer manager's padlock,
// which every block access and commit takes, and in the folder's journal.
//
//   bench_engine_group_commit --benchmark_counters_tabular=true
//
// "Saves" runs rounds of about a second, alternating 1 and 8 committers so
// that a busy machine weighs on both alike, and reports the saves per second
// of each, "8/1" (the median of the rounds' ratios; the goal: at least 3)
// and the flushes (file and folder syncs) per commit of each. Files live in
// a fresh folder under $TMPDIR (else /tmp); on a RAM-backed folder the
// figures say nothing about a disk.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "db/server/ffsreng.h"
#include "db/storage/fffile.h"
#include "db/storage/fflldict.h"
#include "platform/rtl/files.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kMost = 8;
constexpr int kRounds = 5;

void Check(TffResult r, const char* what) {
  if (r != 0) throw std::runtime_error(std::string(what) + " answered " + std::to_string(r));
}

std::string MakeFolder() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qvgroupXXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("cannot create a folder for the benchmark");
  return buf.data();
}

// Counts the flushes that reach the disk.
class CountingFileSystem : public TffFileSystemWrapper {
 public:
  CountingFileSystem() : TffFileSystemWrapper(ffDefaultFileSystem()) {}
  void Flush(PffFileInfo fi) override {
    ++syncs;
    target_.Flush(fi);
  }
  void SyncFolder(std::string_view folder) override {
    ++syncs;
    target_.SyncFolder(folder);
  }
  std::atomic<long> syncs{0};
};

struct Committer {
  TffClientID client = 0;
  TffDatabaseID db = 0;
  TffCursorID cursor = 0;
  std::vector<Byte> rec;
};

struct World {
  std::string dir = MakeFolder();
  CountingFileSystem fs;
  std::unique_ptr<TffServerEngine> engine;
  TffDataDictionary dict{4096};
  std::vector<Committer> committers{kMost};
  Integer next = 0;

  // `ownTables`: each committer saves into a table of its own, as each
  // user's journal is; else all into one, where a transaction's write holds
  // the table's exclusive content lock until its commit.
  explicit World(bool ownTables) {
    ForceDirectories(dir + "/cfg");
    ForceDirectories(dir + "/data");
    setenv("QUORVEL_HOME", (dir + "/cfg").c_str(), 1);
    engine = std::make_unique<TffServerEngine>(nullptr, &fs);
    engine->SetConfigDir(dir + "/cfg");
    engine->Startup();
    TffFieldList f{};
    TffFieldIHList h{};
    dict.AddField("ID", "", fftInt32, 0, 0, true, nullptr);
    dict.AddField("Text", "", fftNullString, 99, 0, false, nullptr);
    dict.AddIndex("ByID", "", 0, 1, f, h, false, true, false);
    dict.BindIndexHelpers();
    for (int i = 0; i < kMost; ++i) {
      Committer& c = committers[size_t(i)];
      DWORD hash = 0;
      Check(engine->ClientAdd(c.client, "bench" + std::to_string(i), "", "", 0, hash), "ClientAdd");
      TffSessionID s = 0;
      Check(engine->SessionAdd(c.client, 0, s), "SessionAdd");
      Check(engine->DatabaseOpenNoAlias(c.client, dir + "/data", omReadWrite, smShared, 0, c.db), "DatabaseOpen");
      const std::string table = ownTables ? "Saves" + std::to_string(i) : "Saves";
      if (i == 0 || ownTables) Check(engine->TableBuild(c.db, true, table, false, dict), "TableBuild");
      Check(engine->TableOpen(c.db, table, false, "ByID", 0, omReadWrite, smShared, 0, c.cursor, nullptr),
            "TableOpen");
      c.rec.resize(size_t(dict.GetRecordLength()));
    }
  }
  ~World() {
    for (Committer& c : committers) {
      engine->CursorClose(c.cursor);
      engine->ClientRemove(c.client);
    }
    engine.reset();
    const std::string cmd = "rm -rf '" + dir + "'";
    (void)!system(cmd.c_str());
  }

  void Save(Committer& c, Integer id) {
    Check(engine->TransactionStart(c.db, false), "TransactionStart");
    dict.InitRecord(c.rec.data());
    dict.SetRecordField(0, c.rec.data(), &id);
    const std::string text = "save " + std::to_string(id) + " of a small durable record";
    dict.SetRecordField(1, c.rec.data(), text.c_str());
    Check(engine->RecordInsert(c.cursor, ffsltNone, c.rec.data()), "RecordInsert");
    Check(engine->TransactionCommit(c.db), "TransactionCommit");
  }

  struct Round {
    double perSecond = 0, syncsPerCommit = 0;
  };
  // `n` committers saving at once for about a second.
  Round Run(int n) {
    std::atomic<bool> stop{false};
    std::atomic<long> saves{0};
    std::atomic<Integer> ids{next};
    const long syncs0 = fs.syncs;
    std::vector<std::thread> threads;
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i)
      threads.emplace_back([&, i] {
        long mine = 0;
        while (!stop) {
          Save(committers[size_t(i)], ids++);
          ++mine;
        }
        saves += mine;
      });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    stop = true;
    for (std::thread& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    next = ids;
    return Round{double(saves) / seconds, double(fs.syncs - syncs0) / double(std::max(1L, saves.load()))};
  }
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void Saves(benchmark::State& state, bool ownTables) {
  World w(ownTables);
  for (auto _ : state) {
    std::vector<double> one, eight, ratios, syncsOne, syncsEight;
    for (int round = 0; round < kRounds; ++round) {
      const World::Round a = w.Run(1);
      const World::Round b = w.Run(kMost);
      one.push_back(a.perSecond);
      eight.push_back(b.perSecond);
      ratios.push_back(b.perSecond / a.perSecond);
      syncsOne.push_back(a.syncsPerCommit);
      syncsEight.push_back(b.syncsPerCommit);
    }
    state.counters["1_saves/s"] = Median(one);
    state.counters["8_saves/s"] = Median(eight);
    state.counters["8/1"] = Median(ratios);
    state.counters["1_syncs/commit"] = Median(syncsOne);
    state.counters["8_syncs/commit"] = Median(syncsEight);
  }
}

}  // namespace

BENCHMARK_CAPTURE(Saves, OneTable, false)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Saves, OwnTables, true)->Iterations(1)->Unit(benchmark::kMillisecond);
