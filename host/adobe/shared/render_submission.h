#pragma once
// What both render paths do around the worker's job: the installation check before a job is
// submitted, the guard that keeps a render call alive until its job is done, and the handling of
// the notices the renderer posts that both hosts treat alike.
//
// Threading: the host's render thread only.

#include <atomic>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "core/status.h"
#include "host/adobe/frames/failure_answers.h"
#include "host/adobe/shared/effect_state.h"
#include "host/adobe/shared/render_worker.h"
#include "platform/host_sdk/effect_api.h"
#include "renderer/exchange/render_exchange.h"
#include "renderer/exchange/render_records.h"

namespace quorbelix::adobe {

// The installed runtime folder must still be what the release signed. Files verified before and
// unchanged since are not hashed again, so this costs a signature check per render. The host's
// abort stops the hashing. Allocation failures propagate; any other failure is the status.
Status VerifyInstalledRuntime(const PF_InData* in_data);

// Whether a render call must stop waiting for its instance (rights answers, admission): the
// instance or the whole module is shutting down.
bool InstanceShuttingDown(const ProductionEffectState& state);

// Cancels the exchange and waits for the worker's job on every exit, so that the worker never
// outlives the exchange, arguments and frames it borrows from the call.
class Join {
 public:
  Join(native::RenderExchange& exchange, const RenderWorker::Work& work) : exchange_(exchange), work_(work) {}
  ~Join() {
    exchange_.Cancel();
    work_.Wait();
  }
  Join(const Join&) = delete;
  Join& operator=(const Join&) = delete;

 private:
  native::RenderExchange& exchange_;
  const RenderWorker::Work& work_;
};

// A render job on the instance's worker and its join guard. Declare it after the exchange, the
// arguments and the frames the job borrows: when it goes, the exchange is cancelled and the job
// waited for.
class SubmittedRender {
 public:
  SubmittedRender() = default;
  SubmittedRender(const SubmittedRender&) = delete;
  SubmittedRender& operator=(const SubmittedRender&) = delete;

  // Runs `renderer.Execute(exchange, arguments)` on `worker`; false when the worker refuses it.
  bool Submit(RenderWorker& worker, native::ProductionRenderer& renderer, native::RenderExchange& exchange,
              const native::ProductionRenderArguments& arguments);
  // Waits for the submitted job; false when the worker stopped without running it.
  bool Wait() const { return work_->Wait(); }

 private:
  std::optional<RenderWorker::Work> work_;
  std::optional<Join> join_;
};

// The answer to a render whose installed runtime fails its integrity check (the check's message
// shown, PF_Err_INTERNAL_STRUCT_DAMAGED), or nothing when the runtime holds.
std::optional<PF_Err> InstalledRuntimeRefusal(const PF_InData* in_data, PF_OutData* out_data);

// How a render that ended with `status` fails towards the host: cancelled, refused when the
// renderer asked for a host error, else the source passes through.
AdobeFailure RenderFailureKind(const Status& status, const native::RenderExchange& exchange);

// Passes one notice on as both hosts do: progress goes to the host's progress callback (the value
// × 1000, truncated toward zero, of 1000); messages and warnings are logged as "adobe render
// notice: " and the text, and a backend warning that begins "Quorbelix is using CPU" is kept in
// `cpu_warning`. Answers false when the host's progress callback asked to stop; other kinds are
// left to the caller.
bool ForwardRenderNotice(const PF_InData* in_data, const native::RenderNotice& notice,
                         std::string& cpu_warning);

// How a host's request answers report a failure: the line's prefix (followed by " kind=… time=…
// reason=…", written while the exchange is not cancelled and within the first `first` lines of
// `counter`) and the error text given when the failure has no readable message.
struct AcquisitionFailureLines {
  std::atomic<std::uint32_t>& counter;
  std::uint32_t first;
  const char* prefix;
  const char* fallback;
};

// The response to a request whose answer threw: the exception's message as the error text (or the
// fallback text), no image.
native::RenderDataResponse AcquisitionFailureResponse(const native::RenderExchange& exchange,
                                                      const native::RenderDataRequest& request,
                                                      const char* message,
                                                      const AcquisitionFailureLines& lines);

// Answers a request with `build()`; anything it throws becomes the failure response above, so a
// request failure never leaves the host's servicing loop.
template <typename Build>
native::RenderDataResponse AnswerRenderRequest(const native::RenderExchange& exchange,
                                               const native::RenderDataRequest& request,
                                               const AcquisitionFailureLines& lines, Build&& build) {
  try {
    return build();
  } catch (const std::exception& failure) {
    return AcquisitionFailureResponse(exchange, request, failure.what(), lines);
  } catch (...) {
    return AcquisitionFailureResponse(exchange, request, nullptr, lines);
  }
}

}  // namespace quorbelix::adobe
