#pragma once
// Motion blur along a per-pixel velocity: every pixel becomes the mean of the image sampled
// evenly along a segment centred on it, with the direction and length of its own motion during
// the exposure (velocity in pixels per frame times the shutter fraction). Sample positions are
// clamped into the image, so borders replicate.
//
// Images are two-dimensional cv::Mat of 32-bit floats with 1 to 4 channels; the velocity is
// CV_32FC2 of the same size; all values finite. The filter runs in single precision, rows in
// blocks of 64 with the cancellation callback polled before each block on the calling thread and
// each block's rows on the row loop (parallel from 65,536 pixels).
//
// Failures: code 7 "Invalid motion blur inputs.", code 1 "Motion blur cancelled.", code 11
// "Motion blur failed: " with OpenCV's text. On failure the output is left as it was.
//
// Inside a dense-flow scope whose backend is not the CPU, the blur is first tried on the GPU
// (detail/gpu/motion_blur_gpu.h), which gives the same image; any GPU failure falls back to the
// CPU filter, and the diagnostics count the passes, fallbacks, waits and the last GPU reason.

#include <opencv2/core.hpp>
#include <string>

#include "core/status.h"
#include "imaging/row_blocks.h"

namespace quorbelix {

// Counters the caller owns and may reuse across calls; the operations only add to them. Not to
// be shared by concurrent calls.
struct MotionBlurDiagnostics {
  int gpu_passes = 0;
  int cpu_passes = 0;          // calls completed by the CPU filter
  int fallbacks = 0;           // GPU attempts that failed
  double max_streak_px = 0.0;  // largest streak length seen
  std::string reason;          // text of the last GPU failure
  int waits = 0;               // GPU slot waits
  int transient_fallbacks = 0;
};

// angle / 360 clamped to [0, 1] for modes 1 and 2 with a finite angle; otherwise 0.
double MotionBlurShutterFraction(int motion_blur_mode, double shutter_angle_degrees);

// True when the image is a non-empty 2-D CV_32F image of 1 to 4 channels, the velocity is
// CV_32FC2 of its size, the fraction is ±0 or in (0, 1], and both are finite.
bool ValidBlurInputs(const cv::Mat& image, const cv::Mat& velocity, double shutter_fraction);

// The blur. When fraction x the largest velocity magnitude is below 0.001 the output is a deep
// copy of the image and no pass is counted (max_streak_px is still updated).
Status MotionBlurAlongVelocity(const cv::Mat& image, const cv::Mat& velocity, double shutter_fraction,
                               cv::Mat& out, const CancelCallback& cancel,
                               MotionBlurDiagnostics* diagnostics);

// The CPU filter alone, for every pixel (it does not take the short cut of a still field).
Status MotionBlurAlongVelocityCpu(const cv::Mat& image, const cv::Mat& velocity, double shutter_fraction,
                                  cv::Mat& out, const CancelCallback& cancel);

}  // namespace quorbelix
