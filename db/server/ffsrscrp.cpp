/*
 * Reads configuration scripts and feeds each key and value to ProcessLine, which either changes a
 * general setting under the configuration's padlock or, for any key it does not know, defines an
 * alias for an existing folder. ProcessAliasScript splits lines at the first ';' and throws away
 * the delete request. ProcessScriptFile splits lines at the first '=' and follows [section]
 * headers that pick the engine, and it deletes its own file on the first true DELETESCRIPT. A
 * value that is not valid leaves most settings as they were.
 */
#include "db/server/ffsrscrp.h"

#include <fstream>
#include <vector>

#include "platform/rtl/codepage.h"
#include "platform/rtl/files.h"
#include "platform/rtl/sysutils.h"

namespace {

// The file is opened in binary mode, so getline splits only at '\n' and the '\r' of a CRLF ending
// is removed by hand. A file that cannot be opened gives no lines.
std::vector<std::string> ReadLines(const std::string& fileName) {
  std::vector<std::string> lines;
  std::ifstream in(ResolvePathCase(fileName), std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// -1 false, 1 true, 0 no boolean word.
int BoolWord(std::string_view value) {
  // The match ignores case: "yes" gives 1, "False" gives -1, and "maybe" gives 0.
  const std::string v = AnsiUpperCase(value);
  if (v == "0" || v == "NO" || v == "FALSE") return -1;
  if (v == "1" || v == "YES" || v == "TRUE") return 1;
  return 0;
}

void SetBool(bool& target, std::string_view value) {
  // A result of 0 (not a boolean word) leaves `target` as it was, so "maybe" keeps the old
  // setting.
  if (const int b = BoolWord(value)) target = b > 0;
}

// Sets `target` when the value is an integer in [lo, hi].
void SetInt(Integer& target, std::string_view value, Int64 lo, Int64 hi) {
  Integer v;
  // A value that is not a number or is out of range keeps the old value. For example, MAXRAM "0"
  // is refused because the lower bound is 1.
  if (TryStrToInt(value, v) && v >= lo && v <= hi) target = v;
}

// An unknown word gives 0. Unlike SetBool and SetInt, an unrecognised PRIORITY value therefore
// resets the priority to 0 instead of keeping it.
Integer PriorityWord(std::string_view value) {
  const std::string v = AnsiUpperCase(value);
  if (v == "LOWEST") return -2;
  if (v == "BELOW NORMAL" || v == "BELOWNORMAL") return -1;
  if (v == "ABOVE NORMAL" || v == "ABOVENORMAL") return 1;
  if (v == "HIGHEST") return 2;
  return 0;
}

}  // namespace

void TffScriptRunner::ProcessLine(std::string_view key, std::string_view value, bool& deleteScript) {
  // Keywords are compared in upper case, so "maxram" and "MaxRam" both match.
  const std::string k = AnsiUpperCase(key);
  // Every write to the general info happens while the padlock is held. The READONLY branch and the
  // alias branch release it early.
  std::unique_lock g(cfg_.Padlock());
  TffGeneralInfo& gi = cfg_.GeneralInfo();
  constexpr Int64 kMax = 0x7FFFFFFF;
  // The server name is cut to its first 31 characters.
  if (k == "SERVERNAME") gi.giServerName = std::string(value.substr(0, 31));
  else if (k == "MAXRAM") SetInt(gi.giMaxRAM, value, 1, kMax);
  else if (k == "USESINGLEUSER") SetBool(gi.giSingleUser, value);
  else if (k == "USEIPXSPX") SetBool(gi.giIPXSPX, value);
  else if (k == "USETCPIP") SetBool(gi.giTCPIP, value);
  else if (k == "USELOGIN") SetBool(gi.giIsSecure, value);
  else if (k == "AUTOUPSERVER") SetBool(gi.giAutoUp, value);
  else if (k == "AUTOMINIMIZE") SetBool(gi.giAutoMini, value);
  else if (k == "IPXSPXLFB") SetBool(gi.giIPXSPXLFB, value);
  else if (k == "TCPIPLFB") SetBool(gi.giTCPIPLFB, value);
  else if (k == "ALLOWENCRYPT") SetBool(gi.giAllowEncrypt, value);
  else if (k == "READONLY") {
    const bool before = gi.giReadOnly;
    SetBool(gi.giReadOnly, value);
    // The padlock is released before the callback runs, so the callback is never called while this
    // code holds it.
    g.unlock();
    // The callback fires only when the value really changed. Setting "TRUE" when read-only is
    // already on calls nothing.
    if (OnReadOnlyChanged && before != gi.giReadOnly) OnReadOnlyChanged();
  } else if (k == "LASTMSGINTVAL") SetInt(gi.giLastMsgInterval, value, 1000, 86400000);
  else if (k == "ALIVEINTERVAL") SetInt(gi.giKAInterval, value, 1000, 86400000);
  else if (k == "ALIVERETRIES") SetInt(gi.giKARetries, value, 1, 100);
  else if (k == "PRIORITY") gi.giPriority = PriorityWord(value);
  else if (k == "DELETESCRIPT") {
    // The flag can only be raised here. A false DELETESCRIPT never clears it.
    if (BoolWord(value) > 0) deleteScript = true;
  } else if (k == "TCPINTERFACE") gi.giTCPInterface = StrToIntDef(value, 0);
  else if (k == "NOAUTOSAVECFG") SetBool(gi.giNoAutoSaveCfg, value);
  else if (k == "TEMPSTORESIZE") SetInt(gi.giTempStoreSize, value, 1, 2048);
  else if (k == "COLLECTENABLD") SetBool(gi.giCollectEnabled, value);
  else if (k == "COLLECTFREQ") SetInt(gi.giCollectFreq, value, 30001, 3599999);
  else {
    // Any key that is not a keyword is taken as an alias name. It is defined only when the value
    // names a folder that exists.
    g.unlock();
    if (!DirectoryExists(value)) return;
    TffAliasList& aliases = cfg_.AliasList();
    aliases.BeginWrite();
    try {
      // If an alias with this name already exists it is kept, so the first definition of a name
      // wins and later ones are ignored.
      if (!aliases.Exists(key)) cfg_.AddAlias(key, ResolvePathCase(value), false);
    } catch (const std::exception&) {
      // A name or path that cannot be an alias is ignored like any line
      // that means nothing.
    }
    aliases.EndWrite();
  }
}

void TffScriptRunner::ProcessAliasScript(std::string_view folder) {
  // The alias script is looked for in `folder`, with a path delimiter added when one is missing.
  const std::string name = IncludeTrailingPathDelimiter(folder) + ffc_AliasScript;
  if (!FileExists(name)) return;
  // The alias script cannot ask for its own deletion: the DELETESCRIPT flag it collects is never
  // read.
  bool ignored = false;
  for (const std::string& line : ReadLines(name)) {
    // The shortest usable line is three characters, for example "a;b".
    if (line.size() <= 2) continue;
    const size_t p = line.find(';');
    // A line needs a non-empty name before the ';' and at least one character after it.
    if (p == std::string::npos || p == 0 || p + 1 >= line.size()) continue;
    // The name is cut to 31 characters. The value keeps everything after the first ';', including
    // any further ';'.
    const std::string_view key = std::string_view(line).substr(0, std::min<size_t>(p, 31));
    const std::string_view value = std::string_view(line).substr(p + 1);
    // A path cut to fit could name another folder: a line too long is refused.
    if (value.size() > 219) continue;
    // These lines go through the same keyword handler, so a name such as "MAXRAM" changes that
    // setting instead of defining an alias.
    ProcessLine(key, value, ignored);
  }
}

void TffScriptRunner::ProcessScriptFile(std::string_view fileName, std::string_view engineName) {
  const std::string name(fileName);
  if (!FileExists(name)) return;
  // Lines that come before any section header apply to every engine.
  bool applies = true;
  bool deleted = false;
  const std::string me = AnsiUpperCase(engineName);
  for (const std::string& raw : ReadLines(name)) {
    // Both ends of each line are trimmed, so lines that are indented or padded still count.
    const std::string line = Trim(raw);
    if (line.size() <= 2) continue;
    // A header must start with '[' and its first ']' must be the last character. "[Main]" selects
    // an engine named "main" in any case. "[a]b]" is not a header.
    if (line.front() == '[' && line.find(']') == line.size() - 1) {
      applies = AnsiUpperCase(line.substr(1, line.size() - 2)) == me;
      continue;
    }
    if (!applies) continue;
    const size_t p = line.find('=');
    if (p == std::string::npos || p == 0 || p + 1 >= line.size()) continue;
    bool del = false;
    // Only the first '=' splits the line, so a value may itself contain '='.
    ProcessLine(std::string_view(line).substr(0, p), std::string_view(line).substr(p + 1), del);
    // The file is deleted only once. The remaining lines were already read into memory, so
    // processing goes on after the deletion.
    if (del && !deleted) {
      DeleteFile(name);
      deleted = true;
    }
  }
}
