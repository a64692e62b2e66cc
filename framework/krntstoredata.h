// Named integer values kept in the registry or in a settings file.
//
// TKRNStoreData is the component; its TKRNDataStore says where the values
// live: under a registry key (TKRNRegistry: a root and a path, the section
// being a sub-key of it) or in a settings file (TKRNIniFile, the section
// being a "[Section]" of it). A file name without a folder is taken from the
// program folder.
//
// A read that finds no usable stored value (the name is missing, or holds
// something that is not a number) answers the default and fires OnError; a
// stored value that happens to equal the default is a value like any other.
// Registry and file failures raise ERegistryException / EIniFileException.
// Used from the GUI thread only.
#pragma once

#include <memory>
#include <string>

#include "framework/krnsystemclass.h"
#include "platform/rtl/classes.h"
#include "platform/rtl/registry.h"

// The registry roots, in the order the stored forms number them.
enum TKRNRootKey {
  hkeyClassesRoot,
  hkeyCurrentUser,
  hkeyLocalMachine,
  hkeyUsers,
  hkeyCurrentConfig,
  hkeyDynData
};

// The root a TKRNRootKey stands for.
HKEY KRNRootKeyHandle(TKRNRootKey key) noexcept;

class TKRNRegistry : public TPersistent {
 public:
  TKRNRootKey Rootkey() const { return rootKey_; }
  void SetRootkey(TKRNRootKey value) { rootKey_ = value; }
  const std::string& Path() const { return path_; }
  // A non-empty path is stored with '\' for every '/' and a leading '\'
  // ("Software/Company/Product" -> "\Software\Company\Product").
  void SetPath(const std::string& value);

 private:
  TKRNRootKey rootKey_ = hkeyCurrentUser;
  std::string path_ = "\\Software\\Company\\Product";
};

class TKRNIniFile : public TPersistent {
 public:
  const std::string& IniFilename() const { return fileName_; }
  void SetIniFilename(const std::string& value) { fileName_ = value; }

 private:
  std::string fileName_ = "MyFile.ini";
};

enum TKRNDataType { sRegistry, sIniFile };

class TKRNDataStore : public TPersistent {
 public:
  TKRNDataStore();
  ~TKRNDataStore() override;

  bool Enabled() const { return enabled_; }
  void SetEnabled(bool value) { enabled_ = value; }
  const std::string& Section() const { return section_; }
  void SetSection(const std::string& value) { section_ = value; }
  // Kept for the forms that set it; nothing reads or writes with it, and it
  // has no built-in value.
  const std::string& Password() const { return password_; }
  void SetPassword(const std::string& value) { password_ = value; }
  TKRNDataType Datatype() const { return datatype_; }
  void SetDatatype(TKRNDataType value) { datatype_ = value; }
  TKRNRegistry* Registry() const { return registry_.get(); }
  TKRNIniFile* Inifile() const { return iniFile_.get(); }

  // Kept for the forms that set it; the component's OnError is the one fired.
  TNotifyEvent OnError;

 private:
  bool enabled_ = true;
  std::string section_ = "MySection";
  std::string password_;
  TKRNDataType datatype_ = sRegistry;
  std::unique_ptr<TKRNRegistry> registry_;  // never null
  std::unique_ptr<TKRNIniFile> iniFile_;    // never null
};

class TKRNStoreData : public TKRNSystemComponent {
 public:
  explicit TKRNStoreData(TComponent* owner);
  ~TKRNStoreData() override;

  TKRNDataStore* DataStore() const { return store_.get(); }

  // The stored integer `name`, or `defaultValue` (with OnError) when none is
  // stored. A disabled store answers the default and fires nothing; an empty
  // section fires OnError; an ini store without a file name or a registry
  // store without a path answers the default quietly.
  Integer ReadInteger(const std::string& name, Integer defaultValue);
  // Stores `value` as `name`, under the same choices as ReadInteger (only an
  // empty section fires OnError).
  void WriteInteger(const std::string& name, Integer value);

  TNotifyEvent OnError;

 private:
  void Error();
  // The settings file the ini store names, taken from the program folder
  // when the name has no folder.
  std::string IniFilePath() const;

  std::unique_ptr<TKRNDataStore> store_;  // never null
};
