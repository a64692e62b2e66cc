/*
 * Stands in for a registry with a single text file in the program folder, held by the Store
 * singleton as a map from case-folded key path to Key. TRegistry keeps a root and the path of the
 * open key, turns names into full paths with Target, reads through Store::Read and changes data
 * through TryWrite. Store::Write takes the process mutex, then a cross-process lock file, re-reads
 * the file, applies the change and saves. TRegistryIniFile maps each ini section onto a subkey of
 * its own path and opens and closes reg_ around every call.
 */
#include "platform/rtl/registry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "platform/rtl/classes.h"
#include "platform/rtl/codepage.h"
#include "platform/rtl/files.h"

namespace {

// Windows-1252 case folding by the fixed table (never the process locale).
unsigned char FoldByte(unsigned char c) {
  return static_cast<unsigned char>(AnsiLowCaseChar(static_cast<char>(c)));
}

// Folding keeps one byte per byte, so a folded path is as long as its display spelling; ChildNames
// depends on this.
std::string Fold(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(FoldByte(static_cast<unsigned char>(c)));
  return out;
}

bool SameName(std::string_view a, std::string_view b) { return a.size() == b.size() && Fold(a) == Fold(b); }

// Any other HKEY gives null, which TRegistry methods treat as "no usable root".
const char* RootName(HKEY root) {
  switch (root) {
    case HKEY_CLASSES_ROOT: return "HKEY_CLASSES_ROOT";
    case HKEY_CURRENT_USER: return "HKEY_CURRENT_USER";
    case HKEY_LOCAL_MACHINE: return "HKEY_LOCAL_MACHINE";
    case HKEY_USERS: return "HKEY_USERS";
    case HKEY_CURRENT_CONFIG: return "HKEY_CURRENT_CONFIG";
    case HKEY_DYN_DATA: return "HKEY_DYN_DATA";
    default: return nullptr;
  }
}

// "a\\b\\" -> "a\b": empty names between separators are dropped.
std::string CleanPath(std::string_view path) {
  // Separators at the ends and doubled ones vanish: "\\a\\\\b\\" gives "a\\b"; an empty or
  // all-separator path gives "".
  std::string out;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t sep = path.find('\\', pos);
    std::size_t end = sep == std::string_view::npos ? path.size() : sep;
    if (end > pos) {
      if (!out.empty()) out.push_back('\\');
      out.append(path.substr(pos, end - pos));
    }
    if (sep == std::string_view::npos) break;
    pos = sep + 1;
  }
  return out;
}

// ---- The file format -----------------------------------------------------------
//
//   [HKEY_CURRENT_USER\Software\Product]
//   S:Name=text
//   I:Count=42
//   B:Blob=00ff10
//
// Names and texts escape '%', '=', '[', ']' and control bytes as %XX.

std::string Escape(std::string_view s, bool forName) {
  // Bytes from 0x80 up are kept as they are. Only names escape "=", "[" and "]": the first "=" on
  // a line ends the name, and a header is read by its brackets, while a text value may keep a raw
  // "=". The name "x=1%" is written as "x%3D1%25".
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || c == '%' || (forName && (c == '=' || c == '[' || c == ']'))) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "%" that is not followed by two hex digits is copied as it stands, so a hand-edited file with
// a bare "%" still loads.
std::string Unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// data holds string bytes for rdString and rdExpandString, 4 little-endian bytes for rdInteger,
// and raw bytes for rdBinary.
struct Value {
  std::string name;
  TRegDataType type = rdString;
  std::string data;  // string bytes, 4 little-endian bytes, or raw bytes
};

struct Key {
  std::string path;  // "ROOT\a\b" as first spelled
  std::vector<Value> values;
};

// Little-endian byte order: -2 becomes FE FF FF FF.
std::string EncodeInteger(Integer v) {
  auto u = static_cast<Cardinal>(v);
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((u >> (8 * i)) & 0xFF);
  return out;
}

// Data shorter than 4 bytes leaves the missing high bytes at zero.
Integer DecodeInteger(const std::string& data) {
  Cardinal u = 0;
  for (std::size_t i = 0; i < 4 && i < data.size(); ++i)
    u |= static_cast<Cardinal>(static_cast<unsigned char>(data[i])) << (8 * i);
  return static_cast<Integer>(u);
}

class Store {
 public:
  static Store& Instance() {
    // A function-local static, so every TRegistry in the process shares one cache and one mutex.
    static Store store;
    return store;
  }

  // Runs `f` on the current contents. A writer holds the cross-process lock
  // from reading to saving, so no change of another process is lost.
  template <class F>
  auto Read(F&& f) {
    // Reads take no file lock; they always see either the old file or the new one, because saves
    // replace it atomically.
    std::lock_guard<std::mutex> guard(mutex_);
    Refresh();
    return f(keys_);
  }

  // The mutex is taken before the file lock, and Save runs even when f reports that nothing
  // changed.
  template <class F>
  auto Write(F&& f) {
    std::lock_guard<std::mutex> guard(mutex_);
    TFileLock lock(ForceProgramFolder() + "registry.lock");
    Refresh();
    auto result = f(keys_);
    Save();
    return result;
  }

 private:
  struct Stamp {
    bool exists = false;
    UInt64 dev = 0, ino = 0;
    Int64 size = 0, mtimeNs = 0;
    bool operator==(const Stamp&) const = default;
  };

  static std::string FileName() { return ProgramFolder() + "registry.dat"; }

  static Stamp StampOf(const std::string& file) {
    Stamp s;
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) return s;
    s.exists = true;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtimeNs = static_cast<Int64>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return s;
  }

  void Refresh() {
    std::string file = FileName();
    Stamp now = StampOf(file);
    // After a failed Save keys_ is empty (it never is after a load, which always adds the roots),
    // and that forces a reload here.
    if (file == file_ && now == stamp_ && !keys_.empty()) return;
    file_ = file;
    stamp_ = now;
    keys_.clear();
    // The roots always exist, even without a file, so they can be opened and listed. The loop
    // walks the handle values and keeps those RootName knows.
    for (HKEY root = HKEY_CLASSES_ROOT; root <= HKEY_DYN_DATA; ++root)
      if (const char* name = RootName(root)) keys_[Fold(name)].path = name;
    if (!now.exists) return;
    std::string text;
    try {
      TFileHandle f(file, TFileAccess::Read, TFileShare::DenyNone);
      text.resize(static_cast<std::size_t>(f.Size()));
      text.resize(f.ReadAt(0, text.data(), text.size()));
    } catch (const EInOutError&) {
      // A file that cannot be read leaves only the roots.
      return;
    }
    Key* current = nullptr;
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t nl = text.find('\n', pos);
      std::size_t end = nl == std::string::npos ? text.size() : nl;
      std::string_view line(text.data() + pos, end - pos);
      pos = end + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // After the CR is removed, a header must both start with "[" and end with "]"; its path is
      // unescaped and cleaned, and its missing parents are created.
      if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
        std::string path = CleanPath(Unescape(line.substr(1, line.size() - 2)));
        current = &AddKey(path);
        continue;
      }
      std::size_t eq = line.find('=');
      // Lines before the first header, and lines that are not "T:name=data", are skipped.
      if (!current || line.size() < 2 || line[1] != ':' || eq == std::string_view::npos) continue;
      Value v;
      // The first "=" ends the name, because saved names have every "=" escaped.
      v.name = Unescape(line.substr(2, eq - 2));
      std::string data = Unescape(line.substr(eq + 1));
      switch (line[0]) {
        case 'S': v.type = rdString; v.data = data; break;
        case 'E': v.type = rdExpandString; v.data = data; break;
        // The decimal text that Save writes with to_string goes back through strtol into the
        // 4-byte form.
        case 'I': v.type = rdInteger; v.data = EncodeInteger(static_cast<Integer>(std::strtol(data.c_str(), nullptr, 10))); break;
        case 'B':
          v.type = rdBinary;
          // Two hex digits make one byte; an odd digit at the end is dropped.
          for (std::size_t i = 0; i + 1 < data.size(); i += 2)
            v.data.push_back(static_cast<char>(HexDigit(data[i]) * 16 + HexDigit(data[i + 1])));
          break;
        // Inside the switch, continue goes to the next line, so a value with an unknown tag is
        // never stored.
        default: continue;
      }
      current->values.push_back(std::move(v));
    }
  }

  // The key of `path` ("ROOT\a\b"), created with its parents when missing.
  Key& AddKey(const std::string& path) {
    // Recursing on the part before the last "\\" creates every missing parent first. The spelling
    // seen first is kept as the display path.
    std::size_t sep = path.rfind('\\');
    if (sep != std::string::npos) AddKey(path.substr(0, sep));
    Key& k = keys_[Fold(path)];
    if (k.path.empty()) k.path = path;
    return k;
  }

  void Save() {
    std::string text;
    // The map is ordered by folded path, so each parent is written before its children, and the
    // roots are written even when empty.
    for (const auto& [folded, key] : keys_) {
      text += "[" + Escape(key.path, true) + "]\n";
      for (const Value& v : key.values) {
        char tag = v.type == rdInteger ? 'I' : v.type == rdBinary ? 'B' : v.type == rdExpandString ? 'E' : 'S';
        std::string data;
        if (v.type == rdInteger) {
          data = std::to_string(DecodeInteger(v.data));
        } else if (v.type == rdBinary) {
          for (char c : v.data) {
            char buf[3];
            std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(c));
            data += buf;
          }
        } else {
          data = Escape(v.data, false);
        }
        text += std::string(1, tag) + ":" + Escape(v.name, true) + "=" + data + "\n";
      }
    }
    try {
      // Every writer holds the lock, so temporary files left now are those
      // of a writer that died.
      RemoveStaleTempFiles(file_);
      WriteFileAtomically(file_, text);
    } catch (const EInOutError&) {
      stamp_ = Stamp{};  // memory may hold a change the disk lacks: re-read
      keys_.clear();
      // Rethrown after the reset so that TryWrite reports false; the next Refresh then reads the
      // disk again.
      throw;
    }
    // Recording the stamp of our own write keeps the next Refresh from reloading the file for
    // nothing.
    stamp_ = StampOf(file_);
  }

  std::mutex mutex_;
  std::string file_;
  Stamp stamp_;
  std::map<std::string, Key> keys_;

 public:
  static Key& Create(std::map<std::string, Key>& keys, const std::string& path) {
    // Does the same as AddKey on a map that is passed in, so a Write callback can create keys in
    // the map it was given.
    std::size_t sep = path.rfind('\\');
    if (sep != std::string::npos) Create(keys, path.substr(0, sep));
    Key& k = keys[Fold(path)];
    if (k.path.empty()) k.path = path;
    return k;
  }
};

using KeyMap = std::map<std::string, Key>;

Key* FindKey(KeyMap& keys, const std::string& path) {
  // The lookup ignores case because the map is keyed by folded path.
  auto it = keys.find(Fold(path));
  return it == keys.end() ? nullptr : &it->second;
}

Value* FindValue(Key* key, std::string_view name) {
  // Accepts a null key so that FindValue(FindKey(...)) needs no separate check; the first value
  // whose name matches wins.
  if (!key) return nullptr;
  for (Value& v : key->values)
    if (SameName(v.name, name)) return &v;
  return nullptr;
}

// Names one level below `path` (display spelling, in folded order).
std::vector<std::string> ChildNames(KeyMap& keys, const std::string& path) {
  std::vector<std::string> out;
  // The trailing "\\" keeps "a\\bc" out of the children of "a\\b". Because folding keeps lengths,
  // the display path can be cut at the folded prefix length, and any rest that still holds "\\" is
  // a deeper descendant and is skipped.
  std::string prefix = Fold(path) + "\\";
  for (auto it = keys.lower_bound(prefix); it != keys.end() && it->first.compare(0, prefix.size(), prefix) == 0;
       ++it) {
    std::string rest = it->second.path.substr(prefix.size());
    if (rest.find('\\') == std::string::npos) out.push_back(rest);
  }
  return out;
}

void Fill(TStrings& strings, const std::vector<std::string>& items) {
  strings.Clear();
  for (const std::string& s : items) strings.Add(s);
}

// Runs a change of the stored keys that answers whether it was made; a store
// that cannot be written answers false.
template <class F>
bool TryWrite(F&& change) {
  // Any Exception from the lock, from reading or from saving becomes false, so the callers can
  // report failure their own way.
  try {
    return Store::Instance().Write(std::forward<F>(change));
  } catch (const Exception&) {
    return false;
  }
}

// The type and data of value `name` of the key at `full`; false (and `type`
// left alone) when there is no such value.
bool ReadValue(const std::string& full, std::string_view name, TRegDataType& type, std::string& data) {
  // The copy is made while the store mutex is held, so type and data come from the same state.
  return Store::Instance().Read([&](KeyMap& keys) {
    Value* v = FindValue(FindKey(keys, full), name);
    if (!v) return false;
    type = v->type;
    data = v->data;
    return true;
  });
}

// Makes the key at `full` and every key above it that is missing.
bool TryCreate(const std::string& full) {
  // Creating keys that already exist changes nothing, but the store is still saved.
  return TryWrite([&](KeyMap& keys) {
    Store::Create(keys, full);
    return true;
  });
}

}  // namespace

// ---- TRegistry ---------------------------------------------------------------------

void TRegistry::SetRootKey(HKEY root) {
  // Closing first keeps a key path from one root from being used under another.
  CloseKey();
  root_ = root;
}

// A leading "\\" makes the key absolute from the root; otherwise it is taken relative to the open
// key. With HKEY_CURRENT_USER open at "Software", "A\\B" becomes
// "HKEY_CURRENT_USER\\Software\\A\\B", and with nothing open the empty path_ leaves separators
// that CleanPath removes.
std::string TRegistry::Target(std::string_view key) const {
  const char* root = RootName(root_);
  std::string base = root ? root : "";
  if (!key.empty() && key.front() == '\\') return CleanPath(base + "\\" + std::string(key));
  return CleanPath(base + "\\" + path_ + "\\" + std::string(key));
}

bool TRegistry::OpenKey(std::string_view key, bool canCreate) {
  if (!RootName(root_)) return false;
  std::string full = Target(key);
  bool ok = Store::Instance().Read([&](KeyMap& keys) { return FindKey(keys, full) != nullptr; });
  if (!ok && canCreate) ok = TryCreate(full);
  if (!ok) return false;
  // Strips the root name and the "\\" after it: "HKEY_CURRENT_USER\\Software" gives "Software",
  // and the bare root gives "".
  path_ = full.substr(std::strlen(RootName(root_)) + (full.size() > std::strlen(RootName(root_)) ? 1 : 0));
  readOnly_ = false;
  return true;
}

bool TRegistry::OpenKeyReadOnly(std::string_view key) {
  // Opening clears readOnly_, so it is set only after a successful open.
  if (!OpenKey(key, false)) return false;
  readOnly_ = true;
  return true;
}

void TRegistry::CloseKey() {
  path_.clear();
  readOnly_ = false;
}

bool TRegistry::CreateKey(std::string_view key) {
  if (!RootName(root_)) return false;
  std::string full = Target(key);
  // A key that already exists returns true without taking the file lock or saving.
  if (KeyExists(key)) return true;
  return TryCreate(full);
}

bool TRegistry::DeleteKey(std::string_view key) {
  if (!RootName(root_)) return false;
  std::string full = Target(key);
  // A path without "\\" is a root alone, which cannot be deleted.
  if (full.find('\\') == std::string::npos) return false;  // never a root
  return TryWrite([&](KeyMap& keys) {
    std::string folded = Fold(full);
    auto it = keys.find(folded);
    if (it == keys.end()) return false;
    std::string prefix = folded + "\\";
    keys.erase(it);
    // Removes every descendant as well. The map is ordered, so all of them follow the prefix with
    // no gap.
    for (auto sub = keys.lower_bound(prefix); sub != keys.end() && sub->first.compare(0, prefix.size(), prefix) == 0;)
      sub = keys.erase(sub);
    return true;
  });
}

bool TRegistry::KeyExists(std::string_view key) {
  if (!RootName(root_)) return false;
  std::string full = Target(key);
  return Store::Instance().Read([&](KeyMap& keys) { return FindKey(keys, full) != nullptr; });
}

bool TRegistry::HasSubKeys() { return !GetKeyNames().empty(); }

std::vector<std::string> TRegistry::GetKeyNames() {
  // Target("") names the open key; with none open it is the root itself, so its direct subkeys are
  // listed.
  std::string full = Target("");
  return Store::Instance().Read([&](KeyMap& keys) { return ChildNames(keys, full); });
}

void TRegistry::GetKeyNames(TStrings& strings) { Fill(strings, GetKeyNames()); }

std::vector<std::string> TRegistry::GetValueNames() {
  std::string full = Target("");
  return Store::Instance().Read([&](KeyMap& keys) {
    std::vector<std::string> out;
    if (Key* k = FindKey(keys, full))
      for (const Value& v : k->values) out.push_back(v.name);
    return out;
  });
}

void TRegistry::GetValueNames(TStrings& strings) { Fill(strings, GetValueNames()); }

// rdUnknown is what GetDataType gives for a missing value.
bool TRegistry::ValueExists(std::string_view name) { return GetDataType(name) != rdUnknown; }

bool TRegistry::DeleteValue(std::string_view name) {
  // Only the first value whose name matches is removed.
  if (readOnly_) return false;
  std::string full = Target("");
  return TryWrite([&](KeyMap& keys) {
    Key* k = FindKey(keys, full);
    if (!k) return false;
    for (auto it = k->values.begin(); it != k->values.end(); ++it)
      if (SameName(it->name, name)) {
        k->values.erase(it);
        return true;
      }
    return false;
  });
}

TRegDataType TRegistry::GetDataType(std::string_view name) {
  std::string full = Target("");
  return Store::Instance().Read([&](KeyMap& keys) {
    Value* v = FindValue(FindKey(keys, full), name);
    return v ? v->type : rdUnknown;
  });
}

Integer TRegistry::GetDataSize(std::string_view name) {
  std::string full = Target("");
  return Store::Instance().Read([&](KeyMap& keys) {
    Value* v = FindValue(FindKey(keys, full), name);
    // -1 means no such value. Strings count one more byte for a terminating zero, which data does
    // not store.
    if (!v) return -1;
    Integer size = static_cast<Integer>(v->data.size());
    return (v->type == rdString || v->type == rdExpandString) ? size + 1 : size;
  });
}

std::string TRegistry::ReadString(std::string_view name) {
  TRegDataType type = rdUnknown;
  std::string data;
  // A missing value gives an empty string without throwing; only a value of the wrong type throws.
  if (!ReadValue(Target(""), name, type, data)) return {};
  if (type != rdString && type != rdExpandString)
    throw ERegistryException("Invalid data type for '" + std::string(name) + "'");
  return data;
}

void TRegistry::WriteValue(std::string_view name, TRegDataType type, std::string data) {
  std::string full = Target("");
  bool ok = false;
  // Fails without creating anything when the key is read-only, the root is unknown, the key no
  // longer exists (for example, deleted by another process) or the store cannot be written; every
  // such case throws.
  if (!readOnly_ && RootName(root_)) {
    ok = TryWrite([&](KeyMap& keys) {
      Key* k = FindKey(keys, full);
      if (!k) return false;
      if (Value* v = FindValue(k, name)) {
        v->type = type;
        v->data = std::move(data);
      } else {
        k->values.push_back(Value{std::string(name), type, std::move(data)});
      }
      return true;
    });
  }
  if (!ok) throw ERegistryException("Failed to set data for '" + std::string(name) + "'");
}

void TRegistry::WriteString(std::string_view name, std::string_view value) {
  WriteValue(name, rdString, std::string(value));
}

Integer TRegistry::ReadInteger(std::string_view name) {
  TRegDataType type = rdUnknown;
  std::string data;
  // When there is no such value, ReadValue returns false and type stays rdUnknown.
  ReadValue(Target(""), name, type, data);
  if (type == rdUnknown) throw ERegistryException("Failed to get data for '" + std::string(name) + "'");
  if (type != rdInteger) throw ERegistryException("Invalid data type for '" + std::string(name) + "'");
  return DecodeInteger(data);
}

void TRegistry::WriteInteger(std::string_view name, Integer value) {
  WriteValue(name, rdInteger, EncodeInteger(value));
}

Integer TRegistry::ReadBinaryData(std::string_view name, void* buffer, Integer bufSize) {
  TRegDataType type = rdUnknown;
  std::string data;
  ReadValue(Target(""), name, type, data);
  // The size check comes before the type check, so a value that is too large gives "Failed to get
  // data" whatever its type.
  if (type == rdUnknown || static_cast<Int64>(data.size()) > bufSize)
    throw ERegistryException("Failed to get data for '" + std::string(name) + "'");
  if (type != rdBinary) throw ERegistryException("Invalid data type for '" + std::string(name) + "'");
  if (!data.empty()) std::memcpy(buffer, data.data(), data.size());
  return static_cast<Integer>(data.size());
}

void TRegistry::WriteBinaryData(std::string_view name, const void* buffer, Integer bufSize) {
  std::string data;
  // A zero or negative size writes an empty binary value.
  if (bufSize > 0) data.assign(static_cast<const char*>(buffer), static_cast<std::size_t>(bufSize));
  WriteValue(name, rdBinary, std::move(data));
}

// ---- TRegistryIniFile ------------------------------------------------------------------

TRegistryIniFile::TRegistryIniFile(std::string_view path, HKEY root) : path_(path) {
  // Creates the base key if needed. The key is left open until the first call closes it, and a
  // failure to open or create is not reported here.
  reg_.SetRootKey(root);
  reg_.OpenKey(path_, true);
}

bool TRegistryIniFile::OpenSection(std::string_view section, bool create) {
  // The leading "\\" makes the section path absolute, so it does not depend on whichever key reg_
  // had open.
  std::string key = "\\" + CleanPath(path_) + "\\" + std::string(section);
  return reg_.OpenKey(key, create);
}

std::string TRegistryIniFile::ReadString(std::string_view section, std::string_view ident,
                                         std::string_view defaultValue) {
  std::string result(defaultValue);
  if (OpenSection(section, false) && reg_.ValueExists(ident)) {
    try {
      TRegDataType type = reg_.GetDataType(ident);
      // Integers come back as decimal text, and binary values leave the default.
      if (type == rdInteger) result = std::to_string(reg_.ReadInteger(ident));
      else if (type == rdString || type == rdExpandString) result = reg_.ReadString(ident);
    } catch (const ERegistryException&) {
    }
  }
  reg_.CloseKey();
  return result;
}

void TRegistryIniFile::WriteString(std::string_view section, std::string_view ident, std::string_view value) {
  if (!OpenSection(section, true)) throw ERegistryException("Failed to set data for '" + std::string(ident) + "'");
  reg_.WriteString(ident, value);
  reg_.CloseKey();
}

Integer TRegistryIniFile::ReadInteger(std::string_view section, std::string_view ident, Integer defaultValue) {
  Integer result = defaultValue;
  if (OpenSection(section, false) && reg_.ValueExists(ident)) {
    try {
      if (reg_.GetDataType(ident) == rdInteger) {
        result = reg_.ReadInteger(ident);
      } else {
        std::string text = reg_.ReadString(ident);
        char* end = nullptr;
        long v = std::strtol(text.c_str(), &end, 10);
        // The whole text must be a decimal number in range: "12abc" or an empty text keeps the
        // default.
        if (!text.empty() && end && *end == '\0' && v >= INT32_MIN && v <= INT32_MAX) result = static_cast<Integer>(v);
      }
    } catch (const ERegistryException&) {
    }
  }
  reg_.CloseKey();
  return result;
}

void TRegistryIniFile::WriteInteger(std::string_view section, std::string_view ident, Integer value) {
  if (!OpenSection(section, true)) throw ERegistryException("Failed to set data for '" + std::string(ident) + "'");
  // An existing string value stays a string, so the type the value already has does not change;
  // any other case writes rdInteger.
  if (reg_.GetDataType(ident) == rdString) reg_.WriteString(ident, std::to_string(value));
  else reg_.WriteInteger(ident, value);
  reg_.CloseKey();
}

bool TRegistryIniFile::ReadBool(std::string_view section, std::string_view ident, bool defaultValue) {
  return ReadInteger(section, ident, defaultValue ? 1 : 0) != 0;
}

void TRegistryIniFile::WriteBool(std::string_view section, std::string_view ident, bool value) {
  WriteInteger(section, ident, value ? 1 : 0);
}

bool TRegistryIniFile::ValueExists(std::string_view section, std::string_view ident) {
  bool result = OpenSection(section, false) && reg_.ValueExists(ident);
  reg_.CloseKey();
  return result;
}

void TRegistryIniFile::DeleteKey(std::string_view section, std::string_view ident) {
  if (OpenSection(section, false)) reg_.DeleteValue(ident);
  reg_.CloseKey();
}

void TRegistryIniFile::EraseSection(std::string_view section) {
  reg_.CloseKey();
  // Deleting the subkey removes its subkeys as well. The key is closed first, so reg_ is not left
  // pointing at a key that was just removed.
  reg_.DeleteKey("\\" + CleanPath(path_) + "\\" + std::string(section));
}
