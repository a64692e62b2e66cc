/*
 * Tests TRegistry, which keeps a key and value tree in registry.dat in the folder named by
 * QUORVEL_HOME. It also tests TRegistryIniFile, which reads and writes INI sections as subkeys of
 * one base key. The fixture points QUORVEL_HOME at a fresh folder, so each test starts from an
 * empty tree. A path starting with a backslash is taken from the root key; any other path is
 * relative to the open key.
 */
#include "platform/rtl/registry.h"

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "platform/rtl/classes.h"
#include "platform/rtl/files.h"
#include "platform/rtl/rtl_temp_dir.h"
#include "support/scoped_env.h"

namespace {

// Points the program folder (and so the registry file) at a fresh folder.
class RegistryTest : public ::testing::Test {
 protected:
  // The ScopedEnv is held in an optional so it is built in SetUp after dir exists. TearDown ends
  // it before the fixture's members are destroyed.
  void SetUp() override { home_.emplace("QUORVEL_HOME", dir.Path()); }
  void TearDown() override { home_.reset(); }
  TTempDir dir;

 private:
  std::optional<ScopedEnv> home_;
};

TEST_F(RegistryTest, KeysAreCreatedOpenedAndListedIgnoringCase) {
  TRegistry reg;
  EXPECT_EQ(reg.RootKey(), HKEY_CURRENT_USER);
  // Without the create flag, opening a missing key fails; with it, the key and its parents are
  // made.
  EXPECT_FALSE(reg.OpenKey("\\Software\\Company\\Product", false));
  EXPECT_TRUE(reg.OpenKey("\\Software\\Company\\Product", true));
  EXPECT_EQ(reg.CurrentPath(), "Software\\Company\\Product");
  EXPECT_TRUE(reg.OpenKey("MySection", true));  // relative to the open key
  EXPECT_EQ(reg.CurrentPath(), "Software\\Company\\Product\\MySection");
  reg.CloseKey();
  // After CloseKey, KeyExists matches the stored names ignoring case.
  EXPECT_TRUE(reg.KeyExists("\\SOFTWARE\\company"));
  EXPECT_TRUE(reg.OpenKey("software\\COMPANY", false));
  // Names come back in the spelling they were created with.
  EXPECT_EQ(reg.GetKeyNames(), (std::vector<std::string>{"Product"}));
  EXPECT_TRUE(reg.HasSubKeys());

  reg.SetRootKey(HKEY_LOCAL_MACHINE);  // another root, another tree
  EXPECT_EQ(reg.CurrentPath(), "");
  EXPECT_FALSE(reg.KeyExists("\\Software\\Company"));
  // An unknown root value makes OpenKey fail even when creation is asked for.
  reg.SetRootKey(0x12345);
  EXPECT_FALSE(reg.OpenKey("x", true));
}

TEST_F(RegistryTest, ValuesOfEachTypeRoundTripThroughTheFile) {
  {
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey("\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", true));
    // The value holds "=", quotes and a newline, which the file format must carry unchanged.
    reg.WriteString("Quorvel", "/opt/q/quorvel=%1 \"x\"\n");
    reg.WriteInteger("Count", -7);
    reg.WriteBool("On", true);
    const Byte blob[] = {0, 1, 0xFF, '='};
    reg.WriteBinaryData("Blob", blob, sizeof blob);
    // An empty value name addresses the key's default value.
    reg.WriteString("", "default value");
  }
  TRegistry reg;
  ASSERT_TRUE(reg.OpenKeyReadOnly("\\software\\microsoft\\windows\\currentversion\\run"));
  EXPECT_EQ(reg.ReadString("QUORVEL"), "/opt/q/quorvel=%1 \"x\"\n");
  EXPECT_EQ(reg.ReadInteger("count"), -7);
  EXPECT_TRUE(reg.ReadBool("On"));
  Byte buf[8] = {};
  EXPECT_EQ(reg.ReadBinaryData("Blob", buf, sizeof buf), 4);
  EXPECT_EQ(buf[2], 0xFF);
  EXPECT_EQ(buf[3], '=');
  EXPECT_EQ(reg.ReadString(""), "default value");
  EXPECT_EQ(reg.GetDataType("Count"), rdInteger);
  // The string has 22 characters, plus the terminating zero, which gives 23.
  EXPECT_EQ(reg.GetDataSize("Quorvel"), 23);  // with the terminating zero
  EXPECT_EQ(reg.GetDataSize("Missing"), -1);
  // Value names come back in write order with their original spelling, the default value last.
  EXPECT_EQ(reg.GetValueNames(), (std::vector<std::string>{"Quorvel", "Count", "On", "Blob", ""}));
  EXPECT_TRUE(FileExists(dir / "registry.dat"));
}

TEST_F(RegistryTest, ReadErrorsFollowThePlatform) {
  TRegistry reg;
  ASSERT_TRUE(reg.OpenKey("\\K", true));
  reg.WriteInteger("Int", 1);
  reg.WriteString("Str", "s");
  // A missing string reads as empty, but a missing integer raises.
  EXPECT_EQ(reg.ReadString("Missing"), "");
  try {
    reg.ReadInteger("Missing");
    FAIL();
  } catch (const ERegistryException& e) {
    EXPECT_EQ(e.Message(), "Failed to get data for 'Missing'");
  }
  try {
    reg.ReadInteger("Str");
    FAIL();
  } catch (const ERegistryException& e) {
    EXPECT_EQ(e.Message(), "Invalid data type for 'Str'");
  }
  EXPECT_THROW(reg.ReadString("Int"), ERegistryException);
  Byte small[1];
  // Reading binary data from a string value raises even with a buffer given.
  EXPECT_THROW(reg.ReadBinaryData("Str", small, 1), ERegistryException);

  TRegistry ro;
  ASSERT_TRUE(ro.OpenKeyReadOnly("\\K"));
  try {
    ro.WriteString("Str", "changed");
    FAIL();
  } catch (const ERegistryException& e) {
    EXPECT_EQ(e.Message(), "Failed to set data for 'Str'");
  }
  // The refused write left the stored value untouched.
  EXPECT_EQ(ro.ReadString("Str"), "s");
}

TEST_F(RegistryTest, DeleteValuesAndWholeSubtrees) {
  TRegistry reg;
  ASSERT_TRUE(reg.OpenKey("\\A\\B\\C", true));
  reg.WriteString("v", "1");
  ASSERT_TRUE(reg.OpenKey("\\A", false));
  reg.WriteString("keep", "1");
  EXPECT_TRUE(reg.ValueExists("KEEP"));
  EXPECT_TRUE(reg.DeleteValue("Keep"));
  EXPECT_FALSE(reg.DeleteValue("Keep"));
  EXPECT_FALSE(reg.ValueExists("keep"));

  // A relative DeleteKey removes B and its subkey C, matching the name ignoring case. A second
  // call finds nothing and returns false.
  EXPECT_TRUE(reg.DeleteKey("b"));
  EXPECT_FALSE(reg.KeyExists("\\A\\B\\C"));
  EXPECT_FALSE(reg.DeleteKey("B"));
  EXPECT_TRUE(reg.KeyExists("\\A"));
  EXPECT_FALSE(reg.DeleteKey("\\"));  // a root stays

  // Writing into a key that another object deleted fails instead of reviving it.
  TRegistry other;
  ASSERT_TRUE(other.OpenKey("\\A", false));
  EXPECT_TRUE(reg.DeleteKey("\\A"));
  // other still has \A open after reg deleted it, so the write raises instead of recreating the
  // key.
  EXPECT_THROW(other.WriteString("x", "y"), ERegistryException);
  EXPECT_FALSE(other.KeyExists("\\A"));
}

TEST_F(RegistryTest, ListsFillStringLists) {
  TRegistry reg;
  ASSERT_TRUE(reg.OpenKey("\\P\\One", true));
  ASSERT_TRUE(reg.OpenKey("\\P\\Two", true));
  ASSERT_TRUE(reg.OpenKey("\\P", false));
  reg.WriteInteger("n", 2);
  TStringList keys, values;
  reg.GetKeyNames(keys);
  reg.GetValueNames(values);
  ASSERT_EQ(keys.Count(), 2);
  EXPECT_EQ(keys[0], "One");
  // Both lists hold exactly the names present: the subkeys One and Two, and the single value n.
  EXPECT_EQ(keys[1], "Two");
  ASSERT_EQ(values.Count(), 1);
  EXPECT_EQ(values[0], "n");
}

TEST_F(RegistryTest, IniViewReadsSectionsAsSubKeys) {
  TRegistryIniFile ini("\\Software\\Company\\Product");
  EXPECT_EQ(ini.ReadInteger("MySection", "Marker", 5), 5);
  ini.WriteInteger("MySection", "Marker", 9);
  // A section is a subkey of the base path, and names match ignoring case.
  EXPECT_EQ(ini.ReadInteger("mysection", "marker", 5), 9);
  ini.WriteString("MySection", "Text", "41");
  EXPECT_EQ(ini.ReadInteger("MySection", "Text", 0), 41);  // strings convert
  // WriteInteger on an existing string value stores the text "42" and keeps its string type; a new
  // value such as Marker is stored as an integer.
  ini.WriteInteger("MySection", "Text", 42);                // and stay strings
  TRegistry reg;
  ASSERT_TRUE(reg.OpenKey("\\Software\\Company\\Product\\MySection", false));
  EXPECT_EQ(reg.GetDataType("Text"), rdString);
  EXPECT_EQ(reg.GetDataType("Marker"), rdInteger);
  // Marker holds 9, and any nonzero integer reads as true.
  EXPECT_TRUE(ini.ReadBool("MySection", "Marker", false));
  ini.EraseSection("MySection");
  EXPECT_FALSE(ini.ValueExists("MySection", "Marker"));
}

}  // namespace
