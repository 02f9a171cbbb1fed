// The cubic resampler's perspective warp on both paths, enlarging a 512 face crop to 1500 and
// reducing a 2048 crop to 512, and the separable resize of an RGBA 4K frame to 1080p and back
// with alpha weighting. Speeds are destination megapixels per second; "x_opencv" is the time
// relative to OpenCV's own warp or resize of the same images in the same run, printed beside
// its goal. Each benchmark checks its output against that baseline.
//
// Beside the goals of the general warp and the resize, "floor_x_opencv" is the bare arithmetic of
// the same operation in the same run, on the parallel loop with nothing around it: for the warp,
// the Gaussian prefilter of the source (in bands of rows) and one point sample per destination
// pixel; for the resize, the two filter passes over tap tables built once, accumulated in doubles
// with the tap-range clamp and the alpha division, through a whole intermediate image.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "bench/support/bench_goal.h"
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

// The general warp's arithmetic alone: the prefilter (when sigma > 0) and a point sample per pixel.
void BareGeneralWarp(const cv::Mat& source, const Matrix3& matrix, int to, const ResampleOptions& options,
                     cv::Mat& blurred, cv::Mat& out) {
  const double sigma = options.prefilter_sigma;
  const cv::Mat* sampled = &source;
  if (sigma > 0.0) {
    const int kernel = static_cast<int>(std::lround(8.0 * sigma + 1.0)) | 1;
    blurred.create(source.size(), source.type());
    cv::parallel_for_(cv::Range(0, (source.rows + 63) / 64), [&](const cv::Range& bands) {
      for (int b = bands.start; b < bands.end; ++b) {
        const cv::Range rows(b * 64, std::min(source.rows, b * 64 + 64));
        cv::Mat band = blurred.rowRange(rows);
        cv::GaussianBlur(source.rowRange(rows), band, {kernel, kernel}, sigma, sigma, cv::BORDER_REPLICATE);
      }
    });
    sampled = &blurred;
  }
  out.create(to, to, source.type());
  cv::parallel_for_(cv::Range(0, to), [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      float* row = out.ptr<float>(y);
      for (int x = 0; x < to; ++x) {
        SampleCubic3(*sampled, matrix[0] * x + matrix[2], matrix[4] * y + matrix[5], options.shape,
                     options.clamp, options.border, row + 3 * x);
      }
    }
  });
}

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
  cv::Mat out, bare_blurred, bare_out;
  bench::LoopTimer timer, floor_timer;
  long round = 0;
  for (auto _ : state) {
    const auto warp = [&] {
      const Status status = ResamplePerspective(source, matrix, {to, to}, options, out);
      if (!status.ok()) state.SkipWithError(status.message.c_str());
    };
    if (path == kFast) {
      timer.Time(warp);
    } else {
      bench::TimeAlternately(round++, timer, warp, floor_timer,
                             [&] { BareGeneralWarp(source, matrix, to, options, bare_blurred, bare_out); });
    }
  }
  // A smooth picture: prefiltering or clamping it moves no sample far from the plain warp.
  const double deviation = cv::norm(out, baseline, cv::NORM_INF);
  if (!(deviation <= (path == kFast ? 1e-6 : 0.03))) state.SkipWithError("warp disagrees with OpenCV's");
  state.counters["Mpix/s"] = double(to) * to / 1e6 / timer.MeanSeconds();
  state.counters["x_opencv"] = timer.MeanSeconds() / opencv_seconds;
  state.counters["max_dev"] = deviation;
  // The general path may cost at most four OpenCV warps; the fast path is OpenCV's warp itself.
  const std::string size = std::to_string(from) + "->" + std::to_string(to);
  if (path == kFast) {
    state.SetLabel(bench::WithGoal(size + " fast", bench::NoGoal("x_opencv", "OpenCV's cubic warp")));
    return;
  }
  if (cv::norm(bare_out, out, cv::NORM_INF) > 1e-6)
    state.SkipWithError("the bare loop computed another warp");
  const double floor = floor_timer.MeanSeconds() / opencv_seconds;
  state.counters["floor_x_opencv"] = floor;
  state.SetLabel(bench::WithGoal(
      size + " general", bench::WithGoal(bench::GoalAtMost("x_opencv", 4), bench::Floor("x_opencv", floor))));
}

BENCHMARK(BM_ResamplePerspective)
    ->Args({512, 1500, kFast})
    ->Args({512, 1500, kGeneral})
    ->Args({2048, 512, kFast})
    ->Args({2048, 512, kGeneral})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One axis of the resize's tap tables: per destination index, its taps (clamped into the image)
// and their weights; the sharp cubic when enlarging, the widened Mitchell filter when reducing.
struct BareAxis {
  bool reduces = false;
  std::vector<std::vector<int>> taps;
  std::vector<std::vector<double>> weights;
};

BareAxis BareAxisOf(int destination, int source) {
  BareAxis axis;
  const double scale = static_cast<double>(source) / destination;
  axis.reduces = scale > 1.0;
  axis.taps.resize(destination);
  axis.weights.resize(destination);
  for (int i = 0; i < destination; ++i) {
    const double l = scale * (i + 0.5) - 0.5;
    std::vector<int>& taps = axis.taps[i];
    std::vector<double>& weights = axis.weights[i];
    if (!axis.reduces) {
      const int first = static_cast<int>(std::floor(l)) - 1;
      weights.resize(4);
      CubicTapWeights(kDecodedCubicShape, l - std::floor(l), weights.data());
      for (int k = 0; k < 4; ++k) taps.push_back(first + k);
    } else {
      double sum = 0.0;
      for (int t = static_cast<int>(std::floor(l - 2.0 * scale)) + 1; t < std::ceil(l + 2.0 * scale); ++t) {
        taps.push_back(t);
        weights.push_back(CubicKernel({1.0 / 3.0, 1.0 / 3.0}, std::fabs(t - l) / scale));
        sum += weights.back();
      }
      for (double& w : weights) w /= sum;
    }
    for (int& t : taps) t = std::clamp(t, 0, source - 1);
  }
  return axis;
}

// The weighted sum of the samples `stride` floats apart at the taps, clamped to the range of the
// weighted samples where the axis enlarges.
inline double BareFilter(const float* samples, std::size_t stride, const BareAxis& axis, int i) {
  const std::vector<int>& taps = axis.taps[i];
  const std::vector<double>& weights = axis.weights[i];
  double sum = 0.0, low = 0.0, high = 0.0;
  bool any = false;
  for (std::size_t k = 0; k < taps.size(); ++k) {
    const double value = samples[taps[k] * stride];
    sum += weights[k] * value;
    if (!axis.reduces && weights[k] != 0.0) {
      low = any ? std::min(low, value) : value;
      high = any ? std::max(high, value) : value;
      any = true;
    }
  }
  return any ? std::clamp(sum, low, high) : sum;
}

// The alpha-weighted RGBA resize's arithmetic alone: colour times alpha, the horizontal pass into
// an intermediate image, the vertical pass and the alpha division.
void BareResizeRgba(const cv::Mat& source, const BareAxis& x_axis, const BareAxis& y_axis, cv::Mat& weighted,
                    cv::Mat& horizontal, cv::Mat& out) {
  const int to_w = static_cast<int>(x_axis.taps.size()), to_h = static_cast<int>(y_axis.taps.size());
  weighted.create(source.size(), CV_32FC4);
  horizontal.create(source.rows, to_w, CV_32FC4);
  out.create(to_h, to_w, CV_32FC4);
  cv::parallel_for_(cv::Range(0, source.rows), [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      const float* in = source.ptr<float>(y);
      float* premultiplied = weighted.ptr<float>(y);
      for (int x = 0; x < source.cols; ++x) {
        for (int c = 0; c < 3; ++c) premultiplied[4 * x + c] = in[4 * x + c] * in[4 * x + 3];
        premultiplied[4 * x + 3] = in[4 * x + 3];
      }
      float* row = horizontal.ptr<float>(y);
      for (int x = 0; x < to_w; ++x) {
        for (int c = 0; c < 4; ++c)
          row[4 * x + c] = static_cast<float>(BareFilter(premultiplied + c, 4, x_axis, x));
      }
    }
  });
  // Row by row: the tap rows are added along the row, so every read runs through memory in order.
  cv::parallel_for_(cv::Range(0, to_h), [&](const cv::Range& rows) {
    const std::size_t span = static_cast<std::size_t>(to_w) * 4;
    std::vector<double> sum(span), low(span), high(span);
    for (int y = rows.start; y < rows.end; ++y) {
      const std::vector<int>& taps = y_axis.taps[y];
      const std::vector<double>& weights = y_axis.weights[y];
      std::fill(sum.begin(), sum.end(), 0.0);
      bool any = false;
      for (std::size_t k = 0; k < taps.size(); ++k) {
        const float* tap = horizontal.ptr<float>(taps[k]);
        const double w = weights[k];
        for (std::size_t e = 0; e < span; ++e) sum[e] += w * tap[e];
        if (y_axis.reduces || w == 0.0) continue;
        for (std::size_t e = 0; e < span; ++e) {
          low[e] = any ? std::min<double>(low[e], tap[e]) : tap[e];
          high[e] = any ? std::max<double>(high[e], tap[e]) : tap[e];
        }
        any = true;
      }
      float* row = out.ptr<float>(y);
      for (std::size_t e = 0; e < span; e += 4) {
        double value[4];
        for (int c = 0; c < 4; ++c)
          value[c] = any ? std::clamp(sum[e + c], low[e + c], high[e + c]) : sum[e + c];
        for (int c = 0; c < 3; ++c)
          row[e + c] = static_cast<float>(value[3] < 1e-4 ? 0.0 : value[c] / value[3]);
        row[e + 3] = static_cast<float>(value[3]);
      }
    }
  });
}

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
  const BareAxis x_axis = BareAxisOf(to.width, from.width), y_axis = BareAxisOf(to.height, from.height);
  cv::Mat weighted, horizontal, bare_out;
  bench::LoopTimer timer, floor_timer;
  long round = 0;
  for (auto _ : state) {
    bench::TimeAlternately(
        round++, timer,
        [&] {
          const Status status = ResizeSeparable(in_view, 4, out_view, true);
          if (!status.ok()) state.SkipWithError(status.message.c_str());
        },
        floor_timer, [&] { BareResizeRgba(source, x_axis, y_axis, weighted, horizontal, bare_out); });
  }
  const double deviation = cv::norm(out, baseline, cv::NORM_INF);
  if (!(deviation <= 0.01)) state.SkipWithError("resize disagrees with OpenCV's");
  if (cv::norm(bare_out, out, cv::NORM_INF) > 1e-5)
    state.SkipWithError("the bare loop computed another resize");
  state.counters["Mpix/s"] = double(to.area()) / 1e6 / timer.MeanSeconds();
  state.counters["x_opencv"] = timer.MeanSeconds() / opencv_seconds;
  const double floor = floor_timer.MeanSeconds() / opencv_seconds;
  state.counters["floor_x_opencv"] = floor;
  state.counters["max_dev"] = deviation;
  state.SetLabel(bench::WithGoal(
      down ? "rgba 3840x2160->1920x1080 alpha-weighted" : "rgba 1920x1080->3840x2160 alpha-weighted",
      bench::WithGoal(bench::GoalAtMost("x_opencv", 4), bench::Floor("x_opencv", floor))));
}

BENCHMARK(BM_ResizeSeparableRgba)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorbelix

BENCHMARK_MAIN();
