#pragma once
// What quorbelix-host asks of the host it plays, whichever host that is: the setup command that
// certifies the source, one render per frame, and the end of the session; and the steps every
// session starts with.

#include <filesystem>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "core/status.h"
#include "host_sim/plugin_module.h"
#include "host_sim/simulated_host.h"
#include "host_sim/terminal_window_driver.h"
#include "host_sim/tool/command_line.h"
#include "host_sim/tool/media.h"

namespace quorbelix::host_sim {

struct ClipDescription {
  std::filesystem::path media_file;  // the clip's media as the host names it
  cv::Size size;                     // every frame's size
  double frames_per_second = 24;
  int frame_count = 1;  // the clip's length in frames (at least 1)
  // An image sequence's frame files in order (After Effects lists them as the footage's files);
  // empty for a still or a video.
  std::vector<std::filesystem::path> frame_files;
  // Every frame of the clip by index, for the effect's requests of frames other than the one
  // rendered; null when only that frame is at hand.
  std::shared_ptr<FrameReader> frames;
};

// Host ticks per frame of every session; the time scale is the frame rate times this.
inline constexpr A_long kSessionTimeStep = 1000;

class EffectSession {
 public:
  virtual ~EffectSession() = default;

  // Sends the dialog command, which opens the effect's setup window for the clip's source. True
  // when the window showed the source certified (the frames will be edited).
  virtual Status RunSetup(bool& certified) = 0;

  // Renders frame `index` of the clip: `source` (8-bit BGR, the clip's size) in, `edited` out as
  // BGR at the render's depth: 8-bit, or 16-bit (65535 is white) or 32-bit float (1.0 is white).
  // A non-zero answer of the effect is an error carrying the answer and the effect's message.
  virtual Status RenderFrame(int index, const cv::Mat& source, cv::Mat& edited) = 0;

  // Sequence setdown and global setdown; answers what the host's audit found outstanding (suites,
  // parameters, handles and host objects the effect did not hand back). Later calls answer nothing.
  virtual std::vector<std::string> Finish() = 0;
};

// The host of a session: created for the kind around the module, the effect registered, the
// window driver installed and global setup sent. `set_up` tells whether global setup was accepted
// (and so whether global setdown is owed).
Status OpenEffectHost(HostKind kind, std::unique_ptr<PluginModule> module, TerminalWindowDriver& driver,
                      std::unique_ptr<SimulatedHost>& host, bool& set_up);

// The effect applied for the clip: Premiere's filter instance id (0 for After Effects), the clip's
// time base, the layer's size, full quality, and its parameters declared.
Status ApplyEffect(SimulatedHost& host, const ClipDescription& clip, A_long filter_instance_id,
                   EffectInstance*& instance);

// The controls' values in the instance's parameter rows, in host units (a popup row counts from 1).
void SetParameterRows(EffectInstance& instance, const std::vector<ControlValue>& controls);

// The input and output worlds of the clip's size in the format (the input is the layer at every
// time), then sequence setup of the instance.
Status AddWorldsAndSetUpSequence(SimulatedHost& host, EffectInstance& instance, cv::Size size,
                                 WorldFormat format, HostWorld*& input, HostWorld*& output);

// The dialog command on the UI thread, which opens the effect's setup window; `certified` is what
// the window showed. Problems the command caused join `problems`.
Status RunSetupCommand(SimulatedHost& host, EffectInstance& instance, const TerminalWindowDriver& driver,
                       std::vector<std::string>& problems, bool& certified);

// Sequence setdown (when the instance holds sequence data) and global setdown; answers `problems`
// and what the host's audit then finds outstanding, once asynchronous completions have ended.
std::vector<std::string> SetDownEffectHost(SimulatedHost& host, EffectInstance* instance,
                                           std::vector<std::string> problems);

// The effect's answer to a command as a sentence: the command, the answer and the effect's
// message when it gave one.
std::string DescribeAnswer(const char* command, const CommandResult& result);

}  // namespace quorbelix::host_sim
