/*
 * Carries images, flow vectors and an alignment shift from one face crop into another through a
 * 3x3 map that leads from requesting-crop pixels to own-crop pixels. RequestingToOwnCropMap builds
 * that map, and the remap functions take it and check it again themselves. Positions are looked up
 * with the map as it stands, since a resampler asks where each destination pixel comes from, while
 * displacements go the other way and need the inverse of its linear part. The remaps build their
 * result in a local and hand it over once it has passed a finiteness check; a near-identity map
 * skips the resampling.
 */
#include "imaging/own_crop_reuse.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <opencv2/imgproc.hpp>

#include "imaging/cubic_resample.h"

namespace quorbelix {
namespace {

// The two sides are tied: 512 / 64 gives the 8-pixel cell that CellCovered and the grid matrices
// in RemapOwnCropDecode write as literal 8 and 3.5. Changing one side means changing those too.
constexpr int kCropSide = 512;
constexpr int kVisibilitySide = 64;
constexpr double kMinimumDeterminant = 0.000001;

constexpr const char* kInvalidMap = "Invalid crop-to-crop map";
constexpr const char* kDegenerateMap = "Degenerate crop-to-crop map";

// CarryVector and CellCovered read only the first two rows, so a map with real perspective would
// give them wrong results. A NaN entry fails the comparisons and is refused.
bool HasAffineThirdRow(const Matrix3& m) {
  return std::fabs(m[6]) < 1e-12 && std::fabs(m[7]) < 1e-12 && std::fabs(m[8] - 1.0) < 1e-12;
}

bool IsWellFormed(const Matrix3& map) { return IsFiniteMatrix3(map) && HasAffineThirdRow(map); }

double LinearDeterminant(const Matrix3& m) { return m[0] * m[4] - m[1] * m[3]; }

// The sign matters as well as the size: a mirroring map has a negative determinant and is refused.
// A uniform scale of 0.0005 gives 2.5e-7 and counts as collapsed.
bool HasUsableDeterminant(const Matrix3& map) {
  const double det = LinearDeterminant(map);
  return std::isfinite(det) && det > kMinimumDeterminant;
}

bool IsUsable(const Matrix3& map) { return IsWellFormed(map) && HasUsableDeterminant(map); }

// A displacement measured in own-crop pixels, in requesting-crop pixels: A^-1 (dx, dy).
Point2d CarryVector(const Matrix3& m, double dx, double dy) {
  // The 2x2 inverse is written out; translation plays no part because a displacement has no
  // position. With a pure scale of 2, det is 4 and a shift of (6, 0) becomes (2 * 6 / 4, 0) = (3,
  // 0). Callers check the determinant first, as it is the divisor.
  const double det = LinearDeterminant(m);
  return {(m[4] * dx - m[1] * dy) / det, (m[0] * dy - m[3] * dx) / det};
}

// Pixel centres sit on integers, so the crop's area runs from -0.5 to 511.5, half a pixel beyond
// the outer centres.
bool InsideOwnCrop(double v) { return std::isfinite(v) && v >= -0.5 && v <= kCropSide - 0.5; }

// A cell of 8 x 8 requesting-crop pixels is covered when its neighbourhood's four corners land
// inside the own crop.
bool CellCovered(const Matrix3& m, int kx, int ky) {
  // The centre of cell 0, pixels 0 to 7, is 3.5. The neighbourhood reaches one cell further each
  // way and is cut to the crop: cell 0 tests 0 and 11.5, cell 63 tests 499.5 and 511. Four corners
  // suffice because an affine map keeps the rectangle convex and the own crop is convex too.
  const double cx = 8.0 * kx + 3.5;
  const double cy = 8.0 * ky + 3.5;
  const double xs[2] = {std::max(cx - 8.0, 0.0), std::min(cx + 8.0, kCropSide - 1.0)};
  const double ys[2] = {std::max(cy - 8.0, 0.0), std::min(cy + 8.0, kCropSide - 1.0)};
  for (double x : xs) {
    for (double y : ys) {
      if (!InsideOwnCrop(m[0] * x + m[1] * y + m[2]) || !InsideOwnCrop(m[3] * x + m[4] * y + m[5]))
        return false;
    }
  }
  return true;
}

// checkRange runs in quiet mode, so NaN or infinity yields false instead of an exception.
bool IsImage(const cv::Mat& image, int type, int side) {
  return !image.empty() && image.type() == type && image.rows == side && image.cols == side &&
         cv::checkRange(image, true, nullptr, -std::numeric_limits<double>::max(),
                        std::numeric_limits<double>::max());
}

bool IsCropDecode(const CropDecodeImages& decode) {
  return IsImage(decode.neutral, CV_32FC3, kCropSide) && IsImage(decode.edited, CV_32FC3, kCropSide) &&
         IsImage(decode.visibility, CV_32FC1, kVisibilitySide);
}

}  // namespace

Status RequestingToOwnCropMap(const CropTransform& requesting, const CropTransform& own, Matrix3& map) {
  map.fill(0.0);
  if (requesting.crop_size != kCropSide || own.crop_size != kCropSide ||
      !IsFiniteMatrix3(requesting.inverse) || !IsFiniteMatrix3(own.forward) ||
      !HasAffineThirdRow(requesting.inverse) || !HasAffineThirdRow(own.forward)) {
    return Status::Error(StatusCode::kInvalidArgument, "Invalid crop transforms for an own-crop reference");
  }
  // Read right to left: requesting-crop pixel to frame, then frame to own crop. The third row is
  // then set exactly, so the tolerated 1e-12 deviations don't travel on.
  Matrix3 product = MultiplyMatrix3(own.forward, requesting.inverse);
  product[6] = 0.0;
  product[7] = 0.0;
  product[8] = 1.0;
  if (!HasUsableDeterminant(product)) return Status::Error(StatusCode::kInvalidArgument, kDegenerateMap);
  map = product;
  return Status::Ok();
}

// The negated comparison makes a NaN entry count as not identity.
bool IsIdentityCropMap(const Matrix3& map) {
  for (int i = 0; i < 9; ++i) {
    if (!(std::fabs(map[i] - kIdentityMatrix3[i]) <= 1e-9)) return false;
  }
  return true;
}

Point2d OwnCropPointInRequestingCrop(const Matrix3& map, const Point2d& own_point) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  cv::Matx33d inverse;
  // invert returns 0 for a singular matrix. Unlike the remaps, this accepts a mirroring map, as
  // only singularity and non-finite entries are refused.
  if (!IsFiniteMatrix3(map) || cv::invert(cv::Matx33d(map.data()), inverse, cv::DECOMP_LU) == 0.0)
    return {kNaN, kNaN};
  const double w = inverse(2, 0) * own_point.x + inverse(2, 1) * own_point.y + inverse(2, 2);
  return {(inverse(0, 0) * own_point.x + inverse(0, 1) * own_point.y + inverse(0, 2)) / w,
          (inverse(1, 0) * own_point.x + inverse(1, 1) * own_point.y + inverse(1, 2)) / w};
}

Status OwnCropAlignmentInRequestingCrop(const Matrix3& map, const NeutralAlignmentResult& own,
                                        NeutralAlignmentResult& out) {
  out = own;
  if (!IsWellFormed(map)) return Status::Error(StatusCode::kInvalidArgument, kInvalidMap);
  if (!HasUsableDeterminant(map)) return Status::Error(StatusCode::kInvalidArgument, kDegenerateMap);
  // Both components are computed before either is written, so own and out may be the same object.
  const Point2d shift = CarryVector(map, own.dx, own.dy);
  out.dx = shift.x;
  out.dy = shift.y;
  return Status::Ok();
}

Status RemapOwnCropFlow(const cv::Mat& flow, const Matrix3& map, cv::Mat& out) {
  if (flow.empty() || flow.type() != CV_32FC2 || flow.rows != kCropSide || flow.cols != kCropSide) {
    return Status::Error(StatusCode::kInvalidArgument, "Invalid own-crop flow");
  }
  if (!IsWellFormed(map)) return Status::Error(StatusCode::kInvalidArgument, kInvalidMap);
  if (IsIdentityCropMap(map)) {
    // Shares the pixel buffer with flow, so a later write through one is seen through the other.
    out = flow;
    return Status::Ok();
  }
  if (!HasUsableDeterminant(map)) return Status::Error(StatusCode::kInvalidArgument, kDegenerateMap);
  try {
    cv::Mat warped;
    // WARP_INVERSE_MAP tells OpenCV the map already leads from destination to source; without it
    // the map would be inverted first and the flow would move the wrong way.
    cv::warpPerspective(flow, warped, cv::Matx33d(map.data()), cv::Size(kCropSide, kCropSide),
                        cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
    const double det = LinearDeterminant(map);
    // The same inverse as in CarryVector, computed once for all pixels. The warp only moved the
    // vectors to new places; their values are still in own-crop pixels until this step.
    const float a = static_cast<float>(map[4] / det), b = static_cast<float>(-map[1] / det);
    const float c = static_cast<float>(-map[3] / det), d = static_cast<float>(map[0] / det);
    bool finite = true;
    for (int y = 0; y < kCropSide; ++y) {
      cv::Vec2f* row = warped.ptr<cv::Vec2f>(y);
      for (int x = 0; x < kCropSide; ++x) {
        const float fx = row[x][0], fy = row[x][1];
        row[x] = cv::Vec2f(a * fx + b * fy, c * fx + d * fy);
        finite = finite && std::isfinite(row[x][0]) && std::isfinite(row[x][1]);
      }
    }
    if (!finite) return Status::Error(StatusCode::kInternal, "Nonfinite own-crop flow");
    out = warped;
  } catch (const std::exception& error) {
    return Status::Error(StatusCode::kInternal, error.what());
  }
  return Status::Ok();
}

double OwnCropCoverage(const Matrix3& map) {
  if (!IsUsable(map)) return 0.0;
  int covered = 0;
  for (int ky = 0; ky < kVisibilitySide; ++ky) {
    // Each covered cell adds 1. A map that only shifts x by 16 loses columns 61 to 63, whose right
    // corners land beyond 511.5, giving 61 / 64 = 0.953125.
    for (int kx = 0; kx < kVisibilitySide; ++kx) covered += CellCovered(map, kx, ky);
  }
  return covered / static_cast<double>(kVisibilitySide * kVisibilitySide);
}

Status RemapOwnCropDecode(const CropDecodeImages& own, const Matrix3& map, CropDecodeImages& out) {
  // Clearing comes first so that every refusal leaves the default; own and out must therefore be
  // different objects.
  out = CropDecodeImages{};
  if (!IsCropDecode(own)) return Status::Error(StatusCode::kInvalidArgument, "Invalid own-crop decode");
  if (!IsWellFormed(map)) return Status::Error(StatusCode::kInvalidArgument, kInvalidMap);
  if (!HasUsableDeterminant(map)) return Status::Error(StatusCode::kInvalidArgument, kDegenerateMap);
  if (IsIdentityCropMap(map)) {
    // Here crop_map and the own_ images stay as own had them, so crop_map is not set by an
    // identity pass.
    out = own;
    return Status::Ok();
  }
  try {
    CropDecodeImages result;
    ResampleOptions options;
    options.shape = kDecodedCubicShape;
    options.border = ResampleBorder::kReplicate;
    options.clamp = ResampleClamp::kUnit;
    options.destination_to_source = true;
    const cv::Size crop(kCropSide, kCropSide);
    if (Status s = ResamplePerspective(own.neutral, map, crop, options, result.neutral); !s.ok()) return s;
    if (Status s = ResamplePerspective(own.edited, map, crop, options, result.edited); !s.ok()) return s;
    // These share own's buffers. For a decode that was already remapped they hold that input's
    // images, and crop_map holds only the latest map.
    result.own_neutral = own.neutral;
    result.own_edited = own.edited;
    result.crop_map = map;

    // Grid cells to crop pixels (U), through the map, and back to grid cells (D).
    constexpr Matrix3 kCellsToPixels = {8, 0, 3.5, 0, 8, 3.5, 0, 0, 1};
    constexpr Matrix3 kPixelsToCells = {1.0 / 8, 0, -0.4375, 0, 1.0 / 8, -0.4375, 0, 0, 1};
    // Cell k has its centre at pixel 8k + 3.5, and 3.5 / 8 = 0.4375 undoes that offset. A shift of
    // 8 pixels thus becomes exactly one cell: (8k + 3.5 + 8) / 8 - 0.4375 = k + 1.
    const Matrix3 grid_map = MultiplyMatrix3(kPixelsToCells, MultiplyMatrix3(map, kCellsToPixels));
    cv::warpPerspective(own.visibility, result.visibility, cv::Matx33d(grid_map.data()),
                        cv::Size(kVisibilitySide, kVisibilitySide), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                        cv::BORDER_CONSTANT, cv::Scalar(0));
    for (int ky = 0; ky < kVisibilitySide; ++ky) {
      float* row = result.visibility.ptr<float>(ky);
      for (int kx = 0; kx < kVisibilitySide; ++kx) {
        // Needed after the warp, because bilinear blending can leave a nonzero value in a cell at
        // the border of the own crop.
        if (!CellCovered(map, kx, ky)) row[kx] = 0.0f;  // the own crop holds no decode there
      }
    }

    if (own.alignment) {
      NeutralAlignmentResult carried;
      if (Status s = OwnCropAlignmentInRequestingCrop(map, *own.alignment, carried); !s.ok()) return s;
      result.alignment = carried;
    }
    if (!IsCropDecode(result)) return Status::Error(StatusCode::kInternal, "Nonfinite own-crop remap");
    out = std::move(result);
  } catch (const std::bad_alloc&) {
    return Status::Error(StatusCode::kInternal, "Own-crop remap allocation failed");
  } catch (const cv::Exception& error) {
    // OpenCV reports its own allocation failures as cv::Exception, so they are given the same
    // message as bad_alloc.
    if (error.code == cv::Error::StsNoMem) {
      return Status::Error(StatusCode::kInternal, "Own-crop remap allocation failed");
    }
    return Status::Error(StatusCode::kInternal, error.what());
  }
  return Status::Ok();
}

}  // namespace quorbelix
