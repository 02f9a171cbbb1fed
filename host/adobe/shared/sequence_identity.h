#pragma once
// Which host sequences are alive and which instance each belongs to, and the After Effects
// instance identities behind the engine ids.
//
// A sequence key is the host's effect reference taken as an unsigned 64-bit number (0 = unknown);
// it names one host sequence. An engine id names one applied instance across the sequences that
// share it: Premiere Pro's filter instance id, or in After Effects an id handed out from 2^40
// upwards for each distinct instance UUID, so that the two kinds never meet.
//
// Both process-wide records are guarded by the module's liveness mutex (Module().liveness_mutex),
// which is taken alone; the classes themselves hold no lock.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "host/adobe/shared/project_state.h"

namespace quorbelix::adobe {

class SequenceLiveness {
 public:
  // Records the key as set up, carrying the id. Key 0, or a counter at its largest value, makes
  // the record uncertain instead.
  void Observe(std::uint64_t key, std::optional<std::int64_t> engine_id);
  // Takes the key out; an unknown key (0 or not live) makes the record uncertain.
  void Remove(std::uint64_t key);
  // Distinct engine ids among the live sequences that carry one.
  std::size_t AppliedCount() const;
  // Empties both maps, the counter and the uncertain flag (global setup and setdown).
  void Clear();

  const std::map<std::uint64_t, std::optional<std::int64_t>>& live() const { return live_; }
  // The counter value of the key's latest observation.
  std::optional<std::uint64_t> SeenStamp(std::uint64_t key) const;
  bool uncertain() const { return uncertain_; }

 private:
  std::map<std::uint64_t, std::optional<std::int64_t>> live_;
  std::map<std::uint64_t, std::uint64_t> seen_;
  std::uint64_t observations_ = 0;
  bool uncertain_ = false;
};

// The process's liveness record; hold Module().liveness_mutex while using it.
SequenceLiveness& Liveness();

// Writes "adobe sequence <label>: instances=… ids=… owners=… uncertain=…"; the label is "setup",
// "resetup" or "setdown". Takes the liveness mutex itself.
void LogSequenceLifecycle(const char* label);

namespace ae {

// The first engine id handed out in After Effects.
inline constexpr std::int64_t kFirstAfterEffectsEngineId = std::int64_t{1} << 40;

class InstanceUuidRegistry {
 public:
  // Binds the key to the UUID. A UUID already bound to another key, where neither binding is
  // render-only, is a conflict (a duplicated layer): nothing is stored and the answer is true.
  // Key 0 stores nothing.
  bool Observe(const InstanceUuid& uuid, std::uint64_t key, bool render_only);
  void Release(std::uint64_t key);
  // The UUID's engine id, handed out on first sight from 2^40 upwards; stable for the process.
  std::int64_t EngineId(const InstanceUuid& uuid);
  // Called by tests only; no product code calls it.
  std::optional<InstanceUuid> UuidOf(std::uint64_t key) const;
  // Forgets the key bindings only: engine ids survive, so an instance keeps its id.
  void Clear();

 private:
  std::map<std::uint64_t, std::pair<InstanceUuid, bool>> keys_;
  std::map<InstanceUuid, std::int64_t> ids_;
  std::int64_t next_engine_id_ = kFirstAfterEffectsEngineId;
};

// The process's identity registry; hold Module().liveness_mutex while using it.
InstanceUuidRegistry& InstanceUuids();

// A random version 4 UUID, never all zero.
InstanceUuid MintInstanceUuid();
// Whether the UUID was ever minted (any byte non-zero).
bool IsMintedUuid(const InstanceUuid& uuid);
// Two lowercase hexadecimal digits per byte.
std::string ToHex(std::span<const std::uint8_t> bytes);
// The first four bytes in hexadecimal, for log lines.
std::string ShortHex(const InstanceUuid& uuid);

}  // namespace ae
}  // namespace quorbelix::adobe
