// A folder of table files for storage tests, and a file layer that records
// or breaks writes.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "db/storage/fffile.h"
#include "db/storage/ffsrbase.h"
#include "platform/rtl/files.h"
#include "tests/support/table_file.h"
#include "tests/support/temp_root.h"

// Block 0 of a new table file as the table build lays it out, written from
// the documented offsets (not the engine's constants) so that the reader is
// checked against the format rather than against itself. The high halves of
// the 64-bit references (52, 84, 92) are left to the fill byte.
inline std::vector<Byte> NewHeaderBlock(DWORD blockSize, DWORD recordLength, DWORD indexCount, DWORD fieldCount,
                                        bool encrypted) {
  std::vector<Byte> b(blockSize, 0x46);
  auto put = [&](int off, DWORD v) {
    for (int i = 0; i < 4; ++i) b[size_t(off + i)] = Byte(v >> (8 * i));
  };
  DWORD log2 = 0;
  while ((DWORD(1) << log2) < blockSize) ++log2;
  put(0, 0x48024646);
  put(4, 0xFFFFFFFF);
  put(8, 0);
  put(12, 0);
  put(16, blockSize);
  put(20, encrypted ? 1 : 0);
  put(24, log2);
  put(28, 1);
  put(32, 0);
  put(36, 0xFFFFFFFF);
  put(40, 0);
  put(44, 0);
  put(48, 0xFFFFFFFF);
  put(56, recordLength);
  put(60, recordLength + 1);
  put(64, (blockSize - 32) / (recordLength + 1));
  put(68, 0xFFFFFFFF);
  put(72, 0xFFFFFFFF);
  put(76, 0);
  put(80, 0xFFFFFFFF);
  put(88, 0xFFFFFFFF);
  put(96, 0);
  put(100, indexCount);
  put(104, 1);
  put(108, 0xFFFFFFFF);
  put(112, fieldCount);
  put(116, 0);
  put(120, 21300);
  return b;
}

// The file system one engine of a test runs on: the platform's, counting
// what changes the disk. Armed, it breaks from operation number `failAt` on:
//   Fail  - that write (or, with allOps, that write, flush, delete, rename,
//           truncation or folder sync) raises as a full disk would;
//   Stop  - writes from then on are dropped, everything else goes through;
//   Crash - the process "dies" there: nothing from then on reaches the disk,
//           and with loseUnflushed the writes not yet flushed are lost too;
//           with tearBytes the write it dies in lands its first tearBytes
//           bytes (a kill or power loss cuts a long write at a page).
// Only one failure is injected in Fail mode unless `failAll`.
// With `diskFull`, whatever in any mode would take new room on the disk (a
// write or truncation past a file's end, an allocation, a new file) fails as
// a full disk does, and no room is reported free.
class FaultyFileLayer : public TffFileSystemWrapper {
 public:
  enum Mode { Record, Fail, Stop, Crash };
  Mode mode = Record;
  int failAt = -1;
  bool allOps = false;        // count every changing operation, not writes only
  bool failAll = false;       // Fail: every operation from failAt on fails
  bool loseUnflushed = false; // Crash: unflushed writes are undone
  bool diskFull = false;      // every growth fails
  DWORD tearBytes = 0;        // Crash: what the write it dies in still lands
  int writes = 0;             // writes seen
  int ops = 0;                // changing operations seen (with allOps)
  bool crashed = false;
  bool failed = false;
  std::vector<std::pair<std::string, UInt64>> log;  // file and position of each write
  std::vector<std::string> opLog;                   // kind and file of each counted operation
  // Reads of the file named `readFault` that reach past byte
  // `readFaultFrom` fail as a disk's read error (EIO) does.
  std::string readFault;
  UInt64 readFaultFrom = 0;
  // Deletes of these files (full paths) fail as in a folder the engine's
  // user may not write (EACCES), in any mode.
  std::set<std::string> undeletable;

  FaultyFileLayer() : TffFileSystemWrapper(ffDefaultFileSystem()) {}

  // Counting starts again; Record mode.
  void Reset() {
    mode = Record;
    failAt = -1;
    allOps = failAll = loseUnflushed = crashed = failed = diskFull = false;
    tearBytes = 0;
    writes = ops = 0;
    log.clear();
    opLog.clear();
    undo_.clear();
    readFault.clear();
    readFaultFrom = 0;
    undeletable.clear();
  }

  DWORD Read(PffFileInfo fi, DWORD n, void* buf) override {
    if (!readFault.empty() && fi->fiName == readFault && target_.GetPos(fi).Value() + n > readFaultFrom) {
      throw EffFileError(fferrReadFailed, {fi->fiName, EIO, "Input/output error"}, EIO);
    }
    return target_.Read(fi, n, buf);
  }

  TffFileHandle Open(const char* name, bool readWrite, Byte shareMode, bool writeThrough, bool create) override {
    if (diskFull && create && !target_.Exists(name)) Full(name);
    return target_.Open(name, readWrite, shareMode, writeThrough, create);
  }
  bool HasRoomKB(std::string_view folder, Int64 kb) override { return !diskFull && target_.HasRoomKB(folder, kb); }
  void Allocate(PffFileInfo fi, UInt64 bytes) override {
    if (diskFull && bytes > SizeOf(fi)) Full(fi->fiName);
    if (Changing("allocate", fi->fiName)) return;
    target_.Allocate(fi, bytes);
    UInt64& room = allocated_[fi->fiName];
    room = std::max(room, bytes);
  }

  DWORD Write(PffFileInfo fi, DWORD n, const void* buf) override {
    if (diskFull && target_.GetPos(fi).Value() + n > SizeOf(fi)) Full(fi->fiName);
    const int k = writes++;
    log.emplace_back(fi->fiName, target_.GetPos(fi).Value());
    const bool alive = !crashed;
    if (Hit(allOps ? Count("write", fi->fiName) : k)) {
      if (mode == Fail) ffRaiseServer(fferrWriteFailed, {fi->fiName, 28, "No space left on device"});
      if (alive && mode == Crash && tearBytes > 0 && !loseUnflushed) {
        target_.Write(fi, std::min(n, tearBytes), buf);
      }
      return n;  // Stop or Crash: it never reached the file, or only its start
    }
    if (crashed) return n;
    if (loseUnflushed) Remember(fi, n);
    return target_.Write(fi, n, buf);
  }
  // A flush is modelled, not made: the test machine keeps its power, and
  // what a power loss takes is what loseUnflushed undoes.
  void Flush(PffFileInfo fi) override {
    if (Changing("flush", fi->fiName)) return;
    std::erase_if(undo_, [&](const Undo& u) { return u.name == fi->fiName; });
  }
  void SetEOF(PffFileInfo fi, const TffInt64& pos) override {
    if (diskFull && pos.Value() > SizeOf(fi)) Full(fi->fiName);
    if (Changing("truncate", fi->fiName)) return;
    target_.SetEOF(fi, pos);
    // A cut file loses the room it had past its new end.
    if (auto it = allocated_.find(fi->fiName); it != allocated_.end()) it->second = std::min(it->second, pos.Value());
  }
  void Delete(std::string_view name) override {
    if (undeletable.count(std::string(name)) != 0) {
      ffRaiseException<EffServerException>(ffStrResGeneral(), ffe_DeleteFile, {EACCES, "Permission denied"});
    }
    if (Changing("delete", std::string(name))) return;
    target_.Delete(name);
    allocated_.erase(std::string(name));
  }
  // A file that cannot be deleted says so when asked before.
  std::string WhyNotRemovable(std::string_view name) override {
    if (undeletable.count(std::string(name)) != 0) return "permission denied";
    return target_.WhyNotRemovable(name);
  }
  void Rename(std::string_view o, std::string_view n) override {
    if (Changing("rename", std::string(o))) return;
    target_.Rename(o, n);
  }
  void RenameOver(std::string_view o, std::string_view n) override {
    if (Changing("rename over", std::string(o))) return;
    target_.RenameOver(o, n);
  }
  void SyncFolder(std::string_view folder) override {
    (void)Changing("sync folder", std::string(folder));
  }

 private:
  struct Undo {
    std::string name;
    UInt64 pos;
    std::string old;  // the bytes that were there
    UInt64 oldSize;
  };

  [[noreturn]] static void Full(const std::string& name) {
    ffRaiseServer(fferrWriteFailed, {name, 28, "No space left on device"});
  }
  // The bytes of the file that take no new room to write: its size, or
  // what was allocated for it.
  UInt64 SizeOf(PffFileInfo fi) const {
    struct stat st {};
    const UInt64 size = ::stat(fi->fiName.c_str(), &st) == 0 ? UInt64(st.st_size) : 0;
    const auto it = allocated_.find(fi->fiName);
    return it == allocated_.end() ? size : std::max(size, it->second);
  }
  // Counts a changing operation (with allOps); true when it must not happen.
  bool Changing(const char* what, const std::string& name) {
    if (!allOps) return crashed;
    if (Hit(Count(what, name))) {
      if (mode == Fail) ffRaiseServer(fferrFlushFailed, {name, 5, "Input/output error"});
      return true;
    }
    return crashed;
  }
  int Count(const char* what, const std::string& name) {
    opLog.push_back(std::string(what) + " " + name);
    return ops++;
  }
  bool Hit(int k) {
    if (crashed) return true;
    if (mode == Record || failAt < 0 || k < failAt) return false;
    if (mode == Fail) {
      if (failed && !failAll) return false;
      failed = true;
      return true;
    }
    if (mode == Crash) {
      crashed = true;
      if (loseUnflushed) RollBackUnflushed();
    }
    return true;
  }
  // Raw descriptors: the engine's share locks must not see the test's peeking.
  void Remember(PffFileInfo fi, DWORD n) {
    const int fd = ::open(fi->fiName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    ::fstat(fd, &st);
    Undo u{fi->fiName, target_.GetPos(fi).Value(), std::string(n, '\0'), UInt64(st.st_size)};
    const ssize_t got = ::pread(fd, u.old.data(), n, off_t(u.pos));
    u.old.resize(got > 0 ? size_t(got) : 0);
    ::close(fd);
    undo_.push_back(std::move(u));
  }
  void RollBackUnflushed() {
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) {
      const int fd = ::open(it->name.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0) continue;
      if (!it->old.empty()) (void)!::pwrite(fd, it->old.data(), it->old.size(), off_t(it->pos));
      (void)!::ftruncate(fd, off_t(it->oldSize));
      ::close(fd);
    }
    undo_.clear();
  }
  std::vector<Undo> undo_;
  std::map<std::string, UInt64> allocated_;
};

class StorageDir : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = CreateTempFolder(); }
  void TearDown() override {
    faulty_.Reset();
    std::error_code ignored;  // a folder left behind fails no test
    std::filesystem::remove_all(dir_, ignored);
    // Its siblings named after it ("<folder>.saved", ...) are the test's too.
    const std::filesystem::path folder(dir_);
    const std::string prefix = folder.filename().string() + ".";
    for (const auto& entry : std::filesystem::directory_iterator(folder.parent_path(), ignored)) {
      if (entry.path().filename().string().rfind(prefix, 0) == 0) std::filesystem::remove_all(entry.path(), ignored);
    }
  }
  // A path outside the folder for a file moved out of it, in a folder of
  // the test's own that goes with the test.
  std::string Outside(const std::string& name) const {
    std::filesystem::create_directory(dir_ + ".outside");
    return dir_ + ".outside/" + name;
  }
  // Empties the folder in-process: a shell forked from a sanitized test
  // process costs more than the attempt it clears up after.
  void ClearFolder() {
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) std::filesystem::remove_all(entry.path());
  }
  static std::string CreateTempFolder() {
    return MakeTestFolder("qvstore");
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // A table file of `blocks` blocks: a valid header and blocks whose byte 16
  // onwards is `fill`.
  void WriteTable(const std::string& name, DWORD bs, DWORD blocks, Byte fill = 0x11, DWORD lsn = 0) {
    WriteFileAtomically(Path(name), TableFileBytes(bs, blocks, 10, fill, lsn));
  }

  void WriteBytes(const std::string& name, const std::vector<Byte>& bytes) {
    WriteFileAtomically(Path(name), std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }

  std::vector<Byte> ReadAll(const std::string& name) {
    TFileHandle h(Path(name), TFileAccess::Read, TFileShare::DenyNone);
    std::vector<Byte> v(size_t(h.Size()));
    h.ReadAt(0, v.data(), v.size());
    return v;
  }

  std::string dir_;
  // The file system of the engines the test makes.
  FaultyFileLayer faulty_;
};

