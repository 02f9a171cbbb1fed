// Face detection on 720p, 1080p and 4K frames holding the test photograph: the letterbox, the
// network run and the decoding reported apart (mean milliseconds per detection), with
// "own_share" the pipeline's own time (letterbox plus decoding) over the network run's, and
// "x_opencv" the letterbox's time relative to the same letterbox built from OpenCV's resize and
// channel split in the same run. Each benchmark checks that the one face is found where it was
// placed, that its letterbox agrees with OpenCV's within a grey level, and that the pipeline's own
// time stays below half the network run's.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "bench/support/bench_goal.h"
#include "bench/support/bench_timing.h"
#include "tracking/yunet_face_detector.h"
#include "tracking/yunet_preprocess.h"

namespace quorbelix {
namespace {

struct Scene {
  cv::Mat frame;    // RGB floats 0..1
  cv::Rect2d face;  // where the photograph's face lies in the frame, roughly
};

// The photograph at half the frame's height, right of centre, on a grey frame.
Scene MakeScene(int width, int height) {
  cv::Mat bgr = cv::imread(QUORBELIX_FIXTURES_DIR "/images/astronaut.png", cv::IMREAD_COLOR);
  Scene scene;
  scene.frame = cv::Mat(height, width, CV_32FC3, cv::Scalar::all(0.45));
  if (bgr.empty()) return scene;
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  rgb.convertTo(rgb, CV_32FC3, 1.0 / 255.0);
  const int side = height / 2;
  cv::resize(rgb, rgb, cv::Size(side, side), 0, 0, side < 512 ? cv::INTER_AREA : cv::INTER_CUBIC);
  const int left = width / 2 + width / 10;
  const int top = height / 4;
  rgb.copyTo(scene.frame(cv::Rect(left, top, side, side)));
  const double s = side / 512.0;  // the face lies inside x 170..280, y 50..185 of the photograph
  scene.face = cv::Rect2d(left + 170 * s, top + 50 * s, 110 * s, 135 * s);
  return scene;
}

FloatRgbFrame View(const cv::Mat& m) {
  return {m.ptr<float>(), m.cols, m.rows, static_cast<std::int64_t>(m.step1())};
}

// The same letterbox from OpenCV's parts: resize (area when reducing), scale to 0..255 and split
// into planes in blue, green, red order.
void OpenCvLetterbox(const cv::Mat& frame, const YuNetLetterboxMapping& m, std::vector<float>& tensor) {
  cv::Mat resized;
  cv::resize(frame, resized, cv::Size(m.resized_width, m.resized_height), 0, 0,
             m.scale < 1.0 ? cv::INTER_AREA : cv::INTER_LINEAR);
  cv::Mat clamped = cv::min(cv::max(resized, 0.0), 1.0) * 255.0;
  tensor.assign(3 * 640 * 640, 0.0f);
  const cv::Rect area(m.pad_x, m.pad_y, m.resized_width, m.resized_height);
  std::vector<cv::Mat> planes = {cv::Mat(640, 640, CV_32F, tensor.data() + 2 * 640 * 640)(area),
                                 cv::Mat(640, 640, CV_32F, tensor.data() + 640 * 640)(area),
                                 cv::Mat(640, 640, CV_32F, tensor.data())(area)};
  cv::split(clamped, planes);
}

bool FaceFound(const std::vector<FaceDetection>& faces, const cv::Rect2d& expected) {
  if (faces.size() != 1) return false;
  const FaceDetection& f = faces[0];
  const double slack = 0.1 * expected.height;
  return f.x >= expected.x - slack && f.y >= expected.y - slack &&
         f.x + f.width <= expected.x + expected.width + slack &&
         f.y + f.height <= expected.y + expected.height + slack;
}

void BM_DetectFaces(benchmark::State& state) {
  const Scene scene = MakeScene(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  YuNetFaceDetector detector;
  const Status loaded =
      detector.Load(QUORBELIX_BINARY_DIR "/runtime/models/v1/face_detection_yunet_2026may.onnx",
                    FaceSelectionPolicy{0.3, 5000, 0.3});
  if (!loaded.ok()) {
    state.SkipWithError(loaded.message.c_str());
    return;
  }

  // The letterbox against OpenCV's, on its own workspace.
  YuNetPreprocessWorkspace workspace;
  std::vector<float> reference;
  const double own_letterbox =
      bench::MedianSeconds([&] { benchmark::DoNotOptimize(workspace.Prepare(View(scene.frame))); });
  const double opencv_letterbox =
      bench::MedianSeconds([&] { OpenCvLetterbox(scene.frame, workspace.Mapping(), reference); });
  double worst = 0.0;
  const auto tensor = workspace.PlanarBgr();
  for (std::size_t i = 0; i < tensor.size(); ++i)
    worst = std::max(worst, std::abs(double(tensor[i]) - reference[i]));

  std::vector<FaceDetection> faces;
  bool found = true;
  double preprocess = 0, inference = 0, decode = 0;
  for (auto _ : state) {
    YuNetDetectionTimings timings;
    const Status status = detector.Detect(View(scene.frame), faces, &timings);
    found = found && status.ok() && FaceFound(faces, scene.face);
    preprocess += timings.preprocess_ms;
    inference += timings.inference_ms;
    decode += timings.decode_ms;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["preprocess_ms"] = preprocess / n;
  state.counters["inference_ms"] = inference / n;
  state.counters["decode_ms"] = decode / n;
  state.counters["own_share"] = (preprocess + decode) / inference;
  state.counters["x_opencv"] = own_letterbox / opencv_letterbox;
  state.SetLabel(bench::WithGoal(bench::Goal("own_share", "<", 0.5),
                                 bench::NoGoal("x_opencv", "a letterbox from OpenCV's resize and split")));
  state.counters["letterbox_err"] = worst;
  if (!found) state.SkipWithError("the face was not found where it was placed");
  if (!(worst <= 1.0)) state.SkipWithError("the letterbox differs from OpenCV's");
  // The network run should dominate: the pipeline around it is there to feed it.
  if (!((preprocess + decode) <= 0.5 * inference))
    state.SkipWithError("the pipeline's own share is not small");
}

BENCHMARK(BM_DetectFaces)
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace quorbelix

BENCHMARK_MAIN();
