/*
 * Checks the support mask built from a neutral and an edited decode, and the log line that goes
 * with it. The fixture supplies synthetic decodes, an identity crop, landmarks and a clock; each
 * test changes some inputs, calls the builder and compares the mask, the flag passed by reference
 * and the captured lines. Success and failure each write a line, while cancellation and a decode
 * of another size write none.
 */
#include "renderer/attempt/standard_edit_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/captured_log.h"
#include "tests/support/fake_clock.h"

namespace quorbelix::native {
namespace {

// Decodes whose edit brightens a square inside a face hull, over the identity crop.
class StandardEditSupportTest : public ::testing::Test {
 protected:
  StandardEditSupportTest() {
    cv::Mat neutral(512, 512, CV_32FC3);
    cv::randu(neutral, 0.2, 0.8);
    cv::Mat edited = neutral.clone();
    edited(cv::Rect(200, 200, 100, 100)) += cv::Scalar::all(0.2);
    // A freshly allocated Mat is continuous, so one pointer covers all 512 x 512 x 3 = 786432
    // floats.
    neutral_.assign(neutral.ptr<float>(), neutral.ptr<float>() + neutral.total() * 3);
    edited_.assign(edited.ptr<float>(), edited.ptr<float>() + edited.total() * 3);
    inputs_.neutral = &neutral_;
    inputs_.edited = &edited_;
    inputs_.supports = &supports_;
    inputs_.crop.forward = kIdentityMatrix3;
    inputs_.crop.inverse = kIdentityMatrix3;
    inputs_.crop.size = 512.0;
    inputs_.landmarks = landmarks_;
    // Each reading moves the clock on by 1500 microseconds, so a start and an end reading lie 1.5
    // ms apart and the log shows elapsed_ms=1.500000 on every run.
    inputs_.now = [this] {
      const auto now = clock_.Now();
      clock_.Advance(std::chrono::microseconds(1500));
      return now;
    };
  }

  std::vector<std::string> SupportLines() {
    std::vector<std::string> lines;
    for (const std::string& line : log_.Lines()) {
      if (line.starts_with("render standard_edit_support")) lines.push_back(line);
    }
    return lines;
  }

  testing::CapturedDiagnosticLog log_;
  testing::FakeSteadyClock clock_;
  std::vector<float> neutral_;
  std::vector<float> edited_;
  std::vector<Point2d> landmarks_{{150, 150}, {350, 150}, {350, 350}, {150, 350}, {250, 250}};
  UhdAnatomicalSupportCache supports_;
  StandardEditSupportInputs inputs_;
};

TEST_F(StandardEditSupportTest, SupportsTheEditAndSaysSo) {
  bool cancelled = false;
  const cv::Mat support = BuildStandardEditSupport(inputs_, cancelled);
  ASSERT_EQ(support.size(), cv::Size(512, 512));
  // (250, 250) lies in the edited square from 200 to 300 and inside the hull from 150 to 350; (20,
  // 20) lies in neither.
  EXPECT_FLOAT_EQ(support.at<float>(250, 250), 1.0f);
  EXPECT_EQ(support.at<float>(20, 20), 0.0f);
  EXPECT_FALSE(cancelled);
  EXPECT_EQ(supports_.Entries(), 1u);

  // Identical decodes: success with no support.
  inputs_.edited = &neutral_;
  EXPECT_TRUE(BuildStandardEditSupport(inputs_, cancelled).empty());
  EXPECT_THAT(SupportLines(),
              ::testing::ElementsAre("render standard_edit_support elapsed_ms=1.500000 applied=1 status=ok",
                                     "render standard_edit_support elapsed_ms=1.500000 applied=0 status=ok"));
}

TEST_F(StandardEditSupportTest, AFailureIsLoggedAndFlagged) {
  // Three points on one line enclose no area, which makes the hull degenerate. The flag raised is
  // the one that also reports cancellation; the log line tells the two apart.
  const std::vector<Point2d> line{{10, 10}, {20, 20}, {30, 30}};
  inputs_.landmarks = line;
  bool failed = false;
  EXPECT_TRUE(BuildStandardEditSupport(inputs_, failed).empty());
  EXPECT_TRUE(failed);
  EXPECT_THAT(SupportLines(),
              ::testing::ElementsAre("render standard_edit_support elapsed_ms=1.500000 applied=0 "
                                     "status=UHD detail landmark hull is degenerate."));
}

TEST_F(StandardEditSupportTest, CancellationAndOtherSizesWriteNoLine) {
  const std::vector<float> small(256 * 256 * 3, 0.5f);
  const struct {
    const char* name;
    const std::vector<float>* edited;
    bool cancel;
    bool stale;
    bool cancelled;
  } cases[] = {
      {"cancelled during the support", &edited_, true, false, true},
      {"stale after the support", &edited_, false, true, true},
      {"decode of another size", &small, false, false, false},
  };
  for (const auto& entry : cases) {
    inputs_.edited = entry.edited;
    inputs_.cancel = [&entry] { return entry.cancel; };
    std::vector<std::string> stages;
    // Records the stage names, so that the stale case can show that the check was made once, under
    // "standard-support".
    inputs_.stage_cancelled = [&](const char* stage) {
      stages.emplace_back(stage);
      return entry.stale;
    };
    bool cancelled = false;
    EXPECT_TRUE(BuildStandardEditSupport(inputs_, cancelled).empty()) << entry.name;
    EXPECT_EQ(cancelled, entry.cancelled) << entry.name;
    if (entry.stale) {
      EXPECT_THAT(stages, ::testing::ElementsAre("standard-support"));
    }
  }
  // Checked once after the loop, because the captured log spans all three cases.
  EXPECT_TRUE(SupportLines().empty());
}

}  // namespace
}  // namespace quorbelix::native
