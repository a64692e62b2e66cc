/*
 * Looks up numbered UTF-16 texts in "STR0" images and returns them as narrow strings; an image is
 * either a linked RCDATA resource or a byte vector passed to FromImage. A reader keeps a pointer
 * and size into its image, plus the bytes themselves when it owns them. Open or FromImage set
 * these, then CheckImage verifies the signature and empties the reader before raising. Each lookup
 * runs a binary search over the sorted entry table while holding the padlock. The reader's own
 * error texts come straight from the FFSRMGR_STRINGS resource, not from a reader object.
 */
#include "db/base/ffsrmgr.h"

#include <algorithm>
#include <cstring>

#include "platform/rtl/codepage.h"
#include "platform/rtl/resources.h"

namespace {

// Each entry holds three little-endian 32-bit values: the code, the byte offset of the text from
// the image start, and the text's length in UTF-16 units.
constexpr size_t kHeader = 8;
constexpr size_t kEntry = 12;

DWORD ReadU32(const uint8_t* p) {
  return DWORD(p[0]) | (DWORD(p[1]) << 8) | (DWORD(p[2]) << 16) | (DWORD(p[3]) << 24);
}

// Finds the text of `code` in an image: false when absent or when the entry
// points outside the image (the count and offsets are never trusted).
bool FindInImage(const uint8_t* data, size_t size, DWORD code, DWORD& offset, DWORD& length) {
  if (!data || size < kHeader) return false;
  // The stored count is capped by how many entries fit: a 20-byte image claiming 5 entries
  // searches only (20 - 8) / 12 = 1.
  UInt64 n = std::min<UInt64>(ReadU32(data + 4), (size - kHeader) / kEntry);
  Int64 lo = 0, hi = Int64(n) - 1;
  while (lo <= hi) {
    Int64 mid = (lo + hi) / 2;
    const uint8_t* e = data + kHeader + kEntry * size_t(mid);
    DWORD c = ReadU32(e);
    if (c == code) {
      offset = ReadU32(e + 4);
      length = ReadU32(e + 8);
      // Twice the unit count gives the text's size in bytes, and the 64-bit sum cannot wrap.
      return UInt64(offset) + UInt64(length) * 2 <= size;
    }
    if (c < code) lo = mid + 1;
    else hi = mid - 1;
  }
  return false;
}

std::u16string TextInImage(const uint8_t* data, size_t size, DWORD code) {
  DWORD offset = 0, length = 0;
  if (!FindInImage(data, size, code, offset, length)) return {};
  std::u16string w(length, u'\0');
  const uint8_t* p = data + offset;
  for (DWORD i = 0; i < length; ++i) w[i] = char16_t(p[2 * i] | (p[2 * i + 1] << 8));
  return w;
}

// The reader's own errors read their table's bytes directly: they must not
// depend on a reader object (one may be failing to open that very table).
[[noreturn]] void RaiseSrMgr(DWORD code, const std::vector<TVarRec>& args) {
  std::string text;
  if (const TResource* r = FindResource(RT_RCDATA, "FFSRMGR_STRINGS"))
    text = WideToAnsi(TextInImage(r->Data.data(), r->Data.size(), code));
  // A missing table or code still yields a message, through a fixed pattern that shows the first
  // argument.
  if (text.empty()) text = "String table error " + std::to_string(code) + ": %s";
  throw EffStringResourceError(Format(text, args));
}

}  // namespace

TffStringResource::TffStringResource(std::string_view tableName) {
  if (!tableName.empty()) Open(tableName);
}

std::unique_ptr<TffStringResource> TffStringResource::FromImage(std::string_view name, std::vector<uint8_t> image) {
  std::unique_ptr<TffStringResource> r(new TffStringResource());
  r->name_.assign(name);
  r->owned_ = std::move(image);
  r->data_ = r->owned_.data();
  r->size_ = r->owned_.size();
  r->CheckImage();
  return r;
}

void TffStringResource::Open(std::string_view tableName) {
  if (tableName.size() > 255) tableName = tableName.substr(0, 255);
  const TResource* r = FindResource(RT_RCDATA, tableName);
  if (!r) RaiseSrMgr(ffsrm_ResourceNotFound, {tableName});
  if (r->Data.data() == nullptr) RaiseSrMgr(ffsrm_CannotOpen, {tableName});
  {
    TffPadlockGuard g(padlock_);
    name_.assign(tableName);
    data_ = r->Data.data();
    size_ = r->Data.size();
  }
  // The check runs with the new pointers already in place, so a bad image leaves the reader empty
  // rather than holding its previous table.
  CheckImage();
}

void TffStringResource::CheckImage() {
  TffPadlockGuard g(padlock_);
  if (size_ < kHeader || std::memcmp(data_, "STR0", 4) != 0) {
    std::string name = name_;
    data_ = nullptr;
    size_ = 0;
    owned_.clear();
    RaiseSrMgr(ffsrm_BadSignature, {name});
  }
}

void TffStringResource::Unload() {
  TffPadlockGuard g(padlock_);
  data_ = nullptr;
  size_ = 0;
  owned_.clear();
  name_.clear();
}

void TffStringResource::Reload(std::string_view tableName) {
  Unload();
  if (!tableName.empty()) Open(tableName);
}

std::u16string TffStringResource::ReadText(DWORD code) {
  TffPadlockGuard g(padlock_);
  return TextInImage(data_, size_, code);
}

std::string TffStringResource::GetString(DWORD code) { return WideToAnsi(ReadText(code)); }

char* TffStringResource::GetStringBuf(DWORD code, char* buffer, size_t size) {
  if (!buffer || size == 0) return buffer;
  std::string s = GetString(code);
  // One Windows-1252 byte per UTF-16 unit: dropping units from the end
  // shortens the text byte for byte.
  if (s.size() >= size) s.resize(size - 1);
  std::memcpy(buffer, s.data(), s.size());
  buffer[s.size()] = 0;
  return buffer;
}

TffStringResource& ffStrResSrMgr() {
  // Created on first use and never deleted.
  static TffStringResource* r = new TffStringResource("FFSRMGR_STRINGS");
  return *r;
}
