#include "host_sim/tool/command_line.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/adobe/host_access/parameter_tables.h"
#include "host_sim/tool/host_tool.h"
#include "tests/support/captured_log.h"
#include "tests/support/test_support.h"

namespace quorbelix::host_sim {
namespace {

using quorbelix::testing::FixturePath;

// A module loader that counts its calls and loads nothing.
ModuleLoader CountingLoader(int& loads) {
  return [&loads](std::unique_ptr<PluginModule>&) {
    ++loads;
    return Status::Error(StatusCode::kUnavailable, "not needed");
  };
}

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
       "mask_mode is one of 0 Off, 1 Whole Face, 2 Custom Regions."},
      {"fraction of a whole number", {photo, "-o", out, "--set", "gpu_device=0.5"}, "takes whole numbers"},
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
    HostCommandLine line;
    const Status status = ParseHostCommandLine(c.arguments, line);
    EXPECT_EQ(status.code, StatusCode::kInvalidArgument) << c.name;
    EXPECT_NE(status.message.find(c.message), std::string::npos) << c.name << ": " << status.message;
  }
}

TEST_F(CommandLineTest, AcceptedLineCarriesControlsByCanonicalIndexAndTheOutputs) {
  HostCommandLine line;
  const Status status =
      ParseHostCommandLine({Photo(), "--set", "smile=-13", "--set", "mask_mode=2", "--set", "eyebrow=1",
                            "--certify-yes", "--before-after", Out("pair.png"), "-o", Out("edited.jpg")},
                           line);
  ASSERT_TRUE(status.ok()) << status.message;
  EXPECT_EQ(line.kind, MediaKind::kStill);
  EXPECT_TRUE(line.certify_yes);
  EXPECT_EQ(line.before_after, Out("pair.png"));
  EXPECT_EQ(line.output, Out("edited.jpg"));
  ASSERT_EQ(line.controls.size(), 3u);
  EXPECT_EQ(adobe::generated::kParameters[line.controls[0].canonical_index].name, "smile");
  EXPECT_EQ(line.controls[0].value, -13.0);  // the range is inclusive
  EXPECT_EQ(adobe::generated::kParameters[line.controls[1].canonical_index].name, "mask_mode");
  EXPECT_EQ(line.controls[1].value, 2.0);
  EXPECT_EQ(adobe::generated::kParameters[line.controls[2].canonical_index].name, "eyebrow");
  EXPECT_EQ(line.controls[2].value, 1.0);
  EXPECT_EQ(line.host, ToolHost::kPremiere);

  ASSERT_TRUE(
      ParseHostCommandLine({Photo(), "-o", Out("a.png"), "--host", "aftereffects", "--bpc", "16"}, line)
          .ok());
  EXPECT_EQ(line.host, ToolHost::kAfterEffects);
  EXPECT_EQ(line.bits_per_channel, 16);

  ASSERT_TRUE(ParseHostCommandLine({Out("in_%04d.png"), "-o", Out("out_%03d.png")}, line).ok());
  EXPECT_EQ(line.kind, MediaKind::kSequence);
  EXPECT_EQ(FrameFileName(line.output, 7), Out("out_007.png"));
  EXPECT_EQ(MediaKindOf("take.MOV"), MediaKind::kVideo);
  EXPECT_EQ(MediaKindOf("still.JPG"), MediaKind::kStill);
}

TEST_F(CommandLineTest, ToolAnswersRefusalsWithStatusTwoAndHelpWithTheControls) {
  std::istringstream in;
  std::ostringstream out, err;
  int loads = 0;
  const ModuleLoader load = CountingLoader(loads);
  EXPECT_EQ(RunHostTool({Photo(), "-o", Out("a.png"), "--set", "smile=99"}, load, {in, out, err}), 2);
  EXPECT_EQ(err.str(), "quorbelix-host: --set smile=99: smile takes values from -13 to 13.\n");
  EXPECT_EQ(loads, 0);

  err.str("");
  EXPECT_EQ(RunHostTool({Photo(), "-o", Out("a.png")}, load, {in, out, err}), 1);
  EXPECT_EQ(err.str(), "quorbelix-host: The effect module could not be loaded: not needed\n");
  EXPECT_FALSE(std::filesystem::exists(Out("a.png")));

  EXPECT_EQ(RunHostTool({"--help"}, load, {in, out, err}), 0);
  const std::string help = out.str();
  EXPECT_NE(help.find("Usage: quorbelix-host INPUT"), std::string::npos);
  for (const auto& control : adobe::generated::kParameters) {
    EXPECT_NE(help.find("  " + std::string(control.name) + " "), std::string::npos) << control.name;
  }
  EXPECT_NE(help.find("  smile                           -13 to 13, default 0\n"), std::string::npos) << help;
}

// Choice controls take an item's number or its name as the popup shows it (case aside); anything
// else is refused with the numbered items.
TEST_F(CommandLineTest, ChoiceControlsTakeTheirItemsByNumberOrName) {
  struct Case {
    const char* setting;
    double value;         // when accepted
    const char* refusal;  // the whole refusal, or null
  };
  const std::vector<Case> cases = {
      {"temporal_consistency=Strong", 2, nullptr},
      {"temporal_consistency=strong", 2, nullptr},
      {"temporal_consistency=1", 1, nullptr},
      {"temporal_consistency=Off", 0, nullptr},
      {"input_encoding=Rec709 Gamma 2.4", 2, nullptr},
      {"face_selection=1st Face", 0, nullptr},
      {"no_face_behavior=Fail Render", 1, nullptr},
      {"mask_output=Masked Region (Alpha)", 1, nullptr},
      {"temporal_consistency=Loud", 0,
       "--set temporal_consistency=Loud: temporal_consistency is one of 0 Off, 1 Standard, 2 Strong."},
      {"temporal_consistency=3", 0,
       "--set temporal_consistency=3: temporal_consistency is one of 0 Off, 1 Standard, 2 Strong."},
      {"temporal_consistency=Strong ", 0,
       "--set temporal_consistency=Strong : temporal_consistency is one of 0 Off, 1 Standard, 2 Strong."},
      {"no_face_behavior=Fail", 0,
       "--set no_face_behavior=Fail: no_face_behavior is one of 0 Pass Through, 1 Fail Render."},
      {"smile=Strong", 0, "--set smile=Strong: Strong is not a number."},
  };
  for (const Case& c : cases) {
    HostCommandLine line;
    const Status status = ParseHostCommandLine({Photo(), "-o", Out("out.png"), "--set", c.setting}, line);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(status.ok()) << c.setting << ": " << status.message;
      ASSERT_EQ(line.controls.size(), 1u);
      EXPECT_EQ(line.controls[0].value, c.value) << c.setting;
    } else {
      EXPECT_EQ(status.code, StatusCode::kInvalidArgument) << c.setting;
      EXPECT_EQ(status.message, c.refusal);
    }
  }
}

// Every popup's row of --help lists each of its items with its number, in the words of the
// effect's own parameter tables.
TEST_F(CommandLineTest, HelpListsEveryChoiceWithItsNumberedItems) {
  namespace generated = adobe::generated;
  const std::string help = HostUsage();
  EXPECT_NE(help.find("  temporal_consistency            0 Off, 1 Standard, 2 Strong, default 0\n"),
            std::string::npos)
      << help;
  int popups = 0;
  for (const auto& control : generated::kParameters) {
    if (control.kind != generated::ParameterKind::kPopup) continue;
    ++popups;
    const std::size_t row = help.find("  " + std::string(control.name) + " ");
    ASSERT_NE(row, std::string::npos) << control.name;
    const std::string text = help.substr(row, help.find('\n', row) - row);
    std::size_t at = 0;
    for (std::uint64_t i = 0; i < control.choice_count; ++i) {
      const std::string item =
          std::to_string(i) + " " + std::string(generated::kChoices[control.first_choice + i].label);
      at = text.find(item, at);
      ASSERT_NE(at, std::string::npos) << text << " lacks " << item;
    }
    EXPECT_EQ(text.find("(choice)"), std::string::npos) << text;
  }
  EXPECT_EQ(popups, 29);
}

// Command lines that would write over the input, write one file twice, wait on a pipe or set a
// control twice: each is refused before anything is loaded or written, with status 2 and one line,
// and every input file keeps its bytes.
TEST_F(CommandLineTest, DangerousOutputsAreRefusedWithOneLine) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::canonical(scratch_.path());
  const fs::path photo = folder / "photo.png";
  fs::copy_file(Photo(), photo);
  fs::create_hard_link(photo, folder / "linked.png");
  fs::create_symlink(photo, folder / "symlinked.png");
  ASSERT_EQ(::mkfifo((folder / "pipe.png").c_str(), 0600), 0);
  // An eleven-frame sequence, numbered from 1, whose second frame has a hard link among the
  // output pattern's files.
  const std::string frame_bytes = quorbelix::testing::ReadWholeFile(photo);
  for (int i = 1; i <= 11; ++i) {
    std::ofstream(FrameFileName(folder / "in_%04d.png", i), std::ios::binary) << frame_bytes;
  }
  fs::create_hard_link(folder / "in_0002.png", folder / "out_0001.png");
  const auto inputs = [&] {
    std::vector<std::string> bytes;
    for (const fs::path& file :
         {photo, folder / "in_0001.png", folder / "in_0002.png", folder / "in_0011.png"})
      bytes.push_back(quorbelix::testing::ReadWholeFile(file));
    return bytes;
  };
  const std::vector<std::string> before = inputs();

  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string line;
  };
  const std::string in = photo.string();
  const std::string sequence = (folder / "in_%04d.png").string();
  const std::vector<Case> cases = {
      {"output is a hard link of the input",
       {in, "-o", (folder / "linked.png").string()},
       "--output " + (folder / "linked.png").string() + ": the output would overwrite the input."},
      {"before/after is a symbolic link of the input",
       {in, "--before-after", (folder / "symlinked.png").string()},
       "--before-after " + (folder / "symlinked.png").string() + ": the output would overwrite the input."},
      {"a frame file of the output pattern is a hard link of an input frame",
       {sequence, "-o", (folder / "out_%04d.png").string()},
       "--output " + (folder / "out_%04d.png").string() +
           " (out_0001.png): the output would overwrite the input."},
      {"output is a pipe",
       {in, "-o", (folder / "pipe.png").string()},
       "--output " + (folder / "pipe.png").string() +
           ": this is not a regular file (a pipe, a device or a socket), so it is not written."},
      {"output and before/after name one file",
       {in, "-o", (folder / "same.png").string(), "--before-after", (folder / "." / "same.png").string()},
       "--before-after and --output name one file, " + (folder / "same.png").string() +
           "; give each its own."},
      {"two patterns meet at another frame number",
       {sequence, "-o", (folder / "o_%d.png").string(), "--before-after", (folder / "o_1%d.png").string()},
       "--before-after and --output name one file, " + (folder / "o_10.png").string() +
           "; give each its own."},
      {"log over the input",
       {in, "-o", (folder / "edited.png").string(), "--log", in},
       "--log " + in + ": the output would overwrite the input."},
      {"log over the output",
       {in, "-o", (folder / "edited.png").string(), "--log", (folder / "edited.png").string()},
       "--log and --output name one file, " + (folder / "edited.png").string() + "; give each its own."},
      {"a control set twice",
       {in, "-o", (folder / "edited.png").string(), "--set", "smile=0.5", "--set", "smile=1"},
       "--set smile=1: smile is set twice; give each control once."},
  };
  for (const Case& c : cases) {
    std::istringstream no_answers;
    std::ostringstream out, err;
    int loads = 0;
    const ModuleLoader load = CountingLoader(loads);
    EXPECT_EQ(RunHostTool(c.arguments, load, {no_answers, out, err}), 2) << c.name;
    EXPECT_EQ(err.str(), "quorbelix-host: " + c.line + "\n") << c.name;
    EXPECT_EQ(out.str(), "") << c.name;
    EXPECT_EQ(loads, 0) << c.name;
  }
  EXPECT_EQ(inputs(), before);
  EXPECT_FALSE(fs::exists(folder / "same.png"));
  EXPECT_FALSE(fs::exists(folder / "edited.png"));
}

}  // namespace
}  // namespace quorbelix::host_sim
