#pragma once
// Text rules and the byte fold shared by the render-plan records' validation and digests.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorbelix::native::plan_internal {

// 1 to max_bytes bytes, each an ASCII letter or digit or one of "-", ".", ":" and "_".
inline bool IsIdentifierText(std::string_view text, std::size_t max_bytes) {
  if (text.empty() || text.size() > max_bytes) return false;
  for (const char c : text) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '-' && c != '.' && c != ':' && c != '_') return false;
  }
  return true;
}

// 1 to max_bytes bytes without a zero byte, line feed or carriage return.
inline bool IsPlainText(std::string_view text, std::size_t max_bytes) {
  if (text.empty() || text.size() > max_bytes) return false;
  return text.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos;
}

// A 64-bit FNV-1a fold, one byte at a time; integers enter as little-endian bytes.
class Fnv1aFold {
 public:
  static constexpr std::uint64_t kOffsetBasis = 14695981039346656037ULL;
  static constexpr std::uint64_t kPrime = 1099511628211ULL;

  explicit Fnv1aFold(std::uint64_t state = kOffsetBasis) : state_(state) {}

  void Byte(std::uint8_t byte) { state_ = (state_ ^ byte) * kPrime; }
  void Word(std::uint64_t value, int bytes = 8) {
    for (int i = 0; i < bytes; ++i) Byte(static_cast<std::uint8_t>(value >> (8 * i)));
  }
  // The length as 8 bytes, then the bytes.
  void Text(std::string_view text) {
    Word(text.size());
    for (const char c : text) Byte(static_cast<std::uint8_t>(c));
  }
  // A byte folded with its own multiplier rather than the FNV prime.
  void Mix(std::uint8_t byte, std::uint64_t multiplier) { state_ = (state_ ^ byte) * multiplier; }

  std::uint64_t value() const { return state_; }

 private:
  std::uint64_t state_;
};

}  // namespace quorbelix::native::plan_internal
