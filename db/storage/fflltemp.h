// Temporary storage: a private ".TMP" file of fixed-size slots that pages of
// in-memory tables spill to when the buffer manager is over its RAM limit.
#pragma once

#include <string>
#include <vector>

#include "db/base/ffllbase.h"

class TffBaseTempStorage : public TffObject {
 public:
  ~TffBaseTempStorage() override = default;
  virtual DWORD BlockCount() const = 0;
  virtual DWORD Size() const = 0;
  virtual bool IsFull() = 0;
  virtual bool HasSpaceFor(DWORD n) = 0;
  // Copies slot `slot` into `buffer` (one block) and frees the slot.
  virtual void ReadBlock(DWORD slot, void* buffer) = 0;
  virtual void ReleaseBlock(DWORD slot) = 0;
  // Stores one block; returns its slot. Raises code 257 when full.
  virtual DWORD WriteBlock(const void* buffer) = 0;
};

// The slots live in a file created on the first write, exclusively, mode
// 0600 and never through a symbolic link; the file is deleted on destroy.
class TffTempStorageMM : public TffBaseTempStorage {
 public:
  // Sizes that are not a multiple of 512 KB are raised to the next one.
  TffTempStorageMM(std::string_view folder, DWORD blockSize, DWORD sizeInBytes);
  ~TffTempStorageMM() override;
  DWORD BlockCount() const override { return blockCount_; }
  DWORD Size() const override { return size_; }
  bool IsFull() override;
  bool HasSpaceFor(DWORD n) override;
  void ReadBlock(DWORD slot, void* buffer) override;
  void ReleaseBlock(DWORD slot) override;
  DWORD WriteBlock(const void* buffer) override;
  DWORD BlockSize() const { return blockSize_; }
  DWORD UsedCount() const { return used_; }
  size_t BitmapSize() const { return bitmap_.size(); }
  const std::string& FileName() const { return fileName_; }

 private:
  void CreateFile();

  DWORD blockSize_;
  DWORD blockCount_;
  DWORD size_;
  int fd_ = -1;
  std::string fileName_;
  std::vector<Byte> bitmap_;
  size_t nextByte_ = 0;
  DWORD used_ = 0;
  TffPadlock padlock_;
};
