/*
 * Runs a chosen list of stages one after another on a single attempt state and copies what they
 * left behind into an Outcome. The loaded model set is shared by a whole suite, while the
 * renderer, clock, arguments and log belong to one test and last across its runs, so a second run
 * can meet the caches that the first one filled. The host and the attempt state are built anew for
 * each run. Tests steer a run by changing the protected members beforehand or by inserting small
 * stages that alter the state.
 */
#pragma once
// An approved render attempt on the bundled photograph, set up as the attempt frame leaves it
// before its inner pipeline (images acquired, source copied into the output, controls read,
// generations, epochs, presentation, commits and cancellation made) with the installed stand-in
// model set loaded, so that the localisation, preparation and decode stages run for real through
// a FakeHost.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/parameter_schema.h"
#include "inference/liveportrait/face_controls.h"
#include "model_set/model_set_loading.h"
#include "platform/system_facts.h"
#include "renderer/attempt/attempt_settings.h"
#include "renderer/attempt/attempt_stage_support.h"
#include "renderer/attempt/attempt_stages.h"
#include "renderer/attempt/attempt_state.h"
#include "tests/model_set/installed_runtime.h"
#include "tests/renderer/production_renderer_fixture.h"
#include "tests/renderer/support/fake_host.h"
#include "tests/support/captured_log.h"
#include "tests/support/test_support.h"

namespace quorbelix::testing {

class AttemptStagesFixture : public ::testing::Test {
 protected:
  using Stage = std::function<native::StageResult(native::AttemptState&)>;

  static void SetUpTestSuite() {
    runtime_ = new InstalledRuntime;
    InstalledRoute route(inference::InferenceBackendRequest::kAuto);
    // The route is local to this function; the heap copy of the shared pointer keeps the loaded
    // state alive for the suite.
    model_set_ = new std::shared_ptr<native::runtime::NativeState>(route.State());
    const Status loaded = native::runtime::EnsureLoaded(**model_set_, {});
    ASSERT_TRUE(loaded.ok()) << loaded.message;
  }
  static void TearDownTestSuite() {
    delete model_set_;
    delete runtime_;
  }
  // The pointer button is process-wide state, so a test that pressed it must not leave the next
  // one in the middle of a drag.
  ~AttemptStagesFixture() override { platform::SetPointerButtonDown(false); }

  // The photograph as a 4-channel frame (straight alpha 1), bounds {0, 0, 512, 512}.
  static FakeFrame Photo() {
    const cv::Mat bgr = cv::imread(FixturePath("images/astronaut.png").string(), cv::IMREAD_COLOR);
    const int height = bgr.rows;
    return FakeFrame::Make({0, 0, bgr.cols, bgr.rows}, 4, false, [&](int x, int y, int c) {
      if (c == 3) return 1.0f;
      // Frames count rows from the bottom and OpenCV from the top: at height 512, y = 0 reads row
      // 511. The index 2 - c turns BGR into RGB, so c = 0 takes the red byte at index 2.
      return bgr.at<cv::Vec3b>(height - 1 - y, x)[2 - c] / 255.0f;
    });
  }

  // Every control at its default with Temporal Stabilize off, then the changes.
  static native::RenderSettings Settings(double smile) {
    native::RenderSettings settings;
    for (const auto& row : FaceParameterSchema()) settings.values[row.id] = row.default_value;
    for (const auto& row : OperationalParameterSchema()) settings.values[row.id] = row.default_value;
    // While this is 0, SettingsForRender forces the temporal controls to 0. Tests that want
    // temporal work set the fields on the state from an inserted stage or turn this control back
    // on.
    settings.values["temporal_stabilize"] = 0.0;
    settings.values["smile"] = smile;
    return settings;
  }

  // The attempt state dies with the render, so its results are copied out here. The shared
  // pointers keep cached objects alive, which lets tests compare two runs by address to prove
  // reuse.
  struct Outcome {
    native::StageResult result = native::StageResult::kNext;
    // Counted before the call, so a stage that ends the run or throws is included.
    std::size_t stages_run = 0;
    RenderTerminalDisposition disposition = RenderTerminalDisposition::kPartial;
    bool decoded = false;
    bool committed = false;
    bool completed_hit = false;
    std::shared_ptr<const inference::LivePortraitDecodeResult> edited;
    std::shared_ptr<const native::PreparedSourceCache::Value> prepared;
    inference::DecodedResultCacheKey completed_key;
    std::string error;  // the text of a failure thrown by a stage
    FakeHost::Record record;
    std::vector<float> output;
  };

  // Runs `stages` in order until one does not hand on, in a render of the photograph.
  // `after` runs on the worker with the state once the stages are done.
  Outcome Run(const std::vector<Stage>& stages, const native::RenderSettings& settings,
              const std::function<void(native::AttemptState&)>& after = {}) {
    FakeHost host;
    host.AddSourceFrame(0.0, source_);
    for (const auto& [time, frame] : neighbours_) host.AddSourceFrame(time, frame);
    host.SetOutputFrame(FakeFrame::Make(source_.bounds, 4, false, [](int, int, int) { return 0.0f; }));
    host.SetSettings(settings);
    arguments_.render_rect = source_.bounds;
    arguments_.interactive = true;
    Outcome outcome;
    outcome.record = host.Render([&](native::RenderExchange& exchange) {
      native::AttemptState state(*renderer_, exchange, arguments_, clock_.Now());
      Prepare(state);
      try {
        for (const Stage& stage : stages) {
          ++outcome.stages_run;
          outcome.result = stage(state);
          if (outcome.result != native::StageResult::kNext) break;
        }
      } catch (const std::exception& e) {
        // Caught so that the state can still be read below. The host's render then returns Ok, and
        // a stage's failure shows up in `error` and not in the record's result.
        outcome.error = e.what();
      }
      outcome.disposition = state.disposition();
      outcome.edited = state.decode.edited;
      outcome.committed = state.decode.committed_current;
      outcome.completed_hit = state.decode.completed_hit;
      outcome.prepared = state.localisation.prepared;
      outcome.completed_key = state.records.completed_key;
      // Runs while the state is alive and before the output is read, so pixels that `after` pastes
      // appear in Outcome::output. It also runs when a stage ended early or threw; callbacks that
      // need a result must check for it.
      if (after) after(state);
      return Status::Ok();
    });
    outcome.output = host.output().pixels;
    return outcome;
  }

  // What the attempt frame has done before its inner pipeline.
  void Prepare(native::AttemptState& state) {
    using namespace native;
    const RenderSettings served = SettingsForRender(state.exchange, state.arguments, false);
    state.output = AcquireHostImage(state.exchange, state.arguments, RenderRequestKind::kOutputImage, 0.0);
    state.source = AcquireHostImage(state.exchange, state.arguments, RenderRequestKind::kSourceImage, 0.0);
    state.render = state.arguments.render_rect;
    state.channels = 4;
    // Relies on both images having the same size: Run makes the output frame with the source's
    // bounds and four channels.
    for (std::size_t i = 0; i < source_.pixels.size(); ++i) state.output->data[i] = state.source->data[i];
    state.source_in_output = true;
    state.source_identity = "photo";

    AttemptSettings& settings = state.settings;
    settings.sampled = served;
    settings.controls = ReadParameters(served);
    settings.mask = ReadMaskSettings(served);
    settings.operational = ReadOperationalSettings(served);
    settings.mix = 1.0;
    settings.no_face_behavior = no_face_behavior_;
    settings.uhd_detail_reprojection = static_cast<std::int32_t>(served.Truncated("uhd_detail_reprojection"));
    settings.uhd_detail_reprojection_blend = served.Number("uhd_detail_reprojection_blend");
    settings.frame_edge_fill = 1;

    // Requested and admitted start at the tracker's present generation, so an edit notified later
    // in the run makes this attempt out of date.
    state.generations.requested = state.generations.admitted = renderer_->EditTracker().ChangeGeneration();
    state.epochs.prepared_source = renderer_->PreparedSources().Epoch();
    state.epochs.temporal = renderer_->TemporalAnalyses().Generation();
    state.runtime.state = *model_set_;

    state.presentation = std::make_unique<AttemptPresentationState>(*renderer_, state.exchange,
                                                                    state.arguments, state.telemetry);
    AttemptPresentationState& presentation = *state.presentation;
    presentation.clock = clock_.Function();
    presentation.requested_generation = state.generations.admitted;
    presentation.cache_epoch = state.epochs.prepared_source;
    presentation.content_identity = state.source_identity;
    presentation.attempt_start = clock_.Now();
    state.commits = std::make_unique<AttemptCommits>(presentation, [&state](const FacePaste& face) {
      return PasteDecode(state, *face.decode, *face.crop, face.landmarks, face.registration, false,
                         AttemptDragPreviewSupport(state, *face.crop, face.landmarks));
    });
    state.paste_count_at_start = t_face_pastes;
    state.cancellation = std::make_unique<AttemptCancellation>(*renderer_, state.exchange, state.arguments,
                                                               state.generations.admitted, t_face_pastes);
  }

  // The order is part of the contract: tests insert by position. begin() + 3 lands between
  // DecideUhdDetail and AcquireNeighbourWindow, and end() - 1 just before DecodeEdited.
  static std::vector<Stage> AllStages() {
    using namespace native;
    return {LocaliseFace,          PrepareAttemptSource, DecideUhdDetail, AcquireNeighbourWindow,
            ReplayCompletedResult, DecodeNeutral,        DecodeEdited};
  }

  // Searches the log of the whole test, so counts add up over its runs. An unchanged count after a
  // second run means that run did not log the line.
  std::vector<std::string> LinesWith(const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& line : log_.Lines()) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }

  static InstalledRuntime* runtime_;
  static std::shared_ptr<native::runtime::NativeState>* model_set_;

  // Declared before renderer_, because members are initialised in declaration order and
  // MakeRenderer takes the clock.
  FakeSteadyClock clock_;
  std::unique_ptr<native::ProductionRenderer> renderer_ = MakeRenderer(clock_);
  native::ProductionRenderArguments arguments_;
  std::int32_t no_face_behavior_ = 0;
  FakeFrame source_ = Photo();
  std::map<double, FakeFrame> neighbours_;  // further host frames by time
  CapturedDiagnosticLog log_;
};

}  // namespace quorbelix::testing
