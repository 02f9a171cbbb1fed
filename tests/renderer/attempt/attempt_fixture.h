#pragma once
// A renderer on a fake clock with its exchange, arguments and captured log, for the attempt
// helper suites; a helper to read the log lines holding a text.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/system_facts.h"
#include "renderer/exchange/production_render_arguments.h"
#include "renderer/exchange/render_exchange.h"
#include "renderer/production_renderer.h"
#include "tests/renderer/production_renderer_fixture.h"
#include "tests/support/captured_log.h"

namespace quorbelix::testing {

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
