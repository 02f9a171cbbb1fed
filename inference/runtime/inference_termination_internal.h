#pragma once
// The termination watcher's test seam: its timed wait between two passes can be replaced, so
// that a test steps its own clock one interval at a time and counts the passes. Not part of the
// watcher's interface.

#include <chrono>
#include <functional>

namespace quorbelix::inference::internal {

// The watcher thread calls `wait` in place of its timed wait between two passes, with the length
// of the wait it stands for and without the watcher's mutex held; an empty function restores the
// real wait.
void SetInferenceWatcherWaitForTesting(std::function<void(std::chrono::steady_clock::duration)> wait);

}  // namespace quorbelix::inference::internal
