/*
 * Wraps dlopen, dlsym and dlclose, keeping the text of the last failure for each thread, and
 * builds a class on them that owns one loaded library.
 */
#include "platform/rtl/dynlib.h"

#include <dlfcn.h>

#include <cerrno>

#include "platform/rtl/files.h"

namespace {

// Thread-local, so failures in different threads don't overwrite each other's text.
thread_local std::string lastError;

// dlerror returns null when no failure is pending, hence the fallback text.
void NoteError(const char* fallback) {
  const char* text = ::dlerror();
  lastError = text ? text : fallback;
}

}  // namespace

TLibHandle LoadLibrary(std::string_view path) {
  std::string name = NormalizePathDelims(path);
  if (name.empty()) {
    lastError = "empty library name";
    return nullptr;
  }
  if (name.find('/') != std::string::npos) name = ResolvePathCase(name);
  ::dlerror();
  // The dlerror call just before this clears any stale error, so NoteError reports the failure of
  // this call.
  void* lib = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) NoteError("cannot load library");
  return lib;
}

void* GetProcAddress(TLibHandle lib, std::string_view name) {
  if (!lib) {
    lastError = "no library";
    return nullptr;
  }
  std::string symbol(name);
  ::dlerror();
  void* address = ::dlsym(lib, symbol.c_str());
  if (!address) NoteError("symbol not found");
  return address;
}

bool FreeLibrary(TLibHandle lib) {
  if (!lib) {
    lastError = "no library";
    return false;
  }
  ::dlerror();
  if (::dlclose(lib) != 0) {
    NoteError("cannot unload library");
    return false;
  }
  return true;
}

std::string DynLibError() { return lastError; }

TDynamicLibrary::TDynamicLibrary(std::string_view path) : handle_(LoadLibrary(path)) {
  // After construction the handle is never null, so the destructor's FreeLibrary always gets a
  // loaded library.
  if (!handle_) throw EOSError("Cannot load library \"" + std::string(path) + "\": " + lastError, ENOENT);
}

TDynamicLibrary::~TDynamicLibrary() { FreeLibrary(handle_); }
