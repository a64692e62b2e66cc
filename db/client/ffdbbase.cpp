/*
 * Turns engine and data-set error codes into message text and exceptions: ffGetErrorText picks a
 * string table by the code's range, the EffDatabaseError factories wrap that text, the code and a
 * component's name in data-set format strings, and the ffRaise and ffCheckResult helpers throw
 * what those factories build.
 */
#include "db/client/ffdbbase.h"

#include "platform/rtl/classes.h"

// A function-local static, so the table is built on the first call and shared by every later one.
TffStringResource& ffStrResDataSet() {
  static TffStringResource table("FF_DATASET_ERROR_STRINGS");
  return table;
}

TffStringResource& ffStrResClient() {
  static TffStringResource table("FF_CLIENT_STRINGS");
  return table;
}

std::string ffGetErrorText(Integer code) {
  std::string text;
  // For example 54530 reads the data-set table, 300 the general one and 1100 the client one; any
  // other code, including 0 and negatives, goes to the BDE table.
  if (code >= 54528 && code <= 54783)
    text = ffStrResDataSet().GetString(static_cast<DWORD>(code));
  else if (code >= 256 && code <= 511)
    text = ffStrResGeneral().GetString(static_cast<DWORD>(code));
  else if (code >= 1008 && code <= 1279)
    text = ffStrResClient().GetString(static_cast<DWORD>(code));
  else
    text = ffStrResBDE().GetString(static_cast<DWORD>(code));
  // Texts longer than 128 characters are cut to their first 128.
  if (text.size() > 128) text.resize(128);
  return text;
}

std::string ffComponentNameText(const TComponent* component) {
  // A null component yields the nil-pointer text, and an unnamed one its class name inside the
  // unnamed-instance format.
  if (component == nullptr) return ffStrResDataSet().GetString(ffdse_NilPointer);
  if (!component->Name().empty()) return component->Name();
  return Format(ffStrResDataSet().GetString(ffdse_UnnamedInst), {component->ClassName()});
}

EffDatabaseError EffDatabaseError::CreateFromText(const std::string& text) {
  return EffDatabaseError(Format(ffStrResDataSet().GetString(ffdse_NoErrorCode), {text}), 0);
}

EffDatabaseError EffDatabaseError::CreateFromCode(Integer code) {
  // An engine in this process that refused an open said which file or
  // folder, and why: those words, not the code's general text.
  int osError = 0;
  // When no text comes back, the code's general table text is used instead; the OS error filled in
  // here is carried into the exception.
  const std::string said = ffTakeResultText(code, &osError);
  return EffDatabaseError(Format(ffStrResDataSet().GetString(ffdse_HasErrorCode),
                                 {said.empty() ? ffGetErrorText(code) : said, code, code}),
                          code, osError);
}

EffDatabaseError EffDatabaseError::CreateFromCodeFmt(Integer code, const TffArgs& args) {
  // The arguments fill the code's own text before it goes into the has-code format; no OS error is
  // passed here.
  return EffDatabaseError(
      Format(ffStrResDataSet().GetString(ffdse_HasErrorCode), {Format(ffGetErrorText(code), args), code, code}),
      code);
}

EffDatabaseError EffDatabaseError::CreateForComponent(const TComponent* component, const std::string& text,
                                                      Integer code) {
  return EffDatabaseError(
      Format(ffStrResDataSet().GetString(ffdse_InstNoCode), {ffComponentNameText(component), text}), code);
}

EffDatabaseError EffDatabaseError::CreateForComponentFmt(const TComponent* component, Integer code,
                                                         const TffArgs& args) {
  std::string text = Format(ffGetErrorText(code), args);
  return EffDatabaseError(Format(ffStrResDataSet().GetString(ffdse_InstHasCode),
                                 {ffComponentNameText(component), text, code, code}),
                          code);
}

// Code 0 gives empty text without consulting any table.
std::string EffDatabaseError::GetCodeText() const { return errorCode_ == 0 ? std::string() : ffGetErrorText(errorCode_); }

void ffCheckResult(Integer code) {
  // Zero means success; any other code throws.
  if (code != 0) throw EffDatabaseError::CreateFromCode(code);
}

void ffRaiseDatabaseError(Integer code) { throw EffDatabaseError::CreateFromCode(code); }

void ffRaiseDatasetError(const TComponent* component, Integer code) {
  throw EffDatabaseError::CreateForComponent(component, ffGetErrorText(code), code);
}

void ffRaiseDatasetErrorFmt(const TComponent* component, Integer code, const TffArgs& args) {
  throw EffDatabaseError::CreateForComponentFmt(component, code, args);
}
