/*
 * Tests the registration that maps the edited image onto the neutral one. SmoothWarp and WarpBy
 * make an image pair whose registration is known, and MeanInteriorError measures the distance to
 * it in pixels. Further tests cover the smoothing of a registration, the agreement map of two
 * images and the whole estimate on a synthetic face. Finished registrations leave DIS instances in
 * a store shared by the process, so a test that expects an exact count empties that store first.
 */
#include "detail/uhd/uhd_automatic_registration.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <opencv2/imgproc.hpp>
#include <thread>

#include "tests/support/flow_images.h"
#include "tests/support/synthetic_feature_face.h"

namespace quorbelix {
namespace {

using testing::FlowTexture;

// A smooth displacement field of a few pixels.
cv::Mat SmoothWarp() {
  // The x part runs between 0.5 and 3.5 pixels and the y part between -2 and 0, so no pixel stays
  // in place and a registration of zero can't pass for a good one.
  cv::Mat d(512, 512, CV_32FC2);
  for (int y = 0; y < 512; ++y)
    for (int x = 0; x < 512; ++x)
      d.at<cv::Vec2f>(y, x) = cv::Vec2f(static_cast<float>(2.0 + 1.5 * std::sin(x / 80.0)),
                                        static_cast<float>(-1.0 + 1.0 * std::cos(y / 60.0)));
  return d;
}

// edited(x) = neutral(x + d(x)): the registration from edited to neutral is d.
cv::Mat WarpBy(const cv::Mat& image, const cv::Mat& d) {
  // cv::remap wants absolute source positions, so each pixel's own coordinates are added to its
  // displacement.
  cv::Mat map(d.size(), CV_32FC2);
  for (int y = 0; y < d.rows; ++y)
    for (int x = 0; x < d.cols; ++x) map.at<cv::Vec2f>(y, x) = cv::Vec2f(x, y) + d.at<cv::Vec2f>(y, x);
  cv::Mat out;
  // Positions beyond the edge repeat the border pixel, which leaves no true match there; the error
  // measure skips that margin.
  cv::remap(image, out, map, cv::noArray(), cv::INTER_CUBIC, cv::BORDER_REPLICATE);
  return out;
}

double MeanInteriorError(const cv::Mat& a, const cv::Mat& b) {
  // Leaves out 32 pixels on each side (32 + 448 = 480 = 512 - 32), far more than the few pixels by
  // which the warp reaches over the edge.
  const cv::Rect inner(32, 32, 448, 448);
  cv::Mat diff = a(inner) - b(inner);
  std::vector<cv::Mat> planes;
  cv::split(diff, planes);
  cv::Mat length;
  cv::magnitude(planes[0], planes[1], length);
  return cv::mean(length)[0];
}

TEST(RegisterAutomaticDetail, RecoversAKnownSmoothWarpFromAnySeed) {
  const cv::Mat neutral = FlowTexture(512, 512, CV_32FC3, 1.0);
  const cv::Mat d = SmoothWarp();
  const cv::Mat edited = WarpBy(neutral, d);
  const cv::Mat zero = cv::Mat::zeros(512, 512, CV_32FC2);
  const cv::Mat half = d * 0.5;
  // The limit of 0.25 pixel proves that the flow did its work. The x part is at least 0.5
  // everywhere, so returning the zero seed would miss by 0.5 or more and returning the half seed
  // by 0.25 or more.
  for (const cv::Mat* seed : {&zero, &half}) {
    cv::Mat registration;
    ASSERT_TRUE(RegisterAutomaticDetail(edited, neutral, *seed, cv::Mat(), registration, {}).ok());
    ASSERT_EQ(registration.type(), CV_32FC2);
    EXPECT_LT(MeanInteriorError(registration, d), 0.25);
  }
  // A carried registration with a non-finite value is ignored: DIS starts from scratch.
  cv::Mat carried = d.clone();
  // One bad value is enough to drop the whole carried field, even at full weight; otherwise the
  // NaN could spread through the result.
  carried.at<cv::Vec2f>(10, 10)[0] = NAN;
  const cv::Mat weight(512, 512, CV_32FC1, cv::Scalar(1.0));
  cv::Mat registration;
  ASSERT_TRUE(
      RegisterAutomaticDetail(edited, neutral, zero, cv::Mat(), registration, {}, &carried, &weight).ok());
  EXPECT_LT(MeanInteriorError(registration, d), 0.25);
  EXPECT_EQ(RegisterAutomaticDetail(edited, neutral, zero, cv::Mat(), registration, [] { return true; }).code,
            StatusCode::kCancelled);
}

// Stricter than a norm of zero, as it also tells 0.0 from -0.0. Both matrices must be continuous,
// because memcmp would otherwise run over the gaps between rows.
bool SameBits(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && a.isContinuous() && b.isContinuous() &&
         std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
}

// A DIS instance kept from an earlier registration of other images gives the registration a new
// instance gives, bit for bit; a registration with a carried start neither takes nor keeps one
// (an instance that was handed a starting flow would read it again in its next call).
TEST(RegisterAutomaticDetail, AKeptFlowGivesTheRegistrationOfANewOne) {
  const cv::Mat neutral = FlowTexture(512, 512, CV_32FC3, 1.0);
  const cv::Mat d = SmoothWarp();
  const cv::Mat edited = WarpBy(neutral, d);
  const cv::Mat other_neutral = FlowTexture(512, 512, CV_32FC3, 1.0, 11);
  const cv::Mat other_edited = WarpBy(other_neutral, d * -1.5);
  const cv::Mat zero = cv::Mat::zeros(512, 512, CV_32FC2);
  const cv::Mat carried = d * 0.75;
  const cv::Mat weight(512, 512, CV_32FC1, cv::Scalar(0.5));
  // Each call fills a matrix of its own, so the first result can't be overwritten by a later
  // registration before the two are compared.
  const auto register_with = [&](const cv::Mat& e, const cv::Mat& n, bool seeded) {
    cv::Mat out;
    EXPECT_TRUE(RegisterAutomaticDetail(e, n, zero, cv::Mat(), out, {}, seeded ? &carried : nullptr,
                                        seeded ? &weight : nullptr)
                    .ok());
    return out;
  };
  // Tests that ran earlier in the process may have left instances behind, and the counts below are
  // exact.
  ReleaseAutomaticRegistrationFlows();
  ASSERT_EQ(KeptAutomaticRegistrationFlows(), 0);
  const cv::Mat fresh = register_with(edited, neutral, false);
  EXPECT_EQ(KeptAutomaticRegistrationFlows(), 1);
  register_with(other_edited, other_neutral, true);
  EXPECT_EQ(KeptAutomaticRegistrationFlows(), 1);
  // Uses the kept instance on other images with another motion, so anything it remembers from them
  // would show in the next registration.
  register_with(other_edited, other_neutral, false);
  const cv::Mat kept = register_with(edited, neutral, false);
  EXPECT_EQ(KeptAutomaticRegistrationFlows(), 1);
  EXPECT_TRUE(SameBits(kept, fresh));
  // Also leaves the store empty for the tests that follow.
  ReleaseAutomaticRegistrationFlows();
  EXPECT_EQ(KeptAutomaticRegistrationFlows(), 0);
}

TEST(RegularizeAutomaticRegistration, FlatImagesTakeTheGaussianAverageAndBadInputsAreRefused) {
  const cv::Mat flat(512, 512, CV_32FC3, cv::Scalar::all(0.4));
  // The added texture makes the field rough. The smooth warp alone would hardly change under the
  // average, and the check would prove little.
  const cv::Mat registration = SmoothWarp() + FlowTexture(512, 512, CV_32FC2, 3.0);
  // Negative zero must count as zero and not as a negative softness, which is refused further
  // down.
  for (const double softness : {0.0, -0.0, 2.0}) {
    cv::Mat r = registration.clone();
    ASSERT_TRUE(RegularizeAutomaticRegistration(flat, softness, r).ok());
    cv::Mat expected;
    cv::GaussianBlur(registration, expected, cv::Size(0, 0), 12.0, 12.0, cv::BORDER_REPLICATE);
    EXPECT_LT(cv::norm(r, expected, cv::NORM_INF), 1e-4);
  }
  // Strong texture keeps its own value.
  const cv::Mat textured = FlowTexture(512, 512, CV_32FC3, 40.0);
  cv::Mat r = registration.clone();
  ASSERT_TRUE(RegularizeAutomaticRegistration(textured, 0.0, r).ok());
  // The L1 norm sums both components while total() counts pixels, so this bounds the mean of |dx|
  // + |dy| at 0.05 pixel.
  EXPECT_LT(cv::norm(r, registration, cv::NORM_L1) / r.total(), 0.05);

  // A texture prepared from the image ahead gives the one-call values bit for bit.
  const cv::Mat mixed = FlowTexture(512, 512, CV_32FC3, 0.3, 5) + cv::Scalar::all(0.4);
  // The third image has weaker texture than the second, so the comparison is not limited to the
  // two extremes.
  for (const cv::Mat* image : {&flat, &textured, &mixed}) {
    for (const double softness : {0.0, 1.5}) {
      cv::Mat one_call = registration.clone();
      ASSERT_TRUE(RegularizeAutomaticRegistration(*image, softness, one_call).ok());
      AutomaticRegistrationTexture texture;
      ASSERT_TRUE(PrepareAutomaticRegistrationTexture(*image, softness, texture).ok());
      cv::Mat prepared = registration.clone();
      ASSERT_TRUE(RegularizeAutomaticRegistration(texture, prepared).ok());
      EXPECT_EQ(cv::norm(one_call, prepared, cv::NORM_INF), 0.0) << "softness " << softness;
    }
  }

  // Refused for its size, so its unset contents don't matter. It serves as a wrong registration
  // and as a wrong image.
  cv::Mat small(256, 256, CV_32FC2);
  const char* message = "Auto's detail placement needs 512 x 512 images and a softness of at least zero.";
  AutomaticRegistrationTexture prepared;
  ASSERT_TRUE(PrepareAutomaticRegistrationTexture(flat, 0.0, prepared).ok());
  // No preparation of this texture succeeds, so the smoothing call that receives it has to refuse
  // it as well. The list runs in order, which puts the failed preparations before that use.
  AutomaticRegistrationTexture refused;
  for (const Status& s :
       {RegularizeAutomaticRegistration(flat, -1.0, r), RegularizeAutomaticRegistration(flat, NAN, r),
        RegularizeAutomaticRegistration(flat, 0.0, small),
        PrepareAutomaticRegistrationTexture(flat, -1.0, refused),
        PrepareAutomaticRegistrationTexture(small, 0.0, refused), RegularizeAutomaticRegistration(refused, r),
        RegularizeAutomaticRegistration(prepared, small)}) {
    EXPECT_EQ(s.code, StatusCode::kInvalidArgument);
    EXPECT_EQ(s.message, message);
  }
}

TEST(AutomaticDetailAgreement, SelfAgreesEverywhereMismatchLowersIt) {
  const cv::Mat a = FlowTexture(96, 80, CV_32FC3, 1.0, 3);
  cv::Mat out;
  ASSERT_TRUE(AutomaticDetailAgreement(a, a, out).ok());
  double lo = 0.0, hi = 0.0;
  cv::minMaxLoc(out, &lo, &hi);
  // An image compared with itself gives exactly 1 at every pixel, flat spots included, so no
  // tolerance is needed.
  EXPECT_EQ(lo, 1.0);
  EXPECT_EQ(hi, 1.0);
  // Unrelated texture agrees poorly on average.
  ASSERT_TRUE(AutomaticDetailAgreement(a, FlowTexture(96, 80, CV_32FC3, 1.0, 4), out).ok());
  EXPECT_LT(cv::mean(out)[0], 0.5);
  // Width and height are swapped, so the pixel count is equal and only a comparison of the sizes
  // themselves can find the mismatch. The map left in out by the call before must be gone
  // afterwards.
  const Status s = AutomaticDetailAgreement(a, FlowTexture(80, 96, CV_32FC3, 1.0), out);
  EXPECT_EQ(s.code, StatusCode::kInvalidArgument);
  EXPECT_EQ(s.message, "Auto's detail agreement needs two equal RGB float images.");
  EXPECT_TRUE(out.empty());
  // The first image's part prepared ahead gives the same map; a part of another size is refused.
  const cv::Mat b = FlowTexture(96, 80, CV_32FC3, 1.0, 5);
  cv::Mat whole;
  cv::Mat prepared;
  ASSERT_TRUE(AutomaticDetailAgreement(a, b, whole).ok());
  ASSERT_TRUE(AutomaticDetailAgreement(PrepareAgreementLuma(a), b, prepared).ok());
  EXPECT_EQ(cv::norm(whole, prepared, cv::NORM_INF), 0.0);
  const Status other =
      AutomaticDetailAgreement(PrepareAgreementLuma(a), FlowTexture(80, 96, CV_32FC3, 1.0), out);
  EXPECT_EQ(other.message, "Auto's detail agreement needs two equal RGB float images.");
  EXPECT_TRUE(out.empty());
}

TEST(EstimateUhdAutomaticRegistration, RefusesBadInputsAndScalesTheMouthEdge) {
  // The four values fit 1280 / N held between 0.5 and 2.5: 1280 / 1024 = 1.25, while 100 is held
  // at 2.5 and 4096, which would give 0.31, at 0.5.
  EXPECT_DOUBLE_EQ(UhdMouthEdgeWidth(512), 2.5);
  EXPECT_DOUBLE_EQ(UhdMouthEdgeWidth(100), 2.5);
  EXPECT_DOUBLE_EQ(UhdMouthEdgeWidth(4096), 0.5);
  EXPECT_DOUBLE_EQ(UhdMouthEdgeWidth(1024), 1.25);
  testing::FeatureFaceEdit edit;
  edit.mouth_opening = 12.0;
  const testing::FeatureFace face = testing::MakeFeatureFace(edit);
  // Starts with contents, so the check for an empty result shows that a refusal clears it.
  cv::Mat out(4, 4, CV_32FC2);
  Status s = EstimateUhdAutomaticRegistration(face.Geometry(), face.edited_image, face.neutral_image,
                                              face.forward_flow, face.backward_flow, 511, out, {});
  EXPECT_EQ(s.code, StatusCode::kInvalidArgument);
  EXPECT_EQ(s.message,
            "Auto registration needs finite 512 x 512 generations, edit motion and a native size.");
  EXPECT_TRUE(out.empty());
  cv::Mat bad = face.forward_flow.clone();
  // A single infinite value in the edit motion is enough for a refusal.
  bad.at<cv::Vec2f>(5, 5)[0] = INFINITY;
  s = EstimateUhdAutomaticRegistration(face.Geometry(), face.edited_image, face.neutral_image, bad,
                                       face.backward_flow, 1024, out, {});
  EXPECT_EQ(s.code, StatusCode::kInvalidArgument);
}

TEST(EstimateUhdAutomaticRegistration, OpenMouthYieldsARegistrationOnFourWorkersAtOnce) {
  testing::FeatureFaceEdit edit;
  edit.mouth_opening = 12.0;
  const testing::FeatureFace face = testing::MakeFeatureFace(edit);
  cv::Mat reference;
  ASSERT_TRUE(EstimateUhdAutomaticRegistration(face.Geometry(), face.edited_image, face.neutral_image,
                                               face.forward_flow, face.backward_flow, 1024, reference, {})
                  .ok());
  ASSERT_EQ(reference.type(), CV_32FC2);
  ASSERT_EQ(reference.size(), cv::Size(512, 512));
  // Around the opened mouth the registration follows the edit motion far better than no motion.
  std::vector<cv::Point2f> lips;
  for (int i = 84; i < 108; ++i) lips.emplace_back(face.edited[i].x, face.edited[i].y);
  // The box around these points grows by 4 pixels on each side: moved by -4 and made 8 larger.
  const cv::Rect mouth = cv::boundingRect(lips) + cv::Size(8, 8) - cv::Point(4, 4);
  const cv::Mat zero = cv::Mat::zeros(512, 512, CV_32FC2);
  const double missed = cv::norm(reference(mouth), face.forward_flow(mouth), cv::NORM_L1);
  const double unmoved = cv::norm(zero(mouth), face.forward_flow(mouth), cv::NORM_L1);
  // The registration has to explain more than half of the edit motion in the box; one that stayed
  // at zero would score exactly the unmoved sum.
  EXPECT_LT(missed, 0.5 * unmoved);

  // Sized before the threads start, so each worker writes to its own element and no lock is
  // needed.
  std::vector<cv::Mat> results(4);
  std::vector<Status> statuses(4);
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) {
    // The index is captured by value, because the loop goes on changing i while the worker runs.
    workers.emplace_back([&, i] {
      statuses[i] =
          EstimateUhdAutomaticRegistration(face.Geometry(), face.edited_image, face.neutral_image,
                                           face.forward_flow, face.backward_flow, 1024, results[i], {});
    });
  }
  // The results and statuses may be read only after the joins.
  for (std::thread& t : workers) t.join();
  // The workers' DIS instances went back to the registrations' store, which keeps two at most.
  EXPECT_LE(KeptAutomaticRegistrationFlows(), 2);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(statuses[i].ok()) << statuses[i].message;
    // Equality is exact: neither running side by side nor reusing a kept DIS instance may change a
    // single value.
    EXPECT_EQ(cv::norm(results[i], reference, cv::NORM_INF), 0.0);
  }
}

}  // namespace
}  // namespace quorbelix
