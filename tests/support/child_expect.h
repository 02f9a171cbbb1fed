#pragma once
// Checks inside a death-test child, where a GoogleTest failure would not reach the parent: a
// failed check prints the condition and ends the child with exit code 1.

#include <cstdio>
#include <cstdlib>

#define CHILD_EXPECT(condition)                                     \
  do {                                                              \
    if (!(condition)) {                                             \
      std::fprintf(stderr, "child check failed: %s\n", #condition); \
      std::_Exit(1);                                                \
    }                                                               \
  } while (0)
