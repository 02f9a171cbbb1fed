// quorbelix-host hands the effect every frame of its clip at the frame's own time, with every
// temporal control on: a video made from the carried photograph drifting slowly (small frames, so
// the test stays quick) is rendered as Premiere, and an image sequence of it as Premiere and as After
// Effects. The effect links into this program and reads the installed stand-in model set.

#include <gtest/gtest.h>

#include <map>
#include <opencv2/imgcodecs.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "host/adobe/frames/failure_answers.h"
#include "host_sim/tool/frame_writer.h"
#include "host_sim/tool/media.h"
#include "tests/host_sim/tool/linked_tool.h"
#include "tests/model_set/installed_runtime.h"
#include "tests/renderer/support/photo_sequence.h"
#include "tests/support/captured_log.h"
#include "tests/support/test_support.h"

namespace quorbelix::host_sim {
namespace {

// The temporal controls that ask for neighbouring frames, with a smile: tracking with temporal
// consistency and feature motion smoothing. Detail consistency, motion blur, generated detail and
// the keyframe stabilizer ask for neighbours too but add seconds of flow and decodes a frame, so they
// are off here; the sequence tool test runs them.
const std::vector<std::string> kTemporalControls = {
    "--set", "smile=1",
    "--set", "temporal_stabilize=1",
    "--set", "temporal_consistency=1",
    "--set", "mouth_motion_smoothing=50",
    "--set", "eye_motion_smoothing=50",
    "--set", "keyframe_stabilizer=0",
};

class ClipNeighboursToolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { runtime_ = new quorbelix::testing::InstalledRuntime; }
  static void TearDownTestSuite() { delete runtime_; }

  ClipNeighboursToolTest() {
    // The effect's observation lines pass the process-wide sample gate: each test starts from it as
    // a fresh run of the tool does.
    adobe::ProcessSampleGate().Reset();
    sequence_.width = 320;
    sequence_.height = 240;
    sequence_.scale = 0.45;
    sequence_.drift_x = 1.5;
    sequence_.drift_y = -1.0;
  }

  std::filesystem::path Path(const std::string& name) const { return scratch_.path() / name; }

  cv::Mat Frame(int k) const {
    cv::Mat picture;
    sequence_.Picture(k).convertTo(picture, CV_8UC3, 255.0);
    return picture;
  }

  // The tool with the controls, certified; fails the test on a non-zero status.
  void RunTool(std::vector<std::string> arguments) {
    arguments.push_back("--certify-yes");
    arguments.insert(arguments.end(), kTemporalControls.begin(), kTemporalControls.end());
    const LinkedToolRun run = RunLinkedTool(arguments);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.find("warning"), std::string::npos) << run.err;
  }

  // Every frame of an input, read in order.
  static std::vector<cv::Mat> ReadAll(const std::filesystem::path& input, MediaKind kind) {
    std::vector<cv::Mat> frames;
    std::shared_ptr<FrameReader> reader;
    const Status opened = FrameReader::Open(input, kind, {}, reader);
    EXPECT_TRUE(opened.ok()) << opened.message;
    for (bool done = false; opened.ok();) {
      cv::Mat frame;
      EXPECT_TRUE(reader->Next(frame, done).ok());
      if (done) break;
      frames.push_back(frame.clone());
    }
    return frames;
  }

  static quorbelix::testing::InstalledRuntime* runtime_;
  quorbelix::testing::ScratchDirectory scratch_;
  quorbelix::testing::ScopedEnvironment data_home_{"XDG_DATA_HOME", scratch_.path().c_str()};
  quorbelix::testing::CapturedDiagnosticLog log_;
  quorbelix::testing::PhotoSequence sequence_;
};

quorbelix::testing::InstalledRuntime* ClipNeighboursToolTest::runtime_ = nullptr;

double MeanAbsolute(const cv::Mat& a, const cv::Mat& b) {
  return cv::norm(a, b, cv::NORM_L1) / static_cast<double>(a.total() * a.channels());
}

// The video's neighbours reach the effect at their own times: each frame the effect observes at
// another time carries the fingerprint the effect saw when that frame was the one rendered, never
// the rendered frame's own. The edited video equals the edit of the same frames as a PNG sequence
// within what the video codec loses in writing it.
TEST_F(ClipNeighboursToolTest, VideoNeighboursAreTheFramesOfTheirOwnTimes) {
  constexpr int kFrames = 20;
  {
    FrameWriter writer(Path("in.avi"), MediaKind::kVideo, 24);
    for (int k = 0; k < kFrames; ++k) ASSERT_TRUE(writer.Write(Frame(k)).ok());
    writer.Close();
  }
  // The PNG route reads exactly the pixels the video decodes to.
  const std::vector<cv::Mat> decoded = ReadAll(Path("in.avi"), MediaKind::kVideo);
  ASSERT_EQ(decoded.size(), static_cast<std::size_t>(kFrames));
  for (int k = 0; k < kFrames; ++k) {
    ASSERT_TRUE(
        cv::imwrite(FrameFileName(Path("in_%02d.png"), k).string(), decoded[static_cast<std::size_t>(k)]));
  }

  ASSERT_NO_FATAL_FAILURE(RunTool({Path("in.avi").string(), "-o", Path("out.avi").string()}));
  // The effect's observations of the video route: the rendered frame's fingerprint at each time, and
  // the frames it was handed at other times.
  const std::regex observation(
      "adobe pixel observation kind=(primary|image) frame=([0-9.-]+) current=([0-9.-]+) .* "
      "fingerprint=([0-9]+) ");
  std::map<double, std::string> primary;
  std::vector<std::smatch> images;
  const std::vector<std::string> lines = LinesWith(log_, "adobe pixel observation kind=");
  for (const std::string& line : lines) {
    std::smatch match;
    ASSERT_TRUE(std::regex_search(line, match, observation)) << line;
    if (match[1] == "primary") {
      primary[std::stod(match[2])] = match[4];
    } else {
      images.push_back(match);
    }
  }
  EXPECT_EQ(primary.size(), static_cast<std::size_t>(kFrames));
  ASSERT_GE(images.size(), 20u) << "the temporal stages ask for neighbours";
  std::set<std::string> distinct;
  for (const std::smatch& image : images) {
    SCOPED_TRACE(image.str());
    const double time = std::stod(image[2]);
    const double current = std::stod(image[3]);
    EXPECT_NE(time, current);
    ASSERT_TRUE(primary.contains(time) && primary.contains(current));
    EXPECT_EQ(image[4], primary[time]) << "the frame of its own time";
    EXPECT_NE(image[4], primary[current]) << "not the rendered frame again";
    distinct.insert(image[4]);
  }
  EXPECT_GT(distinct.size(), 4u);

  ASSERT_NO_FATAL_FAILURE(RunTool({Path("in_%02d.png").string(), "-o", Path("out_%02d.png").string()}));
  const std::vector<cv::Mat> video = ReadAll(Path("out.avi"), MediaKind::kVideo);
  ASSERT_EQ(video.size(), static_cast<std::size_t>(kFrames));
  // The codec's loss on these very frames: the PNG route's output written as video and read back.
  std::vector<cv::Mat> pictures;
  {
    FrameWriter writer(Path("pictures.avi"), MediaKind::kVideo, 24);
    for (int k = 0; k < kFrames; ++k) {
      pictures.push_back(cv::imread(FrameFileName(Path("out_%02d.png"), k).string(), cv::IMREAD_COLOR));
      ASSERT_TRUE(writer.Write(pictures.back()).ok());
    }
    writer.Close();
  }
  const std::vector<cv::Mat> pictures_as_video = ReadAll(Path("pictures.avi"), MediaKind::kVideo);
  ASSERT_EQ(pictures_as_video.size(), static_cast<std::size_t>(kFrames));
  for (std::size_t k = 0; k < static_cast<std::size_t>(kFrames); ++k) {
    SCOPED_TRACE("frame " + std::to_string(k));
    const double codec_loss = MeanAbsolute(pictures_as_video[k], pictures[k]);
    EXPECT_LE(MeanAbsolute(video[k], pictures[k]), 1.25 * codec_loss + 0.05);
    EXPECT_GT(cv::norm(pictures[k], decoded[k], cv::NORM_INF), 8.0) << "the frame shows the edit";
  }
}

// After Effects' pre-render checks out the neighbours it plans (none refused) and its render
// fetches them; the frames equal Premiere's within one level.
TEST_F(ClipNeighboursToolTest, AfterEffectsChecksOutTheNeighboursOfAnImageSequence) {
  constexpr int kFrames = 6;
  for (int k = 0; k < kFrames; ++k)
    ASSERT_TRUE(cv::imwrite(FrameFileName(Path("in_%02d.png"), k).string(), Frame(k)));

  ASSERT_NO_FATAL_FAILURE(RunTool({Path("in_%02d.png").string(), "-o", Path("pr_%02d.png").string()}));
  ASSERT_NO_FATAL_FAILURE(
      RunTool({Path("in_%02d.png").string(), "--host", "aftereffects", "-o", Path("ae_%02d.png").string()}));

  const std::vector<std::string> pre_renders = LinesWith(log_, "adobe ae prerender frame=");
  ASSERT_EQ(pre_renders.size(), static_cast<std::size_t>(kFrames));
  const std::regex declared(" declared=([0-9]+) refused=([0-9]+) ");
  for (const std::string& line : pre_renders) {
    std::smatch match;
    ASSERT_TRUE(std::regex_search(line, match, declared)) << line;
    EXPECT_GT(std::stoi(match[1]), 2) << line;
    EXPECT_EQ(match[2], "0") << line;
  }
  const std::vector<std::string> renders = LinesWith(log_, "adobe ae smart render frame=");
  ASSERT_EQ(renders.size(), static_cast<std::size_t>(kFrames));
  const std::regex fetched(" fetched=([0-9]+) declared=[0-9]+ undeclared=([0-9]+) ");
  for (const std::string& line : renders) {
    std::smatch match;
    ASSERT_TRUE(std::regex_search(line, match, fetched)) << line;
    EXPECT_GT(std::stoi(match[1]), 0) << line;
    EXPECT_EQ(match[2], "0") << line;
  }
  for (int k = 0; k < kFrames; ++k) {
    SCOPED_TRACE("frame " + std::to_string(k));
    const cv::Mat premiere = cv::imread(FrameFileName(Path("pr_%02d.png"), k).string(), cv::IMREAD_COLOR);
    const cv::Mat after_effects =
        cv::imread(FrameFileName(Path("ae_%02d.png"), k).string(), cv::IMREAD_COLOR);
    ASSERT_EQ(premiere.size(), after_effects.size());
    EXPECT_LE(cv::norm(premiere, after_effects, cv::NORM_INF), 1.0);
    EXPECT_GT(cv::norm(premiere, Frame(k), cv::NORM_INF), 8.0) << "the frame shows the edit";
  }
}

}  // namespace
}  // namespace quorbelix::host_sim
