// A file-backed stand-in for the system registry.
//
// Keys form a tree under a few named roots; each key holds named values of
// type string, integer or binary. Key and value names compare ignoring case
// (Windows-1252 letters); key paths use '\' between names. Everything lives
// in one text file, "registry.dat" in the program folder (ProgramFolder(),
// taken afresh on every call), which every change rewrites atomically under a
// lock shared with other processes; every read sees the file as it is on
// disk. Text is Windows-1252.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/sysutils.h"
#include "platform/rtl/types.h"

class TStrings;

using HKEY = Cardinal;
inline constexpr HKEY HKEY_CLASSES_ROOT = 0x80000000u;
inline constexpr HKEY HKEY_CURRENT_USER = 0x80000001u;
inline constexpr HKEY HKEY_LOCAL_MACHINE = 0x80000002u;
inline constexpr HKEY HKEY_USERS = 0x80000003u;
inline constexpr HKEY HKEY_CURRENT_CONFIG = 0x80000005u;
inline constexpr HKEY HKEY_DYN_DATA = 0x80000006u;

// "Failed to get data for '%s'", "Failed to set data for '%s'",
// "Invalid data type for '%s'".
class ERegistryException : public Exception {
 public:
  using Exception::Exception;
};

enum TRegDataType { rdUnknown, rdString, rdExpandString, rdInteger, rdBinary };

// One view on the registry: a root and an open key. Not thread-safe itself;
// any number of objects (in any threads or processes) may share the store.
class TRegistry {
 public:
  TRegistry() = default;
  TRegistry(const TRegistry&) = delete;
  TRegistry& operator=(const TRegistry&) = delete;

  HKEY RootKey() const { return root_; }
  // Changes the root; closes the open key.
  void SetRootKey(HKEY root);
  // The path of the open key below the root, without a leading '\'; "" for
  // the root itself (where reads and writes go while no key is open).
  const std::string& CurrentPath() const { return path_; }

  // Opens `key`: a path starting with '\' is taken from the root, any other
  // from the open key. With `canCreate` missing keys are created; else a
  // missing key gives false. An unknown root gives false.
  bool OpenKey(std::string_view key, bool canCreate);
  // Opens an existing key for reading only; writes through it fail.
  bool OpenKeyReadOnly(std::string_view key);
  void CloseKey();
  bool CreateKey(std::string_view key);
  // Removes the key with all its sub-keys and values; false when missing.
  bool DeleteKey(std::string_view key);
  bool KeyExists(std::string_view key);
  bool HasSubKeys();
  // Names of the sub-keys / values of the open key (in name order).
  std::vector<std::string> GetKeyNames();
  void GetKeyNames(TStrings& strings);
  std::vector<std::string> GetValueNames();
  void GetValueNames(TStrings& strings);

  bool ValueExists(std::string_view name);
  bool DeleteValue(std::string_view name);
  // rdUnknown when the value is missing.
  TRegDataType GetDataType(std::string_view name);
  // Size of the value's data in bytes (strings count their terminating
  // zero); -1 when missing.
  Integer GetDataSize(std::string_view name);

  // "" when the value is missing; ERegistryException for a value that is not
  // a string.
  std::string ReadString(std::string_view name);
  void WriteString(std::string_view name, std::string_view value);
  // ERegistryException when missing or not an integer.
  Integer ReadInteger(std::string_view name);
  void WriteInteger(std::string_view name, Integer value);
  bool ReadBool(std::string_view name) { return ReadInteger(name) != 0; }
  void WriteBool(std::string_view name, bool value) { WriteInteger(name, value ? 1 : 0); }
  // Copies the value's bytes into `buffer` and returns their count;
  // ERegistryException when missing, not binary, or larger than `bufSize`.
  Integer ReadBinaryData(std::string_view name, void* buffer, Integer bufSize);
  void WriteBinaryData(std::string_view name, const void* buffer, Integer bufSize);

 private:
  // Full path below the root of `key` as OpenKey reads it.
  std::string Target(std::string_view key) const;
  void WriteValue(std::string_view name, TRegDataType type, std::string data);

  HKEY root_ = HKEY_CURRENT_USER;
  std::string path_;
  bool readOnly_ = false;
};

// Settings in ini form kept in the registry: the object opens (creating) the
// key `path` under `root`; a section is a sub-key of it and an ident a value
// in that sub-key.
class TRegistryIniFile {
 public:
  explicit TRegistryIniFile(std::string_view path, HKEY root = HKEY_CURRENT_USER);

  std::string ReadString(std::string_view section, std::string_view ident, std::string_view defaultValue);
  void WriteString(std::string_view section, std::string_view ident, std::string_view value);
  // A string value is converted; a missing or unreadable value gives the default.
  Integer ReadInteger(std::string_view section, std::string_view ident, Integer defaultValue);
  // Keeps a string value a string; writes an integer otherwise.
  void WriteInteger(std::string_view section, std::string_view ident, Integer value);
  bool ReadBool(std::string_view section, std::string_view ident, bool defaultValue);
  void WriteBool(std::string_view section, std::string_view ident, bool value);
  bool ValueExists(std::string_view section, std::string_view ident);
  void DeleteKey(std::string_view section, std::string_view ident);
  void EraseSection(std::string_view section);
  TRegistry& RegIniFile() { return reg_; }

 private:
  bool OpenSection(std::string_view section, bool create);

  std::string path_;
  TRegistry reg_;
};
