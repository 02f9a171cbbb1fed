// Fuzzes the binary state record reader. The first input byte chooses a record version for a
// valid header put before the rest of the input, so mutations reach the fields without a corpus.

#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/host/adobe/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorbelix::adobe;
  if (size == 0) return 0;
  std::vector<std::uint8_t> input;
  if (data[0] % 4 != 0) {
    const std::string header =
        std::string("QUORBELIX-ADOBE-STATE/") + static_cast<char>('0' + data[0] % 4) + "\n";
    input.assign(header.begin(), header.end());
  }
  input.insert(input.end(), data + 1, data + size);
  ProjectState state;
  state.revision = 12345;
  const ProjectState before = state;
  if (ParseProjectState(input, state)) {
    CheckAcceptedState(state);
    if (!state_parameter::ValidStateParameterBytes(input)) __builtin_trap();
  } else if (!(state == before)) {
    __builtin_trap();  // a refused record must leave the output alone
  }
  return 0;
}
