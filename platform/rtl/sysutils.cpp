#include "platform/rtl/sysutils.h"

#include <cstring>

void Abort() { throw EAbort("Operation aborted"); }

void RaiseLastOSError(int err) {
  std::string text = "System Error.  Code: " + std::to_string(err) + ".\n" + std::strerror(err);
  throw EOSError(text, err);
}
