#pragma once
// The eviction choice the renderer's frame-keyed caches share: protect what lies near the frame
// the user is looking at, but never refuse to evict.

#include <cmath>
#include <iterator>
#include <optional>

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

}  // namespace quorbelix::native
