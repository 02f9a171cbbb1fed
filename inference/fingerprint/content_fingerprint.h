#pragma once
// Exact content identities for the caches: a streaming 64-bit xxHash (XXH64, exactly as
// published, so a digest equals XXH64 of the same bytes and seed), a framing of tagged,
// length-prefixed fields on top of it, and the identities built from it.
//
// A tagged field is fed as "qvfield1", the tag (u64), the payload length n (u64) and the n
// payload bytes, all integers little-endian on every machine; two different sequences of
// fields therefore never feed the hasher the same bytes. Texts are fed without terminator,
// float arrays as their IEEE bytes in memory order.
//
// The digests are not cryptographic: they identify content inside one process. A hasher is a
// plain value owned by one thread at a time; the free functions are pure and reentrant.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "core/status.h"

namespace quorbelix::inference {

class ExactContentFingerprint64 {
 public:
  explicit ExactContentFingerprint64(std::uint64_t seed = 0);

  // Raw bytes, no framing. An empty span changes nothing.
  void Update(std::span<const std::byte> bytes);
  void Update(std::string_view text) { Update(std::as_bytes(std::span(text.data(), text.size()))); }
  // One tagged field whose payload is `payload`.
  void AddField(std::uint64_t tag, std::span<const std::byte> payload);
  // The framing of a tagged field of `length` payload bytes, which the caller then feeds with
  // Update; with those bytes it equals AddField.
  void BeginField(std::uint64_t tag, std::uint64_t length);
  void AddField(std::uint64_t tag, std::string_view text) {
    AddField(tag, std::as_bytes(std::span(text.data(), text.size())));
  }
  // One tagged field whose payload is the 8 little-endian bytes of `value`.
  void AddUnsignedField(std::uint64_t tag, std::uint64_t value);

  // The digest of everything fed so far; the hasher is unchanged and may be fed further.
  std::uint64_t Finish() const;

 private:
  void ConsumeStripes(const std::byte* data, std::size_t stripes);

  std::uint64_t seed_;
  std::uint64_t total_length_ = 0;
  std::uint64_t lanes_[4];
  std::byte buffer_[32] = {};
  std::uint64_t buffered_ = 0;
};

// XXH64 of the bytes with the seed (no framing).
// Called by tests only; no product code calls it.
std::uint64_t ExactContentFingerprint(std::span<const std::byte> bytes, std::uint64_t seed);

// Identity of a strided image given row by row, straight from its memory (no copy): a
// versioned header (rows, row bytes, components) and one (index, bytes) field pair per row.
// `row_stride` may be negative (a bottom-up image walked upwards); with fewer than 2 rows it
// is not looked at. `cancelled`, when set, is asked before every row and once after the last;
// a true answer or an exception ends the call.
//   null first row with rows and row bytes         -> code 3 "Fingerprint rows require a valid first-row
//   address" 2+ rows, row bytes, stride INT64_MIN           -> code 3 "Fingerprint row stride is not
//   representable" 2+ rows, row bytes, |stride| below row bytes   -> code 3 "Fingerprint row stride is
//   smaller than logical row" cancelled                                      -> code 1 "Exact content
//   fingerprint cancelled"
// On failure `digest` keeps its value; `rows_done` (optional) always holds the rows fed.
Status ExactContentFingerprintRows(const void* first_row, std::uint64_t row_count, std::uint64_t row_bytes,
                                   std::int64_t row_stride, std::uint64_t component_count,
                                   const std::function<bool()>& cancelled, std::uint64_t& digest,
                                   std::uint64_t* rows_done = nullptr);
// ExactContentFingerprintRows over rows that are still being written elsewhere: row r is read only
// after `row_ready(r)` answered true, in row order; a false answer ends the call as cancelled.
Status ExactContentFingerprintRowsWhenReady(const void* first_row, std::uint64_t row_count,
                                            std::uint64_t row_bytes, std::int64_t row_stride,
                                            std::uint64_t component_count,
                                            const std::function<bool(std::uint64_t row)>& row_ready,
                                            std::uint64_t& digest);

// Identity of a prepared decoder source: its feature volume (1 x 32 x 16 x 64 x 64) and its 63
// transformed source keypoints. Never 0; bitwise equal inputs give equal identities.
std::uint64_t PreparedDecoderSourceFingerprint(std::span<const float> feature_volume,
                                               std::span<const float> source_keypoints);
// The same identity, handing the feature volume to `visit` in consecutive pieces of at most
// 64 KiB as they are hashed, so that a check of the values reads them while they are in cache.
std::uint64_t PreparedDecoderSourceFingerprint(std::span<const float> feature_volume,
                                               std::span<const float> source_keypoints,
                                               const std::function<void(std::span<const float>)>& visit);

}  // namespace quorbelix::inference
