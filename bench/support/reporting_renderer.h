#pragma once
// For the benchmarks that render through the plug-in: while it lives, every renderer the effect
// creates runs the production attempt and reports the model set and the prepared source of its
// last render, so the benchmark can time the bare decode of the same source beside the render.
// Renders may run on the effect's worker threads; read the two after the render returned.

#include <memory>
#include <utility>

#include "renderer/attempt/attempt_frame.h"
#include "renderer/attempt/attempt_state.h"
#include "renderer/production_renderer.h"

namespace quorbelix::bench {

class ReportingRenderers {
 public:
  ReportingRenderers()
      : factory_([this] {
          native::AttemptStages stages = native::ProductionAttemptStages();
          stages.completion = [this, completion = stages.completion](native::AttemptState& state) {
            model_set = state.runtime.state;
            prepared = state.localisation.prepared;
            return completion(state);
          };
          return native::ProductionRenderer::Create(
              {.attempt = native::MakeRenderAttempt(std::move(stages))});
        }) {}
  ReportingRenderers(const ReportingRenderers&) = delete;
  ReportingRenderers& operator=(const ReportingRenderers&) = delete;

  std::shared_ptr<native::runtime::NativeState> model_set;
  std::shared_ptr<const native::PreparedSourceCache::Value> prepared;

 private:
  native::ScopedProductionRendererFactory factory_;
};

}  // namespace quorbelix::bench
