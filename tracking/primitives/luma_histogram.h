#pragma once
// A 32-bin luma histogram of an image and the overlap of two such histograms, for telling
// whether two frames show the same lighting. Pure functions; any thread.

#include <array>

#include "imaging/pixel_views.h"

namespace quorbelix {

// Bin k covers luma [k/32, (k+1)/32); luma below 0 counts in bin 0, luma of 1 or more in the
// last bin, 31. Normalised to sum 1 over the counted pixels; all zero when nothing was counted.
using LumaHistogram = std::array<double, 32>;

// Luma 0.2126 R + 0.7152 G + 0.0722 B of channels 0, 1, 2 of every pixel, in double precision;
// non-finite luma is skipped. All zero for a view without data, with a side below 1, fewer
// than 3 channels or a row stride (floats) below width x channels.
LumaHistogram LumaHistogram32(const FloatImageView& image);

// The sum over the bins of min(a_k, b_k), clamped to [0, 1].
double HistogramIntersection(const LumaHistogram& a, const LumaHistogram& b);

}  // namespace quorbelix
