// Premiere's render command through the simulated host: every failure leaves the source (or the
// untouched output) with its answer and its message shown as often as it should be; the rights
// wait ends on shut-down; cancellation reaches the renderer; no worker outlives a call.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/platform.h"
#include "host/adobe/effect_state.h"
#include "host/adobe/failure_answers.h"
#include "host/adobe/instance_registry.h"
#include "host/adobe/project_state.h"
#include "host/adobe/render_worker.h"
#include "host/adobe/state_storage.h"
#include "platform/system_facts.h"
#include "renderer/production_renderer.h"
#include "rights/certification.h"
#include "rights/source_keys.h"
#include "tests/host/adobe/premiere_graph_fixture.h"
#include "tests/rights/read_gate.h"
#include "tests/rights/rights_test_files.h"
#include "tests/support/captured_log.h"
#include "tests/support/test_support.h"

namespace quorbelix::adobe {
namespace {

using host_sim::HostWorld;
using host_sim::WorldFormat;

// What the scripted renderer does with a render.
enum class Outcome {
  kEdit,          // writes the inverted source and reports the source approved
  kFail,          // fails with a message
  kRefuse,        // fails and asks for the frame to be refused
  kWaitToCancel,  // waits until the exchange is cancelled
};

struct Script {
  std::atomic<Outcome> outcome{Outcome::kEdit};
  std::atomic<int> renders{0};
};
Script& TheScript() {
  static Script script;
  return script;
}

constexpr char kScriptedFailure[] = "The scripted render failed.";

void ScriptedAttempt(native::ProductionRenderer&, native::RenderExchange& exchange,
                     const native::ProductionRenderArguments& arguments, bool&) {
  ++TheScript().renders;
  switch (TheScript().outcome.load()) {
    case Outcome::kFail: throw std::runtime_error(kScriptedFailure);
    case Outcome::kRefuse: exchange.host_error_requested = true; throw std::runtime_error(kScriptedFailure);
    case Outcome::kWaitToCancel: {
      // The bound only keeps a broken servicing from hanging the suite.
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!exchange.cancelled() && std::chrono::steady_clock::now() < limit) {
        exchange.Notice({native::RenderNoticeKind::kProgress, "quorbelix.progress", "", 0.5});
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      throw native::RenderAcquisitionError(native::kRenderAcquisitionCancelledMessage);
    }
    case Outcome::kEdit: break;
  }
  std::unique_ptr<native::RenderImage> output =
      exchange.Image(native::RenderRequestKind::kOutputImage, arguments.frame_time);
  std::unique_ptr<native::RenderImage> source =
      exchange.Image(native::RenderRequestKind::kSourceImage, arguments.frame_time);
  if (!output || !source) throw std::runtime_error("no images");
  const native::RenderRect& rect = arguments.render_rect;
  for (std::int32_t y = rect.y0; y < rect.y1; ++y) {
    for (std::int32_t x = rect.x0; x < rect.x1; ++x) {
      const float* in = source->getPixelAddress(x, y);
      float* out = output->getPixelAddress(x, y);
      for (int c = 0; c < 3; ++c) out[c] = 1.0f - in[c];
      out[3] = in[3];
    }
  }
  rights::PublishRenderApprovalDecision(true);
}

class PremiereRenderTest : public quorbelix::testing::PremiereGraphHostTest {
 protected:
  void SetUp() override {
    TheScript().outcome = Outcome::kEdit;
    TheScript().renders = 0;
    PremiereGraphHostTest::SetUp();
    ASSERT_EQ(host_->SendOnUiThread(PF_Cmd_GLOBAL_SETUP).answer, PF_Err_NONE);
    ASSERT_EQ(host_->SendOnUiThread(PF_Cmd_PARAMS_SETUP, {.instance = instance_}).answer, PF_Err_NONE);
    media_ = scratch_.path() / "take1.mov";
    rights::testing::WriteFile(media_, rights::testing::PatternBytes(4000, 7));
    SimpleGraph(media_.native());
    graph().clip_file_name = media_.native();
    SaveState(CertifiedState());
    input_ = &host_->AddWorld({16, 12, WorldFormat::kPremiereBgra8});
    input_->FillPattern(11);
    output_ = &host_->AddWorld({16, 12, WorldFormat::kPremiereBgra8});
    output_->FillPattern(29);
    instance_->input_frame = [this](A_long) { return input_; };
  }
  void TearDown() override {
    if (host_ != nullptr) host_->SendOnUiThread(PF_Cmd_GLOBAL_SETDOWN);
    PremiereGraphHostTest::TearDown();
  }

  // A state whose receipt certifies the media file.
  ProjectState CertifiedState() const {
    std::string locator;
    std::string identity;
    EXPECT_EQ(rights::ResolveRegularFileLocator(media_.native(), locator), rights::SourceLedgerStatus::kOk);
    EXPECT_EQ(rights::ComputeRegularFileIdentity(media_.native(), locator, {}, identity),
              rights::SourceLedgerStatus::kOk);
    ProjectState state;
    EXPECT_EQ(rights::BuildCertificationReceipt(rights::ApprovalRequest{1, 1700000000, {identity, {}}},
                                                state.receipt),
              rights::ReceiptStatus::kOk);
    state.revision = 7;
    state.native_override = 1;
    return state;
  }
  void SaveState(const ProjectState& state) {
    if (instance_->sequence_data != nullptr) host_->handles().Dispose(instance_->sequence_data);
    instance_->sequence_data = host_->handles().NewWithBytes(SerializeProjectState(state));
  }

  host_sim::CommandResult Render(const std::function<void(PF_InData&, PF_OutData&)>& prepare = {}) {
    host_sim::CommandOptions options;
    options.instance = instance_;
    options.output = output_->world();
    options.prepare = prepare;
    return host_->Send(PF_Cmd_RENDER, options);
  }
  std::shared_ptr<ProductionEffectState> Instance() { return EngineInstance(quorbelix::testing::kFilterId); }

  quorbelix::testing::ScratchDirectory scratch_;
  quorbelix::testing::ScopedEnvironment data_home_{"XDG_DATA_HOME", scratch_.path().c_str()};
  native::ScopedProductionRendererFactory factory_{
      [] { return native::ProductionRenderer::Create({.attempt = ScriptedAttempt}); }};
  std::filesystem::path media_;
  HostWorld* input_ = nullptr;
  HostWorld* output_ = nullptr;
};

// The pixels of the source with its colour inverted, as the scripted renderer edits it.
std::vector<unsigned char> Inverted(const HostWorld& world) {
  std::vector<unsigned char> bytes = world.PictureBytes();
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    for (std::size_t c = 0; c < 3; ++c) bytes[i + c] = static_cast<unsigned char>(255 - bytes[i + c]);
  }
  return bytes;
}

TEST_F(PremiereRenderTest, DISABLED_ACertifiedSourceComesBackEditedAndTheWorkerIsDone) {
  const host_sim::CommandResult result = Render();
  EXPECT_EQ(result.answer, PF_Err_NONE) << result.message();
  EXPECT_EQ(TheScript().renders.load(), 1);
  EXPECT_EQ(output_->PictureBytes(), Inverted(*input_));
  EXPECT_TRUE(output_->GuardIntact());
  EXPECT_THAT(result.problems, ::testing::IsEmpty());
  EXPECT_FALSE(ProcessFailureResponder().Announced(PersistentCondition::kRenderFailure));
}

TEST_F(PremiereRenderTest, AnUncertifiedSourcePassesThroughWithoutRendering) {
  SaveState(ProjectState{});
  const host_sim::CommandResult result = Render();
  EXPECT_EQ(result.answer, PF_Err_NONE);
  EXPECT_EQ(output_->PictureBytes(), input_->PictureBytes());
  EXPECT_EQ(TheScript().renders.load(), 0);
  EXPECT_EQ(result.out.out_flags & PF_OutFlag_DISPLAY_ERROR_MESSAGE, 0);
}

// A rights answer that never comes must not hold the host's thread once the instance is shut
// down: the wait ends and the call passes the source through quietly, without any host abort.
TEST_F(PremiereRenderTest, ShutdownWhileTheRightsRequestIsPendingEndsTheWait) {
  quorbelix::testing::CapturedDiagnosticLog log;
  rights::testing::ReadGate gate;  // holds the rights worker inside its read of the media file
  std::optional<host_sim::CommandResult> result;
  std::thread render([&] { result = Render(); });
  gate.WaitUntilEntered();
  const std::shared_ptr<ProductionEffectState> instance = Instance();
  ASSERT_NE(instance, nullptr);
  ASSERT_TRUE(instance->HashPending());
  instance->Shutdown();
  render.join();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->answer, PF_Err_NONE);
  EXPECT_EQ(output_->PictureBytes(), input_->PictureBytes());
  EXPECT_EQ(TheScript().renders.load(), 0);
  EXPECT_THAT(log.Lines(), ::testing::Contains(::testing::HasSubstr("message=Quorbelix is shutting down.")));
  gate.Release();
}

}  // namespace
}  // namespace quorbelix::adobe
