#pragma once
// Giving loaded model sets' memory back, fencing off poisoned ones, and loading ahead of need.
//
//   - ReleaseNativeAccelerationForMemoryPressure / ReopenRuntimeNativeAdmissionAfterPressure:
//     the host shell's idle release calls them as a pair while it holds
//     RuntimePressureOperationMutex; in between admission is closed and the registry is empty.
//   - QuarantinePoisonedStates: after a CUDA poisoning, loaded accelerated model sets leave the
//     registry and are kept alive for good.
//   - TrimResidentDeviceArenas: gives back the device arenas of idle accelerated model sets; it
//     never waits for a model set, and a render's arrival (NoteRuntimeRenderArrival) stops it
//     before the next one. The host shell's idle-release worker runs it 10 s after the last
//     render.
//   - ScheduleResidentArenaTrim: the runtime's way to ask for that trim. The process has one trim
//     schedule and one worker, the host shell's: it installs its schedule here at global setup
//     (InstallResidentArenaTrimScheduler), so a request from the runtime pushes back the same
//     deadline the renders push back, and the trim runs once.
//   - RequestConfiguredRuntimePrewarm: queues a background load with warm-up of the installed
//     model set.
//
// Nothing here throws to the caller; outcomes are logged.
//
// Namespace quorbelix::native::runtime (the qualified names the renderer and host code use).

#include <cstdint>

#include "inference/runtime/provider_configuration.h"

namespace quorbelix::native::runtime {

void ReleaseNativeAccelerationForMemoryPressure();
void ReopenRuntimeNativeAdmissionAfterPressure();
std::uint64_t QuarantinePoisonedStates();
std::uint64_t TrimResidentDeviceArenas();

// (Re)arms the trim for 10 s from now on the installed schedule. Nothing happens after the
// runtime's shut-down was requested or while no schedule is installed; failures are swallowed.
void ScheduleResidentArenaTrim();
// The schedule that ScheduleResidentArenaTrim arms; null uninstalls it.
using ResidentArenaTrimScheduler = void (*)();
void InstallResidentArenaTrimScheduler(ResidentArenaTrimScheduler scheduler) noexcept;
void NoteRuntimeRenderArrival();
std::uint64_t RuntimeRenderArrivalEpoch();
// Called by tests only; no product code calls it.
void RequestConfiguredRuntimePrewarm(inference::ProviderConfiguration configuration);

}  // namespace quorbelix::native::runtime
