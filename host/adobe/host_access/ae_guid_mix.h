#pragma once
// What the After Effects pre-render mixes into the host's render-cache identity, the ledger of
// frames whose render failed (whose token changes their identity so the host renders them again),
// and the names and user messages of the layer-source kinds.
//
// The record builder and the source-kind functions are pure. Every ledger operation except Key
// holds the ledger's mutex for its whole run, so pre-render and smart render may share one ledger
// from several host threads.

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/adobe/host_access/ae_host_queries.h"
#include "imaging/host_encoding.h"

namespace quorbelix::adobe::ae {

// The fields of the mix record; whatever a pre-render does not fill stays empty or 0.
struct GuidMixInputs {
  std::string receipt_digest;     // 2: lowercase hex SHA-256 of the project state's receipt
  std::string source_identity;    // 3
  std::string certified_locator;  // 4
  std::string detail_pack_path;   // 5
  std::string model_set;          // 6: native::kApprovedModelSetIdentity
  std::string build;              // 7: native::NativeBuildIdentity()
  std::optional<HostEncoding> working_space_encoding;  // 8
  std::string working_space_description;               // 9
  std::string clip;                                    // 10: clip identity without input state
  std::uint32_t failure_token = 0;                     // 11
  std::uint64_t declared_frames_digest = 0;            // 12
  std::uint8_t pass_through_reason = 0;                // 13
};

// "QVGUID1\n", then each field as a tag byte and its value; strings carry a little-endian 32-bit
// length, tag 8 a present byte and a little-endian 32-bit encoding (0 when absent). 70 bytes plus
// the lengths of the eight strings.
std::vector<std::uint8_t> BuildGuidMixRecord(const GuidMixInputs& inputs);

// Counts of failed renders per frame time, oldest key evicted first beyond the capacity, and a
// revision that grows with every mark.
class FailureRetryLedger {
 public:
  static constexpr std::uint64_t kInstanceCapacity = 4096;

  explicit FailureRetryLedger(std::uint64_t capacity = kInstanceCapacity) : capacity_(capacity) {}

  // round(t × 1024), halves away from zero, so times within one 1/1024 step share a key; the
  // smallest 64-bit value for a time that is not finite or beyond ±10^12.
  static std::int64_t Key(double time);
  // The number of failures marked at the time's key (0 when absent); never 0 for a present key.
  std::uint32_t Token(double time) const;
  void MarkFailed(double time);
  std::uint64_t Revision() const;
  std::uint64_t Size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::int64_t, std::uint32_t> counts_;
  std::deque<std::int64_t> order_;  // each key once, oldest first
  std::uint64_t capacity_;
  std::uint64_t revision_ = 0;
};

// "footage", "image-sequence", …; "unavailable" for values above 11.
std::string_view AeSourceKindName(AeSourceKind kind);
// Footage and image sequences are the kinds an edit can certify.
bool AeSourceEditable(AeSourceKind kind);
// The message that tells the user why a layer of this kind passes through; empty for the
// editable kinds and values above 11.
std::string_view AeSourceMessage(AeSourceKind kind);

}  // namespace quorbelix::adobe::ae
