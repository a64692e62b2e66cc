// A started engine with a client, a session and a database on a data
// folder, for tests that go through the engine's table and cursor
// operations.
#pragma once

#include <memory>
#include <string>

#include "engine_fixture.h"
#include "table_env.h"

class TableOps : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    Start();
    db_ = Connect();
  }
  void TearDown() override {
    // Clients still logged in would hold the engine's shutdown up.
    if (engine_)
      for (TffClientID c : clients_) engine_->ClientRemove(c);
    EngineTest::TearDown();
  }
  // Builds `name` from `d`: an integer key K, its unique index "ByK", and a
  // BLOB M.
  void BuildKeyAndBLOB(TffDataDictionary& d, const std::string& name) {
    d.AddField("K", "", fftInt32, 0, 0, true, nullptr);
    d.AddField("M", "", fftBLOB, 0, 0, false, nullptr);
    TffFieldList f{};
    TffFieldIHList h{};
    f[0] = 0;
    d.AddIndex("ByK", "", 0, 1, f, h, false, true, false);
    ASSERT_EQ(engine_->TableBuild(db_, false, name, false, d), 0);
  }
  // A new client with a session and a database on the data folder.
  TffDatabaseID Connect(DWORD timeout = 5000) {
    const TffClientID c = Login();
    clients_.push_back(c);
    TffSessionID s = 0;
    EXPECT_EQ(engine_->SessionAdd(c, timeout, s), 0);
    TffDatabaseID d = 0;
    EXPECT_EQ(engine_->DatabaseOpenNoAlias(c, data_, omReadWrite, smShared, timeout, d), 0);
    return d;
  }
  TffCursorID Open(const std::string& table, const std::string& index = "", TffDatabaseID db = 0,
                   TffShareMode share = smShared) {
    TffCursorID c = 0;
    EXPECT_EQ(engine_->TableOpen(db ? db : db_, table, false, index, 0, omReadWrite, share, 5000, c, nullptr), 0);
    return c;
  }
  TffResult Insert(TffCursorID c, std::optional<Integer> k, const std::string& s) {
    KSRecord r(dict_);
    if (k) r.K(*k);
    r.S(s);
    return engine_->RecordInsert(c, ffsltNone, r.data());
  }
  // The K of the record a read gives (or the read's code as a negative).
  Integer K(TffResult r, KSRecord& rec) { return r == 0 ? rec.GetK() : -r; }
  Integer Next(TffCursorID c) {
    KSRecord r(dict_);
    return K(engine_->RecordGetNext(c, ffsltNone, r.data()), r);
  }
  Integer Prior(TffCursorID c) {
    KSRecord r(dict_);
    return K(engine_->RecordGetPrior(c, ffsltNone, r.data()), r);
  }
  Integer Current(TffCursorID c) {
    KSRecord r(dict_);
    return K(engine_->RecordGet(c, ffsltNone, r.data()), r);
  }
  Integer Count(TffCursorID c) {
    Integer n = -1;
    EXPECT_EQ(engine_->TableGetRecCount(c, n), 0);
    return n;
  }
  // A direct key of the "ByK" index.
  std::vector<Byte> KKey(Integer k) {
    std::vector<Byte> key(size_t(dict_.GetIndexKeyLength(1)));
    ffInitKey(key.data(), Integer(key.size()), 1);
    std::memcpy(key.data(), &k, 4);
    ffSetKeyFieldNotNull(key.data(), Integer(key.size()), 1, 0);
    return key;
  }

  TffDatabaseID db_ = 0;
  std::vector<TffClientID> clients_;
  std::unique_ptr<TffDataDictionary> dictOwner_ = [] {
    auto d = KSDict();
    d->BindIndexHelpers();
    return d;
  }();
  TffDataDictionary& dict_ = *dictOwner_;
};

// The same over a file layer that can break; Restart makes a new engine
// over the same folders, as after a crash and a restart.
class FaultyTableOps : public TableOps {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    Restart();
  }
  // The engine goes, on whatever the file layer then does (a crashed
  // process's last writes never land).
  void Shutdown() {
    for (TffClientID c : clients_)
      if (engine_) engine_->ClientRemove(c);
    clients_.clear();
    engine_.reset();
  }
  void Restart() {
    Shutdown();
    engine_ = std::make_unique<TffServerEngine>(nullptr, &faulty_);
    engine_->SetConfigDir(cfg_);
    engine_->Startup();
    db_ = Connect();
  }

  FaultyFileLayer faulty_;
};
