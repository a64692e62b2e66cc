// The folder's record as a clean open leaves it: the open records every
// table as its data file holds it, whatever else lies in the folder.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "db/storage/ffsrbase.h"
#include "db/storage/ffsrfrec.h"
#include "db/storage/ffsrlock.h"
#include "storage_fixture.h"

namespace {

using Recorded = std::map<std::string, TffRecordedState, std::less<>>;

class FolderRecordOpenCloseTest : public StorageDir {
 protected:
  // The folder taken up by a new buffer and transaction manager on faulty_.
  void OpenFolder() {
    bm_ = std::make_unique<TffBufferManager>(dir_, 1, &faulty_);
    lm_ = std::make_unique<TffLockManager>();
    tm_ = std::make_unique<TffSrTransactionMgr>(bm_.get(), false, dir_, lm_.get());
  }
  // A clean close of the folder.
  void CloseFolder() {
    tm_.reset();
    lm_.reset();
    bm_.reset();
  }
  void TearDown() override {
    CloseFolder();
    StorageDir::TearDown();
  }

  // A table's data file of one block whose header holds the state (lsn, id).
  void PutTable(const std::string& name, DWORD lsn, UInt64 id) {
    std::string bytes = TableFileBytes(4096, 1, 10, ffcNewBlockFill, lsn);
    ffSetHeaderState(reinterpret_cast<Byte*>(bytes.data()), id, 0, true);
    WriteFileAtomically(Path(name), bytes);
  }

  // The record FFSTRAN.CFG holds now, table by table; none when it holds
  // none that checks out.
  std::optional<Recorded> RecordOnDisk() {
    const std::vector<Byte> cfg = ReadAll("FFSTRAN.CFG");
    if (cfg.size() <= size_t(ffcFolderRecordAt)) return std::nullopt;
    const auto record = ffParseFolderRecord(cfg.data() + ffcFolderRecordAt, cfg.size() - ffcFolderRecordAt);
    if (!record) return std::nullopt;
    return record->tables;
  }

  std::unique_ptr<TffBufferManager> bm_;
  std::unique_ptr<TffLockManager> lm_;
  std::unique_ptr<TffSrTransactionMgr> tm_;
};

// What the open records is read from the same headers as a scan of the
// folder reads them: stamped tables with their states, and nothing for a
// table of an earlier build, a file too short for a header or one that is
// not a table at all.
TEST_F(FolderRecordOpenCloseTest, TheOpenRecordsEveryTableAsItsDataFileHoldsIt) {
  PutTable("a.FF2", 17, 0x1111);
  PutTable("Mixed.FF2", 40, 0x2222);
  WriteTable("early.FF2", 4096, 1, 0x11, 30);  // no stamp: an earlier build's
  WriteBytes("short.FF2", std::vector<Byte>(100, 0x33));
  WriteBytes("text.FF2", std::vector<Byte>(4096, 'x'));
  OpenFolder();
  const Recorded expected{{"Mixed", {40, 0x2222}}, {"a", {17, 0x1111}}};
  const std::optional<Recorded> written = RecordOnDisk();
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, expected);
  // And as a scan of its own makes it.
  EXPECT_EQ(ffRecordOfDisk(faulty_, dir_, {}, {}).tables, expected);
}

}  // namespace
