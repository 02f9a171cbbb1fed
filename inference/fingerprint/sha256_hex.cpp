/*
 * Hashes the text in one libsodium call and spells every digest byte as two digits, high half
 * first.
 */
#include "inference/fingerprint/sha256_hex.h"

#include <sodium.h>

#include <array>
#include <cstdint>

namespace quorbelix::inference {

std::string Sha256Hex(std::string_view text) {
  if (static_cast<std::uint64_t>(text.size()) >= (std::uint64_t{1} << 61)) return {};
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex(digest.size() * 2, '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    // A byte of 0xa7 gives 'a' from the shift and '7' from the mask.
    hex[2 * i] = kDigits[digest[i] >> 4];
    hex[2 * i + 1] = kDigits[digest[i] & 0x0f];
  }
  return hex;
}

}  // namespace quorbelix::inference
