// Fuzzes the After Effects sequence data readers (version 2, and version 1 whose fixed size
// needs padding the fuzzer cannot reach by itself, so the input is padded to it on request).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/host/adobe/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorbelix::adobe;
  if (size == 0) return 0;
  std::vector<std::uint8_t> input(data + 1, data + size);
  if (data[0] % 2 == 0) {
    const auto parsed = ParseProjectSequenceV2(input);
    if (parsed) {
      if (parsed->second.size() + kMinProjectSequenceV2Bytes != input.size()) __builtin_trap();
      ProjectState state;
      if (ParseProjectState(parsed->second, state)) {
        CheckAcceptedState(state);
        if (ProjectSequenceV2(parsed->first, state).empty()) __builtin_trap();
      }
    }
  } else {
    // One zero-filled buffer of the fixed size, reused: only the input's bytes are written and
    // cleared again.
    static std::vector<std::uint8_t> legacy(kProjectSequenceV1Bytes, 0);
    const std::size_t used = std::min(input.size(), legacy.size());
    std::copy(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(used), legacy.begin());
    const auto payload = ProjectSequencePayload(legacy);
    if (payload && (payload->empty() || payload->data() != legacy.data() + 31)) __builtin_trap();
    std::fill(legacy.begin(), legacy.begin() + static_cast<std::ptrdiff_t>(used), 0);
  }
  return 0;
}
