#pragma once
// The multiband join of generated-feature detail and the source detail the pull field carries,
// and the Laplacian-pyramid blend it runs on.
//
// Both operations are stateless, never modify their inputs and return a Status: code 7 for
// invalid input, 1 when cancelled, 11 for OpenCV errors, exhausted memory and non-finite results.
// The callback is polled on the calling thread only.

#include <opencv2/core.hpp>
#include <span>
#include <vector>

#include "core/status.h"
#include "detail/uhd/uhd_detail_source.h"
#include "imaging/pixel_views.h"
#include "imaging/row_blocks.h"

namespace quorbelix {

// What the join did, zeroed at entry: the joined native rectangle (right and bottom exclusive),
// the pyramid levels asked of the blend and the mean absolute change per channel value.
struct UhdDetailBandJoinDiagnostics {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  int levels = 0;
  double mean_change = 0.0;
};

// The level count the blend runs for an image of the given size: 1 below 2, otherwise lowered
// while the short side is below 2^(levels+1), down to 1.
int DetailBlendLevels(int rows, int cols, int levels);

// Blends a (where mask is 1) and b (where it is 0) band by band over Gaussian/Laplacian pyramids,
// each band's gain lifted (at most doubled) toward the mask-weighted local energy of the two
// inputs' bands. a, b: equal float images of 1 to 4 channels; mask: one-channel float of the same
// size; levels 1..6. out is released first and receives the blend in a's type.
// Errors: 7 "Invalid multiband detail blend.", 1 "Multiband blend cancelled.", 11 "Multiband blend
// failed: <text>" or "Multiband blend ran out of memory.".
Status BlendDetailLaplacian(const cv::Mat& a, const cv::Mat& b, const cv::Mat& mask, int levels, cv::Mat& out,
                            const CancelCallback& cancel);

// Joins the source detail band into the native generated-feature detail (N·N·3, in place) around
// the seam of the pull weight (0.02 < w < 0.98) where the support map (512·512, read at crop
// position minus offset) is above 0. Pull field: 512·512·C with C = 6 or 10. No seam leaves the
// detail unchanged. The detail is written only after the blend succeeded; every written value
// lies within ±0.12. diagnostics may be null.
// Errors: 7 "The detail band join received invalid inputs.", 1 "UHD detail processing was
// cancelled.", 11 "The detail band join is not finite." or "The detail band join failed: <text>";
// the blend's own failures unchanged.
Status JoinUhdDetailBands(const UhdDetailSource& source, std::span<const float> pull_field,
                          std::span<const float> support, Point2d offset, std::vector<float>& detail,
                          UhdDetailBandJoinDiagnostics* diagnostics, const CancelCallback& cancel);

}  // namespace quorbelix
