#include "app/jrpasswordcheck.h"

#include <sodium.h>

#include "framework/ststrs.h"
#include "platform/rtl/codepage.h"
#include "platform/rtl/sysutils.h"

namespace jr {

namespace {

void EnsurePasswordLibrary() {
  if (sodium_init() < 0) throw Exception("The password library could not start");
}

// A password as compared before letters beyond a to z had a case (ä, é, ø
// were kept as typed). A record made then opens with this form, once: it is
// wrapped again under NormalPassword at that check.
std::string EarlierNormalPassword(std::string_view typed) { return UpperCase(typed); }

// A normalised password, wiped when it goes.
struct TWipedPassword {
  explicit TWipedPassword(std::string normal) : text(std::move(normal)) {}
  TWipedPassword(const TWipedPassword&) = delete;
  TWipedPassword& operator=(const TWipedPassword&) = delete;
  ~TWipedPassword() { sodium_memzero(text.data(), text.size()); }
  std::string text;
};

}  // namespace

// Windows-1252 case rules, so that an accented letter opens in either case
// too: a typing tool that gives a spare key a capital letter for the moment
// has it read as the small one (a key holding one letter types its small
// form without Shift), and a layout without the letter's key offers no other
// way to type it.
std::string NormalPassword(std::string_view typed) { return AnsiUpperCase(typed); }

std::string HashPassword(std::string_view typed) {
  EnsurePasswordLibrary();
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
  const TWipedPassword pw(NormalPassword(typed));
  const TDataKey key = TDataKey::Random();
  // Not marked as covering every page: a table that holds pages without a
  // password has them sealed by the Unlock below.
  const TKeyEnvelope envelope = WrapDataKey(key, pw.text, limits_, false);
  store_.Replace(FormatKeyEnvelope(envelope));
  Unlock(key, envelope, pw.text);
  return true;
}

bool TJournalPassword::Check(std::string_view typed) { return Open(typed).has_value(); }

void TJournalPassword::RaiseDamaged() const {
  const std::string where = store_.Where();
  throw EKeyRecordDamaged("The journal's key record" + (where.empty() ? "" : " in \"" + where + "\"") +
                          " is damaged, so no password can open the journal. Restore the journal "
                          "from a backup.");
}

std::optional<TDataKey> TJournalPassword::Open(std::string_view typed) {
  const std::optional<std::string> stored = store_.Stored();
  if (!stored || typed.empty()) return std::nullopt;
  const TWipedPassword pw(NormalPassword(typed));
  // Tried only after the password's own form fails, and only when it
  // differs (the password has small letters beyond a to z).
  const TWipedPassword earlier(EarlierNormalPassword(typed));
  const bool twoForms = earlier.text != pw.text;
  if (IsKeyEnvelope(*stored)) {
    // A changed record would fail to unwrap as a wrong password does; it is
    // told apart first, so the user is not sent after a password that was
    // never wrong.
    if (!KeyEnvelopeIntact(*stored)) RaiseDamaged();
    std::optional<TKeyEnvelope> envelope;
    try {
      envelope = ParseKeyEnvelope(*stored);
    } catch (const EKeyRecordDamaged&) {
      RaiseDamaged();  // the same fault, said with the record's place
    }
    std::optional<TDataKey> key = UnwrapDataKey(*envelope, pw.text);
    if (!key && twoForms) {
      key = UnwrapDataKey(*envelope, earlier.text);
      // Wrapped again under the password's own form, so that it opens in
      // any case from now on. An envelope of unsealed pages is wrapped
      // again by Unlock once they are sealed.
      if (key && envelope->PagesSealed)
        store_.Replace(FormatKeyEnvelope(WrapDataKey(*key, pw.text, limits_, true)));
    }
    if (key) Unlock(*key, *envelope, pw.text);
    return key;
  }
  // Neither an envelope nor a hash, and longer than any password the older
  // tables could scramble: a record whose envelope mark was changed.
  if (!IsPasswordHash(*stored) && stored->size() > kLongestLegacyPassword) RaiseDamaged();
  auto matches = [&](const std::string& text) {
    if (IsPasswordHash(*stored)) {
      EnsurePasswordLibrary();
      const std::string hash = *stored;  // must be NUL-terminated for the library
      return crypto_pwhash_str_verify(hash.c_str(), text.data(), text.size()) == 0;
    }
    // A table from before hashing: the scrambled text. Compare in constant
    // time.
    std::string plain = ScrambleShortString(*stored, legacyKey_);
    const bool same = plain.size() == text.size() &&
                      sodium_memcmp(plain.data(), text.data(), text.size()) == 0;
    sodium_memzero(plain.data(), plain.size());
    return same;
  };
  // The envelope made below wraps the password's own form either way.
  if (!matches(pw.text) && !(twoForms && matches(earlier.text))) return std::nullopt;
  // A table from before sealed pages. Its data key is stored before any
  // page is sealed with it: a conversion cut short then resumes with the
  // same key at the next open, and no sealed page is ever without its key.
  TDataKey key = TDataKey::Random();
  const TKeyEnvelope envelope = WrapDataKey(key, pw.text, limits_, false);
  store_.Replace(FormatKeyEnvelope(envelope));
  Unlock(key, envelope, pw.text);
  return key;
}

void TJournalPassword::Unlock(const TDataKey& key, const TKeyEnvelope& envelope,
                              const std::string& password) {
  store_.Unlock(key, !envelope.PagesSealed);
  // Marked only once every page is sealed: from then on an unsealed page is
  // refused instead of shown.
  if (!envelope.PagesSealed) store_.Replace(FormatKeyEnvelope(WrapDataKey(key, password, limits_, true)));
}

TJournalPassword::TChange TJournalPassword::Change(std::string_view oldTyped,
                                                   std::string_view newTyped) {
  const std::optional<TDataKey> key = Open(oldTyped);
  if (!key) return TChange::WrongOld;
  if (newTyped.empty()) return TChange::EmptyNew;
  const TWipedPassword pw(NormalPassword(newTyped));
  // The same data key under the new password: no page changes, and the one
  // record is replaced in one transaction, so a change cut short leaves the
  // old password or the new one (rule 1).
  store_.Replace(FormatKeyEnvelope(WrapDataKey(*key, pw.text, limits_, true)));
  return TChange::Changed;
}

}  // namespace jr
