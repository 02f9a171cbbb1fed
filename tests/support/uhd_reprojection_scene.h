#pragma once
// The synthetic feature face as the inputs of the UHD detail reprojection, for its tests and
// benchmarks: the neutral and edited decodes, full visibility, the feature geometry, and a native
// photograph of side n (the neutral face with a fine texture, so that there is detail to carry)
// with a full face support.
//
// Header-only: the users compile synthetic_feature_face.cpp and link the detail library.

#include <opencv2/imgproc.hpp>
#include <vector>

#include "detail/uhd/uhd_detail_reprojection.h"
#include "tests/support/flow_images.h"
#include "tests/support/synthetic_feature_face.h"

namespace quorbelix::testing {

inline std::vector<float> MatValues(const cv::Mat& m) {
  const cv::Mat c = m.isContinuous() ? m : m.clone();
  return std::vector<float>(c.ptr<float>(), c.ptr<float>() + c.total() * c.channels());
}

struct ReprojectionScene {
  FeatureFace face;
  UhdDetailSource source;
  std::vector<float> neutral, edited, visibility = std::vector<float>(64 * 64, 1.0f);
  UhdFeatureGeometry geometry;

  ReprojectionScene(const FeatureFaceEdit& edit, int n) : face(MakeFeatureFace(edit)) {
    neutral = MatValues(face.neutral_image);
    edited = MatValues(face.edited_image);
    geometry = face.Geometry();
    cv::Mat photo;
    cv::resize(face.neutral_image, photo, cv::Size(n, n), 0, 0, cv::INTER_CUBIC);
    photo += FlowTexture(n, n, CV_32FC3, 0.05, 11);
    source.dimension = n;
    source.photograph = MatValues(photo);
    source.support.assign(static_cast<std::size_t>(n) * n, 1.0f);
  }

  // Activation 1, preservation 1; with geometry the current edit is the edited decode, without it
  // nothing is source-only (mouth 2, eyes 0) so that no geometry is needed.
  UhdDetailReprojectionInput Input(bool with_geometry = true) const {
    UhdDetailReprojectionInput in;
    in.neutral_decode = &neutral;
    in.edited_decode = &edited;
    in.edited_visibility = &visibility;
    in.source = &source;
    in.activation = 1.0;
    in.source_preservation = 1.0;
    if (with_geometry) {
      in.feature_geometry = &geometry;
      in.current_edited_decode = &edited;
    } else {
      in.pixel_policy = {2, 0, false};
    }
    return in;
  }
};

}  // namespace quorbelix::testing
