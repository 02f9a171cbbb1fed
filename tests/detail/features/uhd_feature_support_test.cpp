/*
 * Covers the 512x512 weight masks that say where features take effect: the envelope of changed
 * pixels, the detail limit, the policy-driven support, the mouth interior and the cheek clip. The
 * first tests probe single pixels at landmarks of a synthetic face. The later ones are equivalence
 * checks: a clip prepared once, supports clipped together and masks made in pairs must match the
 * plain single calls exactly. Clipping changes a support in place, so each comparison starts from
 * its own clone.
 */
#include "detail/features/uhd_feature_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <opencv2/imgproc.hpp>

#include "detail/features/uhd_feature_masks.h"
#include "detail/features/uhd_feature_shapes.h"
#include "tests/support/synthetic_feature_face.h"

namespace quorbelix {
namespace {

using testing::FeatureFace;
using testing::FeatureFaceEdit;
using testing::MakeFeatureFace;

// Rounds to the nearest pixel, so 99.6 probes pixel 100 where a plain cast would give 99.
cv::Point Pixel(const Point2d& p) {
  return {static_cast<int>(std::lround(p.x)), static_cast<int>(std::lround(p.y))};
}
// The midpoint is taken before rounding; for two facing points of a ring it lies inside the
// feature.
cv::Point Mid(const std::vector<Point2d>& p, int a, int b) {
  return Pixel({(p[a].x + p[b].x) / 2, (p[a].y + p[b].y) / 2});
}

FeatureFace OpenMouth(double opening = 14.0) {
  FeatureFaceEdit edit;
  edit.mouth_opening = opening;
  return MakeFeatureFace(edit);
}

TEST(UhdFeatureSupport, EnvelopeFollowsTheChangedFeatures) {
  const FeatureFace still = MakeFeatureFace();
  cv::Mat envelope;
  ASSERT_TRUE(
      BuildUhdFeatureEnvelope(still.Geometry(), still.neutral_image, still.neutral_image, envelope, {}).ok());
  // With one image on both sides nothing has changed: the envelope is still made, but holds only
  // zeros.
  EXPECT_EQ(cv::countNonZero(envelope), 0);

  const FeatureFace open = OpenMouth();
  ASSERT_TRUE(
      BuildUhdFeatureEnvelope(open.Geometry(), open.neutral_image, open.edited_image, envelope, {}).ok());
  // Points 84 and 96 are the inner lip's corners, so this probes the middle of the mouth. The eye
  // probed next did not change and stays at zero.
  EXPECT_EQ(envelope.at<float>(Mid(open.source, 84, 96)), 1.0f);
  EXPECT_EQ(envelope.at<float>(Mid(open.source, 0, 12)), 0.0f);

  FeatureFace bad = open;
  bad.source[3].x = -1.0;
  // A marked 1x1 matrix shows that a refused build leaves the caller's output alone. The detail
  // limit in the next test behaves differently and empties it.
  cv::Mat kept(1, 1, CV_32F, cv::Scalar(5));
  EXPECT_EQ(BuildUhdFeatureEnvelope(bad.Geometry(), bad.neutral_image, bad.edited_image, kept, {}).code,
            StatusCode::kInvalidArgument);
  EXPECT_EQ(kept.at<float>(0, 0), 5.0f);
}

TEST(UhdFeatureSupport, GeneratedDetailLimitOpensOnlyInsideTheEditedMouth) {
  const FeatureFace open = OpenMouth();
  cv::Mat limit;
  ASSERT_TRUE(BuildUhdGeneratedDetailLimit(open.Geometry(), limit).ok());
  EXPECT_EQ(limit.at<float>(20, 20), 1.0f);
  // The probes use edited landmarks, because the limit follows the mouth as edited: 1 far away, 0
  // on the lip and 1 again between inner points 6 and 18.
  EXPECT_EQ(limit.at<float>(Pixel(open.edited[48 + 27])), 0.0f);  // on the lower lip
  EXPECT_EQ(limit.at<float>(Mid(open.edited, 90, 102)), 1.0f);    // inside the edited opening
  FeatureFace bad = open;
  bad.source[60].y = 600.0;
  EXPECT_EQ(BuildUhdGeneratedDetailLimit(bad.Geometry(), limit).code, StatusCode::kInvalidArgument);
  // The matrix still held the good result, so being empty shows that the failed call cleared it.
  EXPECT_TRUE(limit.empty());
}

TEST(UhdFeatureSupport, SourceOnlySupportByPolicy) {
  const FeatureFace face = OpenMouth();
  const cv::Point eye = Mid(face.source, 0, 12);
  const cv::Point lip = Pixel(face.source[48 + 9]);
  struct Case {
    const char* name;
    UhdFeaturePixelPolicy policy;
    double width;
    StatusCode code;
    bool empty;
    float eye;
    float lip;
  };
  // Policies list the mouth, the eyes and the automatic flag. A mouth value of 2 with eyes 0
  // selects nothing and yields an empty support without an error, while widths of 0.4 and 9 and an
  // eye value of 2 are refused.
  const Case cases[] = {
      {"nothing source-only", {2, 0, false}, 2.0, StatusCode::kOk, true, 0, 0},
      {"width 0.4", {1, 1, false}, 0.4, StatusCode::kInvalidArgument, true, 0, 0},
      {"width 9", {1, 1, false}, 9.0, StatusCode::kInvalidArgument, true, 0, 0},
      {"eyes 2", {1, 2, false}, 2.0, StatusCode::kInvalidArgument, true, 0, 0},
      {"eyes only", {2, 1, false}, 2.0, StatusCode::kOk, false, 1, 0},
      {"warp mouth only", {1, 0, false}, 2.0, StatusCode::kOk, false, 0, 1},
  };
  for (const Case& c : cases) {
    // Starts with content, so an empty result must come from the call.
    cv::Mat out(3, 3, CV_32F);
    const Status status = BuildUhdSourceOnlySupport(face.Geometry(), c.policy, out, {}, c.width);
    EXPECT_EQ(status.code, c.code) << c.name;
    EXPECT_EQ(out.empty(), c.empty) << c.name;
    if (!out.empty()) {
      EXPECT_EQ(out.at<float>(eye), c.eye) << c.name;
      EXPECT_EQ(out.at<float>(lip), c.lip) << c.name;
    }
  }
}

TEST(UhdFeatureSupport, AutomaticMouthSupportScalesWithReliabilityButEyesDoNot) {
  const FeatureFace face = OpenMouth();
  UhdFeatureGeometry geometry = face.Geometry();
  const UhdFeaturePixelPolicy automatic{0, 0, true};
  cv::Mat full;
  cv::Mat half;
  ASSERT_TRUE(BuildUhdSourceOnlySupport(geometry, automatic, full, {}, 2.0).ok());
  geometry.region_reliability[2] = 0.5f;
  ASSERT_TRUE(BuildUhdSourceOnlySupport(geometry, automatic, half, {}, 2.0).ok());
  const cv::Point lip = Pixel(face.source[48 + 9]);
  EXPECT_EQ(full.at<float>(lip), 1.0f);
  EXPECT_FLOAT_EQ(half.at<float>(lip), 0.5f);
  // Checks the scaling over the whole support, not just at the lip: doubling the half-reliable one
  // must bring back the full one.
  EXPECT_LT(cv::norm(half * 2.0f, full, cv::NORM_INF), 1e-5);

  geometry.region_reliability[0] = 0.0f;  // an unreliable eye keeps its source polygon support
  cv::Mat eyes;
  ASSERT_TRUE(BuildUhdSourceOnlySupport(geometry, {2, 1, false}, eyes, {}, 2.0).ok());
  EXPECT_EQ(eyes.at<float>(Mid(face.source, 0, 12)), 1.0f);

  FeatureFace bad = face;
  bad.source[3].x = -1.0;
  EXPECT_EQ(BuildUhdSourceOnlySupport(bad.Geometry(), {2, 1, false}, eyes, {}, 2.0).code,
            StatusCode::kInvalidArgument);
  // The same broken eye point is accepted here because the policy selects nothing that would use
  // it.
  EXPECT_TRUE(BuildUhdSourceOnlySupport(bad.Geometry(), {2, 0, false}, eyes, {}, 2.0).ok());
  EXPECT_EQ(BuildUhdSourceOnlySupport(
                face.Geometry(), {1, 1, false}, eyes, [] { return true; }, 2.0)
                .code,
            StatusCode::kCancelled);
}

TEST(UhdFeatureSupport, MouthInteriorModes) {
  FeatureFace face = OpenMouth();
  uhd::Region region;
  ASSERT_TRUE(uhd::SourceOnlyRegionGeometry(face.Geometry(), 2, region).ok());
  // The moved inner points are used because the interior belongs to the mouth after the edit.
  const cv::Point centre = Pixel({(region.moved.inner[6].x + region.moved.inner[18].x) / 2.0,
                                  (region.moved.inner[6].y + region.moved.inner[18].y) / 2.0});
  // The last argument picks the mode. True gives the aperture, which is full in the centre; false
  // gives an interior weighted by how far the edit opens the mouth.
  const cv::Mat aperture = uhd::MouthInterior(face.Geometry(), region, 1.0f, true);
  ASSERT_FALSE(aperture.empty());
  EXPECT_EQ(aperture.at<float>(centre), 1.0f);
  EXPECT_EQ(aperture.at<float>(Pixel(face.source[48 + 9])), 0.0f);
  const cv::Mat warp = uhd::MouthInterior(face.Geometry(), region, 1.0f, false);
  ASSERT_FALSE(warp.empty());
  ASSERT_GT(uhd::MouthOpening(region), 0.0f);
  EXPECT_FLOAT_EQ(warp.at<float>(centre),
                  uhd::MouthOpening(region));  // inside the lip edge, scaled by the opening
  EXPECT_EQ(warp.at<float>(20, 20), 0.0f);

  const FeatureFace slight = OpenMouth(1.0);
  ASSERT_TRUE(uhd::SourceOnlyRegionGeometry(slight.Geometry(), 2, region).ok());
  // Guards the premise that the region's opening grows by less than 1 px. No interior comes back
  // as an empty matrix, so a caller has to test for that before reading pixels.
  ASSERT_LT(region.moved.opening - region.source.opening, 1.0f);
  EXPECT_TRUE(uhd::MouthInterior(slight.Geometry(), region, 1.0f, false).empty());
}

TEST(UhdFeatureSupport, CheekClipNeedsACheekOutline) {
  FeatureFace face = OpenMouth();
  cv::Mat support(512, 512, CV_32F, cv::Scalar(1));
  uhd::ClipCheekSupport(face.Geometry(), 2, {0, 0, false}, support, false);
  EXPECT_EQ(support.at<float>(Mid(face.source, 0, 12)), 0.0f);  // the eyes are cut out
  EXPECT_EQ(support.at<float>(5, 5), 0.0f);                     // far outside the cheeks
  EXPECT_EQ(support.at<float>(Pixel(face.source[48 + 9])), 1.0f);
  // Collapses the outline to a vertical segment 3.6 px long. It encloses no area, so the clip does
  // not apply and the support must stay at 1 everywhere.
  for (int i = 108; i <= 144; ++i) face.source[i] = {300.0, 460.0 + 0.1 * (i - 108)};
  support.setTo(1.0f);
  uhd::ClipCheekSupport(face.Geometry(), 2, {0, 0, false}, support, false);
  EXPECT_EQ(cv::countNonZero(support != 1.0f), 0);
}

// Compares values, so 0 and -0 count as equal. countNonZero takes a single channel, which suits
// the masks compared here.
bool SameBytes(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::countNonZero(a != b) == 0;
}

// A clip prepared once, with the eyes' supports built here or handed over by the unselected
// support, clips every support as the one-call form does.
TEST(UhdFeatureSupport, PreparedCheekClipEqualsTheOneCallClip) {
  FeatureFaceEdit closed_eyes;
  closed_eyes.eye_closure = 0.8;
  const FeatureFace faces[] = {MakeFeatureFace(), OpenMouth(), MakeFeatureFace(closed_eyes)};
  cv::Mat ramp(512, 512, CV_32F);
  for (int y = 0; y < 512; ++y) {
    // The ramp runs through 97 levels from 0 to 1 and repeats, so neighbouring pixels differ and a
    // clip applied one pixel off would show. It also contains exact zeros.
    for (int x = 0; x < 512; ++x) ramp.at<float>(y, x) = static_cast<float>((x + 2 * y) % 97) / 96.0f;
  }
  for (const FeatureFace& face : faces) {
    const UhdFeatureGeometry geometry = face.Geometry();
    cv::Mat unselected;
    std::array<cv::Mat, 2> eyes;
    ASSERT_TRUE(uhd::UnselectedFeatureSupport(geometry, {0, 0, false}, unselected, {}, &eyes).ok());
    ASSERT_FALSE(eyes[0].empty());
    ASSERT_FALSE(eyes[1].empty());
    const uhd::CheekClip own = uhd::PrepareCheekClip(geometry);
    const uhd::CheekClip shared = uhd::PrepareCheekClip(geometry, &eyes);
    // If the clip did not apply, the comparisons below would hold without testing anything.
    ASSERT_TRUE(own.applies);
    for (const bool skip : {false, true}) {
      cv::Mat expected = ramp.clone();
      uhd::ClipCheekSupport(geometry, 2, {0, 0, false}, expected, skip);
      // Makes sure the reference clip changed something.
      ASSERT_GT(cv::norm(expected, ramp, cv::NORM_INF), 0.0);
      for (const uhd::CheekClip* clip : {&own, &shared}) {
        cv::Mat clipped = ramp.clone();
        uhd::ClipCheekSupport(*clip, 2, {0, 0, false}, clipped, skip);
        EXPECT_TRUE(SameBytes(clipped, expected)) << "skip " << skip;
      }
    }
    // The cheek fade against the plain per-pixel formula on OpenCV's distances.
    ASSERT_TRUE(own.mouth_usable);
    {
      cv::Mat reference = ramp.clone();
      // The eyes are multiplied out before the fade, because float rounding depends on the order
      // and the result is compared for equality.
      for (const cv::Mat& eye : own.eyes) reference = reference.mul(1.0f - eye);
      const uhd::Region& mouth = own.mouth;
      // A quarter of the mouth's width within limits: 100 px gives 25, 20 px gives 8 and 200 px
      // gives 32.
      const float l = std::clamp(0.25f * mouth.source.width, 8.0f, 32.0f);
      for (int y = 0; y < 512; ++y) {
        for (int x = 0; x < 512; ++x) {
          float& v = reference.at<float>(y, x);
          // Zero stays zero under any weight, so the costly polygon distances are needed only for
          // positive pixels.
          if (!(v > 0.0f)) continue;
          const cv::Point2f p(static_cast<float>(x), static_cast<float>(y));
          // The signed distance is positive inside and negative outside, so taking the larger of
          // two treats the source and moved outlines as one joined shape.
          double c = cv::pointPolygonTest(mouth.source.outer, p, true);
          if (mouth.moved.usable) c = std::max(c, cv::pointPolygonTest(mouth.moved.outer, p, true));
          double w = cv::pointPolygonTest(own.cheek, p, true);
          if (!own.moved_cheek.empty()) w = std::max(w, cv::pointPolygonTest(own.moved_cheek, p, true));
          // The larger weight wins. The mouth's reaches 1 at its outline and 0 at 3 px outside;
          // the cheek's is still 1 at 3 px outside and falls to 0 at l. With l = 25, a pixel 14 px
          // outside the cheek is halfway through that fade.
          v *= std::max(uhd::Smooth(-3.0f, 0.0f, static_cast<float>(c)),
                        uhd::Smooth(-l, -3.0f, static_cast<float>(w)));
        }
      }
      cv::Mat clipped = ramp.clone();
      uhd::ClipCheekSupport(own, 2, {0, 0, false}, clipped, false);
      EXPECT_TRUE(SameBytes(clipped, reference));
    }
    // Supports clipped together, their positive spans different on every row, each get the
    // support they get alone.
    {
      cv::Mat left = ramp.clone();
      // This support keeps columns 0 to 255 and the next one 300 to 511, so their positive spans
      // do not overlap.
      left.colRange(256, 512).setTo(0.0f);
      cv::Mat right = ramp.clone();
      right.colRange(0, 300).setTo(0.0f);
      const cv::Mat none = cv::Mat::zeros(512, 512, CV_32F);
      // Cloned because the joint call writes into them, while the originals are needed for the
      // separate runs.
      cv::Mat together[] = {ramp.clone(), left.clone(), right.clone(), none.clone()};
      cv::Mat* const supports[] = {&together[0], &together[1], &together[2], &together[3]};
      uhd::ClipCheekSupports(own, 2, {0, 0, false}, supports);
      const cv::Mat alone[] = {ramp, left, right, none};
      for (std::size_t k = 0; k < 4; ++k) {
        cv::Mat expected = alone[k].clone();
        uhd::ClipCheekSupport(own, 2, {0, 0, false}, expected, false);
        EXPECT_TRUE(SameBytes(together[k], expected)) << k;
      }
      EXPECT_GT(cv::norm(together[1], left, cv::NORM_INF), 0.0);
      EXPECT_GT(cv::norm(together[2], right, cv::NORM_INF), 0.0);
    }
    // Both calls use one matrix, so a change by either would show: a mouth policy of 1 and a
    // region other than the mouth each leave the support as it was.
    cv::Mat untouched = ramp.clone();
    uhd::ClipCheekSupport(own, 2, {1, 0, false}, untouched, false);
    uhd::ClipCheekSupport(own, 1, {0, 0, false}, untouched, false);
    EXPECT_TRUE(SameBytes(untouched, ramp));
  }
}

TEST(UhdFeatureSupport, MaskPairEqualsTheTwoSingleMasks) {
  FeatureFaceEdit closed_eyes;
  closed_eyes.eye_closure = 0.8;
  const FeatureFace faces[] = {MakeFeatureFace(), OpenMouth(), MakeFeatureFace(closed_eyes)};
  int compared = 0;
  int wider_joint = 0;  // cases whose joint reads reach beyond the moved-only ones
  for (const FeatureFace& face : faces) {
    const UhdFeatureGeometry geometry = face.Geometry();
    for (int index = 0; index < 3; ++index) {
      uhd::Region read;
      // Regions that cannot be read are skipped; the count checked at the end shows that some were
      // compared.
      if (!uhd::SourceOnlyRegionGeometry(geometry, index, read).ok()) continue;
      // The region as read, and with its neutral read drawn 6 px right, so that the joint masks
      // measure an outline the moved-only ones do not.
      uhd::Region shifted = read;
      for (cv::Point2f& p : shifted.neutral.outer) p.x += 6.0f;
      // The centre moves with the outline, so the shifted read stays consistent in itself.
      shifted.neutral.centre.x += 6.0f;
      for (const uhd::Region& region : {read, shifted}) {
        for (const bool narrow : {false, true}) {
          for (const bool cheek : {false, true}) {
            // Names the combination in a failure message, since 3 faces, 3 regions, 2 reads and 2
            // by 2 flags make up to 72 of them.
            SCOPED_TRACE(::testing::Message()
                         << "region " << index << " narrow " << narrow << " cheek " << cheek);
            uhd::SourceOnlyMaskSet moved, joint;
            uhd::SourceOnlyMaskPair(region, narrow, cheek, moved, joint);
            uhd::SourceOnlyMaskSet moved_alone, joint_alone;
            // In the single form, the flag after the rectangle chooses the set: true for the
            // moved-only masks, false for the joint ones.
            uhd::SourceOnlyMasks(region, moved_alone.support, moved_alone.distance, moved_alone.rect, true,
                                 narrow, cheek);
            uhd::SourceOnlyMasks(region, joint_alone.support, joint_alone.distance, joint_alone.rect, false,
                                 narrow, cheek);
            EXPECT_EQ(moved.rect, moved_alone.rect);
            EXPECT_EQ(joint.rect, joint_alone.rect);
            EXPECT_TRUE(SameBytes(moved.support, moved_alone.support));
            EXPECT_TRUE(SameBytes(moved.distance, moved_alone.distance));
            EXPECT_TRUE(SameBytes(joint.support, joint_alone.support));
            EXPECT_TRUE(SameBytes(joint.distance, joint_alone.distance));
            ++compared;
            if (!SameBytes(joint.support, moved.support)) ++wider_joint;
          }
        }
      }
    }
  }
  EXPECT_GT(compared, 0);
  // If joint and moved-only masks were equal throughout, a pair that returned one set twice would
  // pass; the shifted read is there to rule that out.
  EXPECT_GT(wider_joint, 0) << "no case where the joint masks measure more than the moved-only ones";
}

}  // namespace
}  // namespace quorbelix
