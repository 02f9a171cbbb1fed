#pragma once
// Opening the model runtime at the plug-in's global setup, shutting it down in order at its
// global setdown, and resetting a route's recorded load state after the user changed a
// hardware setting.
//
// None of these fails towards its caller: a failure ends the operation at that step, and the
// log lines are the only trace. Opening waits until no render holds the runtime; shut-down
// first invalidates every coordinated load (waiters get code 1 "Runtime load invalidated by
// memory pressure"), then waits for renders to leave the runtime.
//
// Namespace quorbelix::native::runtime (the qualified names the renderer and host code use).

#include <string>

#include "inference/runtime/provider_configuration.h"

namespace quorbelix::native::runtime {

// Clears shut-down requested, moves the admission epoch on, opens admission ("runtime load
// admission opened") and lets the arena-trim scheduler run again.
void OpenRuntimeAdmission();

// Stops the arena-trim scheduler, closes admission for good, stops the coordinator
// ("factory-unload"), waits for renders, destroys the registry and shuts down generated-feature
// sessions, model verification, the inference watcher and the inference environment, between
// "runtime shutdown begin" and "runtime shutdown complete".
void ShutdownRuntimeOwnership();

// After a hardware-setting change: clears the recorded failure of an unloaded state, or drops a
// loaded state whose placement the new configuration would improve.
void ResetRuntimeLoadStateForUserChange(const std::string& key,
                                        const inference::ProviderConfiguration& configuration);

}  // namespace quorbelix::native::runtime
