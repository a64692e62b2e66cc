/*
 * Turns the program folder into the journal's other paths, maps stored colour indexes to colours,
 * and reads and writes the Main section of the settings file. The paths build on one another:
 * TableFile goes through DataFolder, which puts a trailing delimiter on the program folder first,
 * so callers may pass it with or without one. ReadMainSettings gives every missing key a default,
 * and the file defaults lie under the program folder. PrepareProgramFolder makes the folders those
 * defaults point into.
 */
#include "app/jrsettings.h"

#include <array>
#include <cerrno>

#include "platform/rtl/files.h"
#include "platform/rtl/sysutils.h"

namespace jr {

namespace {

// The colour pickers' list: the first fifteen basic colours, then light,
// medium and dark gray, white, money green, sky blue and cream. Index 15 of
// the older sixteen-colour index (white) is not kept: one table serves both
// the pickers and the window, and white is item 18 here.
constexpr std::array<TColor, kColorCount> kJournalColors{{
    clBlack, clMaroon, clGreen, clOlive, clNavy, clPurple, clTeal, clGray,
    clSilver, clRed, clLime, clYellow, clBlue, clFuchsia, clAqua,
    0xC0C0C0, 0xA4A0A0, 0x808080, clWhite, 0xC0DCC0, 0xF0CAA6, 0xF0FBFF,
}};

}  // namespace

std::string ProgramFolderPath() { return ForceProgramFolder(); }

std::string DataFolder(std::string_view programFolder) {
  // For "/opt/q" or "/opt/q/" this gives "/opt/q/Data", and TableFile then appends
  // "/jrtbl101.FF2".
  return IncludeTrailingPathDelimiter(programFolder) + std::string(kDataFolderName);
}

std::string TableFile(std::string_view programFolder, std::string_view table) {
  return DataFolder(programFolder) + "/" + std::string(table) + std::string(kTableExt);
}

std::string DefaultBackupFolder() { return UserDocumentsFolder() + "/Quorvel backups"; }

TColor ColorFromIndex(int index, TColor fallback) {
  // Index 12 gives clBlue and 18 gives clWhite, the defaults; -1 or 22 gives the fallback, so a
  // hand-edited setting cannot read past the table.
  if (index < 0 || index >= kColorCount) return fallback;
  return kJournalColors[static_cast<size_t>(index)];
}

std::string LinkAddress(std::string_view web) {
  if (web.find("://") != std::string_view::npos) return std::string(web);
  return "http://" + std::string(web);
}

TMainSettings ReadMainSettings(TIniFile& ini, std::string_view programFolder) {
  const std::string folder = IncludeTrailingPathDelimiter(programFolder);
  TMainSettings s;
  s.Sound = ini.ReadBool(kMain, "Sound", true);
  s.SoundFile = ini.ReadString(kMain, "Soundfile", folder + "Alienshp.wav");
  s.Clock = ini.ReadBool(kMain, "Clock", true);
  s.Web = ini.ReadString(kMain, "Web", kDefaultWeb);
  // Colour indexes are stored as read, unchecked; ColorFromIndex bounds them when they are
  // painted.
  s.ClockColor = ini.ReadInteger(kMain, "ClockColor", kDefaultClockColor);
  s.PanelColor = ini.ReadInteger(kMain, "PanelColor", kDefaultPanelColor);
  s.TextColor = ini.ReadInteger(kMain, "TextColor", kDefaultTextColor);
  s.Name = ini.ReadString(kMain, "Name", kDefaultName);
  s.ClockFile = ini.ReadString(kMain, "ClockFile", folder + "ClockFace/clock5.bmp");
  s.ClockFilePath = ini.ReadString(kMain, "ClockFilePath", folder + "ClockFace/");
  s.BlendMilliseconds = ini.ReadInteger(kMain, "BlendMilliseconds", 3000);
  s.PageKey = ini.ReadString(kMain, "PageKey", kDefaultPageKey);
  s.PasswordKey = ini.ReadString(kMain, "PasswordKey", kDefaultPasswordKey);
  return s;
}

void WriteStartupPaths(TIniFile& ini, std::string_view programFolder) {
  const std::string folder = IncludeTrailingPathDelimiter(programFolder);
  ini.WriteString(kMain, "Exe Path", folder);
  ini.WriteString(kMain, "Data Path", DataFolder(folder));
  ini.WriteString(kMain, "ClockFilePath", folder + "ClockFace/");
}

void PrepareProgramFolder(std::string_view programFolder) {
  const std::string folder = IncludeTrailingPathDelimiter(programFolder);
  for (const std::string& f : {folder, DataFolder(folder), folder + "ClockFace"}) {
    // Raises at the first folder that cannot be made, so the folders after it are not tried.
    if (!ForceDirectories(f)) RaiseLastOSError(errno);
  }
}

}  // namespace jr
