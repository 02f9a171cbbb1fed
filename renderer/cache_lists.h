#pragma once
// What the renderer's LRU caches share: the eviction choice that protects what lies near the
// frame the user is looking at (but never refuses to evict), the promotion of a found entry, and
// the byte charge of a vector (its capacity, not its size).

#include <cmath>
#include <cstdint>
#include <iterator>
#include <optional>
#include <vector>

namespace quorbelix::native {

// Frames within this distance of the focused frame (inclusive) are protected from eviction.
inline constexpr double kFocusedFrameProtection = 10.0;

// Whether a frame at `time` is protected by `focused`: a focused time is set, the time is finite
// and lies within 10 frames of it.
inline bool ProtectedByFocusedTime(double time, const std::optional<double>& focused) {
  return focused.has_value() && std::isfinite(time) && std::abs(time - *focused) <= kFocusedFrameProtection;
}

// The victim of a list ordered most recently used first: walking from the least recently used
// end, the first entry whose time (read by time_of) is not protected; the least recently used
// entry when every one is. `list` must not be empty.
template <typename List, typename TimeOf>
typename List::iterator ChooseEvictionVictim(List& list, const std::optional<double>& focused,
                                             TimeOf&& time_of) {
  for (auto it = list.end(); it != list.begin();) {
    --it;
    if (!ProtectedByFocusedTime(time_of(*it), focused)) {
      return it;
    }
  }
  return std::prev(list.end());
}

// The first entry (from the front) that `matches`, moved to the front; list.end() when none.
template <typename List, typename Predicate>
typename List::iterator MoveToFrontIf(List& list, Predicate&& matches) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (matches(*it)) {
      list.splice(list.begin(), list, it);
      return list.begin();
    }
  }
  return list.end();
}

template <typename T, typename A>
std::uint64_t CapacityBytes(const std::vector<T, A>& values) {
  return static_cast<std::uint64_t>(values.capacity()) * sizeof(T);
}

}  // namespace quorbelix::native
