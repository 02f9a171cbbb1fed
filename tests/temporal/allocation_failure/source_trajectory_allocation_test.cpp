// Allocation failure inside the source feature trajectory: the call answers code 11 with its own
// sentence and leaves the caller's result at its default. This program replaces the global
// allocation functions so that exactly one chosen allocation fails.

#include <gtest/gtest.h>

#include <vector>

#include "temporal/source_feature_trajectory.h"
#include "tests/support/failing_allocations.h"
#include "tests/support/flow_images.h"
#include "tests/support/synthetic_feature_face.h"

namespace quorbelix {
namespace {

TEST(SourceTrajectoryAllocation, FailedAllocationIsCodeElevenWithTheDefaultResult) {
  const testing::FeatureFace face = testing::MakeFeatureFace({.mouth_opening = 6.0, .eye_closure = 0.3});
  SourceFeatureFrame current;
  current.image = testing::FlowTexture(512, 512, CV_32FC3, 1.0);
  current.geometry = face.Geometry();
  std::vector<SourceFeatureObservation> sources(1);
  sources[0].offset = -2;  // beyond the mode, so it joins the observation list
  sources[0].frame = current;
  sources[0].usable = true;
  sources[0].weight = 1.0;
  const cv::Mat map(64, 64, CV_32FC1, cv::Scalar(0.5));

  // The first poll arms the failure: the next allocation is the call's own observation list.
  bool armed = false;
  const CancelCallback arm = [&] {
    if (!armed) testing::g_fail_next_allocation = armed = true;
    return false;
  };
  SourceFeatureTrajectoryResult result;
  result.considered = 5;
  const Status status = ReconstructSourceFeatureTrajectory(current, face.edited_image, map, {}, sources, 1,
                                                           false, {0.5, 0.5}, result, arm, true);
  testing::g_fail_next_allocation = false;
  EXPECT_TRUE(armed);
  EXPECT_EQ(status.code, StatusCode::kInternal);
  EXPECT_EQ(status.message, kSourceTrajectoryAllocationMessage);
  EXPECT_EQ(result.considered, 0);
  EXPECT_TRUE(result.source_landmarks.empty());
  EXPECT_TRUE(result.geometry.image.empty());
}

}  // namespace
}  // namespace quorbelix
