/*
 * Compares index keys and field values by type, keeps the registry of index helpers that build and
 * compare key fields, and maintains each index's B-tree in index blocks of the table file. The
 * index header block, whose number the file header holds, has one slot per index with key length,
 * flags, key count, root and node count; Tree wraps one slot for one operation and reads, checks
 * and rewrites its nodes. Insertion splits or redistributes full nodes on the way down, and
 * deletion fills thin nodes on the way down, so neither walks back up. Key paths record block and
 * item from root to a position; ffFindKey sets one, and ffNextKey/ffPrevKey step along it,
 * searching again when the index header's LSN has risen since the path was stamped.
 */
#include "db/storage/fftbindx.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "db/storage/ffconvff.h"
#include "platform/rtl/codepage.h"

// ---- Key comparison -------------------------------------------------------------

namespace {

Integer Sign(Integer v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }
// Reverses a comparison for a descending key.
Integer Dir(const TffCompareData& cd, Integer r) { return cd.cdAscend ? r : -r; }
// The compared length: the partial-key length when one is set, else the whole key length.
Integer Limit(const TffCompareData& cd) { return cd.cdPartLen != 0 ? cd.cdPartLen : cd.cdKeyLen; }

// Little-endian 64-bit read: byte 0 is the lowest, so bytes 01 00 00 00 00 00 00 00 give 1.
UInt64 ReadU64(const Byte* p) {
  UInt64 v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
// A UTF-16 code unit stored low byte first.
char16_t ReadWide(const Byte* p) { return char16_t(p[0] | (p[1] << 8)); }

// At most `limit` wide characters, stopping at the first zero; a limit of 0 or less gives an empty
// string.
std::u16string WideUpTo(const Byte* p, Integer limit) {
  std::u16string s;
  for (Integer i = 0; i < limit; ++i) {
    const char16_t c = ReadWide(p + 2 * i);
    if (c == 0) break;
    s.push_back(c);
  }
  return s;
}

// At most `limit` bytes, stopping at a zero byte; the view points into the key itself.
std::string_view NarrowUpTo(const Byte* p, Integer limit) {
  const auto* c = reinterpret_cast<const char*>(p);
  Integer n = 0;
  while (n < limit && c[n] != '\0') ++n;
  return {c, size_t(n)};
}

// A length-prefixed string whose length byte is capped by the limit, a negative limit giving an
// empty view; e.g. length byte 10 with limit 4 yields the 4 characters after the prefix.
std::string_view ShStr(const Byte* p, Integer limit) {
  const Integer n = std::min<Integer>(p[0], std::max(limit, 0));
  return {reinterpret_cast<const char*>(p + 1), size_t(n)};
}

// Shortstring lengths must fit a byte: 300 becomes 255 and -1 becomes 0.
Byte ClampLen(Integer n) { return Byte(std::clamp<Integer>(n, 0, 255)); }

// Two key texts in the fixed collation, without regard to case with cdNoCase.
Integer Collate(const TffCompareData& cd, std::string_view a, std::string_view b) {
  return Dir(cd, cd.cdNoCase ? AnsiCompareText(a, b) : AnsiCompareStr(a, b));
}
Integer Collate(const TffCompareData& cd, std::u16string_view a, std::u16string_view b) {
  return Dir(cd, cd.cdNoCase ? WideCompareText(a, b) : WideCompareStr(a, b));
}

}  // namespace

// Reference keys: the 8 key bytes are read as an unsigned little-endian number, so the order
// follows the reference value rather than the stored byte order.
Integer ffCompareRefKeys(const Byte* key1, const Byte* key2, const TffCompareData& cd) {
  return Dir(cd, ffCmp(ReadU64(key1), ReadU64(key2)));
}

// Raw bytes over the compared length; a negative length compares nothing and gives equal.
Integer ffCompareByteKeys(const Byte* key1, const Byte* key2, const TffCompareData& cd) {
  return Dir(cd, ffCmpBytes(key1, key2, size_t(std::max(Limit(cd), 0))));
}

// The compared length in characters is clamped to 0..255, while each key's own length byte bounds
// its text.
Integer ffCompareShStrKeys(const Byte* key1, const Byte* key2, const TffCompareData& cd) {
  const Byte n = ClampLen(Limit(cd));
  const std::string_view a(reinterpret_cast<const char*>(key1 + 1), key1[0]);
  const std::string_view b(reinterpret_cast<const char*>(key2 + 1), key2[0]);
  return Dir(cd, cd.cdNoCase ? ffCmpShStrUC(a, b, n) : ffCmpShStr(a, b, n));
}

// Plain bytes up to a zero or the limit. With cdNoCase only ASCII a..z fold to upper case (c -
// 32), so other bytes compare by value. The result is the byte difference, e.g. 'a' against 'c'
// gives -2 ascending, with or without case folding. Keys equal up to a shared zero byte give 0.
Integer ffCompareNullStrKeys(const Byte* key1, const Byte* key2, const TffCompareData& cd) {
  const Integer limit = Limit(cd);
  auto fold = [&](Byte c) { return (cd.cdNoCase && c >= 'a' && c <= 'z') ? Byte(c - 32) : c; };
  for (Integer i = 0; i < limit; ++i) {
    const Byte a = fold(key1[i]);
    const Byte b = fold(key2[i]);
    if (a != b) return Dir(cd, Integer(a) - Integer(b));
    if (a == 0) break;
  }
  return 0;
}

// Locale collation of the two length-prefixed texts, each cut to the limit.
Integer ffCompareAnsiShStrKeys(const Byte* key1, const Byte* key2, const TffCompareData& cd) {
  const Integer limit = Limit(cd);
  return Collate(cd, ShStr(key1, limit), ShStr(key2, limit));
}

Integer ffCompareAnsiNullStrKeys(const Byte* key1, const Byte* key2, const TffCompareData& cd) {
  const Integer limit = Limit(cd);
  return Collate(cd, NarrowUpTo(key1, limit), NarrowUpTo(key2, limit));
}

// A single wide character, collated as a one-character string.
Integer ffCompareWideCharKeys(const Byte* key1, const Byte* key2, const TffCompareData& cd) {
  const std::u16string a(1, ReadWide(key1));
  const std::u16string b(1, ReadWide(key2));
  return Collate(cd, a, b);
}

// The limit counts wide characters, so up to twice that many bytes are read.
Integer ffCompareWideStrKeys(const Byte* key1, const Byte* key2, const TffCompareData& cd) {
  const Integer limit = Limit(cd);
  return Collate(cd, WideUpTo(key1, limit), WideUpTo(key2, limit));
}

namespace {

// Reads a native value from a possibly unaligned address by copying its bytes.
template <typename T>
T Get(const Byte* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// One field value against another by type; `size` is the compared length in
// bytes. String kinds go through the key comparisons above.
}  // namespace

// Numeric cases return the ff comparison results as they come; string cases pass through Sign, so
// they give only -1, 0 or 1. For strings, `size` is turned into a length: size - 1 characters for
// shortstrings (the length byte excluded), size / 2 for wide strings, size bytes otherwise. Only
// noCase is set on the compare data here.
Integer ffCompareFieldValues(const Byte* v1, const Byte* v2, TffFieldType type, bool noCase, Integer size) {
  TffCompareData cd;
  cd.cdNoCase = noCase;
  switch (type) {
    case fftBoolean: {
      const bool a = v1[0] != 0, b = v2[0] != 0;
      // false sorts before true.
      return a == b ? 0 : (!a ? -1 : 1);
    }
    case fftChar: {
      Byte a = v1[0], b = v2[0];
      if (noCase) {
        // Case folding goes through the ANSI upper-case mapping of each single character.
        a = Byte(AnsiUpCaseChar(char(a)));
        b = Byte(AnsiUpCaseChar(char(b)));
      }
      return ffCmpByte(a, b);
    }
    case fftByte: return ffCmpByte(v1[0], v2[0]);
    case fftWideChar: return ffCompareWideCharKeys(v1, v2, cd);
    case fftWord16: return ffCmpWord(Get<Word>(v1), Get<Word>(v2));
    case fftWord32: case fftAutoInc: return ffCmpDWord(Get<DWORD>(v1), Get<DWORD>(v2));
    case fftInt8: return ffCmpI8(Get<int8_t>(v1), Get<int8_t>(v2));
    case fftInt16: return ffCmpI16(Get<int16_t>(v1), Get<int16_t>(v2));
    case fftInt32: case fftStDate: case fftStTime: return ffCmpI32(Get<Integer>(v1), Get<Integer>(v2));
    case fftSingle: {
      const float a = Get<float>(v1), b = Get<float>(v2);
      // With a NaN on either side both tests fail and the result is -1.
      return a == b ? 0 : (a > b ? 1 : -1);
    }
    case fftDouble: case fftDateTime: {
      const double a = Get<double>(v1), b = Get<double>(v2);
      return a == b ? 0 : (a > b ? 1 : -1);
    }
    case fftExtended: {
      // Extended values are decoded into long double before comparing.
      const long double a = ffReadExtended(v1), b = ffReadExtended(v2);
      return a == b ? 0 : (a > b ? 1 : -1);
    }
    case fftComp: case fftCurrency: {
      // Comp and currency hold 64-bit integers, compared here as long double.
      const long double a = (long double)Get<Int64>(v1), b = (long double)Get<Int64>(v2);
      return a == b ? 0 : (a > b ? 1 : -1);
    }
    case fftByteArray:
      cd.cdKeyLen = size;
      return Sign(ffCompareByteKeys(v1, v2, cd));
    case fftShortString:
      // A shortstring field of `size` bytes holds size - 1 characters after its length byte.
      cd.cdKeyLen = size - 1;
      return Sign(ffCompareShStrKeys(v1, v2, cd));
    case fftShortAnsiStr:
      cd.cdKeyLen = size - 1;
      return Sign(ffCompareAnsiShStrKeys(v1, v2, cd));
    case fftNullString:
      cd.cdKeyLen = size;
      return Sign(ffCompareNullStrKeys(v1, v2, cd));
    case fftNullAnsiStr:
      cd.cdKeyLen = size;
      return Sign(ffCompareAnsiNullStrKeys(v1, v2, cd));
    case fftWideString:
      // A wide string field of `size` bytes holds size / 2 characters.
      cd.cdKeyLen = size / 2;
      return Sign(ffCompareWideStrKeys(v1, v2, cd));
    default:
      // BLOB types raise their own error; any other type not handled above raises code 325 with
      // the type number.
      if (ffIsBLOBType(type)) ffRaiseException<EffServerException>(ffStrResServer(), ffe_CannotCompareBLOBs, {});
      ffRaiseException(ffStrResGeneral(), 325, {Integer(type)});
  }
}

// Walks the index's fields in key order, comparing whole fields first and then, for a partial key,
// a prefix of the next field. cdFldCnt limits how many fields take part and cdPartLen gives the
// prefix length of the last one. A field's null flag is tested before its value; a null sorts
// before any value and two nulls are equal. The first field that differs decides.
Integer ffKeyCompareComposite(const Byte* key1, const Byte* key2, const TffCompareData& cd) {
  const TffDataDictionary& dict = *cd.cdDict;
  const TffIndexDescriptor& idx = dict.IndexDescriptor(cd.cdIndex);
  const Integer N = idx.idCount;
  const Integer F = cd.cdFldCnt;
  const Integer P = cd.cdPartLen;
  Integer whole;
  // Whole fields: with a field count, at most that many, and one fewer than N when a prefix
  // follows. E.g. N = 3, F = 2, P = 4 gives 2 whole fields and a prefix of the third; F = 0 with P
  // = 4 gives only a prefix of the first; F = 0, P = 0 compares all N.
  if (F > 0) whole = std::min(F, P > 0 ? N - 1 : N);
  else whole = P > 0 ? 0 : N;
  const Integer keyLen = idx.idKeyLen;
  Integer offset = 0;
  for (Integer j = 0; j < whole; ++j) {
    const TffFieldDescriptor& f = dict.FieldDescriptor(idx.idFields[j]);
    const bool n1 = ffIsKeyFieldNull(key1, keyLen, N, j);
    const bool n2 = ffIsKeyFieldNull(key2, keyLen, N, j);
    Integer r;
    if (n1 || n2) {
      r = (n1 && n2) ? 0 : (n1 ? -1 : 1);
    } else {
      TffSrIndexHelper* h = dict.IndexHelper(cd.cdIndex, j);
      // A registered helper compares the field when the index has one for it; length -1 means the
      // whole field.
      r = h ? h->CompareKey(key1 + offset, key2 + offset, idx.idNoCase, -1, f)
            : ffCompareFieldValues(key1 + offset, key2 + offset, f.fdType, idx.idNoCase, f.fdLength);
      // A descending index reverses each field's result.
      if (!idx.idAscend) r = -r;
    }
    if (r != 0) return r;
    // Fields lie back to back in the key at their full lengths, whatever length was compared.
    offset += f.fdLength;
  }
  if (P > 0 && whole < N) {
    const TffFieldDescriptor& f = dict.FieldDescriptor(idx.idFields[whole]);
    // Field types ordered before fftShortString have no prefix form, so the prefix step counts as
    // equal.
    if (f.fdType < fftShortString) return 0;
    const bool n1 = ffIsKeyFieldNull(key1, keyLen, N, whole);
    const bool n2 = ffIsKeyFieldNull(key2, keyLen, N, whole);
    if (n1 || n2) return (n1 && n2) ? 0 : (n1 ? -1 : 1);
    // Prefix length in bytes: P characters, plus the length byte for shortstrings, twice P for
    // wide strings, capped by the field length. E.g. P = 4 on a 21-byte shortstring gives size 5,
    // which ffCompareFieldValues reads as 4 characters.
    Integer len = P;
    if (f.fdType == fftShortString || f.fdType == fftShortAnsiStr) len = P + 1;
    else if (f.fdType == fftWideString) len = 2 * P;
    len = std::min(len, f.fdLength);
    TffSrIndexHelper* h = dict.IndexHelper(cd.cdIndex, whole);
    Integer r = h ? h->CompareKey(key1 + offset, key2 + offset, idx.idNoCase, len, f)
                  : ffCompareFieldValues(key1 + offset, key2 + offset, f.fdType, idx.idNoCase, len);
    return idx.idAscend ? r : -r;
  }
  return 0;
}

// ---- Index helpers ----------------------------------------------------------------

TffSrIndexHelper::TffSrIndexHelper(std::string_view name, const TffFieldTypes& types)
    : TffUCStrListItem(name), types_(types) {}

// Copies a field value into a key, length < 0 copying the whole field. For shortstrings only
// `length` characters, at most fdLength - 1, are copied and the length byte is cut to match, so a
// 10-character value with length 4 becomes a 4-character key. Other types copy min(length,
// fdLength) bytes.
void TffSrIndexHelper::BuildKey(const Byte* value, Byte* dest, Integer length, const TffFieldDescriptor& field) {
  if (length < 0) {
    std::memmove(dest, value, size_t(field.fdLength));
    return;
  }
  if (field.fdType == fftShortString || field.fdType == fftShortAnsiStr) {
    const Integer n = std::min(length, field.fdLength - 1);
    std::memmove(dest, value, size_t(n) + 1);
    dest[0] = Byte(std::min<Integer>(value[0], n));
    return;
  }
  std::memmove(dest, value, size_t(std::min(length, field.fdLength)));
}

Integer TffSrIndexHelper::CompareKey(const Byte* value1, const Byte* value2, bool noCase, Integer length,
                                     const TffFieldDescriptor& field) {
  // The default helper: plain comparison by field type, length -1 meaning the whole field.
  return ffCompareFieldValues(value1, value2, field.fdType, noCase, length < 0 ? field.fdLength : length);
}

void TffSrNumbersOnlyIH::BuildKey(const Byte* value, Byte* dest, Integer length, const TffFieldDescriptor& field) {
  // Output limit: fdUnits characters by default, else the length given, never more than fdLength -
  // 1; the source is read only up to its length byte under the same cap.
  const Integer limit = std::min(length < 0 ? field.fdUnits : length, std::max(field.fdLength - 1, 0));
  const Integer srcLen = std::min<Integer>(value[0], std::max(field.fdLength - 1, 0));
  Byte out[256];
  Integer n = 0;
  for (Integer i = 1; i <= srcLen && n < limit; ++i) {
    const Byte c = value[i];
    // Only digits and byte 254 are kept, in their order; e.g. "12-34" with a limit of 3 gives the
    // key "123". Since value[0] is a byte, n stays at most 255 and fits the 256-byte buffer with
    // its length byte.
    if ((c >= '0' && c <= '9') || c == 254) out[1 + n++] = c;
  }
  out[0] = Byte(n);
  std::memcpy(dest, out, size_t(n) + 1);
}

namespace {

// The helper list, built on first use with two entries: the unnamed default helper, accepting
// fftBoolean..fftDateTime and fftByteArray..fftWideString, and "NumbersOnly", accepting the two
// shortstring types.
struct Registry {
  TffThreadList list;
  Registry() {
    TffFieldTypes deflt{};
    for (Integer t = fftBoolean; t <= fftDateTime; ++t) deflt[t] = true;
    for (Integer t = fftByteArray; t <= fftWideString; ++t) deflt[t] = true;
    TffFieldTypes numbers{};
    numbers[fftShortString] = numbers[fftShortAnsiStr] = true;
    list.Insert(new TffSrIndexHelper("", deflt));
    list.Insert(new TffSrNumbersOnlyIH("NumbersOnly", numbers));
  }
};

Registry& TheRegistry() {
  // A function-local static is built once, on first use, before any registration or lookup reaches
  // the list.
  static Registry r;
  return r;
}

}  // namespace

// Inserts under the write lock. A negative index from InsertPrim means the name is already taken:
// the helper is then deleted and ffe_IHAlreadyRegistered is raised with its name, copied first
// because the helper is gone after the delete.
void ffRegisterIndexHelper(TffSrIndexHelper* helper) {
  auto& list = TheRegistry().list;
  list.BeginWrite();
  const Integer at = list.InsertPrim(helper);
  list.EndWrite();
  if (at < 0) {
    const std::string name = helper->Name();
    delete helper;
    ffRaiseException(ffStrResGeneral(), ffe_IHAlreadyRegistered, {name});
  }
}

// Looks the name up under the read lock, then checks outside the lock that the helper accepts the
// field type. An unknown name raises ffe_IHNotRegistered; a helper that refuses the type raises
// ffe_IHTypeNotSupported.
TffSrIndexHelper* ffFindIndexHelper(std::string_view name, TffFieldType type) {
  auto& list = TheRegistry().list;
  list.BeginRead();
  const Integer at = list.IndexOf(&name);
  TffSrIndexHelper* h = at >= 0 ? static_cast<TffSrIndexHelper*>(list.GetItem(at)) : nullptr;
  list.EndRead();
  if (h == nullptr) ffRaiseException(ffStrResGeneral(), ffe_IHNotRegistered, {std::string(name)});
  if (!h->Accepts(type)) {
    ffRaiseException(ffStrResGeneral(), ffe_IHTypeNotSupported, {std::string(name), ffFieldTypeName(type)});
  }
  return h;
}

// Removes, under one write lock, each helper the predicate selects; walking from the end keeps the
// indices of the entries not yet visited valid.
void ffUnregisterIndexHelpersIf(bool (*pred)(TffSrIndexHelper*)) {
  auto& list = TheRegistry().list;
  list.BeginWrite();
  for (Integer i = list.GetCount() - 1; i >= 0; --i) {
    if (pred(static_cast<TffSrIndexHelper*>(list.GetItem(i)))) list.DeleteAt(i);
  }
  list.EndWrite();
}

// ---- Index header and nodes ---------------------------------------------------------

namespace {

// Marks an empty root, no next block and no child.
constexpr DWORD kNil = 0xFFFFFFFF;

// Little-endian 16-bit access; the 64-bit helpers below store two DWORDs, the low one first.
Word GetW(const Byte* p, int off) { return Word(p[off] | (p[off + 1] << 8)); }
void PutW(Byte* p, int off, Word v) {
  p[off] = Byte(v);
  p[off + 1] = Byte(v >> 8);
}
UInt64 GetQ(const Byte* p, int off) { return UInt64(ffGetDW(p, off)) | (UInt64(ffGetDW(p, off + 4)) << 32); }
void PutQ(Byte* p, int off, UInt64 v) {
  ffPutDW(p, off, DWORD(v));
  ffPutDW(p, off + 4, DWORD(v >> 32));
}

// Raises fferrBadIndexBlock naming the file and block; it never returns.
[[noreturn]] void BadIndexBlock(PffFileInfo fi, DWORD n) { ffRaiseServer(fferrBadIndexBlock, {fi->fiName, Integer(n)}); }

// A block number must lie in 1..fiUsedBlocks - 1; e.g. with 10 used blocks, 0 and 10 raise
// fferrBadBlockNr.
void CheckBlockNumber(PffFileInfo fi, DWORD n) {
  if (n == 0 || n >= fi->fiUsedBlocks) ffRaiseServer(fferrBadBlockNr, {fi->fiName, Integer(n)});
}

// The index header block of the file, checked.
DWORD IndexHeaderNumber(PffFileInfo fi, PffTransInfo ti) {
  TffHeldBlock hdr;
  ffGetHeaderBlock(fi, ti, false, hdr);
  return ffGetDW(*hdr, ffhdr::IndexHeader);
}

// Reads the index header for read or update into `out`, after releasing whatever `out` held. The
// image must carry the index signature, its own block number and kind 0 (nodes are kind 1);
// otherwise `out` is released and fferrBadIndexBlock raised. `number`, when given, receives the
// block number.
void GetIndexHeader(PffFileInfo fi, PffTransInfo ti, bool forUpdate, TffHeldBlock& out, DWORD* number = nullptr) {
  const DWORD n = IndexHeaderNumber(fi, ti);
  CheckBlockNumber(fi, n);
  out.Release();
  out.Block() = ReadTableBlock(fi, n, ti, forUpdate, out.Rel());
  const Byte* b = *out;
  if (ffGetDW(b, ffhdr::Signature) != ffc_SigIndexBlock || ffGetDW(b, ffhdr::ThisBlock) != n || b[ffidx::Kind] != 0) {
    out.Release();
    BadIndexBlock(fi, n);
  }
  if (number) *number = n;
}

// The slot of one index, read from a held header block.
struct Slot {
  // The header image; the slot fields are arrays indexed by index number, with 2 bytes per key
  // length, 1 per flags byte and 4 each per key count, root and node count.
  Byte* hdr;
  Integer index;
  DWORD keyLen() const { return GetW(hdr, ffidx::KeyLens + 2 * index); }
  Byte flags() const { return hdr[ffidx::Flags + index]; }
  bool dups() const { return (flags() & ffcIndexFlagDups) != 0; }
  bool refsOnly() const { return (flags() & ffcIndexFlagRefsOnly) != 0; }
  DWORD keyCount() const { return ffGetDW(hdr, ffidx::KeyCounts + 4 * index); }
  void setKeyCount(DWORD v) { ffPutDW(hdr, ffidx::KeyCounts + 4 * index, v); }
  DWORD root() const { return ffGetDW(hdr, ffidx::Roots + 4 * index); }
  void setRoot(DWORD v) { ffPutDW(hdr, ffidx::Roots + 4 * index, v); }
  DWORD nodeCount() const { return ffGetDW(hdr, ffidx::NodeCounts + 4 * index); }
  void setNodeCount(DWORD v) { ffPutDW(hdr, ffidx::NodeCounts + 4 * index, v); }
};

}  // namespace

// Entries per node: each entry takes its key (none when only references are kept) plus an 8-byte
// reference, and an inner node 4 more bytes for a child. The count is made odd so that a split
// leaves equal halves around the separator; e.g. a quotient of 100 gives 99.
DWORD ffMaxKeysInNode(Integer blockSize, Integer keyLength, bool leaf, bool refsOnly) {
  const Integer entry = (refsOnly ? 0 : keyLength) + (leaf ? 8 : 12);
  DWORD m = DWORD((blockSize - ffcNodeHeader) / entry);
  if (m % 2 == 0) --m;
  return m;
}

// Allocates a block and formats it as the index header with every slot empty (root kNil, counts
// 0), then stores its block number in the file header.
void ffCreateIndexHeader(PffFileInfo fi, PffTransInfo ti) {
  TffHeldBlock blk;
  blk.Block() = AllocateTableBlock(fi, ti, blk.Rel());
  Byte* b = *blk;
  const DWORD n = ffGetDW(b, ffhdr::ThisBlock);
  ffPutDW(b, ffhdr::Signature, ffc_SigIndexBlock);
  ffPutDW(b, ffhdr::NextBlock, kNil);
  ffPutDW(b, ffhdr::LSN, 0);
  b[16] = 0;
  b[17] = b[18] = b[19] = 0;
  PutW(b, 20, 0xFFFF);
  PutW(b, 22, 0);
  ffPutDW(b, 24, 0);
  ffPutDW(b, 28, 0);
  ffPutDW(b, 32, kNil);
  for (int i = 0; i < ffcMaxIndexes; ++i) {
    PutW(b, ffidx::KeyLens + 2 * i, 0);
    b[ffidx::Flags + i] = 0;
    ffPutDW(b, ffidx::KeyCounts + 4 * i, 0);
    ffPutDW(b, ffidx::Roots + 4 * i, kNil);
    ffPutDW(b, ffidx::NodeCounts + 4 * i, 0);
  }
  TffHeldBlock hdr;
  ffGetHeaderBlock(fi, ti, true, hdr);
  ffPutDW(*hdr, ffhdr::IndexHeader, n);
}

// Fills slot `index`. A sequential index keeps only references, with key length 8 and the
// refs-only flag, and sets HasSeqIndex in the file header. Any other index gets its key length,
// checked to be 1..ffcMaxKeyLength, and the dups flag. Either way the slot starts with no root and
// zero counts.
void ffAddIndexToHeader(PffFileInfo fi, PffTransInfo ti, Integer index, bool sequential, bool allowDups,
                        Integer keyLength) {
  if (index < 0 || index >= ffcMaxIndexes) ffRaiseException(ffStrResGeneral(), ffe_OutOfBounds, {fi->fiName, index});
  if (!sequential && (keyLength < 1 || keyLength > ffcMaxKeyLength)) {
    ffRaiseException(ffStrResGeneral(), ffe_BadKeyLength, {keyLength});
  }
  TffHeldBlock ih;
  GetIndexHeader(fi, ti, true, ih);
  Slot s{*ih, index};
  if (sequential) {
    ih.Get()[ffidx::Flags + index] = ffcIndexFlagRefsOnly;
    PutW(*ih, ffidx::KeyLens + 2 * index, 8);
    TffHeldBlock hdr;
    ffGetHeaderBlock(fi, ti, true, hdr);
    ffPutDW(*hdr, ffhdr::HasSeqIndex, 1);
  } else {
    ih.Get()[ffidx::Flags + index] = allowDups ? ffcIndexFlagDups : 0;
    PutW(*ih, ffidx::KeyLens + 2 * index, Word(keyLength));
  }
  s.setRoot(kNil);
  s.setKeyCount(0);
  s.setNodeCount(0);
}

// Shifts every slot above `index` down by one and clears the last; an index out of range does
// nothing. The nodes of the shifted indexes keep the index number they were made under, which
// Tree::Check allows for.
void ffRemoveIndexFromHeader(PffFileInfo fi, PffTransInfo ti, Integer index) {
  if (index < 0 || index >= ffcMaxIndexes) return;
  TffHeldBlock ih;
  GetIndexHeader(fi, ti, true, ih);
  Byte* b = *ih;
  for (int i = index; i < ffcMaxIndexes - 1; ++i) {
    PutW(b, ffidx::KeyLens + 2 * i, GetW(b, ffidx::KeyLens + 2 * (i + 1)));
    b[ffidx::Flags + i] = b[ffidx::Flags + i + 1];
    ffPutDW(b, ffidx::KeyCounts + 4 * i, ffGetDW(b, ffidx::KeyCounts + 4 * (i + 1)));
    ffPutDW(b, ffidx::Roots + 4 * i, ffGetDW(b, ffidx::Roots + 4 * (i + 1)));
    ffPutDW(b, ffidx::NodeCounts + 4 * i, ffGetDW(b, ffidx::NodeCounts + 4 * (i + 1)));
  }
  const int last = ffcMaxIndexes - 1;
  PutW(b, ffidx::KeyLens + 2 * last, 0);
  b[ffidx::Flags + last] = 0;
  ffPutDW(b, ffidx::KeyCounts + 4 * last, 0);
  ffPutDW(b, ffidx::Roots + 4 * last, kNil);
  ffPutDW(b, ffidx::NodeCounts + 4 * last, 0);
}

// Copies one slot's values out of the index header, read only.
TffIndexSlot ffGetIndexSlot(PffFileInfo fi, PffTransInfo ti, Integer index) {
  TffHeldBlock ih;
  GetIndexHeader(fi, ti, false, ih);
  Slot s{*ih, index};
  TffIndexSlot r;
  r.KeyLength = Integer(s.keyLen());
  r.Flags = s.flags();
  r.KeyCount = s.keyCount();
  r.Root = Integer(s.root());
  r.NodeCount = s.nodeCount();
  return r;
}

namespace {

// One index's tree inside one operation: the geometry from the header slot
// and the routines that read, check and change its nodes.
class Tree {
 public:
  // Holds the index header for the whole operation, for update when asked, and derives the
  // geometry from the slot; a refs-only index always uses 8-byte keys. A key length outside
  // 1..ffcMaxKeyLength, or a node that could hold fewer than 3 entries, marks the header as
  // damaged.
  Tree(TffKeyIndexData& kid, PffTransInfo ti, bool forUpdate) : kid_(kid), fi_(kid.kidFI), ti_(ti) {
    if (kid.kidIndex < 0 || kid.kidIndex >= ffcMaxIndexes) {
      ffRaiseException(ffStrResGeneral(), ffe_OutOfBounds, {fi_->fiName, kid.kidIndex});
    }
    GetIndexHeader(fi_, ti, forUpdate, ih_, &ihNumber_);
    Slot s = slot();
    keyLen_ = s.keyLen();
    dups_ = s.dups();
    refsOnly_ = s.refsOnly();
    if (refsOnly_) keyLen_ = 8;
    if (keyLen_ < 1 || keyLen_ > DWORD(ffcMaxKeyLength)) BadIndexBlock(fi_, ihNumber_);
    leafMax_ = ffMaxKeysInNode(fi_->fiBlockSize, Integer(keyLen_), true, refsOnly_);
    innerMax_ = ffMaxKeysInNode(fi_->fiBlockSize, Integer(keyLen_), false, refsOnly_);
    if (leafMax_ < 3 || innerMax_ < 3) BadIndexBlock(fi_, ihNumber_);
  }

  // A view over the held header image, valid only while ih_ is held.
  Slot slot() { return Slot{*ih_, kid_.kidIndex}; }
  DWORD ihNumber() const { return ihNumber_; }
  bool dups() const { return dups_; }
  DWORD keyLen() const { return keyLen_; }

  // A node held by the tree code; `b` is the image in use.
  struct Node {
    // The block as last read: a read image until MakeWritable replaces it with an update image.
    TffHeldBlock held;
    DWORD num = kNil;
    bool writable = false;
    Byte* b() const { return held.Get(); }
  };

  bool leaf(const Node& n) const { return n.b()[ffidx::IsLeaf] != 0; }
  DWORD count(const Node& n) const { return ffGetDW(n.b(), ffidx::KeyCount); }
  DWORD maxKeys(const Node& n) const { return leaf(n) ? leafMax_ : innerMax_; }
  // Half of an odd maximum rounds down, e.g. 99 gives 49; a node holding more than this can give
  // up an entry.
  DWORD half(const Node& n) const { return maxKeys(n) / 2; }
  Byte level(const Node& n) const { return n.b()[ffidx::Level]; }

  // Node layout after the header: an inner node first has maxKeys 4-byte child slots, then come
  // maxKeys 8-byte references, then maxKeys keys. E.g. for an inner node with a maximum of 99, the
  // references start 396 bytes after the header.
  int refOff(const Node& n, DWORD i) const {
    return ffcNodeHeader + (leaf(n) ? 0 : 4 * int(maxKeys(n))) + 8 * int(i);
  }
  const Byte* key(const Node& n, DWORD i) const {
    // A refs-only index has no key area: the reference itself serves as the key.
    if (refsOnly_) return n.b() + refOff(n, i);
    const int base = ffcNodeHeader + (leaf(n) ? 8 : 12) * int(maxKeys(n));
    return n.b() + base + int(keyLen_) * int(i);
  }
  UInt64 ref(const Node& n, DWORD i) const { return GetQ(n.b(), refOff(n, i)); }
  // Child right of entry i; i = -1 is the left child.
  DWORD child(const Node& n, Integer i) const {
    // Child i sits in 4-byte slot i after the header, and the leftmost child has its own header
    // field.
    return i < 0 ? ffGetDW(n.b(), ffidx::LeftChild) : ffGetDW(n.b(), ffcNodeHeader + 4 * i);
  }

  // Reads a node as a read image and checks it, releasing the previous image first; expectLevel 0
  // accepts any level, as for the root and for blocks named by a key path.
  void Read(DWORD num, Node& n, Integer expectLevel) {
    CheckBlockNumber(fi_, num);
    n.held.Release();
    n.held.Block() = ReadTableBlock(fi_, num, ti_, false, n.held.Rel());
    n.num = num;
    n.writable = false;
    Check(n, expectLevel);
  }
  // Fetches the same block for update and drops the read image, so pointers into the old image are
  // invalid afterwards.
  void MakeWritable(Node& n) {
    if (n.writable) return;
    TffHeldBlock w;
    w.Block() = ReadTableBlock(fi_, n.num, ti_, true, w.Rel());
    n.held = std::move(w);
    n.writable = true;
  }
  // The image must be a node of this index's shape whose counts fit its
  // block, at the level expected (a level that does not fall by one on the
  // way down would let a damaged tree loop). The index number a node was
  // made under is not compared: dropping an index renumbers the ones above
  // it in the header only, so their nodes keep their old numbers.
  void Check(const Node& n, Integer expectLevel) {
    const Byte* b = n.b();
    const bool isLeaf = b[ffidx::IsLeaf] != 0;
    const Byte lvl = b[ffidx::Level];
    // The tests: index signature, own block number, kind 1, this index's key length and refs-only
    // flag, the maximum the geometry gives, a key count within it, a level in
    // 1..ffcMaxKeyPathLevels, and leaves exactly at level 1.
    if (ffGetDW(b, ffhdr::Signature) != ffc_SigIndexBlock || ffGetDW(b, ffhdr::ThisBlock) != n.num ||
        b[ffidx::Kind] != 1 || GetW(b, ffidx::KeyLen) != Word(keyLen_) || (b[ffidx::RefsOnly] != 0) != refsOnly_ ||
        ffGetDW(b, ffidx::MaxKeys) != (isLeaf ? leafMax_ : innerMax_) ||
        ffGetDW(b, ffidx::KeyCount) > (isLeaf ? leafMax_ : innerMax_) || lvl == 0 || isLeaf != (lvl == 1) ||
        lvl > ffcMaxKeyPathLevels || (expectLevel > 0 && lvl != expectLevel)) {
      BadIndexBlock(fi_, n.num);
    }
  }

  // Allocates and formats an empty node of this index and counts it in the slot; its leftmost
  // child starts as kNil.
  void NewNode(Node& n, bool isLeaf, Byte lvl) {
    n.held.Release();
    n.held.Block() = AllocateTableBlock(fi_, ti_, n.held.Rel());
    Byte* b = n.b();
    n.num = ffGetDW(b, ffhdr::ThisBlock);
    n.writable = true;
    ffPutDW(b, ffhdr::Signature, ffc_SigIndexBlock);
    ffPutDW(b, ffhdr::NextBlock, kNil);
    ffPutDW(b, ffhdr::LSN, 0);
    b[ffidx::Kind] = 1;
    b[ffidx::IsLeaf] = isLeaf ? 1 : 0;
    b[ffidx::Level] = lvl;
    b[ffidx::RefsOnly] = refsOnly_ ? 1 : 0;
    PutW(b, ffidx::IndexNum, Word(kid_.kidIndex));
    PutW(b, ffidx::KeyLen, Word(keyLen_));
    ffPutDW(b, ffidx::KeyCount, 0);
    ffPutDW(b, ffidx::MaxKeys, isLeaf ? leafMax_ : innerMax_);
    ffPutDW(b, ffidx::LeftChild, kNil);
    Slot s = slot();
    s.setNodeCount(s.nodeCount() + 1);
  }

  // Frees the block through FreeTableBlock, which needs the file header held for update, and drops
  // it from the slot's node count; `n` holds no block afterwards.
  void FreeNode(Node& n) {
    TffHeldBlock hdr;
    ffGetHeaderBlock(fi_, ti_, true, hdr);
    MakeWritable(n);
    FreeTableBlock(fi_, *hdr, n.b());
    n.held.Release();
    Slot s = slot();
    s.setNodeCount(s.nodeCount() - 1);
  }

  // Bisection: true and `pos` on a match, else `pos` is the insertion point.
  bool Search(const Node& n, const Byte* k, bool useRef, UInt64 r, DWORD& pos) const {
    // With useRef the reference breaks ties between equal keys, so an index with duplicates still
    // orders every entry uniquely. E.g. with keys 10, 20, 30, a search for 25 ends with lo = 2,
    // the insertion point before 30.
    Integer lo = 0, hi = Integer(count(n)) - 1;
    while (lo <= hi) {
      const Integer mid = (lo + hi) / 2;
      Integer c = kid_.kidCompare(k, key(n, DWORD(mid)), kid_.kidCompareData);
      if (c == 0 && useRef) c = ffCmp(r, ref(n, DWORD(mid)));
      if (c == 0) {
        pos = DWORD(mid);
        return true;
      }
      if (c < 0) hi = mid - 1;
      else lo = mid + 1;
    }
    pos = DWORD(lo);
    return false;
  }

  // Entries of a node as values, for splits, rotations and merges.
  struct Entry {
    std::string k;
    UInt64 r;
    DWORD c;  // child right of the entry
  };
  struct Contents {
    DWORD left;
    std::vector<Entry> e;
  };
  // Copies out every entry: keys as strings of keyLen bytes (empty when refs only), with leaf
  // entries carrying child kNil.
  Contents Load(const Node& n) const {
    Contents c{child(n, -1), {}};
    const DWORD cnt = count(n);
    c.e.reserve(cnt + 1);
    for (DWORD i = 0; i < cnt; ++i) {
      c.e.push_back({refsOnly_ ? std::string() : std::string(reinterpret_cast<const char*>(key(n, i)), keyLen_),
                     ref(n, i), leaf(n) ? kNil : child(n, Integer(i))});
    }
    return c;
  }
  // Writes entries [from, to) as the node's whole content, plus the leftmost child in an inner
  // node; a count over the node's maximum marks damage. Slots past the new count keep their old
  // bytes.
  void Store(Node& n, const Contents& c, size_t from, size_t to, DWORD left) {
    MakeWritable(n);
    const DWORD cnt = DWORD(to - from);
    if (cnt > maxKeys(n)) BadIndexBlock(fi_, n.num);
    ffPutDW(n.b(), ffidx::KeyCount, cnt);
    if (!leaf(n)) ffPutDW(n.b(), ffidx::LeftChild, left);
    for (DWORD i = 0; i < cnt; ++i) PutEntry(n, i, c.e[from + i]);
  }
  // Writes reference, key and, in an inner node, the right child of slot i; the count is left
  // unchanged.
  void PutEntry(Node& n, DWORD i, const Entry& e) {
    PutQ(n.b(), refOff(n, i), e.r);
    if (!refsOnly_) std::memcpy(const_cast<Byte*>(key(n, i)), e.k.data(), keyLen_);
    if (!leaf(n)) ffPutDW(n.b(), ffcNodeHeader + 4 * int(i), e.c);
  }
  Entry GetEntry(const Node& n, DWORD i) const {
    return {refsOnly_ ? std::string() : std::string(reinterpret_cast<const char*>(key(n, i)), keyLen_), ref(n, i),
            leaf(n) ? kNil : child(n, Integer(i))};
  }

  // Entry i of a node without its child pointer changed.
  void SetKeyRef(Node& n, DWORD i, const Entry& e) {
    MakeWritable(n);
    PutQ(n.b(), refOff(n, i), e.r);
    if (!refsOnly_) std::memcpy(const_cast<Byte*>(key(n, i)), e.k.data(), keyLen_);
  }

  // Opens slot pos by moving the tail of each of the three arrays up by one, then writes the
  // entry. The node must have room; callers split or relieve full nodes before inserting.
  void InsertAt(Node& n, DWORD pos, const Entry& e) {
    MakeWritable(n);
    const DWORD cnt = count(n);
    Byte* b = n.b();
    std::memmove(b + refOff(n, pos + 1), b + refOff(n, pos), 8 * size_t(cnt - pos));
    if (!refsOnly_) {
      std::memmove(const_cast<Byte*>(key(n, pos + 1)), key(n, pos), size_t(keyLen_) * (cnt - pos));
    }
    if (!leaf(n)) {
      std::memmove(b + ffcNodeHeader + 4 * (pos + 1), b + ffcNodeHeader + 4 * pos, 4 * size_t(cnt - pos));
    }
    ffPutDW(b, ffidx::KeyCount, cnt + 1);
    PutEntry(n, pos, e);
  }
  // Removes entry pos and the child pointer right of it.
  void RemoveAt(Node& n, DWORD pos) {
    MakeWritable(n);
    const DWORD cnt = count(n);
    Byte* b = n.b();
    // Each array's tail moves down by one; the node must hold at least one entry.
    std::memmove(b + refOff(n, pos), b + refOff(n, pos + 1), 8 * size_t(cnt - pos - 1));
    if (!refsOnly_) {
      std::memmove(const_cast<Byte*>(key(n, pos)), key(n, pos + 1), size_t(keyLen_) * (cnt - pos - 1));
    }
    if (!leaf(n)) {
      std::memmove(b + ffcNodeHeader + 4 * pos, b + ffcNodeHeader + 4 * (pos + 1), 4 * size_t(cnt - pos - 1));
    }
    ffPutDW(b, ffidx::KeyCount, cnt - 1);
  }

  // Splits the full child `c` of `p`, whose separator goes to position pos.
  void Split(Node& p, DWORD pos, Node& c) {
    // With an odd maximum, e.g. 7, entries 0..2 stay, entry 3 goes up as the separator, and 4..6
    // move to the new right node at the same level, whose leftmost child is the separator's old
    // right child.
    const Contents all = Load(c);
    const DWORD m = maxKeys(c) / 2;
    Node r;
    NewNode(r, leaf(c), level(c));
    Entry sep = all.e[m];
    Store(r, all, m + 1, all.e.size(), sep.c);
    Store(c, all, 0, m, all.left);
    // In the parent, the separator points right to the new node.
    sep.c = r.num;
    InsertAt(p, pos, sep);
  }

  // The entries of the siblings left of and right of separator `sep` of `p`,
  // in order, with the separator between them (leading to the right one's
  // leftmost child).
  Contents Joined(Node& p, DWORD sep, Node& l, Node& r) {
    Contents a = Load(l);
    const Contents b = Load(r);
    Entry s = GetEntry(p, sep);
    // The separator takes the right node's leftmost child as its right child, so the joined list
    // is a well-formed node content.
    s.c = b.left;
    a.e.push_back(s);
    a.e.insert(a.e.end(), b.e.begin(), b.e.end());
    return a;
  }

  // Moves entries between the siblings left of and right of separator `sep`
  // of `p` so that `leftCount` entries stay left.
  void Redistribute(Node& p, DWORD sep, Node& l, Node& r, size_t leftCount) {
    Contents a = Joined(p, sep, l, r);
    // Joined entry leftCount goes up as the new separator. E.g. left 7 and right 3 joined with the
    // separator make 11 entries; leftCount 5 keeps 0..4 on the left, entry 5 goes up, and 6..10 go
    // right.
    Entry newSep = a.e[leftCount];
    Store(l, a, 0, leftCount, a.left);
    Store(r, a, leftCount + 1, a.e.size(), newSep.c);
    // Only key and reference change in the parent; its pointer to `r` stays.
    SetKeyRef(p, sep, newSep);
  }

  void Merge(Node& p, DWORD sep, Node& l, Node& r) {
    // Only two siblings at exactly half may merge, giving half + 1 + half = the maximum in `l`,
    // e.g. 3 + 1 + 3 = 7. Any other counts raise fferrBadMergeCall. The separator then leaves the
    // parent and `r` is freed.
    const DWORD m = maxKeys(l) / 2;
    if (count(l) != m || count(r) != m) {
      ffRaiseServer(fferrBadMergeCall, {fi_->fiName, Integer(l.num), Integer(r.num)});
    }
    Contents a = Joined(p, sep, l, r);
    Store(l, a, 0, a.e.size(), a.left);
    RemoveAt(p, sep);
    FreeNode(r);
  }

  PffFileInfo fi() const { return fi_; }
  PffTransInfo ti() const { return ti_; }

 private:
  TffKeyIndexData& kid_;
  PffFileInfo fi_;
  PffTransInfo ti_;
  TffHeldBlock ih_;
  DWORD ihNumber_ = 0;
  DWORD keyLen_ = 0;
  bool dups_ = false;
  bool refsOnly_ = false;
  DWORD leafMax_ = 0;
  DWORD innerMax_ = 0;
};

}  // namespace

// Inserts in one pass down from the root. A full root is first split under a new root one level
// higher; on the way down each full child is relieved before it is entered, by shifting entries
// into a sibling with at least two free slots or else by splitting, so the leaf reached always has
// room. Returns false when the key is already present (in an index with duplicates, the same key
// and reference); the slot's key count rises only on success.
bool ffInsertKey(TffKeyIndexData& kid, const TffInt64& refNr, PffTransInfo ti, const Byte* key) {
  {
    TffHeldBlock hdr;
    ffGetHeaderBlock(kid.kidFI, ti, true, hdr);
  }
  Tree t(kid, ti, true);
  const UInt64 r = refNr.Value();
  Tree::Entry e{std::string(reinterpret_cast<const char*>(key), t.keyLen()), r, kNil};
  Tree::Node cur;
  const DWORD root = t.slot().root();
  // Empty index: a single leaf at level 1 becomes the root.
  if (root == kNil) {
    t.NewNode(cur, true, 1);
    t.slot().setRoot(cur.num);
    t.InsertAt(cur, 0, e);
    t.slot().setKeyCount(t.slot().keyCount() + 1);
    return true;
  }
  t.Read(root, cur, 0);
  // A tree that is full at the root and already ffcMaxKeyPathLevels high cannot grow, so it counts
  // as damaged.
  if (t.count(cur) == t.maxKeys(cur)) {
    if (t.level(cur) >= ffcMaxKeyPathLevels) BadIndexBlock(kid.kidFI, cur.num);
    Tree::Node top;
    t.NewNode(top, false, Byte(t.level(cur) + 1));
    ffPutDW(top.b(), ffidx::LeftChild, cur.num);
    t.Split(top, 0, cur);
    t.slot().setRoot(top.num);
    cur = std::move(top);
  }
  // Duplicates are told apart by reference, so only an identical key and reference pair is
  // refused.
  const bool useRef = t.dups();
  for (;;) {
    DWORD pos = 0;
    if (t.Search(cur, key, useRef, r, pos)) return false;
    if (t.leaf(cur)) {
      t.InsertAt(cur, pos, e);
      t.slot().setKeyCount(t.slot().keyCount() + 1);
      return true;
    }
    // pos is the insertion point, so the child left of entry pos (index pos - 1, with -1 the
    // leftmost) covers the key.
    const Integer ci = Integer(pos) - 1;
    Tree::Node c;
    t.Read(t.child(cur, ci), c, t.level(cur) - 1);
    if (t.count(c) == t.maxKeys(c)) {
      const DWORD k = t.count(cur);
      const DWORD full = t.maxKeys(c);
      bool moved = false;
      if (pos < k) {
        Tree::Node rs;
        t.Read(t.child(cur, Integer(pos)), rs, t.level(cur) - 1);
        // A right sibling with at most full - 2 entries takes about half the difference, at least
        // one. E.g. c 7, rs 3: d = 2, so c keeps 5, one of its entries becomes the separator, and
        // rs grows to 5.
        if (t.count(rs) < full - 1) {
          const DWORD d = std::max<DWORD>(1, (t.count(c) - t.count(rs)) / 2);
          t.Redistribute(cur, pos, c, rs, t.count(c) - d);
          moved = true;
        }
      }
      // Otherwise the left sibling is tried by the same rule, taking entries from the front of c.
      if (!moved && pos > 0) {
        Tree::Node ls;
        t.Read(t.child(cur, ci - 1), ls, t.level(cur) - 1);
        if (t.count(ls) < full - 1) {
          const DWORD d = std::max<DWORD>(1, (t.count(c) - t.count(ls)) / 2);
          t.Redistribute(cur, pos - 1, ls, c, t.count(ls) + d);
          moved = true;
        }
      }
      // No sibling has room: split, putting the separator at pos.
      if (!moved) t.Split(cur, pos, c);
      continue;  // search this node again
    }
    cur = std::move(c);
  }
}

// Deletes in one pass down from the root, keeping each child entered above half full so that
// removing from the leaf never underflows it. A match in an inner node is swapped with its
// successor or predecessor leaf entry and then followed down that subtree's edge; when neither
// neighbouring child can spare an entry, the two merge with the separator and the search goes on
// in the merged node. `changed` is set when inner entries or the tree's shape change; a plain leaf
// removal leaves it false. Returns false when the key is not found.
bool ffDeleteKey(TffKeyIndexData& kid, PffTransInfo ti, const Byte* key, const TffInt64& refNr, bool& changed) {
  changed = false;
  {
    TffHeldBlock hdr;
    ffGetHeaderBlock(kid.kidFI, ti, true, hdr);
  }
  Tree t(kid, ti, true);
  const DWORD root = t.slot().root();
  if (root == kNil) return false;
  const UInt64 r = refNr.Value();
  const bool useRef = t.dups();
  Tree::Node cur;
  t.Read(root, cur, 0);
  bool found = false;
  // After a swap the entry sits at the far left (or right) of a subtree:
  // the walk then goes down that edge instead of searching.
  enum { Search, LeftEdge, RightEdge } mode = Search;
  for (;;) {
    DWORD pos = 0;
    bool match = false;
    if (mode == Search) {
      match = t.Search(cur, key, useRef, r, pos);
    } else {
      // Edge walk: inner nodes are left through their first child (pos 0, i.e. child -1) or their
      // last (pos k, i.e. child k - 1); in a leaf the entry is the first or the last, and an empty
      // leaf gives no match.
      const DWORD k = t.count(cur);
      pos = mode == LeftEdge ? 0 : k;
      if (t.leaf(cur)) {
        pos = mode == LeftEdge ? 0 : k - 1;
        match = k > 0;
      }
    }
    if (t.leaf(cur)) {
      if (match) {
        t.RemoveAt(cur, pos);
        found = true;
      }
      break;
    }
    const Byte childLevel = Byte(t.level(cur) - 1);
    if (match) {
      Tree::Node lt, rt;
      t.Read(t.child(cur, Integer(pos) - 1), lt, childLevel);
      t.Read(t.child(cur, Integer(pos)), rt, childLevel);
      changed = true;
      // Right child above half: the successor, entry 0 of the right subtree's leftmost leaf, swaps
      // places with the matched entry, which the walk then follows down rt's left edge and removes
      // there.
      if (t.count(rt) > t.half(rt)) {
        Tree::Node n;
        t.Read(rt.num, n, childLevel);
        while (!t.leaf(n)) {
          Tree::Node c;
          t.Read(t.child(n, -1), c, t.level(n) - 1);
          n = std::move(c);
        }
        const Tree::Entry a = t.GetEntry(cur, pos), b = t.GetEntry(n, 0);
        t.SetKeyRef(cur, pos, b);
        t.SetKeyRef(n, 0, a);
        cur = std::move(rt);
        mode = LeftEdge;
      } else if (t.count(lt) > t.half(lt)) {
        Tree::Node n;
        t.Read(lt.num, n, childLevel);
        while (!t.leaf(n)) {
          Tree::Node c;
          t.Read(t.child(n, Integer(t.count(n)) - 1), c, t.level(n) - 1);
          n = std::move(c);
        }
        const DWORD last = t.count(n) - 1;
        const Tree::Entry a = t.GetEntry(cur, pos), b = t.GetEntry(n, last);
        t.SetKeyRef(cur, pos, b);
        t.SetKeyRef(n, last, a);
        cur = std::move(lt);
        mode = RightEdge;
      } else {
        // Both children at half: the merge pulls the matched entry down into lt, where the search
        // goes on.
        t.Merge(cur, pos, lt, rt);
        cur = std::move(lt);
        mode = Search;
      }
      continue;
    }
    // Not here: make sure the child on the way holds more than half.
    const Integer ci = Integer(pos) - 1;
    Tree::Node c;
    t.Read(t.child(cur, ci), c, childLevel);
    // A child above half can lose an entry, so the walk enters it at once.
    if (t.count(c) > t.half(c)) {
      cur = std::move(c);
      continue;
    }
    changed = true;
    const DWORD k = t.count(cur);
    const DWORD half = t.half(c);
    Tree::Node rs, ls;
    const bool hasRight = pos < k, hasLeft = pos > 0;
    if (hasRight) t.Read(t.child(cur, Integer(pos)), rs, childLevel);
    if (hasLeft) t.Read(t.child(cur, ci - 1), ls, childLevel);
    // Borrow about half the right sibling's surplus, at least one. E.g. c 3 and rs 7 with half 3:
    // d = 2, and both end with 5 entries.
    if (hasRight && t.count(rs) > half) {
      const DWORD d = std::max<DWORD>(1, (t.count(rs) - t.count(c)) / 2);
      t.Redistribute(cur, pos, c, rs, t.count(c) + d);
    } else if (hasLeft && t.count(ls) > half) {
      const DWORD d = std::max<DWORD>(1, (t.count(ls) - t.count(c)) / 2);
      t.Redistribute(cur, pos - 1, ls, c, t.count(ls) - d);
    } else if (hasLeft) {
      t.Merge(cur, pos - 1, ls, c);
    } else if (hasRight) {
      t.Merge(cur, pos, c, rs);
    } else {
      BadIndexBlock(kid.kidFI, cur.num);  // an inner node without entries below the root
    }
    // Search the same node again. On an edge walk the entry stays at the edge.
  }
  // A root left without keys gives way to its only child (a merge on the
  // way can empty it even when the key was not there).
  Tree::Node rootNode;
  t.Read(t.slot().root(), rootNode, 0);
  if (t.count(rootNode) == 0) {
    // An empty leaf root leaves the index with no root at all.
    const DWORD next = t.leaf(rootNode) ? kNil : t.child(rootNode, -1);
    t.FreeNode(rootNode);
    t.slot().setRoot(next);
    changed = true;
  }
  if (!found) return false;
  t.slot().setKeyCount(t.slot().keyCount() - 1);
  return true;
}

// Empties the index: the slot is reset first, then every node reached from the old root is freed.
// Child numbers are taken from each node before its block is freed, and the file header is taken
// for update for each free.
void ffDeleteAllKeys(PffTransInfo ti, TffKeyIndexData& kid) {
  {
    TffHeldBlock hdr;
    ffGetHeaderBlock(kid.kidFI, ti, true, hdr);
  }
  Tree t(kid, ti, true);
  const DWORD root = t.slot().root();
  t.slot().setRoot(kNil);
  t.slot().setKeyCount(0);
  t.slot().setNodeCount(0);
  if (root == kNil) return;
  // Depth first; levels fall by one on the way down, so a damaged tree
  // cannot loop.
  struct Item { DWORD num; Integer level; };
  std::vector<Item> stack{{root, 0}};
  while (!stack.empty()) {
    const Item it = stack.back();
    stack.pop_back();
    Tree::Node n;
    t.Read(it.num, n, it.level);
    if (!t.leaf(n)) {
      const Integer childLevel = t.level(n) - 1;
      // Pushes right to left, so the leftmost child is popped and freed first.
      for (Integer i = Integer(t.count(n)) - 1; i >= -1; --i) stack.push_back({t.child(n, i), childLevel});
    }
    TffHeldBlock hdr;
    ffGetHeaderBlock(kid.kidFI, ti, true, hdr);
    t.MakeWritable(n);
    FreeTableBlock(kid.kidFI, *hdr, n.b());
  }
}

// ---- Key paths --------------------------------------------------------------------

void ffInitKeyPath(TffKeyPath& path) {
  // Unknown position, no elements and no LSN stamp; a zero stamp makes Walk skip its staleness
  // test.
  path.kpCount = 0;
  path.kpPos = kppUnknown;
  path.kpLSN = 0;
}
void ffSetKeyPathToBOF(TffKeyPath& path) {
  ffInitKeyPath(path);
  path.kpPos = kppBOF;
}
void ffSetKeyPathToEOF(TffKeyPath& path) {
  ffInitKeyPath(path);
  path.kpPos = kppEOF;
}

namespace {

void AddLevel(TffKeyPath& p, DWORD block, Integer item) {
  // Adds one path element; past ffcMaxKeyPathLevels elements nothing more is recorded.
  if (p.kpCount >= ffcMaxKeyPathLevels) return;
  p.kpPath[p.kpCount].kpeBlock = Integer(block);
  p.kpPath[p.kpCount].kpeItem = item;
  ++p.kpCount;
}

void CopyOut(const Tree& t, const Tree::Node& n, DWORD i, TffInt64& refNr, Byte* key) {
  // Gives the entry's reference and, when a buffer is given, keyLen bytes of its key.
  refNr = TffInt64::From(t.ref(n, i));
  if (key) std::memcpy(key, t.key(n, i), t.keyLen());
}

// One step along the tree from the path's position. False at the end.
bool Step(Tree& t, TffKeyPath& path, bool forward, TffInt64& refNr, Byte* key) {
  // No usable path: start at the root. An inner root is entered as if standing just outside its
  // entries, at item -1 forward or item count backward, so the descent below reaches the first or
  // the last leaf entry; a leaf root is entered on the crack before its first or after its last
  // entry, and an empty one gives the end.
  if (path.kpPos == kppBOF || path.kpPos == kppEOF || path.kpCount == 0) {
    Tree::Node root;
    t.Read(t.slot().root(), root, 0);
    path.kpCount = 0;
    AddLevel(path, root.num, forward ? -1 : Integer(t.count(root)));
    if (t.leaf(root)) {
      // From BOF the next element of the leaf is entry 0; from EOF entry k - 1.
      path.kpPos = forward ? kppOnCrackBefore : kppOnCrackAfter;
      path.kpPath[0].kpeItem = forward ? 0 : Integer(t.count(root)) - 1;
      if (t.count(root) == 0) return false;
    } else {
      path.kpPos = kppOnKey;
    }
  }
  Tree::Node n;
  TffKeyPathElement& lastEl = path.kpPath[path.kpCount - 1];
  // The deepest element names the node of the position; level 0 because the path does not record
  // levels.
  t.Read(DWORD(lastEl.kpeBlock), n, 0);
  Integer e = lastEl.kpeItem;
  const Integer k = Integer(t.count(n));
  if (t.leaf(n)) {
    // On a crack facing the direction of travel, the element's item is itself the next entry; an
    // item out of range means there is none.
    if ((forward && path.kpPos == kppOnCrackBefore) || (!forward && path.kpPos == kppOnCrackAfter)) {
      if (e < 0 || e >= k) return false;
      CopyOut(t, n, DWORD(e), refNr, key);
      return true;
    }
    // Otherwise move one entry along the leaf.
    const Integer next = forward ? e + 1 : e - 1;
    if (next >= 0 && next < k) {
      lastEl.kpeItem = next;
      CopyOut(t, n, DWORD(next), refNr, key);
      return true;
    }
    // Climb.
    while (--path.kpCount > 0) {
      // Going up: forward, the parent's entry item + 1 follows the child just left, which is child
      // `item`; backward, the parent's entry `item` precedes that child and is valid when item >=
      // 0. Running out at the root gives the end.
      TffKeyPathElement& up = path.kpPath[path.kpCount - 1];
      Tree::Node p;
      t.Read(DWORD(up.kpeBlock), p, 0);
      const Integer pk = Integer(t.count(p));
      if (forward && up.kpeItem < pk - 1) {
        ++up.kpeItem;
        CopyOut(t, p, DWORD(up.kpeItem), refNr, key);
        return true;
      }
      if (!forward && up.kpeItem >= 0 && up.kpeItem < pk) {
        CopyOut(t, p, DWORD(up.kpeItem), refNr, key);
        return true;
      }
    }
    return false;
  }
  // Standing on entry e of an inner node: down to the neighbouring leaf entry.
  if (!forward) {
    // Backward, the prior entry is the last leaf entry of child e - 1 (left of entry e), and the
    // element moves to e - 1 to record the child taken; forward, it is the first leaf entry of
    // child e.
    lastEl.kpeItem = e - 1;
    e = e - 1;
  }
  if (e < -1 || e >= k) return false;
  Tree::Node c;
  t.Read(t.child(n, e), c, t.level(n) - 1);
  while (!t.leaf(c)) {
    const Integer ci = forward ? -1 : Integer(t.count(c)) - 1;
    AddLevel(path, c.num, ci);
    Tree::Node d;
    t.Read(t.child(c, ci), d, t.level(c) - 1);
    c = std::move(d);
  }
  const Integer ck = Integer(t.count(c));
  // A leaf reached below an inner node must hold entries.
  if (ck == 0) BadIndexBlock(t.fi(), c.num);
  const Integer at = forward ? 0 : ck - 1;
  AddLevel(path, c.num, at);
  CopyOut(t, c, DWORD(at), refNr, key);
  return true;
}

bool Walk(TffKeyIndexData& kid, TffInt64& refNr, PffTransInfo ti, TffKeyPath& path, Byte* key, bool forward);

// Searches down from the root for the key (and, in an index with duplicates, the reference when
// refNr is nonzero), recording the path. An exact match leaves the path on the entry; otherwise it
// ends on the crack at the insertion point. Then by action: skaEqual fails without a match,
// skaEqualCrack stays on the crack, skaGreater passes every entry equal to the match, and any
// other action backs up to the first equal entry when there are duplicates or a partial key. The
// found key and reference are written back, and the path is stamped with the index header's LSN.
bool FindPrim(TffKeyIndexData& kid, TffInt64& refNr, PffTransInfo ti, TffSearchKeyAction action, TffKeyPath& path,
              Byte* key) {
  Tree t(kid, ti, false);
  const DWORD root = t.slot().root();
  // Empty index: skaEqual fails with the path reset; any other action succeeds standing at EOF.
  if (root == kNil) {
    if (action == skaEqual) {
      ffInitKeyPath(path);
      return false;
    }
    ffSetKeyPathToEOF(path);
    return true;
  }
  ffInitKeyPath(path);
  // A zero reference searches by key alone, so among duplicates the match can be any equal entry;
  // the backward walk below then finds the first one.
  const bool useRef = t.dups() && (refNr.iLow != 0 || refNr.iHigh != 0);
  const UInt64 r = refNr.Value();
  // The search key is copied because `key` is overwritten with the found entry's key.
  std::vector<Byte> search(key, key + t.keyLen());
  Tree::Node n;
  t.Read(root, n, 0);
  bool matched = false;
  for (;;) {
    DWORD pos = 0;
    // A match in an inner node ends the search there, with the path standing on that entry.
    if (t.Search(n, search.data(), useRef, r, pos)) {
      AddLevel(path, n.num, Integer(pos));
      CopyOut(t, n, pos, refNr, key);
      path.kpPos = kppOnKey;
      matched = true;
      break;
    }
    if (!t.leaf(n)) {
      // Going down records the child taken, pos - 1, with -1 the leftmost.
      AddLevel(path, n.num, Integer(pos) - 1);
      Tree::Node c;
      t.Read(t.child(n, Integer(pos) - 1), c, t.level(n) - 1);
      n = std::move(c);
      continue;
    }
    if (action == skaEqual) {
      ffInitKeyPath(path);
    } else if (pos < t.count(n)) {
      AddLevel(path, n.num, Integer(pos));
      path.kpPos = kppOnCrackBefore;
    } else {
      AddLevel(path, n.num, Integer(pos) - 1);
      path.kpPos = kppOnCrackAfter;
    }
    break;
  }
  const DWORD ihNum = t.ihNumber();
  // The index header block's LSN at the time of the search, which Walk compares later.
  auto stamp = [&] { path.kpLSN = kid.kidFI->fiBufMgr->GetBlockLSN(kid.kidFI, ihNum); };
  if (matched) {
    // A partial search (only some fields or a prefix) can match several keys, just as duplicates
    // searched without a reference can.
    const bool partial = kid.kidCompareData.cdFldCnt > 0 || kid.kidCompareData.cdPartLen > 0;
    if (action == skaGreater) {
      // skaGreater: step forward past every key that equals the match under the index comparison;
      // running off the end gives EOF while still returning true.
      const std::vector<Byte> copy(key, key + t.keyLen());
      for (;;) {
        if (!Step(t, path, true, refNr, key)) {
          ffSetKeyPathToEOF(path);
          break;
        }
        path.kpPos = kppOnKey;
        if (kid.kidCompare(copy.data(), key, kid.kidCompareData) != 0) break;
      }
    } else if ((t.dups() && !useRef) || partial) {
      // Walk back one entry at a time, keeping the last path that still compared equal; stepping
      // before the first entry gives BOF.
      std::vector<Byte> probe(t.keyLen());
      TffInt64 pr;
      for (;;) {
        TffKeyPath save = path;
        if (!Step(t, path, false, pr, probe.data())) {
          ffSetKeyPathToBOF(path);
          break;
        }
        path.kpPos = kppOnKey;
        if (kid.kidCompare(search.data(), probe.data(), kid.kidCompareData) != 0) {
          path = save;
          path.kpPos = kppOnKey;
          // One step forward from the unequal key lands on the first equal
          // one, which is where `save` stands.
          break;
        }
      }
      // From BOF, the index's first entry is the first equal one.
      if (path.kpPos == kppBOF) {
        Step(t, path, true, refNr, key);
        path.kpPos = kppOnKey;
      } else {
        // Re-read the entry the path stands on.
        const TffKeyPathElement& el = path.kpPath[path.kpCount - 1];
        Tree::Node at;
        t.Read(DWORD(el.kpeBlock), at, 0);
        CopyOut(t, at, DWORD(el.kpeItem), refNr, key);
      }
    }
    stamp();
    return true;
  }
  // Unmatched skaEqual fails, with the path reset and unstamped.
  if (action == skaEqual) return false;
  if (action == skaEqualCrack) {
    stamp();
    return true;
  }
  // Any other action moves onto the first key after the crack, or to EOF when there is none.
  if (Step(t, path, true, refNr, key)) {
    path.kpPos = kppOnKey;
  } else {
    ffSetKeyPathToEOF(path);
  }
  stamp();
  return true;
}

// Steps to the next or prior key from the path's position and gives its reference and key. A
// positioned path with no elements, or whose stamp is older than the index header's LSN, is first
// rebuilt with skaEqualCrack from the key and reference it stood on. Standing at EOF going forward
// (BOF going backward) is already the end; reaching the end sets that mark and returns false.
bool Walk(TffKeyIndexData& kid, TffInt64& refNr, PffTransInfo ti, TffKeyPath& path, Byte* key, bool forward) {
  if (path.kpPos == (forward ? kppEOF : kppBOF)) return false;
  // One tree (and one fetch of the headers) serves the whole step.
  Tree t(kid, ti, false);
  const DWORD ihNum = t.ihNumber();
  if (t.slot().root() == kNil) {
    if (forward) ffSetKeyPathToEOF(path);
    else ffSetKeyPathToBOF(path);
    return false;
  }
  // An unknown position starts from the end opposite the direction: BOF going forward, EOF going
  // backward.
  if (path.kpPos == kppUnknown) path.kpPos = forward ? kppBOF : kppEOF;
  const bool positioned = path.kpPos == kppOnCrackBefore || path.kpPos == kppOnCrackAfter || path.kpPos == kppOnKey;
  const DWORD lsn = kid.kidFI->fiBufMgr->GetBlockLSN(kid.kidFI, ihNum);
  if (positioned && (path.kpCount == 0 || (path.kpLSN != 0 && lsn > path.kpLSN))) {
    // The tree may have changed since the path was set: find the current
    // key again.
    TffInt64 r = refNr;
    // Copies are searched because FindPrim writes the entry it finds into its key and reference.
    std::vector<Byte> k(key, key + t.keyLen());
    FindPrim(kid, r, ti, skaEqualCrack, path, k.data());
  }
  bool ok;
  try {
    ok = Step(t, path, forward, refNr, key);
  } catch (const EffException&) {
    // A stale path (the tree changed under it inside this transaction):
    // search again once; a second failure is a damaged tree.
    if (!positioned) throw;
    TffInt64 r = refNr;
    std::vector<Byte> k(key, key + t.keyLen());
    FindPrim(kid, r, ti, skaEqualCrack, path, k.data());
    ok = Step(t, path, forward, refNr, key);
  }
  // The LSN read before the step: a commit since then (the step runs under
  // the table's portal, so there is none) could only make it older, which
  // costs the next step a search, never a stale path.
  path.kpLSN = lsn;
  if (ok) {
    path.kpPos = kppOnKey;
  } else if (forward) {
    ffSetKeyPathToEOF(path);
  } else {
    ffSetKeyPathToBOF(path);
  }
  return ok;
}

}  // namespace

bool ffFindKey(TffKeyIndexData& kid, TffInt64& refNr, PffTransInfo ti, TffSearchKeyAction action, TffKeyPath& path,
               Byte* key) {
  return FindPrim(kid, refNr, ti, action, path, key);
}

// Forward step; false at the end, with the path left at EOF.
bool ffNextKey(TffKeyIndexData& kid, TffInt64& refNr, PffTransInfo ti, TffKeyPath& path, Byte* key) {
  return Walk(kid, refNr, ti, path, key, true);
}

// Backward step; false at the start, with the path left at BOF.
bool ffPrevKey(TffKeyIndexData& kid, TffInt64& refNr, PffTransInfo ti, TffKeyPath& path, Byte* key) {
  return Walk(kid, refNr, ti, path, key, false);
}
