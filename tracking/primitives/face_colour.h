#pragma once
// A colour signature of a detected face and of the clothing just below it, for telling apart
// faces that geometry alone cannot. Pure functions; never fail; any thread.

#include <array>

#include "imaging/pixel_views.h"
#include "tracking/primitives/face_detection.h"

namespace quorbelix {

// Bin k of either histogram is hue bin k / 4 (16 bins around the hue circle) and saturation
// bin k mod 4 (4 bins). A default colour is all zero and not valid.
struct FaceColour {
  std::array<float, 64> face_histogram{};   // the face, normalised to sum 1 (all zero if nothing counted)
  std::array<float, 64> below_histogram{};  // the region just below the box: neck and clothing
  bool valid = false;                       // both histograms counted at least one sample
};

// Samples the face box inset by 20 % on every side, and the region from 10 % to 90 % of the
// box's width and from its bottom down by 60 % of its height, each on a 24 x 24 grid of
// bilinear samples inside the frame. Samples darker than value 0.08 or paler than saturation
// 0.1 are skipped. An invalid colour for a frame without data, narrower or lower than 2
// pixels or with a row stride below 3 x width, and for a detection whose box or score is not
// finite or whose box is empty.
FaceColour MeasureFaceColour(const FloatRgbFrame& frame, const FaceDetection& detection);

// The mean of the Hellinger distances of the two histogram pairs, in [0, 1]; 1 when either
// colour is not valid.
double FaceColourDistance(const FaceColour& a, const FaceColour& b);

}  // namespace quorbelix
