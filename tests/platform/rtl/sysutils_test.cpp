#include "platform/rtl/sysutils.h"

#include <cerrno>

#include <gtest/gtest.h>

TEST(SysUtilsExceptions, AbortIsSilentAndOsErrorCarriesErrno) {
  EXPECT_THROW(Abort(), EAbort);
  try {
    RaiseLastOSError(ENOENT);
    FAIL();
  } catch (const EOSError& e) {
    EXPECT_EQ(e.ErrorCode, ENOENT);
    EXPECT_NE(e.Message().find("No such file"), std::string::npos);
  }
}
