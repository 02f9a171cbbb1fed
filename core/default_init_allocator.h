#pragma once
// An allocator that leaves elements default-initialised when no value is given, so a vector that
// is about to be overwritten whole (by a warp or a copy over the row loop) is not zero-filled
// first on one thread: its fresh pages are first touched by the loop that writes them. Vectors
// built or resized with an explicit value are filled as usual.
//
// Threading: stateless; any thread.

#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace quorbelix {

template <typename T>
struct DefaultInitAllocator : std::allocator<T> {
  using value_type = T;
  DefaultInitAllocator() = default;
  template <typename U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}
  template <typename U>
  bool operator==(const DefaultInitAllocator<U>&) const noexcept {
    return true;
  }
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// Floats whose resize(n) leaves the new values unset.
using DefaultInitFloats = std::vector<float, DefaultInitAllocator<float>>;

}  // namespace quorbelix
