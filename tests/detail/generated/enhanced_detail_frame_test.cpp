/*
 * Exercises, with GoogleTest, the path from facial landmarks to a per-pixel class map, from that
 * map plus decode, coverage and detail planes to an EnhancedDetailFrame, and from a current frame
 * plus loaded neighbours to a correction buffer. The inputs are synthetic: ellipses stand in for
 * eyes and lips, and sine patterns for image content. Stabilization tests share a fixture whose
 * loader hands out the fixture's reference frame, so a test changes its scenario by replacing the
 * current or reference frame before the call. Bad input must come back as an error status with
 * cleared outputs.
 */
#include "detail/generated/enhanced_detail_frame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "detail/generated/enhanced_detail_stabilization.h"

namespace quorbelix {
namespace {

// An ellipse contour of `count` points: point 0 the left corner, count / 2 the right corner,
// points k and count - k mirrored across the axis.
void Ellipse(std::vector<cv::Point2d>& points, int first, int count, cv::Point2d centre, double a, double b) {
  for (int k = 0; k < count; ++k) {
    const double t = 2.0 * std::numbers::pi * k / count;
    // Subtracting the sine puts the first half of the points on the upper arc, since y grows
    // downwards: with count 24, k = 6 is the top and k = 18 the bottom.
    points[first + k] = {centre.x - a * std::cos(t), centre.y - b * std::sin(t)};
  }
}

// Builds the 203 landmarks the class builder expects; points without an ellipse stay at (256,
// 256). Index ranges are 0-23 and 24-47 for the eyes, 48-83 for the outer lip and 84-107 for the
// inner lip. The fields are semi-axes, so an eye's aperture is twice eye_b, 20 pixels by default.
struct Face {
  double eye_b = 10.0;
  double inner_b = 8.0;
  double mouth_a = 60.0;
  std::vector<cv::Point2d> Landmarks() const {
    std::vector<cv::Point2d> points(203, cv::Point2d(256, 256));
    Ellipse(points, 0, 24, {180, 200}, 30, eye_b);
    Ellipse(points, 24, 24, {330, 200}, 30, eye_b);
    Ellipse(points, 48, 36, {256, 350}, mouth_a, 25);
    Ellipse(points, 84, 24, {256, 350}, 40, inner_b);
    return points;
  }
};

TEST(EnhancedDetailClassesTest, ClassCases) {
  cv::Mat classes;
  ASSERT_TRUE(BuildEnhancedDetailFeatureClasses(Face{}.Landmarks(), classes, {}).ok());
  // Mat::at takes row then column, so this is x 180, y 200, the centre of the first eye.
  EXPECT_EQ(classes.at<std::uint8_t>(200, 180), 3);
  EXPECT_EQ(classes.at<std::uint8_t>(200, 330), 4);
  EXPECT_EQ(classes.at<std::uint8_t>(350, 256), 2);
  // 20 pixels above the mouth centre lies between the inner lip (8) and the outer lip (25), so
  // this is lip, while the centre itself is mouth opening.
  EXPECT_EQ(classes.at<std::uint8_t>(330, 256), 1);
  EXPECT_EQ(classes.at<std::uint8_t>(100, 100), 0);

  Face closed;
  closed.inner_b = 0.0;  // inner lip points on a line
  closed.eye_b = 0.5;    // aperture exactly 1 pixel
  ASSERT_TRUE(BuildEnhancedDetailFeatureClasses(closed.Landmarks(), classes, {}).ok());
  double high = 0;
  // The maximum over the whole map proves that neither the eye classes nor the mouth opening class
  // was painted anywhere.
  cv::minMaxLoc(classes, nullptr, &high);
  EXPECT_EQ(high, 1.0) << "closed mouth and 1-pixel eyes: class 1 only";

  // Takes the points by value but shares the classes Mat with the earlier successful calls, so the
  // emptiness check proves that a failed call clears its output.
  const auto invalid = [&](std::vector<cv::Point2d> points) {
    const Status status = BuildEnhancedDetailFeatureClasses(points, classes, {});
    EXPECT_EQ(status.message, "Invalid enhanced temporal frame");
    EXPECT_TRUE(classes.empty());
  };
  std::vector<cv::Point2d> edge = Face{}.Landmarks();
  // The last pixel centre is at 511, so 511.5 lies half a pixel beyond it.
  edge[10].x = 511.5;
  invalid(edge);
  Face wide;
  wide.mouth_a = 115.5;  // corners 231 apart
  invalid(wide.Landmarks());
  std::vector<cv::Point2d> outside = Face{}.Landmarks();
  // The outer corner is at 256 - 60 = 196, so inner lip point 84 moves to 192.5.
  outside[84] = {256 - 60 - 3.5, 350};  // 3.5 pixels left of the outer corner
  invalid(outside);
  // One landmark short of 203, though each point lies well inside the image.
  invalid(std::vector<cv::Point2d>(202, cv::Point2d(256, 256)));
}

// A slow wave between 0.35 and 0.65 plus a fine texture scaled by amplitude; phase shifts only the
// fine part. With amplitude 0 the result is the bare base, so subtracting it from another call
// isolates the texture.
cv::Mat Textured(float amplitude, int phase = 0) {
  cv::Mat image(512, 512, CV_32FC3);
  for (int y = 0; y < 512; ++y) {
    for (int x = 0; x < 512; ++x) {
      const float v = 0.5f + 0.15f * std::sin(0.05f * x) * std::cos(0.04f * y) +
                      amplitude * std::sin(1.3f * (x + phase)) * std::sin(1.1f * y);
      image.at<cv::Vec3f>(y, x) = cv::Vec3f(v, 0.9f * v, 0.8f * v);
    }
  }
  return image;
}

TEST(EnhancedDetailFrameTest, NativePassAndValidity) {
  const cv::Mat decode = Textured(0.0f);
  cv::Mat coverage(512, 512, CV_32F, cv::Scalar(1.0f));
  // Native pixel (20, 20) reads decode pixel (10, 10), which falls inside this low-coverage
  // corner.
  coverage(cv::Rect(0, 0, 100, 100)).setTo(0.049f);
  // Interleaved, three floats per native pixel; the side of 1024 makes each native step half a
  // decode pixel.
  std::vector<float> detail(1024u * 1024u * 3u, 0.02f);
  cv::Mat classes;
  ASSERT_TRUE(BuildEnhancedDetailFeatureClasses(Face{}.Landmarks(), classes, {}).ok());
  EnhancedDetailFrame frame;
  ASSERT_TRUE(BuildEnhancedDetailFrame(decode, decode, coverage, detail, 1024, {}, frame, {}, classes).ok());
  EXPECT_TRUE(frame.Valid());
  EXPECT_TRUE(frame.HasGeometry());
  // (1023, 1023) reads decode (511.5, 511.5): outside, 0 in both planes; (1022, 1022) reads (511, 511).
  EXPECT_EQ(frame.weight.at<float>(1023, 1023), 0.0f);
  EXPECT_EQ(frame.enhanced.at<cv::Vec3f>(1023, 1023), cv::Vec3f(0, 0, 0));
  EXPECT_EQ(frame.weight.at<float>(1022, 1022), 1.0f);
  EXPECT_NEAR(frame.enhanced.at<cv::Vec3f>(1022, 1022)[0], decode.at<cv::Vec3f>(511, 511)[0] + 0.02f, 1e-6);
  // Coverage 0.049: the plain decode, weight 0, although the detail is non-zero.
  EXPECT_EQ(frame.weight.at<float>(20, 20), 0.0f);
  EXPECT_NEAR(frame.enhanced.at<cv::Vec3f>(20, 20)[0], decode.at<cv::Vec3f>(10, 10)[0], 1e-6);
  EXPECT_EQ(frame.aligned_classes.at<std::uint8_t>(200, 180), 3);

  EnhancedDetailFrame broken = frame;
  // Copying a frame copies cv::Mat headers that share pixels. Without the clone, the write below
  // would also damage the frame that later checks start from.
  broken.aligned_classes = frame.aligned_classes.clone();
  broken.aligned_classes.at<std::uint8_t>(5, 5) = 5;
  EXPECT_FALSE(broken.Valid());
  // Starting again from the good frame undoes the previous damage, so each check fails for one
  // reason only.
  broken = frame;
  broken.weight = frame.weight.clone();
  broken.weight.at<float>(5, 5) = 1.5f;
  EXPECT_FALSE(broken.Valid());
  broken = frame;
  broken.offset.x = NAN;
  EXPECT_FALSE(broken.Valid());

  cv::Mat five = classes.clone();
  // The class maps built here use 0 to 4, so a single 5 must refuse the whole call and clear the
  // frame filled earlier.
  five.at<std::uint8_t>(0, 0) = 5;
  EXPECT_EQ(BuildEnhancedDetailFrame(decode, decode, coverage, detail, 1024, {}, frame, {}, five).message,
            "Invalid enhanced temporal frame");
  EXPECT_TRUE(frame.enhanced.empty());
  // The detail is empty here as well, yet the answer must be the cancellation code.
  EXPECT_EQ(BuildEnhancedDetailFrame(
                decode, decode, coverage, {}, 1024, {}, frame, [] { return true; }, classes)
                .code,
            StatusCode::kCancelled);
}

// Frames of one face whose generated detail shimmers: the same fine texture at another amplitude.
class EnhancedDetailStabilizationTest : public ::testing::Test {
 protected:
  EnhancedDetailFrame Frame(float detail_amplitude) {
    const cv::Mat decode = Textured(0.0f);
    const cv::Mat coverage(512, 512, CV_32F, cv::Scalar(1.0f));
    cv::Mat texture = Textured(detail_amplitude) - decode;
    // The subtraction result is freshly allocated and therefore continuous, so one pointer range
    // covers all rows.
    std::vector<float> detail(texture.ptr<float>(), texture.ptr<float>() + 512 * 512 * 3);
    cv::Mat classes;
    // EXPECT is used because ASSERT macros return without a value and cannot be used in a function
    // that returns a frame.
    EXPECT_TRUE(BuildEnhancedDetailFeatureClasses(Face{}.Landmarks(), classes, {}).ok());
    EnhancedDetailFrame frame;
    EXPECT_TRUE(BuildEnhancedDetailFrame(decode, decode, coverage, detail, 512, {}, frame, {}, classes).ok());
    return frame;
  }
  EnhancedDetailFrame current_ = Frame(0.06f);
  EnhancedDetailFrame reference_ = Frame(0.03f);
  std::vector<int> asked_;
  // Reads reference_ at call time, so a test may replace it after construction. Each request's
  // offset is recorded, which lets a test check the order of loading.
  EnhancedDetailFrameLoader loader_ = [this](int offset, EnhancedDetailFrame& frame) {
    asked_.push_back(offset);
    frame = reference_;
    return Status::Ok();
  };
};

// Current and reference differ only in texture amplitude, 0.06 against 0.03, so the ideal
// correction is the gap between them, at most 0.03 in channel 0. The summed remainder after
// correction must fall below 60 percent of the original gap.
TEST_F(EnhancedDetailStabilizationTest, ShimmerIsPulledTowardTheReferenceWithinBounds) {
  std::vector<float> correction;
  EnhancedDetailDiagnostics diagnostics;
  const EnhancedDetailReference one[] = {{1, 1.0f}};
  ASSERT_TRUE(StabilizeEnhancedDetailReferences(current_, 2, one, loader_, correction, diagnostics, {}).ok());
  ASSERT_EQ(correction.size(), 512u * 512u * 3u);
  EXPECT_EQ(diagnostics.accepted, 1);
  EXPECT_GT(diagnostics.changed_pixels, 1000u);
  double before = 0, after = 0;
  float largest = 0;
  for (int y = 190; y < 210; ++y) {  // inside the first eye
    for (int x = 165; x < 195; ++x) {
      const std::size_t i = (static_cast<std::size_t>(y) * 512 + x) * 3;
      const float gap = reference_.enhanced.at<cv::Vec3f>(y, x)[0] - current_.enhanced.at<cv::Vec3f>(y, x)[0];
      before += std::abs(gap);
      // The correction is added to the current frame, so what remains is the gap minus the
      // correction.
      after += std::abs(gap - correction[i]);
    }
  }
  for (const float v : correction) largest = std::max(largest, std::abs(v));
  EXPECT_LT(after, 0.6 * before);
  EXPECT_LE(largest, 0.12f);
  // Outside the feature region nothing changes.
  EXPECT_EQ(correction[(static_cast<std::size_t>(20) * 512 + 20) * 3], 0.0f);
}

TEST_F(EnhancedDetailStabilizationTest, LipsPullWithoutTextureTestAndCorrectionsAreCut) {
  // Ten times the reference's amplitude: the eyes' texture test refuses (below a quarter of the
  // current amplitude), the lips (class 1) are pulled regardless, and the pull is cut at 0.12.
  current_ = Frame(0.3f);
  std::vector<float> correction;
  EnhancedDetailDiagnostics diagnostics;
  const EnhancedDetailReference one[] = {{1, 1.0f}};
  ASSERT_TRUE(StabilizeEnhancedDetailReferences(current_, 2, one, loader_, correction, diagnostics, {}).ok());
  ASSERT_FALSE(correction.empty());
  const auto at = [&](int x, int y, int k) {
    return correction[(static_cast<std::size_t>(y) * 512 + x) * 3 + k];
  };
  float lips = 0, eye = 0;
  // Row 330 crosses the upper lip over this whole span. The gap there peaks near 0.3 - 0.03 =
  // 0.27, well over the limit, so the largest correction must equal 0.12 exactly.
  for (int x = 236; x < 276; ++x) lips = std::max(lips, std::abs(at(x, 330, 0)));
  for (int x = 165; x < 195; ++x) eye = std::max(eye, std::abs(at(x, 200, 0)));
  EXPECT_EQ(lips, 0.12f);
  EXPECT_EQ(eye, 0.0f);
}

TEST_F(EnhancedDetailStabilizationTest, ReferenceListTable) {
  // Each refused row breaks one rule: weights summing to 1.1, an offset too far away, a repeated
  // offset, a zero weight, and a weight that is not a number. The accepted row sums to exactly 1.
  const struct {
    std::vector<EnhancedDetailReference> references;
    bool valid;
  } cases[] = {
      {{{2, 0.5f}, {-2, 0.5f}}, true},
      {{{-1, 0.6f}, {1, 0.5f}}, false},
      {{{5, 0.5f}}, false},
      {{{1, 0.5f}, {1, 0.5f}}, false},
      {{{1, 0.0f}}, false},
      {{{1, NAN}}, false},
  };
  for (const auto& c : cases) {
    asked_.clear();
    std::vector<float> correction;
    EnhancedDetailDiagnostics diagnostics;
    const Status status =
        StabilizeEnhancedDetailReferences(current_, 1, c.references, loader_, correction, diagnostics, {});
    EXPECT_EQ(status.ok(), c.valid) << status.message;
    if (!c.valid) {
      EXPECT_EQ(status.message, "Invalid enhanced temporal frame");
    }
  }
  asked_.clear();
  std::vector<float> correction;
  EnhancedDetailDiagnostics diagnostics;
  // Listed as 2 then -2, but the loader must be asked in ascending offset order.
  const EnhancedDetailReference ordered[] = {{2, 0.5f}, {-2, 0.5f}};
  ASSERT_TRUE(
      StabilizeEnhancedDetailReferences(current_, 1, ordered, loader_, correction, diagnostics, {}).ok());
  EXPECT_EQ(asked_, (std::vector<int>{-2, 2}));
  // A second argument of 0 succeeds without counting any reference. Both outputs are reused from
  // the call above, so this also shows that they are reset; 3 is refused below.
  EXPECT_TRUE(StabilizeEnhancedDetail(current_, 0, loader_, correction, diagnostics, {}).ok());
  EXPECT_TRUE(correction.empty());
  EXPECT_EQ(diagnostics.accepted + diagnostics.rejected, 0);
  EXPECT_EQ(StabilizeEnhancedDetail(current_, 3, loader_, correction, diagnostics, {}).message,
            "Invalid enhanced temporal frame");
}

// At a native side other than 512 the current frame's source is its native photograph while a
// reference loaded from a neighbour carries its 512 detail crop: the content test compares the two
// at 512, so a reference of the same face contributes and one of another scene is still refused.
TEST_F(EnhancedDetailStabilizationTest, ANativeSourceIsComparedWithAReferencesDetailCropAt512) {
  constexpr int kNative = 768;
  const auto frame = [this](float amplitude, const cv::Mat& source) {
    const cv::Mat decode = Textured(0.0f);
    std::vector<float> detail(static_cast<std::size_t>(kNative) * kNative * 3);
    for (int y = 0; y < kNative; ++y) {
      for (int x = 0; x < kNative; ++x) {
        // Coordinates are scaled back to the 512 grid, so native x = 3 samples the pattern at 2.
        // The texture then matches the fine part of Textured at any native side.
        const float v =
            amplitude * std::sin(1.3f * x * 512.0f / kNative) * std::sin(1.1f * y * 512.0f / kNative);
        float* d = &detail[(static_cast<std::size_t>(y) * kNative + x) * 3];
        d[0] = v;
        d[1] = 0.9f * v;
        d[2] = 0.8f * v;
      }
    }
    cv::Mat classes;
    EXPECT_TRUE(BuildEnhancedDetailFeatureClasses(Face{}.Landmarks(), classes, {}).ok());
    EnhancedDetailFrame built;
    EXPECT_TRUE(BuildEnhancedDetailFrame(source, decode, cv::Mat(512, 512, CV_32F, cv::Scalar(1.0f)), detail,
                                         kNative, {}, built, {}, classes)
                    .ok());
    return built;
  };
  cv::Mat photograph;
  cv::resize(Textured(0.0f), photograph, cv::Size(kNative, kNative), 0.0, 0.0, cv::INTER_CUBIC);
  current_ = frame(0.06f, photograph);
  const struct {
    const char* name;
    cv::Mat reference_source;
    int accepted, rejected;
  } cases[] = {
      {"same face", Textured(0.0f), 1, 0},
      {"another scene", cv::Mat(512, 512, CV_32FC3, cv::Scalar::all(0.02)), 0, 1},
  };
  // Only the reference's source changes between rows. A refusal on content is counted as rejected
  // but is not retryable, unlike the loading failures tested below, and with nothing accepted the
  // correction stays empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reference_ = frame(0.03f, c.reference_source);
    std::vector<float> correction;
    EnhancedDetailDiagnostics diagnostics;
    const EnhancedDetailReference one[] = {{2, 1.0f}};
    ASSERT_TRUE(
        StabilizeEnhancedDetailReferences(current_, 2, one, loader_, correction, diagnostics, {}).ok());
    EXPECT_EQ(diagnostics.accepted, c.accepted);
    EXPECT_EQ(diagnostics.rejected, c.rejected);
    EXPECT_FALSE(diagnostics.retryable_failure);
    EXPECT_EQ(correction.empty(), c.accepted == 0);
  }
}

TEST_F(EnhancedDetailStabilizationTest, LoaderFailureTable) {
  // The other reference always loads, so one acceptance remains unless the run is cancelled. An
  // error or a plane of the wrong size counts as rejected and retryable; success with an untouched
  // frame counts as neither accepted nor rejected.
  const struct {
    const char* name;
    std::function<Status(EnhancedDetailFrame&)> second;  // the reference at offset 1
    int accepted, rejected;
    bool retryable;
    StatusCode code;
  } cases[] = {
      {"unavailable", [](EnhancedDetailFrame&) { return Status::Error(StatusCode::kUnavailable, "x"); }, 1, 1,
       true, StatusCode::kOk},
      {"empty plane", [](EnhancedDetailFrame&) { return Status::Ok(); }, 1, 0, false, StatusCode::kOk},
      {"other size",
       [](EnhancedDetailFrame& f) {
         // The loader reports success here, so the 64-pixel side has to be noticed by the
         // stabilizer itself.
         f.source = cv::Mat(64, 64, CV_32FC3, cv::Scalar::all(0.5));
         f.enhanced = cv::Mat(64, 64, CV_32FC3, cv::Scalar::all(0.5));
         f.weight = cv::Mat(64, 64, CV_32F, cv::Scalar(1.0));
         return Status::Ok();
       },
       1, 1, true, StatusCode::kOk},
      {"cancelled", [](EnhancedDetailFrame&) { return Status::Error(StatusCode::kCancelled, "stop"); }, 0, 0,
       false, StatusCode::kCancelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const EnhancedDetailFrameLoader loader = [&](int offset, EnhancedDetailFrame& frame) {
      if (offset == 1) return c.second(frame);
      frame = reference_;
      return Status::Ok();
    };
    std::vector<float> correction;
    EnhancedDetailDiagnostics diagnostics;
    const Status status = StabilizeEnhancedDetail(current_, 2, loader, correction, diagnostics, {});
    EXPECT_EQ(status.code, c.code) << status.message;
    if (!status.ok()) {
      // The loader's own text, "stop", is replaced by the stabilizer's message, and the correction
      // is dropped even though another reference was available.
      EXPECT_EQ(status.message, "Enhanced detail canceled");
      EXPECT_TRUE(correction.empty());
      continue;
    }
    EXPECT_EQ(diagnostics.accepted, c.accepted);
    EXPECT_EQ(diagnostics.rejected, c.rejected);
    EXPECT_EQ(diagnostics.retryable_failure, c.retryable);
    EXPECT_FALSE(correction.empty());
  }
}

}  // namespace
}  // namespace quorbelix
