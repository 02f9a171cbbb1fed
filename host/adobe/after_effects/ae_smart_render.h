#pragma once
// After Effects smart render: renders the frame that pre-render prepared, from the record pre-render
// left in the host's pre-render data pointer.
//
// The road, in order: check the worlds and copy the input into the output where the two meet, so
// that every later exit leaves the source visible; show the pass-through message pre-render decided
// (once per instance), or convert the input into an owned float frame, fill the production render
// arguments, submit one job to the instance's render worker and, on this thread, answer the
// renderer's requests from the frames pre-render checked out until the renderer finishes; then
// convert the result back into the output.
//
// Answers are the host's error codes (0, 4, 512, 516, 517, a host error, or a failure answer of
// failure_answers.h). A call never returns while the worker still runs its job: the job borrows the
// call's exchange, arguments and frames, and a guard cancels the exchange and waits for the job on
// every exit. A failed render is marked in the instance's failure retry ledger; the next interface
// command asks the host to render it again (RequestAfterEffectsCacheCheck).
//
// Threading: After Effects may call smart render for several frames at once on different threads.
// Each call owns its exchange and its job; the instance's render worker has one job slot, so a
// render submitted while another job of the instance waits in the slot is refused with 517. Only
// the calling thread calls the host.

#include <memory>

#include "host/adobe/frames/owned_frame.h"
#include "host/adobe/frames/pixel_contract.h"
#include "platform/host_sdk/effect_api.h"
#include "renderer/exchange/native_records.h"
#include "renderer/exchange/render_records.h"

namespace quorbelix::adobe {

// PF_Cmd_SMART_RENDER. May throw (allocation failures and the like); the command dispatch answers
// those through AfterEffectsSmartRenderCommand.
PF_Err SmartRender(PF_InData* in_data, PF_OutData* out_data, PF_SmartRenderExtra* extra);

// The command dispatch's smart render: an allocation failure answers 4, any other exception the
// pass-through answer "Quorbelix could not render this frame." (condition RenderFailure).
PF_Err AfterEffectsSmartRenderCommand(PF_InData* in_data, PF_OutData* out_data, PF_SmartRenderExtra* extra);

// A whole After Effects world into an owned frame, read at the contract's component type (8-bit,
// 16-bit or float) with its alpha transform.
FrameConversion DecodeAfterEffectsWorld(const AdobePixelContract& contract, const PF_LayerDef& world);

// An owned frame into a host world view at the contract's component type; kOk or the failure.
FrameConversionStatus EncodeAfterEffectsWorld(const OwnedRgbaFloat32Frame& frame,
                                              const native::MutableFrameView& target,
                                              const AdobePixelContract& contract);

// A render image over an owned frame, addressed bottom-up (base at the last row, row bytes
// −16 × width), premultiplied. With `take` the image owns the frame's pixels (the frame is left
// empty); otherwise it points into them and the frame must outlive it. Null for an invalid frame.
std::unique_ptr<native::RenderImage> AfterEffectsRenderImage(OwnedRgbaFloat32Frame& frame, bool take);

// After Effects only: when the calling instance's failure retry ledger has changed since the last
// check, adds PF_OutFlag_FORCE_RERENDER so that the host renders (and so retries) failed frames.
// Never throws.
void RequestAfterEffectsCacheCheck(const PF_InData* in_data, PF_OutData* out_data) noexcept;

}  // namespace quorbelix::adobe
