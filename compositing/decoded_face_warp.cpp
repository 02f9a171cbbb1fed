/*
 * Places a square face image into a region of the host frame and blends it over the frame's
 * pixels. The warps come first: they project the face through the crop's matrix into a
 * region-sized colour image, and WarpDecodedPasteBackRoi warps the paste-back mask along with it.
 * BlendWarpedPasteBackRoi then mixes such a colour image into the frame under a mask, row by row,
 * in the host's encoding. PasteBackFloat instead does sampling and mixing together, pixel by pixel
 * over a whole frame. ApplyPremultipliedMatteRoi scales pixels already in the output by a matte.
 * Layouts and arguments are checked before pixels are touched, and bad input comes back as a
 * Status.
 */
#include "compositing/decoded_face_warp.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <opencv2/imgproc.hpp>

#include "detail/uhd/uhd_detail_matrices.h"
#include "imaging/cubic_resample.h"
#include "imaging/float_view_layout.h"
#include "imaging/paste_back_mask.h"
#include "imaging/pixel_views.h"
#include "imaging/row_blocks.h"

namespace quorbelix {
namespace {

// Wraps the caller's memory without copying or owning it, so the data must outlive the Mat. The
// stride counts floats and must be positive, because cv::Mat takes an unsigned step in bytes. The
// const_cast obliges callers to treat a wrapped source as read-only.
cv::Mat WrapRows(const float* data, std::int32_t width, std::int32_t height, std::int32_t channels,
                 std::int64_t stride) {
  return cv::Mat(height, width, CV_32FC(channels), const_cast<float*>(data),
                 static_cast<std::size_t>(stride) * sizeof(float));
}

// The cubic warp of a decoded face: shape and anti-alias prefilter from the magnification at the
// face's centre, results clamped to 0..1.
Status CubicDecodedWarp(const cv::Mat& decoded, const Matrix3& matrix, cv::Size size, ResampleBorder border,
                        cv::Mat& out) {
  // One magnification, taken at the centre (256 for a 512 face), sets the filter for the whole
  // image, even when perspective makes it vary across the face.
  const double half = decoded.cols / 2.0;
  const double m = LocalMagnification(matrix, half, half);
  ResampleOptions options;
  options.shape = ContinuousCubicShape(m);
  options.border = border;
  options.clamp = ResampleClamp::kUnit;
  // The prefilter takes the reduction factor, so a magnification of 0.5 is passed on as 2.0. A
  // zero, negative or NaN magnification gets no prefilter, which also avoids the division by zero.
  options.prefilter_sigma = m > 0.0 ? ReductionPrefilterSigma(1.0 / m) : 0.0;
  // The matrix maps face pixels to region pixels, the same direction cv::warpPerspective expects
  // by default, so both filters can share one matrix.
  options.destination_to_source = false;
  return ResamplePerspective(decoded, matrix, size, options, out);
}

// Given in sRGB; BlendWarpedPasteBackRoi converts it to the host encoding once per call.
constexpr float kOverlayGreen[3] = {0.05f, 1.0f, 0.3f};

// For these two encodings the blend mixes the stored values directly, with no colour conversion of
// the edit and no division by alpha.
bool IsIdentity(HostEncoding encoding) {
  return encoding == HostEncoding::kAuto || encoding == HostEncoding::kSrgb;
}

// Pixels per batch of the blend's colour conversion. The edited pixels of a batch that the blend
// changes are gathered and converted into the host encoding in one call, on the stack, so the row
// loop allocates nothing and converts no pixel that it leaves unchanged.
constexpr int kBlendBatch = 256;

// A pixel is copied unchanged when its mask is not positive and finite, or when nothing is drawn
// on it: overlay off and no blend weight.
bool BlendKeepsPixel(float m, float b, bool overlay) {
  // The negated comparisons make NaN count as "keep". With the overlay on, a pixel of mask 0.5 at
  // strength 0 is still drawn, because the tint does not depend on the strength.
  return !(m > 0.0f && std::isfinite(m)) || (!overlay && !(b > 0.0f));
}

// Gathers the edited pixels among [first, last) that the blend weighs in (b > 0), at most
// kBlendBatch, into edited_host and converts them there into the host encoding in one call.
void EncodeWeightedEdits(const float* q, const float* mask, int first, int last, float s,
                         HostEncoding encoding, float* edited_host) {
  // Packs the edits without gaps: for weights 0, 0.4, 0, 1 the second and fourth pixels land in
  // slots 0 and 1. BlendRow has to walk the slots in the same order and by the same test.
  int count = 0;
  for (int x = first; x < last; ++x) {
    if (!BlendKeepsPixel(mask[x], std::min(mask[x], 1.0f) * s, false))
      std::memcpy(edited_host + 3 * count++, q + 3 * x, 3 * sizeof(float));
  }
  SrgbToHostEncodedRow(edited_host, count, encoding, edited_host, 3);
}

// overlay_host is the overlay's green in the host encoding.
void BlendRow(const float* o, const float* q, const float* mask, float* d, int width, int channels,
              bool premultiplied, float s, const WarpedPasteBackBlendOptions& options,
              const float* overlay_host) {
  // When input and output are the same row, kept pixels and alpha are already in place, so their
  // copies are skipped; memcpy must not be given overlapping ranges.
  const bool in_place = o == d;
  const HostEncoding encoding = options.encoding;
  const bool identity = IsIdentity(encoding);
  float edited_host[kBlendBatch * 3];
  for (int first = 0; first < width; first += kBlendBatch) {
    const int last = std::min(width, first + kBlendBatch);
    // For the identity encodings edited_host stays uninitialised; that branch reads the edit
    // straight from q instead.
    if (!identity) EncodeWeightedEdits(q, mask, first, last, s, encoding, edited_host);
    const float* next_edit = edited_host;
    for (int x = first; x < last; ++x) {
      const float* op = o + static_cast<std::ptrdiff_t>(x) * channels;
      float* dp = d + static_cast<std::ptrdiff_t>(x) * channels;
      const float* qp = q + 3 * x;
      const float m = mask[x];
      // A mask value above 1 counts as full coverage, so a mask of 1.2 at strength 0.5 gives a
      // weight of 0.5, not 0.6.
      const float coverage = std::min(m, 1.0f);
      const float b = coverage * s;
      if (BlendKeepsPixel(m, b, options.overlay)) {
        if (!in_place) std::memcpy(dp, op, sizeof(float) * channels);
        continue;
      }
      if (channels == 4 && !in_place) dp[3] = op[3];
      float c[3] = {op[0], op[1], op[2]};
      // A NaN or infinity in the host colour would survive the mix, since NaN times 0 is still
      // NaN. Only such pixels go through the sanitiser, and the original pixel in op is left as it
      // was.
      if (!std::isfinite(c[0]) || !std::isfinite(c[1]) || !std::isfinite(c[2]))
        SanitizedHostPixel(op, c, encoding);
      float result[3];
      float a = 1.0f;
      if (identity) {
        // At full weight the edit is taken exactly, without rounding from the sum. Otherwise host
        // 0.2 and edit 0.8 at weight 0.25 give 0.15 + 0.2 = 0.35.
        for (int k = 0; k < 3; ++k) result[k] = b >= 1.0f ? qp[k] : c[k] * (1.0f - b) + qp[k] * b;
      } else {
        // The mix works on colour divided by a and the result is multiplied back. With a = 0.5, a
        // stored 0.2 is mixed as 0.4 and then halved again.
        a = HostUnpremultiplyAlpha(op, channels, premultiplied, encoding);
        const float straight[3] = {c[0] / a, c[1] / a, c[2] / a};
        MixHostEncodedPixel(straight, next_edit, b, result);  // b <= 0 keeps straight, reads no edit
        // Advances under the same condition that packed the edits. Moving on for a pixel that only
        // gets the overlay would give every later pixel of the batch its neighbour's colour.
        if (b > 0.0f) next_edit += 3;
        for (float& v : result) v *= a;
      }
      if (options.overlay) {
        // The result already carries a, so it is divided out again before the tint. The tint
        // weight follows the mask and not the strength: coverage 0.5 gives 0.225.
        const float straight[3] = {result[0] / a, result[1] / a, result[2] / a};
        MixHostEncodedPixel(straight, overlay_host, 0.45f * coverage, result);
        for (float& v : result) v *= a;
      }
      dp[0] = result[0];
      dp[1] = result[1];
      dp[2] = result[2];
    }
  }
}

// An infinite matte value counts as no coverage, not as full coverage, while a finite 1.5 is
// capped to 1.
float CleanMatte(float v) {
  if (!(v > 0.0f) || std::isinf(v)) return 0.0f;  // NaN, negatives, zero and infinities
  return std::min(v, 1.0f);
}

// Needs 0 <= x <= width - 1 and the same for y; PasteBackFloat checks this before calling. At x =
// 2.25 columns 2 and 3 weigh 0.75 and 0.25. On the last column x1 is held at x0, so nothing is
// read past the row.
double Bilinear(const FloatImageView& view, double x, double y, int c) {
  const int x0 = static_cast<int>(std::floor(x));
  const int y0 = static_cast<int>(std::floor(y));
  const int x1 = std::min(x0 + 1, view.width - 1);
  const int y1 = std::min(y0 + 1, view.height - 1);
  const double fx = x - x0;
  const double fy = y - y0;
  const float* r0 = ViewRow(view, y0);
  const float* r1 = ViewRow(view, y1);
  const int ch = view.channels;
  const double top = r0[x0 * ch + c] * (1.0 - fx) + r0[x1 * ch + c] * fx;
  const double bottom = r1[x0 * ch + c] * (1.0 - fx) + r1[x1 * ch + c] * fx;
  return top * (1.0 - fy) + bottom * fy;
}

}  // namespace

DecodedWarpFilter SelectDecodedWarpFilter(bool fast_warp, bool fast_composite, std::int32_t decoded_size,
                                          double crop_size) {
  // A NaN, infinite or non-positive crop size, or an empty decode, falls back to bilinear instead
  // of failing.
  const bool usable = std::isfinite(crop_size) && crop_size > 0.0 && decoded_size > 0;
  return usable && !fast_warp && !fast_composite ? DecodedWarpFilter::kAdaptiveCubic
                                                 : DecodedWarpFilter::kBilinear;
}

cv::Rect WarpedCropBounds(const Matrix3& matrix, double side, std::int32_t frame_width,
                          std::int32_t frame_height) {
  if (frame_width <= 0 || frame_height <= 0) return {};
  const double corners[4][2] = {{0, 0}, {side, 0}, {side, side}, {0, side}};
  float min_x = std::numeric_limits<float>::infinity(), min_y = min_x;
  float max_x = -min_x, max_y = -min_x;
  for (const auto& corner : corners) {
    const double x = static_cast<float>(corner[0]);
    const double y = static_cast<float>(corner[1]);
    const double w = matrix[6] * x + matrix[7] * y + matrix[8];
    const float px = static_cast<float>((matrix[0] * x + matrix[1] * y + matrix[2]) / w);
    const float py = static_cast<float>((matrix[3] * x + matrix[4] * y + matrix[5]) / w);
    // A corner whose w is zero projects to infinity or NaN. One such corner makes the whole
    // rectangle empty, since the other corners alone would not bound the face.
    if (!std::isfinite(px) || !std::isfinite(py)) return {};
    min_x = std::min(min_x, px);
    max_x = std::max(max_x, px);
    min_y = std::min(min_y, py);
    max_y = std::max(max_y, py);
  }
  // Work in 64 bits: a far-away projection must clip to empty rather than wrap around.
  const double left = std::floor(min_x) - 2.0;
  const double top = std::floor(min_y) - 2.0;
  // The floor plus 1 makes the far edge exclusive, and 2 more pixels are margin, as on the near
  // side. A span of 10.3 to 20.6 gives left 8 and right 23, which is 15 columns, 8 to 22.
  const double right = std::floor(max_x) + 1.0 + 2.0;
  const double bottom = std::floor(max_y) + 1.0 + 2.0;
  const double l = std::max(left, 0.0), t = std::max(top, 0.0);
  const double r = std::min(right, static_cast<double>(frame_width));
  const double b = std::min(bottom, static_cast<double>(frame_height));
  // A face beyond the frame ends here: with left 2000 in a 1920-wide frame, r is 1920 and l is not
  // below it. What passes lies within the frame, so the casts to int cannot overflow.
  if (!(l < r) || !(t < b)) return {};
  return cv::Rect(static_cast<int>(l), static_cast<int>(t), static_cast<int>(r - l), static_cast<int>(b - t));
}

Status WarpDecodedFaceRoi(const FloatImageView& decoded, const Matrix3& matrix, double offset_x,
                          double offset_y, DecodedWarpFilter filter, const MutableFloatImageView& output) {
  const auto layout_ok = [](const float* data, int width, int height, int channels, std::int64_t stride) {
    // Bottom-up views with a negative stride are refused here because WrapRows cannot express
    // them; the blend and matte functions go through ViewRow instead.
    return channels == 3 && stride > 0 && WellFormedFloatView(data, width, height, channels, stride);
  };
  // The face must be square because a single scale serves both axes. The storages must not
  // overlap, since the warp still reads source pixels after it has begun writing the target.
  if (!layout_ok(decoded.data, decoded.width, decoded.height, decoded.channels, decoded.row_stride) ||
      decoded.width != decoded.height ||
      !layout_ok(output.data, output.width, output.height, output.channels, output.row_stride) ||
      !DisjointStorage(decoded, output)) {
    return Status::Error(StatusCode::kInvalidLayout, "Invalid decoded face warp layout.");
  }
  const bool offset_ok = std::isfinite(offset_x) && std::isfinite(offset_y) && std::abs(offset_x) <= 3.0 &&
                         std::abs(offset_y) <= 3.0;
  if (!ValidProjectiveMatrix(matrix) || !offset_ok ||
      (filter != DecodedWarpFilter::kBilinear && filter != DecodedWarpFilter::kAdaptiveCubic)) {
    return Status::Error(StatusCode::kInvalidArgument, "Invalid decoded face warp or registration.");
  }
  // Offsets are in 512-crop pixels, so for a 1024 decode an offset of 1.5 becomes 3 face pixels.
  // The shift stands on the right of the product and therefore acts in face coordinates, before
  // the projection.
  const double scale = decoded.width / 512.0;
  const Matrix3 shift = {1, 0, offset_x * scale, 0, 1, offset_y * scale, 0, 0, 1};
  const Matrix3 effective = MultiplyMatrix3(matrix, shift);
  // Outside the decode the face's edge is replicated, at every offset: reading zeros there would pull
  // black in across the edge, where the mask still keeps 15/255 on the crop's last row and column.
  try {
    const cv::Mat source = WrapRows(decoded.data, decoded.width, decoded.height, 3, decoded.row_stride);
    cv::Mat target = WrapRows(output.data, output.width, output.height, 3, output.row_stride);
    const cv::Size size(output.width, output.height);
    if (filter == DecodedWarpFilter::kBilinear) {
      // The target already has the requested size and type, so OpenCV keeps its buffer and writes
      // directly into the caller's output.
      cv::warpPerspective(source, target, cv::Matx33d(effective.data()), size, cv::INTER_LINEAR,
                          cv::BORDER_REPLICATE);
      return Status::Ok();
    }
    // The cubic result goes to a buffer of its own, so the output is still untouched if the
    // resampling returns an error.
    cv::Mat warped;
    Status status = CubicDecodedWarp(source, effective, size, ResampleBorder::kReplicate, warped);
    if (!status.ok()) return status;
    // A region-sized copy into an output that may be fresh memory: over the row loop.
    const PixelBounds whole{0, 0, output.width, output.height};
    // Both strides are passed in bytes: the Mat's step already is, while the view's row_stride
    // counts floats.
    CopyFloatPixels({warped.ptr<float>(), static_cast<std::int64_t>(warped.step), whole, 3},
                    {output.data, output.row_stride * static_cast<std::int64_t>(sizeof(float)), whole, 3},
                    whole);
    return Status::Ok();
  } catch (const cv::Exception& e) {
    return Status::Error(StatusCode::kInternal, std::string("Decoded face warp failed: ") + e.what());
  }
}

Status BlendWarpedPasteBackRoi(const FloatImageView& original, const FloatImageView& warped,
                               const FloatImageView& mask, const MutableFloatImageView& output,
                               const WarpedPasteBackBlendOptions& options,
                               WarpedPasteBackBlendDiagnostics* diagnostics) {
  const bool layout_ok =
      WellFormedFloatView(original) && WellFormedFloatView(warped) && WellFormedFloatView(mask) &&
      WellFormedFloatView(output) && (original.channels == 3 || original.channels == 4) &&
      warped.channels == 3 && mask.channels == 1 && output.channels == original.channels &&
      warped.width == original.width && warped.height == original.height && mask.width == original.width &&
      mask.height == original.height && output.width == original.width && output.height == original.height;
  if (!layout_ok) return Status::Error(StatusCode::kInvalidLayout, "Invalid warped paste-back ROI layout.");
  // An enum can hold a number outside its named values, so the range is tested before the encoding
  // is used. A strength out of range is clamped below, but NaN and infinity are refused.
  const auto encoding_index = static_cast<std::int32_t>(options.encoding);
  if (!std::isfinite(options.strength) || encoding_index < 0 || encoding_index > 5) {
    return Status::Error(StatusCode::kInvalidArgument, "Invalid warped paste-back blend options.");
  }
  const float s = static_cast<float>(std::clamp(options.strength, 0.0, 1.0));
  float overlay_host[3];
  SrgbToHostEncodedPixel(kOverlayGreen, overlay_host, options.encoding);
  const RowParallelism parallelism = RowParallelismFor(options.serial);
  if (diagnostics != nullptr)
    diagnostics->parallel = RowsRunInParallel(original.height, original.width, parallelism);
  try {
    // Each row reads and writes only its own pixels, so blocks of rows can run in any order and on
    // several threads.
    ForRows(
        original.height, original.width,
        [&](const cv::Range& range) {
          for (int y = range.start; y < range.end; ++y) {
            BlendRow(ViewRow(original, y), ViewRow(warped, y), ViewRow(mask, y), ViewRow(output, y),
                     original.width, original.channels, original.premultiplied, s, options, overlay_host);
          }
        },
        {}, parallelism);
  } catch (const std::exception& e) {
    return Status::Error(StatusCode::kInternal, std::string("Warped paste-back blend failed: ") + e.what());
  }
  return Status::Ok();
}

Status ApplyPremultipliedMatteRoi(const MutableFloatImageView& output, const FloatImageView& matte,
                                  HostAlpha host_alpha) {
  const auto alpha_index = static_cast<std::int32_t>(host_alpha);
  if (!WellFormedFloatView(output) || (output.channels != 3 && output.channels != 4) ||
      !WellFormedFloatView(matte) || matte.channels != 1 || matte.width != output.width ||
      matte.height != output.height || alpha_index < 0 || alpha_index > 2) {
    return Status::Error(StatusCode::kInvalidLayout, "Invalid matte output ROI layout.");
  }
  const int channels = output.channels;
  const auto rows = [&](const cv::Range& range) {
    for (int y = range.start; y < range.end; ++y) {
      float* d = ViewRow(output, y);
      const float* m = ViewRow(matte, y);
      for (int x = 0; x < output.width; ++x, d += channels) {
        const float u = CleanMatte(m[x]);
        float colour_scale = u;
        // Leaves colour multiplied by the alpha written. Take matte 0.5, alpha 0.8 and colour 0.6.
        // Ignored alpha is replaced by 0.5 and the colour becomes 0.3. Straight alpha gives alpha
        // 0.4 and colour 0.6 x 0.4 = 0.24. In the remaining mode the colour already contains the
        // host's alpha, so it is scaled by the matte alone to 0.3, with alpha 0.4. Three-channel
        // output is scaled by the matte.
        if (channels == 4) {
          if (host_alpha == HostAlpha::kIgnored) {
            d[3] = u;
          } else {
            const float a = u * CleanMatte(d[3]);
            if (host_alpha == HostAlpha::kStraight) colour_scale = a;
            d[3] = a;
          }
        }
        for (int c = 0; c < 3; ++c) d[c] *= colour_scale;
      }
    }
  };
  try {
    ForRows(output.height, output.width, rows);
  } catch (const std::exception& e) {
    return Status::Error(StatusCode::kInternal, std::string("Matte output failed: ") + e.what());
  }
  return Status::Ok();
}

Status PasteBackFloat(const FloatImageView& original, const FloatImageView& decoded,
                      const FloatImageView& mask, const CropTransform& crop,
                      const MutableFloatImageView& output) {
  const bool layout_ok =
      WellFormedFloatView(original) && WellFormedFloatView(decoded) && WellFormedFloatView(mask) &&
      WellFormedFloatView(output) && original.channels >= 3 && output.channels == original.channels &&
      decoded.channels >= 3 && mask.channels >= 1 && output.width == original.width &&
      output.height == original.height && decoded.width == mask.width && decoded.height == mask.height;
  if (!layout_ok) return Status::Error(StatusCode::kInvalidLayout, "Invalid paste-back image layout.");
  const std::size_t row_bytes = sizeof(float) * static_cast<std::size_t>(original.width) * original.channels;
  // The frame must be copied before the loop below, which mixes into the output's own pixels. Rows
  // shared by input and output are skipped, and memmove tolerates rows that overlap.
  for (int y = 0; y < original.height; ++y) {
    if (ViewRow(output, y) != ViewRow(original, y))
      std::memmove(ViewRow(output, y), ViewRow(original, y), row_bytes);
  }
  for (int y = 0; y < output.height; ++y) {
    float* d = ViewRow(output, y);
    for (int x = 0; x < output.width; ++x) {
      // Each frame pixel looks up its place in the crop, so the paste has no holes. The point is
      // not rescaled to the face's size: decoded and mask must have the resolution that
      // crop.forward maps to.
      const Point2d p = TransformPoint(crop.forward, {static_cast<double>(x), static_cast<double>(y)});
      // Written as a negation so that NaN coordinates are skipped too. Pixels outside the crop
      // keep the copied frame.
      if (!(p.x >= 0.0 && p.y >= 0.0 && p.x <= mask.width - 1 && p.y <= mask.height - 1)) continue;
      const double k = std::clamp(Bilinear(mask, p.x, p.y, 0), 0.0, 1.0);
      // Also drops a NaN weight, which std::clamp lets through. The mix below uses the stored
      // values as they are and leaves a fourth channel alone.
      if (!(k > 0.0)) continue;
      float* pixel = d + static_cast<std::ptrdiff_t>(x) * output.channels;
      for (int c = 0; c < 3; ++c) {
        pixel[c] = static_cast<float>(k * Bilinear(decoded, p.x, p.y, c) + (1.0 - k) * pixel[c]);
      }
    }
  }
  return Status::Ok();
}

Status WarpDecodedPasteBackRoi(const float* decoded, std::int32_t decoded_size, const CropTransform& crop,
                               std::int32_t frame_width, std::int32_t frame_height, bool fast_warp,
                               bool fast_composite, WarpRoiComposite& composite) {
  // Cleared first and filled only after both warps have succeeded, so a rejected call or a failed
  // warp leaves an empty composite and not an earlier result.
  composite = WarpRoiComposite{};
  if (decoded == nullptr || decoded_size <= 0 || frame_width <= 0 || frame_height <= 0) {
    return Status::Error(StatusCode::kInvalidArgument, "Composite warp received an invalid decoded payload.");
  }
  // crop.inverse takes crop pixels of the mask's size to the frame. A decode of another side needs
  // its own matrix, so that face and mask still cover the same frame area.
  Matrix3 decoded_matrix = crop.inverse;
  if (decoded_size != kPasteBackMaskSize) {
    Status status = DecodedCropToOriginalMatrix(crop, decoded_size, decoded_matrix);
    if (!status.ok()) return status;
  }
  const Matrix3& mask_matrix = crop.inverse;
  const cv::Rect decoded_bounds = WarpedCropBounds(decoded_matrix, decoded_size, frame_width, frame_height);
  const cv::Rect mask_bounds = WarpedCropBounds(mask_matrix, kPasteBackMaskSize, frame_width, frame_height);
  // Colour and mask share one region that holds both projections. An empty rectangle is left out,
  // so that its corner at 0,0 cannot stretch the region to the frame's origin.
  const cv::Rect region = decoded_bounds.empty() ? mask_bounds
                          : mask_bounds.empty()  ? decoded_bounds
                                                 : (decoded_bounds | mask_bounds);
  // A face wholly outside the frame is a success with zero width and height, which callers have to
  // expect.
  if (region.empty()) return Status::Ok();
  // Applied after the projection, it moves the region's corner to 0,0: with region.x = 100, frame
  // column 130 becomes column 30 of the buffers.
  const Matrix3 to_region = {1, 0, -static_cast<double>(region.x), 0, 1, -static_cast<double>(region.y), 0,
                             0, 1};
  const DecodedWarpFilter filter =
      SelectDecodedWarpFilter(fast_warp, fast_composite, decoded_size, crop.size);
  try {
    const cv::Mat face(decoded_size, decoded_size, CV_32FC3, const_cast<float*>(decoded));
    const Matrix3 face_matrix = MultiplyMatrix3(to_region, decoded_matrix);
    cv::Mat colour;
    if (filter == DecodedWarpFilter::kAdaptiveCubic) {
      Status status = CubicDecodedWarp(face, face_matrix, region.size(), ResampleBorder::kReplicate, colour);
      if (!status.ok()) return status;
    } else {
      cv::warpPerspective(face, colour, cv::Matx33d(face_matrix.data()), region.size(), cv::INTER_LINEAR,
                          cv::BORDER_REPLICATE);
    }
    const cv::Mat mask_source(kPasteBackMaskSize, kPasteBackMaskSize, CV_32FC1,
                              const_cast<float*>(LivePortraitPasteBackMask512().data()));
    cv::Mat mask;
    // Outside its square the mask reads 0, which ends the paste there, while the colour repeats
    // its edge. The mask's soft border therefore blends with face colour and not with black.
    cv::warpPerspective(mask_source, mask, cv::Matx33d(MultiplyMatrix3(to_region, mask_matrix).data()),
                        region.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
    // The copies below read each image as one flat run of floats; padding between rows would shift
    // every row after the first.
    if (!colour.isContinuous() || !mask.isContinuous()) {
      return Status::Error(StatusCode::kInternal, "Composite warp produced a non-contiguous buffer.");
    }
    composite.x = region.x;
    composite.y = region.y;
    composite.width = region.width;
    composite.height = region.height;
    composite.colour.assign(colour.ptr<float>(0), colour.ptr<float>(0) + colour.total() * 3);
    composite.mask.assign(mask.ptr<float>(0), mask.ptr<float>(0) + mask.total());
    composite.filter = filter;
    return Status::Ok();
  } catch (const cv::Exception& e) {
    return Status::Error(StatusCode::kInternal, std::string("Decoded face warp failed: ") + e.what());
  }
}

}  // namespace quorbelix
