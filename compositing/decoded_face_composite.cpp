/*
 * Pastes one generated face into a frame. CompositeDecodedFace checks the request, and Composite
 * then runs the steps in order: find the frame region the face and its mask can reach, warp (or
 * pull) the face into it, fetch the mask warped the same way, narrow the mask, smear both along
 * the motion, and blend them over the source. Face and mask live in region pixels, and only the
 * blend steps translate these to the source's and the output's own origins. The plain mask may be
 * memory shared through the caller's cache, so the steps that change it put a new image or another
 * snapshot in its place.
 */
#include "compositing/decoded_face_composite.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <opencv2/imgproc.hpp>

#include "compositing/composite_planes.h"
#include "detail/detail_agreement.h"
#include "detail/flow/flow_scratch.h"
#include "detail/flow/motion_blur.h"
#include "detail/uhd/uhd_detail_matrices.h"
#include "imaging/float_view_layout.h"
#include "imaging/frame_edge_carry.h"
#include "imaging/plane_release.h"
#include "imaging/row_blocks.h"

namespace quorbelix {

// Face and mask get the same crop transform, so both land on the same place in the frame.
PasteBackTransforms SourceAnchoredPasteBackTransforms(const CropTransform& crop) { return {crop, crop}; }

cv::Rect ProjectedBounds(const Matrix3& matrix, double side, std::int32_t frame_width,
                         std::int32_t frame_height) {
  return WarpedCropBounds(matrix, side, frame_width, frame_height);
}

namespace native {
namespace {

using Clock = std::chrono::steady_clock;

// Counts whole nanoseconds and divides as a double, so fractions survive: 1,500,000 ns gives 1.5.
double MillisecondsSince(Clock::time_point start) {
  return static_cast<double>(
             std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count()) /
         1e6;
}

// SampleCropVelocity writes this side's last index as a literal 511, so the two have to change
// together.
constexpr std::int32_t kCropSide = kPasteBackMaskSize;
// 512 x 512 = 262,144. The size checks multiply it by the floats per pixel: 10 for a pull field
// with a reference, 2 for the crop velocity.
constexpr std::size_t kCropPixels = static_cast<std::size_t>(kCropSide) * kCropSide;

// Establishes what the later pointer arithmetic relies on: non-null data, 3 or 4 channels alike on
// both sides, and an output region that lies inside the source.
bool ViewsValid(const FaceCompositeRequest& r) {
  const FloatImageView& source = r.source;
  const MutableFloatImageView& output = r.output;
  if (source.data == nullptr || output.data == nullptr || source.width <= 0 || source.height <= 0)
    return false;
  if ((source.channels != 3 && source.channels != 4) || output.channels != source.channels) return false;
  const PixelBounds& region = r.output_region;
  // Right and bottom are exclusive, so a region may end exactly at the source's width and height.
  if (region.left < 0 || region.top < 0 || region.right > source.width || region.bottom > source.height ||
      region.empty()) {
    return false;
  }
  // The output buffer holds the output region alone, not the frame: its first pixel is frame pixel
  // (left, top), which BlendAtIntersection subtracts again.
  if (output.width != region.width() || output.height != region.height()) return false;
  return WellFormedFloatView(source) && WellFormedFloatView(output);
}

// A non-empty field makes BuildRegionFace resample the source instead of warping decoded pixels,
// and lets the decoded payload be empty.
bool UsesPullField(const FaceCompositeRequest& r) { return !r.pull.field.empty(); }

// The views, the decoded side and the payload, before anything is computed.
Status ValidateRequest(const FaceCompositeRequest& request) {
  if (!ViewsValid(request))
    return Status::Error(StatusCode::kInvalidLayout, "Composite image views are invalid.");
  const std::int32_t P = request.decoded_size;
  // Tested before the payload size is computed, since a negative side cast to size_t would turn
  // into a huge count.
  if (P <= 0) return Status::Error(StatusCode::kInvalidLayout, "Decoded face dimension is invalid.");
  const std::vector<float>& pixels = request.decoded.pixels;
  // Three floats per pixel without padding: a side of 512 needs 786,432. With a pull field an
  // empty payload passes too, but a non-empty one of the wrong size is still refused.
  const bool payload_ok = pixels.size() == static_cast<std::size_t>(P) * static_cast<std::size_t>(P) * 3u ||
                          (pixels.empty() && UsesPullField(request));
  // Source-only mode reads no decoded pixels, so their count is not checked; the side above still
  // has to be positive, as the geometry uses it.
  if (!request.source_only && !payload_ok) {
    return Status::Error(StatusCode::kInvalidLayout, "Decoded face payload has an invalid size.");
  }
  return Status::Ok();
}

// Row-major, with the shift in the third column. Multiplied from the left it moves the result of
// the other matrix.
Matrix3 Translation(double x, double y) { return {1, 0, x, 0, 1, y, 0, 0, 1}; }

// Where face and mask land: the frame region R they can reach and the matrices into it.
struct CompositeGeometry {
  PasteBackTransforms transforms;
  Matrix3 decoded_matrix;  // decoded pixels -> frame pixels
  Matrix3 mask_matrix;     // 512 mask pixels -> frame pixels
  cv::Rect region;         // R, possibly empty
  Matrix3 to_region;       // K: frame pixels -> region pixels
};

Status ComputeGeometry(const FaceCompositeRequest& request, CompositeGeometry& geometry) {
  const std::int32_t P = request.decoded_size;
  geometry.transforms = SourceAnchoredPasteBackTransforms(request.crop_transform);
  geometry.decoded_matrix = geometry.transforms.decoded.inverse;
  // The crop's inverse starts from pixels of the 512 crop, so it serves as it stands only for a
  // decoded face of that side; another side needs a matrix of its own.
  if (P != kCropSide) {
    Status status = DecodedCropToOriginalMatrix(geometry.transforms.decoded, P, geometry.decoded_matrix);
    if (!status.ok()) return status;
  }
  geometry.mask_matrix = geometry.transforms.mask.inverse;
  const std::int32_t W = request.source.width;
  const std::int32_t H = request.source.height;
  const cv::Rect decoded_bounds = ProjectedBounds(geometry.decoded_matrix, P, W, H);
  const cv::Rect mask_bounds = ProjectedBounds(geometry.mask_matrix, kCropSide, W, H);
  // The union is taken only of two non-empty rectangles, so the position of an empty one never
  // counts. Columns 100 to 300 and 90 to 310 give 90 to 310; if both are empty the region is empty
  // and Composite stops.
  geometry.region = decoded_bounds.empty() ? mask_bounds
                    : mask_bounds.empty()  ? decoded_bounds
                                           : (decoded_bounds | mask_bounds);
  // Moves the region's corner to (0, 0): with the region at (600, 200), frame pixel (610, 205)
  // becomes region pixel (10, 5).
  geometry.to_region = Translation(-geometry.region.x, -geometry.region.y);
  return Status::Ok();
}

// Borrows the image's memory, so the image must outlive the view and hold three float channels.
// The stride is step1(), counted in floats rather than bytes.
MutableFloatImageView RegionView(cv::Mat& image) {
  return {image.ptr<float>(0), image.cols, image.rows, 3, static_cast<std::int64_t>(image.step1())};
}

// The face in region pixels, and with the pull field optionally the photographic reference face.
struct RegionFace {
  cv::Mat face;       // region-sized CV_32FC3
  cv::Mat reference;  // empty, or region-sized CV_32FC3
  // Weight of the face in the blend. Source-only mode sets it to 0 whatever the request says.
  double strength = 0.0;
};

Status PullFaceFromSource(const FaceCompositeRequest& request, const CompositeGeometry& geometry,
                          RegionFace& face) {
  const PullFieldPaste& pull = request.pull;
  const cv::Rect& R = geometry.region;
  const cv::Mat* support = request.detail_edit_support;
  const bool have_support = support != nullptr && !support->empty();
  MutableFloatImageView reference_view;
  // A reference is made only when it is asked for, a support is there to fade by, and the field
  // has 10 floats per crop pixel. Otherwise it stays empty, and NarrowByDetailSupport takes that
  // as the sign to narrow the mask instead of fading the face.
  if (pull.photographic_reference && have_support && pull.field.size() == kCropPixels * 10) {
    face.reference = ImageFrom(CompositePlaneAllocator(), R.size(), CV_32FC3);  // the warp writes every pixel
    reference_view = RegionView(face.reference);
  }
  Status status = WarpOriginalSourceRoi({.source = request.source,
                                         .crop = geometry.transforms.decoded,
                                         .region_x = R.x,
                                         .region_y = R.y,
                                         .pull_field = pull.field,
                                         .native_temporal_correction = pull.native_temporal_correction,
                                         .decoded_size = request.decoded_size,
                                         .encoding = request.encoding,
                                         .output = RegionView(face.face),
                                         .generated_detail_correction = pull.generated_detail_correction,
                                         .reference = face.reference.empty() ? nullptr : &reference_view,
                                         .grain = pull.plate_grain});
  if (!status.ok()) return status;
  // The face's own edge carry is left to BuildRegionFace, which does it for both ways of making a
  // face.
  if (face.reference.empty()) return Status::Ok();
  // The reference is carried across the frame's edges with the same arguments as the face, so that
  // the two still correspond there when FadeTowardReference mixes them.
  return CarryFaceAcrossFrameEdges(request.source, request.encoding, request.crop_transform,
                                   request.registration_offset_x, request.registration_offset_y, R.x, R.y,
                                   reference_view, 2.0);
}

Status WarpDecodedFace(const FaceCompositeRequest& request, const CompositeGeometry& geometry,
                       DecodedWarpFilter filter, RegionFace& face) {
  const std::int32_t P = request.decoded_size;
  // Rows are packed, so the stride is P x 3 floats. The view points into the request's vector and
  // copies nothing.
  const FloatImageView decoded{request.decoded.pixels.data(),    P,    P, 3,
                               static_cast<std::int64_t>(P) * 3, false};
  // The decoded matrix acts first, taking decoded pixels to the frame, and the translation then
  // takes those to the region.
  return WarpDecodedFaceRoi(decoded, MultiplyMatrix3(geometry.to_region, geometry.decoded_matrix),
                            request.registration_offset_x, request.registration_offset_y, filter,
                            RegionView(face.face));
}

// Zeros over the row loop: a region-sized face the plane store had no block for is fresh memory,
// whose first touch (the kernel zeroing its pages) then spreads over the workers too.
void ZeroRegionRows(cv::Mat& image) {
  const std::size_t row_bytes = static_cast<std::size_t>(image.cols) * image.elemSize();
  // Each row is cleared from its own pointer, so workers touch separate rows and the image may
  // have padding between them. All-zero bytes are 0.0f.
  ForRows(image.rows, image.cols, [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) std::memset(image.ptr(y), 0, row_bytes);
  });
}

// The face warped (or pulled) into the region and carried across the frame's edges; zeros with
// strength 0 in source-only mode. The warps write every pixel of the region (or fail), so the face
// (a kept block of the composite's store, or fresh pages first touched on the warps' row loops)
// is not cleared first.
Status BuildRegionFace(const FaceCompositeRequest& request, const CompositeGeometry& geometry,
                       DecodedWarpFilter filter, RegionFace& face) {
  face.face = ImageFrom(CompositePlaneAllocator(), geometry.region.size(), CV_32FC3);
  face.strength = request.strength;
  // The mask lookup, the face region step and the blend still run in this mode, so the face has to
  // hold defined values even though its strength is 0.
  if (request.source_only) {
    ZeroRegionRows(face.face);
    face.strength = 0.0;
    return Status::Ok();
  }
  Status status = UsesPullField(request) ? PullFaceFromSource(request, geometry, face)
                                         : WarpDecodedFace(request, geometry, filter, face);
  // A failed warp may leave pixels unwritten, and the carry below works on the warped face, so it
  // must not run after a failure.
  if (!status.ok()) return status;
  return CarryFaceAcrossFrameEdges(request.source, request.encoding, request.crop_transform,
                                   request.registration_offset_x, request.registration_offset_y,
                                   geometry.region.x, geometry.region.y, RegionView(face.face), 2.0);
}

// The region's mask: a view of a cached snapshot until a narrowing step replaces it.
struct RegionMask {
  // Kept after the lookup because NarrowByDetailSupport derives the combined mask's key from it.
  WarpedMaskCacheKey key;
  // Owns the floats that values points into while values is a snapshot view; dropping it early
  // would leave the view dangling.
  std::shared_ptr<const WarpedMaskSnapshot> snapshot;
  cv::Mat values;  // region-sized CV_32FC1
};

// Wraps the snapshot's floats without copying. The const_cast is there only because cv::Mat has no
// read-only form: the snapshot may be shared through the cache, so nobody may write through this
// view, and the snapshot has to outlive it.
cv::Mat SnapshotView(const WarpedMaskSnapshot& snapshot) {
  return cv::Mat(snapshot.height, snapshot.width, CV_32FC1, const_cast<float*>(snapshot.values.data()));
}

// The warp writes every pixel (outside the crop the border's 0).
cv::Mat WarpIntoRegion(const cv::Mat& crop_image, const Matrix3& matrix, cv::Size size) {
  cv::Mat warped;
  // Set before the warp, which allocates its output through whatever allocator the Mat carries by
  // then.
  warped.allocator = CompositePlaneAllocator();
  cv::warpPerspective(crop_image, warped, cv::Matx33d(matrix.data()), size, cv::INTER_LINEAR,
                      cv::BORDER_CONSTANT, cv::Scalar::all(0));
  return warped;
}

// The paste-back mask warped into the region, from the cache when this geometry was seen before.
Status LookupRegionMask(const CompositeGeometry& geometry, WarpedMaskCache& cache,
                        FaceCompositeDiagnostics& diag, RegionMask& mask) {
  const cv::Rect& R = geometry.region;
  // The key is built from the mask matrix and the region, neither of which depends on the output
  // region, so requests for different parts of the same frame can share one mask.
  Status status =
      MakeWarpedMaskCacheKey(geometry.mask_matrix, kCropSide, R.x, R.y, R.width, R.height, mask.key);
  if (!status.ok()) return status;
  const Matrix3 mask_to_region = MultiplyMatrix3(geometry.to_region, geometry.mask_matrix);
  const cv::Mat crop_mask(kCropSide, kCropSide, CV_32FC1,
                          const_cast<float*>(LivePortraitPasteBackMask512().data()));
  double mask_warp_ms = 0.0;
  // Captures locals by reference and so is valid only during the lookup below. If the cache does
  // not call it, mask_warp_ms stays 0.
  const auto factory = [&](WarpedMaskSnapshot& snapshot) {
    const Clock::time_point start = Clock::now();
    snapshot.width = R.width;
    snapshot.height = R.height;
    // The warp writes every value (outside the crop the border's 0), so the values are not
    // cleared first: their fresh pages are first touched by the warp.
    snapshot.values.resize(static_cast<std::size_t>(R.width) * R.height);
    // Already has the size and type the warp asks for, so OpenCV writes straight into the
    // snapshot's vector instead of allocating another image.
    cv::Mat target(R.size(), CV_32FC1, snapshot.values.data());
    cv::warpPerspective(crop_mask, target, cv::Matx33d(mask_to_region.data()), R.size(), cv::INTER_LINEAR,
                        cv::BORDER_CONSTANT, cv::Scalar::all(0));
    mask_warp_ms = MillisecondsSince(start);
    return Status::Ok();
  };
  const Clock::time_point lookup_start = Clock::now();
  status = cache.LookupOrCreate(mask.key, factory, mask.snapshot, &diag.mask_cache_hit);
  const double lookup_ms = MillisecondsSince(lookup_start);
  diag.mask_warp_ms = mask_warp_ms;
  // The lookup's time includes the factory's, so the warp is taken out: 5.0 ms with a 4.2 ms warp
  // leaves 0.8 ms. The floor at 0 keeps the figure from going negative.
  diag.mask_lookup_ms = std::max(0.0, lookup_ms - mask_warp_ms);
  if (!status.ok()) return status;
  mask.values = SnapshotView(*mask.snapshot);
  return Status::Ok();
}

// Where the support is partial the face fades toward the photographic reference instead of
// toward the plate; where it is absent the face is not pasted. Pixels are independent, so the row
// loop's split gives the one-thread values; the narrowed mask is a new image (the given one may be
// a cached snapshot), written as it is read.
void FadeTowardReference(const cv::Mat& warped_support, RegionFace& face, cv::Mat& mask) {
  cv::Mat narrowed = ImageFrom(CompositePlaneAllocator(), mask.size(), CV_32FC1);
  ForRows(mask.rows, mask.cols, [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      const float* d = warped_support.ptr<float>(y);
      const float* given = mask.ptr<float>(y);
      float* m = narrowed.ptr<float>(y);
      float* f = face.face.ptr<float>(y);
      const float* g = face.reference.ptr<float>(y);
      for (int x = 0; x < mask.cols; ++x) {
        // The mask value is kept wherever the support is above 0, because a partial support is
        // expressed in the face's colour and not in its opacity.
        m[x] = given[x];
        if (d[x] <= 0.0f) {
          m[x] = 0.0f;
        } else if (d[x] < 1.0f) {
          // Runs from the reference at support 0 to the face at 1: face 0.8, reference 0.4 and
          // support 0.25 give 0.4 + 0.4 x 0.25 = 0.5. The face is this composite's own image, so
          // it can be changed in place.
          for (int c = 0; c < 3; ++c) f[3 * x + c] = g[3 * x + c] + (f[3 * x + c] - g[3 * x + c]) * d[x];
        }
      }
    }
  });
  // Swaps the image header only; a cached snapshot that the old header pointed to keeps its
  // values.
  mask = narrowed;
}

// Narrows the mask by the detail edit support (and with a reference face, fades the face).
Status NarrowByDetailSupport(const FaceCompositeRequest& request, const CompositeGeometry& geometry,
                             WarpedMaskCache& cache, RegionFace& face, RegionMask& mask) {
  const cv::Mat& support = *request.detail_edit_support;
  // checkRange also refuses NaN and infinite values, which would otherwise spread through the warp
  // into the mask.
  if (support.type() != CV_32FC1 || support.dims != 2 || support.rows != kCropSide ||
      support.cols != kCropSide || !cv::checkRange(support)) {
    return Status::Error(StatusCode::kInvalidArgument, "Invalid detail edit support.");
  }
  const cv::Rect& R = geometry.region;
  const Matrix3 mask_to_region = MultiplyMatrix3(geometry.to_region, geometry.mask_matrix);
  const Status cannot_combine =
      Status::Error(StatusCode::kInvalidArgument, "Cannot combine detail edit support.");
  // Warps the support with the mask's own matrix so that both line up pixel for pixel. An empty
  // result means the two could not be combined, and the callers below test for it.
  const auto combine = [&](const cv::Mat& paste_back) {
    return CombinedDetailPasteBackMask(paste_back, WarpIntoRegion(support, mask_to_region, R.size()));
  };
  // With a reference the face's colours change along with the mask, and a cached mask could not
  // replay that, so this path runs anew on every call and leaves the cache alone.
  if (!face.reference.empty()) {
    FadeTowardReference(WarpIntoRegion(support, mask_to_region, R.size()), face, mask.values);
    return Status::Ok();
  }
  // Identity 0 names no support content, so there is nothing to file the result under and it is
  // computed on each call.
  if (request.detail_support_identity == 0) {
    mask.values = combine(mask.values);
    return mask.values.empty() ? cannot_combine : Status::Ok();
  }
  // The combined mask depends only on the geometry and the support's content: cache it beside
  // the plain mask under the support's identity.
  WarpedMaskCacheKey combined_key = mask.key;
  // Only the identity differs from the plain mask's key. The caller has to change it whenever the
  // support's content changes, or an older combined mask would be found.
  combined_key.source_identity = request.detail_support_identity;
  const auto combined_factory = [&](WarpedMaskSnapshot& combined) {
    const cv::Mat product = combine(mask.values.clone());
    if (product.empty()) return cannot_combine;
    combined.width = R.width;
    combined.height = R.height;
    // Copies total() floats in one run from the first row, which relies on the product having no
    // padding between its rows.
    combined.values.assign(product.ptr<float>(0), product.ptr<float>(0) + product.total());
    return Status::Ok();
  };
  std::shared_ptr<const WarpedMaskSnapshot> combined;
  // No hit flag is passed, so the diagnostics go on reporting the plain mask's lookup.
  Status status = cache.LookupOrCreate(combined_key, combined_factory, combined, nullptr);
  if (!status.ok()) return status;
  // The new snapshot may release the old one, which values still points into, so the view is
  // replaced right after.
  mask.snapshot = combined;
  mask.values = SnapshotView(*mask.snapshot);
  return Status::Ok();
}

// Narrows the mask to the user's face regions. With output 1 the renderer applies the region as
// a matte instead, so nothing happens here.
Status NarrowByFaceRegion(const FaceCompositeRequest& request, const CompositeGeometry& geometry,
                          cv::Mat& mask) {
  const FaceRegionMaskSettings& settings = request.mask_settings;
  if (settings.mode == 0 || settings.output == 1) return Status::Ok();
  FaceRegionMask region_mask;
  Status status = BuildFaceRegionMask(settings, request.landmarks, request.crop_transform, region_mask,
                                      request.generated_landmarks, request.mask_temporal_state);
  if (!status.ok()) return status;
  cv::Mat warped_region;
  // The region mask is in crop coordinates: the crop's inverse takes it to the frame, then the
  // translation takes it to the region.
  status =
      WarpFaceRegionMask(region_mask, MultiplyMatrix3(geometry.to_region, request.crop_transform.inverse),
                         geometry.region.size(), warped_region);
  if (!status.ok()) return status;
  // Combined with the mask as narrowed so far, so a detail support applied earlier stays in
  // effect.
  mask = CombinedDetailPasteBackMask(mask, warped_region);
  if (mask.empty()) return Status::Error(StatusCode::kInvalidArgument, "Cannot combine face region mask.");
  return Status::Ok();
}

// The crop velocity at a crop point, bilinear with single-precision weights; zero outside.
void SampleCropVelocity(const std::vector<float>& velocity, double cx, double cy, float out[2]) {
  out[0] = out[1] = 0.0f;
  // Written as a negation so that NaN is caught too; a zero w in the caller's projection yields
  // such values. The test has to precede the integer casts, which are undefined for NaN and
  // out-of-range values.
  if (!(std::isfinite(cx) && std::isfinite(cy) && cx >= 0.0 && cy >= 0.0 && cx <= 511.0 && cy <= 511.0))
    return;
  const int x0 = static_cast<int>(cx);
  const int y0 = static_cast<int>(cy);
  // At exactly 511 the right neighbour would lie past the row, so it falls back to 511, where its
  // weight is 0 anyway.
  const int x1 = std::min(x0 + 1, 511);
  const int y1 = std::min(y0 + 1, 511);
  const float fx = static_cast<float>(cx - x0);
  const float fy = static_cast<float>(cy - y0);
  const float* v = velocity.data();
  // The two components are interleaved, row by row. No bounds are checked here: BlursAlongMotion
  // has already required 512 x 512 x 2 floats.
  const auto at = [&](int x, int y, int c) {
    return v[(static_cast<std::size_t>(y) * kCropSide + x) * 2 + c];
  };
  for (int c = 0; c < 2; ++c) {
    // At column 10.25 this is 0.75 of column 10 plus 0.25 of column 11; the two rows are then
    // mixed the same way by fy.
    const float top = at(x0, y0, c) * (1.0f - fx) + at(x1, y0, c) * fx;
    const float bottom = at(x0, y1, c) * (1.0f - fx) + at(x1, y1, c) * fx;
    out[c] = top * (1.0f - fy) + bottom * fy;
  }
}

// A velocity field of any other size turns the blur off without an error.
bool BlursAlongMotion(const FaceCompositeRequest& request) {
  return !request.fast_composite && !request.source_only && request.shutter_fraction > 0.0 &&
         request.crop_velocity.size() == kCropPixels * 2;
}

// Smears face and mask along the face's motion in frame pixels: the face is blurred premultiplied
// by its mask so that its feathered edge streaks with it.
Status BlurAlongMotion(const FaceCompositeRequest& request, const cv::Rect& region, cv::Mat& face,
                       cv::Mat& mask) {
  // Three colour channels times the mask, plus the mask itself, so that one blur treats both
  // alike.
  cv::Mat premultiplied(region.size(), CV_32FC4);
  cv::Mat velocity(region.size(), CV_32FC2);
  const Matrix3& forward = request.crop_transform.forward;
  const Matrix3& inverse = request.crop_transform.inverse;
  ForRows(region.height, region.width, [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      const float* f = face.ptr<float>(y);
      const float* m = mask.ptr<float>(y);
      float* a = premultiplied.ptr<float>(y);
      float* v = velocity.ptr<float>(y);
      for (int x = 0; x < region.width; ++x) {
        for (int c = 0; c < 3; ++c) a[4 * x + c] = f[3 * x + c] * m[x];
        a[4 * x + 3] = m[x];
        // The crop transform works on frame pixels, so the region's origin is added back first.
        const double fx = region.x + x, fy = region.y + y;
        const double w = forward[6] * fx + forward[7] * fy + forward[8];
        const double cx = (forward[0] * fx + forward[1] * fy + forward[2]) / w;
        const double cy = (forward[3] * fx + forward[4] * fy + forward[5]) / w;
        float crop_velocity[2];
        SampleCropVelocity(request.crop_velocity, cx, cy, crop_velocity);
        // A velocity is a difference between positions, so the inverse's translation is left out.
        // With a crop enlarged twice in the frame, 3 crop pixels of motion become 6 frame pixels.
        v[2 * x] = static_cast<float>(inverse[0] * crop_velocity[0] + inverse[1] * crop_velocity[1]);
        v[2 * x + 1] = static_cast<float>(inverse[3] * crop_velocity[0] + inverse[4] * crop_velocity[1]);
      }
    }
  });
  cv::Mat blurred;
  Status status =
      MotionBlurAlongVelocity(premultiplied, velocity, request.shutter_fraction, blurred, {}, nullptr);
  if (!status.ok()) return status;
  cv::Mat blurred_mask(region.size(), CV_32FC1);
  ForRows(region.height, region.width, [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      const float* b = blurred.ptr<float>(y);
      float* f = face.ptr<float>(y);
      float* m = blurred_mask.ptr<float>(y);
      for (int x = 0; x < region.width; ++x) {
        // Kept unclamped for the division, as the blurred colours carry this same weight; only the
        // stored mask is limited to 0..1.
        const float a = b[4 * x + 3];
        m[x] = std::clamp(a, 0.0f, 1.0f);
        // Undoes the premultiplication: face 0.8 under mask 0.5 goes in as 0.4, and if the blur
        // halves both, 0.2 / 0.25 is 0.8 again. Where almost no mask is left the old colour stays,
        // which avoids dividing by nearly 0.
        if (a > 1e-6f) {
          for (int c = 0; c < 3; ++c) f[3 * x + c] = b[4 * x + c] / a;
        }
      }
    }
  });
  // The blurred mask is a separate image because the one passed in may still be a view of a cached
  // snapshot.
  mask = blurred_mask;
  return Status::Ok();
}

// Face and mask at the intersection I of the region and the output region.
struct BlendViews {
  FloatImageView face;
  FloatImageView mask;
};

BlendViews ViewsAtIntersection(const cv::Rect& I, const cv::Rect& R, const cv::Mat& face,
                               const cv::Mat& mask) {
  return {{face.ptr<float>(I.y - R.y) + (I.x - R.x) * 3, I.width, I.height, 3,
           static_cast<std::int64_t>(face.step1()), false},
          {mask.ptr<float>(I.y - R.y) + (I.x - R.x), I.width, I.height, 1,
           static_cast<std::int64_t>(mask.step1()), false}};
}

Status BlendAtIntersection(const FaceCompositeRequest& request, const cv::Rect& I,
                           const cv::Rect& output_rect, const BlendViews& at, double strength) {
  const FloatImageView& source = request.source;
  // The source is addressed in frame pixels and the output relative to its own region, while face
  // and mask already start at I; all four views thus describe the same pixels.
  const FloatImageView source_at{ViewRow(source, I.y) + static_cast<std::int64_t>(I.x) * source.channels,
                                 I.width,
                                 I.height,
                                 source.channels,
                                 source.row_stride,
                                 source.premultiplied};
  const MutableFloatImageView& output = request.output;
  const MutableFloatImageView output_at{
      ViewRow(output, I.y - output_rect.y) + static_cast<std::int64_t>(I.x - output_rect.x) * output.channels,
      I.width, I.height, output.channels, output.row_stride};
  WarpedPasteBackBlendOptions options;
  options.strength = strength;
  options.encoding = request.encoding;
  options.serial = false;
  // The overlay shows the face region mask, so it is switched off when that mask's mode is 0.
  options.overlay = request.mask_overlay && request.mask_settings.mode != 0;
  return BlendWarpedPasteBackRoi(source_at, at.face, at.mask, output_at, options, nullptr);
}

// Records what was pasted as a premultiplied layer: mask 0.5 at strength 0.8 gives alpha 0.4, and
// a face value of 0.6 is stored as 0.24.
void FillPresentedLayer(const PixelBounds& blended, const BlendViews& at, double strength,
                        PresentedCompositeLayer& layer) {
  layer.bounds = blended;
  const int width = at.mask.width, height = at.mask.height;
  const std::size_t count = static_cast<std::size_t>(width) * height;
  // Both vectors get their full size before the row loop, so the workers write by index and
  // nothing reallocates under them.
  layer.alpha.assign(count, 0.0f);
  layer.colour.assign(count * 3, 0.0f);
  const float s = static_cast<float>(std::clamp(strength, 0.0, 1.0));
  ForRows(height, width, [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      const float* m = at.mask.data + y * at.mask.row_stride;
      const float* f = at.face.data + y * at.face.row_stride;
      for (int x = 0; x < width; ++x) {
        const std::size_t i = static_cast<std::size_t>(y) * width + x;
        const float alpha = std::clamp(m[x], 0.0f, 1.0f) * s;
        layer.alpha[i] = alpha;
        for (int c = 0; c < 3; ++c) layer.colour[i * 3 + c] = alpha * f[3 * x + c];
      }
    }
  });
}

Status Composite(const FaceCompositeRequest& request, WarpedMaskCache& cache, FaceCompositeDiagnostics& diag,
                 PixelBounds* bounds) {
  CompositeGeometry geometry;
  Status status = ComputeGeometry(request, geometry);
  if (!status.ok()) return status;
  const cv::Rect& R = geometry.region;
  // Nothing of the face reaches the frame. That counts as success: the output is left untouched
  // and the bounds stay empty.
  if (R.empty()) return Status::Ok();

  diag.warp_filter = SelectDecodedWarpFilter(request.decoded.fast_warp, request.fast_composite,
                                             request.decoded_size, request.crop_transform.size);
  const Clock::time_point warp_start = Clock::now();
  RegionFace face;
  status = BuildRegionFace(request, geometry, diag.warp_filter, face);
  if (!status.ok()) return status;
  diag.decoded_warp_ms = MillisecondsSince(warp_start);

  RegionMask mask;
  status = LookupRegionMask(geometry, cache, diag, mask);
  if (!status.ok()) return status;

  const cv::Rect output_rect(request.output_region.left, request.output_region.top,
                             static_cast<int>(request.output_region.width()),
                             static_cast<int>(request.output_region.height()));
  // Face and mask cover all of R, but only its overlap with the output is blended: R over columns
  // 600 to 1000 and an output over 800 to 1200 leave 800 to 1000.
  const cv::Rect I = R & output_rect;
  if (I.empty()) return Status::Ok();

  const cv::Mat* support = request.detail_edit_support;
  if (!request.source_only && support != nullptr && !support->empty()) {
    status = NarrowByDetailSupport(request, geometry, cache, face, mask);
    if (!status.ok()) return status;
  }
  status = NarrowByFaceRegion(request, geometry, mask.values);
  if (!status.ok()) return status;
  // The blur comes after both narrowing steps, so that it smears the mask's final edge; narrowing
  // afterwards would cut the streaks off again.
  if (BlursAlongMotion(request)) {
    status = BlurAlongMotion(request, R, face.face, mask.values);
    if (!status.ok()) return status;
  }

  const Clock::time_point blend_start = Clock::now();
  const BlendViews at = ViewsAtIntersection(I, R, face.face, mask.values);
  status = BlendAtIntersection(request, I, output_rect, at, face.strength);
  diag.blend_ms = MillisecondsSince(blend_start);
  if (!status.ok()) return status;

  const PixelBounds blended{I.x, I.y, I.x + I.width, I.y + I.height};
  // Written only once the blend has succeeded, so non-empty bounds mean that those output pixels
  // were written.
  if (bounds != nullptr) *bounds = blended;
  // Has to come before the planes are handed over for release below, as it still reads the face
  // and mask through the views.
  if (request.presented_layer != nullptr)
    FillPresentedLayer(blended, at, face.strength, *request.presented_layer);
  // Without a group, or when no task can be given, the planes are freed on return as before.
  ReleasePlanesBeside(request.release, {&face.face, &face.reference, &mask.values});
  return Status::Ok();
}

}  // namespace

// Resets the bounds and the diagnostics before anything can fail, so an early error never leaves a
// previous call's values in them. Either pointer may be null.
Status CompositeDecodedFace(const FaceCompositeRequest& request, WarpedMaskCache& cache,
                            FaceCompositeDiagnostics* diagnostics, PixelBounds* bounds) {
  if (bounds != nullptr) *bounds = PixelBounds{};
  FaceCompositeDiagnostics local;
  FaceCompositeDiagnostics& diag = diagnostics != nullptr ? *diagnostics : local;
  diag = FaceCompositeDiagnostics{};
  Status status = ValidateRequest(request);
  if (!status.ok()) return status;
  // OpenCV reports its failures by throwing, and the planes and vectors can run out of memory;
  // both are turned into a Status here. Other exceptions pass through to the caller.
  try {
    return Composite(request, cache, diag, bounds);
  } catch (const cv::Exception& e) {
    return Status::Error(StatusCode::kInternal, std::string("Decoded face composite failed: ") + e.what());
  } catch (const std::bad_alloc&) {
    return Status::Error(StatusCode::kInternal, "Decoded face composite ran out of memory.");
  }
}

}  // namespace native
}  // namespace quorbelix
