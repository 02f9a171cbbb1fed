#pragma once
// Runtime admission: whether renders may use the model runtime and start coordinated loads, and
// the process's runtime load coordinator.
//
// Admission is open between the plug-in's global setup and its global setdown, and closed for a
// moment whenever resident model sets are released under memory pressure. Every opening and
// closing adds one to the admission epoch, so a render that noted the epoch before an attempt
// can tell that admission changed under it.
//
// Every object here is created on first use and never destroyed, so it stays valid while the
// process tears down. Flag and epoch reads are lock-free (acquire); closing changes them under
// the private coordinator mutex, opening under the activity mutex held exclusively.
//
// Lock order of the runtime, outermost first: RuntimePressureOperationMutex; the coordinator
// mutex (private, held only inside the accessor and inside closing, never while joining);
// RuntimeActivityMutex; the coordinator's own lock; the state-pointer mutex; the registry mutex;
// a model set's load mutex.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "inference/runtime/runtime_load_coordinator.h"

namespace quorbelix::native::runtime {

// Global setdown has begun; only opening admission clears it. Starts false.
std::atomic<bool>& RuntimeShutdownRequested();
// New coordinated loads may start and renders may use runtime state. Starts false.
std::atomic<bool>& RuntimeNativeAdmissionOpen();
// Grows by one at every opening and closing of admission. Starts at 1.
std::atomic<std::uint64_t>& RuntimeAdmissionEpoch();
// Shared by renders, the idle arena trim and prewarm; exclusive for opening admission, shut-down
// and the memory-pressure release.
std::shared_mutex& RuntimeActivityMutex();
// Serialises shut-down with the memory-pressure release and the reopening after it.
std::mutex& RuntimePressureOperationMutex();

// The process coordinator, created (with its worker thread) on first use while admission is open;
// empty when shut-down was requested or admission is closed. A coordinator that cannot be created
// throws std::system_error to the caller and leaves no coordinator behind.
std::shared_ptr<inference::RuntimeLoadCoordinator> RuntimeLoadCoordinatorInstance();

}  // namespace quorbelix::native::runtime
