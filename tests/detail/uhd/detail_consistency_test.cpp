/*
 * Runs StabilizeDetailOutput on frames built from one photograph. Frame makes the current frame,
 * Neighbour wraps another as a frame at some offset, and Stabilize passes them on with fixed face
 * points; a test then alters the one input it is about. The supplied flows are zero by default, so
 * a neighbour differs from the current frame just by its brightness, and Moved reads how much of
 * that difference reached the result. The tests cover the size of the pull, the counters, the
 * support map, the transfer field, refusals and cancellation.
 */
#include "detail/uhd/detail_consistency.h"

#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "tests/detail/detail_test_images.h"

namespace quorbelix {
namespace {

constexpr int kSide = 512;

// The photograph with its colours held inside [0.1, 0.9], so a small brightening is never clipped.
cv::Mat PhotographCrop() {
  // Computed once and returned as a header on the same pixels, so a caller must not write into it
  // in place. Scalar::all is needed because a plain number would be added to the first channel
  // only.
  static const cv::Mat crop = testing::Photograph() * 0.8 + cv::Scalar::all(0.1);
  return crop;
}

// Zero flow matches every pixel with itself, so neither the edit nor the source moves between
// frames.
cv::Mat Zero2() { return cv::Mat::zeros(kSide, kSide, CV_32FC2); }

// A frame whose source, neutral and edited decode are the photograph (the edited one brightened
// by `brighten`), fully visible, with a supplied registration and supplied zero edit flows.
DetailOutputFrame Frame(float brighten = 0.0f, bool registered = true) {
  DetailOutputFrame frame;
  frame.source_crop = PhotographCrop();
  frame.decode.neutral = PhotographCrop();
  // The sum is a new matrix, so brightening one frame leaves the shared photograph and the other
  // frames as they were.
  frame.decode.edited = PhotographCrop() + cv::Scalar::all(brighten);
  // A cell of this 64 x 64 grid spans 512 / 64 = 8 pixels, which matters for the border checks
  // below.
  frame.decode.visibility = cv::Mat(64, 64, CV_32FC1, cv::Scalar(1.0f));
  frame.decode.alignment = NeutralAlignmentResult{0.0, 0.0, 0.97, registered};
  frame.supplied_forward_edit_flow = Zero2();
  frame.supplied_backward_edit_flow = Zero2();
  return frame;
}

// With the default brightness a neighbour is 0.02 above the current frame in every channel, and it
// is usable at full weight. A test that wants a rejection or a weaker pull has to change a field
// itself.
DetailOutputNeighbor Neighbour(int offset, float brighten = 0.02f) {
  DetailOutputNeighbor n;
  n.offset = offset;
  n.frame = Frame(brighten);
  n.usable = true;
  n.weight = 1.0;
  n.supplied_source_forward_flow = Zero2();
  n.supplied_source_backward_flow = Zero2();
  return n;
}

// A rectangle from (150, 150) to (360, 380). The probes near the centre lie inside it, and (5, 5)
// lies far outside even after the hull has grown.
const std::vector<Point2d> kFacePoints = {{150, 150}, {360, 150}, {360, 380}, {150, 380}};

// Takes its arguments in another order than StabilizeDetailOutput, with the often changed ones
// first. The default frame is built anew for each call and lives until that call returns.
Status Stabilize(const std::vector<DetailOutputNeighbor>& neighbours, int mode,
                 DetailConsistencyResult& result, const DetailOutputFrame& current = Frame(), int native = 0,
                 bool purpose_edit = false, const cv::Mat* exclusion = nullptr, bool detail_absent = false,
                 const CancelCallback& cancel = {}) {
  return StabilizeDetailOutput(current, neighbours, kFacePoints, mode, detail_absent, result, cancel, native,
                               purpose_edit, exclusion);
}

// Change of the second channel at row y, column x. It compares with an unbrightened default frame,
// so it is meaningful only when the current frame was Frame() too.
float Moved(const DetailConsistencyResult& result, int y, int x) {
  return result.detail.at<cv::Vec3f>(y, x)[1] - Frame().decode.edited.at<cv::Vec3f>(y, x)[1];
}

TEST(StabilizeDetailOutputTest, NeighbourPullsAndCounters) {
  struct Case {
    const char* name;
    int mode;
    // Offsets have to be distinct: of {1, -1, 1} both entries at 1 are dropped and -1 stays, which
    // gives 1 accepted and 2 rejected.
    std::vector<DetailOutputNeighbor> neighbours;
    int accepted;
    int rejected;
    float pull;          // share of the 0.02 colour difference applied at an interior pixel
    int edit_flows = 1;  // the current frame's, and one for each neighbour that got that far
  };
  // The expected pull is w / (1 + w), the current frame counting 1, held to the mode's cap. At
  // distance 2, w = 0.3 gives 0.3 / 1.3 = 0.231, below mode 2's 0.35. The neighbour of weight 0.3
  // has w = 0.165, which gives 0.142, below mode 1's 0.2.
  const Case cases[] = {
      {"mode 1 caps the pull at 0.2", 1, {Neighbour(1)}, 1, 0, 0.2f, 2},
      {"mode 2 caps it at 0.35", 2, {Neighbour(-1)}, 1, 0, 0.35f, 2},
      {"distance 2 weighs 0.3", 2, {Neighbour(2)}, 1, 0, 0.3f / 1.3f, 2},
      {"a neighbour of weight 0.3 pulls less",
       1,
       {[] {
         // The lambda is called on the spot, since the table entry needs a finished neighbour with
         // one field changed.
         DetailOutputNeighbor n = Neighbour(-1);
         n.weight = 0.3;
         return n;
       }()},
       1,
       0,
       0.165f / 1.165f,
       2},
      {"distance 2 is out of mode 1's reach", 1, {Neighbour(2)}, 0, 1, 0.0f},
      {"a shared offset rejects both", 1, {Neighbour(1), Neighbour(-1), Neighbour(1)}, 1, 2, 0.2f, 2},
      {"an unusable neighbour",
       1,
       {[] {
         DetailOutputNeighbor n = Neighbour(1);
         n.usable = false;
         return n;
       }()},
       0,
       1,
       0.0f},
      {"sources that do not match",
       1,
       {[] {
         DetailOutputNeighbor n = Neighbour(1);
         n.sources_match_supplied = true;
         return n;
       }()},
       0,
       1,
       0.0f},
      {"a neighbour without registration",
       1,
       {[] {
         // This neighbour's edit flow is counted before its registration rejects it, hence 2
         // flows. The unusable and the unmatched neighbour are turned away earlier and leave the
         // count at 1.
         DetailOutputNeighbor n = Neighbour(1);
         n.frame.decode.alignment->valid = false;
         return n;
       }()},
       0,
       1,
       0.0f,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DetailConsistencyResult result;
    ASSERT_TRUE(Stabilize(c.neighbours, c.mode, result).ok());
    // Rejected neighbours count as considered, so accepted and rejected add up to this number in
    // each case.
    EXPECT_EQ(result.considered, static_cast<int>(c.neighbours.size()));
    EXPECT_EQ(result.accepted, c.accepted);
    EXPECT_EQ(result.rejected, c.rejected);
    // Tells about the current frame's registration, so it stays true even where the neighbour's is
    // invalid.
    EXPECT_TRUE(result.registration);
    EXPECT_NEAR(Moved(result, 256, 256), 0.02f * c.pull, 2e-5);
    // The outermost four rows and columns are never corrected: their visibility cell is outside.
    for (const int edge : {0, 3, 508, 511}) {
      EXPECT_EQ(Moved(result, edge, 256), 0.0f);
      EXPECT_EQ(Moved(result, 256, edge), 0.0f);
    }
    // Row 4 is the first one corrected. With samples taken at pixel centres it falls at (4 + 0.5)
    // / 8 - 0.5 = 0.06 on the visibility grid, while row 3 falls at -0.06, before the first cell.
    EXPECT_NEAR(Moved(result, 4, 256), 0.02f * c.pull, 2e-5);
    EXPECT_EQ(result.edit_flows_supplied, c.edit_flows);  // supplied flows are used as they are
    EXPECT_EQ(result.edit_flows_measured, 0);
    EXPECT_EQ(result.source_flows_measured, 0);
  }
}

TEST(StabilizeDetailOutputTest, EarlyResults) {
  DetailConsistencyResult result;
  // Mode 0 hands back the edited decode with full support and does not even count the neighbour it
  // was given.
  ASSERT_TRUE(Stabilize({Neighbour(1)}, 0, result).ok());
  EXPECT_EQ(cv::norm(result.detail, Frame().decode.edited, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::countNonZero(result.support != 1.0f), 0);
  EXPECT_EQ(result.considered + result.accepted + result.rejected + result.edit_flows_supplied, 0);

  // With the detail absent the pixels are again unchanged, but the support is 0 everywhere instead
  // of mode 0's 1.
  ASSERT_TRUE(Stabilize({Neighbour(1)}, 1, result, Frame(), 0, false, nullptr, true).ok());
  EXPECT_EQ(cv::norm(result.detail, Frame().decode.edited, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::countNonZero(result.support), 0);

  // No neighbours: nothing moves, the support is computed (the face points' grown hull).
  ASSERT_TRUE(Stabilize({}, 2, result).ok());
  EXPECT_EQ(cv::norm(result.detail, Frame().decode.edited, cv::NORM_INF), 0.0);
  EXPECT_EQ(result.accepted, 0);
  EXPECT_EQ(result.mean_weight, 0.0);
  EXPECT_NEAR(result.support.at<float>(260, 260), 1.0f, 1e-4);
  EXPECT_LT(result.support.at<float>(5, 5), 0.01f);

  // Full coverage, or fewer than three finite face points: support 1 everywhere.
  DetailOutputFrame covered = Frame();
  covered.coverage = 1.0;
  ASSERT_TRUE(Stabilize({}, 1, result, covered).ok());
  EXPECT_EQ(cv::countNonZero(result.support != 1.0f), 0);
  // The NaN point is dropped, which leaves two, too few for a hull. The call bypasses Stabilize
  // because that helper fixes the face points.
  const std::vector<Point2d> two = {{100, 100}, {200, 200}, {std::nan(""), 5}};
  ASSERT_TRUE(StabilizeDetailOutput(Frame(), {}, two, 1, false, result, {}, 0, false, nullptr).ok());
  EXPECT_EQ(cv::countNonZero(result.support != 1.0f), 0);
}

TEST(StabilizeDetailOutputTest, InvalidCurrentRegistrationRejectsEveryNeighbourAndKeepsTheField) {
  DetailConsistencyResult result;
  const std::vector<DetailOutputNeighbor> neighbours = {Neighbour(-1), Neighbour(1)};
  // The transfer field is asked for here, and it must come out valid from the current frame alone,
  // as no neighbour can contribute.
  ASSERT_TRUE(Stabilize(neighbours, 1, result, Frame(0.0f, false), 1024, true).ok());
  EXPECT_EQ(result.considered, 2);
  EXPECT_EQ(result.rejected, 2);
  EXPECT_EQ(result.accepted, 0);
  EXPECT_FALSE(result.registration);
  EXPECT_EQ(cv::norm(result.detail, Frame().decode.edited, cv::NORM_INF), 0.0);
  EXPECT_TRUE(result.transfer_field.valid());
  EXPECT_EQ(result.transfer_field.purpose, UhdDetailTransferPurpose::kEditMotion);
}

TEST(StabilizeDetailOutputTest, RejectedNeighbourKeepsItsSourceFlows) {
  // Source flows that point out of the crop: no confidence, so k = 0 and the neighbour is
  // rejected after its flows were taken.
  DetailOutputNeighbor far = Neighbour(1);
  far.supplied_source_forward_flow = cv::Mat(kSide, kSide, CV_32FC2, cv::Scalar(1000, 0));
  DetailConsistencyResult result;
  ASSERT_TRUE(Stabilize({far, Neighbour(-1)}, 1, result).ok());
  EXPECT_EQ(result.accepted, 1);
  EXPECT_EQ(result.rejected, 1);
  ASSERT_EQ(result.source_flows.size(), 2u);
  EXPECT_EQ(result.source_flows[0].offset, -1);  // neighbours run by ascending offset
  EXPECT_EQ(result.source_flows[1].offset, 1);
  // The far neighbour was passed first and is found second, so its flows travelled with its offset
  // through the sorting.
  EXPECT_EQ(result.source_flows[1].forward.at<cv::Vec2f>(7, 7)[0], 1000.0f);
  EXPECT_EQ(result.source_flows_supplied, 2);
}

TEST(StabilizeDetailOutputTest, TransferFieldTakesTheNeighboursCorrectionOutsideTheExclusion) {
  // The neighbour's edit motion is 0.1 pixel further right than the current one's: the current
  // field's edit motion moves toward it by the mode's share.
  DetailOutputNeighbor moved = Neighbour(1, 0.0f);
  // The brightness was left equal, so the edit motion is the only difference between the two
  // frames.
  moved.frame.supplied_forward_edit_flow = cv::Mat(kSide, kSide, CV_32FC2, cv::Scalar(0.1, 0));
  cv::Mat exclusion = cv::Mat::zeros(kSide, kSide, CV_32FC1);
  // Rows 0 to 255 are excluded. The probe at row 100 must therefore stay at zero, and the one at
  // row 400 may move.
  exclusion(cv::Rect(0, 0, kSide, 256)).setTo(1.0f);
  DetailConsistencyResult result;
  ASSERT_TRUE(Stabilize({moved}, 1, result, Frame(), 512, true, &exclusion).ok());
  ASSERT_TRUE(result.transfer_field.valid());
  ASSERT_FALSE(result.transfer_field.adjustment.empty());
  const cv::Mat& motion = result.transfer_field.edit_motion;
  EXPECT_EQ(motion.at<cv::Vec2f>(100, 256)[0], 0.0f);  // excluded
  EXPECT_GT(motion.at<cv::Vec2f>(400, 256)[0], 0.0f);
  // Mode 1 takes at most a share of 0.2, so the motion can reach 0.1 * 0.2 = 0.02 pixel; the 1e-6
  // allows for rounding.
  EXPECT_LE(motion.at<cv::Vec2f>(400, 256)[0], 0.1f * 0.2f + 1e-6f);
  EXPECT_GT(result.uhd_adjustment, 0.0);
  EXPECT_EQ(result.transfer_field.adjustment.at<cv::Vec2f>(100, 256)[0], 0.0f);
}

TEST(StabilizeDetailOutputTest, RefusalsAndCancellation) {
  DetailConsistencyResult result;
  // A leftover value that a refused call has to clear, as the check after the loop shows.
  result.accepted = 7;
  DetailOutputFrame no_visibility = Frame();
  no_visibility.decode.visibility = cv::Mat();
  DetailOutputFrame bad_coverage = Frame();
  bad_coverage.coverage = 1.5;
  const cv::Mat mask(kSide, kSide, CV_32FC1, cv::Scalar(1.5f));
  // A braced list runs its calls from left to right, all on the same result. Each entry has one
  // bad input: a mode outside 0 to 2, no visibility, a coverage above 1, a native size of 511, or
  // a mask value above 1.
  const std::vector<Status> refusals = {
      Stabilize({}, 3, result),
      Stabilize({}, -1, result),
      Stabilize({}, 1, result, no_visibility),
      Stabilize({}, 1, result, bad_coverage),
      Stabilize({}, 1, result, Frame(), 511),
      Stabilize({}, 1, result, Frame(), 0, false, &mask),
  };
  for (const Status& status : refusals) {
    EXPECT_EQ(status.code, StatusCode::kInvalidArgument);
    EXPECT_EQ(status.message, "Invalid detail consistency inputs");
  }
  EXPECT_EQ(result.accepted, 0);

  // A cancellation during the colour pass ends the call and leaves the result default.
  int asked = 0;
  const Status cancelled = Stabilize({Neighbour(1)}, 1, result, Frame(), 0, false, nullptr, false,
                                     [&asked] { return ++asked > 12; });
  EXPECT_EQ(cancelled.code, StatusCode::kCancelled);
  EXPECT_EQ(cancelled.message, "Detail consistency cancelled");
  EXPECT_TRUE(result.detail.empty());
  // Proves that the callback did answer true, on its 13th call, so the call was stopped midway and
  // not before it began.
  EXPECT_GT(asked, 12);
}

}  // namespace
}  // namespace quorbelix
