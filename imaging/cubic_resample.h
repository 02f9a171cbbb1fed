#pragma once
// The cubic resampler shared by every warp between frame space and crop space.
//
// Filters are the two-parameter Mitchell–Netravali family (B, C); the shape is chosen from the
// local magnification. Images are cv::Mat of 32-bit floats with 1 to 4 interleaved channels;
// pixel centres sit at integer coordinates. Arithmetic is in 64-bit floats, stored as 32-bit.
//
// Drivers: a perspective warp by a 3x3 matrix and a remap through a per-pixel coordinate map.
// Both create their destination, process it in blocks of 64 rows (each block's rows on
// the shared row loop) and poll the cancel callback on the calling thread between blocks.
//
// Errors: invalid inputs answer code 7 with a fixed sentence; cancellation answers code 1
// "Resampling cancelled."; an OpenCV failure inside answers code 11 "Resampling failed: " with
// the library's text, and exhausted memory code 11 "Resampling ran out of memory.". A failed or
// cancelled warp leaves the destination empty, except a fast-path warp cancelled after it
// finished, which keeps its result.

#include <functional>
#include <opencv2/core.hpp>

#include "core/status.h"
#include "imaging/matrix3.h"
#include "imaging/row_blocks.h"

namespace quorbelix {

// Mitchell–Netravali parameters: (0, 0.75) the sharp Keys cubic (a = -0.75), (1/3, 1/3) the
// Mitchell filter, (0, 0.5) Catmull–Rom.
struct CubicShape {
  double b = 1.0 / 3.0;
  double c = 1.0 / 3.0;
  friend bool operator==(const CubicShape&, const CubicShape&) = default;
};

// The sharp Keys cubic used for decoded faces; also the shape of the OpenCV fast path.
inline constexpr CubicShape kDecodedCubicShape{0.0, 0.75};

enum class ResampleBorder : std::int32_t {
  kZero = 0,       // samples outside the source count as 0
  kReplicate = 1,  // the source's edge pixels are repeated
};

enum class ResampleClamp : std::int32_t {
  kNone = 0,
  kUnit = 1,          // every output channel clamped to [0, 1]
  kContributing = 2,  // clamped to the range of the source samples that contributed (anti-ringing)
};

struct ResampleOptions {
  CubicShape shape;
  ResampleBorder border = ResampleBorder::kZero;
  ResampleClamp clamp = ResampleClamp::kNone;
  double prefilter_sigma = 0.0;  // Gaussian sigma in source pixels before a perspective warp; [0, 64]
  // The prefilter's kernel side: odd, at most 1025; 0 derives it from sigma as lround(8 sigma + 1) | 1.
  int prefilter_kernel = 0;
  // The prefilter blurs the whole source as an image of its own (its edges replicated), and the
  // warp samples that blur exactly as a warp without prefilter samples its source: the result is
  // that warp of cv::GaussianBlur(source, kernel, sigma, BORDER_REPLICATE | BORDER_ISOLATED),
  // bit for bit, without holding the blurred image. Otherwise only the rectangle the warp can
  // reach is blurred, as an image of its own.
  bool prefilter_whole_source = false;
  bool destination_to_source = false;  // the perspective matrix already maps destination to source
  CancelCallback cancel;               // polled between 64-row blocks; may be empty
  // When set, given each block of destination rows as soon as they are written, on the thread
  // that wrote them (any of the row loop's), so that the caller can read them while they are in
  // the cache; the blocks cover the destination once. A warp that is cancelled or fails may leave
  // some rows ungiven.
  std::function<void(const cv::Range& rows, const cv::Mat& destination)> rows_written;
};

// Shapes by local magnification m (m > 1 enlarges), blended with t = smoothstep(clamp(4(m - 1)))
// (t = 0 for NaN). Continuous: Mitchell up to m = 1, the sharp cubic from 1.25. Photograph crop:
// Catmull–Rom up to m = 1, Mitchell from 1.25.
CubicShape ContinuousCubicShape(double magnification);
CubicShape PhotographCropShape(double magnification);

// The Mitchell–Netravali kernel at distance x.
double CubicKernel(const CubicShape& shape, double x);

// Weights of the taps at floor - 1 .. floor + 2 for a position with fraction t in [0, 1]; they
// always sum to 1 (the last is 1 minus the others).
void CubicTapWeights(const CubicShape& shape, double t, double weights[4]);

// 0.5 * sqrt(s^2 - 1) for a finite reduction factor s > 1, else 0.
double ReductionPrefilterSigma(double reduction);

// sqrt(|det J|) of the matrix's projective Jacobian at (x, y); 0 where the denominator is 0 or
// the result is not finite.
double LocalMagnification(const Matrix3& matrix, double x, double y);

// One cubic sample of a 3-channel float image at (x, y) (no prefilter, no cancellation); three
// zeros unless the image is a non-empty CV_32FC3 matrix.
void SampleCubic3(const cv::Mat& image, double x, double y, const CubicShape& shape, ResampleClamp clamp,
                  ResampleBorder border, float out[3]);

// Warps source through matrix into a destination of destination_size and the source's type.
// The sharp cubic without prefilter or contributing clamp runs on OpenCV's perspective warp;
// everything else on the general path, which blurs only the reachable source rectangle when a
// prefilter is asked for. Failures: "Invalid perspective resample.", "Singular resample map.",
// "Unbounded resample map." (code 7), plus the common ones above.
Status ResamplePerspective(const cv::Mat& source, const Matrix3& matrix, cv::Size destination_size,
                           const ResampleOptions& options, cv::Mat& destination);

// Samples source at every position of a 2-channel float map (x, y); the destination has the
// map's size and the source's type. The prefilter sigma is validated but not applied.
// Failure: "Invalid remap resample." (code 7), plus the common ones above.
Status ResampleRemap(const cv::Mat& source, const cv::Mat& map, const ResampleOptions& options,
                     cv::Mat& destination);

}  // namespace quorbelix
