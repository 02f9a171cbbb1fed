#pragma once
// One effect applied to one clip in a simulated Premiere Pro, driven the way Premiere drives it:
// registration, global setup, parameter setup, a sequence graph in which the clip's media node
// names the input file and the effect's operator node carries the controls, sequence setup, the
// setup command (the effect's own window, shown by the terminal window driver) and one render
// command per frame into 8-bit BGRA worlds, then setdown. When the effect checks its layer out at
// another frame's time, the clip's frame of that time is handed over (from the clip's frame
// reader: a sequence's file, a video's decoded frame), as Premiere serves neighbouring frames of
// the clip; a time outside the clip answers a layer without pixels. Without a frame reader, the
// rendered frame is the layer at every time.
//
// The session renders on the thread that calls RenderFrame; interface commands run on the host's
// UI thread, which is the process's main thread for the effect's windows. One session may exist
// in a process at a time (it owns the process's simulated host).

#include <filesystem>
#include <iosfwd>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "core/status.h"
#include "host_sim/plugin_module.h"
#include "host_sim/simulated_host.h"
#include "host_sim/terminal_window_driver.h"
#include "host_sim/tool/command_line.h"
#include "host_sim/tool/effect_session.h"

namespace quorbelix::host_sim {

class PremiereSession : public EffectSession {
 public:
  // Loads nothing itself: `module` is the effect as loaded (or linked in). `answers` and
  // `transcript` are the terminal the effect's windows use; they must outlive the session.
  // Fails with the effect's answer and message when registration, global setup, parameter setup
  // or sequence setup is refused.
  static Status Start(std::unique_ptr<PluginModule> module, const ClipDescription& clip,
                      const std::vector<ControlValue>& controls, std::istream& answers,
                      std::ostream& transcript, std::unique_ptr<PremiereSession>& out);
  ~PremiereSession() override;  // ends the session (Finish) when it was not ended
  PremiereSession(const PremiereSession&) = delete;
  PremiereSession& operator=(const PremiereSession&) = delete;

  Status RunSetup(bool& certified) override;
  // The same as SetSource, Render and Edited in turn.
  Status RenderFrame(int index, const cv::Mat& source, cv::Mat& edited) override;

  // Sets controls for the renders that follow, as the user would in the effect controls.
  void SetControls(const std::vector<ControlValue>& controls);
  // The input world's pixels from an 8-bit BGR frame of the clip's size.
  Status SetSource(const cv::Mat& source);
  // One render command for frame `index` into a cleared output world.
  Status Render(int index);
  // The output world's pixels as 8-bit BGR.
  void Edited(cv::Mat& edited) const;

  std::vector<std::string> Finish() override;

  SimulatedHost& host() { return *host_; }
  EffectInstance& instance() { return *instance_; }

 private:
  PremiereSession() = default;
  Status BuildGraph();
  // The layer at a host time: the input world for the rendered frame, else the clip's frame of that
  // time in a reused world (null outside the clip or when the frame cannot be read).
  HostWorld* LayerAt(A_long time);

  // A few worlds holding sequence frames other than the rendered one, reused oldest first.
  struct Neighbour {
    int index = -1;
    HostWorld* world = nullptr;
  };
  static constexpr std::size_t kNeighbourWorlds = 8;

  ClipDescription clip_;
  std::unique_ptr<TerminalWindowDriver> driver_;
  std::unique_ptr<SimulatedHost> host_;
  EffectInstance* instance_ = nullptr;
  HostWorld* input_ = nullptr;
  HostWorld* output_ = nullptr;
  PrTime ticks_per_frame_ = 0;
  int rendered_index_ = 0;
  std::vector<Neighbour> neighbours_;
  std::size_t next_neighbour_ = 0;
  bool finished_ = false;
  std::vector<std::string> problems_;  // problems single commands reported
};

}  // namespace quorbelix::host_sim
