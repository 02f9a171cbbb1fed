// The whole chain on the carried photograph: the simulated Premiere Pro (and After Effects) of
// quorbelix-host with
// the effect linked into this program, the installed stand-in model set and the real rights
// worker on a ledger of the test's own. A certified photograph comes back with its face edited
// and every pixel outside the pasted rectangle untouched, through the session and through the
// tool; an uncertified one comes back unchanged; and the tool's output for fixed controls stays
// within a stated tolerance of a stored reference picture. Through After Effects, at 8, 16 and 32 bits
// per channel, the certified photograph comes back edited and the rest of it equal to the source
// within the depth's rounding.

#include <gtest/gtest.h>

#include <algorithm>
#include <opencv2/imgcodecs.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/diagnostic_log.h"
#include "host/adobe/entry_points.h"
#include "host_sim/tool/ae_session.h"
#include "host_sim/tool/host_tool.h"
#include "host_sim/tool/premiere_session.h"
#include "renderer/attempt/attempt_frame.h"
#include "renderer/attempt/attempt_state.h"
#include "renderer/production_renderer.h"
#include "tests/model_set/installed_runtime.h"
#include "tests/support/captured_log.h"
#include "tests/support/test_support.h"

namespace quorbelix::host_sim {
namespace {

using quorbelix::testing::FixturePath;

// The reference picture of the golden test and the arguments that make it. scripts/update-golden
// runs build/quorbelix-host with the same arguments to write it again.
constexpr const char* kGoldenPath = QUORBELIX_SOURCE_DIR "/tests/host_sim/tool/golden/astronaut-smile.png";
const std::vector<std::string> kGoldenControls = {"--set", "smile=1", "--set", "eyebrow=5"};

std::unique_ptr<PluginModule> LinkedEffect() {
  return PluginModule::InProcess(PluginDataEntryFunction2, EffectMain);
}

class PremiereEndToEndTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { runtime_ = new quorbelix::testing::InstalledRuntime; }
  static void TearDownTestSuite() { delete runtime_; }

  // The production attempt, reporting the host rectangle its paste changed.
  PremiereEndToEndTest()
      : factory_([this] {
          native::AttemptStages stages = native::ProductionAttemptStages();
          stages.paste_back = [this, paste_back = stages.paste_back](native::AttemptState& state) {
            const native::StageResult result = paste_back(state);
            pasted_ = state.paste.changed;
            return result;
          };
          return native::ProductionRenderer::Create(
              {.attempt = native::MakeRenderAttempt(std::move(stages))});
        }) {}

  // The pasted host rectangle in picture rows (the renderer counts rows from the bottom).
  cv::Rect Pasted() const {
    return cv::Rect(pasted_.left, photo_.rows - pasted_.bottom, static_cast<int>(pasted_.width()),
                    static_cast<int>(pasted_.height()));
  }

  // The face changed inside the pasted rectangle, a small part of the picture, and nothing
  // outside it by more than `tolerance` levels.
  void ExpectFaceEdited(const cv::Mat& edited, double tolerance = 0) const {
    ASSERT_EQ(edited.size(), photo_.size());
    ASSERT_EQ(edited.type(), photo_.type());
    const cv::Rect pasted = Pasted();
    ASSERT_FALSE(pasted.empty());
    EXPECT_LT(pasted.area(), photo_.total() / 2) << "the paste covers the face, not the picture";
    cv::Mat outside = cv::Mat::ones(photo_.size(), CV_8U);
    outside(pasted).setTo(0);
    cv::Mat difference;
    cv::absdiff(photo_, edited, difference);
    std::vector<cv::Mat> channels;
    cv::split(difference, channels);
    for (const cv::Mat& channel : channels) {
      EXPECT_EQ(cv::countNonZero((channel > tolerance) & outside), 0) << "a pixel outside the paste changed";
    }
    int changed = 0;
    for (const cv::Mat& channel : channels) changed += cv::countNonZero(channel(pasted));
    EXPECT_GT(changed, 1000) << "the smile must change the face";
  }

  int RunTool(std::vector<std::string> arguments, const std::string& answers, std::string* err = nullptr,
              std::string* printed = nullptr) {
    std::istringstream in(answers);
    std::ostringstream out, errors;
    const int status = RunHostTool(arguments,
                                   [](std::unique_ptr<PluginModule>& module) {
                                     module = LinkedEffect();
                                     return Status::Ok();
                                   },
                                   {in, out, errors});
    if (err != nullptr) *err = errors.str();
    if (printed != nullptr) *printed = out.str();
    EXPECT_EQ(errors.str().find("warning"), std::string::npos) << errors.str();
    return status;
  }
  std::string Out(const std::string& name) const { return (scratch_.path() / name).string(); }

  static quorbelix::testing::InstalledRuntime* runtime_;
  quorbelix::testing::ScratchDirectory scratch_;
  quorbelix::testing::ScopedEnvironment data_home_{"XDG_DATA_HOME", scratch_.path().c_str()};
  PixelBounds pasted_;
  native::ScopedProductionRendererFactory factory_;
  const std::filesystem::path photo_path_ = FixturePath("images/astronaut.png");
  const cv::Mat photo_ = cv::imread(photo_path_.string(), cv::IMREAD_COLOR);
};

quorbelix::testing::InstalledRuntime* PremiereEndToEndTest::runtime_ = nullptr;

TEST_F(PremiereEndToEndTest, CertifiedPhotographComesBackWithOnlyItsFaceEdited) {
  std::istringstream yes("yes\n");
  std::ostringstream transcript;
  std::unique_ptr<PremiereSession> session;
  ASSERT_TRUE(PremiereSession::Start(LinkedEffect(), {photo_path_, photo_.size(), 24, 1},
                                     {{*ControlIndex("smile"), 1.0}}, yes, transcript, session)
                  .ok());
  bool certified = false;
  ASSERT_TRUE(session->RunSetup(certified).ok());
  EXPECT_TRUE(certified) << transcript.str();
  cv::Mat edited;
  const Status rendered = session->RenderFrame(0, photo_, edited);
  ASSERT_TRUE(rendered.ok()) << rendered.message;
  ExpectFaceEdited(edited);
  EXPECT_TRUE(session->Finish().empty());
}

TEST_F(PremiereEndToEndTest, UncertifiedPhotographPassesThroughTheToolUnchanged) {
  std::string err;
  std::string printed;
  ASSERT_EQ(RunTool({photo_path_.string(), "--set", "smile=1", "-o", Out("out.png")}, "no\n", &err, &printed),
            0)
      << err;
  // Both windows were shown from their descriptions: the setup panel, then the rights dialog.
  std::size_t at = 0;
  for (std::string_view piece :
       {"Quorbelix Setup", "== Rights certification ==", "== Generated detail model pack ==",
        "[ Close ] (Return)", "DIGITAL ALTERATION", "  | This tool alters a real person's facial expression",
        "[ ] I have read and certify the statement above.",
        "[ Yes ] (Return) (unavailable)   [ No ] (Escape)", "Not certified"}) {
    const auto found = printed.find(piece, at);
    ASSERT_NE(found, std::string::npos) << piece << "\nin\n" << printed;
    at = found + piece.size();
  }
  EXPECT_NE(err.find("the source is not certified, so its frames are written unchanged"), std::string::npos)
      << err;
  const cv::Mat written = cv::imread(Out("out.png"), cv::IMREAD_COLOR);
  ASSERT_EQ(written.size(), photo_.size());
  EXPECT_EQ(cv::norm(written, photo_, cv::NORM_INF), 0.0);
}

TEST_F(PremiereEndToEndTest, ToolWritesTheEditedPhotographAndItsBeforeAfter) {
  std::string err;
  ASSERT_EQ(RunTool({photo_path_.string(), "--set", "smile=1", "--certify-yes", "-o", Out("edited.png"),
                     "--before-after", Out("pair.png")},
                    "", &err),
            0)
      << err;
  const cv::Mat edited = cv::imread(Out("edited.png"), cv::IMREAD_COLOR);
  ExpectFaceEdited(edited);
  const cv::Mat pair = cv::imread(Out("pair.png"), cv::IMREAD_COLOR);
  ASSERT_EQ(pair.size(), cv::Size(photo_.cols * 2, photo_.rows));
  EXPECT_EQ(cv::norm(pair(cv::Rect(0, 0, photo_.cols, photo_.rows)), photo_, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(pair(cv::Rect(photo_.cols, 0, photo_.cols, photo_.rows)), edited, cv::NORM_INF), 0.0);
}

// After Effects hands the photograph over in ARGB worlds of each depth; 8-bit values survive 16-bit
// units and floats exactly, so one level covers any rounding on the way back.
TEST_F(PremiereEndToEndTest, AfterEffectsEditsTheCertifiedPhotographAtEachBitDepth) {
  for (const char* bits : {"8", "16", "32"}) {
    SCOPED_TRACE(std::string(bits) + " bits per channel");
    const std::string out = Out(std::string("ae-") + bits + ".png");
    std::string err;
    ASSERT_EQ(RunTool({photo_path_.string(), "--host", "aftereffects", "--bpc", bits, "--set", "smile=1",
                       "--certify-yes", "-o", out},
                      "", &err),
              0)
        << err;
    ExpectFaceEdited(cv::imread(out, cv::IMREAD_COLOR), std::string(bits) == "8" ? 0 : 1);
  }
}

// Tolerance: ONNX Runtime may pick other kernels on another processor, so values may move by a
// few levels; a changed edit moves many pixels by far more.
TEST_F(PremiereEndToEndTest, GoldenSmileStaysWithinToleranceOfItsReference) {
  std::vector<std::string> arguments = {photo_path_.string(), "--certify-yes", "-o", Out("golden.png")};
  arguments.insert(arguments.end(), kGoldenControls.begin(), kGoldenControls.end());
  std::string err;
  ASSERT_EQ(RunTool(arguments, "", &err), 0) << err;
  const cv::Mat rendered = cv::imread(Out("golden.png"), cv::IMREAD_COLOR);
  const cv::Mat reference = cv::imread(kGoldenPath, cv::IMREAD_COLOR);
  ASSERT_FALSE(reference.empty()) << kGoldenPath << " is missing; scripts/update-golden writes it";
  ASSERT_EQ(rendered.size(), reference.size());
  cv::Mat difference;
  cv::absdiff(rendered, reference, difference);
  EXPECT_LE(cv::norm(difference, cv::NORM_INF), 8.0);
  EXPECT_LE(cv::countNonZero(difference.reshape(1) > 2), static_cast<int>(difference.total() * 3 / 200))
      << "more than 0.5% of the values differ by more than 2 levels";
  EXPECT_GT(cv::norm(reference, photo_, cv::NORM_INF), 8.0) << "the reference must show an edit";
}

// The render's own depth reaches the file: at 16 bits a 16-bit PNG, at 32 a float TIFF, each
// equal value for value to the frame the After Effects session rendered at that depth, and
// holding more levels than an 8-bit picture could.
TEST_F(PremiereEndToEndTest, AfterEffectsDepthIsWrittenAsSixteenBitPngAndFloatTiff) {
  struct Case {
    int bits;
    const char* file;
    int type;
  };
  for (const Case& c : {Case{16, "deep.png", CV_16UC3}, Case{32, "deep.tif", CV_32FC3}}) {
    SCOPED_TRACE(c.file);
    std::istringstream yes("yes\n");
    std::ostringstream transcript;
    std::unique_ptr<AfterEffectsSession> session;
    ASSERT_TRUE(AfterEffectsSession::Start(LinkedEffect(), {photo_path_, photo_.size(), 24, 1},
                                           {{*ControlIndex("smile"), 1.0}}, c.bits, yes, transcript, session)
                    .ok());
    bool certified = false;
    ASSERT_TRUE(session->RunSetup(certified).ok());
    cv::Mat rendered;
    ASSERT_TRUE(session->RenderFrame(0, photo_, rendered).ok());
    EXPECT_TRUE(session->Finish().empty());
    session.reset();
    ASSERT_EQ(rendered.type(), c.type);

    std::string err;
    ASSERT_EQ(RunTool({photo_path_.string(), "--host", "aftereffects", "--bpc", std::to_string(c.bits),
                       "--set", "smile=1", "--certify-yes", "-o", Out(c.file)},
                      "", &err),
              0)
        << err;
    EXPECT_EQ(err.find("bits per channel, so"), std::string::npos) << "no depth was lost: " << err;
    const cv::Mat written = cv::imread(Out(c.file), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(written.type(), c.type);
    EXPECT_EQ(cv::norm(written, rendered, cv::NORM_INF), 0.0);
    cv::Mat green;
    cv::extractChannel(written, green, 1);
    green.convertTo(green, CV_32F);
    std::set<float> levels(green.begin<float>(), green.end<float>());
    EXPECT_GT(levels.size(), 256u) << "the face is edited at the render's depth";
  }

  // A format without a deeper form is written at 8 bits, which is said once.
  std::string err;
  ASSERT_EQ(RunTool({photo_path_.string(), "--host", "aftereffects", "--bpc", "16", "--certify-yes", "-o",
                     Out("shallow.jpg"), "--before-after", Out("pair.png")},
                    "", &err),
            0)
      << err;
  EXPECT_NE(err.find("quorbelix-host: shallow.jpg holds at most 8 bits per channel, so the 16-bit frames are "
                     "written at 8 bits.\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("pair.png holds"), std::string::npos) << err;
  EXPECT_EQ(cv::imread(Out("shallow.jpg"), cv::IMREAD_UNCHANGED).type(), CV_8UC3);
  EXPECT_EQ(cv::imread(Out("pair.png"), cv::IMREAD_UNCHANGED).type(), CV_16UC3);
}

// --log copies the run's lines of the diagnostic log, render lines included and earlier lines
// left out; --quiet leaves standard error empty on success.
TEST_F(PremiereEndToEndTest, LogCopiesTheRunsRenderLinesAndQuietPrintsNothingOfItsOwn) {
  quorbelix::testing::CapturedDiagnosticLog log;
  WriteDiagnosticLogLine("a line from before the run");
  ASSERT_EQ(log.Lines().size(), 1u);
  std::string err, out;
  ASSERT_EQ(RunTool({photo_path_.string(), "--set", "smile=1", "--certify-yes", "--quiet", "-o", Out("q.png"),
                     "--log", Out("run.log")},
                    "", &err, &out),
            0);
  EXPECT_EQ(err, "");
  EXPECT_EQ(out.find("quorbelix-host: wrote"), std::string::npos) << out;
  EXPECT_TRUE(std::filesystem::exists(Out("q.png")));

  const std::string copied = quorbelix::testing::ReadWholeFile(Out("run.log"));
  const std::vector<std::string> lines = quorbelix::testing::SplitLines(copied);
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [](const std::string& line) { return line.rfind("render complete backend=", 0) == 0; }),
      1)
      << copied;
  EXPECT_EQ(copied.find("a line from before the run"), std::string::npos);
  const std::string whole = log.Text();
  ASSERT_GE(whole.size(), copied.size());
  EXPECT_EQ(whole.substr(whole.size() - copied.size()), copied) << "the copy is the log's tail";
}

// An output OpenCV refuses only when encoding (a colour frame into a grey-only format) ends the run
// with status 1 and the tool's one line, after the render, and leaves no file.
TEST_F(PremiereEndToEndTest, AnEncoderFailureEndsTheRunWithOneLine) {
  std::string err;
  EXPECT_EQ(RunTool({photo_path_.string(), "--certify-yes", "--quiet", "-o", Out("grey.pgm")}, "", &err), 1);
  const std::string start = "quorbelix-host: The picture " + Out("grey.pgm") + " could not be encoded (";
  EXPECT_EQ(err.rfind(start, 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_FALSE(std::filesystem::exists(Out("grey.pgm")));
}

}  // namespace
}  // namespace quorbelix::host_sim
