// The stand-in MLX runtime: arrays, memory accounting, the function file format and its
// scripted faults, and the arithmetic of the stand-in face decoder.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <new>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/mlx/mlx.h"
#include "tests/support/test_support.h"

namespace mx = mlx::core;

namespace {

// 2097152 values: 32 channels, 16 depths and 64 x 64 cells.
constexpr std::size_t kFeatureCount = 32 * 16 * 64 * 64;

// A 256 x 256 RGB crop, planar, values in [0, 1].
struct Crop {
  // Starts black, so a test can paint just the pixels it needs.
  std::vector<float> rgb = std::vector<float>(3 * 256 * 256, 0.0f);
  float& at(int colour, int row, int column) { return rgb[(colour * 256 + row) * 256 + column]; }
};

// The appearance feature of a crop, channel-major (channel, depth, row, column), packed as
// the stand-in extractor does: channel j = 16 c + d of cell (y, x) holds colour j % 3 of pixel
// (4y + (j / 3) / 4, 4x + (j / 3) % 4).
std::vector<float> PackFeature(Crop& crop) {
  // Of the 512 channel and depth pairs, the first 48 are filled and the rest stay zero, as 16
  // pixels of three colours need no more. The last one, j = 47, is channel 2, depth 15, and holds
  // colour 2 of the pixel at row and column offset 3 in its cell.
  std::vector<float> feature(kFeatureCount, 0.0f);
  for (int j = 0; j < 48; ++j) {
    for (int y = 0; y < 64; ++y) {
      for (int x = 0; x < 64; ++x) {
        feature[(static_cast<std::size_t>(j) * 64 + y) * 64 + x] =
            crop.at(j % 3, 4 * y + j / 3 / 4, 4 * x + j / 3 % 4);
      }
    }
  }
  return feature;
}

// Linear interpolation with half-pixel centres of a planar picture of the given edge.
float Resampled(const std::vector<float>& planar, int edge, int colour, double y, double x) {
  // Clamping first makes positions outside the picture repeat its border. On the last row or
  // column the fraction is then 0, and the second neighbour is limited to the same pixel, so no
  // read goes past the end.
  y = std::clamp(y, 0.0, edge - 1.0);
  x = std::clamp(x, 0.0, edge - 1.0);
  const int y0 = static_cast<int>(y), x0 = static_cast<int>(x);
  const int y1 = std::min(y0 + 1, edge - 1), x1 = std::min(x0 + 1, edge - 1);
  const double fy = y - y0, fx = x - x0;
  auto at = [&](int r, int c) { return planar[(static_cast<std::size_t>(colour) * edge + r) * edge + c]; };
  return static_cast<float>((at(y0, x0) * (1 - fx) + at(y0, x1) * fx) * (1 - fy) +
                            (at(y1, x0) * (1 - fx) + at(y1, x1) * fx) * fy);
}

// The feature in the decoder's input order (1, 16, 64, 64, 32), the way the bridge builds it.
mx::array FeatureInput(const std::vector<float>& channel_major) {
  // The result is a transposed view with strides, not a packed copy; a later test checks that the
  // decoder treats both alike.
  mx::array planar(channel_major.data(), {1, 32, 16, 64, 64});
  return mx::transpose(planar, {0, 2, 3, 4, 1});
}

// Keypoints spread over the crop's border, where they leave the centre alone.
std::vector<float> BorderKeypoints() {
  // The 21 points sit at equal angles on a circle of radius 0.95, stored as x, y and z = 0. With
  // 128 pixels to one unit, that is about 122 pixels from the centre.
  std::vector<float> keypoints;
  for (int k = 0; k < 21; ++k) {
    const double angle = 2.0 * std::numbers::pi * k / 21.0;
    keypoints.push_back(static_cast<float>(0.95 * std::cos(angle)));
    keypoints.push_back(static_cast<float>(0.95 * std::sin(angle)));
    keypoints.push_back(0.0f);
  }
  return keypoints;
}

class MlxRuntimeTest : public ::testing::Test {
 protected:
  // GPU availability and the two limits are global to the process and some tests change them, so
  // they are set again before each test.
  void SetUp() override {
    mlx_stand_in_set_gpu_available(1);
    mx::set_memory_limit(std::size_t{1} << 40);
    mx::set_cache_limit(std::size_t{1} << 40);
  }

  // The stream is closed at the end of its statement, so the file is complete on return. Calls
  // with the same name overwrite one file, so import a path before writing the next.
  std::string WriteFunction(const std::string& body, const std::string& name = "decoder.mlxfn") {
    const auto path = scratch_.path() / name;
    std::ofstream(path) << body;
    return path.string();
  }

  // Puts together the header lines, the optional native_dimension and then the extra text. A
  // native of 0 leaves that line out. The extra text has to bring its own line ends, since none
  // are added here.
  std::string Decoder(int rgb, const std::string& extra = "", int native = 0) {
    std::string text =
        "quorbelix-mlxfn 1\nfunction liveportrait-decoder\nrgb_dimension " + std::to_string(rgb) + "\n";
    if (native != 0) {
      text += "native_dimension " + std::to_string(native) + "\n";
    }
    return WriteFunction(text + extra);
  }

  // Decodes and returns the face (row, column, channel) and the visibility map.
  static std::pair<std::vector<float>, std::vector<float>> Run(const mx::Function& fn,
                                                               const mx::array& feature,
                                                               const std::vector<float>& source,
                                                               const std::vector<float>& driving) {
    // The decoder takes its inputs by position: feature, source, driving.
    auto outputs = fn({feature, mx::array(source.data(), {1, 21, 3}), mx::array(driving.data(), {1, 21, 3})});
    EXPECT_EQ(outputs.size(), 2u);
    // The values are copied from raw memory in row order, which needs contiguous data, and data()
    // gives null until the array has been evaluated.
    outputs[0] = mx::contiguous(outputs[0]);
    outputs[1] = mx::contiguous(outputs[1]);
    mx::eval(outputs);
    EXPECT_TRUE(outputs[0].flags().row_contiguous);
    const float* face = outputs[0].data<float>();
    const float* visibility = outputs[1].data<float>();
    return {std::vector<float>(face, face + outputs[0].size()),
            std::vector<float>(visibility, visibility + outputs[1].size())};
  }

  quorbelix::testing::ScratchDirectory scratch_;
};

// The fixed seed gives the same picture in each run, so a failing pixel can be found again. Noise
// makes neighbouring pixels differ, so a misplaced one shows up.
Crop RandomCrop() {
  Crop crop;
  std::mt19937 random(7);
  std::uniform_real_distribution<float> value(0.0f, 1.0f);
  for (float& v : crop.rgb) {
    v = value(random);
  }
  return crop;
}

TEST_F(MlxRuntimeTest, EqualKeypointsDecodeTheCropAtEveryOutputEdge) {
  Crop crop = RandomCrop();
  const mx::array feature = FeatureInput(PackFeature(crop));
  const std::vector<float> keypoints = BorderKeypoints();

  // With source equal to driving nothing moves, so the crop must come back bit for bit and the
  // visibility must be exactly 1.
  const auto [face256, visibility] = Run(mx::import_function(Decoder(256)), feature, keypoints, keypoints);
  ASSERT_EQ(face256.size(), 3u * 256 * 256);
  // The odd steps 5 and 3 still visit all sixteen positions of a 4 x 4 cell, so an error in the
  // channel packing cannot hide between the samples.
  for (int row = 0; row < 256; row += 5) {
    for (int column = 0; column < 256; column += 3) {
      for (int c = 0; c < 3; ++c) {
        ASSERT_EQ(face256[(row * 256 + column) * 3 + c], crop.at(c, row, column)) << row << "," << column;
      }
    }
  }
  for (float v : visibility) {
    ASSERT_EQ(v, 1.0f);
  }

  // The full decoder doubles the edge by linear interpolation.
  const auto face512 = Run(mx::import_function(Decoder(512)), feature, keypoints, keypoints).first;
  ASSERT_EQ(face512.size(), 3u * 512 * 512);
  // Pixel centres map as (row + 0.5) / 2 - 0.5 = row / 2 - 0.25, so row 301 reads the crop at
  // 150.25. Row 0 gives -0.25 and row 511 gives 255.25; both are clamped to the border.
  for (auto [row, column] : {std::pair{0, 0}, std::pair{301, 77}, std::pair{511, 510}}) {
    EXPECT_NEAR(face512[(row * 512 + column) * 3 + 2],
                Resampled(crop.rgb, 256, 2, row / 2.0 - 0.25, column / 2.0 - 0.25), 1e-6);
  }

  // Economy: rendered at 128 (2 x 2 averages), shown at 256.
  std::vector<float> reduced(3 * 128 * 128);
  for (int c = 0; c < 3; ++c) {
    for (int row = 0; row < 128; ++row) {
      for (int column = 0; column < 128; ++column) {
        reduced[(c * 128 + row) * 128 + column] =
            (crop.at(c, 2 * row, 2 * column) + crop.at(c, 2 * row, 2 * column + 1) +
             crop.at(c, 2 * row + 1, 2 * column) + crop.at(c, 2 * row + 1, 2 * column + 1)) /
            4;
      }
    }
  }
  const auto economy = Run(mx::import_function(Decoder(256, "", 128)), feature, keypoints, keypoints).first;
  // The same mapping from edge 256 to edge 128: row 41 gives 20.25 and column 61 gives 30.25.
  EXPECT_NEAR(economy[(41 * 256 + 61) * 3 + 1], Resampled(reduced, 128, 1, 20.25, 30.25), 1e-6);
}

TEST_F(MlxRuntimeTest, AMovedKeypointCarriesTheFaceContentWithIt) {
  // A bright square at the centre of the crop; keypoint 0 sits on it in the source and 0.1 to
  // the right (12.8 pixels of 256) in the driving pose.
  Crop crop;
  for (int row = 124; row < 132; ++row) {
    for (int column = 124; column < 132; ++column) {
      crop.at(0, row, column) = 1.0f;
    }
  }
  const mx::array feature = FeatureInput(PackFeature(crop));
  std::vector<float> source = BorderKeypoints();
  // Takes keypoint 0 off the border and puts it at the centre; the other 20 stay where they are
  // and do not move between the poses.
  source[0] = source[1] = 0.0f;
  std::vector<float> driving = source;
  driving[0] = 0.1f;

  const auto [face, visibility] = Run(mx::import_function(Decoder(256)), feature, source, driving);
  // Measures the centre of mass of the red channel. Adding 0.5 uses pixel centres, so the unmoved
  // square, pixels 124 to 131, has its centre at exactly 128.0 and the difference is the shift
  // itself.
  double mass = 0.0, column_sum = 0.0, row_sum = 0.0;
  for (int row = 0; row < 256; ++row) {
    for (int column = 0; column < 256; ++column) {
      const float red = face[(row * 256 + column) * 3];
      mass += red;
      column_sum += red * (column + 0.5);
      row_sum += red * (row + 0.5);
    }
  }
  ASSERT_GT(mass, 0.0);
  // The shift along columns gets a wider tolerance than the one along rows, where no movement was
  // asked for.
  EXPECT_NEAR(column_sum / mass - 128.0, 12.8, 1.5);
  EXPECT_NEAR(row_sum / mass - 128.0, 0.0, 0.5);
  // Visibility falls where the face moves and stays 1 far away from it.
  EXPECT_LT(visibility[32 * 64 + 35], 0.7f);
  // The map has 64 x 64 cells of 4 pixels. Column 35 in the check above covers pixels 140 to 143,
  // beside the new position 140.8; cell (2, 2) here lies near the top left corner.
  EXPECT_GT(visibility[2 * 64 + 2], 0.99f);
}

TEST_F(MlxRuntimeTest, StridedAndContiguousFeaturesDecodeAlike) {
  Crop crop = RandomCrop();
  const std::vector<float> channel_major = PackFeature(crop);
  std::vector<float> channel_last(kFeatureCount);
  for (std::size_t c = 0; c < 32; ++c) {
    for (std::size_t rest = 0; rest < 16 * 64 * 64; ++rest) {
      // Builds by hand the packed channel-last order that the transpose in FeatureInput describes
      // with strides; rest runs over depth, row and column together.
      channel_last[rest * 32 + c] = channel_major[c * 16 * 64 * 64 + rest];
    }
  }
  std::vector<float> source = BorderKeypoints();
  std::vector<float> driving = source;
  // Two keypoints move, so the comparison covers the warp and not just an unchanged crop.
  driving[3 * 4] += 0.05f;
  driving[3 * 7 + 1] -= 0.08f;
  const mx::Function fn = mx::import_function(Decoder(512));
  // The comparison is exact: the memory layout may change how values are fetched, but not one bit
  // of the result.
  EXPECT_EQ(Run(fn, FeatureInput(channel_major), source, driving),
            Run(fn, mx::array(channel_last.data(), {1, 16, 64, 64, 32}), source, driving));
}

TEST_F(MlxRuntimeTest, ScriptedFaultsApplyToTheirFormAndTrigger) {
  const std::vector<float> zero_feature(kFeatureCount, 0.0f);
  const std::vector<float> zero_keypoints(63, 0.0f);
  const std::vector<float> keypoints = BorderKeypoints();
  const mx::array zeros = mx::zeros({1, 16, 64, 64, 32});

  // A fault line names the form it applies to, then its trigger, then its action. The value action
  // takes the output number, the flat index and the value to put there.
  const std::string path = Decoder(256,
                                   "fault compiled always throw compiled form broke\n"
                                   "fault imported nonzero-input value 0 5 -0.25\n"
                                   "fault any zero-input value 1 0 nan\n");
  const mx::ImportedFunction imported = mx::import_function(path);
  // Compiling succeeds even though this form is scripted to fail; the exception comes when the
  // function is called.
  const mx::Function compiled = mx::compile(imported);

  try {
    compiled({zeros, mx::array(keypoints.data(), {1, 21, 3}), mx::array(keypoints.data(), {1, 21, 3})});
    FAIL() << "the compiled form should throw";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "compiled form broke");
  }
  // With all inputs zero the zero-input fault puts NaN in the visibility map, while the
  // nonzero-input one leaves face value 5 alone.
  const auto warm = Run(imported, zeros, zero_keypoints, zero_keypoints);
  EXPECT_TRUE(std::isnan(warm.second[0]));
  EXPECT_EQ(warm.first[5], 0.0f);
  // The feature is still zero, so nonzero keypoints are enough to count as nonzero input. The
  // visibility of 1 shows that the zero-input fault stayed quiet.
  const auto live = Run(imported, zeros, keypoints, keypoints);
  EXPECT_EQ(live.first[5], -0.25f);  // output 0, index 5: row 0, column 1, blue
  EXPECT_EQ(live.second[0], 1.0f);
}

TEST_F(MlxRuntimeTest, ScriptedOutputFaultsBreakTheSchema) {
  const std::vector<float> keypoints = BorderKeypoints();
  const mx::array zeros = mx::zeros({1, 16, 64, 64, 32});
  // Returns the outputs as they are, without the checks and evaluation in Run, since the broken
  // schemas would fail there. The shape and type can be read without evaluating.
  auto call = [&](const std::string& fault) {
    return mx::import_function(Decoder(256, "fault any always " + fault + "\n"))(
        {zeros, mx::array(keypoints.data(), {1, 21, 3}), mx::array(keypoints.data(), {1, 21, 3})});
  };
  EXPECT_EQ(call("extra-output").size(), 3u);
  EXPECT_EQ(call("wrong-shape")[1].shape(), (mx::Shape{1, 1, 64, 64}));
  EXPECT_EQ(call("wrong-dtype")[0].dtype(), mx::float16);
  auto locked = call("non-contiguous");
  // Asking for a contiguous copy does not undo this fault, so a reader has to test the flag before
  // using raw data. The second output is not affected.
  locked[0] = mx::contiguous(locked[0]);
  mx::eval(locked);
  EXPECT_FALSE(locked[0].flags().row_contiguous);
  EXPECT_TRUE(locked[1].flags().row_contiguous);
  // Running out of memory can arrive in two ways, as std::bad_alloc or as a runtime_error with a
  // message; neither type derives from the other.
  EXPECT_THROW(call("bad-alloc"), std::bad_alloc);
  EXPECT_THROW(call("throw out of memory"), std::runtime_error);
  // The scripted object does not derive from std::exception, so just the catch-all sees it. The
  // empty handler lets an ordinary exception leave the flag false, and the check then fails.
  bool unknown = false;
  try {
    call("unknown-exception");
  } catch (const std::exception&) {
  } catch (...) {
    unknown = true;
  }
  EXPECT_TRUE(unknown);
}

TEST_F(MlxRuntimeTest, ImportRejectsFilesItCannotRun) {
  // reason is a part of the expected message, not the whole text.
  struct Case {
    const char* text;
    const char* reason;
  };
  const Case cases[] = {
      {"", "Cannot read"},
      {"quorbelix-mlxfn 2\n", "line 1: not a version 1 function file"},
      {"quorbelix-mlxfn 1\nfunction other\n", "line 2: unknown function 'other'"},
      {"quorbelix-mlxfn 1\nfunction liveportrait-decoder\n", "rgb_dimension must be named"},
      {"quorbelix-mlxfn 1\nfunction liveportrait-decoder\nrgb_dimension 128\n", "unsupported rgb_dimension"},
      {"quorbelix-mlxfn 1\nfunction liveportrait-decoder\nrgb_dimension 256\nnative_dimension 512\n",
       "native_dimension must not exceed"},
      {"quorbelix-mlxfn 1\nfunction liveportrait-decoder\nrgb_dimension 256\nfault any import wrong-shape\n",
       "line 4: only throwing faults"},
      {"quorbelix-mlxfn 1\nfunction liveportrait-decoder\nrgb_dimension 256\nfault any always value 2 0 1\n",
       "output 0 or 1"},
      {"quorbelix-mlxfn 1\nfunction liveportrait-decoder\nrgb_dimension 256\nfault any import throw memory "
       "limit hit\n",
       "memory limit hit"},
  };
  for (const Case& c : cases) {
    try {
      mx::import_function(WriteFunction(c.text));
      ADD_FAILURE() << "imported: " << c.text;
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
    }
  }
  EXPECT_THROW(mx::import_function((scratch_.path() / "missing.mlxfn").string()), std::runtime_error);
  // A directory exists but is not a readable function file, so it has to fail just like the
  // missing path.
  EXPECT_THROW(mx::import_function(scratch_.path().string()), std::runtime_error);
}

TEST_F(MlxRuntimeTest, ImportedFunctionsCheckTheirInputs) {
  const mx::ImportedFunction fn = mx::import_function(Decoder(256));
  const mx::array keypoints = mx::zeros({1, 21, 3});
  // This channel-first shape has as many elements as the expected one, so a check of the size
  // alone would let it through and the picture would be scrambled.
  EXPECT_THROW(fn({mx::zeros({1, 32, 16, 64, 64}), keypoints, keypoints}), std::invalid_argument);
  EXPECT_THROW(fn({mx::zeros({1, 16, 64, 64, 32}), keypoints}), std::invalid_argument);
}

TEST_F(MlxRuntimeTest, MemoryIsCountedCachedTrimmedAndLimited) {
  // Empties the cache and restarts the peak, so blocks left by earlier work do not enter the sums.
  // Active memory cannot be forced to zero, so it serves as the baseline.
  mx::clear_cache();
  const std::size_t active = mx::get_active_memory();
  mx::reset_peak_memory();
  {
    mx::array a = mx::zeros({1000});
    EXPECT_EQ(mx::get_active_memory(), active);  // nothing allocated before evaluation
    a.eval();
    // 1000 floats of 4 bytes each.
    EXPECT_EQ(mx::get_active_memory(), active + 4000);
  }
  // Destroying the array moves its 4000 bytes from active to cached memory, while the peak
  // remembers them.
  EXPECT_EQ(mx::get_active_memory(), active);
  EXPECT_EQ(mx::get_peak_memory(), active + 4000);
  EXPECT_EQ(mx::get_cache_memory(), 4000u);

  // The freed block is reused; a block of another size trims the cache to its limit first.
  mx::set_cache_limit(100);
  {
    mx::array reused = mx::zeros({1000});
    reused.eval();
    // The cached block has exactly the requested size, so it is handed out again and the cache is
    // empty while the array lives.
    EXPECT_EQ(mx::get_cache_memory(), 0u);
  }
  EXPECT_EQ(mx::get_cache_memory(), 4000u);  // above the limit until the next allocation
  // 40 bytes do not match the cached block, so a new allocation is needed. It first trims the
  // cache to the limit of 100, and the single block of 4000 has to go entirely.
  mx::array other = mx::zeros({10});
  other.eval();
  EXPECT_EQ(mx::get_cache_memory(), 0u);

  // The 4000 bytes requested next exceed this limit by themselves, whatever the small array still
  // holds.
  mx::set_memory_limit(active + 1000);
  try {
    mx::zeros({1000}).eval();
    FAIL() << "the memory limit should stop the allocation";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("memory limit"), std::string::npos);
  }
  // The call returns the previous limit, so this line checks it and lifts the limit in one step.
  EXPECT_EQ(mx::set_memory_limit(std::size_t{1} << 40), active + 1000);
}

TEST_F(MlxRuntimeTest, ArraysKeepTheirValuesThroughViewsAndDetach) {
  const std::vector<float> values = {1, 2, 3, 4, 5, 6};
  mx::array a(values.data(), {2, 3});
  mx::array t = mx::transpose(a, {1, 0});
  EXPECT_EQ(t.shape(), (mx::Shape{3, 2}));
  // The transpose is lazy: its shape is known at once, but there is no data before evaluation.
  EXPECT_EQ(t.data<float>(), nullptr);
  t.eval();
  // Even evaluated, the transpose is a strided view of the original, so reading its memory in
  // order would give 1, 2, 3, 4, 5, 6.
  EXPECT_FALSE(t.flags().row_contiguous);
  mx::array c = mx::contiguous(t);
  c.eval();
  // Detaching after evaluation cuts the array off from the operations that made it, and its values
  // must survive that.
  c.detach();
  ASSERT_TRUE(c.flags().row_contiguous);
  EXPECT_EQ(std::vector<float>(c.data<float>(), c.data<float>() + 6), (std::vector<float>{1, 4, 2, 5, 3, 6}));
  // Axis 0 is named twice and axis 1 never, so this is not a permutation.
  EXPECT_THROW(mx::transpose(a, {0, 0}), std::invalid_argument);
  EXPECT_THROW(mx::array(nullptr, {2}), std::invalid_argument);
}

TEST_F(MlxRuntimeTest, TheTestHookTakesTheGpuAway) {
  const mx::Device gpu{mx::Device::gpu, 0};
  EXPECT_TRUE(mx::is_available(gpu));
  // Just the device with index 0 exists, so asking for a GPU by type is not enough.
  EXPECT_FALSE(mx::is_available(mx::Device{mx::Device::gpu, 1}));
  mx::set_default_device(gpu);
  mlx_stand_in_set_gpu_available(0);
  EXPECT_FALSE(mx::is_available(gpu));
  // Availability is checked at the time of the call, so the same device that was accepted a moment
  // ago is now refused.
  EXPECT_THROW(mx::set_default_device(gpu), std::invalid_argument);
  mlx_stand_in_set_gpu_available(1);
}

}  // namespace
