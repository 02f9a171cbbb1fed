/*
 * Draws a centred two-line text banner into a float frame by way of a one-channel 8-bit mask. The
 * entry point first checks that the three rectangles agree, then the size, kind and channel count,
 * and only then lets the drawing code allocate. That code sizes the mask from the rectangle, fits
 * and centres the text in it, and hands it to the compositor with its place in the frame. No state
 * is kept between calls.
 */
#include "imaging/viewer_notification.h"

#include <algorithm>
#include <opencv2/imgproc.hpp>

namespace quorbelix {
namespace {

constexpr const char* kFirstLine = "AI MODEL INITIALIZING";
constexpr const char* kSecondLine = "TRY AGAIN IN A MOMENT";
constexpr float kBannerDim = 0.78f;  // the background under the banner keeps 22 % of its value

int ThicknessForScale(double scale) { return scale >= 0.72 ? 2 : 1; }

bool DrawColdRuntimeLoadingBanner(const PixelBufferView& view, const PixelBounds& clip,
                                  const PixelBounds& rect) {
  // 64-bit so that a rectangle spanning most of the 32-bit range cannot overflow.
  const std::int64_t width = rect.width();
  const std::int64_t height = rect.height();
  // The fixed widths meet the 7/10 slope at its ends: 343 gives 240 and 1087 gives 760. The outer
  // min keeps the banner inside a narrower rectangle, so a width of 200 gives 200 columns. The
  // result is at most 760, so the narrowing cast loses nothing.
  const int columns = static_cast<int>(
      std::min<std::int64_t>(width < 343 ? 240 : (width > 1087 ? 760 : 7 * width / 10), width));
  const int rows = static_cast<int>(
      std::min<std::int64_t>(height < 644 ? 92 : (height > 1056 ? 150 : height / 7), height));
  cv::Mat banner(rows, columns, CV_8UC1, cv::Scalar(0));

  double scale = std::clamp(columns / 680.0, 0.42, 1.12);
  int thickness = ThicknessForScale(scale);
  int baseline = 0;
  cv::Size first = cv::getTextSize(kFirstLine, cv::FONT_HERSHEY_SIMPLEX, scale, thickness, &baseline);
  cv::Size second = cv::getTextSize(kSecondLine, cv::FONT_HERSHEY_SIMPLEX, scale, thickness, &baseline);
  // Leaves 16 pixels on each side; the floor of 1 keeps the scale below positive on tiny banners.
  const int usable = columns <= 33 ? 1 : columns - 32;
  const int wider = std::max(first.width, second.width);
  if (wider > usable) {
    // This may go below the 0.42 floor. Thickness follows the new scale, and both lines are
    // measured again because the centring below uses their sizes.
    scale *= static_cast<double>(usable) / wider;
    thickness = ThicknessForScale(scale);
    first = cv::getTextSize(kFirstLine, cv::FONT_HERSHEY_SIMPLEX, scale, thickness, &baseline);
    second = cv::getTextSize(kSecondLine, cv::FONT_HERSHEY_SIMPLEX, scale, thickness, &baseline);
  }

  const int gap = rows < 60 ? 5 : std::min(rows / 12, 12);
  // Centres both lines as one block: with 150 rows, text heights of 24 and a gap of 12, the
  // baselines are 69 and 105. When the block is taller than the mask, max keeps the first line's
  // top inside and the overflow falls at the bottom.
  const int first_baseline =
      std::max(first.height, first.height + (rows - first.height - (second.height + gap)) / 2);
  const int second_baseline = first_baseline + gap + second.height;
  cv::putText(banner, kFirstLine, cv::Point((columns - first.width) / 2, first_baseline),
              cv::FONT_HERSHEY_SIMPLEX, scale, cv::Scalar(255), thickness, cv::LINE_AA, false);
  cv::putText(banner, kSecondLine, cv::Point((columns - second.width) / 2, second_baseline),
              cv::FONT_HERSHEY_SIMPLEX, scale, cv::Scalar(255), thickness, cv::LINE_AA, false);

  PixelBounds placement;
  placement.left = static_cast<std::int32_t>(rect.left + (width - columns) / 2);
  placement.top = static_cast<std::int32_t>(rect.top + (height - rows) / 2);
  placement.right = placement.left + columns;
  placement.bottom = placement.top + rows;
  // The mask view points into the banner's pixels, so the banner must live until the compositor
  // returns.
  const TopDownByteMaskView mask{banner.ptr<std::uint8_t>(0), static_cast<std::int64_t>(banner.step[0]),
                                 columns, rows};
  return CompositeTopDownMaskOverFloatPixels(view, clip, placement, mask, kBannerDim);
}

}  // namespace

bool CompositeViewerNotification(const PixelBufferView& view, const PixelBounds& request_bounds,
                                 const PixelBounds& image_bounds, const PixelBounds& render_rect,
                                 ViewerNotification kind) {
  if (!(request_bounds == image_bounds) || !(image_bounds == render_rect)) return false;
  if (render_rect.width() < 1 || render_rect.height() < 1) return false;
  if (kind != ViewerNotification::kColdRuntimeLoading) return false;
  if (!IsSupportedComponentCount(view.channels)) return false;
  try {
    return DrawColdRuntimeLoadingBanner(view, request_bounds, render_rect);
  } catch (...) {
    // A notice is a courtesy: failing to draw it must never fail the render.
    return false;
  }
}

bool CompositeColdRuntimeLoadingNotification(const PixelBufferView& view, const PixelBounds& request_bounds,
                                             const PixelBounds& image_bounds,
                                             const PixelBounds& render_rect) {
  return CompositeViewerNotification(view, request_bounds, image_bounds, render_rect,
                                     ViewerNotification::kColdRuntimeLoading);
}

}  // namespace quorbelix
