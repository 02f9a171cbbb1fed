// A 4K host frame converted to sRGB (the bulk row conversion) and back (the row encoder), for
// the identity, DaVinci Intermediate and ACEScct encodings with 3 and 4 channels. The baseline is
// a parallel copy of the same frame in both directions; "x_copy" is how many copies one round
// trip costs, printed beside the goal for the log encodings. The round trip is checked against the
// source frame.
//
// Beside the goal, "floor_x_copy" is the bare arithmetic of the same round trip in the same run:
// every pixel decoded to sRGB and encoded back by the pixel functions alone (the vectorised ones
// where the processor has them, four pixels a step), on the parallel loop, with no row handling,
// sanitising, counting or intermediate frame. What the log encodings cost beyond that floor is
// the conversion's own; what the floor itself costs over the goal is the curves' 64-bit arithmetic.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <opencv2/core/utility.hpp>
#include <vector>

#include "bench/support/bench_goal.h"
#include "bench/support/bench_timing.h"
#include "imaging/cpu_features.h"
#include "imaging/host_curves.h"
#include "imaging/host_encoding.h"

namespace quorbelix {
namespace {

constexpr int kWidth = 3840;
constexpr int kHeight = 2160;

struct HostFrame {
  HostFrame(int channels, HostEncoding encoding)
      : channels(channels), pixels(std::size_t{kWidth} * kHeight * channels) {
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        float* p = row(y) + std::size_t{static_cast<std::size_t>(x)} * channels;
        const float srgb[3] = {x / float(kWidth), y / float(kHeight), 0.5f + 0.4f * std::sin(x * 0.01f)};
        SrgbToHostEncodedPixel(srgb, p, encoding);
        if (channels == 4) p[3] = 1.0f;
      }
    }
  }
  float* row(int y) { return pixels.data() + std::size_t{static_cast<std::size_t>(y)} * kWidth * channels; }
  int channels;
  std::vector<float> pixels;
};

void CopyRowsInParallel(const float* from, float* to, std::size_t row_floats) {
  cv::parallel_for_(cv::Range(0, kHeight), [&](const cv::Range& range) {
    for (int y = range.start; y < range.end; ++y) {
      std::memcpy(to + y * row_floats, from + y * row_floats, row_floats * sizeof(float));
    }
  });
}

// The round trip's per-pixel arithmetic and nothing else: host to sRGB and back, pixel by pixel.
void BareRoundTrip(HostFrame& source, HostFrame& restored, HostEncoding encoding) {
  const int channels = source.channels;
  const bool vector =
      CpuHasAvx2AndFma() && encoding != HostEncoding::kAuto && encoding != HostEncoding::kSrgb;
  const auto code = static_cast<std::int32_t>(encoding);
  const double* to_rec709 =
      encoding == HostEncoding::kDaVinciIntermediateWideGamut || encoding == HostEncoding::kAcesCctAp1
          ? HostGamutToRec709(encoding).data()
          : nullptr;
  const double* from_rec709 = to_rec709 == nullptr ? nullptr : Rec709ToHostGamut(encoding).data();
  cv::parallel_for_(cv::Range(0, kHeight), [&](const cv::Range& range) {
    for (int y = range.start; y < range.end; ++y) {
      const float* in = source.row(y);
      float* out = restored.row(y);
      int x = 0;
      if (vector) {
        for (; x + 4 <= kWidth; x += 4) {
          float planar[12], srgb[12];
          for (int i = 0; i < 4; ++i)
            for (int c = 0; c < 3; ++c) planar[c * 4 + i] = in[(x + i) * channels + c];
          host_curves::Avx2HostToSrgbPixels4(planar, srgb, code, to_rec709);
          host_curves::Avx2SrgbToHostPixels(srgb, out + x * channels, 4, channels, code, from_rec709);
        }
      }
      for (; x < kWidth; ++x) {
        float srgb[3];
        host_curves::ScalarHostToSrgbPixel(in + x * channels, srgb, encoding);
        host_curves::ScalarSrgbToHostPixel(srgb, out + x * channels, encoding);
      }
    }
  });
}

void BM_HostFrameRoundTrip(benchmark::State& state) {
  const auto encoding = static_cast<HostEncoding>(state.range(0));
  const int channels = static_cast<int>(state.range(1));
  HostFrame source(channels, encoding);
  HostFrame restored(channels, encoding);
  std::vector<float> srgb(std::size_t{kWidth} * kHeight * 3);
  std::vector<const float*> rows(kHeight);
  for (int y = 0; y < kHeight; ++y) rows[y] = source.row(y);

  auto round_trip = [&] {
    HostRowConversionOptions options;  // the renderer's 262144-pixel threshold
    const Status status = ConvertCapturedHostRowsToSrgb(rows, kWidth, kHeight, channels, encoding,
                                                        srgb.data(), kWidth * 3, options);
    if (!status.ok()) state.SkipWithError(status.message.c_str());
    cv::parallel_for_(cv::Range(0, kHeight), [&](const cv::Range& range) {
      for (int y = range.start; y < range.end; ++y) {
        const float* in = srgb.data() + std::size_t{static_cast<std::size_t>(y)} * kWidth * 3;
        SrgbToHostEncodedRow(in, kWidth, encoding, restored.row(y), channels);
      }
    });
  };

  std::vector<float> scratch(source.pixels.size());
  const std::size_t row_floats = std::size_t{kWidth} * channels;
  const double copy_seconds = bench::MedianSeconds([&] {
    CopyRowsInParallel(source.pixels.data(), scratch.data(), row_floats);
    CopyRowsInParallel(scratch.data(), restored.pixels.data(), row_floats);
  });

  bench::LoopTimer timer, floor_timer;
  long round = 0;
  for (auto _ : state) {
    bench::TimeAlternately(round++, timer, round_trip, floor_timer,
                           [&] { BareRoundTrip(source, restored, encoding); });
  }
  // The bare loop must compute the conversion's frame; the checked frame is the conversion's own.
  BareRoundTrip(source, restored, encoding);
  const std::vector<float> bare = restored.pixels;
  round_trip();
  if (bare != restored.pixels) state.SkipWithError("the bare loop computed another frame");

  double worst = 0.0;
  for (std::size_t i = 0; i < source.pixels.size(); ++i) {
    worst = std::max(worst, static_cast<double>(std::fabs(restored.pixels[i] - source.pixels[i])));
  }
  if (!(worst <= 1e-4)) state.SkipWithError("round trip drifted from the source frame");
  // Each round also ran the bare loop, so the speed comes from the conversion's own time.
  state.counters["Mpix/s"] = double(kWidth) * kHeight / 1e6 / timer.MeanSeconds();
  state.counters["x_copy"] = timer.MeanSeconds() / copy_seconds;
  state.counters["floor_x_copy"] = floor_timer.MeanSeconds() / copy_seconds;
  state.counters["max_err"] = worst;
  // The log encodings are held to four copies; the identity encoding is a copy and a scan.
  const bool log_encoding =
      encoding == HostEncoding::kDaVinciIntermediateWideGamut || encoding == HostEncoding::kAcesCctAp1;
  state.SetLabel(
      bench::WithGoal(std::string(HostEncodingName(encoding)) + (channels == 3 ? " rgb" : " rgba"),
                      bench::WithGoal(log_encoding ? bench::GoalAtMost("x_copy", 4)
                                                   : bench::NoGoal("x_copy", "a parallel copy"),
                                      bench::Floor("x_copy", floor_timer.MeanSeconds() / copy_seconds))));
}

BENCHMARK(BM_HostFrameRoundTrip)
    ->ArgsProduct({{static_cast<long>(HostEncoding::kSrgb),
                    static_cast<long>(HostEncoding::kDaVinciIntermediateWideGamut),
                    static_cast<long>(HostEncoding::kAcesCctAp1)},
                   {3, 4}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace quorbelix

BENCHMARK_MAIN();
