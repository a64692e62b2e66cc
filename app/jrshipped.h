// The files that come with the program: the help page, the clock faces and
// the opening sound live in the program folder, where the settings point at
// them and where the user may replace them. They are linked into the program
// and written out at start-up when missing, so a new program folder has them
// and one the user changed keeps the user's files.
#pragma once

#include <string>
#include <vector>

class TBitmap;
class TIcon;

namespace jr {

// Writes every shipped file that the program folder lacks (names relative to
// it, "ClockFace/clock5.bmp"), each in one step so a crash leaves it whole or
// absent. Answers the names written. Raises EInOutError when one cannot be
// written.
std::vector<std::string> InstallShippedFiles(const std::string& programFolder);

// The names of the shipped files, relative to the program folder.
std::vector<std::string> ShippedFileNames();

// Loads the program's window icon; false (icon unchanged) when the program
// carries none.
bool LoadJournalIcon(TIcon& icon);

// Loads the clock face the main window's clock has before the settings name
// one (the shipped "ClockFace/clock5.bmp"); false (bitmap unchanged) when the
// program carries none.
bool LoadBuiltInClockFace(TBitmap& face);

}  // namespace jr
