// Exceptions of the run-time library. Message texts are Windows-1252 bytes.
#pragma once

#include <exception>
#include <string>

#include "platform/rtl/types.h"

class Exception : public std::exception {
 public:
  explicit Exception(std::string message, Integer helpContext = 0)
      : message_(std::move(message)), helpContext_(helpContext) {}
  ~Exception() override = default;

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Message() const noexcept { return message_; }
  void SetMessage(std::string message) { message_ = std::move(message); }
  Integer HelpContext() const noexcept { return helpContext_; }

 private:
  std::string message_;
  Integer helpContext_;
};

// Raised when memory cannot be had.
class EOutOfMemory : public Exception {
 public:
  using Exception::Exception;
};

// A text that is not a valid number, date or time, or a value out of range.
class EConvertError : public Exception {
 public:
  using Exception::Exception;
};

// A file operation failed; ErrorCode is the errno value.
class EInOutError : public Exception {
 public:
  EInOutError(std::string message, Integer errorCode)
      : Exception(std::move(message)), ErrorCode(errorCode) {}
  Integer ErrorCode;
};

// An operating-system call failed; ErrorCode is the errno value and the
// message carries its text.
class EOSError : public Exception {
 public:
  EOSError(std::string message, Integer errorCode)
      : Exception(std::move(message)), ErrorCode(errorCode) {}
  Integer ErrorCode;
};

// The silent exception: unwinds without a message box.
class EAbort : public Exception {
 public:
  using Exception::Exception;
};

// A value outside the range a routine accepts (list index, argument).
class ERangeError : public Exception {
 public:
  using Exception::Exception;
};

// Raises EAbort with the text "Operation aborted".
[[noreturn]] void Abort();

// Raises EOSError for errno `err` with the system's text for it.
[[noreturn]] void RaiseLastOSError(int err);
