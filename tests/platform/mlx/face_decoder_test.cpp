// The stand-in MLX decoder computes the same face as the stand-in ONNX networks of the build:
// one crop through the appearance extractor, then through the ONNX warping module and
// generator and through an imported decoder function, must give the same pictures.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "platform/mlx/mlx.h"
#include "tests/support/onnx_test_session.h"
#include "tests/support/test_support.h"

namespace mx = mlx::core;

namespace {

using quorbelix::testing::BuildPath;

// Keeps one CPU session open for one network of the build, so the test can pass tensors from
// network to network by name.
class OnnxNetwork {
 public:
  explicit OnnxNetwork(const std::string& file)
      : session_(quorbelix::testing::OpenCpuTestSession(BuildPath("runtime/models/v1/" + file))) {}

  // Names and tensors are matched by position, and the input count comes from the tensors, so both
  // lists need the same length and order.
  std::vector<Ort::Value> Run(const std::vector<const char*>& input_names, std::vector<Ort::Value>& inputs,
                              const std::vector<const char*>& output_names) {
    return session_.Run(Ort::RunOptions{nullptr}, input_names.data(), inputs.data(), inputs.size(),
                        output_names.data(), output_names.size());
  }

 private:
  Ort::Session session_;
};

// The tensor borrows the vector's memory and copies nothing. The vector has to stay alive and keep
// its size until the last run that uses the tensor, which is why callers pass named vectors.
Ort::Value Tensor(std::vector<float>& values, const std::vector<int64_t>& shape) {
  static const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  return Ort::Value::CreateTensor<float>(memory, values.data(), values.size(), shape.data(), shape.size());
}

// Copies the data out, so the result stays valid when the tensor is a temporary that dies at the
// end of the caller's statement.
std::vector<float> Values(Ort::Value& tensor) {
  const float* data = tensor.GetTensorData<float>();
  return std::vector<float>(data, data + tensor.GetTensorTypeAndShapeInfo().GetElementCount());
}

// A picture with smooth shading, hard edges and texture, planar (3, 256, 256) in [0, 1].
std::vector<float> TestCrop() {
  std::vector<float> crop(3 * 256 * 256);
  for (int c = 0; c < 3; ++c) {
    for (int row = 0; row < 256; ++row) {
      for (int column = 0; column < 256; ++column) {
        // Offsets from the centre of an ellipse with half-axes of 70 columns and 90 rows, whose
        // squares are the 4900 and 8100 below.
        const double dx = column - 128.0, dy = row - 140.0;
        // The background stays between 0.2 and 0.8, so no value has to be clamped.
        double value = 0.3 + 0.4 * row / 255.0 + 0.1 * std::sin(column * 0.21 + c);
        if (dx * dx / 4900.0 + dy * dy / 8100.0 < 1.0) {
          value = 0.75 - 0.2 * c + 0.05 * std::cos(row * 0.5);
        }
        // Comes after the ellipse test because it overwrites part of the face: rows 165 to 175,
        // columns 99 to 157.
        if (std::abs(dy - 30.0) < 6.0 && std::abs(dx) < 30.0) {
          value = 0.1;  // the mouth
        }
        crop[(static_cast<std::size_t>(c) * 256 + row) * 256 + column] = static_cast<float>(value);
      }
    }
  }
  return crop;
}

TEST(FaceDecoderTest, MatchesTheOnnxWarpingModuleAndGenerator) {
  OnnxNetwork extractor("appearance_feature_extractor.onnx");
  OnnxNetwork warping("warping_module.onnx");
  OnnxNetwork generator("spade_generator.onnx");

  std::vector<float> crop = TestCrop();
  std::vector<Ort::Value> crop_input;
  crop_input.push_back(Tensor(crop, {1, 3, 256, 256}));
  std::vector<float> feature = Values(extractor.Run({"source_image"}, crop_input, {"feature_3d"})[0]);
  ASSERT_EQ(feature.size(), 32u * 16 * 64 * 64);

  // Keypoints over the face; the edit moves the mouth corners, the lower lip and one brow,
  // some far enough to reach the warp's limit.
  std::vector<float> source(63, 0.0f);
  // The points lie on a spiral whose scale grows from 0.4 at k = 0 to 1.0 at k = 20, so they cover
  // the inside of the face as well as its edge. They are stored as x, y, z triples.
  for (int k = 0; k < 21; ++k) {
    source[3 * k] = static_cast<float>(0.5 * std::cos(0.9 * k) * (0.4 + 0.03 * k));
    source[3 * k + 1] = static_cast<float>(0.6 * std::sin(0.9 * k) * (0.4 + 0.03 * k));
    source[3 * k + 2] = 0.01f * k;
  }
  // Just the driving copy is edited, so the difference from source is the motion. Entry 3 * 14 +
  // 1, for example, is the y value of keypoint 14.
  std::vector<float> driving = source;
  driving[3 * 3] -= 0.02f;
  driving[3 * 3 + 1] -= 0.01f;
  driving[3 * 7] += 0.015f;
  driving[3 * 14 + 1] += 0.04f;
  driving[3 * 1 + 1] -= 0.008f;

  std::vector<Ort::Value> warp_inputs;
  std::vector<float> feature_copy = feature;
  warp_inputs.push_back(Tensor(feature_copy, {1, 32, 16, 64, 64}));
  // The warping network takes driving before source, while the decoder function below takes source
  // before driving. Exchanging them would reverse the motion.
  warp_inputs.push_back(Tensor(driving, {1, 21, 3}));
  warp_inputs.push_back(Tensor(source, {1, 21, 3}));
  std::vector<Ort::Value> warped = warping.Run({"feature_3d", "driving_keypoints", "source_keypoints"},
                                               warp_inputs, {"warped_feature", "occlusion_map"});
  // Not const, because the generator's tensor borrows it; it is read once more for the comparison
  // at edge 256.
  std::vector<float> warped_feature = Values(warped[0]);
  const std::vector<float> occlusion = Values(warped[1]);
  std::vector<Ort::Value> generator_input;
  generator_input.push_back(Tensor(warped_feature, {1, 256, 64, 64}));
  const std::vector<float> rgb = Values(generator.Run({"warped_feature"}, generator_input, {"rgb"})[0]);
  ASSERT_EQ(rgb.size(), 3u * 512 * 512);

  // The same decode through the function file, fed as the bridge feeds it.
  const auto decode = [&](int edge) {
    quorbelix::testing::ScratchDirectory scratch;
    const std::string path = (scratch.path() / "decoder.mlxfn").string();
    std::ofstream(path) << "quorbelix-mlxfn 1\nfunction liveportrait-decoder\nrgb_dimension " << edge << "\n";
    // Moves the channels last, giving the shape (1, 16, 64, 64, 32) that the decoder expects.
    const mx::array volume = mx::transpose(mx::array(feature.data(), {1, 32, 16, 64, 64}), {0, 2, 3, 4, 1});
    auto outputs = mx::import_function(path)(
        {volume, mx::array(source.data(), {1, 21, 3}), mx::array(driving.data(), {1, 21, 3})});
    // The copy loop below reads raw memory in row order, so the face is made contiguous first.
    // Evaluation has to follow, as the data is not there before it.
    outputs[0] = mx::contiguous(outputs[0]);
    mx::eval(outputs);
    return std::pair{
        std::vector<float>(outputs[0].data<float>(), outputs[0].data<float>() + outputs[0].size()),
        std::vector<float>(outputs[1].data<float>(), outputs[1].data<float>() + outputs[1].size())};
  };

  const auto [face512, visibility] = decode(512);
  double largest = 0.0, moved = 0.0;
  for (int c = 0; c < 3; ++c) {
    for (std::size_t pixel = 0; pixel < 512 * 512; ++pixel) {
      const float onnx = rgb[c * 512 * 512 + pixel];
      // The generator's picture is planar and the decoder's is interleaved, so the same sample has
      // two different indices.
      largest = std::max(largest, static_cast<double>(std::abs(face512[pixel * 3 + c] - onnx)));
    }
  }
  EXPECT_LT(largest, 1e-4);
  ASSERT_EQ(visibility.size(), occlusion.size());
  for (std::size_t i = 0; i < occlusion.size(); ++i) {
    ASSERT_NEAR(visibility[i], occlusion[i], 1e-5) << i;
    // An occlusion of 1 means no movement, so this keeps the strongest movement found. Without the
    // check on it, both decoders could agree merely because the edit had no effect.
    moved = std::max(moved, 1.0 - occlusion[i]);
  }
  EXPECT_GT(moved, 0.1) << "the edit should have moved part of the face";

  // At 256 the decoder gives the warped crop that the generator enlarges.
  const std::vector<float> face256 = decode(256).first;
  largest = 0.0;
  // The first 48 channels hold 16 pixels of three colours per cell. For j = 17, j / 3 = 5 gives
  // row offset 1 and column offset 1, and j % 3 = 2 picks the colour. 48 * 64 * 64 equals 3 * 256
  // * 256, so the loops compare each sample of the picture once.
  for (int j = 0; j < 48; ++j) {
    for (int y = 0; y < 64; ++y) {
      for (int x = 0; x < 64; ++x) {
        const int row = 4 * y + j / 3 / 4, column = 4 * x + j / 3 % 4;
        const float onnx = warped_feature[(static_cast<std::size_t>(j) * 64 + y) * 64 + x];
        largest = std::max(largest,
                           static_cast<double>(std::abs(face256[(row * 256 + column) * 3 + j % 3] - onnx)));
      }
    }
  }
  EXPECT_LT(largest, 1e-4);
}

}  // namespace
