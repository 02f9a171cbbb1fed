#pragma once
// A parametric face for the feature stages: the synthetic 203-point face as the source
// photograph and the neutral decode, and an edited face moved from the neutral one by a known,
// smooth displacement (mouth opening, eye closure, iris shift). The neutral and edited 512 x 512
// RGB images are related by the same displacement: edited(x) = neutral(x - delta(x)), so the edit
// flow from an edited pixel to its neutral position is -delta(x) and back is +delta.

#include <opencv2/core.hpp>
#include <vector>

#include "detail/features/uhd_feature_geometry.h"
#include "tests/support/synthetic_landmarks.h"

namespace quorbelix::testing {

struct FeatureFaceEdit {
  double mouth_opening = 0.0;  // pixels the lower lip moves down in the edited face
  double eye_closure = 0.0;    // 0..1 of each upper lid's height it moves down
  double iris_shift = 0.0;     // pixels the irises move across
  double photo_lip_gap = 1.0;  // scale of the photographed (and neutral) inner-lip gap; 0 = lips in contact
};

struct FeatureFace {
  std::vector<Point2d> source;
  std::vector<Point2d> neutral;
  std::vector<Point2d> edited;
  cv::Mat neutral_image;  // CV_32FC3
  cv::Mat edited_image;   // CV_32FC3
  cv::Mat forward_flow;   // CV_32FC2, edited pixel to neutral position (-delta)
  cv::Mat backward_flow;  // CV_32FC2, neutral pixel to edited position (+delta)

  // Spans into this face's vectors; reliabilities -1 (measured from the source).
  UhdFeatureGeometry Geometry() const;
};

// The edit's displacement at a neutral-face position.
Point2d FeatureFaceDelta(const FeatureFaceEdit& edit, const std::vector<Point2d>& neutral, Point2d p);

FeatureFace MakeFeatureFace(const FeatureFaceEdit& edit = {}, const SyntheticFacePose& pose = {});

}  // namespace quorbelix::testing
