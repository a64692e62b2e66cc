// Byte streams: the abstract TStream and its file, handle, memory and string
// forms. Positions and sizes are 64-bit; one call moves at most 2 GB - 1.
// A stream object is used by one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/files.h"
#include "platform/rtl/sysutils.h"
#include "platform/rtl/types.h"

class EStreamError : public Exception {
 public:
  using Exception::Exception;
};

// Opening or creating a file stream failed. ErrorCode is the errno value
// (EBUSY for a share conflict).
class EFileStreamError : public EStreamError {
 public:
  EFileStreamError(std::string message, Integer errorCode)
      : EStreamError(std::move(message)), ErrorCode(errorCode) {}
  Integer ErrorCode;
};
// "Cannot create file \"%s\". %s"
class EFCreateError : public EFileStreamError {
 public:
  using EFileStreamError::EFileStreamError;
};
// "Cannot open file \"%s\". %s"
class EFOpenError : public EFileStreamError {
 public:
  using EFileStreamError::EFileStreamError;
};

class EFilerError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
// "Stream read error"
class EReadError : public EFilerError {
 public:
  using EFilerError::EFilerError;
};
// "Stream write error"
class EWriteError : public EFilerError {
 public:
  using EFilerError::EFilerError;
};

enum TSeekOrigin { soBeginning = 0, soCurrent = 1, soEnd = 2 };

// Open modes of TFileStream: one access value or'ed with one share value, or
// fmCreate (optionally or'ed with a share value; alone it is exclusive).
inline constexpr Word fmOpenRead = 0x0000;
inline constexpr Word fmOpenWrite = 0x0001;
inline constexpr Word fmOpenReadWrite = 0x0002;
inline constexpr Word fmShareCompat = 0x0000;  // treated as exclusive
inline constexpr Word fmShareExclusive = 0x0010;
inline constexpr Word fmShareDenyWrite = 0x0020;
inline constexpr Word fmShareDenyRead = 0x0030;
inline constexpr Word fmShareDenyNone = 0x0040;
inline constexpr Word fmCreate = 0xFF00;

class TStream {
 public:
  virtual ~TStream() = default;
  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;

  // Reads up to `count` bytes; returns how many were read (0 at the end).
  virtual Integer Read(void* buffer, Integer count) = 0;
  // Writes up to `count` bytes; returns how many were written.
  virtual Integer Write(const void* buffer, Integer count) = 0;
  // Moves the position; returns the new position. Seeking before 0 raises
  // EStreamError in memory streams and EInOutError in file streams.
  virtual Int64 Seek(Int64 offset, TSeekOrigin origin) = 0;

  Int64 Position() { return Seek(0, soCurrent); }
  void SetPosition(Int64 pos) { Seek(pos, soBeginning); }
  virtual Int64 Size();
  // Sets the size; the position is kept unless it lies beyond the new end.
  virtual void SetSize(Int64 newSize);

  // Exactly `count` bytes or EReadError "Stream read error".
  void ReadBuffer(void* buffer, Integer count);
  // Exactly `count` bytes or EWriteError "Stream write error".
  void WriteBuffer(const void* buffer, Integer count);
  // Copies `count` bytes from the current position of `source`; a count of 0
  // copies the whole of `source` from its start. Returns the bytes copied;
  // raises EReadError when `source` ends early.
  Int64 CopyFrom(TStream& source, Int64 count);
};

// A stream over a TFileHandle it owns or borrows.
class THandleStream : public TStream {
 public:
  // Borrows `handle`; it must outlive the stream.
  explicit THandleStream(TFileHandle& handle);
  Integer Read(void* buffer, Integer count) override;
  Integer Write(const void* buffer, Integer count) override;
  Int64 Seek(Int64 offset, TSeekOrigin origin) override;
  Int64 Size() override;
  void SetSize(Int64 newSize) override;
  TFileHandle& Handle() { return *handle_; }

 protected:
  explicit THandleStream(std::unique_ptr<TFileHandle> owned);

 private:
  std::unique_ptr<TFileHandle> owned_;
  TFileHandle* handle_;
};

// A stream on a named file. The name is case-resolved; fmCreate creates or
// truncates the file. Raises EFCreateError / EFOpenError with the file name
// and the system's text (a share conflict gives "Sharing violation").
class TFileStream : public THandleStream {
 public:
  TFileStream(std::string_view fileName, Word mode);
  const std::string& FileName() const { return fileName_; }
  // Makes the written data durable (fdatasync).
  void Flush();

 private:
  std::string fileName_;
};

// A growable block of memory.
class TMemoryStream : public TStream {
 public:
  Integer Read(void* buffer, Integer count) override;
  Integer Write(const void* buffer, Integer count) override;
  Int64 Seek(Int64 offset, TSeekOrigin origin) override;
  Int64 Size() override { return static_cast<Int64>(data_.size()); }
  void SetSize(Int64 newSize) override;

  // The bytes; valid until the next size change. Null when empty.
  Byte* Memory() { return data_.empty() ? nullptr : data_.data(); }
  const Byte* Memory() const { return data_.empty() ? nullptr : data_.data(); }
  void Clear();
  // Replaces the contents by all of `stream` (from its start) / the file.
  void LoadFromStream(TStream& stream);
  void LoadFromFile(std::string_view fileName);
  // Writes the whole contents to `stream` (at its position) / a new file.
  void SaveToStream(TStream& stream);
  void SaveToFile(std::string_view fileName);

 private:
  std::vector<Byte> data_;
  Int64 position_ = 0;
};

// A memory stream over a std::string of bytes.
class TStringStream : public TStream {
 public:
  explicit TStringStream(std::string data = {});
  Integer Read(void* buffer, Integer count) override;
  Integer Write(const void* buffer, Integer count) override;
  Int64 Seek(Int64 offset, TSeekOrigin origin) override;
  Int64 Size() override { return static_cast<Int64>(data_.size()); }
  void SetSize(Int64 newSize) override;

  const std::string& DataString() const { return data_; }
  // Up to `count` bytes from the position, advancing it.
  std::string ReadString(Integer count);
  // Writes `s` at the position.
  void WriteString(std::string_view s);

 private:
  std::string data_;
  Int64 position_ = 0;
};
