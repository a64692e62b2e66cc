#include "framework/krndesktopentry.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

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

void CheckPlainName(const std::string& name) {
  if (name.empty() || name[0] == '.' || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    throw EConvertError("\"" + name + "\" is no file name for a desktop entry");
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

std::string AutostartEntryPath(const std::string& name) {
  CheckPlainName(name);
  return XdgConfigHome() + "/autostart/" + name + ".desktop";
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
  std::string base;
  for (char c : id) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (c >= 'A' && c <= 'Z') base += static_cast<char>(c - 'A' + 'a');
    else base += plain ? c : '-';
  }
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
    types.push_back({ext, "application/x-" + base + "-" + lower});
  }
  return types;
}

void RegisterFileTypes(const std::string& id, const std::string& title, const std::string& program,
                       const std::vector<TKRNFileType>& types) {
  CheckPlainName(id);
  const std::string data = XdgDataHome();
  const std::string mimeFolder = data + "/mime";
  const std::string package = mimeFolder + "/packages/" + id + ".xml";
  const std::string entry = data + "/applications/" + id + ".desktop";
  if (types.empty()) {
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

  // The entry only opens files; it is kept out of the menus.
  const std::string text = "[Desktop Entry]\nType=Application\nName=" + EntryValue(AnsiToUtf8(title)) +
                           "\nExec=" + DesktopExecArgument(program) + " %f\nMimeType=" + mimeList +
                           "\nNoDisplay=true\nTerminal=false\n";
  ForceFolder(data + "/applications");
  WriteFileAtomically(entry, text);
  for (const TKRNFileType& t : types) Run({"xdg-mime", "default", id + ".desktop", t.MimeType});
}
