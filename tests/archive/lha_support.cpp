/*
 * Builds and reads LHA archives in memory through the archive component's header and coding
 * routines, and wraps temporary folders, file I/O and shell calls for the tests. AddEntry writes a
 * header with a zero CRC, codes the data after it, then rewrites the header in place with the
 * method, sizes and CRC. MakeArchive appends entries one after another and closes the archive with
 * a zero byte. ReadArchive reads headers until ReadLhaHeader fails, expands each entry, and seeks
 * past its packed size to reach the next header.
 */
#include "lha_support.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "tests/support/shell_command.h"

namespace lhatest {

std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

// Appends table words chosen by an mt19937 seeded with `seed`, each followed by a space, until the
// text reaches at least `size` bytes. It then cuts the text to exactly `size`, so the same seed
// always gives the same text, and a size of 0 gives an empty string.
std::string SampleText(std::size_t size, unsigned seed) {
  static const char* const kWords[] = {
      "journal", "page",  "date",     "backup", "archive", "segment", "table", "record",
      "the",     "of",    "and",      "a",      "to",      "in",      "is",    "was",
      "morning", "rain",  "meeting",  "notes",  "written", "quickly", "today", "\r\n",
      "Monday",  "12.5",  "2026-12-12", "|",    "price",   "total",   "sum",   "\t"};
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(size + 16);
  while (s.size() < size) {
    s += kWords[rng() % (sizeof kWords / sizeof kWords[0])];
    s += ' ';
  }
  s.resize(size);
  return s;
}

// Each byte is the low 8 bits of one mt19937 output, so the bytes repeat for a given seed.
std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

TEntryResult AddEntry(TStream& archive, const std::string& storedName, const std::string& data,
                      TCompLHAMethod method, TCompLHAArchiveType level,
                      const std::string& password, Integer dosDateTime, Byte attribute) {
  TCompLHAHeader h;
  h.Method = LhaMethodId(method);
  h.SetDosDateTime(dosDateTime);
  h.Attribute = attribute;
  h.Level = static_cast<Byte>(level);
  // The header position is kept so the placeholder header can be overwritten once the CRC and
  // sizes are known.
  const Int64 headerPos = archive.Position();
  WriteLhaHeader(archive, h, storedName, 0);
  const Int64 dataPos = archive.Position();
  TCompLHAThreadSafety coder;
  TStringStream source(data);
  Word crc = 0;
  Integer packed = 0;
  TCompLHAMethod used = method;
  try {
    packed = LhaCodeStream(coder, password, archive, source, false, false, crc, method, 0,
                           static_cast<Integer>(data.size()));
  } catch (const EUnableToCompress&) {
    archive.Seek(dataPos, soBeginning);
    archive.SetSize(dataPos);
    source.Seek(0, soBeginning);
    used = colh0;
    packed = LhaCodeStream(coder, password, archive, source, false, false, crc, colh0, 0,
                           static_cast<Integer>(data.size()));
  }
  const Int64 end = archive.Position();
  h.Method = LhaMethodId(used);
  h.PackedSize = packed;
  h.OriginalSize = static_cast<Integer>(data.size());
  // An entry with a password is marked as encrypted through a flag in the level byte.
  if (!password.empty()) h.Level |= LhaEncryptedFlag;
  archive.Seek(headerPos, soBeginning);
  WriteLhaHeader(archive, h, storedName, crc);
  // The final header must be exactly as long as the placeholder, because the packed data already
  // starts at dataPos.
  if (archive.Position() != dataPos) throw std::runtime_error("header length changed");
  // Returning to the end of the data lets the next entry be appended after this one.
  archive.Seek(end, soBeginning);
  return {used, packed};
}

std::string MakeArchive(const std::vector<std::pair<std::string, std::string>>& files,
                        TCompLHAMethod method, TCompLHAArchiveType level,
                        const std::string& password) {
  TStringStream archive;
  for (const auto& [name, data] : files) AddEntry(archive, name, data, method, level, password);
  // A single zero byte ends the archive.
  archive.WriteString(std::string(1, '\0'));
  return archive.DataString();
}

std::vector<TReadEntry> ReadArchive(const std::string& bytes, const std::string& password) {
  TStringStream archive(bytes);
  const bool older = ReadOldArchiveHeader(archive);
  std::vector<TReadEntry> entries;
  TReadEntry e;
  while (ReadLhaHeader(archive, e.Header, e.Name, e.StoredCrc, older)) {
    const Int64 dataPos = archive.Position();
    TCompLHAThreadSafety coder;
    TStringStream out;
    LhaCodeStream(coder, password, out, archive, e.Header.Encrypted(), true, e.ComputedCrc,
                  LhaMethodFromId(e.Header.Method), e.Header.OriginalSize, e.Header.PackedSize,
                  older);
    e.Data = out.DataString();
    entries.push_back(e);
    // The next header is found from the header's packed size, not from where the decoder stopped
    // reading.
    archive.Seek(dataPos + e.Header.PackedSize, soBeginning);
  }
  return entries;
}

TTempDir::TTempDir() {
  // mkdtemp replaces the trailing XXXXXX in place and creates the folder, so `tmpl` holds the real
  // path afterwards.
  std::string tmpl = (std::filesystem::temp_directory_path() / "lhatest-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TTempDir::~TTempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
  const auto parent = std::filesystem::path(path).parent_path();
  // Missing parent folders are created, so nested names such as SUB/NESTED.TXT can be written
  // directly.
  if (!parent.empty()) std::filesystem::create_directories(parent);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

std::string ReadFileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool HaveTool(const std::string& program) {
  // `command -v` exits with status 0 only when it finds the program.
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

int RunIn(const std::string& dir, const std::string& command, std::string* output) {
  // The folder is single-quoted. stderr is merged into the captured output, and stdin comes from
  // /dev/null so a tool that asks a question gets end of input instead of waiting.
  return RunShell("cd '" + dir + "' && " + command + " 2>&1 </dev/null", output);
}

}  // namespace lhatest
