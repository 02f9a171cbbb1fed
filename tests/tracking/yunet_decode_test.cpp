// Decoding the detector's outputs: the output checks, anchor geometry through the letterbox,
// the score threshold, the stable order, the top-K cut and suppression at its threshold.

#include "tracking/yunet_decode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/tracking/tracking_test_helpers.h"

namespace quorbelix {
namespace {

// Twelve zeroed outputs of the right sizes, with helpers to light up one anchor.
struct SyntheticOutputs {
  std::vector<std::vector<float>> values;

  SyntheticOutputs() {
    for (std::size_t k = 0; k < 12; ++k) values.emplace_back(YuNetOutputElementCount(k), 0.0f);
  }
  // A face at anchor (row, column) of stride index k: the box centred dx, dy into the cell with
  // side `cells` strides, the landmarks at fixed offsets.
  void Set(std::size_t k, int row, int column, float cls, float obj, float dx = 0.5f, float dy = 0.5f,
           float cells = 4.0f) {
    const int grid = 80 >> k;
    const std::size_t anchor = static_cast<std::size_t>(row) * grid + column;
    values[k][anchor] = cls;
    values[3 + k][anchor] = obj;
    float* box = &values[6 + k][4 * anchor];
    box[0] = dx;
    box[1] = dy;
    box[2] = box[3] = std::log(cells);
    float* points = &values[9 + k][10 * anchor];
    for (int p = 0; p < 5; ++p) {
      points[2 * p] = 0.1f * p;
      points[2 * p + 1] = -0.2f * p;
    }
  }
  YuNetOutputViews Views() const {
    YuNetOutputViews v;
    for (std::size_t k = 0; k < 3; ++k) {
      v.cls[k] = values[k];
      v.obj[k] = values[3 + k];
      v.bbox[k] = values[6 + k];
      v.kps[k] = values[9 + k];
    }
    return v;
  }
};

const YuNetLetterboxMapping kFullHd{1.0 / 3.0, 640, 360, 0, 140};

TEST(YuNetDecodeTest, MapsAnchorsThroughTheLetterboxIntoFramePixels) {
  SyntheticOutputs outputs;
  outputs.Set(0, 30, 20, 0.81f, 1.0f);  // stride 8, score 0.9
  std::vector<FaceDetection> candidates;
  DecodeYuNetCandidates(outputs.Views(), kFullHd, 1920, 1080, 0.3, candidates);
  ASSERT_EQ(candidates.size(), 1u);
  const FaceDetection& d = candidates[0];
  EXPECT_NEAR(d.score, 0.9, 1e-6);
  // Input box: centre (20.5 x 8, 30.5 x 8) = (164, 244), side 32; frame = (input - pad) x 3.
  EXPECT_NEAR(d.x, (164.0 - 16.0) * 3.0, 1e-4);
  EXPECT_NEAR(d.y, (244.0 - 16.0 - 140.0) * 3.0, 1e-4);
  EXPECT_NEAR(d.width, 96.0, 1e-4);
  EXPECT_NEAR(d.height, 96.0, 1e-4);
  EXPECT_NEAR(d.landmarks[3].x, (20.3 * 8.0) * 3.0, 1e-4);
  EXPECT_NEAR(d.landmarks[3].y, (29.4 * 8.0 - 140.0) * 3.0, 1e-4);
  EXPECT_DOUBLE_EQ(d.letterbox_scale, 1.0 / 3.0);
  EXPECT_EQ(d.letterbox_pad_y, 140.0);
  EXPECT_EQ(d.input_height, 640);
}

TEST(YuNetDecodeTest, DropsLowScoresAndBoxesOutsideTheFrame) {
  SyntheticOutputs outputs;
  outputs.Set(0, 40, 40, 0.25f, 0.25f);  // score 0.25
  outputs.Set(1, 2, 10, 1.0f, 1.0f);     // lies in the top padding: above the frame
  outputs.Set(2, 10, 10, 1.5f, 0.09f);   // cls clamped to 1: score 0.3, kept at threshold 0.3
  std::vector<FaceDetection> candidates;
  DecodeYuNetCandidates(outputs.Views(), kFullHd, 1920, 1080, 0.3, candidates);
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_NEAR(candidates[0].score, 0.3, 1e-6);
}

TEST(YuNetDecodeTest, EqualScoresKeepTheirDecodeOrder) {
  SyntheticOutputs outputs;
  outputs.Set(2, 5, 5, 0.64f, 1.0f);                   // stride 32, far to the right below
  outputs.Set(0, 20, 60, 0.64f, 1.0f);                 // stride 8
  outputs.Set(0, 70, 10, 0.81f, 1.0f, 0.5f, 0.5f, 2);  // higher score, decoded between them
  std::vector<FaceDetection> candidates, kept;
  DecodeYuNetCandidates(outputs.Views(), {1.0, 640, 640, 0, 0}, 640, 640, 0.3, candidates);
  ASSERT_EQ(candidates.size(), 3u);
  SuppressFaceCandidates(candidates, 5000, 0.3, kept);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_NEAR(kept[0].score, 0.9, 1e-6);
  EXPECT_NEAR(kept[1].x, 60.5 * 8 - 16, 1e-4);  // the stride-8 anchor before the stride-32 one
  EXPECT_NEAR(kept[2].x, 5.5 * 32 - 64, 1e-4);
}

using testing::FaceBox;

TEST(SuppressFaceCandidatesTest, CutsToTopKBeforeSuppression) {
  // Two separate faces: suppression would keep both, but only the best one is within top-K 1.
  std::vector<FaceDetection> candidates = {FaceBox(0, 0, 10, 10, 0.7), FaceBox(100, 0, 10, 10, 0.9)};
  std::vector<FaceDetection> kept;
  SuppressFaceCandidates(candidates, 1, 0.3, kept);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].score, 0.9);
  candidates = {FaceBox(0, 0, 10, 10, 0.7), FaceBox(100, 0, 10, 10, 0.9)};
  SuppressFaceCandidates(candidates, 2, 0.3, kept);
  EXPECT_EQ(kept.size(), 2u);
}

TEST(SuppressFaceCandidatesTest, KeepsBoxesOverlappingExactlyAtTheThreshold) {
  // Intersection 30 over union 100: exactly 0.3.
  std::vector<FaceDetection> candidates = {FaceBox(0, 0, 10, 10, 0.9), FaceBox(7, 0, 3, 10, 0.8)};
  std::vector<FaceDetection> kept;
  SuppressFaceCandidates(candidates, 5000, 0.3, kept);
  EXPECT_EQ(kept.size(), 2u);
  // A little more overlap (40 over 100) is suppressed; the better box stays.
  candidates = {FaceBox(6, 0, 4, 10, 0.95), FaceBox(0, 0, 10, 10, 0.9)};
  SuppressFaceCandidates(candidates, 5000, 0.3, kept);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].score, 0.95);
}

Ort::Value FloatTensor(std::vector<float>& values) {
  const std::int64_t shape[] = {1, static_cast<std::int64_t>(values.size())};
  return Ort::Value::CreateTensor<float>(Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault),
                                         values.data(), values.size(), shape, 2);
}

TEST(ReadYuNetOutputsTest, ChecksEveryOutputsTypeAndSizeBeforeReading) {
  SyntheticOutputs outputs;
  std::vector<Ort::Value> values;
  for (auto& v : outputs.values) values.push_back(FloatTensor(v));
  YuNetOutputViews views;
  ASSERT_TRUE(ReadYuNetOutputs(values, views).ok());
  EXPECT_EQ(views.kps[2].size(), 4000u);
  EXPECT_EQ(views.bbox[1].data(), outputs.values[7].data());

  // A short bbox_16.
  std::vector<float> short_box(6399);
  values[7] = FloatTensor(short_box);
  Status status = ReadYuNetOutputs(values, views);
  EXPECT_EQ(status.code, StatusCode::kFailedPrecondition);
  EXPECT_EQ(status.message, "YuNet output bbox_16 must be a float tensor of 6400 values");

  // The right count of doubles in obj_32.
  values[7] = FloatTensor(outputs.values[7]);
  std::vector<double> doubles(400);
  const std::int64_t shape[] = {1, 400, 1};
  values[5] =
      Ort::Value::CreateTensor<double>(Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault),
                                       doubles.data(), doubles.size(), shape, 3);
  EXPECT_EQ(ReadYuNetOutputs(values, views).message,
            "YuNet output obj_32 must be a float tensor of 400 values");

  values.pop_back();
  status = ReadYuNetOutputs(values, views);
  EXPECT_EQ(status.code, StatusCode::kFailedPrecondition);
  EXPECT_EQ(status.message, "YuNet returned 11 outputs; expected 12");
}

}  // namespace
}  // namespace quorbelix
