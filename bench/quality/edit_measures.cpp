/*
 * Scores an edited clip against its original by working on float luma inside masks built from the
 * face boxes. MeasureEdit checks the whole clip first, then takes detail and seam figures from
 * each frame and jitter from each frame with its successor, and finally reduces them to clip
 * values. The three measures share one reduction, a masked mean of squares, and differ in what
 * they feed it: a blur band, gradients along the paste's edge, or the motion-compensated change of
 * the edit.
 */
#include "bench/quality/edit_measures.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

namespace quorbelix::quality {
namespace {

cv::Mat Smoothed(const cv::Mat& image, double sigma) {
  // The negated test also catches a NaN sigma, so smoothing is then skipped. The clone keeps the
  // result separate from the input's pixels.
  if (!(sigma > 0.0)) return image.clone();
  cv::Mat out;
  cv::GaussianBlur(image, out, cv::Size(), sigma, sigma, cv::BORDER_REFLECT);
  return out;
}

// The face box grown by `share` of its size on every side, clipped to the frame.
cv::Rect Grown(const cv::Rect2d& face, double share, cv::Size size) {
  // With a share of 0.5, a box at x = 100 and 80 wide starts at 60 and becomes 160 wide before
  // clipping. A box wholly off the frame gives an empty rectangle, which callers must test for.
  const double dx = face.width * share, dy = face.height * share;
  const cv::Rect grown(static_cast<int>(std::floor(face.x - dx)), static_cast<int>(std::floor(face.y - dy)),
                       static_cast<int>(std::ceil(face.width + 2 * dx)),
                       static_cast<int>(std::ceil(face.height + 2 * dy)));
  return grown & cv::Rect(0, 0, size.width, size.height);
}

// Gives the mean of the squares, not of the values: 3 and -1 under the mask give (9 + 1) / 2 = 5.
// Any nonzero mask value counts as one pixel, so masks of 1 and of 255 work alike. An empty mask
// gives 0, which avoids dividing by zero.
double MeanOver(const cv::Mat& values, const cv::Mat& mask) {
  const int count = cv::countNonZero(mask);
  if (count == 0) return 0.0;
  cv::Mat squares = values.mul(values);
  squares.setTo(0, mask == 0);
  return cv::sum(squares)[0] / count;
}

// The edited-minus-original difference, smoothed.
cv::Mat Difference(const cv::Mat& original, const cv::Mat& edited, double sigma) {
  // Float luma keeps the sign where the edit darkens the picture; 8-bit subtraction would clamp
  // those pixels to 0.
  cv::Mat difference = Luma(edited) - Luma(original);
  return Smoothed(difference, sigma);
}

// The pixel coordinates in frame t+1 of each pixel of `roi` in frame t.
void MotionMaps(const cv::Mat& original_t, const cv::Mat& original_next, const cv::Rect& roi,
                const cv::Matx23d* motion, cv::Mat& map_x, cv::Mat& map_y) {
  map_x.create(roi.size(), CV_32F);
  map_y.create(roi.size(), CV_32F);
  // A given motion takes precedence over the flow. The maps hold whole-frame coordinates, hence
  // the added roi offset, because PairJitter samples the full next frame with them.
  if (motion != nullptr) {
    for (int y = 0; y < roi.height; ++y) {
      for (int x = 0; x < roi.width; ++x) {
        const double fx = roi.x + x, fy = roi.y + y;
        const cv::Matx23d& m = *motion;
        map_x.at<float>(y, x) = static_cast<float>(m(0, 0) * fx + m(0, 1) * fy + m(0, 2));
        map_y.at<float>(y, x) = static_cast<float>(m(1, 0) * fx + m(1, 1) * fy + m(1, 2));
      }
    }
    return;
  }
  cv::Mat a, b, flow;
  cv::cvtColor(original_t(roi), a, cv::COLOR_BGR2GRAY);
  cv::cvtColor(original_next(roi), b, cv::COLOR_BGR2GRAY);
  // Both crops use the same roi, so the flow is a plain displacement in frame pixels: column 5 of
  // a roi starting at x = 60 with a flow of 2.5 maps to 67.5.
  cv::calcOpticalFlowFarneback(a, b, flow, 0.5, 4, 21, 5, 7, 1.5, cv::OPTFLOW_FARNEBACK_GAUSSIAN);
  for (int y = 0; y < roi.height; ++y) {
    for (int x = 0; x < roi.width; ++x) {
      const cv::Vec2f f = flow.at<cv::Vec2f>(y, x);
      map_x.at<float>(y, x) = static_cast<float>(roi.x + x) + f[0];
      map_y.at<float>(y, x) = static_cast<float>(roi.y + y) + f[1];
    }
  }
}

bool IsFrame(const cv::Mat& frame, cv::Size size) { return frame.type() == CV_8UC3 && frame.size() == size; }

// Any positive overlap with the frame is enough, so a box partly past the edge passes. A NaN width
// or height fails its comparison.
bool FaceInside(const cv::Rect2d& face, cv::Size size) {
  return std::isfinite(face.x) && std::isfinite(face.y) && face.width > 0 && face.height > 0 &&
         (face & cv::Rect2d(0, 0, size.width, size.height)).area() > 0;
}

}  // namespace

cv::Mat FaceEllipseMask(cv::Size size, const cv::Rect2d& face) {
  cv::Mat mask = cv::Mat::zeros(size, CV_8U);
  const cv::Point2d centre(face.x + face.width / 2, face.y + face.height / 2);
  // LINE_8 draws without antialiasing, so the mask holds just 0 and 1 and no partly covered edge
  // values.
  cv::ellipse(mask, cv::RotatedRect(cv::Point2f(centre), cv::Size2f(face.size()), 0.0f), cv::Scalar(1),
              cv::FILLED, cv::LINE_8);
  return mask;
}

cv::Mat Luma(const cv::Mat& bgr) {
  cv::Mat gray, out;
  cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY);
  gray.convertTo(out, CV_32F);
  return out;
}

double DetailEnergy(const cv::Mat& luma, const cv::Mat& mask, const EditMeasureOptions& options) {
  // Subtracting the coarser blur removes flat areas and slow shading, while the fine blur has
  // already damped the finest pixel noise.
  const cv::Mat band =
      Smoothed(luma, options.detail_fine_sigma) - Smoothed(luma, options.detail_coarse_sigma);
  return MeanOver(band, mask);
}

double SeamEnergy(const cv::Mat& original_luma, const cv::Mat& edited_luma, const cv::Rect2d& face,
                  const EditMeasureOptions& options) {
  const cv::Size size = original_luma.size();
  // A share of 1.0 makes a box three times the face's width and height, so edits farther away do
  // not affect the seam.
  const cv::Rect near_face = Grown(face, 1.0, size);
  if (near_face.empty()) return 1.0;
  const cv::Mat difference = Smoothed(edited_luma(near_face) - original_luma(near_face), 2.0);
  cv::Mat changed = cv::abs(difference) > options.change_levels;

  // The edited region is the largest connected outline of the change, holes filled, so that the
  // band follows the paste's outer edge rather than the unchanged areas inside it.
  std::vector<std::vector<cv::Point>> outlines;
  cv::findContours(changed, outlines, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
  if (outlines.empty()) return 1.0;
  const auto largest = std::max_element(outlines.begin(), outlines.end(), [](const auto& a, const auto& b) {
    return cv::contourArea(a) < cv::contourArea(b);
  });
  cv::Mat region = cv::Mat::zeros(near_face.size(), CV_8U);
  cv::drawContours(region, outlines, static_cast<int>(largest - outlines.begin()), cv::Scalar(255),
                   cv::FILLED);

  // A face 200 high with a fraction of 0.04 gives radius 8 and a 17 x 17 element. A face 30 high
  // would round to 1, so the minimum of 2 applies.
  const int radius = std::max(2, static_cast<int>(std::lround(options.band_fraction * face.height)));
  const cv::Mat element =
      cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * radius + 1, 2 * radius + 1));
  cv::Mat outer, inner;
  cv::dilate(region, outer, element);
  cv::erode(region, inner, element);
  // The ring straddles the outline, reaching about one radius to each side. Both frames are
  // measured in this same ring, so their energies compare like with like.
  const cv::Mat band = outer & ~inner;

  const auto gradient_energy = [&](const cv::Mat& luma) {
    const cv::Mat smooth = Smoothed(luma(near_face), 1.0);
    cv::Mat gx, gy;
    // The 0.25 scale applies to both frames and cancels in the ratio.
    cv::Sobel(smooth, gx, CV_32F, 1, 0, 3, 0.25);
    cv::Sobel(smooth, gy, CV_32F, 0, 1, 3, 0.25);
    return MeanOver(gx, band) + MeanOver(gy, band);
  };
  const double original = gradient_energy(original_luma);
  const double edited = gradient_energy(edited_luma);
  // A flat original would divide by almost zero. Two flat bands count as no seam, and an edge on a
  // flat original is divided by the 1e-9 floor, giving a very large value.
  if (!(original > 1e-9)) return edited > 1e-9 ? edited / 1e-9 : 1.0;
  return edited / original;
}

double PairJitter(const cv::Mat& original_t, const cv::Mat& edited_t, const cv::Mat& original_next,
                  const cv::Mat& edited_next, const cv::Rect2d& face_t, const cv::Matx23d* motion,
                  const EditMeasureOptions& options) {
  const cv::Size size = original_t.size();
  const cv::Rect roi = Grown(face_t, options.flow_margin, size);
  if (roi.empty()) return 0.0;
  // Differences cover the whole frame, not just the roi, because a pixel's match in the next frame
  // may lie outside the roi.
  const cv::Mat now = Difference(original_t, edited_t, options.difference_sigma);
  const cv::Mat next = Difference(original_next, edited_next, options.difference_sigma);

  cv::Mat map_x, map_y;
  MotionMaps(original_t, original_next, roi, motion, map_x, map_y);
  cv::Mat carried;
  cv::remap(next, carried, map_x, map_y, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
  // Pixels whose match in frame t+1 lies outside it carry nothing.
  cv::Mat inside = (map_x >= 0) & (map_x <= size.width - 1) & (map_y >= 0) & (map_y <= size.height - 1);
  // Samples from beyond the frame read as 0 and would look like a vanished edit, so they leave the
  // mask. If no pixel remains, the jitter is 0.
  cv::Mat mask = FaceEllipseMask(size, face_t)(roi) & inside;
  const cv::Mat change = carried - now(roi);
  return std::sqrt(MeanOver(change, mask));
}

Status MeasureEdit(const EditClip& clip, const EditMeasureOptions& options, EditMeasures& out) {
  // Resetting first means that a rejected clip leaves the default measures and empty lists, not
  // results of an earlier call.
  out = EditMeasures{};
  const std::size_t n = clip.original.size();
  if (n == 0 || clip.edited.size() != n || clip.faces.size() != n) {
    return Status::Error(
        StatusCode::kInvalidArgument,
        "The original and edited clips must have the same number of frames, with one face each");
  }
  const cv::Size size = clip.original[0].size();
  for (std::size_t t = 0; t < n; ++t) {
    if (!IsFrame(clip.original[t], size) || !IsFrame(clip.edited[t], size)) {
      return Status::Error(StatusCode::kInvalidArgument,
                           "Every frame must be 8-bit BGR of the first frame's size");
    }
    if (!FaceInside(clip.faces[t], size)) {
      return Status::Error(StatusCode::kInvalidArgument,
                           "Every face must lie inside the frame with a positive size");
    }
  }
  // Runs after the check for n == 0, so n - 1 cannot wrap around. A clip of 24 frames needs 23
  // motions, or none to use the flow.
  if (!clip.motions.empty() && clip.motions.size() != n - 1) {
    return Status::Error(StatusCode::kInvalidArgument,
                         "A clip of motions needs one motion for each pair of frames");
  }

  double edited_detail = 0.0, original_detail = 0.0, seam = 0.0, jitter_square = 0.0;
  for (std::size_t t = 0; t < n; ++t) {
    const cv::Mat original = Luma(clip.original[t]);
    const cv::Mat edited = Luma(clip.edited[t]);
    const cv::Mat mask = FaceEllipseMask(size, clip.faces[t]);
    original_detail += DetailEnergy(original, mask, options);
    edited_detail += DetailEnergy(edited, mask, options);
    out.frame_seam.push_back(SeamEnergy(original, edited, clip.faces[t], options));
    seam += out.frame_seam.back();
    if (t + 1 < n) {
      const cv::Matx23d* motion = clip.motions.empty() ? nullptr : &clip.motions[t];
      out.pair_jitter.push_back(PairJitter(clip.original[t], clip.edited[t], clip.original[t + 1],
                                           clip.edited[t + 1], clip.faces[t], motion, options));
      // PairJitter returns a root, so it is squared again before averaging: pairs of 3 and 4 give
      // sqrt(12.5), about 3.54, not 3.5.
      jitter_square += out.pair_jitter.back() * out.pair_jitter.back();
    }
  }
  out.seam = seam / static_cast<double>(n);
  out.jitter = n > 1 ? std::sqrt(jitter_square / static_cast<double>(n - 1)) : 0.0;
  // Dividing sums weights frames by their detail: originals 10 and 2 with edits 5 and 2 give 7 /
  // 12, about 0.58, where averaging the frame ratios would give 0.75. An original without detail
  // gives 1.
  out.detail_ratio = original_detail > 0.0 ? edited_detail / original_detail : 1.0;
  return Status::Ok();
}

}  // namespace quorbelix::quality
