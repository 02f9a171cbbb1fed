#pragma once
// One effect applied to one footage layer in a simulated After Effects, driven the way After
// Effects drives it: registration, global setup, parameter setup, a project in which a composition
// holds a layer whose footage is the input (a single file, or an image sequence's frame files),
// sequence setup, the setup command (the effect's own window, shown by the terminal window driver)
// and, per frame, smart pre-render then smart render into ARGB worlds of 8, 16 or 32 bits per
// channel, then setdown.
//
// Pre-render may check out the layer at any time of the clip: the frame of that time is handed
// over at render (from the clip's frame reader: a sequence's file, a video's decoded frame),
// converted to the session's depth. A time outside the clip is refused, as is every time but the
// rendered frame's when the clip has no frame reader.
//
// The session renders on the thread that calls RenderFrame; interface commands run on the host's
// UI thread. One session may exist in a process at a time (it owns the process's simulated host).

#include <iosfwd>
#include <map>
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
#include "host_sim/tool/premiere_session.h"

namespace quorbelix::host_sim {

class AfterEffectsSession : public EffectSession {
 public:
  // As PremiereSession::Start, with the worlds' bits per channel (8, 16 or 32).
  static Status Start(std::unique_ptr<PluginModule> module, const ClipDescription& clip,
                      const std::vector<ControlValue>& controls, int bits_per_channel, std::istream& answers,
                      std::ostream& transcript, std::unique_ptr<AfterEffectsSession>& out);
  ~AfterEffectsSession() override;
  AfterEffectsSession(const AfterEffectsSession&) = delete;
  AfterEffectsSession& operator=(const AfterEffectsSession&) = delete;

  Status RunSetup(bool& certified) override;
  Status RenderFrame(int index, const cv::Mat& source, cv::Mat& edited) override;
  std::vector<std::string> Finish() override;

  SimulatedHost& host() { return *host_; }
  EffectInstance& instance() { return *instance_; }

  // Reached by the smart-render callbacks, which carry no context of their own.
  PF_Err CheckoutLayer(A_long checkout_id, A_long what_time, A_u_long time_scale, PF_CheckoutResult* result);
  PF_Err CheckoutLayerPixels(A_long checkout_id, PF_EffectWorld** pixels);
  PF_Err CheckoutOutput(PF_EffectWorld** output) const;

 private:
  AfterEffectsSession() = default;
  void BuildProject();
  // An 8-bit BGR frame of the clip's size into an ARGB world of the session's depth.
  void StoreFrame(const cv::Mat& source, HostWorld& world) const;
  void Edited(cv::Mat& edited) const;

  ClipDescription clip_;
  int bits_ = 8;
  std::unique_ptr<TerminalWindowDriver> driver_;
  std::unique_ptr<SimulatedHost> host_;
  EffectInstance* instance_ = nullptr;
  HostWorld* input_ = nullptr;
  HostWorld* output_ = nullptr;
  int rendered_index_ = 0;
  // The frame index of each checkout id of the frame being rendered.
  std::map<A_long, int> checkouts_;
  // A few worlds holding frames other than the rendered one, reused oldest first.
  struct Neighbour {
    int index = -1;
    HostWorld* world = nullptr;
  };
  static constexpr std::size_t kNeighbourWorlds = 4;
  std::vector<Neighbour> neighbours_;
  std::size_t next_neighbour_ = 0;
  bool finished_ = false;
  std::vector<std::string> problems_;  // problems single commands reported
};

}  // namespace quorbelix::host_sim
