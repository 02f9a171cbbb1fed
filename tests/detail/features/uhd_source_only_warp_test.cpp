/*
 * Runs BuildUhdSourceOnlyWarp on synthetic faces with known edits and checks the map it builds,
 * the masks beside it and the diagnostics. A policy chooses which of the mouth and eyes are
 * attempted; the diagnostics then tell whether a region was guided, rejected or carried over from
 * the base map. Most tests go through Warp, which gathers the outputs into a Result, while the
 * last two call the builder directly to hand it parts prepared ahead. Such parts may save work but
 * must leave the output bits unchanged, and they serve only the inputs they were made for.
 */
#include "detail/features/uhd_source_only_warp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <opencv2/core/utility.hpp>
#include <thread>

#include "detail/features/feature_planes.h"
#include "detail/features/uhd_feature_shapes.h"
#include "tests/support/synthetic_feature_face.h"

namespace quorbelix {
namespace {

using testing::FeatureFace;
using testing::FeatureFaceEdit;
using testing::MakeFeatureFace;

struct Result {
  Status status;
  cv::Mat warp, validity, weight, hand_over, interior;
  UhdSourceOnlyWarpDiagnostics diagnostics;
};

// With no base given, pixels that no region claims stay at zero displacement. The cv::Mat copies
// in the Result share pixels with the local outputs and keep them alive after those are destroyed.
Result Warp(const UhdFeatureGeometry& g, UhdFeaturePixelPolicy policy, const cv::Mat* base = nullptr,
            double width = 2.0, const CancelCallback& cancel = {}) {
  UhdSourceOnlyWarp built;
  // Without this leftover, the emptiness check for invalid arguments would pass even if the
  // builder returned before it released anything.
  built.warp = cv::Mat(2, 2, CV_32FC2);  // outputs are released at entry
  Result r;
  r.status = BuildUhdSourceOnlyWarp(g, {policy, base, width, cancel}, built);
  r.warp = built.warp;
  r.validity = built.validity;
  r.weight = built.weight;
  r.hand_over = built.hand_over;
  r.interior = built.interior;
  r.diagnostics = built.diagnostics;
  return r;
}

// Each eye has 24 points, and points 0 and 12 lie half a ring apart, so their midpoint is near the
// centre. For eye 1 these are points 24 and 36. The source points are used, not the edited ones.
cv::Point EyeCentre(const FeatureFace& f, int eye) {
  return {static_cast<int>((f.source[24 * eye].x + f.source[24 * eye + 12].x) / 2),
          static_cast<int>((f.source[24 * eye].y + f.source[24 * eye + 12].y) / 2)};
}

FeatureFace ClosingEyes() {
  FeatureFaceEdit edit;
  edit.eye_closure = 0.4;
  return MakeFeatureFace(edit);
}

TEST(UhdSourceOnlyWarp, InvalidArgumentsLeaveEveryOutputEmpty) {
  const FeatureFace face = MakeFeatureFace();
  const cv::Mat small = cv::Mat::zeros(256, 256, CV_32FC2);
  struct Case {
    const char* name;
    UhdFeaturePixelPolicy policy;
    double width;
    const cv::Mat* base;
  };
  // Each case breaks one argument and keeps the rest valid. Mouth 3 and eyes 2 are one above the
  // largest values used in the other tests, and 0.4 and 8.5 fall on either side of the accepted
  // widths. NaN needs its own case because every ordered comparison with it is false, so a plain
  // test for too small or too large would let it through.
  const Case cases[] = {{"mouth 3", {3, 0, false}, 2.0, nullptr},
                        {"eyes 2", {0, 2, false}, 2.0, nullptr},
                        {"width 0.4", {0, 0, false}, 0.4, nullptr},
                        {"width 8.5", {0, 0, false}, 8.5, nullptr},
                        {"width NaN", {0, 0, false}, std::nan(""), nullptr},
                        {"small base", {0, 0, false}, 2.0, &small}};
  for (const Case& c : cases) {
    const Result r = Warp(face.Geometry(), c.policy, c.base, c.width);
    EXPECT_EQ(r.status.code, StatusCode::kInvalidArgument) << c.name;
    EXPECT_EQ(r.status.message, "Invalid UHD feature geometry or field.") << c.name;
    EXPECT_TRUE(r.warp.empty() && r.validity.empty() && r.weight.empty() && r.interior.empty()) << c.name;
  }
}

TEST(UhdSourceOnlyWarp, NothingSelectedLeavesTheBase) {
  const FeatureFace face = ClosingEyes();
  // The base is not zero, so a map that was merely cleared would fail. Both 0.5 and -0.25 are
  // exact in a float, which suits a comparison without tolerance.
  const cv::Mat base(512, 512, CV_32FC2, cv::Scalar(0.5, -0.25));
  // Mouth 2 with eyes 0 selects no region, even though the eyes of this face do change.
  const Result r = Warp(face.Geometry(), {2, 0, false}, &base);
  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(cv::norm(r.warp, base, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::countNonZero(r.validity), 0);
  EXPECT_EQ(r.diagnostics.selected_regions, 0);
  EXPECT_EQ(r.diagnostics.rejected_regions, 0);
  EXPECT_EQ(r.diagnostics.automatic_mouth_fallback, 0);
}

TEST(UhdSourceOnlyWarp, UnreliableAutomaticMouthFallsBack) {
  FeatureFaceEdit edit;
  edit.mouth_opening = 10.0;
  const FeatureFace face = MakeFeatureFace(edit);
  UhdFeatureGeometry geometry = face.Geometry();
  geometry.region_reliability[2] = 0.0f;
  const Result r = Warp(geometry, {0, 0, false});
  ASSERT_TRUE(r.status.ok());
  // A region that is selected and then given up counts in both numbers, and the call still
  // succeeds: falling back is a result, not an error.
  EXPECT_EQ(r.diagnostics.selected_regions, 1);
  EXPECT_EQ(r.diagnostics.rejected_regions, 1);
  EXPECT_EQ(r.diagnostics.automatic_mouth_fallback, 1);
  EXPECT_EQ(r.diagnostics.region_reliability[2], 0.0f);
}

TEST(UhdSourceOnlyWarp, EyesFollowTheEditAndPassTheSamplingTest) {
  const FeatureFace face = ClosingEyes();
  const Result r = Warp(face.Geometry(), {2, 1, false});
  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(r.diagnostics.selected_regions, 2);
  EXPECT_EQ(r.diagnostics.guided_regions, 2);
  EXPECT_EQ(r.diagnostics.rejected_regions, 0);
  // The map holds offsets from an output pixel to the place it samples, and y grows downward, so a
  // negative y offset reads from higher up in the photograph.
  const cv::Point lid(static_cast<int>(face.edited[6].x), static_cast<int>(std::lround(face.edited[6].y)));
  EXPECT_LT(r.warp.at<cv::Vec2f>(lid)[1], -0.5f);  // the closed lid samples the open photographed lid above
  EXPECT_GT(r.validity.at<float>(EyeCentre(face, 0)), 0.0f);
  EXPECT_EQ(r.weight.at<float>(EyeCentre(face, 1)), 1.0f);
  EXPECT_TRUE(uhd::BoundedSamplingMap(r.warp, r.weight, cv::Rect(0, 0, 512, 512), 64.0, nullptr));
  EXPECT_EQ(Warp(face.Geometry(), {2, 1, false}, nullptr, 2.0, [] { return true; }).status.code,
            StatusCode::kCancelled);
}

TEST(UhdSourceOnlyWarp, ConflictingRegionsResetTheField) {
  FeatureFace face = ClosingEyes();
  // The second eye overlaps the first, so its map rewrites pixels the first one claimed.
  const double dx = face.source[0].x + 25.0 - face.source[24 + 12].x;
  // All three point sets move by the same dx, so the move itself is not an edit. It puts point 36
  // of the source 25 px to the right of point 0, and point 198 travels with its eye.
  for (std::vector<Point2d>* set : {&face.source, &face.neutral, &face.edited}) {
    for (int i = 24; i < 48; ++i) (*set)[i].x += dx;
    (*set)[198].x += dx;
  }
  // Only the edited points get these 1.5 px, so the two eyes ask for different offsets in the
  // pixels they share.
  for (int i = 24; i < 48; ++i) face.edited[i].y += 1.5;  // a different edit on the second eye
  const Result r = Warp(face.Geometry(), {2, 1, false});
  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(r.diagnostics.selected_regions, 2);
  // Neither eye survives, not even the one that claimed the pixels first. As no base was given,
  // the reset field is zero throughout.
  EXPECT_EQ(r.diagnostics.guided_regions, 0);
  EXPECT_EQ(r.diagnostics.rejected_regions, 2);
  EXPECT_EQ(cv::norm(r.warp, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::countNonZero(r.weight), 0);
}

TEST(UhdSourceOnlyWarp, EyeTouchingUnselectedMouthIsRejected) {
  FeatureFace face = ClosingEyes();
  // Points 48 to 107 are the mouth. The offsets bring its point 57 under point 6 of the first eye,
  // and applying them to all three sets keeps the mouth free of any edit.
  const double dy =
      face.source[3].y + 9.0 - face.source[48 + 9].y;  // mouth top 9 px below the first eye's top
  const double dx = face.source[6].x - face.source[48 + 9].x;
  for (std::vector<Point2d>* set : {&face.source, &face.neutral, &face.edited}) {
    for (int i = 48; i < 108; ++i) (*set)[i] = {(*set)[i].x + dx, (*set)[i].y + dy};
  }
  const Result r = Warp(face.Geometry(), {2, 1, false});
  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(r.diagnostics.selected_regions, 2);
  // Policy mouth 2 leaves the mouth unselected, yet its position still blocks the eye it touches.
  // Only that eye is lost; the second stays guided, unlike in the conflict between two selected
  // eyes, where both go.
  EXPECT_EQ(r.diagnostics.guided_regions, 1);
  EXPECT_EQ(r.diagnostics.rejected_regions, 1);
  EXPECT_EQ(r.weight.at<float>(EyeCentre(face, 0)), 0.0f);
}

TEST(UhdSourceOnlyWarp, EyeLeftToAnAffineBaseIsCarriedAcross) {
  const FeatureFace face = ClosingEyes();
  // A base that shifts far beyond what the eye landmarks allow: the fits fail.
  const cv::Mat shifted(512, 512, CV_32FC2, cv::Scalar(40, 0));
  Result r = Warp(face.Geometry(), {2, 1, false}, &shifted);
  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(r.diagnostics.guided_regions, 0);
  // A constant shift is affine, so the base can be continued across both eyes even though their
  // fits failed. The carried pixels take its 40 px, within a small rounding tolerance, and are
  // marked valid.
  EXPECT_EQ(r.diagnostics.boundary_carried_regions, 2);
  EXPECT_NEAR(r.warp.at<cv::Vec2f>(EyeCentre(face, 0))[0], 40.0f, 1e-3f);
  EXPECT_EQ(r.validity.at<float>(EyeCentre(face, 0)), 1.0f);

  // A base that waves across the eye is not affine there: nothing is carried.
  cv::Mat bent(512, 512, CV_32FC2);
  // The offset swings between 32 and 48 px with a period of about 39 px (2π / 0.16), so no single
  // affine map describes it across an eye.
  for (int y = 0; y < 512; ++y) {
    for (int x = 0; x < 512; ++x) {
      bent.at<cv::Vec2f>(y, x) = cv::Vec2f(40.0f + 8.0f * std::sin(static_cast<float>(x) * 0.16f), 0.0f);
    }
  }
  r = Warp(face.Geometry(), {2, 1, false}, &bent);
  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(r.diagnostics.guided_regions, 0);
  EXPECT_EQ(r.diagnostics.boundary_carried_regions, 0);
  // The centre holds the base value exactly, and validity stays zero: here the base is merely left
  // in place, whereas a carried region is marked valid.
  EXPECT_EQ(r.warp.at<cv::Vec2f>(EyeCentre(face, 0)), bent.at<cv::Vec2f>(EyeCentre(face, 0)));
  EXPECT_EQ(cv::countNonZero(r.validity), 0);
}

TEST(UhdSourceOnlyWarp, OpenedMouthIsGuidedUnderEitherMouthPolicy) {
  FeatureFaceEdit edit;
  edit.mouth_opening = 12.0;
  const FeatureFace face = MakeFeatureFace(edit);
  const Result warp_only = Warp(face.Geometry(), {1, 0, false});
  ASSERT_TRUE(warp_only.status.ok());
  EXPECT_EQ(warp_only.diagnostics.guided_regions, 1);
  EXPECT_TRUE(
      uhd::BoundedSamplingMap(warp_only.warp, warp_only.weight, cv::Rect(0, 0, 512, 512), 64.0, nullptr));
  ASSERT_FALSE(warp_only.interior.empty());
  // The opening is located on the edited points, because the map and its masks are laid out in the
  // edited face and not in the photograph.
  const cv::Point opening(static_cast<int>((face.edited[90].x + face.edited[102].x) / 2),
                          static_cast<int>((face.edited[90].y + face.edited[102].y) / 2));
  EXPECT_GT(warp_only.interior.at<float>(opening), 0.0f);
  // Two pixels above point 75, so that the probe does not sit on the outline itself.
  const cv::Point lip(static_cast<int>(face.edited[48 + 27].x), static_cast<int>(face.edited[48 + 27].y) - 2);
  EXPECT_LT(warp_only.warp.at<cv::Vec2f>(lip)[1],
            -3.0f);  // the lowered lip samples the photographed one above

  // The automatic mouth policy has to move the same lip pixel as the fixed one, and do it without
  // falling back.
  const Result automatic = Warp(face.Geometry(), {0, 0, true});
  ASSERT_TRUE(automatic.status.ok());
  EXPECT_EQ(automatic.diagnostics.guided_regions, 1);
  EXPECT_EQ(automatic.diagnostics.automatic_mouth_fallback, 0);
  EXPECT_GE(automatic.diagnostics.automatic_mouth_distortion, 1.0f);
  EXPECT_LT(automatic.warp.at<cv::Vec2f>(lip)[1], -3.0f);
}

TEST(UhdSourceOnlyWarp, ConcurrentCallsMatchASerialRun) {
  FeatureFaceEdit edit;
  edit.mouth_opening = 10.0;
  edit.eye_closure = 0.3;
  const FeatureFace face = MakeFeatureFace(edit);
  const UhdFeaturePixelPolicy policy{0, 1, true};
  const int threads = cv::getNumThreads();
  cv::setNumThreads(1);
  const Result serial = Warp(face.Geometry(), policy);
  cv::setNumThreads(threads);
  ASSERT_TRUE(serial.status.ok());
  // Mouth and both eyes must be guided, or the comparison with the parallel runs would skip part
  // of the work.
  ASSERT_EQ(serial.diagnostics.guided_regions, 3);
  std::array<Result, 4> results;
  std::vector<std::thread> workers;
  for (std::size_t i = 0; i < 4; ++i)
    workers.emplace_back([&, i] { results[i] = Warp(face.Geometry(), policy); });
  // All workers are joined before the first assertion, since leaving the test with a joinable
  // std::thread would end the process.
  for (std::thread& t : workers) t.join();
  for (const Result& r : results) {
    ASSERT_TRUE(r.status.ok());
    EXPECT_EQ(cv::norm(r.warp, serial.warp, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(r.validity, serial.validity, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(r.weight, serial.weight, cv::NORM_INF), 0.0);
    EXPECT_EQ(r.diagnostics.automatic_mouth_distortion, serial.diagnostics.automatic_mouth_distortion);
  }
}

// Stricter than a zero norm, because the bytes of 0.0 and -0.0 differ. memcmp reads one unbroken
// block, so planes with gaps between their rows are reported as different instead of being
// compared row by row.
bool SameBits(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && a.isContinuous() && b.isContinuous() &&
         std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
}

// The warp's working planes come from a store and hold what their last user left.
TEST(UhdSourceOnlyWarp, APlaneLeftByAnotherWarpChangesNothing) {
  const FeatureFace face = MakeFeatureFace({.mouth_opening = 10.0, .eye_closure = 0.3});
  const FeatureFace other = MakeFeatureFace({.mouth_opening = 4.0, .eye_closure = 0.1});
  for (const UhdFeaturePixelPolicy policy : {UhdFeaturePixelPolicy{0, 1, true}, UhdFeaturePixelPolicy{}}) {
    // Emptying the store first means that the bytes held after the first warp come from that warp.
    // The run on the other face then leaves its own values in the planes before the first face is
    // warped again.
    ReleaseFeaturePlanes();
    const Result first = Warp(face.Geometry(), policy);
    ASSERT_TRUE(first.status.ok());
    ASSERT_GT(first.diagnostics.guided_regions, 0);
    ASSERT_GT(FeaturePlaneBytesHeld(), 0u);  // the warp's planes went back to the store
    ASSERT_TRUE(Warp(other.Geometry(), policy).status.ok());
    const Result again = Warp(face.Geometry(), policy);
    EXPECT_TRUE(SameBits(again.warp, first.warp));
    EXPECT_TRUE(SameBits(again.validity, first.validity));
    EXPECT_TRUE(SameBits(again.weight, first.weight));
    EXPECT_TRUE(SameBits(again.interior, first.interior));
    EXPECT_EQ(again.diagnostics.automatic_mouth_distortion, first.diagnostics.automatic_mouth_distortion);
  }
}

// The parts read from the geometry alone, made ahead, give the warp made without them, for each
// policy; a warp takes them only when they were made for its geometry and policy.
TEST(UhdSourceOnlyWarp, GeometryPartsMadeAheadServeOnlyTheWarpTheyWereMadeFor) {
  const FeatureFace face = MakeFeatureFace({.mouth_opening = 10.0, .eye_closure = 0.3});
  const UhdFeatureGeometry geometry = face.Geometry();
  // Equal in every value but a separate object. Parts prepared from it are refused further down,
  // so the match depends on the geometry object itself and not on its contents.
  const UhdFeatureGeometry copy = geometry;
  cv::Mat base(512, 512, CV_32FC2);
  for (int y = 0; y < 512; ++y) {
    // A sloping base, running from -1 at x = 0 to about 1.04 at x = 511, so a mistake in combining
    // the prepared parts with the base would change the map.
    for (int x = 0; x < 512; ++x) base.at<cv::Vec2f>(y, x) = cv::Vec2f(0.004f * x - 1.0f, -0.003f * y + 0.5f);
  }
  const auto warp = [&](const UhdFeaturePixelPolicy& policy, UhdSourceOnlyWarpGeometry* ahead) {
    UhdSourceOnlyWarp built;
    EXPECT_TRUE(BuildUhdSourceOnlyWarp(geometry, {policy, &base, 2.0, {}, nullptr, ahead}, built).ok());
    return built;
  };
  const auto same = [](const UhdSourceOnlyWarp& a, const UhdSourceOnlyWarp& b) {
    return SameBits(a.warp, b.warp) && SameBits(a.validity, b.validity) && SameBits(a.weight, b.weight) &&
           SameBits(a.interior, b.interior) && SameBits(a.hand_over, b.hand_over) &&
           a.diagnostics.guided_regions == b.diagnostics.guided_regions &&
           a.diagnostics.rejected_regions == b.diagnostics.rejected_regions &&
           a.diagnostics.automatic_mouth_distortion == b.diagnostics.automatic_mouth_distortion &&
           a.diagnostics.region_reliability == b.diagnostics.region_reliability;
  };
  const UhdFeaturePixelPolicy policies[] = {UhdFeaturePixelPolicy{}, {0, 1, true}, {1, 1, false}};
  for (const UhdFeaturePixelPolicy& policy : policies) {
    SCOPED_TRACE(::testing::Message() << "mouth " << policy.mouth << " eyes " << policy.eyes);
    const UhdSourceOnlyWarp plain = warp(policy, nullptr);
    ASSERT_GT(plain.diagnostics.guided_regions, 0);
    UhdSourceOnlyWarpGeometry ahead;
    // The parts are good for one warp: they are ready after this call and no longer ready once a
    // matching warp has taken them. Another warp would need them prepared again.
    PrepareUhdSourceOnlyWarpGeometry(geometry, policy, ahead);
    ASSERT_TRUE(ahead.ready());
    EXPECT_TRUE(same(warp(policy, &ahead), plain));
    EXPECT_FALSE(ahead.ready()) << "the warp took the parts";

    // Made for another policy or another geometry object: not taken, and the warp is its own.
    UhdSourceOnlyWarpGeometry other_policy;
    // Subtracting from 1 flips the eyes setting, so this policy differs from the warp's whichever
    // one is being tried. For {0, 1, true} it becomes {2, 0, false}, which selects no region and
    // still comes out ready.
    PrepareUhdSourceOnlyWarpGeometry(geometry, {2, 1 - policy.eyes, false}, other_policy);
    ASSERT_TRUE(other_policy.ready());
    EXPECT_TRUE(same(warp(policy, &other_policy), plain));
    // A warp that does not match leaves the parts ready, so they remain available to the one they
    // were made for.
    EXPECT_TRUE(other_policy.ready());
    UhdSourceOnlyWarpGeometry other_geometry;
    PrepareUhdSourceOnlyWarpGeometry(copy, policy, other_geometry);
    ASSERT_TRUE(other_geometry.ready());
    EXPECT_TRUE(same(warp(policy, &other_geometry), plain));
    EXPECT_TRUE(other_geometry.ready());
  }
  UhdSourceOnlyWarpGeometry invalid;
  // Mouth 3 is a policy the warp itself refuses, and here the refusal shows only as parts that
  // never become ready.
  PrepareUhdSourceOnlyWarpGeometry(geometry, {3, 0, false}, invalid);
  EXPECT_FALSE(invalid.ready());
}

TEST(UhdSourceOnlyWarp, AutomaticMouthSplineMadeAheadServesOnlyTheWarpItWasMadeFor) {
  FeatureFaceEdit edit;
  edit.mouth_opening = 10.0;
  const FeatureFace face = MakeFeatureFace(edit);
  const UhdFeatureGeometry geometry = face.Geometry();
  // A base that moves the ring of points around the mouth, so that the spline reads it.
  cv::Mat base(512, 512, CV_32FC2);
  for (int y = 0; y < 512; ++y) {
    for (int x = 0; x < 512; ++x) base.at<cv::Vec2f>(y, x) = cv::Vec2f(0.004f * x - 1.0f, -0.003f * y + 0.5f);
  }
  // The callback never cancels and only counts its calls. The counts are compared later, so that
  // using prepared values does not change how often a caller gets the chance to cancel.
  const auto warp = [&](uhd::FeatureMapValues* made, int* polls) {
    UhdSourceOnlyWarp built;
    const CancelCallback count = [polls] {
      ++*polls;
      return false;
    };
    const Status status = BuildUhdSourceOnlyWarp(geometry, {{}, &base, 2.0, count, made}, built);
    EXPECT_TRUE(status.ok());
    EXPECT_EQ(built.diagnostics.guided_regions, 1);
    return built;
  };
  int plain_polls = 0;
  const UhdSourceOnlyWarp plain = warp(nullptr, &plain_polls);

  // A failed ASSERT leaves only this lambda, not the test that called it.
  const auto prepare = [&](const cv::Mat& from, uhd::FeatureMapValues& made) {
    ASSERT_TRUE(PrepareAutomaticMouthSpline(geometry, from, made));
  };
  const auto same_as_plain = [&](const UhdSourceOnlyWarp& built) {
    return SameBits(built.warp, plain.warp) && SameBits(built.validity, plain.validity) &&
           SameBits(built.weight, plain.weight) && SameBits(built.interior, plain.interior);
  };

  // Values made in full, none made, or made by two makers while the warp runs serve the warp: the
  // same warp with the same polls, and every value made once the makers are done.
  uhd::FeatureMapValues made;
  prepare(base, made);
  made.Fill();
  ASSERT_TRUE(made.ready());
  uhd::FeatureMapValues unmade;
  prepare(base, unmade);
  uhd::FeatureMapValues racing;
  prepare(base, racing);
  // Three states are tried: filled beforehand, prepared but unfilled, and being filled by two
  // threads during the warp. The unfilled one must also end up ready, although no maker runs for
  // it, so the warp makes the values it finds missing.
  for (uhd::FeatureMapValues* values : {&made, &unmade, &racing}) {
    std::thread first, second;
    if (values == &racing) {
      first = std::thread([values] { values->Fill(); });
      second = std::thread([values] { values->Fill(); });
    }
    int polls = 0;
    EXPECT_TRUE(same_as_plain(warp(values, &polls)));
    EXPECT_EQ(polls, plain_polls);
    // The joins come before the ready check because a maker may still be finishing its last values
    // when the warp returns. In the first two rounds no thread was started, hence the joinable
    // tests.
    if (first.joinable()) first.join();
    if (second.joinable()) second.join();
    EXPECT_TRUE(values->ready());
  }

  // The values are taken: moved ones move the warp.
  cv::Mat moved = made.values();
  // The copied header shares its pixels with made, so this changes the stored values in place.
  // They served a warp before and serve another here, unlike the geometry parts, which are used up
  // by the first.
  moved += cv::Scalar(0.5, 0.5);
  int polls = 0;
  EXPECT_FALSE(SameBits(warp(&made, &polls).warp, plain.warp));

  // Values not yet published, or of a spline solved from another base, are not this warp's: they
  // are not taken, and their makers make nothing more.
  uhd::FeatureMapValues late;
  // The warp meets late before it has been prepared. That closes it for good: preparing it
  // afterwards does not help, and the Fill below makes nothing.
  EXPECT_TRUE(same_as_plain(warp(&late, &polls)));
  prepare(base, late);
  uhd::FeatureMapValues other;
  prepare(base + cv::Scalar(0.25, 0.0), other);
  // Both splines cover the same rectangle, so the area cannot be why other is refused. What
  // differs is the base, moved by 0.25 px in x.
  EXPECT_EQ(other.rect(), made.rect());
  EXPECT_TRUE(same_as_plain(warp(&other, &polls)));
  for (uhd::FeatureMapValues* values : {&late, &other}) {
    values->Fill();
    EXPECT_FALSE(values->ready());
  }
}

}  // namespace
}  // namespace quorbelix
