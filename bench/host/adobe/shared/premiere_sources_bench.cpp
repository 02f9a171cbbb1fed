// Premiere sources against baselines timed in the same run:
// - a sequence-graph walk that also reads the instance's node state (answered from the node-state
//   cache after the first read), over 1 and over 100 segments, against the identity copy of one
//   1080p float frame ("x_copy");
// - one upstream frame fetch (graph walk, render request, off-thread completion, checks and
//   conversion) at 1080p and 4K against the conversion of the same host image alone
//   ("x_convert").
// Each benchmark checks its result: the stored state and media path, or a delivered frame of the
// right size.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/bench_goal.h"
#include "bench/support/bench_timing.h"
#include "host/adobe/entry_points.h"
#include "host/adobe/host_access/parameter_tables.h"
#include "host/adobe/shared/effect_state.h"
#include "host/adobe/shared/premiere_graph.h"
#include "host/adobe/shared/premiere_input_frames.h"
#include "host_sim/premiere_node_words.h"
#include "host_sim/simulated_host.h"

namespace quorbelix::adobe {
namespace {

// The instance's filter id and the runtime id of the first segment's operator must both hold this
// value. The operators on later segments count up from 1001, so with 100 segments they end at 1099
// and none of them equals 77.
constexpr A_long kFilterId = 77;

// Gives null when the simulated host can't be created; both benchmarks test for that and end with
// an error before touching the graph.
std::unique_ptr<host_sim::SimulatedHost> PremiereHost() {
  host_sim::HostOptions options;
  options.kind = host_sim::HostKind::kPremiere;
  std::unique_ptr<host_sim::SimulatedHost> host;
  if (!host_sim::SimulatedHost::Create(
           host_sim::PluginModule::InProcess(PluginDataEntryFunction2, EffectMain), options, host)
           .ok()) {
    return nullptr;
  }
  return host;
}

// `segments` segments, each a clip over one media file; the instance's operator (with its node
// state words) sits on the first clip, other instances' operators on the rest.
void BuildGraph(host_sim::PremiereGraph& graph, int segments, const ProjectState& stored) {
  // At 2400 ticks a second, the 240000 ticks used below for each clip and segment are 100 seconds.
  graph.ticks_per_second = 2400;
  for (int s = 0; s < segments; ++s) {
    // Nodes go in from the leaves up: the clip refers to its media and its operator by the keys
    // AddNode returned, and the segment refers to the clip by its key, so each must be added
    // before the node that names it.
    host_sim::GraphNode media;
    media.type = host_sim::kMediaNodeType;
    media.hash = "media-" + std::to_string(s);
    media.properties["MediaNode::MediaInstanceString"] = "/media/take1.mov";
    media.properties["MediaNode::InPointMediaTimeAsTicks"] = "0";
    media.properties["MediaNode::OutPointMediaTimeAsTicks"] = "240000";
    const int media_key = graph.AddNode(std::move(media));
    host_sim::GraphNode op;
    op.type = "EffectNode";
    op.hash = "effect-" + std::to_string(s);
    op.properties["EffectNode::RuntimeInstanceID"] = std::to_string(s == 0 ? kFilterId : 1000 + s);
    // Sized before the next step, which writes to index 108. Only segment 0 gets keys there; the
    // other operators keep default parameters.
    op.params.resize(generated::kPresentationCount);
    if (s == 0)
      op.params[108].keys = host_sim::ValueCodedKeys(host_sim::NodeStateWords(SerializeProjectState(stored)));
    const int op_key = graph.AddNode(std::move(op));
    host_sim::GraphNode clip;
    clip.type = host_sim::kClipNodeType;
    clip.hash = "clip-" + std::to_string(s);
    clip.inputs = {media_key};
    clip.operators = {op_key};
    clip.properties = {{"ClipNode::ClipSpeed", "1"},
                       {"ClipNode::ClipBackwards", "0"},
                       {"ClipNode::UntrimmedDuration", "240000"},
                       {"ClipNode::TrackItemStartAsTicks", "0"}};
    const int clip_key = graph.AddNode(std::move(clip));
    // Segments lie end to end without gaps: segment 0 covers ticks 0 to 240000, segment 1 covers
    // 240000 to 480000, and so on.
    graph.segments.push_back(
        {PrTime{s} * 240000, PrTime{s + 1} * 240000, 0, "segment-" + std::to_string(s), clip_key});
  }
}

// Runs `body` with the in data of a command sent to the instance.
void WithInData(host_sim::SimulatedHost& host, host_sim::EffectInstance& instance,
                const std::function<void(PF_InData&)>& body) {
  // The queries need a PF_InData, which the host hands over in the prepare callback. The callers
  // therefore run their whole measuring loop inside this one command and read their timers after
  // Send.
  host_sim::CommandOptions options;
  options.instance = &instance;
  options.prepare = [&body](PF_InData& in, PF_OutData&) { body(in); };
  host.Send(PF_Cmd_FRAME_SETUP, options);
}

void BM_GraphWalkWithNodeState(benchmark::State& state) {
  const int segments = static_cast<int>(state.range(0));
  auto host = PremiereHost();
  if (!host) return state.SkipWithError("no simulated host");
  auto& instance = host->AddInstance();
  instance.filter_instance_id = kFilterId;
  // Recognisable values, compared as a whole with what the walk reads back, so a walk that returns
  // a blank state fails.
  ProjectState stored;
  stored.receipt = "receipt";
  stored.detail_pack_path = std::string(600, 'p');
  stored.revision = 3;
  BuildGraph(host->premiere_graph(), segments, stored);
  // One effect state serves all the walks. Created anew for each walk, it would start without the
  // cached node state and every walk would pay for the first read.
  auto effect = std::make_shared<ProductionEffectState>();

  // 1920 × 1080 × 4 floats are 8,294,400 values, about 33 MB. The copy's size is taken from
  // source, so source has to be declared first.
  std::vector<float> source(1920u * 1080u * 4u, 0.25f), copy(source.size());
  const double copy_seconds = bench::MedianSeconds(
      [&] { std::memcpy(copy.data(), source.data(), source.size() * sizeof(float)); }, 9);
  benchmark::DoNotOptimize(copy.data());

  PremiereGraphQuery query;
  query.media_path = "/media/take1.mov";
  query.state = effect.get();
  query.read_instance_data = true;
  // One timed iteration holds 20 walks; the mean is divided by this count below to give the time
  // of a single walk.
  constexpr int kWalks = 20;
  bench::LoopTimer timer;
  WithInData(*host, instance, [&](PF_InData& in) {
    for (auto _ : state) {
      PremiereGraphSource last;
      timer.Time([&] {
        for (int i = 0; i < kWalks; ++i) last = QueryPremiereGraphSource(&in, query);
      });
      // Checked outside the timer, on the last of the 20 walks. The null test comes first because
      // the state is dereferenced right after it.
      if (!last.project_state || *last.project_state != stored ||
          last.observed_media_path != "/media/take1.mov") {
        state.SkipWithError("the walk did not read the stored state");
      }
    }
  });
  const double walk_seconds = timer.MeanSeconds() / kWalks;
  state.counters["walk_us"] = walk_seconds * 1e6;
  state.counters["copy_us"] = copy_seconds * 1e6;
  state.counters["x_copy"] = walk_seconds / copy_seconds;
  state.SetLabel(bench::WithGoal(
      std::to_string(segments) + " segment(s) walked with node state against one 1080p frame copy",
      bench::NoGoal("x_copy", "the copy of one 1080p float frame")));
  effect->Shutdown();
  for (const std::string& problem : host->Audit()) state.SkipWithError(problem.c_str());
}
// Five iterations of 20 walks make 100 timed walks for each segment count.
BENCHMARK(BM_GraphWalkWithNodeState)
    ->Arg(1)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

void BM_UpstreamFetch(benchmark::State& state) {
  const A_long width = static_cast<A_long>(state.range(0));
  const A_long height = static_cast<A_long>(state.range(1));
  auto host = PremiereHost();
  if (!host) return state.SkipWithError("no simulated host");
  auto& instance = host->AddInstance();
  instance.filter_instance_id = kFilterId;
  auto& graph = host->premiere_graph();
  BuildGraph(graph, 1, ProjectState{});
  // The rectangle takes height before width, in the order top, left, bottom, right. Both sizes, at
  // most 3840, fit the 16-bit fields.
  graph.frame_rect = prRect{0, 0, static_cast<A_short>(height), static_cast<A_short>(width)};
  graph.identify_frames = false;  // every fetch renders

  // This layout describes the image converted alone and is also passed to the fetch, so both sides
  // of the ratio work on the same size and format.
  native::FrameLayout layout;
  layout.bounds = {0, 0, width, height};
  layout.valid = layout.bounds;
  // Rows are packed at four bytes a pixel, 15360 bytes at a width of 3840. The width is widened to
  // 64 bits before the multiplication.
  layout.row_bytes = std::int64_t{width} * 4;
  layout.component_type = native::ComponentType::kUInt8;
  layout.channel_layout = native::ChannelLayout::kBgra;
  layout.alpha = native::AlphaAssociation::kStraight;
  layout.color_encoding = 2;
  layout.pixel_aspect = {1, 1};

  // The conversion alone, over a host image of the same size and format.
  std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4,
                                    100);
  native::FrameView view;
  view.base = pixels.data();
  view.layout = layout;
  // The converted frame is destroyed inside the timed body, so its release counts towards the
  // conversion's time.
  const double convert_seconds = bench::MedianSeconds([&] {
    auto converted = ConvertPremierePPixToOwnedRgbaFloat32(view, layout.valid, 0);
    benchmark::DoNotOptimize(converted.frame);
  });

  bench::LoopTimer timer;
  WithInData(*host, instance, [&](PF_InData& in) {
    // This query runs once, ahead of the loop and outside the timer; each timed fetch is given its
    // result.
    PremiereGraphQuery query;
    query.media_path = "/media/take1.mov";
    query.want_clock = true;
    query.current_segment_only = true;
    const PremiereGraphSource source = QueryPremiereGraphSource(&in, query);
    UpstreamAcquisitionTiming timing;
    for (auto _ : state) {
      // Starts as an error, so a fetch that leaves the answer unset fails the check below.
      PF_Err answer = PF_Err_BAD_CALLBACK_PARAM;
      // Declared outside the timed body and anew in each iteration: a frame can't carry over from
      // the previous fetch, and its release is not timed.
      std::optional<OwnedRgbaFloat32Frame> frame;
      timer.Time(
          [&] { frame = QueryPremiereInputFrame(&in, source, 3, layout, false, true, answer, timing); });
      if (answer != PF_Err_NONE || !frame || frame->width() != width || frame->height() != height) {
        state.SkipWithError("the fetch delivered no frame of the output's size");
      }
    }
  });
  // Completions run off this thread, so they are joined before the host is audited and destroyed.
  graph.JoinCompletions();
  const double fetch_seconds = timer.MeanSeconds();
  state.counters["fetch_ms"] = fetch_seconds * 1e3;
  state.counters["convert_ms"] = convert_seconds * 1e3;
  // A ratio of 1.2 would mean that everything around the conversion adds a fifth to its time.
  state.counters["x_convert"] = fetch_seconds / convert_seconds;
  state.SetLabel(bench::WithGoal(
      std::to_string(width) + "x" + std::to_string(height) + " upstream fetch against its conversion alone",
      bench::NoGoal("x_convert", "the conversion of the host image")));
  for (const std::string& problem : host->Audit()) state.SkipWithError(problem.c_str());
}
// Each pair is width, then height, read back through range(0) and range(1).
BENCHMARK(BM_UpstreamFetch)
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

}  // namespace
}  // namespace quorbelix::adobe

BENCHMARK_MAIN();
