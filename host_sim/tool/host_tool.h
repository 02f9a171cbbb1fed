#pragma once
// quorbelix-host as a function: parses the command line, opens the input, starts a Premiere Pro
// (or After Effects) session with the effect, runs its setup window for the certification, renders every
// frame with progress and writes the results. The program's main only loads the module and calls this.
//
// Exit status: 0 when every frame was written (edited, or unchanged because the source is not
// certified, which is said), 1 when the input, the effect or an output failed, 2 for a command
// line that was refused. Every failure prints one "quorbelix-host: " line with its reason to
// `err`; the effect's windows and the results go to `out`, progress to `err`.

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "core/status.h"
#include "host_sim/plugin_module.h"
#include "host_sim/tool/write_queue.h"

namespace quorbelix::host_sim {

struct ToolStreams {
  std::istream& in;  // the terminal's answers to the effect's windows
  std::ostream& out;
  std::ostream& err;
};

// Loads the effect module (from the build, or linked into a test).
using ModuleLoader = std::function<Status(std::unique_ptr<PluginModule>&)>;

// The frames' files are written on a thread of their own while the next frame renders, with at
// most `write_queue_frames` frames waiting to be written (0: written on the render's thread, as
// each frame is rendered). The files are the same either way.
int RunHostTool(const std::vector<std::string>& arguments, const ModuleLoader& load,
                const ToolStreams& streams, std::size_t write_queue_frames = kWriteQueueFrames);

}  // namespace quorbelix::host_sim
