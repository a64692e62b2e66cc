#include "db/storage/ffsrwind.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "db/storage/ffsrbase.h"

bool TffReadWindow::Read(UInt64 at, size_t n, Byte* to) {
  if (at > size_ || n > size_ - at) return false;
  if (n == 0) return true;
  if (at >= from_ && at - from_ <= bytes_.size() && n <= bytes_.size() - (at - from_)) {
    std::memcpy(to, bytes_.data() + (at - from_), n);
    return true;
  }
  if (++misses_ <= kDirectReads) return ReadDirect(at, n, to);
  const TffDataRun run = file_->FS().DataRun(file_, at);
  // In a hole, or reaching one: only what is asked is read.
  if (run.start != at || n > run.end - at || n > kMaxBytes) return ReadDirect(at, n, to);
  const size_t want = size_t(std::min<UInt64>({kMaxBytes, run.end - at, size_ - at}));
  bytes_.resize(want);
  from_ = at;
  try {
    ffSetFilePosition(file_, TffInt64::From(at));
    bytes_.resize(ffReadFile(file_, DWORD(want), bytes_.data()));
  } catch (const EffFileError&) {
    // A byte the window reached may not be readable where the ones asked
    // for are: those are read alone, and raise if they fail too.
    bytes_.clear();
    return ReadDirect(at, n, to);
  }
  assert(bytes_.size() <= kMaxBytes);
  if (n > bytes_.size()) return false;
  std::memcpy(to, bytes_.data(), n);
  return true;
}

bool TffReadWindow::ReadDirect(UInt64 at, size_t n, Byte* to) {
  ffSetFilePosition(file_, TffInt64::From(at));
  return ffReadFile(file_, DWORD(n), to) == DWORD(n);
}
