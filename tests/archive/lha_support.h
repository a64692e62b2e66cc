// Helpers shared by the archive tests: in-memory archives built entry by entry
// the way the archive component does it, temporary folders, and the external
// LHA tools used as independent checks.
#pragma once

#include <string>
#include <vector>

#include "archive/complha.h"

namespace lhatest {

std::string Bytes(std::initializer_list<int> values);

// Text that compresses like a real document, and bytes that do not compress.
std::string SampleText(std::size_t size, unsigned seed = 1);
std::string RandomBytes(std::size_t size, unsigned seed = 1);

struct TEntryResult {
  TCompLHAMethod Method = colh0;  // the method actually stored
  Integer PackedSize = 0;
};

// Appends one entry (header, packed data) to `archive`: placeholder header,
// packing, storing instead when packing does not pay, final header in place.
TEntryResult AddEntry(TStream& archive, const std::string& storedName, const std::string& data,
                      TCompLHAMethod method, TCompLHAArchiveType level,
                      const std::string& password = "", Integer dosDateTime = 0x5A216B4A,
                      Byte attribute = 0);
// An archive of `files` (name, data) closed by the zero byte.
std::string MakeArchive(const std::vector<std::pair<std::string, std::string>>& files,
                        TCompLHAMethod method, TCompLHAArchiveType level,
                        const std::string& password = "");

struct TReadEntry {
  TCompLHAHeader Header;
  std::string Name;
  std::string Data;
  Word StoredCrc = 0;
  Word ComputedCrc = 0;
};
// Reads and expands every entry of an archive held in `bytes`.
std::vector<TReadEntry> ReadArchive(const std::string& bytes, const std::string& password = "");

// A fresh folder under the temporary folder, removed with everything in it.
class TTempDir {
 public:
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteFileBytes(const std::string& path, const std::string& bytes);
std::string ReadFileBytes(const std::string& path);

// True when `program` is on the PATH.
bool HaveTool(const std::string& program);
// Runs a shell command in `dir`; returns its exit status and output.
int RunIn(const std::string& dir, const std::string& command, std::string* output = nullptr);

}  // namespace lhatest
