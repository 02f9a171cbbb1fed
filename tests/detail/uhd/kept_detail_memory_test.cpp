#include "detail/uhd/kept_detail_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <opencv2/core.hpp>
#include <utility>

#include "detail/features/feature_planes.h"
#include "detail/flow/dense_flow_pair.h"
#include "detail/flow/farneback_cpu.h"
#include "detail/flow/flow_scratch.h"
#include "detail/uhd/uhd_automatic_registration.h"
#include "detail/uhd/uhd_detail_source.h"
#include "detail/uhd/uhd_detail_temporal.h"
#include "detail/uhd/uhd_neighbour_crop.h"
#include "tests/support/flow_images.h"

namespace quorbelix {
namespace {

constexpr int kSide = 512;
constexpr std::uint64_t kPlaneBytes = std::uint64_t{kSide} * kSide * 2 * sizeof(float);
constexpr std::size_t kWindowFloats = std::size_t{1} << 16;

// What a render still running when the process exits holds: images on each kept store's blocks
// and a crop window lent by the crop store. Only the handler below lets them go.
struct HeldAtExit {
  cv::Mat flow_plane = ImageFrom(FlowPlaneAllocator(), cv::Size(kSide, kSide), CV_32FC2);
  cv::Mat feature_plane = ImageFrom(FeaturePlaneAllocator(), cv::Size(kSide, kSide), CV_32FC2);
  cv::Mat native_plane = ImageFrom(uhd_source::NativePlaneAllocator(), cv::Size(kSide, kSide), CV_32FC2);
  cv::Mat crop_window = UhdCropWindowScratch().take(kWindowFloats);
};
HeldAtExit* g_held = nullptr;

std::uint64_t HeldBytes() {
  return FarnebackScratchBytesHeld() + FeaturePlaneBytesHeld() + UhdCropWindowBytesHeld() +
         UhdSourcePlaneBytesHeld();
}

// Registered before any store exists, so that it runs after exit has destroyed the statics made
// since: the order in which the module's own setdown runs when the host exits without global
// setdown. The images go back to their stores, which keep them, and the setdown's purge then
// empties every store, the registrations' DIS instances too, and the flow-pair cache. A fault ends
// the process with a signal or a code other than 0.
void LetGoAfterStaticTeardown() {
  UhdCropWindowScratch().give(std::move(g_held->crop_window));
  delete g_held;
  if (HeldBytes() < 3 * kPlaneBytes + kWindowFloats * sizeof(float)) std::_Exit(2);
  if (ProcessDenseFlowPairCache().Count() != 1) std::_Exit(6);
  ProcessDenseFlowPairCache().Clear();
  ReleaseKeptDetailMemory();
  if (HeldBytes() != 0 || KeptAutomaticRegistrationFlows() != 0) std::_Exit(3);
}

void HoldImagesAndExit() {
  std::atexit(LetGoAfterStaticTeardown);
  g_held = new HeldAtExit;
  // A registration keeps its DIS instance for the next one.
  const cv::Mat neutral = testing::FlowTexture(kSide, kSide, CV_32FC3, 1.0);
  const cv::Mat zero = cv::Mat::zeros(kSide, kSide, CV_32FC2);
  cv::Mat registration;
  if (!RegisterAutomaticDetail(neutral, neutral, zero, cv::Mat(), registration, {}).ok()) std::_Exit(4);
  if (KeptAutomaticRegistrationFlows() != 1) std::_Exit(5);
  // And a flow pair stays cached.
  DenseFlowPairKey key;
  key.first_identity = "first";
  key.second_identity = "second";
  if (!ProcessDenseFlowPairCache().Publish(key, zero, zero)) std::_Exit(7);
  std::exit(0);
}

// The kept detail memory and the flow-pair cache are process-wide and outlive the statics torn
// down at exit: blocks handed back afterwards, and the purge that follows, find their stores and
// the cache whole, and the idle DIS instances are freed once.
TEST(KeptDetailMemoryTest, OutlivesTheStaticTeardownAtExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no store exists yet
  EXPECT_EXIT(HoldImagesAndExit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorbelix
