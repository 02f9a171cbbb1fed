#pragma once
// The texts After Effects hands over in memory handles: footage paths as UTF-16, and other texts
// as either 8-bit text or UTF-16 little-endian without a marker. Both readers answer UTF-8; pure
// and thread-safe.

#include <cstdint>
#include <span>
#include <string>

namespace quorbelix::adobe::ae {

// UTF-16 little-endian units (an odd last byte is ignored) up to the first zero unit, as UTF-8; a
// high surrogate followed by a low one is one code point, every other surrogate becomes U+FFFD.
std::string Utf16LittleEndianToUtf8(std::span<const std::uint8_t> bytes);

// An even-length span whose first byte is not zero and second byte is zero is UTF-16 (read as
// above); an even-length span that starts with a zero byte is empty; any other span is 8-bit text
// up to its first zero byte.
std::string DecodeHostText(std::span<const std::uint8_t> bytes);

}  // namespace quorbelix::adobe::ae
