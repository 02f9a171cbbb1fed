/*
 * Maps a route to one shared NativeState, so that callers with an equal configuration, model root
 * and override list work on the same object. State() hashes the route into a key, finds or creates
 * the entry, stamps it as the newest and then evicts idle entries, all under the state-pointer
 * mutex and then the registry mutex. RuntimeRegistrySize takes the two locks in that same order.
 * States are created here unloaded. The replaceable steady clock has its own mutex and flag,
 * independent of the registry.
 */
#include "model_set/native_state.h"

#include <limits>
#include <utility>

#include "core/platform.h"
#include "inference/fingerprint/sha256_hex.h"
#include "model_set/native_state_internal.h"
#include "model_set/native_state_testing.h"
#include "platform/never_destroyed.h"

namespace quorbelix::native::runtime {
namespace {

std::mutex& ClockMutex() {
  static auto* mutex = NeverDestroyed(new std::mutex);
  return *mutex;
}

std::function<SteadyTime()>& ClockOverride() {
  static auto* clock = NeverDestroyed(new std::function<SteadyTime()>);
  return *clock;
}

// Lets RuntimeSteadyNow skip ClockMutex while no replacement clock is set.
std::atomic<bool>& ClockOverridden() {
  static std::atomic<bool> overridden{false};
  return overridden;
}

}  // namespace

void RuntimeLoadFailureRecord::Clear() { *this = RuntimeLoadFailureRecord{}; }

NativeState::NativeState(inference::ProviderConfiguration configuration_in,
                         std::filesystem::path model_root_in,
                         std::vector<inference::ValidationModelOverride> overrides_in)
    : identity(AllocateNativeStateIdentity()) {
  fields_.configuration = std::move(configuration_in);
  fields_.model_root = std::move(model_root_in);
  fields_.overrides = std::move(overrides_in);
  fields_.selection =
      inference::CpuProviderSelection(inference::InferenceBackendRequest::kCpu, std::string());
  // The initial selection is a plain CPU one, without the fallback option of a CPU fallback.
  fields_.selection.options.clear();
}

NativeState::LoadLock NativeState::Lock() { return LoadLock(std::unique_lock(load_mutex_), *this); }

NativeState::LoadLock NativeState::TryLock() {
  // The accessor is returned even when the mutex was busy, with its field pointer set but no lock
  // behind it.
  return LoadLock(std::unique_lock(load_mutex_, std::try_to_lock), *this);
}

std::uint64_t AllocateNativeStateIdentity() {
  static std::atomic<std::uint64_t> counter{1};
  std::uint64_t identity = counter.fetch_add(1, std::memory_order_relaxed);
  // After 2^64 - 1 the unsigned counter wraps to 0; that draw is discarded and the next one gives
  // 1.
  if (identity == 0) identity = counter.fetch_add(1, std::memory_order_relaxed);
  return identity;
}

std::string RuntimeStateKey(const inference::ProviderConfiguration& configuration,
                            const std::filesystem::path& model_root,
                            const std::vector<inference::ValidationModelOverride>& overrides) {
  std::string text = inference::ProviderConfigurationInstanceKey(configuration);
  text += "|";
  // Normalised by text alone, without touching the disk: "a/./b" and "a/b" give one key, while a
  // link and its target give two.
  text += model_root.lexically_normal().string();
  // Order counts: the same overrides listed differently make another key and so another state.
  for (const auto& entry : overrides) {
    text += "|" + entry.name + "|" + entry.path.lexically_normal().string() + "|" + entry.expected_sha256;
  }
  return inference::Sha256Hex(text);
}

std::shared_ptr<NativeState> State(const inference::ProviderConfiguration& configuration,
                                   const std::filesystem::path& model_root,
                                   const std::vector<inference::ValidationModelOverride>& overrides) {
  const std::string key = RuntimeStateKey(configuration, model_root, overrides);
  std::lock_guard pointer_lock(internal::StatePointerMutex());
  internal::RuntimeRegistry& registry = internal::EnsureRegistry();
  std::lock_guard registry_lock(registry.mutex);
  auto& entry = registry.entries[key];
  if (!entry.state) entry.state = std::make_shared<NativeState>(configuration, model_root, overrides);
  entry.stamp = ++registry.stamp_counter;
  // This copy raises the use count above one before eviction runs, so the state being returned
  // counts as held.
  std::shared_ptr<NativeState> state = entry.state;
  internal::EvictIdleRuntimeStates(registry, key);
  return state;
}

Status ConfigureLocalValidationModels(inference::ProviderConfiguration&, std::filesystem::path& model_root,
                                      std::vector<inference::ValidationModelOverride>& overrides) {
  model_root = InstalledModelDirectory();
  overrides.clear();
  return Status::Ok();
}

SteadyTime RuntimeSteadyNow() {
  if (ClockOverridden().load(std::memory_order_acquire)) {
    std::lock_guard lock(ClockMutex());
    // Checked again under the mutex, because the clock may have been removed since the flag was
    // read. The replacement runs with ClockMutex held, so it must not call RuntimeSteadyNow or the
    // setter.
    if (ClockOverride()) return ClockOverride()();
  }
  return std::chrono::steady_clock::now();
}

void SetRuntimeSteadyClockForTesting(std::function<SteadyTime()> clock) {
  std::lock_guard lock(ClockMutex());
  // The flag has to be taken from the function before the move below leaves it unspecified.
  ClockOverridden().store(static_cast<bool>(clock), std::memory_order_release);
  ClockOverride() = std::move(clock);
}

std::size_t RuntimeRegistrySize() {
  std::lock_guard pointer_lock(internal::StatePointerMutex());
  auto& registry = internal::RegistryPointer();
  if (!registry) return 0;
  std::lock_guard registry_lock(registry->mutex);
  return registry->entries.size();
}

namespace internal {

std::mutex& StatePointerMutex() {
  static auto* mutex = NeverDestroyed(new std::mutex);  // used while the process tears down
  return *mutex;
}

std::unique_ptr<RuntimeRegistry>& RegistryPointer() {
  static auto* pointer = NeverDestroyed(new std::unique_ptr<RuntimeRegistry>);
  return *pointer;
}

RuntimeRegistry& EnsureRegistry() {
  auto& registry = RegistryPointer();
  if (!registry) registry = std::make_unique<RuntimeRegistry>();
  return *registry;
}

void EvictIdleRuntimeStates(RuntimeRegistry& registry, const std::string& key_just_used) {
  while (registry.entries.size() > 3) {
    auto oldest = registry.entries.end();
    for (auto it = registry.entries.begin(); it != registry.entries.end(); ++it) {
      // A use count of one means only the registry holds the state. With four entries stamped 1 to
      // 4, where 1 is held by a render and 4 was just used, 2 is erased and the loop ends at
      // three.
      if (it->first == key_just_used || !it->second.state || it->second.state.use_count() != 1) continue;
      if (oldest == registry.entries.end() || it->second.stamp < oldest->second.stamp) oldest = it;
    }
    // Nothing can be evicted, so the registry stays above three until a later State() call finds
    // an idle entry.
    if (oldest == registry.entries.end()) return;
    registry.entries.erase(oldest);
  }
}

}  // namespace internal
}  // namespace quorbelix::native::runtime
