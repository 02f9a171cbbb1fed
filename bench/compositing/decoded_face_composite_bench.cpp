// The decoded-face paste-back at 1080p and 4K with decode sides 256 and 512, in sRGB and ACEScct,
// with the warped mask taken from the cache (hit) or warped afresh (miss). The face crop covers
// 45 % of the frame's height, slightly rolled. The baseline is the least an OpenCV paste-back of
// the same region does: a linear perspective warp of the decoded face and of the mask into the
// region and a per-pixel mix (sRGB only, no encoding, carry or alpha rules); "x_opencv" is the
// time relative to it. Each run checks that pasting the frame's own crop reproduces the frame.

#include <benchmark/benchmark.h>

#include <cmath>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "bench/support/bench_goal.h"
#include "bench/support/bench_timing.h"
#include "compositing/decoded_face_composite.h"
#include "detail/uhd/uhd_detail_matrices.h"

namespace quorbelix {
namespace {

cv::Mat SmoothPicture(int width, int height) {
  cv::Mat picture(height, width, CV_32FC3);
  const double f = 1080.0 / height;
  cv::parallel_for_(cv::Range(0, height), [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      for (int x = 0; x < width; ++x) {
        for (int c = 0; c < 3; ++c) {
          picture.ptr<float>(y)[x * 3 + c] = static_cast<float>(0.5 + 0.35 * std::sin(x * f * 0.021 + c) *
                                                                          std::cos(y * f * 0.017 - 0.5 * c));
        }
      }
    }
  });
  return picture;
}

CropTransform FrameCentreCrop(int width, int height) {
  CropTransform crop;
  crop.size = 0.45 * height;
  crop.angle = 0.08;
  crop.center_x = width / 2.0;
  crop.center_y = height / 2.0;
  const double s = crop.size / 512.0, c = std::cos(crop.angle), n = std::sin(crop.angle);
  // Crop pixels to frame pixels: rotate and scale about the crop's centre.
  crop.inverse = {s * c, -s * n, 0, s * n, s * c, 0, 0, 0, 1};
  crop.inverse[2] = crop.center_x - (crop.inverse[0] * 256 + crop.inverse[1] * 256);
  crop.inverse[5] = crop.center_y - (crop.inverse[3] * 256 + crop.inverse[4] * 256);
  InvertSimilarity(crop.inverse, crop.forward);
  return crop;
}

void BM_CompositeDecodedFace(benchmark::State& state) {
  const bool uhd = state.range(0) == 1;
  const int side = static_cast<int>(state.range(1));
  const auto encoding = state.range(2) == 0 ? HostEncoding::kSrgb : HostEncoding::kAcesCctAp1;
  const bool hit = state.range(3) == 1;
  const int width = uhd ? 3840 : 1920, height = uhd ? 2160 : 1080;

  const cv::Mat picture = SmoothPicture(width, height);
  cv::Mat host(height, width, CV_32FC4);
  cv::parallel_for_(cv::Range(0, height), [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      for (int x = 0; x < width; ++x) {
        float* p = host.ptr<float>(y) + x * 4;
        SrgbToHostEncodedPixel(picture.ptr<float>(y) + x * 3, p, encoding);
        p[3] = 1.0f;
      }
    }
  });
  const CropTransform crop = FrameCentreCrop(width, height);
  Matrix3 to_frame = crop.inverse;
  if (side != 512) DecodedCropToOriginalMatrix(crop, side, to_frame);
  cv::Mat decode;
  cv::warpPerspective(picture, decode, cv::Matx33d(to_frame.data()), {side, side},
                      cv::INTER_CUBIC | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);

  cv::Mat output = host.clone();
  native::FaceCompositeRequest request;
  request.decoded.pixels.assign(decode.ptr<float>(0), decode.ptr<float>(0) + decode.total() * 3);
  request.decoded_size = side;
  request.crop_transform = crop;
  request.source = {host.ptr<float>(0), width, height, 4, static_cast<std::int64_t>(host.step1()), false};
  request.output = {output.ptr<float>(0), width, height, 4, static_cast<std::int64_t>(output.step1())};
  request.output_region = {0, 0, width, height};
  request.encoding = encoding;

  // Baseline: warp face and mask into the same region and mix, all in OpenCV.
  const cv::Rect region = ProjectedBounds(crop.inverse, 512, width, height);
  const Matrix3 shift = {1, 0, -double(region.x), 0, 1, -double(region.y), 0, 0, 1};
  const cv::Mat mask512(512, 512, CV_32FC1, const_cast<float*>(LivePortraitPasteBackMask512().data()));
  cv::Mat base_face, base_mask, base_mask3, base_out;
  const cv::Mat picture_region = picture(region);
  const double opencv_seconds = bench::MedianSeconds([&] {
    cv::warpPerspective(decode, base_face, cv::Matx33d(MultiplyMatrix3(shift, to_frame).data()),
                        region.size(), cv::INTER_LINEAR);
    cv::warpPerspective(mask512, base_mask, cv::Matx33d(MultiplyMatrix3(shift, crop.inverse).data()),
                        region.size(), cv::INTER_LINEAR);
    cv::merge(std::vector<cv::Mat>{base_mask, base_mask, base_mask}, base_mask3);
    base_out = picture_region + base_mask3.mul(base_face - picture_region);
  });

  WarpedMaskCache cache(kRendererWarpedMaskCacheBytes);
  native::FaceCompositeDiagnostics diagnostics;
  if (hit && !native::CompositeDecodedFace(request, cache, nullptr, nullptr).ok())
    state.SkipWithError("warm-up failed");
  bench::LoopTimer timer;
  for (auto _ : state) {
    if (!hit) cache.Clear();
    timer.Time([&] {
      const Status status = native::CompositeDecodedFace(request, cache, &diagnostics, nullptr);
      if (!status.ok()) state.SkipWithError(status.message.c_str());
    });
  }
  if (diagnostics.mask_cache_hit != hit) state.SkipWithError("mask cache did not behave as asked");
  // The frame's own crop pasted back reproduces the frame, the crop's rim included.
  double worst = 0.0;
  for (int y = region.y; y < region.y + region.height; y += 7) {
    for (int x = region.x; x < region.x + region.width; x += 7) {
      float a[3], b[3];
      HostEncodedToSrgbPixel(host.ptr<float>(y) + x * 4, a, encoding);
      HostEncodedToSrgbPixel(output.ptr<float>(y) + x * 4, b, encoding);
      for (int c = 0; c < 3; ++c) worst = std::max(worst, double(std::abs(a[c] - b[c])));
    }
  }
  if (!(worst < 0.01)) state.SkipWithError("paste-back does not reproduce the frame");
  state.counters["x_opencv"] = timer.MeanSeconds() / opencv_seconds;
  state.counters["region_Mpix"] = region.area() / 1e6;
  state.counters["max_dev"] = worst;
  state.counters["warp_ms"] = diagnostics.decoded_warp_ms;
  state.counters["mask_ms"] = diagnostics.mask_lookup_ms + diagnostics.mask_warp_ms;
  state.counters["blend_ms"] = diagnostics.blend_ms;
  state.SetLabel(bench::WithGoal(std::string(uhd ? "4K" : "1080p") + " P=" + std::to_string(side) +
                                     (encoding == HostEncoding::kSrgb ? " srgb" : " acescct") +
                                     (hit ? " hit" : " miss"),
                                 bench::NoGoal("x_opencv", "an OpenCV paste-back of the region")));
}

BENCHMARK(BM_CompositeDecodedFace)
    ->ArgsProduct({{0, 1}, {256, 512}, {0, 1}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace quorbelix

BENCHMARK_MAIN();
