// The temporal stages against their bare work, each pair measured alternately in the same run:
//
// - host-frame conversion through the attempt (statistics, telemetry, obsolete check) at 1080p
//   and 4K against ConvertCapturedHostRowsToSrgb over the same rows ("x_bare");
// - the single-frame analysis of the photograph, cold (a new content identity each round, so the
//   cache misses and the detector and refiner run) and on a cache hit, against a bare
//   DetectFacesInRegion plus RefineTrackCandidate on the CPU pair ("x_bare");
// - an edge-filled 512 and 224 face crop leaving the frame against a plain warpPerspective of the
//   same crop ("x_warp").
// Each checks its result: the same pixels, the same landmarks, a fill that differs from black.

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "bench/support/bench_goal.h"
#include "bench/support/bench_timing.h"
#include "bench/support/host_images.h"
#include "imaging/crop_transform.h"
#include "model_set/model_set_loading.h"
#include "renderer/attempt/attempt_stage_support.h"
#include "renderer/attempt/attempt_state.h"
#include "renderer/attempt/temporal_stages.h"
#include "tests/model_set/installed_runtime.h"
#include "tests/support/fake_clock.h"
#include "tests/support/test_support.h"
#include "tracking/face_region_detection.h"
#include "tracking/landmark_refiner.h"

namespace quorbelix::native {
namespace {

// The model set shared by the benchmarks. The route is needed only while the constructor runs,
// whereas model_set is a shared_ptr member and keeps the state alive afterwards. The && means the
// temporal models are loaded only once the first load has succeeded, so loaded is true only if
// both did.
struct Installed {
  Installed() {
    testing::InstalledRoute route(inference::InferenceBackendRequest::kAuto);
    model_set = route.State();
    loaded = runtime::EnsureLoaded(*model_set, {}).ok() &&
             runtime::EnsureTemporalLocalizationLoaded(*model_set).ok();
  }
  testing::InstalledRuntime runtime;
  std::shared_ptr<runtime::NativeState> model_set;
  bool loaded = false;
};

// The function-local static is built on the first call and then reused, so the models load once
// per process however often a benchmark function is entered. A failed load is not retried: loaded
// stays false, and the caller has to test it.
Installed& Models() {
  static Installed installed;
  return installed;
}

// An attempt over `source` with the installed model set.
struct Attempt {
  // The bounds are read before source_image is moved into the state, because the pointer is null
  // after the move. The building order matters too: the renderer takes its clock from this object,
  // the state is built on the renderer, the exchange and the arguments, and the stages on the
  // state.
  explicit Attempt(std::unique_ptr<RenderImage> source_image) {
    ProductionRenderer::Options options;
    options.clock = clock.Function();
    renderer = ProductionRenderer::Create(std::move(options));
    arguments.render_rect = source_image->bounds;
    state = std::make_unique<AttemptState>(*renderer, exchange, arguments, clock.Now());
    state->render = arguments.render_rect;
    state->source = std::move(source_image);
    state->source_identity = "bench-source";
    state->epochs.prepared_source = renderer->PreparedSources().Epoch();
    state->epochs.temporal = renderer->TemporalAnalyses().Generation();
    state->runtime.state = Models().model_set;
    stages = std::make_unique<TemporalStages>(*state);
  }
  // Members are destroyed in reverse order, so the stages go before the state, and the state
  // before the renderer and this clock. Keep the declarations in this order.
  testing::FakeSteadyClock clock;
  std::unique_ptr<ProductionRenderer> renderer;
  RenderExchange exchange;
  ProductionRenderArguments arguments;
  std::unique_ptr<AttemptState> state;
  std::unique_ptr<TemporalStages> stages;
};

// Builds the host image from the photograph: rows are flipped, BGR bytes become RGB floats from 0
// to 1, and alpha is 1.
std::unique_ptr<RenderImage> PhotoImage() {
  const cv::Mat bgr = cv::imread(testing::FixturePath("images/astronaut.png").string(), cv::IMREAD_COLOR);
  auto image = bench::HostImage(bgr.cols, bgr.rows);
  for (int y = 0; y < bgr.rows; ++y) {
    float* row = image->getPixelAddress(0, y);
    for (int x = 0; x < bgr.cols; ++x) {
      // Image row 0 takes the last row of the photograph, because the host image counts its rows
      // from the bottom and OpenCV from the top.
      const cv::Vec3b p = bgr.at<cv::Vec3b>(bgr.rows - 1 - y, x);
      for (int c = 0; c < 3; ++c) row[x * 4 + c] = p[2 - c] / 255.0f;
      row[x * 4 + 3] = 1.0f;
    }
  }
  return image;
}

void BM_HostFrameConversion(benchmark::State& run) {
  const bool uhd = run.range(0) == 1;
  const int width = uhd ? 3840 : 1920, height = uhd ? 2160 : 1080;
  auto source = bench::HostImage(width, height);
  bench::FillPicture(*source);
  std::vector<const float*> rows(static_cast<std::size_t>(height));
  // Lists the rows from top to bottom for the bare conversion: at 1080p, rows[0] points at y =
  // 1079 and rows[1079] at y = 0.
  for (int i = 0; i < height; ++i)
    rows[static_cast<std::size_t>(i)] = source->getPixelAddress(0, height - 1 - i);
  // Moving the unique_ptr hands over ownership without moving the pixels, so the pointers in rows
  // stay valid for as long as the attempt holds the source.
  Attempt attempt(std::move(source));
  bench::LoopTimer stage_timer, bare_timer;
  cv::Mat converted, bare;
  bool ok = true;
  long round = 0;
  for (auto _ : run) {
    const auto stage = [&] {
      converted.release();
      // Once ok is false the && skips the call in later rounds, so a failure sticks until the
      // check after the loop.
      ok = ok && attempt.stages->ConvertHostFrameToRgb(*attempt.state->source, converted, false).ok();
    };
    const auto direct = [&] {
      bare.release();  // a new frame each time, as the stage makes one
      bare.create(height, width, CV_32FC3);
      ok = ok && ConvertCapturedHostRowsToSrgb(rows, width, height, 4, HostEncoding::kSrgb, bare.ptr<float>(),
                                               static_cast<std::int64_t>(bare.step1()), {})
                     .ok();
    };
    bench::TimeAlternately(++round, stage_timer, stage, bare_timer, direct);
  }
  // NORM_INF is the largest absolute difference, so 0.0 demands equality in every channel. Testing
  // ok first keeps cv::norm away from matrices that a failed conversion left without matching
  // sizes.
  if (!ok || cv::norm(converted, bare, cv::NORM_INF) != 0.0) run.SkipWithError("the conversions differ");
  run.counters["x_bare"] = stage_timer.MeanSeconds() / bare_timer.MeanSeconds();
  run.counters["bare_ms"] = bare_timer.MeanSeconds() * 1e3;
  run.SetLabel(bench::WithGoal(uhd ? "4K" : "1080p", bench::NoGoal("x_bare", "the bare work")));
}

void BM_TemporalAnalysis(benchmark::State& run) {
  if (!Models().loaded) {
    run.SkipWithError("the installed model set did not load");
    return;
  }
  const bool hit = run.range(0) == 1;
  Attempt attempt(PhotoImage());
  AttemptState& state = *attempt.state;
  cv::Mat frame;
  if (!attempt.stages->ConvertHostFrameToRgb(*state.source, frame, true).ok()) {
    run.SkipWithError("conversion failed");
    return;
  }
  // Gives the bare calls the detector and refiner of the same loaded model set that the attempt
  // uses, so both sides run the same models.
  auto& fields = const_cast<runtime::NativeState::Fields&>(state.runtime.state->Loaded());
  bench::LoopTimer stage_timer, bare_timer;
  std::shared_ptr<const TemporalAnalysisValue> value;
  std::vector<FaceDetection> detections;
  std::vector<Point2d> landmarks;
  bool ok = true;
  long round = 0;
  for (auto _ : run) {
    // The cold run gets "photo-0", "photo-1" and so on, since round grows only in the
    // TimeAlternately call below. The hit run keeps "photo": its first round fills the entry that
    // later rounds find.
    const std::string identity = hit ? std::string("photo") : "photo-" + std::to_string(round);
    const auto stage = [&] {
      ok = ok &&
           attempt.stages->AnalyzeTemporalFrame(0.0, nullptr, frame, true, identity, state.render, 1.0, value)
               .ok();
    };
    const auto bare = [&] {
      // Cleared so that front() cannot return a face from an earlier round.
      detections.clear();
      ok =
          ok && DetectFacesInRegion(fields.temporal_detector, FrameView(frame), {}, detections).ok() &&
          RefineTrackCandidate(FrameView(frame), detections.front(), fields.temporal_refiner, landmarks).ok();
    };
    bench::TimeAlternately(++round, stage_timer, stage, bare_timer, bare);
  }
  // Looks at the values left by the last round. The null test has to precede the reads through
  // value, and only the number of landmarks is compared, not their positions.
  if (!ok || !value || !value->landmarks_valid || value->landmarks.size() != landmarks.size()) {
    run.SkipWithError("the analysis did not find the face the bare detection found");
  }
  run.counters["x_bare"] = stage_timer.MeanSeconds() / bare_timer.MeanSeconds();
  run.counters["bare_ms"] = bare_timer.MeanSeconds() * 1e3;
  run.SetLabel(bench::WithGoal(hit ? "hit" : "cold", bench::NoGoal("x_bare", "the bare work")));
}

void BM_EdgeFilledCrop(benchmark::State& run) {
  const int size = static_cast<int>(run.range(0));
  auto source = bench::HostImage(1920, 1080);
  bench::FillPicture(*source);
  Attempt attempt(std::move(source));
  AttemptState& state = *attempt.state;
  cv::Mat frame;
  if (!attempt.stages->ConvertHostFrameToRgb(*state.source, frame, true).ok()) {
    run.SkipWithError("conversion failed");
    return;
  }
  // The reference frame, already converted and cached, holds the face 300 pixels further right.
  state.renderer.EdgeFillReferences().Insert(
      {"reference", static_cast<std::int32_t>(state.settings.input_encoding), 1920, 1080}, frame.clone());
  auto plan = std::make_shared<FrameEdgeFillPlan>();
  plan->reference_frame = 4;
  // The same identity as in the key inserted above, which ties the plan to that cached frame.
  plan->reference_identity = "reference";
  // Row-major, taking reference x to frame x - 300: the missing frame columns -120 to -1
  // correspond to reference columns 180 to 299, which exist.
  plan->transform = {1, 0, -300, 0, 1, 0, 0, 0, 1};
  plan->gains = {1.02f, 1.0f, 0.98f};
  plan->strength = 1.0;
  plan->identity_hash = 0x1234;
  std::shared_ptr<const FrameEdgeFillPlan> shared = plan;
  // A face crop of 400 frame pixels whose left third leaves the frame.
  const double scale = size / 400.0;
  // For size 512 the scale is 1.28, so crop x = 1.28 * (frame x + 120): crop column 0 lies at
  // frame x = -120 and the frame edge at column 153.6. Vertically the crop covers frame rows 300
  // to 700.
  const std::array<double, 9> frame_to_crop = {scale, 0, 120 * scale, 0, scale, -300 * scale, 0, 0, 1};
  bench::LoopTimer fill_timer, warp_timer;
  cv::Mat filled, warped;
  long round = 0;
  for (auto _ : run) {
    const auto fill = [&] {
      attempt.stages->SampleEdgeFilledFaceCrop(frame, frame_to_crop, size, shared, filled);
    };
    const auto warp = [&] {
      // warpPerspective inverts the matrix itself, so it gets the same forward mapping as the
      // fill. The constant zero border is what makes the check below expect black outside the
      // frame.
      cv::warpPerspective(frame, warped, cv::Matx33d(frame_to_crop.data()), cv::Size(size, size),
                          cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
    };
    bench::TimeAlternately(++round, fill_timer, fill, warp_timer, warp);
  }
  // For size 512 this is 102 columns, the last at about frame x = -41, far enough out that linear
  // interpolation reads no frame pixel.
  const cv::Rect beyond(0, 0, size / 5, size);  // crop columns left of frame x = -40
  // The size is tested first because taking the region from a smaller matrix would throw. The
  // plain warp must be entirely black there, while one nonzero value is enough for the filled
  // crop.
  if (filled.size() != cv::Size(size, size) || cv::norm(warped(beyond), cv::NORM_INF) != 0.0 ||
      cv::norm(filled(beyond), cv::NORM_INF) == 0.0) {
    run.SkipWithError("the crop was not filled beyond the frame edge");
  }
  run.counters["x_warp"] = fill_timer.MeanSeconds() / warp_timer.MeanSeconds();
  run.SetLabel(bench::NoGoal("x_warp", "a plain warpPerspective of the crop"));
  run.counters["warp_ms"] = warp_timer.MeanSeconds() * 1e3;
}

// No iteration count is fixed, so the library chooses it and may enter each function several
// times, repeating the setup outside the loop. Argument 0 is 1080p and 1 is 4K.
BENCHMARK(BM_HostFrameConversion)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// Argument 0 is the cold run, 1 the cache hit.
BENCHMARK(BM_TemporalAnalysis)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EdgeFilledCrop)->Arg(512)->Arg(224)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorbelix::native

BENCHMARK_MAIN();
