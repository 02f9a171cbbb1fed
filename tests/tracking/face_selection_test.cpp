// Face ranking, eligibility and ordinal selection, the Face Detectable Region, and the region
// predicates and message.

#include "tracking/face_selection.h"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <vector>

#include "tests/tracking/tracking_test_helpers.h"

namespace quorbelix {
namespace {

// x and y are the top-left corner: Face(440, 350, 100, 100) has its centre at (490, 400). The
// default score lets the geometry tests leave it out.
FaceDetection Face(double x, double y, double w, double h, double score = 0.9) {
  return testing::FaceBox(x, y, w, h, score);
}

// The order of the two faces is the expectation itself: swapping a and b in a row inverts what the
// test demands.
struct RankCase {
  const char* name;
  FaceDetection a;  // ranks first
  FaceDetection b;
};

class FaceRankingTest : public ::testing::TestWithParam<RankCase> {};

// Parameters print as the case they name, never as raw bytes.
void PrintTo(const RankCase& c, std::ostream* os) { *os << c.name; }

// Both directions are checked because a ranking that answered true either way would pass the first
// line and still be useless for ordering.
TEST_P(FaceRankingTest, DecidesByTheFirstRuleThatTellsTheFacesApart) {
  const RankCase& c = GetParam();
  EXPECT_TRUE(FaceRanksBefore(c.a, c.b, 1000, 800));
  EXPECT_FALSE(FaceRanksBefore(c.b, c.a, 1000, 800));
  // Selection follows the ranking whatever the input order.
  const std::vector<FaceDetection> faces = {c.b, c.a};
  // The winner sits at index 1, so returning the first element would fail. SelectFace returns a
  // pointer into the vector, which is why addresses can be compared. The score threshold of 0.0
  // keeps eligibility from deciding the result.
  const FaceDetection* first = SelectFace(faces, 1000, 800, FaceSelectionPolicy{0.0, 5000, 0.3});
  EXPECT_EQ(first, &faces[1]);
}

// Takes the face by value, so the caller's copy keeps its score.
FaceDetection WithScore(FaceDetection d, double score) {
  d.score = score;
  return d;
}
// p indexes the landmarks directly and is not checked here; callers must pass a valid index.
FaceDetection WithLandmark(FaceDetection d, int p, double x) {
  d.landmarks[p].x = x;
  return d;
}

// Each row ties on the earlier rules and differs on the one it names. Area: 10100 against 10000.
// Centre: the centres lie 10 and 20 pixels from (500, 400). Left: centres at x 450 and 550, both
// 50 away. Upper: centres at y 350 and 450, both 50 away. In Centre, Left and Upper the losing
// face has the higher score, 0.99, so a ranking that looked at score too early would fail.
INSTANTIATE_TEST_SUITE_P(Rules, FaceRankingTest,
                         ::testing::Values(
                             // A larger box wins even far from the centre.
                             RankCase{"Area", Face(0, 0, 101, 100), Face(450, 350, 100, 100)},
                             // Equal area: nearer the centre (500, 400).
                             RankCase{"Centre", Face(440, 350, 100, 100), Face(470, 350, 100, 100, 0.99)},
                             // Equal area and distance: the left one, then the upper one.
                             RankCase{"Left", Face(400, 350, 100, 100), Face(500, 350, 100, 100, 0.99)},
                             RankCase{"Upper", Face(450, 300, 100, 100), Face(450, 400, 100, 100, 0.99)},
                             // Same box: the higher score, then the smaller landmark coordinates in order.
                             RankCase{"Score", Face(450, 350, 100, 100, 0.9), Face(450, 350, 100, 100, 0.8)},
                             RankCase{"Landmark", WithLandmark(Face(450, 350, 100, 100), 2, 480),
                                      WithLandmark(Face(450, 350, 100, 100), 2, 490)},
                             // Comparisons are exact: the least score difference decides.
                             RankCase{"ExactScore", WithScore(Face(450, 350, 100, 100), 0.9),
                                      WithScore(Face(450, 350, 100, 100), 0.9 - 1e-12)}),
                         [](const auto& test) { return std::string(test.param.name); });

// A face must not rank before itself, otherwise the ranking would not be a strict order and could
// not be used for sorting.
TEST(FaceRankingTest, IdenticalFacesRankNeitherWay) {
  const FaceDetection a = Face(10, 10, 50, 50);
  EXPECT_FALSE(FaceRanksBefore(a, a, 100, 100));
}

TEST(SelectFaceByOrdinalTest, CountsOnlyEligibleFaces) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // At 300 by 300 this is the largest box of the set, so it would take ordinal 0 if its NaN
  // landmark did not rule it out.
  FaceDetection broken = Face(0, 0, 300, 300);
  broken.landmarks[4].y = nan;
  const std::vector<FaceDetection> faces = {
      Face(100, 100, 80, 80, 0.55),  // found by the runtime threshold 0.3, not eligible at 0.6
      Face(300, 100, 60, 60, 0.6),   // exactly at the threshold: eligible
      broken,                        // a non-finite landmark
      Face(500, 100, 0, 60, 0.9),    // no width
      Face(600, 100, 70, 70, 0.95),
  };
  const FaceSelectionPolicy policy{0.6, 5000, 0.3};
  // Starts at a value no call should produce, which shows that the count is written on each path.
  std::size_t count = 99;
  // At threshold 0.6 two faces remain, ranked by area: faces[4] with 4900, then faces[1] with
  // 3600. The returned pointer refers to the original vector, not to a filtered copy.
  EXPECT_EQ(SelectFaceByOrdinal(faces, 1000, 800, 0, policy, &count), &faces[4]);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(SelectFaceByOrdinal(faces, 1000, 800, 1, policy, &count), &faces[1]);
  // An ordinal past the end gives null but still reports how many faces were eligible, the number
  // the unavailable-face message takes.
  EXPECT_EQ(SelectFaceByOrdinal(faces, 1000, 800, 2, policy, &count), nullptr);
  EXPECT_EQ(count, 2u);
  // Lowering the threshold to 0.3 admits the 0.55 face. Its area of 6400 puts it first and raises
  // the count to 3.
  EXPECT_EQ(SelectFaceByOrdinal(faces, 1000, 800, 0, FaceSelectionPolicy{0.3, 5000, 0.3}, &count), &faces[0]);
  EXPECT_EQ(count, 3u);

  // A frame without width, like the NaN threshold below, yields no face and resets the count to 0
  // instead of leaving the 2 or 3 of an earlier call.
  EXPECT_EQ(SelectFaceByOrdinal(faces, 0, 800, 0, policy, &count), nullptr);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(SelectFaceByOrdinal(faces, 1000, 800, 0, FaceSelectionPolicy{nan, 5000, 0.3}, &count), nullptr);
  EXPECT_EQ(count, 0u);
}

TEST(FaceOrdinalUnavailableMessageTest, NamesTheFaceAndTheEligibleCount) {
  const std::string tail =
      " inside the Face Detectable Region. Select an available face or widen the detection crop.";
  // The arguments are the zero-based ordinal and the eligible count. The text shows the ordinal
  // plus one, and its wording changes for one, several and no faces.
  EXPECT_EQ(FaceOrdinalUnavailableMessage(1, 1),
            "Face 2 was requested, but only 1 eligible face was detected" + tail);
  EXPECT_EQ(FaceOrdinalUnavailableMessage(2, 2),
            "Face 3 was requested, but only 2 eligible faces were detected" + tail);
  EXPECT_EQ(FaceOrdinalUnavailableMessage(0, 0),
            "Face 1 was requested, but no eligible faces were detected" + tail);
}

// Insets are given in the order left, right, top, bottom. Failure rows leave region as {}, so they
// expect four zeros, and success rows expect an empty message.
struct RegionCase {
  const char* name;
  NormalizedDetectionInsets insets;
  int width;
  int height;
  StatusCode code;
  DetectionPixelRegion region;  // expected on success
  const char* message;          // expected on failure
};

class ResolveDetectionPixelRegionTest : public ::testing::TestWithParam<RegionCase> {};

void PrintTo(const RegionCase& c, std::ostream* os) { *os << c.name; }

TEST_P(ResolveDetectionPixelRegionTest, ResolvesOrExplains) {
  const RegionCase& c = GetParam();
  // Filled with sevens so that a failure which left the output untouched would be caught: the
  // failing rows expect zeros.
  DetectionPixelRegion region{7, 7, 7, 7};
  const Status status = ResolveDetectionPixelRegion(c.insets, c.width, c.height, region);
  EXPECT_EQ(status.code, c.code);
  EXPECT_EQ(status.message, c.message);
  EXPECT_EQ(region.x, c.region.x);
  EXPECT_EQ(region.y, c.region.y);
  EXPECT_EQ(region.width, c.region.width);
  EXPECT_EQ(region.height, c.region.height);
}

INSTANTIATE_TEST_SUITE_P(
    Insets, ResolveDetectionPixelRegionTest,
    ::testing::Values(
        RegionCase{"Whole", {0, 0, 0, 0}, 1920, 1080, StatusCode::kOk, {0, 0, 1920, 1080}, ""},
        RegionCase{"Sides", {0.25, 0.25, 0, 0}, 1920, 1080, StatusCode::kOk, {480, 0, 960, 1080}, ""},
        RegionCase{"Sliver", {0.9999, 0, 0, 0}, 100, 50, StatusCode::kOk, {99, 0, 1, 50}, ""},
        RegionCase{"Fractional", {0.101, 0.101, 0.3, 0.1}, 99, 51, StatusCode::kOk, {9, 15, 81, 31}, ""},
        RegionCase{
            "LeftRight",
            {0.5, 0.5, 0, 0},
            1920,
            1080,
            StatusCode::kNoFace,
            {},
            "Face Detectable Region is empty: Left and Right crops must total less than 1. Lower one of "
            "the crop values."},
        RegionCase{
            "TopBottom",
            {0.2, 0.2, 0.6, 0.4},
            1920,
            1080,
            StatusCode::kNoFace,
            {},
            "Face Detectable Region is empty: Top and Bottom crops must total less than 1. Lower one of "
            "the crop values."},
        RegionCase{"Negative",
                   {-0.1, 0, 0, 0},
                   1920,
                   1080,
                   StatusCode::kInvalidArgument,
                   {},
                   "Face detection crop values must be between 0 and 1."},
        RegionCase{"NotANumber",
                   {0, 0, std::numeric_limits<double>::quiet_NaN(), 0},
                   1920,
                   1080,
                   StatusCode::kInvalidArgument,
                   {},
                   "Face detection crop values must be between 0 and 1."},
        RegionCase{"EmptyFrame",
                   {0, 0, 0, 0},
                   0,
                   1080,
                   StatusCode::kInvalidLayout,
                   {},
                   "Face detection requires a non-empty frame."}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(DetectionRegionTest, IntersectsOnlyWithPositiveOverlap) {
  // Covers x from 100 to 300 and y from 50 to 150. The first face overlaps it by 10 by 10 pixels;
  // a box that ends or starts exactly on an edge shares no area and does not count.
  const DetectionPixelRegion region{100, 50, 200, 100};
  EXPECT_TRUE(DetectionIntersectsRegion(Face(90, 40, 20, 20), region));
  EXPECT_FALSE(DetectionIntersectsRegion(Face(80, 60, 20, 20), region));    // touches the left edge
  EXPECT_FALSE(DetectionIntersectsRegion(Face(150, 150, 20, 20), region));  // touches the bottom edge
  // Position alone would place these boxes inside the region. The negative width, the infinite
  // width and, last, the region without width must each be refused on their own.
  EXPECT_FALSE(DetectionIntersectsRegion(Face(150, 60, -5, 20), region));
  EXPECT_FALSE(DetectionIntersectsRegion(Face(150, 60, std::numeric_limits<double>::infinity(), 20), region));
  EXPECT_FALSE(DetectionIntersectsRegion(Face(150, 60, 20, 20), DetectionPixelRegion{100, 50, 0, 100}));
}

TEST(DetectionRegionTest, TranslatesBoxesAndLandmarksButNotTheLetterbox) {
  std::vector<FaceDetection> faces = {Face(10, 20, 30, 40)};
  // A non-zero pad makes an accidental shift visible: moving it by -3 would give 137.
  faces[0].letterbox_pad_y = 140;
  // Copied first because the translation changes the vector's elements in place.
  const FaceDetection before = faces[0];
  TranslateFaceDetections(faces, 5, -3);
  EXPECT_EQ(faces[0].x, 15);
  EXPECT_EQ(faces[0].y, 17);
  EXPECT_EQ(faces[0].width, 30);
  EXPECT_EQ(faces[0].landmarks[4].x, before.landmarks[4].x + 5);
  EXPECT_EQ(faces[0].landmarks[4].y, before.landmarks[4].y - 3);
  EXPECT_EQ(faces[0].letterbox_pad_y, 140);
}

TEST(DetectionRegionTest, ContainsPixelsInTopDownAndHostRows) {
  // The far edges are exclusive: columns 0 to 49 and rows 0 to 9 are inside, so x = 50 is already
  // out.
  const DetectionPixelRegion region{0, 0, 50, 10};
  EXPECT_TRUE(DetectionRegionContains(region, 49, 9));
  EXPECT_FALSE(DetectionRegionContains(region, 50, 9));
  EXPECT_FALSE(DetectionRegionContains(region, -1, 0));
  // Host row 99 of a 100-row frame is the top row.
  EXPECT_TRUE(DetectionRegionContainsHostPixel(region, 100, 0, 99));
  // Host rows count from the bottom, so the top-down row is height - 1 - host row. Host row 90
  // becomes 9, the last row inside; 89 becomes 10, 0 becomes 99, and 100 becomes -1, all outside.
  EXPECT_TRUE(DetectionRegionContainsHostPixel(region, 100, 0, 90));
  EXPECT_FALSE(DetectionRegionContainsHostPixel(region, 100, 0, 89));
  EXPECT_FALSE(DetectionRegionContainsHostPixel(region, 100, 0, 0));
  EXPECT_FALSE(DetectionRegionContainsHostPixel(region, 100, 0, 100));
  // With a frame height of 0 there are no rows to convert, so no pixel is contained.
  EXPECT_FALSE(DetectionRegionContainsHostPixel(region, 0, 0, 0));
  EXPECT_TRUE(ShouldDisplayDetectionRegionOverlay(true, false));
  EXPECT_FALSE(ShouldDisplayDetectionRegionOverlay(true, true));
  EXPECT_FALSE(ShouldDisplayDetectionRegionOverlay(false, false));
}

}  // namespace
}  // namespace quorbelix
