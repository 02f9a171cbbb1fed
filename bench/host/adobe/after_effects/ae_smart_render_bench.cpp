// After Effects smart render's own cost per frame: the whole command through the simulated host with
// a certified instance whose renderer returns at once, against the bare world conversions the command
// cannot avoid (the input world into an owned frame and an owned frame back into the output world),
// timed alternately in the same run. Reported per size and bit depth: "render_ms", "bare_ms" and
// "x_bare", the render's cost in bare conversions. The render is checked to answer 0 and to have
// written the renderer's (empty) output over the whole world, so a render that skipped its work fails.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/support/bench_goal.h"
#include "bench/support/bench_timing.h"
#include "host/adobe/after_effects/ae_smart_pre_render.h"
#include "host/adobe/after_effects/ae_smart_render.h"
#include "host/adobe/entry_points.h"
#include "host/adobe/shared/effect_state.h"
#include "host/adobe/shared/instance_registry.h"
#include "host/adobe/shared/module_state.h"
#include "host/adobe/shared/sequence_identity.h"
#include "host_sim/simulated_host.h"
#include "rights/certification.h"
#include "rights/source_keys.h"
#include "tests/renderer/support/scripted_attempt.h"

namespace quorbelix::adobe {
namespace {

using host_sim::HostWorld;
using host_sim::WorldFormat;

HostWorld* g_input = nullptr;
HostWorld* g_output = nullptr;

PF_Err CheckoutLayerPixels(PF_ProgPtr, A_long, PF_EffectWorld** pixels) {
  *pixels = g_input->world();
  return PF_Err_NONE;
}
PF_Err CheckoutOutput(PF_ProgPtr, PF_EffectWorld** output) {
  *output = g_output->world();
  return PF_Err_NONE;
}

// The certified rights context of a small media file, or false.
bool Certify(ProductionEffectState& instance) {
  const std::filesystem::path media = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "take.mov";
  {
    std::ofstream file(media, std::ios::binary);
    for (int i = 0; i < 4000; ++i) file.put(static_cast<char>(i * 31 + 7));
  }
  std::string locator;
  std::string identity;
  std::string receipt;
  if (rights::ResolveRegularFileLocator(media.string(), locator) != rights::SourceLedgerStatus::kOk ||
      rights::ComputeRegularFileIdentity(media.string(), locator, {}, identity) !=
          rights::SourceLedgerStatus::kOk ||
      rights::BuildCertificationReceipt(rights::ApprovalRequest{1, 1700000000, {identity, {}}}, receipt) !=
          rights::ReceiptStatus::kOk) {
    return false;
  }
  instance.renderer().SetRightsContext(receipt, identity, locator);
  return instance.renderer().RightsApproved();
}

WorldFormat FormatOf(int bits) {
  return bits == 32 ? WorldFormat::kAeArgb32f : bits == 16 ? WorldFormat::kAeArgb16 : WorldFormat::kAeArgb8;
}

void BM_SmartRenderOwnCost(benchmark::State& state) {
  const A_long width = static_cast<A_long>(state.range(0));
  const A_long height = width * 9 / 16;
  const int bits = static_cast<int>(state.range(1));

  quorbelix::testing::ScriptedAttempt attempt;  // returns at once, the source approved
  attempt.PublishApproval(true);
  const native::ScopedProductionRendererFactory factory{attempt.Factory()};
  host_sim::HostOptions options;
  options.kind = host_sim::HostKind::kAfterEffects;
  std::unique_ptr<host_sim::SimulatedHost> host;
  if (!host_sim::SimulatedHost::Create(
           host_sim::PluginModule::InProcess(PluginDataEntryFunction2, EffectMain), options, host)
           .ok()) {
    state.SkipWithError("no simulated host");
    return;
  }
  host->SendOnUiThread(PF_Cmd_GLOBAL_SETUP);
  host_sim::EffectInstance& effect = host->AddInstance();
  host->SendOnUiThread(PF_Cmd_PARAMS_SETUP, {.instance = &effect});
  host->SendOnUiThread(PF_Cmd_SEQUENCE_SETUP, {.instance = &effect});
  std::int64_t engine_id = 0;
  {
    std::lock_guard lock(Module().liveness_mutex);
    const auto found = Liveness().live().find(reinterpret_cast<std::uint64_t>(effect.effect_ref()));
    if (found != Liveness().live().end() && found->second) engine_id = *found->second;
  }
  const std::shared_ptr<ProductionEffectState> instance =
      engine_id == 0 ? nullptr : EngineInstance(engine_id);
  if (instance == nullptr || !Certify(*instance)) {
    state.SkipWithError("the instance could not be certified");
    return;
  }

  HostWorld& input = host->AddWorld({width, height, FormatOf(bits)});
  input.FillPattern(11);
  HostWorld& output = host->AddWorld({width, height, FormatOf(bits)});
  g_input = &input;
  g_output = &output;

  AePreRenderData record;
  record.engine_id = engine_id;
  record.frame = 10;
  record.clock = {ae::AeClockKind::kLayer, 0.0, 1, 24, 0.0, 239.0};
  record.checkouts.checkouts = {{10, 10, 0}};
  record.declared_frames = {10};
  record.input_identity = "ae-clip-v1:bench";
  record.source_kind = ae::AeSourceKind::kFootage;
  PF_SmartRenderInput render_input{};
  render_input.bitdepth = static_cast<A_short>(bits);
  render_input.pre_render_data = &record;
  PF_SmartRenderCallbacks callbacks{CheckoutLayerPixels, nullptr, CheckoutOutput};
  PF_SmartRenderExtra extra{&render_input, &callbacks};
  const auto render = [&] {
    return host->Send(PF_Cmd_SMART_RENDER, {.instance = &effect, .extra = &extra}).answer;
  };

  // The bare conversions in and out of the same worlds.
  const AdobePixelContract contract =
      PixelContractForHost(HostFamily::kAfterEffects, native::ChannelLayout::kArgb,
                           bits == 32   ? native::ComponentType::kFloat32
                           : bits == 16 ? native::ComponentType::kUInt16
                                        : native::ComponentType::kUInt8);
  const native::FrameExtent whole{0, 0, width, height};
  const native::MutableFrameView target{output.world()->data,
                                        AdobeWorldLayout(*output.world(), contract, whole, whole)};
  const auto bare = [&] {
    FrameConversion in = DecodeAfterEffectsWorld(contract, *input.world());
    return in.frame && EncodeAfterEffectsWorld(*in.frame, target, contract) == FrameConversionStatus::kOk;
  };

  // The renderer leaves the zero-filled owned output, so a finished render leaves every byte 0.
  output.FillPattern(29);
  const std::vector<unsigned char> zeros(output.PictureBytes().size(), 0);
  if (render() != PF_Err_NONE || output.PictureBytes() != zeros || !bare()) {
    state.SkipWithError("the smart render did not write its output");
    return;
  }

  bench::LoopTimer render_timer;
  bench::LoopTimer bare_timer;
  long round = 0;
  PF_Err answer = PF_Err_NONE;
  for (auto _ : state) {
    bench::TimeAlternately(
        round++, render_timer, [&] { answer = std::max(answer, render()); }, bare_timer,
        [&] { benchmark::DoNotOptimize(bare()); });
  }
  if (answer != PF_Err_NONE) {
    state.SkipWithError("a smart render failed");
    return;
  }
  state.counters["render_ms"] = render_timer.MeanSeconds() * 1e3;
  state.counters["bare_ms"] = bare_timer.MeanSeconds() * 1e3;
  state.counters["x_bare"] = render_timer.MeanSeconds() / bare_timer.MeanSeconds();
  state.SetLabel(bench::NoGoal("x_bare", "the bare world conversions"));
  host->SendOnUiThread(PF_Cmd_SEQUENCE_SETDOWN, {.instance = &effect});
  host->SendOnUiThread(PF_Cmd_GLOBAL_SETDOWN);
}

BENCHMARK(BM_SmartRenderOwnCost)
    ->ArgNames({"width", "bpc"})
    ->ArgsProduct({{1920, 3840}, {8, 16, 32}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace quorbelix::adobe

BENCHMARK_MAIN();
