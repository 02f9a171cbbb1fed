#pragma once
// Separable axis-aligned resize of whole frames: one horizontal and one vertical pass, each axis
// with its own scale and offset. An enlarged (or kept) axis uses the sharp Keys cubic with an
// anti-ringing clamp to the range of the taps it read; a reduced axis uses the Mitchell filter
// (B = C = 1/3) widened by the reduction factor, with normalised weights and no clamp (its small
// negative lobes can overshoot a hard edge by a couple of percent).
//
// Images are interleaved 32-bit floats of 1 to 8 channels seen through plane views with signed
// row strides (rows may run backwards in memory). Tap indices are clamped into the image (edge
// pixels repeat); non-finite samples count as 0; sums are 64-bit.
//
// Alpha-weighted mode treats the last channel as alpha: colour is filtered premultiplied and
// divided by the filtered alpha afterwards (colour 0 where that alpha is below 1e-4).
//
// The passes run band by band on the row loop (parallel from 65,536 pixels): each
// band of 64 destination rows filters the source rows it reads horizontally into its own buffer,
// then vertically into the destination. There is no cancellation. A failure after the passes
// started may leave the destination partly written.

#include <cstdint>

#include "core/status.h"
#include "imaging/pixel_views.h"

namespace quorbelix {

// Destination index i on an axis samples the source at scale * (i + 0.5) + offset - 0.5.
// Failures: code 7 "Invalid axis-aligned resample." for unset data, channels outside 1..8,
// sizes below 1, a row stride smaller than channels x width, a scale that is not positive and
// finite, a non-finite offset, or the alpha flag with one channel; code 11 "Resampling failed: "
// with the text of a failure inside the passes.
Status ResampleAxisAligned(const FloatPlaneView& source, std::int32_t channels,
                           const MutableFloatPlaneView& destination, double scale_x, double offset_x,
                           double scale_y, double offset_y, bool alpha_weighted);

// Resamples the whole source onto the whole destination (scale = source / destination length,
// offsets 0). Code 7 "Invalid separable resize." when either image has a width or height below 1.
Status ResizeSeparable(const FloatPlaneView& source, std::int32_t channels,
                       const MutableFloatPlaneView& destination, bool alpha_weighted);

}  // namespace quorbelix
