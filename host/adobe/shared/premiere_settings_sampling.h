#pragma once
// The effect's controls at a source frame time, as a Premiere render answers the renderer's
// settings requests: every canonical control, the instance's generated-detail pack path, the
// Manual Keyframes frames when manual placement is on, and the render's edit snapshot.
//
// Each control comes one of three ways: from the render's current parameters (the frame being
// rendered, or a control that is not animated), from the sequence graph at the clip's media time
// (a retimed clip with a clock), or from a checkout of the parameter at the host time (every other
// case). Any failure fails the whole request with one fixed message (listed in the .cpp's table)
// that goes back to the renderer as the request's error text; a checked-out parameter is always
// checked back in.
//
// Runs on the host render thread that serves the render exchange; it takes the instance's rights
// lock only to copy the project state.

#include <filesystem>
#include <optional>
#include <string>

#include "core/interactive_edit.h"
#include "host/adobe/shared/premiere_graph.h"
#include "platform/host_sdk/effect_api.h"
#include "renderer/exchange/render_records.h"

namespace quorbelix::adobe {

class ProductionEffectState;

// What the render path hands the step for one render call; everything is borrowed.
struct PremiereSettingsContext {
  // The clip is retimed but has no usable clock: only the current frame can be sampled.
  bool single_frame_source = false;
  // The clip is retimed with a clock and a sequence time: the graph route and clock-based times.
  bool mapped = false;
  double current_frame = 0;   // the source frame being rendered
  double timeline_frame = 0;  // the render call's frame as the edit snapshot records times
  const PremiereGraphSource* graph_source = nullptr;
  const PF_InData* in_data = nullptr;
  PF_ParamDef** params = nullptr;
  std::filesystem::path media_path;
  ProductionEffectState* state = nullptr;
  bool is_premiere = true;
  InteractiveEditSnapshot edit_snapshot;
};

struct SampledSettings {
  std::optional<native::RenderSettings> settings;
  std::string error;  // set exactly when settings is empty
};

SampledSettings SamplePremiereSettings(const PremiereSettingsContext& context, double time);

}  // namespace quorbelix::adobe
