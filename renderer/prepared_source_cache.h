#pragma once
// The renderer's prepared-source cache: the expensive preparation of a source crop for the face
// model, with what the render attempt derived from it, kept for recent renders so that a later
// render of the same frame, scale and settings skips preparation and a render that changed only
// the edit controls can reuse the neutral decode.
//
// Bounds: an LRU list limited by an entry count and a byte count (RuntimeMemoryBudget). Byte
// charges are capacities (MeasureBytes), measured outside the cache lock and measured again when
// a later stage publishes into a shared value's readiness slots.
//
// Staleness: the cache has an epoch, raised by 1 by every invalidation, which drops every entry.
// Keys carry the epoch they were built under; an insertion or refresh under an older epoch is
// ignored without error, and lookups compare the epoch as part of the key.
//
// Focused-frame protection: eviction skips entries within 10 frames of the focused time, and
// evicts the least recently used entry anyway when every entry is protected.
//
// Keys compare doubles with ==, so a key holding NaN could never be found again: such a key is
// never stored. Every insertion and refresh that stores logs one "runtime cache accounting" line.
//
// Threading: one mutex guards the list, counts, epoch, focused time and budget. Values are
// immutable once inserted except for their readiness slots, which have their own mutex (taken
// inside the cache mutex, never the other way round).

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/interactive_policy.h"
#include "detail/uhd/uhd_detail_source.h"
#include "imaging/crop_transform.h"
#include "imaging/pixel_views.h"
#include "inference/liveportrait/liveportrait_records.h"
#include "renderer/exchange/production_render_arguments.h"
#include "renderer/immutable_snapshot_pair.h"
#include "temporal/frame_edge_fill_plan.h"
#include "tracking/face_selection.h"

namespace quorbelix::native {

class PreparedSourceCache {
 public:
  struct Key {
    std::uint64_t epoch = 0;
    std::string source_identity;
    double time = 0.0;
    double downsample_x = 0.0;
    double downsample_y = 0.0;
    RenderRect input_bounds;
    std::int32_t component_count = 0;
    std::int32_t input_encoding = 0;
    std::int32_t backend = 1;
    std::int32_t device = 0;
    double pixel_aspect_ratio = 1.0;
    std::int32_t temporal_consistency = 0;
    std::int32_t temporal_radius = 0;
    std::uint64_t manifest_fingerprint = 0;
    std::uint64_t localisation_identity = 0;  // 0: a direct detection of this frame
    std::uint64_t model_set_identity = 0;
    std::int32_t face_selection = 0;
    NormalizedDetectionInsets detection_insets;

    bool operator==(const Key& other) const;
  };

  struct Value {
    // Which decoder produced a neutral decode, as the detail stages compare it.
    struct DecoderIdentity {
      std::uint64_t graph_identity = 0;
      std::int32_t backend = 0;
      std::uint64_t runtime_identity = 0;
      std::int32_t native_dimension = 0;
      std::int32_t public_dimension = 0;
      friend bool operator==(const DecoderIdentity&, const DecoderIdentity&) = default;
    };
    // Published after the neutral decode.
    struct NeutralReadiness {
      std::vector<float> neutral_rgb;
      std::vector<float> neutral_visibility;
      DecoderIdentity decoder;
      double registration_dx = 0.0;
      double registration_dy = 0.0;
      double registration_response = 0.0;
      bool registration_valid = false;
      std::vector<float> features;
      bool features_ready = false;
    };
    // The UHD detail settings a prepared UHD source was made for.
    struct UhdDetailHeader {
      std::int32_t temporal_denoise_mode = 0;  // the mode while the temporal radius is at least 1
      std::int32_t temporal_radius = 0;
      std::uint64_t window_fingerprint = 0;  // the source denoise window's
      bool detail_gate = false;
      bool refine = false;  // neighbour flows refined at native size
      bool plate_grain = false;
      friend bool operator==(const UhdDetailHeader&, const UhdDetailHeader&) = default;
    };
    // Published when UHD detail is prepared.
    struct UhdDetailReadiness {
      UhdDetailHeader header;
      UhdDetailSource source;
    };

    inference::PreparedSource prepared;
    std::uint64_t crop_fingerprint = 0;
    CropTransform crop;              // crop size 512
    std::vector<Point2d> landmarks;  // 203, frame pixels
    FaceDetection detection;
    bool touches_frame_edge = false;
    std::shared_ptr<const FrameEdgeFillPlan> edge_fill_plan;
    // Mutable through a const value: the slots are the value's only parts filled after sharing.
    mutable ImmutableSnapshotPair<NeutralReadiness, UhdDetailReadiness> readiness;

    // The published neutral registration (dx, dy) when valid, else (0, 0).
    Point2d NeutralRegistration() const;

    // The render attempt's replacement rules for the two slots (held is null when empty): a
    // neutral readiness replaces an empty slot or one without features when it has them; a UHD
    // readiness replaces an empty slot, one made for other settings (any header field), or one
    // whose source is not valid when its own is.
    static bool NeutralReplaces(const NeutralReadiness* held, const NeutralReadiness& incoming);
    static bool UhdDetailReplaces(const UhdDetailReadiness* held, const UhdDetailReadiness& incoming);
  };

  struct TrimResult {
    std::uint64_t evicted = 0;
    std::uint64_t retained_entries = 0;
    std::uint64_t retained_bytes = 0;
    std::uint64_t high_water_entries = 0;
    std::uint64_t high_water_bytes = 0;
    std::uint64_t entry_limit = 0;
    std::uint64_t byte_limit = 0;
  };

  struct Measurement {
    std::uint64_t bytes = 0;
    std::uint64_t readiness_version = 0;
  };

  struct FastCandidate {
    Key key;  // a default key on a miss
    std::shared_ptr<const Value> value;
  };

  struct Registration {
    double dx = 0.0;
    double dy = 0.0;
    bool found = false;
  };

  explicit PreparedSourceCache(RuntimeMemoryBudget budget);

  // The value of the entry whose key equals `key` (moved to the front), or null.
  std::shared_ptr<const Value> Lookup(const Key& key);

  // The first entry from the front that a render with only a direct detection could reuse: equal
  // epoch, identity text, time, downsample, bounds, components, encoding and pixel aspect ratio,
  // face selection and insets, prepared without temporal analysis and from a direct detection,
  // with a non-empty text and a non-zero model-set identity equal to the request's. Backend,
  // device and manifest fingerprint are not compared. A hit moves to the front.
  FastCandidate LookupFastCandidate(std::uint64_t epoch, const ProductionRenderArguments& arguments,
                                    const RenderRect& rect, std::string_view identity_text,
                                    std::int32_t component_count, std::int32_t input_encoding,
                                    double pixel_aspect_ratio, std::uint64_t model_set_identity,
                                    std::int32_t face_selection, const NormalizedDetectionInsets& insets);

  // Stores `value` at the front under `key`, replacing an equal key, then trims and logs with
  // the cause "insert". A key of an older epoch, a key holding NaN or a null value stores
  // nothing and logs nothing.
  void Insert(const Key& key, std::shared_ptr<const Value> value);

  // Re-measures the entry holding exactly `value` under `key` after a readiness slot was
  // published, moves it to the front, trims and logs with `cause`. Nothing happens (and nothing
  // is logged) for an older epoch, a missing entry, or a measurement older than the stored one.
  void RefreshSize(const Key& key, const std::shared_ptr<const Value>& value, std::string_view cause);
  // RefreshSize with a measurement taken earlier (possibly before a concurrent publication that
  // another refresh has already stored).
  void RefreshMeasured(const Key& key, const std::shared_ptr<const Value>& value, const Measurement& measured,
                       std::string_view cause);

  // The byte charge and the readiness version read with it; takes only the value's pair mutex.
  static Measurement MeasureBytes(const Key& key, const Value& value);

  // The valid neutral registration of the first entry (front to back) of this epoch, time, face
  // selection and insets whose downsample differs in x or y; the identity text is not compared.
  Registration SettledRegistrationAtOtherScale(std::uint64_t epoch, double time, double downsample_x,
                                               double downsample_y, std::int32_t face_selection,
                                               const NormalizedDetectionInsets& insets) const;

  // Raises the epoch by 1 and drops every entry; counts and high-water marks return to 0.
  // `under_lock`, when given, runs under the cache's lock after the entries are dropped, so that
  // nothing can be published between the two (the renderer clears its decoded caches there).
  void Invalidate(const std::function<void()>& under_lock = {});
  // Replaces the entry and byte limits and trims down to them.
  TrimResult SetBudget(RuntimeMemoryBudget budget);
  std::uint64_t Epoch() const;
  // Runs body under the cache's lock when `epoch` is still the cache's epoch, so that no
  // invalidation can come between the test and what body publishes; answers whether it ran.
  bool RunIfEpoch(std::uint64_t epoch, const std::function<void()>& body) const;
  // The host's focused frame: set only when given and finite, else cleared.
  void SetFocusedTime(std::optional<double> time);
  // The current accounting without trimming.
  // Called by tests only; no product code calls it.
  TrimResult Accounting() const;

 private:
  struct Entry {
    Key key;
    std::shared_ptr<const Value> value;
    std::uint64_t bytes = 0;
    std::uint64_t readiness_version = 0;
  };

  TrimResult TrimLocked();
  TrimResult AccountingLocked(std::uint64_t evicted) const;

  RuntimeMemoryBudget budget_;
  mutable std::mutex mutex_;
  std::uint64_t epoch_ = 0;
  std::list<Entry> entries_;  // most recently used first
  std::uint64_t entry_count_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t high_water_entries_ = 0;
  std::uint64_t high_water_bytes_ = 0;
  std::optional<double> focused_time_;
};

// True when any double of the key is NaN, so that it could never equal itself.
bool HasNaN(const PreparedSourceCache::Key& key);

// "runtime cache accounting cause=<cause> evicted=… retained_entries=… retained_bytes=…
// entry_limit=… byte_limit=… high_water_entries=… high_water_bytes=…"
std::string FormatRuntimeCacheAccounting(std::string_view cause,
                                         const PreparedSourceCache::TrimResult& result);

}  // namespace quorbelix::native
