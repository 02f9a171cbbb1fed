#pragma once
// Premiere Pro's render command for one effect instance: the road from the host's input and
// output worlds to an edited frame in the output, or the unchanged source with an answer.
//
// The road, in order: check the worlds and copy the source into the output at once, so that every
// early exit passes the source through; find the instance and the frame; read the saved state
// and the controls; classify the call (draft, drag preview while the user drags a control,
// follow-up); try the answers that need no render (a stored drag preview, a completed output of
// an identical request, the drag preview for a request stale since the pointer release, the
// model-loading notice); take the instance's render-admission lease; resolve the instance's
// source and wait for its rights answer; convert the input into an owned float frame (possibly
// the full-quality upstream frame, possibly reduced to a preview size); fill the production
// render arguments; submit one job to the instance's render worker and service the render
// exchange on this thread until the renderer finishes; convert the result back into the output,
// publish it to the completed-output memo and the drag previews (one shared frame) and answer.
//
// A drag preview's call is held after its answer until newer values arrive, the pointer goes up
// or the edit has been quiet for 800 ms, so that no older preview is shown after a newer one;
// the release turns it into a final render (or the preview the release settled on).
//
// Clocks: every wait and duration of a call reads the instance renderer's steady clock and sleeps
// through its sleep (ProductionRenderer::SteadyNow, SteadySleep), so that one injected clock
// drives the edit's quiet window and the waits that watch it.
//
// Answers are the host's error codes (0, 4, 512, 514, 515, 516, 517 or the host's own abort
// answer); user messages go through the failure answers of failure_answers.h. A call never
// returns while the worker still runs its job: the job borrows the call's exchange, arguments and
// frames, and a guard cancels the exchange and waits for the job on every exit.
//
// Threading: runs on the host's render thread; Premiere may render several frames of one instance
// at once, and the admission gate lets one of them render at a time. Every wait on this thread
// (admission, a memo follower, the rights answer, the servicing, a held drag preview) polls in
// 8 ms slices and ends on the host's abort and the instance's shut-down; the release settle
// polls in 4 ms slices for at most 300 ms.

#include "platform/host_sdk/effect_api.h"

namespace quorbelix::adobe {

// Premiere's PF_Cmd_RENDER. `follow_up` marks the final re-render after a drag, `background` one
// started after that drag had been superseded; the command dispatch passes both false. May throw
// (allocation failures and the like); the dispatch answers those through
// RecoverFromRenderException or with 4 for an allocation failure.
PF_Err Render(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef** params, PF_LayerDef* output,
              bool follow_up, bool background);

// The answer for a render that threw: when the worlds allow it (both present with pixels, equal
// sizes, a layer input and a resolvable pixel contract) the source is copied into the output;
// then the pass-through answer "Quorbelix could not render this frame." (condition RenderFailure).
// Never throws.
PF_Err RecoverFromRenderException(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef** params,
                                  PF_LayerDef* output) noexcept;

}  // namespace quorbelix::adobe
