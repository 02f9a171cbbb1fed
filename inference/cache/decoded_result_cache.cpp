/*
 * Caches immutable results of five kinds under one byte budget, sharing one key index and two
 * recency lists. A publish wraps its result in a shared pointer, then checks and sizes it before
 * taking the lock; Offer hands it to Retain, which replaces an entry with the same key and evicts
 * until the newcomer fits or is refused. The publisher gets its result back either way, and
 * readers keep theirs after an eviction. Entries near the focused frame are evicted last, and the
 * second-class list gives way before the main one.
 */
#include "inference/cache/decoded_result_cache.h"

#include <algorithm>
#include <cmath>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace quorbelix::inference {
namespace {

// Offer fills exactly one of the five payload pointers. `bytes` and `second_class` must not change
// while the entry is listed, because removal subtracts that size from the totals and uses the flag
// to decide which.
struct Entry {
  DecodedResultCacheKey key;
  std::shared_ptr<const LivePortraitDecodeResult> decoded;
  std::shared_ptr<const CompletedFaceResult> completed;
  std::shared_ptr<const GeneratedDetailResult> generated;
  std::shared_ptr<const GeneratedFeatureModelResult> generated_model;
  std::shared_ptr<const ReferenceDecodeResult> reference;
  std::uint64_t bytes = 0;
  bool second_class = false;
};

using EntryList = std::list<Entry>;

// The index refers to the key inside its list entry. Equality tests identity first, so an entry
// is always found again through its own key: erasing never depends on a key comparing equal to
// itself.
struct KeyRefHash {
  // Carries the mask chosen at construction, which is why the index is built with an explicit
  // hasher object.
  DecodedResultCacheKeyHasher hasher;
  std::size_t operator()(const DecodedResultCacheKey* key) const {
    return static_cast<std::size_t>(hasher(*key));
  }
};
struct KeyRefEqual {
  bool operator()(const DecodedResultCacheKey* a, const DecodedResultCacheKey* b) const {
    return a == b || *a == *b;
  }
};
using Index = std::unordered_map<const DecodedResultCacheKey*, EntryList::iterator, KeyRefHash, KeyRefEqual>;

// Payload member of each kind, so that the five lookups and publishes share one body.
template <typename T>
std::shared_ptr<const T> Entry::*PayloadMember();
// The primary template has no body, so using a type without a specialization fails at link time
// instead of selecting a wrong member.
template <>
std::shared_ptr<const LivePortraitDecodeResult> Entry::*PayloadMember<LivePortraitDecodeResult>() {
  return &Entry::decoded;
}
template <>
std::shared_ptr<const CompletedFaceResult> Entry::*PayloadMember<CompletedFaceResult>() {
  return &Entry::completed;
}
template <>
std::shared_ptr<const GeneratedDetailResult> Entry::*PayloadMember<GeneratedDetailResult>() {
  return &Entry::generated;
}
template <>
std::shared_ptr<const GeneratedFeatureModelResult> Entry::*PayloadMember<GeneratedFeatureModelResult>() {
  return &Entry::generated_model;
}
template <>
std::shared_ptr<const ReferenceDecodeResult> Entry::*PayloadMember<ReferenceDecodeResult>() {
  return &Entry::reference;
}

}  // namespace

// `lock` guards every field. Each list node has one index entry pointing at its key, total_bytes
// is the sum over both lists and second_bytes the sum over second_list. The index relies on
// std::list: splicing a node keeps its address and iterator valid.
struct DecodedResultCache::Impl {
  Impl(std::uint64_t max, std::uint64_t mask)
      : index(0, KeyRefHash{DecodedResultCacheKeyHasher{mask}}, KeyRefEqual{}), max_bytes(max) {
    index.max_load_factor(1.0f);
  }

  mutable std::mutex lock;
  EntryList main_list;    // most recently used first
  EntryList second_list;  // preview-tier decodes, most recently used first
  // Meaningful only while focus_set is true.
  double focused_frame = 0.0;
  bool focus_set = false;
  Index index;
  std::uint64_t max_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t second_bytes = 0;
  std::uint64_t peak_entries = 0;
  std::uint64_t peak_bytes = 0;
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::uint64_t evictions = 0;
  std::uint64_t rejections = 0;

  // A cache smaller than the fixed cap may be filled entirely by second-class entries; with
  // max_bytes 0 the cap is 0 as well.
  std::uint64_t SecondCap() const { return std::min(max_bytes, kSecondClassCapBytes); }
  std::uint64_t EntryCount() const { return main_list.size() + second_list.size(); }

  // Computed on demand, so moving the focus changes which entries are protected without touching
  // them. The distance limit is inclusive, and a frame time that is not finite is never protected.
  bool Protected(const DecodedResultCacheKey& key) const {
    const double t = key.source.frame_time;
    return focus_set && std::isfinite(t) && std::fabs(t - focused_frame) <= kFocusProtectionFrames;
  }

  // Moves an entry out of its list and the index into `released`, whose payloads are freed once
  // the lock is dropped; the totals lose its bytes.
  void Remove(EntryList& list, EntryList::iterator it, EntryList& released) {
    // The index holds a pointer into the node, so it is erased while the node is still alive. The
    // splice then moves the node without copying or allocating.
    index.erase(&it->key);
    total_bytes -= it->bytes;
    if (it->second_class) second_bytes -= it->bytes;
    released.splice(released.end(), list, it);
  }

  void Evict(EntryList& list, EntryList::iterator it, EntryList& released) {
    Remove(list, it, released);
    ++evictions;
  }

  // The least recently used entry of the list that is not protected, or end().
  EntryList::iterator LeastRecentUnprotected(EntryList& list) {
    // Walks from the oldest entry towards the newest, stepping back before each read because end()
    // cannot be dereferenced. It visits the whole list if everything is protected.
    for (auto it = list.end(); it != list.begin();) {
      --it;
      if (!Protected(it->key)) return it;
    }
    return list.end();
  }

  // Makes room in `list` for a newcomer whose protection is `newcomer_protected`. False when the
  // newcomer must be refused (unprotected, a focus set and every entry of the list protected).
  bool EvictForNewcomer(EntryList& list, bool newcomer_protected, EntryList& released) {
    // The list must not be empty, since std::prev(end()) would then be invalid; the loops in
    // Retain check this first. Without a focus this oldest entry is the victim.
    EntryList::iterator victim = std::prev(list.end());
    if (newcomer_protected || focus_set) {
      const EntryList::iterator unprotected = LeastRecentUnprotected(list);
      if (unprotected != list.end()) {
        // If every entry is protected, a protected newcomer still displaces the oldest one, while
        // an unprotected newcomer is turned away.
        victim = unprotected;
      } else if (!newcomer_protected) {
        return false;
      }
    }
    Evict(list, victim, released);
    return true;
  }

  // Evicts for a smaller budget: the least recently used unprotected entry, else the least
  // recently used one.
  void EvictForBudget(EntryList& list, EntryList& released) {
    // Also needs a non-empty list. Protection is only a preference here: a smaller budget has to
    // be met even if protected entries must go.
    const EntryList::iterator unprotected = LeastRecentUnprotected(list);
    Evict(list, unprotected != list.end() ? unprotected : std::prev(list.end()), released);
  }

  // Retains `entry` under its key, or counts a rejection; true when retained. Called with the
  // lock held.
  bool Retain(Entry entry, EntryList& released) {
    const std::uint64_t b = entry.bytes;
    const bool second = entry.second_class;
    // The old entry goes first, whichever payload kind it held, so its bytes count as free room
    // for the new one. If the newcomer is then refused, the key has no entry at all.
    if (const auto found = index.find(&entry.key); found != index.end()) {
      const EntryList::iterator old = found->second;
      Remove(old->second_class ? second_list : main_list, old, released);  // a replacement, not an eviction
    }
    const bool newcomer_protected = Protected(entry.key);
    if (!second) {
      // Tested before the loop so that a result that can never fit does not empty the cache first.
      if (max_bytes == 0 || b > max_bytes) return Refuse();
      // With a budget of 100, 90 in use and a newcomer of 30, entries are evicted until at most 70
      // remain. Second-class entries go first; main entries are considered once that list is
      // empty.
      while (total_bytes + b > max_bytes && EntryCount() > 0) {
        EntryList& list = second_list.empty() ? main_list : second_list;
        if (!EvictForNewcomer(list, newcomer_protected, released)) return Refuse();
      }
    } else {
      const std::uint64_t cap = SecondCap();
      if (max_bytes == 0 || b > cap) return Refuse();
      // Both limits must hold. With a cap of 20, a budget of 100, 15 second-class bytes, 95 in
      // total and a newcomer of 10, evicting an entry of 6 leaves 9 and 89, so the newcomer fits
      // at 19 and 99.
      while (!second_list.empty() && (second_bytes + b > cap || total_bytes + b > max_bytes)) {
        if (!EvictForNewcomer(second_list, newcomer_protected, released)) return Refuse();
      }
      if (total_bytes + b > max_bytes) return Refuse();  // never at the expense of the main class
    }
    EntryList& list = second ? second_list : main_list;
    // The node must exist before the index can point at its key. If the index insertion throws,
    // the node is taken out again and the totals are still untouched, so lists, index and sums
    // keep agreeing.
    list.push_front(std::move(entry));
    try {
      index.emplace(&list.front().key, list.begin());
    } catch (...) {
      list.pop_front();
      throw;
    }
    total_bytes += b;
    if (second) second_bytes += b;
    peak_entries = std::max<std::uint64_t>(peak_entries, EntryCount());
    peak_bytes = std::max(peak_bytes, total_bytes);
    return true;
  }

  // Returns false so that callers can count a rejection and leave in one statement; the lock must
  // be held.
  bool Refuse() {
    ++rejections;
    return false;
  }

  // A hit needs an entry with a payload of the requested kind. A key whose entry holds another
  // kind counts as a miss and keeps its place in the recency order.
  template <typename T>
  std::shared_ptr<const T> Lookup(const DecodedResultCacheKey& key) {
    const std::lock_guard<std::mutex> guard(lock);
    const auto found = index.find(&key);
    if (found != index.end()) {
      const EntryList::iterator it = found->second;
      const std::shared_ptr<const T>& payload = (*it).*PayloadMember<T>();
      if (payload != nullptr) {
        EntryList& list = it->second_class ? second_list : main_list;
        // Moves the node to the front of its own list; the stored iterator stays valid, so the
        // index needs no update.
        list.splice(list.begin(), list, it);
        ++hits;
        // The returned shared pointer is copied before the guard releases the lock, so a later
        // eviction cannot free the result under the reader.
        return payload;
      }
    }
    ++misses;
    return nullptr;
  }

  // Retains a validated and sized payload, or counts its rejection; true when retained. `retain`
  // says whether the verdict was 0, the payload valid and the key finite.
  template <typename T>
  bool Offer(const DecodedResultCacheKey& key, const std::shared_ptr<const T>& payload, std::uint64_t bytes,
             bool retain, bool second_class) {
    EntryList released;  // destroyed after the lock
    Entry entry;
    // The key copy and the payload assignment happen before locking, which keeps the critical
    // section short.
    if (retain) {
      entry.key = key;
      entry.*PayloadMember<T>() = payload;
      entry.bytes = bytes;
      entry.second_class = second_class;
    }
    const std::lock_guard<std::mutex> guard(lock);
    // Refused offers come here too, because the rejection counter may change only under the lock.
    if (!retain) return Refuse();
    return Retain(std::move(entry), released);
  }
};

namespace {

// A verdict of 0 means the context allows publication; other values are reasons for refusal.
bool Accepted(const DecodedResultPublicationContext& context) {
  return EvaluateDecodedResultPublication(context) == 0;
}

}  // namespace

DecodedResultCache::DecodedResultCache(std::uint64_t max_bytes)
    : DecodedResultCache(max_bytes, ~std::uint64_t{0}) {}

DecodedResultCache::DecodedResultCache(std::uint64_t max_bytes, std::uint64_t hash_mask)
    : impl_(std::make_unique<Impl>(max_bytes, hash_mask)) {}

// Defaulted here, where Impl is a complete type and can be deleted.
DecodedResultCache::~DecodedResultCache() = default;

std::shared_ptr<const LivePortraitDecodeResult> DecodedResultCache::Lookup(const DecodedResultCacheKey& key) {
  return impl_->Lookup<LivePortraitDecodeResult>(key);
}
std::shared_ptr<const CompletedFaceResult> DecodedResultCache::LookupCompleted(
    const DecodedResultCacheKey& key) {
  return impl_->Lookup<CompletedFaceResult>(key);
}
std::shared_ptr<const GeneratedDetailResult> DecodedResultCache::LookupGenerated(
    const DecodedResultCacheKey& key) {
  return impl_->Lookup<GeneratedDetailResult>(key);
}
std::shared_ptr<const GeneratedFeatureModelResult> DecodedResultCache::LookupGeneratedModel(
    const DecodedResultCacheKey& key) {
  return impl_->Lookup<GeneratedFeatureModelResult>(key);
}
std::shared_ptr<const ReferenceDecodeResult> DecodedResultCache::LookupReference(
    const DecodedResultCacheKey& key) {
  return impl_->Lookup<ReferenceDecodeResult>(key);
}

// The verdict comes from the context first; key and payload are checked only if it is 0, and the
// size is computed only for a valid payload. A non-zero tier puts the entry in the second class.
// `rejection` is filled before the offer, so it does not report a refusal for lack of room.
std::shared_ptr<const LivePortraitDecodeResult> DecodedResultCache::Publish(
    const DecodedResultCacheKey& key, LivePortraitDecodeResult result,
    const DecodedResultPublicationContext& context, DecodedResultPublicationRejection* rejection) {
  auto payload = std::make_shared<const LivePortraitDecodeResult>(std::move(result));
  std::uint32_t verdict = EvaluateDecodedResultPublication(context);
  std::uint64_t bytes = 0;
  if (verdict == 0) {
    if (DecodedResultKeyIsFinite(key) && IsDecodedResultCachePayloadValid(key, *payload)) {
      bytes = DecodedResultCacheEntryBytes(key, *payload);
    } else {
      verdict = kPublicationRefusedPayload;
    }
  }
  if (rejection != nullptr) rejection->verdict = verdict;
  impl_->Offer(key, std::shared_ptr<const LivePortraitDecodeResult>(payload), bytes, verdict == 0,
               key.tier != 0);
  return payload;
}

// Does the validation and sizing without touching the cache or its lock, so this work can be
// finished before publication. An invalid result gets a size too, but Offer ignores it when
// nothing is to be retained.
DecodedResultCache::PreparedCompleted DecodedResultCache::PrepareCompleted(const DecodedResultCacheKey& key,
                                                                           CompletedFaceResult result) {
  PreparedCompleted prepared;
  prepared.key = key;
  prepared.result = std::make_shared<const CompletedFaceResult>(std::move(result));
  prepared.valid = DecodedResultKeyIsFinite(key) && IsCompletedResultCachePayloadValid(key, *prepared.result);
  prepared.bytes = CompletedResultCacheEntryBytes(key, *prepared.result);
  return prepared;
}

std::shared_ptr<const CompletedFaceResult> DecodedResultCache::PublishCompleted(
    PreparedCompleted prepared, const DecodedResultPublicationContext& context,
    DecodedResultPublicationRejection* rejection) {
  std::uint32_t verdict = EvaluateDecodedResultPublication(context);
  // The null test covers a PreparedCompleted that did not come from PrepareCompleted.
  if (verdict == 0 && !(prepared.valid && prepared.result != nullptr)) verdict = kPublicationRefusedPayload;
  // Offered even with a non-zero verdict, so that the refusal is counted. Completed results go to
  // the main class whatever the tier in their key.
  const bool retained = impl_->Offer(prepared.key, prepared.result, prepared.bytes, verdict == 0, false);
  // Lack of room is reported only when no earlier reason exists, so a context or payload refusal
  // is not overwritten.
  if (verdict == 0 && !retained) verdict = kPublicationRefusedRoom;
  if (rejection != nullptr) rejection->verdict = verdict;
  return prepared.result;
}

std::shared_ptr<const CompletedFaceResult> DecodedResultCache::PublishCompleted(
    const DecodedResultCacheKey& key, CompletedFaceResult result,
    const DecodedResultPublicationContext& context) {
  return PublishCompleted(PrepareCompleted(key, std::move(result)), context);
}

std::shared_ptr<const GeneratedDetailResult> DecodedResultCache::PublishGenerated(
    const DecodedResultCacheKey& key, GeneratedDetailResult result,
    const DecodedResultPublicationContext& context) {
  auto payload = std::make_shared<const GeneratedDetailResult>(std::move(result));
  // The checks stop at the first failure, and only a payload that passes them all is sized;
  // otherwise 0 is handed on and never used. The entry is main class regardless of its tier.
  const bool retain =
      Accepted(context) && DecodedResultKeyIsFinite(key) && IsGeneratedResultCachePayloadValid(key, *payload);
  impl_->Offer<GeneratedDetailResult>(
      key, payload, retain ? GeneratedResultCacheEntryBytes(key, *payload) : 0, retain, false);
  return payload;
}

std::shared_ptr<const GeneratedFeatureModelResult> DecodedResultCache::PublishGeneratedModel(
    const DecodedResultCacheKey& key, GeneratedFeatureModelResult result,
    const DecodedResultPublicationContext& context) {
  auto payload = std::make_shared<const GeneratedFeatureModelResult>(std::move(result));
  const bool retain = Accepted(context) && DecodedResultKeyIsFinite(key) &&
                      IsGeneratedModelResultCachePayloadValid(key, *payload);
  impl_->Offer<GeneratedFeatureModelResult>(
      key, payload, retain ? GeneratedModelResultCacheEntryBytes(key, *payload) : 0, retain, false);
  return payload;
}

std::shared_ptr<const ReferenceDecodeResult> DecodedResultCache::PublishReference(
    const DecodedResultCacheKey& key, ReferenceDecodeResult result,
    const DecodedResultPublicationContext& context) {
  auto payload = std::make_shared<const ReferenceDecodeResult>(std::move(result));
  const bool retain =
      Accepted(context) && DecodedResultKeyIsFinite(key) && IsReferenceResultCachePayloadValid(key, *payload);
  impl_->Offer<ReferenceDecodeResult>(
      key, payload, retain ? ReferenceResultCacheEntryBytes(key, *payload) : 0, retain, false);
  return payload;
}

// Compares only the source part of the key, so the index cannot help and the entries are scanned.
// Recency order and hit counters stay as they were.
bool DecodedResultCache::HasCompletedFor(const DecodedResultSourceIdentity& source) const {
  const std::lock_guard<std::mutex> guard(impl_->lock);
  for (const EntryList* list : {&impl_->main_list, &impl_->second_list}) {
    for (const Entry& entry : *list) {
      if (entry.completed != nullptr && entry.key.source == source) return true;
    }
  }
  return false;
}

// A missing or non-finite frame clears the focus. Nothing is evicted here; the new focus takes
// effect at the next eviction.
void DecodedResultCache::SetFocusedFrame(std::optional<double> frame) {
  const std::lock_guard<std::mutex> guard(impl_->lock);
  impl_->focus_set = frame.has_value() && std::isfinite(*frame);
  impl_->focused_frame = impl_->focus_set ? *frame : 0.0;
}

void DecodedResultCache::SetMaxBytes(std::uint64_t max_bytes) {
  EntryList released;
  const std::lock_guard<std::mutex> guard(impl_->lock);
  Impl& c = *impl_;
  // Set before the loops because SecondCap depends on it. Going from 100 to 30 with 50 main and 40
  // second-class bytes first trims the second class to its new cap, then drains it, then evicts
  // main entries until at most 30 remain. Raising the budget evicts nothing.
  c.max_bytes = max_bytes;
  while (!c.second_list.empty() && c.second_bytes > c.SecondCap()) c.EvictForBudget(c.second_list, released);
  while (c.EntryCount() > 0 && c.total_bytes > c.max_bytes) {
    c.EvictForBudget(c.second_list.empty() ? c.main_list : c.second_list, released);
  }
}

// The lists are spliced whole into `released`, declared before the guard, so the payloads are
// freed after unlocking. The budget, the focus, the peaks and the counters survive.
void DecodedResultCache::Clear() {
  EntryList released;
  const std::lock_guard<std::mutex> guard(impl_->lock);
  Impl& c = *impl_;
  c.index.clear();
  released.splice(released.end(), c.main_list);
  released.splice(released.end(), c.second_list);
  c.total_bytes = 0;
  c.second_bytes = 0;
}

DecodedResultCache::Stats DecodedResultCache::GetStats() const {
  // One lock for all the fields, so the numbers describe a single moment.
  const std::lock_guard<std::mutex> guard(impl_->lock);
  const Impl& c = *impl_;
  Stats stats;
  stats.entries = c.EntryCount();
  stats.bytes = c.total_bytes;
  stats.max_bytes = c.max_bytes;
  stats.peak_entries = c.peak_entries;
  stats.peak_bytes = c.peak_bytes;
  stats.hits = c.hits;
  stats.misses = c.misses;
  stats.evictions = c.evictions;
  stats.rejections = c.rejections;
  stats.second_class_entries = c.second_list.size();
  stats.second_class_bytes = c.second_bytes;
  return stats;
}

bool DecodedResultCache::ValidateInvariantsForTesting() const {
  const std::lock_guard<std::mutex> guard(impl_->lock);
  const Impl& c = *impl_;
  // Equal sizes, together with each entry being found at its own address below, prove that index
  // and lists match one to one.
  if (c.index.size() != c.EntryCount()) return false;
  std::uint64_t total = 0;
  std::uint64_t second = 0;
  for (const auto& [list, second_class] : {std::pair{&c.main_list, false}, std::pair{&c.second_list, true}}) {
    for (auto it = list->begin(); it != list->end(); ++it) {
      const auto found = c.index.find(&it->key);
      if (found == c.index.end() || found->second != it || found->first != &it->key) return false;
      if (it->second_class != second_class) return false;
      // Checks for overflow before adding, so a wrapped sum cannot match by accident. `second`
      // needs no check because it never exceeds `total`.
      if (it->bytes > ~std::uint64_t{0} - total) return false;
      total += it->bytes;
      if (second_class) second += it->bytes;
    }
  }
  return total == c.total_bytes && second == c.second_bytes && c.total_bytes <= c.max_bytes &&
         c.second_bytes <= c.SecondCap() && c.peak_entries >= c.EntryCount() && c.peak_bytes >= c.total_bytes;
}

}  // namespace quorbelix::inference
