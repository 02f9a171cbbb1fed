// The stand-in networks the build ships must behave like a face model set, not merely have
// its interface: a neutral decode gives back the photographed face, and an expression edit
// moves the part of the face it names and leaves the rest alone.

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "tests/support/onnx_test_session.h"
#include "tests/support/test_support.h"

namespace quorbelix {
namespace {

using testing::BuildPath;
using testing::FixturePath;
using testing::OpenCpuTestSession;

std::filesystem::path Model(const char* name) { return BuildPath("runtime/models/v1") / name; }

struct Input {
  std::vector<float>* data;
  std::vector<std::int64_t> shape;
};

// Runs `session` on the inputs (in graph order) and returns every output, flattened.
std::vector<std::vector<float>> RunNetwork(Ort::Session& session, const std::vector<Input>& inputs) {
  Ort::AllocatorWithDefaultOptions allocator;
  const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::vector<Ort::Value> values;
  std::vector<Ort::AllocatedStringPtr> names;
  std::vector<const char*> input_names;
  std::vector<const char*> output_names;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    values.push_back(Ort::Value::CreateTensor<float>(memory, inputs[i].data->data(), inputs[i].data->size(),
                                                     inputs[i].shape.data(), inputs[i].shape.size()));
    names.push_back(session.GetInputNameAllocated(i, allocator));
    input_names.push_back(names.back().get());
  }
  for (std::size_t i = 0; i < session.GetOutputCount(); ++i) {
    names.push_back(session.GetOutputNameAllocated(i, allocator));
    output_names.push_back(names.back().get());
  }
  auto outputs = session.Run(Ort::RunOptions{nullptr}, input_names.data(), values.data(), values.size(),
                             output_names.data(), output_names.size());
  std::vector<std::vector<float>> result;
  for (auto& output : outputs) {
    const float* data = output.GetTensorData<float>();
    result.emplace_back(data, data + output.GetTensorTypeAndShapeInfo().GetElementCount());
  }
  return result;
}

// The face of the photograph as a planar RGB crop of side `side`, values 0..1: a square
// around the face, eyes near the middle row, as the source crop frames a face.
std::vector<float> PlanarPhoto(int side) {
  cv::Mat bgr = cv::imread(FixturePath("images/astronaut.png").string(), cv::IMREAD_COLOR);
  EXPECT_FALSE(bgr.empty());
  cv::Mat resized;
  cv::resize(bgr(cv::Rect(131, 10, 190, 190)), resized, cv::Size(side, side), 0, 0, cv::INTER_AREA);
  std::vector<float> planar(3 * side * side);
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      const cv::Vec3b pixel = resized.at<cv::Vec3b>(y, x);
      for (int c = 0; c < 3; ++c) planar[(c * side + y) * side + x] = pixel[2 - c] / 255.0f;
    }
  }
  return planar;
}

float PoseDegrees(const float* logits) {
  const float peak = *std::max_element(logits, logits + 66);
  float sum = 0, weighted = 0;
  for (int i = 0; i < 66; ++i) {
    const float w = std::exp(logits[i] - peak);
    sum += w;
    weighted += w * static_cast<float>(i);
  }
  return 3.0f * weighted / sum - 97.5f;
}

class StandInModelSetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    appearance_ = new Ort::Session(OpenCpuTestSession(Model("appearance_feature_extractor.onnx")));
    motion_ = new Ort::Session(OpenCpuTestSession(Model("motion_extractor.onnx")));
    warping_ = new Ort::Session(OpenCpuTestSession(Model("warping_module.onnx")));
    generator_ = new Ort::Session(OpenCpuTestSession(Model("spade_generator.onnx")));
    crop_ = new std::vector<float>(PlanarPhoto(256));
    feature_ = new std::vector<float>(RunNetwork(*appearance_, {{crop_, {1, 3, 256, 256}}})[0]);
    motion_outputs_ = new std::vector<std::vector<float>>(RunNetwork(*motion_, {{crop_, {1, 3, 256, 256}}}));
  }
  static void TearDownTestSuite() {
    delete appearance_;
    delete motion_;
    delete warping_;
    delete generator_;
    delete crop_;
    delete feature_;
    delete motion_outputs_;
  }

  static const std::vector<float>& CanonicalKeypoints() { return (*motion_outputs_)[6]; }

  // Warps and generates a 512 x 512 planar face for the given keypoints.
  static std::vector<float> Decode(std::vector<float> driving, std::vector<float> source) {
    auto warped = RunNetwork(
        *warping_, {{feature_, {1, 32, 16, 64, 64}}, {&driving, {1, 21, 3}}, {&source, {1, 21, 3}}});
    EXPECT_EQ(warped.size(), 3u);
    return RunNetwork(*generator_, {{&warped[0], {1, 256, 64, 64}}})[0];
  }

  // Mean absolute difference of two planar 512 faces over a pixel box given in keypoint
  // coordinates (-1 .. 1).
  static double MeanDifference(const std::vector<float>& a, const std::vector<float>& b, float x0, float y0,
                               float x1, float y1) {
    auto pixel = [](float v) { return std::clamp(static_cast<int>((v + 1.0f) * 256.0f), 0, 512); };
    double sum = 0;
    int count = 0;
    for (int c = 0; c < 3; ++c) {
      for (int y = pixel(y0); y < pixel(y1); ++y) {
        for (int x = pixel(x0); x < pixel(x1); ++x) {
          sum += std::abs(a[(c * 512 + y) * 512 + x] - b[(c * 512 + y) * 512 + x]);
          ++count;
        }
      }
    }
    return sum / count;
  }

  static inline Ort::Session* appearance_ = nullptr;
  static inline Ort::Session* motion_ = nullptr;
  static inline Ort::Session* warping_ = nullptr;
  static inline Ort::Session* generator_ = nullptr;
  static inline std::vector<float>* crop_ = nullptr;
  static inline std::vector<float>* feature_ = nullptr;
  static inline std::vector<std::vector<float>>* motion_outputs_ = nullptr;
};

TEST_F(StandInModelSetTest, MotionExtractorReportsANeutralFrontalFace) {
  const auto& m = *motion_outputs_;
  ASSERT_EQ(m.size(), 7u);
  for (int angle = 0; angle < 3; ++angle) EXPECT_NEAR(PoseDegrees(m[angle].data()), 0.0f, 1e-4f);
  EXPECT_EQ(m[3], std::vector<float>(3, 0.0f));
  EXPECT_EQ(m[4], std::vector<float>(63, 0.0f));
  EXPECT_EQ(m[5], std::vector<float>(1, 1.0f));
  // Keypoints on the face: brows above the lids above the mouth corners above the chin,
  // the screen-left member of each pair on the left.
  const auto& k = CanonicalKeypoints();
  auto x = [&](int i) { return k[3 * i]; };
  auto y = [&](int i) { return k[3 * i + 1]; };
  EXPECT_LT(y(1), y(11));
  EXPECT_LT(y(11), y(13));
  EXPECT_LT(y(13), y(3));
  EXPECT_LT(y(3), y(19));
  EXPECT_LT(x(11), x(15));
  EXPECT_LT(x(3), x(7));
  EXPECT_LT(x(1), x(2));
}

TEST_F(StandInModelSetTest, NeutralDecodeGivesBackThePhotographedFace) {
  const auto& k = CanonicalKeypoints();
  const std::vector<float> face = Decode(k, k);
  ASSERT_EQ(face.size(), 3u * 512 * 512);
  const std::vector<float> photo = PlanarPhoto(512);
  double sum = 0;
  for (std::size_t i = 0; i < face.size(); ++i) sum += std::abs(face[i] - photo[i]);
  EXPECT_LT(sum / face.size(), 0.03);  // the 256 crop upsampled, nothing else lost
}

TEST_F(StandInModelSetTest, ExpressionEditsMoveTheirOwnPartOfTheFace) {
  const auto& k = CanonicalKeypoints();
  const std::vector<float> neutral = Decode(k, k);
  struct Box {
    float x0, y0, x1, y1;  // keypoint coordinates
  };
  const Box mouth{-0.3f, 0.25f, 0.3f, 0.7f};
  const Box eyes{-0.35f, -0.14f, 0.35f, 0.08f};
  const Box brows_and_forehead{-0.35f, -0.5f, 0.35f, -0.16f};
  struct Edit {
    const char* control;
    std::vector<std::pair<int, float>> deltas;  // expression entry, offset at the end of the range
    Box moved;
    Box still;
  };
  const Edit edits[] = {
      {"smile 1.3",
       {{61, -0.013f},
        {43, -0.026f},
        {52, 0.00845f},
        {40, -0.003575f},
        {49, -0.003575f},
        {10, -0.00455f},
        {22, -0.00455f}},
       mouth,
       brows_and_forehead},
      {"aaa 60", {{58, 0.06f}, {59, 0.006f}, {52, -0.006f}}, mouth, eyes},
      {"blink -20",
       {{34, 0.02f}, {46, 0.02f}, {40, -0.006f}, {49, -0.006f}, {4, 0.005f}, {7, -0.005f}},
       eyes,
       mouth},
  };
  for (const Edit& edit : edits) {
    SCOPED_TRACE(edit.control);
    std::vector<float> driving = k;
    for (const auto& [entry, offset] : edit.deltas) driving[entry] += offset;
    const std::vector<float> edited = Decode(driving, k);
    auto difference = [&](const Box& b) { return MeanDifference(edited, neutral, b.x0, b.y0, b.x1, b.y1); };
    const double moved = difference(edit.moved);
    EXPECT_GT(moved, 0.004);
    EXPECT_GT(moved, 5.0 * difference(edit.still));
    EXPECT_LT(difference({-1.0f, -1.0f, -0.7f, -0.7f}), 1e-5);  // far from every keypoint nothing moves
  }
}

TEST_F(StandInModelSetTest, SmileLiftsTheMouthCorners) {
  // Follow a mouth corner: the row where the corner's column is darkest (the lip line)
  // moves up.
  const auto& k = CanonicalKeypoints();
  std::vector<float> driving = k;
  driving[10] -= 0.02f;  // corner 3 up
  driving[22] -= 0.02f;  // corner 7 up
  const std::vector<float> neutral = Decode(k, k);
  const std::vector<float> edited = Decode(driving, k);
  // Compare a small patch around the left corner with the neutral face shifted up.
  const int cx = static_cast<int>((k[9] + 1.0f) * 256.0f);
  const int cy = static_cast<int>((k[10] + 1.0f) * 256.0f);
  auto patch_difference = [&](int shift) {
    double sum = 0;
    for (int c = 0; c < 3; ++c) {
      for (int y = cy - 6; y <= cy + 6; ++y) {
        for (int x = cx - 6; x <= cx + 6; ++x) {
          sum += std::abs(edited[(c * 512 + y) * 512 + x] - neutral[(c * 512 + y + shift) * 512 + x]);
        }
      }
    }
    return sum;
  };
  int best = 0;
  for (int shift = 0; shift <= 12; ++shift) {
    if (patch_difference(shift) < patch_difference(best)) best = shift;
  }
  EXPECT_GE(best, 3);  // the corner content now sits a few pixels higher
}

TEST(StandInNetworksTest, StitchingKeepsTheFaceInPlaceAndRetargetingMovesLidsAndLips) {
  Ort::Session stitching = OpenCpuTestSession(Model("stitching.onnx"));
  std::vector<float> features(126, 0.0f);
  for (int k = 0; k < 21; ++k) {
    features[3 * k] = 0.01f * k;
    features[63 + 3 * k] = 0.01f * k + 0.1f;  // the whole face drifted right by 0.1
  }
  const auto delta = RunNetwork(stitching, {{&features, {1, 126}}})[0];
  ASSERT_EQ(delta.size(), 65u);
  EXPECT_NEAR(delta[63], -0.1f, 1e-5f);
  EXPECT_NEAR(delta[64], 0.0f, 1e-6f);

  Ort::Session eye = OpenCpuTestSession(Model("retarget_eye.onnx"));
  std::vector<float> eye_features(66, 0.0f);
  eye_features[65] = 1.0f;
  const auto eye_delta = RunNetwork(eye, {{&eye_features, {1, 66}}})[0];
  EXPECT_LT(eye_delta[34], 0.0f);  // upper lids up
  EXPECT_LT(eye_delta[46], 0.0f);
  EXPECT_EQ(eye_delta[58], 0.0f);  // chin untouched

  Ort::Session lip = OpenCpuTestSession(Model("retarget_lip.onnx"));
  std::vector<float> lip_features(65, 0.0f);
  lip_features[64] = 1.0f;
  const auto lip_delta = RunNetwork(lip, {{&lip_features, {1, 65}}})[0];
  EXPECT_GT(lip_delta[43], 0.0f);  // lower lip down
  EXPECT_EQ(lip_delta[34], 0.0f);  // lids untouched
}

TEST(StandInNetworksTest, LandmarkNetworkAnswersAMeanFaceInItsCrop) {
  Ort::Session landmark = OpenCpuTestSession(Model("landmark.onnx"));
  std::vector<float> crop(3 * 224 * 224, 0.5f);
  const auto outputs = RunNetwork(landmark, {{&crop, {1, 3, 224, 224}}});
  ASSERT_EQ(outputs.size(), 3u);
  const auto& p = outputs[2];
  ASSERT_EQ(p.size(), 406u);
  auto x = [&](int i) { return p[2 * i] * 224.0f; };
  auto y = [&](int i) { return p[2 * i + 1] * 224.0f; };
  for (float v : p) {
    EXPECT_GE(v, 0.0f);
    EXPECT_LE(v, 1.0f);
  }
  const float left_eye_x = (x(0) + x(6) + x(12) + x(18)) / 4,
              right_eye_x = (x(24) + x(30) + x(36) + x(42)) / 4;
  const float eye_y = (y(0) + y(6) + y(12) + y(18)) / 4;
  EXPECT_LT(left_eye_x, right_eye_x);
  EXPECT_NEAR(x(197), left_eye_x, 0.5f);  // irises sit in the eyes
  EXPECT_NEAR(x(198), right_eye_x, 0.5f);
  EXPECT_LT(x(48), x(66));  // mouth corners, below the eyes
  EXPECT_GT(y(48), eye_y + 40.0f);
  EXPECT_GT(x(144) - x(108), 100.0f);  // face width
}

TEST(StandInNetworksTest, FaultyVariantsProduceTheirFaults) {
  Ort::Session generator = OpenCpuTestSession(BuildPath("test-models/nan_outputs/spade_generator.onnx"));
  std::vector<float> warped(256 * 64 * 64, 0.5f);
  const auto rgb = RunNetwork(generator, {{&warped, {1, 256, 64, 64}}})[0];
  EXPECT_TRUE(std::any_of(rgb.begin(), rgb.end(), [](float v) { return std::isnan(v); }));

  Ort::Session landmark = OpenCpuTestSession(BuildPath("test-models/nan_outputs/landmark.onnx"));
  std::vector<float> crop(3 * 224 * 224, 0.5f);
  const auto points = RunNetwork(landmark, {{&crop, {1, 3, 224, 224}}})[2];
  EXPECT_TRUE(std::any_of(points.begin(), points.end(), [](float v) { return std::isnan(v); }));
}

TEST(StandInNetworksTest, ManifestNamesEveryShippedFile) {
  std::ifstream in(BuildPath("runtime/model-manifest.json"));
  const std::string manifest((std::istreambuf_iterator<char>(in)), {});
  for (const auto& entry : std::filesystem::directory_iterator(BuildPath("runtime/models/v1"))) {
    std::ifstream file(entry.path(), std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(file)), {});
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    char hex[2 * crypto_hash_sha256_BYTES + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    EXPECT_NE(manifest.find("\"file\": \"" + entry.path().filename().string() + "\""), std::string::npos);
    EXPECT_NE(manifest.find(hex), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace quorbelix
