#include "app/jrpasswordcheck.h"

#include <sodium.h>

#include "framework/ststrs.h"
#include "platform/rtl/sysutils.h"

namespace jr {

namespace {

void EnsureSodium() {
  if (sodium_init() < 0) throw Exception("The password library could not start");
}

}  // namespace

std::string NormalPassword(std::string_view typed) { return UpperCase(typed); }

std::string HashPassword(std::string_view typed) {
  EnsureSodium();
  const std::string pw = NormalPassword(typed);
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, pw.data(), pw.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    throw Exception("Not enough memory to protect the password");
  return std::string(out);
}

bool IsPasswordHash(std::string_view stored) { return stored.starts_with("$argon2id$"); }

bool TJournalPassword::IsSet() { return store_.Stored().has_value(); }

bool TJournalPassword::Set(std::string_view typed) {
  if (typed.empty()) return false;
  store_.Replace(HashPassword(typed));
  return true;
}

bool TJournalPassword::Check(std::string_view typed) {
  const std::optional<std::string> stored = store_.Stored();
  if (!stored || typed.empty()) return false;
  const std::string pw = NormalPassword(typed);
  if (IsPasswordHash(*stored)) {
    EnsureSodium();
    const std::string hash = *stored;  // must be NUL-terminated for the library
    return crypto_pwhash_str_verify(hash.c_str(), pw.data(), pw.size()) == 0;
  }
  // A table from before hashing: the scrambled text. Compare in constant time
  // and migrate at once so the reversible form leaves the table.
  const std::string plain = ScrambleShortString(*stored, legacyKey_);
  if (plain.size() != pw.size() || sodium_memcmp(plain.data(), pw.data(), pw.size()) != 0)
    return false;
  store_.Replace(HashPassword(typed));
  return true;
}

TJournalPassword::TChange TJournalPassword::Change(std::string_view oldTyped,
                                                   std::string_view newTyped) {
  if (!Check(oldTyped)) return TChange::WrongOld;
  if (newTyped.empty()) return TChange::EmptyNew;
  store_.Replace(HashPassword(newTyped));
  return TChange::Changed;
}

}  // namespace jr
