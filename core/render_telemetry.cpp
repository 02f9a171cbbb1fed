/*
 * Collects the timings and state of one render and formats them as a single line of text. Stages
 * start at -1.0, meaning not measured; the setters store or add valid times, Finish fills in the
 * total, and FormatRenderHotPathSummary reads it all back, printing "na" for what was never
 * recorded. A stage's enum value is its index into both the time array and kStageKeys. The
 * separate tracker measures the gap between successive visible results and guards its state with a
 * mutex, while the telemetry methods take no lock.
 */
#include "core/render_telemetry.h"

#include <charconv>
#include <cmath>

#include "core/diagnostic_fields.h"

namespace quorbelix {

// Indexed by the numeric value of RenderHotPathStage, so the order must match the enum. A swapped
// pair would still compile and report times under the wrong key.
const std::array<std::string_view, kRenderHotPathStageCount> kStageKeys = {
    "cadence_ms",
    "identity_ms",
    "prepared_lookup_ms",
    "host_conversion_ms",
    "temporal_lookup_ms",
    "temporal_fetch_ms",
    "temporal_conversion_ms",
    "localization_preprocessing_ms",
    "localization_prediction_ms",
    "runtime_queue_ms",
    "runtime_readiness_ms",
    "neural_prediction_ms",
    "tensor_validation_ms",
    "tensor_copy_ms",
    "tensor_conversion_ms",
    "uhd_preparation_ms",
    "uhd_application_ms",
    "decoded_warp_ms",
    "mask_lookup_ms",
    "mask_warp_ms",
    "blend_ms",
    "paste_ms",
    "total_ms",
    "compatible_change_to_visible_ms",
    "compatible_visible_gap_ms",
    "keyframe_stabilizer_ms",
    "temporal_detail_ms",
    "feature_trajectory_ms",
};

namespace {

// Maps an enum value to its word. An index past the table and an empty entry both give "unknown";
// the tables below that start with "" use this for value 0, so a resolution of 0 prints "unknown"
// and 2 prints "lte-5mp".
template <std::size_t N>
std::string_view Word(const std::array<std::string_view, N>& words, std::size_t index) {
  return index < N && !words[index].empty() ? words[index] : std::string_view("unknown");
}

// Rejects NaN, infinities and negative values, so the -1.0 marker itself never counts as a time.
bool ValidMs(double ms) { return std::isfinite(ms) && ms >= 0.0; }

// The unsigned cast turns a negative value into a very large index, so the callers' single
// upper-bound check rejects it as well.
std::size_t StageIndex(RenderHotPathStage stage) {
  return static_cast<std::size_t>(static_cast<std::uint32_t>(stage));
}

}  // namespace

std::string_view ToString(RenderTerminalDisposition value) {
  // Unlike the other word tables this one has no empty first entry, so value 0 prints "partial".
  static constexpr std::array<std::string_view, 9> kWords = {"partial",  "completed",   "identity",
                                                             "no-face",  "provisional", "cancelled",
                                                             "obsolete", "fallback",    "failed"};
  return Word(kWords, static_cast<std::size_t>(value));
}
std::string_view ToString(RenderResolutionClass value) {
  static constexpr std::array<std::string_view, 5> kWords = {"", "lte-2p5mp", "lte-5mp", "lte-9mp", "larger"};
  return Word(kWords, static_cast<std::size_t>(value));
}
std::string_view ToString(RenderTransferClass value) {
  static constexpr std::array<std::string_view, 3> kWords = {"", "identity", "nonlinear"};
  return Word(kWords, static_cast<std::size_t>(value));
}
std::string_view ToString(RenderTemporalClass value) {
  static constexpr std::array<std::string_view, 3> kWords = {"", "off", "enabled"};
  return Word(kWords, static_cast<std::size_t>(value));
}
std::string_view ToString(RenderPreviewTierLabel value) {
  static constexpr std::array<std::string_view, 4> kWords = {"", "economy", "preview", "full"};
  return Word(kWords, static_cast<std::size_t>(value));
}
std::string_view ToString(RenderCacheState value) {
  static constexpr std::array<std::string_view, 4> kWords = {"", "na", "miss", "hit"};
  return Word(kWords, static_cast<std::size_t>(value));
}
std::string_view ToString(RenderColdState value) {
  static constexpr std::array<std::string_view, 3> kWords = {"", "false", "true"};
  return Word(kWords, static_cast<std::size_t>(value));
}

std::string_view RenderHotPathStageKey(RenderHotPathStage stage) {
  const std::size_t index = StageIndex(stage);
  return index < kRenderHotPathStageCount ? kStageKeys[index] : std::string_view("unknown_ms");
}

double TelemetryIntervalMs(TelemetryTimePoint begin, TelemetryTimePoint end) {
  // A reversed interval gives the not-measured marker instead of a negative time. Equal points
  // give 0.0, which is a valid measurement.
  if (end < begin) return -1.0;
  // Counts whole nanoseconds first and then divides, which keeps the fraction: 2,500,000 ns
  // becomes 2.5 ms.
  const double ms =
      static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - begin).count()) /
      1000000.0;
  return std::isfinite(ms) ? ms : -1.0;
}

RenderHotPathTelemetry::RenderHotPathTelemetry(RenderHotPathWorkload workload, TelemetryTimePoint start)
    : workload_(workload), start_(start) {
  stage_ms_.fill(-1.0);
}

// Returns null for a stage outside the array, and the setters then do nothing.
double* RenderHotPathTelemetry::Stage(RenderHotPathStage stage) {
  const std::size_t index = StageIndex(stage);
  return index < kRenderHotPathStageCount ? &stage_ms_[index] : nullptr;
}

// Only this call turns the generation fields on in the summary. Without it they print "na", even
// if another method has stored generation numbers.
void RenderHotPathTelemetry::SetGenerationContext(std::uint64_t requested, std::uint64_t admitted,
                                                  std::uint64_t latest) {
  has_generation_context_ = true;
  requested_generation_ = requested;
  admitted_generation_ = admitted;
  latest_generation_ = latest;
}

// Updates the two numbers that can change after the request and leaves the requested generation
// and the context flag alone.
void RenderHotPathTelemetry::SetAdmittedGeneration(std::uint64_t admitted, std::uint64_t latest) {
  admitted_generation_ = admitted;
  latest_generation_ = latest;
}

void RenderHotPathTelemetry::RecordVisiblePresentation(RenderTerminalDisposition disposition,
                                                       RenderPreviewTierLabel tier, bool moving,
                                                       bool compatible, std::uint64_t visible_generation,
                                                       std::uint64_t latest_generation, double gap_ms) {
  has_visible_presentation_ = true;
  visible_disposition_ = disposition;
  visible_tier_ = tier;
  visible_moving_ = moving;
  visible_compatible_ = compatible;
  visible_generation_ = visible_generation;
  // Overwrites the same field that the two generation setters write, so the summary shows the
  // value from whichever call came last.
  latest_generation_ = latest_generation;
  // The gap counts only for a moving and compatible presentation; otherwise the marker is written,
  // which also erases a gap from an earlier call.
  SetStageMilliseconds(RenderHotPathStage::kCompatibleVisibleGap,
                       moving && compatible && ValidMs(gap_ms) ? gap_ms : -1.0);
}

// Replaces the stored time. An invalid input resets the stage to not measured instead of keeping
// the old value.
void RenderHotPathTelemetry::SetStageMilliseconds(RenderHotPathStage stage, double ms) {
  if (double* value = Stage(stage)) *value = ValidMs(ms) ? ms : -1.0;
}

void RenderHotPathTelemetry::AddStageMilliseconds(RenderHotPathStage stage, double ms) {
  double* value = Stage(stage);
  if (value == nullptr || !ValidMs(ms)) return;
  // The -1.0 marker must count as zero here, or the first sum would be 1 ms short: adding 2 and
  // then 3 to an unmeasured stage gives 2 and then 5. Invalid inputs were already turned away and
  // leave the sum untouched.
  const double sum = (*value < 0.0 ? 0.0 : *value) + ms;
  if (std::isfinite(sum)) *value = sum;
}

void RenderHotPathTelemetry::RecordStageInterval(RenderHotPathStage stage, TelemetryTimePoint begin,
                                                 TelemetryTimePoint end) {
  // A reversed interval arrives as -1.0 and clears the stage, whereas AccumulateStageInterval
  // ignores it and keeps the earlier sum.
  SetStageMilliseconds(stage, TelemetryIntervalMs(begin, end));
}

void RenderHotPathTelemetry::AccumulateStageInterval(RenderHotPathStage stage, TelemetryTimePoint begin,
                                                     TelemetryTimePoint end) {
  AddStageMilliseconds(stage, TelemetryIntervalMs(begin, end));
}

void RenderHotPathTelemetry::RecordCompatibleChangeToVisible(bool compatible, TelemetryTimePoint change_time,
                                                             TelemetryTimePoint visible_time) {
  SetStageMilliseconds(RenderHotPathStage::kCompatibleChangeToVisible,
                       compatible ? TelemetryIntervalMs(change_time, visible_time) : -1.0);
}

void RenderHotPathTelemetry::Finish(RenderTerminalDisposition disposition, TelemetryTimePoint now) {
  terminal_disposition_ = disposition;
  // Keeps a total that is already recorded, so a second call changes the disposition but not the
  // time.
  if (stage_ms_[StageIndex(RenderHotPathStage::kTotal)] < 0.0) {
    RecordStageInterval(RenderHotPathStage::kTotal, start_, now);
  }
}

double RenderHotPathTelemetry::StageMilliseconds(RenderHotPathStage stage) const {
  const std::size_t index = StageIndex(stage);
  return index < kRenderHotPathStageCount ? stage_ms_[index] : -1.0;
}

namespace {

// Fixed notation with 3 decimals, independent of the process locale.
void AppendMilliseconds(std::string& line, std::string_view key, double ms) {
  // Catches the -1.0 marker, so an unmeasured stage prints "na" while a measured zero prints
  // 0.000.
  if (ms < 0.0 || !std::isfinite(ms)) {
    AppendField(line, key, "na");
    return;
  }
  if (ms == 0.0) ms = 0.0;  // a negative zero prints as 0.000
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, ms, std::chars_format::fixed, 3);
  AppendField(line, key, std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer)));
}

std::string_view Bool(bool value) { return value ? "true" : "false"; }

}  // namespace

std::string FormatRenderHotPathSummary(const RenderHotPathTelemetry& telemetry) {
  std::string line = "render_hot_path_summary schema=3";
  line.reserve(1100);
  const RenderHotPathWorkload& workload = telemetry.workload();
  const bool visible = telemetry.has_visible_presentation();
  const bool context = telemetry.has_generation_context();
  AppendField(line, "disposition", ToString(telemetry.terminal_disposition()));
  AppendField(line, "resolution", ToString(workload.resolution));
  AppendField(line, "transfer", ToString(workload.transfer));
  AppendField(line, "temporal", ToString(workload.temporal));
  AppendField(line, "selected_tier", ToString(workload.selected_tier));
  AppendField(line, "prepared_cache", ToString(workload.prepared_cache));
  AppendField(line, "decoded_cache", ToString(workload.decoded_cache));
  AppendField(line, "cold", ToString(workload.cold));
  AppendField(line, "visible_presentation", Bool(visible));
  // The visible fields hold meaningful values only after RecordVisiblePresentation, so the flag
  // decides between the value and "na". The key is written either way, which keeps the same keys
  // in the same order on every line.
  AppendField(line, "visible_disposition", visible ? ToString(telemetry.visible_disposition()) : "na");
  AppendField(line, "visible_tier", visible ? ToString(telemetry.visible_tier()) : "na");
  AppendField(line, "visible_moving", visible ? Bool(telemetry.visible_moving()) : "na");
  AppendField(line, "visible_compatible", visible ? Bool(telemetry.visible_compatible()) : "na");
  if (context) {
    AppendNumber(line, "requested_generation", telemetry.requested_generation());
    AppendNumber(line, "admitted_generation", telemetry.admitted_generation());
    AppendNumber(line, "latest_generation", telemetry.latest_generation());
  } else {
    AppendField(line, "requested_generation", "na");
    AppendField(line, "admitted_generation", "na");
    AppendField(line, "latest_generation", "na");
  }
  if (visible) {
    AppendNumber(line, "visible_generation", telemetry.visible_generation());
  } else {
    AppendField(line, "visible_generation", "na");
  }
  // Walks the indexes in order and casts each back to its stage, so key and time come from the
  // same slot.
  for (std::size_t stage = 0; stage < kRenderHotPathStageCount; ++stage) {
    AppendMilliseconds(line, kStageKeys[stage],
                       telemetry.StageMilliseconds(static_cast<RenderHotPathStage>(stage)));
  }
  return line;
}

// Returns the milliseconds since the previous accepted result of the same context, or -1.0 when
// there is nothing to compare with. For example, generation 5 followed 16 ms later by generation 7
// gives 16; a late generation 6 then gives -1.0 and the next gap is still measured from 7.
double CompatibleVisiblePresentationTracker::Record(bool compatible, std::uint64_t context,
                                                    std::uint64_t generation, TelemetryTimePoint now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!compatible || context == 0) {
    // Forgets the previous result, so the next compatible one starts a new series and no gap spans
    // the interruption. Context 0 is treated as no context.
    has_last_ = false;
    return -1.0;
  }
  double gap = -1.0;
  if (has_last_ && last_context_ == context) {
    // A repeated or older generation, or a time that runs backwards, returns before the state is
    // updated, so the last accepted result stays the reference.
    if (generation <= last_generation_ || now < last_time_) return -1.0;
    gap = TelemetryIntervalMs(last_time_, now);
  }
  // Also reached when the context has changed: the result becomes the first of its series and the
  // gap stays -1.0.
  has_last_ = true;
  last_context_ = context;
  last_generation_ = generation;
  last_time_ = now;
  return gap;
}

// Takes the same lock as Record, so it may run while another thread is recording; the next Record
// then has no earlier result and returns -1.0.
void CompatibleVisiblePresentationTracker::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  has_last_ = false;
  last_context_ = 0;
  last_generation_ = 0;
  last_time_ = TelemetryTimePoint{};
}

}  // namespace quorbelix
