/*
 * Implements the journal's encryption with libsodium. It holds a random 32-byte data key in
 * guarded memory and wraps it under an Argon2id key derived from the password. It also formats and
 * parses the envelope text the password table stores, and seals each page with XChaCha20-Poly1305.
 * Wrapping and unwrapping both rebuild the envelope header with EnvelopeHeader and use it as
 * associated data, so any header change breaks the unwrap. ParseKeyEnvelope checks only the
 * record's form, while KeyEnvelopeIntact compares its trailing check; the two are separate tests.
 */
#include "app/jrpagecrypt.h"

#include <sodium.h>

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/rtl/sysutils.h"

namespace jr {

namespace {

// The data key is used directly as the cipher's key, so the two sizes must match or the build
// fails.
static_assert(TDataKey::kBytes == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);

constexpr size_t kSaltBytes = crypto_pwhash_SALTBYTES;
constexpr size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// A wrapped key is the 32 key bytes plus the cipher's 16-byte tag, 48 bytes in all.
constexpr size_t kWrappedBytes = TDataKey::kBytes + kTagBytes;

// "$qvkey$v=1,s=<pages sealed 0|1>,t=<ops>,m=<KiB>$<salt>$<nonce>$<wrapped>$<check>",
// the binary parts in unpadded base64. Everything up to the nonce is the
// wrapping's associated data (note 2). The check is a hash of all that comes
// before it: a wrong password and a changed record both fail to unwrap, and
// only the check tells the user which of the two it was. Records written
// before the check was added end after the wrapped key.
constexpr std::string_view kEnvelopeTag = "$qvkey$";
// Records carrying any other version are refused as damaged.
constexpr int kEnvelopeVersion = 1;
constexpr size_t kCheckBytes = 16;
// An altered header must not make an open take the machine's memory.
constexpr size_t kMaxMemBytes = size_t(4) << 30;

// Sealed page: the zero byte (note 4), "QP", the form's version, the nonce,
// then the ciphertext with its tag.
constexpr char kPageHead[4] = {'\0', 'Q', 'P', '\x01'};

[[noreturn]] void Damaged() {
  throw EKeyRecordDamaged("The password table is damaged: the journal's key cannot be read");
}

void EnsureSodium() {
  if (sodium_init() < 0) throw Exception("The encryption library could not start");
}

// The encoded-length macro counts the terminating zero the library writes, so the string is cut
// back to the characters actually written.
std::string ToBase64(const std::string& bin) {
  const int variant = sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
  std::string out(sodium_base64_ENCODED_LEN(bin.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bin.data()),
                    bin.size(), variant);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// The bytes of `text`, which must decode to exactly `size` bytes.
std::string FromBase64(std::string_view text, size_t size) {
  std::string out(size, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // Fails as damaged when the text is not valid base64, decodes to another length, or has
  // characters left after what was decoded; a salt one byte short, for example, stops here.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0 ||
      len != size || end != text.data() + text.size())
    Damaged();
  return out;
}

// The same fields always give the same text, which is what lets unwrapping reproduce the
// associated data exactly. Memory is written in whole KiB.
std::string EnvelopeHeader(const TKeyEnvelope& e) {
  return std::string(kEnvelopeTag) + "v=" + std::to_string(kEnvelopeVersion) +
         ",s=" + (e.PagesSealed ? "1" : "0") + ",t=" + std::to_string(e.Limits.Ops) +
         ",m=" + std::to_string(e.Limits.MemBytes / 1024) + "$" + ToBase64(e.Salt);
}

// The check of an envelope's text (everything before its check).
std::string EnvelopeCheck(std::string_view body) {
  // An unkeyed 16-byte generic hash, so it can be recomputed and compared without the password.
  EnsureSodium();
  std::string out(kCheckBytes, '\0');
  crypto_generichash(reinterpret_cast<unsigned char*>(out.data()), out.size(),
                     reinterpret_cast<const unsigned char*>(body.data()), body.size(), nullptr, 0);
  return out;
}

// Reads "<name>=<number>" at the front of `s` and the separator after it.
unsigned long long TakeNumber(std::string_view& s, std::string_view name, char sep) {
  // With `s` = "v=1,s=0,..." and name "v", this returns 1 and leaves "s=0,...". A missing name, no
  // digits, an overflowing number, or a number not followed by `sep` all fail as damaged.
  if (!s.starts_with(name) || s.size() <= name.size() || s[name.size()] != '=') Damaged();
  s.remove_prefix(name.size() + 1);
  unsigned long long v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p == s.data() || p == s.data() + s.size() || *p != sep) Damaged();
  s.remove_prefix(size_t(p - s.data()) + 1);
  return v;
}

// The wrapping key of `password` under `e`'s salt and limits, in locked
// memory (a TDataKey is the same size).
TDataKey DeriveWrappingKey(std::string_view password, const TKeyEnvelope& e) {
  // The random key only provides locked memory of the right size; crypto_pwhash overwrites all of
  // it.
  TDataKey k = TDataKey::Random();
  if (crypto_pwhash(const_cast<unsigned char*>(k.Bytes()), TDataKey::kBytes, password.data(),
                    password.size(), reinterpret_cast<const unsigned char*>(e.Salt.data()),
                    e.Limits.Ops, e.Limits.MemBytes, crypto_pwhash_ALG_ARGON2ID13) != 0)
    throw Exception("Not enough memory to open the journal's key");
  return k;
}

std::string PageAssociatedData(int32_t day) {
  std::string ad(kPageHead, sizeof kPageHead);
  // The day follows the page head as four little-endian bytes. A negative day keeps its
  // two's-complement bits: -1 gives four 0xFF bytes.
  const uint32_t d = static_cast<uint32_t>(day);
  for (int i = 0; i < 4; ++i) ad += char((d >> (8 * i)) & 0xFF);
  return ad;
}

}  // namespace

TKdfLimits InteractiveKdfLimits() {
  return {crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE};
}

TDataKey::TDataKey() {
  // The library must be started before sodium_malloc is used.
  EnsureSodium();
  bytes_ = static_cast<unsigned char*>(sodium_malloc(kBytes));
  if (!bytes_) throw Exception("Not enough memory for the journal's key");
}

TDataKey TDataKey::Random() {
  TDataKey k;
  randombytes_buf(k.bytes_, kBytes);
  return k;
}

// The moved-from key is left null, so its destructor frees nothing.
TDataKey::TDataKey(TDataKey&& other) noexcept : bytes_(std::exchange(other.bytes_, nullptr)) {}

TDataKey& TDataKey::operator=(TDataKey&& other) noexcept {
  // Without this test, a self-move would free the memory it then keeps.
  if (this != &other) {
    if (bytes_) sodium_free(bytes_);
    bytes_ = std::exchange(other.bytes_, nullptr);
  }
  return *this;
}

TDataKey::~TDataKey() {
  // sodium_free wipes the memory before giving it back.
  if (bytes_) sodium_free(bytes_);
}

TDataKey TDataKey::Copy() const {
  assert(bytes_);
  TDataKey k;
  std::memcpy(k.bytes_, bytes_, kBytes);
  return k;
}

bool IsKeyEnvelope(std::string_view stored) { return stored.starts_with(kEnvelopeTag); }

// Reads the header fields in the fixed order v, s, t, m, then splits the rest on '$'.
TKeyEnvelope ParseKeyEnvelope(std::string_view s) {
  if (!IsKeyEnvelope(s)) Damaged();
  s.remove_prefix(kEnvelopeTag.size());
  TKeyEnvelope e;
  if (TakeNumber(s, "v", ',') != kEnvelopeVersion) Damaged();
  const unsigned long long sealed = TakeNumber(s, "s", ',');
  if (sealed > 1) Damaged();
  e.PagesSealed = sealed == 1;
  e.Limits.Ops = TakeNumber(s, "t", ',');
  const unsigned long long kib = TakeNumber(s, "m", '$');
  // kib is bounded before it is multiplied, so kib * 1024 cannot overflow. The upper bound keeps a
  // header from asking for more than 4 GiB, and the lower bound keeps it from going under the
  // library's minimum.
  if (e.Limits.Ops < crypto_pwhash_OPSLIMIT_MIN || e.Limits.Ops > crypto_pwhash_OPSLIMIT_MAX ||
      kib > kMaxMemBytes / 1024 || kib * 1024 < crypto_pwhash_MEMLIMIT_MIN)
    Damaged();
  e.Limits.MemBytes = size_t(kib) * 1024;
  std::vector<std::string_view> parts;
  // Three parts are the salt, nonce and wrapped key of an older record; four parts add the check.
  for (size_t at = 0;;) {
    const size_t next = s.find('$', at);
    parts.push_back(s.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (next == std::string_view::npos) break;
    at = next + 1;
  }
  if (parts.size() != 3 && parts.size() != 4) Damaged();
  e.Salt = FromBase64(parts[0], kSaltBytes);
  e.Nonce = FromBase64(parts[1], kNonceBytes);
  e.Wrapped = FromBase64(parts[2], kWrappedBytes);
  // Decoded only to test its form and size; the value is discarded.
  if (parts.size() == 4) FromBase64(parts[3], kCheckBytes);
  return e;
}

std::string FormatKeyEnvelope(const TKeyEnvelope& e) {
  assert(e.Salt.size() == kSaltBytes && e.Nonce.size() == kNonceBytes &&
         e.Wrapped.size() == kWrappedBytes);
  // The check is the hash of exactly this body text: header, nonce and wrapped key.
  const std::string body = EnvelopeHeader(e) + "$" + ToBase64(e.Nonce) + "$" + ToBase64(e.Wrapped);
  return body + "$" + ToBase64(EnvelopeCheck(body));
}

bool KeyEnvelopeIntact(std::string_view stored) {
  // The last '$' separates the check from the body it hashes. A current record holds six '$' (two
  // in the tag, then after m, salt, nonce and wrapped key); an older one holds five and ends at
  // the wrapped key.
  const size_t at = stored.rfind('$');
  if (!IsKeyEnvelope(stored) || at == std::string_view::npos) return false;
  // An older record without a check: its form is all that can be checked.
  if (std::count(stored.begin(), stored.end(), '$') == 5) return true;
  return ToBase64(EnvelopeCheck(stored.substr(0, at))) == stored.substr(at + 1);
}

TKeyEnvelope WrapDataKey(const TDataKey& key, std::string_view password, TKdfLimits limits,
                         bool pagesSealed) {
  EnsureSodium();
  TKeyEnvelope e;
  e.PagesSealed = pagesSealed;
  // Stored in whole KiB.
  e.Limits = {limits.Ops, limits.MemBytes / 1024 * 1024};
  e.Salt.resize(kSaltBytes);
  randombytes_buf(e.Salt.data(), e.Salt.size());
  e.Nonce.resize(kNonceBytes);
  randombytes_buf(e.Nonce.data(), e.Nonce.size());
  // Derived after the limits are rounded, because unwrapping derives from the stored KiB. For
  // example, 1,000,000 bytes becomes 976 KiB, and both sides then use 999,424 bytes.
  const TDataKey wrapping = DeriveWrappingKey(password, e);
  // The header includes the salt, so it can only be built once the salt has been drawn.
  const std::string ad = EnvelopeHeader(e);
  e.Wrapped.resize(kWrappedBytes);
  // The output is the key followed by its tag, kWrappedBytes long.
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      reinterpret_cast<unsigned char*>(e.Wrapped.data()), nullptr, key.Bytes(), TDataKey::kBytes,
      reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), nullptr,
      reinterpret_cast<const unsigned char*>(e.Nonce.data()), wrapping.Bytes());
  return e;
}

std::optional<TDataKey> UnwrapDataKey(const TKeyEnvelope& e, std::string_view password) {
  EnsureSodium();
  // Wrong sizes fail as damaged before the costly derivation runs.
  if (e.Salt.size() != kSaltBytes || e.Nonce.size() != kNonceBytes || e.Wrapped.size() != kWrappedBytes)
    Damaged();
  const TDataKey wrapping = DeriveWrappingKey(password, e);
  const std::string ad = EnvelopeHeader(e);
  // Random only to get locked memory. A successful decrypt overwrites all 32 bytes; on failure the
  // key is freed and wiped when it goes out of scope.
  TDataKey key = TDataKey::Random();
  // A wrong password and an altered header fail here alike and give nothing rather than an
  // exception.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          const_cast<unsigned char*>(key.Bytes()), nullptr, nullptr,
          reinterpret_cast<const unsigned char*>(e.Wrapped.data()), e.Wrapped.size(),
          reinterpret_cast<const unsigned char*>(ad.data()), ad.size(),
          reinterpret_cast<const unsigned char*>(e.Nonce.data()), wrapping.Bytes()) != 0)
    return std::nullopt;
  return key;
}

// A zero first byte marks the sealed form; an empty text counts as not sealed.
bool IsSealedPage(std::string_view stored) { return !stored.empty() && stored[0] == '\0'; }

// For example, 100 bytes of text take 4 + 24 + 100 + 16 = 144 bytes.
size_t SealedPageSize(size_t textBytes) { return sizeof kPageHead + kNonceBytes + textBytes + kTagBytes; }

std::string SealPage(const TDataKey& key, int32_t day, std::string_view text) {
  EnsureSodium();
  const std::string ad = PageAssociatedData(day);
  std::string out(SealedPageSize(text.size()), '\0');
  std::memcpy(out.data(), kPageHead, sizeof kPageHead);
  // The nonce is drawn straight into its place in the output, and the ciphertext with its tag
  // follows it.
  auto* nonce = reinterpret_cast<unsigned char*>(out.data() + sizeof kPageHead);
  randombytes_buf(nonce, kNonceBytes);
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      nonce + kNonceBytes, &len, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
      reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), nullptr, nonce, key.Bytes());
  assert(len == text.size() + kTagBytes);
  return out;
}

std::string OpenSealedPage(const TDataKey& key, int32_t day, std::string_view stored) {
  EnsureSodium();
  // The record must hold at least the head, nonce and tag (44 bytes) and start with the exact
  // head. Otherwise it is refused with the same message as a failed decrypt.
  if (stored.size() < sizeof kPageHead + kNonceBytes + kTagBytes ||
      std::memcmp(stored.data(), kPageHead, sizeof kPageHead) != 0)
    throw Exception(std::string(kPageUnreadable));
  const std::string ad = PageAssociatedData(day);
  const auto* nonce = reinterpret_cast<const unsigned char*>(stored.data() + sizeof kPageHead);
  // The ciphertext length includes the tag, so the text is 16 bytes shorter: a 144-byte record
  // gives 116 cipher bytes and 100 text bytes.
  const size_t cipherLen = stored.size() - sizeof kPageHead - kNonceBytes;
  std::string text(cipherLen - kTagBytes, '\0');
  unsigned long long len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(text.data()), &len, nullptr, nonce + kNonceBytes,
          cipherLen, reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), nonce,
          key.Bytes()) != 0) {
    // Nothing of a failed open reaches the caller.
    sodium_memzero(text.data(), text.size());
    throw Exception(std::string(kPageUnreadable));
  }
  assert(len == text.size());
  return text;
}

}  // namespace jr
