#pragma once
// What Premiere Pro's sequence graph says about one effect instance: the media file under it, the
// clip's clock (how media time maps onto the effect's source frames), the effect's saved node
// state, its Manual Keyframes times, its animated controls at another time and the sequence frame
// size. Premiere tells an effect none of this directly; QueryPremiereGraphSource finds it by
// walking the video segments of the timeline that contains the effect, each segment's tree of
// clip and media nodes, and the effect operators on the clip nodes.
//
// The walk is read-only and never fails as a whole: a missing suite, a failing query or an
// unreadable property leaves the record's fields at their defaults. Every suite, segment list,
// node and property value it acquires is handed back before it returns, on every path. Limits:
// 2048 segments (more: nothing is walked), 8192 recorded nodes, depth 128, 8192 inputs and
// operators per node, 100,000 manual keyframes; reaching one makes the walk incomplete (no
// observation) or the key read invalid.
//
// It runs on whichever host thread calls it; the only shared state is the process-wide table of
// clock-report keys (under its own lock) and the once-only line counters (atomic). The operator
// callback runs synchronously inside the walk while the segment suite is held.
//
// The pure helpers (ResolveGraphSourceObservation, MakePremiereSourceClock, ManualKeyFrames,
// SegmentParameterIndex) have no side effects and are safe on any thread.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "host/adobe/shared/project_state.h"
#include "platform/host_sdk/suites.h"

namespace quorbelix::adobe {

class ProductionEffectState;

// A node's hash as GetNodeInfo writes it (zero-terminated text).
using PremiereNodeHash = std::array<char, kPrNodeHashBytes>;

inline constexpr std::size_t kMaxGraphSegments = 2048;
inline constexpr std::size_t kMaxGraphNodes = 8192;
inline constexpr std::size_t kMaxGraphDepth = 128;
inline constexpr std::size_t kMaxGraphNodeFanOut = 8192;
inline constexpr std::size_t kMaxManualKeys = 100000;

// One node reached by the walk, in visiting order (its position is its index).
struct SourceGraphNode {
  std::vector<std::uint64_t> children;     // indices of the inputs visited successfully, in input order
  std::vector<std::int32_t> instance_ids;  // runtime instance ids of the effect operators (clip nodes)
  bool is_media = false;
  std::string media_instance;  // "MediaNode::MediaInstanceString"
  std::optional<std::int64_t> in_point_ticks;
  std::optional<std::int64_t> out_point_ticks;
};

// The media under an instance: one absolute, lexically normalised path and, when every media
// node agrees, its in and out points.
struct GraphSourceObservation {
  std::filesystem::path media_path;
  std::optional<std::int64_t> in_point_ticks;
  std::optional<std::int64_t> out_point_ticks;
};

// How a clip maps media time onto the effect's source frames: source frame f lies at media time
// origin_ticks + f × frame_seconds × ticks per second.
struct PremiereSourceClock {
  double origin_ticks = 0;
  double sequence_offset_seconds = 0;
  double frame_seconds = 0;
  double last_frame = 0;

  friend bool operator==(const PremiereSourceClock&, const PremiereSourceClock&) = default;
};

// The result of one walk; a plain value owned by the caller. Fields keep their defaults when the
// walk could not fill them.
struct PremiereGraphSource {
  bool graph_available = false;  // the timeline's video segments could be acquired
  std::filesystem::path observed_media_path;
  std::uint64_t matching_operator_count = 0;
  std::uint64_t segment_count = 0;
  std::optional<std::int64_t> sequence_ticks;  // the current sequence time that chose a segment
  bool segment_found = false;
  bool node_state_queried = false;
  bool node_state_read = true;
  std::optional<ProjectState> project_state;  // the effect node's saved state
  bool manual_keys_queried = false;
  bool manual_keys_valid = false;
  std::vector<std::int64_t> manual_key_frames;
  bool retimed = false;  // speed other than 1, backwards, time remapping or frame hold
  std::optional<PremiereSourceClock> clock;
  std::optional<double> sequence_seconds;
  std::int64_t ticks_per_second = 0;
  double clip_speed = 1.0;
  bool clip_backwards = false;
  std::optional<double> transform_zero_seconds;
  std::optional<double> track_item_start_seconds;
  std::optional<std::pair<std::int32_t, std::int32_t>> sequence_frame_size;  // width, height
  bool parameters_sampled = false;
  // False when matches of the instance disagree, a node hash is unreadable, a control could not
  // be sampled, or no observation resulted.
  bool consistent = true;
  std::map<std::string, double> parameter_values;  // canonical name -> value at sampleTicks
  std::optional<PremiereNodeHash> effect_node_hash;
  std::optional<PremiereNodeHash> clip_node_hash;
};

// Called once per walk at the first effect operator that carries the instance, with the clip
// node id, the operator's index on the clip, the timeline id and the clip node's hash.
using EffectOperatorCallback = std::function<void(csSDK_int32 clip_node, csSDK_int32 operator_index,
                                                  PrTimelineID timeline, const PremiereNodeHash& clip_hash)>;

struct PremiereGraphQuery {
  // The media the caller knows; the graph's media must have the same file name.
  std::filesystem::path media_path;
  // The instance, for the node state and the clock report; may be null.
  ProductionEffectState* state = nullptr;
  // Also read the node state and the Manual Keyframes times, and write the clock report.
  bool read_instance_data = false;
  bool want_clock = false;  // implied by read_instance_data
  // Media time at which to sample the animated controls.
  std::optional<std::int64_t> sample_ticks;
  const EffectOperatorCallback* effect_operator_callback = nullptr;
  // Walk only the segment under the current sequence time.
  bool current_segment_only = false;
};

PremiereGraphSource QueryPremiereGraphSource(const PF_InData* in_data, const PremiereGraphQuery& query);

// The id of the timeline that contains the effect, through "PF Utility Suite" 11; nothing when the
// suite, its function or the call fails.
std::optional<PrTimelineID> ContainingTimeline(const PF_InData* in_data);

// The media under the instance's clip nodes; nothing for an incomplete walk, an ambiguous graph
// (a matching node without inputs, a cycle, a relative media path, two different media files) or
// media whose file name differs from `media_path`'s.
std::optional<GraphSourceObservation> ResolveGraphSourceObservation(std::span<const SourceGraphNode> nodes,
                                                                    std::int32_t instance_id,
                                                                    const std::filesystem::path& media_path,
                                                                    bool complete);

// The clock of a clip from its media in and out points, untrimmed duration, time base, speed and
// direction; nothing when an argument is out of range or the clip is shorter than one frame.
std::optional<PremiereSourceClock> MakePremiereSourceClock(std::int64_t in_point_ticks,
                                                           std::int64_t out_point_ticks,
                                                           std::int64_t untrimmed_ticks,
                                                           std::int64_t ticks_per_second, double speed,
                                                           bool backwards, double frame_seconds);

// Keyframe times in ticks as source frames (rounded half away from zero, ascending, unique);
// nothing for an unusable origin or frame duration, more than 100,000 keys, or a frame beyond
// 9e15 in magnitude.
std::optional<std::vector<std::int64_t>> ManualKeyFrames(std::span<const std::int64_t> key_ticks,
                                                         double origin_ticks, double frame_ticks);

// The parameter index on a Premiere effect node of presentation row `host_row` (1..109), for the
// three layouts a node exposes: every row (109 or more parameters), no group starts (97), or no
// group rows at all (85). Nothing for another count or a row that is not a parameter.
std::optional<std::uint32_t> SegmentParameterIndex(std::int64_t parameter_count, int host_row);

// The source frame of a value within 1e-6 of an integer is that integer.
double SnapFrame(double frame);

// A double as the Premiere source lines write it: fixed notation with six decimals.
std::string FixedSix(double value);

}  // namespace quorbelix::adobe
