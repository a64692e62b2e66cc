// The journal password: how it is checked, stored and changed.
//
// The password is not case-sensitive: it is upper-cased (Windows-1252 rules)
// before it is hashed or compared. What the password table keeps is a salted
// slow hash of it (Argon2id in the libsodium string form "$argon2id$..."),
// never the password nor a reversible form of it.
//
// Older tables hold the upper-cased password scrambled with the password key.
// Such a value is accepted once, at the first successful check, and replaced
// by the hash there and then.
//
// Rule 1: a stored password is only ever replaced through
// TPasswordStore::Replace, which removes the old record and appends the new
// one in one transaction; an emptied table (no password at all) would let
// anyone set a new one, so a failed replace must leave the old record.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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
};

// The text of a password as compared: upper-cased.
std::string NormalPassword(std::string_view typed);

// A fresh salted hash of the normalised password. Raises Exception when the
// hashing library cannot run (out of memory).
std::string HashPassword(std::string_view typed);

// True when `stored` is a hash of our own (as opposed to a legacy scrambled
// password).
bool IsPasswordHash(std::string_view stored);

class TJournalPassword {
 public:
  TJournalPassword(TPasswordStore& store, std::string legacyKey)
      : store_(store), legacyKey_(std::move(legacyKey)) {}

  // True when a password has been set.
  bool IsSet();
  // Sets the password at the first start (or by a change that was checked).
  // An empty password is refused (returns false, nothing stored).
  bool Set(std::string_view typed);
  // True when `typed` is the password. A legacy stored value that matches is
  // replaced by a hash before this returns.
  bool Check(std::string_view typed);

  enum class TChange { Changed, WrongOld, EmptyNew };
  // Replaces the password after checking the old one. An empty new password
  // changes nothing.
  TChange Change(std::string_view oldTyped, std::string_view newTyped);

 private:
  TPasswordStore& store_;
  std::string legacyKey_;
};

}  // namespace jr
