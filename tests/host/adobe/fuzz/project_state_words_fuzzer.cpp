// Fuzzes the Premiere node state word decoder. The input becomes 48-bit words, six bytes each;
// the first input byte decides whether a valid magic and a length matching the word count are
// put in front, so mutations reach the payload checks.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/host/adobe/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorbelix::adobe;
  if (size == 0) return 0;
  std::vector<std::uint64_t> words;
  for (std::size_t i = 1; i < size; i += 7) {
    std::uint64_t word = 0;
    for (std::size_t j = 0; j < 7 && i + j < size; ++j) word |= std::uint64_t{data[i + j]} << (8 * j);
    words.push_back(word);
  }
  if (data[0] % 2 == 0 && words.size() >= 7) {
    const std::uint64_t payload_words = words.size() - 6;
    words.insert(words.begin(), {0x31534E565251ull, payload_words * 6 - data[0] % 6});
  }
  std::vector<std::uint8_t> payload = {7};
  std::string digest = "kept";
  if (ProjectStateWordBytes(words, payload, digest)) {
    if (payload.size() != words[1] || digest.size() != 64) __builtin_trap();
    ProjectState state;
    if (ParseProjectState(payload, state)) CheckAcceptedState(state);
  } else if (payload != std::vector<std::uint8_t>{7} || digest != "kept") {
    __builtin_trap();
  }
  return 0;
}
