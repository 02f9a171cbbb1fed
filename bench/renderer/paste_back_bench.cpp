// The attempt's paste-back adapter and its output guards on host-layout images (rows running
// backwards through the buffer, as both hosts hand them over).
//
// BM_PasteBackDecodedFace: PasteBackDecodedFace at 1080p and 4K against a bare
// CompositeDecodedFace of the same face over the same pixels, measured alternately in the same
// run; "x_bare" is the adapter's time relative to the bare composite (the caller's copy of the
// decoded face is made outside the timing, as a caller that hands its own vector over does).
// Each run checks that both wrote identical outputs and that a changed rectangle was reported.
//
// BM_OutputGuards4K: the four guards closing on a 4K output, against one CopyFloatPixels of the
// frame ("x_copy"). The argument is a set of bits: 1 the matte armed with a recorded face, 2 the
// detectable-region overlay armed with side insets, 4 the approval lapsed; 0 is the common render
// (nothing armed, approval standing). With the approval lapsed the run checks that the output
// ends as the source, bit for bit; with nothing armed that it is untouched; otherwise that the
// armed guards changed it.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/bench_goal.h"
#include "bench/support/bench_timing.h"
#include "bench/support/host_images.h"
#include "imaging/crop_transform.h"
#include "renderer/attempt/output_guards.h"
#include "renderer/attempt/paste_back.h"
#include "tests/support/synthetic_landmarks.h"

namespace quorbelix::native {
namespace {

using bench::CopyPixels;
using bench::FillPicture;
using bench::HostImage;
using bench::SamePixels;

// A host image over its own pixels, last row first in the buffer (negative row bytes).
struct Face {
  std::vector<Point2d> landmarks;
  CropTransform crop;
};

// A face 30 % of the frame's height wide, centred, in the face frame of the whole image.
Face CentredFace(int width, int height) {
  Face face;
  face.landmarks = testing::SyntheticFaceLandmarks({{width / 2.0, height / 2.0}, 0.3 * height, 0.05});
  ComputeLandmarkCropTransform(face.landmarks, face.crop, 512, 2.3, 0, -0.125);
  return face;
}

void BM_PasteBackDecodedFace(benchmark::State& state) {
  const bool uhd = state.range(0) == 1;
  const int width = uhd ? 3840 : 1920, height = uhd ? 2160 : 1080;
  auto source = HostImage(width, height);
  FillPicture(*source);
  auto adapter_output = HostImage(width, height);
  auto bare_output = HostImage(width, height);
  const Face face = CentredFace(width, height);
  std::vector<float> decoded(512 * 512 * 3);
  for (std::size_t i = 0; i < decoded.size(); ++i)
    decoded[i] = 0.2f + 0.6f * static_cast<float>(i % 7) / 7.0f;

  WarpedMaskCache cache(256u << 20);
  const RenderRect rect{0, 0, width, height};
  FacePasteInputs inputs;
  inputs.decoded = decoded;
  inputs.crop = face.crop;
  inputs.arguments_rect = inputs.render = rect;
  inputs.source_width = width;
  inputs.source_height = height;
  inputs.source = source.get();
  inputs.output = adapter_output.get();
  inputs.mask_cache = &cache;
  inputs.landmarks = face.landmarks;
  PixelBounds changed;
  inputs.changed = &changed;

  FaceCompositeRequest bare;
  bare.decoded.pixels = decoded;
  bare.crop_transform = face.crop;
  bare.source = {source->getPixelAddress(0, height - 1), width, height, 4, -(source->row_bytes / 4), false};
  bare.output = {bare_output->getPixelAddress(0, height - 1), width, height, 4,
                 -(bare_output->row_bytes / 4)};
  bare.output_region = {0, 0, width, height};
  bare.landmarks = face.landmarks;

  bench::LoopTimer adapter_timer, bare_timer;
  long round = 0;
  for (auto _ : state) {
    CopyPixels(*source, *adapter_output);
    CopyPixels(*source, *bare_output);
    FacePasteInputs copy = inputs;
    const auto adapter = [&] {
      if (!PasteBackDecodedFace(std::move(copy)).ok()) state.SkipWithError("paste-back failed");
    };
    const auto composite = [&] {
      if (!CompositeDecodedFace(bare, cache, nullptr, nullptr).ok()) state.SkipWithError("composite failed");
    };
    // Alternate which goes first, so neither always finds the caches the other warmed.
    if (++round % 2 == 0) {
      adapter_timer.Time(adapter);
      bare_timer.Time(composite);
    } else {
      bare_timer.Time(composite);
      adapter_timer.Time(adapter);
    }
  }
  if (changed.empty() || !SamePixels(*adapter_output, *bare_output) || SamePixels(*adapter_output, *source)) {
    state.SkipWithError("the adapter did not paste what the bare composite pastes");
  }
  state.counters["x_bare"] = adapter_timer.MeanSeconds() / bare_timer.MeanSeconds();
  state.counters["bare_ms"] = bare_timer.MeanSeconds() * 1e3;
  state.SetLabel(
      bench::WithGoal(uhd ? "4K" : "1080p", bench::NoGoal("x_bare", "a bare CompositeDecodedFace")));
}

BENCHMARK(BM_PasteBackDecodedFace)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OutputGuards4K(benchmark::State& state) {
  const bool matte_armed = (state.range(0) & 1) != 0;
  const bool overlay_armed = (state.range(0) & 2) != 0;
  const bool lapsed = (state.range(0) & 4) != 0;
  const int width = 3840, height = 2160;
  auto source = HostImage(width, height);
  FillPicture(*source);
  auto output = HostImage(width, height);
  CopyPixels(*source, *output);
  for (std::size_t i = 0; i < output->owned_pixels.size(); i += 4) output->owned_pixels[i] *= 0.5f;
  auto pasted = HostImage(width, height);
  CopyPixels(*output, *pasted);

  const RenderRect rect{0, 0, width, height};
  const PixelBounds bounds{0, 0, width, height};
  const Face face = CentredFace(width, height);
  FaceRegionMaskSettings mask;
  mask.mode = matte_armed ? 1 : 0;
  mask.output = 1;
  ProductionRenderArguments arguments;
  arguments.render_rect = rect;
  const DetectionPixelRegion region{width / 8, 0, width - width / 8, height};

  auto scratch = HostImage(width, height);
  const double copy_seconds =
      bench::MedianSeconds([&] { CopyFloatPixels(PixelViewOf(*source), PixelViewOf(*scratch), bounds); });

  bench::LoopTimer timer;
  for (auto _ : state) {
    CopyPixels(*pasted, *output);
    output->alpha_mode = source->alpha_mode;
    timer.Time([&] {
      SquarePixelCommitGuard commit(nullptr, source.get(), output.get());
      RightsRenderOutputBackstop backstop(*source, *output, bounds, [lapsed] { return !lapsed; });
      DetectionRegionOverlayGuard overlay(overlay_armed, arguments, output.get(), rect, region, 4,
                                          HostEncoding::kSrgb);
      MatteOutputGuard matte(output.get(), rect, rect, 4, source->alpha_mode, mask);
      matte.geometry().Record(face.crop, face.landmarks, {}, nullptr);
    });
  }
  bool expected = !SamePixels(*output, *pasted);
  if (lapsed) {
    expected = SamePixels(*output, *source) && output->alpha_mode == source->alpha_mode;
  } else if (!matte_armed && !overlay_armed) {
    expected = SamePixels(*output, *pasted);
  }
  if (!expected) state.SkipWithError("the guards did not leave the expected output");
  state.counters["x_copy"] = timer.MeanSeconds() / copy_seconds;
  state.counters["copy_ms"] = copy_seconds * 1e3;
  state.SetLabel(bench::WithGoal(std::string(matte_armed ? "matte " : "") +
                                     (overlay_armed ? "overlay " : "") +
                                     (lapsed ? "approval lapsed" : "approved"),
                                 bench::NoGoal("x_copy", "one CopyFloatPixels of the frame")));
}

BENCHMARK(BM_OutputGuards4K)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(7)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace quorbelix::native

BENCHMARK_MAIN();
