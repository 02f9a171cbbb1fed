#pragma once
// Dense motion between two face crops of one size, precise enough to carry fine detail from one
// to the other, and how far that motion can be trusted pixel by pixel.
//
// Crops: CV_32FC3, RGB, values nominally 0..1, all finite, width and height each in 64..2048.
// Flows: CV_32FC2; the forward flow lives on crop a's grid (the content at p of a is at
// p + forward(p) in b), the backward flow on b's grid pointing back into a.
//
// The flows run on a GPU device leased once per call when the calling thread's dense-flow scope
// allows it (dense_flow_scope.h), else on the CPU with OpenCV's Farneback; a GPU failure (code 2
// or more) is repeated once on the CPU. Every call that is not cancelled records one result in the
// thread's scope. Outputs are released on entry and filled only on success.
//
// Failures: code 1 "Detail consistency cancelled" (a throwing callback counts as a cancel); code 7
// "Invalid detail flow inputs" / "Invalid seeded detail flow inputs"; code 11 "Nonfinite refined
// flow" or with OpenCV's text. Any thread; per-pixel passes run on the shared row loop.

#include <opencv2/core.hpp>
#include <string>

#include "core/status.h"
#include "detail/flow/farneback_cpu.h"
#include "imaging/row_blocks.h"

namespace quorbelix {

// Coarse to fine: a Farneback pair (window 31) on the crops area-scaled so that their larger side
// is at most 512; when the crops are larger than that, the coarse flows are upsampled (bilinear,
// vectors scaled by the size ratio) and refined at full size by the seeded pass below.
Status EstimateRefinedDetailFlow(const cv::Mat& a, const cv::Mat& b, cv::Mat& forward, cv::Mat& backward,
                                 const CancelCallback& cancel);

// The seeded pass from flows the caller already has: a Farneback pair with window 15 started from
// the seeds, fused with them by forward-backward agreement (a pixel whose refined flows disagree
// by at most 0.1 px takes the refined vector, by 0.35 px or more keeps its seed, smoothly between).
// Runs on the crops area-scaled so that the larger side is at most 1024; seeds of another size are
// resized bilinearly with their vectors scaled, and the results are brought back to the crops'
// size the same way. Seeds: CV_32FC2, non-empty, finite, of one size. working_side, when given,
// is 0 on entry and on success the larger side of the grid the refinement ran on.
Status RefineDetailFlowFromSeed(const cv::Mat& a, const cv::Mat& b, const cv::Mat& seed_forward,
                                const cv::Mat& seed_backward, cv::Mat& forward, cv::Mat& backward,
                                const CancelCallback& cancel, int* working_side = nullptr);

// One crop of the seeded pass made ready beforehand: checked, area-scaled to the working grid, in
// grey and, for the CPU's pair, expanded. A crop refined against several others (one frame and its
// neighbours) is prepared once, and a crop's preparation may run ahead on another thread while
// its seeds are measured. Read-only once made: pairs on several threads may share one.
struct SeededFlowCrop {
  cv::Size size;                 // the crop's
  bool valid = false;            // the crop passed the input checks (type, side, finite)
  std::string error;             // what preparing a valid crop threw; the refinement reports it
  cv::Mat grey;                  // the working grid's grey levels, 0..255
  FarnebackExpansion expansion;  // of grey; empty unless made for the CPU
};

// Never throws (a failure is kept in `error`). With expand_for_cpu the expansion is made too;
// pass false where a GPU may compute the flows, which then read the grey image alone.
SeededFlowCrop PrepareSeededFlowCrop(const cv::Mat& crop, bool expand_for_cpu);

// RefineDetailFlowFromSeed on prepared crops: the same flows, results and failures as the call on
// the crops themselves. The flows of either call are images of the flows' plane store
// (FlowPlaneAllocator, farneback_cpu.h), to be let go before the module unloads.
Status RefineDetailFlowFromSeed(const SeededFlowCrop& a, const SeededFlowCrop& b, const cv::Mat& seed_forward,
                                const cv::Mat& seed_backward, cv::Mat& forward, cv::Mat& backward,
                                const CancelCallback& cancel, int* working_side = nullptr);

// The edit motion between the edited and the neutral 512 x 512 RGB generation (forward: from each
// edited pixel to its place in the neutral one): the refined flow with `refine`, else the plain
// grey flow pair (dense_flow_pair.h) with its own messages. Code 7 "UHD edit motion needs 512 x 512
// RGB generations." for other inputs.
Status EstimateUhdEditFlow(const cv::Mat& edited, const cv::Mat& neutral, bool refine, cv::Mat& forward,
                           cv::Mat& backward, const CancelCallback& cancel);

// Per-pixel confidence in [0, 1] (CV_32F on a's grid) of a flow pair between crops a and b: the
// product of falloffs of the gradient error (0.02..0.12), the largest channel error (0.03..0.15)
// and the forward-backward error (0.25..1.25) at the forward target, 0 where the target is outside
// b. Empty for invalid input: a empty, a or b not CV_32FC3, a flow not CV_32FC2, a size other than
// a's, or a value that is not finite.
cv::Mat DetailFlowConfidence(const cv::Mat& a, const cv::Mat& b, const cv::Mat& forward,
                             const cv::Mat& backward);

// One crop's share of the confidence made once: the crop (shared, not copied), whether it passes
// the checks, and its grey gradients. A frame compared with several others prepares its crop once;
// read-only once made. Never throws: a failure leaves `valid` false.
struct ConfidenceCrop {
  cv::Mat crop;
  bool valid = false;  // non-empty, 2-D, CV_32FC3, every value finite, gradients made
  cv::Mat gx;
  cv::Mat gy;
};
ConfidenceCrop PrepareConfidenceCrop(const cv::Mat& crop);

// DetailFlowConfidence on prepared crops: the same map, empty where that call gives an empty one.
// The map's image is made with `allocator` when one is given.
cv::Mat DetailFlowConfidence(const ConfidenceCrop& a, const ConfidenceCrop& b, const cv::Mat& forward,
                             const cv::Mat& backward, cv::MatAllocator* allocator = nullptr);

// The mean over the map of S((v - 0.15) / 0.2): ones give 1, values up to 0.15 give 0, 0.25 counts
// half. 0 for a map that is empty or not CV_32F.
double ConfidentFraction(const cv::Mat& confidence);

}  // namespace quorbelix
