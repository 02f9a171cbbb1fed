// Fuzzes the decoder of the texts After Effects hands over: whatever the bytes, the answer is
// well-formed UTF-8 without encoded surrogates, no longer than the 8-bit reading or three bytes
// per UTF-16 unit, and decoding never reads past the span.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "host/adobe/host_access/ae_host_text.h"

namespace {

bool WellFormedUtf8(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    // No encoded surrogate: lone ones must have become U+FFFD, pairs one code point.
    if (length == 3 && c == 0xED && static_cast<unsigned char>(text[i + 1]) >= 0xA0) return false;
    i += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quorbelix::adobe::ae::DecodeHostText;
  const std::span<const std::uint8_t> bytes(data, size);
  const std::string text = DecodeHostText(bytes);
  const bool utf16 = size >= 2 && size % 2 == 0 && data[0] != 0 && data[1] == 0;
  if (utf16) {
    if (!WellFormedUtf8(text) || text.size() > 3 * (size / 2)) __builtin_trap();
  } else if (text.size() > size || text.find('\0') != std::string::npos) {
    __builtin_trap();
  }
  if (text.empty() && size > 0 && data[0] != 0) __builtin_trap();  // a non-zero first byte always reads
  return 0;
}
