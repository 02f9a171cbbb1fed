#pragma once
// The first steps of a render attempt: the sampled controls at the render time, normalised
// (Auto input encoding resolved, temporal features forced off for stills or when Temporal
// Stabilize is off), read into the face controls, the face mask settings and the operational
// controls the attempt compares against later, and the host images.
//
// Threading: any render thread. The input-encoding log text and notice flag are process-wide;
// the rest works on the caller's values.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/face_region_mask.h"
#include "inference/liveportrait/face_controls.h"
#include "renderer/exchange/production_render_arguments.h"
#include "renderer/exchange/render_exchange.h"
#include "renderer/exchange/render_records.h"

namespace quorbelix::native {

// Where SettingsForRender writes its lines; the global diagnostic log by default.
using AttemptLogLine = void (*)(std::string_view);

inline constexpr std::string_view kInputEncodingNotice =
    "Input Encoding is Auto, but the host did not report the footage's colour space, so Quorbelix assumes "
    "sRGB. Choose the footage's encoding to convert it.";

// The settings at the arguments' frame time. An Auto "input_encoding" (0) becomes the host's
// encoding, or sRGB when the host reported none; with log set, a changed resolution is logged
// and a missing host encoding posts a warning once per process. For a still source or with
// Temporal Stabilize off, the temporal controls become 0 and the manual keyframes are dropped;
// with Temporal Stabilize off, "frame_edge_fill" becomes 1 (Black). Request failures and
// missing controls propagate.
RenderSettings SettingsForRender(RenderExchange& exchange, const ProductionRenderArguments& arguments,
                                 bool log, AttemptLogLine log_line = nullptr);

// The 25 face controls in schema order; throws for a missing or non-finite control.
inference::QuorbelixParameters ReadParameters(const RenderSettings& settings);

// The twelve face mask controls; integers are truncated toward zero.
FaceRegionMaskSettings ReadMaskSettings(const RenderSettings& settings);

// The host image of that kind at that time, squared through the arguments' square-pixel
// session when there is one; null when the host supplied none.
std::unique_ptr<RenderImage> AcquireHostImage(RenderExchange& exchange,
                                              const ProductionRenderArguments& arguments,
                                              RenderRequestKind kind, double time);

// The operational controls an attempt captures when it starts, in comparison order.
struct OperationalSettings {
  std::int64_t uhd_mouth_pixels = 0;
  std::int64_t uhd_eye_pixels = 0;
  std::int64_t automatic_mouth_source = 0;
  std::int64_t frame_edge_fill = 0;
  double plate_grain_mix = 0.0;
  double automatic_placement_softness = 0.0;
  std::int64_t temporal_stabilize = 0;
  double mouth_motion_smoothing = 0.0;
  double eye_motion_smoothing = 0.0;
  std::int64_t motion_blur = 0;
  double motion_blur_shutter_angle = 0.0;
  double keyframe_stabilizer = 0.0;
  std::int64_t keyframe_interval = 0;
  std::int64_t keyframe_offset = 0;
  std::int64_t keyframe_small_faces = 0;
  std::int64_t keyframe_placement = 0;
  std::int64_t keyframe_region = 0;
  double keyframe_region_expand = 0.0;
  double keyframe_region_softness = 0.0;
  std::vector<std::int64_t> manual_keyframe_frames;
};

// Reads the captured controls; throws for a missing or non-finite control.
OperationalSettings ReadOperationalSettings(const RenderSettings& settings);

// Re-samples the settings (without logging) and compares them with the captured ones; the
// manual keyframe lists count only under manual placement with a stabilizer above 0. Throws
// when a control disappeared.
bool OperationalSettingsUnchanged(RenderExchange& exchange, const ProductionRenderArguments& arguments,
                                  const OperationalSettings& captured);

// The checks of the sampled controls: the first failing one throws, "Face to Adjust must be
// between the 1st and 4th face." as RenderStatusError code 7, the others as std::runtime_error.
void CheckAttemptControls(const RenderSettings& settings, const FaceRegionMaskSettings& mask);

namespace internal {
// Forgets the input-encoding line last written and the assumed-sRGB notice posted, so that a test
// repeated in one process sees both again.
void ForgetInputEncodingNotices();
}  // namespace internal

}  // namespace quorbelix::native
