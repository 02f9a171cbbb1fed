#pragma once
// The runtime registry's private parts, shared by the files of the model-set owner (loading,
// publication, shut-down, pressure release, quarantine, trim). Not part of the interface.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "model_set/native_state.h"

namespace quorbelix::native::runtime::internal {

struct RuntimeRegistry {
  struct Entry {
    std::shared_ptr<NativeState> state;  // may be empty
    std::uint64_t stamp = 0;
  };
  std::mutex mutex;
  std::map<std::string, Entry> entries;
  std::uint64_t stamp_counter = 0;
};

// Guards the existence of the registry. Created on first use, never destroyed.
std::mutex& StatePointerMutex();
// The registry, or null; read and replaced only under StatePointerMutex.
std::unique_ptr<RuntimeRegistry>& RegistryPointer();
// The registry, created when absent; the caller holds StatePointerMutex.
RuntimeRegistry& EnsureRegistry();

// Erases idle entries, oldest stamp first, until at most three remain; never `key_just_used`,
// never a state someone else holds. The caller holds both registry locks.
void EvictIdleRuntimeStates(RuntimeRegistry& registry, const std::string& key_just_used);

}  // namespace quorbelix::native::runtime::internal
