#pragma once
// The render-plan records: a validated snapshot of every canonical control at one time, the
// host's capabilities, the frames a plan needs from other times, the samples that supply them,
// and the plan that binds them together with digests that tell whether an execution still
// matches the plan.
//
// Validation: every record that can be invalid is made only by its `Create`, which checks every
// rule and returns an empty result (or an error value naming the offending entry) instead of
// throwing; its constructor is private, so a record in hand has passed its checks. The small
// parts they are made of (`ParameterInput`, `TemporalRequirement`, `FrameSample`, ...) are plain
// structs.
//
// Text rules: "identifier text" is 1 to N bytes, each an ASCII letter or digit or one of "-",
// ".", ":" and "_"; "plain text" is 1 to N bytes without a zero byte, line feed or carriage
// return (N per field, below).
//
// Digests are 64-bit FNV-1a folds in which integers enter as little-endian bytes and texts as
// their length (8 bytes) followed by their bytes. They are compared for equality only.
//
// Threading: plain value data, safe to copy between threads. A FrameSample's pixel pointer is
// borrowed; the records never read or own the pixels.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "renderer/exchange/native_records.h"

namespace quorbelix::native {

// A time as value / scale. The records carry and hash both words; they never divide.
struct FrameTime {
  std::uint64_t value = 0;
  std::uint64_t scale = 0;
  friend bool operator==(const FrameTime&, const FrameTime&) = default;
};

// ---- parameter snapshot ----

struct ParameterInput {
  std::string_view name;
  double value = 0.0;
};

struct CanonicalParameterValue {
  std::string name;
  double value = 0.0;
  friend bool operator==(const CanonicalParameterValue&, const CanonicalParameterValue&) = default;
};

enum class ParameterSnapshotErrorCode : std::uint8_t {
  kSchemaVersion = 1,  // a schema version other than 1
  kUnknownName = 2,    // an input names no canonical control
  kDuplicateName = 3,  // a control given twice
  kMissingName = 4,    // a control not given (the first in schema order)
  kNotFinite = 5,      // a NaN or infinite value
  kNotIntegral = 6,    // a fractional value for a choice, integer or boolean control
};

struct ParameterSnapshotError {
  ParameterSnapshotErrorCode code = ParameterSnapshotErrorCode::kSchemaVersion;
  std::string name;  // the offending control's name; empty for a wrong schema version
  friend bool operator==(const ParameterSnapshotError&, const ParameterSnapshotError&) = default;
};

class ParameterSnapshot;
using ParameterSnapshotResult = std::variant<ParameterSnapshot, ParameterSnapshotError>;

// Every one of the 79 canonical controls at one frame time, in canonical schema order, with a
// fingerprint of the time, the first two identities and the values.
class ParameterSnapshot {
 public:
  static constexpr std::uint32_t kSchemaVersion = 1;
  static constexpr std::uint64_t kFingerprintSeed = 0x2624249AB583FF45ULL;

  // Checks the schema version, then each input in order (unknown name, name given twice, value
  // not finite, fractional value for a control that is not a double) and then that every control
  // was given. A valid value is clamped into the control's hard range and a negative zero
  // becomes zero. The third identity is carried but not part of the fingerprint.
  static ParameterSnapshotResult Create(std::uint32_t schema_version, FrameTime frame_time,
                                        std::uint64_t instance_identity, std::uint64_t source_identity,
                                        std::uint64_t request_identity,
                                        std::span<const ParameterInput> inputs);
  // The same with a request identity of 0.
  static ParameterSnapshotResult Create(std::uint32_t schema_version, FrameTime frame_time,
                                        std::uint64_t instance_identity, std::uint64_t source_identity,
                                        std::span<const ParameterInput> inputs);

  // The stored value of the named control, or none for a name that is not canonical.
  std::optional<double> Find(std::string_view name) const;

  std::uint32_t schema_version() const { return kSchemaVersion; }
  FrameTime frame_time() const { return frame_time_; }
  std::uint64_t instance_identity() const { return instance_identity_; }
  std::uint64_t source_identity() const { return source_identity_; }
  std::uint64_t request_identity() const { return request_identity_; }
  const std::vector<CanonicalParameterValue>& values() const { return values_; }
  std::uint64_t fingerprint() const { return fingerprint_; }

 private:
  ParameterSnapshot(FrameTime frame_time, std::uint64_t instance_identity, std::uint64_t source_identity,
                    std::uint64_t request_identity, std::vector<CanonicalParameterValue> values,
                    std::uint64_t fingerprint);

  FrameTime frame_time_;
  std::uint64_t instance_identity_ = 0;
  std::uint64_t source_identity_ = 0;
  std::uint64_t request_identity_ = 0;
  std::vector<CanonicalParameterValue> values_;
  std::uint64_t fingerprint_ = 0;
};

// ---- host capabilities ----

// A 128-bit set of capability bits, as two words.
struct HostCapabilityValues {
  std::uint64_t low_bits = 0;
  std::uint64_t high_bits = 0;
  friend bool operator==(const HostCapabilityValues&, const HostCapabilityValues&) = default;
};

class HostCapabilities {
 public:
  static constexpr std::uint32_t kVersion = 1;
  static constexpr std::size_t kMaxHostNameBytes = 96;
  static constexpr std::size_t kMaxHostVersionBytes = 128;

  // Empty unless the version is 1, the host name is identifier text of at most 96 bytes and the
  // host version plain text of at most 128 bytes.
  static std::optional<HostCapabilities> Create(std::uint32_t version, std::string host_name,
                                                std::string host_version, HostCapabilityValues values);

  std::uint32_t version() const { return kVersion; }
  const std::string& host_name() const { return host_name_; }
  const std::string& host_version() const { return host_version_; }
  HostCapabilityValues values() const { return values_; }

 private:
  HostCapabilities(std::string host_name, std::string host_version, HostCapabilityValues values);

  std::string host_name_;
  std::string host_version_;
  HostCapabilityValues values_;
};

// ---- temporal requirements ----

// Which frame a plan needs: an input of the effect (0 the layer itself) and a frame offset from
// the rendered frame.
struct FrameReference {
  std::int64_t source_index = 0;
  std::int64_t frame_offset = 0;
  friend bool operator==(const FrameReference&, const FrameReference&) = default;
};

struct TemporalRequirement {
  FrameReference reference;
  std::string key;
  // Three flag bytes; the first, when non-zero, makes the frame required. All three enter the
  // digest as given.
  std::array<std::uint8_t, 3> flags{};

  bool required() const { return flags[0] != 0; }
};

class TemporalRequirements {
 public:
  static constexpr std::size_t kMaxRequirements = 16;
  static constexpr std::size_t kMaxKeyBytes = 64;

  // Empty when there are more than 16 requirements, a key is not identifier text of at most 64
  // bytes, or two requirements share both their reference and their key. No requirements at all
  // is a valid set.
  static std::optional<TemporalRequirements> Create(std::vector<TemporalRequirement> requirements);

  const std::vector<TemporalRequirement>& requirements() const { return requirements_; }
  // FNV-1a over the count, then per requirement its reference words and key, each
  // requirement's three flag bytes folded after its key with the multiplier 0x1EFAC7090AEF4A21.
  std::uint64_t digest() const { return digest_; }

 private:
  TemporalRequirements(std::vector<TemporalRequirement> requirements, std::uint64_t digest);

  std::vector<TemporalRequirement> requirements_;
  std::uint64_t digest_ = 0;
};

// ---- frame samples ----

// One supplied frame: the requirement it answers (reference and key), the source identity and
// plan name it was made for, and the borrowed pixels.
struct FrameSample {
  FrameReference reference;
  std::string key;
  std::uint64_t source_identity = 0;
  std::string plan_name;
  const void* pixels = nullptr;
  FrameLayout layout;
};

enum class FrameSampleSetErrorCode : std::uint8_t {
  kInvalidSample = 1,      // no pixels, an invalid layout, or a key or plan name breaking its text rule
  kDuplicateSample = 2,    // a second sample for one requirement
  kUnrequestedSample = 3,  // a sample that answers no requirement
  kMissingRequired = 4,    // a required frame without a sample (the first in requirement order)
};

struct FrameSampleSetError {
  FrameSampleSetErrorCode code = FrameSampleSetErrorCode::kInvalidSample;
  std::string key;
  FrameReference reference;
  friend bool operator==(const FrameSampleSetError&, const FrameSampleSetError&) = default;
};

class FrameSampleSet;
using FrameSampleSetResult = std::variant<FrameSampleSet, FrameSampleSetError>;

class FrameSampleSet {
 public:
  static constexpr std::size_t kMaxPlanNameBytes = 128;

  // Checks the samples in order (errors 1 to 3), then that every required frame has a sample
  // (error 4). The set keeps the requirements' digest.
  static FrameSampleSetResult Create(const TemporalRequirements& requirements,
                                     std::vector<FrameSample> samples);

  const std::vector<FrameSample>& samples() const { return samples_; }
  std::uint64_t requirements_digest() const { return requirements_digest_; }

 private:
  FrameSampleSet(std::vector<FrameSample> samples, std::uint64_t requirements_digest);

  std::vector<FrameSample> samples_;
  std::uint64_t requirements_digest_ = 0;
};

// ---- render plan ----

// What a plan renders: a mode, pass `pass_index` of `pass_count` (1 ≤ index ≤ count) and a byte
// of flags.
struct RenderIntent {
  std::uint32_t mode = 0;
  std::uint32_t pass_index = 1;
  std::uint32_t pass_count = 1;
  std::uint8_t flags = 0;
  friend bool operator==(const RenderIntent&, const RenderIntent&) = default;
};

enum class PlanMatch : std::uint8_t {
  kMatch = 0,
  kSnapshotFingerprint = 1,  // the snapshot's fingerprint differs from the plan's
  kSourceIdentity = 2,       // the snapshot's source identity differs from the plan's
  kRequirementsDigest = 3,   // the sample set answers other requirements
  kSampleProvenance = 4,     // a sample was made for another source or another plan
};

class RenderPlan {
 public:
  static constexpr std::size_t kMaxPlanNameBytes = 128;

  // Empty unless the plan name is identifier text of at most 128 bytes and 1 ≤ pass index ≤
  // pass count. The salt is mixed into the plan digest first (plans of different policies never
  // share a digest) and not kept.
  static std::optional<RenderPlan> Create(const ParameterSnapshot& snapshot, std::uint64_t salt,
                                          std::string plan_name, RenderIntent intent, HostCapabilities host,
                                          TemporalRequirements requirements);

  // Whether an execution with this snapshot and these samples is the one planned: the first
  // difference found, checked in this order: source identity, snapshot fingerprint (same source,
  // other time, identity or controls), requirements digest, then each sample in order.
  // Called by tests only; no product code calls it.
  PlanMatch MatchesExecution(const ParameterSnapshot& snapshot, const FrameSampleSet& samples) const;

  // FNV-1a over the salt, the snapshot's fingerprint and source identity, the plan name, the
  // intent, the host capabilities and the requirements' digest.
  std::uint64_t digest() const { return digest_; }
  std::uint64_t snapshot_fingerprint() const { return snapshot_fingerprint_; }
  std::uint64_t source_identity() const { return source_identity_; }
  const std::string& plan_name() const { return plan_name_; }
  RenderIntent intent() const { return intent_; }
  const HostCapabilities& host() const { return host_; }
  const TemporalRequirements& requirements() const { return requirements_; }

 private:
  RenderPlan(std::uint64_t digest, std::uint64_t snapshot_fingerprint, std::uint64_t source_identity,
             std::string plan_name, RenderIntent intent, HostCapabilities host,
             TemporalRequirements requirements);

  std::uint64_t digest_ = 0;
  std::uint64_t snapshot_fingerprint_ = 0;
  std::uint64_t source_identity_ = 0;
  std::string plan_name_;
  RenderIntent intent_;
  HostCapabilities host_;
  TemporalRequirements requirements_;
};

}  // namespace quorbelix::native
