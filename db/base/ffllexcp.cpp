#include "db/base/ffllexcp.h"

#include <utility>

namespace {
struct TNotedText {
  Integer code = 0;
  std::string text;
  int osError = 0;
};
thread_local TNotedText noted;
}  // namespace

void ffNoteResultText(Integer code, std::string text, int osError) { noted = {code, std::move(text), osError}; }

std::string ffTakeResultText(Integer code, int* osError) {
  TNotedText taken = std::move(noted);
  noted = {};
  if (osError) *osError = taken.code == code ? taken.osError : 0;
  return taken.code == code ? std::move(taken.text) : std::string();
}

EffException::EffException(TffStringResource& table, Integer code, const TffArgs& args)
    : Exception(Format(table.GetString(static_cast<DWORD>(code)), args)), errorCode_(code) {}

EffException::EffException(TffStringResource& table, Integer code)
    : Exception(table.GetString(static_cast<DWORD>(code))), errorCode_(code) {}

// The tables live to the end of the process: raisers on other threads and in
// other units' clean-up may still read them.
TffStringResource& ffStrResGeneral() {
  static TffStringResource* table = new TffStringResource("FF_GENERAL_STRINGS");
  return *table;
}

TffStringResource& ffStrResBDE() {
  static TffStringResource* table = new TffStringResource("FF_BDE_ERROR_STRINGS");
  return *table;
}
