#pragma once
// Shared by the tests of the LivePortrait runtime: the stand-in model set, a face crop of the
// fixture photograph, and access to the runtime's private state.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "inference/fingerprint/sha256_hex.h"
#include "inference/liveportrait/liveportrait_runtime.h"
#include "inference/liveportrait/liveportrait_runtime_internal.h"
#include "tests/support/test_support.h"

namespace quorbelix::inference {

struct LivePortraitRuntimeTestAccess {
  static LivePortraitRuntime::Impl& State(const LivePortraitRuntime& runtime) { return *runtime.impl_; }
};

namespace testing_support {

using liveportrait_internal::AddRetargetingOffsets;
using liveportrait_internal::InjectedDecoderFault;
using liveportrait_internal::Session;
using liveportrait_internal::TensorInput;
using liveportrait_internal::TensorOutput;

inline std::filesystem::path ModelDirectory() { return quorbelix::testing::BuildPath("runtime/models/v1"); }

inline ProviderSelection Cpu() { return CpuProviderSelection(InferenceBackendRequest::kCpu, std::string()); }

// The face of the photograph as a 256 x 256 interleaved RGB crop, values 0..1, framed as the
// source crop frames a face.
inline std::vector<float> PhotoCrop() {
  cv::Mat bgr =
      cv::imread(quorbelix::testing::FixturePath("images/astronaut.png").string(), cv::IMREAD_COLOR);
  cv::Mat resized;
  cv::resize(bgr(cv::Rect(131, 10, 190, 190)), resized, cv::Size(256, 256), 0, 0, cv::INTER_AREA);
  std::vector<float> crop(256 * 256 * 3);
  for (int y = 0; y < 256; ++y) {
    for (int x = 0; x < 256; ++x) {
      const cv::Vec3b pixel = resized.at<cv::Vec3b>(y, x);
      for (int c = 0; c < 3; ++c) crop[(y * 256 + x) * 3 + c] = pixel[2 - c] / 255.0f;
    }
  }
  return crop;
}

// The default route's selection (auto, resolved to Core ML), its model cache in `caches`.
inline ProviderSelection AutomaticSelection(const quorbelix::testing::ScratchDirectory& caches) {
  quorbelix::testing::ScopedEnvironment user_caches("XDG_CACHE_HOME", caches.path().c_str());
  ProviderSelection selection;
  const Status status = ResolveProvider(ProviderConfiguration{}, selection, [] { return false; });
  EXPECT_TRUE(status.ok()) << status.message;
  EXPECT_EQ(selection.backend, ResolvedInferenceBackend::kCoreMl);
  return selection;
}

// A validation override that names `file` with its true size and digest.
inline ValidationModelOverride OverrideFor(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return {file.filename().string(), file, bytes.size(), Sha256Hex(bytes)};
}

}  // namespace testing_support
}  // namespace quorbelix::inference
