/*
 * Checks which pixels BuildUhdFeatureVisibility marks as visible, rejected or fallen back when a
 * synthetic 512 by 512 face moves by a known amount. Most tests call it through Visibility, which
 * supplies an all-zero envelope; those that change the geometry, envelope, allocator or region
 * shapes call the builder directly. Whole records are compared through Same with no tolerance, so
 * reused planes, kept region shapes and parallel calls must not alter a single value. Failed calls
 * are checked against a record filled beforehand, which has to come through untouched.
 */
#include "detail/features/uhd_feature_visibility.h"

#include <gtest/gtest.h>

#include <opencv2/core/utility.hpp>
#include <thread>

#include "detail/features/uhd_feature_regions.h"
#include "detail/features/uhd_feature_support.h"
#include "detail/flow/flow_scratch.h"
#include "tests/support/synthetic_feature_face.h"

namespace quorbelix {
namespace {

using testing::FeatureFace;
using testing::FeatureFaceEdit;
using testing::MakeFeatureFace;

// Shared by the tests and read by several threads at once in the concurrency test, so it must not
// be written. A copied cv::Mat shares its pixels, which is why a test that needs another value
// clones it first.
const cv::Mat kEnvelope = cv::Mat::zeros(512, 512, CV_32F);

// The flows are passed apart from the face so that a test can pair a face with a flow that does
// not fit it. The status is returned unchecked, because the failure tests need it too.
Status Visibility(const FeatureFace& f, UhdFeatureVisibility& out, const cv::Mat& forward,
                  const cv::Mat& backward, const CancelCallback& cancel = {}) {
  return BuildUhdFeatureVisibility(f.Geometry(), f.neutral_image, f.edited_image, forward, backward,
                                   kEnvelope, out, cancel);
}

// An infinity norm of zero means that the largest absolute difference is zero. The region counts
// and reliabilities are not compared here, so a test that depends on them has to check them
// itself.
bool Same(const UhdFeatureVisibility& a, const UhdFeatureVisibility& b) {
  const auto eq = [](const cv::Mat& x, const cv::Mat& y) { return cv::norm(x, y, cv::NORM_INF) == 0.0; };
  return eq(a.visibility, b.visibility) && eq(a.rejection, b.rejection) && eq(a.fallback, b.fallback) &&
         eq(a.neutral_flow, b.neutral_flow) && eq(a.source_flow, b.source_flow) &&
         a.rejected_pixels == b.rejected_pixels && a.guided_iris_pixels == b.guided_iris_pixels;
}

TEST(UhdFeatureVisibility, StillFaceIsFullyVisible) {
  const FeatureFace still = MakeFeatureFace();
  UhdFeatureVisibility v;
  ASSERT_TRUE(Visibility(still, v, still.forward_flow, still.backward_flow).ok());
  double low = 0.0;
  cv::minMaxLoc(v.visibility, &low);
  EXPECT_EQ(low, 1.0);
  EXPECT_EQ(cv::countNonZero(v.rejection), 0);
  EXPECT_EQ(v.active_regions, 0);
  EXPECT_EQ(v.rejected_pixels, 0);
  EXPECT_EQ(v.region_reliability, (std::array<float, 3>{1, 1, 1}));
}

TEST(UhdFeatureVisibility, FlowLeavingTheCropIsNotVisible) {
  const FeatureFace still = MakeFeatureFace();
  cv::Mat forward = still.forward_flow.clone();
  // Every pixel of this block, columns 0 to 39, now points left of the crop: column 30 lands at
  // -20 and column 39 at -11. The probe at column 45 lies outside the block and keeps the still
  // flow.
  forward(cv::Rect(0, 0, 40, 40)).setTo(cv::Scalar(-50, 0));
  UhdFeatureVisibility v;
  ASSERT_TRUE(Visibility(still, v, forward, still.backward_flow).ok());
  EXPECT_EQ(v.visibility.at<float>(10, 30), 0.0f);
  EXPECT_EQ(v.visibility.at<float>(10, 45), 1.0f);
}

TEST(UhdFeatureVisibility, InvalidInputsLeaveTheOutputAlone) {
  const FeatureFace still = MakeFeatureFace();
  UhdFeatureVisibility v;
  // A marker value. The same record goes through all four failing calls below, so a write by any
  // of them would show in the checks at the end.
  v.active_regions = 42;
  cv::Mat envelope = kEnvelope.clone();
  // One NaN among 262,144 pixels is enough for the whole envelope to be refused.
  envelope.at<float>(100, 100) = std::numeric_limits<float>::quiet_NaN();
  Status s = BuildUhdFeatureVisibility(still.Geometry(), still.neutral_image, still.edited_image,
                                       still.forward_flow, still.backward_flow, envelope, v, {});
  EXPECT_EQ(s.code, StatusCode::kInvalidArgument);
  EXPECT_EQ(s.message, "Invalid UHD feature geometry or field.");
  EXPECT_EQ(Visibility(still, v, cv::Mat::zeros(256, 256, CV_32FC2), still.backward_flow).code,
            StatusCode::kInvalidArgument);
  FeatureFace bad = still;
  // The point vectors are copied with the face, so still keeps its own point 30. An x of 600 lies
  // outside the 512-pixel width.
  bad.source[30].x = 600.0;
  EXPECT_EQ(Visibility(bad, v, still.forward_flow, still.backward_flow).code, StatusCode::kInvalidArgument);
  // The inputs are valid here, so the cancel callback alone accounts for the failure, and the code
  // must differ from that of a bad argument.
  s = Visibility(still, v, still.forward_flow, still.backward_flow, [] { return true; });
  EXPECT_EQ(s.code, StatusCode::kCancelled);
  EXPECT_EQ(s.message, "UHD feature visibility cancelled.");
  EXPECT_EQ(v.active_regions, 42);
  EXPECT_TRUE(v.visibility.empty());
}

TEST(UhdFeatureVisibility, IrisGuidanceMovesTheFlowTowardTheIris) {
  FeatureFaceEdit edit;
  edit.iris_shift = 3.0;
  const FeatureFace face = MakeFeatureFace(edit);
  // A flow that missed the iris motion entirely.
  const cv::Mat still = cv::Mat::zeros(512, 512, CV_32FC2);
  UhdFeatureVisibility v;
  // Both flows are zero, so the -3 px expected below can only come from the iris points. Only the
  // two eyes have changed, which leaves the mouth out of the active count.
  ASSERT_TRUE(Visibility(face, v, still, still).ok());
  EXPECT_EQ(v.active_regions, 2);
  EXPECT_GT(v.guided_iris_pixels, 0);
  const cv::Point iris(static_cast<int>(std::lround(face.edited[197].x)),
                       static_cast<int>(face.edited[197].y));
  const cv::Vec2f guided = v.neutral_flow.at<cv::Vec2f>(iris);
  EXPECT_NEAR(guided[0], -3.0f, 0.05f);  // toward the neutral iris, 3 px back
  EXPECT_NEAR(v.source_flow.at<cv::Vec2f>(iris)[0], -3.0f, 0.05f);
  // Far from the eyes the input flow must pass through exactly, without the tolerance used at the
  // iris.
  EXPECT_EQ(v.neutral_flow.at<cv::Vec2f>(20, 20), cv::Vec2f(0, 0));
}

TEST(UhdFeatureVisibility, OpenedMouthIsRejectedAndAnUnreliableOneFallsBack) {
  FeatureFaceEdit edit;
  edit.mouth_opening = 14.0;
  FeatureFace face = MakeFeatureFace(edit);
  UhdFeatureVisibility v;
  ASSERT_TRUE(Visibility(face, v, face.forward_flow, face.backward_flow).ok());
  // Halfway between points 90 and 102 lies the opening between the edited lips, where one probe
  // can read rejection, visibility and fallback.
  const cv::Point inside(static_cast<int>((face.edited[90].x + face.edited[102].x) / 2),
                         static_cast<int>((face.edited[90].y + face.edited[102].y) / 2));
  EXPECT_EQ(v.active_regions, 1);
  EXPECT_GT(v.rejected_pixels, 0);
  EXPECT_EQ(v.rejection.at<float>(inside), 1.0f);
  EXPECT_EQ(v.visibility.at<float>(inside), 0.0f);
  EXPECT_EQ(v.fallback_regions, 0);

  // Visibility takes its geometry straight from the face, so lowering the mouth's reliability
  // needs a changed copy and a direct call. The result goes into the record of the first build,
  // whose fallback count of 0 must be replaced by 1.
  UhdFeatureGeometry geometry = face.Geometry();
  geometry.region_reliability[2] = 0.0f;
  ASSERT_TRUE(BuildUhdFeatureVisibility(geometry, face.neutral_image, face.edited_image, face.forward_flow,
                                        face.backward_flow, kEnvelope, v, {})
                  .ok());
  EXPECT_EQ(v.fallback_regions, 1);
  EXPECT_EQ(v.unreliable_source_regions, 1);
  EXPECT_EQ(v.region_reliability[2], 0.0f);
  EXPECT_EQ(v.fallback.at<float>(inside), 1.0f);
}

// Planes of a store hold what their last user left: a record made in them equals a fresh one.
TEST(UhdFeatureVisibility, PlanesLeftByAnotherRecordChangeNothing) {
  const FeatureFace face = MakeFeatureFace({.mouth_opening = 10.0, .iris_shift = 2.0});
  const FeatureFace other = MakeFeatureFace({.mouth_opening = 3.0, .eye_closure = 0.2});
  FlowScratchStore store(std::uint64_t{64} << 20);
  // Declared before the records that use it: locals are destroyed in reverse order, so kept gives
  // its planes back while the allocator and its store still exist.
  FlowScratchAllocator planes(store);
  const auto record = [&](const FeatureFace& f, cv::MatAllocator* allocator) {
    UhdFeatureVisibility v;
    // EXPECT is needed because a fatal ASSERT returns without a value, which does not compile in a
    // lambda that returns a record.
    EXPECT_TRUE(BuildUhdFeatureVisibility(f.Geometry(), f.neutral_image, f.edited_image, f.forward_flow,
                                          f.backward_flow, kEnvelope, v, {}, nullptr, allocator)
                    .ok());
    return v;
  };
  const UhdFeatureVisibility plain = record(face, nullptr);
  ASSERT_GT(plain.rejected_pixels, 0);
  // The returned record is dropped at once, so its planes go back to the store still holding the
  // other face's values. The next call can then pick them up.
  record(other, &planes);
  ASSERT_GT(store.held(), 0u);
  const UhdFeatureVisibility kept = record(face, &planes);
  EXPECT_TRUE(Same(plain, kept));
  // Without this the equality above could pass on planes that never came from the store.
  EXPECT_EQ(kept.visibility.allocator, &planes);
}

// The region shapes an envelope call keeps serve the visibility of the same geometry: the same
// envelope and the same record as without them, for a changed and an unchanged face, and with the
// mouth's region unreliable.
TEST(UhdFeatureVisibility, RegionShapesKeptByTheEnvelopeGiveTheSameRecord) {
  FeatureFaceEdit edit;
  edit.mouth_opening = 10.0;
  edit.iris_shift = 2.0;
  for (const FeatureFace& face : {MakeFeatureFace(), MakeFeatureFace(edit)}) {
    for (const float reliability : {1.0f, 0.0f}) {
      UhdFeatureGeometry geometry = face.Geometry();
      geometry.region_reliability[2] = reliability;
      cv::Mat envelope, kept_envelope;
      ASSERT_TRUE(
          BuildUhdFeatureEnvelope(geometry, face.neutral_image, face.edited_image, envelope, {}).ok());
      uhd::RegionShapes shapes;
      ASSERT_TRUE(
          BuildUhdFeatureEnvelope(geometry, face.neutral_image, face.edited_image, kept_envelope, {}, &shapes)
              .ok());
      EXPECT_EQ(cv::norm(envelope, kept_envelope, cv::NORM_INF), 0.0);
      EXPECT_TRUE(shapes.built[2]);
      UhdFeatureVisibility plain, served;
      // Both builds get the same envelope, so the shapes are the only difference between them.
      ASSERT_TRUE(BuildUhdFeatureVisibility(geometry, face.neutral_image, face.edited_image,
                                            face.forward_flow, face.backward_flow, envelope, plain, {})
                      .ok());
      ASSERT_TRUE(BuildUhdFeatureVisibility(geometry, face.neutral_image, face.edited_image,
                                            face.forward_flow, face.backward_flow, envelope, served, {},
                                            &shapes)
                      .ok());
      EXPECT_TRUE(Same(plain, served)) << "reliability " << reliability;
      EXPECT_EQ(plain.active_regions, served.active_regions);
      EXPECT_EQ(plain.fallback_regions, served.fallback_regions);
    }
  }
}

TEST(UhdFeatureVisibility, ConcurrentCallsMatchASerialRun) {
  FeatureFaceEdit edit;
  edit.mouth_opening = 10.0;
  edit.iris_shift = 2.0;
  const FeatureFace face = MakeFeatureFace(edit);
  const int threads = cv::getNumThreads();
  cv::setNumThreads(1);
  UhdFeatureVisibility serial;
  const Status s = Visibility(face, serial, face.forward_flow, face.backward_flow);
  // The thread count applies to the whole process, so it is restored before the assertion, which
  // could leave the test early.
  cv::setNumThreads(threads);
  ASSERT_TRUE(s.ok());
  std::array<UhdFeatureVisibility, 4> results;
  std::array<Status, 4> statuses;
  std::vector<std::thread> workers;
  for (std::size_t i = 0; i < 4; ++i) {
    // Each worker writes only its own slot, and i is captured by value because the loop goes on
    // changing it. Results are checked after the joins, on the main thread.
    workers.emplace_back(
        [&, i] { statuses[i] = Visibility(face, results[i], face.forward_flow, face.backward_flow); });
  }
  for (std::thread& t : workers) t.join();
  for (std::size_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(statuses[i].ok());
    EXPECT_TRUE(Same(results[i], serial)) << i;
  }
}

}  // namespace
}  // namespace quorbelix
