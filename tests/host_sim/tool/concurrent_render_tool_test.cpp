// quorbelix-host on a short image sequence whose face is large enough for the UHD detail stages,
// with the temporal controls on: the frames written while independent flows and neighbours run at
// the same time are byte for byte those written while every task runs in turn.

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "detail/flow/dense_flow_pair.h"
#include "host_sim/tool/command_line.h"
#include "imaging/task_group.h"
#include "tests/host_sim/tool/linked_tool.h"
#include "tests/model_set/installed_runtime.h"
#include "tests/renderer/support/photo_sequence.h"
#include "tests/support/captured_log.h"
#include "tests/support/test_support.h"

namespace quorbelix::host_sim {
namespace {

constexpr int kFrames = 3;

class ConcurrentRenderToolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { runtime_ = new quorbelix::testing::InstalledRuntime; }
  static void TearDownTestSuite() { delete runtime_; }

  ConcurrentRenderToolTest() {
    quorbelix::testing::PhotoSequence sequence;
    sequence.width = 1920;
    sequence.height = 1080;
    sequence.scale = 3.2;  // the face's crop covers more than 576 frame pixels
    for (int k = 0; k < kFrames; ++k) {
      cv::Mat picture;
      sequence.Picture(k).convertTo(picture, CV_8UC3, 255.0);
      cv::imwrite(FrameFileName(Input(), k).string(), picture);
    }
  }

  std::filesystem::path Input() const { return scratch_.path() / "in_%04d.png"; }

  // Renders the sequence into frames named after `name`; returns the bytes of every frame file.
  std::vector<std::string> Render(const std::string& name) {
    // Flows measured by an earlier run would be found instead of measured.
    ProcessDenseFlowPairCache().Clear();
    const std::filesystem::path output = scratch_.path() / (name + "_%04d.png");
    const LinkedToolRun run = RunLinkedTool({Input().string(), "--certify-yes", "-o", output.string(),
                                             "--set", "smile=1", "--set", "temporal_stabilize=1", "--set",
                                             "temporal_consistency=1", "--set", "detail_consistency=1"});
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> frames;
    for (int k = 0; k < kFrames; ++k) {
      frames.push_back(quorbelix::testing::ReadWholeFile(FrameFileName(output, k)));
      EXPECT_FALSE(frames.back().empty()) << name << " frame " << k;
    }
    return frames;
  }

  static quorbelix::testing::InstalledRuntime* runtime_;
  quorbelix::testing::ScratchDirectory scratch_;
  quorbelix::testing::ScopedEnvironment data_home_{"XDG_DATA_HOME", scratch_.path().c_str()};
  quorbelix::testing::CapturedDiagnosticLog log_;
};

quorbelix::testing::InstalledRuntime* ConcurrentRenderToolTest::runtime_ = nullptr;

TEST_F(ConcurrentRenderToolTest, FramesAreTheSameWhetherTasksRunTogetherOrInTurn) {
  const std::uint64_t before = TaskThreadsStarted();
  const std::vector<std::string> together = Render("together");
  const std::uint64_t threaded = TaskThreadsStarted() - before;
  EXPECT_GT(threaded, 0u) << "no task ran beside another";
  std::vector<std::string> in_turn;
  {
    const ScopedSequentialTasks sequential;
    const std::uint64_t start = TaskThreadsStarted();
    in_turn = Render("in_turn");
    EXPECT_EQ(TaskThreadsStarted(), start);
  }
  // The UHD detail and every temporal stage took part.
  EXPECT_EQ(LinesWith(log_, " uhd_detail=enhanced ").size(), 2u * kFrames);
  EXPECT_EQ(LinesWith(log_, "render detail_consistency mode=1 ").size(), 2u * kFrames);
  EXPECT_EQ(LinesWith(log_, "render keyframe_stabilizer strength=100.000000 ").size(), 2u * kFrames);
  ASSERT_EQ(together.size(), in_turn.size());
  for (std::size_t k = 0; k < together.size(); ++k) {
    EXPECT_TRUE(together[k] == in_turn[k]) << "frame " << k << " differs";
  }
}

}  // namespace
}  // namespace quorbelix::host_sim
