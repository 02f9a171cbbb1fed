#pragma once
// The renderer of the whole-render benchmarks: the production renderer over the given attempt
// stages, with a certification receipt for `identity` (an approved source) as its rights context.

#include <memory>
#include <string>

#include "renderer/attempt/attempt_frame.h"
#include "renderer/production_renderer.h"
#include "rights/certification.h"

namespace quorbelix::bench {

inline std::unique_ptr<native::ProductionRenderer> CertifiedRenderer(native::AttemptStages stages,
                                                                     const std::string& identity) {
  native::ProductionRenderer::Options options;
  options.attempt = native::MakeRenderAttempt(std::move(stages));
  std::unique_ptr<native::ProductionRenderer> renderer =
      native::ProductionRenderer::Create(std::move(options));
  std::string receipt;
  rights::BuildCertificationReceipt(rights::ApprovalRequest{1, 1700000000, {identity, {}}}, receipt);
  renderer->SetRightsContext(receipt, identity, "locator-" + identity);
  return renderer;
}

}  // namespace quorbelix::bench
