// The engine's configuration in memory: general settings, aliases, users
// and user-defined key procedures. Persistence is in ffsrcfgs (tables) and
// ffsrscrp (scripts).
#pragma once

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "db/base/ffllbase.h"
#include "platform/rtl/dynlib.h"
#include "platform/rtl/files.h"

// General settings; one per configuration.
struct TffGeneralInfo {
  std::string giServerName;  // at most 31 characters
  Integer giMaxRAM = 10;     // MB
  bool giSingleUser = true;
  bool giIPXSPX = false;
  bool giIPXSPXLFB = true;
  bool giTCPIP = false;
  bool giTCPIPLFB = true;
  Integer giTCPPort = 0;
  Integer giUDPPortSr = 0;
  Integer giUDPPortCl = 0;
  Integer giIPXSocketSr = 0;
  Integer giIPXSocketCl = 0;
  Integer giSPXSocket = 0;
  bool giIsSecure = false;
  bool giAutoUp = false;
  bool giAutoMini = false;
  bool giDebugLog = false;
  bool giAllowEncrypt = true;
  bool giReadOnly = false;
  Integer giLastMsgInterval = 30000;
  Integer giKAInterval = 5000;
  Integer giKARetries = 5;
  Integer giPriority = 2;  // -2 to 2
  Integer giTCPInterface = 0;
  bool giNoAutoSaveCfg = false;
  Integer giTempStoreSize = 20;  // MB
  bool giCollectEnabled = false;
  Integer giCollectFreq = 300000;  // ms
};

struct TffAliasItem {
  std::string Name;  // as first given; at most 31 characters
  std::string Path;  // full path; at most 219 characters
  bool CheckDisk = false;
  // The folder Path led to when the alias was added (ffsrafld): a database
  // is opened under the alias only while Path still leads there. Invalid
  // for an alias kept from before pins, or one whose folder did not exist.
  TFolderId Pin;
};

// True when `text` holds a control character (a byte below 32, or 127). An
// alias's name and folder, and a user's name, are refused with one: printed
// in a list or the log, a newline or an escape sequence would forge lines or
// rewrite the terminal.
bool ffHasControlChar(std::string_view text) noexcept;

// Aliases keyed by name without regard to case: "Data" and "DATA" are one
// alias. Callers bracket each use with the read or write lock.
class TffAliasList {
 public:
  void BeginRead() const { mutex_.lock_shared(); }
  void EndRead() const { mutex_.unlock_shared(); }
  void BeginWrite() { mutex_.lock(); }
  void EndWrite() { mutex_.unlock(); }

  // False when the name exists already (in any case).
  bool Insert(TffAliasItem item);
  bool Exists(std::string_view name) const;
  bool CheckDisk(std::string_view name) const;
  bool Delete(std::string_view name);
  // Empty when absent.
  std::string Path(std::string_view name) const;
  const TffAliasItem* Find(std::string_view name) const;
  // In order of their keys.
  std::vector<TffAliasItem> Items() const;
  Integer Count() const { return Integer(items_.size()); }
  void Empty() { items_.clear(); }

 private:
  static std::string Key(std::string_view name);
  mutable std::shared_mutex mutex_;
  std::map<std::string, TffAliasItem> items_;  // key: the name upper-cased
};

struct TffUserItem {
  std::string UserID;     // at most 31 characters
  std::string LastName;
  std::string FirstName;
  // A salted slow hash of the password (libsodium's Argon2id string); empty
  // while no password is set, and then no password opens the account. Never
  // leaves the engine.
  std::string PasswordHash;
  Byte Rights = 31;
};

// The hash string of `password`; raises EOutOfMemory when the hash cannot
// be made.
std::string ffHashPassword(std::string_view password);
// True when `password` matches `hash`; an empty hash matches nothing.
bool ffVerifyPassword(const std::string& hash, std::string_view password);

// The log-ins that passed the slow check in the last kKeepMs, so that a
// burst of log-ins of one user with one password (many clients of a user
// starting at once) costs one slow check, not one each: on a busy machine
// that many slow checks in a row would outlast the clients' time-outs.
// Each entry holds a keyed fast hash of the password (the key random per
// process, never stored) tied to the stored hash it was checked against,
// so a changed password matches no entry. Only right passwords are noted:
// a guess always takes the slow check. Thread-safe.
class TffRecentLogins {
 public:
  static constexpr Int64 kKeepMs = 30000;
  TffRecentLogins();
  ~TffRecentLogins();
  TffRecentLogins(const TffRecentLogins&) = delete;
  TffRecentLogins& operator=(const TffRecentLogins&) = delete;
  // True when `password` passed the check against `storedHash` lately.
  bool Passed(const std::string& storedHash, std::string_view password);
  // Notes that `password` passed the check against `storedHash`.
  void Note(const std::string& storedHash, std::string_view password);

 private:
  std::string Mac(const std::string& storedHash, std::string_view password) const;
  std::mutex mutex_;
  std::array<unsigned char, 32> key_{};
  // By keyed hash of the stored hash and the password: when it was noted.
  std::map<std::string, Int64> passed_;
};

class TffUserList {
 public:
  // False when the user ID exists (user IDs compare without regard to case).
  bool Insert(TffUserItem item);
  bool Exists(std::string_view userID) const;
  // -1 when absent.
  Integer IndexOf(std::string_view userID) const;
  Integer Count() const { return Integer(items_.size()); }
  void Empty() { items_.clear(); }
  TffUserItem& Item(Integer i) { return items_[size_t(i)]; }
  const TffUserItem& Item(Integer i) const { return items_[size_t(i)]; }
  const TffUserItem* Find(std::string_view userID) const;
  TffUserItem* Find(std::string_view userID);
  // False when there is no such user.
  bool Delete(std::string_view userID);

 private:
  std::vector<TffUserItem> items_;
};

// A user's build-key and compare-key routines for one index of one table.
class TffKeyProcItem {
 public:
  TffKeyProcItem(std::string folder, std::string table, Integer index, std::string dll, std::string buildKey,
                 std::string compareKey);
  ~TffKeyProcItem() { Unload(); }
  TffKeyProcItem(const TffKeyProcItem&) = delete;
  TffKeyProcItem& operator=(const TffKeyProcItem&) = delete;

  // Unloads first; true when the library and both routines were found.
  bool Load();
  void Unload();
  // full path of the table file + "|" + index number.
  std::string Key() const;
  static std::string MakeKey(std::string_view folder, std::string_view table, Integer index);

  std::string Folder, Table, DLL, BuildKeyName, CompareKeyName;
  Integer Index;
  void* BuildKey = nullptr;
  void* CompareKey = nullptr;

 private:
  TLibHandle lib_ = nullptr;
};

class TffKeyProcList {
 public:
  bool Insert(std::unique_ptr<TffKeyProcItem> item);
  void Empty() { items_.clear(); }
  Integer Count() const { return Integer(items_.size()); }
  TffKeyProcItem& Item(Integer i) { return *items_[size_t(i)]; }
  Integer IndexOf(std::string_view folder, std::string_view table, Integer index) const;
  bool Delete(std::string_view folder, std::string_view table, Integer index);

 private:
  std::vector<std::unique_ptr<TffKeyProcItem>> items_;
};

class TffServerConfiguration {
 public:
  // Raise EffResultError 10009 when the name is taken, 10022 when the
  // alias name or user ID is longer than 31 characters (never cut).
  void AddAlias(std::string_view name, std::string_view path, bool checkDisk, const TFolderId& pin = {});
  void AddUser(std::string_view userID, std::string_view lastName, std::string_view firstName,
               std::string passwordHash, Byte rights);
  void AddKeyProc(std::string_view folder, std::string_view table, Integer index, std::string_view dll,
                  std::string_view buildKey, std::string_view compareKey);

  TffGeneralInfo& GeneralInfo() { return general_; }
  std::string GetServerName() const { return general_.giServerName; }
  TffAliasList& AliasList() { return aliases_; }
  TffUserList& UserList() { return users_; }
  TffKeyProcList& KeyProcList() { return keyProcs_; }
  // Guards the user and key-procedure lists and the general record.
  std::recursive_mutex& Padlock() { return padlock_; }

 private:
  TffAliasList aliases_;
  TffGeneralInfo general_;
  TffKeyProcList keyProcs_;
  TffUserList users_;
  std::recursive_mutex padlock_;
};
