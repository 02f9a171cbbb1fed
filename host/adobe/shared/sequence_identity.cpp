/*
 * Records live host sequences by key, binds After Effects instance UUIDs to keys and engine ids,
 * and mints new UUIDs. Setups and removals are expected to pair up by key; one that does not fit
 * marks the liveness record uncertain until it is cleared. The two process-wide records are
 * created on first use and rely on the caller's lock, except that the lifecycle log takes the lock
 * itself.
 */
#include "host/adobe/shared/sequence_identity.h"

#include <cstdio>
#include <limits>
#include <mutex>
#include <random>
#include <set>

#include "core/diagnostic_log.h"
#include "host/adobe/shared/module_state.h"
#include "platform/never_destroyed.h"

namespace quorbelix::adobe {

void SequenceLiveness::Observe(std::uint64_t key, std::optional<std::int64_t> engine_id) {
  // Refusing at the largest value keeps the counter from wrapping, so a later stamp is always
  // larger than an earlier one until `Clear`. The maps stay unchanged here.
  if (key == 0 || observations_ == std::numeric_limits<std::uint64_t>::max()) {
    uncertain_ = true;
    return;
  }
  live_[key] = engine_id;
  // Observing key 5, then 7, then 5 again leaves stamp 3 on key 5 and 2 on key 7; the first stamp
  // is 1.
  seen_[key] = ++observations_;
}

void SequenceLiveness::Remove(std::uint64_t key) {
  // Removing the same key twice also ends here, since the second erase finds nothing.
  if (key == 0 || live_.erase(key) == 0) uncertain_ = true;
  seen_.erase(key);
}

std::size_t SequenceLiveness::AppliedCount() const {
  // The set merges sequences that share an instance: two keys with id 9 and one without an id
  // count as 1, though three are live.
  std::set<std::int64_t> ids;
  for (const auto& [key, id] : live_) {
    if (id) ids.insert(*id);
  }
  return ids.size();
}

void SequenceLiveness::Clear() {
  live_.clear();
  seen_.clear();
  observations_ = 0;
  uncertain_ = false;
}

std::optional<std::uint64_t> SequenceLiveness::SeenStamp(std::uint64_t key) const {
  const auto found = seen_.find(key);
  if (found == seen_.end()) return std::nullopt;
  return found->second;
}

SequenceLiveness& Liveness() {
  static SequenceLiveness* const liveness = NeverDestroyed(new SequenceLiveness());
  return *liveness;
}

void LogSequenceLifecycle(const char* label) {
  std::size_t ids = 0;
  std::size_t owners = 0;
  bool uncertain = false;
  {
    std::lock_guard lock(Module().liveness_mutex);
    ids = Liveness().AppliedCount();
    owners = Liveness().live().size();
    uncertain = Liveness().uncertain();
  }
  // Read outside the lock, so this number may belong to a slightly different moment than the three
  // above.
  const long long instances = Module().sequence_activity.load(std::memory_order_relaxed);
  char line[160];
  const int written =
      std::snprintf(line, sizeof(line), "adobe sequence %s: instances=%lld ids=%zu owners=%zu uncertain=%s",
                    label, instances, ids, owners, uncertain ? "true" : "false");
  // A label too long for the buffer is cut at 159 characters and still logged; only a formatting
  // error drops the line.
  if (written >= 0) WriteDiagnosticLogLine(line);
}

namespace ae {

bool InstanceUuidRegistry::Observe(const InstanceUuid& uuid, std::uint64_t key, bool render_only) {
  if (key == 0) return false;
  if (!render_only) {
    for (const auto& [other_key, binding] : keys_) {
      // The key's own binding is skipped, so setting up the same sequence again is no conflict. On
      // a conflict, a binding the key already had stays in place.
      if (other_key != key && !binding.second && binding.first == uuid) return true;
    }
  }
  keys_[key] = {uuid, render_only};
  return false;
}

void InstanceUuidRegistry::Release(std::uint64_t key) { keys_.erase(key); }

std::int64_t InstanceUuidRegistry::EngineId(const InstanceUuid& uuid) {
  // The counter moves only when the UUID is new: the first gets 1099511627776, the second
  // 1099511627777, and a repeat gets its old id.
  const auto [entry, inserted] = ids_.try_emplace(uuid, next_engine_id_);
  if (inserted) ++next_engine_id_;
  return entry->second;
}

std::optional<InstanceUuid> InstanceUuidRegistry::UuidOf(std::uint64_t key) const {
  const auto found = keys_.find(key);
  if (found == keys_.end()) return std::nullopt;
  return found->second.first;
}

void InstanceUuidRegistry::Clear() { keys_.clear(); }

InstanceUuidRegistry& InstanceUuids() {
  static InstanceUuidRegistry* const registry = NeverDestroyed(new InstanceUuidRegistry());
  return *registry;
}

InstanceUuid MintInstanceUuid() {
  std::random_device device("/dev/urandom");
  InstanceUuid uuid{};
  do {
    for (std::size_t word = 0; word < 4; ++word) {
      const std::uint32_t draw = device();
      // Stores the draw low byte first: 0x11223344 becomes 44 33 22 11.
      for (std::size_t byte = 0; byte < 4; ++byte)
        uuid[word * 4 + byte] = static_cast<std::uint8_t>(draw >> (8 * byte));
    }
    // The high four bits become the version, 4, so 0xAB turns into 0x4B.
    uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0F) | 0x40);
    // The top two bits become the variant, binary 10, so 0xFF turns into 0xBF.
    uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3F) | 0x80);
  } while (!IsMintedUuid(uuid));
  return uuid;
}

bool IsMintedUuid(const InstanceUuid& uuid) {
  for (const std::uint8_t byte : uuid) {
    if (byte != 0) return true;
  }
  return false;
}

std::string ToHex(std::span<const std::uint8_t> bytes) { return ProjectHex(bytes); }

std::string ShortHex(const InstanceUuid& uuid) { return ToHex(std::span(uuid).first(4)); }

}  // namespace ae
}  // namespace quorbelix::adobe
