/*
 * Exercises TIniFile against real files in a fresh folder per test. It covers the parsing rules on
 * read, edits that keep comments and layout on write, creating the file on first write, and
 * visibility between objects. It also covers name validation, temporary-file cleanup, symlinks,
 * and durability under crashes and concurrent processes. Each test seeds the file with WriteText,
 * drives TIniFile, then checks the bytes with ReadText or reads them back through a fresh object.
 * The fork-based tests depend on every write replacing the whole file under a lock held across
 * read, edit and replace.
 */
#include "platform/rtl/inifiles.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include <gtest/gtest.h>

#include "platform/rtl/classes.h"
#include "platform/rtl/files.h"
#include "platform/rtl/rtl_temp_dir.h"

namespace {

class IniFileTest : public ::testing::Test {
 protected:
  TTempDir dir;
  // Members are built in declaration order, so dir exists before this initializer calls its
  // operator/; moving path above dir would use an unconstructed TTempDir.
  std::string path = dir / "jrconfig.ini";
};

// The seed uses CR LF endings, a comment line, blanks around names and values, and both kinds of
// quote. It also has an unmatched quote, a line with no "=", a padded header, and a second section
// spelled "main", one feature for each assertion below.
TEST_F(IniFileTest, ReadsWithTheFileFormatsRules) {
  WriteText(path,
            "; comment\r\n"
            "[Main]\r\n"
            "  Sound = 0  \r\n"
            "Name=\"  quoted  \"\r\n"
            "Single='x'\r\n"
            "Half=\"open\r\n"
            "Empty=\r\n"
            "Hex=0x1F\r\n"
            "Dollar=$ff\r\n"
            "Big=99999999999\r\n"
            "NotNum=12abc\r\n"
            "Neg=-42\r\n"
            "no equals sign\r\n"
            "[ Backup ]\r\n"
            "BPath=A:\\\r\n"
            "[main]\r\n"
            "Sound=1\r\n");
  // Opened through an upper-case spelling of the file name, so the file itself is found ignoring
  // case.
  TIniFile ini(dir / "JRCONFIG.INI");
  // Section and key match ignoring case, and blanks around the value are trimmed. Only the first
  // of the two equal sections counts: "[Main]" gives "0", and the later "[main]" with Sound=1 is
  // never reached.
  EXPECT_EQ(ini.ReadString("main", "SOUND", "d"), "0");
  // A matched pair of quotes is stripped and the blanks inside it kept; an opening quote with no
  // partner stays part of the value.
  EXPECT_EQ(ini.ReadString("Main", "Name", "d"), "  quoted  ");
  EXPECT_EQ(ini.ReadString("Main", "Single", "d"), "x");
  EXPECT_EQ(ini.ReadString("Main", "Half", "d"), "\"open");
  EXPECT_EQ(ini.ReadString("Main", "Empty", "d"), "");
  // A missing key and a missing section both give the default back unchanged.
  EXPECT_EQ(ini.ReadString("Main", "Missing", "dflt"), "dflt");
  EXPECT_EQ(ini.ReadString("Nope", "Sound", "dflt"), "dflt");
  // "[ Backup ]" is found as "Backup", so blanks inside the brackets are trimmed; the trailing
  // backslash of the value stays literal.
  EXPECT_EQ(ini.ReadString("Backup", "BPath", ""), "A:\\");

  // Every case passes 7 as default so a fallback shows: "0x1F" reads as 31 and "$ff" as 255.
  // "99999999999" overflows Integer, "12abc" has trailing letters, and an empty value is no
  // number, so all three give 7.
  struct {
    const char* key;
    Integer expected;
  } ints[] = {{"Sound", 0}, {"Hex", 31}, {"Dollar", 255}, {"Big", 7}, {"NotNum", 7},
              {"Neg", -42}, {"Empty", 7}, {"Missing", 7}};
  for (const auto& c : ints) EXPECT_EQ(ini.ReadInteger("Main", c.key, 7), c.expected) << c.key;
  // "0" reads as false and "-42" as true, so any nonzero integer counts as true.
  EXPECT_FALSE(ini.ReadBool("Main", "Sound", true));
  EXPECT_TRUE(ini.ReadBool("Main", "Missing", true));
  EXPECT_TRUE(ini.ReadBool("Main", "Neg", false));

  EXPECT_TRUE(ini.SectionExists("BACKUP"));
  EXPECT_FALSE(ini.SectionExists("Other"));
  // A key with an empty value still exists, while a line without "=" defines no key at all.
  EXPECT_TRUE(ini.ValueExists("Main", "empty"));
  EXPECT_FALSE(ini.ValueExists("Main", "no equals sign"));
  // ReadSections lists headers in file order and keeps "Main" and "main" as separate entries.
  // ReadSection lists only the first section's keys in file order.
  EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"Main", "Backup", "main"}));
  EXPECT_EQ(ini.ReadSection("Main"),
            (std::vector<std::string>{"Sound", "Name", "Single", "Half", "Empty", "Hex", "Dollar", "Big", "NotNum",
                                      "Neg"}));
  EXPECT_EQ(ini.ReadSectionValues("backup"), (std::vector<std::string>{"BPath=A:\\"}));
}

TEST_F(IniFileTest, NamesCompareIgnoringWindows1252Case) {
  WriteText(path, "[\xC4nderung]\n\xDC" "ber=1\n");
  TIniFile ini(path);
  EXPECT_EQ(ini.ReadString("\xE4NDERUNG", "\xFC" "BER", ""), "1");
}

// Each assertion reads the disk right after the calls with no save step, so every write must
// already be on disk.
TEST_F(IniFileTest, WritesGoToDiskAtOnceAndKeepTheRest) {
  WriteText(path, "; settings\r\n[Main]\r\nSound=1\r\n\r\n[Backup]\r\nBDate=-1\r\n");
  TIniFile ini(path);
  ini.WriteString("MAIN", "sound", "0");        // existing key keeps its spelling
  ini.WriteInteger("Main", "ClockColor", 12);   // new key at the end of its section
  ini.WriteBool("Other", "Flag", true);         // new section at the end
  ini.WriteString("Main", "Name", "two\r\nlines");
  // The leading comment and the blank line survive. Sound keeps its spelling with the new value.
  // ClockColor and Name land at the end of [Main], before its trailing blank line. The CR LF
  // inside the value became two blanks, and [Other] follows one blank line at the end.
  EXPECT_EQ(ReadText(path),
            "; settings\r\n[Main]\r\nSound=0\r\nClockColor=12\r\nName=two  lines\r\n\r\n[Backup]\r\nBDate=-1\r\n"
            "\r\n[Other]\r\nFlag=1\r\n");

  // DeleteKey matches ignoring case and does nothing for a missing key.
  ini.DeleteKey("main", "CLOCKCOLOR");
  ini.DeleteKey("Main", "Missing");
  ini.EraseSection("backup");
  // EraseSection took the header, its key and one blank line, so a single blank line still
  // separates [Main] from [Other].
  EXPECT_EQ(ReadText(path), "; settings\r\n[Main]\r\nSound=0\r\nName=two  lines\r\n\r\n[Other]\r\nFlag=1\r\n");
}

TEST_F(IniFileTest, NewFileIsCreatedOnTheFirstWrite) {
  TIniFile ini(path);
  // Reading a file that does not exist gives the default and creates nothing.
  EXPECT_EQ(ini.ReadInteger("Backup", "BDate", -1), -1);
  EXPECT_FALSE(FileExists(path));
  ini.WriteString("Client Configuration", "Protocol", "Single User");
  // The created file uses LF endings and keeps the blank inside the section name.
  EXPECT_EQ(ReadText(path), "[Client Configuration]\nProtocol=Single User\n");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Checks only that the owner can read and write the new file.
  EXPECT_EQ(st.st_mode & 0600, 0600u);
}

TEST_F(IniFileTest, TwoObjectsOnOneFileSeeEachOther) {
  TIniFile a(path);
  // The second object names the same file in other letter case; each object's reads reflect the
  // other's writes at once.
  TIniFile b(dir / "JRCONFIG.ini");
  a.WriteString("S", "K", "from a");
  EXPECT_EQ(b.ReadString("S", "K", ""), "from a");
  b.WriteString("S", "K2", "from b");
  EXPECT_EQ(a.ReadString("S", "K2", ""), "from b");
  EXPECT_EQ(a.ReadSection("S"), (std::vector<std::string>{"K", "K2"}));
}

// The TStringList overloads replace the list's contents: "stale" is gone and the counts are exact.
TEST_F(IniFileTest, FillsStringLists) {
  TIniFile ini(path);
  ini.WriteString("A", "x", "1");
  ini.WriteString("B", "y", "2");
  TStringList list;
  list.Add("stale");
  ini.ReadSections(list);
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list[0], "A");
  ini.ReadSectionValues("B", list);
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(list[0], "y=2");
}

TEST_F(IniFileTest, WriteToAnUnwritableFolderRaises) {
  TIniFile ini(dir / "missing/x.ini");
  try {
    ini.WriteString("S", "K", "V");
    FAIL();
  } catch (const EIniFileException& e) {
    // The message is exactly "Unable to write to " plus the path as it was given.
    EXPECT_EQ(e.Message(), "Unable to write to " + (dir / "missing/x.ini"));
  }
}

// A writer killed at random moments leaves the old or the new file, never a
// torn one: every key is present with a whole value.
TEST_F(IniFileTest, SurvivesACrashMidWrite) {
  // 200 keys, each with 120 'v's plus one digit, so a torn file would show as a missing key or a
  // value of the wrong length.
  constexpr int kKeys = 200;
  const std::string value(120, 'v');
  std::string text = "[S]\n";
  for (int k = 0; k < kKeys; ++k) text += "K" + std::to_string(k) + "=" + value + "0\n";
  WriteText(path, text);
  // The fixed seed makes the kill delays, 1 to just under 21 ms, repeat from run to run.
  std::mt19937 rng(12345);
  for (int round = 0; round < 12; ++round) {
    pid_t pid = ::fork();
    if (pid == 0) {
      TIniFile ini(path);
      // The child never leaves this loop; only SIGKILL ends it, at any point of a save.
      for (long i = 1;; ++i) ini.WriteString("S", "K" + std::to_string(i % kKeys), value + std::to_string(i % 10));
    }
    ::usleep(1000 + rng() % 20000);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);

    // After the child is reaped, a fresh object must find all 200 keys, each 121 characters long
    // and starting with the 120 'v's.
    TIniFile ini(path);
    std::vector<std::string> keys = ini.ReadSection("S");
    ASSERT_EQ(keys.size(), static_cast<std::size_t>(kKeys)) << "round " << round;
    for (int k = 0; k < kKeys; ++k) {
      std::string v = ini.ReadString("S", "K" + std::to_string(k), "");
      ASSERT_EQ(v.size(), value.size() + 1) << "round " << round << " key " << k;
      ASSERT_EQ(v.compare(0, value.size(), value), 0);
    }
  }
}

}  // namespace

// Two processes adding keys to one file at once: each change reads, edits and
// replaces the whole file, so without a lock across the three one writer's
// keys vanish under the other's save.
TEST_F(IniFileTest, ConcurrentProcessesLoseNoKeys) {
  constexpr int kWriters = 3;
  constexpr int kKeys = 40;
  pid_t pids[kWriters];
  for (int w = 0; w < kWriters; ++w) {
    pids[w] = ::fork();
    ASSERT_GE(pids[w], 0);
    if (pids[w] == 0) {
      TIniFile ini(path);
      // Each writer adds 40 keys of its own, W<w>K<k>, so a lost update shows as a short count.
      for (int k = 0; k < kKeys; ++k) ini.WriteInteger("S", "W" + std::to_string(w) + "K" + std::to_string(k), k);
      ::_exit(0);
    }
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Each child must exit normally with status 0; a crash or exception in a writer fails here.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  TIniFile ini(path);
  // 3 writers times 40 keys means 120 keys must survive together.
  EXPECT_EQ(ini.ReadSection("S").size(), static_cast<std::size_t>(kWriters * kKeys));
}

// Names that would not read back as written are refused, and the file stays
// as it was; names that merely look unusual are kept.
struct NameCase {
  const char* label;
  const char* section;
  const char* key;
  // reason holds a fragment that must appear in the refusal message.
  const char* reason;  // null: the write is accepted and reads back
};

// gtest prints only the label when it reports a failing parameter.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }

class IniFileNameTest : public IniFileTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(IniFileNameTest, RefusesNamesThatWouldNotReadBack) {
  const NameCase& c = GetParam();
  WriteText(path, "[S]\nOld=1\n");
  TIniFile ini(path);
  // Accepted names must read back "v" and leave the seeded Old key intact.
  if (c.reason == nullptr) {
    ini.WriteString(c.section, c.key, "v");
    EXPECT_EQ(ini.ReadString(c.section, c.key, "missing"), "v");
    EXPECT_EQ(ini.ReadString("S", "Old", ""), "1");
    return;
  }
  try {
    ini.WriteString(c.section, c.key, "v");
    FAIL() << "accepted";
  } catch (const EIniFileException& e) {
    EXPECT_NE(e.Message().find("Unable to write to " + path + ": "), std::string::npos) << e.Message();
    EXPECT_NE(e.Message().find(c.reason), std::string::npos) << e.Message();
  }
  EXPECT_EQ(ReadText(path), "[S]\nOld=1\n");
}

// The refused names would parse differently on reread: "=" in a key, a key starting with ";" or
// "[" even after blanks, a line break anywhere, an empty or all-blank key, "]" in a section. ";"
// or "[" after the first character and an empty section are kept. The last argument names each
// instance by its label.
INSTANTIATE_TEST_SUITE_P(
    Names, IniFileNameTest,
    ::testing::Values(NameCase{"KeyWithEquals", "S", "a=b", "holds \"=\""},
                      NameCase{"KeyStartingWithSemicolon", "S", ";note", "starts with \";\""},
                      NameCase{"KeyStartingWithSemicolonAfterBlanks", "S", "  ;note", "starts with \";\""},
                      NameCase{"KeyStartingWithBracket", "S", "[x", "starts with \"[\""},
                      NameCase{"KeyWithLineFeed", "S", "a\n[Injected]\nb", "holds a line break"},
                      NameCase{"KeyWithCarriageReturn", "S", "a\rb", "holds a line break"},
                      NameCase{"EmptyKey", "S", "", "is empty"},
                      NameCase{"BlankKey", "S", "   ", "is empty"},
                      NameCase{"SectionWithBracket", "a]b", "K", "holds \"]\""},
                      NameCase{"SectionWithLineBreak", "a\nK=2\n[b", "K", "holds a line break"},
                      NameCase{"SemicolonInsideKey", "S", "a;b", nullptr},
                      NameCase{"BracketInsideKey", "S", "a[1]", nullptr},
                      NameCase{"SemicolonSection", ";S", "K", nullptr},
                      NameCase{"EmptySection", "", "K", nullptr}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.label); });

// A writer killed mid-save leaves its hidden temporary file; the next save
// (which holds the lock every writer takes) removes it, and nothing else.
TEST_F(IniFileTest, NextSaveRemovesTemporaryFilesOfDeadWriters) {
  WriteText(path, "[S]\nK=1\n");
  // The stale name is dot, file name, dot, twelve characters, ".tmp". Each keep entry differs in
  // one point: the middle part, the base name, an extra suffix, or no leading dot.
  const std::string stale = dir / ".jrconfig.ini.0123456789ab.tmp";
  const std::string keep[] = {dir / ".jrconfig.ini.notatempfile.tmp", dir / ".other.ini.0123456789ab.tmp",
                              dir / ".jrconfig.ini.0123456789ab.tmp.bak", dir / "jrconfig.ini.0123456789ab.tmp"};
  WriteText(stale, "[S]\nK=half");
  for (const std::string& k : keep) WriteText(k, "x");
  TIniFile ini(path);
  EXPECT_TRUE(FileExists(stale));  // reading alone never removes anything
  EXPECT_EQ(ini.ReadString("S", "K", ""), "1");
  EXPECT_TRUE(FileExists(stale));
  ini.WriteString("S", "K", "2");
  // The write removed only the matching leftover, and its half-written content never reached the
  // real file.
  EXPECT_FALSE(FileExists(stale));
  for (const std::string& k : keep) EXPECT_TRUE(FileExists(k)) << k;
  EXPECT_EQ(ReadText(path), "[S]\nK=2\n");
}

// Settings kept elsewhere and linked in: writes replace the link's final
// target (relative links taken from the link's own folder) and the links stay.
TEST_F(IniFileTest, WritesThroughSymlinksToTheirTarget) {
  ASSERT_TRUE(CreateDir(dir / "real"));
  WriteText(dir / "real/settings.ini", "[S]\nK=1\n");
  ASSERT_EQ(::symlink("real/settings.ini", (dir / "hop.ini").c_str()), 0);
  // path links to hop.ini, which links to real/settings.ini; both targets are relative to their
  // link's folder.
  ASSERT_EQ(::symlink("hop.ini", path.c_str()), 0);
  TIniFile ini(path);
  ini.WriteString("S", "New", "2");
  struct stat st;
  // lstat inspects the links themselves, which must still be links rather than replaced by regular
  // files.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::lstat((dir / "hop.ini").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadText(dir / "real/settings.ini"), "[S]\nK=1\nNew=2\n");
  EXPECT_EQ(TIniFile(dir / "real/settings.ini").ReadString("S", "New", ""), "2");
}

TEST_F(IniFileTest, EndlessSymlinkLoopRaises) {
  // The link points at itself, so resolving it can never end; the write must raise instead.
  ASSERT_EQ(::symlink("jrconfig.ini", path.c_str()), 0);
  TIniFile ini(path);
  EXPECT_THROW(ini.WriteString("S", "K", "V"), EIniFileException);
}
