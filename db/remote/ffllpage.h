// The bytes a connection holds between two reads (a frame not yet whole),
// in pages of their own: mapped when the first byte must be held, and
// unmapped when the holder goes. A heap gives pages back to the system
// only from its top, so buffers of connections that come and go by the
// thousand (peers that never log in, say) would leave the heaps of the
// threads that read them grown for good; pages of their own go back with
// the connection, whichever thread read it. Pages never written take no
// memory, so the room of a whole frame costs only what arrived of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

class TffPageBuffer {
 public:
  // REQUIRES: capacity > 0.
  explicit TffPageBuffer(size_t capacity) noexcept : capacity_(capacity) {}
  ~TffPageBuffer();
  TffPageBuffer(const TffPageBuffer&) = delete;
  TffPageBuffer& operator=(const TffPageBuffer&) = delete;

  size_t Size() const noexcept { return size_; }
  size_t Capacity() const noexcept { return capacity_; }
  // Whether pages are mapped (none until the first byte is held).
  bool Mapped() const noexcept { return data_ != nullptr; }
  uint8_t* Data() noexcept { return data_; }
  // Appends `bytes`; throws std::bad_alloc when no pages can be mapped.
  // REQUIRES: Size() + bytes.size() <= Capacity().
  void Append(std::span<const uint8_t> bytes);
  // Drops the first `n` bytes, moving the rest to the front.
  // REQUIRES: n <= Size().
  void Consume(size_t n) noexcept;

 private:
  const size_t capacity_;
  // Invariant: null, or capacity_ bytes mapped; size_ <= capacity_, and 0
  // while nothing is mapped.
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};
