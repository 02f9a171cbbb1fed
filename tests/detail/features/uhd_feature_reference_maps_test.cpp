/*
 * Checks the sampling maps and supports built for the features a policy selects. Face geometry and
 * policy go in; slots 0 and 1 of the result hold the eyes, slot 2 the mouth, and a slot stays
 * empty when its feature is not selected or not reliable enough. Result objects are reused between
 * calls, which shows that earlier maps do not survive.
 */
#include "detail/features/uhd_feature_reference_maps.h"

#include <gtest/gtest.h>

#include "detail/features/uhd_feature_masks.h"
#include "detail/features/uhd_feature_regions.h"
#include "tests/support/synthetic_feature_face.h"

namespace quorbelix {
namespace {

using testing::FeatureFace;
using testing::FeatureFaceEdit;
using testing::MakeFeatureFace;

// Moves eyes and mouth together, so that either kind of feature has a displacement to map.
FeatureFace Edited(double mouth_opening = 12.0) {
  FeatureFaceEdit edit;
  edit.mouth_opening = mouth_opening;
  edit.eye_closure = 0.4;
  return MakeFeatureFace(edit);
}

TEST(UhdFeatureReferenceMaps, SelectedFeaturesGetAMapAndSupport) {
  const FeatureFace face = Edited();
  UhdCoherentFeatureWarp out;
  // The first policy value concerns the mouth and the second the eyes: here 2 leaves the mouth out
  // and 1 selects both eyes.
  ASSERT_TRUE(BuildUhdFeatureReferenceMaps(face.Geometry(), {2, 1, false}, out, {}).ok());
  for (int eye = 0; eye < 2; ++eye) {
    ASSERT_FALSE(out.reference_maps[eye].empty());
    EXPECT_EQ(out.reference_maps[eye].type(), CV_32FC2);
    // The x of mid-lid point 6 with the y of corner 0 gives a pixel inside the eye.
    const cv::Point centre(static_cast<int>(face.source[24 * eye + 6].x),
                           static_cast<int>(face.source[24 * eye].y));
    EXPECT_EQ(out.supports[eye].at<float>(centre), 1.0f);
  }
  EXPECT_TRUE(out.reference_maps[2].empty());
  EXPECT_TRUE(out.supports[2].empty());

  ASSERT_TRUE(BuildUhdFeatureReferenceMaps(face.Geometry(), {2, 0, false}, out, {}).ok());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(out.reference_maps[i].empty() && out.supports[i].empty());
}

TEST(UhdFeatureReferenceMaps, MouthSupportIsCutWhereTheInteriorExceedsHalf) {
  const FeatureFace face = Edited(20.0);
  for (int mouth : {0, 1}) {
    UhdCoherentFeatureWarp out;
    ASSERT_TRUE(BuildUhdFeatureReferenceMaps(face.Geometry(), {mouth, 0, false}, out, {}).ok());
    ASSERT_FALSE(out.reference_maps[2].empty()) << mouth;
    uhd::Region region;
    ASSERT_TRUE(uhd::SourceOnlyRegionGeometry(face.Geometry(), 2, region).ok());
    // The interior is rebuilt in the mode that goes with the policy, aperture for mouth 0 and the
    // other for mouth 1.
    const cv::Mat interior = uhd::MouthInterior(face.Geometry(), region, 1.0f, mouth == 0);
    ASSERT_FALSE(interior.empty());
    // Without this check an interior that stays below half would let the overlap test pass with
    // nothing to cut.
    EXPECT_GT(cv::countNonZero(interior > 0.5f), 0) << mouth;
    EXPECT_EQ(cv::countNonZero((out.supports[2] > 0.0f) & (interior > 0.5f)), 0) << mouth;
    const cv::Point lip(static_cast<int>(face.source[48 + 9].x), static_cast<int>(face.source[48 + 9].y));
    EXPECT_EQ(out.supports[2].at<float>(lip), 1.0f) << mouth;
  }
}

TEST(UhdFeatureReferenceMaps, UnreliableOrInvalidInputs) {
  const FeatureFace face = Edited();
  UhdFeatureGeometry geometry = face.Geometry();
  // At 0.4 the eye is dropped without an error, and the other eye still gets its map.
  geometry.region_reliability[0] = 0.4f;
  UhdCoherentFeatureWarp out;
  ASSERT_TRUE(BuildUhdFeatureReferenceMaps(geometry, {2, 1, false}, out, {}).ok());
  EXPECT_TRUE(out.reference_maps[0].empty());
  EXPECT_TRUE(out.supports[0].empty());
  EXPECT_FALSE(out.reference_maps[1].empty());

  EXPECT_EQ(BuildUhdFeatureReferenceMaps(geometry, {3, 0, false}, out, {}).code,
            StatusCode::kInvalidArgument);
  const Status cancelled = BuildUhdFeatureReferenceMaps(geometry, {1, 1, false}, out, [] { return true; });
  EXPECT_EQ(cancelled.code, StatusCode::kCancelled);
  // Slot 1 was filled by the first call above; it must be empty now, so a cancelled build hands on
  // no old or partial map.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(out.reference_maps[i].empty());
}

}  // namespace
}  // namespace quorbelix
