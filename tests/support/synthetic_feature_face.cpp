/*
 * Builds a neutral and an edited face whose landmarks, images and flows all come from one
 * displacement function, so a stage's output can be checked against a known edit. MakeFeatureFace
 * first fixes the neutral landmarks. It then evaluates FeatureFaceDelta at each landmark and at
 * each pixel of the crop, with those landmarks as anchors. The landmarks therefore have to be
 * final before the first displacement is taken.
 */
#include "tests/support/synthetic_feature_face.h"

#include <algorithm>
#include <cmath>

namespace quorbelix::testing {
namespace {

// Smoothstep from 0 at a to 1 at b, held constant outside, with zero slope at both ends so
// displacements have no creases. It divides by b - a, so the two must differ.
double Ramp(double a, double b, double x) {
  const double t = std::clamp((x - a) / (b - a), 0.0, 1.0);
  return t * t * (3.0 - 2.0 * t);
}

Point2d Mid(const std::vector<Point2d>& p, int a, int b) {
  return {(p[a].x + p[b].x) / 2.0, (p[a].y + p[b].y) / 2.0};
}

// A smooth colourful texture with darker lips and eyes, so edits change pixels.
cv::Vec3f Texture(double x, double y) {
  return cv::Vec3f(static_cast<float>(0.5 + 0.2 * std::sin(0.11 * x) * std::cos(0.07 * y)),
                   static_cast<float>(0.45 + 0.2 * std::cos(0.09 * x + 0.05 * y)),
                   static_cast<float>(0.4 + 0.15 * std::sin(0.13 * y - 0.04 * x)));
}

}  // namespace

UhdFeatureGeometry FeatureFace::Geometry() const {
  UhdFeatureGeometry g;
  g.source = source;
  g.neutral = neutral;
  g.edited = edited;
  return g;
}

// Sums three local terms anchored on landmarks; neutral must reach index 198.
Point2d FeatureFaceDelta(const FeatureFaceEdit& edit, const std::vector<Point2d>& neutral, Point2d p) {
  Point2d d{0.0, 0.0};
  const Point2d mouth = Mid(neutral, 84, 96);
  const double half = std::abs(neutral[66].x - neutral[48].x) / 2.0;
  const double below = p.y - mouth.y;
  // Nothing moves at or above the mouth's centre line. With an opening of 6, a point 5 pixels
  // below the centre moves 6 * 0.5 = 3 pixels, and points 10 to 45 below move the full 6.
  d.y += edit.mouth_opening * Ramp(0.0, 10.0, below) * (1.0 - Ramp(45.0, 75.0, below)) *
         (1.0 - Ramp(0.75 * half, 1.3 * half, std::abs(p.x - mouth.x)));
  for (int eye = 0; eye < 2; ++eye) {
    const Point2d centre = Mid(neutral, 24 * eye, 24 * eye + 12);
    const double eye_half = std::abs(neutral[24 * eye + 12].x - neutral[24 * eye].x) / 2.0;
    const double above = centre.y - p.y;
    const double across = 1.0 - Ramp(0.8 * eye_half, 1.4 * eye_half, std::abs(p.x - centre.x));
    // The shift grows with height above the eye's centre: at closure 0.3, a point 4 pixels up
    // moves down 1.2. It is gone from 12 pixels up, which leaves the brow alone.
    d.y += edit.eye_closure * std::clamp(above, 0.0, 6.0) * (1.0 - Ramp(6.0, 12.0, above)) * across;
    const Point2d iris = neutral[197 + eye];
    const double r2 = (p.x - iris.x) * (p.x - iris.x) + (p.y - iris.y) * (p.y - iris.y);
    d.x += edit.iris_shift * std::exp(-r2 / (2.0 * 5.0 * 5.0));
  }
  return d;
}

FeatureFace MakeFeatureFace(const FeatureFaceEdit& edit, const SyntheticFacePose& pose) {
  FeatureFace face;
  face.source = SyntheticFaceLandmarks(pose);
  const Point2d mouth = Mid(face.source, 84, 96);
  // Scales the inner lip ring before neutral is copied, so source and neutral share the same gap.
  for (int i = 84; i < 108; ++i)
    face.source[i].y = mouth.y + (face.source[i].y - mouth.y) * edit.photo_lip_gap;
  face.neutral = face.source;
  face.edited = face.neutral;
  for (std::size_t i = 0; i < face.edited.size(); ++i) {
    const Point2d d = FeatureFaceDelta(edit, face.neutral, face.neutral[i]);
    face.edited[i].x += d.x;
    face.edited[i].y += d.y;
  }
  // Irises move purely across. At the default pose landmark 197 lies about 0.8 pixels above its
  // eye's centre, so the closure term would also have pulled it down.
  face.edited[197] = {face.neutral[197].x + edit.iris_shift, face.neutral[197].y};
  face.edited[198] = {face.neutral[198].x + edit.iris_shift, face.neutral[198].y};

  const int n = kUhdCropSize;
  face.neutral_image.create(n, n, CV_32FC3);
  face.edited_image.create(n, n, CV_32FC3);
  face.forward_flow.create(n, n, CV_32FC2);
  face.backward_flow.create(n, n, CV_32FC2);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      const Point2d d =
          FeatureFaceDelta(edit, face.neutral, {static_cast<double>(x), static_cast<double>(y)});
      face.neutral_image.at<cv::Vec3f>(y, x) = Texture(x, y);
      // Evaluates the texture at the shifted position directly, so the edited image has no
      // interpolation error.
      face.edited_image.at<cv::Vec3f>(y, x) = Texture(x - d.x, y - d.y);
      face.forward_flow.at<cv::Vec2f>(y, x) = cv::Vec2f(static_cast<float>(-d.x), static_cast<float>(-d.y));
      face.backward_flow.at<cv::Vec2f>(y, x) = cv::Vec2f(static_cast<float>(d.x), static_cast<float>(d.y));
    }
  }
  return face;
}

}  // namespace quorbelix::testing
