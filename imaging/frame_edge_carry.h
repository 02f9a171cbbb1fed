#pragma once
// Carrying an edited face across the frame's edges. Where the face crop reaches beyond the
// frame, the generator saw padding near that edge, so the face image there is unreliable. The
// carry keeps the face inside a safe rectangle set back from every frame edge the crop crosses,
// and outside it rebuilds each face pixel as the source pixel plus the edit (face minus source)
// found at the nearest safe pixel, so the change runs on smoothly to the edge.
//
// Reentrant; one pass on the calling thread.

#include <cstdint>

#include "core/status.h"
#include "imaging/crop_transform.h"
#include "imaging/host_encoding.h"
#include "imaging/pixel_views.h"

namespace quorbelix {

// face is the 3-channel sRGB face of the frame region starting at (region_x, region_y), changed
// in place; source is the frame (3 or 4 channels, host encoding). offset is the registration
// offset in crop pixels, margin in crop pixels. Failures, before anything changes: code 3
// "Invalid frame-edge carry layout.", code 7 "Invalid frame-edge carry transform.". A crop
// inside the frame, or a safe rectangle that misses the region, changes nothing.
Status CarryFaceAcrossFrameEdges(const FloatImageView& source, HostEncoding encoding,
                                 const CropTransform& crop, double offset_x, double offset_y,
                                 std::int32_t region_x, std::int32_t region_y,
                                 const MutableFloatImageView& face, double margin);

}  // namespace quorbelix
