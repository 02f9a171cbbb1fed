#pragma once
// The temporal stages' view of host frames: a host frame as a 3-channel float sRGB matrix
// (rows top to bottom), converted once per frame per attempt, and the square face crop cut out of
// such a matrix.
//
// ConvertHostFrameToRgb counts what it converts in the attempt's HostConversionDiagnostics and
// telemetry (the frame being rendered as "primary", any other as "temporal"), and after a
// successful conversion asks the attempt whether the result still matters.
//
// Threading: the attempt's render thread; the caller owns the matrices.

#include <array>
#include <cstdint>
#include <functional>
#include <opencv2/core.hpp>

#include "core/render_telemetry.h"
#include "core/status.h"
#include "imaging/host_encoding.h"
#include "renderer/attempt/render_diagnostics.h"
#include "renderer/exchange/render_records.h"

namespace quorbelix::native {

// What a conversion needs of its attempt.
struct HostFrameConversion {
  HostEncoding encoding = HostEncoding::kSrgb;
  // True once the exchange is cancelled or a cache the attempt builds on has moved on.
  std::function<bool()> obsolete;
  HostConversionDiagnostics* diagnostics = nullptr;  // may be null
  RenderHotPathTelemetry* telemetry = nullptr;       // may be null
};

// Fills `matrix` (height x width, CV_32FC3, sRGB) from `image`; row i of the matrix is host row
// bounds.y1 - 1 - i. A matrix that already holds pixels is left alone (success, nothing counted).
// Failures: code 7 "Temporal source image is not 32-bit float.", code 7 "Temporal source image
// has unsupported components.", code 3 "Temporal source image has invalid bounds.", code 3
// "Temporal source image contains an inaccessible row.", the row conversion's failures, and
// code 1 "Host-frame conversion became obsolete." after a conversion the attempt no longer needs
// (the matrix keeps its pixels). Statistics are counted for failed conversions too.
Status ConvertHostFrameToRgb(const HostFrameConversion& conversion, const RenderImage& image, cv::Mat& matrix,
                             bool current);

// A size x size crop of `frame` (CV_32FC3) through the row-major 3x3 frame-to-crop matrix:
// bilinear sampling, zero outside the frame. This is the crop without a frame-edge fill plan.
void SampleFaceCrop(const cv::Mat& frame, const std::array<double, 9>& frame_to_crop, int size, cv::Mat& out);

}  // namespace quorbelix::native
