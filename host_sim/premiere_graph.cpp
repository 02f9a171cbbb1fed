/*
 * Simulates the part of a Premiere sequence graph that an effect reaches through suites: segments,
 * nodes, parameters, strings, property memory, images and asynchronous rendering. Offer fills the
 * function tables and registers them with the broker; the functions then find the graph through
 * the active SimulatedHost, since their signatures carry no pointer to it. Most ask Injected for a
 * forced failure first, then check arguments and work on Impl under its mutex. Whatever is handed
 * out is entered in a live container and removed on return, from which Outstanding and Violations
 * report. Completions run on separate threads that must be joined before the graph goes.
 */
#include "host_sim/premiere_graph.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "host_sim/simulated_host.h"

namespace quorbelix::host_sim {

// A PPixHand is the address of one of these, cast. Copying an Image copies its format and geometry
// but shares the pixel buffer, so a cache entry and the frames handed out from it see the same
// bytes, and the buffer lives until the last of them is gone.
struct PremiereGraph::Image {
  PrPixelFormat format = PrPixelFormat_BGRA_4444_8u;
  prRect bounds{};
  csSDK_int32 row_bytes = 0;
  std::shared_ptr<std::vector<char>> pixels;
};

// State changed by the suite functions, guarded by the mutex. The live containers hold what the
// effect has received and not yet returned; a return that finds no entry becomes a violation. Node
// ids are counted because the same node can be acquired repeatedly, while the other kinds get a
// new id or address each time.
struct PremiereGraph::Impl {
  mutable std::mutex mutex;
  // Indexed by node key. Nodes are only appended, so a key keeps naming the same node.
  std::vector<GraphNode> nodes;
  // Acquired node ids and how often each is held; a node's id is kFirstNodeId + its key.
  std::map<csSDK_int32, int> live_nodes;
  std::set<csSDK_int32> live_segments;
  csSDK_int32 next_segments_id = 10;
  std::set<PrMemoryPtr> live_memory;
  std::map<A_u_longlong, std::string> live_strings;
  // Starts at 1, so a zeroed PrSDKString does not name a live string.
  A_u_longlong next_string = 1;
  std::set<Image*> live_images;
  std::map<std::string, std::shared_ptr<Image>> cache;  // identifier bytes -> image
  std::vector<GraphRenderRequest> requests;
  struct Pending {
    PrSDKAsyncFrameCompletion completion = nullptr;
    void* context = nullptr;
    GraphRenderRequest request;
  };
  // Requests accepted in kNever mode, held until FirePendingCompletions. Those never fired are
  // dropped with the graph, without a callback.
  std::vector<Pending> pending;
  // Completion threads not yet joined. Their lambdas use the graph, so it must outlive them.
  std::vector<std::thread> threads;
  std::vector<std::string> violations;
  int disposed_images = 0;

  PrSDKStringSuite1 strings{};
  PrSDKVideoSegmentSuite9 segments{};
  PrSDKVideoSegmentRenderSuite7 render{};
  PrSDKPPixSuite1 ppix{};
  PrSDKPPixCacheSuite8 ppix_cache{};
  PrSDKMemoryManagerSuite4 memory{};
  PrSDKTimeSuite1 time{};
  PrSDKSequenceInfoSuite9 sequence_info{};
  PrSDKColorManagementSuite1 colour{};
};

// Null without an active host; Injected turns that case into a plain suite failure before the
// graph is used.
PremiereGraph* ActivePremiereGraph() {
  SimulatedHost* host = SimulatedHost::Active();
  return host == nullptr ? nullptr : &host->premiere_graph();
}

namespace {

using Image = PremiereGraph::Image;

// The error a suite function must return at once, or empty to proceed. Without an active host it
// yields suiteError_Fail, so a function that calls this first can use Graph() afterwards without a
// null check.
std::optional<A_long> Injected(const char* function) {
  SimulatedHost* host = SimulatedHost::Active();
  if (host == nullptr) return suiteError_Fail;
  return host->broker().InjectedFailure(function);
}

// Needs an active host: the pointer is dereferenced unchecked. Functions that skip Injected, such
// as the release functions, rely on the host still being active.
PremiereGraph& Graph() { return *ActivePremiereGraph(); }
PremiereGraph::Impl& G() { return Graph().impl(); }

// Separates node ids from segment list ids, which count up from 10: node key 3 is handed out as
// 1003.
constexpr csSDK_int32 kFirstNodeId = 1000;

// The node key of an acquired id; -1 for an id not held. Needs the mutex.
int NodeOf(const PremiereGraph::Impl& impl, csSDK_int32 id) {
  // With id 1003 held the result is 3; once its last hold is released the result is -1, so callers
  // reject a stale id before indexing nodes.
  return impl.live_nodes.count(id) == 0 ? -1 : id - kFirstNodeId;
}

// Each call adds one hold, even for a node already held, and each hold needs its own
// ReleaseVideoNodeID. Needs the mutex.
csSDK_int32 HandOutNode(PremiereGraph::Impl& impl, int key) {
  const csSDK_int32 id = kFirstNodeId + key;
  ++impl.live_nodes[id];
  return id;
}

// Cuts the text to fit and terminates it: "abcdef" into 4 bytes gives "abc" and the zero. A null
// or zero-sized target is left alone.
void CopyText(const std::string& text, A_char* out, std::size_t size) {
  if (out == nullptr || size == 0) return;
  const std::size_t n = std::min(text.size(), size - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

// Without keys the fixed value applies at every time. Otherwise the value is held before the first
// key and after the last, and is linear between two keys: with keys 0 -> 1.0 and 100 -> 3.0, time
// 25 gives fraction 0.25 and the value 1.5.
double ParamAt(const GraphParam& param, PrTime time) {
  if (param.keys.empty()) return param.value;
  const auto after = param.keys.upper_bound(time);
  // Must come before std::prev, which has no predecessor to step to when the time precedes the
  // first key.
  if (after == param.keys.begin()) return after->second;
  const auto before = std::prev(after);
  if (after == param.keys.end() || before->first == time) return before->second;
  const double fraction =
      static_cast<double>(time - before->first) / static_cast<double>(after->first - before->first);
  return before->second + (after->second - before->second) * fraction;
}

// ---- PF Utility Suite 11: the clip, the timeline and the sequence time ----
PF_Err GetClipFileNameC(PF_ProgPtr, PrSDKString* name) {
  if (auto injected = Injected("GetClipFileName")) return *injected;
  PremiereGraph& graph = Graph();
  // An empty clip name stands for a clip whose name the host cannot tell, and fails like a null
  // argument.
  if (name == nullptr || graph.clip_file_name.empty()) return suiteError_Fail;
  auto& impl = graph.impl();
  std::lock_guard lock(impl.mutex);
  // Every call registers a new string under its own id, so asking twice obliges the caller to
  // dispose twice.
  const A_u_longlong id = impl.next_string++;
  impl.live_strings[id] = graph.clip_file_name;
  name->opaque[0] = id;
  name->opaque[1] = 0;
  return PF_Err_NONE;
}
// Reads a setting of the graph itself and touches nothing in Impl, so it takes no lock.
PF_Err GetSequenceTimeC(PF_ProgPtr, PrTime* time) {
  if (auto injected = Injected("GetSequenceTime")) return *injected;
  if (time == nullptr) return suiteError_Fail;
  *time = Graph().sequence_time;
  return PF_Err_NONE;
}
PF_Err GetContainingTimelineIDC(PF_ProgPtr, PrTimelineID* id) {
  if (auto injected = Injected("GetContainingTimelineID")) return *injected;
  if (id == nullptr || !Graph().has_timeline) return suiteError_Fail;
  *id = Graph().timeline_id;
  return PF_Err_NONE;
}

// ---- MediaCore StringSuite 1 ----
prSuiteError DisposeStringC(const PrSDKString* string) {
  if (auto injected = Injected("DisposeString")) return *injected;
  auto& impl = G();
  std::lock_guard lock(impl.mutex);
  // Erasing doubles as the liveness test: the first disposal removes the id, a second finds
  // nothing and is recorded. A null pointer is recorded in the same way.
  if (string == nullptr || impl.live_strings.erase(string->opaque[0]) == 0) {
    impl.violations.push_back("host string disposed twice or never handed out");
    return suiteError_Fail;
  }
  return suiteError_NoError;
}
// On entry *size is the buffer's capacity, on success the bytes written, both counting the
// terminator: "clip" needs 5. If the buffer is too small the call fails and leaves both buffer and
// *size as they were.
prSuiteError CopyToUTF8StringC(const PrSDKString* string, A_u_char* buffer, A_u_long* size) {
  if (auto injected = Injected("CopyToUTF8String")) return *injected;
  auto& impl = G();
  std::lock_guard lock(impl.mutex);
  if (string == nullptr || buffer == nullptr || size == nullptr) return suiteError_Fail;
  const auto found = impl.live_strings.find(string->opaque[0]);
  if (found == impl.live_strings.end() || found->second.size() + 1 > *size) return suiteError_Fail;
  std::memcpy(buffer, found->second.c_str(), found->second.size() + 1);
  *size = static_cast<A_u_long>(found->second.size() + 1);
  return suiteError_NoError;
}

// ---- MediaCore Video Segment Suite 9 ----
prSuiteError AcquireVideoSegmentsIDC(PrTimelineID timeline, csSDK_int32* id) {
  if (auto injected = Injected("AcquireVideoSegmentsID")) return *injected;
  PremiereGraph& graph = Graph();
  if (id == nullptr || timeline != graph.timeline_id) return suiteError_Fail;
  auto& impl = graph.impl();
  std::lock_guard lock(impl.mutex);
  *id = impl.next_segments_id++;
  // A new id per acquisition, even for the same timeline, so each one must be released separately.
  // Later calls accept the id only while it is in this set.
  impl.live_segments.insert(*id);
  return suiteError_NoError;
}
prSuiteError ReleaseVideoSegmentsIDC(csSDK_int32 id) {
  auto& impl = G();
  std::lock_guard lock(impl.mutex);
  if (impl.live_segments.erase(id) == 0) {
    impl.violations.push_back("segments released twice or never acquired");
    return suiteError_Fail;
  }
  return suiteError_NoError;
}
// A set segment_count replaces the real number. GetSegmentInfo still checks against the real list,
// so a test can announce 5 segments, supply 2, and have indices 2 to 4 fail.
prSuiteError GetSegmentCountC(csSDK_int32 id, csSDK_int32* count) {
  if (auto injected = Injected("GetSegmentCount")) return *injected;
  PremiereGraph& graph = Graph();
  std::lock_guard lock(graph.impl().mutex);
  if (count == nullptr || graph.impl().live_segments.count(id) == 0) return suiteError_Fail;
  *count = graph.segment_count ? *graph.segment_count : static_cast<csSDK_int32>(graph.segments.size());
  return suiteError_NoError;
}
prSuiteError GetSegmentInfoC(csSDK_int32 id, csSDK_int32 index, PrTime* start, PrTime* end, PrTime* offset,
                             A_char* hash) {
  if (auto injected = Injected("GetSegmentInfo")) return *injected;
  PremiereGraph& graph = Graph();
  std::lock_guard lock(graph.impl().mutex);
  if (graph.impl().live_segments.count(id) == 0 || index < 0 ||
      static_cast<std::size_t>(index) >= graph.segments.size() || start == nullptr || end == nullptr ||
      offset == nullptr || hash == nullptr) {
    return suiteError_Fail;
  }
  const GraphSegment& segment = graph.segments[static_cast<std::size_t>(index)];
  *start = segment.start;
  *end = segment.end;
  *offset = segment.offset;
  // Segment hashes must fit kPrNodeHashBytes with the terminator, because AcquireNodeID compares
  // the text it is given with the full stored hash.
  CopyText(segment.hash, hash, kPrNodeHashBytes);
  return suiteError_NoError;
}
// Resolves a hash from GetSegmentInfo to the segment's root node and hands out one hold on it.
prSuiteError AcquireNodeIDC(csSDK_int32 id, const A_char* hash, csSDK_int32* node_id) {
  if (auto injected = Injected("AcquireNodeID")) return *injected;
  PremiereGraph& graph = Graph();
  auto& impl = graph.impl();
  std::lock_guard lock(impl.mutex);
  if (impl.live_segments.count(id) == 0 || hash == nullptr || node_id == nullptr) return suiteError_Fail;
  for (const GraphSegment& segment : graph.segments) {
    // The first segment with this hash and a root inside the node list wins. A negative or
    // out-of-range root is skipped, so a segment without a usable node makes the call fail.
    if (segment.hash == hash && segment.root >= 0 &&
        static_cast<std::size_t>(segment.root) < impl.nodes.size()) {
      *node_id = HandOutNode(impl, segment.root);
      return suiteError_NoError;
    }
  }
  return suiteError_Fail;
}
prSuiteError ReleaseVideoNodeIDC(csSDK_int32 node_id) {
  auto& impl = G();
  std::lock_guard lock(impl.mutex);
  const auto held = impl.live_nodes.find(node_id);
  if (held == impl.live_nodes.end()) {
    impl.violations.push_back("node released twice or never acquired");
    return suiteError_Fail;
  }
  // The id stays usable until the last hold is returned. Erasing it at zero is what lets NodeOf
  // reject it and lets a surplus release be noticed.
  if (--held->second == 0) impl.live_nodes.erase(held);
  return suiteError_NoError;
}
prSuiteError GetNodeInfoC(csSDK_int32 node_id, A_char* type, A_char* hash, csSDK_int32* flags) {
  if (auto injected = Injected("GetNodeInfo")) return *injected;
  auto& impl = G();
  std::lock_guard lock(impl.mutex);
  const int key = NodeOf(impl, node_id);
  if (key < 0 || type == nullptr || hash == nullptr || flags == nullptr) return suiteError_Fail;
  CopyText(impl.nodes[static_cast<std::size_t>(key)].type, type, kPrNodeTypeBytes);
  CopyText(impl.nodes[static_cast<std::size_t>(key)].hash, hash, kPrNodeHashBytes);
  *flags = 0;
  return suiteError_NoError;
}
prSuiteError GetNodeInputCountC(csSDK_int32 node_id, csSDK_int32* count) {
  if (auto injected = Injected("GetNodeInputCount")) return *injected;
  auto& impl = G();
  std::lock_guard lock(impl.mutex);
  const int key = NodeOf(impl, node_id);
  if (key < 0 || count == nullptr) return suiteError_Fail;
  *count = static_cast<csSDK_int32>(impl.nodes[static_cast<std::size_t>(key)].inputs.size());
  return suiteError_NoError;
}
// The input comes back as an acquired node that the caller must release separately; releasing the
// parent does not release it.
prSuiteError AcquireInputNodeIDC(csSDK_int32 node_id, csSDK_int32 index, PrTime* offset, csSDK_int32* input) {
  if (auto injected = Injected("AcquireInputNodeID")) return *injected;
  auto& impl = G();
  std::lock_guard lock(impl.mutex);
  const int key = NodeOf(impl, node_id);
  if (key < 0 || input == nullptr) return suiteError_Fail;
  const auto& inputs = impl.nodes[static_cast<std::size_t>(key)].inputs;
  if (index < 0 || static_cast<std::size_t>(index) >= inputs.size()) return suiteError_Fail;
  // The offset is optional for the caller and is reported as 0 for every input.
  if (offset != nullptr) *offset = 0;
  *input = HandOutNode(impl, inputs[static_cast<std::size_t>(index)]);
  return suiteError_NoError;
}
prSuiteError GetNodeOperatorCountC(csSDK_int32 node_id, csSDK_int32* count) {
  if (auto injected = Injected("GetNodeOperatorCount")) return *injected;
  auto& impl = G();
  std::lock_guard lock(impl.mutex);
  const int key = NodeOf(impl, node_id);
  if (key < 0 || count == nullptr) return suiteError_Fail;
  *count = static_cast<csSDK_int32>(impl.nodes[static_cast<std::size_t>(key)].operators.size());
  return suiteError_NoError;
}
// Works like AcquireInputNodeID on the operators list, so the returned id is likewise a hold of
// its own.
prSuiteError AcquireOperatorNodeIDC(csSDK_int32 node_id, csSDK_int32 index, csSDK_int32* op) {
  if (auto injected = Injected("AcquireOperatorNodeID")) return *injected;
  auto& impl = G();
  std::lock_guard lock(impl.mutex);
  const int key = NodeOf(impl, node_id);
  if (key < 0 || op == nullptr) return suiteError_Fail;
  const auto& operators = impl.nodes[static_cast<std::size_t>(key)].operators;
  if (index < 0 || static_cast<std::size_t>(index) >= operators.size()) return suiteError_Fail;
  *op = HandOutNode(impl, operators[static_cast<std::size_t>(index)]);
  return suiteError_NoError;
}
// Returns a fresh zero-terminated copy of the property text, which the caller owns and must return
// through PrDisposePtr. An absent property fails without allocating.
prSuiteError GetNodePropertyC(csSDK_int32 node_id, const A_char* key_text, PrMemoryPtr* value) {
  if (auto injected = Injected("GetNodeProperty")) return *injected;
  auto& impl = G();
  std::lock_guard lock(impl.mutex);
  const int key = NodeOf(impl, node_id);
  if (key < 0 || key_text == nullptr || value == nullptr) return suiteError_Fail;
  const auto& properties = impl.nodes[static_cast<std::size_t>(key)].properties;
  const auto found = properties.find(key_text);
  if (found == properties.end()) return suiteError_Fail;
  // Allocated with new[] because PrDisposePtrC and the destructor free it with delete[].
  char* memory = new char[found->second.size() + 1];
  std::memcpy(memory, found->second.c_str(), found->second.size() + 1);
  *value = reinterpret_cast<PrMemoryPtr>(memory);
  impl.live_memory.insert(*value);
  return suiteError_NoError;
}
// A set param_count replaces the real number, while GetParam keeps checking the real list, so
// indices beyond that list fail whatever count was announced.
prSuiteError GetParamCountC(csSDK_int32 node_id, csSDK_int32* count) {
  if (auto injected = Injected("GetParamCount")) return *injected;
  auto& impl = G();
  std::lock_guard lock(impl.mutex);
  const int key = NodeOf(impl, node_id);
  if (key < 0 || count == nullptr) return suiteError_Fail;
  const GraphNode& node = impl.nodes[static_cast<std::size_t>(key)];
  *count = node.param_count ? *node.param_count : static_cast<csSDK_int32>(node.params.size());
  return suiteError_NoError;
}
// Fills in the type and mFloat64 only; the value is evaluated from the keys at the given node
// time.
prSuiteError GetParamC(csSDK_int32 node_id, csSDK_int32 index, PrTime time, PrParam* param) {
  if (auto injected = Injected("GetParam")) return *injected;
  auto& impl = G();
  std::lock_guard lock(impl.mutex);
  const int key = NodeOf(impl, node_id);
  if (key < 0 || param == nullptr) return suiteError_Fail;
  const auto& params = impl.nodes[static_cast<std::size_t>(key)].params;
  if (index < 0 || static_cast<std::size_t>(index) >= params.size()) return suiteError_Fail;
  const GraphParam& source = params[static_cast<std::size_t>(index)];
  param->mType = source.type;
  param->mFloat64 = ParamAt(source, time);
  return suiteError_NoError;
}
// Finds the first key strictly after the given time: with keys at 0 and 10, time 0 gives 10, and
// time 10 gives suiteError_NoKeyframeAfterInTime. Passing each result back in therefore walks the
// keys and ends.
prSuiteError GetNextKeyframeTimeC(csSDK_int32 node_id, csSDK_int32 index, PrTime time, PrTime* key_time,
                                  A_long* interpolation) {
  if (auto injected = Injected("GetNextKeyframeTime")) return *injected;
  auto& impl = G();
  std::lock_guard lock(impl.mutex);
  const int key = NodeOf(impl, node_id);
  if (key < 0 || key_time == nullptr) return suiteError_Fail;
  const auto& params = impl.nodes[static_cast<std::size_t>(key)].params;
  if (index < 0 || static_cast<std::size_t>(index) >= params.size()) return suiteError_Fail;
  // Not const, because the scripted answers below advance a counter stored in the parameter.
  GraphParam& param = impl.nodes[static_cast<std::size_t>(key)].params[static_cast<std::size_t>(index)];
  // A script overrides the real keys: successive calls return its entries in order whatever time
  // is asked, and interpolation is not written. Once the entries are used up, the call reports
  // that no key follows.
  if (!param.scripted_next_keys.empty()) {
    if (param.scripted_calls >= param.scripted_next_keys.size()) return suiteError_NoKeyframeAfterInTime;
    *key_time = param.scripted_next_keys[param.scripted_calls++];
    return suiteError_NoError;
  }
  const auto& keys = param.keys;
  const auto next = keys.upper_bound(time);
  if (next == keys.end()) return suiteError_NoKeyframeAfterInTime;
  *key_time = next->first;
  if (interpolation != nullptr) *interpolation = 0;
  return suiteError_NoError;
}
// Scales the time, rounds to the nearest tick and then adds the offset: time 100 with rate 0.5 and
// offset 10 gives 60.
prSuiteError TransformNodeTimeC(csSDK_int32 node_id, PrTime time, PrTime* out) {
  if (auto injected = Injected("TransformNodeTime")) return *injected;
  auto& impl = G();
  std::lock_guard lock(impl.mutex);
  const int key = NodeOf(impl, node_id);
  if (key < 0 || out == nullptr) return suiteError_Fail;
  const GraphNode& node = impl.nodes[static_cast<std::size_t>(key)];
  *out = static_cast<PrTime>(std::llround(static_cast<double>(time) * node.transform_rate)) +
         node.transform_offset;
  return suiteError_NoError;
}
// Returns the rate stored on the node, the same at every time. It is a separate setting from the
// transform_rate used by TransformNodeTime, so a test must set both if they are to agree.
prSuiteError GetRelativeRateC(csSDK_int32 node_id, PrTime, double* rate) {
  if (auto injected = Injected("GetVideoSegmentRelativeRate")) return *injected;
  auto& impl = G();
  std::lock_guard lock(impl.mutex);
  const int key = NodeOf(impl, node_id);
  if (key < 0 || rate == nullptr) return suiteError_Fail;
  *rate = impl.nodes[static_cast<std::size_t>(key)].relative_rate;
  return suiteError_NoError;
}

// ---- Premiere Memory Manager Suite 4 ----
void PrDisposePtrC(PrMemoryPtr ptr) {
  auto& impl = G();
  std::lock_guard lock(impl.mutex);
  // The pointer is looked up before it is freed, so a repeated or foreign pointer is recorded and
  // never reaches delete[].
  if (impl.live_memory.erase(ptr) == 0) {
    impl.violations.push_back("host memory disposed twice or never handed out");
    return;
  }
  delete[] reinterpret_cast<char*>(ptr);
}
// No size is stored with a block. The blocks handed out are zero-terminated texts, so the size is
// measured again: "abc" gives 4. An unknown pointer gives 0 and is not read.
A_u_long PrGetPtrSizeC(PrMemoryPtr ptr) {
  auto& impl = G();
  std::lock_guard lock(impl.mutex);
  if (impl.live_memory.count(ptr) == 0) return 0;
  return static_cast<A_u_long>(std::strlen(reinterpret_cast<const char*>(ptr)) + 1);
}

// ---- Premiere Time Suite 1 and Sequence Info Suite 9 ----
prSuiteError GetTicksPerSecondC(PrTime* ticks) {
  if (auto injected = Injected("GetTicksPerSecond")) return *injected;
  if (ticks == nullptr) return suiteError_Fail;
  *ticks = Graph().ticks_per_second;
  return suiteError_NoError;
}
prSuiteError GetFrameRectC(PrTimelineID timeline, prRect* rect) {
  if (auto injected = Injected("GetFrameRect")) return *injected;
  if (rect == nullptr || timeline != Graph().timeline_id) return suiteError_Fail;
  *rect = Graph().frame_rect;
  return suiteError_NoError;
}
// The identifier of a timeline's working colour space: its id in the first bytes, then a marker.
PrSDKColorSpaceID WorkingSpaceId(PrTimelineID timeline) {
  // Zeroed first because KnownSpace compares the whole array, including the bytes not written
  // here.
  PrSDKColorSpaceID id{};
  std::memcpy(id.id, &timeline, sizeof(timeline));
  std::memcpy(id.id + 8, "QVWCS", 5);
  return id;
}
// Rebuilds the identifier from the current timeline id and compares every byte, so a space
// obtained before timeline_id changed is no longer recognised.
bool KnownSpace(const PrSDKColorSpaceID* space) {
  const PrSDKColorSpaceID expected = WorkingSpaceId(Graph().timeline_id);
  return space != nullptr && std::memcmp(space->id, expected.id, sizeof(expected.id)) == 0;
}
prSuiteError GetWorkingColorSpaceC(PrTimelineID timeline, PrSDKColorSpaceID* space) {
  if (auto injected = Injected("GetWorkingColorSpace")) return *injected;
  if (space == nullptr || timeline != Graph().timeline_id) return suiteError_Fail;
  *space = WorkingSpaceId(timeline);
  return suiteError_NoError;
}

// ---- Color Management Suite 1 ----
prSuiteError GetColorSpaceTypeC(const PrSDKColorSpaceID* space, A_long* type) {
  if (auto injected = Injected("GetColorSpaceType")) return *injected;
  if (type == nullptr || !KnownSpace(space)) return suiteError_Fail;
  *type = Graph().colour_space_type;
  return suiteError_NoError;
}
prSuiteError GetSEICodesC(const PrSDKColorSpaceID* space, PrSDKColorSEICodes* codes) {
  if (auto injected = Injected("GetSEICodes")) return *injected;
  const A_long type = Graph().colour_space_type;
  // Codes are available only while the colour space type is 3 or 5; with any other type the call
  // fails, even for a known space.
  if (codes == nullptr || !KnownSpace(space) || (type != 3 && type != 5)) return suiteError_Fail;
  codes->codes[0] = Graph().sei_primaries;
  codes->codes[1] = Graph().sei_transfer;
  return suiteError_NoError;
}

// ---- Premiere PPix Suite 1 and PPix Cache Suite 8 ----
Image* ImageOf(PPixHand hand) { return reinterpret_cast<Image*>(hand); }

// Looks the address up without reading through it, so a disposed or foreign handle can be tested.
// Needs the mutex.
bool Live(const PremiereGraph::Impl& impl, PPixHand hand) {
  return impl.live_images.count(ImageOf(hand)) != 0;
}

// Frees the image itself. Pixels that a cache entry still shares stay alive.
prSuiteError DisposeC(PPixHand hand) {
  auto& graph = Graph();
  auto& impl = graph.impl();
  std::lock_guard lock(impl.mutex);
  if (impl.live_images.erase(ImageOf(hand)) == 0) {
    impl.violations.push_back("host image disposed twice or never handed out");
    return suiteError_Fail;
  }
  delete ImageOf(hand);
  ++impl.disposed_images;
  return suiteError_NoError;
}
// The failure name is "PPixGetPixels", not the slot name GetPixels that Offer lists; the bounds
// and row bytes functions are prefixed in the same way.
prSuiteError GetPixelsC(PPixHand hand, A_long, A_char** pixels) {
  if (auto injected = Injected("PPixGetPixels")) return *injected;
  auto& impl = G();
  std::lock_guard lock(impl.mutex);
  if (pixels == nullptr || !Live(impl, hand)) return suiteError_Fail;
  *pixels = ImageOf(hand)->pixels->data();
  return suiteError_NoError;
}
prSuiteError GetBoundsC(PPixHand hand, prRect* bounds) {
  if (auto injected = Injected("PPixGetBounds")) return *injected;
  auto& impl = G();
  std::lock_guard lock(impl.mutex);
  if (bounds == nullptr || !Live(impl, hand)) return suiteError_Fail;
  *bounds = ImageOf(hand)->bounds;
  return suiteError_NoError;
}
prSuiteError GetRowBytesC(PPixHand hand, csSDK_int32* row_bytes) {
  if (auto injected = Injected("PPixGetRowBytes")) return *injected;
  auto& impl = G();
  std::lock_guard lock(impl.mutex);
  if (row_bytes == nullptr || !Live(impl, hand)) return suiteError_Fail;
  *row_bytes = ImageOf(hand)->row_bytes;
  return suiteError_NoError;
}
prSuiteError PPixGetPixelFormatC(PPixHand hand, PrPixelFormat* format) {
  if (auto injected = Injected("PPixGetPixelFormat")) return *injected;
  auto& impl = G();
  std::lock_guard lock(impl.mutex);
  if (format == nullptr || !Live(impl, hand)) return suiteError_Fail;
  *format = ImageOf(hand)->format;
  return suiteError_NoError;
}
// Takes the full fixed length, so zero bytes inside an identifier do not end the key.
std::string IdentifierKey(const prPluginID* id) {
  return std::string(reinterpret_cast<const char*>(id->id), sizeof(id->id));
}
prSuiteError GetFrameByIdentifierC(const prPluginID* id, PPixHand* frame) {
  if (auto injected = Injected("GetFrameByIdentifier")) return *injected;
  auto& impl = G();
  std::lock_guard lock(impl.mutex);
  if (id == nullptr || frame == nullptr) return suiteError_Fail;
  const auto found = impl.cache.find(IdentifierKey(id));
  if (found == impl.cache.end()) return suiteError_Fail;
  // Each hit yields a separate live image that needs its own Dispose, even when the same
  // identifier is fetched twice.
  auto* copy = new Image(*found->second);
  impl.live_images.insert(copy);
  *frame = reinterpret_cast<PPixHand>(copy);
  return suiteError_NoError;
}
prSuiteError AddFrameToCacheC(const prPluginID* id, PPixHand frame) {
  if (auto injected = Injected("AddFrameToCache")) return *injected;
  auto& impl = G();
  std::lock_guard lock(impl.mutex);
  if (id == nullptr || !Live(impl, frame)) return suiteError_Fail;
  // Stores a copy, so the caller still owns its frame and must dispose it. An entry already under
  // this identifier is replaced.
  impl.cache[IdentifierKey(id)] = std::make_shared<Image>(*ImageOf(frame));
  return suiteError_NoError;
}

// ---- MediaCore Video Segment Render Suite 7 ----
std::uint64_t Fnv(std::uint64_t hash, std::int64_t value) {
  // Feeds the value into the hash one byte at a time, lowest byte first, in the xor-then-multiply
  // order of FNV-1a. The fixed order makes the result depend on the value alone, not on the
  // machine's byte order.
  for (int i = 0; i < 8; ++i) {
    hash ^= static_cast<std::uint8_t>(value >> (8 * i));
    hash *= 1099511628211ull;
  }
  return hash;
}

// Records the call's arguments for Requests. The node id is turned into its key, or -1 when it is
// not held, so tests can compare it with what AddNode returned. Needs the mutex.
GraphRenderRequest RequestOf(PremiereGraph::Impl& impl, PrTimelineID timeline, csSDK_int32 node_id,
                             A_long prefix, PrTime sequence_time, PrTime node_time, PrTime frame_time,
                             A_long width, A_long height, const PrRenderParams* params, bool identify) {
  GraphRenderRequest request;
  request.timeline_id = timeline;
  request.clip_node = NodeOf(impl, node_id);
  request.prefix = prefix;
  request.sequence_time = sequence_time;
  request.node_time = node_time;
  request.frame_time = frame_time;
  request.sequence_width = width;
  request.sequence_height = height;
  if (params != nullptr) request.params = *params;
  request.identify = identify;
  return request;
}

// Derives a repeatable identifier from the node's hash, the prefix, the node time and the
// requested size and format. The sequence time and frame time are recorded but not hashed, so two
// requests that differ only in these share an identifier and hence a cache entry.
prSuiteError GetIdentifierForFrameC(PrTimelineID timeline, csSDK_int32 node_id, csSDK_int32, A_long prefix,
                                    PrTime sequence_time, PrTime node_time, PrTime frame_time, A_long width,
                                    A_long height, A_Ratio, const PrRenderParams* params,
                                    prPluginID* identifier) {
  if (auto injected = Injected("GetIdentifierForFrame")) return *injected;
  PremiereGraph& graph = Graph();
  auto& impl = graph.impl();
  std::lock_guard lock(impl.mutex);
  if (identifier == nullptr || params == nullptr) return suiteError_Fail;
  const GraphRenderRequest request = RequestOf(impl, timeline, node_id, prefix, sequence_time, node_time,
                                               frame_time, width, height, params, true);
  impl.requests.push_back(request);
  std::memset(identifier->id, 0, sizeof(identifier->id));
  // With identification switched off or a node that is not held, the call succeeds with an
  // all-zero identifier. The request has already been recorded by then.
  if (!graph.identify_frames || request.clip_node < 0) return suiteError_NoError;
  std::uint64_t hash = 14695981039346656037ull;
  for (char c : impl.nodes[static_cast<std::size_t>(request.clip_node)].hash) hash = Fnv(hash, c);
  for (std::int64_t value : {std::int64_t{prefix}, std::int64_t{node_time}, std::int64_t{params->width},
                             std::int64_t{params->height}, std::int64_t{params->format}}) {
    hash = Fnv(hash, value);
  }
  std::memcpy(identifier->id, &hash, sizeof(hash));
  // Keeps a real identifier different from the all-zero answer even if the hash itself were 0.
  identifier->id[8] = 1;
  return suiteError_NoError;
}

// A new live image of the request's raster (or the scripted size and format), pixels set to a
// pattern of position and node time.
Image* NewImage(PremiereGraph& graph, const GraphRenderRequest& request, int variant) {
  auto* image = new Image;
  // The scripted format and size are read at delivery, not when the request was made, and may
  // differ from what the effect asked for.
  image->format = graph.delivered_format ? *graph.delivered_format : request.params.format;
  const A_long width = graph.delivered_size ? graph.delivered_size->first : request.params.width;
  const A_long height = graph.delivered_size ? graph.delivered_size->second : request.params.height;
  // The rectangle is ordered top, left, bottom, right, which is why the height comes before the
  // width.
  image->bounds = prRect{0, 0, static_cast<A_short>(height), static_cast<A_short>(width)};
  const int bytes_per_pixel = image->format == PrPixelFormat_BGRA_4444_32f ? 16 : 4;
  // Rows are packed without padding: 1920 pixels at 4 bytes give 7680. Counting at least one pixel
  // and one row keeps the buffer non-empty for a zero size, while the bounds still report the
  // zero.
  image->row_bytes = static_cast<csSDK_int32>(std::max<A_long>(width, 1) * bytes_per_pixel);
  image->pixels = std::make_shared<std::vector<char>>(static_cast<std::size_t>(image->row_bytes) *
                                                      static_cast<std::size_t>(std::max<A_long>(height, 1)));
  // A flat colour per delivery, so that a second delivery of a request differs from the first.
  auto& bytes = *image->pixels;
  // Delivery 0 fills floats with 0.25 or bytes with 0x40; delivery 1 uses 0.375 or 0x41.
  if (bytes_per_pixel == 16) {
    auto* floats = reinterpret_cast<float*>(bytes.data());
    std::fill(floats, floats + bytes.size() / 4, 0.25f + 0.125f * static_cast<float>(variant));
  } else {
    std::memset(bytes.data(), 0x40 + variant, bytes.size());
  }
  return image;
}

// Runs on a completion thread. The image is registered as live before the callback sees it, and
// the receiver then has to dispose it. The status and the image are independent settings, so an
// error may arrive with a frame and a success without one.
void Deliver(PremiereGraph& graph, PrSDKAsyncFrameCompletion completion, void* context,
             const GraphRenderRequest& request, int variant) {
  PPixHand frame = nullptr;
  {
    auto& impl = graph.impl();
    std::lock_guard lock(impl.mutex);
    if (graph.completion_delivers_image) {
      Image* image = NewImage(graph, request, variant);
      impl.live_images.insert(image);
      frame = reinterpret_cast<PPixHand>(image);
    }
  }
  // Called after the lock is released, because the callback may use suite functions that take the
  // same mutex, which is not recursive.
  completion(context, graph.completion_status, frame);
}

// Accepts the request and returns at once; the result arrives through the completion on another
// thread. A null params or completion fails before anything is recorded.
prSuiteError RenderFrameAsyncC(PrTimelineID timeline, csSDK_int32 node_id, csSDK_int32, A_long prefix,
                               PrTime sequence_time, PrTime node_time, PrTime frame_time, A_long width,
                               A_long height, A_Ratio, const PrRenderParams* params,
                               PrSDKAsyncFrameCompletion completion, void* context) {
  if (auto injected = Injected("RenderFrameAsync")) return *injected;
  PremiereGraph& graph = Graph();
  auto& impl = graph.impl();
  if (params == nullptr || completion == nullptr) return suiteError_Fail;
  GraphRenderRequest request;
  {
    std::lock_guard lock(impl.mutex);
    request = RequestOf(impl, timeline, node_id, prefix, sequence_time, node_time, frame_time, width, height,
                        params, false);
    impl.requests.push_back(request);
    if (graph.completion_mode == CompletionMode::kNever) {
      impl.pending.push_back({completion, context, request});
    } else {
      // In kTwice mode one thread calls the completion twice in a row, with variants 0 and 1, so
      // the effect receives two distinct images for one request.
      const int calls = graph.completion_mode == CompletionMode::kTwice ? 2 : 1;
      const auto delay = graph.completion_delay;
      // Arguments are captured by value because the caller's may be gone after the delay; the
      // graph is captured by reference. The new thread can start while this lock is held, and then
      // waits for it inside Deliver.
      impl.threads.emplace_back([&graph, completion, context, request, calls, delay] {
        std::this_thread::sleep_for(delay);
        for (int call = 0; call < calls; ++call) Deliver(graph, completion, context, request, call);
      });
    }
  }
  // Runs without the lock, so the callback may use the graph. Its order relative to the completion
  // is not fixed.
  if (graph.on_render_request) graph.on_render_request();
  return suiteError_NoError;
}

// Pairs a function's name with an action that sets that table entry to null. The action keeps the
// table's address, so the table must still exist when it runs.
#define QUORBELIX_SLOT(table, function)                        \
  {                                                            \
#function, [slot = &(table)] { slot->function = nullptr; } \
  }

}  // namespace

PremiereGraph::PremiereGraph() : impl_(std::make_unique<Impl>()) {}

// Completions are joined first, since they may still add live images. Joining must also happen
// before the lock is taken, because Deliver needs it. What the effect never returned is then freed
// here; cached images go with their shared pointers.
PremiereGraph::~PremiereGraph() {
  JoinCompletions();
  std::lock_guard lock(impl_->mutex);
  for (PrMemoryPtr ptr : impl_->live_memory) delete[] reinterpret_cast<char*>(ptr);
  for (Image* image : impl_->live_images) delete image;
}

// Registers the suites with the broker. The tables other than utility11 lie inside Impl, so the
// effect may use them only while the graph lives. They are filled by position, so each list must
// follow the member order of its suite struct.
void PremiereGraph::Offer(SuiteBroker& broker, PF_UtilitySuite& utility11) {
  Impl& s = *impl_;
  // Only these three entries of the utility suite are set here; the others stay as the caller left
  // them.
  utility11.GetClipFileName = GetClipFileNameC;
  utility11.GetSequenceTime = GetSequenceTimeC;
  utility11.GetContainingTimelineID = GetContainingTimelineIDC;
  broker.Offer(kPFUtilitySuite, kPFUtilitySuiteVersion11, &utility11,
               {QUORBELIX_SLOT(utility11, GetFilterInstanceID), QUORBELIX_SLOT(utility11, GetMediaFieldType),
                QUORBELIX_SLOT(utility11, EffectWantsCheckedOutFramesToMatchRenderPixelFormat),
                QUORBELIX_SLOT(utility11, GetClipFileName), QUORBELIX_SLOT(utility11, GetSequenceTime),
                QUORBELIX_SLOT(utility11, GetContainingTimelineID)});
  s.strings = {DisposeStringC, CopyToUTF8StringC};
  broker.Offer(kPrSDKStringSuite, kPrSDKStringSuiteVersion1, &s.strings,
               {QUORBELIX_SLOT(s.strings, DisposeString), QUORBELIX_SLOT(s.strings, CopyToUTF8String)});
  s.segments = {AcquireVideoSegmentsIDC,
                ReleaseVideoSegmentsIDC,
                GetSegmentCountC,
                GetSegmentInfoC,
                AcquireNodeIDC,
                ReleaseVideoNodeIDC,
                GetNodeInfoC,
                GetNodeInputCountC,
                AcquireInputNodeIDC,
                GetNodeOperatorCountC,
                AcquireOperatorNodeIDC,
                GetNodePropertyC,
                GetParamCountC,
                GetParamC,
                GetNextKeyframeTimeC,
                TransformNodeTimeC,
                GetRelativeRateC};
  // Only the functions named in this list get an action that nulls their entry. The acquire and
  // release functions are not among them.
  broker.Offer(
      kPrSDKVideoSegmentSuite, kPrSDKVideoSegmentSuiteVersion9, &s.segments,
      {QUORBELIX_SLOT(s.segments, GetParamCount), QUORBELIX_SLOT(s.segments, GetParam),
       QUORBELIX_SLOT(s.segments, GetNextKeyframeTime), QUORBELIX_SLOT(s.segments, TransformNodeTime),
       QUORBELIX_SLOT(s.segments, GetVideoSegmentRelativeRate)});
  s.render = {GetIdentifierForFrameC, RenderFrameAsyncC};
  broker.Offer(kPrSDKVideoSegmentRenderSuite, kPrSDKVideoSegmentRenderSuiteVersion7, &s.render,
               {QUORBELIX_SLOT(s.render, GetIdentifierForFrame), QUORBELIX_SLOT(s.render, RenderFrameAsync)});
  s.ppix = {DisposeC, GetPixelsC, GetBoundsC, GetRowBytesC, PPixGetPixelFormatC};
  broker.Offer(kPrSDKPPixSuite, kPrSDKPPixSuiteVersion1, &s.ppix,
               {QUORBELIX_SLOT(s.ppix, Dispose), QUORBELIX_SLOT(s.ppix, GetPixels)});
  s.ppix_cache = {GetFrameByIdentifierC, AddFrameToCacheC};
  broker.Offer(kPrSDKPPixCacheSuite, kPrSDKPPixCacheSuiteVersion8, &s.ppix_cache,
               {QUORBELIX_SLOT(s.ppix_cache, GetFrameByIdentifier)});
  s.memory = {PrDisposePtrC, PrGetPtrSizeC};
  broker.Offer(kPrSDKMemoryManagerSuite, kPrSDKMemoryManagerSuiteVersion4, &s.memory, {});
  s.time = {GetTicksPerSecondC};
  broker.Offer(kPrSDKTimeSuite, kPrSDKTimeSuiteVersion1, &s.time, {});
  s.sequence_info = {GetFrameRectC, GetWorkingColorSpaceC};
  broker.Offer(kPrSDKSequenceInfoSuite, kPrSDKSequenceInfoSuiteVersion9, &s.sequence_info,
               {QUORBELIX_SLOT(s.sequence_info, GetWorkingColorSpace)});
  s.colour = {GetColorSpaceTypeC, GetSEICodesC};
  broker.Offer(kPrSDKColorManagementSuite, kPrSDKColorManagementSuiteVersion1, &s.colour,
               {QUORBELIX_SLOT(s.colour, GetColorSpaceType), QUORBELIX_SLOT(s.colour, GetSEICodes)});
}

#undef QUORBELIX_SLOT

// Returns the key by which segments' roots and other nodes' inputs and operators refer to this
// node, so nodes are usually added before those that point to them.
int PremiereGraph::AddNode(GraphNode node) {
  std::lock_guard lock(impl_->mutex);
  impl_->nodes.push_back(std::move(node));
  return static_cast<int>(impl_->nodes.size() - 1);
}

// Throws std::out_of_range for an unknown key. The lock covers only the lookup: the reference is
// used without it, and a later AddNode may reallocate the vector and invalidate it.
GraphNode& PremiereGraph::node(int key) {
  std::lock_guard lock(impl_->mutex);
  return impl_->nodes.at(static_cast<std::size_t>(key));
}

std::size_t PremiereGraph::node_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->nodes.size();
}

std::vector<GraphRenderRequest> PremiereGraph::Requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

// Completes each parked kNever request once, without delay, each on its own thread, and returns
// without waiting for them. Call JoinCompletions to know that they have finished.
void PremiereGraph::FirePendingCompletions() {
  std::lock_guard lock(impl_->mutex);
  for (const Impl::Pending& pending : impl_->pending) {
    // The entry is copied into the lambda because the list is cleared below while the threads may
    // still be waiting for the mutex.
    impl_->threads.emplace_back(
        [this, pending] { Deliver(*this, pending.completion, pending.context, pending.request, 0); });
  }
  impl_->pending.clear();
}

// Repeats until no threads are left, because a completion may itself request another render and so
// add a thread during the join. Must not be called from a completion, which would then wait for
// itself.
void PremiereGraph::JoinCompletions() {
  for (;;) {
    std::vector<std::thread> threads;
    {
      // The threads are moved out under the lock and joined without it; holding it while joining
      // would block a Deliver that is waiting for it.
      std::lock_guard lock(impl_->mutex);
      threads.swap(impl_->threads);
    }
    if (threads.empty()) return;
    for (std::thread& thread : threads) thread.join();
  }
}

int PremiereGraph::DisposedImages() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->disposed_images;
}

std::size_t PremiereGraph::CachedFrames() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->cache.size();
}

std::size_t PremiereGraph::LiveImages() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->live_images.size();
}

// Lists only kinds with something outstanding, so an empty result means everything was returned.
// Frames held by the cache are not counted.
std::vector<std::string> PremiereGraph::Outstanding() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::string> out;
  auto add = [&out](std::size_t count, const char* what) {
    if (count != 0) out.push_back(std::to_string(count) + " " + what + " never handed back");
  };
  add(impl_->live_segments.size(), "segment list(s)");
  std::size_t nodes = 0;
  // Sums holds rather than ids: one node acquired three times and released once counts as 2.
  for (const auto& [id, count] : impl_->live_nodes) nodes += static_cast<std::size_t>(count);
  add(nodes, "node id(s)");
  add(impl_->live_memory.size(), "property value(s)");
  add(impl_->live_strings.size(), "host string(s)");
  add(impl_->live_images.size(), "host image(s)");
  return out;
}

std::vector<std::string> PremiereGraph::Violations() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->violations;
}

}  // namespace quorbelix::host_sim
