#pragma once
// The command line of quorbelix-host: what to render, with which control values, how the rights
// certification is answered and where the results go.
//
//   quorbelix-host INPUT [--set NAME=VALUE]... [--output PATH] [--before-after PATH]
//                  [--host premiere|aftereffects] [--bpc 8|16|32] [--certify-yes]
//                  [--quiet] [--log PATH] [--skip-missing-frames] [--accept-damaged] [--help]
//
// --host chooses the host played (Premiere Pro by default); --bpc the bits per channel of After
// Effects' worlds (8 by default; After Effects only); --quiet keeps only the line of a failure;
// --log copies the diagnostic log's lines of the run to a file.
//
// INPUT is a still picture, an image sequence given as a printf pattern of its frame files
// ("shots/frame_%04d.png") or a video file. Controls are named by their canonical names and take
// canonical values (a popup's item number from 0 or the item's name as the popup shows it, a
// checkbox 0 or 1), each control at most once; a value outside the control's valid range, a
// fraction for a popup, integer or checkbox control, or an item the popup does not have is
// refused with the valid range or the items. At least one of --output and --before-after is
// required; each names a file of the input's kind (a picture for a still, a pattern for a
// sequence, a video for a video) whose folder exists and whose type can be written.
//
// No file the tool writes may be a file of the input (compared as files, by device and inode, so
// a hard link or symbolic link of an input file counts), a file another of its outputs writes
// (by name, so a pattern's frame files count), or an existing file that is not a regular file
// (a pipe, a device or a socket, whose writer would wait for a reader).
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
  std::vector<ControlValue> controls;  // in command-line order, each control once
  std::filesystem::path output;        // empty: not written
  std::filesystem::path before_after;  // empty: not written
  bool certify_yes = false;
  ToolHost host = ToolHost::kPremiere;
  int bits_per_channel = 8;   // After Effects' worlds: 8, 16 or 32
  bool quiet = false;         // --quiet: no progress, notes or summary, only a failure's line
  std::filesystem::path log;  // --log: where the run's diagnostic log lines go; empty: nowhere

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
// option value, a malformed, unknown, out-of-range or repeated control, an input that does not
// exist, an output that cannot be written or would overwrite the input or another output, no
// output at all.
Status ParseHostCommandLine(const std::vector<std::string>& arguments, HostCommandLine& out);

// The usage text, with every control's name, valid range (a popup's numbered items) and default.
std::string HostUsage();

}  // namespace quorbelix::host_sim
