// Rebuild jobs: table operations that run on threads of their own and
// report through a rebuild status that clients poll. The engine operation
// prepares the job on the caller's thread (its own database, the cursors it
// needs, the status) and returns the rebuild identity; the thread does the
// work and always ends with a finished status.
//
// Swapping a packed table in: the new table is complete and committed
// under a temporary name before anything is renamed. A swap-intent file
// ("<table>.SWP", durable before the first rename) names the new and the
// saved table, and every step of the swap can be done again, so an
// interrupted swap is finished by the next open of the table: the table is
// always either the old one or the new one.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "db/server/ffsrcur.h"
#include "db/server/ffsrfmap.h"
#include "platform/rtl/threads.h"

class TffServerEngine;

inline constexpr TffResult ffrcInvalidRestructure = 10012;
inline constexpr Integer fferrCommitFailed = 183;
// The result a status reads with when its job's thread ended without one
// (the engine's code for a failure it cannot name).
inline constexpr TffResult ffrcRebuildLost = 15521;

// What one job holds: its own database and cursors.
struct TffSrRebuildJob {
  std::shared_ptr<TffSrDatabase> db;
  std::string tableName;
  std::string targetName;
  Integer index = 0;
  // The job's status in the engine's list, reached by identity only: the
  // owner's logout may remove it while the job runs.
  DWORD statusID = 0;
  std::shared_ptr<TffSrCursor> source, target;
  std::unique_ptr<TffSrFieldMapList> fieldMap;
};

class TffSrRebuildThread : public TThread {
 public:
  TffSrRebuildThread(TffServerEngine& engine, std::unique_ptr<TffSrRebuildJob> job);
  ~TffSrRebuildThread() override;
  // The identity of the status the job reports through.
  DWORD StatusID() const { return statusID_; }

 protected:
  void Execute() override;
  // The work; `read` and `written` are reported with the result.
  virtual TffResult Work(Integer& read, Integer& written) = 0;
  // Starts a transaction on the job's database; raises on failure.
  void Begin();
  // Commits the job's transaction; a failure raises 183.
  void Commit();
  void Progress(Integer read, Integer written);

  TffServerEngine& engine_;
  std::unique_ptr<TffSrRebuildJob> job_;

 private:
  const DWORD statusID_;  // job_->statusID, readable from any thread
};

// Copies the source's live records into the target and swaps it in; with a
// field map (a restructure) each record is mapped to the new dictionary.
class TffSrPackThread : public TffSrRebuildThread {
 public:
  using TffSrRebuildThread::TffSrRebuildThread;
  ~TffSrPackThread() override;

 protected:
  TffResult Work(Integer& read, Integer& written) override;

 private:
  // Fills `out` (target record) from `src` through the field map; a value
  // that cannot be converted raises 179.
  TffResult MapRecord(const Byte* src, Byte* out, Int64& blobBytes);
};

class TffSrReindexThread : public TffSrRebuildThread {
 public:
  using TffSrRebuildThread::TffSrRebuildThread;
  ~TffSrReindexThread() override;

 protected:
  TffResult Work(Integer& read, Integer& written) override;
};

class TffSrGetRecordCountThread : public TffSrRebuildThread {
 public:
  using TffSrRebuildThread::TffSrRebuildThread;
  ~TffSrGetRecordCountThread() override;

 protected:
  TffResult Work(Integer& read, Integer& written) override;
};

// The file extensions of a table (data file first).
std::vector<std::string> ffsrTableExtensions(const TffDataDictionary& dict);
// Swaps `newName` in for `table`, keeping the old files as `saveName` until
// the new ones are in place, then deleting them. Raises only when the swap
// has been taken back: the table is then the old one, also at its next
// open. Once the swap cannot be taken back it is done: an empty string when
// it is finished, else why its rest is left to the next open of the table,
// which finishes it.
std::string ffsrSwapTables(TffFileSystem& fs, const std::string& folder, const std::string& table,
                           const std::string& newName, const std::string& saveName,
                           const std::vector<std::string>& exts);
// Finishes a swap that an interruption left half done; nothing without a
// swap-intent file.
void ffsrRecoverTableSwap(TffFileSystem& fs, const std::string& folder, const std::string& table);
// Removes what rebuilds cut short by a stop left in `folder`: the swaps that
// intents name are finished first (their new table is a rebuild copy), then
// every file of a table named "_PACK", "_PACKSV" or "_REST" followed by a
// number goes. Nothing else is touched, and a folder with an intent that
// could not be finished keeps its copies. Failures only leave files behind.
// REQUIRES: no rebuild runs in the folder (nothing else names tables so).
void ffsrRemoveRebuildLeftovers(TffFileSystem& fs, const std::string& folder) noexcept;
// "<prefix><n>" for a random n whose data file does not exist: a name no
// earlier rebuild of the folder is likely to have had.
std::string ffsrFreeTableName(const std::string& folder, const std::string& prefix);
