// Exceptions of the controls. Their messages come from the controls' string
// table.
#pragma once

#include <string>

#include "platform/rtl/sysutils.h"
#include "platform/rtl/types.h"

class EOvcException : public Exception {
 public:
  using Exception::Exception;
};

// The platform refused a window timer.
class ENoTimersAvailable : public EOvcException {
 public:
  ENoTimersAvailable();
};

class ECmdProcessorError : public EOvcException {
 public:
  using EOvcException::EOvcException;
};

// A command table that does not exist was named.
class ETableNotFound : public ECmdProcessorError {
 public:
  ETableNotFound();
};

// A key sequence that the table already holds was added again.
class EDuplicateCommand : public ECmdProcessorError {
 public:
  EDuplicateCommand();
};

class EEntryFieldError : public EOvcException {
 public:
  using EOvcException::EOvcException;
};

// An entry field's picture is not valid; the message names it.
class EInvalidPictureMask : public EEntryFieldError {
 public:
  explicit EInvalidPictureMask(const std::string& picture);
};

// Entry-field data types, as the range messages name them.
enum TOvcDataType : Byte {
  dtString, dtChar, dtBoolean, dtYesNo, dtLongInt, dtWord, dtSmallInt, dtByte, dtShortInt,
  dtReal, dtExtended, dtDouble, dtSingle, dtComp, dtDate, dtTime,
};

// A range limit that does not suit the field's data type; the message gives
// the range the type allows (dates and times: the picture to use).
class EInvalidRangeValue : public EEntryFieldError {
 public:
  explicit EInvalidRangeValue(Byte dataType);
};
