/*
 * Maps the crop square into the frame, derives from the crossed frame edges a rectangle of face
 * pixels to keep, and rewrites the face pixels outside it in place. All validation comes first, so
 * an error return leaves the face untouched. The rewriting loop reads the edit from the same
 * buffer that it writes, which works because the kept rectangle is skipped and so still holds its
 * input values.
 */
#include "imaging/frame_edge_carry.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "imaging/float_view_layout.h"
#include "imaging/matrix3.h"
#include "imaging/original_source_warp.h"

namespace quorbelix {
namespace {

Status InvalidTransform() {
  return Status::Error(StatusCode::kInvalidArgument, "Invalid frame-edge carry transform.");
}

}  // namespace

Status CarryFaceAcrossFrameEdges(const FloatImageView& source, HostEncoding encoding,
                                 const CropTransform& crop, double offset_x, double offset_y,
                                 std::int32_t region_x, std::int32_t region_y,
                                 const MutableFloatImageView& face, double margin) {
  // The sums are widened to 64 bits so that a large region origin cannot wrap past the frame
  // check. The storage must be disjoint because source pixels are still being read while face
  // pixels are written.
  const bool layout_ok = WellFormedFloatView(source) && (source.channels == 3 || source.channels == 4) &&
                         WellFormedFloatView(face) && face.channels == 3 && region_x >= 0 && region_y >= 0 &&
                         static_cast<std::int64_t>(region_x) + face.width <= source.width &&
                         static_cast<std::int64_t>(region_y) + face.height <= source.height &&
                         DisjointStorage(source, face);
  if (!layout_ok) return Status::Error(StatusCode::kInvalidLayout, "Invalid frame-edge carry layout.");

  const auto encoding_index = static_cast<std::int32_t>(encoding);
  const Matrix3& to_frame = crop.inverse;
  const double S = crop.crop_size;
  // Writing the margin test as a negated condition also rejects NaN, for which each comparison is
  // false.
  if (!ValidProjectiveMatrix(to_frame) || crop.crop_size < 1 || !std::isfinite(offset_x) ||
      !std::isfinite(offset_y) || !(margin >= 0.0 && std::isfinite(margin)) || encoding_index < 0 ||
      encoding_index > 5) {
    return InvalidTransform();
  }
  const double corner_points[4][2] = {{0, 0}, {S, 0}, {S, S}, {0, S}};
  Point2d corners[4];
  for (int k = 0; k < 4; ++k) {
    if (!MapPoint(to_frame, corner_points[k][0], corner_points[k][1], corners[k])) return InvalidTransform();
  }
  const double W = source.width;
  const double H = source.height;
  double min_x = corners[0].x, max_x = min_x, min_y = corners[0].y, max_y = min_y;
  for (const Point2d& p : corners) {
    min_x = std::min(min_x, p.x);
    max_x = std::max(max_x, p.x);
    min_y = std::min(min_y, p.y);
    max_y = std::max(max_y, p.y);
  }
  // The four mappings below are part of the transform's validity, so make them before deciding
  // that nothing needs carrying.
  const double cx = S / 2.0, cy = S / 2.0;
  Point2d centre, shifted, step_x, step_y;
  // The shifted centre turns the registration offset into frame pixels, and the two one-pixel
  // steps give the local derivatives of the mapping at the crop centre.
  if (!MapPoint(to_frame, cx, cy, centre) || !MapPoint(to_frame, cx + offset_x, cy + offset_y, shifted) ||
      !MapPoint(to_frame, cx + 1.0, cy, step_x) || !MapPoint(to_frame, cx, cy + 1.0, step_y)) {
    return InvalidTransform();
  }
  if (min_x >= 0.0 && max_x <= W - 1.0 && min_y >= 0.0 && max_y <= H - 1.0) return Status::Ok();

  const double dx = shifted.x - centre.x;
  const double dy = shifted.y - centre.y;
  const double j00 = step_x.x - centre.x, j10 = step_x.y - centre.y;
  const double j01 = step_y.x - centre.x, j11 = step_y.y - centre.y;
  // The square root of the area scale converts the margin to frame pixels: at 2 frame pixels per
  // crop pixel the determinant is 4, so a margin of 3 becomes 6.
  const double m = margin * std::sqrt(std::abs(j00 * j11 - j01 * j10));

  // Work in doubles and clip to the region before converting: a far-off crop may give huge bounds.
  double left = min_x < 0.0 ? std::ceil(dx + m) : 0.0;
  // Only a crossed edge is set back. With W = 1920, dx = 1.5 and m = 6, the right bound is
  // floor(1914.5) = 1914, while an uncrossed right edge stays at 1919.
  double right = max_x > W - 1.0 ? std::floor(dx + W - 1.0 - m) : W - 1.0;
  double top = min_y < 0.0 ? std::ceil(dy + m) : 0.0;
  double bottom = max_y > H - 1.0 ? std::floor(dy + H - 1.0 - m) : H - 1.0;
  left = std::max(left, static_cast<double>(region_x));
  right = std::min(right, static_cast<double>(region_x) + face.width - 1.0);
  top = std::max(top, static_cast<double>(region_y));
  bottom = std::min(bottom, static_cast<double>(region_y) + face.height - 1.0);
  // The negated tests catch an empty rectangle and also a NaN bound. Past this point the bounds
  // lie inside the region, so they fit an int and index the face directly.
  if (!(left <= right) || !(top <= bottom)) return Status::Ok();
  const int safe_left = static_cast<int>(left), safe_right = static_cast<int>(right);
  const int safe_top = static_cast<int>(top), safe_bottom = static_cast<int>(bottom);

  for (int i = 0; i < face.height; ++i) {
    const int y = region_y + i;
    const int sy = std::clamp(y, safe_top, safe_bottom);
    float* row = ViewRow(face, i);
    const float* safe_row = ViewRow(face, sy - region_y);
    for (int j = 0; j < face.width; ++j) {
      const int x = region_x + j;
      if (y == sy && x >= safe_left && x <= safe_right) continue;
      const int sx = std::clamp(x, safe_left, safe_right);
      float cur[3], ref[3];
      ReadSrgb(source, x, y, encoding, cur);
      ReadSrgb(source, sx, sy, encoding, ref);
      const float* safe = safe_row + static_cast<std::ptrdiff_t>(sx - region_x) * 3;
      for (int c = 0; c < 3; ++c) {
        // With source 0.5 here, and face 0.45 over source 0.4 at the nearest kept pixel, the
        // result is 0.55. The clamp range stretches to include the source value, so a source of
        // 1.2 is not cut to 1.
        const float rebuilt = cur[c] + (safe[c] - ref[c]);
        row[j * 3 + c] = std::isfinite(rebuilt)
                             ? std::clamp(rebuilt, std::min(cur[c], 0.0f), std::max(cur[c], 1.0f))
                             : cur[c];
      }
    }
  }
  return Status::Ok();
}

}  // namespace quorbelix
