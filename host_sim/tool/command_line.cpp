#include "host_sim/tool/command_line.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <opencv2/imgcodecs.hpp>
#include <regex>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "host/adobe/host_access/parameter_tables.h"

namespace quorbelix::host_sim {
namespace {

namespace generated = adobe::generated;

Status Refuse(std::string sentence) {
  return Status::Error(StatusCode::kInvalidArgument, std::move(sentence));
}

// A number as people write it: no trailing zeros, no exponent for ordinary values.
std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.10g", value);
  return text;
}

std::string Lowercase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// One integer conversion ("%d", "%04d") and no other '%'.
bool IsFramePattern(const std::string& name) {
  return std::regex_match(name, std::regex("[^%]*%0?[0-9]*d[^%]*"));
}

bool IsVideoName(const std::filesystem::path& path) {
  const std::string extension = Lowercase(path.extension().string());
  return extension == ".avi" || extension == ".mp4" || extension == ".mov" || extension == ".mkv";
}

// A popup's items with their numbers, as the popup shows them: "0 Off, 1 Standard, 2 Strong".
std::string ItemList(const generated::ParameterDeclaration& control) {
  std::string list;
  for (std::uint64_t i = 0; i < control.choice_count; ++i) {
    const generated::ChoiceDeclaration& item = generated::kChoices[control.first_choice + i];
    if (i > 0) list += ", ";
    list += std::to_string(item.value) + " " + std::string(item.label);
  }
  return list;
}

// The number of the popup's item of that name: the exact name, else the one name that equals it
// ignoring case.
std::optional<double> ItemNumber(const generated::ParameterDeclaration& control, std::string_view name) {
  std::optional<double> loose;
  int loose_matches = 0;
  for (std::uint64_t i = 0; i < control.choice_count; ++i) {
    const generated::ChoiceDeclaration& item = generated::kChoices[control.first_choice + i];
    if (item.label == name) return static_cast<double>(item.value);
    if (Lowercase(std::string(item.label)) == Lowercase(std::string(name))) {
      loose = static_cast<double>(item.value);
      ++loose_matches;
    }
  }
  return loose_matches == 1 ? loose : std::nullopt;
}

Status ParseControl(std::string_view text, ControlValue& out) {
  const std::string argument = "--set " + std::string(text);
  const auto equals = text.find('=');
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
  const bool popup = control.kind == generated::ParameterKind::kPopup;
  const std::string items = popup ? std::string(name) + " is one of " + ItemList(control) + "." : "";
  double value = 0;
  const auto [end, error] = std::from_chars(value_text.data(), value_text.data() + value_text.size(), value);
  if (error != std::errc() || end != value_text.data() + value_text.size() || !std::isfinite(value)) {
    if (!popup) return Refuse(argument + ": " + std::string(value_text) + " is not a number.");
    const std::optional<double> item = ItemNumber(control, value_text);
    if (!item) return Refuse(argument + ": " + items);
    value = *item;
  }
  const std::string range = Number(control.valid_min) + " to " + Number(control.valid_max);
  if (value < control.valid_min || value > control.valid_max) {
    return Refuse(argument + ": " +
                  (popup ? items : std::string(name) + " takes values from " + range + "."));
  }
  if (control.kind != generated::ParameterKind::kFloat && value != std::floor(value)) {
    return Refuse(argument + ": " +
                  (popup ? items : std::string(name) + " takes whole numbers from " + range + "."));
  }
  out = {*index, value};
  return Status::Ok();
}

// A file as the file system knows it, whatever names it has.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity& other) const { return device == other.device && inode == other.inode; }
};
struct FileIdentityHash {
  std::size_t operator()(const FileIdentity& id) const {
    return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(id.device) * 0x9E3779B97F4A7C15ull ^
                                      static_cast<std::uint64_t>(id.inode));
  }
};

// The existing file at `path` (symbolic links followed): its identity and whether it is a
// regular file. Nothing when there is no file there.
std::optional<std::pair<FileIdentity, bool>> ExistingFile(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return std::make_pair(FileIdentity{status.st_dev, status.st_ino}, S_ISREG(status.st_mode));
}

// The files of a sequence pattern that exist: the names in its folder that the pattern gives for
// some frame number.
std::vector<std::filesystem::path> ExistingFrameFiles(const std::filesystem::path& pattern) {
  const std::string name = pattern.filename().string();
  const std::size_t percent = name.find('%');
  const std::size_t conversion_end = name.find('d', percent);
  const std::string prefix = name.substr(0, percent);
  const std::string suffix = name.substr(conversion_end + 1);
  const std::filesystem::path folder = pattern.parent_path().empty() ? "." : pattern.parent_path();
  std::vector<std::filesystem::path> files;
  std::error_code error;
  for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string candidate = entry->path().filename().string();
    if (candidate.size() <= prefix.size() + suffix.size() ||
        candidate.compare(0, prefix.size(), prefix) != 0 ||
        candidate.compare(candidate.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    const std::string digits =
        candidate.substr(prefix.size(), candidate.size() - prefix.size() - suffix.size());
    int number = 0;
    const auto [end_of_number, parse_error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (parse_error != std::errc() || end_of_number != digits.data() + digits.size()) continue;
    if (FrameFileName(name, number).string() == candidate) files.push_back(folder / candidate);
  }
  std::sort(files.begin(), files.end());
  return files;
}

// One file the tool is asked to write: an output, the before/after or the log.
struct OutputTarget {
  const char* option;
  std::filesystem::path path;
  bool pattern = false;  // a sequence's pattern: one file per frame
};

// The files a target writes, each as its folder's canonical path and its name, so that two
// spellings of one name compare equal. A pattern writes frames 0 to `frames` - 1.
std::vector<std::filesystem::path> WrittenFiles(const OutputTarget& target, int frames) {
  const std::filesystem::path given_folder =
      target.path.parent_path().empty() ? "." : target.path.parent_path();
  std::error_code error;
  std::filesystem::path folder = std::filesystem::canonical(given_folder, error);
  if (error) folder = given_folder;
  if (!target.pattern) return {folder / target.path.filename()};
  std::vector<std::filesystem::path> files;
  for (int i = 0; i < std::max(frames, 1); ++i)
    files.push_back(folder / FrameFileName(target.path.filename(), i));
  return files;
}

// The target's folder exists, the target is not a folder, and for an output its name fits the
// input's kind and a writer of its type exists.
Status CheckTargetName(const OutputTarget& target, const HostCommandLine& line) {
  const std::filesystem::path& path = target.path;
  const std::string argument = std::string(target.option) + " " + path.string();
  const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) {
    return Refuse(argument + ": the folder " + folder.string() + " does not exist.");
  }
  if (std::filesystem::is_directory(path, error)) return Refuse(argument + ": this is a folder, not a file.");
  if (std::string(target.option) == "--log") return Status::Ok();
  // OpenCV answers for the writers it has; a name it cannot take is a name it has no writer for.
  const auto have_writer = [](const std::filesystem::path& file) {
    try {
      return cv::haveImageWriter(file.string());
    } catch (const std::exception&) {
      return false;
    }
  };
  switch (line.kind) {
    case MediaKind::kStill:
      if (MediaKindOf(path) != MediaKind::kStill || !have_writer(path)) {
        return Refuse(argument + ": a still is written as a picture (.png, .jpg, .tif, ...).");
      }
      break;
    case MediaKind::kSequence:
      if (!IsFramePattern(path.filename().string()) || !have_writer(FrameFileName(path, 0))) {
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

// No target writes a file of the input, an existing file that is not a regular one, or a file
// another target writes.
Status CheckTargetsApart(const std::vector<OutputTarget>& targets, const HostCommandLine& line) {
  const std::vector<std::filesystem::path> input_files =
      line.kind == MediaKind::kSequence ? ExistingFrameFiles(line.input) : std::vector{line.input};
  std::unordered_set<FileIdentity, FileIdentityHash> inputs;
  for (const std::filesystem::path& file : input_files) {
    if (const auto existing = ExistingFile(file)) inputs.insert(existing->first);
  }
  const int frames = static_cast<int>(input_files.size());
  std::vector<std::unordered_set<std::string>> claimed;
  for (const OutputTarget& target : targets) {
    const std::string argument = std::string(target.option) + " " + target.path.string();
    const std::vector<std::filesystem::path> files = WrittenFiles(target, frames);
    const auto file_name = [&](const std::filesystem::path& file) {
      return target.pattern ? " (" + file.filename().string() + ")" : std::string();
    };
    for (const std::filesystem::path& file : files) {
      if (const auto existing = ExistingFile(file)) {
        if (inputs.count(existing->first) != 0) {
          return Refuse(argument + file_name(file) + ": the output would overwrite the input.");
        }
        if (!existing->second) {
          return Refuse(argument + file_name(file) +
                        ": this is not a regular file (a pipe, a device or a socket), so it is not written.");
        }
      }
    }
    for (std::size_t other = 0; other < claimed.size(); ++other) {
      for (const std::filesystem::path& file : files) {
        if (claimed[other].count(file.string()) != 0) {
          return Refuse(std::string(target.option) + " and " + targets[other].option + " name one file, " +
                        file.string() + "; give each its own.");
        }
      }
    }
    claimed.emplace_back();
    for (const std::filesystem::path& file : files) claimed.back().insert(file.string());
  }
  return Status::Ok();
}

Status CheckInput(const HostCommandLine& line) {
  std::error_code error;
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
  std::vector<char> name(text.size() + 32);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::snprintf(name.data(), name.size(), text.c_str(), index);
#pragma GCC diagnostic pop
  return std::filesystem::path(name.data());
}

std::optional<std::size_t> ControlIndex(std::string_view name) {
  for (std::size_t i = 0; i < generated::kParameterCount; ++i) {
    if (generated::kParameters[i].name == name) return i;
  }
  return std::nullopt;
}

MediaKind MediaKindOf(const std::filesystem::path& path) {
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
    const auto value = [&](std::string& text) {
      if (i + 1 >= arguments.size()) return Refuse(argument + " needs a value.");
      text = arguments[++i];
      return Status::Ok();
    };
    std::string text;
    if (argument == "--help" || argument == "-h") {
      out = HostCommandLine{};
      out.help = true;
      return Status::Ok();
    } else if (argument == "--certify-yes") {
      line.certify_yes = true;
    } else if (argument == "--skip-missing-frames") {
      line.skip_missing_frames = true;
    } else if (argument == "--accept-damaged") {
      line.accept_damaged = true;
    } else if (argument == "--set") {
      if (Status s = value(text); !s.ok()) return s;
      ControlValue control;
      if (Status s = ParseControl(text, control); !s.ok()) return s;
      for (const ControlValue& earlier : line.controls) {
        if (earlier.canonical_index == control.canonical_index) {
          return Refuse("--set " + text + ": " +
                        std::string(generated::kParameters[control.canonical_index].name) +
                        " is set twice; give each control once.");
        }
      }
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
      if (text != "8" && text != "16" && text != "32") {
        return Refuse("--bpc " + text + ": After Effects renders at 8, 16 or 32 bits per channel.");
      }
      bits_set = true;
      line.bits_per_channel = std::stoi(text);
    } else if (argument == "--before-after") {
      if (Status s = value(text); !s.ok()) return s;
      line.before_after = text;
    } else if (argument == "--quiet" || argument == "-q") {
      line.quiet = true;
    } else if (argument == "--log") {
      if (Status s = value(text); !s.ok()) return s;
      line.log = text;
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
  if (bits_set && line.host != ToolHost::kAfterEffects) {
    return Refuse("--bpc is for After Effects: give --host aftereffects with it.");
  }
  line.kind = MediaKindOf(line.input);
  if (Status s = CheckInput(line); !s.ok()) return s;
  if (line.output.empty() && line.before_after.empty()) {
    return Refuse("Nothing would be written: give --output, --before-after or both.");
  }
  std::vector<OutputTarget> targets;
  const bool pattern = line.kind == MediaKind::kSequence;
  if (!line.output.empty()) targets.push_back({"--output", line.output, pattern});
  if (!line.before_after.empty()) targets.push_back({"--before-after", line.before_after, pattern});
  if (!line.log.empty()) targets.push_back({"--log", line.log, false});
  for (const OutputTarget& target : targets) {
    if (Status s = CheckTargetName(target, line); !s.ok()) return s;
  }
  if (Status s = CheckTargetsApart(targets, line); !s.ok()) return s;
  out = std::move(line);
  return Status::Ok();
}

std::string HostUsage() {
  std::string text =
      "Usage: quorbelix-host INPUT [--set NAME=VALUE]... [--output PATH] [--before-after PATH]\n"
      "                      [--host premiere|aftereffects] [--bpc 8|16|32] [--certify-yes]\n"
      "                      [--quiet] [--log PATH]\n"
      "\n"
      "Renders INPUT through the Quorbelix effect as Premiere Pro (or After Effects) would and\n"
      "writes the result.\n"
      "\n"
      "  INPUT               a picture (.png, .jpg, .tif, ...), an image sequence given as a\n"
      "                      pattern of its frame files (shots/frame_%04d.png), or a video file\n"
      "  --set NAME=VALUE    sets a control, once each; the controls are listed below (a\n"
      "                      choice takes its item's number or name: temporal_consistency=Strong)\n"
      "  -o, --output PATH   writes the edited frames: a picture, a pattern or a video, as INPUT\n"
      "  --before-after PATH writes the source and the edited frame side by side\n"
      "  --host HOST         premiere (the default) or aftereffects, which renders through smart\n"
      "                      pre-render and smart render\n"
      "  --bpc BITS          After Effects' bits per channel: 8 (the default), 16 or 32; pictures\n"
      "                      are written at that depth where their format holds it (16 bits:\n"
      "                      .png, .tif; 32-bit float: .tif), videos at 8\n"
      "  --certify-yes       answers the rights certification with yes after printing it; without\n"
      "                      it the statement is shown and the answer read from the terminal\n"
      "  -q, --quiet         prints nothing but the line of a failure (the rights statement is\n"
      "                      still shown when the certification is asked)\n"
      "  --log PATH          copies the diagnostic log's lines of this run to PATH\n"
      "  --skip-missing-frames\n"
      "                      renders an image sequence with missing frames as the frames that\n"
      "                      exist (a gap is otherwise refused)\n"
      "  --accept-damaged    renders a damaged picture (a truncated JPEG) as the decoder reads it,\n"
      "                      with a warning (otherwise refused)\n"
      "  -h, --help          prints this text\n"
      "\n"
      "The edit needs the source certified through the effect's setup window; frames of a source\n"
      "that is not certified are written unchanged.\n"
      "\n"
      "Controls (canonical name, valid range or numbered items, default):\n";
  for (const auto& control : generated::kParameters) {
    std::string row = "  " + std::string(control.name);
    if (row.size() < 34) row.resize(34, ' ');
    if (control.kind == generated::ParameterKind::kPopup) {
      row += ItemList(control);
    } else {
      row += Number(control.valid_min) + " to " + Number(control.valid_max);
    }
    if (control.kind == generated::ParameterKind::kCheckbox) row += " (off/on)";
    if (control.kind == generated::ParameterKind::kInteger) row += " (whole)";
    row += ", default " + Number(control.default_value) + "\n";
    text += row;
  }
  return text;
}

}  // namespace quorbelix::host_sim
