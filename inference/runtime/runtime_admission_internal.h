#pragma once
// The two steps by which runtime admission closes, for the runtime's own shut-down and
// memory-pressure release (and their tests). Not part of the runtime's interface.
//
// Closing never ends the process: both steps are non-throwing. A failure inside closing is
// caught, logged as "runtime load admission close failed shutdown=<true|false> reason=<text>",
// and admission is left closed (shut-down requested set when asked, the epoch moved on once).

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "inference/runtime/runtime_admission.h"
#include "inference/runtime/runtime_load_coordinator.h"

namespace quorbelix::native::runtime {

// Under the coordinator mutex: sets shut-down requested when `shutdown`, clears admission, adds
// one to the epoch, empties the coordinator slot and invalidates the detached coordinator, so
// every queued and running load completes at once with code 1 "Runtime load invalidated by memory
// pressure". Returns the detached coordinator (empty when there was none). After a failure the
// coordinator is still returned when it was detached, so that joining it stops it. The observers
// of the invalidated loads run on the calling thread with the coordinator mutex held: they must
// not call RuntimeLoadCoordinatorInstance.
std::shared_ptr<inference::RuntimeLoadCoordinator> CloseAdmissionAndDetachRuntimeLoadCoordinator(
    bool shutdown) noexcept;

// Stops the coordinator, waits for its worker to end (as soon as its running build returns) and
// logs its counters (RuntimeLoadCoordinatorStopLine). Does nothing for an empty coordinator. Call
// without holding the coordinator mutex or the activity mutex.
void JoinDetachedRuntimeLoadCoordinator(std::shared_ptr<inference::RuntimeLoadCoordinator> coordinator,
                                        std::string_view reason) noexcept;

// "runtime load coordinator stopped reason=<reason> accepted_foreground=… accepted_background=…
// coalesced_foreground=… promoted_background=… builds_started=… published=… superseded=…
// late_rejected=… failed=…". Reasons: "factory-unload" (shut-down), "memory-pressure".
std::string RuntimeLoadCoordinatorStopLine(std::string_view reason,
                                           const inference::RuntimeLoadCoordinatorStatistics& statistics);

// Tests only: called inside closing, under the coordinator mutex, after the slot was emptied and
// before the detached coordinator is invalidated; whatever it throws exercises closing's failure
// path. Empty (the default) disables it.
void SetRuntimeAdmissionCloseFaultForTesting(std::function<void()> fault);

}  // namespace quorbelix::native::runtime
