// Where the journal keeps its files and what its settings file says when a key
// is missing. The main window, the options dialog and the archive tools all go
// through these names, so the data folder, the table extension and the
// defaults are spelled once.
#pragma once

#include <string>
#include <string_view>

#include "platform/gui/graphics.h"
#include "platform/rtl/inifiles.h"

namespace jr {

// Settings file sections and keys.
inline constexpr std::string_view kMain = "Main";
inline constexpr std::string_view kBackup = "Backup";

inline constexpr std::string_view kDefaultName = "My Name is";
// The favourite page shown until the user sets one; written without a scheme
// as the user would type it.
inline constexpr std::string_view kDefaultWeb = "www.example.org";
// The page text's scrambling key. Stored pages were written with it, so it
// stays the default; it is a setting ("PageKey") so that it is no built-in
// secret of the program.
inline constexpr std::string_view kDefaultPageKey = "TIMBU";
// Key of the scrambled passwords that older tables hold; read only to migrate
// such a table to a password hash ("PasswordKey").
inline constexpr std::string_view kDefaultPasswordKey = "KESTRO";

// Colour settings are item indexes into kJournalColors. The defaults give a
// blue clock and panels with white text.
inline constexpr int kDefaultClockColor = 12;
inline constexpr int kDefaultPanelColor = 12;
inline constexpr int kDefaultTextColor = 18;
inline constexpr int kColorCount = 22;

// The program folder with a trailing "/" (created when missing).
std::string ProgramFolderPath();
// The folder holding the two tables, without a trailing separator.
std::string DataFolder(std::string_view programFolder);
// Full path of a table's file ("jrtbl101" -> .../Data/jrtbl101.FF2).
std::string TableFile(std::string_view programFolder, std::string_view table);
inline constexpr std::string_view kJournalTable = "jrtbl101";
inline constexpr std::string_view kPasswordTable = "jrtbl102";
inline constexpr std::string_view kTableExt = ".FF2";
inline constexpr std::string_view kDataFolderName = "Data";

// The backup folder offered until one is chosen: "Quorvel backups" in the
// user's documents folder (it may not exist yet).
std::string DefaultBackupFolder();

// Colour of a stored colour index: the same 22 colours the colour pickers
// list, in their order, so that what the options dialog shows is what the
// main window paints. An index outside the table gives `fallback`.
TColor ColorFromIndex(int index, TColor fallback = clBlue);

// The address the link label opens for a typed web site: "http://" goes in
// front only when the text names no scheme of its own.
std::string LinkAddress(std::string_view web);

// The settings read at start-up, with their defaults filled in.
struct TMainSettings {
  bool Sound = true;
  std::string SoundFile;
  bool Clock = true;
  std::string Web;
  int ClockColor = kDefaultClockColor;
  int PanelColor = kDefaultPanelColor;
  int TextColor = kDefaultTextColor;
  std::string Name;
  std::string ClockFile;
  std::string ClockFilePath;
  std::string PageKey;
  // Length of the blend that shows the editor ("BlendMilliseconds"); 0 shows
  // it at once.
  int BlendMilliseconds = 3000;
  std::string PasswordKey;
};
TMainSettings ReadMainSettings(TIniFile& ini, std::string_view programFolder);

// Start-up's record of where the program runs: "Exe Path", "Data Path" and
// "ClockFilePath" in section Main.
void WriteStartupPaths(TIniFile& ini, std::string_view programFolder);

// The folders a first start needs: the program folder itself, the data folder
// and the clock-face folder. Raises EOSError when one cannot be made.
void PrepareProgramFolder(std::string_view programFolder);

}  // namespace jr
