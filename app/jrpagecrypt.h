// Page encryption: the journal's pages are sealed with a random data key,
// and the data key is kept in the password table wrapped by a key derived
// from the password. Anyone holding the table files without the password
// reads page dates and formatting, never page text.
//
// Design notes:
//  1. The data key never changes for a journal; a password change re-wraps
//     it (one record replaced in one transaction), so no page is rewritten
//     and a change cut short leaves the old wrapping or the new one.
//  2. The wrapping key comes from Argon2id over the upper-cased password and
//     a random salt; the limits it ran with are stored beside the salt and
//     bound, with everything else of the envelope's header, into the
//     wrapping's associated data, so an altered header fails to unwrap
//     instead of weakening the derivation.
//  3. Each page is sealed with a fresh random nonce (XChaCha20-Poly1305);
//     the page's date is associated data, so a sealed text moved to another
//     date (or record of another date) fails to open instead of showing.
//  4. A sealed page starts with a zero byte. Pages of older tables are
//     scrambled with the page key, which never produces a zero byte, so the
//     two forms tell themselves apart and a half-converted table reads.
//  5. The envelope records whether every page of the journal is sealed.
//     While it says not, the owner of the tables seals the remaining pages
//     (each in its own transaction) at the next open; once it says so, a
//     page that is not sealed is refused rather than shown.
//
// Failures: a wrong password gives no key (std::nullopt); a damaged or
// altered envelope or page raises Exception with a message for the user;
// the library failing to start or to find memory raises Exception.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/rtl/sysutils.h"

namespace jr {

// Argon2id limits of a key derivation.
struct TKdfLimits {
  unsigned long long Ops = 0;
  size_t MemBytes = 0;
};

// The limits new envelopes are made with: the library's interactive level
// (opening a journal stays well under a second).
TKdfLimits InteractiveKdfLimits();

// The 32-byte data key in locked memory (kept out of swap, guarded on both
// sides), wiped when freed. Move-only; a moved-from key holds nothing.
class TDataKey {
 public:
  static constexpr size_t kBytes = 32;
  // A fresh random key.
  static TDataKey Random();
  TDataKey(TDataKey&& other) noexcept;
  TDataKey& operator=(TDataKey&& other) noexcept;
  TDataKey(const TDataKey&) = delete;
  TDataKey& operator=(const TDataKey&) = delete;
  ~TDataKey();

  // A second key of the same bytes, in its own locked memory.
  TDataKey Copy() const;
  // REQUIRES: the key was not moved from.
  const unsigned char* Bytes() const noexcept { return bytes_; }

 private:
  TDataKey();  // allocates, uninitialised
  unsigned char* bytes_ = nullptr;  // kBytes of sodium-allocated memory, or null once moved from
};

// The wrapped data key as the password table stores it.
// Invariant: Salt, Nonce and Wrapped have the library's sizes for Argon2id
// salts, XChaCha20-Poly1305 nonces and a sealed kBytes key.
struct TKeyEnvelope {
  bool PagesSealed = false;  // every page of the journal is sealed (note 5)
  TKdfLimits Limits;
  std::string Salt;
  std::string Nonce;
  std::string Wrapped;
};

// A key record (the password record's value) that was changed or cut: no
// password can be checked against it.
class EKeyRecordDamaged : public Exception {
 public:
  using Exception::Exception;
};

// True when `stored` (the password record's value) is an envelope.
bool IsKeyEnvelope(std::string_view stored);
// True when the envelope `stored` reads back exactly as it was written (its
// check matches); an envelope written before records carried a check is
// taken as it stands.
bool KeyEnvelopeIntact(std::string_view stored);
// The envelope of a stored value. Raises EKeyRecordDamaged when it is not
// well formed (its check is not compared: KeyEnvelopeIntact).
TKeyEnvelope ParseKeyEnvelope(std::string_view stored);
// The stored value of an envelope (printable text).
std::string FormatKeyEnvelope(const TKeyEnvelope& envelope);

// `key` wrapped for `password` (as compared: upper-cased) with a fresh salt
// and nonce. Raises Exception when the library has not the memory.
TKeyEnvelope WrapDataKey(const TDataKey& key, std::string_view password, TKdfLimits limits,
                         bool pagesSealed);
// The data key of `envelope`, or nothing when `password` is not the one it
// was wrapped for (or the envelope was altered: the two cannot be told apart).
std::optional<TDataKey> UnwrapDataKey(const TKeyEnvelope& envelope, std::string_view password);

// True when a stored page text is sealed (note 4).
bool IsSealedPage(std::string_view stored);
// The size of `textBytes` bytes of page text as SealPage stores them.
size_t SealedPageSize(size_t textBytes);
// `text` sealed for the page of `day` (a day number).
std::string SealPage(const TDataKey& key, int32_t day, std::string_view text);
// The text of a sealed page of `day`. Raises Exception when the stored text
// was altered, belongs to another date or was sealed with another key.
std::string OpenSealedPage(const TDataKey& key, int32_t day, std::string_view stored);

// The message of a page that cannot be read (altered, moved, or of another
// journal).
inline constexpr std::string_view kPageUnreadable =
    "This page cannot be read: its stored text was altered, moved from another date, or "
    "belongs to another journal";

}  // namespace jr
