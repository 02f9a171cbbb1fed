// The whole Premiere Pro render path per warm frame at 1080p and 4K, against bare runs of the
// networks it runs on the same crop, measured alternately in the same run.
//
// The simulated Premiere Pro of quorbelix-host (the effect linked into this program, the
// installed stand-in model set) renders a frame holding the bundled photograph scaled to the
// frame's height in its middle, certified through the effect's setup window. Every round changes
// the smile, so each render command passes the memo, localises from the prepared-source cache,
// decodes the edited face and pastes it: the whole path is the render command from the host's
// call to its answer (dispatch, checks, admission, conversions, the renderer on the instance's
// worker with the host thread serving it, commit), with the host clearing its output buffer
// before each call as a fresh buffer would be. The bare run is the edited decode of the same
// prepared source with the same controls, called directly on the model set. "x_bare" is the
// render command's time relative to the bare decode. The benchmark checks that every render
// answered 0 and that the last one changed the face and nothing far from it.

#include <benchmark/benchmark.h>

#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <vector>

#include "bench/support/bare_decode.h"
#include "bench/support/bench_goal.h"
#include "bench/support/bench_timing.h"
#include "bench/support/reporting_renderer.h"
#include "host/adobe/entry_points.h"
#include "host/adobe/host_access/parameter_tables.h"
#include "host_sim/tool/premiere_session.h"
#include "tests/model_set/installed_runtime.h"
#include "tests/support/test_support.h"

namespace quorbelix::host_sim {
namespace {

// The photograph scaled to the frame's height, centred, on grey.
cv::Mat PhotoFrame(int width, int height) {
  const cv::Mat photo =
      cv::imread(quorbelix::testing::FixturePath("images/astronaut.png").string(), cv::IMREAD_COLOR);
  cv::Mat frame(height, width, CV_8UC3, cv::Scalar(128, 128, 128));
  cv::resize(photo, frame(cv::Rect((width - height) / 2, 0, height, height)), cv::Size(height, height), 0, 0,
             cv::INTER_LINEAR);
  return frame;
}

ControlValue Smile(double value) { return {ControlIndex("smile").value_or(0), value}; }

// The changed pixels lie in one box around the face, a small part of the frame.
bool FaceEdited(const cv::Mat& source, const cv::Mat& edited) {
  cv::Mat difference;
  cv::absdiff(source, edited, difference);
  cv::Mat changed;
  cv::cvtColor(difference, changed, cv::COLOR_BGR2GRAY);
  std::vector<cv::Point> points;
  cv::findNonZero(changed, points);
  if (points.size() < 1000) return false;
  const cv::Rect box = cv::boundingRect(points);
  return box.area() < source.rows * source.rows / 4;
}

void BM_PremiereRender(benchmark::State& bench) {
  static quorbelix::testing::InstalledRuntime installed;
  const bool uhd = bench.range(0) == 1;
  const int width = uhd ? 3840 : 1920, height = uhd ? 2160 : 1080;
  const cv::Mat frame = PhotoFrame(width, height);

  // The production attempt, reporting the model set and prepared source of the last render.
  bench::ReportingRenderers renderers;
  auto& model_set = renderers.model_set;
  auto& prepared = renderers.prepared;

  std::istringstream yes("yes\n");
  std::ostringstream transcript;
  const ClipDescription clip{quorbelix::testing::FixturePath("images/astronaut.png"), frame.size(), 24, 1};
  double smile = 0.5;
  std::unique_ptr<PremiereSession> session;
  Status started = PremiereSession::Start(PluginModule::InProcess(PluginDataEntryFunction2, EffectMain), clip,
                                          {Smile(smile)}, yes, transcript, session);
  bool certified = false;
  if (started.ok()) started = session->RunSetup(certified);
  if (started.ok()) started = session->SetSource(frame);
  if (!started.ok() || !certified) {
    bench.SkipWithError(started.ok() ? "the source was not certified" : started.message.c_str());
    return;
  }
  const auto render = [&] {
    smile = bench::NextSmile(smile);
    session->SetControls({Smile(smile)});
    return session->Render(0).ok();
  };
  // The first render loads the model set and prepares the source; it is not measured.
  if (!render() || !model_set || !prepared) {
    bench.SkipWithError("the first render did not edit the frame");
    return;
  }
  const auto bare_decode = [&] { return bench::BareSmileDecode(*model_set, prepared->prepared, smile); };

  bench::LoopTimer whole_timer, bare_timer;
  bool rendered = true;
  bool decoded = true;
  long round = 0;
  for (auto _ : bench) {
    bench::TimeAlternately(
        ++round, whole_timer, [&] { rendered = render() && rendered; }, bare_timer,
        [&] { decoded = bare_decode().ok() && decoded; });
  }
  cv::Mat edited;
  session->Edited(edited);
  const std::vector<std::string> problems = session->Finish();
  if (!rendered || !decoded) {
    bench.SkipWithError(rendered ? "a bare decode failed" : "a render command failed");
  } else if (!FaceEdited(frame, edited)) {
    bench.SkipWithError("the rendered frame does not carry an edited face");
  } else if (!problems.empty()) {
    bench.SkipWithError(("the host found " + problems.front()).c_str());
  }
  bench.counters["x_bare"] = whole_timer.MeanSeconds() / bare_timer.MeanSeconds();
  bench.counters["whole_ms"] = whole_timer.MeanSeconds() * 1e3;
  bench.counters["bare_decode_ms"] = bare_timer.MeanSeconds() * 1e3;
  bench.SetLabel(bench::WithGoal(uhd ? "4K" : "1080p", bench::NoGoal("x_bare", "the bare edited decode")));
}

BENCHMARK(BM_PremiereRender)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorbelix::host_sim

BENCHMARK_MAIN();
