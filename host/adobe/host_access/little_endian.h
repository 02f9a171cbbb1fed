#pragma once
// Little-endian integers in byte records: every integer the effect persists or mixes into a host
// identity is written and read this way, whatever the machine's own byte order.

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace quorbelix::adobe {

template <typename T>
void AppendLittleEndian(std::vector<std::uint8_t>& out, T value) {
  static_assert(std::is_integral_v<T>);
  using Unsigned = std::make_unsigned_t<T>;
  const auto bits = static_cast<Unsigned>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

// Reads sizeof(T) bytes at `at`.
template <typename T>
T ReadLittleEndian(const std::uint8_t* at) {
  static_assert(std::is_integral_v<T>);
  using Unsigned = std::make_unsigned_t<T>;
  Unsigned value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i)
    value |= static_cast<Unsigned>(static_cast<Unsigned>(at[i]) << (8 * i));
  return static_cast<T>(value);
}

}  // namespace quorbelix::adobe
