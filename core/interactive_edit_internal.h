#pragma once
// The edit tracker's test seam: the cadence loop's timed wait between two polls of its callbacks
// can be replaced, so that a test steps its own clock one slice at a time and counts the polls.
// Not part of the tracker's interface.

#include <chrono>
#include <functional>

namespace quorbelix::internal {

// WaitForChangeCadence calls `wait` in place of its timed wait, with the length of the slice it
// stands for and without the state mutex held; an empty function restores the real wait. Set it
// only while no cadence wait runs.
void SetCadenceSliceWaitForTesting(std::function<void(std::chrono::steady_clock::duration)> wait);

}  // namespace quorbelix::internal
