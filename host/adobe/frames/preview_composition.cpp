/*
 * Plans the size of a reduced interactive preview, resamples frames, and lays a rendered layer,
 * enlarged, back over the full-size source. The scale is preview pixels per full-size pixel
 * throughout: PlanPremierePreview derives it, and ComposeDraftPreview divides by it to find the
 * layer's place in the source. When there is no layer to use, the composition falls back to
 * resampling the whole rendered frame. The conversions build a new frame and hand it over only
 * with kOk, while CompositeLoadingNotice draws into the caller's frame.
 */
#include "host/adobe/frames/preview_composition.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <vector>

#include "imaging/axis_aligned_resize.h"
#include "imaging/pixel_views.h"
#include "imaging/viewer_notification.h"

namespace quorbelix::adobe {
namespace {

using native::FrameExtent;

// The plane views given to the resamplers hold width and height as 32-bit integers, so larger
// sizes have to be refused before the casts.
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
// The border gives the filter zero coverage to fade into at the layer's edges, and the window
// margin leaves room for that fade in the full-size picture.
constexpr std::int64_t kLayerPadding = 4;  // zero pixels around the face layer before enlarging
constexpr std::int64_t kWindowMargin = 3;  // full-size pixels added around the enlarged layer

// Takes over the metadata but no pixels: the new frame is zero-filled. Failure shows as an invalid
// frame, so callers test IsValid before using it.
OwnedRgbaFloat32Frame CreateLike(const FrameExtent& extent, const native::FrameLayout& like) {
  return OwnedRgbaFloat32Frame::Create(extent, like.alpha, like.color_encoding, like.pixel_aspect,
                                       like.field_state);
}

bool FitsInt32(std::int64_t width, std::int64_t height) {
  return width >= 1 && height >= 1 && width <= kInt32Max && height <= kInt32Max;
}

// Runs a resample, mapping its status and any exception to a conversion status.
template <typename Resample>
FrameConversionStatus RunResample(const Resample& resample) {
  // The callable may allocate too. ComposeDraftPreview fills its work buffers inside it, so
  // running out of memory there becomes a status and does not escape as an exception.
  try {
    return resample().ok() ? FrameConversionStatus::kOk : FrameConversionStatus::kInvalidFrame;
  } catch (const std::bad_alloc&) {
    return FrameConversionStatus::kOutOfMemory;
  } catch (...) {
    return FrameConversionStatus::kInvalidFrame;
  }
}

// Accepts a layer whose box is non-empty and inside the rendered frame, and whose buffers match
// the box exactly. The loops that read the layer do no bounds checks of their own and rely on
// this.
bool LayerUsable(const native::PresentedLayer& layer, const OwnedRgbaFloat32Frame& rendered) {
  if (layer.present == 0 || layer.x1 <= layer.x0 || layer.y1 <= layer.y0 || layer.x0 < 0 || layer.y0 < 0 ||
      layer.x1 > rendered.width() || layer.y1 > rendered.height()) {
    return false;
  }
  // Widened before subtracting, so the difference cannot overflow 32 bits. A box from (10, 20) to
  // (14, 23) has 4 × 3 = 12 pixels and needs 12 alpha and 36 colour values.
  const auto pixels = static_cast<std::size_t>(std::int64_t{layer.x1} - layer.x0) *
                      static_cast<std::size_t>(std::int64_t{layer.y1} - layer.y0);
  return layer.alpha.size() == pixels && layer.rgb.size() == pixels * 3;
}

}  // namespace

// Starts from a plan that means no preview at full size, and every early return hands back what
// has been decided so far. With a long edge of 960, a 3840 × 2160 picture gets the scale 0.25 and
// becomes 960 × 540.
PremierePreviewPlan PlanPremierePreview(bool host_is_premiere, bool interactive_edit,
                                        bool full_quality_requested, std::int32_t preview_resolution,
                                        std::int64_t full_width, std::int64_t full_height) {
  PremierePreviewPlan plan{false, full_width, full_height, 1.0};
  if (full_quality_requested || !host_is_premiere || !interactive_edit || full_width < 1 || full_height < 1) {
    return plan;
  }
  // Settings 1 to 5 select entries 0 to 4; any other value is treated like setting 3.
  const std::int32_t long_edge =
      preview_resolution >= 1 && preview_resolution <= 5
          ? kPreviewResolutionLongEdges[static_cast<std::size_t>(preview_resolution - 1)]
          : kPreviewResolutionLongEdges[2];
  // A zero entry turns the reduction off, so the plan still says no preview.
  if (long_edge == 0) return plan;
  plan.preview = true;
  const std::int64_t larger = std::max(full_width, full_height);
  // A picture that already fits is still marked as a preview, but keeps its size and the scale 1.
  if (larger <= long_edge) return plan;
  plan.scale = static_cast<double>(long_edge) / static_cast<double>(larger);
  const auto reduce = [&](std::int64_t dimension) {
    // Rounding can reach zero on very thin pictures: a height of 1 at scale 0.25 rounds to 0 and
    // is raised to 1.
    return std::max<std::int64_t>(1, std::llround(plan.scale * static_cast<double>(dimension)));
  };
  plan.width = reduce(full_width);
  plan.height = reduce(full_height);
  return plan;
}

FrameConversion ResampleOwnedRgbaFloat32(const OwnedRgbaFloat32Frame& frame, const FrameExtent& target) {
  if (!frame.IsValid()) return {FrameConversionStatus::kInvalidFrame, std::nullopt};
  OwnedRgbaFloat32Frame resampled = CreateLike(target, frame.layout());
  // Create returns an invalid frame for an unusable extent as well as for a failed allocation, and
  // both are reported with this status.
  if (!resampled.IsValid()) return {FrameConversionStatus::kOutOfMemory, std::nullopt};
  // Equal sizes are copied bit for bit without filtering, wherever the two extents lie. This comes
  // before the 32-bit check because the copy does not need it.
  if (resampled.width() == frame.width() && resampled.height() == frame.height()) {
    std::memcpy(resampled.pixels().data(), frame.pixels().data(), frame.pixels().size() * sizeof(float));
    return {FrameConversionStatus::kOk, std::move(resampled)};
  }
  if (!FitsInt32(frame.width(), frame.height()) || !FitsInt32(resampled.width(), resampled.height())) {
    return {FrameConversionStatus::kInvalidFrame, std::nullopt};
  }
  // The last member is the row stride in floats, 4 per pixel, not in bytes.
  const FloatPlaneView source{frame.pixels().data(), static_cast<std::int32_t>(frame.width()),
                              static_cast<std::int32_t>(frame.height()), frame.width() * 4};
  const MutableFloatPlaneView destination{
      resampled.pixels().data(), static_cast<std::int32_t>(resampled.width()),
      static_cast<std::int32_t>(resampled.height()), resampled.width() * 4};
  // Straight colour is weighted by alpha while filtering so that transparent pixels lend no colour.
  const bool alpha_weighted = frame.layout().alpha == native::AlphaAssociation::kStraight;
  const FrameConversionStatus status =
      RunResample([&] { return ResizeSeparable(source, 4, destination, alpha_weighted); });
  if (status != FrameConversionStatus::kOk) return {status, std::nullopt};
  return {FrameConversionStatus::kOk, std::move(resampled)};
}

// Copies the source, enlarges the layer into a window just large enough for it, then blends that
// window over the copy. Pixels outside the window therefore stay exactly those of the source.
FrameConversion ComposeDraftPreview(const OwnedRgbaFloat32Frame& source,
                                    const OwnedRgbaFloat32Frame& rendered,
                                    const native::PresentedLayer& layer, double preview_scale,
                                    bool skip_layer) {
  if (!source.IsValid() || !rendered.IsValid() || !std::isfinite(preview_scale) || !(preview_scale > 0.0) ||
      preview_scale > 1.0) {
    return {FrameConversionStatus::kInvalidFrame, std::nullopt};
  }
  if (skip_layer || !LayerUsable(layer, rendered)) {
    return ResampleOwnedRgbaFloat32(rendered, source.layout().valid);
  }
  OwnedRgbaFloat32Frame output = CreateLike(source.layout().bounds, source.layout());
  if (!output.IsValid()) return {FrameConversionStatus::kOutOfMemory, std::nullopt};
  std::memcpy(output.pixels().data(), source.pixels().data(), source.pixels().size() * sizeof(float));

  const std::int64_t full_width = output.width();
  const std::int64_t full_height = output.height();
  const double scale = preview_scale;
  // Rounds outwards and adds the margin, then clamps to the picture. At scale 0.25 a layer from
  // column 100 to 200 covers 400 to 800, so the window runs from 397 to 803.
  const auto first = [&](std::int32_t origin) {
    return std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor(origin / scale)) - kWindowMargin);
  };
  const auto end = [&](std::int32_t limit, std::int64_t size) {
    return std::min<std::int64_t>(static_cast<std::int64_t>(std::ceil(limit / scale)) + kWindowMargin, size);
  };
  const std::int64_t col0 = first(layer.x0);
  const std::int64_t col1 = end(layer.x1, full_width);
  const std::int64_t row0 = first(layer.y0);
  const std::int64_t row1 = end(layer.y1, full_height);
  // Clamping can leave nothing of the window; the plain copy of the source is then the finished
  // result.
  if (col1 <= col0 || row1 <= row0) return {FrameConversionStatus::kOk, std::move(output)};
  const std::int64_t window_width = col1 - col0;
  const std::int64_t window_height = row1 - row0;

  const std::int64_t layer_width = std::int64_t{layer.x1} - layer.x0;
  const std::int64_t layer_height = std::int64_t{layer.y1} - layer.y0;
  const std::int64_t padded_width = layer_width + 2 * kLayerPadding;
  const std::int64_t padded_height = layer_height + 2 * kLayerPadding;
  if (!FitsInt32(padded_width, padded_height) || !FitsInt32(window_width, window_height)) {
    return {FrameConversionStatus::kInvalidFrame, std::nullopt};
  }
  // Declared outside the callable because the blend below still reads the window after the
  // resample has returned.
  std::vector<float> padded;
  std::vector<float> window;
  const FrameConversionStatus status = RunResample([&] {
    padded.assign(static_cast<std::size_t>(padded_width * padded_height * 4), 0.0f);
    for (std::int64_t j = 0; j < layer_height; ++j) {
      for (std::int64_t i = 0; i < layer_width; ++i) {
        const auto k = static_cast<std::size_t>(j * layer_width + i);
        // Shifts the layer by the border, so its pixel (0, 0) lands at (4, 4), and interleaves the
        // separate colour and alpha buffers into four floats per pixel.
        float* px = padded.data() + ((j + kLayerPadding) * padded_width + i + kLayerPadding) * 4;
        px[0] = layer.rgb[3 * k], px[1] = layer.rgb[3 * k + 1], px[2] = layer.rgb[3 * k + 2];
        px[3] = layer.alpha[k];
      }
    }
    window.resize(static_cast<std::size_t>(window_width * window_height * 4));
    const FloatPlaneView from{padded.data(), static_cast<std::int32_t>(padded_width),
                              static_cast<std::int32_t>(padded_height), padded_width * 4};
    const MutableFloatPlaneView to{window.data(), static_cast<std::int32_t>(window_width),
                                   static_cast<std::int32_t>(window_height), window_width * 4};
    // Places the window's left edge in the padded layer. Continuing the example, 397 × 0.25 − 100
    // + 4 = 3.25, a little before the layer's first column at 4.
    const double offset_x = std::fma(scale, static_cast<double>(col0), -static_cast<double>(layer.x0)) +
                            static_cast<double>(kLayerPadding);
    const double offset_y = std::fma(scale, static_cast<double>(row0), -static_cast<double>(layer.y0)) +
                            static_cast<double>(kLayerPadding);
    return ResampleAxisAligned(from, 4, to, scale, offset_x, scale, offset_y, false);
  });
  if (status != FrameConversionStatus::kOk) return {status, std::nullopt};

  // Premultiplied layer colour over the source: out = layer + out × (1 − a).
  for (std::int64_t y = 0; y < window_height; ++y) {
    const float* in = window.data() + y * window_width * 4;
    // The window is packed at its own width while output rows have the full width, so both
    // pointers are set anew for each row.
    float* out = output.pixels().data() + ((row0 + y) * full_width + col0) * 4;
    for (std::int64_t x = 0; x < window_width; ++x, in += 4, out += 4) {
      float a = in[3];
      if (!(a > 0.0f)) continue;  // zero, negative or NaN coverage leaves the source
      // Coverage above 1 would make the kept share negative and subtract the source.
      a = std::min(a, 1.0f);
      const float keep = 1.0f - a;
      // Only colour is blended; the output keeps the source's alpha. With a = 0.25, a layer value
      // of 0.1 over 0.8 gives 0.8 × 0.75 + 0.1 = 0.7.
      for (int c = 0; c < 3; ++c) out[c] = std::fma(out[c], keep, in[c]);
    }
  }
  return {FrameConversionStatus::kOk, std::move(output)};
}

// Yields the sequence's extent when the picture has its full width and at most its height, inside
// an outer buffer of the same width that is at least as tall. An outer 1920 × 1088, a picture 1920
// × 800 and a sequence 1920 × 1080 give 1920 × 1080; a picture 1280 wide gives nothing.
std::optional<FrameExtent> PremiereSequenceCanvasExtent(const FrameExtent& outer, const FrameExtent& picture,
                                                        const FrameExtent& sequence) {
  if (outer.x0 != 0 || outer.y0 != 0 || picture.x0 != 0 || picture.y0 != 0 || sequence.x0 != 0 ||
      sequence.y0 != 0) {
    return std::nullopt;
  }
  if (sequence.x1 <= 0 || sequence.y1 <= 0) return std::nullopt;
  if (picture.x1 != sequence.x1 || picture.y1 < 1 || picture.y1 > sequence.y1) return std::nullopt;
  if (outer.x1 != sequence.x1 || outer.y1 < sequence.y1) return std::nullopt;
  return sequence;
}

bool CompositeLoadingNotice(OwnedRgbaFloat32Frame& frame) {
  const std::int64_t width = frame.width();
  const std::int64_t height = frame.height();
  // The view below is built from a raw pointer, so the pixel count is checked against the size
  // first. A refusal here leaves the frame untouched.
  if (!frame.IsValid() || !FitsInt32(width, height) ||
      frame.pixels().size() != static_cast<std::size_t>(width * height * 4)) {
    return false;
  }
  // Row 0 of the view is the picture's bottom row: the base is the last row and rows walk upwards.
  const PixelBounds bounds{0, 0, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)};
  // The pointer offset counts floats but the stride counts bytes. For 100 × 50 pixels the base is
  // 49 × 100 × 4 = 19600 floats in, and each row steps by −1600 bytes.
  const PixelBufferView view{frame.pixels().data() + (height - 1) * width * 4, -(width * 16), bounds, 4};
  return CompositeColdRuntimeLoadingNotification(view, bounds, bounds, bounds);
}

}  // namespace quorbelix::adobe
