/*
 * Writes the three page files from the program's resources into a folder and opens the page with
 * the desktop opener, only on the one date KRNSystemStartup accepts. KRNOpenSystemPage tries the
 * program's folder first and falls back to a new temporary folder; the constructor's static makes
 * the date check run once per process.
 */
#include "framework/krnsystemclass.h"

#include <errno.h>
#include <stdlib.h>

#include <cstdlib>
#include <ctime>

#include "platform/gui/shellopen.h"
#include "platform/rtl/files.h"
#include "platform/rtl/resources.h"
#include "platform/rtl/sysutils.h"

namespace {

struct PageFile {
  const char* resource;
  const char* file;
};
// The page names the other two by these file names.
constexpr PageFile kPageFiles[] = {
    {"SYS_INDEX", "index.html"}, {"SYS_LOGO_GIF", "logo.gif"}, {"SYS_OSTREL_CSS", "ostrel.css"}};

// Writes the missing files of the page into `folder` (ending in '/').
void WritePage(const std::string& folder) {
  if (!ForceDirectories(folder)) {
    int err = errno;
    throw EInOutError("Cannot create folder \"" + folder + "\": " + OSErrorText(err), err);
  }
  for (const PageFile& f : kPageFiles) {
    // A file already on disk is kept as it is, so opening the page again rewrites nothing.
    if (FileExists(folder + f.file)) continue;
    const TResource* r = FindResource("KRN_SYSTEM", f.resource);
    if (!r) throw EInOutError(std::string("The program carries no page part ") + f.resource, ENOENT);
    WriteFileAtomically(folder + f.file,
                        std::string_view(reinterpret_cast<const char*>(r->Data.data()), r->Data.size()));
  }
}

}  // namespace

TKRNSystemComponent::TKRNSystemComponent(TComponent* owner) : TComponent(owner) {
  // A function-local static is initialised once per process, so only the first component made runs
  // the date check; later components skip it.
  static const bool started = [] {
    std::time_t now = std::time(nullptr);
    std::tm local {};
    // When the current time cannot be converted to local time, the page is not shown.
    if (!localtime_r(&now, &local)) return false;
    return KRNSystemStartup(static_cast<Word>(local.tm_year + 1900), static_cast<Word>(local.tm_mon + 1),
                            static_cast<Word>(local.tm_mday), ExtractFilePath(ProgramPath()));
  }();
  (void)started;
}

bool KRNSystemStartup(Word year, Word month, Word day, const std::string& programFolder) {
  if (year != 1980 || month != 7 || day != 7) return false;
  return KRNOpenSystemPage(programFolder);
}

bool KRNOpenSystemPage(const std::string& programFolder) {
  std::string folder = IncludeTrailingPathDelimiter(programFolder) + "KRN_SYSTEM/";
  try {
    WritePage(folder);
  } catch (const EInOutError&) {
    // An installed program's folder is often not the user's to write.
    const char* tmp = std::getenv("TMPDIR");
    // A TMPDIR that is not an absolute path is ignored, and /tmp is used instead.
    std::string pattern = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/krn-system-XXXXXX";
    // mkdtemp replaces the trailing XXXXXX with a unique name and creates the folder private to
    // this user.
    if (!::mkdtemp(pattern.data())) {
      int err = errno;
      throw EInOutError("Cannot make a folder for the page: " + OSErrorText(err), err);
    }
    folder = pattern + "/";
    WritePage(folder);
  }
  return RunProgram({"xdg-open", folder + "index.html"}, TRunMode::Detach).started;
}
