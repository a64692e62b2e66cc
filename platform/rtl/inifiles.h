// Settings files in the platform's ini format: "[Section]" lines followed by
// "Key=Value" lines, Windows-1252 text.
//
// Section and key names compare ignoring case (Windows-1252 letters). Names
// and values are read with surrounding blanks removed, and a value wrapped in
// a matching pair of double or single quotes loses them. Lines that are not
// sections or keys (comments, blank lines) are kept when the file is written.
// When a section or key appears twice, the first one counts.
//
// Every write goes to disk at once, replacing the file atomically (the old or
// the new file survives a crash, never a torn one); every read sees the file
// as it is on disk, so two objects on one file (or two processes) see each
// other's writes. A change holds a lock shared with other processes
// (TFileLock on ".<name>.lock" beside the file) from reading the file to
// replacing it, so concurrent writers never lose each other's keys; under
// that lock a save also removes the temporary files of writers that died. A
// symlinked file is written through to its target.
//
// Line breaks inside a written value would split it into lines of their own
// and are written as blanks. A name that could not be read back as written is
// refused with EIniFileException: a key name that is empty or holds "=" or a
// line break or starts with ";" or "[", a section name that holds "]" or a
// line break (names are taken without surrounding blanks).
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/rtl/sysutils.h"
#include "platform/rtl/types.h"

class TStrings;

// A settings file could not be written: "Unable to write to <file>", followed
// by the reason when a name was refused.
class EIniFileException : public Exception {
 public:
  using Exception::Exception;
};

// Thread-safe: one object may be shared by threads.
class TIniFile {
 public:
  // Reads the file when it exists (its name is case-resolved); a missing file
  // reads as empty and is created by the first write.
  explicit TIniFile(std::string_view fileName);
  TIniFile(const TIniFile&) = delete;
  TIniFile& operator=(const TIniFile&) = delete;

  const std::string& FileName() const { return fileName_; }

  // The value of `ident` in `section`, or `defaultValue` when it is missing.
  std::string ReadString(std::string_view section, std::string_view ident, std::string_view defaultValue);
  // Writes the value, creating the section and key when missing.
  void WriteString(std::string_view section, std::string_view ident, std::string_view value);
  // The value read as a whole number (decimal, or hexadecimal after "$" or
  // "0x"); `defaultValue` when missing or not a number in range.
  Integer ReadInteger(std::string_view section, std::string_view ident, Integer defaultValue);
  void WriteInteger(std::string_view section, std::string_view ident, Integer value);
  // ReadInteger(section, ident, defaultValue ? 1 : 0) != 0.
  bool ReadBool(std::string_view section, std::string_view ident, bool defaultValue);
  // Writes "1" or "0".
  void WriteBool(std::string_view section, std::string_view ident, bool value);

  bool SectionExists(std::string_view section);
  // True when `section` holds a key `ident` (even with an empty value).
  bool ValueExists(std::string_view section, std::string_view ident);
  // The key names of `section` in file order.
  std::vector<std::string> ReadSection(std::string_view section);
  void ReadSection(std::string_view section, TStrings& strings);
  // The section names in file order.
  std::vector<std::string> ReadSections();
  void ReadSections(TStrings& strings);
  // The "Key=Value" pairs of `section` in file order.
  std::vector<std::string> ReadSectionValues(std::string_view section);
  void ReadSectionValues(std::string_view section, TStrings& strings);

  // Removes the section with all its keys (and the comments inside it).
  void EraseSection(std::string_view section);
  // Removes one key; nothing happens when it is missing.
  void DeleteKey(std::string_view section, std::string_view ident);
  // Writes are immediate; kept for callers that flush explicitly.
  void UpdateFile() {}

 private:
  struct FileStamp {
    bool exists = false;
    UInt64 dev = 0, ino = 0;
    Int64 size = 0, mtimeNs = 0, ctimeNs = 0;
    bool operator==(const FileStamp&) const = default;
  };
  FileStamp Stamp() const;
  void Refresh();  // re-reads the file when it changed on disk
  void Save();     // writes lines_ back atomically; the caller holds the file lock
  // Runs `change` on the current lines under the file lock and saves them
  // when it returns true. The caller holds mutex_.
  template <class F>
  void Change(F&& change);
  // The lock file every writer of this settings file shares.
  std::string LockFileName() const;
  // Index of the header line of `section`, or -1.
  long FindSection(std::string_view section) const;
  // One past the last line belonging to the section whose header is at `header`.
  std::size_t SectionEnd(std::size_t header) const;
  // Index of the key line of `ident` in the section at `header`, or -1.
  long FindKey(std::size_t header, std::string_view ident) const;
  // The key lines of `section` as key and value text (still quoted), in file
  // order; none when there is no such section. Valid until lines_ changes.
  std::vector<std::pair<std::string_view, std::string_view>> KeysOf(std::string_view section) const;

  std::string fileName_;
  std::vector<std::string> lines_;  // without line ends
  std::string eol_ = "\n";
  FileStamp stamp_;
  std::mutex mutex_;
};

// The platform's TMemIniFile behaves the same way for the uses here.
using TMemIniFile = TIniFile;
