#pragma once
// The simulated Premiere Pro sequence graph: the timeline that holds the effect (its time base,
// frame rectangle and current time), its video segments, each segment's tree of clip and media
// nodes, the clip nodes' effect operators with their keyframed parameters, node properties, the
// node-time transform and relative rate, the clip's file name, and the segment renderer with its
// rendered-frame cache and host images (PPix).
//
// A test builds the graph through the public members before it sends commands; the suites read
// it under one mutex that is never held while a completion runs. Every segment list, node id,
// property value, host string and host image the suites hand out is counted until it is handed
// back: Outstanding() lists what is still out, and the simulated host's Audit() reports it. Every
// suite function answers a failure injected through the broker under its own name.
//
// The segment renderer calls its completion on another thread: after a delay, never (the test
// fires it later with FirePendingCompletions), or twice. Completion threads are joined by
// JoinCompletions() and by the destructor.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host_sim/suite_broker.h"
#include "platform/host_sdk/suites.h"

namespace quorbelix::host_sim {

inline constexpr const char* kClipNodeType = "RenderableNodeClipImpl";
inline constexpr const char* kMediaNodeType = "RenderableNodeMediaImpl";

// One node parameter: a value, or keyframes (ticks -> value) read with linear interpolation and
// held flat before the first and after the last key.
struct GraphParam {
  A_long type = kPrParamType_Float64;
  double value = 0;
  std::map<PrTime, double> keys;
  // When not empty, the next-keyframe query answers these times in turn (then "no keyframe"),
  // whatever it is asked: a host that answers out of order.
  std::vector<PrTime> scripted_next_keys;
  std::size_t scripted_calls = 0;
};

struct GraphNode {
  std::string type;
  std::string hash;  // at most kPrNodeHashBytes - 1 characters
  std::map<std::string, std::string> properties;
  std::vector<int> inputs;     // node keys
  std::vector<int> operators;  // node keys of effect operator nodes (clip nodes)
  std::vector<GraphParam> params;
  // Replaces params.size() as the answer of the parameter count.
  std::optional<int> param_count;
  // Node-time transform: node time = time × rate + offset.
  double transform_rate = 1;
  PrTime transform_offset = 0;
  double relative_rate = 1;
};

struct GraphSegment {
  PrTime start = 0;
  PrTime end = 0;
  PrTime offset = 0;
  std::string hash;
  int root = -1;  // node key
};

// One request of the segment renderer, as the plug-in made it.
struct GraphRenderRequest {
  PrTimelineID timeline_id = 0;
  int clip_node = -1;  // node key
  A_long prefix = 0;
  PrTime sequence_time = 0;
  PrTime node_time = 0;
  PrTime frame_time = 0;
  A_long sequence_width = 0;
  A_long sequence_height = 0;
  PrRenderParams params{};
  bool identify = false;  // an identification rather than a render
};

enum class CompletionMode {
  kOtherThread,  // once, from a new thread, after completion_delay
  kNever,        // held until FirePendingCompletions
  kTwice,        // twice from a new thread; the second call delivers another image
};

class PremiereGraph {
 public:
  PremiereGraph();
  ~PremiereGraph();
  PremiereGraph(const PremiereGraph&) = delete;
  PremiereGraph& operator=(const PremiereGraph&) = delete;

  // Offers the graph's suites and fills the clip, time and timeline functions of utility suite 11.
  void Offer(SuiteBroker& broker, PF_UtilitySuite& utility11);

  // ---- the model (set up by the test before commands run) ----
  bool has_timeline = true;
  PrTimelineID timeline_id = 77;
  PrTime ticks_per_second = 254016000000;
  PrTime sequence_time = 0;
  prRect frame_rect{0, 0, 1080, 1920};  // top, left, bottom, right
  std::string clip_file_name;           // empty: the file-name query fails
  // The timeline's working colour space, through the sequence-info and colour-management
  // suites: its type and, for the types SEI codes describe (3 and 5), its colour primaries and
  // transfer characteristics codes (ITU-T H.273). The colour space identifier the sequence-info
  // suite hands out is the only one the colour-management suite accepts.
  A_long colour_space_type = 5;
  A_long sei_primaries = 1;
  A_long sei_transfer = 1;
  std::vector<GraphSegment> segments;
  // Answers the segment count in place of segments.size().
  std::optional<int> segment_count;

  int AddNode(GraphNode node);
  GraphNode& node(int key);
  std::size_t node_count() const;

  // ---- the segment renderer and its cache ----
  CompletionMode completion_mode = CompletionMode::kOtherThread;
  std::chrono::milliseconds completion_delay{0};
  prSuiteError completion_status = suiteError_NoError;
  bool completion_delivers_image = true;
  bool identify_frames = true;
  // The delivered image's size and format; the request's raster and format when unset.
  std::optional<std::pair<A_long, A_long>> delivered_size;
  std::optional<PrPixelFormat> delivered_format;
  // Called on the render request's thread before the request returns (for scripted aborts).
  std::function<void()> on_render_request;

  std::vector<GraphRenderRequest> Requests() const;
  // Fires the completions held by CompletionMode::kNever, each on a new thread.
  void FirePendingCompletions();
  void JoinCompletions();
  std::size_t CachedFrames() const;
  // Host images currently handed out to the plug-in.
  std::size_t LiveImages() const;
  // Images disposed by the plug-in.
  int DisposedImages() const;

  // Everything handed out and not handed back.
  std::vector<std::string> Outstanding() const;
  // Misuse (releases of ids never handed out, double disposal).
  std::vector<std::string> Violations() const;

  // ---- reached by the C suite functions ----
  struct Image;
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// The graph of the active simulated host.
PremiereGraph* ActivePremiereGraph();

}  // namespace quorbelix::host_sim
