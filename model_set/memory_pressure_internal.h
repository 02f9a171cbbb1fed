#pragma once
// The arena-trim scheduler's stop and resume, for the runtime's shut-down and opening. Not part
// of the interface.

namespace quorbelix::native::runtime::internal {

// Sets stopping, cancels a pending trim, wakes the worker and joins it outside the scheduler's
// mutex. Never throws.
void StopResidentArenaTrimScheduler() noexcept;
// Clears stopping so that a later request starts the worker again. Never throws.
void ResumeResidentArenaTrimScheduler() noexcept;

}  // namespace quorbelix::native::runtime::internal
