// The cubic resampler's perspective warp on both paths, enlarging a 512 face crop to 1500 and
// reducing a 2048 crop to 512, and the separable resize of an RGBA 4K frame to 1080p and back
// with alpha weighting. Speeds are destination megapixels per second; "x_opencv" is the time
// relative to OpenCV's own warp or resize of the same images in the same run, printed beside
// its goal. Each benchmark checks its output against that baseline.

#include <benchmark/benchmark.h>

#include <cmath>
#include <opencv2/imgproc.hpp>

#include "bench/support/bench_timing.h"
#include "imaging/axis_aligned_resize.h"
#include "imaging/cubic_resample.h"

namespace quorbelix {
namespace {

cv::Mat SmoothImage(int width, int height, int channels) {
  cv::Mat image(height, width, CV_32FC(channels));
  const double f = 512.0 / width;  // the same picture at every size
  for (int y = 0; y < height; ++y) {
    float* row = image.ptr<float>(y);
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) {
        row[x * channels + c] =
            c == 3 ? 1.0f
                   : static_cast<float>(0.5 + 0.4 * std::sin(x * f * 0.05 + c) * std::cos(y * f * 0.04 - c));
      }
    }
  }
  return image;
}

// Destination pixel centres onto source pixel centres for a pure scale.
Matrix3 ScaleToSource(double source_size, double destination_size) {
  const double s = source_size / destination_size;
  return {s, 0, 0.5 * s - 0.5, 0, s, 0.5 * s - 0.5, 0, 0, 1};
}

enum Path { kFast = 0, kGeneral = 1 };

void BM_ResamplePerspective(benchmark::State& state) {
  const int from = static_cast<int>(state.range(0));
  const int to = static_cast<int>(state.range(1));
  const Path path = static_cast<Path>(state.range(2));
  const bool reduces = to < from;
  const cv::Mat source = SmoothImage(from, from, 3);
  const Matrix3 matrix = ScaleToSource(from, to);

  ResampleOptions options;
  options.destination_to_source = true;
  options.border = ResampleBorder::kReplicate;
  options.shape = kDecodedCubicShape;
  if (path == kGeneral) {
    if (reduces) {
      options.shape = ContinuousCubicShape(static_cast<double>(to) / from);
      options.prefilter_sigma = ReductionPrefilterSigma(static_cast<double>(from) / to);
    } else {
      options.clamp = ResampleClamp::kContributing;  // the anti-ringing warp
    }
  }

  cv::Mat baseline;
  const double opencv_seconds = bench::MedianSeconds([&] {
    cv::warpPerspective(source, baseline, cv::Matx33d(matrix.data()), {to, to},
                        cv::INTER_CUBIC | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
  });
  cv::Mat out;
  bench::LoopTimer timer;
  for (auto _ : state) {
    timer.Time([&] {
      const Status status = ResamplePerspective(source, matrix, {to, to}, options, out);
      if (!status.ok()) state.SkipWithError(status.message.c_str());
    });
  }
  // A smooth picture: prefiltering or clamping it moves no sample far from the plain warp.
  const double deviation = cv::norm(out, baseline, cv::NORM_INF);
  if (!(deviation <= (path == kFast ? 1e-6 : 0.03))) state.SkipWithError("warp disagrees with OpenCV's");
  state.counters["Mpix/s"] =
      benchmark::Counter(double(to) * to * state.iterations() / 1e6, benchmark::Counter::kIsRate);
  state.counters["x_opencv"] = timer.MeanSeconds() / opencv_seconds;
  state.counters["max_dev"] = deviation;
  // The general path may cost at most four OpenCV warps; the fast path is OpenCV's warp itself.
  state.SetLabel(std::to_string(from) + "->" + std::to_string(to) +
                 (path == kFast ? " fast" : " general, goal x_opencv <= 4"));
}

BENCHMARK(BM_ResamplePerspective)
    ->Args({512, 1500, kFast})
    ->Args({512, 1500, kGeneral})
    ->Args({2048, 512, kFast})
    ->Args({2048, 512, kGeneral})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ResizeSeparableRgba(benchmark::State& state) {
  const bool down = state.range(0) == 0;
  const cv::Size from = down ? cv::Size(3840, 2160) : cv::Size(1920, 1080);
  const cv::Size to = down ? cv::Size(1920, 1080) : cv::Size(3840, 2160);
  const cv::Mat source = SmoothImage(from.width, from.height, 4);
  cv::Mat out(to, CV_32FC4);
  const FloatPlaneView in_view{source.ptr<float>(0), from.width, from.height,
                               static_cast<std::int64_t>(source.step1())};
  const MutableFloatPlaneView out_view{out.ptr<float>(0), to.width, to.height,
                                       static_cast<std::int64_t>(out.step1())};

  cv::Mat baseline;
  const double opencv_seconds = bench::MedianSeconds(
      [&] { cv::resize(source, baseline, to, 0, 0, down ? cv::INTER_AREA : cv::INTER_CUBIC); });
  bench::LoopTimer timer;
  for (auto _ : state) {
    timer.Time([&] {
      const Status status = ResizeSeparable(in_view, 4, out_view, true);
      if (!status.ok()) state.SkipWithError(status.message.c_str());
    });
  }
  const double deviation = cv::norm(out, baseline, cv::NORM_INF);
  if (!(deviation <= 0.01)) state.SkipWithError("resize disagrees with OpenCV's");
  state.counters["Mpix/s"] =
      benchmark::Counter(double(to.area()) * state.iterations() / 1e6, benchmark::Counter::kIsRate);
  state.counters["x_opencv"] = timer.MeanSeconds() / opencv_seconds;
  state.counters["max_dev"] = deviation;
  state.SetLabel(down ? "rgba 3840x2160->1920x1080 alpha-weighted, goal x_opencv <= 4"
                      : "rgba 1920x1080->3840x2160 alpha-weighted, goal x_opencv <= 4");
}

BENCHMARK(BM_ResizeSeparableRgba)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorbelix

BENCHMARK_MAIN();
