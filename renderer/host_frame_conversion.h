#pragma once
// The temporal stages' view of host frames: a host frame as a 3-channel float sRGB matrix
// (rows top to bottom), converted once per frame per attempt, and the square face crop cut out of
// such a matrix.
//
// ConvertHostFrameToRgb counts what it converts in the attempt's HostConversionDiagnostics and
// telemetry (the frame being rendered as "primary", any other as "temporal"), and after a
// successful conversion asks the attempt whether the result still matters.
//
// Threading: the attempt's render thread; the caller owns the matrices. ConvertHostFrameUncounted
// (and HostFrameConversionAhead's task) may run on any thread.

#include <array>
#include <cstdint>
#include <functional>
#include <opencv2/core.hpp>

#include "core/render_telemetry.h"
#include "core/status.h"
#include "imaging/host_encoding.h"
#include "imaging/task_group.h"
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

// The matrices' blocks are kept when their last holder lets them go, up to
// kKeptHostConversionLimit idle bytes (five 4K frames; the longest-kept go first), and the next
// conversion of a frame of that size takes one; while the conversions of 4K-sized frames held at
// once grow, a spare block is faulted in beside the render for the next one (within the same
// limit). ReleaseKeptHostConversions frees the idle blocks
// (the renderer's purge, the host's idle trim and global setdown); KeptHostConversionBytes tells
// how many bytes are idle. Both may be called on any thread.
inline constexpr std::uint64_t kKeptHostConversionLimit = std::uint64_t{480} << 20;
void ReleaseKeptHostConversions() noexcept;
std::uint64_t KeptHostConversionBytes();

// A conversion made before the attempt takes it, on any thread: the pixels, the outcome, the
// number of non-finite values replaced and how long it took. Nothing is counted until
// AdoptHostFrameConversion.
struct PendingHostFrameConversion {
  cv::Mat matrix;
  Status status;
  std::int64_t non_finite = 0;
  double ms = 0.0;
};

// The conversion step of ConvertHostFrameToRgb alone (checks, rows, pixels), counting nothing;
// safe on any thread while `image` stays alive and unchanged.
PendingHostFrameConversion ConvertHostFrameUncounted(HostEncoding encoding, const RenderImage& image);

// The rest of ConvertHostFrameToRgb for a conversion made with ConvertHostFrameUncounted: counts
// it (failures too), hands the pixels to `matrix` on success and asks whether they still matter.
// The attempt's render thread.
Status AdoptHostFrameConversion(const HostFrameConversion& conversion, PendingHostFrameConversion pending,
                                cv::Mat& matrix, bool current);

// A host frame converted (ConvertHostFrameUncounted) on a task of its own ahead of the attempt's
// need. Take joins the task and hands over the conversion, once; an exception the conversion threw
// is thrown by Take, where the attempt would have met it converting in place. The image must stay
// alive and unchanged until Take or the destructor, which joins the task.
class HostFrameConversionAhead {
 public:
  HostFrameConversionAhead(HostEncoding encoding, const RenderImage& image);
  HostFrameConversionAhead(const HostFrameConversionAhead&) = delete;
  HostFrameConversionAhead& operator=(const HostFrameConversionAhead&) = delete;

  PendingHostFrameConversion Take();

 private:
  PendingHostFrameConversion pending_;
  // Declared last, so the task is joined before the record it writes goes.
  TaskGroup task_;
};

// A size x size crop of `frame` (CV_32FC3) through the row-major 3x3 frame-to-crop matrix:
// bilinear sampling, zero outside the frame. This is the crop without a frame-edge fill plan.
void SampleFaceCrop(const cv::Mat& frame, const std::array<double, 9>& frame_to_crop, int size, cv::Mat& out);

}  // namespace quorbelix::native
