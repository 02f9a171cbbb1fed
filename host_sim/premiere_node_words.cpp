/*
 * Packs a saved effect state into words and spreads them over keyframe maps; Pack keeps each data
 * word below 2^48, a bound both keyframe codings rely on.
 */
#include "host_sim/premiere_node_words.h"

#include <string_view>

#include "platform/sha256.h"

namespace quorbelix::host_sim {
namespace {

// A short last group leaves its high bytes zero: 8 bytes give two words, the second holding 2
// bytes.
void Pack(std::span<const std::uint8_t> bytes, std::vector<std::uint64_t>& out) {
  for (std::size_t i = 0; i < bytes.size(); i += 6) {
    std::uint64_t word = 0;
    for (std::size_t j = 0; j < 6 && i + j < bytes.size(); ++j)
      word |= std::uint64_t{bytes[i + j]} << (8 * j);
    out.push_back(word);
  }
}

}  // namespace

std::vector<std::uint64_t> NodeStateWords(std::span<const std::uint8_t> record) {
  constexpr std::string_view kMagic = "QRVNS1";
  std::vector<std::uint64_t> words;
  Pack({reinterpret_cast<const std::uint8_t*>(kMagic.data()), kMagic.size()}, words);
  words.push_back(record.size());
  platform::Sha256Digest digest;
  platform::Sha256Digest::Bytes sum{};
  if (!digest.Init() || !digest.Update(record.data(), record.size()) || !digest.Final(sum)) return {};
  // The 32 digest bytes fill 6 words, so the record starts at word index 8.
  Pack(sum, words);
  Pack(record, words);
  return words;
}

std::map<PrTime, double> ValueCodedKeys(const std::vector<std::uint64_t>& words) {
  std::map<PrTime, double> keys;
  for (std::size_t i = 0; i < words.size(); ++i) {
    keys[static_cast<PrTime>(1000 * (i + 1))] = static_cast<double>(words[i]);
  }
  return keys;
}

std::map<PrTime, double> TimeCodedKeys(const std::vector<std::uint64_t>& words) {
  constexpr PrTime kDivisor = PrTime{1} << 24;
  std::map<PrTime, double> keys;
  PrTime counter = 0;
  for (std::uint64_t word : words) {
    // Both halves stay below 2^24, so no key runs into the next counter's range: a first word of 5
    // × 2^24 + 3 gives the times 2^24 + 3 and 2 × 2^24 + 5.
    keys[++counter * kDivisor + static_cast<PrTime>(word & 0xFFFFFF)] = 0;
    keys[++counter * kDivisor + static_cast<PrTime>(word >> 24)] = 0;
  }
  return keys;
}

}  // namespace quorbelix::host_sim
