/*
 * Finds the hidden storage parameter of an effect node, decides from its first keyframe times how
 * words are coded, and reads them one after another through WordReader. The eight header words
 * come first; if they and the node hash match the instance's cache, the cached state is the answer
 * and the payload is not read. Otherwise the payload words follow, their digest is recomputed, the
 * record is parsed, and only then is the cache replaced. The cache mutex is held from the first
 * step to the last, so reads of one instance run one at a time.
 */
#include "host/adobe/shared/premiere_node_state.h"

#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include "core/diagnostic_log.h"
#include "host/adobe/host_access/parameter_tables.h"
#include "host/adobe/shared/effect_state.h"
#include "host/adobe/shared/premiere_input_frames.h"
#include "rights/certification.h"

namespace quorbelix::adobe {
namespace {

constexpr std::int64_t kSmallDivisor = std::int64_t{1} << 24;
constexpr std::int64_t kLargeDivisor = std::int64_t{1} << 31;
constexpr double kLargestWord = 281474976710655.0;  // 2^48 - 1
constexpr prSuiteError kWordMismatch = suiteError_Fail;

std::atomic<int> g_invalid_lines{0};

void Invalid(const std::string& reason, std::int64_t code) {
  // The counter goes on rising after the fourth line, so later failures in the process stay silent
  // but still return false to their callers.
  if (g_invalid_lines.fetch_add(1) >= 4) return;
  WriteDiagnosticLogLine("adobe state storage invalid reason=" + reason + " error=" + std::to_string(code));
}

// Reads words from the keyframes of one parameter, from the cursor on.
class WordReader {
 public:
  WordReader(const PrSDKVideoSegmentSuite9* segments, csSDK_int32 node, csSDK_int32 index, bool time_coded,
             std::int64_t divisor)
      : segments_(segments), node_(node), index_(index), time_coded_(time_coded), divisor_(divisor) {
    // Keys are looked up strictly after the cursor. Starting at -1 lets a value-coded word sit at
    // time 0; starting at 0 makes a time-coded read pass over a key there.
    cursor_ = time_coded ? 0 : -1;
  }

  prSuiteError Next(std::uint64_t& word) {
    if (!time_coded_) {
      PrTime key = 0;
      if (const prSuiteError error = NextKey(key); error != suiteError_NoError) return error;
      PrParam param{};
      if (const prSuiteError error = segments_->GetParam(node_, index_, key, &param);
          error != suiteError_NoError) {
        return error;
      }
      const double value = param.mFloat64;
      // A word must be a whole number from 0 to 2^48 - 1, a range a double holds exactly, so the
      // cast below loses nothing.
      if (param.mType != kPrParamType_Float64 || !std::isfinite(value) || value < 0 || value > kLargestWord ||
          value != std::floor(value)) {
        return kWordMismatch;
      }
      word = static_cast<std::uint64_t>(value);
      cursor_ = key;
      return suiteError_NoError;
    }
    // Two keys carry one word, the low 24 bits first: remainders 5 and 2 give 5 + 2 × 16777216 =
    // 33554437.
    std::int64_t low = 0, high = 0;
    if (const prSuiteError error = NextTimeCoded(low); error != suiteError_NoError) return error;
    if (const prSuiteError error = NextTimeCoded(high); error != suiteError_NoError) return error;
    word = static_cast<std::uint64_t>(low) + (static_cast<std::uint64_t>(high) << 24);
    return suiteError_NoError;
  }

  // The answer of one more keyframe query after the cursor.
  prSuiteError Another() {
    PrTime key = 0;
    A_long interpolation = 0;
    return segments_->GetNextKeyframeTime(node_, index_, cursor_, &key, &interpolation);
  }

  PrTime cursor() const { return cursor_; }

 private:
  prSuiteError NextKey(PrTime& key) {
    A_long interpolation = 0;
    const prSuiteError error = segments_->GetNextKeyframeTime(node_, index_, cursor_, &key, &interpolation);
    if (error != suiteError_NoError) return error;
    // A key that does not lie after the cursor is refused, since accepting it would read the same
    // word again.
    return key > cursor_ ? suiteError_NoError : kWordMismatch;
  }
  prSuiteError NextTimeCoded(std::int64_t& remainder) {
    PrTime key = 0;
    if (const prSuiteError error = NextKey(key); error != suiteError_NoError) return error;
    ++counter_;
    // The n-th time-coded key must lie at n × divisor plus a remainder below 2^24. With divisor
    // 2^31 a third key at 3 × 2^31 + 7 yields 7; a missing or additional key breaks the count.
    if (key / divisor_ != counter_ || key % divisor_ >= kSmallDivisor) return kWordMismatch;
    remainder = key % divisor_;
    cursor_ = key;
    return suiteError_NoError;
  }

  const PrSDKVideoSegmentSuite9* segments_;
  csSDK_int32 node_;
  csSDK_int32 index_;
  bool time_coded_;
  std::int64_t divisor_;
  PrTime cursor_ = -1;
  std::int64_t counter_ = 0;
};

}  // namespace

bool ReadNodeProjectState(const PF_InData* in_data, const PrSDKVideoSegmentSuite9* segments, csSDK_int32 node,
                          const PremiereNodeHash& node_hash, ProductionEffectState& state,
                          std::optional<ProjectState>* out) {
  NodeStateCache& cache = state.node_state_cache();
  std::lock_guard lock(cache.mutex);
  if (segments == nullptr || segments->GetParamCount == nullptr || segments->GetParam == nullptr ||
      segments->GetNextKeyframeTime == nullptr) {
    Invalid("missing-suite-function", 0);
    return false;
  }
  csSDK_int32 count = 0;
  if (const prSuiteError error = segments->GetParamCount(node, &count); error != suiteError_NoError) {
    Invalid("parameter-count", error);
    return false;
  }
  // `state_storage` is the last row; a node omits group rows in the 97- and 85-parameter layouts.
  const auto index = SegmentParameterIndex(count, generated::kStateStorageRow);
  if (!index) {
    Invalid("parameter-count", 0);
    return false;
  }
  const auto param = static_cast<csSDK_int32>(*index);

  PrTime first = 0;
  A_long interpolation = 0;
  const prSuiteError first_error = segments->GetNextKeyframeTime(node, param, -1, &first, &interpolation);
  if (first_error == suiteError_NoKeyframeAfterInTime) return true;
  if (first_error != suiteError_NoError) {
    Invalid("first-time", first_error);
    return false;
  }
  // The coding is judged by the first key after time 0. When the first key is at 0 the next one is
  // taken, and with no next key the reference stays 0, which means value-coded.
  PrTime reference = first > 0 ? first : 0;
  if (first == 0) {
    PrTime next = 0;
    if (segments->GetNextKeyframeTime(node, param, 0, &next, &interpolation) == suiteError_NoError)
      reference = next;
  }
  // A reference from 2^31 up to 2^32 selects the large divisor. With the small one, 2^24 + 9 has
  // quotient 1 and is time-coded, while 40 has quotient 0 and is value-coded.
  const std::int64_t divisor =
      reference >= kLargeDivisor && reference < 2 * kLargeDivisor ? kLargeDivisor : kSmallDivisor;
  const bool time_coded = reference >= 1 && reference / divisor == 1;
  WordReader reader(segments, node, param, time_coded, divisor);

  std::array<std::uint64_t, 8> header{};
  for (std::size_t i = 0; i < header.size(); ++i) {
    const prSuiteError error = reader.Next(header[i]);
    if (error == suiteError_NoError) continue;
    // Running out of keys at the first word means nothing is stored; at a later header word the
    // record is cut short and fails.
    if (i == 0 && error == suiteError_NoKeyframeAfterInTime) return true;
    Invalid(i == 0 ? "first-key" : "header-key", error);
    return false;
  }
  const std::uint64_t length = header[1];
  // The length is bounded here, before it sizes the vector and the payload loop.
  if (header[0] != ProjectStateWordMagic() || length < 1 || length > kMaxProjectStateRecordBytes) {
    Invalid("header magic=" + std::to_string(header[0]) + " size=" + std::to_string(length) +
                " time=" + std::to_string(reader.cursor()),
            0);
    return false;
  }
  // The header carries the payload's digest, so an equal header on the same node stands for an
  // equal payload.
  if (cache.valid && cache.state && cache.header == header && cache.node_hash == node_hash) {
    if (out != nullptr) *out = cache.state;
    return true;
  }

  std::vector<std::uint64_t> words(header.begin(), header.end());
  // A word holds six bytes, rounded up: a length of 13 gives (13 + 5) / 6 = 3 words.
  const std::size_t payload_words = static_cast<std::size_t>((length + 5) / 6);
  words.reserve(words.size() + payload_words);
  for (std::size_t i = 0; i < payload_words; ++i) {
    const std::size_t position = words.size();
    // Positions include the eight header words, so the host is first asked at word 256. An abort
    // returns false without an invalid line, as nothing is wrong with the data.
    if (position % 256 == 0 && HostAborted(in_data)) {
      return false;
    }
    std::uint64_t word = 0;
    if (const prSuiteError error = reader.Next(word); error != suiteError_NoError) {
      Invalid("payload-key", error);
      return false;
    }
    words.push_back(word);
  }
  // Anything but the no-more-keys answer fails, including an error of the query itself.
  if (reader.Another() != suiteError_NoKeyframeAfterInTime) {
    Invalid("extra-key", 0);
    return false;
  }
  std::vector<std::uint8_t> payload;
  std::string carried_digest;
  std::string digest;
  ProjectState decoded;
  // The order matters: the record is parsed only after its recomputed digest equals the carried
  // one.
  if (!ProjectStateWordBytes(words, payload, carried_digest) ||
      rights::Sha256Hex(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()),
                        digest) != rights::ReceiptStatus::kOk ||
      digest != carried_digest || !ParseProjectState(payload, decoded)) {
    Invalid("digest-or-record", 0);
    return false;
  }
  cache.valid = true;
  cache.header = header;
  cache.node_hash = node_hash;
  // Copied, because the log line and `out` below still use `decoded`.
  cache.state = decoded;
  WriteDiagnosticLogLine("adobe state storage read words=" + std::to_string(words.size()) +
                         " revision=" + std::to_string(decoded.revision));
  if (out != nullptr) *out = std::move(decoded);
  return true;
}

}  // namespace quorbelix::adobe
