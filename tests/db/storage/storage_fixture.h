// A folder of table files for storage tests, and a file layer that records
// or breaks writes.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "db/storage/fffile.h"
#include "db/storage/ffsrbase.h"
#include "platform/rtl/files.h"
#include "tests/support/table_file.h"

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

class StorageDir : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = CreateTempFolder(); }
  void TearDown() override {
    ffInstallWin32FileOps();
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)!system(cmd.c_str());
  }
  static std::string CreateTempFolder() {
    char tmpl[] = "/tmp/qvstoreXXXXXX";
    return mkdtemp(tmpl);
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
};

// Wraps the platform's file layer: counts writes and, from write number
// `failAt` on, either fails them or silently drops them (a stop).
struct FaultyFileLayer {
  enum Mode { Record, Fail, Stop };
  Mode mode = Record;
  int failAt = -1;
  int writes = 0;
  std::vector<std::pair<std::string, UInt64>> log;  // file and position of each write

  ~FaultyFileLayer() { ffInstallWin32FileOps(); }

  void Install() {
    TffFileOperations real = ffPlatformFileOps();
    TffFileOperations ops = real;
    ops.fileWrite = [this, real](PffFileInfo fi, DWORD n, const void* buf) -> DWORD {
      const int k = writes++;
      log.emplace_back(fi->fiName, real.fileGetPos(fi).Value());
      if (failAt >= 0 && k >= failAt) {
        if (mode == Fail) ffRaiseServer(fferrWriteFailed, {fi->fiName, 28, "No space left on device"});
        if (mode == Stop) return n;  // pretend: the process died before this reached the file
      }
      return real.fileWrite(fi, n, buf);
    };
    ffFileOps() = ops;
  }
};
