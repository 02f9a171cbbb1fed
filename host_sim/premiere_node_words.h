#pragma once
// How Premiere keeps an effect's saved state on its node: the state record packed into words
// ("QRVNS1" magic, record length, the record's SHA-256, the record, six bytes a word, the first in
// the low bits) and the words carried by the keyframes of the node's hidden state-storage
// parameter, as keyframe values (value-coded) or in the times of two keyframes each (time-coded:
// the 24 low bits, then the rest, each key at its counter × 2^24 plus the bits).
//
// Pure functions for building simulated graphs; the plug-in only ever reads such words.

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "platform/host_sdk/suites.h"

namespace quorbelix::host_sim {

std::vector<std::uint64_t> NodeStateWords(std::span<const std::uint8_t> record);
std::map<PrTime, double> ValueCodedKeys(const std::vector<std::uint64_t>& words);
std::map<PrTime, double> TimeCodedKeys(const std::vector<std::uint64_t>& words);

}  // namespace quorbelix::host_sim
