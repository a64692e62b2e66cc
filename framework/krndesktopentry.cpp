#include "framework/krndesktopentry.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/gui/shellopen.h"
#include "platform/rtl/codepage.h"
#include "platform/rtl/files.h"
#include "platform/rtl/sysutils.h"

namespace {

std::string AbsoluteEnv(const char* name) {
  const char* v = std::getenv(name);
  return v && v[0] == '/' ? ExcludeTrailingPathDelimiter(v) : std::string();
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void ForceFolder(const std::string& folder) {
  if (!ForceDirectories(folder)) {
    int err = errno;
    throw EInOutError("Cannot create folder \"" + folder + "\": " + OSErrorText(err), err);
  }
}

// False when there was nothing to remove.
bool Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return true;
  int err = errno;
  if (err == ENOENT) return false;
  throw EInOutError("Cannot remove \"" + path + "\": " + OSErrorText(err), err);
}

// A value of a desktop entry's string key: one line, escapes as the entry
// format has them.
std::string EntryValue(const std::string& utf8) {
  std::string out;
  for (char c : utf8) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out;
}

std::string XmlText(const std::string& utf8) {
  std::string out;
  for (char c : utf8) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// `name` made safe, refused when it is no name at all but a path.
std::string PlainName(const std::string& name) {
  if (name.empty() || name[0] == '.' || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    throw EConvertError("\"" + name + "\" is no file name for a desktop entry");
  return DesktopSafeName(name);
}

// The start of every MIME type FileTypesFor makes for `id`.
std::string TypePrefix(const std::string& id) {
  std::string base;
  for (char c : id) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (c >= 'A' && c <= 'Z') base += static_cast<char>(c - 'A' + 'a');
    else base += plain ? c : '-';
  }
  return "application/x-" + base + "-";
}

std::string Trimmed(const std::string& s) {
  const size_t first = s.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

// Takes `desktopFile` out of the lines of `path` (a mimeapps.list) whose
// type starts with `prefix`, in the sections that name programs for types;
// a line left naming nobody goes, and so does a section it leaves empty,
// with the blank lines before its header. Every other line stays as it was.
// A file left with nothing in it is removed.
void RemoveDefaults(const std::string& path, const std::string& desktopFile, const std::string& prefix) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw EInOutError("Cannot read \"" + path + "\"", EIO);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  const bool endsInNewline = !text.empty() && text.back() == '\n';

  // Sections as runs of lines: the header's index, and whether this pass
  // took every line that was in it.
  std::vector<std::string> out;
  bool changed = false;
  std::string section;
  size_t headerAt = std::string::npos;  // in `out`
  bool sectionHadLines = false, sectionKeptLines = false;
  auto closeSection = [&] {
    if (headerAt == std::string::npos || !sectionHadLines || sectionKeptLines) return;
    // Emptied here: the header goes with the blank lines before it.
    size_t from = headerAt;
    while (from > 0 && Trimmed(out[from - 1]).empty()) --from;
    out.resize(from);
  };
  for (const std::string& line : lines) {
    const std::string t = Trimmed(line);
    if (!t.empty() && t[0] == '[') {
      closeSection();
      section = t;
      headerAt = out.size();
      sectionHadLines = sectionKeptLines = false;
      out.push_back(line);
      continue;
    }
    if (t.empty()) {
      out.push_back(line);
      continue;
    }
    sectionHadLines = true;
    const size_t eq = line.find('=');
    const bool programs = section == "[Default Applications]" || section == "[Added Associations]";
    if (programs && eq != std::string::npos && Trimmed(line.substr(0, eq)).rfind(prefix, 0) == 0) {
      const std::string value = line.substr(eq + 1);
      std::string kept;
      bool removed = false;
      size_t at = 0;
      while (at <= value.size()) {
        size_t semi = value.find(';', at);
        if (semi == std::string::npos) semi = value.size();
        const std::string item = Trimmed(value.substr(at, semi - at));
        if (item == desktopFile) removed = true;
        else if (!item.empty()) kept += item + ";";
        at = semi + 1;
      }
      if (removed) {
        changed = true;
        if (kept.empty()) continue;
        if (value.find(';') == std::string::npos || Trimmed(value).back() != ';') kept.pop_back();
        out.push_back(line.substr(0, eq + 1) + kept);
        sectionKeptLines = true;
        continue;
      }
    }
    sectionKeptLines = true;
    out.push_back(line);
  }
  closeSection();
  if (!changed) return;

  std::string result;
  bool anything = false;
  for (size_t i = 0; i < out.size(); ++i) {
    result += out[i];
    if (i + 1 < out.size() || endsInNewline) result += '\n';
    anything = anything || !Trimmed(out[i]).empty();
  }
  if (!anything) {
    Remove(path);
    return;
  }
  WriteFileAtomically(path, result);
}

void Run(const std::vector<std::string>& argv) {
  TRunResult r = RunProgram(argv, TRunMode::Wait);
  if (!r.started)
    throw EOSError("\"" + argv[0] + "\" could not be started (is it installed?)", ENOENT);
  if (r.exitCode != 0)
    throw EOSError("\"" + argv[0] + "\" failed with exit status " + std::to_string(r.exitCode), EIO);
}

}  // namespace

std::string XdgConfigHome() {
  std::string v = AbsoluteEnv("XDG_CONFIG_HOME");
  return v.empty() ? ExcludeTrailingPathDelimiter(HomeFolder()) + "/.config" : v;
}

std::string XdgDataHome() {
  std::string v = AbsoluteEnv("XDG_DATA_HOME");
  return v.empty() ? ExcludeTrailingPathDelimiter(HomeFolder()) + "/.local/share" : v;
}

std::string DesktopExecArgument(const std::string& arg) {
  // Inside double quotes the Exec rules escape ", `, $ and \ with a
  // backslash; "%" would start a field code. The backslashes are then
  // escaped once more, as in any string value.
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '\n' || c == '\r' || c == '\0')
      throw EConvertError("A program path with a line break cannot be started from a desktop entry");
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
    if (c == '%') quoted += '%';
  }
  quoted += '"';
  return EntryValue(quoted);
}

std::string DesktopSafeName(const std::string& name) {
  std::string safe = name;
  for (char& c : safe) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.';
    if (!plain) c = '_';
  }
  return safe;
}

std::string AutostartEntryPath(const std::string& name) {
  return XdgConfigHome() + "/autostart/" + PlainName(name) + ".desktop";
}

void WriteAutostartEntry(const std::string& name, const std::string& title, const std::string& program) {
  const std::string path = AutostartEntryPath(name);
  if (Exists(path)) return;
  const std::string text = "[Desktop Entry]\nType=Application\nName=" + EntryValue(AnsiToUtf8(title)) +
                           "\nExec=" + DesktopExecArgument(program) + "\nTerminal=false\n";
  ForceFolder(XdgConfigHome() + "/autostart");
  WriteFileAtomically(path, text);
}

bool RemoveAutostartEntry(const std::string& name) { return Remove(AutostartEntryPath(name)); }

std::vector<TKRNFileType> FileTypesFor(const std::string& id, const std::vector<std::string>& extensions) {
  const std::string prefix = TypePrefix(id);
  std::vector<TKRNFileType> types;
  for (const std::string& ext : extensions) {
    if (ext.size() < 2 || ext[0] != '.') continue;
    std::string lower;
    bool plain = true;
    for (size_t i = 1; i < ext.size(); ++i) {
      char c = ext[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      plain = plain && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
                        c == '+');
      lower += c;
    }
    if (!plain) continue;
    types.push_back({ext, prefix + lower});
  }
  return types;
}

void RegisterFileTypes(const std::string& givenId, const std::string& title, const std::string& program,
                       const std::vector<TKRNFileType>& types) {
  const std::string id = PlainName(givenId);
  const std::string data = XdgDataHome();
  const std::string mimeFolder = data + "/mime";
  const std::string package = mimeFolder + "/packages/" + id + ".xml";
  const std::string entry = data + "/applications/" + id + ".desktop";
  if (types.empty()) {
    // The defaults go before the entry: a removal cut short leaves an entry
    // that the next removal finds again, never a default naming an entry
    // that is gone. mimeapps.list in the settings folder is where
    // "xdg-mime default" writes; the other is where older desktops kept it.
    for (const std::string& list : {XdgConfigHome() + "/mimeapps.list", data + "/applications/mimeapps.list"})
      RemoveDefaults(list, id + ".desktop", TypePrefix(id));
    Remove(entry);
    if (Remove(package)) Run({"update-mime-database", mimeFolder});
    return;
  }
  const std::string name = XmlText(AnsiToUtf8(title));
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n";
  std::string mimeList;
  for (const TKRNFileType& t : types) {
    xml += "  <mime-type type=\"" + t.MimeType + "\">\n    <comment>" + name +
           "</comment>\n    <glob pattern=\"*" + t.Extension + "\"/>\n  </mime-type>\n";
    mimeList += t.MimeType + ";";
  }
  xml += "</mime-info>\n";
  ForceFolder(mimeFolder + "/packages");
  WriteFileAtomically(package, xml);
  Run({"update-mime-database", mimeFolder});

  // The entry only opens files; it is kept out of the menus. A selection of
  // files starts the program once with all of them, in their order.
  const std::string text = "[Desktop Entry]\nType=Application\nName=" + EntryValue(AnsiToUtf8(title)) +
                           "\nExec=" + DesktopExecArgument(program) + " %F\nMimeType=" + mimeList +
                           "\nNoDisplay=true\nTerminal=false\n";
  ForceFolder(data + "/applications");
  WriteFileAtomically(entry, text);
  for (const TKRNFileType& t : types) Run({"xdg-mime", "default", id + ".desktop", t.MimeType});
}
