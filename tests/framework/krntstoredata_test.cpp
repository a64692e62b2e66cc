#include "framework/krntstoredata.h"

#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/rtl/inifiles.h"
#include "platform/rtl/registry.h"
#include "platform/rtl/rtl_temp_dir.h"

namespace {

// A store component in a fresh program folder (which holds the registry
// file and relative settings files), counting its error events.
class StoreDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("QUORVEL_HOME")) saved_ = old, had_ = true;
    ::setenv("QUORVEL_HOME", dir.Path().c_str(), 1);
    store->OnError = [this](TObject* sender) {
      EXPECT_EQ(sender, store.get());
      ++errors;
    };
  }
  void TearDown() override {
    if (had_) ::setenv("QUORVEL_HOME", saved_.c_str(), 1);
    else ::unsetenv("QUORVEL_HOME");
  }
  TKRNDataStore& S() { return *store->DataStore(); }

  TTempDir dir;
  std::unique_ptr<TKRNStoreData, TComponentDeleter> store{new TKRNStoreData(nullptr)};
  int errors = 0;

 private:
  std::string saved_;
  bool had_ = false;
};

TEST_F(StoreDataTest, DefaultsDescribeARegistryStore) {
  EXPECT_TRUE(S().Enabled());
  EXPECT_EQ(S().Section(), "MySection");
  EXPECT_EQ(S().Datatype(), sRegistry);
  EXPECT_EQ(S().Registry()->Rootkey(), hkeyCurrentUser);
  EXPECT_EQ(S().Registry()->Path(), "\\Software\\Company\\Product");
  EXPECT_EQ(S().Inifile()->IniFilename(), "MyFile.ini");
  // No built-in word stands in for an empty password.
  EXPECT_EQ(S().Password(), "");
  S().SetPassword("");
  EXPECT_EQ(S().Password(), "");
}

TEST_F(StoreDataTest, RegistryPathIsNormalised) {
  struct Case {
    const char* typed;
    const char* stored;
  } cases[] = {
      {"Software/Company/Product", "\\Software\\Company\\Product"},
      {"\\Software\\Company\\Product", "\\Software\\Company\\Product"},
      {"/a/b", "\\a\\b"},
      {"x", "\\x"},
      {"", ""},
  };
  for (const Case& c : cases) {
    S().Registry()->SetPath(c.typed);
    EXPECT_EQ(S().Registry()->Path(), c.stored) << c.typed;
  }
}

TEST_F(StoreDataTest, RegistryValuesRoundTripUnderTheSectionKey) {
  S().Registry()->SetRootkey(hkeyLocalMachine);
  S().Registry()->SetPath("Software/Acme/Tool");
  store->WriteInteger("Illegal Abort", 1);
  EXPECT_EQ(store->ReadInteger("Illegal Abort", 0), 1);
  EXPECT_EQ(errors, 0);

  TRegistry reg;
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(reg.OpenKey("\\Software\\Acme\\Tool\\MySection", false));
  EXPECT_EQ(reg.ReadInteger("Illegal Abort"), 1);
}

TEST_F(StoreDataTest, IniValuesRoundTripInTheProgramFolder) {
  S().SetDatatype(sIniFile);
  S().Inifile()->SetIniFilename("store.ini");
  store->WriteInteger("Count", -42);
  EXPECT_EQ(store->ReadInteger("Count", 7), -42);
  EXPECT_EQ(errors, 0);
  TIniFile ini(dir / "store.ini");
  EXPECT_EQ(ini.ReadString("MySection", "Count", ""), "-42");

  // A full path is taken as it stands.
  S().Inifile()->SetIniFilename(dir / "sub.ini");
  store->WriteInteger("Count", 3);
  EXPECT_EQ(TIniFile(dir / "sub.ini").ReadInteger("MySection", "Count", 0), 3);
}

// A missing or unusable value is an error; a stored value equal to the
// default is not (comparing with the default would report a stored 0 read
// with default 0 as missing).
TEST_F(StoreDataTest, OnlyAMissingOrUnreadableValueIsAnError) {
  for (TKRNDataType type : {sRegistry, sIniFile}) {
    SCOPED_TRACE(type == sRegistry ? "registry" : "ini file");
    S().SetDatatype(type);
    errors = 0;
    EXPECT_EQ(store->ReadInteger("Missing", 5), 5);
    EXPECT_EQ(errors, 1);

    store->WriteInteger("Zero", 0);
    EXPECT_EQ(store->ReadInteger("Zero", 0), 0);
    EXPECT_EQ(errors, 1);
    store->WriteInteger("Max", INT_MAX);
    EXPECT_EQ(store->ReadInteger("Max", INT_MAX), INT_MAX);
    EXPECT_EQ(errors, 1);
  }
  // Text where a number belongs gives the default and the error.
  TIniFile(dir / "MyFile.ini").WriteString("MySection", "Word", "many");
  EXPECT_EQ(store->ReadInteger("Word", 9), 9);
  EXPECT_EQ(errors, 2);
  TRegistryIniFile("\\Software\\Company\\Product").WriteString("MySection", "Word", "many");
  S().SetDatatype(sRegistry);
  EXPECT_EQ(store->ReadInteger("Word", 9), 9);
  EXPECT_EQ(errors, 3);
}

TEST_F(StoreDataTest, DisabledOrIncompleteStoresKeepToTheDefault) {
  S().SetEnabled(false);
  S().SetSection("");
  store->WriteInteger("A", 1);
  EXPECT_EQ(store->ReadInteger("A", 4), 4);
  EXPECT_EQ(errors, 0);  // disabled: not even the empty section counts

  S().SetEnabled(true);
  store->WriteInteger("A", 1);
  EXPECT_EQ(store->ReadInteger("A", 4), 4);
  EXPECT_EQ(errors, 2);  // an empty section is an error both ways

  S().SetSection("MySection");
  S().Registry()->SetPath("");
  store->WriteInteger("A", 1);
  EXPECT_EQ(store->ReadInteger("A", 4), 4);
  S().SetDatatype(sIniFile);
  S().Inifile()->SetIniFilename("");
  store->WriteInteger("A", 1);
  EXPECT_EQ(store->ReadInteger("A", 4), 4);
  EXPECT_EQ(errors, 2);
  // Nothing was written anywhere.
  EXPECT_FALSE(std::ifstream(dir / "registry.dat").good());
  EXPECT_FALSE(std::ifstream(dir / "MyFile.ini").good());
}

}  // namespace
