#pragma once
// Measures of an edited face against the footage it was edited from, frame by frame and over a
// clip: how much the edit moves on its own (jitter), how visible the paste boundary is (seam
// energy) and how much of the footage's fine detail the edited face keeps (detail ratio).
//
// Pictures are 8-bit BGR frames of one size (OpenCV's order, row 0 at the top); every measure
// works on their luma in levels of 255. A face is a box in frame pixels; its mask is the ellipse
// inscribed in the box, clipped to the frame.
//
// - Jitter: the edit is the edited-minus-original difference D_t, lightly smoothed so that the
//   footage's own sensor noise, which the edit does not carry, counts little. The difference of
//   frame t+1 is carried onto frame t along the face's own motion (a given affine map from frame t
//   to frame t+1, or else the dense flow of the original from t to t+1 around the face), and the
//   jitter of the pair is the root mean square of D'_{t+1} - D_t inside the face of frame t. A
//   clip's jitter is the root mean square over its pairs. An edit that moves with the face has
//   zero jitter; one that alternates between +a and -a has jitter 2a.
// - Seam energy: the edited region is where the smoothed |D| exceeds a threshold near the face;
//   its boundary band (a ring of a few percent of the face's size) carries the paste's edge. The
//   seam energy is the mean squared gradient of the edited frame in that band over the same of the
//   original: 1 when the paste leaves no edge of its own, large for a hard seam. A frame with no
//   edited region has seam energy 1.
// - Detail ratio: the fine-detail energy of a frame is the mean square of a difference-of-
//   Gaussians band of its luma inside the face; the ratio is the edited clip's sum over the
//   original's. A blurred face has a ratio below 1.
//
// Errors are Status values with one sentence; nothing throws.

#include <opencv2/core.hpp>
#include <span>
#include <vector>

#include "core/status.h"

namespace quorbelix::quality {

struct EditMeasureOptions {
  double difference_sigma = 1.0;     // Gaussian smoothing of the difference before the jitter
  double detail_fine_sigma = 0.7;    // the detail band: luma smoothed by this ...
  double detail_coarse_sigma = 2.0;  // ... minus luma smoothed by this
  double change_levels = 1.5;        // |D| above this (smoothed, in levels) is the edited region
  double band_fraction = 0.04;       // the seam band's half width as a share of the face's height
  double flow_margin = 0.5;          // the flow is computed on the face box grown by this share
};

// One clip's frames. `motions`, when not empty, holds one map per pair: frame t's pixel
// coordinates to frame t+1's (2 x 3, double); otherwise the original's dense flow is used.
struct EditClip {
  std::span<const cv::Mat> original;
  std::span<const cv::Mat> edited;
  std::span<const cv::Rect2d> faces;  // one per frame
  std::span<const cv::Matx23d> motions;
};

struct EditMeasures {
  double jitter = 0.0;        // levels, root mean square over the pairs
  double seam = 1.0;          // mean over the frames
  double detail_ratio = 1.0;  // edited over original
  std::vector<double> pair_jitter;
  std::vector<double> frame_seam;
};

// The face's mask: 1 inside the ellipse inscribed in `face`, 0 elsewhere (CV_8U).
cv::Mat FaceEllipseMask(cv::Size size, const cv::Rect2d& face);

// Luma in levels of 255 (CV_32F) of an 8-bit BGR picture.
cv::Mat Luma(const cv::Mat& bgr);

// Mean square of the detail band of `luma` inside `mask`; 0 for an empty mask.
double DetailEnergy(const cv::Mat& luma, const cv::Mat& mask, const EditMeasureOptions& options);

// The seam energy of one frame (see above).
double SeamEnergy(const cv::Mat& original_luma, const cv::Mat& edited_luma, const cv::Rect2d& face,
                  const EditMeasureOptions& options);

// The jitter of one pair: `motion` maps frame t's coordinates to frame t+1's; null for the
// original's dense flow.
double PairJitter(const cv::Mat& original_t, const cv::Mat& edited_t, const cv::Mat& original_next,
                  const cv::Mat& edited_next, const cv::Rect2d& face_t, const cv::Matx23d* motion,
                  const EditMeasureOptions& options);

// Every measure over the clip. Code 7 "The original and edited clips must have the same number of
// frames, with one face each" or "Every frame must be 8-bit BGR of the first frame's size" for
// unfit input, "A clip of motions needs one motion for each pair of frames" for a wrong count of
// motions, "Every face must lie inside the frame with a positive size" for a face outside.
Status MeasureEdit(const EditClip& clip, const EditMeasureOptions& options, EditMeasures& out);

}  // namespace quorbelix::quality
