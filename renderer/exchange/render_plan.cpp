/*
 * Builds the checked, immutable values that describe one render and decides whether a plan still
 * fits the data it is run with. Each Create function validates its input and returns either the
 * finished object or a refusal, so an object that exists has passed its checks. Hashes link the
 * stages: a snapshot's fingerprint and the requirements' digest are folded into the plan's digest,
 * and a sample set keeps the digest of the requirements it was built against. MatchesExecution
 * later compares those stored values with the snapshot and samples at hand. The order of the fold
 * calls is part of each hash, so reordering them changes the results.
 */
#include "renderer/exchange/render_plan.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

#include "renderer/exchange/render_plan_internal.h"

namespace quorbelix::native {
namespace {

using plan_internal::Fnv1aFold;
using plan_internal::IsIdentifierText;
using plan_internal::IsPlainText;

constexpr std::uint64_t kRequirementFlagMultiplier = 0x1EFAC7090AEF4A21ULL;

// Reference and key together identify a requirement. Flags are left out, so two entries that
// differ only in flags count as duplicates, and a sample needs no flags to find its requirement.
bool SameRequirement(const FrameReference& reference, std::string_view key,
                     const TemporalRequirement& requirement) {
  return reference == requirement.reference && key == requirement.key;
}

}  // namespace

// ---- parameter snapshot ----

ParameterSnapshot::ParameterSnapshot(FrameTime frame_time, std::uint64_t instance_identity,
                                     std::uint64_t source_identity, std::uint64_t request_identity,
                                     std::vector<CanonicalParameterValue> values, std::uint64_t fingerprint)
    : frame_time_(frame_time),
      instance_identity_(instance_identity),
      source_identity_(source_identity),
      request_identity_(request_identity),
      values_(std::move(values)),
      fingerprint_(fingerprint) {}

ParameterSnapshotResult ParameterSnapshot::Create(std::uint32_t schema_version, FrameTime frame_time,
                                                  std::uint64_t instance_identity,
                                                  std::uint64_t source_identity,
                                                  std::uint64_t request_identity,
                                                  std::span<const ParameterInput> inputs) {
  using Code = ParameterSnapshotErrorCode;
  if (schema_version != kSchemaVersion) return ParameterSnapshotError{Code::kSchemaVersion, {}};

  const auto schema = CanonicalParameterSchema();
  // Slots follow schema order, whatever order the inputs come in. An empty optional marks a name
  // not given, which a plain 0.0 could not be told apart from.
  std::array<std::optional<double>, kCanonicalParameterCount> given{};
  for (const ParameterInput& input : inputs) {
    const auto entry =
        std::find_if(schema.begin(), schema.end(), [&](const auto& e) { return e.name == input.name; });
    if (entry == schema.end()) return ParameterSnapshotError{Code::kUnknownName, std::string(input.name)};
    std::optional<double>& slot = given[static_cast<std::size_t>(entry - schema.begin())];
    if (slot) return ParameterSnapshotError{Code::kDuplicateName, std::string(input.name)};
    if (!std::isfinite(input.value)) return ParameterSnapshotError{Code::kNotFinite, std::string(input.name)};
    // This test comes before the clamp, so a fractional value for a non-double parameter is
    // refused even when it lies out of range: with a maximum of 100, 150.5 is an error while 150
    // becomes 100.
    if (entry->kind != CanonicalParameterKind::kDouble && std::trunc(input.value) != input.value)
      return ParameterSnapshotError{Code::kNotIntegral, std::string(input.name)};
    // Adding 0.0 turns a negative zero (including one the clamp returns) into zero.
    slot = std::clamp(input.value, entry->hard_minimum, entry->hard_maximum) + 0.0;
  }

  std::vector<CanonicalParameterValue> values;
  values.reserve(kCanonicalParameterCount);
  // The request identity is not folded in, so two requests with the same time, instance, source
  // and values share a fingerprint.
  Fnv1aFold fold(kFingerprintSeed);
  fold.Word(frame_time.value);
  fold.Word(frame_time.scale);
  fold.Word(instance_identity);
  fold.Word(source_identity);
  for (std::size_t i = 0; i < schema.size(); ++i) {
    // Checked in schema order, so with several names missing the error carries the first one in
    // the schema.
    if (!given[i]) return ParameterSnapshotError{Code::kMissingName, std::string(schema[i].name)};
    fold.Text(schema[i].name);
    // The exact bits of the clamped value are hashed. With a maximum of 100, inputs 100 and 150
    // give the same fingerprint; a negative zero left in place would give a different one from
    // zero.
    fold.Word(std::bit_cast<std::uint64_t>(*given[i]));
    values.push_back(CanonicalParameterValue{std::string(schema[i].name), *given[i]});
  }
  return ParameterSnapshot(frame_time, instance_identity, source_identity, request_identity,
                           std::move(values), fold.value());
}

ParameterSnapshotResult ParameterSnapshot::Create(std::uint32_t schema_version, FrameTime frame_time,
                                                  std::uint64_t instance_identity,
                                                  std::uint64_t source_identity,
                                                  std::span<const ParameterInput> inputs) {
  // The request identity is recorded as 0, which leaves the fingerprint equal to that of the
  // longer form with the same other arguments.
  return Create(schema_version, frame_time, instance_identity, source_identity, 0, inputs);
}

// Create stores a value for each schema name, so an empty result means that the name is not in the
// schema.
std::optional<double> ParameterSnapshot::Find(std::string_view name) const {
  for (const CanonicalParameterValue& entry : values_)
    if (entry.name == name) return entry.value;
  return std::nullopt;
}

// ---- host capabilities ----

HostCapabilities::HostCapabilities(std::string host_name, std::string host_version,
                                   HostCapabilityValues values)
    : host_name_(std::move(host_name)), host_version_(std::move(host_version)), values_(values) {}

std::optional<HostCapabilities> HostCapabilities::Create(std::uint32_t version, std::string host_name,
                                                         std::string host_version,
                                                         HostCapabilityValues values) {
  // The three refusals share one empty result, so the caller cannot tell which argument was at
  // fault.
  if (version != kVersion || !IsIdentifierText(host_name, kMaxHostNameBytes) ||
      !IsPlainText(host_version, kMaxHostVersionBytes))
    return std::nullopt;
  return HostCapabilities(std::move(host_name), std::move(host_version), values);
}

// ---- temporal requirements ----

TemporalRequirements::TemporalRequirements(std::vector<TemporalRequirement> requirements,
                                           std::uint64_t digest)
    : requirements_(std::move(requirements)), digest_(digest) {}

std::optional<TemporalRequirements> TemporalRequirements::Create(
    std::vector<TemporalRequirement> requirements) {
  // The limit is tested first, which also bounds the pairwise duplicate search below.
  if (requirements.size() > kMaxRequirements) return std::nullopt;
  Fnv1aFold fold;
  fold.Word(requirements.size());
  for (auto it = requirements.begin(); it != requirements.end(); ++it) {
    if (!IsIdentifierText(it->key, kMaxKeyBytes)) return std::nullopt;
    // Compares the entry with those before it only, so each pair is looked at once: for the third
    // entry, the first and second.
    if (std::any_of(requirements.begin(), it,
                    [&](const auto& earlier) { return SameRequirement(it->reference, it->key, earlier); }))
      return std::nullopt;
    // The casts wrap modulo 2^64, so a negative number still folds to one definite word: -1
    // becomes 2^64 - 1.
    fold.Word(static_cast<std::uint64_t>(it->reference.source_index));
    fold.Word(static_cast<std::uint64_t>(it->reference.frame_offset));
    fold.Text(it->key);
    // Flags do not count towards identity but do count towards the digest, so changing one flag
    // makes earlier sample sets and plans stop matching.
    for (const std::uint8_t flag : it->flags) fold.Mix(flag, kRequirementFlagMultiplier);
  }
  return TemporalRequirements(std::move(requirements), fold.value());
}

// ---- frame samples ----

FrameSampleSet::FrameSampleSet(std::vector<FrameSample> samples, std::uint64_t requirements_digest)
    : samples_(std::move(samples)), requirements_digest_(requirements_digest) {}

FrameSampleSetResult FrameSampleSet::Create(const TemporalRequirements& requirements,
                                            std::vector<FrameSample> samples) {
  using Code = FrameSampleSetErrorCode;
  const auto& wanted = requirements.requirements();
  // One mark per requirement, by position. With A required and B optional, samples {A} pass, {B}
  // fails with kMissingRequired for A, and {A, A} fails with kDuplicateSample.
  std::vector<bool> answered(wanted.size(), false);
  for (const FrameSample& sample : samples) {
    const auto error = [&](Code code) { return FrameSampleSetError{code, sample.key, sample.reference}; };
    // Only the form of plan_name is checked here. Whether it and the source identity belong to the
    // plan is settled in RenderPlan::MatchesExecution.
    if (sample.pixels == nullptr || !sample.layout.IsValid() ||
        !IsIdentifierText(sample.key, TemporalRequirements::kMaxKeyBytes) ||
        !IsIdentifierText(sample.plan_name, kMaxPlanNameBytes))
      return error(Code::kInvalidSample);
    const auto match =
        std::find_if(wanted.begin(), wanted.end(), [&](const TemporalRequirement& requirement) {
          return SameRequirement(sample.reference, sample.key, requirement);
        });
    if (match == wanted.end()) return error(Code::kUnrequestedSample);
    const auto index = static_cast<std::size_t>(match - wanted.begin());
    if (answered[index]) return error(Code::kDuplicateSample);
    answered[index] = true;
  }
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (wanted[i].required() && !answered[i])
      return FrameSampleSetError{Code::kMissingRequired, wanted[i].key, wanted[i].reference};
  }
  // The stored digest is that of the requirements, not of the pixels, so it shows which list the
  // samples answer and nothing about their content.
  return FrameSampleSet(std::move(samples), requirements.digest());
}

// ---- render plan ----

RenderPlan::RenderPlan(std::uint64_t digest, std::uint64_t snapshot_fingerprint,
                       std::uint64_t source_identity, std::string plan_name, RenderIntent intent,
                       HostCapabilities host, TemporalRequirements requirements)
    : digest_(digest),
      snapshot_fingerprint_(snapshot_fingerprint),
      source_identity_(source_identity),
      plan_name_(std::move(plan_name)),
      intent_(intent),
      host_(std::move(host)),
      requirements_(std::move(requirements)) {}

std::optional<RenderPlan> RenderPlan::Create(const ParameterSnapshot& snapshot, std::uint64_t salt,
                                             std::string plan_name, RenderIntent intent,
                                             HostCapabilities host, TemporalRequirements requirements) {
  if (!IsIdentifierText(plan_name, kMaxPlanNameBytes)) return std::nullopt;
  // Passes count from 1: with a pass_count of 3, indexes 1 to 3 are accepted. A pass_count of 0 is
  // always refused, since no index can be both at least 1 and at most 0.
  if (intent.pass_index < 1 || intent.pass_index > intent.pass_count) return std::nullopt;

  Fnv1aFold fold;
  // The salt goes into the digest but is not kept in the plan, so equal inputs with different
  // salts can be told apart by the digest alone.
  fold.Word(salt);
  fold.Word(snapshot.fingerprint());
  fold.Word(snapshot.source_identity());
  fold.Text(plan_name);
  fold.Word(intent.mode, 4);
  fold.Word(intent.pass_index, 4);
  fold.Word(intent.pass_count, 4);
  fold.Byte(intent.flags);
  fold.Word(host.version(), 4);
  fold.Text(host.host_name());
  fold.Text(host.host_version());
  fold.Word(host.values().low_bits);
  fold.Word(host.values().high_bits);
  // Everything is folded before the return statement moves plan_name, host and requirements away;
  // reading them after that would hash emptied strings.
  fold.Word(requirements.digest());
  return RenderPlan(fold.value(), snapshot.fingerprint(), snapshot.source_identity(), std::move(plan_name),
                    intent, std::move(host), std::move(requirements));
}

PlanMatch RenderPlan::MatchesExecution(const ParameterSnapshot& snapshot,
                                       const FrameSampleSet& samples) const {
  // The fingerprint covers the source identity, so the identity is compared first: otherwise
  // another source would always read as other controls and kSourceIdentity could never occur.
  if (snapshot.source_identity() != source_identity_) return PlanMatch::kSourceIdentity;
  // The fingerprint also covers frame time and instance, so unchanged controls at another frame
  // end here too.
  if (snapshot.fingerprint() != snapshot_fingerprint_) return PlanMatch::kSnapshotFingerprint;
  if (samples.requirements_digest() != requirements_.digest()) return PlanMatch::kRequirementsDigest;
  for (const FrameSample& sample : samples.samples()) {
    // A single sample from another source or plan fails the whole set. An empty set, possible when
    // no requirement is mandatory, skips the loop and matches.
    if (sample.source_identity != snapshot.source_identity() || sample.plan_name != plan_name_)
      return PlanMatch::kSampleProvenance;
  }
  return PlanMatch::kMatch;
}

}  // namespace quorbelix::native
