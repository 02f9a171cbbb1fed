#pragma once
// Reading the host's own source frame in sRGB, for the compositing steps that take face pixels
// from the footage itself.
//
// Views are interleaved float images with row 0 on top (the stride may be negative), 3 or 4
// channels in a HostEncoding; a premultiplied 4-channel view is unpremultiplied before the
// conversion. Results are sanitised: an infinite value becomes ±65504, NaN becomes 0.
// Reentrant; no state.

#include <cstdint>

#include "imaging/host_encoding.h"
#include "imaging/pixel_views.h"

namespace quorbelix {

// One source pixel in sRGB. The caller keeps (x, y) inside the view.
void ReadSrgb(const FloatImageView& view, std::int32_t x, std::int32_t y, HostEncoding encoding, float out[3]);

// The source at a real position in sRGB: the position clamped into the image; integer positions
// read the pixel, others the Catmull-Rom cubic of the 4 x 4 taps around it (rows and columns
// clamped), each channel clamped to the range of its contributing taps.
void SampleOriginalSrgb(const FloatImageView& view, double x, double y, HostEncoding encoding, float out[3]);

}  // namespace quorbelix
