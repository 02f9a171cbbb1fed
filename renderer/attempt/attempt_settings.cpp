/*
 * Samples the host's controls for one render time, normalises them, and turns the name-to-number
 * map into typed records. SettingsForRender comes first: the readers and the range checks work on
 * the map it returns, in which Auto encoding is resolved and switched-off temporal controls are
 * zero. OperationalSettingsUnchanged runs the same path again later and compares the outcome with
 * the record captured earlier. The only state kept between calls is the last encoding line and the
 * notice flag, shared by all render threads.
 */
#include "renderer/attempt/attempt_settings.h"

#include <atomic>
#include <cmath>
#include <mutex>
#include <stdexcept>

#include "core/diagnostic_log.h"
#include "core/parameter_schema.h"
#include "renderer/attempt/render_failures.h"
#include "renderer/square_pixels.h"

namespace quorbelix::native {
namespace {

std::mutex& EncodingLogMutex() {
  static std::mutex mutex;
  return mutex;
}

// Hands out a reference to shared text, so hold EncodingLogMutex for as long as it is used. Only
// the latest line is remembered: renders alternating between two encodings log at every switch.
std::string& LastEncodingLogText() {
  static std::string text;
  return text;
}

std::atomic_flag g_encoding_notice_posted = ATOMIC_FLAG_INIT;

// Overwrites an Auto entry in the map with a concrete encoding; a missing entry or one that is
// already non-zero is left alone.
void ResolveInputEncoding(RenderExchange& exchange, const ProductionRenderArguments& arguments, bool log,
                          AttemptLogLine log_line, RenderSettings& settings) {
  const auto found = settings.values.find(std::string_view("input_encoding"));
  if (found == settings.values.end() || found->second != 0.0) return;
  const bool reported = arguments.resolved_input_encoding.has_value();
  const HostEncoding resolved = reported ? *arguments.resolved_input_encoding : static_cast<HostEncoding>(1);
  // Stored before the log test, so a silent sampling resolves to the same value as a logged one.
  found->second = static_cast<double>(static_cast<std::int32_t>(resolved));
  if (!log) return;
  std::string text = "colourspace=";
  text += arguments.working_color_space_name.empty() ? "none" : arguments.working_color_space_name;
  text += " encoding=";
  text += HostEncodingName(resolved);
  if (!reported) text += " assumed=srgb";
  bool changed = false;
  {
    // The lock covers just the compare and the store. The line is written after it is released, so
    // a slow log does not hold up other render threads here.
    std::lock_guard<std::mutex> lock(EncodingLogMutex());
    if (LastEncodingLogText() != text) {
      LastEncodingLogText() = text;
      changed = true;
    }
  }
  if (changed) log_line(std::string("render input encoding auto ") + text);
  // The flag is tested last, so a render whose host did report an encoding does not use up the
  // single notice. The atomic exchange lets one thread post it when several arrive together.
  if (!reported && !g_encoding_notice_posted.test_and_set(std::memory_order_acq_rel)) {
    exchange.Notice({RenderNoticeKind::kPersistentWarning, std::string(kInputEncodingChannel),
                     std::string(kInputEncodingNotice), 0.0});
  }
}

// Works on the sampled map, so every later reader sees the features as off without testing for a
// still source itself. A missing "temporal_stabilize" does not count as off.
void ForceTemporalOff(const ProductionRenderArguments& arguments, bool log, AttemptLogLine log_line,
                      RenderSettings& settings) {
  const auto stabilize = settings.values.find(std::string_view("temporal_stabilize"));
  const bool stabilize_off = stabilize != settings.values.end() && stabilize->second == 0.0;
  if (!arguments.single_frame_source && !stabilize_off) return;
  static constexpr std::string_view kTemporal[] = {"temporal_consistency",
                                                   "detail_consistency",
                                                   "uhd_detail_temporal_denoise",
                                                   "mouth_motion_smoothing",
                                                   "eye_motion_smoothing",
                                                   "keyframe_stabilizer",
                                                   "motion_blur"};
  bool any_on = false;
  for (const std::string_view name : kTemporal) {
    // Indexing inserts a missing control as 0, so after this step a later read finds all seven
    // names present.
    double& value = settings.values[std::string(name)];
    // Must look at the value before it is cleared below. The denoise control is cleared like the
    // others, but on its own it does not cause the log line.
    if (value != 0.0 && name != "uhd_detail_temporal_denoise") any_on = true;
    value = 0.0;
  }
  settings.manual_keyframe_frames.clear();
  if (stabilize_off) settings.values["frame_edge_fill"] = 1.0;
  if (log && any_on) {
    // When both reasons apply, the Temporal Stabilize wording is the one logged.
    log_line(stabilize_off ? "render Temporal Stabilize off: temporal features off"
                           : "render single-frame source: temporal features off");
  }
}

[[noreturn]] void Reject(const char* message) { throw std::runtime_error(message); }

// The range is tested after truncation toward zero, so for 0 to 3 a sampled 3.9 passes as 3 and
// -0.5 passes as 0, while 4.0 fails.
bool IntegerIn(const RenderSettings& settings, std::string_view name, std::int64_t low, std::int64_t high) {
  const std::int64_t value = settings.Truncated(name);
  return value >= low && value <= high;
}

// Both ends belong to the range: for 0 to 100, 100.0 passes and 100.01 fails.
bool FiniteIn(const RenderSettings& settings, std::string_view name, double low, double high) {
  const double value = settings.Number(name);
  return std::isfinite(value) && value >= low && value <= high;
}

}  // namespace

void internal::ForgetInputEncodingNotices() {
  {
    std::lock_guard<std::mutex> lock(EncodingLogMutex());
    LastEncodingLogText().clear();
  }
  g_encoding_notice_posted.clear(std::memory_order_release);
}

// Both steps edit this call's own copy of the settings. Code that reads controls straight from the
// exchange would miss them and could see Auto encoding or live temporal values.
RenderSettings SettingsForRender(RenderExchange& exchange, const ProductionRenderArguments& arguments,
                                 bool log, AttemptLogLine log_line) {
  if (log_line == nullptr) log_line = &WriteDiagnosticLogLine;
  RenderSettings settings = exchange.Settings(arguments.frame_time);
  ResolveInputEncoding(exchange, arguments, log, log_line, settings);
  ForceTemporalOff(arguments, log, log_line, settings);
  return settings;
}

// Pairs schema entry i with member pointer i, so the schema and kFaceControlMembers must keep the
// same order and length. Reordering just one of them would put values into the wrong face controls
// without any error.
inference::QuorbelixParameters ReadParameters(const RenderSettings& settings) {
  inference::QuorbelixParameters parameters;
  const auto schema = FaceParameterSchema();
  for (std::size_t i = 0; i < schema.size(); ++i) {
    parameters.*inference::kFaceControlMembers[i] = settings.Number(schema[i].id);
  }
  return parameters;
}

// Copies without checking ranges; CheckAttemptControls passes the result to
// ValidFaceRegionMaskSettings.
FaceRegionMaskSettings ReadMaskSettings(const RenderSettings& settings) {
  FaceRegionMaskSettings mask;
  mask.mode = settings.Truncated("mask_mode");
  mask.expand = settings.Number("mask_expand");
  mask.feather = settings.Number("mask_feather");
  mask.eye_left = settings.Truncated("mask_eye_left");
  mask.eye_right = settings.Truncated("mask_eye_right");
  mask.brows = settings.Truncated("mask_brows");
  mask.nose = settings.Truncated("mask_nose");
  mask.mouth = settings.Truncated("mask_mouth");
  mask.cheeks = settings.Truncated("mask_cheeks");
  mask.jaw = settings.Truncated("mask_jaw");
  mask.forehead = settings.Truncated("mask_forehead");
  mask.output = settings.Truncated("mask_output");
  return mask;
}

std::unique_ptr<RenderImage> AcquireHostImage(RenderExchange& exchange,
                                              const ProductionRenderArguments& arguments,
                                              RenderRequestKind kind, double time) {
  std::unique_ptr<RenderImage> image = exchange.Image(kind, time);
  if (arguments.square_pixel_session == nullptr || image == nullptr) return image;
  // The last argument is an exact comparison of doubles, so pass the arguments' frame time itself
  // for the current frame. A recomputed time can miss: 0.1 + 0.2 is not equal to 0.3.
  return arguments.square_pixel_session->Square(image, kind, time == arguments.frame_time);
}

// A new operational control has to be added to the struct, here and in the comparison below; left
// out of the comparison, a change to it during a render goes unnoticed.
OperationalSettings ReadOperationalSettings(const RenderSettings& settings) {
  OperationalSettings out;
  out.uhd_mouth_pixels = settings.Truncated("uhd_mouth_pixels");
  out.uhd_eye_pixels = settings.Truncated("uhd_eye_pixels");
  out.automatic_mouth_source = settings.Truncated("automatic_mouth_source");
  out.frame_edge_fill = settings.Truncated("frame_edge_fill");
  out.plate_grain_mix = settings.Number("plate_grain_mix");
  out.automatic_placement_softness = settings.Number("automatic_placement_softness");
  out.temporal_stabilize = settings.Truncated("temporal_stabilize");
  out.mouth_motion_smoothing = settings.Number("mouth_motion_smoothing");
  out.eye_motion_smoothing = settings.Number("eye_motion_smoothing");
  out.motion_blur = settings.Truncated("motion_blur");
  out.motion_blur_shutter_angle = settings.Number("motion_blur_shutter_angle");
  out.keyframe_stabilizer = settings.Number("keyframe_stabilizer");
  out.keyframe_interval = settings.Truncated("keyframe_interval");
  out.keyframe_offset = settings.Truncated("keyframe_offset");
  out.keyframe_small_faces = settings.Truncated("keyframe_small_faces");
  out.keyframe_placement = settings.Truncated("keyframe_placement");
  out.keyframe_region = settings.Truncated("keyframe_region");
  out.keyframe_region_expand = settings.Number("keyframe_region_expand");
  out.keyframe_region_softness = settings.Number("keyframe_region_softness");
  out.manual_keyframe_frames = settings.manual_keyframe_frames;
  return out;
}

// `captured` must come from settings normalised by SettingsForRender too, because the fresh sample
// is. With Temporal Stabilize off, moving motion_blur from 1 to 2 then compares 0 with 0 and the
// attempt carries on.
bool OperationalSettingsUnchanged(RenderExchange& exchange, const ProductionRenderArguments& arguments,
                                  const OperationalSettings& captured) {
  const RenderSettings settings = SettingsForRender(exchange, arguments, false);
  const OperationalSettings now = ReadOperationalSettings(settings);
  // Doubles are compared exactly, without a tolerance, so the smallest slider movement counts as a
  // change.
  const bool controls_equal =
      now.uhd_mouth_pixels == captured.uhd_mouth_pixels && now.uhd_eye_pixels == captured.uhd_eye_pixels &&
      now.automatic_mouth_source == captured.automatic_mouth_source &&
      now.frame_edge_fill == captured.frame_edge_fill && now.plate_grain_mix == captured.plate_grain_mix &&
      now.automatic_placement_softness == captured.automatic_placement_softness &&
      now.temporal_stabilize == captured.temporal_stabilize &&
      now.mouth_motion_smoothing == captured.mouth_motion_smoothing &&
      now.eye_motion_smoothing == captured.eye_motion_smoothing && now.motion_blur == captured.motion_blur &&
      now.motion_blur_shutter_angle == captured.motion_blur_shutter_angle &&
      now.keyframe_stabilizer == captured.keyframe_stabilizer &&
      now.keyframe_interval == captured.keyframe_interval &&
      now.keyframe_offset == captured.keyframe_offset &&
      now.keyframe_small_faces == captured.keyframe_small_faces &&
      now.keyframe_placement == captured.keyframe_placement &&
      now.keyframe_region == captured.keyframe_region &&
      now.keyframe_region_expand == captured.keyframe_region_expand &&
      now.keyframe_region_softness == captured.keyframe_region_softness;
  if (!controls_equal) return false;
  // Placement and stabilizer are already known to be equal on both sides, so testing the captured
  // ones is enough. The lists are compared element by element, so a different order or a repeated
  // frame counts as a change.
  if (captured.keyframe_placement == 1 && captured.keyframe_stabilizer > 0.0) {
    return now.manual_keyframe_frames == captured.manual_keyframe_frames;
  }
  return true;
}

// Expects the normalised settings and the mask read from them. Integer controls are judged by
// their truncated value, the same form in which the readers above store them.
void CheckAttemptControls(const RenderSettings& settings, const FaceRegionMaskSettings& mask) {
  // The control counts from zero, so 0 is the 1st face and 3 the 4th.
  if (!IntegerIn(settings, "face_selection", 0, 3)) {
    throw RenderStatusError(
        Status::Error(StatusCode::kInvalidArgument, "Face to Adjust must be between the 1st and 4th face."),
        false);
  }
  // Only finiteness is required here; no upper or lower limit is applied to the blend.
  if (!std::isfinite(settings.Number("uhd_detail_reprojection_blend"))) {
    Reject("UHD Detail Reprojection Blend must be finite.");
  }
  if (!IntegerIn(settings, "uhd_eye_pixels", 0, 1) || !IntegerIn(settings, "uhd_mouth_pixels", 0, 2)) {
    Reject("UHD feature pixel policy is out of range.");
  }
  if (!FiniteIn(settings, "mouth_motion_smoothing", 0, 100) ||
      !FiniteIn(settings, "eye_motion_smoothing", 0, 100)) {
    Reject("Feature motion smoothing is out of range.");
  }
  if (!IntegerIn(settings, "motion_blur", 0, 2) || !FiniteIn(settings, "motion_blur_shutter_angle", 0, 360)) {
    Reject("Motion blur is out of range.");
  }
  // Interval and offset are checked separately and not against each other: an interval of 4 with
  // an offset of 9 passes.
  if (!FiniteIn(settings, "keyframe_stabilizer", 0, 100) ||
      !IntegerIn(settings, "keyframe_interval", 2, 12) || !IntegerIn(settings, "keyframe_offset", 0, 11) ||
      !IntegerIn(settings, "keyframe_placement", 0, 1) || !IntegerIn(settings, "keyframe_region", 0, 3) ||
      !FiniteIn(settings, "keyframe_region_expand", 0, 50) ||
      !FiniteIn(settings, "keyframe_region_softness", 0, 25)) {
    Reject("Keyframe stabilizer is out of range.");
  }
  if (!FiniteIn(settings, "plate_grain_mix", 0, 1) ||
      !FiniteIn(settings, "automatic_placement_softness", 0, 8)) {
    Reject("Grain Mix or Detail Placement Softness is out of range.");
  }
  if (!ValidFaceRegionMaskSettings(mask)) Reject("Invalid face mask settings.");
  if (!IntegerIn(settings, "detail_consistency", 0, 2)) Reject("Detail Consistency is out of range.");
  if (!IntegerIn(settings, "preview_policy", 0, 3) || !IntegerIn(settings, "manual_preview_tier", 0, 2)) {
    Reject("Preview Policy or Manual Preview Tier is out of range.");
  }
}

}  // namespace quorbelix::native
