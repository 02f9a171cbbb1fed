#pragma once
// Plate grain synthesis: unit-variance grain with the plate's grain size and channel
// correlation, anchored to frame pixel coordinates (a pixel's grain depends only on the seed and
// its coordinates, so any rectangle around it gives it the same value), the noise strength by
// channel and brightness, a per-frame seed, and the resampling of the grain share map.
//
// Pure; the grain passes run as parallel row loops.

#include <cstdint>
#include <opencv2/core.hpp>
#include <string_view>

#include "core/status.h"
#include "imaging/plate_noise.h"

namespace quorbelix {

// The noise standard deviation of channel (0..2) at luma, interpolated between bin centres;
// 0 for a non-finite luma, another channel or a model that is not valid.
// Called by tests only; no product code calls it.
float PlateNoiseSigma(const PlateNoiseModel& model, int channel, double luma);
// PlateNoiseSigma of channels 0, 1 and 2 at one luma, the bins found once.
void PlateNoiseSigmas(const PlateNoiseModel& model, double luma, float sigma[3]);

// The frame's seed from the source's content identity and the frame time (quantised to 2^-20 s;
// a non-finite time, or one that rounds to 0 from below, counts as 0).
std::uint64_t PlateGrainSeed(std::string_view identity, double time_seconds);

// out = CV_32FC3 of rect's size; pixel (i, j) is the grain of frame pixel (rect.x + j, rect.y + i).
// Failures (out released): code 7 "Invalid grain synthesis request." for an empty rectangle or a
// grain size outside 0..8; code 11 "Grain synthesis failed: <what>".
Status SynthesizePlateGrain(std::uint64_t seed, const PlateNoiseModel& model, const cv::Rect& rect,
                            cv::Mat& out);

// Area-resizes a CV_32FC1 grain share map to side x side, clamped to 0..1; share and out may be
// the same matrix. Failures (out released): code 7 "Invalid plate grain share." (bad input, or a value
// outside
// [-0.00001, 1.00001] after resizing); code 11 "Plate grain share resampling failed: <what>".
Status ResamplePlateGrainShare(const cv::Mat& share, int side, cv::Mat& out);

}  // namespace quorbelix
