// The bytes FFSTRAN.CFG holds for the journals (ffsrjrnl.h): the checkpoint
// marks, the reserve and the chain's start.
#include "db/storage/ffsrjrnl.h"

#include <algorithm>
#include <cassert>

#include "db/storage/ffsrbase.h"
#include "db/storage/ffsrctrl.h"
#include "db/storage/ffsrjint.h"

using namespace ffjrnl;

namespace {
// Seeds the mark's checksum: eight zero bytes never read back as a mark.
constexpr DWORD kCheckpointMarkSeed = 0x4B4D4346;  // "FCMK"
}  // namespace

std::vector<Byte> ffCheckpointMarkBytes(DWORD number, bool valid) {
  std::vector<Byte> b(size_t(ffcCheckpointMarkBytes), 0);
  ffPutDW(b.data(), 0, number);
  const DWORD crc = ffJournalCRC(b.data(), 4, kCheckpointMarkSeed);
  ffPutDW(b.data(), 4, valid ? crc : ~crc);
  return b;
}

namespace {
// Seeds the checksum of the mark of chain ids, apart from the older one's.
constexpr DWORD kChainMarkSeed = 0x4D434346;  // "FCCM"
}  // namespace

std::vector<Byte> ffChainMarkBytes(const TffCheckpointMark& mark, bool valid) {
  assert(mark.chained && mark.id != 0);
  // The older builds' mark reads as none: they know no chain ids, and
  // compare LSNs instead.
  std::vector<Byte> b = ffCheckpointMarkBytes(mark.number, false);
  b.resize(size_t(ffcCheckpointMarkBytes + ffcChainMarkBytes), 0);
  Byte* m = b.data() + ffcCheckpointMarkBytes;
  ffPutDW(m, 0, mark.id);
  ffPutDW(m, 4, mark.prev);
  ffPutDW(m, 8, mark.number);
  const DWORD crc = ffJournalCRC(m, 12, kChainMarkSeed);
  ffPutDW(m, 12, valid ? crc : ~crc);
  return b;
}

namespace {
// Seeds the reserve's checksum: zeros, as older builds leave there, never
// read back as a reserve.
constexpr DWORD kReserveSeed = 0x52534346;  // "FCSR"
DWORD ReserveCRC(const Byte* reserve, const Byte* rebaseTime) {
  return ffJournalCRC(reserve, 8, ffJournalCRC(rebaseTime, 8, kReserveSeed));
}
}  // namespace

std::vector<Byte> ffReserveBytes(const TffReserve& reserve, const Byte* rebaseTime) {
  std::vector<Byte> b(size_t(ffcReserveBytes), 0);
  ffPutDW(b.data(), 0, reserve.lsn);
  ffPutDW(b.data(), 4, reserve.number);
  ffPutDW(b.data(), 8, ReserveCRC(b.data(), rebaseTime));
  return b;
}

namespace {
// Seeds the chain start's checksum, with the id of the mark it follows.
constexpr DWORD kChainStartSeed = 0x53434346;  // "FCCS"
DWORD ChainStartCRC(const Byte* start, DWORD id) {
  Byte b[4];
  ffPutDW(b, 0, id);
  return ffJournalCRC(start, 4, ffJournalCRC(b, 4, kChainStartSeed));
}
}  // namespace

std::vector<Byte> ffChainStartBytes(const TffCheckpointMark& mark) {
  assert(mark.chained && mark.id != 0);
  std::vector<Byte> b(size_t(ffcChainStartBytes), 0);
  ffPutDW(b.data(), 0, mark.first);
  ffPutDW(b.data(), 4, ChainStartCRC(b.data(), mark.id));
  return b;
}

std::optional<TffReserve> ffParseReserve(const Byte* cfg, size_t size) {
  if (size < size_t(ffcReserveAt + ffcReserveBytes)) return std::nullopt;
  const Byte* r = cfg + ffcReserveAt;
  if (ffGetDW(r, 8) != ReserveCRC(r, cfg + 4)) return std::nullopt;
  return TffReserve{ffGetDW(r, 0), ffGetDW(r, 4)};
}

namespace {
// Whether the mark in `f` was written by a build that writes reserves: each
// of its marks goes with the chain start bound to the mark's id (valid or
// withdrawn), and the older builds' mark before it reads as none.
bool MarkOfAReserveBuild(const TffControlFile& f) {
  if (f.headBytes < size_t(ffcChainStartAt + ffcChainStartBytes)) return false;
  const Byte* h = f.head.data();
  const std::vector<Byte> older = ffCheckpointMarkBytes(ffGetDW(h, ffcCheckpointMarkAt));
  if (std::equal(older.begin(), older.end(), h + ffcCheckpointMarkAt)) return false;
  TffCheckpointMark mark{0, true, ffGetDW(h, ffcChainMarkAt), 0};
  if (mark.id == 0) return false;
  mark.first = ffGetDW(h, ffcChainStartAt);
  const std::vector<Byte> start = ffChainStartBytes(mark);
  return std::equal(start.begin(), start.end(), h + ffcChainStartAt);
}
}  // namespace

namespace ffjrnl {
std::optional<TffReserve> FolderReserve(TffFileSystem& fs, std::string_view folder) {
  // Unreadable: the open is refused over it before this is asked.
  const TffControlRead cfg = ffReadControlFile(fs, folder);
  if (!cfg.Own() || !MarkOfAReserveBuild(cfg.file)) return std::nullopt;
  return ffParseReserve(cfg.file.head.data(), cfg.file.headBytes);
}
}  // namespace ffjrnl
