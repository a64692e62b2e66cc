// Request bodies and reply readers of the remote proxies. A body is built
// field by field; a reply is read field by field, and every read checks that
// the bytes are there, so a short or lying reply becomes a result code
// (10760) instead of a read past the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "db/remote/ffnetmsg.h"

// A name or path longer than its field is refused, never cut: a cut name
// may name another table (deleting "Payroll_2026_final_version_abcdZZZ"
// would delete "Payroll_2026_final_version_abcd"). The client refuses it
// before anything is sent, the server when a client sent one anyway; the
// answer says what was wrong.
inline constexpr int32_t ffrcTableNameTooLong = 10039;  // "Invalid table name."
inline constexpr int32_t ffrcIndexNameTooLong = 10023;  // "Invalid index descriptor."
inline constexpr int32_t ffrcNameTooLong = 10022;       // "Invalid request or parameter."
inline constexpr size_t ffcNameField = 32;              // a name of up to 31 characters
inline constexpr size_t ffcPathField = 220;             // a path of up to 219 characters

class TffBody {
 public:
  TffBody& U8(uint8_t v) {
    bytes_.push_back(v);
    return *this;
  }
  TffBody& U16(uint16_t v) {
    bytes_.push_back(uint8_t(v));
    bytes_.push_back(uint8_t(v >> 8));
    return *this;
  }
  TffBody& U32(uint32_t v) {
    const size_t at = bytes_.size();
    bytes_.resize(at + 4);
    ffPutU32(bytes_.data() + at, v);
    return *this;
  }
  TffBody& U64(uint64_t v) { return U32(uint32_t(v)).U32(uint32_t(v >> 32)); }
  // A length byte and up to size - 1 characters, zero-padded to `size`.
  // Longer text is cut in the field and the body refused with `tooLong`
  // (the first such field's): see Refusal; a `tooLong` of 0 lets text that
  // names nothing (a description) be cut.
  TffBody& Short(const std::string& text, size_t size, int32_t tooLong = ffrcNameTooLong) {
    if (text.size() > size - 1 && refusal_ == 0) refusal_ = tooLong;
    const size_t n = std::min(text.size(), size - 1);
    bytes_.push_back(uint8_t(n));
    bytes_.insert(bytes_.end(), text.begin(), text.begin() + std::ptrdiff_t(n));
    bytes_.resize(bytes_.size() + (size - 1 - n), 0);
    return *this;
  }
  TffBody& Name(const std::string& text) { return Short(text, ffcNameField); }
  TffBody& TableName(const std::string& text) { return Short(text, ffcNameField, ffrcTableNameTooLong); }
  TffBody& Path(const std::string& text) { return Short(text, ffcPathField); }
  TffBody& Bytes(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    if (p) bytes_.insert(bytes_.end(), p, p + n);
    else bytes_.resize(bytes_.size() + n, 0);
    return *this;
  }
  std::span<const uint8_t> Span() const noexcept { return bytes_; }
  size_t Size() const noexcept { return bytes_.size(); }
  // 0, or the code a field too short for its text gave: such a body is
  // never sent.
  int32_t Refusal() const noexcept { return refusal_; }

 private:
  std::vector<uint8_t> bytes_;
  int32_t refusal_ = 0;
};

// Reads a reply front to back. Once a read fails, Ok() stays false and every
// later read yields zeros.
class TffReplyReader {
 public:
  explicit TffReplyReader(std::span<const uint8_t> data) : data_(data) {}
  bool Ok() const noexcept { return ok_; }
  size_t Left() const noexcept { return ok_ ? data_.size() - pos_ : 0; }
  uint8_t U8() {
    uint8_t v = 0;
    Bytes(&v, 1);
    return v;
  }
  uint32_t U32() {
    uint8_t b[4] = {};
    Bytes(b, 4);
    return ffGetU32(b);
  }
  uint64_t U64() {
    const uint64_t lo = U32();
    return lo | uint64_t(U32()) << 32;
  }
  // A length byte and up to size - 1 characters in a field of `size` bytes;
  // a length byte past the field is clamped to it (a reply's text).
  std::string Short(size_t size) {
    if (!Need(size)) return {};
    const size_t n = std::min<size_t>(data_[pos_], size - 1);
    std::string s(reinterpret_cast<const char*>(data_.data() + pos_ + 1), n);
    pos_ += size;
    return s;
  }
  // The same for a name or path in a request, which is never cut: a length
  // byte past the field refuses the request with `tooLong` (the first such
  // field's, see Refusal) and gives an empty text.
  std::string Name(size_t size, int32_t tooLong) {
    if (!Need(size)) return {};
    if (data_[pos_] > size - 1) {
      if (refusal_ == 0) refusal_ = tooLong;
      pos_ += size;
      return {};
    }
    return Short(size);
  }
  std::string Name() { return Name(ffcNameField, ffrcNameTooLong); }
  std::string TableName() { return Name(ffcNameField, ffrcTableNameTooLong); }
  std::string Path() { return Name(ffcPathField, ffrcNameTooLong); }
  // 0, or the code of the first name too long for its field.
  int32_t Refusal() const noexcept { return refusal_; }
  bool Bytes(void* out, size_t n) {
    if (!Need(n)) {
      if (out) std::memset(out, 0, n);
      return false;
    }
    if (out && n) std::memcpy(out, data_.data() + pos_, n);
    pos_ += n;
    return true;
  }
  std::span<const uint8_t> Rest() const { return ok_ ? data_.subspan(pos_) : std::span<const uint8_t>{}; }

 private:
  bool Need(size_t n) {
    if (ok_ && data_.size() - pos_ >= n) return true;
    ok_ = false;
    return false;
  }
  std::span<const uint8_t> data_;
  size_t pos_ = 0;  // invariant: pos_ <= data_.size()
  bool ok_ = true;
  int32_t refusal_ = 0;
};
