// A table that hands out 32-bit handles for objects it owns.
//
// A handle packs a slot index with the slot's generation, so a handle whose
// object is gone (or whose slot was reused) is refused: Find returns nullptr
// and never touches freed memory. Handle 0 is never issued.
//
// Not thread-safe: the owner serialises access.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

template <typename T>
class THandleTable {
 public:
  // Slots beyond this index are never issued; 2^20 live objects is ample.
  static constexpr uint32_t kIndexBits = 20;
  static constexpr uint32_t kIndexMask = (1u << kIndexBits) - 1;
  static constexpr uint32_t kGenerationMask = (1u << (32 - kIndexBits)) - 1;

  THandleTable() = default;
  THandleTable(const THandleTable&) = delete;
  THandleTable& operator=(const THandleTable&) = delete;

  // Takes ownership of `object` and returns its new handle (0 when the table
  // is full).
  uint32_t Add(std::unique_ptr<T> object) {
    uint32_t index;
    if (!free_.empty()) {
      index = free_.back();
      free_.pop_back();
    } else {
      if (slots_.size() >= kIndexMask) return 0;
      index = static_cast<uint32_t>(slots_.size());
      slots_.push_back(Slot{});
    }
    Slot& s = slots_[index];
    s.object = std::move(object);
    ++count_;
    return MakeHandle(index, s.generation);
  }

  // The object of a live handle, nullptr for 0, unknown or stale handles.
  T* Find(uint32_t handle) const {
    const Slot* s = SlotOf(handle);
    return s ? s->object.get() : nullptr;
  }

  // Gives the object back to the caller and retires the handle.
  std::unique_ptr<T> Remove(uint32_t handle) {
    Slot* s = const_cast<Slot*>(SlotOf(handle));
    if (!s) return nullptr;
    std::unique_ptr<T> out = std::move(s->object);
    s->generation = (s->generation + 1) & kGenerationMask;
    if (s->generation == 0) s->generation = 1;
    free_.push_back(handle & kIndexMask ? (handle & kIndexMask) - 1 : 0);
    --count_;
    return out;
  }

  size_t Count() const { return count_; }

  // Calls fn(handle, object&) for every live object.
  template <typename Fn>
  void ForEach(Fn&& fn) const {
    for (uint32_t i = 0; i < slots_.size(); ++i)
      if (slots_[i].object) fn(MakeHandle(i, slots_[i].generation), *slots_[i].object);
  }

 private:
  struct Slot {
    std::unique_ptr<T> object;
    uint32_t generation = 1;
  };

  static uint32_t MakeHandle(uint32_t index, uint32_t generation) {
    return (generation << kIndexBits) | (index + 1);
  }

  const Slot* SlotOf(uint32_t handle) const {
    uint32_t idx = handle & kIndexMask;
    if (idx == 0 || idx > slots_.size()) return nullptr;
    const Slot& s = slots_[idx - 1];
    if (!s.object || s.generation != (handle >> kIndexBits)) return nullptr;
    return &s;
  }

  std::vector<Slot> slots_;
  std::vector<uint32_t> free_;
  size_t count_ = 0;
};
