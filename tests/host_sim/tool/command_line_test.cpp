/*
 * Checks how the arguments of quorbelix-host become a HostCommandLine, and what the tool prints
 * and returns. The first two tests call ParseHostCommandLine directly, one for refusals and one
 * for accepted lines. The last runs RunHostTool with string streams and a loader that fails on
 * purpose, so it needs no effect module.
 */
#include "host_sim/tool/command_line.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "host/adobe/host_access/parameter_tables.h"
#include "host_sim/tool/host_tool.h"
#include "tests/support/test_support.h"

namespace quorbelix::host_sim {
namespace {

using quorbelix::testing::FixturePath;

// The parser looks at the file system, so Photo() names a real picture and Out() a path in a
// folder that exists. Without them a case could be refused for a missing file instead of the rule
// it is about.
class CommandLineTest : public ::testing::Test {
 protected:
  std::string Photo() const { return FixturePath("images/astronaut.png").string(); }
  std::string Out(const std::string& name) const { return (scratch_.path() / name).string(); }

  quorbelix::testing::ScratchDirectory scratch_;
};

TEST_F(CommandLineTest, RefusalsNameTheArgumentAndTheRule) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string message;  // a part of the refusal
  };
  const std::string photo = Photo();
  const std::string out = Out("out.png");
  // The numeric cases sit close to the rules: smile ends at 13, so 13.5 is refused, as is -14
  // below -13; mask_mode refuses 0.5 although it lies between 0 and 2, because it takes whole
  // numbers only. The text nan is refused although common number parsers accept it.
  const std::vector<Case> cases = {
      {"no input", {"--output", out}, "No input was given"},
      {"missing input",
       {"/nonexistent/photo.png", "-o", out},
       "The input /nonexistent/photo.png does not exist"},
      {"missing sequence folder",
       {"/nonexistent/f_%04d.png", "-o", Out("o_%04d.png")},
       "folder /nonexistent does"},
      {"second input", {photo, photo, "-o", out}, "is a second one"},
      {"unknown option", {photo, "-o", out, "--sharpen"}, "Unknown option --sharpen"},
      {"option without value", {photo, "--output"}, "--output needs a value."},
      {"unknown control", {photo, "-o", out, "--set", "smirk=1"}, "--set smirk=1: no control is named smirk"},
      {"above the range", {photo, "-o", out, "--set", "smile=13.5"}, "smile takes values from -13 to 13."},
      {"below the range", {photo, "-o", out, "--set", "smile=-14"}, "smile takes values from -13 to 13."},
      {"fraction of a choice",
       {photo, "-o", out, "--set", "mask_mode=0.5"},
       "mask_mode takes whole numbers from 0 to 2"},
      {"not a number", {photo, "-o", out, "--set", "smile=lots"}, "lots is not a number."},
      {"not finite", {photo, "-o", out, "--set", "smile=nan"}, "nan is not a number."},
      {"no value", {photo, "-o", out, "--set", "smile="}, "expected NAME=VALUE"},
      {"nothing written", {photo, "--set", "smile=1"}, "Nothing would be written"},
      {"output folder missing",
       {photo, "-o", "/nonexistent/out.png"},
       "the folder /nonexistent does not exist"},
      {"output not a picture", {photo, "-o", Out("out.txt")}, "a still is written as a picture"},
      {"output is a folder", {photo, "--before-after", scratch_.path().string()}, "this is a folder"},
      {"output over the input", {photo, "-o", photo}, "would overwrite the input"},
      {"unknown host", {photo, "-o", out, "--host", "resolve"}, "the host is premiere or aftereffects"},
      {"unknown depth", {photo, "-o", out, "--host", "aftereffects", "--bpc", "10"}, "at 8, 16 or 32 bits"},
      {"depth without After Effects", {photo, "-o", out, "--bpc", "16"}, "--bpc is for After Effects"},
      {"sequence into one file", {Out("in_%04d.png"), "-o", out}, "written as a pattern of picture files"},
      {"video into a picture", {photo + ".mov", "-o", out}, "does not exist"},
  };
  for (const Case& c : cases) {
    // A fresh record for each case keeps one case's settings out of the next.
    HostCommandLine line;
    const Status status = ParseHostCommandLine(c.arguments, line);
    EXPECT_EQ(status.code, StatusCode::kInvalidArgument) << c.name;
    // Only a part of the message is compared, so the wording around it may change without breaking
    // the case.
    EXPECT_NE(status.message.find(c.message), std::string::npos) << c.name << ": " << status.message;
  }
}

TEST_F(CommandLineTest, AcceptedLineCarriesControlsByCanonicalIndexAndTheOutputs) {
  HostCommandLine line;
  const Status status =
      ParseHostCommandLine({Photo(), "--set", "smile=1", "--set", "mask_mode=2", "--set", "smile=-13",
                            "--certify-yes", "--before-after", Out("pair.png"), "-o", Out("edited.jpg")},
                           line);
  ASSERT_TRUE(status.ok()) << status.message;
  EXPECT_EQ(line.kind, MediaKind::kStill);
  EXPECT_TRUE(line.certify_yes);
  EXPECT_EQ(line.before_after, Out("pair.png"));
  EXPECT_EQ(line.output, Out("edited.jpg"));
  // Controls keep the order of the arguments and repeats are not merged: smile=1 stays as entry 0
  // and smile=-13 follows as entry 2. Code that applies them has to expect the same index twice.
  ASSERT_EQ(line.controls.size(), 3u);
  EXPECT_EQ(adobe::generated::kParameters[line.controls[0].canonical_index].name, "smile");
  EXPECT_EQ(line.controls[0].value, 1.0);
  EXPECT_EQ(adobe::generated::kParameters[line.controls[1].canonical_index].name, "mask_mode");
  EXPECT_EQ(line.controls[1].value, 2.0);
  EXPECT_EQ(line.controls[2].value, -13.0);  // the range is inclusive
  EXPECT_EQ(line.host, ToolHost::kPremiere);

  ASSERT_TRUE(
      ParseHostCommandLine({Photo(), "-o", Out("a.png"), "--host", "aftereffects", "--bpc", "16"}, line)
          .ok());
  EXPECT_EQ(line.host, ToolHost::kAfterEffects);
  EXPECT_EQ(line.bits_per_channel, 16);

  // No frame files exist here, so a sequence is accepted without its pictures being found. The
  // output pattern sets its own padding: %03d turns frame 7 into 007, whatever the input uses.
  ASSERT_TRUE(ParseHostCommandLine({Out("in_%04d.png"), "-o", Out("out_%03d.png")}, line).ok());
  EXPECT_EQ(line.kind, MediaKind::kSequence);
  EXPECT_EQ(FrameFileName(line.output, 7), Out("out_007.png"));
  // The kind follows from the extension in either letter case; these names need no file behind
  // them.
  EXPECT_EQ(MediaKindOf("take.MOV"), MediaKind::kVideo);
  EXPECT_EQ(MediaKindOf("still.JPG"), MediaKind::kStill);
}

TEST_F(CommandLineTest, ToolAnswersRefusalsWithStatusTwoAndHelpWithTheControls) {
  std::istringstream in;
  std::ostringstream out, err;
  int loads = 0;
  // Counts its calls and then fails, which shows whether the tool got as far as loading and stops
  // it there.
  const ModuleLoader load = [&loads](std::unique_ptr<PluginModule>&) {
    ++loads;
    return Status::Error(StatusCode::kUnavailable, "not needed");
  };
  EXPECT_EQ(RunHostTool({Photo(), "-o", Out("a.png"), "--set", "smile=99"}, load, {in, out, err}), 2);
  EXPECT_EQ(err.str(), "quorbelix-host: --set smile=99: smile takes values from -13 to 13.\n");
  // A refused line must end the run before the module is loaded.
  EXPECT_EQ(loads, 0);

  // The stream keeps what was written, so the first message has to go before the next exact
  // comparison. Status 1 marks a valid line whose run failed, against 2 for a refused line.
  err.str("");
  EXPECT_EQ(RunHostTool({Photo(), "-o", Out("a.png")}, load, {in, out, err}), 1);
  EXPECT_EQ(err.str(), "quorbelix-host: The effect module could not be loaded: not needed\n");
  EXPECT_FALSE(std::filesystem::exists(Out("a.png")));

  EXPECT_EQ(RunHostTool({"--help"}, load, {in, out, err}), 0);
  const std::string help = out.str();
  EXPECT_NE(help.find("Usage: quorbelix-host INPUT"), std::string::npos);
  // The spaces around the name make it match as a whole word at the start of its entry; without
  // the trailing one, a control could pass on a longer name that begins the same way.
  for (const auto& control : adobe::generated::kParameters) {
    EXPECT_NE(help.find("  " + std::string(control.name) + " "), std::string::npos) << control.name;
  }
  // The padding is compared exactly, so a change of the column width in the help text fails here.
  EXPECT_NE(help.find("  smile                           -13 to 13, default 0\n"), std::string::npos) << help;
}

}  // namespace
}  // namespace quorbelix::host_sim
