#include "db/storage/fffile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/rtl/clock.h"
#include "platform/rtl/files.h"

TffStringResource& ffStrResServer() {
  static TffStringResource* table = new TffStringResource("FF_SERVER_STRINGS");
  return *table;
}

void ffRaiseServer(Integer code, const TffArgs& args) {
  if (args.empty()) ffRaiseExceptionNoData<EffServerException>(ffStrResServer(), code);
  ffRaiseException<EffServerException>(ffStrResServer(), code, args);
}

namespace {

TFileHandle* H(PffFileInfo fi) { return reinterpret_cast<TFileHandle*>(fi->fiHandle); }

int ErrOf(const EInOutError& e) { return e.ErrorCode; }

[[noreturn]] void Fail(Integer code, const std::string& name, int err) {
  ffRaiseServer(code, {name, err, OSErrorText(err)});
}

[[noreturn]] void FailSeek(PffFileInfo fi, const TffInt64& pos, int err) {
  ffRaiseServer(fferrSeekFailed, {fi->fiName, Integer(pos.iLow), Integer(pos.iHigh), err, OSErrorText(err)});
}

}  // namespace

TffFileHandle TffPosixFileSystem::Open(const char* name, bool readWrite, Byte shareMode, bool writeThrough,
                                       bool create) {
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

void TffPosixFileSystem::Close(PffFileInfo fi) {
  std::unique_ptr<TFileHandle> h(H(fi));
  try {
    h->Close();
  } catch (const EInOutError& e) {
    Fail(fferrCloseFailed, fi->fiName, ErrOf(e));
  }
}

void TffPosixFileSystem::Flush(PffFileInfo fi) {
  try {
    H(fi)->Flush();
  } catch (const EInOutError& e) {
    Fail(fferrFlushFailed, fi->fiName, ErrOf(e));
  }
}

TffInt64 TffPosixFileSystem::GetPos(PffFileInfo fi) { return TffInt64::From(UInt64(H(fi)->Position())); }

void TffPosixFileSystem::SetPos(PffFileInfo fi, const TffInt64& pos) {
  try {
    H(fi)->Seek(Int64(pos.Value()), SEEK_SET);
  } catch (const EInOutError& e) {
    FailSeek(fi, pos, ErrOf(e));
  }
}

TffInt64 TffPosixFileSystem::SetPosToEnd(PffFileInfo fi) {
  try {
    return TffInt64::From(UInt64(H(fi)->Seek(0, SEEK_END)));
  } catch (const EInOutError& e) {
    FailSeek(fi, TffInt64{}, ErrOf(e));
  }
}

DWORD TffPosixFileSystem::Read(PffFileInfo fi, DWORD count, void* buffer) {
  try {
    return DWORD(H(fi)->Read(buffer, count));
  } catch (const EInOutError& e) {
    Fail(fferrReadFailed, fi->fiName, ErrOf(e));
  }
}

DWORD TffPosixFileSystem::Write(PffFileInfo fi, DWORD count, const void* buffer) {
  try {
    return DWORD(H(fi)->Write(buffer, count));
  } catch (const EInOutError& e) {
    Fail(fferrWriteFailed, fi->fiName, ErrOf(e));
  }
}

void TffPosixFileSystem::SetEOF(PffFileInfo fi, const TffInt64& pos) {
  SetPos(fi, pos);
  try {
    H(fi)->Truncate(Int64(pos.Value()));
  } catch (const EInOutError& e) {
    Fail(fferrSetEOFFailed, fi->fiName, ErrOf(e));
  }
}

void TffPosixFileSystem::Sleep(DWORD ms) { SleepMs(ms); }

void TffPosixFileSystem::Delete(std::string_view name) {
  if (!DeleteFile(name)) {
    const int err = errno;
    ffRaiseException<EffServerException>(ffStrResGeneral(), ffe_DeleteFile, {err, OSErrorText(err)});
  }
}

void TffPosixFileSystem::Rename(std::string_view oldName, std::string_view newName) {
  if (!RenameFile(oldName, newName)) {
    const int err = errno;
    ffRaiseException<EffServerException>(ffStrResGeneral(), ffe_RenameFile, {err, OSErrorText(err)});
  }
}

bool TffPosixFileSystem::Exists(std::string_view name) { return FileExists(name); }

void TffPosixFileSystem::SyncFolder(std::string_view folder) {
  const std::string dir = folder.empty() ? std::string(".") : std::string(folder);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) Fail(fferrFlushFailed, dir, errno);
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    Fail(fferrFlushFailed, dir, err);
  }
  ::close(fd);
}

Int64 TffPosixFileSystem::FreeSpaceKB(std::string_view folder) { return ffGetDiskFreeSpace(folder); }

void TffPosixFileSystem::Allocate(PffFileInfo fi, UInt64 bytes) {
  if (::fallocate(H(fi)->Fd(), FALLOC_FL_KEEP_SIZE, 0, off_t(bytes)) != 0) Fail(fferrWriteFailed, fi->fiName, errno);
}

TffFileSystem& ffDefaultFileSystem() {
  static TffPosixFileSystem fs;
  return fs;
}
