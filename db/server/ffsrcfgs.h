// The configuration's tables: "FFSINFO" (general settings), "FFSALIAS",
// "FFSUSER" and "FFSINDEX" (key procedures, read only) in the engine's
// configuration folder.
//
// Saving a table never leaves the folder without it (rules):
//  1. the new content is built and committed as the scratch table "XXS…";
//  2. the live table becomes the saved copy "SAV…";
//  3. the scratch table becomes the live table;
//  4. the saved copy is deleted.
// An interruption between 2 and 3 leaves a saved copy and no live table;
// every reader and writer first puts such a lone saved copy back (rule 5).
// Stale scratch tables are only ever deleted, never read.
#pragma once

#include <memory>
#include <string>

#include "db/base/fflleng.h"
#include "db/server/ffsrcfg.h"
#include "db/storage/ffsrbase.h"

class TffConfigTables {
 public:
  // `folder`: the configuration folder; files go through `bufMgr`.
  // With `folders`, the folder is taken from (and given back to) that
  // list, so that the configuration folder has one transaction manager even
  // when an alias names it too: a second one would take the first one's
  // journals for leftovers of a crash.
  TffConfigTables(TffServerConfiguration& cfg, TffBufferManager& bufMgr, std::string folder,
                  TffSrFolderList* folders = nullptr);
  TffConfigTables(TffConfigTables&&) noexcept;
  ~TffConfigTables();

  // Keeps the configuration folder open, taken from the folder list, until
  // the mode changes (SetReadOnly) or the end of this object,
  // so that the reads and writes of one load share one open of it: every
  // open of a folder recovers it and reads each table's header, and every
  // open and close flushes a checkpoint mark. Without a folder list it keeps
  // nothing, since two opens of one folder must never run side by side. A
  // folder that cannot be opened now is left to each use, which answers as
  // it would alone.
  void KeepFolderOpen();

  // Readers never fail: a missing or unreadable table leaves the lists empty
  // (aliases, users, key procedures) or the settings as they are.
  void ReadGeneralInfo();
  void ReadAliases();
  void ReadUsers();
  void ReadKeyProcs();

  // Writers answer a result code (0 on success).
  TffResult WriteGeneralInfo();
  TffResult WriteAliases();
  TffResult WriteUsers();

  // A read-only engine changes no file, not even to put a saved copy back.
  // A change of mode lets go of a kept folder, which was opened in the
  // other mode.
  void SetReadOnly(bool readOnly);

  // A test seam: the step after which a save stops as if the process died
  // (1-4, 0 for none).
  void SetStopAfterStepForTests(int step) { stopAfter_ = step; }

 private:
  // A use of the configuration folder for the length of one table's work.
  class FolderUse;
  template <typename F>
  void ReadTable(const char* table, F&& fn);
  TffResult WriteTable(const char* table, const char* saved, const char* scratch,
                       const std::function<void(class TffSimpleTables&)>& build);

  TffServerConfiguration& cfg_;
  TffBufferManager& bm_;
  std::string folder_;
  TffSrFolderList* folders_;
  std::unique_ptr<FolderUse> kept_;  // only with folders_ (KeepFolderOpen)
  int stopAfter_ = 0;
  bool readOnly_ = false;
};

// Raised by the save test seam.
class EffStopForTests : public Exception {
 public:
  EffStopForTests() : Exception("stopped") {}
};
