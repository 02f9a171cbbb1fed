#pragma once
// The command line of quorbelix-host: what to render, with which control values, how the rights
// certification is answered and where the results go.
//
//   quorbelix-host INPUT [--set NAME=VALUE]... [--output PATH] [--before-after PATH]
//                  [--host premiere|aftereffects] [--bpc 8|16|32] [--certify-yes] [--help]
//                  [--skip-missing-frames] [--accept-damaged]
//
// --host chooses the host played (Premiere Pro by default); --bpc the bits per channel of After
// Effects' worlds (8 by default; After Effects only).
//
// INPUT is a still picture, an image sequence given as a printf pattern of its frame files
// ("shots/frame_%04d.png") or a video file. Controls are named by their canonical names and take
// canonical values (a popup's item number from 0, a checkbox 0 or 1); a value outside the
// control's valid range, or a fraction for a popup, integer or checkbox control, is refused with
// the valid range. At least one of --output and --before-after is required; each names a file of
// the input's kind (a picture for a still, a pattern for a sequence, a video for a video) whose
// folder exists and whose type can be written.
//
// Parsing only reads the arguments and the file system; it never opens the input.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/status.h"

namespace quorbelix::host_sim {

enum class MediaKind { kStill, kSequence, kVideo };

enum class ToolHost { kPremiere, kAfterEffects };

// One control set on the command line, as the canonical table names it.
struct ControlValue {
  std::size_t canonical_index = 0;  // into adobe::generated::kParameters
  double value = 0;                 // canonical units
};

struct HostCommandLine {
  bool help = false;  // --help: print the usage and do nothing else
  std::filesystem::path input;
  MediaKind kind = MediaKind::kStill;
  std::vector<ControlValue> controls;  // in command-line order; a later one wins
  std::filesystem::path output;        // empty: not written
  std::filesystem::path before_after;  // empty: not written
  bool certify_yes = false;
  ToolHost host = ToolHost::kPremiere;
  int bits_per_channel = 8;  // After Effects' worlds: 8, 16 or 32

  // Damage the input may have and still be rendered; both are refused unless asked for.
  bool skip_missing_frames = false;  // --skip-missing-frames: a sequence with gaps is its frames
  bool accept_damaged = false;       // --accept-damaged: a damaged picture is rendered as it is
};

// The control of that canonical name: its index into adobe::generated::kParameters, or nothing.
std::optional<std::size_t> ControlIndex(std::string_view name);

// The input's kind from its name: a '%' makes a sequence pattern, a picture type a still,
// anything else a video.
MediaKind MediaKindOf(const std::filesystem::path& path);

// The file of frame `index` of a sequence pattern.
std::filesystem::path FrameFileName(const std::filesystem::path& pattern, int index);

// Fills `out` from the arguments (without the program name). kInvalidArgument with a sentence
// that names the offending argument: an unknown option, a missing or second input, a missing
// option value, a malformed, unknown or out-of-range control, an input that does not exist, an
// output that cannot be written, no output at all.
Status ParseHostCommandLine(const std::vector<std::string>& arguments, HostCommandLine& out);

// The usage text, with every control's name, valid range and default.
std::string HostUsage();

}  // namespace quorbelix::host_sim
