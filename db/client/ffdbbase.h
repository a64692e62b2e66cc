// The client's database exception and the routines every client component
// raises through: engine result codes and the client's own numbered messages
// become EffDatabaseError with the code kept, so callers can branch on it.
#pragma once

#include <string>

#include "db/base/ffllexcp.h"
#include "platform/data/dberrors.h"

class TComponent;

// Messages of the dataset error table raised by name in the client.
inline constexpr Integer ffdse_NoErrorCode = 54528;
inline constexpr Integer ffdse_HasErrorCode = 54529;
inline constexpr Integer ffdse_NilPointer = 54530;
inline constexpr Integer ffdse_UnnamedInst = 54531;
inline constexpr Integer ffdse_InstNoCode = 54532;
inline constexpr Integer ffdse_InstHasCode = 54581;
inline constexpr Integer ffdse_PathTooLong = 54588;

class EffDatabaseError : public EDatabaseError {
 public:
  // "FF: <text> [no error code]", code 0.
  static EffDatabaseError CreateFromText(const std::string& text);
  // "FF: <code's text> [$<hex>/<decimal>]".
  static EffDatabaseError CreateFromCode(Integer code);
  // The same with the code's text formatted with `args`.
  static EffDatabaseError CreateFromCodeFmt(Integer code, const TffArgs& args);
  // "FF: <component>: <text> [no error code]" with `code` kept.
  static EffDatabaseError CreateForComponent(const TComponent* component, const std::string& text,
                                             Integer code);
  // "FF: <component>: <code's text formatted> [$<hex>/<decimal>]".
  static EffDatabaseError CreateForComponentFmt(const TComponent* component, Integer code,
                                                const TffArgs& args);
  // The text of this error's code (empty for code 0).
  std::string GetCodeText() const;
  Integer ErrorCode() const { return errorCode_; }
  // The system's error an engine in this process noted behind the code
  // (ffNoteResultText): the cause of a full or failing disk; 0 when none.
  int OSError() const { return osError_; }

 private:
  EffDatabaseError(std::string message, Integer code, int osError = 0)
      : EDatabaseError(std::move(message)), errorCode_(code), osError_(osError) {}
  Integer errorCode_ = 0;  // 0 = none
  int osError_ = 0;
};

// The text of a result or message code, at most 128 characters: dataset
// messages, general messages, client messages, else the result-code table.
std::string ffGetErrorText(Integer code);
// The dataset message table and the client message table.
TffStringResource& ffStrResDataSet();
TffStringResource& ffStrResClient();

// Returns for 0; otherwise raises EffDatabaseError from the code.
void ffCheckResult(Integer code);
[[noreturn]] void ffRaiseDatabaseError(Integer code);
// The code's text named after the component.
[[noreturn]] void ffRaiseDatasetError(const TComponent* component, Integer code);
[[noreturn]] void ffRaiseDatasetErrorFmt(const TComponent* component, Integer code, const TffArgs& args);

// A component's name in a message: its Name, "<unnamed <class> instance>" when
// it has none, "<nil pointer>" for no component.
std::string ffComponentNameText(const TComponent* component);
