#pragma once
// Farneback dense optical flow on the CPU's cores, both directions of a pair at once. It computes
// what cv::calcOpticalFlowFarneback computes for the same settings (a Gaussian-blurred and
// resized image pyramid, polynomial expansion with poly_n 7 and poly_sigma 1.5, the matrix update
// and the Gaussian-window flow update), with the same arithmetic in the same order, but every
// stage runs over the shared row loop (imaging/row_blocks.h) and the two directions share one
// pyramid and one polynomial expansion per level.
//
// Deterministic: each output value is computed by one fixed sequence of operations whichever
// thread runs it, so two runs give the same bytes. Agreement with OpenCV's single-threaded call
// is checked by tests/detail/flow/farneback_cpu_test.cpp (the measured difference is stated
// there).
//
// Threading: call from any thread. The row loops fan out over the shared row loop from any thread,
// a row body or a task included (see imaging/row_blocks.h).
//
// Memory: the working planes of a call (the blurred image and the pyramid's levels, the pair's
// expansions, the four matrix planes and the coarser levels' flows) are blocks leased from a
// process-wide store (flow_scratch.h) and given back when the call ends, so the next call writes
// into pages already mapped rather than fresh ones. Each block serves one call at a time. The
// store keeps at most kFarnebackScratchLimit bytes of idle blocks (the longest-kept go first)
// until ReleaseFarnebackScratch empties it; the renderer's purge and the host's idle trim (10 s
// after the last render) call it. The outputs, and the expansions a caller keeps, are never store
// blocks.

#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

#include "imaging/row_blocks.h"

namespace quorbelix {

// cv::calcOpticalFlowFarneback's parameters.
struct FarnebackSettings {
  double pyramid_scale;
  int levels;
  int window;
  int iterations;
  int poly_n;
  double poly_sigma;
  int flags;
};

// The plain flow: pyramid 0.5 x 4, window 31, Gaussian window.
inline constexpr FarnebackSettings kCoarseFarneback = {0.5, 4, 31, 5, 7, 1.5, 256};
// The seeded refinement: window 15, starting from the flows the outputs hold on entry.
inline constexpr FarnebackSettings kRefineFarneback = {0.5, 4, 15, 5, 7, 1.5, 260};

// True for the settings ComputeFarnebackPair computes: poly_n 7, poly_sigma 1.5, the Gaussian
// window flag, a pyramid scale in (0, 1), at least one iteration and an odd window of 3 or more.
constexpr bool FarnebackPairSupports(const FarnebackSettings& s) {
  return s.poly_n == 7 && s.poly_sigma == 1.5 && (s.flags & 256) != 0 && s.pyramid_scale > 0.0 &&
         s.pyramid_scale < 1.0 && s.levels >= 0 && s.iterations >= 1 && s.window >= 3 && s.window % 2 == 1;
}

// The forward flow from prev to next and the backward flow from next to prev (CV_32FC2 of the
// images' size), as two cv::calcOpticalFlowFarneback calls with these settings would give. prev
// and next are CV_32FC1 of one size. With the initial-flow flag (4) forward and backward hold
// their starting flows on entry (CV_32FC2 of the image size). The callback is polled on the
// calling thread between stages; returns false when it asks to stop, leaving both outputs as
// they were. Throws std::invalid_argument for unsupported settings or shapes, and what OpenCV
// throws (for instance when memory runs out).
bool ComputeFarnebackPair(const cv::Mat& prev, const cv::Mat& next, cv::Mat& forward, cv::Mat& backward,
                          const FarnebackSettings& settings, const CancelCallback& cancel);

// One image's polynomial expansion at every pyramid level the settings reach for its size
// (levels[k]: level k's CV_32FC(5) coefficients), as the pair above computes it for either image.
// Pairs that share an image (one frame flowed against several others) compute it once.
struct FarnebackExpansion {
  cv::Size size;
  double pyramid_scale = 0.0;
  std::vector<cv::Mat> levels;
};

// The expansion of a CV_32FC1 image (a view is expanded as an image of its own). Throws
// std::invalid_argument for unsupported settings or another image type, and what OpenCV throws.
FarnebackExpansion ExpandFarnebackImage(const cv::Mat& image, const FarnebackSettings& settings);

// The pair above from the two images' expansions, made beforehand with these settings' pyramid:
// the same bytes as the call on the images. The expansions are only read, so pairs on several
// threads may share one. The outputs are made with `output_allocator` when one is given. Throws
// std::invalid_argument for unsupported settings, expansions of another size or pyramid, or
// missing seeds.
bool ComputeFarnebackPair(const FarnebackExpansion& prev, const FarnebackExpansion& next, cv::Mat& forward,
                          cv::Mat& backward, const FarnebackSettings& settings, const CancelCallback& cancel,
                          cv::MatAllocator* output_allocator = nullptr);

// The idle bytes the store keeps at most: 384 MiB, what a 4K frame with the temporal controls on
// leaves for the next one (its 1024 x 1024 pairs need about 138 MiB of planes each, its 512 x 512
// ones about 35 MiB). A 1080p frame with the temporal controls off keeps about 35 MiB.
inline constexpr std::uint64_t kFarnebackScratchLimit = 402653184;

// The planes the seeded refinement and its callers make at their crops' size every frame (the
// refined flows, the flows brought to the crop's size, a residual warped along them, the warp's
// map, the confidence) come from a second store through this allocator (set as an image's
// `allocator` before the image is made), so that they too are written into pages already mapped.
// It keeps at most kFlowPlaneScratchLimit idle bytes: the planes of two neighbours of a 4K frame
// with the temporal controls on (about 185 MiB each at a crop side of 2000). Its images must be
// gone before the module unloads: every caller frees them before its render returns.
inline constexpr std::uint64_t kFlowPlaneScratchLimit = 402653184;
cv::MatAllocator* FlowPlaneAllocator();

// Frees both stores' idle blocks; blocks leased by running calls or held by images are kept when
// they come back.
void ReleaseFarnebackScratch() noexcept;
// The bytes of both stores' idle blocks.
std::uint64_t FarnebackScratchBytesHeld();

}  // namespace quorbelix
