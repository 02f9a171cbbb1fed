// A 4K host world converted into an owned RGBA float frame and back, for each world format the
// hosts hand the effect: After Effects ARGB at 8, 16 and 32-bit float, Premiere BGRA at 8 bits and
// 32-bit float (read as a bottom-up pixel buffer). Reported: megapixels per second of the round
// trip ("mpix_per_s") and of each direction ("in_mpix_per_s" into a new owned frame,
// "out_mpix_per_s" back into the world), and "x_copy", how many plain copies of the world's bytes
// one round trip costs (the copy is measured in the same run), beside its goal of three. Each round trip is
// checked byte for byte against its source, so a fast wrong answer fails.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/support/bench_goal.h"
#include "bench/support/bench_timing.h"
#include "host/adobe/frames/owned_frame.h"

namespace quorbelix::adobe {
namespace {

using native::AlphaAssociation;
using native::ChannelLayout;
using native::ComponentType;

constexpr std::int64_t kWidth = 3840;
constexpr std::int64_t kHeight = 2160;

struct World {
  native::FrameLayout layout;
  std::vector<unsigned char> bytes;

  World(ComponentType component, ChannelLayout channels, AlphaAssociation alpha) {
    layout.bounds = layout.valid = {0, 0, kWidth, kHeight};
    layout.component_type = component;
    layout.channel_layout = channels;
    layout.alpha = alpha;
    layout.color_encoding = 2;
    layout.row_bytes = kWidth * layout.bytes_per_pixel();
    bytes.resize(static_cast<std::size_t>(layout.row_bytes * kHeight));
  }
};

// Values that survive the round trip exactly: every 8-bit value, 16-bit units up to 32768,
// and floats.
void Fill(World& world) {
  const ComponentType component = world.layout.component_type;
  for (std::size_t i = 0; i < world.bytes.size(); ++i)
    world.bytes[i] = static_cast<unsigned char>(i * 131 + 7);
  if (component == ComponentType::kUInt16) {
    auto* units = reinterpret_cast<std::uint16_t*>(world.bytes.data());
    for (std::size_t i = 0; i < world.bytes.size() / 2; ++i)
      units[i] = static_cast<std::uint16_t>((i * 977) % 32769);
  } else if (component == ComponentType::kFloat32) {
    auto* floats = reinterpret_cast<float*>(world.bytes.data());
    for (std::size_t i = 0; i < world.bytes.size() / 4; ++i)
      floats[i] = static_cast<float>(i % 1013) / 1013.0f;
  }
}

enum Format { kAe8, kAe16, kAe32, kPremiere8, kPremiere32 };

void BM_WorldRoundTrip(benchmark::State& state) {
  const auto format = static_cast<Format>(state.range(0));
  const bool premiere = format == kPremiere8 || format == kPremiere32;
  const ComponentType component = format == kAe16                              ? ComponentType::kUInt16
                                  : (format == kAe32 || format == kPremiere32) ? ComponentType::kFloat32
                                                                               : ComponentType::kUInt8;
  const ChannelLayout channels = premiere ? ChannelLayout::kBgra : ChannelLayout::kArgb;
  const AlphaAssociation alpha = premiere ? AlphaAssociation::kStraight : AlphaAssociation::kPremultiplied;
  World source(component, channels, alpha);
  Fill(source);
  World restored(component, channels, alpha);
  // Premiere buffers come bottom-up; written back through a view that walks them the same way.
  native::MutableFrameView target{restored.bytes.data(), restored.layout};
  if (premiere) {
    target.base = restored.bytes.data() + (kHeight - 1) * restored.layout.row_bytes;
    target.layout.row_bytes = -restored.layout.row_bytes;
  }

  const native::FrameView view{source.bytes.data(), source.layout};
  auto to_owned = [&] {
    return premiere                             ? ConvertPremierePPixToOwnedRgbaFloat32(view)
           : component == ComponentType::kUInt8 ? ConvertAdobe8ToOwnedRgbaFloat32(view, AlphaTransform::kNone)
           : component == ComponentType::kUInt16
               ? ConvertAdobe16ToOwnedRgbaFloat32(view, AlphaTransform::kNone)
               : ConvertAdobeFloat32ToOwnedRgbaFloat32(view, AlphaTransform::kNone);
  };
  auto to_host = [&](const OwnedRgbaFloat32Frame& frame) {
    return component == ComponentType::kUInt8
               ? ConvertOwnedRgbaFloat32ToAdobe8(frame, target, AlphaTransform::kNone)
           : component == ComponentType::kUInt16
               ? ConvertOwnedRgbaFloat32ToAdobe16(frame, target, AlphaTransform::kNone)
               : ConvertOwnedRgbaFloat32ToAdobeFloat32(frame, target, AlphaTransform::kNone);
  };

  FrameConversion owned = to_owned();
  if (owned.status != FrameConversionStatus::kOk || to_host(*owned.frame) != FrameConversionStatus::kOk ||
      restored.bytes != source.bytes) {
    state.SkipWithError("the round trip did not give back the source world");
    return;
  }
  std::vector<unsigned char> copy(source.bytes.size());
  const double copy_seconds = bench::MedianSeconds([&] {
    std::memcpy(copy.data(), source.bytes.data(), source.bytes.size());
    benchmark::DoNotOptimize(copy.data());
  });
  // Each direction on its own: into a newly allocated owned frame, and back into the world.
  const double in_seconds = bench::MedianSeconds([&] { benchmark::DoNotOptimize(to_owned().status); });
  const double out_seconds = bench::MedianSeconds([&] { benchmark::DoNotOptimize(to_host(*owned.frame)); });
  bench::LoopTimer timer;
  for (auto _ : state) {
    timer.Time([&] {
      FrameConversion frame = to_owned();
      benchmark::DoNotOptimize(frame.frame && to_host(*frame.frame) == FrameConversionStatus::kOk);
    });
  }
  const double megapixels = static_cast<double>(kWidth * kHeight) / 1e6;
  state.counters["mpix_per_s"] = megapixels / timer.MeanSeconds();
  state.counters["in_mpix_per_s"] = megapixels / in_seconds;
  state.counters["out_mpix_per_s"] = megapixels / out_seconds;
  state.counters["x_copy"] = timer.MeanSeconds() / copy_seconds;
  state.SetLabel(bench::Goal("x_copy", "<=", 3));
}

BENCHMARK(BM_WorldRoundTrip)
    ->ArgName("format")
    ->Arg(kAe8)
    ->Arg(kAe16)
    ->Arg(kAe32)
    ->Arg(kPremiere8)
    ->Arg(kPremiere32)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace quorbelix::adobe

BENCHMARK_MAIN();
