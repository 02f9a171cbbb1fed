/*
 * Builds a synthetic clip by warping one photograph through a placement that is a closed-form
 * function of time. Each blurred picture averages placements around the frame's time, while its
 * recorded map and face box come from the same formula at that exact time. The motion between two
 * frames then follows from their recorded maps alone.
 */
#include "bench/quality/head_path_clip.h"

#include <cmath>
#include <numbers>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace quorbelix::quality {
namespace {

// The added row 0 0 1 lets placements be multiplied and inverted.
cv::Matx33d Square(const cv::Matx23d& m) {
  return {m(0, 0), m(0, 1), m(0, 2), m(1, 0), m(1, 1), m(1, 2), 0, 0, 1};
}

cv::Matx23d Affine(const cv::Matx33d& m) { return {m(0, 0), m(0, 1), m(0, 2), m(1, 0), m(1, 1), m(1, 2)}; }

// Each test is written so that NaN fails it. The swing limit keeps the scale factor above 0.5, so
// a placement can be inverted.
bool Fits(const HeadPathClipOptions& o) {
  return o.face_height > 0 && o.photo_face.width > 0 && o.photo_face.height > 0 && o.travel >= 0 &&
         std::abs(o.roll_degrees) <= 45 && o.scale_swing >= 0 && o.scale_swing < 0.5 &&
         o.frames_per_cycle > 0 && o.shutter_samples >= 1 && o.shutter >= 0 && o.shutter <= 1 &&
         o.noise_levels >= 0 && o.jpeg_quality >= 0 && o.jpeg_quality <= 100;
}

}  // namespace

cv::Matx23d HeadPathPlacement(const HeadPathClipOptions& o, double t) {
  constexpr double kTau = 2.0 * std::numbers::pi;
  const double phase = kTau * t / o.frames_per_cycle;
  // Roll, scale and the two shifts run at different rates and phases, so they don't peak together.
  const double angle = o.roll_degrees * std::numbers::pi / 180.0 * std::sin(0.83 * phase + 0.4);
  const double scale =
      o.face_height / o.photo_face.height * (1.0 + o.scale_swing * std::sin(phase / 1.3 + 0.9));
  // With the defaults this is 0.03 * 1280 = 38.4 pixels sideways, and half that vertically.
  const double reach = o.travel * o.frame_size.width;
  const double cx = o.frame_size.width / 2.0 + reach * std::sin(phase);
  const double cy = o.frame_size.height / 2.0 + 0.5 * reach * std::sin(phase / 0.7 + 1.0);
  const double px = o.photo_face.x + o.photo_face.width / 2, py = o.photo_face.y + o.photo_face.height / 2;
  const double c = scale * std::cos(angle), s = scale * std::sin(angle);
  // The translation sends the face centre (px, py) to (cx, cy), so roll and scale turn about the
  // face.
  return {c, -s, cx - (c * px - s * py), s, c, cy - (s * px + c * py)};
}

Status MakeHeadPathClip(const cv::Mat& photo_bgr, const HeadPathClipOptions& options,
                        std::vector<HeadPathFrame>& frames) {
  // Cleared before the checks, so refused input leaves no old frames behind.
  frames.clear();
  if (photo_bgr.empty() || photo_bgr.type() != CV_8UC3 || options.frames < 1 ||
      options.frame_size.width < 1 || options.frame_size.height < 1) {
    return Status::Error(StatusCode::kInvalidArgument,
                         "The head-path clip needs a photograph and at least one frame of a positive size");
  }
  if (!Fits(options))
    return Status::Error(StatusCode::kInvalidArgument, "The head-path options are out of range");

  cv::Mat photo;
  photo_bgr.convertTo(photo, CV_32FC3);
  const std::vector<int> jpeg = {cv::IMWRITE_JPEG_QUALITY, options.jpeg_quality};
  for (int k = 0; k < options.frames; ++k) {
    cv::Mat sum = cv::Mat::zeros(options.frame_size, CV_32FC3), sample;
    for (int i = 0; i < options.shutter_samples; ++i) {
      // Five samples at shutter 0.5 give -0.25, -0.125, 0, 0.125 and 0.25, centred on the frame's
      // time; a single sample would divide zero by zero.
      const double offset =
          options.shutter_samples == 1 ? 0.0 : options.shutter * (i / (options.shutter_samples - 1.0) - 0.5);
      cv::warpAffine(photo, sample, HeadPathPlacement(options, k + offset), options.frame_size,
                     cv::INTER_CUBIC, cv::BORDER_REFLECT);
      sum += sample;
    }
    sum /= static_cast<double>(options.shutter_samples);
    if (options.noise_levels > 0) {
      // Seeding by frame index makes a frame's noise independent of the frames before it.
      cv::RNG rng(options.seed * 1000003u + static_cast<std::uint64_t>(k));
      cv::Mat noise(options.frame_size, CV_32FC3);
      rng.fill(noise, cv::RNG::NORMAL, 0.0, options.noise_levels);
      sum += noise;
    }
    HeadPathFrame frame;
    // Rounds once, after averaging and noise, and clamps to 0..255.
    sum.convertTo(frame.picture, CV_8UC3);
    if (options.jpeg_quality > 0) {
      std::vector<std::uint8_t> bytes;
      cv::imencode(".jpg", frame.picture, bytes, jpeg);
      frame.picture = cv::imdecode(bytes, cv::IMREAD_COLOR);
    }
    frame.photo_to_frame = HeadPathPlacement(options, k);
    const cv::Matx23d& m = frame.photo_to_frame;
    const cv::Point2d centre(options.photo_face.x + options.photo_face.width / 2,
                             options.photo_face.y + options.photo_face.height / 2);
    const cv::Point2d mapped(m(0, 0) * centre.x + m(0, 1) * centre.y + m(0, 2),
                             m(1, 0) * centre.x + m(1, 1) * centre.y + m(1, 2));
    // The first column is scale * (cos, sin), so its length is the scale.
    const double scale = std::hypot(m(0, 0), m(1, 0));
    const cv::Size2d size(options.photo_face.width * scale, options.photo_face.height * scale);
    // The box stays upright: roll doesn't widen it.
    frame.face = cv::Rect2d(mapped.x - size.width / 2, mapped.y - size.height / 2, size.width, size.height);
    frames.push_back(std::move(frame));
  }
  return Status::Ok();
}

cv::Matx23d MotionBetween(const HeadPathFrame& from, const HeadPathFrame& to) {
  // Read right to left: `from` pixels back to the photograph, then on to `to`.
  return Affine(Square(to.photo_to_frame) * Square(from.photo_to_frame).inv());
}

}  // namespace quorbelix::quality
