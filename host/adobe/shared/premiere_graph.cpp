/*
 * Finds the clips in the host's video segment graph that carry one effect instance and reads their
 * source path, speed, source clock, node hashes, control values and manual keyframes.
 * QueryPremiereGraphSource gathers the instance id, times and timeline, then gives one GraphWalk
 * the record to fill. The walk goes depth-first, copies nodes into a flat list and collects clip
 * facts on the way. Only afterwards can ResolveGraphSourceObservation name the source, from which
 * the clock, the log lines and the key frames are finished, in that order. Failures show as empty
 * fields or a cleared consistent flag, not as an error.
 */
#include "host/adobe/shared/premiere_graph.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <set>

#include "core/diagnostic_log.h"
#include "host/adobe/host_access/parameter_tables.h"
#include "host/adobe/host_access/suite_scope.h"
#include "host/adobe/shared/instance_registry.h"
#include "host/adobe/shared/premiere_input_frames.h"
#include "host/adobe/shared/premiere_node_state.h"
#include "platform/never_destroyed.h"

namespace quorbelix::adobe {
namespace {

// Node types are matched by exact text. A node of another type gets no special reading, but its
// inputs are still followed, so media below it is found.
constexpr const char* kMediaNodeType = "RenderableNodeMediaImpl";
constexpr const char* kClipNodeType = "RenderableNodeClipImpl";
// Rows count from 1, as SegmentParameterIndex expects; they are not parameter indexes and must go
// through that function first.
constexpr int kManualKeyframesRow = 63;
constexpr int kPresetRow = 6;

// Property values are host memory: copied, then handed back at once.
class PropertyReader {
 public:
  PropertyReader(const PrSDKVideoSegmentSuite9* segments, const PrSDKMemoryManagerSuite4* memory)
      : segments_(segments), memory_(memory) {}

  // Returns a copy of the property, or empty text when the call is absent, fails or yields no
  // value. Callers therefore cannot tell a failed read from a property that is empty.
  std::string Text(csSDK_int32 node, const char* key) const {
    if (segments_->GetNodeProperty == nullptr) return {};
    PrMemoryPtr value = nullptr;
    const prSuiteError error = segments_->GetNodeProperty(node, key, &value);
    if (value == nullptr) return {};
    // Armed before the error is looked at, so a value that arrives together with an error is
    // handed back too. The returned string is built before this destructor runs, so the copy never
    // reads released memory.
    struct HandBack {
      const PrSDKMemoryManagerSuite4* memory;
      PrMemoryPtr value;
      ~HandBack() {
        if (memory->PrDisposePtr != nullptr) memory->PrDisposePtr(value);
      }
    } hand_back{memory_, value};
    if (error != suiteError_NoError) return {};
    const char* text = reinterpret_cast<const char*>(value);
    // A known size bounds the search for the terminator, so text that fills its block without one
    // is still read within it. With no size to go by, the text has to be null-terminated.
    const std::size_t size = memory_->PrGetPtrSize != nullptr ? memory_->PrGetPtrSize(value) : 0;
    return size == 0 ? std::string(text) : std::string(text, strnlen(text, size));
  }

  std::optional<std::int64_t> Integer(csSDK_int32 node, const char* key) const {
    return ParseInteger(Text(node, key));
  }

  // Takes the whole text or nothing: "-12" gives -12, while "12a", "+12", " 12" and a number
  // beyond 64 bits all give no value.
  static std::optional<std::int64_t> ParseInteger(const std::string& text) {
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
  }

 private:
  const PrSDKVideoSegmentSuite9* segments_;
  const PrSDKMemoryManagerSuite4* memory_;
};

// A decimal speed text in the classic locale: not empty, no leading '+' or white space, the whole
// text consumed, 0 < speed <= 1e9.
std::optional<double> ParseSpeed(const std::string& text) {
  if (text.empty() || text[0] == '+') return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // from_chars also reads "inf" and "nan". Written as a negated range test, this refuses both,
  // since every comparison with NaN is false.
  if (!(value > 0 && value <= 1e9)) return std::nullopt;
  return value;
}

// Halves go away from zero: 2.5 gives 3 and -2.5 gives -3. The value must fit 64 bits;
// ManualKeyFrames checks the magnitude before calling.
std::int64_t RoundHalfAway(double value) { return static_cast<std::int64_t>(std::llround(value)); }

// Process-wide clock-report keys: at most 8 keys, each reported at most 3 times.
class ClockReportTable {
 public:
  bool Admit(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto found = counts_.find(key);
    if (found == counts_.end()) {
      // Entries are never removed, so once eight keys are known a ninth is refused for the rest of
      // the process, while the known ones keep their remaining reports.
      if (counts_.size() >= 8) return false;
      found = counts_.emplace(key, 0).first;
    }
    if (found->second >= 3) return false;
    ++found->second;
    return true;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, int> counts_;
};

ClockReportTable& ReportTable() {
  static ClockReportTable* table = NeverDestroyed(new ClockReportTable());  // lives as long as the process
  return *table;
}

// One flag for each outcome of the walk, source resolved or not, so the log gets at most one
// summary line of each kind per process.
std::atomic<bool> g_summary_with_observation{false};
std::atomic<bool> g_summary_without_observation{false};
std::atomic<int> g_manual_key_lines{0};

// The clip facts a source clock is built from. Equality is exact, because two clips carrying the
// same instance must agree fully before one clock can stand for both.
struct ClipTiming {
  double speed = 1;
  bool backwards = false;
  std::int64_t untrimmed = 0;
  friend bool operator==(const ClipTiming&, const ClipTiming&) = default;
};

// The sequence time in ticks, or nothing when the suite or its call fails. Callers treat a missing
// time as unknown and never as zero.
std::optional<std::int64_t> SequenceTime(const PF_InData* in_data) {
  SuiteScope<PF_UtilitySuite> utility(in_data, kPFUtilitySuite, kPFUtilitySuiteVersion11);
  if (!utility || utility->GetSequenceTime == nullptr) return std::nullopt;
  PrTime ticks = 0;
  if (utility->GetSequenceTime(in_data->effect_ref, &ticks) != PF_Err_NONE) return std::nullopt;
  utility.SetSucceeded(true);
  return ticks;
}

// One walk for one query. It keeps references to the query and the output record and plain
// pointers to the suites, so all of them must outlive it. Its members gather findings over every
// visited segment and Run finishes them once at the end, so an object serves a single Run.
class GraphWalk {
 public:
  GraphWalk(const PF_InData* in_data, const PremiereGraphQuery& query, std::int32_t instance_id,
            PrTimelineID timeline, const PrSDKVideoSegmentSuite9* segments,
            const PrSDKMemoryManagerSuite4* memory, PremiereGraphSource& out)
      : in_data_(in_data),
        query_(query),
        instance_id_(instance_id),
        timeline_(timeline),
        segments_(segments),
        properties_(segments, memory),
        out_(out) {}

  void Run();

 private:
  std::optional<std::uint64_t> Visit(csSDK_int32 node, std::size_t depth);
  void HandleOperator(csSDK_int32 clip_node, std::size_t clip_index, csSDK_int32 operator_index,
                      csSDK_int32 op, const PremiereNodeHash& clip_hash);
  void SampleControls(csSDK_int32 op);
  void DeriveClipTiming(csSDK_int32 clip_node);
  void ReportClock(csSDK_int32 clip_node);
  void ReadManualKeys(csSDK_int32 op);
  void ConvertManualKeys(const std::optional<GraphSourceObservation>& observation);
  // The instance can be met more than once, in several segments or under several parents. The
  // first hash is kept, and a later different one clears the consistent flag instead of replacing
  // it.
  void RecordHash(std::optional<PremiereNodeHash>& slot, const PremiereNodeHash& hash) {
    if (!slot) {
      slot = hash;
    } else if (*slot != hash) {
      out_.consistent = false;
    }
  }
  std::string Transformed(csSDK_int32 node, std::optional<std::int64_t> time) const;
  // Reading instance data implies wanting the clock, because the manual keys of a retimed clip are
  // measured from the clock's origin.
  bool wants_clock() const { return query_.want_clock || query_.read_instance_data; }

  const PF_InData* in_data_;
  const PremiereGraphQuery& query_;
  std::int32_t instance_id_;
  PrTimelineID timeline_;
  const PrSDKVideoSegmentSuite9* segments_;
  PropertyReader properties_;
  PremiereGraphSource& out_;

  // Nodes in the order they were entered; children refer to each other by index here. A host node
  // reached through two parents gets two entries.
  std::vector<SourceGraphNode> nodes_;
  // Host ids from the segment's root down to the current node, used to detect cycles. It is not a
  // list of everything visited, so a node shared by two branches is allowed.
  std::vector<csSDK_int32> path_;
  // Goes false at the first part of the graph that could not be read and never returns to true.
  // ResolveGraphSourceObservation then gives no source at all, since an unread branch might hold a
  // second one.
  bool complete_ = true;
  bool callback_fired_ = false;
  // Timing of the first matching clip whose retiming can be described by one speed and direction;
  // later matches are compared with it.
  std::optional<ClipTiming> timing_;
  // Cleared for good by one unsupported clip or by two that disagree. The speed and direction in
  // timing_ are still reported then, but no clock is made.
  bool clock_supported_ = true;
  // Half-finished log lines: the media range and source frame are known only after the walk, so
  // Run appends them before writing.
  std::vector<std::string> report_lines_;
  std::vector<std::int64_t> keys_;
};

void GraphWalk::Run() {
  csSDK_int32 list = 0;
  if (segments_->AcquireVideoSegmentsID == nullptr ||
      segments_->AcquireVideoSegmentsID(timeline_, &list) != 0) {
    return;
  }
  out_.graph_available = true;
  // Created only after the list was acquired, so every later return, and an exception from the
  // walk, gives the list back exactly once.
  struct ReleaseList {
    const PrSDKVideoSegmentSuite9* suite;
    csSDK_int32 list;
    ~ReleaseList() {
      if (suite->ReleaseVideoSegmentsID != nullptr) suite->ReleaseVideoSegmentsID(list);
    }
  } release{segments_, list};

  csSDK_int32 count = 0;
  if (segments_->GetSegmentCount == nullptr || segments_->GetSegmentCount(list, &count) != 0) {
    out_.consistent = false;
    return;
  }
  out_.segment_count = count < 0 ? 0 : static_cast<std::uint64_t>(count);
  // Too many segments refuse the whole walk rather than reading a part of it, because a partial
  // walk could miss a conflicting source.
  if (out_.segment_count > kMaxGraphSegments) {
    out_.consistent = false;
    return;
  }

  std::optional<csSDK_int32> found_segment;
  if (out_.sequence_ticks && segments_->GetSegmentInfo != nullptr) {
    for (csSDK_int32 index = 0; index < count; ++index) {
      PrTime start = 0, end = 0, offset = 0;
      char hash[kPrNodeHashBytes] = {};
      if (segments_->GetSegmentInfo(list, index, &start, &end, &offset, hash) != 0) continue;
      // Segments are half-open: with segments 0 to 100 and 100 to 200, time 100 belongs to the
      // second alone. An entry that cannot be read is skipped here, since it may not be the one
      // wanted.
      if (start <= *out_.sequence_ticks && *out_.sequence_ticks < end) {
        found_segment = index;
        break;
      }
    }
  }
  out_.segment_found = found_segment.has_value();

  // With a found segment this loop runs once: index 3 gives the range 3 to 4. With none, either
  // because no sequence time was set or because no segment contains it, every segment is walked.
  for (csSDK_int32 index = found_segment.value_or(0); index < (found_segment ? *found_segment + 1 : count);
       ++index) {
    PrTime start = 0, end = 0, offset = 0;
    char hash[kPrNodeHashBytes] = {};
    csSDK_int32 root = 0;
    if (segments_->GetSegmentInfo == nullptr ||
        segments_->GetSegmentInfo(list, index, &start, &end, &offset, hash) != 0 ||
        segments_->AcquireNodeID == nullptr || segments_->AcquireNodeID(list, hash, &root) != 0) {
      complete_ = false;
      break;
    }
    // The root is released on both ways out. The exception goes on to QueryPremiereGraphSource,
    // which ends the walk but keeps what the record already holds.
    try {
      Visit(root, 0);
    } catch (...) {
      if (segments_->ReleaseVideoNodeID != nullptr) segments_->ReleaseVideoNodeID(root);
      throw;
    }
    if (segments_->ReleaseVideoNodeID != nullptr) segments_->ReleaseVideoNodeID(root);
    if (!complete_) break;
  }

  // Has to come after all segments are visited, because it needs the full node list and the final
  // value of complete_. Everything below depends on its answer.
  const auto observation = ResolveGraphSourceObservation(nodes_, instance_id_, query_.media_path, complete_);
  for (const SourceGraphNode& node : nodes_) {
    out_.matching_operator_count += static_cast<std::uint64_t>(
        std::count(node.instance_ids.begin(), node.instance_ids.end(), instance_id_));
  }
  if (observation) {
    out_.observed_media_path = observation->media_path;
  } else {
    out_.consistent = false;
  }

  if (timing_) {
    out_.clip_speed = timing_->speed;
    out_.clip_backwards = timing_->backwards;
    // The clock needs both media points to be unambiguous and a usable frame length. With
    // time_step 1 and time_scale 25 a frame lasts 0.04 seconds.
    if (clock_supported_ && observation && observation->in_point_ticks && observation->out_point_ticks &&
        in_data_->time_scale != 0 && in_data_->time_step >= 1) {
      out_.clock = MakePremiereSourceClock(*observation->in_point_ticks, *observation->out_point_ticks,
                                           timing_->untrimmed, out_.ticks_per_second, timing_->speed,
                                           timing_->backwards,
                                           static_cast<double>(in_data_->time_step) / in_data_->time_scale);
    }
  }

  for (std::string& line : report_lines_) {
    auto optional_text = [](const std::optional<std::int64_t>& value) {
      return value ? std::to_string(*value) : std::string("unavailable");
    };
    line += " media_origin_ticks=" + optional_text(observation ? observation->in_point_ticks : std::nullopt);
    line += " media_out_ticks=" + optional_text(observation ? observation->out_point_ticks : std::nullopt);
    if (out_.clock && out_.sequence_seconds) {
      // Sequence time minus the clock's offset, counted in frames. Snapping removes rounding
      // noise, so 11.9999999 is logged as frame 12.
      const double frame = SnapFrame((*out_.sequence_seconds - out_.clock->sequence_offset_seconds) /
                                     out_.clock->frame_seconds);
      line += " source_frame=" + FixedSix(frame) + " source_last=" + FixedSix(out_.clock->last_frame);
    } else {
      line += " source_frame=unavailable source_last=unavailable";
    }
    WriteDiagnosticLogLine(line);
  }

  // Runs after the clock is made, since ConvertManualKeys reads both out_.clock and out_.retimed.
  // Keys that could not be read in full are never converted.
  if (query_.read_instance_data && out_.manual_keys_queried && out_.manual_keys_valid)
    ConvertManualKeys(observation);

  std::atomic<bool>& summary = observation ? g_summary_with_observation : g_summary_without_observation;
  if (!summary.exchange(true)) {
    std::size_t media = 0, absolute = 0;
    for (const SourceGraphNode& node : nodes_) {
      if (!node.is_media) continue;
      ++media;
      if (std::filesystem::path(node.media_instance).has_root_directory()) ++absolute;
    }
    WriteDiagnosticLogLine("adobe source graph nodes=" + std::to_string(nodes_.size()) +
                           " media=" + std::to_string(media) + " absolute=" + std::to_string(absolute) +
                           " matching=" + std::to_string(out_.matching_operator_count) +
                           " complete=" + (complete_ ? "true" : "false"));
  }
}

// Appends the node and then its inputs, and returns the node's index in nodes_. It returns nothing
// when the node was not recorded at all: too deep, too many nodes, a cycle or unreadable node
// info. A node whose operators or inputs fail keeps its entry and index, but complete_ is cleared.
std::optional<std::uint64_t> GraphWalk::Visit(csSDK_int32 node, std::size_t depth) {
  if (depth > kMaxGraphDepth || nodes_.size() >= kMaxGraphNodes ||
      std::find(path_.begin(), path_.end(), node) != path_.end()) {
    complete_ = false;
    return std::nullopt;
  }
  path_.push_back(node);
  struct LeavePath {
    std::vector<csSDK_int32>& path;
    ~LeavePath() { path.pop_back(); }
  } leave{path_};

  char type[kPrNodeTypeBytes] = {};
  PremiereNodeHash hash{};
  csSDK_int32 flags = 0;
  if (segments_->GetNodeInfo == nullptr || segments_->GetNodeInfo(node, type, hash.data(), &flags) != 0) {
    complete_ = false;
    return std::nullopt;
  }
  // The host fills fixed-size buffers. Ending both by force keeps strcmp inside the type buffer
  // and gives hashes a settled last byte for comparison.
  type[kPrNodeTypeBytes - 1] = '\0';
  hash.back() = '\0';
  // Kept as an index and not a reference, because the recursion below appends to nodes_ and can
  // move its storage.
  const std::uint64_t index = nodes_.size();
  nodes_.emplace_back();

  if (std::strcmp(type, kMediaNodeType) == 0) {
    SourceGraphNode& media = nodes_[index];
    media.is_media = true;
    media.media_instance = properties_.Text(node, "MediaNode::MediaInstanceString");
    media.in_point_ticks = properties_.Integer(node, "MediaNode::InPointMediaTimeAsTicks");
    media.out_point_ticks = properties_.Integer(node, "MediaNode::OutPointMediaTimeAsTicks");
  } else if (std::strcmp(type, kClipNodeType) == 0) {
    csSDK_int32 operators = 0;
    if (segments_->GetNodeOperatorCount == nullptr ||
        segments_->GetNodeOperatorCount(node, &operators) != 0 || operators < 0 ||
        static_cast<std::size_t>(operators) > kMaxGraphNodeFanOut) {
      complete_ = false;
      return index;
    }
    for (csSDK_int32 i = 0; i < operators; ++i) {
      csSDK_int32 op = 0;
      if (segments_->AcquireOperatorNodeID == nullptr ||
          segments_->AcquireOperatorNodeID(node, i, &op) != 0) {
        complete_ = false;
        // The remaining operators are still handled, so hashes, state and keys of the wanted
        // instance can be collected although the source can no longer be resolved.
        continue;
      }
      try {
        HandleOperator(node, index, i, op, hash);
      } catch (...) {
        if (segments_->ReleaseVideoNodeID != nullptr) segments_->ReleaseVideoNodeID(op);
        throw;
      }
      if (segments_->ReleaseVideoNodeID != nullptr) segments_->ReleaseVideoNodeID(op);
    }
  }

  csSDK_int32 inputs = 0;
  if (segments_->GetNodeInputCount == nullptr || segments_->GetNodeInputCount(node, &inputs) != 0 ||
      inputs < 0 || static_cast<std::size_t>(inputs) > kMaxGraphNodeFanOut) {
    complete_ = false;
    return index;
  }
  for (csSDK_int32 i = 0; i < inputs; ++i) {
    csSDK_int32 input = 0;
    PrTime offset = 0;
    if (segments_->AcquireInputNodeID == nullptr ||
        segments_->AcquireInputNodeID(node, i, &offset, &input) != 0) {
      complete_ = false;
      continue;
    }
    std::optional<std::uint64_t> child;
    try {
      child = Visit(input, depth + 1);
    } catch (...) {
      if (segments_->ReleaseVideoNodeID != nullptr) segments_->ReleaseVideoNodeID(input);
      throw;
    }
    // nodes_ is indexed afresh after the recursive call has returned, when a reference taken
    // earlier might no longer be valid.
    if (child) nodes_[index].children.push_back(*child);
    if (segments_->ReleaseVideoNodeID != nullptr) segments_->ReleaseVideoNodeID(input);
    if (!complete_) break;
  }
  return index;
}

void GraphWalk::HandleOperator(csSDK_int32 clip_node, std::size_t clip_index, csSDK_int32 operator_index,
                               csSDK_int32 op, const PremiereNodeHash& clip_hash) {
  const auto id = properties_.Integer(op, "EffectNode::RuntimeInstanceID");
  // Accepts the signed and the unsigned spelling of a 32-bit id, so -1 and 4294967295 both become
  // the pattern -1. Anything wider is dropped, since cutting it to 32 bits could make it match a
  // different instance.
  if (!id || *id < -2147483648LL || *id > 4294967295LL) return;
  // Ids of 2^31 and above are the same 32-bit pattern as the filter instance id's.
  const auto pattern = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(*id)));
  nodes_[clip_index].instance_ids.push_back(pattern);
  if (pattern != instance_id_) return;

  RecordHash(out_.clip_node_hash, clip_hash);
  if (query_.effect_operator_callback != nullptr && *query_.effect_operator_callback && !callback_fired_) {
    // The callback runs once per walk, for the first matching operator, however many segments show
    // the instance.
    callback_fired_ = true;
    (*query_.effect_operator_callback)(clip_node, operator_index, timeline_, clip_hash);
  }
  PremiereNodeHash effect_hash{};
  char type[kPrNodeTypeBytes] = {};
  csSDK_int32 flags = 0;
  const bool hash_read =
      segments_->GetNodeInfo != nullptr && segments_->GetNodeInfo(op, type, effect_hash.data(), &flags) == 0;
  effect_hash.back() = '\0';
  if (hash_read) {
    RecordHash(out_.effect_node_hash, effect_hash);
  } else {
    out_.consistent = false;
  }
  if (query_.sample_ticks) SampleControls(op);
  if (wants_clock()) DeriveClipTiming(clip_node);
  // The tick rate must be positive here, because ReportClock and Transformed divide by it without
  // a check of their own.
  if (query_.read_instance_data && query_.state != nullptr && out_.ticks_per_second > 0)
    ReportClock(clip_node);
  if (query_.read_instance_data && query_.state != nullptr && !out_.node_state_queried) {
    // Marked before the read, so the state is tried for the first matching operator only, and a
    // failure there is not retried on a later one. Without a readable effect hash the read is not
    // attempted.
    out_.node_state_queried = true;
    out_.node_state_read = hash_read && ReadNodeProjectState(in_data_, segments_, op, effect_hash,
                                                             *query_.state, &out_.project_state);
  }
  if (query_.read_instance_data && !out_.manual_keys_queried) ReadManualKeys(op);
}

void GraphWalk::SampleControls(csSDK_int32 op) {
  csSDK_int32 count = 0;
  // Looking up the preset row first tests the host's parameter count: a count that fits no known
  // layout has no index for it, and sampling stops before a wrong parameter is read.
  if (segments_->GetParamCount == nullptr || segments_->GetParam == nullptr ||
      segments_->GetParamCount(op, &count) != 0 || !SegmentParameterIndex(count, kPresetRow)) {
    out_.consistent = false;
    return;
  }
  std::map<std::string, double> values;
  for (const generated::ParameterDeclaration& control : generated::kParameters) {
    if (!control.animated) continue;
    if (!out_.consistent) break;
    const auto index = SegmentParameterIndex(count, control.host_row);
    PrParam param{};
    if (!index ||
        segments_->GetParam(op, static_cast<csSDK_int32>(*index), *query_.sample_ticks, &param) != 0 ||
        param.mType != kPrParamType_Float64 || !std::isfinite(param.mFloat64)) {
      out_.consistent = false;
      break;
    }
    // The host value is in display units and the limits are not, so the division comes first: 50
    // with a display scale of 100 is checked and stored as 0.5.
    const double value = param.mFloat64 / control.display_scale;
    if (!(value >= control.valid_min && value <= control.valid_max)) {
      out_.consistent = false;
      break;
    }
    values.emplace(std::string(control.name), value);
  }
  // If the instance was already sampled through another operator, both must give exactly the same
  // values at this time.
  if (out_.parameters_sampled && values != out_.parameter_values) out_.consistent = false;
  out_.parameters_sampled = true;
  out_.parameter_values = std::move(values);
}

// Fills the record's start and speed facts and decides whether one constant speed and direction
// describes the clip. Marking the clip as retimed is separate from supporting it: a time-remapped
// or held clip is retimed but gets no clock.
void GraphWalk::DeriveClipTiming(csSDK_int32 clip_node) {
  const double tps = static_cast<double>(out_.ticks_per_second);
  if (const auto start = properties_.Integer(clip_node, "ClipNode::TrackItemStartAsTicks");
      start && out_.ticks_per_second > 0) {
    out_.track_item_start_seconds = static_cast<double>(*start) / tps;
  }
  if (out_.ticks_per_second > 0 && segments_->TransformNodeTime != nullptr) {
    PrTime zero = 0;
    if (segments_->TransformNodeTime(clip_node, 0, &zero) == 0) out_.transform_zero_seconds = zero / tps;
  }
  const auto speed = ParseSpeed(properties_.Text(clip_node, "ClipNode::ClipSpeed"));
  const auto backwards = properties_.Integer(clip_node, "ClipNode::ClipBackwards");
  const auto untrimmed = properties_.Integer(clip_node, "ClipNode::UntrimmedDuration");
  const bool remapping = !properties_.Text(clip_node, "ClipNode::TimeRemapping").empty();
  const bool hold = !properties_.Text(clip_node, "ClipNode::FrameHoldAtTime").empty();

  bool retimed = remapping || hold;
  // Stays true unless both speed and direction could be read, so a missing property never passes
  // for normal speed. For example, speed 2, direction 0 and a known untrimmed length, with no
  // remapping or hold, is retimed and supported.
  bool unsupported = true;
  if (speed && *speed != 1) retimed = true;
  if (backwards && *backwards != 0) retimed = true;
  if (backwards && speed) unsupported = *backwards > 1 || remapping || hold || !untrimmed;
  if (retimed) out_.retimed = true;
  if (unsupported) {
    clock_supported_ = false;
    return;
  }
  const ClipTiming timing{*speed, *backwards != 0, *untrimmed};
  if (!timing_) {
    timing_ = timing;
  } else if (*timing_ != timing) {
    clock_supported_ = false;
  }
}

std::string GraphWalk::Transformed(csSDK_int32 node, std::optional<std::int64_t> time) const {
  if (!time || segments_->TransformNodeTime == nullptr) return "unavailable";
  PrTime result = 0;
  if (segments_->TransformNodeTime(node, *time, &result) != 0) return "unavailable";
  return FixedSix(static_cast<double>(result) / static_cast<double>(out_.ticks_per_second));
}

void GraphWalk::ReportClock(csSDK_int32 clip_node) {
  const std::string speed = properties_.Text(clip_node, "ClipNode::ClipSpeed");
  const std::string backwards = properties_.Text(clip_node, "ClipNode::ClipBackwards");
  const std::string remapping = properties_.Text(clip_node, "ClipNode::TimeRemapping");
  // The key joins speed, direction and whether remapping is present, as in "2|0|0". Clips that
  // behave alike share one allowance, so playback does not flood the log.
  if (!ReportTable().Admit(speed + "|" + backwards + "|" + (remapping.empty() ? "0" : "1"))) return;

  const double tps = static_cast<double>(out_.ticks_per_second);
  const std::string start_text = properties_.Text(clip_node, "ClipNode::TrackItemStartAsTicks");
  const auto start = PropertyReader::ParseInteger(start_text);
  const auto now = SequenceTime(in_data_);
  const double runtime_frame =
      in_data_->time_step == 0 ? 0.0 : static_cast<double>(in_data_->current_time) / in_data_->time_step;
  std::optional<std::int64_t> relative;
  // Time since the clip's start on the track. It stays empty if either part is unknown, and the
  // fields that need it are then logged as unavailable.
  if (now && start) relative = *now - *start;
  std::string rate = "unavailable";
  if (relative && segments_->GetVideoSegmentRelativeRate != nullptr) {
    double value = 0;
    if (segments_->GetVideoSegmentRelativeRate(clip_node, *relative, &value) == 0) rate = FixedSix(value);
  }
  report_lines_.push_back(
      "adobe clock observation runtime_frame=" + FixedSix(runtime_frame) + " time_scale=" +
      std::to_string(in_data_->time_scale) + " time_step=" + std::to_string(in_data_->time_step) +
      " sequence_seconds=" + (now ? FixedSix(static_cast<double>(*now) / tps) : std::string("unavailable")) +
      " clip_start_ticks=" + start_text +
      " clip_end_ticks=" + properties_.Text(clip_node, "ClipNode::TrackItemEndAsTicks") + " speed=" + speed +
      " backwards=" + backwards +
      " untrimmed_ticks=" + properties_.Text(clip_node, "ClipNode::UntrimmedDuration") + " remapping_bytes=" +
      std::to_string(remapping.size()) + " transform_sequence=" + Transformed(clip_node, now) +
      " transform_relative=" + Transformed(clip_node, relative) +
      " transform_zero=" + Transformed(clip_node, 0) +
      " transform_unit=" + Transformed(clip_node, out_.ticks_per_second) + " relative_rate=" + rate);
}

// Steps from key to key by asking for the next one after the last. The list is all or nothing: an
// abort, an error or too many keys empties it and clears manual_keys_valid.
void GraphWalk::ReadManualKeys(csSDK_int32 op) {
  out_.manual_keys_queried = true;
  out_.manual_keys_valid = out_.ticks_per_second > 0;
  csSDK_int32 count = 0;
  std::optional<std::uint32_t> index;
  if (segments_->GetParamCount != nullptr && segments_->GetParamCount(op, &count) == 0) {
    index = SegmentParameterIndex(count, kManualKeyframesRow);
  }
  if (!index || segments_->GetNextKeyframeTime == nullptr) {
    out_.manual_keys_valid = false;
    return;
  }
  // The host is asked for keys strictly after this time, so starting one second before zero finds
  // a key at exactly zero too.
  PrTime t = -out_.ticks_per_second;
  while (out_.manual_keys_valid) {
    // The size is a multiple of 256 at 0, 256, 512 and so on, so an abort is noticed before the
    // first call and then periodically, without a check for every key.
    if (keys_.size() % 256 == 0 && HostAborted(in_data_)) {
      out_.manual_keys_valid = false;
      break;
    }
    PrTime next = 0;
    A_long interpolation = 0;
    const prSuiteError error =
        segments_->GetNextKeyframeTime(op, static_cast<csSDK_int32>(*index), t, &next, &interpolation);
    if (error == suiteError_NoKeyframeAfterInTime) break;
    // A key that does not lie after the previous one would make the loop run forever, so it counts
    // as a failure. Exactly kMaxManualKeys keys are accepted; one more invalidates the list.
    if (error != suiteError_NoError || next <= t || keys_.size() >= kMaxManualKeys) {
      out_.manual_keys_valid = false;
      break;
    }
    keys_.push_back(next);
    t = next;
  }
  if (!out_.manual_keys_valid) keys_.clear();
}

void GraphWalk::ConvertManualKeys(const std::optional<GraphSourceObservation>& observation) {
  // No keys is a valid answer and needs no origin, so it stands even when the source could not be
  // resolved.
  if (keys_.empty()) {
    out_.manual_key_frames.clear();
    return;
  }
  if (!observation || !observation->in_point_ticks || in_data_->time_scale == 0) {
    out_.manual_keys_valid = false;
    return;
  }
  // For a retimed clip with a clock, frames count from the clock's origin, which for reversed
  // clips differs from the in point. In all other cases the media in point is frame zero.
  const double origin = out_.retimed && out_.clock ? out_.clock->origin_ticks
                                                   : static_cast<double>(*observation->in_point_ticks);
  // Ticks in one frame: at 1000 ticks per second, time_step 1 and time_scale 25 this is 40. A zero
  // step gives 0, which ManualKeyFrames refuses.
  const double frame_ticks =
      static_cast<double>(out_.ticks_per_second) * in_data_->time_step / in_data_->time_scale;
  auto frames = ManualKeyFrames(keys_, origin, frame_ticks);
  out_.manual_keys_valid = frames.has_value();
  out_.manual_key_frames = frames ? std::move(*frames) : std::vector<std::int64_t>{};
  if (g_manual_key_lines.fetch_add(1) < 4) {
    WriteDiagnosticLogLine(
        "adobe manual keys count=" + std::to_string(keys_.size()) + " origin_ticks=" +
        std::to_string(*observation->in_point_ticks) + " first_ticks=" + std::to_string(keys_[0]) +
        " first_frame=" + (frames && !frames->empty() ? std::to_string(frames->front()) : std::string("-1")) +
        " last_frame=" + (frames && !frames->empty() ? std::to_string(frames->back()) : std::string("-1")));
  }
}

}  // namespace

std::string FixedSix(double value) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.6f", value);
  return text;
}

// Removes rounding noise of up to a millionth of a frame and leaves true fractions alone:
// 11.9999995 becomes 12, while 11.99 stays.
double SnapFrame(double frame) {
  const double nearest = std::round(frame);
  return std::abs(frame - nearest) <= 1e-6 ? nearest : frame;
}

// Translates a presentation row into the host's parameter index. Only control and host-only rows
// have one; group rows and rows out of range give nothing.
std::optional<std::uint32_t> SegmentParameterIndex(std::int64_t parameter_count, int host_row) {
  if (host_row < 1 || host_row > static_cast<int>(generated::kPresentationCount)) return std::nullopt;
  const auto kind = generated::kPresentation[static_cast<std::size_t>(host_row - 1)].kind;
  if (kind != generated::PresentationKind::kControl && kind != generated::PresentationKind::kHostOnly) {
    return std::nullopt;
  }
  // Counts group markers above the row, because the smaller host layouts leave them out and later
  // indexes move down. For a row 10 with two starts and one end before it, the index is 9 in the
  // full layout, 7 at a count of 97 and 6 at 85. Other counts below 109 are refused rather than
  // guessed.
  std::uint32_t starts = 0, ends = 0;
  for (int row = 1; row < host_row; ++row) {
    const auto before = generated::kPresentation[static_cast<std::size_t>(row - 1)].kind;
    if (before == generated::PresentationKind::kGroupStart) ++starts;
    if (before == generated::PresentationKind::kGroupEnd) ++ends;
  }
  const auto index = static_cast<std::uint32_t>(host_row - 1);
  if (parameter_count >= 109) return index;
  if (parameter_count == 97) return index - starts;
  if (parameter_count == 85) return index - starts - ends;
  return std::nullopt;
}

std::optional<std::vector<std::int64_t>> ManualKeyFrames(std::span<const std::int64_t> key_ticks,
                                                         double origin_ticks, double frame_ticks) {
  if (!std::isfinite(origin_ticks) || !std::isfinite(frame_ticks) || !(frame_ticks > 0) ||
      key_ticks.size() > kMaxManualKeys) {
    return std::nullopt;
  }
  std::vector<std::int64_t> frames;
  frames.reserve(key_ticks.size());
  for (std::int64_t key : key_ticks) {
    const double frame = (static_cast<double>(key) - origin_ticks) / frame_ticks;
    // Up to 9e15 a double still holds whole numbers exactly, and the rounding that follows cannot
    // overflow.
    if (!std::isfinite(frame) || std::abs(frame) > 9e15) return std::nullopt;
    frames.push_back(RoundHalfAway(frame));
  }
  // Keys that round to the same frame become one. With origin 100 and 100 ticks per frame, keys
  // 100, 140 and 260 land at 0, 0.4 and 1.6 and give frames 0 and 2.
  std::sort(frames.begin(), frames.end());
  frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
  return frames;
}

// Builds the clock that turns sequence seconds into source frames, or nothing when an input is out
// of range or the media range is shorter than one frame.
std::optional<PremiereSourceClock> MakePremiereSourceClock(std::int64_t in_point_ticks,
                                                           std::int64_t out_point_ticks,
                                                           std::int64_t untrimmed_ticks,
                                                           std::int64_t ticks_per_second, double speed,
                                                           bool backwards, double frame_seconds) {
  if (in_point_ticks < 0 || ticks_per_second < 1 || out_point_ticks <= in_point_ticks ||
      untrimmed_ticks < 1 || !std::isfinite(speed) || !(speed > 0) || !std::isfinite(frame_seconds) ||
      !(frame_seconds > 0)) {
    return std::nullopt;
  }
  const double in = static_cast<double>(in_point_ticks);
  const double out = static_cast<double>(out_point_ticks);
  const double tps = static_cast<double>(ticks_per_second);
  // A reversed clip is measured from the far end of its untrimmed length, scaled by speed. With
  // speed 2, untrimmed 500 and out point 600 the origin is 1000 - 600 = 400; played forwards it is
  // the in point.
  const double origin = backwards ? speed * static_cast<double>(untrimmed_ticks) - out : in;
  if (!std::isfinite(origin) || origin < 0) return std::nullopt;
  const double frames = ((out - in) / tps) / frame_seconds;
  if (!std::isfinite(frames) || frames < 1 || frames > 9e15) return std::nullopt;
  PremiereSourceClock clock;
  clock.origin_ticks = origin;
  // At 100 ticks per second, in point 200 and speed 2, a forward clip gives (200 - 100) / 100 = 1
  // second. At speed 1 forwards the offset is zero.
  clock.sequence_offset_seconds = (origin - in / speed) / tps;
  clock.frame_seconds = frame_seconds;
  // Index of the last frame, counted from zero. A range of 4 frames gives 3 and one of 4.5 gives
  // 4; the small margin keeps 4.0000001 from counting as a fifth frame.
  clock.last_frame = std::max(std::ceil(frames - 1e-6) - 1, 0.0);
  return clock;
}

// Names the one media file beneath every node that carries the instance. Any doubt gives nothing:
// an incomplete walk, no match, a match without children, a relative media path, or two different
// files.
std::optional<GraphSourceObservation> ResolveGraphSourceObservation(std::span<const SourceGraphNode> nodes,
                                                                    std::int32_t instance_id,
                                                                    const std::filesystem::path& media_path,
                                                                    bool complete) {
  if (!complete) return std::nullopt;
  bool matched = false;
  bool ambiguous = false;
  std::set<std::filesystem::path> paths;
  std::set<std::int64_t> in_points, out_points;
  bool in_incomplete = false, out_incomplete = false;

  std::vector<std::uint64_t> path;
  // Depth-first through children; ambiguity on a bad index, a path deeper than the walk's limit
  // or a node reached again on the current path.
  std::function<void(std::uint64_t)> descend = [&](std::uint64_t index) {
    // Once ambiguity is found the remaining calls return at once, as nothing can undo it.
    if (ambiguous) return;
    if (index >= nodes.size() || path.size() >= kMaxGraphDepth ||
        std::find(path.begin(), path.end(), index) != path.end()) {
      ambiguous = true;
      return;
    }
    path.push_back(index);
    const SourceGraphNode& node = nodes[index];
    if (node.is_media) {
      const std::filesystem::path media(node.media_instance);
      if (media.has_root_directory()) {
        // Normalizing first makes spellings such as "/a/./b.mov" and "/a/b.mov" count as one file
        // in the set.
        paths.insert(media.lexically_normal());
      } else {
        ambiguous = true;
      }
      if (node.in_point_ticks) {
        in_points.insert(*node.in_point_ticks);
      } else {
        // A missing point is remembered separately, because the set alone would look unanimous if
        // one media node had a value and another had none.
        in_incomplete = true;
      }
      if (node.out_point_ticks) {
        out_points.insert(*node.out_point_ticks);
      } else {
        out_incomplete = true;
      }
    }
    for (std::uint64_t child : node.children) descend(child);
    path.pop_back();
  };

  for (std::uint64_t index = 0; index < nodes.size() && !ambiguous; ++index) {
    const auto& ids = nodes[index].instance_ids;
    if (std::find(ids.begin(), ids.end(), instance_id) == ids.end()) continue;
    matched = true;
    if (nodes[index].children.empty()) {
      ambiguous = true;
      break;
    }
    descend(index);
  }
  // The size test must come before paths.begin() is read. Only the file name is compared with the
  // expected path, so a different directory is accepted and the graph's own path is returned.
  if (!matched || ambiguous || paths.size() != 1 || paths.begin()->filename() != media_path.filename()) {
    return std::nullopt;
  }
  GraphSourceObservation observation;
  observation.media_path = *paths.begin();
  // The points may be absent even when the path is certain: two uses of one file with in points 0
  // and 100 give a path without an in point, and then no clock.
  if (in_points.size() == 1 && !in_incomplete) observation.in_point_ticks = *in_points.begin();
  if (out_points.size() == 1 && !out_incomplete) observation.out_point_ticks = *out_points.begin();
  return observation;
}

std::optional<PrTimelineID> ContainingTimeline(const PF_InData* in_data) {
  SuiteScope<PF_UtilitySuite> utility(in_data, kPFUtilitySuite, kPFUtilitySuiteVersion11);
  PrTimelineID timeline = 0;
  if (!utility || utility->GetContainingTimelineID == nullptr ||
      utility->GetContainingTimelineID(in_data->effect_ref, &timeline) != PF_Err_NONE) {
    return std::nullopt;
  }
  utility.SetSucceeded(true);
  return timeline;
}

PremiereGraphSource QueryPremiereGraphSource(const PF_InData* in_data, const PremiereGraphQuery& query) {
  PremiereGraphSource out;
  if (in_data == nullptr) return out;
  const auto filter_id = QueryFilterInstanceId(in_data);
  if (!filter_id) return out;
  // Brought to the same signed 32-bit pattern as the operator ids in HandleOperator; otherwise
  // large ids would not compare equal.
  const auto instance_id = static_cast<std::int32_t>(static_cast<std::uint32_t>(*filter_id));

  // Setting sequence_ticks is what limits the walk to one segment. If the time cannot be read, the
  // walk covers all segments instead.
  if (query.current_segment_only) out.sequence_ticks = SequenceTime(in_data);
  if (query.read_instance_data || query.want_clock) {
    SuiteScope<PrSDKTimeSuite1> time(in_data, kPrSDKTimeSuite, kPrSDKTimeSuiteVersion1);
    PrTime ticks = 0;
    if (time && time->GetTicksPerSecond != nullptr && time->GetTicksPerSecond(&ticks) == 0) {
      out.ticks_per_second = ticks;
      time.SetSucceeded(true);
    }
    if (out.ticks_per_second >= 1) {
      if (const auto now = SequenceTime(in_data)) {
        out.sequence_seconds = static_cast<double>(*now) / static_cast<double>(out.ticks_per_second);
      }
    }
  }

  const std::optional<PrTimelineID> containing = ContainingTimeline(in_data);
  if (!containing) return out;
  const PrTimelineID timeline = *containing;
  {
    SuiteScope<PrSDKSequenceInfoSuite9> info(in_data, kPrSDKSequenceInfoSuite,
                                             kPrSDKSequenceInfoSuiteVersion9);
    prRect rect{};
    if (info && info->GetFrameRect != nullptr && info->GetFrameRect(timeline, &rect) == 0) {
      info.SetSucceeded(true);
      // An empty or inverted rectangle leaves the size unset. A failure here does not stop the
      // query, since the walk does not use the frame size.
      if (rect.right > rect.left && rect.bottom > rect.top) {
        out.sequence_frame_size = std::make_pair(static_cast<std::int32_t>(rect.right - rect.left),
                                                 static_cast<std::int32_t>(rect.bottom - rect.top));
      }
    }
  }

  SuiteScope<PrSDKVideoSegmentSuite9> segments(in_data, kPrSDKVideoSegmentSuite,
                                               kPrSDKVideoSegmentSuiteVersion9);
  if (!segments) return out;
  SuiteScope<PrSDKMemoryManagerSuite4> memory(in_data, kPrSDKMemoryManagerSuite,
                                              kPrSDKMemoryManagerSuiteVersion4);
  if (!memory) return out;  // the walk answers 515: nothing is read
  // The walk's own answer (4 out of memory, 512 another failure) does not reach the caller; the
  // record keeps what was filled before.
  try {
    // Both suite scopes are declared outside the try block and so outlive the walk, whose release
    // guards and property reads still use them while an exception unwinds.
    GraphWalk(in_data, query, instance_id, timeline, segments.get(), memory.get(), out).Run();
    segments.SetSucceeded(true);
    memory.SetSucceeded(true);
  } catch (...) {
  }
  return out;
}

}  // namespace quorbelix::adobe
