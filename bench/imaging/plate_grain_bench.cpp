// The detail-path pieces of the paste-back: the original-source warp of a 1500 x 1500 frame region
// through a 10-channel pull field with grain and both corrections (decoded side 1024), plate noise
// estimation on 512 and 2048 crops, and grain synthesis over 1500 x 1500 pixels. Baselines, in
// the same run: OpenCV's bilinear remap of the same region ("x_remap"), OpenCV's mean and standard
// deviation of the image ("x_meanstddev"), and OpenCV's Gaussian noise blurred to the same grain
// size ("x_opencv_grain"). Each benchmark checks its result.
//
// Beside the warp's goal, "floor_x_remap" is the bare arithmetic of the same warp in the same run:
// the grain synthesised over the rectangle the generated pixels reach, then per region pixel the
// mapping into the crop, the bilinear field, the three pulled source samples (Catmull-Rom where
// shifted), the bilinear corrections and the grain, on the parallel loop, with no validation,
// footprints, sharp sample set or range clamp. It is a floor: the warp does all of it and more.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "bench/support/bench_goal.h"
#include "bench/support/bench_timing.h"
#include "imaging/original_source_warp.h"
#include "imaging/plate_grain.h"
#include "imaging/plate_noise.h"

namespace quorbelix {
namespace {

cv::Mat NoisyPlate(int side, double sigma, unsigned seed) {
  cv::Mat plate(side, side, CV_32FC3);
  cv::randn(plate, cv::Scalar::all(0.0), cv::Scalar::all(sigma));
  cv::theRNG().state = seed;
  for (int y = 0; y < side; ++y) {
    float* row = plate.ptr<float>(y);
    for (int x = 0; x < side; ++x) {
      for (int c = 0; c < 3; ++c)
        row[x * 3 + c] +=
            static_cast<float>(0.45 + 0.3 * std::sin(x * 6.0 / side + c) * std::cos(y * 5.0 / side));
    }
  }
  return plate;
}

PlateNoiseModel GrainModel() {
  PlateNoiseModel model;
  model.valid = true;
  model.grain_sigma = 1.0f;
  for (auto& channel : model.sigma)
    for (float& v : channel) v = 0.02f;
  return model;
}

// Bilinear sample of `channels` interleaved values of a side x side grid at (x, y), neighbours capped
// at the last index; zeros outside the grid when `outside_zero`.
void Bilinear(const float* grid, int side, int channels, double x, double y, double* out) {
  x = std::max(x, 0.0);
  y = std::max(y, 0.0);
  const int x0 = std::min(static_cast<int>(x), side - 1), y0 = std::min(static_cast<int>(y), side - 1);
  const int x1 = std::min(x0 + 1, side - 1), y1 = std::min(y0 + 1, side - 1);
  const double tx = x - x0, ty = y - y0;
  const float* p00 = grid + (std::size_t(y0) * side + x0) * channels;
  const float* p01 = grid + (std::size_t(y0) * side + x1) * channels;
  const float* p10 = grid + (std::size_t(y1) * side + x0) * channels;
  const float* p11 = grid + (std::size_t(y1) * side + x1) * channels;
  for (int c = 0; c < channels; ++c) {
    const double top = p00[c] + (p01[c] - p00[c]) * tx, bottom = p10[c] + (p11[c] - p10[c]) * tx;
    out[c] = top + (bottom - top) * ty;
  }
}

// The warp's per-pixel arithmetic alone, in sRGB, as the header of this file describes.
void BareWarp(const OriginalSourceWarpRequest& in, cv::Mat& unit, cv::Mat& out) {
  // The grain rectangle: the frame box of the crop pixels the weights leave partly generated.
  int min_x = 512, min_y = 512, max_x = -1, max_y = -1;
  for (int y = 0; y < 512; ++y)
    for (int x = 0; x < 512; ++x) {
      const float* f = in.pull_field.data() + (std::size_t(y) * 512 + x) * 10;
      if (f[2] + f[8] + f[9] < 1.0f) {
        min_x = std::min(min_x, x), max_x = std::max(max_x, x);
        min_y = std::min(min_y, y), max_y = std::max(max_y, y);
      }
    }
  const Matrix3& to_frame = in.crop.inverse;
  const Matrix3& to_crop = in.crop.forward;
  Point2d a, b;
  MapPoint(to_frame, min_x - 1, min_y - 1, a);
  MapPoint(to_frame, max_x + 1, max_y + 1, b);
  const cv::Rect rect =
      cv::Rect(cv::Point(static_cast<int>(std::floor(a.x)) - 2, static_cast<int>(std::floor(a.y)) - 2),
               cv::Point(static_cast<int>(std::ceil(b.x)) + 3, static_cast<int>(std::ceil(b.y)) + 3)) &
      cv::Rect(in.region_x, in.region_y, out.cols, out.rows);
  if (!SynthesizePlateGrain(in.grain->seed, in.grain->model, rect, unit).ok()) unit.release();
  const double s = in.decoded_size / 512.0;
  cv::parallel_for_(cv::Range(0, out.rows), [&](const cv::Range& rows) {
    for (int i = rows.start; i < rows.end; ++i) {
      float* row = out.ptr<float>(i);
      for (int j = 0; j < out.cols; ++j) {
        const int x = in.region_x + j, y = in.region_y + i;
        Point2d c;
        MapPoint(to_crop, x, y, c);
        float* pixel = row + 3 * j;
        if (!(c.x >= 0 && c.x <= 511 && c.y >= 0 && c.y <= 511)) {
          ReadSrgb(in.source, x, y, HostEncoding::kSrgb, pixel);
          continue;
        }
        double f[10], d[3], own[3];
        Bilinear(in.pull_field.data(), 512, 10, c.x, c.y, f);
        Bilinear(in.generated_detail_correction.data(), in.decoded_size, 3, s * c.x, s * c.y, d);
        Bilinear(in.native_temporal_correction.data(), in.decoded_size, 3, s * c.x, s * c.y, own);
        float sa[3], sb[3], sc[3];
        Point2d pa, pb;
        MapPoint(to_frame, c.x + f[0], c.y + f[1], pa);
        MapPoint(to_frame, c.x + f[6], c.y + f[7], pb);
        SampleOriginalSrgb(in.source, pa.x, pa.y, HostEncoding::kSrgb, sa);
        SampleOriginalSrgb(in.source, pb.x, pb.y, HostEncoding::kSrgb, sb);
        ReadSrgb(in.source, x, y, HostEncoding::kSrgb, sc);
        double ta[3], tb[3];
        Bilinear(in.native_temporal_correction.data(), in.decoded_size, 3, s * (c.x + f[0]), s * (c.y + f[1]),
                 ta);
        Bilinear(in.native_temporal_correction.data(), in.decoded_size, 3, s * (c.x + f[6]), s * (c.y + f[7]),
                 tb);
        double v[3];
        for (int k = 0; k < 3; ++k)
          v[k] = d[k] + f[3 + k] + f[2] * (sa[k] + ta[k]) + f[8] * (sb[k] + tb[k]) + f[9] * (sc[k] + own[k]);
        const double generated = std::clamp(1.0 - (f[2] + f[8] + f[9]), 0.0, 1.0);
        if (!unit.empty() && generated > 0.0 && rect.contains({x, y})) {
          double share;
          Bilinear(in.grain->grain_share.data(), 512, 1, c.x, c.y, &share);
          const double luma = std::clamp(0.299 * v[0] + 0.587 * v[1] + 0.114 * v[2], 0.0, 1.0);
          float sigma[3];
          PlateNoiseSigmas(in.grain->model, luma, sigma);
          const float* g = unit.ptr<float>(y - rect.y) + 3 * (x - rect.x);
          for (int k = 0; k < 3; ++k)
            v[k] += generated * std::sqrt(share) * in.grain->amount * sigma[k] * g[k];
        }
        for (int k = 0; k < 3; ++k) pixel[k] = static_cast<float>(v[k]);
      }
    }
  });
}

void BM_WarpOriginalSourceRoi(benchmark::State& state) {
  const int frame_w = 3840, frame_h = 2160, side = 1500;
  cv::Mat frame(frame_h, frame_w, CV_32FC3);
  cv::parallel_for_(cv::Range(0, frame_h), [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y)
      for (int x = 0; x < frame_w; ++x)
        for (int c = 0; c < 3; ++c)
          frame.ptr<float>(y)[x * 3 + c] =
              static_cast<float>(0.5 + 0.3 * std::sin(x * 0.01 + c) * std::cos(y * 0.013));
  });
  // A crop of 1400 frame pixels inside the region: 512 crop pixels over it.
  CropTransform crop;
  const double scale = 1400.0 / 512.0;
  crop.inverse = {scale, 0, 1200, 0, scale, 400, 0, 0, 1};
  crop.forward = {1 / scale, 0, -1200 / scale, 0, 1 / scale, -400 / scale, 0, 0, 1};
  crop.size = 1400;
  // Pulls that vary smoothly, a generated mouth-sized patch and a sharp colour edge inside it.
  std::vector<float> field(std::size_t(512) * 512 * 10);
  for (int y = 0; y < 512; ++y) {
    for (int x = 0; x < 512; ++x) {
      float* f = field.data() + (std::size_t(y) * 512 + x) * 10;
      const bool generated = std::hypot(x - 256.0, y - 340.0) < 70.0;
      f[0] = static_cast<float>(1.5 * std::sin(y * 0.02));
      f[1] = static_cast<float>(1.0 * std::cos(x * 0.02));
      f[2] = generated ? 0.2f : 0.6f;
      for (int c = 3; c < 6; ++c) f[c] = generated ? (x < 256 ? 0.3f : 0.5f) : 0.0f;
      f[6] = -0.5f;
      f[7] = 0.25f;
      f[8] = generated ? 0.1f : 0.2f;
      f[9] = generated ? 0.1f : 0.2f;
    }
  }
  const int P = 1024;
  const std::vector<float> temporal(std::size_t(P) * P * 3, 0.004f);
  std::vector<float> detail(std::size_t(P) * P * 3, 0.0f);
  for (std::size_t i = 0; i < detail.size(); i += 97) detail[i] = 0.01f;
  SourcePullGrain grain;
  grain.model = GrainModel();
  grain.seed = 1234;
  grain.amount = 1.0f;
  grain.grain_share.assign(std::size_t(512) * 512, 0.8f);

  const int rx = 1150, ry = 350;
  cv::Mat out(side, side, CV_32FC3);
  const FloatImageView source{
      frame.ptr<float>(0), frame_w, frame_h, 3, static_cast<std::int64_t>(frame.step1()), false};
  const MutableFloatImageView out_view{out.ptr<float>(0), side, side, 3,
                                       static_cast<std::int64_t>(out.step1())};

  cv::Mat map_x(side, side, CV_32FC1), map_y(side, side, CV_32FC1), baseline;
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) {
      map_x.at<float>(y, x) = static_cast<float>(rx + x + 0.3);
      map_y.at<float>(y, x) = static_cast<float>(ry + y + 0.2);
    }
  const double remap_seconds =
      bench::MedianSeconds([&] { cv::remap(frame, baseline, map_x, map_y, cv::INTER_LINEAR); });
  const OriginalSourceWarpRequest request{.source = source,
                                          .crop = crop,
                                          .region_x = rx,
                                          .region_y = ry,
                                          .pull_field = field,
                                          .native_temporal_correction = temporal,
                                          .decoded_size = P,
                                          .encoding = HostEncoding::kSrgb,
                                          .output = out_view,
                                          .generated_detail_correction = detail,
                                          .grain = &grain};
  cv::Mat bare_unit, bare_out(side, side, CV_32FC3);
  bench::LoopTimer timer, floor_timer;
  long round = 0;
  for (auto _ : state) {
    bench::TimeAlternately(
        round++, timer,
        [&] {
          const Status status = WarpOriginalSourceRoi(request);
          if (!status.ok()) state.SkipWithError(status.message.c_str());
        },
        floor_timer, [&] { BareWarp(request, bare_unit, bare_out); });
  }
  // The bare loop leaves out the sharp set and the clamp, so it agrees only away from the edges.
  if (cv::norm(bare_out, out, cv::NORM_L1) / out.total() > 1e-3)
    state.SkipWithError("the bare loop computed another warp");
  // Outside the crop the output is the frame itself.
  if (out.at<cv::Vec3f>(10, 10) != frame.at<cv::Vec3f>(ry + 10, rx + 10))
    state.SkipWithError("outside the crop is not the source");
  if (!cv::checkRange(out)) state.SkipWithError("non-finite output");
  state.counters["Mpix/s"] = double(side) * side / 1e6 / timer.MeanSeconds();
  state.counters["x_remap"] = timer.MeanSeconds() / remap_seconds;
  const double floor = floor_timer.MeanSeconds() / remap_seconds;
  state.counters["floor_x_remap"] = floor;
  state.SetLabel(
      bench::WithGoal("1500x1500 region, 10-channel field, grain, both corrections, P=1024",
                      bench::WithGoal(bench::GoalAtMost("x_remap", 12), bench::Floor("x_remap", floor))));
}
BENCHMARK(BM_WarpOriginalSourceRoi)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EstimatePlateNoise(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0));
  const cv::Mat plate = NoisyPlate(side, 0.02, 7);
  cv::Scalar mean, deviation;
  const double baseline_seconds = bench::MedianSeconds([&] { cv::meanStdDev(plate, mean, deviation); });
  PlateNoiseModel model;
  bench::LoopTimer timer;
  for (auto _ : state) {
    timer.Time([&] {
      const Status status = EstimatePlateNoise(plate, {}, model);
      if (!status.ok()) state.SkipWithError(status.message.c_str());
    });
  }
  if (!model.valid || std::abs(model.sigma[1][3] - 0.02f) > 0.003f)
    state.SkipWithError("noise level not recovered");
  state.counters["sigma_g"] = model.sigma[1][3];
  state.counters["x_meanstddev"] = timer.MeanSeconds() / baseline_seconds;
  state.SetLabel(bench::WithGoal(std::to_string(side) + "x" + std::to_string(side),
                                 bench::NoGoal("x_meanstddev", "OpenCV's mean and standard deviation")));
}
BENCHMARK(BM_EstimatePlateNoise)->Arg(512)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SynthesizePlateGrain(benchmark::State& state) {
  const PlateNoiseModel model = GrainModel();
  const cv::Rect rect(-40, 25, 1500, 1500);
  cv::Mat baseline(1500, 1500, CV_32FC3);
  const double baseline_seconds = bench::MedianSeconds([&] {
    cv::randn(baseline, cv::Scalar::all(0.0), cv::Scalar::all(1.0));
    cv::GaussianBlur(baseline, baseline, {7, 7}, 1.0);
  });
  cv::Mat grain;
  bench::LoopTimer timer;
  for (auto _ : state) {
    timer.Time([&] {
      const Status status = SynthesizePlateGrain(99, model, rect, grain);
      if (!status.ok()) state.SkipWithError(status.message.c_str());
    });
  }
  cv::Scalar mean, deviation;
  cv::meanStdDev(grain.reshape(1), mean, deviation);
  if (std::abs(deviation[0] - 1.0) > 0.05) state.SkipWithError("grain is not unit variance");
  state.counters["stddev"] = deviation[0];
  state.counters["Mpix/s"] =
      benchmark::Counter(1500.0 * 1500 * state.iterations() / 1e6, benchmark::Counter::kIsRate);
  state.counters["x_opencv_grain"] = timer.MeanSeconds() / baseline_seconds;
  state.SetLabel(bench::WithGoal("1500x1500, grain size 1",
                                 bench::NoGoal("x_opencv_grain", "OpenCV's Gaussian noise, blurred")));
}
BENCHMARK(BM_SynthesizePlateGrain)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorbelix

BENCHMARK_MAIN();
