/*
 * Keeps the settings file in memory as a list of lines without their line ends, and reads it again
 * whenever its stat stamp differs from the one last seen. Lookups scan those lines with
 * ParseSection and ParseKey, so comments and blank lines stay untouched. Every write goes through
 * Change: it takes the shared lock file, refreshes, runs an edit on the lines, and then Save joins
 * them with the detected line end and replaces the file. Public methods take mutex_ first; Change
 * and the Find helpers expect it to be held already.
 */
#include "platform/rtl/inifiles.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>

#include "platform/rtl/classes.h"
#include "platform/rtl/codepage.h"
#include "platform/rtl/files.h"

namespace {

// Windows-1252 case folding by the fixed table (never the process locale).
unsigned char FoldByte(unsigned char c) {
  return static_cast<unsigned char>(AnsiLowCaseChar(static_cast<char>(c)));
}

// Folding maps one byte to one byte, so names of different lengths can never match and are
// rejected before any folding is done.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (FoldByte(static_cast<unsigned char>(a[i])) != FoldByte(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Only space and tab count as blanks; a stray carriage return stays part of the text.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view IniTrim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The section name when `line` is a section header.
bool ParseSection(std::string_view line, std::string_view& name) {
  // A line whose first non-blank byte is "[" counts as a header even without "]". The name is the
  // trimmed text up to the first "]", and anything after it is ignored: "  [ Main ] ;x" gives
  // "Main", and "[Main" gives "Main".
  std::string_view t = IniTrim(line);
  if (t.empty() || t.front() != '[') return false;
  t.remove_prefix(1);
  std::size_t close = t.find(']');
  name = IniTrim(close == std::string_view::npos ? t : t.substr(0, close));
  return true;
}

// Key and raw value when `line` is a key line.
bool ParseKey(std::string_view line, std::string_view& key, std::string_view& value) {
  // Lines starting with ";" (comments) and headers are not keys. The first "=" splits the line, so
  // a value may itself hold "=": " Path = a=b " gives key "Path" and value "a=b". A line such as
  // "=x" has an empty key and is not a key line.
  std::string_view t = IniTrim(line);
  if (t.empty() || t.front() == ';' || t.front() == '[') return false;
  std::size_t eq = t.find('=');
  if (eq == std::string_view::npos) return false;
  key = IniTrim(t.substr(0, eq));
  value = IniTrim(t.substr(eq + 1));
  return !key.empty();
}

// The quotes are removed only when the first and last bytes are the same quote character. A lone
// quote character, or a pair that does not match like "'x\"", is kept as written.
std::string Unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    v = v.substr(1, v.size() - 2);
  return std::string(v);
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Why a (trimmed) key name would not read back as written, or null.
const char* RefusedKeyName(std::string_view key) {
  // Each case below is a name that ParseKey would read back differently, or would not read as a
  // key at all.
  if (key.empty()) return "is empty";
  if (key.find('=') != std::string_view::npos) return "holds \"=\"";
  if (HasLineBreak(key)) return "holds a line break";
  if (key.front() == ';') return "starts with \";\"";
  if (key.front() == '[') return "starts with \"[\"";
  return nullptr;
}

// Why a (trimmed) section name would not read back as written, or null.
const char* RefusedSectionName(std::string_view section) {
  // An empty section name is allowed, because "[]" reads back as an empty name; a "]" would end
  // the name early when read.
  if (section.find(']') != std::string_view::npos) return "holds \"]\"";
  if (HasLineBreak(section)) return "holds a line break";
  return nullptr;
}

std::string OneLine(std::string_view v) {
  std::string out(v);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

// Whole number as the platform's string-to-integer conversion reads it:
// blanks, a sign, then decimal digits or "$"/"0x" and hexadecimal digits.
bool ParseInteger(std::string_view s, Integer& out) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  // Trailing blanks are not skipped, so "12 " fails. Values that come from ReadString are already
  // trimmed.
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (!s.empty() && s.front() == '$') {
    base = 16;
    s.remove_prefix(1);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return false;
  Int64 value = 0;
  for (char c : s) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return false;
    value = value * base + digit;
    // Checking after every digit keeps the Int64 from overflowing. The decimal limit is 2^31, so
    // "-2147483648" can pass; "2147483648" passes this check but fails the range check below.
    if (value > (base == 16 ? Int64{0xFFFFFFFF} : Int64{0x80000000})) return false;
  }
  if (base == 16) {
    // Hexadecimal spells the 32-bit pattern ("$FFFFFFFF" is -1).
    auto bits = static_cast<Cardinal>(value);
    // Negation works on the 32-bit pattern: "-$10" gives bits 16, then 0u - 16, which reads as
    // -16.
    out = static_cast<Integer>(negative ? 0u - bits : bits);
    return true;
  }
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) return false;
  out = static_cast<Integer>(value);
  return true;
}

}  // namespace

TIniFile::TIniFile(std::string_view fileName) : fileName_(fileName) {
  // stamp_ starts as "does not exist", so for a missing file Refresh finds the stamps equal and
  // the lines stay empty.
  std::lock_guard<std::mutex> lock(mutex_);
  Refresh();
}

TIniFile::FileStamp TIniFile::Stamp() const {
  FileStamp s;
  struct stat st;
  if (::stat(ResolvePathCase(fileName_).c_str(), &st) != 0) return s;
  s.exists = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  // Nanosecond times (plus inode and ctime) let two writes within the same second still register
  // as a change; an atomic replace also brings a new inode.
  s.mtimeNs = static_cast<Int64>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.ctimeNs = static_cast<Int64>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return s;
}

void TIniFile::Refresh() {
  FileStamp now = Stamp();
  // Save records the stamp of its own write, so this check skips re-reading a file this object has
  // just written.
  if (now == stamp_) return;
  lines_.clear();
  eol_ = "\n";
  stamp_ = now;
  if (!now.exists) return;
  std::string text;
  try {
    TFileHandle file(fileName_, TFileAccess::Read, TFileShare::DenyNone);
    text.resize(static_cast<std::size_t>(file.Size()));
    text.resize(file.ReadAt(0, text.data(), text.size()));
  } catch (const EInOutError&) {
    // stamp_ has already been updated, so an unreadable file is only retried once its stamp
    // changes.
    return;  // unreadable reads as empty, as a missing file does
  }
  // A single "\r\n" anywhere in the file makes every line be saved with CRLF.
  if (text.find("\r\n") != std::string::npos) eol_ = "\r\n";
  std::size_t pos = 0;
  // A text ending in "\n" yields no empty last line, and a last line without "\n" is still kept:
  // "a\r\nb" gives "a" and "b".
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string::npos ? text.size() : nl;
    std::size_t lineEnd = end;
    if (lineEnd > pos && text[lineEnd - 1] == '\r') --lineEnd;
    lines_.emplace_back(text, pos, lineEnd - pos);
    pos = end + 1;
  }
}

std::string TIniFile::LockFileName() const {
  // Named after the file the data lives in, so writers through a symlink and
  // through its target share one lock.
  std::string target;
  try {
    // Following the links first makes access through a symlink and through its target lock the
    // same file; if the links cannot be followed, the write is reported as failed.
    target = FollowSymlinks(fileName_);
  } catch (const EInOutError&) {
    throw EIniFileException("Unable to write to " + fileName_);
  }
  return ExtractFilePath(target) + "." + ExtractFileName(target) + ".lock";
}

template <class F>
void TIniFile::Change(F&& change) {
  // Read, change and replace under one lock: a writer that read before
  // another's save and wrote after it would drop the other's keys.
  TFileLock lock(LockFileName());
  Refresh();
  // When the edit reports that nothing changed, the file is neither rewritten nor touched.
  if (!change()) return;
  Save();
}

void TIniFile::Save() {
  std::string text;
  // Each line gets eol_, including the last one, so a saved file always ends with a line end.
  for (const std::string& line : lines_) {
    text += line;
    text += eol_;
  }
  try {
    // Every writer holds the lock: temporary files present now are left
    // over by a writer that died mid-save.
    RemoveStaleTempFiles(fileName_);
    WriteFileAtomically(fileName_, text);
  } catch (const EInOutError&) {
    // With lines_ cleared and the stamp reset, the next Refresh reads the disk again instead of
    // trusting the lines held in memory.
    stamp_ = FileStamp{};  // force a re-read: memory no longer matches the disk
    lines_.clear();
    throw EIniFileException("Unable to write to " + fileName_);
  }
  stamp_ = Stamp();
}

// Returns the first header that matches; later sections with the same name are never found.
long TIniFile::FindSection(std::string_view section) const {
  std::string_view name;
  std::string_view wanted = IniTrim(section);
  for (std::size_t i = 0; i < lines_.size(); ++i)
    if (ParseSection(lines_[i], name) && SameName(name, wanted)) return static_cast<long>(i);
  return -1;
}

// A section runs up to the next header, so it includes its trailing blank lines and comments.
std::size_t TIniFile::SectionEnd(std::size_t header) const {
  std::string_view name;
  std::size_t i = header + 1;
  while (i < lines_.size() && !ParseSection(lines_[i], name)) ++i;
  return i;
}

long TIniFile::FindKey(std::size_t header, std::string_view ident) const {
  std::string_view key, value;
  std::string_view wanted = IniTrim(ident);
  std::size_t end = SectionEnd(header);
  for (std::size_t i = header + 1; i < end; ++i)
    if (ParseKey(lines_[i], key, value) && SameName(key, wanted)) return static_cast<long>(i);
  return -1;
}

std::string TIniFile::ReadString(std::string_view section, std::string_view ident, std::string_view defaultValue) {
  std::lock_guard<std::mutex> lock(mutex_);
  Refresh();
  long s = FindSection(section);
  if (s < 0) return std::string(defaultValue);
  long k = FindKey(static_cast<std::size_t>(s), ident);
  if (k < 0) return std::string(defaultValue);
  std::string_view key, value;
  // Parsing again gives the value as a view into lines_; the line is known to parse, since FindKey
  // found it.
  ParseKey(lines_[static_cast<std::size_t>(k)], key, value);
  return Unquote(value);
}

void TIniFile::WriteString(std::string_view section, std::string_view ident, std::string_view value) {
  // The names are checked before any lock is taken, so a refused name leaves the file untouched.
  if (const char* why = RefusedSectionName(IniTrim(section)))
    throw EIniFileException("Unable to write to " + fileName_ + ": the section name \"" + std::string(section) + "\" " + why);
  if (const char* why = RefusedKeyName(IniTrim(ident)))
    throw EIniFileException("Unable to write to " + fileName_ + ": the key name \"" + std::string(ident) + "\" " + why);
  std::lock_guard<std::mutex> lock(mutex_);
  Change([&] {
    // The key is trimmed and line breaks in the value become blanks. Blanks around the value are
    // written, but ParseKey trims them when it reads the value back.
    std::string line = std::string(IniTrim(ident)) + "=" + OneLine(value);
    long s = FindSection(section);
    if (s < 0) {
      // A blank line is added before the new header unless the file is empty or already ends with
      // a blank line.
      if (!lines_.empty() && !IniTrim(lines_.back()).empty()) lines_.emplace_back();
      lines_.push_back("[" + std::string(IniTrim(section)) + "]");
      lines_.push_back(line);
    } else if (long k = FindKey(static_cast<std::size_t>(s), ident); k >= 0) {
      std::string_view key, old;
      ParseKey(lines_[static_cast<std::size_t>(k)], key, old);
      // The key keeps the spelling it has in the file: writing "path" over "PATH=x" gives
      // "PATH=<new value>".
      lines_[static_cast<std::size_t>(k)] = std::string(key) + "=" + OneLine(value);
    } else {
      // After the last non-blank line of the section, so the blank line that
      // separates it from the next one stays in place.
      std::size_t at = SectionEnd(static_cast<std::size_t>(s));
      while (at > static_cast<std::size_t>(s) + 1 && IniTrim(lines_[at - 1]).empty()) --at;
      lines_.insert(lines_.begin() + static_cast<long>(at), line);
    }
    return true;
  });
}

Integer TIniFile::ReadInteger(std::string_view section, std::string_view ident, Integer defaultValue) {
  // A missing key and an empty value both give "", which fails ParseInteger and so returns
  // defaultValue.
  std::string text = ReadString(section, ident, "");
  Integer value;
  return ParseInteger(text, value) ? value : defaultValue;
}

void TIniFile::WriteInteger(std::string_view section, std::string_view ident, Integer value) {
  WriteString(section, ident, std::to_string(value));
}

bool TIniFile::ReadBool(std::string_view section, std::string_view ident, bool defaultValue) {
  // Any nonzero number is true; text that is not a number gives defaultValue.
  return ReadInteger(section, ident, defaultValue ? 1 : 0) != 0;
}

void TIniFile::WriteBool(std::string_view section, std::string_view ident, bool value) {
  WriteString(section, ident, value ? "1" : "0");
}

bool TIniFile::SectionExists(std::string_view section) {
  std::lock_guard<std::mutex> lock(mutex_);
  Refresh();
  return FindSection(section) >= 0;
}

bool TIniFile::ValueExists(std::string_view section, std::string_view ident) {
  std::lock_guard<std::mutex> lock(mutex_);
  Refresh();
  long s = FindSection(section);
  return s >= 0 && FindKey(static_cast<std::size_t>(s), ident) >= 0;
}

// The views point into lines_, so the caller must hold mutex_ and use them before anything changes
// lines_.
std::vector<std::pair<std::string_view, std::string_view>> TIniFile::KeysOf(std::string_view section) const {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  long s = FindSection(section);
  if (s < 0) return out;
  std::string_view key, value;
  std::size_t end = SectionEnd(static_cast<std::size_t>(s));
  for (std::size_t i = static_cast<std::size_t>(s) + 1; i < end; ++i)
    if (ParseKey(lines_[i], key, value)) out.emplace_back(key, value);
  return out;
}

std::vector<std::string> TIniFile::ReadSection(std::string_view section) {
  std::lock_guard<std::mutex> lock(mutex_);
  Refresh();
  std::vector<std::string> out;
  // Keys come back as spelled in the file, and a key written twice appears twice.
  for (const auto& [key, value] : KeysOf(section)) out.emplace_back(key);
  return out;
}

std::vector<std::string> TIniFile::ReadSections() {
  std::lock_guard<std::mutex> lock(mutex_);
  Refresh();
  std::vector<std::string> out;
  std::string_view name;
  for (const std::string& line : lines_)
    if (ParseSection(line, name)) out.emplace_back(name);
  return out;
}

std::vector<std::string> TIniFile::ReadSectionValues(std::string_view section) {
  std::lock_guard<std::mutex> lock(mutex_);
  Refresh();
  std::vector<std::string> out;
  // Values are unquoted the same way ReadString unquotes them.
  for (const auto& [key, value] : KeysOf(section)) out.push_back(std::string(key) + "=" + Unquote(value));
  return out;
}

namespace {
void Fill(TStrings& strings, const std::vector<std::string>& items) {
  strings.Clear();
  for (const std::string& s : items) strings.Add(s);
}
}  // namespace

void TIniFile::ReadSection(std::string_view section, TStrings& strings) { Fill(strings, ReadSection(section)); }
void TIniFile::ReadSections(TStrings& strings) { Fill(strings, ReadSections()); }
void TIniFile::ReadSectionValues(std::string_view section, TStrings& strings) {
  Fill(strings, ReadSectionValues(section));
}

void TIniFile::EraseSection(std::string_view section) {
  std::lock_guard<std::mutex> lock(mutex_);
  Change([&] {
    long s = FindSection(section);
    if (s < 0) return false;
    std::size_t begin = static_cast<std::size_t>(s);
    std::size_t end = SectionEnd(begin);
    // Removes only the first section with that name, from its header up to the next header,
    // together with its blank lines and comments.
    lines_.erase(lines_.begin() + static_cast<long>(begin), lines_.begin() + static_cast<long>(end));
    return true;
  });
}

void TIniFile::DeleteKey(std::string_view section, std::string_view ident) {
  std::lock_guard<std::mutex> lock(mutex_);
  Change([&] {
    long s = FindSection(section);
    if (s < 0) return false;
    long k = FindKey(static_cast<std::size_t>(s), ident);
    if (k < 0) return false;
    // Only the first matching key line goes; a duplicate below it then becomes the one that
    // counts.
    lines_.erase(lines_.begin() + k);
    return true;
  });
}
