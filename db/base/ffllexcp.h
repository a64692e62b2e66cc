// The database library's exceptions: each carries a numbered message whose
// text comes from one of the "STR0" tables, formatted with the raiser's
// arguments. Also the general and result-code message tables.
#pragma once

#include <string>
#include <vector>

#include "db/base/ffsrmgr.h"
#include "platform/rtl/sysutils.h"

using TffArgs = std::vector<TVarRec>;

class EffException : public Exception {
 public:
  // Message: the table's text for `code` formatted with `args`.
  EffException(TffStringResource& table, Integer code, const TffArgs& args);
  // Message: the table's text for `code` with its placeholders left in.
  EffException(TffStringResource& table, Integer code);
  Integer ErrorCode() const { return errorCode_; }

 protected:
  EffException(std::string message, Integer code) : Exception(std::move(message)), errorCode_(code) {}

 private:
  Integer errorCode_;
};

// The words in which an engine last refused a request made on this thread,
// with the result code it answered: the code says what kind of fault, the
// words which file, table or folder and why. An engine of this process
// notes them as it converts the error; a remote engine's proxy, from the
// answer's body. The client's error for that code takes them (once) in
// place of the code's own text. `osError` is the system's error behind the
// refusal, where the engine's error carried one (0: none).
void ffNoteResultText(Integer code, std::string text, int osError = 0);
// The words noted for `code`, emptied whatever code they came with; with
// `osError`, the system's error noted with them (0 for another code).
std::string ffTakeResultText(Integer code, int* osError = nullptr);

// Transport errors.
class EffCommsException : public EffException {
 public:
  using EffException::EffException;
};
// Server and storage errors.
class EffServerException : public EffException {
 public:
  using EffException::EffException;
};
// Client errors.
class EffClientException : public EffException {
 public:
  using EffException::EffException;
};

template <typename E = EffException>
[[noreturn]] void ffRaiseException(TffStringResource& table, Integer code, const TffArgs& args) {
  throw E(table, code, args);
}

template <typename E = EffException>
[[noreturn]] void ffRaiseExceptionNoData(TffStringResource& table, Integer code) {
  throw E(table, code);
}

// FF_GENERAL_STRINGS and FF_BDE_ERROR_STRINGS (texts of the result codes).
TffStringResource& ffStrResGeneral();
TffStringResource& ffStrResBDE();

// Codes of the general table raised by this library's own units.
inline constexpr Integer ffe_CursorDictIncompatible = 114;
inline constexpr Integer ffe_CopyFile = 272;
inline constexpr Integer ffe_DeleteFile = 273;
inline constexpr Integer ffe_RenameFile = 274;
inline constexpr Integer ffe_TimeoutWaitingForReply = 288;
inline constexpr Integer ffe_WaitFailed = 289;
inline constexpr Integer ffe_PortalTimeout = 294;
inline constexpr Integer ffe_BadBlockSize = 339;
inline constexpr Integer ffe_BadKeyLength = 340;
inline constexpr Integer ffe_BadTableName = 333;
inline constexpr Integer ffe_BadExtension = 334;
inline constexpr Integer ffe_SeqAccessIndexName = 432;
inline constexpr Integer ffe_DataFileName = 433;
