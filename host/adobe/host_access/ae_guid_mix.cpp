/*
 * Serialises a pre-render's inputs into one tagged byte record, counts failed renders per rounded
 * time, and looks up names and messages of layer-source kinds in one table. The builder does not
 * read the ledger: its caller supplies the failure token, and a changed token changes the record's
 * bytes. In the ledger, the count map and the order queue hold the same keys and change together
 * under the mutex.
 */
#include "host/adobe/host_access/ae_guid_mix.h"

#include <array>
#include <cmath>
#include <limits>

#include "host/adobe/host_access/little_endian.h"

namespace quorbelix::adobe::ae {
namespace {

// The length prefix keeps neighbouring strings apart: "ab" then "c" cannot produce the same bytes
// as "a" then "bc".
void AppendString(std::vector<std::uint8_t>& out, std::uint8_t tag, std::string_view text) {
  out.push_back(tag);
  AppendLittleEndian<std::uint32_t>(out, static_cast<std::uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

struct KindText {
  std::string_view name;
  std::string_view message;
};

// Indexed by the numeric value of AeSourceKind, so the rows must follow the enum's order. The
// first two have no message because AeSourceEditable accepts them; its bound of 2 must change with
// them.
constexpr std::array<KindText, 12> kKinds = {{
    {"footage", ""},
    {"image-sequence", ""},
    {"composition",
     "Quorbelix is on a precomposition layer, which has no footage file to certify, so it passes through "
     "unchanged. Apply Quorbelix to the footage layer inside the precomposition."},
    {"solid",
     "Quorbelix is on a solid, which has no footage, so it passes through unchanged. Apply Quorbelix to the "
     "footage layer."},
    {"placeholder",
     "This layer's footage is a placeholder, so Quorbelix passes it through unchanged. Replace the "
     "placeholder "
     "with the footage file."},
    {"missing",
     "This layer's footage is offline, so Quorbelix passes it through unchanged. Relink the footage file."},
    {"adjustment-layer",
     "Quorbelix is on an adjustment layer, so it passes through unchanged. Apply Quorbelix to the footage "
     "layer "
     "instead."},
    {"text-or-shape",
     "Quorbelix is on a text or shape layer, which has no footage, so it passes through unchanged. Apply "
     "Quorbelix to the footage layer."},
    {"camera-or-light",
     "Quorbelix needs a footage layer; this camera or light layer passes through unchanged."},
    {"no-source",
     "This layer has no footage source, so Quorbelix passes it through unchanged. Apply Quorbelix to the "
     "footage "
     "layer."},
    {"unavailable",
     "After Effects did not identify this layer's footage, so Quorbelix passes it through unchanged."},
    {"image-sequence-too-long",
     "This image sequence has more than 50,000 frames, too many to certify as one source, so Quorbelix "
     "passes it "
     "through unchanged. Split it into shorter sequences, or render it to a movie file, and apply Quorbelix "
     "to "
     "that layer."},
}};

}  // namespace

// The fixed 70 bytes are 8 of magic, 5 of tag and length for each of the eight strings, 6 for tag
// 8, 5 for tag 11, 9 for tag 12 and 2 for tag 13.
std::vector<std::uint8_t> BuildGuidMixRecord(const GuidMixInputs& inputs) {
  constexpr std::string_view kMagic = "QVGUID1\n";
  std::vector<std::uint8_t> out(kMagic.begin(), kMagic.end());
  AppendString(out, 2, inputs.receipt_digest);
  AppendString(out, 3, inputs.source_identity);
  AppendString(out, 4, inputs.certified_locator);
  AppendString(out, 5, inputs.detail_pack_path);
  AppendString(out, 6, inputs.model_set);
  AppendString(out, 7, inputs.build);
  out.push_back(8);
  // The present byte tells an absent encoding from a present one whose value is 0; both write four
  // zero bytes after it.
  out.push_back(inputs.working_space_encoding ? 1 : 0);
  AppendLittleEndian<std::int32_t>(
      out, inputs.working_space_encoding ? static_cast<std::int32_t>(*inputs.working_space_encoding) : 0);
  AppendString(out, 9, inputs.working_space_description);
  AppendString(out, 10, inputs.clip);
  out.push_back(11);
  AppendLittleEndian<std::uint32_t>(out, inputs.failure_token);
  out.push_back(12);
  AppendLittleEndian<std::uint64_t>(out, inputs.declared_frames_digest);
  out.push_back(13);
  out.push_back(inputs.pass_through_reason);
  return out;
}

std::int64_t FailureRetryLedger::Key(double time) {
  // Within the bound the product stays at or below about 1.024e15, so the cast cannot overflow and
  // no ordinary time reaches the sentinel. Times 1.0 and 1.0004 scale to 1024 and about 1024.41,
  // so both get key 1024.
  if (!std::isfinite(time) || std::fabs(time) > 1e12) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::round(time * 1024.0));
}

std::uint32_t FailureRetryLedger::Token(double time) const {
  const std::int64_t key = Key(time);
  std::lock_guard lock(mutex_);
  const auto it = counts_.find(key);
  return it == counts_.end() ? 0 : it->second;
}

void FailureRetryLedger::MarkFailed(double time) {
  const std::int64_t key = Key(time);
  std::lock_guard lock(mutex_);
  // A ledger of capacity 0 records nothing, and its revision stays unchanged.
  if (capacity_ == 0) return;
  const auto it = counts_.find(key);
  if (it != counts_.end()) {
    // A present key never has token 0, also after the count wraps.
    it->second =
        (it->second == 0 || it->second == std::numeric_limits<std::uint32_t>::max()) ? 1 : it->second + 1;
  } else {
    counts_.emplace(key, 1);
    order_.push_back(key);
    // Marking a known key again does not move it in the queue. With capacity 2, marking A, B, A, C
    // evicts A, whose token returns to 0. The new key is at the back, so it survives the trim.
    while (order_.size() > capacity_) {
      counts_.erase(order_.front());
      order_.pop_front();
    }
  }
  ++revision_;
}

std::uint64_t FailureRetryLedger::Revision() const {
  std::lock_guard lock(mutex_);
  return revision_;
}

std::uint64_t FailureRetryLedger::Size() const {
  std::lock_guard lock(mutex_);
  return counts_.size();
}

std::string_view AeSourceKindName(AeSourceKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  return index < kKinds.size() ? kKinds[index].name : std::string_view("unavailable");
}

bool AeSourceEditable(AeSourceKind kind) { return static_cast<std::uint8_t>(kind) < 2; }

// An out-of-range kind shares the name "unavailable" with a table row but gets no message, unlike
// that row.
std::string_view AeSourceMessage(AeSourceKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  return index < kKinds.size() ? kKinds[index].message : std::string_view();
}

}  // namespace quorbelix::adobe::ae
