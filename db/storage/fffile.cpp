#include "db/storage/fffile.h"

#include <cerrno>
#include <memory>

#include "db/storage/ffsrbase.h"
#include "platform/rtl/clock.h"
#include "platform/rtl/files.h"

namespace {

TFileHandle* H(PffFileInfo fi) { return reinterpret_cast<TFileHandle*>(fi->fiHandle); }

int ErrOf(const EInOutError& e) { return e.ErrorCode; }

[[noreturn]] void Fail(Integer code, const std::string& name, int err) {
  ffRaiseServer(code, {name, err, OSErrorText(err)});
}

[[noreturn]] void FailSeek(PffFileInfo fi, const TffInt64& pos, int err) {
  ffRaiseServer(fferrSeekFailed, {fi->fiName, Integer(pos.iLow), Integer(pos.iHigh), err, OSErrorText(err)});
}

TffFileHandle PlatformOpen(const char* name, bool readWrite, Byte shareMode, bool writeThrough, bool create) {
  const TFileShare share = shareMode == ffcShareExclusive  ? TFileShare::Exclusive
                           : shareMode == ffcShareReadOnly ? TFileShare::DenyWrite
                                                           : TFileShare::DenyNone;
  try {
    auto h = std::make_unique<TFileHandle>(name, readWrite ? TFileAccess::ReadWrite : TFileAccess::Read, share,
                                           create ? TFileCreate::CreateAlways : TFileCreate::OpenExisting,
                                           writeThrough);
    return reinterpret_cast<TffFileHandle>(h.release());
  } catch (const EInOutError& e) {
    Fail(fferrOpenFailed, name, ErrOf(e));
  }
}

}  // namespace

TffFileOperations ffPlatformFileOps() {
  TffFileOperations ops;
  ops.fileClose = [](PffFileInfo fi) {
    std::unique_ptr<TFileHandle> h(H(fi));
    try {
      h->Close();
    } catch (const EInOutError& e) {
      Fail(fferrCloseFailed, fi->fiName, ErrOf(e));
    }
  };
  ops.fileFlush = [](PffFileInfo fi) {
    try {
      H(fi)->Flush();
    } catch (const EInOutError& e) {
      Fail(fferrFlushFailed, fi->fiName, ErrOf(e));
    }
  };
  ops.fileGetPos = [](PffFileInfo fi) { return TffInt64::From(UInt64(H(fi)->Position())); };
  ops.fileOpen = PlatformOpen;
  ops.fileSetPos = [](PffFileInfo fi, const TffInt64& pos) {
    try {
      H(fi)->Seek(Int64(pos.Value()), SEEK_SET);
    } catch (const EInOutError& e) {
      FailSeek(fi, pos, ErrOf(e));
    }
  };
  ops.fileSetPosToEnd = [](PffFileInfo fi) {
    try {
      return TffInt64::From(UInt64(H(fi)->Seek(0, SEEK_END)));
    } catch (const EInOutError& e) {
      FailSeek(fi, TffInt64{}, ErrOf(e));
    }
  };
  ops.fileRead = [](PffFileInfo fi, DWORD count, void* buffer) -> DWORD {
    try {
      return DWORD(H(fi)->Read(buffer, count));
    } catch (const EInOutError& e) {
      Fail(fferrReadFailed, fi->fiName, ErrOf(e));
    }
  };
  ops.fileSetEOF = [](PffFileInfo fi, const TffInt64& pos) {
    ffFileOps().fileSetPos(fi, pos);
    try {
      H(fi)->Truncate(Int64(pos.Value()));
    } catch (const EInOutError& e) {
      Fail(fferrSetEOFFailed, fi->fiName, ErrOf(e));
    }
  };
  ops.ffSleep = [](DWORD ms) { SleepMs(ms); };
  ops.fileWrite = [](PffFileInfo fi, DWORD count, const void* buffer) -> DWORD {
    try {
      return DWORD(H(fi)->Write(buffer, count));
    } catch (const EInOutError& e) {
      Fail(fferrWriteFailed, fi->fiName, ErrOf(e));
    }
  };
  return ops;
}

TffFileOperations& ffFileOps() {
  static TffFileOperations ops = ffPlatformFileOps();
  return ops;
}

void ffInstallWin32FileOps() { ffFileOps() = ffPlatformFileOps(); }
