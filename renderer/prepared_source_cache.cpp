/*
 * Keeps recent prepared sources in a list ordered by use, and charges each entry for the bytes it
 * holds. Insert and the refresh calls measure a value before taking the lock, then update the
 * running totals and trim inside it, and log after releasing it. Lookups return shared pointers,
 * so a value that is later evicted stays alive for whoever still holds it. A render reads Epoch
 * first, builds its keys with that number, and passes them back later. If Invalidate ran in
 * between, the stores and refreshes do nothing.
 */
#include "renderer/prepared_source_cache.h"

#include <cmath>
#include <utility>

#include "core/diagnostic_log.h"
#include "inference/cache/decoded_result_key.h"
#include "renderer/cache_lists.h"

namespace quorbelix::native {
namespace {

bool SameInsets(const NormalizedDetectionInsets& a, const NormalizedDetectionInsets& b) {
  return a.left == b.left && a.right == b.right && a.top == b.top && a.bottom == b.bottom;
}

// A text stored inline counts its inline buffer and terminator; a heap text its capacity.
std::uint64_t TextBytes(const std::string& text) {
  // The inline size is read from an empty string because it differs between standard libraries.
  // With an inline capacity of 15, a 10-character text is charged 16 bytes, while a text of
  // capacity 47 is charged 47.
  static const std::size_t inline_capacity = std::string().capacity();
  return text.capacity() <= inline_capacity ? inline_capacity + 1 : text.capacity();
}

// Both sides of the fast comparison are built here, so a request and a stored key land in the same
// fields: the epoch in source_fingerprint, the localisation identity in temporal_fingerprint, the
// pixel aspect ratio in input_image_value. Arguments are positional and several share a type, so a
// swapped pair would compile unnoticed.
inference::PreparedResultFastLookupIdentity FastIdentity(
    std::uint64_t epoch, std::string_view text, double time, double downsample_x, double downsample_y,
    const RenderRect& rect, std::int32_t components, std::int32_t encoding, double pixel_aspect_ratio,
    std::int32_t temporal_consistency, std::int32_t temporal_radius, std::uint64_t localisation,
    std::uint64_t model_set) {
  inference::PreparedResultFastLookupIdentity identity;
  identity.source_fingerprint = epoch;
  identity.source_identity = std::string(text);
  identity.frame_time = time;
  identity.downsample_x = downsample_x;
  identity.downsample_y = downsample_y;
  identity.render_rect = {rect.x0, rect.y0, rect.x1, rect.y1};
  identity.component_count = components;
  identity.input_encoding = encoding;
  identity.input_image_value = pixel_aspect_ratio;
  identity.temporal_consistency = temporal_consistency;
  identity.temporal_radius = temporal_radius;
  identity.temporal_fingerprint = localisation;
  identity.model_set_identity = model_set;
  return identity;
}

}  // namespace

// A field added to Key must be compared here too, or two different preparations would share one
// entry. The identity text is compared last, so a difference in the numbers settles the answer
// without a string comparison.
bool PreparedSourceCache::Key::operator==(const Key& other) const {
  return epoch == other.epoch && time == other.time && downsample_x == other.downsample_x &&
         downsample_y == other.downsample_y && input_bounds == other.input_bounds &&
         component_count == other.component_count && input_encoding == other.input_encoding &&
         backend == other.backend && device == other.device &&
         pixel_aspect_ratio == other.pixel_aspect_ratio &&
         temporal_consistency == other.temporal_consistency && temporal_radius == other.temporal_radius &&
         manifest_fingerprint == other.manifest_fingerprint &&
         localisation_identity == other.localisation_identity &&
         model_set_identity == other.model_set_identity && face_selection == other.face_selection &&
         SameInsets(detection_insets, other.detection_insets) && source_identity == other.source_identity;
}

// Infinities pass, since they equal themselves. A stored key with NaN would also slip past the
// duplicate search in Insert, so each repeat would add another unreachable entry until trimming
// removed it.
bool HasNaN(const PreparedSourceCache::Key& key) {
  const auto& insets = key.detection_insets;
  for (const double value : {key.time, key.downsample_x, key.downsample_y, key.pixel_aspect_ratio,
                             insets.left, insets.right, insets.top, insets.bottom}) {
    if (std::isnan(value)) {
      return true;
    }
  }
  return false;
}

// A result of (0, 0) can mean either that nothing valid is published or that the measured shift is
// zero; callers that must tell them apart need registration_valid.
Point2d PreparedSourceCache::Value::NeutralRegistration() const {
  const auto snapshot = readiness.LoadBoth();
  if (snapshot.first && snapshot.first->registration_valid) {
    return {snapshot.first->registration_dx, snapshot.first->registration_dy};
  }
  return {};
}

// Once the held readiness has features nothing replaces it, so the first complete publication
// stays. Without features, an incoming one that also lacks them is refused as well.
bool PreparedSourceCache::Value::NeutralReplaces(const NeutralReadiness* held,
                                                 const NeutralReadiness& incoming) {
  return held == nullptr || (!held->features_ready && incoming.features_ready);
}

// A differing header wins even when the incoming source is not valid, because the held detail
// belongs to other settings. Under equal headers a valid held source is kept.
bool PreparedSourceCache::Value::UhdDetailReplaces(const UhdDetailReadiness* held,
                                                   const UhdDetailReadiness& incoming) {
  return held == nullptr || !(held->header == incoming.header) ||
         (!held->source.valid() && incoming.source.valid());
}

std::string FormatRuntimeCacheAccounting(std::string_view cause,
                                         const PreparedSourceCache::TrimResult& result) {
  std::string line = "runtime cache accounting cause=";
  line += cause;
  const auto field = [&line](const char* name, std::uint64_t value) {
    line += name;
    line += std::to_string(value);
  };
  field(" evicted=", result.evicted);
  field(" retained_entries=", result.retained_entries);
  field(" retained_bytes=", result.retained_bytes);
  field(" entry_limit=", result.entry_limit);
  field(" byte_limit=", result.byte_limit);
  field(" high_water_entries=", result.high_water_entries);
  field(" high_water_bytes=", result.high_water_bytes);
  return line;
}

PreparedSourceCache::PreparedSourceCache(RuntimeMemoryBudget budget) : budget_(budget) {}

std::shared_ptr<const PreparedSourceCache::Value> PreparedSourceCache::Lookup(const Key& key) {
  std::lock_guard lock(mutex_);
  const auto it = MoveToFrontIf(entries_, [&key](const Entry& entry) { return entry.key == key; });
  return it == entries_.end() ? nullptr : it->value;
}

PreparedSourceCache::FastCandidate PreparedSourceCache::LookupFastCandidate(
    std::uint64_t epoch, const ProductionRenderArguments& arguments, const RenderRect& rect,
    std::string_view identity_text, std::int32_t component_count, std::int32_t input_encoding,
    double pixel_aspect_ratio, std::uint64_t model_set_identity, std::int32_t face_selection,
    const NormalizedDetectionInsets& insets) {
  // The three zeros ask for an entry with no temporal consistency, no temporal radius and a direct
  // detection. The request is built before locking, which keeps its string copy out of the
  // critical section.
  const auto request =
      FastIdentity(epoch, identity_text, arguments.frame_time, arguments.downsample_x, arguments.downsample_y,
                   rect, component_count, input_encoding, pixel_aspect_ratio, 0, 0, 0, model_set_identity);
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    const Key& k = it->key;
    // The fast identity is not given the face selection or insets, so they are compared
    // separately, before the candidate's text is copied.
    if (k.face_selection != face_selection || !SameInsets(k.detection_insets, insets)) {
      continue;
    }
    const auto candidate =
        FastIdentity(k.epoch, k.source_identity, k.time, k.downsample_x, k.downsample_y, k.input_bounds,
                     k.component_count, k.input_encoding, k.pixel_aspect_ratio, k.temporal_consistency,
                     k.temporal_radius, k.localisation_identity, k.model_set_identity);
    if (inference::PreparedResultFastLookupMatches(candidate, request)) {
      // splice relinks the node without copying the entry, so the match is now at the front and is
      // read from there. The stored key is returned with the value because RefreshSize finds an
      // entry only by its full key, including the fields this lookup ignores.
      entries_.splice(entries_.begin(), entries_, it);
      return {entries_.front().key, entries_.front().value};
    }
  }
  return {};
}

PreparedSourceCache::Measurement PreparedSourceCache::MeasureBytes(const Key& key, const Value& value) {
  std::uint64_t bytes = sizeof(Key) + sizeof(Entry) + sizeof(Value) + TextBytes(key.source_identity);
  bytes += CapacityBytes(value.prepared.feature_volume) + CapacityBytes(value.landmarks);
  // Both slots and the version come from one load, so the byte count describes exactly the state
  // that version names. RefreshMeasured relies on this to order measurements.
  const auto snapshot = value.readiness.LoadBoth();
  if (snapshot.first) {
    const auto& neutral = *snapshot.first;
    bytes += sizeof(Value::NeutralReadiness) + CapacityBytes(neutral.neutral_rgb) +
             CapacityBytes(neutral.neutral_visibility) + CapacityBytes(neutral.features);
  }
  if (snapshot.second) {
    const auto& source = snapshot.second->source;
    bytes += sizeof(Value::UhdDetailReadiness) + CapacityBytes(source.residual) +
             CapacityBytes(source.support) + CapacityBytes(source.fine_band) +
             CapacityBytes(source.photograph) + CapacityBytes(source.temporal_correction);
  }
  return {bytes, snapshot.version};
}

void PreparedSourceCache::Insert(const Key& key, std::shared_ptr<const Value> value) {
  if (!value || HasNaN(key)) {
    return;
  }
  // If a slot is published after this measurement, the entry is stored with the older size and
  // version, and the refresh that follows the publication corrects it.
  const Measurement measured = MeasureBytes(key, *value);
  TrimResult result;
  {
    std::lock_guard lock(mutex_);
    if (key.epoch != epoch_) {
      return;
    }
    // Keys in the list are unique, so the search ends at the first match. The old charge is taken
    // off before the new one is added, and the break is required because erase invalidates the
    // iterator.
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->key == key) {
        entry_count_ -= 1;
        bytes_ -= it->bytes;
        entries_.erase(it);
        break;
      }
    }
    entries_.push_front({key, std::move(value), measured.bytes, measured.readiness_version});
    entry_count_ += 1;
    bytes_ += measured.bytes;
    // Trimming can remove the entry just added, for instance when it alone exceeds the byte limit,
    // so a later Lookup may miss even after a successful insertion.
    result = TrimLocked();
  }
  WriteDiagnosticLogLine(FormatRuntimeCacheAccounting("insert", result));
}

void PreparedSourceCache::RefreshSize(const Key& key, const std::shared_ptr<const Value>& value,
                                      std::string_view cause) {
  if (value) {
    RefreshMeasured(key, value, MeasureBytes(key, *value), cause);
  }
}

void PreparedSourceCache::RefreshMeasured(const Key& key, const std::shared_ptr<const Value>& value,
                                          const Measurement& measured, std::string_view cause) {
  TrimResult result;
  {
    std::lock_guard lock(mutex_);
    if (key.epoch != epoch_) {
      return;
    }
    auto it = entries_.begin();
    // The pointer must match as well as the key: if another render has replaced the value under an
    // equal key, this measurement describes the old value and must not change the new one's
    // charge.
    while (it != entries_.end() && !(it->value == value && it->key == key)) {
      ++it;
    }
    // Two refreshes may arrive out of order. If version 2 is already stored, a late measurement of
    // version 1 is dropped, while another of version 2 is accepted.
    if (it == entries_.end() || measured.readiness_version < it->readiness_version) {
      return;
    }
    // bytes_ already includes the old charge, so the unsigned subtraction cannot wrap. With a
    // total of 100 and an entry going from 30 to 50, the total becomes 120.
    bytes_ = bytes_ - it->bytes + measured.bytes;
    it->bytes = measured.bytes;
    it->readiness_version = measured.readiness_version;
    entries_.splice(entries_.begin(), entries_, it);
    result = TrimLocked();
  }
  WriteDiagnosticLogLine(FormatRuntimeCacheAccounting(cause, result));
}

PreparedSourceCache::Registration PreparedSourceCache::SettledRegistrationAtOtherScale(
    std::uint64_t epoch, double time, double downsample_x, double downsample_y, std::int32_t face_selection,
    const NormalizedDetectionInsets& insets) const {
  std::lock_guard lock(mutex_);
  for (const Entry& entry : entries_) {
    const Key& k = entry.key;
    // Only an entry equal in both scales is skipped: for a request at (1.0, 0.5), one at (0.5,
    // 0.5) qualifies. Entries without a valid registration are passed over and the search goes on.
    // The order of use is left unchanged.
    if (k.epoch != epoch || k.time != time || k.face_selection != face_selection ||
        !SameInsets(k.detection_insets, insets) ||
        (k.downsample_x == downsample_x && k.downsample_y == downsample_y) || !entry.value) {
      continue;
    }
    const auto snapshot = entry.value->readiness.LoadBoth();
    if (snapshot.first && snapshot.first->registration_valid) {
      return {snapshot.first->registration_dx, snapshot.first->registration_dy, true};
    }
  }
  return {};
}

void PreparedSourceCache::Invalidate(const std::function<void()>& under_lock) {
  std::list<Entry> dropped;
  {
    std::lock_guard lock(mutex_);
    epoch_ += 1;
    dropped.swap(entries_);
    entry_count_ = 0;
    bytes_ = 0;
    high_water_entries_ = 0;
    high_water_bytes_ = 0;
    // The callback runs with the mutex held, and the mutex is not recursive, so it must not call
    // back into this cache. It already sees the new epoch's state; the budget and focused time are
    // kept.
    if (under_lock) under_lock();
  }
  // The values are released here, outside the lock.
}

PreparedSourceCache::TrimResult PreparedSourceCache::SetBudget(RuntimeMemoryBudget budget) {
  std::lock_guard lock(mutex_);
  budget_ = budget;
  return TrimLocked();
}

std::uint64_t PreparedSourceCache::Epoch() const {
  std::lock_guard lock(mutex_);
  return epoch_;
}

// The body must not call this cache's locking methods, Epoch included, or the thread would block
// on its own lock. If it throws, the lock is still released.
bool PreparedSourceCache::RunIfEpoch(std::uint64_t epoch, const std::function<void()>& body) const {
  std::lock_guard lock(mutex_);
  if (epoch != epoch_) return false;
  body();
  return true;
}

void PreparedSourceCache::SetFocusedTime(std::optional<double> time) {
  std::lock_guard lock(mutex_);
  // NaN or infinity clears the protection. Nothing is trimmed here; the new time counts from the
  // next trim.
  focused_time_ = (time && std::isfinite(*time)) ? time : std::nullopt;
}

PreparedSourceCache::TrimResult PreparedSourceCache::Accounting() const {
  std::lock_guard lock(mutex_);
  return AccountingLocked(0);
}

PreparedSourceCache::TrimResult PreparedSourceCache::AccountingLocked(std::uint64_t evicted) const {
  // The values fill TrimResult by position, so reordering its members requires the same change
  // here.
  return {evicted,           entry_count_,    bytes_,       high_water_entries_,
          high_water_bytes_, budget_.entries, budget_.bytes};
}

// The caller must hold the mutex. The marks are raised before evicting, so they can exceed the
// limits: with a limit of 10 entries, an 11th insertion records a high water of 11 although 10
// remain.
PreparedSourceCache::TrimResult PreparedSourceCache::TrimLocked() {
  high_water_entries_ = std::max(high_water_entries_, entry_count_);
  high_water_bytes_ = std::max(high_water_bytes_, bytes_);
  std::uint64_t evicted = 0;
  // The count test stops the loop on an empty list, where there is no victim to choose.
  while (entry_count_ > 0 && RuntimeCacheExceedsBudget(entry_count_, bytes_, budget_)) {
    auto victim = ChooseEvictionVictim(entries_, focused_time_, [](const Entry& e) { return e.key.time; });
    entry_count_ -= 1;
    bytes_ -= victim->bytes;
    entries_.erase(victim);
    evicted += 1;
  }
  return AccountingLocked(evicted);
}

}  // namespace quorbelix::native
