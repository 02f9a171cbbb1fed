#pragma once
// What the plug-in asks After Effects about itself through the host's general plug-in suites.
// Every query answers through its result; none throws and none reports failure otherwise.
// Suites acquired before a failure are always released.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/adobe/host_access/ae_host_text.h"
#include "platform/host_sdk/suites.h"

namespace quorbelix::adobe::ae {

// What After Effects says the effect layer's source is. Footage and image-sequence are the only
// kinds an edit can certify.
enum class AeSourceKind : std::uint8_t {
  kFootage = 0,
  kImageSequence = 1,
  kComposition = 2,
  kSolid = 3,
  kPlaceholder = 4,
  kMissing = 5,
  kAdjustmentLayer = 6,
  kTextOrShape = 7,
  kCameraOrLight = 8,
  kNoSource = 9,
  kUnavailable = 10,
  kImageSequenceTooLong = 11,
};

// The largest image sequence that is listed frame by frame and certified as one source.
inline constexpr std::int64_t kMaxSequenceFiles = 50000;

// The layer's timing, in layer time. Valid only when the stretch, in point and duration were all
// read and the layer-source query ran to its end.
struct AeLayerTiming {
  bool valid = false;
  double stretch = 1.0;
  bool time_remapped = false;
  bool frame_blending = false;
  double native_frame_rate = 0.0;  // footage that is not a still
  double in_point = 0.0;           // seconds
  double duration = 0.0;           // seconds
};

struct AeLayerSource {
  AeSourceKind kind = AeSourceKind::kUnavailable;
  std::filesystem::path footage_path;  // the single file, or the first frame file of a sequence
  std::int64_t composition_item_id = 0;
  std::int64_t layer_id = 0;
  std::int64_t source_item_id = 0;
  std::int64_t file_count = 0;
  // Set for a sequence (more than one file).
  std::int64_t sequence_item_id = 0;
  std::int64_t sequence_file_count = 0;
  std::int64_t sequence_start_frame = -1;
  std::int64_t sequence_end_frame = -1;
  std::filesystem::path first_frame_path;
  std::filesystem::path last_frame_path;  // only for at most kMaxSequenceFiles files
  bool using_proxy = false;
  AeLayerTiming timing;
  // The first non-zero error a suite call answered; -1 when a required suite was missing.
  std::int32_t error = 0;
};

// The part of a layer source that describes an image sequence; equal listings name the same
// frame files as far as the host can tell.
struct AeSequenceListing {
  std::int64_t item_id = 0;
  std::int64_t file_count = 0;
  std::int64_t start_frame = -1;
  std::int64_t end_frame = -1;
  std::filesystem::path first_frame_path;
  std::filesystem::path last_frame_path;

  static AeSequenceListing Of(const AeLayerSource& source) {
    return {source.sequence_item_id,   source.sequence_file_count, source.sequence_start_frame,
            source.sequence_end_frame, source.first_frame_path,    source.last_frame_path};
  }
  bool operator==(const AeSequenceListing&) const = default;
};

// The project's working colour space.
struct AeWorkingSpace {
  std::int32_t bits_per_channel = 0;  // as the caller gave it
  bool has_gamma = false;
  float approximate_gamma = 0.0f;
  std::string profile_description;
  bool ocio = false;
  std::string ocio_working_space;
};

// The layer the effect is applied to and its source: kind, footage file or sequence frames,
// ids and timing. Without in data the defaults; kind unavailable when a suite is missing or the
// host cannot say.
AeLayerSource QueryLayerSource(const PF_InData* in_data);

// The path of every frame file of the layer's image sequence, in frame order, when the footage
// has exactly `expected_count` files (2 to kMaxSequenceFiles); a frame whose path the host
// refuses is an empty path. Empty on any other failure.
std::vector<std::filesystem::path> QuerySequenceFrames(const PF_InData* in_data, std::int64_t expected_count);

// The working colour space seen by the registered plug-in `plugin_id`: the OCIO colour space when
// OCIO manages colour, else the composition's working profile (gamma and description). Returned
// with only `bits_per_channel` set without in data or with plugin id 0.
AeWorkingSpace QueryWorkingSpace(const PF_InData* in_data, std::uint32_t plugin_id,
                                 std::int32_t bits_per_channel);

// The host's state word of the input layer (parameter 0) over all time, when the host gives one.
std::optional<PF_State> QueryInputState(const PF_InData* in_data);

// The instance's sequence data, read-only: valid only while the host keeps it unchanged. Empty
// when the host has none or cannot give it.
std::span<const std::uint8_t> ReadConstSequenceData(const PF_InData* in_data);

// Read a host memory handle of zero-terminated UTF-16 text as a path (UTF-8), or any host text
// through DecodeHostText (ae_host_text.h). The handle is always freed, also when reading it failed; a null
// handle gives an empty result.
std::filesystem::path TakeHandlePath(const AEGP_MemorySuite1& memory, AEGP_MemHandle handle);
std::string TakeHandleText(const AEGP_MemorySuite1& memory, AEGP_MemHandle handle);

// Registers the module as an After Effects general plug-in named "Quorbelix" (no global refcon)
// through "AEGP Utility Suite" 13. The host's plug-in id when the registration answered 0;
// nothing when the suite or its function is missing, the call fails or anything throws.
std::optional<std::uint32_t> RegisterAegpPlugin(const PF_InData* in_data);

// Session bits of QuerySession.
inline constexpr std::uint32_t kSessionRenderEngine = 0x1;
inline constexpr std::uint32_t kSessionInteractiveUiSuppressed = 0x100;
inline constexpr std::uint32_t kSessionRenderQueueRendering = 0x10000;

// What kind of session runs the effect: a render engine ("PF AE App Suite" 1), and, asked only
// on the host's user-interface thread, interactive UI suppressed ("AEGP Utility Suite" 13) and
// the render queue rendering ("AEGP Render Queue Suite" 1). A bit stays clear when its suite or
// call fails.
std::uint32_t QuerySession(const PF_InData* in_data, bool on_ui_thread);

}  // namespace quorbelix::adobe::ae
