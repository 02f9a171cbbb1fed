// Premiere's render command through the simulated host: every failure leaves the source (or the
// untouched output) with its answer and its message shown as often as it should be; the rights
// wait ends on shut-down; cancellation reaches the renderer; no worker outlives a call.

#include "host/adobe/premiere/premiere_render.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/platform.h"
#include "host/adobe/frames/failure_answers.h"
#include "host/adobe/host_access/parameter_tables.h"
#include "host/adobe/shared/effect_state.h"
#include "host/adobe/shared/instance_registry.h"
#include "host/adobe/shared/project_state.h"
#include "host/adobe/shared/render_worker.h"
#include "host/adobe/shared/state_storage.h"
#include "platform/system_facts.h"
#include "renderer/production_renderer.h"
#include "rights/certification.h"
#include "rights/source_keys.h"
#include "tests/host/adobe/certified_state.h"
#include "tests/host/adobe/premiere_graph_fixture.h"
#include "tests/renderer/support/scripted_attempt.h"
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
  std::atomic<int> finished{0};      // attempts that have returned or thrown
  std::atomic<bool> loading{false};  // announce a cold load that never reports its end
};
Script& TheScript() {
  static Script script;
  return script;
}

constexpr char kScriptedFailure[] = "The scripted render failed.";

void ScriptedAttempt(native::ProductionRenderer&, native::RenderExchange& exchange,
                     const native::ProductionRenderArguments& arguments, bool&) {
  ++TheScript().renders;
  struct Finished {
    ~Finished() { ++TheScript().finished; }
  } finished;
  if (TheScript().loading)
    exchange.Notice({native::RenderNoticeKind::kLoadingBegins, "quorbelix.loading", "", 0});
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
 public:
  void SetUp() override {
    TheScript().outcome = Outcome::kEdit;
    TheScript().renders = 0;
    TheScript().finished = 0;
    TheScript().loading = false;
    PremiereGraphHostTest::SetUp();
    media_ = scratch_.path() / "take1.mov";
    input_ = SetUpRenderableClip(media_);
    SaveState(CertifiedState());
    output_ = &host_->AddWorld({16, 12, WorldFormat::kPremiereBgra8});
    output_->FillPattern(29);
  }
  void TearDown() override {
    if (host_ != nullptr) host_->SendOnUiThread(PF_Cmd_GLOBAL_SETDOWN);
    PremiereGraphHostTest::TearDown();
  }

  // A state whose receipt certifies the media file.
  ProjectState CertifiedState() const { return quorbelix::testing::CertifiedStateFor(media_); }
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
  std::optional<platform::ScopedPlatformOverrides> overrides_;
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

TEST_F(PremiereRenderTest, ACertifiedSourceComesBackEditedAndTheWorkerIsDone) {
  const host_sim::CommandResult result = Render();
  EXPECT_EQ(result.answer, PF_Err_NONE) << result.message();
  EXPECT_EQ(TheScript().renders.load(), 1);
  EXPECT_EQ(output_->PictureBytes(), Inverted(*input_));
  EXPECT_TRUE(output_->GuardIntact());
  EXPECT_THAT(result.problems, ::testing::IsEmpty());
  EXPECT_FALSE(ProcessFailureResponder().Announced(PersistentCondition::kRenderFailure));
}

// The scripted attempt paints columns 4 to 9 over the source; every other pixel of the output is
// the source's byte for byte. An output the renderer marks premultiplied is unpremultiplied into
// the straight Premiere world: half-covered red comes back as full red at half alpha (the copied
// source around it then reads as premultiplied too, so only the patch is compared).
TEST_F(PremiereRenderTest, OnlyThePaintedRegionChangesAndAPremultipliedOutputIsUnpremultiplied) {
  for (const bool premultiplied : {false, true}) {
    SCOPED_TRACE(premultiplied ? "premultiplied" : "straight");
    quorbelix::testing::ScriptedAttempt attempt;
    attempt.Paint({4, 0, 10, 12},
                  premultiplied ? std::array<float, 4>{0.5f, 0, 0, 0.5f} : std::array<float, 4>{1, 0, 0, 1});
    if (premultiplied) attempt.MarkOutputPremultiplied();
    attempt.PublishApproval(true);
    const native::ScopedProductionRendererFactory factory{attempt.Factory()};
    const host_sim::CommandResult result = Render();
    ASSERT_EQ(result.answer, PF_Err_NONE) << result.message();
    EXPECT_EQ(attempt.runs(), 1);
    std::vector<unsigned char> expected = input_->PictureBytes();
    for (std::size_t y = 0; y < 12; ++y) {
      for (std::size_t x = 4; x < 10; ++x) {
        unsigned char* bgra = &expected[(y * 16 + x) * 4];
        bgra[0] = 0;
        bgra[1] = 0;
        bgra[2] = 255;
        bgra[3] = premultiplied ? 128 : 255;
      }
    }
    std::vector<unsigned char> actual = output_->PictureBytes();
    if (premultiplied) {
      for (std::size_t i = 0; i < expected.size(); i += 4) {
        const std::size_t x = (i / 4) % 16;
        if (x >= 4 && x < 10) continue;
        std::fill_n(&actual[i], 4, 0);
        std::fill_n(&expected[i], 4, 0);
      }
    }
    EXPECT_EQ(actual, expected);
    TearDown();
    SetUp();
  }
}

TEST_F(PremiereRenderTest, AnUncertifiedSourcePassesThroughWithoutRendering) {
  SaveState(ProjectState{});
  const host_sim::CommandResult result = Render();
  EXPECT_EQ(result.answer, PF_Err_NONE);
  EXPECT_EQ(output_->PictureBytes(), input_->PictureBytes());
  EXPECT_EQ(TheScript().renders.load(), 0);
  EXPECT_EQ(result.out.out_flags & PF_OutFlag_DISPLAY_ERROR_MESSAGE, 0);
}

// How often a row's message reaches the host: never, on the first call only (a persistent
// condition, shown once per process), or on every call.
enum class Shown { kNever, kOnce, kAlways };

struct FailureRow {
  const char* name;
  std::function<void(PremiereRenderTest&)> arrange;
  std::function<void(PF_InData&)> prepare;
  PF_Err answer;
  bool source_in_output;  // false: the output is left as the host gave it
  Shown shown;
  std::string message;                           // for kOnce and kAlways; a prefix when it ends with ": "
  std::optional<PersistentCondition> condition;  // of a kOnce row
};

TEST_F(PremiereRenderTest, EveryFailurePassesTheSourceOrLeavesTheOutputWithItsAnswerAndMessage) {
  const auto no_arrangement = [](PremiereRenderTest&) {};
  std::vector<FailureRow> rows = {
      {"unknown host", no_arrangement,
       [](PF_InData& in) { in.appl_id = PF_FourCharCode('N', 'o', 'p', 'e'); },
       PF_Err_UNRECOGNIZED_PARAM_TYPE, false, Shown::kOnce, std::string(kUnknownHostMessage),
       PersistentCondition::kUnknownHost},
      {"host abort at entry",
       [](PremiereRenderTest& t) { t.host_->ScriptAbort(0, PF_Interrupt_CANCEL); },
       {},
       PF_Interrupt_CANCEL,
       false,
       Shown::kNever,
       "",
       std::nullopt},
      {"input layer without pixels",
       [](PremiereRenderTest& t) { t.instance_->input_frame = {}; },
       {},
       PF_Err_BAD_CALLBACK_PARAM,
       false,
       Shown::kAlways,
       "Quorbelix requires matching full progressive Adobe worlds.",
       std::nullopt},
      {"worlds of different sizes",
       [](PremiereRenderTest& t) {
         t.output_ = &t.host_->AddWorld({15, 12, WorldFormat::kPremiereBgra8});
         t.output_->FillPattern(29);
       },
       {},
       PF_Err_BAD_CALLBACK_PARAM,
       false,
       Shown::kAlways,
       "Quorbelix requires matching full progressive Adobe worlds.",
       std::nullopt},
      {"pixel contract mismatch",
       [](PremiereRenderTest& t) {
         t.output_ = &t.host_->AddWorld({16, 12, WorldFormat::kPremiereBgra32f});
         t.output_->FillPattern(29);
       },
       {},
       PF_Err_BAD_CALLBACK_PARAM,
       false,
       Shown::kOnce,
       std::string(kPremierePixelContractMessage),
       PersistentCondition::kPixelContractMismatch},
      {"interlaced fields", no_arrangement, [](PF_InData& in) { in.field = PF_Field_UPPER; }, PF_Err_NONE,
       true, Shown::kOnce, std::string(kInterlacedMediaMessage), PersistentCondition::kInterlacedMedia},
      {"non-square pixels", no_arrangement,
       [](PF_InData& in) {
         in.pixel_aspect_ratio = {2, 1};
       },
       PF_Err_NONE, true, Shown::kOnce, std::string(kNonSquarePixelsMessage),
       PersistentCondition::kNonSquarePixels},
      {"no instance id",
       [](PremiereRenderTest& t) { t.instance_->filter_instance_id = 0; },
       {},
       PF_Err_NONE,
       true,
       Shown::kNever,
       "",
       std::nullopt},
      {"no frame duration", no_arrangement, [](PF_InData& in) { in.time_step = 0; }, PF_Err_NONE, true,
       Shown::kNever, "", std::nullopt},
      {"invalid control value",
       [](PremiereRenderTest& t) {
         for (const auto& control : generated::kParameters) {
           if (control.kind != generated::ParameterKind::kFloat) continue;
           t.instance_->parameters[control.host_row].u.fs_d.value = std::nan("");
           break;
         }
       },
       {},
       PF_Err_NONE,
       true,
       Shown::kNever,
       "",
       std::nullopt},
      {"unreadable saved state",
       [](PremiereRenderTest& t) {
         PF_ParamDef& state = t.instance_->parameters[state_parameter::kStateParameterIndex];
         if (state.u.arb_d.value != nullptr) t.host_->handles().Dispose(state.u.arb_d.value);
         state.u.arb_d.value = t.host_->handles().NewWithBytes({1, 2, 3, 4, 5});
       },
       {},
       PF_Err_NONE,
       true,
       Shown::kOnce,
       std::string(kInvalidSetupStateMessage),
       PersistentCondition::kInvalidSetupState},
      {"rights not approved",
       [](PremiereRenderTest& t) { t.SaveState(ProjectState{}); },
       {},
       PF_Err_NONE,
       true,
       Shown::kNever,
       "",
       std::nullopt},
      {"installed runtime fails its check",
       [](PremiereRenderTest& t) {
         platform::PlatformOverrides overrides = platform::CurrentPlatformOverrides();
         overrides.local_application_support = t.scratch_.path() / "empty-machine-folder";
         t.overrides_.emplace(std::move(overrides));
       },
       {},
       PF_Err_INTERNAL_STRUCT_DAMAGED,
       true,
       Shown::kAlways,
       "Installation integrity list is missing: ",
       std::nullopt},
      {"renderer failed",
       [](PremiereRenderTest&) { TheScript().outcome = Outcome::kFail; },
       {},
       PF_Err_NONE,
       true,
       Shown::kOnce,
       kScriptedFailure,
       PersistentCondition::kRenderFailure},
      {"renderer asks to refuse the frame",
       [](PremiereRenderTest&) { TheScript().outcome = Outcome::kRefuse; },
       {},
       PF_Err_BAD_CALLBACK_PARAM,
       true,
       Shown::kAlways,
       kScriptedFailure,
       std::nullopt},
  };
  for (const FailureRow& row : rows) {
    SCOPED_TRACE(row.name);
    row.arrange(*this);
    const std::vector<unsigned char> untouched = output_->PictureBytes();
    const bool announced_before = row.condition && ProcessFailureResponder().Announced(*row.condition);
    const int calls = row.shown == Shown::kNever ? 1 : 2;
    for (int call = 0; call < calls; ++call) {
      SCOPED_TRACE(call == 0 ? "first call" : "second call");
      const host_sim::CommandResult result =
          Render(row.prepare ? [&row](PF_InData& in, PF_OutData&) { row.prepare(in); }
                             : std::function<void(PF_InData&, PF_OutData&)>());
      EXPECT_EQ(result.answer, row.answer);
      EXPECT_EQ(output_->PictureBytes(), row.source_in_output ? input_->PictureBytes() : untouched);
      EXPECT_TRUE(output_->GuardIntact());
      const bool expect_message =
          row.shown == Shown::kAlways || (row.shown == Shown::kOnce && call == 0 && !announced_before);
      EXPECT_EQ((result.out.out_flags & PF_OutFlag_DISPLAY_ERROR_MESSAGE) != 0, expect_message);
      if (expect_message) {
        EXPECT_THAT(result.message(), ::testing::StartsWith(row.message));
      }
      EXPECT_THAT(result.problems, ::testing::IsEmpty());
    }
    const bool renders = TheScript().outcome.load() != Outcome::kEdit;
    EXPECT_EQ(TheScript().renders.load(), renders ? calls : 0);
    EXPECT_EQ(TheScript().finished.load(), TheScript().renders.load());
    overrides_.reset();
    TearDown();
    SetUp();
  }
}

// A worker that still holds a queued job refuses the call's job: 517, the source and no message.
TEST_F(PremiereRenderTest, ABusyWorkerRefusesTheJob) {
  const std::shared_ptr<ProductionEffectState> instance = Instance();
  ASSERT_NE(instance, nullptr);
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto running = instance->worker().Submit([&started, released] {
    started.set_value();
    released.wait();
  });
  ASSERT_TRUE(running);
  started.get_future().wait();  // the first job has left the slot
  auto queued = instance->worker().Submit([] {});
  ASSERT_TRUE(running && queued);
  const host_sim::CommandResult result = Render();
  release.set_value();
  EXPECT_EQ(result.answer, PF_Interrupt_CANCEL);
  EXPECT_EQ(output_->PictureBytes(), input_->PictureBytes());
  EXPECT_EQ(result.out.out_flags & PF_OutFlag_DISPLAY_ERROR_MESSAGE, 0);
  EXPECT_TRUE(running->Wait());
  EXPECT_TRUE(queued->Wait());
}

// The instance's shut-down, the host's abort and a progress callback that asks to stop each
// cancel a running render: the call answers 517 with the source, the worker's job has ended when
// the call returns, and the loading count the render raised is given back.
TEST_F(PremiereRenderTest, ShutdownAbortAndARefusingProgressCallbackCancelTheRender) {
  const std::vector<std::pair<const char*, std::function<void(PremiereRenderTest&)>>> stops = {
      {"instance shut-down", [](PremiereRenderTest& t) { t.Instance()->Shutdown(); }},
      {"host abort", [](PremiereRenderTest& t) { t.host_->ScriptAbort(0, PF_Interrupt_CANCEL); }},
      {"progress callback refuses",
       [](PremiereRenderTest& t) { t.host_->ScriptProgress(1, PF_Interrupt_CANCEL); }},
  };
  for (const auto& [name, stop] : stops) {
    SCOPED_TRACE(name);
    TheScript().outcome = Outcome::kWaitToCancel;
    TheScript().loading = true;
    const std::shared_ptr<ProductionEffectState> instance = Instance();
    std::optional<host_sim::CommandResult> result;
    std::thread render([&] { result = Render(); });
    while (TheScript().renders.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop(*this);
    render.join();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->answer, PF_Interrupt_CANCEL);
    EXPECT_EQ(TheScript().finished.load(), 1);  // the job ended before the call returned
    EXPECT_EQ(output_->PictureBytes(), input_->PictureBytes());
    EXPECT_EQ(result->out.out_flags & PF_OutFlag_DISPLAY_ERROR_MESSAGE, 0);
    EXPECT_EQ(instance->LoadingRenders(), 0);
    TearDown();
    SetUp();
  }
}

// A render that threw still leaves the source when the worlds allow it, and answers with the
// pass-through message; worlds that cannot be copied are left alone.
TEST_F(PremiereRenderTest, AThrownRenderIsAnsweredWithTheSource) {
  PF_ParamDef layer{};
  layer.param_type = PF_Param_LAYER;
  layer.u.ld = *input_->world();
  PF_ParamDef* params[] = {&layer};
  HostWorld& smaller = host_->AddWorld({8, 12, WorldFormat::kPremiereBgra8});
  smaller.FillPattern(3);
  const std::vector<unsigned char> smaller_before = smaller.PictureBytes();
  WithInData([&](PF_InData& in) {
    PF_OutData out{};
    EXPECT_EQ(RecoverFromRenderException(&in, &out, params, output_->world()), PF_Err_NONE);
    EXPECT_EQ(output_->PictureBytes(), input_->PictureBytes());
    PF_OutData again{};
    EXPECT_EQ(RecoverFromRenderException(&in, &again, params, smaller.world()), PF_Err_NONE);
    EXPECT_EQ(smaller.PictureBytes(), smaller_before);
    EXPECT_EQ(RecoverFromRenderException(&in, &again, nullptr, output_->world()), PF_Err_NONE);
  });
  EXPECT_TRUE(ProcessFailureResponder().Announced(PersistentCondition::kRenderFailure));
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
