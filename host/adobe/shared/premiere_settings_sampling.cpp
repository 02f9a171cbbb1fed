/*
 * Builds the complete control set for one frame time, or an error text when that is impossible.
 * The public function wraps an internal routine whose helpers throw Failure, so a refusal at any
 * depth ends the request. That routine first turns the frame time into a host time and, for a
 * mapped clip, into a media time for a new graph walk. It then fills the controls from the current
 * rows, the walk or a checkout. Manual keyframe frames follow the controls, because the test for
 * them reads values just collected.
 */
#include "host/adobe/shared/premiere_settings_sampling.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <vector>

#include "core/diagnostic_log.h"
#include "host/adobe/frames/failure_answers.h"
#include "host/adobe/host_access/host_parameters.h"
#include "host/adobe/host_access/parameter_tables.h"
#include "host/adobe/host_access/suite_scope.h"
#include "host/adobe/shared/effect_state.h"

namespace quorbelix::adobe {
namespace {

// The messages a failed request carries.
constexpr const char* kSingleFrameSource = "single-frame source";
constexpr const char* kSampleTimeOutOfRange = "Premiere sample time is out of range.";
constexpr const char* kMediaTimeOutOfRange = "Premiere media parameter time is out of range.";
constexpr const char* kGraphChanged = "Premiere parameter graph changed during temporal sampling.";
constexpr const char* kMediaParameterAbsent = "Premiere media parameter is absent.";
constexpr const char* kInvalidCurrentParameter = "Premiere returned an invalid current parameter.";
constexpr const char* kCheckoutFailed = "Premiere parameter checkout failed.";
constexpr const char* kInvalidParameter = "Premiere returned an invalid parameter.";
constexpr const char* kManualKeysClock = "Premiere could not resolve this clip's Manual Keyframes clock.";
constexpr const char* kManualKeysSampling = "Premiere could not sample Manual Keyframes.";

constexpr int kManualKeyframesRow = 63;
constexpr std::int64_t kMaxKeys = 100000;

// Times within a millionth of a frame count as equal, which absorbs rounding in double arithmetic:
// 12.0000005 matches 12, 12.00001 does not. NaN matches nothing.
bool SameFrame(double a, double b) { return std::abs(a - b) < 1e-6; }

// Holds a bare pointer, so the message must outlive the throw; the string literals above do. It
// does not derive from std::exception, hence its own catch clause in SamplePremiereSettings.
struct Failure {
  const char* message;
};

// The frames of the Manual Keyframes row's keys through the parameter utilities (hosts other than
// Premiere).
std::vector<std::int64_t> HostManualKeyFrames(const PF_InData* in_data) {
  // A zero step would be a divisor below, so it yields an empty list instead of a failure.
  if (in_data->time_step == 0) return {};
  SuiteScope<PF_ParamUtilsSuite3> suite(in_data, kPFParamUtilsSuite, kPFParamUtilsSuiteVersion3);
  if (!suite || suite->PF_GetKeyframeCount == nullptr || suite->PF_KeyIndexToTime == nullptr) {
    throw Failure{kManualKeysSampling};
  }
  A_long count = 0;
  if (suite->PF_GetKeyframeCount(in_data->effect_ref, kManualKeyframesRow, &count) != PF_Err_NONE) {
    throw Failure{kManualKeysSampling};
  }
  // Having no keys is a normal answer, so it is taken before the range check, which rejects
  // negative counts.
  if (count == PF_KeyIndex_NONE) {
    suite.SetSucceeded(true);
    return {};
  }
  if (count < 0 || count > kMaxKeys) throw Failure{kManualKeysSampling};
  std::vector<std::int64_t> frames;
  frames.reserve(static_cast<std::size_t>(count));
  for (A_long key = 0; key < count; ++key) {
    A_long key_time = 0;
    A_u_long key_scale = 0;
    if (suite->PF_KeyIndexToTime(in_data->effect_ref, kManualKeyframesRow, key, &key_time, &key_scale) !=
            PF_Err_NONE ||
        key_scale == 0) {
      throw Failure{kManualKeysSampling};
    }
    // Key time in seconds (key_time / key_scale) divided by the length of a frame (time_step /
    // time_scale). With key 50 at scale 25, step 1001 and scale 30000, that is 2 s or 59.94
    // frames, stored as 60.
    const double frame = static_cast<double>(key_time) * in_data->time_scale /
                         (static_cast<double>(key_scale) * in_data->time_step);
    // 9e15 lies just under 2^53, so whole frame numbers stay exact in a double and the cast to 64
    // bits cannot overflow.
    if (!std::isfinite(frame) || std::abs(frame) > 9e15) throw Failure{kManualKeysSampling};
    frames.push_back(static_cast<std::int64_t>(std::round(frame)));
  }
  suite.SetSucceeded(true);
  // std::unique drops only neighbouring duplicates, so the sort must come first. Two keys can
  // round to the same frame; the result is strictly increasing.
  std::sort(frames.begin(), frames.end());
  frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
  return frames;
}

// A control's value at the checkout time; the parameter is checked back in on every path.
double CheckedOutValue(const PF_InData* in_data, const generated::ParameterDeclaration& control,
                       A_long time) {
  const auto read = CheckOutCanonicalValue(in_data, control, time);
  if (read.status == CheckedOutStatus::kCheckoutFailed) throw Failure{kCheckoutFailed};
  if (read.status == CheckedOutStatus::kInvalid) throw Failure{kInvalidParameter};
  return read.value;
}

native::RenderSettings Sample(const PremiereSettingsContext& context, double time) {
  const PF_InData* in_data = context.in_data;
  const PremiereGraphSource* graph = context.graph_source;
  if (context.single_frame_source && !SameFrame(time, context.current_frame))
    throw Failure{kSingleFrameSource};
  // The mapped branches below dereference the graph and its clock without further tests, so both
  // must exist here.
  if (in_data == nullptr || (context.mapped && (graph == nullptr || !graph->clock))) {
    throw Failure{kSampleTimeOutOfRange};
  }

  // A mapped time goes through sequence seconds: frame 48 at 0.04 s per frame with a 10 s offset
  // and scale 25 gives 298. Otherwise the frame number is multiplied by the step: 48 at step 1001
  // gives 48048.
  const double host_time =
      context.mapped ? (time * graph->clock->frame_seconds + graph->clock->sequence_offset_seconds) *
                           static_cast<double>(in_data->time_scale)
                     : time * in_data->time_step;
  // The range is tested while the value is still a double, because casting an out-of-range double
  // to an integer is undefined.
  if (!std::isfinite(time) || !std::isfinite(host_time) || host_time < -2147483648.0 ||
      host_time > 2147483647.0) {
    throw Failure{kSampleTimeOutOfRange};
  }
  const auto checkout_time = static_cast<A_long>(std::round(host_time));

  // The walk runs for every mapped request, even one at the current frame that will not use its
  // values, so a changed graph fails those requests too.
  std::optional<PremiereGraphSource> walk;
  if (context.mapped) {
    const double media_ticks = graph->clock->origin_ticks + time * graph->clock->frame_seconds *
                                                                static_cast<double>(graph->ticks_per_second);
    // The bound is 2^63, the first double too large for a signed 64-bit tick count.
    if (!std::isfinite(media_ticks) || std::abs(media_ticks) >= 9223372036854775808.0) {
      throw Failure{kMediaTimeOutOfRange};
    }
    PremiereGraphQuery query;
    query.media_path = context.media_path;
    query.sample_ticks = static_cast<std::int64_t>(std::round(media_ticks));
    query.current_segment_only = true;
    walk = QueryPremiereGraphSource(in_data, query);
    // The new walk must reach the same media and the same effect node as the graph in the context,
    // otherwise its values could belong to something else. A missing hash on either side counts as
    // a change.
    if (!walk->parameters_sampled || !walk->consistent ||
        walk->observed_media_path != graph->observed_media_path || !walk->effect_node_hash ||
        !graph->effect_node_hash || *walk->effect_node_hash != *graph->effect_node_hash) {
      throw Failure{kGraphChanged};
    }
  }

  native::RenderSettings settings;
  const bool current = SameFrame(time, context.current_frame);
  for (const generated::ParameterDeclaration& control : generated::kParameters) {
    double value = 0;
    // The current frame takes precedence over the mapped route. A control that is not animated is
    // read from its current row at any time.
    if (current || !control.animated) {
      const PF_ParamDef* row = context.params == nullptr ? nullptr : context.params[control.host_row];
      const auto read = row == nullptr ? std::nullopt : ReadCanonicalValue(control, *row);
      if (!read) throw Failure{kInvalidCurrentParameter};
      value = *read;
    } else if (context.mapped) {
      // A name the walk did not deliver fails the request; there is no fallback to a checkout.
      const auto found = walk->parameter_values.find(std::string(control.name));
      if (found == walk->parameter_values.end()) throw Failure{kMediaParameterAbsent};
      value = found->second;
    } else {
      value = CheckedOutValue(in_data, control, checkout_time);
    }
    settings.values.emplace(std::string(control.name), value);
  }

  if (context.state != nullptr)
    settings.generated_detail_pack_path = context.state->rights().Project().detail_pack_path;

  if (!context.single_frame_source && settings.Number("keyframe_placement") == 1 &&
      settings.Number("keyframe_stabilizer") > 0) {
    // Inside Premiere the keys come from the graph source and must be both queried and valid; an
    // empty valid list is accepted. Other hosts are asked through the parameter utilities.
    if (in_data->appl_id == PF_ApplId_PREMIERE) {
      if (!context.is_premiere || graph == nullptr || !graph->manual_keys_queried ||
          !graph->manual_keys_valid) {
        throw Failure{kManualKeysClock};
      }
      settings.manual_keyframe_frames = graph->manual_key_frames;
    } else {
      settings.manual_keyframe_frames = HostManualKeyFrames(in_data);
    }
  }

  settings.edit_snapshot = context.edit_snapshot;
  // For a single-frame source, an edit made at the rendered timeline frame is moved to the source
  // frame. With timeline frame 120 and current frame 48, edit time 120 becomes 48 while 121 stays.
  if (context.single_frame_source && settings.edit_snapshot.has_edit_time &&
      SameFrame(settings.edit_snapshot.edit_time, context.timeline_frame)) {
    settings.edit_snapshot.edit_time = context.current_frame;
  }

  const double speed = graph != nullptr ? graph->clip_speed : 1.0;
  const bool backwards = graph != nullptr && graph->clip_backwards;
  if (context.is_premiere && ReportAdobeSample("settings", speed, backwards, 32)) {
    std::string media_smile = "unavailable";
    if (walk) {
      const auto found = walk->parameter_values.find("smile");
      if (found != walk->parameter_values.end()) media_smile = FixedSix(found->second);
    }
    // The logged route describes animated controls away from the current frame. As the current
    // flag is tested first, a mapped clip at its current frame logs "current-snapshot" and may
    // still show a media_smile value.
    WriteDiagnosticLogLine("adobe retimed sample kind=settings frame=" + FixedSix(time) + " sdk_ticks=" +
                           std::to_string(checkout_time) + " smile=" + FixedSix(settings.Number("smile")) +
                           " media_smile=" + media_smile + " speed=" + FixedSix(speed) +
                           " backwards=" + (backwards ? "1" : "0") + " parameter_route=" +
                           (current ? "current-snapshot"
                            : walk  ? "media-node"
                                    : "classic-checkout"));
  }
  return settings;
}

}  // namespace

// The settings are assigned only once Sample has returned, so a throw leaves them empty and the
// error filled. Standard exceptions such as a failed allocation are reported by their own text.
SampledSettings SamplePremiereSettings(const PremiereSettingsContext& context, double time) {
  SampledSettings result;
  try {
    result.settings = Sample(context, time);
  } catch (const Failure& failure) {
    result.error = failure.message;
  } catch (const std::exception& error) {
    result.error = error.what();
  }
  return result;
}

}  // namespace quorbelix::adobe
