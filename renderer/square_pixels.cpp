/*
 * Turns host images with non-square pixels into square-pixel copies and brings the finished result
 * back. BuildTaps serves both directions: ResampleToSquarePixels calls it with 1 / ratio,
 * CommitSquarePixelOutput with the ratio itself, and ResamplePixel applies the taps row by row. A
 * SquarePixelSession ties the two together: Square must have taken over the host output and the
 * current frame's host image before Commit can succeed, because Commit compares the square images
 * to decide which host pixels to copy and which to resample. Canvas sizes are checked before any
 * pixels are allocated.
 */
#include "renderer/square_pixels.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/diagnostic_log.h"
#include "imaging/pixel_views.h"

namespace quorbelix::native {
namespace {

constexpr double kMinRatio = 0.05;
constexpr double kMaxRatio = 20.0;
// Absorbs floating-point error in x · ratio before rounding outward. 100 · 1.1 comes out as
// 110.00000000000001, which a bare ceil would turn into 111, a column too many; with the allowance
// it gives 110.
constexpr double kRoundingAllowance = 1e-9;

// Converting an out-of-range double to an integer is undefined, so both limits are tested first.
// The negated comparisons also catch NaN, which ends up at the minimum.
std::int32_t Saturate(double value) {
  if (!(value > std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (!(value < std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(value);
}

// Sample type 1, 3 or 4 components, non-empty bounds and pixel data.
bool Usable(const RenderImage& image) {
  return image.sample_type == kRenderSampleFloat32 && IsSupportedComponentCount(image.components) &&
         !image.bounds.empty() && image.data != nullptr;
}

// Computed in double so that huge rectangles cannot overflow an integer product. The limit itself
// still fits: 16384 × 8192 pixels with 4 components are exactly 2^31 bytes. An empty rectangle
// needs no pixels and fits too.
bool CanvasFits(const RenderRect& square, std::int32_t components) {
  if (square.empty()) return true;
  const double bytes =
      static_cast<double>(square.width()) * static_cast<double>(square.height()) * components * 4.0;
  return bytes <= static_cast<double>(kMaxSquareCanvasBytes);
}

// 17 significant digits tell any two doubles apart, so different ratios never share a text; the
// longest such text is well under 32 characters.
std::string RatioText(double ratio) {
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", ratio);
  return text;
}

// Reading start[column + 1] is valid for the last column as well, because BuildTaps appends a
// closing entry after the final column.
std::span<const ColumnTap> TapsOf(const ColumnTaps& taps, std::size_t column) {
  return std::span<const ColumnTap>(taps.taps).subspan(taps.start[column],
                                                       taps.start[column + 1] - taps.start[column]);
}

// Writes the weighted sum of the taps' pixels, accumulated in double precision, as floats.
template <int kComponents>
void Resample(const float* source_row, std::span<const ColumnTap> taps, std::int32_t first_column,
              float* out) {
  double sum[kComponents] = {};
  for (const ColumnTap& tap : taps) {
    // Tap columns are absolute, while source_row points at first_column, so the difference is the
    // offset into the row. Passing a row that starts elsewhere would shift the image sideways.
    const float* pixel = source_row + std::int64_t{tap.column - first_column} * kComponents;
    for (int c = 0; c < kComponents; ++c)
      sum[c] = std::fma(tap.weight, static_cast<double>(pixel[c]), sum[c]);
  }
  for (int c = 0; c < kComponents; ++c) out[c] = static_cast<float>(sum[c]);
}

// Picks the compile-time component count for the inner loops. Callers have already checked the
// image with Usable, so anything other than 4 means 3 here.
void ResamplePixel(std::int32_t components, const float* source_row, std::span<const ColumnTap> taps,
                   std::int32_t first_column, float* out) {
  if (components == 4) {
    Resample<4>(source_row, taps, first_column, out);
  } else {
    Resample<3>(source_row, taps, first_column, out);
  }
}

}  // namespace

std::optional<SquarePixelPlan> PlanSquarePixels(double ratio) {
  // The finiteness test is needed on its own: NaN fails every comparison and would otherwise get
  // through to a plan.
  if (!std::isfinite(ratio) || ratio > kMaxRatio || ratio < kMinRatio) return std::nullopt;
  if (std::fabs(ratio - 1.0) < 1e-6) return std::nullopt;
  return SquarePixelPlan{ratio};
}

RenderRect SquareRect(const RenderRect& rect, const SquarePixelPlan& plan) {
  // The left edge gets a positive allowance and the right edge a negative one, so noise never
  // widens the rectangle while a real fraction still does: columns 0 to 3 at ratio 1.5 become 0 to
  // 5.
  return {
      Saturate(std::floor(std::fma(static_cast<double>(rect.x0), plan.ratio, kRoundingAllowance))), rect.y0,
      Saturate(std::ceil(std::fma(static_cast<double>(rect.x1), plan.ratio, -kRoundingAllowance))), rect.y1};
}

std::uint64_t SquareCanvasBytes(const RenderRect& host_rect, const SquarePixelPlan& plan,
                                std::int32_t components) {
  const RenderRect square = SquareRect(host_rect, plan);
  // Returning early keeps negative sizes or component counts from turning into huge unsigned
  // values below.
  if (square.empty() || components <= 0) return 0;
  return static_cast<std::uint64_t>(square.width()) * static_cast<std::uint64_t>(square.height()) *
         static_cast<std::uint64_t>(components) * 4u;
}

SquarePixelDecision DecideSquarePixels(double ratio, const RenderRect& host_rect) {
  SquarePixelDecision decision;
  const std::optional<SquarePixelPlan> plan = PlanSquarePixels(ratio);
  if (!plan) return decision;
  // Assumes 4 components, the larger supported count, so a 3-component canvas of the same
  // rectangle fits as well. For example, 8192 × 4320 at ratio 4 needs 32768 × 4320 × 16 =
  // 2,264,924,160 bytes, over the limit, and is passed through.
  if (!CanvasFits(SquareRect(host_rect, *plan), 4)) {
    decision.pass_through = true;
    return decision;
  }
  decision.plan = plan;
  return decision;
}

bool CopyRenderImagePixels(const RenderImage& source, RenderImage& output, const RenderRect& rect) {
  // Cleared before any return, so a later call on the same output cannot skip its copy because of
  // an outdated flag.
  const bool holds_source = std::exchange(output.holds_source, false);
  const ConstPixelBufferView from{source.data,
                                  source.row_bytes,
                                  {source.bounds.x0, source.bounds.y0, source.bounds.x1, source.bounds.y1},
                                  source.components};
  const PixelBufferView to{output.data,
                           output.row_bytes,
                           {output.bounds.x0, output.bounds.y0, output.bounds.x1, output.bounds.y1},
                           output.components};
  const PixelBounds limit{rect.x0, rect.y0, rect.x1, rect.y1};
  // The flag alone is not enough to skip the copy: both images must also share bounds, row bytes
  // and components. Otherwise the real copy runs.
  if (holds_source && from.data != nullptr && to.data != nullptr && source.bounds == output.bounds &&
      source.row_bytes == output.row_bytes && source.components == output.components) {
    // The answer CopyFloatPixels would give, without its copy of equal values.
    return IsSupportedComponentCount(from.channels) &&
           !Intersect(Intersect(limit, from.bounds), to.bounds).empty();
  }
  return CopyFloatPixels(from, to, limit);
}

Status PassThroughNonSquareFrame(RenderExchange& exchange, const ProductionRenderArguments& arguments) {
  const double ratio = arguments.pixel_aspect_ratio;
  const RenderRect& rect = arguments.render_rect;
  WriteDiagnosticLogLine("render square pixels: pass-through canvas too large par=" + RatioText(ratio) +
                         " width=" + std::to_string(rect.width()) +
                         " height=" + std::to_string(rect.height()));
  std::unique_ptr<RenderImage> output = exchange.Image(RenderRequestKind::kOutputImage, arguments.frame_time);
  std::unique_ptr<RenderImage> source = exchange.Image(RenderRequestKind::kSourceImage, arguments.frame_time);
  if (!output || !source || !Usable(*output) || !Usable(*source) ||
      source->components != output->components) {
    return Status::Error(StatusCode::kHostInputMissing, "The host did not supply the frame to pass through.");
  }
  CopyRenderImagePixels(*source, *output, rect);
  // The copied pixels keep their source's meaning only if the alpha mode travels with them.
  output->alpha_mode = source->alpha_mode;
  exchange.Notice(
      {RenderNoticeKind::kPersistentMessage, std::string(kRenderChannel), kSquareCanvasTooLargeMessage, 0.0});
  return Status::Ok();
}

std::unique_ptr<RenderImage> OwnedSquareImage(const RenderImage& image, const SquarePixelPlan& plan) {
  const RenderRect bounds = SquareRect(image.bounds, plan);
  if (!CanvasFits(bounds, image.components)) return nullptr;
  auto square = std::make_unique<RenderImage>();
  square->bounds = bounds;
  square->frame_rect = SquareRect(image.frame_rect, plan);
  square->components = image.components;
  square->alpha_mode = image.alpha_mode;
  square->pixel_aspect_ratio = 1.0;
  square->sample_type = kRenderSampleFloat32;
  // Empty bounds pass CanvasFits, so negative sizes are raised to 0 here and the result is an
  // image without pixels.
  const std::int64_t width = std::max<std::int64_t>(bounds.width(), 0);
  const std::int64_t height = std::max<std::int64_t>(bounds.height(), 0);
  square->owned_pixels.assign(static_cast<std::size_t>(width * height * image.components), 0.0f);
  square->row_bytes = width * image.components * 4;
  // Points into the image's own vector, so owned_pixels must not be resized afterwards without
  // setting data again.
  square->data = square->owned_pixels.data();
  return square;
}

std::unique_ptr<RenderImage> ResampleToSquarePixels(const RenderImage& image, const SquarePixelPlan& plan) {
  if (!Usable(image)) return nullptr;
  std::unique_ptr<RenderImage> square = OwnedSquareImage(image, plan);
  if (!square || square->bounds.empty()) return nullptr;
  // The suffix keeps the square copy from sharing an identity with its host image or with a copy
  // made at another ratio.
  if (!image.identity.empty()) square->identity = image.identity + ":square-par=" + RatioText(plan.ratio);
  const ColumnTaps taps =
      BuildTaps(square->bounds.x0, square->bounds.x1, image.bounds.x0, image.bounds.x1, 1.0 / plan.ratio);
  const std::size_t columns = static_cast<std::size_t>(square->bounds.width());
  for (std::int32_t y = image.bounds.y0; y < image.bounds.y1; ++y) {
    const float* in = image.getPixelAddress(image.bounds.x0, y);
    float* out = square->getPixelAddress(square->bounds.x0, y);
    // One unreachable row rejects the whole copy, so callers never receive a partly filled image.
    if (in == nullptr || out == nullptr) return nullptr;
    for (std::size_t j = 0; j < columns; ++j, out += image.components) {
      ResamplePixel(image.components, in, TapsOf(taps, j), image.bounds.x0, out);
    }
  }
  return square;
}

ColumnTaps BuildTaps(std::int32_t o0, std::int32_t o1, std::int32_t s0, std::int32_t s1, double scale) {
  ColumnTaps result;
  // The clamp below needs s0 ≤ s1 − 1, which an empty source range would break.
  if (o1 > o0 && s1 <= s0) throw std::invalid_argument("Square-pixel taps need a non-empty source range.");
  result.start.reserve(static_cast<std::size_t>(std::max<std::int64_t>(std::int64_t{o1} - o0, 0)) + 1);
  for (std::int64_t j = o0; j < o1; ++j) {
    const std::size_t first = result.taps.size();
    result.start.push_back(first);
    // Clamping repeats the edge pixel for positions outside the source, and merging keeps one tap
    // per column while preserving the weight sum. With s0 = 0, scale 0.5 and j = 0, weight 0.25
    // falls on column −1 and 0.75 on column 0; both end up in a single tap of weight 1. Zero
    // weights are dropped.
    const auto add = [&](double column, double weight) {
      if (!(weight > 0.0)) return;
      const auto clamped = static_cast<std::int32_t>(std::clamp(column, double(s0), double(s1) - 1.0));
      for (std::size_t k = first; k < result.taps.size(); ++k) {
        if (result.taps[k].column == clamped) {
          result.taps[k].weight += weight;
          return;
        }
      }
      result.taps.push_back({clamped, weight});
    };
    const double jd = static_cast<double>(j);
    if (scale > 1.0) {
      // Each source column counts by the share of the output pixel it covers. For scale 1.5 and j
      // = 1 the span is 1.5 to 3, giving column 1 the weight 0.5 / 1.5 = 1/3 and column 2 the
      // weight 2/3.
      const double left = scale * jd;
      const double right = scale * (jd + 1.0);
      for (double i = std::floor(left); i <= std::ceil(right) - 1.0; i += 1.0) {
        add(i, (std::min(right, i + 1.0) - std::max(left, i)) / scale);
      }
    } else {
      // Maps pixel centres, not left edges, so the image does not shift. For scale 0.5 and j = 1,
      // s is 0.25: column 0 gets 0.75 and column 1 gets 0.25.
      const double s = std::fma(jd + 0.5, scale, -0.5);
      const double k = std::floor(s);
      const double f = s - k;
      add(k, 1.0 - f);
      add(k + 1.0, f);
    }
  }
  result.start.push_back(result.taps.size());
  return result;
}

bool CommitSquarePixelOutput(const RenderImage& square_source, const RenderImage& square_output,
                             const RenderImage& host_source, RenderImage& host_output,
                             const RenderRect& host_rect, const SquarePixelPlan& plan) {
  const RenderImage& S = square_source;
  const RenderImage& T = square_output;
  const RenderImage& H = host_source;
  RenderImage& O = host_output;
  if (!Usable(S) || !Usable(T) || !Usable(H) || !Usable(O)) return false;
  const std::int32_t components = H.components;
  if (S.components != components || T.components != components || O.components != components) return false;

  const RenderRect& R = host_rect;
  const RenderRect Q = SquareRect(R, plan);
  // Host columns and rows are limited to what source, output and render rectangle share; the
  // square columns likewise. Since taps are clamped to qx0..qx1 − 1, they stay inside both square
  // images.
  const std::int32_t hx0 = std::max({H.bounds.x0, R.x0, O.bounds.x0});
  const std::int32_t hx1 = std::min({O.bounds.x1, H.bounds.x1, R.x1});
  const std::int32_t hy0 = std::max({H.bounds.y0, R.y0, O.bounds.y0});
  const std::int32_t hy1 = std::min({O.bounds.y1, H.bounds.y1, R.y1});
  const std::int32_t qx0 = std::max({S.bounds.x0, Q.x0, T.bounds.x0});
  const std::int32_t qx1 = std::min({T.bounds.x1, S.bounds.x1, Q.x1});
  if (hx0 >= hx1 || hy0 >= hy1 || qx0 >= qx1) return false;

  ColumnTaps taps;
  try {
    taps = BuildTaps(hx0, hx1, qx0, qx1, plan.ratio);
  } catch (const std::invalid_argument&) {
    return false;
  }

  const std::size_t pixel_bytes = static_cast<std::size_t>(components) * sizeof(float);
  const std::size_t columns = static_cast<std::size_t>(hx1 - hx0);
  for (std::int32_t y = hy0; y < hy1; ++y) {
    const float* host_in = H.getPixelAddress(hx0, y);
    float* host_out = O.getPixelAddress(hx0, y);
    if (host_in == nullptr || host_out == nullptr) continue;
    const float* square_in = S.getPixelAddress(qx0, y);
    const float* square_out = T.getPixelAddress(qx0, y);
    if (square_in == nullptr || square_out == nullptr) {
      // Without a square row there is no edit to bring back, so the host source row is kept.
      // memmove allows the two host images to share memory.
      if (host_in != host_out) std::memmove(host_out, host_in, columns * pixel_bytes);
      continue;
    }
    for (std::size_t j = 0; j < columns; ++j) {
      const std::span<const ColumnTap> column_taps = TapsOf(taps, j);
      // Compares bytes, not values: identical NaNs count as unchanged, while 0.0 against −0.0
      // counts as a change. At ratio 2, host column 5 depends on square columns 10 and 11, and a
      // change in either one makes it resample.
      const bool unchanged = std::all_of(column_taps.begin(), column_taps.end(), [&](const ColumnTap& tap) {
        const std::int64_t offset = std::int64_t{tap.column - qx0} * components;
        return std::memcmp(square_out + offset, square_in + offset, pixel_bytes) == 0;
      });
      float* out = host_out + j * components;
      // Copying from the host avoids the softening that resampling to square pixels and back would
      // cause in untouched areas.
      if (unchanged) {
        const float* in = host_in + j * components;
        if (in != out) std::memmove(out, in, pixel_bytes);
      } else {
        ResamplePixel(components, square_out, column_taps, qx0, out);
      }
    }
  }
  O.alpha_mode = T.alpha_mode;
  return true;
}

SquarePixelSession::SquarePixelSession(SquarePixelPlan plan, RenderRect host_rect)
    : plan_(plan), host_rect_(host_rect), square_rect_(SquareRect(host_rect, plan)) {}

std::unique_ptr<RenderImage> SquarePixelSession::Square(std::unique_ptr<RenderImage>& host_image,
                                                        RenderRequestKind kind, bool is_current_frame) {
  if (!host_image) return nullptr;
  if (kind == RenderRequestKind::kOutputImage) {
    // OwnedSquareImage checks only the size, so an unusable output has to be refused here.
    if (!Usable(*host_image)) return nullptr;
    std::unique_ptr<RenderImage> canvas = OwnedSquareImage(*host_image, plan_);
    if (canvas) host_output_ = std::move(host_image);
    return canvas;
  }
  std::unique_ptr<RenderImage> square = ResampleToSquarePixels(*host_image, plan_);
  // Ownership moves only after the copy succeeded; the caller's pointer is then null. A later
  // current-frame image replaces the one kept before.
  if (square && is_current_frame) host_source_ = std::move(host_image);
  return square;
}

bool SquarePixelSession::Commit(const RenderImage& square_source, const RenderImage& square_output) {
  // Both host images are needed: the source supplies the untouched pixels, the output receives the
  // result.
  if (!host_source_ || !host_output_) return false;
  return CommitSquarePixelOutput(square_source, square_output, *host_source_, *host_output_, host_rect_,
                                 plan_);
}

}  // namespace quorbelix::native
