/*
 * Carries a render from the installation check, through its submission to the worker, to the
 * answer the host gets. A submitted job borrows the caller's renderer, exchange and arguments, so
 * the work handle and the guard that waits for it are kept in one object. The remaining functions
 * translate outcomes for the host: thrown request failures become error responses, end statuses
 * become failure kinds, and notices become progress calls or log lines.
 */
#include "host/adobe/shared/render_submission.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <new>

#include "core/diagnostic_log.h"
#include "core/platform.h"
#include "host/adobe/frames/failure_answers.h"
#include "host/adobe/shared/module_state.h"
#include "host/adobe/shared/premiere_graph.h"
#include "host/adobe/shared/premiere_input_frames.h"
#include "model_set/installation_integrity.h"
#include "model_set/model_set_loading.h"

namespace quorbelix::adobe {
namespace {

constexpr std::int32_t kProgressTotal = 1000;
constexpr std::string_view kCpuWarningPrefix = "Quorbelix is using CPU";

// A double into the host's 32-bit count, truncated toward zero; NaN as 0.
A_long TruncatedCount(double value) {
  // This test must come first: clamping leaves NaN as it is, and converting NaN to an integer is
  // undefined.
  if (std::isnan(value)) return 0;
  const double truncated = std::trunc(value);
  // The clamp is done in double before the cast, because casting an out-of-range value is
  // undefined; an infinity ends at the nearest limit.
  return static_cast<A_long>(std::clamp(truncated, double(std::numeric_limits<A_long>::min()),
                                        double(std::numeric_limits<A_long>::max())));
}

}  // namespace

native::RenderDataResponse AcquisitionFailureResponse(const native::RenderExchange& exchange,
                                                      const native::RenderDataRequest& request,
                                                      const char* message,
                                                      const AcquisitionFailureLines& lines) {
  native::RenderDataResponse response;
  // `AnswerRenderRequest` passes null when what was thrown is not a std::exception and so has no
  // text.
  if (message == nullptr) {
    response.error = lines.fallback;
    return response;
  }
  try {
    response.error = message;
    // The cancel test comes first, so a cancelled exchange never reaches `FirstLines`.
    if (!exchange.cancelled() && FirstLines(lines.counter, lines.first)) {
      WriteDiagnosticLogLine(std::string(lines.prefix) +
                             " kind=" + std::to_string(static_cast<int>(request.kind)) +
                             " time=" + FixedSix(request.time) + " reason=" + response.error);
    }
  } catch (...) {
    response.error = lines.fallback;
  }
  return response;
}

bool SubmittedRender::Submit(RenderWorker& worker, native::ProductionRenderer& renderer,
                             native::RenderExchange& exchange,
                             const native::ProductionRenderArguments& arguments) {
  work_ = worker.Submit([&renderer, &exchange, &arguments] { renderer.Execute(exchange, arguments); });
  // After a refusal `join_` stays empty, so destruction neither cancels nor waits. `Wait`
  // dereferences `work_` and may be called only after a submission that returned true.
  if (!work_) return false;
  // The guard refers to the Work stored in `work_`. Members are destroyed in reverse order, so
  // `join_` must stay declared after `work_`.
  join_.emplace(exchange, *work_);
  return true;
}

std::optional<PF_Err> InstalledRuntimeRefusal(const PF_InData* in_data, PF_OutData* out_data) {
  const Status integrity = VerifyInstalledRuntime(in_data);
  if (integrity.ok()) return std::nullopt;
  ReportError(out_data, integrity.message);
  return PF_Err_INTERNAL_STRUCT_DAMAGED;
}

AdobeFailure RenderFailureKind(const Status& status, const native::RenderExchange& exchange) {
  // Cancellation is tested first, so a cancelled render is reported as cancelled even if a host
  // error was also requested.
  if (status.code == StatusCode::kCancelled) return AdobeFailure::kCancelled;
  return exchange.host_error_requested.load() ? AdobeFailure::kRefused : AdobeFailure::kPassThrough;
}

bool InstanceShuttingDown(const ProductionEffectState& state) {
  return state.IsShutDown() || Module().shutting_down.load(std::memory_order_acquire);
}

Status VerifyInstalledRuntime(const PF_InData* in_data) {
  try {
    return native::runtime::VerifyInstallationIntegrity(
        native::runtime::RuntimeRootOfModelRoot(InstalledModelDirectory()),
        native::runtime::InstalledRuntimePublicKey(), [in_data] { return HostAborted(in_data); });
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& error) {
    // The folder lookup itself failed.
    return Status::Error(StatusCode::kFailedPrecondition, error.what());
  }
}

bool ForwardRenderNotice(const PF_InData* in_data, const native::RenderNotice& notice,
                         std::string& cpu_warning) {
  switch (notice.kind) {
    case native::RenderNoticeKind::kProgress: {
      if (in_data == nullptr || in_data->inter.progress == nullptr) return true;
      // A value of 0.4567 gives 456.7 and is reported as 456 of 1000.
      const A_long count = TruncatedCount(notice.value * kProgressTotal);
      return in_data->inter.progress(in_data->effect_ref, count, kProgressTotal) == PF_Err_NONE;
    }
    case native::RenderNoticeKind::kPersistentMessage:
    case native::RenderNoticeKind::kPersistentWarning:
      WriteDiagnosticLogLine("adobe render notice: " + notice.text);
      // A later matching warning replaces the earlier text; other notices leave `cpu_warning`
      // unchanged.
      if (notice.kind == native::RenderNoticeKind::kPersistentWarning &&
          notice.channel == native::kBackendChannel && notice.text.starts_with(kCpuWarningPrefix)) {
        cpu_warning = notice.text;
      }
      return true;
    default: return true;
  }
}

}  // namespace quorbelix::adobe
