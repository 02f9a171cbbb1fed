// Source feature trajectory: the affine, box and sampling helpers, the anchor consensus (trust,
// distrusted offsets), the acceptance of rebuilt regions against their reference maps, and the
// whole call: refused inputs, the path without source neighbours, the transport chains, flow
// failures and cancellation at every poll.

#include "temporal/source_feature_trajectory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/flow_images.h"
#include "tests/support/synthetic_feature_face.h"

namespace quorbelix {
namespace {

using source_trajectory::AcceptSourceRegions;
using source_trajectory::Affine;
using source_trajectory::AnchorConsensus;
using source_trajectory::AnchorSample;
using source_trajectory::Region;
using source_trajectory::Roi;
using source_trajectory::Sample;
using testing::FeatureFace;
using testing::MakeFeatureFace;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(SourceTrajectoryHelpers, AffineAcceptsOnlyRegularAffineMatrices) {
  struct Case {
    const char* name;
    std::array<double, 9> m;
    bool accepted;
  };
  const Case cases[] = {
      {"identity", {1, 0, 0, 0, 1, 0, 0, 0, 1}, true},
      {"shift and rotation", {0.6, -0.8, 12, 0.8, 0.6, -3, 0, 0, 1}, true},
      {"determinant 0.16", {0.4, 0, 0, 0, 0.4, 0, 0, 0, 1}, true},
      {"determinant 6.25", {2.5, 0, 0, 0, 2.5, 0, 0, 0, 1}, true},
      {"determinant below 0.16", {0.39, 0, 0, 0, 0.4, 0, 0, 0, 1}, false},
      {"determinant above 6.25", {2.6, 0, 0, 0, 2.5, 0, 0, 0, 1}, false},
      {"mirror", {-1, 0, 0, 0, 1, 0, 0, 0, 1}, false},
      {"projective row", {1, 0, 0, 0, 1, 0, 1e-6, 0, 1}, false},
      {"last entry 2", {1, 0, 0, 0, 1, 0, 0, 0, 2}, false},
      {"not a number", {1, 0, kNaN, 0, 1, 0, 0, 0, 1}, false},
  };
  for (const Case& c : cases) {
    const std::optional<cv::Matx23d> m = Affine(c.m);
    EXPECT_EQ(m.has_value(), c.accepted) << c.name;
    if (m) {
      // The nine values are row-major, so the x translation at index 2 must arrive at row 0,
      // column 2.
      EXPECT_EQ((*m)(0, 2), c.m[2]) << c.name;
    }
  }
}

// The box keeps 48 px around the anchors: floor(100.2) - 48 = 52 is the first column and
// ceil(150.5) + 48 = 199 the last, which makes the width 148. Near or beyond a border it is not
// narrowed below 97 px, so x = 10 gives columns 0 to 96. A non-finite point or an empty list gives
// an empty rectangle.
TEST(SourceTrajectoryHelpers, RoiBoxesTheAnchorsInsideTheCrop) {
  struct Case {
    const char* name;
    std::vector<cv::Point2d> points;
    cv::Rect expected;
  };
  const Case cases[] = {
      {"interior", {{100.2, 100.0}, {150.5, 120.0}}, {52, 52, 148, 117}},
      {"near the top-left corner", {{10.0, 5.0}}, {0, 0, 97, 97}},
      {"near the bottom-right corner", {{505.0, 500.0}}, {415, 415, 97, 97}},
      {"beyond the crop", {{-300.0, 700.0}}, {0, 415, 97, 97}},
      {"wider than the crop", {{-100.0, 200.0}, {700.0, 210.0}}, {0, 152, 512, 107}},
      {"not finite", {{kNaN, 10.0}}, {}},
      {"no points", {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Roi(c.points), c.expected) << c.name;
}

// The flow holds (x, 10 y), which is linear, so bilinear sampling must return the position itself:
// (1.25, 0.5) gives (1.25, 5). Points are x then y, while the matrix is indexed row first. A
// position outside takes the nearest border value, so (-5, 9) reads column 0, row 2.
TEST(SourceTrajectoryHelpers, SampleIsBilinearAndClampedToTheMatrix) {
  cv::Mat flow(3, 4, CV_32FC2);
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 4; ++x)
      flow.at<cv::Vec2f>(y, x) = cv::Vec2f(static_cast<float>(x), static_cast<float>(10 * y));
  }
  const cv::Vec2f inside = Sample(flow, {1.25, 0.5});
  EXPECT_FLOAT_EQ(inside[0], 1.25f);
  EXPECT_FLOAT_EQ(inside[1], 5.0f);
  const cv::Vec2f last = Sample(flow, {3.0, 2.0});  // second tap clamped to the last index
  EXPECT_FLOAT_EQ(last[0], 3.0f);
  EXPECT_FLOAT_EQ(last[1], 20.0f);
  const cv::Vec2f outside = Sample(flow, {-5.0, 9.0});
  EXPECT_FLOAT_EQ(outside[0], 0.0f);
  EXPECT_FLOAT_EQ(outside[1], 20.0f);
}

// A region of `count` landmarks at (10 k, 0) with one current sample each.
Region ConsensusRegion(int count) {
  Region r;
  r.active = true;
  r.smoothing = 1.0;
  for (int k = 0; k < count; ++k) {
    r.indices.push_back(k);
    // samples runs parallel to indices: samples[k] belongs to landmark indices[k]. Offset 0 marks
    // the measurement of the current frame.
    r.samples.push_back({AnchorSample{0, {10.0 * k, 0.0}, 1.0}});
  }
  return r;
}

// Appends one sample of the given offset to the first `landmarks` entries, each moved by the same
// shift. The index is unchecked, so `landmarks` must not exceed the count the region was built
// with.
void AddOffset(Region& r, std::int32_t offset, cv::Point2d shift, double weight, int landmarks) {
  for (int k = 0; k < landmarks; ++k) {
    r.samples[static_cast<std::size_t>(k)].push_back({offset, cv::Point2d(10.0 * k, 0.0) + shift, weight});
  }
}

TEST(AnchorConsensus, DistrustedOffsetStopsMovingTheEstimate) {
  // Offsets -2, -1 and +1 agree with the current frame, so the scale is its floor 0.35 px; +2
  // sits 4 c away (inside the biweight's reach, beyond the trust ramp) or 10 c away.
  constexpr double c = 0.35;
  for (const double distance : {4.0 * c, 10.0 * c}) {
    Region r = ConsensusRegion(20);
    for (const std::int32_t o : {-2, -1, 1}) AddOffset(r, o, {0.0, 0.0}, 1.0, 20);
    AddOffset(r, 2, {distance, 0.0}, 1.0, 20);
    // Starting at -1 shows that the consensus writes both counts, since no valid count is
    // negative.
    std::int32_t neighbours = -1;
    std::int32_t rejected = -1;
    const std::vector<cv::Point2d> p = AnchorConsensus(r, neighbours, rejected);
    EXPECT_EQ(neighbours, 3) << distance;
    EXPECT_EQ(rejected, 1) << distance;
    ASSERT_EQ(p.size(), 20u);
    // With 20 samples against it, offset +2 loses its whole weight. Any remainder would pull x to
    // the right at distance 4 c, where the biweight still reaches, and break the 1e-12 tolerance.
    for (int k = 0; k < 20; ++k) {
      EXPECT_NEAR(p[static_cast<std::size_t>(k)].x, 10.0 * k, 1e-12) << distance;
      EXPECT_NEAR(p[static_cast<std::size_t>(k)].y, 0.0, 1e-12) << distance;
    }
  }
}

// The same 10 c distance that rejects an offset in the test above must not do so here, because two
// samples are too few to judge a whole offset. It therefore counts as a fourth neighbour.
TEST(AnchorConsensus, TwoSamplesOfAnOffsetKeepFullTrust) {
  Region r = ConsensusRegion(20);
  for (const std::int32_t o : {-2, -1, 1}) AddOffset(r, o, {0.0, 0.0}, 1.0, 20);
  AddOffset(r, 3, {3.5, 0.0}, 1.0, 2);  // 10 c away, but only two samples
  std::int32_t neighbours = 0;
  std::int32_t rejected = 0;
  const std::vector<cv::Point2d> p = AnchorConsensus(r, neighbours, rejected);
  EXPECT_EQ(neighbours, 4);
  EXPECT_EQ(rejected, 0);
  // Trusted, yet beyond the biweight's reach: the estimate stays.
  EXPECT_EQ(p[0].x, 0.0);
  EXPECT_EQ(p[1].x, 10.0);
}

TEST(AnchorConsensus, MedianStartAndOnlyTheCurrentFrame) {
  Region lone = ConsensusRegion(5);
  std::int32_t neighbours = -1;
  std::int32_t rejected = -1;
  const std::vector<cv::Point2d> p = AnchorConsensus(lone, neighbours, rejected);
  EXPECT_EQ(neighbours, 0);
  EXPECT_EQ(rejected, 0);
  EXPECT_EQ(p[3], cv::Point2d(30.0, 0.0));

  // Heavier agreeing neighbours win the median over the measured position, and the estimate
  // lands between them weighted by the biweight.
  Region pulled = ConsensusRegion(5);
  for (const std::int32_t o : {-1, 1, 2}) AddOffset(pulled, o, {0.0, 0.6}, 1.0, 5);
  const std::vector<cv::Point2d> q = AnchorConsensus(pulled, neighbours, rejected);
  EXPECT_EQ(neighbours, 3);
  // A plain weighted mean of one sample at 0 and three at 0.6 would be 0.45. The start at the
  // median 0.6 leaves the current sample with the large residual, so the biweight lowers its share
  // and the estimate must come out above 0.45.
  EXPECT_GT(q[2].y, 0.45);
  EXPECT_LT(q[2].y, 0.6);
}

// The current frame of the synthetic face with edited eyes and mouth and a textured crop.
struct SourceScene {
  // The mouth opening and the eye closure together edit all three regions, so each of them takes
  // part in the reconstruction.
  FeatureFace face = MakeFeatureFace({.mouth_opening = 6.0, .eye_closure = 0.3});
  cv::Mat texture = testing::FlowTexture(512, 512, CV_32FC3, 1.0);
  cv::Mat map = cv::Mat(64, 64, CV_32FC1, cv::Scalar(0.5));
  // Owns the shifted landmark sets that the neighbours' geometry only views. It has to live as
  // long as `sources`, and a deque keeps its elements in place while more are added.
  std::deque<std::vector<Point2d>> storage;
  std::vector<SourceFeatureObservation> sources;
  std::vector<TemporalFeatureObservation> temporal;

  SourceFeatureFrame Current() const {
    SourceFeatureFrame frame;
    // Assigning a cv::Mat shares its pixels, so the current frame and the neighbours all show one
    // buffer. A test that needs another crop must assign a new matrix and not write into this one.
    frame.image = texture;
    frame.geometry = face.Geometry();
    return frame;
  }
  // A neighbour showing the same crop whose source landmarks sit `shift` away from the current ones.
  SourceFeatureObservation& Add(std::int32_t offset, cv::Point2d shift = {0.0, 0.0}, double weight = 1.0) {
    std::vector<Point2d>& moved = storage.emplace_back(face.source);
    for (Point2d& p : moved) {
      p.x += shift.x;
      p.y += shift.y;
    }
    SourceFeatureObservation o;
    o.offset = offset;
    o.frame.image = texture;
    o.frame.geometry = {moved, face.neutral, face.edited};
    o.usable = true;
    o.weight = weight;
    sources.push_back(o);
    // The reference points into a vector and is valid only until the next Add, which may
    // reallocate it.
    return sources.back();
  }
  // Neighbours are stored in the order -1, +1, -2, +2 and so on, so sources[1] is offset +1; the
  // failed-flow test relies on this.
  void AddAll(cv::Point2d shift = {0.0, 0.0}) {
    for (int d = 1; d <= 4; ++d) {
      Add(-d, shift);
      Add(d, shift);
    }
  }
  // The defaults give a valid call with smoothing 0.5 in both components, mode 1 and transport on,
  // so a test names only what it changes.
  Status Run(SourceFeatureTrajectoryResult& result, FeatureMotionSmoothing smoothing = {0.5, 0.5},
             const CancelCallback& cancel = {}, bool transport = true, int mode = 1) const {
    return ReconstructSourceFeatureTrajectory(Current(), face.edited_image, map, temporal, sources, mode,
                                              false, smoothing, result, cancel, transport);
  }
};

// Listed landmarks of the three edited regions: two eye rings with their centres and the mouth.
constexpr std::uint64_t kListed = 25 + 25 + 60;

TEST(ReconstructSourceFeatureTrajectory, RefusesInvalidInputs) {
  struct Case {
    const char* name;
    FeatureMotionSmoothing smoothing;
    void (*spoil)(SourceFeatureFrame&);
  };
  const Case cases[] = {
      {"smoothing above 1", {1.5, 0.0}, [](SourceFeatureFrame&) {}},
      {"smoothing not a number", {0.0, kNaN}, [](SourceFeatureFrame&) {}},
      {"moved current transform", {0.5, 0.5}, [](SourceFeatureFrame& f) { f.transform[2] = 1.0; }},
      {"small current image",
       {0.5, 0.5},
       [](SourceFeatureFrame& f) { f.image = cv::Mat(256, 256, CV_32FC3, 0.5); }},
      {"grey current image",
       {0.5, 0.5},
       [](SourceFeatureFrame& f) { f.image = cv::Mat(512, 512, CV_32FC1, 0.5); }},
      {"origin outside",
       {0.5, 0.5},
       [](SourceFeatureFrame& f) {
         f.origin = {300.0, 0.0};
       }},
      {"short landmark set",
       {0.5, 0.5},
       [](SourceFeatureFrame& f) { f.geometry.neutral = f.geometry.neutral.first(202); }},
  };
  SourceScene scene;
  scene.Add(-1);
  for (const Case& c : cases) {
    // Each case spoils its own copy of the frame. The image cases assign a new matrix, which
    // leaves the shared texture intact for the cases that follow.
    SourceFeatureFrame current = scene.Current();
    c.spoil(current);
    SourceFeatureTrajectoryResult result;
    // A value left from an earlier call must be gone after a refusal, so the result has to be
    // reset and not merely left alone.
    result.considered = 99;
    const Status status =
        ReconstructSourceFeatureTrajectory(current, scene.face.edited_image, scene.map, {}, scene.sources, 1,
                                           false, c.smoothing, result, {}, true);
    EXPECT_EQ(status.code, StatusCode::kInvalidArgument) << c.name;
    EXPECT_EQ(status.message, kSourceTrajectoryInvalidMessage) << c.name;
    EXPECT_EQ(result.considered, 0) << c.name;
    EXPECT_TRUE(result.source_landmarks.empty()) << c.name;
  }
  // The stabiliser's own refusal comes back unchanged.
  SourceFeatureTrajectoryResult result;
  const Status status =
      ReconstructSourceFeatureTrajectory(scene.Current(), cv::Mat(256, 256, CV_32FC3, 0.5), scene.map, {},
                                         scene.sources, 1, false, {0.5, 0.5}, result, {}, true);
  EXPECT_EQ(status.code, StatusCode::kInvalidArgument);
  // The two messages differ, which shows who refused: the edited crop of 256 px is caught by the
  // stabiliser, the spoiled current frames above by the trajectory code.
  EXPECT_EQ(status.message, kFeatureGeometryInvalidMessage);
}

TEST(ReconstructSourceFeatureTrajectory, WithoutSmoothingSourcesAreNotUsed) {
  SourceScene scene;
  scene.AddAll({1.0, 0.0});
  SourceFeatureFrame current = scene.Current();
  current.transform[2] = 5.0;  // not checked on this path
  SourceFeatureTrajectoryResult result;
  ASSERT_TRUE(ReconstructSourceFeatureTrajectory(current, scene.face.edited_image, scene.map, {},
                                                 scene.sources, 1, false, {0.0, 0.0}, result, {}, true)
                  .ok());
  TemporalFeatureGeometryResult plain;
  // With both smoothing values at 0 the call must match the plain stabiliser on the same inputs.
  // The infinity norm is the largest pixel difference, so a norm of 0 means equal pixels.
  ASSERT_TRUE(StabilizeTemporalFeatureGeometry(current.geometry, scene.face.edited_image, scene.map, {}, 1,
                                               false, plain, {}, {})
                  .ok());
  EXPECT_EQ(cv::norm(result.geometry.image, plain.image, cv::NORM_INF), 0.0);
  EXPECT_EQ(result.considered, 0);
  EXPECT_EQ(result.references, 0);
  // The landmarks are still delivered on this path, but as the current frame's own, although the
  // neighbours sit 1 px to the side.
  ASSERT_EQ(result.source_landmarks.size(), 203u);
  for (int i = 0; i < 203; ++i) {
    EXPECT_EQ(result.source_landmarks[static_cast<std::size_t>(i)].x,
              scene.face.source[static_cast<std::size_t>(i)].x);
  }
}

TEST(ReconstructSourceFeatureTrajectory, FullTransportMovesSourceTowardTheNeighbours) {
  SourceScene scene;
  scene.AddAll({0.0, 0.8});
  SourceFeatureTrajectoryResult result;
  const Status status = scene.Run(result);
  ASSERT_TRUE(status.ok()) << status.message;
  EXPECT_EQ(result.considered, 8);
  EXPECT_EQ(result.references, 8);
  EXPECT_FALSE(result.retryable_failure);
  // Eight neighbours each carry the 110 listed landmarks, which makes 880 anchors. Below, 24 is
  // counted per region instead: 8 offsets in each of 3 regions.
  EXPECT_EQ(result.transported_anchors, 8 * kListed);
  EXPECT_EQ(result.rejected_anchor_correspondences, 0u);
  EXPECT_EQ(result.anchor_neighbors, 24);
  EXPECT_EQ(result.rejected_anchor_neighbors, 0);
  EXPECT_EQ(result.accepted_source_regions + result.rejected_source_regions, 3);
  EXPECT_GE(result.accepted_source_regions, 1);
  // The mean adjustment is that of the consensus before smoothing is applied, so it is bounded by
  // the full 0.8 px shift and not by half of it.
  EXPECT_GT(result.mean_anchor_adjustment, 0.3);
  EXPECT_LT(result.mean_anchor_adjustment, 0.8 + 1e-6);
  // One landmark from each region: 3 and 30 lie on the two eye rings, 60 on the mouth. The lower
  // bound is 0 because a region may be rejected, and its landmarks then stay where they were.
  for (const int i : {3, 30, 60}) {
    const double moved = result.source_landmarks[static_cast<std::size_t>(i)].y -
                         scene.face.source[static_cast<std::size_t>(i)].y;
    EXPECT_GE(moved, 0.0) << i;
    EXPECT_LE(moved, 0.5 * 0.8 + 1e-6) << i;  // smoothing 0.5 of at most the neighbours' shift
    EXPECT_NEAR(result.source_landmarks[static_cast<std::size_t>(i)].x,
                scene.face.source[static_cast<std::size_t>(i)].x, 0.05)
        << i;
  }
  EXPECT_EQ(result.source_landmarks[150].y, scene.face.source[150].y);  // not a listed landmark
  EXPECT_GT(result.total_ms, 0.0);
  EXPECT_GT(result.correspondence_ms, 0.0);
}

// Each side is walked outwards from the current frame and ends at its first unusable offset,
// whatever lies beyond. A fault at -2 leaves -1 and the four positive neighbours, so 5 references;
// a fault at -1 leaves 4.
TEST(ReconstructSourceFeatureTrajectory, ChainsEndAtTheFirstUnusableNeighbour) {
  struct Case {
    const char* name;
    void (*spoil)(SourceScene&);
    std::int32_t references;
  };
  const auto at = [](SourceScene& s, std::int32_t offset) -> SourceFeatureObservation& {
    for (SourceFeatureObservation& o : s.sources) {
      if (o.offset == offset) return o;
    }
    throw std::runtime_error("no such offset");
  };
  // The cases are stored as plain function pointers, so their lambdas cannot capture. A static
  // variable can be used without a capture, which the local `at` does not offer once it has to be
  // called from them.
  static const auto find = at;
  const Case cases[] = {
      {"missing -1",
       [](SourceScene& s) { std::erase_if(s.sources, [](const auto& o) { return o.offset == -1; }); }, 4},
      {"weight 0 at -2", [](SourceScene& s) { find(s, -2).weight = 0.0; }, 5},
      {"weight NaN at +1", [](SourceScene& s) { find(s, 1).weight = kNaN; }, 4},
      {"unusable +3", [](SourceScene& s) { find(s, 3).usable = false; }, 6},
      {"two neighbours at -1", [](SourceScene& s) { s.Add(-1); }, 4},
      {"sources decided different at +2",
       [](SourceScene& s) {
         // The crops are identical here, so it is the decision handed in, and not a comparison of
         // pixels, that ends the side.
         find(s, 2).match_decided = true;
         find(s, 2).sources_match = false;
       },
       5},
      {"a neighbour at +5 is never used",
       [](SourceScene& s) {
         // The chain reaches four frames to each side, so this neighbour must change neither the
         // considered nor the reference count.
         s.Add(5, {0.0, 40.0});
       },
       8},
      {"darker crop at -3 found different",
       [](SourceScene& s) { find(s, -3).frame.image = cv::Mat(s.texture * 0.2); }, 6},
      {"singular transform at -4", [](SourceScene& s) { find(s, -4).frame.transform[0] = 0.0; }, 7},
      {"grey image at +4", [](SourceScene& s) { find(s, 4).frame.image = cv::Mat(512, 512, CV_32FC1, 0.5); },
       7},
      {"mismatching eyes and mouth at +1",
       [](SourceScene& s) {
         // Every region of the neighbour is twice as wide: membership 0 ends the side.
         std::vector<Point2d>& wide = s.storage.emplace_back(s.face.source);
         // Stretching x about 256 doubles each width. In the feature read tests a width 1.7 times
         // as large already has membership 0.
         for (Point2d& p : wide) p.x = 256.0 + 2.0 * (p.x - 256.0);
         find(s, 1).frame.geometry.source = wide;
       },
       4},
  };
  for (const Case& c : cases) {
    // The spoilers change the scene itself, so each case needs a fresh one.
    SourceScene scene;
    scene.AddAll();
    c.spoil(scene);
    SourceFeatureTrajectoryResult result;
    const Status status = scene.Run(result);
    ASSERT_TRUE(status.ok()) << c.name << ": " << status.message;
    // The number counts the offsets looked at and not the neighbours supplied: it is 8 with -1
    // missing as well as with a second neighbour at -1 or an extra one at +5.
    EXPECT_EQ(result.considered, 8) << c.name;
    EXPECT_EQ(result.references, c.references) << c.name;
    EXPECT_EQ(result.transported_anchors, static_cast<std::uint64_t>(c.references) * kListed) << c.name;
    // An unusable neighbour is a lasting property of the input. Only a flow that fails, as in the
    // next test, marks the result as retryable.
    EXPECT_FALSE(result.retryable_failure) << c.name;
  }
}

TEST(ReconstructSourceFeatureTrajectory, FailedFlowEndsItsSideAndIsRetryable) {
  SourceScene scene;
  scene.AddAll();
  // Finite but enormous values make the flow overflow; the neighbour is declared the same source.
  SourceFeatureObservation& bad = scene.sources[1];  // offset +1
  ASSERT_EQ(bad.offset, 1);
  // 3e38 is just below the largest float, about 3.4e38, so the image passes as finite while adding
  // two such values overflows.
  bad.frame.image = cv::Mat(512, 512, CV_32FC3, cv::Scalar::all(3e38));
  // Declaring the match beforehand keeps the neighbour from being dropped as a different source,
  // so that the flow is actually reached.
  bad.match_decided = true;
  bad.sources_match = true;
  SourceFeatureTrajectoryResult result;
  const Status status = scene.Run(result);
  ASSERT_TRUE(status.ok()) << status.message;
  EXPECT_TRUE(result.retryable_failure);
  EXPECT_EQ(result.considered, 8);
  // The failure at +1 also drops +2 to +4, and the negative side keeps its four references. The
  // call itself succeeds.
  EXPECT_EQ(result.references, 4);
}

TEST(ReconstructSourceFeatureTrajectory, UneditedFaceConsidersNothing) {
  SourceScene scene;
  // The face has to be replaced before AddAll, since the neighbours copy its source landmarks and
  // view its other two sets.
  scene.face = MakeFeatureFace();
  scene.AddAll({0.0, 1.0});
  SourceFeatureTrajectoryResult result;
  ASSERT_TRUE(scene.Run(result).ok());
  // Without an edited region there is nothing to track, so the eight supplied neighbours are not
  // even considered.
  EXPECT_EQ(result.considered, 0);
  EXPECT_EQ(result.accepted_source_regions + result.rejected_source_regions, 0);
  for (int i = 0; i < 203; ++i) {
    EXPECT_EQ(result.source_landmarks[static_cast<std::size_t>(i)].y,
              scene.face.source[static_cast<std::size_t>(i)].y);
  }
  EXPECT_EQ(result.mean_anchor_adjustment, 0.0);
}

TEST(ReconstructSourceFeatureTrajectory, CancellationAtEveryPollLeavesTheDefault) {
  SourceScene scene;
  scene.Add(-1, {0.0, 0.5});
  scene.Add(1, {0.0, 0.5});
  int polls = 0;
  SourceFeatureTrajectoryResult result;
  // The first run never cancels and only counts the polls; the loop then repeats the call once per
  // poll and stops it there. This needs the number of polls to be the same from run to run.
  ASSERT_TRUE(scene
                  .Run(result, {0.5, 0.5},
                       [&] {
                         ++polls;
                         return false;
                       })
                  .ok());
  // Guards the loop below: with few or no polls it would pass without having tested much.
  ASSERT_GT(polls, 10);
  for (int stop = 1; stop <= polls; ++stop) {
    int seen = 0;
    SourceFeatureTrajectoryResult cancelled;
    // The callback keeps answering true once the stop is reached. The last round cancels at the
    // final poll, when the work is done, and even then no partial result may remain.
    const Status status = scene.Run(cancelled, {0.5, 0.5}, [&] { return ++seen >= stop; });
    EXPECT_EQ(status.code, StatusCode::kCancelled) << stop;
    EXPECT_EQ(cancelled.considered, 0) << stop;
    EXPECT_TRUE(cancelled.source_landmarks.empty()) << stop;
    EXPECT_TRUE(cancelled.geometry.image.empty()) << stop;
  }
  // A throwing callback counts as a cancel.
  SourceFeatureTrajectoryResult thrown;
  EXPECT_EQ(scene.Run(thrown, {0.5, 0.5}, []() -> bool { throw std::runtime_error("gone"); }).message,
            kSourceTrajectoryCancelledMessage);
}

// A region of the synthetic face whose consensus is known exactly: every sample of a landmark sits
// at the target.
Region TargetRegion(const FeatureFace& face, int feature, double smoothing,
                    const std::vector<cv::Point2d>& targets) {
  Region r;
  r.feature = feature;
  r.active = true;
  r.smoothing = smoothing;
  // Eyes use landmarks 0 to 23 and 24 to 47, the mouth 48 to 107. The eye centres are left out
  // here, unlike in kListed.
  const int first = feature == 2 ? 48 : 24 * feature;
  const int last = feature == 2 ? 107 : 24 * feature + 23;
  for (int i = first; i <= last; ++i) r.indices.push_back(i);
  for (std::size_t k = 0; k < r.indices.size(); ++k) {
    const std::size_t i = static_cast<std::size_t>(r.indices[k]);
    r.samples.push_back({AnchorSample{0, targets[i], 1.0}});
    // Four neighbours agree with the current sample exactly, so the consensus is the target
    // whatever the weights are, and the tests can check the acceptance step by itself.
    for (const std::int32_t o : {-2, -1, 1, 2}) r.samples.back().push_back({o, targets[i], 0.5});
  }
  (void)face;
  return r;
}

std::vector<cv::Point2d> Points(const std::vector<Point2d>& p) {
  std::vector<cv::Point2d> out;
  for (const Point2d& q : p) out.emplace_back(q.x, q.y);
  return out;
}

struct AcceptanceRun {
  SourceFeatureTrajectoryResult working;
  Status status;
};

AcceptanceRun Accept(const FeatureFace& face, const std::vector<Region>& regions) {
  AcceptanceRun run;
  // Acceptance moves landmarks within the working result, so these must hold the current positions
  // beforehand.
  run.working.source_landmarks = face.source;
  run.status = AcceptSourceRegions(regions, face.Geometry(), face.edited, run.working, {});
  return run;
}

TEST(SourceRegionAcceptance, RegularMoveIsAppliedInFullScaledBySmoothing) {
  const FeatureFace face = MakeFeatureFace({.eye_closure = 0.3});
  std::vector<cv::Point2d> targets = Points(face.source);
  for (cv::Point2d& t : targets) t.y += 1.0;
  const AcceptanceRun run = Accept(face, {TargetRegion(face, 0, 0.5, targets)});
  ASSERT_TRUE(run.status.ok());
  EXPECT_EQ(run.working.accepted_source_regions, 1);
  EXPECT_EQ(run.working.rejected_source_regions, 0);
  EXPECT_EQ(run.working.anchor_neighbors, 4);
  // The consensus lies 1 px away and is reported as such, while smoothing 0.5 moves the landmarks
  // by only 0.5 px.
  EXPECT_NEAR(run.working.mean_anchor_adjustment, 1.0, 1e-9);
  for (int i = 0; i < 24; ++i) {
    EXPECT_NEAR(run.working.source_landmarks[static_cast<std::size_t>(i)].y,
                face.source[static_cast<std::size_t>(i)].y + 0.5, 1e-9);
  }
  // All targets moved, but landmark 30 belongs to the other eye, whose region was not passed in.
  EXPECT_EQ(run.working.source_landmarks[30].y, face.source[30].y);
}

TEST(SourceRegionAcceptance, FoldAtFullStrengthIsAppliedAtAFraction) {
  // The edit closes the eye; a consensus that also brings the photographed upper lid most of the
  // way down to the lower one squeezes the reference map until it folds at full strength.
  const FeatureFace face = MakeFeatureFace({.eye_closure = 1.0});
  std::vector<cv::Point2d> targets = Points(face.source);
  for (int k = 1; k < 12; ++k) {
    // Landmarks k and 24 - k face each other across the eye. The loop writes 1 to 11 and reads 23
    // to 13, so no target is read after being changed.
    cv::Point2d& t = targets[static_cast<std::size_t>(k)];
    t.y += 0.8 * (targets[static_cast<std::size_t>(24 - k)].y - t.y);
  }
  const AcceptanceRun run = Accept(face, {TargetRegion(face, 0, 1.0, targets)});
  ASSERT_TRUE(run.status.ok());
  ASSERT_EQ(run.working.accepted_source_regions, 1);
  const double moved = run.working.source_landmarks[6].y - face.source[6].y;
  const double full = targets[6].y - face.source[6].y;
  // Smoothing is 1 in this region, so the ratio is the applied fraction itself. A value below 1
  // shows that full strength was refused, and the check on sixteenths shows the steps in which
  // smaller fractions are tried.
  const double lambda = moved / full;
  EXPECT_GE(lambda, 0.5);
  EXPECT_LE(lambda, 15.0 / 16.0);
  EXPECT_NEAR(lambda * 16.0, std::round(lambda * 16.0), 1e-9);
}

TEST(SourceRegionAcceptance, RegionsWithoutNeighboursOrFractionAreRejected) {
  const FeatureFace face = MakeFeatureFace({.eye_closure = 0.3});
  Region lone;
  lone.feature = 1;
  lone.active = true;
  lone.smoothing = 1.0;
  for (int i = 24; i < 48; ++i) {
    lone.indices.push_back(i);
    // Only the current frame is sampled, 3 px off the landmark. Without a neighbour to support it
    // the move is refused, even with smoothing 1.
    lone.samples.push_back({AnchorSample{
        0,
        {face.source[static_cast<std::size_t>(i)].x + 3.0, face.source[static_cast<std::size_t>(i)].y},
        1.0}});
  }
  // A consensus that throws the mouth out of the crop even at 1/16 has no acceptable fraction.
  std::vector<cv::Point2d> far = Points(face.source);
  // One sixteenth of 4000 px is still 250 px, so the smallest fraction does not help either.
  for (cv::Point2d& t : far) t.y += 4000.0;
  const AcceptanceRun run = Accept(face, {lone, TargetRegion(face, 2, 1.0, far)});
  ASSERT_TRUE(run.status.ok());
  EXPECT_EQ(run.working.accepted_source_regions, 0);
  EXPECT_EQ(run.working.rejected_source_regions, 2);
  // Rejected regions add nothing to the mean, although both had a consensus away from their
  // landmarks.
  EXPECT_EQ(run.working.mean_anchor_adjustment, 0.0);
  for (int i = 0; i < 203; ++i) {
    EXPECT_EQ(run.working.source_landmarks[static_cast<std::size_t>(i)].y,
              face.source[static_cast<std::size_t>(i)].y);
  }
}

}  // namespace
}  // namespace quorbelix
