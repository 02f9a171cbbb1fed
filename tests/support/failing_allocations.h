#pragma once
// Replaces the global allocation functions of the test program that includes this header, so that
// a test can make allocations on its own thread fail. Include it in exactly one file of a program
// of its own, and compile that program with -Wno-mismatched-new-delete: the replaced operator
// delete frees with free(), which the compiler cannot pair with operator new.

#include <cstdlib>
#include <new>

namespace quorbelix::testing {

// Every allocation on this thread throws std::bad_alloc while set.
inline thread_local bool g_fail_allocations = false;
// The next allocation on this thread throws std::bad_alloc, once, when set; then it clears.
inline thread_local bool g_fail_next_allocation = false;

}  // namespace quorbelix::testing

void* operator new(std::size_t size) {
  if (quorbelix::testing::g_fail_next_allocation) {
    quorbelix::testing::g_fail_next_allocation = false;
    throw std::bad_alloc();
  }
  if (quorbelix::testing::g_fail_allocations) throw std::bad_alloc();
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
