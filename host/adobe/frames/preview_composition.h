#pragma once
// Frame operations of Premiere's reduced-size previews: choosing the preview size, resampling an
// owned frame, composing a draft preview from the renderer's face layer over the full-size
// source, fitting a Premiere picture onto its sequence canvas, and drawing the model-loading
// notice. Pure functions of caller-owned frames; the inputs are never modified, except the frame
// handed to CompositeLoadingNotice.

#include <array>
#include <cstdint>
#include <optional>

#include "host/adobe/frames/owned_frame.h"
#include "renderer/exchange/native_records.h"
#include "renderer/exchange/render_records.h"

namespace quorbelix::adobe {

// Long edge of each "Preview Resolution" value 1 to 5; 0 is full quality.
inline constexpr std::array<std::int32_t, 5> kPreviewResolutionLongEdges{0, 2560, 1920, 1280, 960};

struct PremierePreviewPlan {
  bool preview = false;  // the reduced-resolution route applies
  std::int64_t width = 0;
  std::int64_t height = 0;
  double scale = 1.0;  // rendered size over full size
};

PremierePreviewPlan PlanPremierePreview(bool host_is_premiere, bool interactive_edit,
                                        bool full_quality_requested, std::int32_t preview_resolution,
                                        std::int64_t full_width, std::int64_t full_height);

// The frame resampled to the target extent with its metadata; a same-size target is an exact copy.
FrameConversion ResampleOwnedRgbaFloat32(const OwnedRgbaFloat32Frame& frame,
                                         const native::FrameExtent& target);

// The full-size source with the presented face layer, enlarged by 1 / preview_scale, composited
// over it (premultiplied). Without a usable layer, the rendered frame enlarged to the source's size.
FrameConversion ComposeDraftPreview(const OwnedRgbaFloat32Frame& source,
                                    const OwnedRgbaFloat32Frame& rendered,
                                    const native::PresentedLayer& layer, double preview_scale,
                                    bool skip_layer);

// The sequence extent when the picture fits it as a Premiere canvas: all three extents start at
// (0, 0), the picture and outer extents have the sequence's width, the picture is no taller than
// the sequence and the outer extent no shorter.
std::optional<native::FrameExtent> PremiereSequenceCanvasExtent(const native::FrameExtent& outer,
                                                                const native::FrameExtent& picture,
                                                                const native::FrameExtent& sequence);

// Draws the model-loading notice over the whole frame; false (frame unchanged) when it cannot.
bool CompositeLoadingNotice(OwnedRgbaFloat32Frame& frame);

}  // namespace quorbelix::adobe
