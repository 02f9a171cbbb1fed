/*
 * Hashes a list of model entries through one SHA-256 digest and returns the result as prefixed
 * lowercase hexadecimal, or an empty string as soon as a digest step fails.
 */
#include "inference/runtime/model_set_identity.h"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/sha256.h"

namespace quorbelix::inference {

std::string ModelSetIdentity(std::span<const internal::ApprovedModelFile> entries) {
  platform::Sha256Digest digest;
  if (!digest.Init()) return {};
  for (const internal::ApprovedModelFile& entry : entries) {
    std::uint8_t size[9] = {0};  // the zero byte after the name, then the size
    // Shifting stores the low byte first whatever the machine's byte order, so a size of 258
    // becomes 2, 1 and six zero bytes.
    for (int i = 0; i < 8; ++i) size[1 + i] = static_cast<std::uint8_t>(entry.size >> (8 * i));
    if (!digest.Update(entry.file_name, std::strlen(entry.file_name)) || !digest.Update(size, sizeof size) ||
        !digest.Update(entry.sha256, std::strlen(entry.sha256))) {
      return {};
    }
  }
  platform::Sha256Digest::Bytes bytes{};
  if (!digest.Final(bytes)) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string identity = "sha256:";
  for (const std::uint8_t byte : bytes) {
    identity.push_back(kHex[byte >> 4]);
    identity.push_back(kHex[byte & 15]);
  }
  return identity;
}

}  // namespace quorbelix::inference
