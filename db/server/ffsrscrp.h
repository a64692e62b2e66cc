// Configuration scripts: the alias script "FFAlias.sc$" (lines name;path)
// and the engine's script file (sections, lines key=value). Both go through
// one keyword handler that changes a general setting or defines an alias.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "db/server/ffsrcfg.h"

inline constexpr const char* ffc_AliasScript = "FFAlias.sc$";

class TffScriptRunner {
 public:
  explicit TffScriptRunner(TffServerConfiguration& cfg) : cfg_(cfg) {}

  // Called after the read-only setting changed (the engine decides again
  // whether it logs).
  std::function<void()> OnReadOnlyChanged;

  // One key and value. A keyword sets its setting when the value is valid;
  // any other key defines an alias when the value names an existing folder
  // and the name is free. `deleteScript` becomes true on a true
  // "DELETESCRIPT".
  void ProcessLine(std::string_view key, std::string_view value, bool& deleteScript);
  // Lines "name;path" of the alias script in `folder`; nothing when absent.
  void ProcessAliasScript(std::string_view folder);
  // The script file; lines under a section header apply only when the
  // header names `engineName` (ignoring case).
  void ProcessScriptFile(std::string_view fileName, std::string_view engineName);

 private:
  TffServerConfiguration& cfg_;
};
