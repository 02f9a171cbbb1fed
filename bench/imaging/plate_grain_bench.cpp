// The detail-path pieces of the paste-back: the original-source warp of a 1500 x 1500 frame region
// through a 10-channel pull field with grain and both corrections (decoded side 1024), plate noise
// estimation on 512 and 2048 crops, and grain synthesis over 1500 x 1500 pixels. Baselines, in
// the same run: OpenCV's bilinear remap of the same region ("x_remap"), OpenCV's mean and standard
// deviation of the image ("x_meanstddev"), and OpenCV's Gaussian noise blurred to the same grain
// size ("x_opencv_grain"). Each benchmark checks its result.

#include <benchmark/benchmark.h>

#include <cmath>
#include <opencv2/imgproc.hpp>
#include <vector>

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
  bench::LoopTimer timer;
  for (auto _ : state) {
    timer.Time([&] {
      const Status status = WarpOriginalSourceRoi({.source = source,
                                                   .crop = crop,
                                                   .region_x = rx,
                                                   .region_y = ry,
                                                   .pull_field = field,
                                                   .native_temporal_correction = temporal,
                                                   .decoded_size = P,
                                                   .encoding = HostEncoding::kSrgb,
                                                   .output = out_view,
                                                   .generated_detail_correction = detail,
                                                   .grain = &grain});
      if (!status.ok()) state.SkipWithError(status.message.c_str());
    });
  }
  // Outside the crop the output is the frame itself.
  if (out.at<cv::Vec3f>(10, 10) != frame.at<cv::Vec3f>(ry + 10, rx + 10))
    state.SkipWithError("outside the crop is not the source");
  if (!cv::checkRange(out)) state.SkipWithError("non-finite output");
  state.counters["Mpix/s"] =
      benchmark::Counter(double(side) * side * state.iterations() / 1e6, benchmark::Counter::kIsRate);
  state.counters["x_remap"] = timer.MeanSeconds() / remap_seconds;
  state.SetLabel("x_remap goal <= 12x; 1500x1500 region, 10-channel field, grain, both corrections, P=1024");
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
  state.SetLabel(std::to_string(side) + "x" + std::to_string(side));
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
  state.SetLabel("1500x1500, grain size 1");
}
BENCHMARK(BM_SynthesizePlateGrain)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorbelix

BENCHMARK_MAIN();
