#pragma once
// A simulated After Effects or Premiere Pro that loads the effect module and drives it the way
// the hosts do: registration, then commands through the command entry point with the records,
// callbacks and suites of the effect interface.
//
// What it models:
// - the suite broker (SuiteBroker): every suite by name and version, per-function failure
//   injection, acquire/release accounting per thread;
// - host handles (HandleTable) with lock and size semantics; sequence data and arbitrary-data
//   parameter values are held by the host, every other live handle is a leak;
// - applied effects (EffectInstance): their sequence data, their parameters as declared by
//   PARAMS_SETUP with keyframed values that can be checked out at any time, their time base;
// - worlds (HostWorld) in every supported format, row order and offset;
// - scripted abort and progress answers;
// - the host's threads: a UI thread that runs interface and global commands, and any number of
//   render threads at once (After Effects renders on several).
//
// Problems the plug-in causes (a suite left acquired by a command, a parameter left checked out,
// a handle leaked, locked or misused) are collected: each command returns those it caused, and
// Audit() lists everything outstanding, so the test that caused them fails.
//
// One SimulatedHost may exist in a process at a time: the basic suite and the handle callbacks
// are plain C functions without a context pointer, so they reach the host through a process-wide
// pointer. Create() refuses a second host.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/status.h"
#include "host_sim/ae_project.h"
#include "host_sim/handles.h"
#include "host_sim/plugin_module.h"
#include "host_sim/premiere_graph.h"
#include "host_sim/suite_broker.h"
#include "host_sim/worlds.h"
#include "platform/host_sdk/effect_api.h"
#include "platform/host_sdk/suites.h"
#include "platform/shell/ui_services.h"

namespace quorbelix::host_sim {

enum class HostKind { kAfterEffects, kPremiere };

struct HostOptions {
  HostKind kind = HostKind::kAfterEffects;
  // Replaces the application code of the kind (to play an unknown host).
  std::optional<A_long> appl_id;
  PF_SpecVersion effect_protocol{13, 28};
  std::string host_name;  // default: by kind
  std::string host_version = "26.0";
};

// The arguments the module handed to the registration callback.
struct RegistrationRecord {
  int callback_calls = 0;
  PF_PluginDataPtr pointer = nullptr;
  std::string name;
  std::string match_name;
  std::string category;
  std::string entry_point;
  A_long kind = 0;
  A_long version = 0;
  A_long subversion = 0;
  A_long reserved_info = 0;
  std::string support_url;
};

// A thread of the host: runs the closures handed to Run one at a time, in order.
class HostThread {
 public:
  HostThread();
  ~HostThread();  // finishes queued work, then joins
  HostThread(const HostThread&) = delete;
  HostThread& operator=(const HostThread&) = delete;

  // Runs the closure on this thread and waits for it.
  void Run(const std::function<void()>& work);
  std::thread::id id() const { return thread_.get_id(); }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

// Sets the value of a slider, float slider, checkbox or popup parameter in host units (popups
// count from 1); other kinds are left alone.
void SetParameterValue(PF_ParamDef& def, double value);

// One applied copy of the effect, as the host keeps it.
struct EffectInstance {
  // The host's effect reference is the address of this record.
  PF_ProgPtr effect_ref() { return reinterpret_cast<PF_ProgPtr>(this); }

  A_long filter_instance_id = 0;  // Premiere Pro; 0 answers the id query with an error
  A_long media_field_type = 0;    // Premiere Pro's clip field type
  A_long input_state_seed = 0;    // changes the input layer's state word
  PF_Handle sequence_data = nullptr;

  // Time base of commands sent to this instance.
  A_long current_time = 0;
  A_long time_step = 1;
  A_u_long time_scale = 24;
  A_long total_time = 240;
  PF_Quality quality = PF_Quality_HI;
  PF_InFlags in_flags = PF_InFlag_NONE;
  A_long layer_width = 0;
  A_long layer_height = 0;
  PF_RationalScale downsample_x{1, 1};
  PF_RationalScale downsample_y{1, 1};
  PF_RationalScale pixel_aspect_ratio{1, 1};

  // Parameters as declared by PARAMS_SETUP; index 0 is the input layer.
  std::vector<PF_ParamDef> parameters;
  // Keyframed values (time in ticks of time_scale -> value) per parameter index. Float sliders
  // interpolate linearly between keys; every other kind holds the earlier key.
  std::map<int, std::map<A_long, double>> keyframes;
  // The input layer's pixels at a time; null answers a layer without pixels.
  std::function<HostWorld*(A_long time)> input_frame;
  // Copies of the texts the declarations pointed at (popup items, checkbox labels).
  std::deque<std::string> declared_texts;
};

struct CommandResult {
  PF_Err answer = PF_Err_NONE;
  PF_OutData out{};
  // Problems this command caused on its thread (unreleased suites, parameters not checked in).
  std::vector<std::string> problems;

  std::string message() const { return std::string(out.return_msg); }
};

struct CommandOptions {
  EffectInstance* instance = nullptr;  // null: the module-level reference of global commands
  PF_LayerDef* output = nullptr;
  void* extra = nullptr;
  bool null_in_data = false;
  bool null_out_data = false;
  bool null_params = false;
  // Last changes to the records before the call.
  std::function<void(PF_InData&, PF_OutData&)> prepare;
};

class SimulatedHost {
 public:
  // Fails with kFailedPrecondition while another SimulatedHost exists.
  static Status Create(std::unique_ptr<PluginModule> module, HostOptions options,
                       std::unique_ptr<SimulatedHost>& out);
  ~SimulatedHost();
  SimulatedHost(const SimulatedHost&) = delete;
  SimulatedHost& operator=(const SimulatedHost&) = delete;

  const HostOptions& options() const { return options_; }
  A_long appl_id() const;
  SuiteBroker& broker() { return broker_; }
  HandleTable& handles() { return handles_; }
  HostThread& ui_thread() { return ui_thread_; }
  // Premiere Pro's sequence graph around the effect (its suites are offered only in Premiere Pro).
  PremiereGraph& premiere_graph() { return *premiere_graph_; }
  // The After Effects project behind the layer, item, footage, memory and colour suites.
  AeProject& ae_project() { return *ae_project_; }

  // Calls the registration entry point. `null_pointer` or `null_callback` pass those as null.
  PF_Err Register(RegistrationRecord& record, bool null_pointer = false, bool null_callback = false);

  // Sends one command on the calling thread.
  CommandResult Send(PF_Cmd command, const CommandOptions& options = {});
  // Sends one command on the host's UI thread.
  CommandResult SendOnUiThread(PF_Cmd command, const CommandOptions& options = {});
  // Runs every closure on a thread of its own at the same time and joins them all.
  static void RunConcurrently(const std::vector<std::function<void()>>& work);

  // Makes the UI thread the process's main thread, of an application in `state`, whose windows
  // `driver` shows (null: none). The services are process-wide, so the loaded module sees them;
  // the host undoes this when it is destroyed.
  void InstallWindowDriver(platform::WindowDriver* driver,
                           platform::ApplicationState state = {true, true, true, true, false});
  // Advances the main queue's time on the UI thread and runs what became due; returns how many
  // callbacks ran.
  std::size_t AdvanceMainQueue(std::chrono::nanoseconds step);
  // Presses or releases the process-wide primary pointer button.
  static void SetPointerButton(bool down);

  // Applied effects live as long as the host.
  EffectInstance& AddInstance();

  // Worlds the suites can describe.
  HostWorld& AddWorld(const WorldShape& shape);
  // The format word of a registered world (or a copy of its record); nothing for an unknown one.
  std::optional<A_long> PixelFormatOf(const PF_EffectWorld* world) const;

  // Scripted abort: after `after_calls` calls answering 0, the abort callback answers `answer`.
  void ScriptAbort(int after_calls, PF_Err answer);
  // Scripted progress: the call number `at_call` (1-based) and every later one answer `answer`.
  void ScriptProgress(int at_call, PF_Err answer);
  std::vector<std::pair<A_long, A_long>> ProgressCalls() const;
  int AbortCalls() const;

  // Pixel formats registered through the pixel-format suite, in order (Premiere Pro).
  std::vector<PrPixelFormat> SupportedPixelFormats() const;
  bool CheckedOutFramesMatchRenderFormat() const;
  // Names registered through the general plug-in registration (After Effects).
  std::vector<std::string> AegpRegistrations() const;
  // Parameter-interface updates (index, ui flags) in call order.
  std::vector<std::pair<PF_ParamIndex, PF_ParamUIFlags>> ParamUiUpdates() const;

  // Session answers of the After Effects queries.
  void SetRenderEngine(bool value) { render_engine_ = value; }
  void SetInteractiveUiSuppressed(bool value) { ui_suppressed_ = value; }
  void SetRenderQueueState(AEGP_RenderQueueState state) { render_queue_state_ = state; }
  bool RenderEngine() const { return render_engine_; }
  bool InteractiveUiSuppressed() const { return ui_suppressed_; }
  AEGP_RenderQueueState RenderQueueState() const { return render_queue_state_; }

  // Everything outstanding: violations of the handle and suite protocols, suites still held,
  // parameters still checked out, and live handles the host does not hold itself.
  std::vector<std::string> Audit() const;

  // Reached by the C callbacks.
  static SimulatedHost* Active();
  PF_Err CheckoutParam(EffectInstance* instance, PF_ParamIndex index, A_long time, A_long step,
                       A_u_long scale, PF_ParamDef* param);
  PF_Err CheckinParam(EffectInstance* instance, PF_ParamDef* param);
  PF_Err AddParam(EffectInstance* instance, PF_ParamIndex index, const PF_ParamDef* def);
  PF_Err Abort();
  PF_Err Progress(A_long current, A_long total);
  EffectInstance* InstanceOf(PF_ProgPtr effect_ref);
  // The record the registration callback fills, while Register runs.
  RegistrationRecord* pending_registration() { return pending_registration_; }

  // State the suite functions read and write.
  struct SuiteState;
  SuiteState& suite_state() { return *suite_state_; }

 private:
  SimulatedHost(std::unique_ptr<PluginModule> module, HostOptions options);
  void OfferSuites();
  PF_InData BuildInData(EffectInstance& instance);
  std::vector<PF_ParamDef> ParametersAt(EffectInstance& instance, A_long time);

  std::unique_ptr<PluginModule> module_;
  HostOptions options_;
  SuiteBroker broker_;
  HandleTable handles_;
  SPBasicSuite basic_suite_{};
  PF_UtilCallbacks utils_{};
  std::unique_ptr<SuiteState> suite_state_;
  std::unique_ptr<PremiereGraph> premiere_graph_;
  std::unique_ptr<AeProject> ae_project_;
  RegistrationRecord* pending_registration_ = nullptr;

  mutable std::mutex mutex_;
  std::deque<std::unique_ptr<EffectInstance>> instances_;
  EffectInstance module_instance_;
  std::deque<std::unique_ptr<HostWorld>> worlds_;
  std::map<const void*, A_long> world_formats_;  // by record and by pixels
  // Parameter copies handed out by checkout_param and not yet checked in, per instance.
  struct Checkout {
    EffectInstance* instance = nullptr;
    std::thread::id thread;
  };
  std::map<const PF_ParamDef*, Checkout> checked_out_;
  std::vector<std::string> violations_;
  int abort_calls_ = 0;
  int abort_after_ = -1;
  PF_Err abort_answer_ = PF_Err_NONE;
  int progress_fail_at_ = -1;
  PF_Err progress_answer_ = PF_Err_NONE;
  std::vector<std::pair<A_long, A_long>> progress_calls_;
  std::atomic<bool> render_engine_{false};
  std::atomic<bool> ui_suppressed_{false};
  std::atomic<AEGP_RenderQueueState> render_queue_state_{AEGP_RenderQueueState_STOPPED};

  HostThread ui_thread_;
  bool installed_window_driver_ = false;
};

}  // namespace quorbelix::host_sim
