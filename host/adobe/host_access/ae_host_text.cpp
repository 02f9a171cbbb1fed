/*
 * Turns the raw bytes of host texts into std::string, stopping at the first zero unit or byte.
 * DecodeHostText looks at the length and the first two bytes to choose between 8-bit and UTF-16
 * reading, and the UTF-16 reader encodes each code point through AppendUtf8.
 */
#include "host/adobe/host_access/ae_host_text.h"

namespace quorbelix::adobe::ae {
namespace {

// Expects no surrogates, which the caller replaces. U+20AC takes three bytes: E2 82 AC.
void AppendUtf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

std::string EightBitText(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (const std::uint8_t byte : bytes) {
    if (byte == 0) break;
    out.push_back(static_cast<char>(byte));
  }
  return out;
}

}  // namespace

std::string Utf16LittleEndianToUtf8(std::span<const std::uint8_t> bytes) {
  const std::size_t count = bytes.size() / 2;
  auto unit = [bytes](std::size_t i) {
    return static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  };
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    const char16_t u = unit(i);
    if (u == 0) break;
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count) {
      const char16_t next = unit(i + 1);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + 0xF600, which is U+1F600.
        AppendUtf8(out, 0x10000 + ((static_cast<char32_t>(u - 0xD800) << 10) |
                                   static_cast<char32_t>(next - 0xDC00)));
        ++i;
        continue;
      }
    }
    AppendUtf8(out, (u >= 0xD800 && u <= 0xDFFF) ? U'\uFFFD' : static_cast<char32_t>(u));
  }
  return out;
}

std::string DecodeHostText(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  if (bytes.size() % 2 != 0) return EightBitText(bytes);
  if (bytes[0] == 0) return {};
  // The size is even and not zero here, so a second byte exists. 41 00 is read as UTF-16, 41 42 as
  // 8-bit text.
  if (bytes[1] != 0) return EightBitText(bytes);
  return Utf16LittleEndianToUtf8(bytes);
}

}  // namespace quorbelix::adobe::ae
