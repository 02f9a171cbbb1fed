// The detector on the real network and a real photograph: where the face is found, how a frame
// holding two faces is ranked and selected, region detection, and the detector's failures.

#include "tracking/yunet_face_detector.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>
#include <vector>

#include "tests/support/test_support.h"
#include "tests/tracking/tracking_test_helpers.h"
#include "tracking/face_region_detection.h"
#include "tracking/face_selection.h"

namespace quorbelix {
namespace {

using testing::BuildPath;

// The two policies differ in their first number alone, 0.3 against 0.6. The detector is loaded
// with the first, so its failure message quotes 0.300000, while the selection calls below apply
// the second to the faces it returned.
constexpr FaceSelectionPolicy kRuntimePolicy{0.3, 5000, 0.3};
constexpr FaceSelectionPolicy kRenderPolicy{0.6, 5000, 0.3};

cv::Mat Photo() { return testing::AstronautRgb(); }
FloatRgbFrame View(const cv::Mat& image) { return testing::FrameView(image); }

// A 1280 x 720 grey frame holding the photograph at full size on the left and at half size on
// the right.
cv::Mat TwoFaceFrame() {
  // Rows come before columns in this constructor. The pictures cover x 40..551 and 900..1155, on
  // either side of the middle column 640, which the region test relies on. copyTo writes into the
  // frame only while size and type match the rectangle; otherwise it would allocate a new image
  // and leave the frame grey.
  cv::Mat frame(720, 1280, CV_32FC3, cv::Scalar::all(0.5));
  const cv::Mat photo = Photo();
  photo.copyTo(frame(cv::Rect(40, 100, 512, 512)));
  cv::Mat half;
  cv::resize(photo, half, cv::Size(256, 256), 0, 0, cv::INTER_AREA);
  half.copyTo(frame(cv::Rect(900, 200, 256, 256)));
  return frame;
}

// The tests of this fixture share one detector, loaded once before the first of them, so no test
// may reload it or move from it.
class YuNetFaceDetectorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    detector_ = new YuNetFaceDetector();
    const Status status =
        detector_->Load(BuildPath("runtime/models/v1") / "face_detection_yunet_2026may.onnx", kRuntimePolicy);
    ASSERT_TRUE(status.ok()) << status.message;
  }
  static void TearDownTestSuite() {
    delete detector_;
    detector_ = nullptr;
  }
  static YuNetFaceDetector* detector_;
};
YuNetFaceDetector* YuNetFaceDetectorTest::detector_ = nullptr;

// dx, dy and scale say where the photograph was placed in the frame and how far it was resized;
// undoing them brings the box back to photograph pixels. For the half-size copy at (900, 200), the
// range x 170..280 lies at 985..1040 in the frame.
void ExpectAstronautFace(const FaceDetection& face, double dx, double dy, double scale) {
  const double x = (face.x - dx) / scale;
  const double y = (face.y - dy) / scale;
  EXPECT_GE(x, 170.0);
  EXPECT_LE(x + face.width / scale, 280.0);
  EXPECT_GE(y, 50.0);
  EXPECT_LE(y + face.height / scale, 185.0);
  const auto& p = face.landmarks;
  // Eyes side by side above the nose, the mouth corners below it, everything inside the box.
  EXPECT_LT(p[0].x + 10 * scale, p[1].x);
  // The margins are given in photograph pixels, so they are resized with the picture: 12 becomes 6
  // at half size.
  EXPECT_NEAR(p[0].y, p[1].y, 12 * scale);
  EXPECT_GT(p[2].y, std::max(p[0].y, p[1].y) + 8 * scale);
  EXPECT_GT(p[2].x, p[0].x);
  EXPECT_LT(p[2].x, p[1].x);
  EXPECT_GT(std::min(p[3].y, p[4].y), p[2].y + 5 * scale);
  EXPECT_LT(p[3].x + 10 * scale, p[4].x);
  for (const Point2d& point : p) {
    EXPECT_GT(point.x, face.x);
    EXPECT_LT(point.x, face.x + face.width);
    EXPECT_GT(point.y, face.y);
    EXPECT_LT(point.y, face.y + face.height);
  }
}

TEST_F(YuNetFaceDetectorTest, FindsTheOneFaceOfThePhotograph) {
  const cv::Mat photo = Photo();
  std::vector<FaceDetection> faces;
  YuNetDetectionTimings timings;
  const Status status = detector_->Detect(View(photo), faces, &timings);
  ASSERT_TRUE(status.ok()) << status.message;
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_GT(faces[0].score, 0.8);
  ExpectAstronautFace(faces[0], 0, 0, 1);
  // 512 x 512 is enlarged by 1.25 into the input without padding.
  EXPECT_DOUBLE_EQ(faces[0].letterbox_scale, 1.25);
  EXPECT_EQ(faces[0].letterbox_pad_x, 0.0);
  EXPECT_EQ(faces[0].input_width, 640);
  // A stage that ran may measure as 0, so the bound includes it; -1 marks a stage that did not
  // run.
  EXPECT_GE(timings.preprocess_ms, 0.0);
  EXPECT_GT(timings.inference_ms, 0.0);
  EXPECT_GE(timings.decode_ms, 0.0);
}

TEST_F(YuNetFaceDetectorTest, RanksAndSelectsTheFacesOfAFrameByOrdinal) {
  const cv::Mat frame = TwoFaceFrame();
  std::vector<FaceDetection> faces;
  // Empty crop values keep the whole frame. The letterbox halves it, so the smaller face is at
  // most 110 x 0.5 x 0.5 = 27.5 pixels wide in the input.
  const Status status = DetectFacesInRegion(*detector_, View(frame), {}, faces);
  ASSERT_TRUE(status.ok()) << status.message;
  ASSERT_EQ(faces.size(), 2u);

  std::size_t count = 0;
  const FaceDetection* first = SelectFaceByOrdinal(faces, frame.cols, frame.rows, 0, kRenderPolicy, &count);
  const FaceDetection* second = SelectFaceByOrdinal(faces, frame.cols, frame.rows, 1, kRenderPolicy, &count);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(count, 2u);
  // The larger face ranks first although the smaller one lies nearer the frame centre.
  ExpectAstronautFace(*first, 40, 100, 1);
  ExpectAstronautFace(*second, 900, 200, 0.5);
  // Compared by address: selecting without an ordinal must yield the very element that ordinal 0
  // yields, not merely an equal one.
  EXPECT_EQ(SelectFace(faces, frame.cols, frame.rows, kRenderPolicy), first);

  // An ordinal past the end gives null but still fills in count, which the message needs. The
  // message numbers faces from 1, so ordinal 2 reads as Face 3.
  EXPECT_EQ(SelectFaceByOrdinal(faces, frame.cols, frame.rows, 2, kRenderPolicy, &count), nullptr);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(
      FaceOrdinalUnavailableMessage(2, count),
      "Face 3 was requested, but only 2 eligible faces were detected inside the Face Detectable Region. "
      "Select an available face or widen the detection crop.");
}

TEST_F(YuNetFaceDetectorTest, RegionDetectionSeesOnlyTheRegionAndAnswersInFramePixels) {
  const cv::Mat frame = TwoFaceFrame();
  std::vector<FaceDetection> faces;
  // Only the right half: the small face, reported where it lies in the whole frame.
  ASSERT_TRUE(DetectFacesInRegion(*detector_, View(frame), {0.5, 0, 0, 0}, faces).ok());
  ASSERT_EQ(faces.size(), 1u);
  ExpectAstronautFace(faces[0], 900, 200, 0.5);
  // The letterbox describes the 640 x 720 region that was detected in.
  EXPECT_DOUBLE_EQ(faces[0].letterbox_scale, 640.0 / 720.0);
  // 640 x 8/9 = 568.9 columns round to 569, and integer division of the 71 spare columns puts 35
  // on the left.
  EXPECT_EQ(faces[0].letterbox_pad_x, (640 - 569) / 2);

  std::size_t count = 0;
  EXPECT_EQ(SelectFaceByOrdinal(faces, frame.cols, frame.rows, 1, kRenderPolicy, &count), nullptr);
  EXPECT_EQ(FaceOrdinalUnavailableMessage(1, count),
            "Face 2 was requested, but only 1 eligible face was detected inside the Face Detectable Region. "
            "Select an available face or widen the detection crop.");

  // A region holding no face answers the detector's own code 5.
  const Status empty = DetectFacesInRegion(*detector_, View(frame), {0, 0, 0, 0.9}, faces);
  // Cropping 0.9 of the height leaves 72 rows at the frame's edge. The pictures lie in rows
  // 100..611, so nothing but grey remains.
  EXPECT_EQ(empty.code, StatusCode::kNoFace);
  EXPECT_EQ(empty.message, "YuNet detected no face at or above score 0.300000");
  // The vector still held the small face from the call above; a detection that fails must empty
  // it.
  EXPECT_TRUE(faces.empty());

  // 0.6 + 0.4 sits exactly on the limit, where no column is left between the crops. The answer is
  // the no-face code, not the invalid-argument one.
  const Status bad = DetectFacesInRegion(*detector_, View(frame), {0.6, 0.4, 0, 0}, faces);
  EXPECT_EQ(bad.code, StatusCode::kNoFace);
  EXPECT_EQ(
      bad.message,
      "Face Detectable Region is empty: Left and Right crops must total less than 1. Lower one of the crop "
      "values.");
  EXPECT_EQ(DetectFacesInRegion(*detector_, FloatRgbFrame{}, {}, faces).message,
            "Invalid RGB frame for Face Detectable Region");
}

TEST_F(YuNetFaceDetectorTest, FindsTheFaceOfAFullHdFrame) {
  // The photograph enlarged into a 1920 x 1080 frame, so detection takes the area path.
  cv::Mat frame(1080, 1920, CV_32FC3, cv::Scalar::all(0.2));
  cv::Mat large;
  // Cubic enlargement can overshoot 0..1 at sharp edges; the letterbox clamps such values.
  cv::resize(Photo(), large, cv::Size(1024, 1024), 0, 0, cv::INTER_CUBIC);
  large.copyTo(frame(cv::Rect(600, 30, 1024, 1024)));
  std::vector<FaceDetection> faces;
  ASSERT_TRUE(detector_->Detect(View(frame), faces).ok());
  ASSERT_EQ(faces.size(), 1u);
  ExpectAstronautFace(faces[0], 600, 30, 2);
  // The width sets the scale, 640 / 1920, so 360 rows are filled and the other 280 split into 140
  // above and 140 below.
  EXPECT_DOUBLE_EQ(faces[0].letterbox_pad_y, 140.0);
}

TEST_F(YuNetFaceDetectorTest, ReportsFramesWithoutFacesAndInvalidFrames) {
  const cv::Mat grey(360, 480, CV_32FC3, cv::Scalar::all(0.5));
  // Three leftover entries go in, so that the empty vector afterwards shows they were cleared.
  std::vector<FaceDetection> faces(3);
  YuNetDetectionTimings timings;
  const Status none = detector_->Detect(View(grey), faces, &timings);
  EXPECT_EQ(none.code, StatusCode::kNoFace);
  EXPECT_EQ(none.message, "YuNet detected no face at or above score 0.300000");
  EXPECT_TRUE(faces.empty());
  // Decoding has to run before it is known that no face passed, so its time is set even on this
  // failure.
  EXPECT_GE(timings.decode_ms, 0.0);

  FloatRgbFrame narrow = View(grey);
  // 1439 floats, one fewer than a row of 480 RGB pixels needs.
  narrow.row_stride = 3 * narrow.width - 1;
  const Status invalid = detector_->Detect(narrow, faces, &timings);
  EXPECT_EQ(invalid.code, StatusCode::kInvalidArgument);
  EXPECT_EQ(invalid.message, "Invalid RGB frame");
  // timings still holds the previous call's values here, so -1 shows that a refused frame resets
  // them.
  EXPECT_EQ(timings.preprocess_ms, -1.0);
  EXPECT_EQ(timings.inference_ms, -1.0);
}

// No network is loaded here, so the test stands outside the fixture and leaves the shared detector
// alone.
TEST(YuNetFaceDetectorStateTest, AnswersUnloadedAndMovedFromDetectors) {
  const cv::Mat grey(64, 64, CV_32FC3, cv::Scalar::all(0.5));
  std::vector<FaceDetection> faces;
  YuNetFaceDetector detector;
  const Status unloaded = detector.Detect(View(grey), faces);
  EXPECT_EQ(unloaded.code, StatusCode::kFailedPrecondition);
  EXPECT_EQ(unloaded.message, "YuNet is not loaded");
  YuNetFaceDetector other(std::move(detector));
  // The use after the move is deliberate: a moved-from detector answers with its own message,
  // distinct from that of one never loaded.
  EXPECT_EQ(detector.Detect(View(grey), faces).message, "YuNet detector has been moved from");
}

}  // namespace
}  // namespace quorbelix
