#pragma once
// A 64-bit FNV-1a fold, one byte at a time; integers enter as little-endian bytes. The one
// implementation behind the content keys and identities that hash with FNV-1a.

#include <cstdint>
#include <string_view>

namespace quorbelix {

class Fnv1aFold {
 public:
  static constexpr std::uint64_t kOffsetBasis = 14695981039346656037ULL;
  static constexpr std::uint64_t kPrime = 1099511628211ULL;

  explicit Fnv1aFold(std::uint64_t state = kOffsetBasis) : state_(state) {}

  void Byte(std::uint8_t byte) { state_ = (state_ ^ byte) * kPrime; }
  void Word(std::uint64_t value, int bytes = 8) {
    for (int i = 0; i < bytes; ++i) Byte(static_cast<std::uint8_t>(value >> (8 * i)));
  }
  // The bytes alone, without their length.
  void Bytes(std::string_view bytes) {
    for (const char c : bytes) Byte(static_cast<std::uint8_t>(c));
  }
  // The length as 8 bytes, then the bytes.
  void Text(std::string_view text) {
    Word(text.size());
    Bytes(text);
  }
  // A whole 64-bit word folded at once, (state XOR word) x prime, as the crop digests fold the
  // bit patterns of their doubles.
  void WholeWord(std::uint64_t word) { state_ = (state_ ^ word) * kPrime; }
  // A byte folded with its own multiplier rather than the FNV prime.
  void Mix(std::uint8_t byte, std::uint64_t multiplier) { state_ = (state_ ^ byte) * multiplier; }

  std::uint64_t value() const { return state_; }

 private:
  std::uint64_t state_;
};

}  // namespace quorbelix
