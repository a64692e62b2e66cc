#include "framework/krntstoredata.h"

#include <climits>

#include "platform/rtl/files.h"
#include "platform/rtl/inifiles.h"

HKEY KRNRootKeyHandle(TKRNRootKey key) noexcept {
  switch (key) {
    case hkeyClassesRoot: return HKEY_CLASSES_ROOT;
    case hkeyCurrentUser: return HKEY_CURRENT_USER;
    case hkeyLocalMachine: return HKEY_LOCAL_MACHINE;
    case hkeyUsers: return HKEY_USERS;
    case hkeyCurrentConfig: return HKEY_CURRENT_CONFIG;
    case hkeyDynData: return HKEY_DYN_DATA;
  }
  return HKEY_CURRENT_USER;
}

void TKRNRegistry::SetPath(const std::string& value) {
  path_ = value;
  if (path_.empty()) return;
  for (char& c : path_)
    if (c == '/') c = '\\';
  if (path_.front() != '\\') path_.insert(path_.begin(), '\\');
}

TKRNDataStore::TKRNDataStore()
    : registry_(std::make_unique<TKRNRegistry>()), iniFile_(std::make_unique<TKRNIniFile>()) {}

TKRNDataStore::~TKRNDataStore() = default;

TKRNStoreData::TKRNStoreData(TComponent* owner)
    : TKRNSystemComponent(owner), store_(std::make_unique<TKRNDataStore>()) {}

TKRNStoreData::~TKRNStoreData() {
  // Leave the owner while still whole, so that the components beside it
  // that watch it (an application manager writing a last value) are told
  // while they can still use it.
  if (Owner()) Owner()->RemoveComponent(this);
}

void TKRNStoreData::Error() {
  if (OnError) OnError(this);
}

std::string TKRNStoreData::IniFilePath() const {
  std::string name = NormalizePathDelims(store_->Inifile()->IniFilename());
  if (!name.empty() && name.front() == '/') return name;
  return ProgramFolder() + name;
}

namespace {

// Reads through `read` (which answers the stored value, or the default it is
// given when none is usable) and tells whether a stored value was used. A
// result equal to the default is asked again with another default: a stored
// value answers the same, a missing or unreadable one follows the default.
template <class Read>
Integer ReadStored(Read&& read, Integer defaultValue, bool& found) {
  Integer value = read(defaultValue);
  if (value != defaultValue) {
    found = true;
  } else {
    Integer other = defaultValue == INT_MAX ? defaultValue - 1 : defaultValue + 1;
    found = read(other) == defaultValue;
  }
  return value;
}

}  // namespace

Integer TKRNStoreData::ReadInteger(const std::string& name, Integer defaultValue) {
  TKRNDataStore& s = *store_;
  if (!s.Enabled()) return defaultValue;
  if (s.Section().empty()) {
    Error();
    return defaultValue;
  }
  bool found = true;
  Integer value = defaultValue;
  if (s.Datatype() == sIniFile) {
    if (s.Inifile()->IniFilename().empty()) return defaultValue;
    TIniFile ini(IniFilePath());
    value = ReadStored([&](Integer d) { return ini.ReadInteger(s.Section(), name, d); },
                       defaultValue, found);
  } else {
    if (s.Registry()->Path().empty()) return defaultValue;
    TRegistryIniFile reg(s.Registry()->Path(), KRNRootKeyHandle(s.Registry()->Rootkey()));
    value = ReadStored([&](Integer d) { return reg.ReadInteger(s.Section(), name, d); },
                       defaultValue, found);
  }
  if (!found) Error();
  return value;
}

void TKRNStoreData::WriteInteger(const std::string& name, Integer value) {
  TKRNDataStore& s = *store_;
  if (!s.Enabled()) return;
  if (s.Section().empty()) {
    Error();
    return;
  }
  if (s.Datatype() == sIniFile) {
    if (s.Inifile()->IniFilename().empty()) return;
    TIniFile ini(IniFilePath());
    ini.WriteInteger(s.Section(), name, value);
  } else {
    if (s.Registry()->Path().empty()) return;
    TRegistryIniFile reg(s.Registry()->Path(), KRNRootKeyHandle(s.Registry()->Rootkey()));
    reg.WriteInteger(s.Section(), name, value);
  }
}
