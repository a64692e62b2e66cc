/*
 * Checks the dynamic library wrappers: loading a system math library, looking up symbols, reading
 * the error text and freeing the library. It also checks that failures give null or false, while
 * the TDynamicLibrary class raises EOSError instead.
 */
#include "platform/rtl/dynlib.h"

#include <cmath>

#include <gtest/gtest.h>

namespace {

TEST(DynLib, LoadsResolvesAndFrees) {
  TLibHandle lib = LoadLibrary("libm.so.6");
  ASSERT_NE(lib, nullptr) << DynLibError();
  using CosFn = double (*)(double);
  auto cosFn = reinterpret_cast<CosFn>(GetProcAddress(lib, "cos"));
  ASSERT_NE(cosFn, nullptr);
  EXPECT_DOUBLE_EQ(cosFn(0.0), 1.0);
  // An unknown symbol yields null and leaves error text for DynLibError to report.
  EXPECT_EQ(GetProcAddress(lib, "RegisterServiceProcess"), nullptr);
  EXPECT_FALSE(DynLibError().empty());
  EXPECT_TRUE(FreeLibrary(lib));
}

TEST(DynLib, FailuresGiveNullOrRaise) {
  // A name the loader cannot resolve gives null, as do a bad path and an empty name.
  EXPECT_EQ(LoadLibrary("Kernel32.dll"), nullptr);
  EXPECT_FALSE(DynLibError().empty());
  EXPECT_EQ(LoadLibrary("/no/such\\folder/lib.so"), nullptr);
  EXPECT_EQ(LoadLibrary(""), nullptr);
  EXPECT_EQ(GetProcAddress(nullptr, "cos"), nullptr);
  EXPECT_FALSE(FreeLibrary(nullptr));
  // Unlike LoadLibrary, the constructor raises on failure.
  EXPECT_THROW(TDynamicLibrary("/no/such/lib.so"), EOSError);
  TDynamicLibrary m("libm.so.6");
  EXPECT_NE(m.FindAs<double (*)(double)>("sin"), nullptr);
}

}  // namespace
