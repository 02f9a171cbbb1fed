#pragma once
// A renderer on a fake clock with its exchange, arguments and captured log, for the attempt
// helper suites; a helper to read the log lines holding a text.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/parameter_schema.h"
#include "model_set/native_state.h"
#include "platform/system_facts.h"
#include "renderer/exchange/production_render_arguments.h"
#include "renderer/exchange/render_exchange.h"
#include "renderer/production_renderer.h"
#include "tests/renderer/production_renderer_fixture.h"
#include "tests/support/captured_log.h"

namespace quorbelix::testing {

// Every control at its schema default, with Temporal Stabilize on.
inline native::RenderSettings DefaultAttemptSettings() {
  native::RenderSettings settings;
  for (const auto& row : FaceParameterSchema()) settings.values[row.id] = row.default_value;
  for (const auto& row : OperationalParameterSchema()) settings.values[row.id] = row.default_value;
  settings.values["temporal_stabilize"] = 1.0;
  return settings;
}

// A model set that reads as loaded with the given selection; its components stay unloaded.
inline std::unique_ptr<native::runtime::NativeState> LoadedModelSet(
    inference::InferenceBackendRequest request, inference::ResolvedInferenceBackend backend,
    std::string fallback_reason, bool loaded = true) {
  inference::ProviderConfiguration configuration;
  configuration.request = request;
  auto state = std::make_unique<native::runtime::NativeState>(
      configuration, std::filesystem::path(), std::vector<inference::ValidationModelOverride>{});
  {
    auto fields = state->Lock();
    fields->selection.request = request;
    fields->selection.backend = backend;
    fields->selection.fallback_reason = std::move(fallback_reason);
  }
  state->loaded.store(loaded);
  return state;
}

class AttemptFixture : public ::testing::Test {
 protected:
  ~AttemptFixture() override { platform::SetPointerButtonDown(false); }

  std::vector<std::string> LinesWith(const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& line : log_.Lines()) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  // Records a user edit and answers its generation.
  std::uint64_t Edit(bool full_quality = false) {
    return renderer_->EditTracker().NotifyUserParameterChange(true, full_quality, 1.0, true);
  }

  ScopedMachineMemory memory_{16 * kGiB, 8 * kGiB};
  FakeSteadyClock clock_;
  std::unique_ptr<native::ProductionRenderer> renderer_ = MakeRenderer(clock_);
  native::RenderExchange exchange_;
  native::ProductionRenderArguments arguments_;
  CapturedDiagnosticLog log_;
};

}  // namespace quorbelix::testing
