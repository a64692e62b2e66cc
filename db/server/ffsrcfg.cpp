/*
 * Holds the engine's configuration in memory and checks it as it is added. Aliases sit in a map
 * keyed by the upper-cased name. Users sit in a vector searched one by one without regard to case.
 * Key procedures are owned entries matched by the table's full path plus the index number.
 * Passwords are hashed and checked with libsodium, which is started once on first use.
 * TffRecentLogins remembers, for a short time, keyed hashes of log-ins that passed, so repeated
 * log-ins can skip the slow check. AddUser and AddKeyProc take the padlock themselves, but
 * AddAlias leaves locking the alias list to its caller.
 */
#include "db/server/ffsrcfg.h"

#include <sodium.h>

#include "db/server/ffsrobj.h"
#include "db/storage/ffsrbase.h"
#include "platform/rtl/clock.h"
#include "platform/rtl/codepage.h"
#include "platform/rtl/files.h"

// ---- Aliases -------------------------------------------------------------------------

bool ffHasControlChar(std::string_view text) noexcept {
  // Only bytes below 32 and 127 count, so bytes of 128 and up in multibyte text pass. For example,
  // "a\tb" holds a tab (9) and gives true.
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) return true;
  }
  return false;
}

// Upper-casing makes "Data" and "data" the same map key.
std::string TffAliasList::Key(std::string_view name) { return AnsiUpperCase(name); }

bool TffAliasList::Insert(TffAliasItem item) {
  std::string k = Key(item.Name);
  // emplace never replaces an entry, so the name as first given is kept, and .second is false on a
  // duplicate.
  return items_.emplace(std::move(k), std::move(item)).second;
}

bool TffAliasList::Exists(std::string_view name) const { return items_.count(Key(name)) != 0; }

const TffAliasItem* TffAliasList::Find(std::string_view name) const {
  auto it = items_.find(Key(name));
  // The pointer is into the map node, so it stays valid until that alias is erased or the list is
  // emptied.
  return it == items_.end() ? nullptr : &it->second;
}

bool TffAliasList::CheckDisk(std::string_view name) const {
  const TffAliasItem* a = Find(name);
  // An absent alias gives false.
  return a && a->CheckDisk;
}

bool TffAliasList::Delete(std::string_view name) { return items_.erase(Key(name)) != 0; }

std::string TffAliasList::Path(std::string_view name) const {
  const TffAliasItem* a = Find(name);
  return a ? a->Path : std::string();
}

std::vector<TffAliasItem> TffAliasList::Items() const {
  std::vector<TffAliasItem> out;
  out.reserve(items_.size());
  // Copies are returned, so the result stays usable after the caller drops the read lock;
  // WriteAliases relies on this.
  for (auto& [k, v] : items_) out.push_back(v);
  return out;
}

// ---- Passwords -----------------------------------------------------------------------

namespace {
void InitSodium() {
  // The static runs sodium_init once, even across threads. A failed start is remembered, so every
  // later call throws.
  static const bool ok = sodium_init() >= 0;
  if (!ok) throw EOutOfMemory("The password library cannot start.");
}
}  // namespace

std::string ffHashPassword(std::string_view password) {
  InitSodium();
  // The buffer is sized for libsodium's hash string, which ends with a zero byte; h copies up to
  // that byte, and then the buffer is wiped.
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    throw EOutOfMemory("Out of memory while hashing a password.");
  }
  std::string h(out);
  sodium_memzero(out, sizeof out);
  return h;
}

bool ffVerifyPassword(const std::string& hash, std::string_view password) {
  // An empty hash is refused before libsodium is called, so an account with no password accepts no
  // password at all.
  if (hash.empty()) return false;
  InitSodium();
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

TffRecentLogins::TffRecentLogins() {
  InitSodium();
  // A fresh random key each run means a MAC can only be recomputed inside this process.
  randombytes_buf(key_.data(), key_.size());
}

TffRecentLogins::~TffRecentLogins() { sodium_memzero(key_.data(), key_.size()); }

std::string TffRecentLogins::Mac(const std::string& storedHash, std::string_view password) const {
  crypto_generichash_state st;
  // The keyed BLAKE2b output of crypto_generichash_BYTES becomes the binary map key.
  crypto_generichash_init(&st, key_.data(), key_.size(), crypto_generichash_BYTES);
  // The stored hash ends with no zero byte of its own: the one added keeps
  // the two parts apart.
  crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(storedHash.c_str()), storedHash.size() + 1);
  crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(password.data()), password.size());
  std::string mac(crypto_generichash_BYTES, '\0');
  crypto_generichash_final(&st, reinterpret_cast<unsigned char*>(mac.data()), mac.size());
  return mac;
}

bool TffRecentLogins::Passed(const std::string& storedHash, std::string_view password) {
  if (storedHash.empty()) return false;
  // The MAC is computed before the lock is taken, so the mutex covers only the map.
  const std::string mac = Mac(storedHash, password);
  const Int64 now = MonotonicMs();
  std::lock_guard lock(mutex_);
  // Old entries are pruned on each check. An entry noted at 1000 ms and checked at 31000 ms has
  // age 30000, which is at least kKeepMs, so it is erased and the slow check must run. The
  // monotonic clock keeps wall-clock changes out of this.
  std::erase_if(passed_, [&](const auto& e) { return now - e.second >= kKeepMs; });
  return passed_.count(mac) != 0;
}

void TffRecentLogins::Note(const std::string& storedHash, std::string_view password) {
  if (storedHash.empty()) return;
  const std::string mac = Mac(storedHash, password);
  const Int64 now = MonotonicMs();
  std::lock_guard lock(mutex_);
  // Noting the same pair again restarts its time. Note never prunes; only Passed does.
  passed_[mac] = now;
}

// ---- Users ---------------------------------------------------------------------------

Integer TffUserList::IndexOf(std::string_view userID) const {
  for (size_t i = 0; i < items_.size(); ++i) {
    // The scan is linear and compares without regard to case; the first match wins.
    if (AnsiSameText(items_[i].UserID, userID)) return Integer(i);
  }
  return -1;
}

bool TffUserList::Exists(std::string_view userID) const { return IndexOf(userID) >= 0; }

bool TffUserList::Delete(std::string_view userID) {
  const Integer i = IndexOf(userID);
  if (i < 0) return false;
  // Erasing shifts every later user down one place, so indices taken before a Delete no longer
  // hold.
  items_.erase(items_.begin() + i);
  return true;
}

bool TffUserList::Insert(TffUserItem item) {
  // The duplicate test ignores case, so "Bob" is refused while "BOB" exists.
  if (Exists(item.UserID)) return false;
  items_.push_back(std::move(item));
  return true;
}

const TffUserItem* TffUserList::Find(std::string_view userID) const {
  const Integer i = IndexOf(userID);
  // The pointer is into the vector, so an Insert that grows it or any Delete makes the pointer
  // invalid.
  return i < 0 ? nullptr : &items_[size_t(i)];
}

TffUserItem* TffUserList::Find(std::string_view userID) {
  const Integer i = IndexOf(userID);
  return i < 0 ? nullptr : &items_[size_t(i)];
}

// ---- Key procedures -------------------------------------------------------------------

TffKeyProcItem::TffKeyProcItem(std::string folder, std::string table, Integer index, std::string dll,
                               std::string buildKey, std::string compareKey)
    : Folder(std::move(folder)),
      Table(std::move(table)),
      DLL(std::move(dll)),
      BuildKeyName(std::move(buildKey)),
      CompareKeyName(std::move(compareKey)),
      Index(index) {}

std::string TffKeyProcItem::MakeKey(std::string_view folder, std::string_view table, Integer index) {
  // The table name gets its extension forced to .FF2. Folder "data", table "Cust.tbl", index 2
  // gives the expanded full path of data, a delimiter, "Cust.FF2", then "|2". Because of this, two
  // spellings of one table compare equal.
  std::string path = IncludeTrailingPathDelimiter(NormalizePathDelims(folder)) + std::string(table);
  path = ChangeFileExt(path, ".FF2");
  return ExpandUNCPath(path) + "|" + std::to_string(index);
}

std::string TffKeyProcItem::Key() const { return MakeKey(Folder, Table, Index); }

bool TffKeyProcItem::Load() {
  // Unloading first frees any earlier library before the handle is reused.
  Unload();
  lib_ = LoadLibrary(DLL);
  if (lib_) {
    BuildKey = GetProcAddress(lib_, BuildKeyName);
    CompareKey = GetProcAddress(lib_, CompareKeyName);
  }
  // A missing library or either missing routine unloads everything, so the three members are
  // either all set or all null.
  if (!lib_ || !BuildKey || !CompareKey) {
    Unload();
    return false;
  }
  return true;
}

void TffKeyProcItem::Unload() {
  if (lib_) FreeLibrary(lib_);
  lib_ = nullptr;
  BuildKey = nullptr;
  CompareKey = nullptr;
}

bool TffKeyProcList::Insert(std::unique_ptr<TffKeyProcItem> item) {
  // Duplicates are found by MakeKey, not by the raw fields. A refused item is destroyed when the
  // parameter goes out of scope, which unloads it.
  if (IndexOf(item->Folder, item->Table, item->Index) >= 0) return false;
  items_.push_back(std::move(item));
  return true;
}

Integer TffKeyProcList::IndexOf(std::string_view folder, std::string_view table, Integer index) const {
  const std::string key = TffKeyProcItem::MakeKey(folder, table, index);
  for (size_t i = 0; i < items_.size(); ++i) {
    // Key() is rebuilt for each entry on each lookup, so every lookup expands every path again.
    if (items_[i]->Key() == key) return Integer(i);
  }
  return -1;
}

bool TffKeyProcList::Delete(std::string_view folder, std::string_view table, Integer index) {
  const Integer i = IndexOf(folder, table, index);
  if (i < 0) return false;
  // Erasing the unique_ptr runs the item's destructor, which frees its library.
  items_.erase(items_.begin() + i);
  return true;
}

// ---- Configuration ---------------------------------------------------------------------

void TffServerConfiguration::AddAlias(std::string_view name, std::string_view path, bool checkDisk,
                                      const TFolderId& pin) {
  // The name must be 1 to 31 characters. This method takes no lock: callers such as ReadAliases
  // hold the alias list's write lock around it.
  if (name.empty() || name.size() > 31) ffRaiseResult(ffrcInvalidParam);
  // The path is normalized and expanded before the length test, and is stored in that expanded
  // form.
  std::string full = ExpandUNCPath(NormalizePathDelims(path));
  // A longer path would have to be cut, and a cut path can name another folder.
  if (full.size() > 219) ffRaiseResult(ffrcInvalidParam);
  if (!aliases_.Insert({std::string(name), std::move(full), checkDisk, pin})) ffRaiseResult(ffrcNameNotUnique);
}

void TffServerConfiguration::AddUser(std::string_view userID, std::string_view lastName, std::string_view firstName,
                                     std::string passwordHash, Byte rights) {
  // A user ID names who logs in: refused when too long, never cut to
  // another user's. The other names only describe the user.
  if (userID.size() > 31) ffRaiseResult(ffrcInvalidParam);
  // The padlock is recursive, so a caller that already holds it can add users.
  std::lock_guard g(padlock_);
  // Only the descriptive names are cut to 31 characters.
  if (!users_.Insert({std::string(userID), std::string(lastName.substr(0, 31)),
                      std::string(firstName.substr(0, 31)), std::move(passwordHash), rights})) {
    ffRaiseResult(ffrcNameNotUnique);
  }
}

void TffServerConfiguration::AddKeyProc(std::string_view folder, std::string_view table, Integer index,
                                        std::string_view dll, std::string_view buildKey, std::string_view compareKey) {
  // Duplicate entries, matched by full table path and index, raise ffrcNameNotUnique.
  std::lock_guard g(padlock_);
  if (!keyProcs_.Insert(std::make_unique<TffKeyProcItem>(std::string(folder), std::string(table), index,
                                                         std::string(dll), std::string(buildKey),
                                                         std::string(compareKey)))) {
    ffRaiseResult(ffrcNameNotUnique);
  }
}
