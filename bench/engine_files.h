// The engine benchmarks' start: an engine whose configuration lives in
// `dir`/cfg, one client with its session, and the folder `dir`/data open.
#pragma once

#include <stdlib.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "db/server/ffsreng.h"
#include "platform/rtl/files.h"

// Raises when an engine operation answers anything but 0, naming it.
inline void Check(TffResult r, const char* what) {
  if (r != 0) throw std::runtime_error(std::string(what) + " answered " + std::to_string(r));
}

// A started engine on `fs` (the default file system when null) with
// `client` logged in and `db` open on `dir`/data. Raises on any failure.
inline std::unique_ptr<TffServerEngine> StartBenchEngine(const std::string& dir, TffClientID& client,
                                                         TffDatabaseID& db, TffFileSystem* fs = nullptr) {
  ForceDirectories(dir + "/cfg");
  ForceDirectories(dir + "/data");
  setenv("QUORVEL_HOME", (dir + "/cfg").c_str(), 1);
  auto engine = std::make_unique<TffServerEngine>(nullptr, fs);
  engine->SetConfigDir(dir + "/cfg");
  engine->Startup();
  DWORD hash = 0;
  Check(engine->ClientAdd(client, "bench", "", "", 0, hash), "ClientAdd");
  TffSessionID s = 0;
  Check(engine->SessionAdd(client, 0, s), "SessionAdd");
  Check(engine->DatabaseOpenNoAlias(client, dir + "/data", omReadWrite, smShared, 0, db), "DatabaseOpen");
  return engine;
}
