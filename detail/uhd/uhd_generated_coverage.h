#pragma once
// The generated coverage source: the native face coverage of a frame (the anatomical face support
// at the native side N, with the face alignment shift), and its reprojection through the
// source-anchored reprojection into the 512 x 512 coverage map of the current edit, which tells the
// generated-detail path where the photographed face covers the output crop.
//
// Cancellation is code 1 "UHD detail processing was cancelled."; OpenCV errors are code 11 with
// their text. Both operations run on the calling thread.

#include <cstdint>
#include <span>
#include <vector>

#include "core/status.h"
#include "detail/uhd/uhd_detail_execution_options.h"
#include "detail/uhd/uhd_detail_reprojection.h"
#include "imaging/crop_transform.h"
#include "imaging/pixel_views.h"

namespace quorbelix {

struct UhdGeneratedCoverageSource {
  std::int32_t dimension = 0;  // N, 512..2048; 0 when empty
  double alignment_dx = 0.0;   // 512-crop pixels; 0 when no alignment was accepted
  double alignment_dy = 0.0;
  std::vector<float> coverage;  // N·N, 0..1

  UhdGeneratedCoverageSource() = default;
  UhdGeneratedCoverageSource(const UhdGeneratedCoverageSource&) = default;
  UhdGeneratedCoverageSource& operator=(const UhdGeneratedCoverageSource&) = default;
  UhdGeneratedCoverageSource(UhdGeneratedCoverageSource&& other) noexcept { *this = std::move(other); }
  // Copies N and the shifts and moves the coverage, leaving other's vector empty.
  UhdGeneratedCoverageSource& operator=(UhdGeneratedCoverageSource&& other) noexcept;

  // N within 512..2048, N·N coverage values and finite shifts.
  bool valid() const;
};

// From the frame: the face support of the crop and landmarks resized to N x N, and the face
// alignment (the options' precomputed one, else from the landmarks, else phase correlation on the
// sampled 512 crop), neither rounded nor averaged. out is reset first and filled on success only.
// Code 7 "UHD coverage preparation received invalid source geometry."; code 11 "UHD coverage
// preparation ran out of memory.".
Status PrepareUhdGeneratedCoverageSource(const FloatRgbFrame& frame, const CropTransform& crop,
                                         std::span<const Point2d> landmarks,
                                         const std::vector<float>& neutral, UhdGeneratedCoverageSource& out,
                                         const UhdDetailExecutionOptions& options);

// The same from the frame's size alone; needs options.neutral_alignment and reads no pixels.
// Code 7 "UHD coverage preparation from a frame size needs the face alignment.".
Status PrepareUhdGeneratedCoverageSource(int width, int height, const CropTransform& crop,
                                         std::span<const Point2d> landmarks,
                                         const std::vector<float>& neutral, UhdGeneratedCoverageSource& out,
                                         const UhdDetailExecutionOptions& options);

// The 512·512 coverage map of the current edit (the reprojection's generated-detail limit), or
// nothing when the reprojection made none. Code 7 "UHD generated coverage received invalid
// inputs.", "UHD detail received nonfinite neutral visibility."; code 11 "UHD generated coverage
// ran out of memory.". The diagnostics, when given, are written on every exit.
Status ReprojectUhdGeneratedCoverage(const UhdDetailReprojectionInput& input,
                                     const UhdGeneratedCoverageSource& source, std::vector<float>& out,
                                     UhdDetailReprojectionDiagnostics* diagnostics,
                                     const UhdDetailExecutionOptions& options);

}  // namespace quorbelix
