#pragma once
// Premiere Pro's node state words: the project state that Premiere keeps in the keyframes of the
// effect node's hidden `state_storage` parameter, read through the video segment suite. Each word
// is a keyframe's value (value-coded) or is spread over the times of two keyframes (time-coded);
// the words are a magic, the payload length, the payload's SHA-256 and the payload (a state
// record), as ProjectStateWordBytes decodes them.
//
// Each instance keeps the eight header words, the node hash and the state of its last good read;
// unchanged words on the same node are answered from it without reading the payload again. The
// reader holds the instance's node-state mutex for the whole call (never with the instance
// mutex). Failures write "adobe state storage invalid reason=… error=…" (at most 4 lines in the
// process) and leave the cache as it was.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>

#include "host/adobe/shared/premiere_graph.h"
#include "host/adobe/shared/project_state.h"
#include "platform/host_sdk/suites.h"

namespace quorbelix::adobe {

class ProductionEffectState;

// The words of the last good read of an instance, guarded by its own mutex.
struct NodeStateCache {
  std::mutex mutex;
  bool valid = false;
  std::array<std::uint64_t, 8> header{};
  PremiereNodeHash node_hash{};
  std::optional<ProjectState> state;
};

// Reads the node state words of one effect node. True with `out` set to the stored state, or
// true with `out` untouched when the node carries no words; false when the words cannot be read,
// do not decode, fail their digest or are followed by another keyframe, or the host asked to
// stop. `out` may be null.
bool ReadNodeProjectState(const PF_InData* in_data, const PrSDKVideoSegmentSuite9* segments, csSDK_int32 node,
                          const PremiereNodeHash& node_hash, ProductionEffectState& state,
                          std::optional<ProjectState>* out);

}  // namespace quorbelix::adobe
