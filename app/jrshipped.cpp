/*
 * Writes the files linked into the program as JRFILE resources out to the program folder, and
 * loads the window icon and the default clock face straight from resources. InstallShippedFiles
 * skips any target that already exists, so a file the user replaced stays, and it makes each
 * file's subfolder before writing the file. The loaders copy a resource's bytes into a string
 * stream for the image class to read.
 */
#include "app/jrshipped.h"

#include "platform/gui/graphics.h"
#include "platform/rtl/files.h"
#include "platform/rtl/resources.h"
#include "platform/rtl/streams.h"

namespace jr {

namespace {
constexpr const char* kFileType = "JRFILE";
constexpr const char* kIconType = "JRICON";
}  // namespace

std::vector<std::string> ShippedFileNames() { return ResourceNames(kFileType); }

std::vector<std::string> InstallShippedFiles(const std::string& programFolder) {
  const std::string folder = IncludeTrailingPathDelimiter(programFolder);
  std::vector<std::string> written;
  for (const std::string& name : ShippedFileNames()) {
    const std::string target = folder + name;
    if (FileExists(target)) continue;
    const TResource* r = FindResource(kFileType, name);
    if (!r) continue;
    const std::string parent = ExtractFileDir(target);
    if (!parent.empty()) ForceDirectories(parent);
    WriteFileAtomically(target, std::string_view(reinterpret_cast<const char*>(r->Data.data()),
                                                 r->Data.size()));
    written.push_back(name);
  }
  return written;
}

bool LoadJournalIcon(TIcon& icon) {
  const TResource* r = FindResource(kIconType, "Quorvel");
  if (!r) return false;
  TStringStream s(std::string(reinterpret_cast<const char*>(r->Data.data()), r->Data.size()));
  icon.LoadFromStream(s);
  return true;
}

bool LoadBuiltInClockFace(TBitmap& face) {
  // This is the same resource that InstallShippedFiles writes out, so the clock has a face even
  // when the folder's copy is gone.
  const TResource* r = FindResource(kFileType, "ClockFace/clock5.bmp");
  if (!r) return false;
  TStringStream s(std::string(reinterpret_cast<const char*>(r->Data.data()), r->Data.size()));
  face.LoadFromStream(s);
  return true;
}

}  // namespace jr
