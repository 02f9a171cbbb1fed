#include "host/adobe/global_commands.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/diagnostic_log.h"
#include "core/platform.h"
#include "host/adobe/frames/failure_answers.h"
#include "host/adobe/frames/owned_frame.h"
#include "host/adobe/host_access/ae_host_queries.h"
#include "host/adobe/host_access/suite_scope.h"
#include "host/adobe/shared/first_application.h"
#include "host/adobe/shared/idle_release.h"
#include "host/adobe/shared/instance_registry.h"
#include "host/adobe/shared/module_state.h"
#include "host/adobe/shared/sequence_identity.h"
#include "imaging/opencv_loops.h"
#include "imaging/row_blocks.h"
#include "imaging/task_threads.h"
#include "inference/cache/adaptive_preview_repository.h"
#include "model_set/memory_pressure.h"
#include "model_set/runtime_ownership.h"
#include "renderer/exchange/native_records.h"
#include "renderer/kept_render_memory.h"
#include "rights/rights_hash_manager.h"

namespace quorbelix::adobe {
namespace {

constexpr A_u_long kMyVersion = PF_Version(1, 0, 0, PF_Stage_RELEASE, 136);
constexpr PF_OutFlags kAfterEffectsOutFlags = 0x6000136;
constexpr PF_OutFlags2 kAfterEffectsOutFlags2 = 0x8A01409;
constexpr PF_OutFlags kPremiereOutFlags = 0x4000136;
constexpr PF_OutFlags2 kPremiereOutFlags2 = 0x800008;
static_assert(kMyVersion == 525960);
static_assert(kPremiereOutFlags == (kAfterEffectsOutFlags & ~PF_OutFlag_DEEP_COLOR_AWARE));

constexpr const char* kPixelFormatFailure = "Quorbelix could not register Premiere pixel formats.";

// Premiere Pro renders this effect in BGRA, float first, and hands it neighbouring frames in the
// render's own format.
PF_Err RegisterPremierePixelFormats(PF_InData* in_data) {
  PF_Err answer = PF_Err_NONE;
  {
    SuiteScope<PF_PixelFormatSuite1> formats(in_data, kPFPixelFormatSuite, kPFPixelFormatSuiteVersion1);
    if (!formats || formats->ClearSupportedPixelFormats == nullptr ||
        formats->AddSupportedPixelFormat == nullptr) {
      return PF_Err_INVALID_CALLBACK;
    }
    answer = formats->ClearSupportedPixelFormats(in_data->effect_ref);
    if (answer == PF_Err_NONE)
      answer = formats->AddSupportedPixelFormat(in_data->effect_ref, PrPixelFormat_BGRA_4444_32f);
    if (answer == PF_Err_NONE)
      answer = formats->AddSupportedPixelFormat(in_data->effect_ref, PrPixelFormat_BGRA_4444_8u);
    formats.SetSucceeded(answer == PF_Err_NONE);
  }
  if (answer != PF_Err_NONE) return answer;

  SuiteScope<PF_UtilitySuite> utility(in_data, kPFUtilitySuite, kPFUtilitySuiteVersion4);
  if (!utility || utility->EffectWantsCheckedOutFramesToMatchRenderPixelFormat == nullptr) {
    return PF_Err_INVALID_CALLBACK;
  }
  answer = utility->EffectWantsCheckedOutFramesToMatchRenderPixelFormat(in_data->effect_ref);
  utility.SetSucceeded(answer == PF_Err_NONE);
  return answer;
}

// The rights worker runs on the user's ledger file; false when the path cannot be found or the
// worker cannot start.
bool StartRightsWorker() {
  try {
    return rights::RightsHashManager::Instance().Initialize(UserRightsLedgerFile().native());
  } catch (...) {
    return false;
  }
}

void WriteLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void WriteLine(const char* format, ...) {
  char line[512];
  va_list arguments;
  va_start(arguments, format);
  const int written = std::vsnprintf(line, sizeof(line), format, arguments);
  va_end(arguments);
  if (written >= 0) WriteDiagnosticLogLine(line);
}

// No sequence is known to be alive across a global setup or setdown; engine ids of After Effects
// instance UUIDs survive, so a reopened instance keeps its id.
void ForgetSequences() {
  std::lock_guard lock(Module().liveness_mutex);
  Liveness().Clear();
  ae::InstanceUuids().Clear();
}

}  // namespace

const char* BuildDigest() { return QUORBELIX_BUILD_DIGEST; }

PF_Err AnswerAbout(const PF_InData* in_data, PF_OutData* out_data) {
  if (in_data == nullptr || out_data == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  constexpr std::string_view identity = native::NativeBuildIdentity();
  const std::string_view digest = BuildDigest();
  const int written =
      std::snprintf(out_data->return_msg, sizeof(out_data->return_msg),
                    "Quorbelix.0\rAdobe active-render experimental\r%.*s\r%.*s",
                    static_cast<int>(std::min<std::size_t>(identity.size(), INT_MAX)), identity.data(),
                    static_cast<int>(std::min<std::size_t>(digest.size(), INT_MAX)), digest.data());
  return written < 0 ? PF_Err_INTERNAL_STRUCT_DAMAGED : PF_Err_NONE;
}

PF_Err GlobalSetup(PF_InData* in_data, PF_OutData* out_data) {
  if (in_data == nullptr || out_data == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  const bool after_effects = in_data->appl_id == PF_ApplId_AFTER_EFFECTS;
  const bool premiere = in_data->appl_id == PF_ApplId_PREMIERE;
  if (!after_effects && !premiere) return PF_Err_UNRECOGNIZED_PARAM_TYPE;

  // From here on threads may start; unloading the module without a setdown must stop them.
  Module().set_up.store(true, std::memory_order_release);
  // OpenCV's loops share the row pool's workers from now until the module is unloaded.
  ServeOpenCvLoopsOnRowPool();

  // A global setdown earlier in the process stopped the log; it runs again before the first line
  // of this setup (a suite-release failure below, the runtime's admission line) is written.
  RestartDiagnosticLog();

  if (premiere) {
    const PF_Err answer = RegisterPremierePixelFormats(in_data);
    if (answer != PF_Err_NONE) {
      ReportError(out_data, kPixelFormatFailure);
      return answer;
    }
  }

  // Nothing queued before this setup runs after it; instances may be created again.
  CancelAutomaticRights();
  Module().shutting_down.store(false, std::memory_order_release);
  ReopenInstances();
  native::runtime::OpenRuntimeAdmission();
  if (!StartRightsWorker()) return PF_Err_INTERNAL_STRUCT_DAMAGED;
  IdleRelease().Rearm();
  // The runtime's own trim requests go to the same schedule as the renders' (one trim worker).
  native::runtime::InstallResidentArenaTrimScheduler([] { ScheduleArenaTrim(); });
  ForgetSequences();

  WriteLine("adobe global setup: effect protocol %d.%d", in_data->version.major, in_data->version.minor);
  out_data->my_version = kMyVersion;
  out_data->out_flags = after_effects ? kAfterEffectsOutFlags : kPremiereOutFlags;
  out_data->out_flags2 = after_effects ? kAfterEffectsOutFlags2 : kPremiereOutFlags2;
  WriteLine("adobe global setup: host=%s flags=0x%08x flags2=0x%08x",
            after_effects ? "after-effects" : "premiere-pro", static_cast<unsigned>(out_data->out_flags),
            static_cast<unsigned>(out_data->out_flags2));

  if (after_effects) {
    Module().after_effects_ui_thread.store(std::this_thread::get_id(), std::memory_order_release);
    const std::optional<std::uint32_t> plugin_id = ae::RegisterAegpPlugin(in_data);
    Module().aegp_plugin_id.store(plugin_id.value_or(0), std::memory_order_release);
    WriteDiagnosticLogLine(
        plugin_id ? "adobe global setup: aegp plugin registered"
                  : "adobe global setup: aegp plugin unavailable; Input Encoding Auto assumes sRGB");
  }
  return PF_Err_NONE;
}

PF_Err GlobalSetdown() {
  Module().shutting_down.store(true, std::memory_order_release);
  CancelAutomaticRights();
  // The idle-release worker is joined first, so no deferred release runs while instances stop
  // and no thread of this module outlives the setdown.
  IdleRelease().Stop();
  // Every instance stops, its render worker joined, before the services its renders use: the
  // rights worker, the runtime, and the preview profiles (whose writer thread must not outlive
  // the module). The log stops last.
  ShutDownInstances();
  rights::RightsHashManager::Instance().Shutdown();
  native::runtime::ShutdownRuntimeOwnership();
  inference::ShutdownGlobalAdaptivePreviewRepository();
  ForgetSequences();
  // The detail stages' working memory, the composite's planes and the frame blocks kept between
  // renders go with the instances that used them.
  native::ReleaseKeptRenderMemory();
  ReleaseKeptFrameStorage();
  // The row pool's workers and the parked task threads are the module's threads too; the next
  // render starts them again.
  StopRowPool();
  StopTaskThreads();
  ShutdownDiagnosticLog();
  Module().set_up.store(false, std::memory_order_release);
  return PF_Err_NONE;
}

void SetdownAtUnload() noexcept {
  try {
    if (Module().set_up.load(std::memory_order_acquire)) GlobalSetdown();
  } catch (...) {
    // The setdown's own steps do not throw; the log below still stops.
  }
  // OpenCV outlives this module's code, so it must not keep calling the row pool.
  ReturnOpenCvLoops();
  ShutdownDiagnosticLog();
}

}  // namespace quorbelix::adobe
