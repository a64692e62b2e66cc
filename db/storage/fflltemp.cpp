/*
 * Keeps fixed-size blocks in a temporary file of numbered slots, with one bitmap bit per slot
 * marking it in use. The file is created only on the first WriteBlock, which fills a free slot and
 * returns its number; ReadBlock copies a block back, zeroes its slot and frees it, while
 * ReleaseBlock frees a slot unread. Every public method takes padlock_, so the bitmap, used_ and
 * nextByte_ change together. The destructor closes and deletes the file once it exists.
 */
#include "db/storage/fflltemp.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "db/base/ffllexcp.h"
#include "platform/rtl/files.h"

namespace {
// Shared by all instances and atomic, so concurrent constructors in one process build distinct
// file names.
std::atomic<DWORD> tempFileNumber{0};
constexpr DWORD kSizeStep = 0x80000;
}  // namespace

TffTempStorageMM::TffTempStorageMM(std::string_view folder, DWORD blockSize, DWORD sizeInBytes)
    : blockSize_(blockSize) {
  DWORD sz = sizeInBytes;
  // Rounds up to a multiple of 0x80000 bytes: 1,000,000 becomes 1,048,576.
  if (sz % kSizeStep != 0) sz = (sz / kSizeStep + 1) * kSizeStep;
  size_ = sz;
  // With block size 4096 and 1,048,576 bytes this gives 256 slots and a 32-byte bitmap; a zero
  // block size gives no slots, so every write raises 257.
  blockCount_ = blockSize_ == 0 ? 0 : size_ / blockSize_;
  bitmap_.assign((blockCount_ + 7) / 8, 0);
  fileName_ = ExpandFileName(IncludeTrailingPathDelimiter(folder.empty() ? GetCurrentDir() : std::string(folder)) +
                             IntToStr(Int64(getpid())) + "_" + IntToStr(Int64(++tempFileNumber)) + ".TMP");
}

TffTempStorageMM::~TffTempStorageMM() {
  if (fd_ >= 0) {
    close(fd_);
    unlink(fileName_.c_str());
  }
}

void TffTempStorageMM::CreateFile() {
  // O_EXCL and O_NOFOLLOW make the open fail if anything already exists at the name, a link
  // included.
  fd_ = open(fileName_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    const int err = errno;
    ffRaiseException<EffException>(ffStrResGeneral(), 258,
                                   {fileName_, Integer(size_), err, err, OSErrorText(err)});
  }
  // On failure the file is closed, unlinked and fd_ reset, so a later WriteBlock tries to create
  // it again.
  if (ftruncate(fd_, off_t(size_)) != 0) {
    const int err = errno;
    close(fd_);
    fd_ = -1;
    unlink(fileName_.c_str());
    ffRaiseException<EffException>(ffStrResGeneral(), 258,
                                   {fileName_, Integer(size_), err, err, OSErrorText(err)});
  }
}

bool TffTempStorageMM::IsFull() {
  TffPadlockGuard g(padlock_);
  return used_ >= blockCount_;
}

bool TffTempStorageMM::HasSpaceFor(DWORD n) {
  TffPadlockGuard g(padlock_);
  return blockCount_ - used_ >= n;
}

DWORD TffTempStorageMM::WriteBlock(const void* buffer) {
  TffPadlockGuard g(padlock_);
  if (used_ >= blockCount_ || bitmap_.empty()) {
    ffRaiseException<EffException>(ffStrResGeneral(), 257, {Integer(size_ >> 20)});
  }
  if (fd_ < 0) CreateFile();
  // The search starts at the byte of the last slot used and wraps around; the s < blockCount_ test
  // skips the unused bits of the last bitmap byte.
  size_t idx = nextByte_ % bitmap_.size();
  DWORD slot = 0xFFFFFFFF;
  for (size_t n = 0; n < bitmap_.size(); ++n, idx = (idx + 1) % bitmap_.size()) {
    if (bitmap_[idx] == 0xFF) continue;
    for (int bit = 0; bit < 8; ++bit) {
      const DWORD s = DWORD(idx * 8 + bit);
      if ((bitmap_[idx] & (1 << bit)) == 0 && s < blockCount_) {
        slot = s;
        break;
      }
    }
    if (slot != 0xFFFFFFFF) break;
  }
  if (slot == 0xFFFFFFFF) ffRaiseException<EffException>(ffStrResGeneral(), 257, {Integer(size_ >> 20)});
  const off_t off = off_t(slot) * blockSize_;
  const Byte* p = static_cast<const Byte*>(buffer);
  size_t done = 0;
  // pwrite may write only part of the block, so this loops, retrying on EINTR; a zero-byte write
  // is reported as ENOSPC.
  while (done < blockSize_) {
    const ssize_t w = pwrite(fd_, p + done, blockSize_ - done, off + off_t(done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      const int err = w < 0 ? errno : ENOSPC;
      ffRaiseException<EffException>(ffStrResGeneral(), 260,
                                     {"WriteBlock", Int64(off), fileName_, err, err, OSErrorText(err)});
    }
    done += size_t(w);
  }
  // The slot is marked only after the whole block is written, so a failed write leaves it free.
  bitmap_[slot / 8] |= Byte(1 << (slot % 8));
  nextByte_ = slot / 8;
  ++used_;
  return slot;
}

void TffTempStorageMM::ReadBlock(DWORD slot, void* buffer) {
  TffPadlockGuard g(padlock_);
  if (fd_ < 0 || slot >= blockCount_ || (bitmap_[slot / 8] & (1 << (slot % 8))) == 0) {
    throw Exception("Temp storage is empty");
  }
  const off_t off = off_t(slot) * blockSize_;
  Byte* p = static_cast<Byte*>(buffer);
  size_t done = 0;
  while (done < blockSize_) {
    const ssize_t r = pread(fd_, p + done, blockSize_ - done, off + off_t(done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      const int err = r < 0 ? errno : EIO;
      ffRaiseException<EffException>(ffStrResGeneral(), 260,
                                     {"ReadBlock", Integer(slot), fileName_, err, err, OSErrorText(err)});
    }
    done += size_t(r);
  }
  // The slot's old contents are not left behind in the file.
  std::vector<Byte> zero(blockSize_, 0);
  (void)!pwrite(fd_, zero.data(), blockSize_, off);
  bitmap_[slot / 8] &= Byte(~(1 << (slot % 8)));
  nextByte_ = slot / 8;
  --used_;
}

void TffTempStorageMM::ReleaseBlock(DWORD slot) {
  TffPadlockGuard g(padlock_);
  // A slot number past the end is ignored, and freeing an already free slot leaves used_
  // unchanged.
  if (slot >= blockCount_) return;
  if (bitmap_[slot / 8] & (1 << (slot % 8))) {
    bitmap_[slot / 8] &= Byte(~(1 << (slot % 8)));
    --used_;
  }
}
