#pragma once
// The learnt evidence of the adaptive preview as plain values: the enumerations the whole
// adaptive preview shares, the identity of a learnt profile, the profile record with its rolling
// window of passive samples and counters, the database of at most 32 records, the recording of
// one passive sample, and the statistics of a record.
//
// Everything here is a pure operation on values the caller owns; nothing locks and nothing
// throws except on allocation failure. Validation and recording never update partially: an
// invalid identity or sample leaves the database untouched. Every stored counter stays at or
// below 2^53 - 1, so the database file holds each of them exactly as a double.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "inference/fingerprint/preview_tier.h"

namespace quorbelix::inference {

inline constexpr std::uint64_t kAdaptiveCounterLimit = (std::uint64_t{1} << 53) - 1;
inline constexpr std::size_t kPreviewProfileWindow = 32;
inline constexpr std::size_t kPreviewProfileLimit = 32;

enum class MovingTierAvailabilityReason : std::int32_t {
  kAvailable = 0,
  kNoAdmittedMovingDescriptor = 1,
  kNoQualifiedMovingTier = 2,
};

enum class ProfileConfidence : std::int32_t {
  kUnprofiled = 0,
  kProvisional = 1,
  kStable = 2,
  kMature = 3,
};

enum class VisibleResolutionClass : std::int32_t {
  kUpTo2_5Mp = 0,
  kUpTo5Mp = 1,
  kUpTo9Mp = 2,
  kOver9Mp = 3,
};

enum class VisibleTransferClass : std::int32_t {
  kIdentity = 0,
  kNonlinear = 1,
};

enum class VisibleTemporalClass : std::int32_t {
  kOff = 0,
  kEnabled = 1,
};

// Values outside 0..2 arrive from callers as they are and count as invalid where a rule says so.
enum class RuntimePressureSignal : std::int32_t {
  kNone = 0,
  kMemoryPressure = 1,
  kOutOfMemory = 2,
};

enum class SampleDisposition : std::int32_t {
  kAccepted = 0,
  kCacheHit = 1,
  kColdStart = 2,
  kPressureEvent = 3,
  kIncomplete = 4,
  kInvalid = 5,
};

// "available", "no-admitted-moving-descriptor", "no-qualified-moving-tier"; else "unknown".
const char* ToString(MovingTierAvailabilityReason reason);
// "unprofiled", "provisional", "stable", "mature"; else "invalid".
const char* ToString(ProfileConfidence confidence);
// "up-to-2.5mp", "up-to-5mp", "up-to-9mp", "over-9mp"; else "invalid".
const char* ToString(VisibleResolutionClass resolution);
// "identity", "nonlinear"; else "invalid".
const char* ToString(VisibleTransferClass transfer);
// "off", "enabled"; else "invalid".
const char* ToString(VisibleTemporalClass temporal);

// The key of one learnt profile. The member names are also the keys of the database file.
struct PreviewProfileIdentity {
  std::string policy_version;
  std::string plugin_build_identity;
  std::string platform;
  std::string cpu_identity;
  std::string system_memory_class;
  std::string operating_context_identity;
  std::string provider;
  std::string provider_artifact_sha256;       // empty or 64 hexadecimal digits
  std::string provider_configuration_sha256;  // empty or 64 hexadecimal digits
  std::int32_t device_id = 0;                 // not negative
  std::string device_identity;
  std::string driver_identity;  // may be empty
  std::string device_memory_class;
  std::string runtime_identity;
  std::string model_identity;
  std::string decoder_descriptor;
  std::string precision;
  std::string input_dimensions;
  std::string preprocessing_identity;
  PreviewTier tier = PreviewTier::kEconomy;

  bool operator==(const PreviewProfileIdentity&) const = default;
};

// One accepted sample of a rolling window.
struct ComparablePreviewSample {
  double neural_latency_ms = 0.0;  // finite, not negative
  double headroom = -1.0;          // exactly -1 for unknown, else 0 to 1

  bool operator==(const ComparablePreviewSample&) const = default;
};

struct PreviewProfileRecord {
  PreviewProfileIdentity identity;
  std::vector<ComparablePreviewSample> samples;  // oldest first, at most 32
  std::uint64_t cache_hits = 0;
  std::uint64_t cold_starts = 0;
  std::uint64_t incomplete = 0;
  std::uint64_t memory_pressure = 0;
  std::uint64_t out_of_memory = 0;
  // Accepted samples ever; never below the window length.
  std::uint64_t accepted_sample_count = 0;
  // A full-tier profile may not be promoted before accepted_sample_count reaches it.
  std::uint64_t promotion_not_before_accepted_sample_count = 0;
  std::uint64_t use_sequence = 0;  // recency stamp, unique, at least 1 once stamped

  bool operator==(const PreviewProfileRecord&) const = default;
};

struct PreviewProfileDatabase {
  std::vector<PreviewProfileRecord> profiles;  // at most 32, identities unique
  std::uint64_t next_use_sequence = 1;         // above every record's use_sequence

  bool operator==(const PreviewProfileDatabase&) const = default;
};

// One measured preview dispatch.
struct PassivePreviewSample {
  double neural_latency_ms = 0.0;
  double headroom = -1.0;
  bool completed = false;
  bool cache_hit = false;
  bool cold_start = false;
  std::array<bool, 3> interruptions{};  // any one set: not representative
  RuntimePressureSignal pressure = RuntimePressureSignal::kNone;
};

struct PreviewSampleStatistics {
  std::uint64_t samples = 0;
  std::uint64_t accepted_samples = 0;
  std::uint64_t promotion_floor = 0;
  ProfileConfidence confidence = ProfileConfidence::kUnprofiled;
  double p50_ms = 0.0;
  double p90_ms = 0.0;
  double p95_ms = 0.0;
  std::uint64_t recent_stalls = 0;
  bool headroom_known = false;
  double minimum_headroom = 0.0;
  std::uint64_t isolated_stalls_removed = 0;

  bool operator==(const PreviewSampleStatistics&) const = default;
};

// The fixed limits of the statistics and of the policy; the defaults are the values the render
// path and the repository always pass.
struct AdaptivePreviewThresholds {
  double promotion_p95_limit_ms = 450.0;
  double promotion_p50_limit_ms = 240.0;
  double p90_limit_ms = 375.0;
  double stall_median_factor = 3.0;
  double stall_floor_ms = 450.0;
  std::uint64_t stall_count = 3;
  std::uint64_t stall_window = 5;
  double visible_projected_limit_ms = 450.0;
  double visible_observed_limit_ms = 450.0;
  double visible_stall_floor_ms = 600.0;
  std::uint64_t visible_stall_count = 3;
  std::uint64_t visible_stall_window = 5;
  std::uint64_t hold_down_generations = 8;
};

// Finite and not below zero (-0 counts as zero).
bool IsValidPreviewLatency(double latency_ms);
// Finite and exactly -1 or within [0, 1].
bool IsValidPreviewHeadroom(double headroom);

// A label safe to store and print: not empty when required, at most 160 bytes, no '/', '\\' or
// "..", no drive prefix (an ASCII letter then ':' at the start), no byte below 0x20 or 0x7F.
bool IsSafeIdentityLabel(std::string_view text, bool required);

// True when the identity is valid. `error` (when given) is cleared first and receives the
// message of the first failing rule: "preview profile tier is invalid", "preview profile
// device index must be non-negative", "unsafe or missing profile identity field: <name>",
// "unsafe profile driver identity", "provider identities must be empty or SHA-256 values".
bool ValidatePreviewProfileIdentity(const PreviewProfileIdentity& identity, std::string* error);

// The disposition the sample would get, changing nothing.
SampleDisposition ClassifyPassivePreviewSample(const PassivePreviewSample& sample);
// Records the sample in the record; never fails. A pressure event on a full-tier record raises
// its promotion floor to eight more than its accepted samples.
SampleDisposition RecordPassivePreviewSample(PreviewProfileRecord& record,
                                             const PassivePreviewSample& sample);
// Finds or creates the identity's record (evicting the least recently stamped one of 32), stamps
// its recency and records the sample. kInvalid with "passive preview sample is invalid" or the
// identity's validation message (in `error`, cleared first) when nothing may change.
SampleDisposition AddPassivePreviewSample(PreviewProfileDatabase& database,
                                          const PreviewProfileIdentity& identity,
                                          const PassivePreviewSample& sample, std::string* error);

const PreviewProfileRecord* FindPreviewProfile(const PreviewProfileDatabase& database,
                                               const PreviewProfileIdentity& identity);
PreviewProfileRecord* FindPreviewProfile(PreviewProfileDatabase& database,
                                         const PreviewProfileIdentity& identity);

// Nearest-rank percentile at fraction q of the values (sorted in place); 0 for no values.
double NearestRankPercentile(std::span<double> values, double q);

// Drops isolated stalls from the last 32 values: a value above max(floor, factor x median) is
// kept only when some window of stall_window consecutive values holding it holds stall_count or
// more such values. Up to two values pass unchanged. Kept values keep their order in `kept`;
// returns their count.
std::size_t RetainWithoutIsolatedStalls(std::span<const double> values, double floor,
                                        const AdaptivePreviewThresholds& thresholds,
                                        std::array<double, kPreviewProfileWindow>& kept);

PreviewSampleStatistics ComputePreviewSampleStatistics(const PreviewProfileRecord& record,
                                                       const AdaptivePreviewThresholds& thresholds);
// The same from a window and the record's two counts.
PreviewSampleStatistics ComputePreviewSampleStatistics(std::span<const ComparablePreviewSample> samples,
                                                       std::uint64_t accepted_sample_count,
                                                       std::uint64_t promotion_floor,
                                                       const AdaptivePreviewThresholds& thresholds);

// count + 8, saturated at 2^53 - 1.
std::uint64_t NextAdaptiveStableEvidenceFloor(std::uint64_t count);

}  // namespace quorbelix::inference
