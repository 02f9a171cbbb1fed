#pragma once
// What the host layer passes with every render call, beside the call's RenderExchange.
//
// Plain value data, filled field by field by the host layer. The renderer never changes the
// caller's record: when it renders in square pixels it works on a copy that carries the
// square-pixel session. Copying copies every field deeply (texts, the declared frame list)
// except the session pointer, which is copied unchanged.
//
// Times are frame times: the frame index within the clip as a double, fractions allowed.

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/interactive_edit.h"
#include "imaging/host_encoding.h"
#include "renderer/exchange/render_records.h"

namespace quorbelix::native {

class SquarePixelSession;

// The GPU memory limit both host layers pass: 6 GiB.
inline constexpr std::uint64_t kHostGpuMemoryLimitBytes = 6'442'450'944ULL;

struct ProductionRenderArguments {
  double frame_time = 0.0;
  RenderRect render_rect;  // the output area; host layers pass {0, 0, width, height}
  double downsample_x = 1.0;
  double downsample_y = 1.0;
  double clip_first_frame = 0.0;
  double clip_last_frame = 0.0;

  bool interactive = false;  // an interactive preview; After Effects renders never are
  bool draft = false;
  bool sequential = false;  // a sequential final render: may run a third attempt
  bool preview_permitted = false;
  bool newer_edit_pending = false;
  bool off_focus_draft = false;
  bool host_is_premiere = false;
  bool moving_hint = false;            // the user is moving a control
  bool edit_in_progress_hint = false;  // set with the moving hint while an edit is in progress
  bool warm_up_request = false;        // warm the moving preview tier first
  bool overlay_in_sequential_render = false;

  std::optional<double> focused_frame;  // the frame the user is looking at; none when unknown
  bool loading_frame_permission = false;
  bool single_frame_source = false;  // a still: temporal features are off

  // The encoding derived from the host's working colour space (present when it is known);
  // none makes Auto fall back to sRGB.
  std::optional<HostEncoding> resolved_input_encoding;
  std::string working_color_space_name;

  // A finite ratio in [0.05, 20] at least 1e-6 away from 1 renders through square pixels.
  double pixel_aspect_ratio = 1.0;
  SquarePixelSession* square_pixel_session = nullptr;  // set only on the renderer's own copy

  // Two words whose meaning is the renderer's; both host layers pass these values.
  std::array<std::int32_t, 2> renderer_words{std::numeric_limits<std::int32_t>::min(), 1};
  std::int32_t interactive_premiere_mark = 0;  // 1 for a Premiere draft or drag preview

  std::uint64_t gpu_memory_limit_bytes = 0;
  InteractiveCadenceMode cadence_mode = InteractiveCadenceMode::kWait;
  std::string host_clip_identity;  // a change between renders drops the per-clip analysis
  // The source frame times the host made available, ascending; none: any time can be served.
  std::optional<std::vector<double>> declared_source_frames;
};

}  // namespace quorbelix::native
