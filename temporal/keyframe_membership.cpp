/*
 * Scores how well a keyframe fits the current frame and builds the lookup map between their crops.
 * The three scores are independent smooth ramps that give 0 for a NaN input and share no state.
 * The map function takes each current-crop pixel, shifted by the optional flow, through the
 * current crop's inverse into the frame and then through the keyframe's forward transform. Its
 * rows are computed into a local image, which is handed over once all of them proved finite.
 */
#include "temporal/keyframe_membership.h"

#include <atomic>
#include <cmath>

#include "imaging/all_finite.h"
#include "imaging/matrix3.h"
#include "imaging/row_blocks.h"
#include "temporal/smoothstep.h"

namespace quorbelix {
namespace {

constexpr int kCrop = 512;
constexpr double kLogScaleFull = 0.13976194237515863;   // ln 1.15
constexpr double kLogScaleWidth = 0.16034265007517953;  // ln 1.35 - ln 1.15

bool ValidFlow(const cv::Mat& flow) {
  if (flow.empty()) return true;
  if (flow.type() != CV_32FC2 || flow.rows != kCrop || flow.cols != kCrop) return false;
  return AllFinite(flow);
}

}  // namespace

double KeyframeStabilizerSizeShare(double face_size, bool small_faces) {
  if (!std::isfinite(face_size)) return 0.0;
  if (small_faces) return 1.0;
  return Smoothstep((face_size - 512.0) / 64.0);
}

double KeyframeAssociationMembership(double d, double r) {
  if (!std::isfinite(d) || !(d >= 0.0) || !std::isfinite(r) || !(r > 0.0)) return 0.0;
  // u and v run from 0 at the full limit to 1 at the none limit. A distance of 0.15 gives u = 0.5.
  // The absolute logarithm treats r and 1/r alike, so half and double size score the same, and the
  // product lets either ramp alone bring the result to 0.
  const double u = (d - 0.1) / 0.1;
  const double v = (std::fabs(std::log(r)) - kLogScaleFull) / kLogScaleWidth;
  return (1.0 - Smoothstep(u)) * (1.0 - Smoothstep(v));
}

double KeyframeAppearanceMembership(double x) {
  if (!(x >= 0.0)) return 0.0;
  return Smoothstep((x - 0.35) / 0.30);
}

Status KeyframeGenerationMap(const CropTransform& current, const CropTransform& keyframe, const cv::Mat& flow,
                             cv::Mat& map, const KeyframeExecutionOptions& options) {
  // Emptied before validation, so a failed call leaves no old map behind; flow must therefore be a
  // different Mat object.
  map.release();
  if (!IsFiniteMatrix3(current.inverse) || !IsFiniteMatrix3(keyframe.forward) || current.crop_size != kCrop ||
      keyframe.crop_size != kCrop || !ValidFlow(flow)) {
    return Status::Error(StatusCode::kInvalidArgument, "Invalid keyframe generation map inputs.");
  }
  cv::Mat result(kCrop, kCrop, CV_32FC2);
  std::atomic<bool> finite{true};
  const Matrix3& a = current.inverse;
  const Matrix3& b = keyframe.forward;
  ForRows(
      kCrop, kCrop,
      [&](const cv::Range& rows) {
        for (int i = rows.start; i < rows.end; ++i) {
          const cv::Vec2f* f = flow.empty() ? nullptr : flow.ptr<cv::Vec2f>(i);
          cv::Vec2f* out = result.ptr<cv::Vec2f>(i);
          bool row_finite = true;
          for (int j = 0; j < kCrop; ++j) {
            const double qx = j + (f != nullptr ? static_cast<double>(f[j][0]) : 0.0);
            const double qy = i + (f != nullptr ? static_cast<double>(f[j][1]) : 0.0);
            // The divisors are not tested here: a zero one yields an infinity or NaN that reaches
            // kx or ky and fails the finite check.
            const double fw = a[6] * qx + a[7] * qy + a[8];
            const double fx = (a[0] * qx + a[1] * qy + a[2]) / fw;
            const double fy = (a[3] * qx + a[4] * qy + a[5]) / fw;
            const double kw = b[6] * fx + b[7] * fy + b[8];
            const float kx = static_cast<float>((b[0] * fx + b[1] * fy + b[2]) / kw);
            const float ky = static_cast<float>((b[3] * fx + b[4] * fy + b[5]) / kw);
            out[j] = cv::Vec2f(kx, ky);
            row_finite = row_finite && std::isfinite(kx) && std::isfinite(ky);
          }
          // Rows may run on several threads, but they store the same value, false, so relaxed
          // order is enough.
          if (!row_finite) finite.store(false, std::memory_order_relaxed);
        }
      },
      {}, RowParallelismFor(options.serial));
  if (!finite.load())
    return Status::Error(StatusCode::kInvalidArgument, "Keyframe generation map is not finite.");
  map = std::move(result);
  return Status::Ok();
}

}  // namespace quorbelix
