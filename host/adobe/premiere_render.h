#pragma once
// Premiere Pro's render command for one effect instance: the road from the host's input and
// output worlds to an edited frame in the output, or the unchanged source with an answer.
//
// The road, in order: check the worlds and copy the source into the output at once, so that every
// early exit passes the source through; find the instance and the frame; read the saved state
// and the controls; resolve the instance's source and wait for its rights answer; convert the
// input into an owned float frame; fill the production render arguments; submit one job to the
// instance's render worker and service the render exchange on this thread until the renderer
// finishes; convert the result back into the output and answer.
//
// Answers are the host's error codes (0, 4, 512, 514, 515, 516, 517 or the host's own abort
// answer); user messages go through the failure answers of failure_answers.h. A call never
// returns while the worker still runs its job: the job borrows the call's exchange, arguments and
// frames, and a guard cancels the exchange and waits for the job on every exit.
//
// Threading: runs on the host's render thread; Premiere may render several frames of one instance
// at once. Every wait on this thread (the rights answer, the servicing) polls in 8 ms slices and
// ends on the host's abort, the instance's shut-down and the module's shut-down.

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
