/*
 * Turns the argument list into a checked HostCommandLine and builds the usage text from the same
 * parameter table that the control checks read. Arguments are first collected into a local record,
 * with each --set text going through ParseControl. The input and output checks follow once the
 * whole list is known, because they depend on the media kind taken from the input's name. Refusals
 * are kInvalidArgument sentences, and the caller's record is written only on success or for help.
 * FrameFileName uses the pattern as a printf format, so it needs a name that IsFramePattern has
 * accepted.
 */
#include "host_sim/tool/command_line.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <opencv2/imgcodecs.hpp>
#include <regex>
#include <string_view>
#include <system_error>

#include "host/adobe/host_access/parameter_tables.h"

namespace quorbelix::host_sim {
namespace {

namespace generated = adobe::generated;

Status Refuse(std::string sentence) {
  return Status::Error(StatusCode::kInvalidArgument, std::move(sentence));
}

// A number as people write it: no trailing zeros, no exponent for ordinary values.
std::string Number(double value) {
  // Ten significant digits hide binary rounding, so the double nearest 0.8 prints as 0.8. An
  // exponent appears only from 1e10 upward or below 0.0001.
  char text[32];
  std::snprintf(text, sizeof(text), "%.10g", value);
  return text;
}

std::string Lowercase(std::string text) {
  // std::tolower is undefined for negative values other than EOF, and bytes of non-ASCII names can
  // be negative as plain char, hence the cast to unsigned char first.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// One integer conversion ("%d", "%04d") and no other '%'.
bool IsFramePattern(const std::string& name) {
  // regex_match must cover the whole name, so "frame_%04d.png" passes while "a_%d_%d.png" and
  // "50%%_%d.png" fail. This is what lets FrameFileName pass the name to snprintf with a single
  // int.
  return std::regex_match(name, std::regex("[^%]*%0?[0-9]*d[^%]*"));
}

// Judged by extension alone, ignoring case, so CLIP.MP4 passes. This is stricter than MediaKindOf,
// which calls any extension it does not know a video.
bool IsVideoName(const std::filesystem::path& path) {
  const std::string extension = Lowercase(path.extension().string());
  return extension == ".avi" || extension == ".mp4" || extension == ".mov" || extension == ".mkv";
}

// Checks run from form to name to number to range to wholeness, and `out` is written only when all
// of them pass.
Status ParseControl(std::string_view text, ControlValue& out) {
  const std::string argument = "--set " + std::string(text);
  const auto equals = text.find('=');
  // Refuses a missing '=', an empty name and an empty value. The split is at the first '=', so
  // "smile=0=8" gives the value "0=8", which the number check then refuses.
  if (equals == std::string_view::npos || equals == 0 || equals + 1 == text.size()) {
    return Refuse(argument + ": expected NAME=VALUE, for example smile=0.8.");
  }
  const std::string_view name = text.substr(0, equals);
  const std::string_view value_text = text.substr(equals + 1);
  const std::optional<std::size_t> index = ControlIndex(name);
  if (!index) {
    return Refuse(argument + ": no control is named " + std::string(name) +
                  " (quorbelix-host --help lists the controls).");
  }
  const generated::ParameterDeclaration& control = generated::kParameters[*index];
  double value = 0;
  const auto [end, error] = std::from_chars(value_text.data(), value_text.data() + value_text.size(), value);
  // from_chars stops at the first character it cannot use, so `end` must reach the end of the
  // text: "0.8x" is refused. It also accepts "inf" and "nan", and a NaN would pass both range
  // comparisons below, so isfinite has to rule it out here.
  if (error != std::errc() || end != value_text.data() + value_text.size() || !std::isfinite(value)) {
    return Refuse(argument + ": " + std::string(value_text) + " is not a number.");
  }
  const std::string range = Number(control.valid_min) + " to " + Number(control.valid_max);
  if (value < control.valid_min || value > control.valid_max) {
    return Refuse(argument + ": " + std::string(name) + " takes values from " + range + ".");
  }
  // Kinds other than float hold whole numbers: 2.0 passes, but 2.5 differs from its floor 2 and is
  // refused.
  if (control.kind != generated::ParameterKind::kFloat && value != std::floor(value)) {
    return Refuse(argument + ": " + std::string(name) + " takes whole numbers from " + range + ".");
  }
  // The value stays in canonical units; SetParameterRows converts it to the host's.
  out = {*index, value};
  return Status::Ok();
}

// The output must be of the input's kind, in a folder that exists, of a type that can be written.
Status CheckOutput(const char* option, const std::filesystem::path& path, const HostCommandLine& line) {
  const std::string argument = std::string(option) + " " + path.string();
  // A bare file name has an empty parent path, which is_directory would report as no folder, so
  // the current folder takes its place.
  const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) {
    return Refuse(argument + ": the folder " + folder.string() + " does not exist.");
  }
  if (std::filesystem::is_directory(path, error)) return Refuse(argument + ": this is a folder, not a file.");
  // weakly_canonical resolves links and dot segments but tolerates a file that does not exist yet,
  // as an output often does not. Two spellings of one existing file, such as a.png and ./a.png,
  // therefore compare equal.
  if (std::filesystem::weakly_canonical(path, error) ==
      std::filesystem::weakly_canonical(line.input, error)) {
    return Refuse(argument + ": the output would overwrite the input.");
  }
  switch (line.kind) {
    case MediaKind::kStill:
      // A picture extension is not enough: OpenCV must also have an encoder for it, which
      // haveImageWriter tells from the name.
      if (MediaKindOf(path) != MediaKind::kStill || !cv::haveImageWriter(path.string())) {
        return Refuse(argument + ": a still is written as a picture (.png, .jpg, .tif, ...).");
      }
      break;
    case MediaKind::kSequence:
      // The pattern test must come first, since || then keeps FrameFileName from formatting an
      // unchecked name. Frame 0 gives haveImageWriter a real name to judge: out/frame_%04d.png
      // becomes out/frame_0000.png.
      if (!IsFramePattern(path.filename().string()) ||
          !cv::haveImageWriter(FrameFileName(path, 0).string())) {
        return Refuse(argument + ": a sequence is written as a pattern of picture files, for example " +
                      "out/frame_%04d.png.");
      }
      break;
    case MediaKind::kVideo:
      if (!IsVideoName(path)) return Refuse(argument + ": a video is written as .avi, .mp4, .mov or .mkv.");
      break;
  }
  return Status::Ok();
}

Status CheckInput(const HostCommandLine& line) {
  std::error_code error;
  // A sequence has no single file to look for, so only its pattern and folder are checked here;
  // whether its frames exist is not.
  if (line.kind == MediaKind::kSequence) {
    if (!IsFramePattern(line.input.filename().string())) {
      return Refuse("The input pattern " + line.input.string() +
                    " must hold one frame number such as %04d, and no other '%'.");
    }
    const std::filesystem::path folder = line.input.parent_path().empty() ? "." : line.input.parent_path();
    if (!std::filesystem::is_directory(folder, error)) {
      return Refuse("The input folder " + folder.string() + " does not exist.");
    }
    return Status::Ok();
  }
  if (!std::filesystem::is_regular_file(line.input, error)) {
    return Refuse("The input " + line.input.string() + " does not exist or is not a file.");
  }
  return Status::Ok();
}

}  // namespace

std::filesystem::path FrameFileName(const std::filesystem::path& pattern, int index) {
  // The pattern holds one integer conversion and nothing else for printf (checked on parsing).
  const std::string text = pattern.string();
  // The number takes the place of the conversion, so the spare bytes make room for its digits and
  // the terminator. The width is a minimum: %04d turns 7 into 0007 and 12345 into 12345.
  std::vector<char> name(text.size() + 32);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // The format is only known at run time, which the compiler warns about, so the warning is
  // silenced around this one call.
  std::snprintf(name.data(), name.size(), text.c_str(), index);
#pragma GCC diagnostic pop
  return std::filesystem::path(name.data());
}

// An exact, case-sensitive match. The index returned is what ControlValue::canonical_index stores
// and SetParameterRows later uses without a further check.
std::optional<std::size_t> ControlIndex(std::string_view name) {
  for (std::size_t i = 0; i < generated::kParameterCount; ++i) {
    if (generated::kParameters[i].name == name) return i;
  }
  return std::nullopt;
}

MediaKind MediaKindOf(const std::filesystem::path& path) {
  // Tested before the extension, so frame_%04d.png is a sequence and not a still. Only the last
  // path component counts, so a '%' in a folder name does not make a sequence.
  if (path.filename().string().find('%') != std::string::npos) return MediaKind::kSequence;
  static const char* const kPictures[] = {".png",  ".jpg", ".jpeg", ".tif", ".tiff", ".bmp",
                                          ".webp", ".exr", ".ppm",  ".pgm", ".jp2"};
  const std::string extension = Lowercase(path.extension().string());
  for (const char* picture : kPictures) {
    if (extension == picture) return MediaKind::kStill;
  }
  return MediaKind::kVideo;
}

Status ParseHostCommandLine(const std::vector<std::string>& arguments, HostCommandLine& out) {
  HostCommandLine line;
  bool have_input = false;
  bool bits_set = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // Advances the loop's own index, so the value is not read again as an argument, and takes it
    // as it stands even if it begins with a dash. `argument` was bound before the step and still
    // names the option in the message.
    const auto value = [&](std::string& text) {
      if (i + 1 >= arguments.size()) return Refuse(argument + " needs a value.");
      text = arguments[++i];
      return Status::Ok();
    };
    std::string text;
    if (argument == "--help" || argument == "-h") {
      // Replaces whatever was parsed so far and returns before the input and output checks, so
      // --help works without an input. A bad argument ahead of it is still refused first.
      out = HostCommandLine{};
      out.help = true;
      return Status::Ok();
    } else if (argument == "--certify-yes") {
      line.certify_yes = true;
    } else if (argument == "--set") {
      if (Status s = value(text); !s.ok()) return s;
      ControlValue control;
      if (Status s = ParseControl(text, control); !s.ok()) return s;
      line.controls.push_back(control);
    } else if (argument == "--output" || argument == "-o") {
      if (Status s = value(text); !s.ok()) return s;
      line.output = text;
    } else if (argument == "--host") {
      if (Status s = value(text); !s.ok()) return s;
      if (text == "premiere") {
        line.host = ToolHost::kPremiere;
      } else if (text == "aftereffects") {
        line.host = ToolHost::kAfterEffects;
      } else {
        return Refuse("--host " + text + ": the host is premiere or aftereffects.");
      }
    } else if (argument == "--bpc") {
      if (Status s = value(text); !s.ok()) return s;
      // Comparing the exact texts means std::stoi below only ever sees one of these three and
      // cannot throw.
      if (text != "8" && text != "16" && text != "32") {
        return Refuse("--bpc " + text + ": After Effects renders at 8, 16 or 32 bits per channel.");
      }
      // Remembered separately because an explicit 8 looks the same as the default.
      bits_set = true;
      line.bits_per_channel = std::stoi(text);
    } else if (argument == "--before-after") {
      if (Status s = value(text); !s.ok()) return s;
      line.before_after = text;
    } else if (argument.size() > 1 && argument[0] == '-') {
      return Refuse("Unknown option " + argument + " (quorbelix-host --help lists the options).");
    } else if (have_input) {
      return Refuse("Only one input can be rendered at a time; " + argument + " is a second one.");
    } else {
      line.input = argument;
      have_input = true;
    }
  }
  if (!have_input) return Refuse("No input was given (quorbelix-host --help shows the usage).");
  // Checked after the loop so that --bpc may come before --host.
  if (bits_set && line.host != ToolHost::kAfterEffects) {
    return Refuse("--bpc is for After Effects: give --host aftereffects with it.");
  }
  // Must be set before CheckInput and CheckOutput, which both choose their rules by it.
  line.kind = MediaKindOf(line.input);
  if (Status s = CheckInput(line); !s.ok()) return s;
  if (line.output.empty() && line.before_after.empty()) {
    return Refuse("Nothing would be written: give --output, --before-after or both.");
  }
  if (!line.output.empty()) {
    if (Status s = CheckOutput("--output", line.output, line); !s.ok()) return s;
  }
  if (!line.before_after.empty()) {
    if (Status s = CheckOutput("--before-after", line.before_after, line); !s.ok()) return s;
  }
  out = std::move(line);
  return Status::Ok();
}

std::string HostUsage() {
  std::string text =
      "Usage: quorbelix-host INPUT [--set NAME=VALUE]... [--output PATH] [--before-after PATH]\n"
      "                      [--host premiere|aftereffects] [--bpc 8|16|32] [--certify-yes]\n"
      "\n"
      "Renders INPUT through the Quorbelix effect as Premiere Pro (or After Effects) would and\n"
      "writes the result.\n"
      "\n"
      "  INPUT               a picture (.png, .jpg, .tif, ...), an image sequence given as a\n"
      "                      pattern of its frame files (shots/frame_%04d.png), or a video file\n"
      "  --set NAME=VALUE    sets a control (repeatable); the controls are listed below\n"
      "  -o, --output PATH   writes the edited frames: a picture, a pattern or a video, as INPUT\n"
      "  --before-after PATH writes the source and the edited frame side by side\n"
      "  --host HOST         premiere (the default) or aftereffects, which renders through smart\n"
      "                      pre-render and smart render\n"
      "  --bpc BITS          After Effects' bits per channel: 8 (the default), 16 or 32\n"
      "  --certify-yes       answers the rights certification with yes after printing it; without\n"
      "                      it the statement is shown and the answer read from the terminal\n"
      "  -h, --help          prints this text\n"
      "\n"
      "The edit needs the source certified through the effect's setup window; frames of a source\n"
      "that is not certified are written unchanged.\n"
      "\n"
      "Controls (canonical name, valid range, default):\n";
  for (const auto& control : generated::kParameters) {
    std::string row = "  " + std::string(control.name);
    // Pads the name so that the ranges line up: "  smile" is 7 characters and gains 27 spaces. The
    // test keeps resize from cutting a longer name.
    if (row.size() < 34) row.resize(34, ' ');
    row += Number(control.valid_min) + " to " + Number(control.valid_max);
    if (control.kind == generated::ParameterKind::kPopup) row += " (choice)";
    if (control.kind == generated::ParameterKind::kCheckbox) row += " (off/on)";
    if (control.kind == generated::ParameterKind::kInteger) row += " (whole)";
    row += ", default " + Number(control.default_value) + "\n";
    text += row;
  }
  return text;
}

}  // namespace quorbelix::host_sim
