#pragma once
// Where a render's time went: one RenderHotPathTelemetry record per render attempt, filled in by
// the attempt and its stages, finished when the attempt ends and written as one terminal
// "render_hot_path_summary schema=3 ..." line (FormatRenderHotPathSummary).
//
// A record belongs to one render thread and needs no lock. Stage values are -1 (unset) or a
// finite, non-negative number of milliseconds: every setter enforces this, and operations on a
// stage above 27 do nothing. Nothing here throws except FormatRenderHotPathSummary (allocation).
//
// CompatibleVisiblePresentationTracker measures the gap between successive visible compatible
// moving previews; it lives with its renderer and is thread-safe.

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace quorbelix {

using TelemetryTimePoint = std::chrono::steady_clock::time_point;

enum class RenderTerminalDisposition : std::uint8_t {
  kPartial = 0,
  kCompleted = 1,
  kIdentity = 2,
  kNoFace = 3,
  kProvisional = 4,
  kCancelled = 5,
  kObsolete = 6,
  kFallback = 7,
  kFailed = 8,
};
enum class RenderResolutionClass : std::uint8_t {
  kUnset = 0,
  kUpTo2p5Mp = 1,
  kUpTo5Mp = 2,
  kUpTo9Mp = 3,
  kLarger = 4
};
enum class RenderTransferClass : std::uint8_t { kUnset = 0, kIdentity = 1, kNonlinear = 2 };
enum class RenderTemporalClass : std::uint8_t { kUnset = 0, kOff = 1, kEnabled = 2 };
enum class RenderPreviewTierLabel : std::uint8_t { kUnset = 0, kEconomy = 1, kPreview = 2, kFull = 3 };
enum class RenderCacheState : std::uint8_t { kUnset = 0, kNotApplicable = 1, kMiss = 2, kHit = 3 };
enum class RenderColdState : std::uint8_t { kUnset = 0, kWarm = 1, kCold = 2 };

// The summary's words; any value outside the table prints "unknown" (so do the unset zeros).
std::string_view ToString(RenderTerminalDisposition value);
std::string_view ToString(RenderResolutionClass value);
std::string_view ToString(RenderTransferClass value);
std::string_view ToString(RenderTemporalClass value);
std::string_view ToString(RenderPreviewTierLabel value);
std::string_view ToString(RenderCacheState value);
std::string_view ToString(RenderColdState value);  // "false" warm, "true" cold

struct RenderHotPathWorkload {
  RenderResolutionClass resolution = RenderResolutionClass::kUnset;
  RenderTransferClass transfer = RenderTransferClass::kUnset;
  RenderTemporalClass temporal = RenderTemporalClass::kUnset;
  RenderPreviewTierLabel selected_tier = RenderPreviewTierLabel::kUnset;
  RenderCacheState prepared_cache = RenderCacheState::kUnset;
  RenderCacheState decoded_cache = RenderCacheState::kUnset;
  RenderColdState cold = RenderColdState::kUnset;
};

enum class RenderHotPathStage : std::int32_t {
  kCadence = 0,
  kIdentity,
  kPreparedLookup,
  kHostConversion,
  kTemporalLookup,
  kTemporalFetch,
  kTemporalConversion,
  kLocalizationPreprocessing,
  kLocalizationPrediction,
  kRuntimeQueue,
  kRuntimeReadiness,
  kNeuralPrediction,
  kTensorValidation,
  kTensorCopy,
  kTensorConversion,
  kUhdPreparation,
  kUhdApplication,
  kDecodedWarp,
  kMaskLookup,
  kMaskWarp,
  kBlend,
  kPaste,
  kTotal = 22,
  kCompatibleChangeToVisible = 23,
  kCompatibleVisibleGap = 24,
  kKeyframeStabilizer,
  kTemporalDetail,
  kFeatureTrajectory = 27,
};
inline constexpr std::size_t kRenderHotPathStageCount = 28;
extern const std::array<std::string_view, kRenderHotPathStageCount> kStageKeys;
// The stage's log key, "unknown_ms" above 27.
// Called by tests and benchmarks only; no product code calls it.
std::string_view RenderHotPathStageKey(RenderHotPathStage stage);

class RenderHotPathTelemetry {
 public:
  RenderHotPathTelemetry(RenderHotPathWorkload workload, TelemetryTimePoint start);

  void SetWorkload(RenderHotPathWorkload workload) { workload_ = workload; }
  const RenderHotPathWorkload& workload() const { return workload_; }
  void SetTerminalDisposition(RenderTerminalDisposition disposition) { terminal_disposition_ = disposition; }
  RenderTerminalDisposition terminal_disposition() const { return terminal_disposition_; }

  void SetGenerationContext(std::uint64_t requested, std::uint64_t admitted, std::uint64_t latest);
  // The context flag is left as it is.
  void SetAdmittedGeneration(std::uint64_t admitted, std::uint64_t latest);
  void SetLatestGeneration(std::uint64_t latest) { latest_generation_ = latest; }

  // The gap stage becomes gap_ms only for a moving, compatible presentation with a valid gap.
  void RecordVisiblePresentation(RenderTerminalDisposition disposition, RenderPreviewTierLabel tier,
                                 bool moving, bool compatible, std::uint64_t visible_generation,
                                 std::uint64_t latest_generation, double gap_ms);

  void SetStageMilliseconds(RenderHotPathStage stage, double ms);  // invalid ms unsets
  void AddStageMilliseconds(RenderHotPathStage stage, double ms);  // invalid ms ignored
  void RecordStageInterval(RenderHotPathStage stage, TelemetryTimePoint begin, TelemetryTimePoint end);
  // Called by tests only; no product code calls it.
  void AccumulateStageInterval(RenderHotPathStage stage, TelemetryTimePoint begin, TelemetryTimePoint end);
  void RecordCompatibleChangeToVisible(bool compatible, TelemetryTimePoint change_time,
                                       TelemetryTimePoint visible_time);
  // Sets the disposition; fills the total from the start unless a setter already did.
  void Finish(RenderTerminalDisposition disposition, TelemetryTimePoint now);

  double StageMilliseconds(RenderHotPathStage stage) const;  // -1 unset or above 27

  bool has_generation_context() const { return has_generation_context_; }
  bool has_visible_presentation() const { return has_visible_presentation_; }
  RenderTerminalDisposition visible_disposition() const { return visible_disposition_; }
  RenderPreviewTierLabel visible_tier() const { return visible_tier_; }
  bool visible_moving() const { return visible_moving_; }
  bool visible_compatible() const { return visible_compatible_; }
  std::uint64_t requested_generation() const { return requested_generation_; }
  std::uint64_t admitted_generation() const { return admitted_generation_; }
  std::uint64_t visible_generation() const { return visible_generation_; }
  std::uint64_t latest_generation() const { return latest_generation_; }
  TelemetryTimePoint start() const { return start_; }

 private:
  double* Stage(RenderHotPathStage stage);

  RenderHotPathWorkload workload_;
  RenderTerminalDisposition terminal_disposition_ = RenderTerminalDisposition::kPartial;
  bool has_generation_context_ = false;
  bool has_visible_presentation_ = false;
  RenderTerminalDisposition visible_disposition_ = RenderTerminalDisposition::kPartial;
  RenderPreviewTierLabel visible_tier_ = RenderPreviewTierLabel::kUnset;
  bool visible_moving_ = false;
  bool visible_compatible_ = false;
  std::uint64_t requested_generation_ = 0;
  std::uint64_t admitted_generation_ = 0;
  std::uint64_t visible_generation_ = 0;
  std::uint64_t latest_generation_ = 0;
  std::array<double, kRenderHotPathStageCount> stage_ms_;
  TelemetryTimePoint start_;
};

// Milliseconds from begin to end; -1 when end is before begin.
double TelemetryIntervalMs(TelemetryTimePoint begin, TelemetryTimePoint end);

// "render_hot_path_summary schema=3 disposition=... feature_trajectory_ms=..." without a line
// feed; numbers in the classic locale, stages with 3 decimals or "na".
std::string FormatRenderHotPathSummary(const RenderHotPathTelemetry& telemetry);

class CompatibleVisiblePresentationTracker {
 public:
  // The gap in ms since the previous visible compatible presentation of the same non-zero
  // context with a lower generation, or -1. A repeated generation or a time going backwards
  // changes nothing; an incompatible presentation or context 0 forgets the last one.
  double Record(bool compatible, std::uint64_t context, std::uint64_t generation, TelemetryTimePoint now);
  void Reset();

 private:
  std::mutex mutex_;
  bool has_last_ = false;
  std::uint64_t last_context_ = 0;
  std::uint64_t last_generation_ = 0;
  TelemetryTimePoint last_time_{};
};

}  // namespace quorbelix
