// The exception of the data-set framework. Messages that concern a
// component carry its name first ("Table1: Field 'X' not found"), so a user
// can tell which of several data sets failed.
#pragma once

#include <string>

#include "platform/rtl/sysutils.h"

class TComponent;

class EDatabaseError : public Exception {
 public:
  using Exception::Exception;
};

// Raises EDatabaseError with `message`, prefixed by "<name>: " when
// `component` is given and named.
[[noreturn]] void DatabaseError(const std::string& message, const TComponent* component = nullptr);
