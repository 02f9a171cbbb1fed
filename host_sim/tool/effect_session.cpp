/*
 * Takes a simulated host through the stages the sessions share, from loading the effect to tearing
 * it down. The order matters: opening the host and its global setup come first, then the instance
 * with its declared parameters, then control values, worlds and sequence setup, then the setup
 * window, and setdown last. These functions keep no state of their own; it lives in the
 * SimulatedHost and EffectInstance passed between them. An effect's refusal comes back as a Status
 * that carries its answer.
 */
#include "host_sim/tool/effect_session.h"

#include <cmath>

#include "host/adobe/host_access/host_parameters.h"
#include "host/adobe/host_access/parameter_tables.h"

namespace quorbelix::host_sim {
namespace {

namespace generated = adobe::generated;

// kUnavailable sets an effect's refusal apart from the kInvalidArgument of a bad command line.
Status Refused(std::string sentence) { return Status::Error(StatusCode::kUnavailable, std::move(sentence)); }

}  // namespace

std::string DescribeAnswer(const char* command, const CommandResult& result) {
  std::string text = std::string("The effect answered ") + std::to_string(result.answer) + " to " + command;
  const std::string message = result.message();
  text += message.empty() ? "." : ": " + message;
  return text;
}

Status OpenEffectHost(HostKind kind, std::unique_ptr<PluginModule> module, TerminalWindowDriver& driver,
                      std::unique_ptr<SimulatedHost>& host, bool& set_up) {
  // Cleared before anything can fail, so an early return never leaves a stale true that would make
  // the caller send a global setdown that is not owed.
  set_up = false;
  HostOptions options;
  options.kind = kind;
  if (Status created = SimulatedHost::Create(std::move(module), options, host); !created.ok()) return created;
  RegistrationRecord registration;
  if (const PF_Err answer = host->Register(registration); answer != PF_Err_NONE) {
    return Refused("The effect refused its registration with answer " + std::to_string(answer) + ".");
  }
  // The host receives only a pointer, so the driver must outlive its use there.
  // AfterEffectsSession declares its driver before its host, so the host is destroyed first.
  host->InstallWindowDriver(&driver);
  if (const CommandResult setup = host->SendOnUiThread(PF_Cmd_GLOBAL_SETUP); setup.answer != PF_Err_NONE) {
    return Refused(DescribeAnswer("global setup", setup));
  }
  set_up = true;
  return Status::Ok();
}

Status ApplyEffect(SimulatedHost& host, const ClipDescription& clip, A_long filter_instance_id,
                   EffectInstance*& instance) {
  EffectInstance& applied = host.AddInstance();
  // Handed out before parameter setup is sent, so the caller has the instance for teardown even if
  // the effect refuses.
  instance = &applied;
  applied.filter_instance_id = filter_instance_id;
  applied.time_step = kSessionTimeStep;
  // Ticks per second: 24 fps gives 24000 and 29.97 gives 29970, so a frame lasts 1000 ticks and 48
  // frames make a total time of 48000.
  applied.time_scale = static_cast<A_u_long>(std::llround(clip.frames_per_second * kSessionTimeStep));
  applied.total_time = clip.frame_count * kSessionTimeStep;
  applied.layer_width = clip.size.width;
  applied.layer_height = clip.size.height;
  applied.quality = PF_Quality_HI;
  if (const CommandResult params = host.SendOnUiThread(PF_Cmd_PARAMS_SETUP, {.instance = &applied});
      params.answer != PF_Err_NONE) {
    return Refused(DescribeAnswer("parameter setup", params));
  }
  return Status::Ok();
}

void SetParameterRows(EffectInstance& instance, const std::vector<ControlValue>& controls) {
  for (const ControlValue& control : controls) {
    const generated::ParameterDeclaration& declaration = generated::kParameters[control.canonical_index];
    const double host_value = adobe::HostValueForCanonical(control.value, declaration.display_scale);
    const auto row = static_cast<std::size_t>(declaration.host_row);
    // A control whose row the instance does not have is skipped without an error.
    if (row < instance.parameters.size()) {
      const bool popup = declaration.kind == generated::ParameterKind::kPopup;
      // Canonical popup items count from 0 and the host's from 1, so a popup's host value of 0 is
      // stored as 1.
      SetParameterValue(instance.parameters[row], popup ? host_value + 1 : host_value);
    }
  }
}

Status AddWorldsAndSetUpSequence(SimulatedHost& host, EffectInstance& instance, cv::Size size,
                                 WorldFormat format, HostWorld*& input, HostWorld*& output) {
  WorldShape shape;
  shape.width = size.width;
  shape.height = size.height;
  shape.format = format;
  input = &host.AddWorld(shape);
  output = &host.AddWorld(shape);
  // Copies the pointer, because the callback outlives this call and `input` is a reference to the
  // caller's variable. The time is ignored, so the same layer answers for any time.
  instance.input_frame = [layer = input](A_long) { return layer; };
  if (const CommandResult sequence = host.SendOnUiThread(PF_Cmd_SEQUENCE_SETUP, {.instance = &instance});
      sequence.answer != PF_Err_NONE) {
    return Refused(DescribeAnswer("sequence setup", sequence));
  }
  return Status::Ok();
}

Status RunSetupCommand(SimulatedHost& host, EffectInstance& instance, const TerminalWindowDriver& driver,
                       std::vector<std::string>& problems, bool& certified) {
  const CommandResult dialog = host.SendOnUiThread(PF_Cmd_DO_DIALOG, {.instance = &instance});
  // Problems and the certified state are recorded before the answer is tested, so they reach the
  // caller even when the command fails.
  for (const std::string& problem : dialog.problems) problems.push_back("setup: " + problem);
  certified = driver.certified();
  if (dialog.answer != PF_Err_NONE) return Refused(DescribeAnswer("the setup command", dialog));
  return Status::Ok();
}

std::vector<std::string> SetDownEffectHost(SimulatedHost& host, EffectInstance* instance,
                                           std::vector<std::string> problems) {
  // Accepts a null instance, for a session that ended before the effect was applied. Sequence
  // setdown has to precede global setdown.
  if (instance != nullptr && instance->sequence_data != nullptr) {
    host.SendOnUiThread(PF_Cmd_SEQUENCE_SETDOWN, {.instance = instance});
  }
  host.SendOnUiThread(PF_Cmd_GLOBAL_SETDOWN);
  // Completions still running could hold host objects, so they are joined before the audit counts
  // what is outstanding.
  host.premiere_graph().JoinCompletions();
  for (std::string& problem : host.Audit()) problems.push_back(std::move(problem));
  return problems;
}

}  // namespace quorbelix::host_sim
