/*
 * Implements the stream classes: TStream builds whole-buffer reads and writes, copying and sizing
 * on the virtual Read, Write and Seek. THandleStream forwards these to a TFileHandle it either
 * borrows or owns. TFileStream opens that handle from an fm mode word and turns an open failure
 * into EFCreateError or EFOpenError. TMemoryStream and TStringStream share templated helpers over
 * a byte vector or a string plus a position, which a seek may leave beyond the end.
 */
#include "platform/rtl/streams.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Largest count one Integer transfer takes; WriteString splits longer strings into chunks of this
// size, and LoadFromStream refuses larger sources.
constexpr Integer kMaxCount = 0x7FFFFFFF;

[[noreturn]] void BadPosition() { throw EStreamError("Invalid stream position"); }

// The new position of a memory stream, or EStreamError before its start.
Int64 MemorySeek(Int64 position, Int64 size, Int64 offset, TSeekOrigin origin) {
  Int64 base = origin == soBeginning ? 0 : origin == soCurrent ? position : size;
  // Rejects a target before the start or past INT64_MAX but allows one beyond the end: position
  // 10, size 4, soCurrent offset -5 gives 5, offset -11 throws.
  if ((offset < 0 && base + offset < 0) || (offset > 0 && base > INT64_MAX - offset)) BadPosition();
  return base + offset;
}

// TMemoryStream keeps its bytes in a vector and TStringStream in a string;
// reading, writing and resizing are the same for both.
template <typename Bytes>
Integer ReadBytes(const Bytes& data, Int64& position, void* buffer, Integer count) {
  Int64 size = static_cast<Int64>(data.size());
  // A position past the end (after a seek) reads nothing and returns 0.
  if (count <= 0 || position >= size) return 0;
  Integer n = static_cast<Integer>(std::min<Int64>(count, size - position));
  std::memcpy(buffer, data.data() + position, static_cast<std::size_t>(n));
  position += n;
  return n;
}

template <typename Bytes>
Integer WriteBytes(Bytes& data, Int64& position, const void* buffer, Integer count) {
  if (count <= 0) return 0;
  Int64 end = position + count;
  // Writing past the end grows the buffer and resize zero-fills the gap: size 4, position 10,
  // count 3 gives size 13 with bytes 4 to 9 zero.
  if (end > static_cast<Int64>(data.size())) data.resize(static_cast<std::size_t>(end));
  std::memcpy(data.data() + position, buffer, static_cast<std::size_t>(count));
  position = end;
  return count;
}

template <typename Bytes>
void ResizeBytes(Bytes& data, Int64& position, Int64 newSize) {
  if (newSize < 0) BadPosition();
  data.resize(static_cast<std::size_t>(newSize));
  // Clamps the position so it never lies past the truncated end.
  if (position > newSize) position = newSize;
}

std::string ShareErrorText(const EInOutError& e) {
  // EBUSY is reported as a sharing violation; any other code uses the OS text.
  return e.ErrorCode == EBUSY ? std::string("Sharing violation") : OSErrorText(e.ErrorCode);
}

}  // namespace

// ---- TStream ---------------------------------------------------------------------

Int64 TStream::Size() {
  // Seeks to the end and back, relying on Seek returning the new absolute position.
  Int64 pos = Seek(0, soCurrent);
  Int64 end = Seek(0, soEnd);
  Seek(pos, soBeginning);
  return end;
}

// The base stream cannot resize, so the call is ignored.
void TStream::SetSize(Int64) {}

void TStream::ReadBuffer(void* buffer, Integer count) {
  if (count < 0) throw EReadError("Stream read error");
  Integer done = 0;
  // Read may return fewer bytes than asked, so it is repeated; a result of zero or less throws,
  // leaving the part already read in the buffer.
  while (done < count) {
    Integer n = Read(static_cast<char*>(buffer) + done, count - done);
    if (n <= 0) throw EReadError("Stream read error");
    done += n;
  }
}

void TStream::WriteBuffer(const void* buffer, Integer count) {
  if (count < 0) throw EWriteError("Stream write error");
  Integer done = 0;
  while (done < count) {
    Integer n = Write(static_cast<const char*>(buffer) + done, count - done);
    if (n <= 0) throw EWriteError("Stream write error");
    done += n;
  }
}

Int64 TStream::CopyFrom(TStream& source, Int64 count) {
  // A count of zero means the whole source: it is rewound and its full size copied.
  if (count == 0) {
    source.SetPosition(0);
    count = source.Size();
  }
  if (count < 0) throw EReadError("Stream read error");
  // Chunks are at most min(count, 0xF000) + 1 bytes: count 100000 copies 61441 then 38559 bytes.
  std::vector<char> buf(static_cast<std::size_t>(std::min<Int64>(count, 0xF000)) + 1);
  Int64 left = count;
  while (left > 0) {
    Integer n = static_cast<Integer>(std::min<Int64>(left, static_cast<Int64>(buf.size())));
    source.ReadBuffer(buf.data(), n);
    WriteBuffer(buf.data(), n);
    left -= n;
  }
  return count;
}

// ---- THandleStream -------------------------------------------------------------------

THandleStream::THandleStream(TFileHandle& handle) : handle_(&handle) {}

THandleStream::THandleStream(std::unique_ptr<TFileHandle> owned) : owned_(std::move(owned)), handle_(owned_.get()) {}

Integer THandleStream::Read(void* buffer, Integer count) {
  if (count <= 0) return 0;
  return static_cast<Integer>(handle_->Read(buffer, static_cast<std::size_t>(count)));
}

Integer THandleStream::Write(const void* buffer, Integer count) {
  if (count <= 0) return 0;
  return static_cast<Integer>(handle_->Write(buffer, static_cast<std::size_t>(count)));
}

Int64 THandleStream::Seek(Int64 offset, TSeekOrigin origin) {
  // Maps the origin onto the C whence values that the handle's Seek takes.
  int whence = origin == soBeginning ? SEEK_SET : origin == soCurrent ? SEEK_CUR : SEEK_END;
  return handle_->Seek(offset, whence);
}

Int64 THandleStream::Size() { return handle_->Size(); }

void THandleStream::SetSize(Int64 newSize) {
  handle_->Truncate(newSize);
  // Keeps the handle's position within the new size after truncating.
  if (handle_->Position() > newSize) handle_->Seek(newSize, SEEK_SET);
}

// ---- TFileStream ------------------------------------------------------------------------

namespace {

TFileShare ShareOf(Word mode) {
  // Share flags live in bits 4 to 7; fmShareCompat and unknown values fall back to exclusive.
  switch (mode & 0x00F0) {
    case fmShareDenyWrite: return TFileShare::DenyWrite;
    case fmShareDenyRead: return TFileShare::DenyRead;
    case fmShareDenyNone: return TFileShare::DenyNone;
    default: return TFileShare::Exclusive;  // fmShareExclusive and fmShareCompat
  }
}

std::unique_ptr<TFileHandle> OpenFileStreamHandle(std::string_view fileName, Word mode) {
  // fmCreate is tested as a full mask; creating always opens read-write and truncates, ignoring
  // the access bits.
  bool create = (mode & fmCreate) == fmCreate;
  try {
    if (create)
      return std::make_unique<TFileHandle>(fileName, TFileAccess::ReadWrite, ShareOf(mode), TFileCreate::CreateAlways);
    // Access sits in the low two bits; fmOpenRead and the unused value 3 both open for reading.
    TFileAccess access = (mode & 3) == fmOpenWrite       ? TFileAccess::Write
                         : (mode & 3) == fmOpenReadWrite ? TFileAccess::ReadWrite
                                                         : TFileAccess::Read;
    return std::make_unique<TFileHandle>(fileName, access, ShareOf(mode), TFileCreate::OpenExisting);
  } catch (const EInOutError& e) {
    std::string name(fileName);
    if (create) throw EFCreateError("Cannot create file \"" + name + "\". " + ShareErrorText(e), e.ErrorCode);
    throw EFOpenError("Cannot open file \"" + name + "\". " + ShareErrorText(e), e.ErrorCode);
  }
}

}  // namespace

TFileStream::TFileStream(std::string_view fileName, Word mode)
    : THandleStream(OpenFileStreamHandle(fileName, mode)), fileName_(fileName) {}

void TFileStream::Flush() { Handle().Flush(); }

// ---- TMemoryStream ---------------------------------------------------------------------

Integer TMemoryStream::Read(void* buffer, Integer count) { return ReadBytes(data_, position_, buffer, count); }

Integer TMemoryStream::Write(const void* buffer, Integer count) {
  return WriteBytes(data_, position_, buffer, count);
}

Int64 TMemoryStream::Seek(Int64 offset, TSeekOrigin origin) {
  position_ = MemorySeek(position_, Size(), offset, origin);
  return position_;
}

void TMemoryStream::SetSize(Int64 newSize) { ResizeBytes(data_, position_, newSize); }

void TMemoryStream::Clear() {
  data_.clear();
  // Also asks the vector to release its capacity, not just its contents.
  data_.shrink_to_fit();
  position_ = 0;
}

void TMemoryStream::LoadFromStream(TStream& stream) {
  // Always loads the whole source from its start; reading into a temporary first leaves the
  // current contents untouched if ReadBuffer throws.
  stream.SetPosition(0);
  Int64 size = stream.Size();
  if (size > kMaxCount) throw EReadError("Stream read error");
  std::vector<Byte> data(static_cast<std::size_t>(size));
  if (size > 0) stream.ReadBuffer(data.data(), static_cast<Integer>(size));
  data_ = std::move(data);
  position_ = 0;
}

void TMemoryStream::LoadFromFile(std::string_view fileName) {
  TFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(file);
}

void TMemoryStream::SaveToStream(TStream& stream) {
  // Writes at the target's current position and leaves this stream's own position unchanged.
  if (!data_.empty()) stream.WriteBuffer(data_.data(), static_cast<Integer>(data_.size()));
}

void TMemoryStream::SaveToFile(std::string_view fileName) {
  // fmCreate truncates an existing file before the contents are written.
  TFileStream file(fileName, fmCreate);
  SaveToStream(file);
}

// ---- TStringStream ----------------------------------------------------------------------

TStringStream::TStringStream(std::string data) : data_(std::move(data)) {}

Integer TStringStream::Read(void* buffer, Integer count) { return ReadBytes(data_, position_, buffer, count); }

Integer TStringStream::Write(const void* buffer, Integer count) {
  return WriteBytes(data_, position_, buffer, count);
}

Int64 TStringStream::Seek(Int64 offset, TSeekOrigin origin) {
  position_ = MemorySeek(position_, Size(), offset, origin);
  return position_;
}

void TStringStream::SetSize(Int64 newSize) { ResizeBytes(data_, position_, newSize); }

std::string TStringStream::ReadString(Integer count) {
  Int64 size = Size();
  // Like ReadBytes but returns a copy: size 5, position 3, count 10 yields the last 2 characters.
  if (count <= 0 || position_ >= size) return {};
  Integer n = static_cast<Integer>(std::min<Int64>(count, size - position_));
  std::string out = data_.substr(static_cast<std::size_t>(position_), static_cast<std::size_t>(n));
  position_ += n;
  return out;
}

void TStringStream::WriteString(std::string_view s) {
  Int64 left = static_cast<Int64>(s.size());
  const char* p = s.data();
  while (left > 0) {
    // Each chunk fits an Integer count; the text overwrites or extends from the current position.
    Integer n = static_cast<Integer>(std::min<Int64>(left, kMaxCount));
    WriteBuffer(p, n);
    p += n;
    left -= n;
  }
}
