#pragma once
// The decoded-result cache: a least-recently-used store of expensive render results (edited
// decodes, completed faces, generated-detail images, generated-feature model residuals and
// reference decodes), bounded by a byte budget and keyed exactly by DecodedResultCacheKey.
//
// Classes. Decodes whose key's tier is not 0 (preview and economy decodes made while a control is
// dragged) are second class: their bytes are capped at min(budget, 16 MiB) and they never evict a
// main-class entry. Every other entry is main class.
//
// Focus protection. With a focused frame set, an entry whose key's frame_time is finite and
// within 10 frames of it (inclusive) is protected: eviction takes the least recently used
// unprotected entry of the list it evicts from; an unprotected newcomer that finds only protected
// entries there is refused, while a protected newcomer evicts the least recently used entry even
// when it is protected. A smaller budget (SetMaxBytes) is always honoured, protected or not.
//
// Publication. Every publish takes ownership of the payload, makes it shared and immutable and
// returns it whether or not it is retained. It is retained only when the context's verdict is 0
// (EvaluateDecodedResultPublication), the payload passes its kind's rules under the key, and the
// key's doubles are all finite (a key that does not equal itself could never be found or
// replaced); every refusal counts one rejection. Validation and sizing run before the lock.
//
// Threading: every operation but PrepareCompleted holds the cache's one mutex for its whole
// duration; it is the innermost lock of the system (nothing outside the cache is called under
// it). Evicted payloads are released after the lock is dropped. Lookups hand out shared owners,
// so a payload outlives its eviction for as long as a caller holds it. Instances share nothing.
//
// Failures: nothing returns an error. Running out of memory while indexing a new entry takes it
// off its list again and propagates std::bad_alloc; the replaced and evicted entries stay removed.

#include <cstdint>
#include <memory>
#include <optional>

#include "inference/cache/decoded_result_key.h"
#include "inference/cache/decoded_result_payloads.h"

namespace quorbelix::inference {

class DecodedResultCache {
 public:
  // A completed face validated and sized outside the lock.
  struct PreparedCompleted {
    DecodedResultCacheKey key;
    std::shared_ptr<const CompletedFaceResult> result;
    std::uint64_t bytes = 0;
    bool valid = false;
  };

  struct Stats {
    std::uint64_t entries = 0;  // both classes
    std::uint64_t bytes = 0;
    std::uint64_t max_bytes = 0;
    std::uint64_t peak_entries = 0;
    std::uint64_t peak_bytes = 0;
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
    std::uint64_t evictions = 0;
    std::uint64_t rejections = 0;
    std::uint64_t second_class_entries = 0;
    std::uint64_t second_class_bytes = 0;
  };

  static constexpr std::uint64_t kSecondClassCapBytes = 16u * 1024u * 1024u;
  static constexpr double kFocusProtectionFrames = 10.0;

  explicit DecodedResultCache(std::uint64_t max_bytes);
  // The hash mask is ANDed into every key hash; tests use it to force collisions.
  DecodedResultCache(std::uint64_t max_bytes, std::uint64_t hash_mask);
  ~DecodedResultCache();
  DecodedResultCache(const DecodedResultCache&) = delete;
  DecodedResultCache& operator=(const DecodedResultCache&) = delete;

  // A hit moves the entry to the front of its list; a miss (absent, or present with another
  // kind of payload) changes no recency.
  std::shared_ptr<const LivePortraitDecodeResult> Lookup(const DecodedResultCacheKey& key);
  std::shared_ptr<const CompletedFaceResult> LookupCompleted(const DecodedResultCacheKey& key);
  std::shared_ptr<const GeneratedDetailResult> LookupGenerated(const DecodedResultCacheKey& key);
  std::shared_ptr<const GeneratedFeatureModelResult> LookupGeneratedModel(const DecodedResultCacheKey& key);
  std::shared_ptr<const ReferenceDecodeResult> LookupReference(const DecodedResultCacheKey& key);

  // Writes the verdict to rejection when given: 1..5 as EvaluateDecodedResultPublication, 6 when
  // the verdict was 0 but the payload or the key was refused, 0 when the decode was offered for
  // retention (the budget may still refuse it).
  std::shared_ptr<const LivePortraitDecodeResult> Publish(
      const DecodedResultCacheKey& key, LivePortraitDecodeResult result,
      const DecodedResultPublicationContext& context, DecodedResultPublicationRejection* rejection = nullptr);

  // Copies the key, shares, validates and sizes the payload; touches no cache state. May throw
  // std::bad_alloc.
  static PreparedCompleted PrepareCompleted(const DecodedResultCacheKey& key, CompletedFaceResult result);
  // Writes the verdict to rejection when given: 1..5 as EvaluateDecodedResultPublication, 6 when
  // the verdict was 0 but the prepared payload or key was refused, 7 when the cache found no room
  // for it, 0 when it was retained.
  std::shared_ptr<const CompletedFaceResult> PublishCompleted(
      PreparedCompleted prepared, const DecodedResultPublicationContext& context,
      DecodedResultPublicationRejection* rejection = nullptr);
  std::shared_ptr<const CompletedFaceResult> PublishCompleted(const DecodedResultCacheKey& key,
                                                              CompletedFaceResult result,
                                                              const DecodedResultPublicationContext& context);
  // Called by tests only; no product code calls it.
  std::shared_ptr<const GeneratedDetailResult> PublishGenerated(
      const DecodedResultCacheKey& key, GeneratedDetailResult result,
      const DecodedResultPublicationContext& context);
  std::shared_ptr<const GeneratedFeatureModelResult> PublishGeneratedModel(
      const DecodedResultCacheKey& key, GeneratedFeatureModelResult result,
      const DecodedResultPublicationContext& context);
  std::shared_ptr<const ReferenceDecodeResult> PublishReference(
      const DecodedResultCacheKey& key, ReferenceDecodeResult result,
      const DecodedResultPublicationContext& context);

  // Whether a completed face of this source identity is held; changes no recency or counter.
  bool HasCompletedFor(const DecodedResultSourceIdentity& source) const;

  // Sets the focus to a finite frame; no value or a non-finite one removes it. Evicts nothing.
  void SetFocusedFrame(std::optional<double> frame);
  // Stores the budget and evicts (protected entries too) until both classes fit it.
  void SetMaxBytes(std::uint64_t max_bytes);
  // Drops every entry; the budget, the focus, the peaks and the counters stay.
  void Clear();
  Stats GetStats() const;
  // Lists and index agree, classes match their lists, bytes add up without overflow, the budget
  // and the class cap hold, and the peaks are not below the current figures.
  bool ValidateInvariantsForTesting() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorbelix::inference
