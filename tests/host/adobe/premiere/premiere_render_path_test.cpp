// Premiere's render path with its interactive answers, through the simulated host: a scripted
// control drag (the process-wide pointer, edits, overlapping render calls each with its own output
// world) never shows an older preview after a newer one, serves its own and the newest previews,
// holds each preview's call until newer values arrive, the pointer goes up or the edit has been
// quiet for 800 ms (counted on the renderer's injected clock), and settles or renders once more at
// release; a stale request of another frame gets the source; a drag render answers with the
// loading notice while another render loads the models; identical requests render once.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/adobe/frames/failure_answers.h"
#include "host/adobe/host_access/host_parameters.h"
#include "host/adobe/host_access/parameter_tables.h"
#include "host/adobe/shared/effect_state.h"
#include "host/adobe/shared/instance_registry.h"
#include "host/adobe/shared/project_state.h"
#include "host/adobe/shared/render_admission.h"
#include "platform/system_facts.h"
#include "renderer/production_renderer.h"
#include "rights/certification.h"
#include "tests/host/adobe/certified_state.h"
#include "tests/host/adobe/premiere_graph_fixture.h"
#include "tests/support/captured_log.h"
#include "tests/support/test_support.h"

namespace quorbelix::adobe {
namespace {

using host_sim::HostWorld;
using host_sim::WorldFormat;
using ::testing::HasSubstr;

constexpr A_long kWidth = 16;
constexpr A_long kHeight = 12;

// The renderer's clock: time moves only by the waits of the render calls, and only while
// `advancing` is set; every wait is counted. A wait also yields for a moment of real time so that
// the other threads of a scripted drag get on.
//
// The instance's admission gate has a clock of its own beside it: each of its wait slices moves
// the gate's time on by the whole slice and is counted in `admission_waits`, so a call waiting for
// admission shows itself without the renderer's time moving.
struct SteppedClock {
  std::atomic<std::int64_t> ns{std::int64_t{3600} * 1'000'000'000};
  std::atomic<bool> advancing{false};
  std::atomic<int> waits{0};
  std::atomic<std::int64_t> admission_ns{std::int64_t{3600} * 1'000'000'000};
  std::atomic<int> admission_waits{0};

  std::chrono::steady_clock::time_point Now() const {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns.load()));
  }
  void Sleep(std::chrono::milliseconds slice) {
    ++waits;
    if (advancing) ns += std::chrono::nanoseconds(slice).count();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  RenderAdmissionClock Admission() {
    return {[this] {
              return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(admission_ns.load()));
            },
            [this](std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                   std::chrono::milliseconds slice) {
              admission_ns += std::chrono::nanoseconds(slice).count();
              ++admission_waits;
              wake.wait_for(lock, std::chrono::microseconds(200));
            }};
  }
};

// The scripted renderer: every run paints the whole render rectangle in a grey of its own (run n:
// n × 16 of 255), so an output tells which run made it. With `block` set, the next run waits until
// `release` is set (or the render is cancelled) before it paints, announcing a cold model load
// around the wait when `block_with_loading` is set too.
struct Script {
  std::atomic<int> runs{0};
  std::atomic<bool> block{false};
  std::atomic<bool> block_with_loading{false};
  std::atomic<bool> release{false};
  std::atomic<bool> blocked{false};
  std::atomic<std::int32_t> last_width{0};  // of the render rectangle the last run rendered
  // The working colour the last run was given.
  std::mutex mutex;
  std::optional<HostEncoding> encoding;
  std::string colour_name;
};

unsigned char GreyOfRun(int run) { return static_cast<unsigned char>(run * 16); }

void PaintRun(Script& script, native::RenderExchange& exchange,
              const native::ProductionRenderArguments& arguments) {
  const int run = ++script.runs;
  script.last_width = arguments.render_rect.x1 - arguments.render_rect.x0;
  {
    std::lock_guard lock(script.mutex);
    script.encoding = arguments.resolved_input_encoding;
    script.colour_name = arguments.working_color_space_name;
  }
  if (script.block.exchange(false)) {
    const bool loading = script.block_with_loading.exchange(false);
    if (loading)
      exchange.Notice(
          {native::RenderNoticeKind::kLoadingBegins, std::string(native::kLoadingChannel), "", 0});
    script.blocked = true;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);  // only against a hang
    while (!script.release && !exchange.cancelled() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (loading)
      exchange.Notice({native::RenderNoticeKind::kLoadingEnds, std::string(native::kLoadingChannel), "", 0});
  }
  std::unique_ptr<native::RenderImage> output =
      exchange.Image(native::RenderRequestKind::kOutputImage, arguments.frame_time);
  if (!output) throw std::runtime_error("no output image");
  const float grey = GreyOfRun(run) / 255.0f;
  const native::RenderRect& rect = arguments.render_rect;
  for (std::int32_t y = rect.y0; y < rect.y1; ++y) {
    for (std::int32_t x = rect.x0; x < rect.x1; ++x) {
      float* pixel = output->getPixelAddress(x, y);
      pixel[0] = pixel[1] = pixel[2] = grey;
      pixel[3] = 1.0f;
    }
  }
  rights::PublishRenderApprovalDecision(true);
}

class PremiereRenderPathTest : public quorbelix::testing::PremiereGraphHostTest {
 public:
  void SetUp() override {
    PremiereGraphHostTest::SetUp();
    platform::SetPointerButtonDown(false);
    media_ = scratch_.path() / "take1.mov";
    input_ = SetUpRenderableClip(media_);
    instance_->sequence_data =
        host_->handles().NewWithBytes(SerializeProjectState(quorbelix::testing::CertifiedStateFor(media_)));
    for (const auto& control : generated::kParameters) {
      if (control.name == "smile") smile_row_ = static_cast<int>(control.host_row);
    }
  }
  void TearDown() override {
    platform::SetPointerButtonDown(false);
    if (host_ != nullptr) host_->SendOnUiThread(PF_Cmd_GLOBAL_SETDOWN);
    PremiereGraphHostTest::TearDown();
  }

  // One render call on a thread of its own, into an output world of its own.
  struct Call {
    HostWorld* output = nullptr;
    host_sim::CommandResult result;
    std::thread thread;
    std::atomic<bool> done{false};
    ~Call() {
      if (thread.joinable()) thread.join();
    }
    // The grey of the run whose frame the output shows.
    unsigned char Grey() const { return output->Pixel(0, 0)[0]; }
  };
  struct Request {
    double smile = 0;
    PF_Quality quality = PF_Quality_HI;
    A_long time = 0;
    std::optional<PF_Rect> hint;  // narrows the render rectangle (the drag preview's raster)
    A_long width = kWidth;        // of the output world, the input's
    A_long height = kHeight;
  };
  // Starts a render with the request's controls; returns once the host has copied its parameters,
  // so that the next request may change them.
  std::unique_ptr<Call> Start(const Request& request) {
    auto call = std::make_unique<Call>();
    call->output = &host_->AddWorld({request.width, request.height, WorldFormat::kPremiereBgra8});
    call->output->FillPattern(29);
    instance_->parameters[static_cast<std::size_t>(smile_row_)].u.fs_d.value = request.smile;
    std::promise<void> copied;
    std::future<void> parameters_copied = copied.get_future();
    call->thread = std::thread([this, request, raw = call.get(), &copied] {
      host_sim::CommandOptions options;
      options.instance = instance_;
      options.output = raw->output->world();
      options.prepare = [&](PF_InData& in, PF_OutData&) {
        in.quality = request.quality;
        in.current_time = request.time;
        if (request.hint) in.extent_hint = *request.hint;
        copied.set_value();
      };
      raw->result = host_->Send(PF_Cmd_RENDER, options);
      raw->done = true;
    });
    parameters_copied.wait();
    return call;
  }
  host_sim::CommandResult RenderNow(const Request& request) {
    std::unique_ptr<Call> call = Start(request);
    call->thread.join();
    return call->result;
  }

  std::shared_ptr<ProductionEffectState> Instance() { return EngineInstance(quorbelix::testing::kFilterId); }

  // The user moves the smile control at frame `frame`: the instance's admission and renderer learn
  // of the edit, as the interface step tells them.
  void Edit(double frame = 0) { Instance()->NotifyEdit("smile", frame); }

  // Waits (bounded) until `done` holds.
  static void WaitFor(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(done());
  }
  // Waits until some render call waits on the clock again (a held call polls every 8 ms).
  void WaitUntilHeld() {
    const int before = clock_.waits.load();
    WaitFor([&] { return clock_.waits.load() > before + 2; });
  }
  // A drag request that renders run `run` and is then held; the call it overtakes, when given,
  // returns first.
  std::unique_ptr<Call> StartHeldRender(const Request& request, int run, Call* overtaken = nullptr) {
    std::unique_ptr<Call> call = Start(request);
    if (overtaken != nullptr) overtaken->thread.join();
    WaitFor([&] { return script_.runs.load() == run; });
    WaitUntilHeld();
    EXPECT_FALSE(call->done);
    return call;
  }

  quorbelix::testing::ScratchDirectory scratch_;
  quorbelix::testing::ScopedEnvironment data_home_{"XDG_DATA_HOME", scratch_.path().c_str()};
  SteppedClock clock_;
  ScopedInstanceAdmissionClock admission_clock_{clock_.Admission()};
  Script script_;
  native::ScopedProductionRendererFactory factory_{[this] {
    return native::ProductionRenderer::Create(
        {.attempt = [this](native::ProductionRenderer&, native::RenderExchange& exchange,
                           const native::ProductionRenderArguments& arguments,
                           bool&) { PaintRun(script_, exchange, arguments); },
         .clock = [this] { return clock_.Now(); },
         .sleep = [this](std::chrono::milliseconds slice) { clock_.Sleep(slice); }});
  }};
  std::filesystem::path media_;
  HostWorld* input_ = nullptr;
  int smile_row_ = -1;
};

std::size_t CountContaining(const std::vector<std::string>& lines, const std::string& text) {
  std::size_t count = 0;
  for (const std::string& line : lines) count += line.find(text) != std::string::npos ? 1 : 0;
  return count;
}

// A drag of the smile control at frame 0 with four requests, A (10), B (20, a half-width raster),
// C (10 again) and D (30), each arriving while the one before is held:
//   - A renders (run 2) and is held until B arrives; it returns its own preview;
//   - B renders (run 3) and is held until C arrives; it returns its own preview, now the shown one;
//   - C is served A's stored preview of its own values without rendering and held; when D arrives
//     it would step back to A's older preview, so it shows B's instead (enlarged to its raster);
//   - D renders (run 4) and is held until the edit has been quiet for 800 ms: exactly 100 waits of
//     8 ms on the renderer's clock; then it renders once more as the final render (run 5).
// In the order the calls return, the runs they show never go back.
TEST_F(PremiereRenderPathTest, AScriptedDragShowsPreviewsInOrderAndHoldsEachCallUntilNewerValuesOrQuiet) {
  ASSERT_EQ(RenderNow({}).answer, PF_Err_NONE);  // run 1: the source's rights are settled
  quorbelix::testing::CapturedDiagnosticLog log;
  platform::SetPointerButtonDown(true);
  Edit();

  std::unique_ptr<Call> a = StartHeldRender({.smile = 10}, 2);
  std::unique_ptr<Call> b =
      StartHeldRender({.smile = 20, .hint = PF_Rect{0, 0, kWidth / 2, kHeight}}, 3, a.get());

  std::unique_ptr<Call> c = Start({.smile = 10});
  b->thread.join();
  WaitUntilHeld();
  EXPECT_EQ(script_.runs.load(), 3);  // C was served without rendering
  EXPECT_FALSE(c->done);

  std::unique_ptr<Call> d = StartHeldRender({.smile = 30}, 4, c.get());
  const int waits_before_quiet = clock_.waits.load();
  const std::int64_t quiet_from = clock_.ns.load();
  clock_.advancing = true;
  d->thread.join();
  EXPECT_EQ(script_.runs.load(), 5);
  EXPECT_EQ(clock_.ns.load() - quiet_from, std::int64_t{800} * 1'000'000);
  EXPECT_GE(clock_.waits.load() - waits_before_quiet, 100);

  for (Call* call : {a.get(), b.get(), c.get(), d.get()}) {
    EXPECT_EQ(call->result.answer, PF_Err_NONE);
    EXPECT_THAT(call->result.problems, ::testing::IsEmpty());
  }
  EXPECT_EQ(a->Grey(), GreyOfRun(2));
  EXPECT_EQ(b->Grey(), GreyOfRun(3));
  EXPECT_EQ(c->Grey(), GreyOfRun(3));  // not A's older preview
  EXPECT_EQ(d->Grey(), GreyOfRun(5));

  const std::vector<std::string> lines = log.Lines();
  EXPECT_EQ(CountContaining(lines, "adobe drag preview event=rendered"), 3u);
  EXPECT_EQ(CountContaining(lines, "adobe drag preview event=served-own"), 1u);
  EXPECT_EQ(CountContaining(lines, "adobe drag preview event=held-until-superseded"), 3u);
  EXPECT_EQ(CountContaining(lines, "adobe drag preview event=held-until-final"), 1u);
  EXPECT_THAT(
      lines, ::testing::Contains(HasSubstr("adobe drag preview step-back avoided arrival=3 preview_arrival=1 "
                                           "shown_arrival=2")));
  // The final render's values are recorded as shown, without a frame.
  const auto shown = Instance()->drag_previews().CurrentShown();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->frame, nullptr);
  EXPECT_EQ(shown->arrival, 4u);
}

// A request overtaken by newer values while it waits for admission (another drag render holds the
// lease) gives up its ticket and is served the newest stored preview of its frame, without
// rendering: A (10) renders and is held; B (20) renders slowly; C (30) waits behind it; D (40)
// overtakes C, which answers with A's preview; B and then D render.
TEST_F(PremiereRenderPathTest, AnOvertakenRequestIsServedTheNewestPreviewWithoutRendering) {
  ASSERT_EQ(RenderNow({}).answer, PF_Err_NONE);  // run 1
  quorbelix::testing::CapturedDiagnosticLog log;
  platform::SetPointerButtonDown(true);
  Edit();
  std::unique_ptr<Call> a = StartHeldRender({.smile = 10}, 2);
  script_.block = true;
  std::unique_ptr<Call> b = Start({.smile = 20});
  a->thread.join();
  WaitFor([&] { return script_.blocked.load(); });
  const int admission_waits = clock_.admission_waits.load();
  std::unique_ptr<Call> c = Start({.smile = 30});
  // D arrives only once C waits behind B for admission, so that D is the newer request.
  WaitFor([&] { return clock_.admission_waits.load() > admission_waits; });
  std::unique_ptr<Call> d = Start({.smile = 40});
  c->thread.join();
  EXPECT_EQ(c->result.answer, PF_Err_NONE);
  EXPECT_EQ(c->Grey(), GreyOfRun(2));
  EXPECT_EQ(script_.runs.load(), 3);  // only B has rendered since A

  script_.release = true;
  b->thread.join();
  EXPECT_EQ(b->Grey(), GreyOfRun(3));
  WaitFor([&] { return script_.runs.load() == 4; });
  WaitUntilHeld();
  clock_.advancing = true;
  platform::SetPointerButtonDown(false);
  d->thread.join();
  EXPECT_EQ(d->result.answer, PF_Err_NONE);
  EXPECT_EQ(script_.runs.load(), 5);  // D's preview, then its final render
  EXPECT_EQ(d->Grey(), GreyOfRun(5));
  EXPECT_EQ(CountContaining(log.Lines(), "adobe drag preview event=served-newest"), 1u);
}

// When the user lets go during a held drag preview, the held call either serves the preview the
// release settled on (the interface recorded it for the new release count) or, when nothing
// settles within 300 ms on the renderer's clock, renders once more as the final render.
TEST_F(PremiereRenderPathTest, AReleaseSettlesOnTheShownPreviewOrRendersOnce) {
  for (const bool settled : {true, false}) {
    SCOPED_TRACE(settled ? "settled" : "nothing settles");
    ASSERT_EQ(RenderNow({}).answer, PF_Err_NONE);  // run 1
    quorbelix::testing::CapturedDiagnosticLog log;
    platform::SetPointerButtonDown(true);
    Edit();
    std::unique_ptr<Call> a = StartHeldRender({.smile = 10}, 2);
    std::unique_ptr<Call> b = StartHeldRender({.smile = 20}, 3, a.get());
    const std::shared_ptr<ProductionEffectState> instance = Instance();
    if (settled) {
      // What the interface records when the released slider settles on A's shown preview.
      const auto shown = instance->drag_previews().CurrentShown();
      ASSERT_TRUE(shown && shown->frame);
      instance->RecordSettledRelease({instance->DragReleaseCount() + 1, shown->values, shown->frame});
      instance->AdvanceDragReleaseCount();
    }
    clock_.advancing = true;
    platform::SetPointerButtonDown(false);
    b->thread.join();
    EXPECT_EQ(b->result.answer, PF_Err_NONE);
    EXPECT_EQ(script_.runs.load(), settled ? 3 : 4);
    EXPECT_EQ(b->Grey(), GreyOfRun(settled ? 2 : 4));
    const std::vector<std::string> lines = log.Lines();
    EXPECT_EQ(CountContaining(lines, "event=release-settled-served-shown"), settled ? 1u : 0u);
    EXPECT_EQ(CountContaining(lines, "event=held-until-final"), 1u);
    a.reset();
    b.reset();
    TearDown();
    script_.runs = 0;
    clock_.advancing = false;
    SetUp();
  }
}

// A draft request of another frame while the user drags at frame 0 waits for admission; once a
// newer edit overtakes it, it is answered with the source pixels unchanged, without rendering.
TEST_F(PremiereRenderPathTest, AStaleRequestOfAnotherFrameGetsTheSource) {
  ASSERT_EQ(RenderNow({}).answer, PF_Err_NONE);  // run 1
  quorbelix::testing::CapturedDiagnosticLog log;
  platform::SetPointerButtonDown(true);
  Edit();
  const int admission_waits = clock_.admission_waits.load();
  std::unique_ptr<Call> stale = Start({.smile = 10, .quality = PF_Quality_LO, .time = 5});
  // Once the request waits for admission it has read the edit generation it started from; the
  // next edit overtakes it.
  WaitFor([&] { return clock_.admission_waits.load() > admission_waits; });
  EXPECT_FALSE(stale->done);
  Edit();
  stale->thread.join();
  EXPECT_EQ(stale->result.answer, PF_Err_NONE);
  EXPECT_EQ(stale->output->PictureBytes(), input_->PictureBytes());
  EXPECT_EQ(script_.runs.load(), 1);
  EXPECT_THAT(log.Lines(),
              ::testing::Contains(HasSubstr(
                  "adobe stale request answered with source frame=5.000000 draft=true generation=")));
}

// While a render of the instance loads the models (between its loading-begin and loading-end
// notices), a drag render answers at once with the source and the loading notice; the loading
// render then finishes normally and takes itself out of the count.
TEST_F(PremiereRenderPathTest, ADragRenderShowsTheLoadingNoticeWhileAnotherRenderLoadsTheModels) {
  ASSERT_EQ(RenderNow({}).answer, PF_Err_NONE);  // run 1
  quorbelix::testing::CapturedDiagnosticLog log;
  script_.block = true;
  script_.block_with_loading = true;
  std::unique_ptr<Call> loading = Start({});
  WaitFor([&] { return script_.blocked.load() && Instance()->LoadingRenders() == 1; });

  platform::SetPointerButtonDown(true);
  Edit();
  std::unique_ptr<Call> drag = Start({.smile = 10, .quality = PF_Quality_LO});
  drag->thread.join();
  EXPECT_EQ(drag->result.answer, PF_Err_NONE);
  EXPECT_EQ(script_.runs.load(), 2);  // the drag render did not render
  EXPECT_NE(drag->output->PictureBytes(), input_->PictureBytes());
  EXPECT_EQ(CountContaining(log.Lines(), "adobe drag preview event=loading-notice"), 1u);

  script_.release = true;
  loading->thread.join();
  EXPECT_EQ(loading->result.answer, PF_Err_NONE);
  EXPECT_EQ(loading->Grey(), GreyOfRun(2));
  EXPECT_EQ(Instance()->LoadingRenders(), 0);
}

// Two identical full-quality requests at once: one renders, the other receives its output from the
// completed-output memo (as a follower of the render in flight, or from the stored entry).
TEST_F(PremiereRenderPathTest, IdenticalRequestsAtOnceRenderOnce) {
  // Run 1, of other values, settles the source's rights context (whose epoch keys the memo).
  ASSERT_EQ(RenderNow({.smile = 5}).answer, PF_Err_NONE);
  quorbelix::testing::CapturedDiagnosticLog log;
  std::unique_ptr<Call> first = Start({.smile = 10});
  std::unique_ptr<Call> second = Start({.smile = 10});
  first->thread.join();
  second->thread.join();
  EXPECT_EQ(script_.runs.load(), 2);
  for (Call* call : {first.get(), second.get()}) {
    EXPECT_EQ(call->result.answer, PF_Err_NONE);
    EXPECT_EQ(call->Grey(), GreyOfRun(2));
  }
  EXPECT_EQ(CountContaining(log.Lines(), "adobe completed-output reuse frame=0.000000 draft=false"), 1u);
}

// A full-quality output stored in the completed-output memo stands in for a draft preview of the
// same request whose input is the same: the draft answers with it without rendering.
TEST_F(PremiereRenderPathTest, AStoredFullQualityOutputStandsInForADraftPreviewOfTheSameRequest) {
  ASSERT_EQ(RenderNow({.smile = 5}).answer, PF_Err_NONE);  // run 1 settles the rights context
  quorbelix::testing::CapturedDiagnosticLog log;
  ASSERT_EQ(RenderNow({.smile = 10}).answer, PF_Err_NONE);  // run 2, stored
  std::unique_ptr<Call> draft = Start({.smile = 10, .quality = PF_Quality_LO});
  draft->thread.join();
  EXPECT_EQ(draft->result.answer, PF_Err_NONE);
  EXPECT_EQ(script_.runs.load(), 2);
  EXPECT_EQ(draft->Grey(), GreyOfRun(2));
  EXPECT_EQ(CountContaining(log.Lines(), "adobe completed-output reuse frame=0.000000 draft=true"), 1u);
}

// With "960 px" chosen, a draft of a 1000-pixel-wide frame renders at 960 x 8 and its result
// (without a face layer) is enlarged back over the whole frame.
TEST_F(PremiereRenderPathTest, AReducedPreviewRendersAtThePreviewSizeAndIsEnlargedBack) {
  HostWorld* wide = &host_->AddWorld({1000, 8, WorldFormat::kPremiereBgra8});
  wide->FillPattern(5);
  instance_->input_frame = [wide](A_long) { return wide; };
  instance_->parameters[generated::kPreviewResolutionRow].u.pd.value = 5;
  std::unique_ptr<Call> draft = Start({.quality = PF_Quality_LO, .width = 1000, .height = 8});
  draft->thread.join();
  EXPECT_EQ(draft->result.answer, PF_Err_NONE);
  EXPECT_EQ(script_.runs.load(), 1);
  EXPECT_EQ(script_.last_width.load(), 960);
  for (const A_long x : {0, 500, 999}) {
    for (const A_long y : {0, 7}) EXPECT_EQ(draft->output->Pixel(x, y)[0], GreyOfRun(1)) << x << "," << y;
  }
}

// After a release stepped the hidden state-refresh row, a full-quality request of the edited frame
// that still carries the older row value, while the panel shows other values, is answered with the
// newest drag preview of the frame instead of being rendered.
TEST_F(PremiereRenderPathTest, ARequestStaleSinceTheReleaseIsAnsweredFromTheDragPreviews) {
  ASSERT_EQ(RenderNow({.smile = 5}).answer, PF_Err_NONE);  // run 1
  quorbelix::testing::CapturedDiagnosticLog log;
  Edit();
  const std::shared_ptr<ProductionEffectState> instance = Instance();
  const std::uint64_t epoch = instance->rights().Epoch();
  const std::uint64_t generation = instance->renderer().EditSnapshot().change_generation;
  // What the release left: a preview of the dragged values, the stepped row value and the panel's
  // observation of values other than the request's, confirmed at the current generation.
  OwnedRgbaFloat32Frame preview = OwnedRgbaFloat32Frame::Create(
      {0, 0, kWidth, kHeight}, native::AlphaAssociation::kStraight, 2, {1, 1}, native::FieldState{});
  for (float& value : preview.pixels()) value = 0.5f;
  instance->drag_previews().Publish({epoch, 0, {}}, 1, kWidth, kHeight,
                                    std::make_shared<const OwnedRgbaFloat32Frame>(std::move(preview)));
  instance->SetLastStateRefresh(1.0 / 4096);
  instance->SetReleaseEditGeneration(generation);
  CanonicalValues shown = DefaultCanonicalValues();
  shown[0] += 1;
  const auto observed = instance->ui_observation().Observe(epoch, 0, shown);
  instance->ui_observation().ConfirmGeneration(observed.generation, generation);

  std::unique_ptr<Call> stale = Start({.smile = 5});
  stale->thread.join();
  EXPECT_EQ(stale->result.answer, PF_Err_NONE);
  EXPECT_EQ(script_.runs.load(), 1);
  EXPECT_EQ(stale->Grey(), 128);
  EXPECT_EQ(CountContaining(log.Lines(),
                            "adobe stale release request answered with the drag preview frame=0.000000"),
            1u);
}

// With the input encoding on Auto the sequence's working colour reaches the renderer: an encoding
// it can convert, or only the colour space's name, and then the assumed-sRGB message (once per
// process). A chosen input encoding leaves both out.
TEST_F(PremiereRenderPathTest, TheSequencesWorkingColourReachesTheRendererWhenTheInputEncodingIsAuto) {
  struct Case {
    const char* what;
    A_long primaries;
    A_long transfer;
    PF_ParamValue input_encoding;  // the popup's item: 1 Auto, 2 sRGB
    std::optional<HostEncoding> encoding;
    std::string name;
  };
  const Case cases[] = {
      {"linear BT.709", 1, 8, 1, HostEncoding::kLinearRec709, "premiere-sei-primaries-1-transfer-8"},
      {"BT.2020", 9, 16, 1, std::nullopt, "premiere-sei-primaries-9-transfer-16"},
      {"input encoding chosen", 9, 16, 2, std::nullopt, ""},
  };
  int input_encoding_row = -1;
  for (const auto& control : generated::kParameters) {
    if (control.name == "input_encoding") input_encoding_row = static_cast<int>(control.host_row);
  }
  ASSERT_GT(input_encoding_row, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    graph().colour_space_type = 5;
    graph().sei_primaries = c.primaries;
    graph().sei_transfer = c.transfer;
    instance_->parameters[static_cast<std::size_t>(input_encoding_row)].u.pd.value = c.input_encoding;
    const bool announced_before =
        ProcessFailureResponder().Announced(PersistentCondition::kInputEncodingAssumed);
    const host_sim::CommandResult result = RenderNow({});
    EXPECT_EQ(result.answer, PF_Err_NONE);
    {
      std::lock_guard lock(script_.mutex);
      EXPECT_EQ(script_.encoding, c.encoding);
      EXPECT_EQ(script_.colour_name, c.name);
    }
    const bool assumed = c.input_encoding == 1 && !c.encoding;
    EXPECT_EQ(ProcessFailureResponder().Announced(PersistentCondition::kInputEncodingAssumed),
              announced_before || assumed);
    if (assumed && !announced_before) {
      EXPECT_EQ(
          result.message(),
          "Input Encoding is Auto, but Quorbelix cannot convert this sequence's working colour space "
          "(premiere-sei-primaries-9-transfer-16), so it assumes sRGB. Choose the footage's encoding to "
          "convert it.");
    }
  }
}

}  // namespace
}  // namespace quorbelix::adobe
