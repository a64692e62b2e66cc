// Journals set aside: their names, and the set-aside decision recorded
// before any moves (its bytes, and the files it names).
#include "db/storage/ffsrjrnl.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "db/storage/ffsrbase.h"
#include "db/storage/ffsrjint.h"
#include "platform/rtl/codepage.h"
#include "platform/rtl/files.h"

using namespace ffjrnl;

std::string ffAsideName(TffFileSystem& fs, const std::string& name, const char* suffix,
                        const std::set<std::string>& taken) {
  std::string aside = name + suffix;
  for (int n = 2; fs.Exists(aside) || taken.count(aside) != 0; ++n) aside = name + suffix + IntToStr(Int64(n));
  // Names that would not fit are passed over as no journal's
  // (ffReadJournalFile): an aside name is never cut.
  assert(ExtractFileName(aside).size() <= ffcMaxShStr);
  return aside;
}

std::string ffNameSetAsideFrom(std::string_view fileName) {
  for (const char* suffix : {ffcUnrecoveredSuffix, ffcForeignSuffix}) {
    const size_t at = fileName.rfind(suffix);
    if (at == std::string_view::npos) continue;
    const std::string_view from = fileName.substr(0, at), count = fileName.substr(at + std::strlen(suffix));
    const bool numbered = std::all_of(count.begin(), count.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (numbered && AnsiSameText(ExtractFileExt(std::string(from)), std::string(".") + ffcJournalExt)) {
      return std::string(from);
    }
  }
  return {};
}

std::vector<std::string> ffSetAsideFrom(const std::string& name) {
  std::vector<std::string> found;
  const std::string dir = ExtractFilePath(name), file = ExtractFileName(name);
  TSearchRec sr;
  if (FindFirst(name + ".*", 0, sr) != 0) return found;
  do {
    // The folder's names are matched as a person's put-back would take them.
    if (AnsiSameText(ffNameSetAsideFrom(sr.Name), file)) found.push_back(dir + sr.Name);
  } while (FindNext(sr) == 0);
  FindClose(sr);
  std::sort(found.begin(), found.end());
  return found;
}

bool ffHasLossToTell(const TffRecoveryReport& report) {
  return report.lostCommits > 0 || std::any_of(report.foreign.begin(), report.foreign.end(),
                                               [](const TffForeignFile& f) { return f.uncounted; });
}

std::string ffKeepJournalAside(TffFileSystem& fs, const std::string& name, const char* suffix) {
  std::string aside = ffAsideName(fs, name, suffix);
  fs.Rename(name, aside);
  return aside;
}

namespace {
// Layout of the set-aside decision: "FFSD", the bytes after the head, a
// CRC-32 of them (seeded: zeros never check out), 4 spare; then the lost
// commits (4), flags (4: 1 superseded, 2 moved), the count of moves (4), the
// highest LSN (4) and journal number (4), and per move: flags (1: 1 foreign,
// 2 uncounted; older builds read the first only),
// its size (8), its head (4), then the name, the aside name (each a byte of
// length and the bytes) and the owner's words (2 bytes of length and the
// bytes).
constexpr DWORD kDecisionSeed = 0x44414646;
constexpr size_t kDecisionFixed = 20;  // the body before the moves
// A journal file's first header and the first record's header lie well
// within it.
constexpr size_t kDecidedHeadBytes = 4096;
constexpr DWORD kDecidedHeadSeed = 0x48414646;

void DecisionPutString(std::vector<Byte>& b, const std::string& s, size_t lengthBytes) {
  const size_t n = std::min(s.size(), lengthBytes == 1 ? size_t(255) : size_t(65535));
  b.push_back(Byte(n));
  if (lengthBytes == 2) b.push_back(Byte(n >> 8));
  b.insert(b.end(), s.begin(), s.begin() + Integer(n));
}
bool DecisionGetString(const Byte* p, size_t end, size_t& at, size_t lengthBytes, std::string& s) {
  if (at + lengthBytes > end) return false;
  const size_t n = lengthBytes == 1 ? p[at] : size_t(p[at]) | (size_t(p[at + 1]) << 8);
  at += lengthBytes;
  if (at + n > end) return false;
  s.assign(reinterpret_cast<const char*>(p + at), n);
  at += n;
  return true;
}
}  // namespace

std::vector<Byte> ffSetAsideDecisionBytes(const TffSetAsideDecision& d) {
  std::vector<Byte> b(size_t(ffcSetAsideDecisionHead + kDecisionFixed), 0);
  ffPutDW(b.data(), ffcSetAsideDecisionHead, DWORD(d.lostCommits));
  ffPutDW(b.data(), ffcSetAsideDecisionHead + 4, (d.superseded ? 1 : 0) | (d.moved ? 2 : 0));
  ffPutDW(b.data(), ffcSetAsideDecisionHead + 8, DWORD(d.moves.size()));
  ffPutDW(b.data(), ffcSetAsideDecisionHead + 12, d.highestLSN);
  ffPutDW(b.data(), ffcSetAsideDecisionHead + 16, d.highestNumber);
  for (const TffSetAsideMove& m : d.moves) {
    assert(!m.name.empty() && m.name.size() <= 255 && !m.aside.empty() && m.aside.size() <= 255);
    b.push_back(Byte((m.foreign ? 1 : 0) | (m.uncounted ? 2 : 0)));
    for (int i = 0; i < 8; ++i) b.push_back(Byte(m.size >> (8 * i)));
    for (int i = 0; i < 4; ++i) b.push_back(Byte(m.head >> (8 * i)));
    DecisionPutString(b, m.name, 1);
    DecisionPutString(b, m.aside, 1);
    DecisionPutString(b, m.owner, 2);
  }
  ffPutDW(b.data(), 0, ffcSetAsideDecisionSig);
  ffPutDW(b.data(), 4, DWORD(b.size() - ffcSetAsideDecisionHead));
  ffPutDW(b.data(), 8, ffJournalCRC(b.data() + ffcSetAsideDecisionHead, b.size() - ffcSetAsideDecisionHead, kDecisionSeed));
  return b;
}

std::optional<TffSetAsideDecision> ffParseSetAsideDecision(const Byte* p, size_t size) {
  if (size < size_t(ffcSetAsideDecisionHead + kDecisionFixed) || ffGetDW(p, 0) != ffcSetAsideDecisionSig) {
    return std::nullopt;
  }
  const DWORD bytes = ffGetDW(p, 4);
  if (bytes < kDecisionFixed || bytes > size - ffcSetAsideDecisionHead) return std::nullopt;
  if (ffGetDW(p, 8) != ffJournalCRC(p + ffcSetAsideDecisionHead, bytes, kDecisionSeed)) return std::nullopt;
  const Byte* q = p + ffcSetAsideDecisionHead;
  TffSetAsideDecision d;
  d.lostCommits = Integer(ffGetDW(q, 0));
  d.superseded = (ffGetDW(q, 4) & 1) != 0;
  d.moved = (ffGetDW(q, 4) & 2) != 0;
  const DWORD count = ffGetDW(q, 8);
  d.highestLSN = ffGetDW(q, 12);
  d.highestNumber = ffGetDW(q, 16);
  size_t at = kDecisionFixed;
  for (DWORD i = 0; i < count; ++i) {
    TffSetAsideMove m;
    if (at + 13 > bytes) return std::nullopt;
    m.foreign = (q[at] & 1) != 0;
    m.uncounted = (q[at] & 2) != 0;
    for (int k = 0; k < 8; ++k) m.size |= UInt64(q[at + 1 + size_t(k)]) << (8 * k);
    m.head = ffGetDW(q, at + 9);
    at += 13;
    if (!DecisionGetString(q, bytes, at, 1, m.name) || !DecisionGetString(q, bytes, at, 1, m.aside) ||
        !DecisionGetString(q, bytes, at, 2, m.owner) || m.name.empty() || m.aside.empty()) {
      return std::nullopt;
    }
    d.moves.push_back(std::move(m));
  }
  if (at != bytes) return std::nullopt;
  return d;
}

DWORD ffSetAsideFileHead(TffFileSystem& fs, const std::string& name, UInt64 size) {
  try {
    TffFileInfoPtr fi = ffNewFileInfo(name, ffcJournalExt, nullptr, &fs);
    fi->fiName = name;  // as it is: a file record forces the journal's extension
    ffOpenFileToRead(fi.get());
    std::vector<Byte> b(size_t(std::min<UInt64>(size, kDecidedHeadBytes)));
    if (!b.empty()) ffReadFileExactAt(fi.get(), TffInt64{}, DWORD(b.size()), b.data());
    return ffJournalCRC(b.data(), b.size(), kDecidedHeadSeed);
  } catch (const Exception&) {
    // Unreadable (another user's, gone): told apart from any file read.
    return 0;
  }
}

bool ffIsDecidedFile(TffFileSystem& fs, const std::string& name, UInt64 size, const TffSetAsideMove& m) {
  return ExtractFileName(name) == m.name && size == m.size && ffSetAsideFileHead(fs, name, size) == m.head;
}

bool ffDecisionMovedWhole(TffFileSystem& fs, std::string_view folder, const TffSetAsideDecision& d) {
  const std::string dir = IncludeTrailingPathDelimiter(folder);
  return std::none_of(d.moves.begin(), d.moves.end(),
                      [&](const TffSetAsideMove& m) { return MovedAsDecided(fs, dir + m.name, m); });
}

namespace ffjrnl {
bool MovedAsDecided(TffFileSystem& fs, const std::string& name, const TffSetAsideMove& m) {
  TSearchRec sr;
  if (FindFirst(name, 0, sr) != 0) return false;
  const UInt64 size = UInt64(sr.Size);
  FindClose(sr);
  // One that could not be read when decided (another user's) is known by
  // its size alone: given back to the engine's user, its head reads.
  return size == m.size && (m.uncounted || ffSetAsideFileHead(fs, name, size) == m.head);
}
}  // namespace ffjrnl
