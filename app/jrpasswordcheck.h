// The journal password: how it is checked, stored and changed, and how it
// opens the key the pages are sealed with (app/jrpagecrypt.h).
//
// The password is not case-sensitive: it is upper-cased (Windows-1252 rules,
// accented letters too) before a key is derived from it. Records made while
// only a to z were upper-cased still open with the password as it was set;
// such a record is wrapped again under the whole upper-casing at that check. What the password table keeps is the
// journal's data key wrapped by a key derived from the password (a key
// envelope), never the password nor a reversible form of it; a password is
// right exactly when it unwraps the data key.
//
// Older tables hold a salted hash of the password (the libsodium string form
// "$argon2id$..."), or, older still, the upper-cased password scrambled with
// the password key, and their pages scrambled with the page key. At the first
// successful check of such a table a data key is made and stored first, then
// the pages are sealed one by one, then the envelope is marked as covering
// all pages; a check cut short anywhere opens with the password and finishes
// the work.
//
// Rule 1: a stored password is only ever replaced through
// TPasswordStore::Replace, which removes the old record and appends the new
// one in one transaction; an emptied table (no password at all) would let
// anyone set a new one, so a failed replace must leave the old record.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/jrpagecrypt.h"

namespace jr {

// Where the password lives (the password table). Implementations raise on a
// database failure; they never half-apply Replace (rule 1).
class TPasswordStore {
 public:
  virtual ~TPasswordStore() = default;
  // The stored text, or nothing when no password was ever set.
  virtual std::optional<std::string> Stored() = 0;
  // Makes `value` the only stored text, in one transaction (rule 1).
  virtual void Replace(const std::string& value) = 0;
  // Takes the data key a password opened, for the pages, until the tables
  // close. With `sealOlderPages`, seals every page still in the older
  // scrambled form before it returns, each in its own transaction, and reads
  // such pages until then. A store without pages has nothing to do.
  virtual void Unlock(const TDataKey& key, bool sealOlderPages) {
    (void)key;
    (void)sealOlderPages;
  }
  // Where the stored text lives, for messages (a file's path); empty when
  // it has no name worth showing.
  virtual std::string Where() const { return {}; }
};

// The longest password the older tables stored scrambled (the entry
// field's limit).
inline constexpr size_t kLongestLegacyPassword = 40;

// The text of a password as compared: upper-cased by Windows-1252 rules.
std::string NormalPassword(std::string_view typed);

// A fresh salted hash of the normalised password, the form tables kept
// before their pages were sealed. Raises Exception when the hashing library
// cannot run (out of memory).
std::string HashPassword(std::string_view typed);

// True when `stored` is such a hash (as opposed to a legacy scrambled
// password or a key envelope).
bool IsPasswordHash(std::string_view stored);

class TJournalPassword {
 public:
  // `limits`: the key derivation's limits for envelopes made from now on
  // (stored ones keep theirs).
  TJournalPassword(TPasswordStore& store, std::string legacyKey,
                   TKdfLimits limits = InteractiveKdfLimits())
      : store_(store), legacyKey_(std::move(legacyKey)), limits_(limits) {}

  // True when a password has been set.
  bool IsSet();
  // Sets the password at the first start, with a new data key handed to the
  // store. An empty password is refused (returns false, nothing stored).
  bool Set(std::string_view typed);
  // True when `typed` is the password; the data key is then handed to the
  // store (TPasswordStore::Unlock). A table of an older form is converted
  // before this returns. Raises EKeyRecordDamaged, naming the store's
  // place, when the stored record was changed or cut; Exception on a
  // database failure.
  bool Check(std::string_view typed);

  enum class TChange { Changed, WrongOld, EmptyNew };
  // Re-wraps the data key for the new password after checking the old one,
  // replacing the one record in one transaction. An empty new password
  // changes nothing.
  TChange Change(std::string_view oldTyped, std::string_view newTyped);

 private:
  // The data key `typed` opens, handed to the store and with every page
  // sealed; nothing for a wrong password.
  std::optional<TDataKey> Open(std::string_view typed);
  [[noreturn]] void RaiseDamaged() const;
  // Hands `key` to the store and, when `envelope` says some pages are not
  // sealed yet, has them sealed and then says so in the stored envelope.
  void Unlock(const TDataKey& key, const TKeyEnvelope& envelope, const std::string& password);

  TPasswordStore& store_;
  std::string legacyKey_;
  TKdfLimits limits_;
};

}  // namespace jr
