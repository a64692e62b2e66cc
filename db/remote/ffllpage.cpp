/*
 * Holds pending bytes in a private anonymous mapping of capacity_ bytes, made on the first
 * non-empty Append and unmapped on destruction; Consume slides the rest to the front, so held
 * bytes always start at Data().
 */
#include "db/remote/ffllpage.h"

#include <sys/mman.h>

#include <cassert>
#include <cstring>
#include <new>

TffPageBuffer::~TffPageBuffer() {
  if (data_) ::munmap(data_, capacity_);
}

void TffPageBuffer::Append(std::span<const uint8_t> bytes) {
  assert(size_ + bytes.size() <= capacity_);
  if (bytes.empty()) return;
  if (!data_) {
    void* p = ::mmap(nullptr, capacity_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<uint8_t*>(p);
  }
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void TffPageBuffer::Consume(size_t n) noexcept {
  assert(n <= size_);
  if (n == 0) return;
  std::memmove(data_, data_ + n, size_ - n);
  size_ -= n;
}
