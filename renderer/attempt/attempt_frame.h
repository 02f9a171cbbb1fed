#pragma once
// The production render attempt: one try at rendering one frame of one effect instance.
//
// An unapproved source is copied into the output unchanged and nothing else happens. An approved
// attempt reads the controls, copies the source into the output (so every early exit shows the
// unchanged frame), arms the output guards (square-pixel commit, rights backstop, region outline,
// matte), ends early for the identity bypasses and the mask-overlay preview, waits for the edit
// cadence, validates the options and runs the inner pipeline: the result-cache fast paths, the
// queue wait with its generation collapse, model readiness (background load and provisional
// frame, or a foreground load with progress; CPU fallback; warm-up) and then the stages of
// AttemptStages in order. After a CPU fallback the inner pipeline runs once more on the CPU.
//
// Exits: the terminal disposition the stage set decides the retry flag (partial, cancelled and
// obsolete ask the retry loop for another attempt). Failures: a host request that failed after
// the exchange was cancelled ends cancelled; any other failure posts "Quorbelix render failed: "
// with its text as the persistent render message and is swallowed only for an interactive render
// whose output already holds the source.
//
// Threading: the instance's render worker thread.

#include <cstdint>
#include <string>

#include "renderer/attempt/attempt_state.h"
#include "renderer/exchange/production_render_arguments.h"
#include "renderer/exchange/render_exchange.h"
#include "renderer/production_renderer.h"

namespace quorbelix::native {

inline constexpr const char* kModelPackSentence = " Repair or reinstall the Quorbelix model pack.";

// Runs one attempt with the given stages.
void RunRenderAttempt(ProductionRenderer& renderer, RenderExchange& exchange,
                      const ProductionRenderArguments& arguments, bool& retry, const AttemptStages& stages);

// The attempt a renderer runs: RunRenderAttempt with these stages.
ProductionRenderer::RenderAttempt MakeRenderAttempt(AttemptStages stages);

// The settings record read from sampled controls, in the order the controls are read; a missing
// or non-finite control throws "Missing or invalid sampled control: <name>".
AttemptSettings ReadAttemptSettings(RenderSettings sampled);

}  // namespace quorbelix::native
