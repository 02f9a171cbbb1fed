#include "compositing/decoded_face_composite.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <opencv2/imgproc.hpp>

#include "detail/detail_agreement.h"
#include "detail/motion_blur.h"
#include "detail/uhd_detail_matrices.h"
#include "imaging/float_view_layout.h"
#include "imaging/frame_edge_carry.h"

namespace quorbelix {

PasteBackTransforms SourceAnchoredPasteBackTransforms(const CropTransform& crop) { return {crop, crop}; }

cv::Rect ProjectedBounds(const Matrix3& matrix, double side, std::int32_t frame_width,
                         std::int32_t frame_height) {
  return WarpedCropBounds(matrix, side, frame_width, frame_height);
}

namespace native {
namespace {

using Clock = std::chrono::steady_clock;

double MillisecondsSince(Clock::time_point start) {
  return static_cast<double>(
             std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count()) /
         1e6;
}

constexpr std::int32_t kCropSide = kPasteBackMaskSize;
constexpr std::size_t kCropPixels = static_cast<std::size_t>(kCropSide) * kCropSide;

bool ViewsValid(const FaceCompositeRequest& r) {
  const FloatImageView& source = r.source;
  const MutableFloatImageView& output = r.output;
  if (source.data == nullptr || output.data == nullptr || source.width <= 0 || source.height <= 0)
    return false;
  if ((source.channels != 3 && source.channels != 4) || output.channels != source.channels) return false;
  const PixelBounds& region = r.output_region;
  if (region.left < 0 || region.top < 0 || region.right > source.width || region.bottom > source.height ||
      region.empty()) {
    return false;
  }
  if (output.width != region.width() || output.height != region.height()) return false;
  return WellFormedFloatView(source) && WellFormedFloatView(output);
}

Matrix3 Translation(double x, double y) { return {1, 0, x, 0, 1, y, 0, 0, 1}; }

cv::Mat WarpIntoRegion(const cv::Mat& crop_image, const Matrix3& matrix, cv::Size size) {
  cv::Mat warped;
  cv::warpPerspective(crop_image, warped, cv::Matx33d(matrix.data()), size, cv::INTER_LINEAR,
                      cv::BORDER_CONSTANT, cv::Scalar::all(0));
  return warped;
}

// The crop velocity at a crop point, bilinear with single-precision weights; zero outside.
void SampleCropVelocity(const std::vector<float>& velocity, double cx, double cy, float out[2]) {
  out[0] = out[1] = 0.0f;
  if (!(std::isfinite(cx) && std::isfinite(cy) && cx >= 0.0 && cy >= 0.0 && cx <= 511.0 && cy <= 511.0))
    return;
  const int x0 = static_cast<int>(cx);
  const int y0 = static_cast<int>(cy);
  const int x1 = std::min(x0 + 1, 511);
  const int y1 = std::min(y0 + 1, 511);
  const float fx = static_cast<float>(cx - x0);
  const float fy = static_cast<float>(cy - y0);
  const float* v = velocity.data();
  const auto at = [&](int x, int y, int c) {
    return v[(static_cast<std::size_t>(y) * kCropSide + x) * 2 + c];
  };
  for (int c = 0; c < 2; ++c) {
    const float top = at(x0, y0, c) * (1.0f - fx) + at(x1, y0, c) * fx;
    const float bottom = at(x0, y1, c) * (1.0f - fx) + at(x1, y1, c) * fx;
    out[c] = top * (1.0f - fy) + bottom * fy;
  }
}

// Smears face and mask along the face's motion in frame pixels: the face is blurred premultiplied
// by its mask so that its feathered edge streaks with it.
Status BlurAlongMotion(const FaceCompositeRequest& request, const cv::Rect& region, cv::Mat& face,
                       cv::Mat& mask) {
  cv::Mat premultiplied(region.size(), CV_32FC4);
  cv::Mat velocity(region.size(), CV_32FC2);
  const Matrix3& forward = request.crop_transform.forward;
  const Matrix3& inverse = request.crop_transform.inverse;
  cv::parallel_for_(cv::Range(0, region.height), [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      const float* f = face.ptr<float>(y);
      const float* m = mask.ptr<float>(y);
      float* a = premultiplied.ptr<float>(y);
      float* v = velocity.ptr<float>(y);
      for (int x = 0; x < region.width; ++x) {
        for (int c = 0; c < 3; ++c) a[4 * x + c] = f[3 * x + c] * m[x];
        a[4 * x + 3] = m[x];
        const double fx = region.x + x, fy = region.y + y;
        const double w = forward[6] * fx + forward[7] * fy + forward[8];
        const double cx = (forward[0] * fx + forward[1] * fy + forward[2]) / w;
        const double cy = (forward[3] * fx + forward[4] * fy + forward[5]) / w;
        float crop_velocity[2];
        SampleCropVelocity(request.crop_velocity, cx, cy, crop_velocity);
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
  for (int y = 0; y < region.height; ++y) {
    const float* b = blurred.ptr<float>(y);
    float* f = face.ptr<float>(y);
    float* m = blurred_mask.ptr<float>(y);
    for (int x = 0; x < region.width; ++x) {
      const float a = b[4 * x + 3];
      m[x] = std::clamp(a, 0.0f, 1.0f);
      if (a > 1e-6f) {
        for (int c = 0; c < 3; ++c) f[3 * x + c] = b[4 * x + c] / a;
      }
    }
  }
  mask = blurred_mask;
  return Status::Ok();
}

}  // namespace

Status CompositeDecodedFace(const FaceCompositeRequest& request, WarpedMaskCache& cache,
                            FaceCompositeDiagnostics* diagnostics, PixelBounds* bounds) {
  if (bounds != nullptr) *bounds = PixelBounds{};
  FaceCompositeDiagnostics local;
  FaceCompositeDiagnostics& diag = diagnostics != nullptr ? *diagnostics : local;
  diag = FaceCompositeDiagnostics{};

  if (!ViewsValid(request))
    return Status::Error(StatusCode::kInvalidLayout, "Composite image views are invalid.");
  const std::int32_t P = request.decoded_size;
  if (P <= 0) return Status::Error(StatusCode::kInvalidLayout, "Decoded face dimension is invalid.");
  const bool pull_field = !request.original_source_warp_field.empty();
  const bool payload_ok =
      request.decoded_pixels.size() == static_cast<std::size_t>(P) * static_cast<std::size_t>(P) * 3u ||
      (request.decoded_pixels.empty() && pull_field);
  if (!request.source_only && !payload_ok) {
    return Status::Error(StatusCode::kInvalidLayout, "Decoded face payload has an invalid size.");
  }
  const std::int32_t W = request.source.width;
  const std::int32_t H = request.source.height;

  try {
    const PasteBackTransforms transforms = SourceAnchoredPasteBackTransforms(request.crop_transform);
    Matrix3 decoded_matrix = transforms.decoded.inverse;
    if (P != kCropSide) {
      Status status = DecodedCropToOriginalMatrix(transforms.decoded, P, decoded_matrix);
      if (!status.ok()) return status;
    }
    const Matrix3& mask_matrix = transforms.mask.inverse;
    const cv::Rect decoded_bounds = ProjectedBounds(decoded_matrix, P, W, H);
    const cv::Rect mask_bounds = ProjectedBounds(mask_matrix, kCropSide, W, H);
    const cv::Rect R = decoded_bounds.empty() ? mask_bounds
                       : mask_bounds.empty()  ? decoded_bounds
                                              : (decoded_bounds | mask_bounds);
    if (R.empty()) return Status::Ok();
    const Matrix3 K = Translation(-R.x, -R.y);

    const DecodedWarpFilter filter =
        SelectDecodedWarpFilter(request.fast_warp, request.fast_composite, P, request.crop_transform.size);
    diag.warp_filter = filter;
    const Clock::time_point warp_start = Clock::now();
    cv::Mat face(R.size(), CV_32FC3, cv::Scalar::all(0));
    double strength = request.strength;
    const MutableFloatImageView face_view{face.ptr<float>(0), R.width, R.height, 3,
                                          static_cast<std::int64_t>(face.step1())};
    const cv::Mat* support = request.detail_edit_support;
    const bool have_support = support != nullptr && !support->empty();
    cv::Mat reference;  // the photographic reference face, only with the pull field
    if (request.source_only) {
      strength = 0.0;
    } else {
      Status status;
      if (pull_field) {
        MutableFloatImageView reference_view;
        if (request.photographic_reference && have_support &&
            request.original_source_warp_field.size() == kCropPixels * 10) {
          reference = cv::Mat(R.size(), CV_32FC3, cv::Scalar::all(0));
          reference_view = {reference.ptr<float>(0), R.width, R.height, 3,
                            static_cast<std::int64_t>(reference.step1())};
        }
        status = WarpOriginalSourceRoi(request.source, transforms.decoded, R.x, R.y,
                                       request.original_source_warp_field, request.native_temporal_correction,
                                       P, request.encoding, face_view, request.generated_detail_correction,
                                       reference.empty() ? nullptr : &reference_view, request.plate_grain);
        if (!status.ok()) return status;
        if (!reference.empty()) {
          status = CarryFaceAcrossFrameEdges(request.source, request.encoding, request.crop_transform,
                                             request.registration_offset_x, request.registration_offset_y,
                                             R.x, R.y, reference_view, 2.0);
          if (!status.ok()) return status;
        }
      } else {
        const FloatImageView decoded{request.decoded_pixels.data(),    P,    P, 3,
                                     static_cast<std::int64_t>(P) * 3, false};
        status =
            WarpDecodedFaceRoi(decoded, MultiplyMatrix3(K, decoded_matrix), request.registration_offset_x,
                               request.registration_offset_y, filter, face_view);
        if (!status.ok()) return status;
      }
      status = CarryFaceAcrossFrameEdges(request.source, request.encoding, request.crop_transform,
                                         request.registration_offset_x, request.registration_offset_y, R.x,
                                         R.y, face_view, 2.0);
      if (!status.ok()) return status;
    }
    diag.decoded_warp_ms = MillisecondsSince(warp_start);

    WarpedMaskCacheKey key;
    Status status = MakeWarpedMaskCacheKey(mask_matrix, kCropSide, R.x, R.y, R.width, R.height, key);
    if (!status.ok()) return status;
    const Matrix3 mask_to_region = MultiplyMatrix3(K, mask_matrix);
    const cv::Mat crop_mask(kCropSide, kCropSide, CV_32FC1,
                            const_cast<float*>(LivePortraitPasteBackMask512().data()));
    double mask_warp_ms = 0.0;
    const auto factory = [&](WarpedMaskSnapshot& snapshot) {
      const Clock::time_point start = Clock::now();
      snapshot.width = R.width;
      snapshot.height = R.height;
      snapshot.values.assign(static_cast<std::size_t>(R.width) * R.height, 0.0f);
      cv::Mat target(R.size(), CV_32FC1, snapshot.values.data());
      cv::warpPerspective(crop_mask, target, cv::Matx33d(mask_to_region.data()), R.size(), cv::INTER_LINEAR,
                          cv::BORDER_CONSTANT, cv::Scalar::all(0));
      mask_warp_ms = MillisecondsSince(start);
      return Status::Ok();
    };
    std::shared_ptr<const WarpedMaskSnapshot> snapshot;
    const Clock::time_point lookup_start = Clock::now();
    status = cache.LookupOrCreate(key, factory, snapshot, &diag.mask_cache_hit);
    const double lookup_ms = MillisecondsSince(lookup_start);
    diag.mask_warp_ms = mask_warp_ms;
    diag.mask_lookup_ms = std::max(0.0, lookup_ms - mask_warp_ms);
    if (!status.ok()) return status;

    const cv::Rect output_rect(request.output_region.left, request.output_region.top,
                               static_cast<int>(request.output_region.width()),
                               static_cast<int>(request.output_region.height()));
    const cv::Rect I = R & output_rect;
    if (I.empty()) return Status::Ok();

    cv::Mat mask(R.size(), CV_32FC1, const_cast<float*>(snapshot->values.data()));

    if (!request.source_only && have_support) {
      if (support->type() != CV_32FC1 || support->dims != 2 || support->rows != kCropSide ||
          support->cols != kCropSide || !cv::checkRange(*support)) {
        return Status::Error(StatusCode::kInvalidArgument, "Invalid detail edit support.");
      }
      const Status cannot_combine =
          Status::Error(StatusCode::kInvalidArgument, "Cannot combine detail edit support.");
      const auto combine = [&](const cv::Mat& paste_back) {
        return CombinedDetailPasteBackMask(paste_back, WarpIntoRegion(*support, mask_to_region, R.size()));
      };
      if (!reference.empty()) {
        // Where the support is partial the face fades toward the photographic reference instead of
        // toward the plate; where it is absent the face is not pasted.
        const cv::Mat warped_support = WarpIntoRegion(*support, mask_to_region, R.size());
        mask = mask.clone();
        for (int y = 0; y < R.height; ++y) {
          const float* d = warped_support.ptr<float>(y);
          float* m = mask.ptr<float>(y);
          float* f = face.ptr<float>(y);
          const float* g = reference.ptr<float>(y);
          for (int x = 0; x < R.width; ++x) {
            if (d[x] <= 0.0f) {
              m[x] = 0.0f;
            } else if (d[x] < 1.0f) {
              for (int c = 0; c < 3; ++c) f[3 * x + c] = g[3 * x + c] + (f[3 * x + c] - g[3 * x + c]) * d[x];
            }
          }
        }
      } else if (request.detail_support_identity != 0) {
        // The combined mask depends only on the geometry and the support's content: cache it
        // beside the plain mask under the support's identity.
        WarpedMaskCacheKey combined_key = key;
        combined_key.source_identity = request.detail_support_identity;
        const auto combined_factory = [&](WarpedMaskSnapshot& combined) {
          const cv::Mat product = combine(mask.clone());
          if (product.empty()) return cannot_combine;
          combined.width = R.width;
          combined.height = R.height;
          combined.values.assign(product.ptr<float>(0), product.ptr<float>(0) + product.total());
          return Status::Ok();
        };
        std::shared_ptr<const WarpedMaskSnapshot> combined;
        status = cache.LookupOrCreate(combined_key, combined_factory, combined, nullptr);
        if (!status.ok()) return status;
        snapshot = combined;
        mask = cv::Mat(R.size(), CV_32FC1, const_cast<float*>(snapshot->values.data()));
      } else {
        mask = combine(mask);
        if (mask.empty()) return cannot_combine;
      }
    }

    const FaceRegionMaskSettings& mask_settings = request.mask_settings;
    if (mask_settings.mode != 0 && mask_settings.output != 1) {
      // With output 1 the renderer applies the region as a matte instead.
      FaceRegionMask region_mask;
      status = BuildFaceRegionMask(mask_settings, request.landmarks, request.crop_transform, region_mask,
                                   request.generated_landmarks, request.mask_temporal_state);
      if (!status.ok()) return status;
      cv::Mat warped_region;
      status = WarpFaceRegionMask(region_mask, MultiplyMatrix3(K, request.crop_transform.inverse), R.size(),
                                  warped_region);
      if (!status.ok()) return status;
      mask = CombinedDetailPasteBackMask(mask, warped_region);
      if (mask.empty())
        return Status::Error(StatusCode::kInvalidArgument, "Cannot combine face region mask.");
    }

    const bool blur = !request.fast_composite && !request.source_only && request.shutter_fraction > 0.0 &&
                      request.crop_velocity.size() == kCropPixels * 2;
    if (blur) {
      status = BlurAlongMotion(request, R, face, mask);
      if (!status.ok()) return status;
    }

    const Clock::time_point blend_start = Clock::now();
    const FloatImageView& source = request.source;
    const FloatImageView source_at{ViewRow(source, I.y) + static_cast<std::int64_t>(I.x) * source.channels,
                                   I.width,
                                   I.height,
                                   source.channels,
                                   source.row_stride,
                                   source.premultiplied};
    const FloatImageView face_at{face.ptr<float>(I.y - R.y) + (I.x - R.x) * 3, I.width, I.height, 3,
                                 static_cast<std::int64_t>(face.step1()),      false};
    const FloatImageView mask_at{mask.ptr<float>(I.y - R.y) + (I.x - R.x), I.width, I.height, 1,
                                 static_cast<std::int64_t>(mask.step1()),  false};
    const MutableFloatImageView& output = request.output;
    const MutableFloatImageView output_at{
        ViewRow(output, I.y - output_rect.y) +
            static_cast<std::int64_t>(I.x - output_rect.x) * output.channels,
        I.width, I.height, output.channels, output.row_stride};
    WarpedPasteBackBlendOptions options;
    options.strength = strength;
    options.encoding = request.encoding;
    options.serial = false;
    options.overlay = request.mask_overlay && mask_settings.mode != 0;
    status = BlendWarpedPasteBackRoi(source_at, face_at, mask_at, output_at, options, nullptr);
    diag.blend_ms = MillisecondsSince(blend_start);
    if (!status.ok()) return status;

    const PixelBounds blended{I.x, I.y, I.x + I.width, I.y + I.height};
    if (bounds != nullptr) *bounds = blended;
    if (PresentedCompositeLayer* layer = request.presented_layer) {
      layer->bounds = blended;
      const std::size_t count = static_cast<std::size_t>(I.width) * I.height;
      layer->alpha.assign(count, 0.0f);
      layer->colour.assign(count * 3, 0.0f);
      const float s = static_cast<float>(std::clamp(strength, 0.0, 1.0));
      for (int y = 0; y < I.height; ++y) {
        const float* m = mask_at.data + y * mask_at.row_stride;
        const float* f = face_at.data + y * face_at.row_stride;
        for (int x = 0; x < I.width; ++x) {
          const std::size_t i = static_cast<std::size_t>(y) * I.width + x;
          const float alpha = std::clamp(m[x], 0.0f, 1.0f) * s;
          layer->alpha[i] = alpha;
          for (int c = 0; c < 3; ++c) layer->colour[i * 3 + c] = alpha * f[3 * x + c];
        }
      }
    }
    return Status::Ok();
  } catch (const cv::Exception& e) {
    return Status::Error(StatusCode::kInternal, std::string("Decoded face composite failed: ") + e.what());
  } catch (const std::bad_alloc&) {
    return Status::Error(StatusCode::kInternal, "Decoded face composite ran out of memory.");
  }
}

}  // namespace native
}  // namespace quorbelix
