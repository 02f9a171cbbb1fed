/*
 * Gives a Premiere render call its way out of the exchange with the worker. Cancelling goes
 * through the call's exchange, and the loading notice is tied to the call's lifetime: the
 * destructor takes down whatever notice is still showing, so an early exit or an exception in the
 * render cannot leave it counted on the instance.
 */
#include "host/adobe/premiere_render_servicing.h"

#include <utility>

#include "host/adobe/effect_state.h"

namespace quorbelix::adobe {

PremiereRenderCall::~PremiereRenderCall() { EndPremiereLoadingNotice(*this); }

void ServicePremiereExchange(PremiereRenderCall& call) {
  // Placeholder until the servicing lands: cancel so that the worker finishes.
  call.exchange.Cancel();
}

void PumpPremiereNotices(PremiereRenderCall& call) { call.exchange.TakeNotices(); }

void CancelPremiereRender(PremiereRenderCall& call, std::string_view) { call.exchange.Cancel(); }

native::RenderDataResponse AnswerPremiereRequest(PremiereRenderCall&, const native::RenderDataRequest&) {
  native::RenderDataResponse response;
  response.error = "Premiere render data acquisition failed.";
  return response;
}

// Clearing the flag before the removal makes a repeat harmless: after an explicit call, the
// destructor's call returns at the first line, so one shown notice is removed once.
void EndPremiereLoadingNotice(PremiereRenderCall& call) noexcept {
  if (!call.loading_shown) return;
  call.loading_shown = false;
  if (call.state != nullptr) call.state->RemoveLoadingRender();
}

ReportUpstreamTiming::~ReportUpstreamTiming() = default;

std::unique_ptr<native::RenderImage> BorrowedRenderImage(OwnedRgbaFloat32Frame&) { return nullptr; }

std::unique_ptr<native::RenderImage> OwningRenderImage(OwnedRgbaFloat32Frame) { return nullptr; }

}  // namespace quorbelix::adobe
