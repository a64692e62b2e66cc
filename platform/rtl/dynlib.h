// Shared libraries loaded at run time.
//
// The plain functions report failure with a null result, as the code that
// calls them expects; DynLibError() then gives the system's text. A '\' in a
// path counts as '/', and a path holding a folder is case-resolved. A name
// without a folder is looked up on the system's library path.
#pragma once

#include <string>
#include <string_view>

#include "platform/rtl/sysutils.h"

using TLibHandle = void*;

// Loads the library (all symbols bound at once, kept private to it); nullptr
// on failure. Loading an already loaded library returns the same handle and
// counts one more reference.
TLibHandle LoadLibrary(std::string_view path);
// The address of the exported function or object `name`; nullptr when the
// library has no such export or `lib` is null.
void* GetProcAddress(TLibHandle lib, std::string_view name);
// Drops one reference; the library is unloaded with the last. False for a
// null handle or on failure.
bool FreeLibrary(TLibHandle lib);
// The system's text for the last failure of these functions in this thread.
std::string DynLibError();

// Owns one loaded library; raises EOSError (with the system's text) when it
// cannot be loaded.
class TDynamicLibrary {
 public:
  explicit TDynamicLibrary(std::string_view path);
  ~TDynamicLibrary();
  TDynamicLibrary(const TDynamicLibrary&) = delete;
  TDynamicLibrary& operator=(const TDynamicLibrary&) = delete;

  // nullptr when the library has no such export.
  void* Find(std::string_view name) const { return GetProcAddress(handle_, name); }
  template <class F>
  F FindAs(std::string_view name) const {
    return reinterpret_cast<F>(Find(name));
  }
  TLibHandle Handle() const { return handle_; }

 private:
  TLibHandle handle_;
};
