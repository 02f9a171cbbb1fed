// Fuzzes the text form reader; the first input byte decides whether the prefix is put in front.

#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/host/adobe/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorbelix::adobe;
  if (size == 0) return 0;
  std::string text = data[0] % 2 == 0 ? "quorbelix-adobe-state:3:" : "";
  text.append(reinterpret_cast<const char*>(data + 1), size - 1);
  ProjectState state;
  state.mode = 3;
  const ProjectState before = state;
  if (ParseProjectStateText(text, state)) {
    CheckAcceptedState(state);
  } else if (!(state == before)) {
    __builtin_trap();
  }
  return 0;
}
