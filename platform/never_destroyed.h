#pragma once
// Process-lifetime objects: created on first use and never destroyed, so that no thread still
// running at exit (a detached watcher, a host thread) can meet a destroyed mutex or registry.
//
// The plug-in module can be unloaded and loaded again; each load then makes its own set and the
// earlier set stays allocated, a few kilobytes per load. The leak checker is told that these
// objects are kept on purpose, so that it reports only real leaks.

#if defined(__SANITIZE_ADDRESS__)
#define QUORBELIX_LEAK_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORBELIX_LEAK_CHECKER 1
#endif
#endif

#ifdef QUORBELIX_LEAK_CHECKER
#include <sanitizer/lsan_interface.h>
#endif

namespace quorbelix {

// Wraps the `new` of a process-lifetime object: `static auto* x = NeverDestroyed(new X(...));`.
template <typename T>
T* NeverDestroyed(T* object) {
#ifdef QUORBELIX_LEAK_CHECKER
  __lsan_ignore_object(object);
#endif
  return object;
}

}  // namespace quorbelix
