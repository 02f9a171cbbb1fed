// quorbelix-host on an image sequence made from the carried photograph (enlarged so that the
// face's 512 crop covers more than 576 frame pixels, drifting slowly), with every temporal control
// set on the command line: the simulated Premiere Pro with the effect linked into this program,
// the installed stand-in model set and the real rights worker. Every frame is written edited, each
// temporal stage writes its line for every frame, and frames rendered again by the session come back
// from the caches as they were.

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "host/adobe/entry_points.h"
#include "host/adobe/host_access/host_parameters.h"
#include "host/adobe/host_access/parameter_tables.h"
#include "host_sim/tool/ae_session.h"
#include "host_sim/tool/host_tool.h"
#include "host_sim/tool/premiere_session.h"
#include "tests/host_sim/tool/linked_tool.h"
#include "tests/model_set/installed_runtime.h"
#include "tests/renderer/support/photo_sequence.h"
#include "tests/support/captured_log.h"
#include "tests/support/test_support.h"

namespace quorbelix::host_sim {
namespace {

constexpr int kFrames = 5;

// Every temporal control on, with a smile, as --set arguments.
const std::vector<std::string> kTemporalControls = {
    "--set", "smile=1",
    "--set", "temporal_stabilize=1",
    "--set", "temporal_consistency=1",
    "--set", "detail_consistency=1",
    "--set", "mouth_motion_smoothing=50",
    "--set", "eye_motion_smoothing=50",
    "--set", "keyframe_interval=4",
    "--set", "motion_blur=2",
    "--set", "generated_feature_detail=1",
};

class TemporalSequenceToolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { runtime_ = new quorbelix::testing::InstalledRuntime; }
  static void TearDownTestSuite() { delete runtime_; }

  // The sequence's frames as 8-bit pictures in the scratch folder.
  TemporalSequenceToolTest() {
    sequence_.width = 1920;
    sequence_.height = 1080;
    sequence_.scale = 3.2;
    for (int k = 0; k < kFrames; ++k) {
      cv::Mat picture;
      sequence_.Picture(k).convertTo(picture, CV_8UC3, 255.0);
      frames_.push_back(picture);
      cv::imwrite(FrameFileName(Input(), k).string(), picture);
    }
  }

  std::vector<std::filesystem::path> InputFiles() const {
    std::vector<std::filesystem::path> files;
    for (int k = 0; k < kFrames; ++k) files.push_back(FrameFileName(Input(), k));
    return files;
  }
  std::filesystem::path Input() const { return scratch_.path() / "in_%04d.png"; }
  std::filesystem::path Output() const { return scratch_.path() / "out_%04d.png"; }

  static quorbelix::testing::InstalledRuntime* runtime_;
  quorbelix::testing::ScratchDirectory scratch_;
  quorbelix::testing::ScopedEnvironment data_home_{"XDG_DATA_HOME", scratch_.path().c_str()};
  quorbelix::testing::CapturedDiagnosticLog log_;
  quorbelix::testing::PhotoSequence sequence_;
  std::vector<cv::Mat> frames_;
};

quorbelix::testing::InstalledRuntime* TemporalSequenceToolTest::runtime_ = nullptr;

TEST_F(TemporalSequenceToolTest, ToolRendersTheSequenceWithEveryTemporalStage) {
  std::vector<std::string> arguments = {Input().string(), "--certify-yes", "-o", Output().string()};
  arguments.insert(arguments.end(), kTemporalControls.begin(), kTemporalControls.end());
  const LinkedToolRun run = RunLinkedTool(arguments);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err.find("warning"), std::string::npos) << run.err;
  EXPECT_NE(run.out.find("wrote 5 frame(s)"), std::string::npos) << run.out;
  for (int k = 0; k < kFrames; ++k) {
    const cv::Mat written = cv::imread(FrameFileName(Output(), k).string(), cv::IMREAD_COLOR);
    ASSERT_EQ(written.size(), frames_[static_cast<std::size_t>(k)].size()) << "frame " << k;
    EXPECT_GT(cv::norm(written, frames_[static_cast<std::size_t>(k)], cv::NORM_INF), 8.0)
        << "frame " << k << " must show the edit";
  }

  const std::vector<std::string> decisions = LinesWith(log_, "render uhd_detail mode=");
  ASSERT_EQ(decisions.size(), static_cast<std::size_t>(kFrames));
  for (const std::string& line : decisions) {
    const std::size_t at = line.find(" footprint=");
    ASSERT_NE(at, std::string::npos) << line;
    EXPECT_GT(std::stod(line.substr(at + 11)), 576.0) << line;
  }
  // Each temporal stage writes its line for every frame. The hold sees the frames of the clip
  // within two of the rendered one.
  const std::vector<std::string> hold = LinesWith(log_, "render reliability_hold present=");
  ASSERT_EQ(hold.size(), static_cast<std::size_t>(kFrames));
  const char* const present[kFrames] = {"00111", "01111", "11111", "11110", "11100"};
  for (int k = 0; k < kFrames; ++k) {
    EXPECT_EQ(hold[static_cast<std::size_t>(k)].rfind(
                  std::string("render reliability_hold present=") + present[k], 0),
              0u)
        << hold[static_cast<std::size_t>(k)];
  }
  EXPECT_EQ(LinesWith(log_, " temporal_mode=1 temporal_radius=").size(), static_cast<std::size_t>(kFrames));
  EXPECT_EQ(LinesWith(log_, "render keyframe_stabilizer strength=100.000000 ").size(),
            static_cast<std::size_t>(kFrames));
  EXPECT_EQ(LinesWith(log_, "render detail_consistency mode=1 ").size(), static_cast<std::size_t>(kFrames));
  EXPECT_EQ(LinesWith(log_, "render stage=temporal_detail elapsed_ms=").size(),
            static_cast<std::size_t>(kFrames));
  EXPECT_EQ(LinesWith(log_, "render motion_blur mode=2 ").size(), static_cast<std::size_t>(kFrames));
  EXPECT_EQ(LinesWith(log_, "render stage=uhd-application ").size(), static_cast<std::size_t>(kFrames));
  EXPECT_EQ(LinesWith(log_, " applied=true").size(), static_cast<std::size_t>(kFrames));
  EXPECT_EQ(LinesWith(log_, "render complete backend=").size(), static_cast<std::size_t>(kFrames));
  EXPECT_EQ(LinesWith(log_, " uhd_detail=enhanced ").size(), static_cast<std::size_t>(kFrames));
  EXPECT_EQ(LinesWith(log_, "render uhd_detail paste-back fallback").size(), 0u);
}

// One Premiere session renders the sequence twice with every temporal control. A frame asked for
// again at once is answered by the instance's memo of its last outputs; the second pass over the
// sequence replays every frame's completed result without a decode; each is the frame the first
// pass gave, byte for byte.
TEST_F(TemporalSequenceToolTest, ASequenceRenderedTwiceInOneSessionIsServedFromTheCaches) {
  std::vector<std::string> arguments = {Input().string(), "--certify-yes", "-o", Output().string()};
  arguments.insert(arguments.end(), kTemporalControls.begin(), kTemporalControls.end());
  HostCommandLine line;
  ASSERT_TRUE(ParseHostCommandLine(arguments, line).ok());
  std::shared_ptr<FrameReader> reader;
  ASSERT_TRUE(FrameReader::Open(Input(), MediaKind::kSequence, {}, reader).ok());
  std::istringstream yes("yes\n");
  std::ostringstream transcript;
  std::unique_ptr<PremiereSession> session;
  ASSERT_TRUE(PremiereSession::Start(
                  LinkedEffect(),
                  {InputFiles().front(), frames_.front().size(), 24, kFrames, InputFiles(), reader},
                  line.controls, yes, transcript, session)
                  .ok());
  bool certified = false;
  ASSERT_TRUE(session->RunSetup(certified).ok());
  ASSERT_TRUE(certified) << transcript.str();

  const auto render = [&](int k, cv::Mat& edited) {
    const Status rendered = session->RenderFrame(k, frames_[static_cast<std::size_t>(k)], edited);
    ASSERT_TRUE(rendered.ok()) << rendered.message;
  };
  std::vector<cv::Mat> first(kFrames);
  for (int k = 0; k < kFrames; ++k) render(k, first[static_cast<std::size_t>(k)]);
  const std::size_t decodes = LinesWith(log_, "-edited elapsed_ms=").size();
  ASSERT_EQ(LinesWith(log_, "render stage=completed-result-cache event=publication").size(),
            static_cast<std::size_t>(kFrames));
  EXPECT_TRUE(LinesWith(log_, "render stage=completed-result-cache event=hit").empty());

  cv::Mat again;
  render(kFrames - 1, again);
  EXPECT_EQ(LinesWith(log_, "adobe completed-output reuse frame=4.000000 draft=false ").size(), 1u);
  EXPECT_EQ(cv::norm(again, first.back(), cv::NORM_INF), 0.0);

  for (int k = 0; k < kFrames; ++k) {
    SCOPED_TRACE("frame " + std::to_string(k));
    cv::Mat second;
    render(k, second);
    EXPECT_EQ(LinesWith(log_, "render stage=completed-result-cache event=hit skipped_flow=true").size(),
              static_cast<std::size_t>(k + 1));
    EXPECT_EQ(cv::norm(second, first[static_cast<std::size_t>(k)], cv::NORM_INF), 0.0);
  }
  EXPECT_EQ(LinesWith(log_, "-edited elapsed_ms=").size(), decodes) << "nothing is decoded again";
  EXPECT_EQ(LinesWith(log_, "adobe completed-output reuse ").size(), 1u);
  EXPECT_TRUE(session->Finish().empty());
}

// Premiere checks the layer out at a neighbour's time: the session answers with that frame of the
// sequence, with the input world at the rendered frame's time, and with no pixels outside the clip.
TEST_F(TemporalSequenceToolTest, TheLayerAtAnotherTimeIsThatFrameOfTheSequence) {
  std::istringstream no;
  std::ostringstream transcript;
  std::shared_ptr<FrameReader> reader;
  ASSERT_TRUE(FrameReader::Open(Input(), MediaKind::kSequence, {}, reader).ok());
  std::unique_ptr<PremiereSession> session;
  ASSERT_TRUE(PremiereSession::Start(
                  LinkedEffect(),
                  {InputFiles().front(), frames_.front().size(), 24, kFrames, InputFiles(), reader}, {}, no,
                  transcript, session)
                  .ok());
  const auto layer_at = [&](A_long time) { return session->instance().input_frame(time); };
  HostWorld* const input = layer_at(0);
  ASSERT_NE(input, nullptr);
  // Outside the clip there is no frame to hand over.
  EXPECT_EQ(layer_at(kFrames * kSessionTimeStep), nullptr);
  EXPECT_EQ(layer_at(-kSessionTimeStep), nullptr);
  // Out of order and again, at a time inside each frame.
  for (const int k : {3, 1, 4, 2, 3, 1}) {
    SCOPED_TRACE("frame " + std::to_string(k));
    HostWorld* const world = layer_at(k * kSessionTimeStep + kSessionTimeStep / 2);
    ASSERT_NE(world, nullptr);
    EXPECT_NE(world, input);
    const cv::Mat& frame = frames_[static_cast<std::size_t>(k)];
    int wrong = 0;
    for (int y = 0; y < frame.rows; ++y) {
      for (int x = 0; x < frame.cols; ++x) {
        const unsigned char* pixel = world->Pixel(x, y);
        const cv::Vec3b expected = frame.at<cv::Vec3b>(y, x);
        wrong +=
            pixel[0] != expected[0] || pixel[1] != expected[1] || pixel[2] != expected[2] || pixel[3] != 255;
      }
    }
    EXPECT_EQ(wrong, 0);
  }
  EXPECT_TRUE(session->Finish().empty());
}

// After Effects keys the smile of one frame apart from the others' (the tool itself sets no keys):
// frame 4, the keyframe that frames 1 to 3 read, renders with another smile, so the work these
// frames take from it belongs to the frame-local reference cache. The renders after the first
// find there what the first stored: the memory lines count frame-local hits.
TEST_F(TemporalSequenceToolTest, AControlKeyedOnOneFrameSendsItsWorkToTheFrameLocalCache) {
  std::vector<ControlValue> controls;
  for (std::size_t i = 1; i < kTemporalControls.size(); i += 2) {
    const std::string& assignment = kTemporalControls[i];
    const std::size_t equals = assignment.find('=');
    const std::optional<std::size_t> index = ControlIndex(assignment.substr(0, equals));
    ASSERT_TRUE(index.has_value()) << assignment;
    controls.push_back({*index, std::stod(assignment.substr(equals + 1))});
  }
  std::shared_ptr<FrameReader> reader;
  ASSERT_TRUE(FrameReader::Open(Input(), MediaKind::kSequence, {}, reader).ok());
  std::istringstream yes("yes\n");
  std::ostringstream transcript;
  std::unique_ptr<AfterEffectsSession> session;
  ASSERT_TRUE(AfterEffectsSession::Start(
                  LinkedEffect(),
                  {InputFiles().front(), frames_.front().size(), 24, kFrames, InputFiles(), reader}, controls,
                  8, yes, transcript, session)
                  .ok());
  bool certified = false;
  ASSERT_TRUE(session->RunSetup(certified).ok());
  ASSERT_TRUE(certified);
  const adobe::generated::ParameterDeclaration& smile = adobe::generated::kParameters[*ControlIndex("smile")];
  const double usual = adobe::HostValueForCanonical(1.0, smile.display_scale);
  const double keyed = adobe::HostValueForCanonical(3.0, smile.display_scale);
  session->instance().keyframes[smile.host_row] = {
      {0, usual}, {3 * kSessionTimeStep, usual}, {4 * kSessionTimeStep, keyed}};
  for (int k = 0; k < kFrames; ++k) {
    cv::Mat edited;
    ASSERT_TRUE(session->RenderFrame(k, frames_[static_cast<std::size_t>(k)], edited).ok()) << "frame " << k;
  }
  EXPECT_TRUE(session->Finish().empty());

  const std::vector<std::string> memory = LinesWith(log_, "render memory mode=");
  ASSERT_EQ(memory.size(), static_cast<std::size_t>(kFrames));
  const auto field = [](const std::string& line, const std::string& name) {
    const std::size_t at = line.find(" " + name + "=");
    return at == std::string::npos ? -1L : std::stol(line.substr(at + name.size() + 2));
  };
  long hits = 0;
  for (const std::string& line : memory) {
    EXPECT_GE(field(line, "frame_local_hits"), 0) << line;
    hits += field(line, "frame_local_hits");
  }
  EXPECT_EQ(field(memory.front(), "frame_local_hits"), 0) << "the first render finds the cache empty";
  EXPECT_GT(field(memory.back(), "frame_local_entries"), 0) << memory.back();
  EXPECT_GT(hits, 0);
  // The neighbours' references are their own crops': the second render finds those the first made.
  const std::vector<std::string> references = LinesWith(log_, "render feature_references ");
  ASSERT_EQ(references.size(), static_cast<std::size_t>(kFrames));
  EXPECT_GT(field(references[1], "raw_cache_hits"), 0) << references[1];
}

}  // namespace
}  // namespace quorbelix::host_sim
