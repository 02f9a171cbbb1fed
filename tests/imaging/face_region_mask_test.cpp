/*
 * Checks the mask that selects which parts of a 512-square face crop are edited, from its settings
 * through to its warp into an output image. A synthetic face supplies landmarks in image pixels
 * and the matching crop transform, the builder turns both into a mask and a support map, and the
 * tests read these at the crop positions of single features. Landmarks of low validity bring in
 * the paste-back mask and protection borrowed from temporal landmarks. Wrong settings or warps are
 * errors, whereas unusable landmarks succeed with all-zero masks.
 */
#include "imaging/face_region_mask.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "imaging/paste_back_mask.h"
#include "tests/support/synthetic_landmarks.h"

namespace quorbelix {
namespace {

using testing::SyntheticFaceLandmarks;

// Landmarks are in image pixels, and crop.forward takes them into the 512-square crop. Moving the
// landmarks does not update the crop, so a test either recomputes it or relies on the old one.
struct Face {
  std::vector<Point2d> landmarks;
  CropTransform crop;
};

Face FrontalFace(double roll = 0.0) {
  Face face;
  face.landmarks = SyntheticFaceLandmarks({{400.0, 300.0}, 220.0, roll});
  // EXPECT is needed here because the ASSERT macros return without a value and so do not compile
  // in a function that returns a Face.
  EXPECT_TRUE(ComputeLandmarkCropTransform(face.landmarks, face.crop, 512, 2.3, 0, -0.125).ok());
  return face;
}

// Averages the landmarks first to last, both included, after mapping them into the crop. The range
// 0 to 23, for instance, is divided by 24.
Point2d CropMean(const Face& face, int first, int last) {
  Point2d sum;
  for (int i = first; i <= last; ++i) {
    const Point2d p = TransformPoint(face.crop.forward, face.landmarks[i]);
    sum.x += p.x;
    sum.y += p.y;
  }
  return {sum.x / (last - first + 1), sum.y / (last - first + 1)};
}

// Rounds to the nearest pixel and passes y first, since Mat::at takes row before column. Release
// builds of OpenCV do not check the range there, so the point has to lie inside the mask.
float At(const cv::Mat& mask, const Point2d& p) {
  return mask.at<float>(int(std::lround(p.y)), int(std::lround(p.x)));
}

// Mode 2 obeys the choice made for each feature: 0 leaves it out, 1 edits it and 2 protects it.
// The mouth is already set to edit by default, so tests of other features switch it off first.
FaceRegionMaskSettings Custom() {
  FaceRegionMaskSettings settings;
  settings.mode = 2;
  return settings;
}

TEST(FaceRegionMaskTest, SettingsRanges) {
  EXPECT_TRUE(ValidFaceRegionMaskSettings({}));
  // Applies an edit to fresh default settings, which are valid, so a refusal can be traced to the
  // fields that the edit changed.
  const auto with = [](auto edit) {
    FaceRegionMaskSettings s;
    edit(s);
    return ValidFaceRegionMaskSettings(s);
  };
  EXPECT_FALSE(with([](auto& s) { s.mode = 3; }));
  EXPECT_FALSE(with([](auto& s) { s.expand = 50.5; }));
  EXPECT_FALSE(with([](auto& s) { s.expand = std::nan(""); }));
  EXPECT_FALSE(with([](auto& s) { s.feather = -0.1; }));
  EXPECT_FALSE(with([](auto& s) { s.feather = 25.5; }));
  EXPECT_FALSE(with([](auto& s) { s.nose = -1; }));
  EXPECT_FALSE(with([](auto& s) { s.forehead = 3; }));
  EXPECT_FALSE(with([](auto& s) { s.output = 2; }));
  EXPECT_TRUE(with([](auto& s) {
    s.expand = -50;
    s.feather = 25;
    s.output = 1;
    s.jaw = 2;
  }));

  const Face face = FrontalFace();
  FaceRegionMask out;
  FaceRegionMaskSettings bad;
  bad.mode = 5;
  const Status status = BuildFaceRegionMask(bad, face.landmarks, face.crop, out, {}, nullptr);
  EXPECT_EQ(status.code, StatusCode::kInvalidArgument);
  EXPECT_EQ(status.message, "Invalid face mask settings.");
  // Mode 0 asks for no mask at all. It succeeds with empty Mats, which differs from the allocated
  // all-zero masks that unusable landmarks produce.
  ASSERT_TRUE(BuildFaceRegionMask({}, face.landmarks, face.crop, out, {}, nullptr).ok());  // mode 0
  EXPECT_TRUE(out.mask.empty());
  EXPECT_TRUE(out.support.empty());
}

TEST(FaceRegionMaskTest, MouthEditFeathersInsideTheGrownMouth) {
  const Face face = FrontalFace();
  EXPECT_FLOAT_EQ(MeasureFaceRegionMaskValidity(face.landmarks, face.crop), 1.0f);
  FaceRegionMask out;
  ASSERT_TRUE(BuildFaceRegionMask(Custom(), face.landmarks, face.crop, out, {}, nullptr).ok());
  ASSERT_EQ(out.mask.size(), cv::Size(512, 512));
  EXPECT_TRUE(out.reliable);
  EXPECT_EQ(out.blend_weight, 1.0f);
  const Point2d mouth = CropMean(face, 48, 107);
  EXPECT_EQ(At(out.mask, mouth), 1.0f);
  EXPECT_EQ(At(out.mask, CropMean(face, 0, 23)), 0.0f);
  EXPECT_EQ(At(out.mask, CropMean(face, 185, 196)), 0.0f);
  // From the mouth centre sideways: rises from near 0 at the grown hull's edge to 1.
  const int row = int(std::lround(mouth.y));
  float previous = 0.0f;
  int first_set = -1;
  // The scan stops at the mouth centre because beyond it the feather would fall again and break
  // the rising order being checked.
  for (int x = 0; x <= int(mouth.x); ++x) {
    const float v = out.mask.at<float>(row, x);
    ASSERT_GE(v, previous - 1e-6f) << x;
    if (v > 0.0f && first_set < 0) first_set = x;
    previous = v;
    // Support is 1 wherever the mask is above 0, however faint, and 0 elsewhere. The feather thus
    // lies wholly inside the support instead of spilling over its edge.
    EXPECT_EQ(out.support.at<float>(row, x), v > 0.0f ? 1.0f : 0.0f);
  }
  // Fails both for -1, when no pixel in the row was set, and for 0, when the mask would touch the
  // border of the crop.
  ASSERT_GT(first_set, 0);
  EXPECT_LT(out.mask.at<float>(row, first_set), 0.05f);
  double minimum, maximum;
  cv::minMaxLoc(out.mask, &minimum, &maximum);
  EXPECT_EQ(minimum, 0.0);
  EXPECT_EQ(maximum, 1.0);
}

TEST(FaceRegionMaskTest, ChoicesWithoutAnEditGiveZeroAndShrinkingCanRemoveEverything) {
  const Face face = FrontalFace();
  // Protection takes area away from an edit and adds none, so two protected features without an
  // edit give an empty mask.
  FaceRegionMaskSettings protect_only = Custom();
  protect_only.mouth = 2;
  protect_only.nose = 2;
  FaceRegionMaskSettings nothing = Custom();
  nothing.mouth = 0;
  FaceRegionMaskSettings shrunk;
  shrunk.mode = 1;
  shrunk.expand = -50;
  for (const FaceRegionMaskSettings& settings : {protect_only, nothing, shrunk}) {
    FaceRegionMask out;
    ASSERT_TRUE(BuildFaceRegionMask(settings, face.landmarks, face.crop, out, {}, nullptr).ok());
    EXPECT_EQ(cv::countNonZero(out.mask), 0);
    EXPECT_EQ(cv::countNonZero(out.support), 0);
  }
  // The whole face with no feather: the face hull, support equal to mask.
  FaceRegionMaskSettings whole;
  whole.mode = 1;
  whole.feather = 0;
  FaceRegionMask out;
  ASSERT_TRUE(BuildFaceRegionMask(whole, face.landmarks, face.crop, out, {}, nullptr).ok());
  EXPECT_EQ(At(out.mask, CropMean(face, 0, 23)), 1.0f);
  EXPECT_EQ(out.mask.at<float>(2, 2), 0.0f);
  // The largest difference over all pixels is 0. Without a feather the mask is as binary as its
  // support.
  EXPECT_EQ(cv::norm(out.mask, out.support, cv::NORM_INF), 0.0);
}

TEST(FaceRegionMaskTest, EyeLeftIsAlwaysTheScreensLeftEye) {
  for (const bool mirrored : {false, true}) {
    Face face = FrontalFace();
    if (mirrored) {
      // Mirrors about x = 400, the centre of the face, so a point at 350 moves to 450. The
      // landmark indices now sit on opposite sides, and the crop has to be computed again from the
      // moved points. The choice must follow position on the screen and not the index range.
      for (Point2d& p : face.landmarks) p.x = 800.0 - p.x;  // points 0..23 now on the screen's right
      ASSERT_TRUE(ComputeLandmarkCropTransform(face.landmarks, face.crop, 512, 2.3, 0, -0.125).ok());
    }
    FaceRegionMaskSettings settings = Custom();
    settings.mouth = 0;
    settings.eye_left = 1;
    FaceRegionMask out;
    ASSERT_TRUE(BuildFaceRegionMask(settings, face.landmarks, face.crop, out, {}, nullptr).ok());
    const Point2d first = CropMean(face, 0, 23), second = CropMean(face, 24, 47);
    const Point2d& screen_left = first.x < second.x ? first : second;
    const Point2d& screen_right = first.x < second.x ? second : first;
    EXPECT_GT(At(out.mask, screen_left), 0.5f) << mirrored;
    EXPECT_EQ(At(out.mask, screen_right), 0.0f) << mirrored;
  }
}

// Pulls the eyes toward their midpoint until their distance is 0.0784 face widths, where the
// validity's eye band gives about 0.4.
Face UnreliableFace() {
  Face face = FrontalFace();
  const Point2d a = CropMean(face, 0, 23), b = CropMean(face, 24, 47);
  double left = 1e9, right = -1e9;
  for (int i = 108; i <= 144; ++i) {
    const Point2d p = TransformPoint(face.crop.forward, face.landmarks[i]);
    left = std::min(left, p.x);
    right = std::max(right, p.x);
  }
  const double ratio = std::hypot(a.x - b.x, a.y - b.y) / (right - left);
  // Scaling the points about their midpoint scales the distance between the eyes by the same
  // factor. With a ratio of 0.392, for example, the factor would be 0.2 and the new ratio 0.0784.
  const double factor = 0.0784 / ratio;
  Point2d mid{0, 0};
  // Each eye has 24 points, so the mean of all 48 is the midpoint between the two eye centres. The
  // crop is not recomputed afterwards and still fits the undistorted face.
  for (int i = 0; i < 48; ++i) {
    mid.x += face.landmarks[i].x / 48;
    mid.y += face.landmarks[i].y / 48;
  }
  for (int i = 0; i < 48; ++i) {
    face.landmarks[i].x = mid.x + (face.landmarks[i].x - mid.x) * factor;
    face.landmarks[i].y = mid.y + (face.landmarks[i].y - mid.y) * factor;
  }
  return face;
}

TEST(FaceRegionMaskTest, LowValidityLeansOnThePasteBackMaskAndBorrowsProtection) {
  const Face face = UnreliableFace();
  const float validity = MeasureFaceRegionMaskValidity(face.landmarks, face.crop);
  ASSERT_GT(validity, 0.05f);
  ASSERT_LT(validity, 0.5f);

  FaceRegionMaskSettings settings = Custom();  // mouth edit
  settings.nose = 2;
  // A negative weight makes the builder use the measured validity as the blend weight. A weight
  // above 1 is limited to 1, which yields the unblended mask that the comparison below needs.
  FaceRegionMaskTemporal use_validity;  // weight -1
  FaceRegionMaskTemporal full_weight;
  full_weight.weight = 1.7f;  // counts as 1: no paste-back blend
  FaceRegionMask blended, plain;
  ASSERT_TRUE(BuildFaceRegionMask(settings, face.landmarks, face.crop, blended, {}, &use_validity).ok());
  ASSERT_TRUE(BuildFaceRegionMask(settings, face.landmarks, face.crop, plain, {}, &full_weight).ok());
  EXPECT_FALSE(blended.reliable);
  EXPECT_EQ(blended.blend_weight, validity);
  EXPECT_EQ(plain.blend_weight, 1.0f);
  EXPECT_TRUE(blended.protect_unavailable);  // no temporal landmarks to place the nose
  EXPECT_FALSE(blended.protect_borrowed);
  const std::vector<float>& paste_back = LivePortraitPasteBackMask512();
  for (int y = 0; y < 512; y += 9) {
    for (int x = 0; x < 512; x += 9) {
      // The less valid the landmarks, the more of the paste-back mask shows through: at a validity
      // of 0.4 a pixel takes 0.4 of its own mask and 0.6 of the paste-back value. Every ninth
      // pixel is sampled in each direction.
      const float expected = plain.mask.at<float>(y, x) * validity + paste_back[y * 512 + x] * (1 - validity);
      ASSERT_NEAR(blended.mask.at<float>(y, x), expected, 1e-6) << x << "," << y;
    }
  }

  // Trusted landmarks of an earlier frame, already in crop pixels, place the protected nose.
  const Face trusted = FrontalFace();
  FaceRegionMaskTemporal borrowed;
  for (const Point2d& p : trusted.landmarks)
    borrowed.landmarks.push_back(TransformPoint(face.crop.forward, p));
  FaceRegionMask out;
  ASSERT_TRUE(BuildFaceRegionMask(settings, face.landmarks, face.crop, out, {}, &borrowed).ok());
  EXPECT_TRUE(out.protect_borrowed);
  EXPECT_FALSE(out.protect_unavailable);
  // The crop of the trusted face can be used here because the unreliable face kept a transform
  // computed from the same landmarks. The blend weight is still the validity, so the nose has to
  // be zero in the final, blended mask.
  const Point2d nose = CropMean(trusted, 185, 196);
  EXPECT_EQ(At(out.mask, nose), 0.0f);
  EXPECT_EQ(At(out.support, nose), 0.0f);
}

TEST(FaceRegionMaskTest, UnusableLandmarksGiveZeroMasksWithSuccess) {
  Face face = FrontalFace();
  FaceRegionMaskSettings whole;
  whole.mode = 1;
  // One landmark out of range rejects the whole set, even in whole-face mode. The status remains a
  // success, so a caller has to recognise this case by the zero masks or a validity of 0.
  face.landmarks[150].x = 5000.0;  // beyond 1024 in the crop
  FaceRegionMask out;
  ASSERT_TRUE(BuildFaceRegionMask(whole, face.landmarks, face.crop, out, {}, nullptr).ok());
  ASSERT_EQ(out.mask.size(), cv::Size(512, 512));
  EXPECT_EQ(cv::countNonZero(out.mask), 0);
  EXPECT_EQ(MeasureFaceRegionMaskValidity(face.landmarks, face.crop), 0.0f);
  face.landmarks.pop_back();
  ASSERT_TRUE(BuildFaceRegionMask(whole, face.landmarks, face.crop, out, {}, nullptr).ok());
  EXPECT_EQ(cv::countNonZero(out.mask), 0);
}

TEST(FaceRegionMaskTest, WarpChecksAndSupportGate) {
  FaceRegionMask mask;
  mask.mask = cv::Mat(512, 512, CV_32FC1, cv::Scalar(0.8));
  mask.support = cv::Mat(512, 512, CV_32FC1, cv::Scalar(1.0));
  // A support value just below 1 is enough to zero the output at that pixel, although the mask
  // itself holds 0.8 there. The identity matrix keeps the pixel in place, so it can be read at the
  // same position.
  mask.support.at<float>(100, 100) = 0.999f;
  cv::Mat out;
  ASSERT_TRUE(WarpFaceRegionMask(mask, {1, 0, 0, 0, 1, 0, 0, 0, 1}, {300, 200}, out).ok());
  ASSERT_EQ(out.size(), cv::Size(300, 200));
  EXPECT_EQ(out.at<float>(100, 100), 0.0f);
  EXPECT_FLOAT_EQ(out.at<float>(50, 50), 0.8f);
  EXPECT_EQ(out.at<float>(50, 299), 0.8f);

  // Two diagonal entries of this size give a determinant of 1e-13, which is refused as too close
  // to singular even though it is not zero.
  const double tiny = std::sqrt(1e-13);
  for (const auto& [matrix, size] :
       {std::pair{Matrix3{tiny, 0, 0, 0, tiny, 0, 0, 0, 1}, cv::Size(10, 10)},
        std::pair{Matrix3{1, 0, 0, 0, 1, 0, 0, 0, 1}, cv::Size(16385, 10)},
        std::pair{Matrix3{1, 0, std::nan(""), 0, 1, 0, 0, 0, 1}, cv::Size(10, 10)}}) {
    // Filled before each call, so the empty check proves that a refused warp clears the old
    // output.
    out = cv::Mat(2, 2, CV_32FC1);
    const Status status = WarpFaceRegionMask(mask, matrix, size, out);
    EXPECT_EQ(status.code, StatusCode::kInvalidArgument);
    EXPECT_EQ(status.message, "Invalid face mask warp.");
    EXPECT_TRUE(out.empty());
  }
  // Mask values have to stay within 0 to 1, and a single pixel of 1.1 makes the whole warp fail.
  mask.mask.at<float>(3, 3) = 1.1f;
  EXPECT_EQ(WarpFaceRegionMask(mask, {1, 0, 0, 0, 1, 0, 0, 0, 1}, {10, 10}, out).message,
            "Invalid face mask warp.");
}

}  // namespace
}  // namespace quorbelix
