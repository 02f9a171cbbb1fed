#pragma once
// The cryptography the rights code needs (SHA-256 one-shot and streaming, random bytes,
// lower-case hexadecimal, Base64), over libsodium; the digest itself is the platform's SHA-256
// (platform/sha256.h), so its own failure points apply here too. Every operation initialises
// the library first (idempotent and thread-safe) and answers false when initialisation or the
// operation fails; callers report that as cryptography-unavailable.
//
// Tests make each of the failure points fail through ScopedCryptoFaults.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/sha256.h"

namespace quorbelix::rights::crypto {

using Sha256Digest = platform::Sha256Digest::Bytes;

// Initialises the library; false when it cannot be used.
bool Initialize();

// Streaming SHA-256. Begin initialises the library; after any failure the object stays failed.
class Sha256 {
 public:
  bool Begin();
  bool Update(const void* bytes, std::size_t size);
  bool Update(std::string_view bytes) { return Update(bytes.data(), bytes.size()); }
  bool UpdateByte(std::uint8_t byte) { return Update(&byte, 1); }
  bool UpdateBigEndian64(std::uint64_t value);
  bool Finish(Sha256Digest& digest);

 private:
  platform::Sha256Digest digest_;
  bool ok_ = false;
};

// One-shot SHA-256.
bool Sha256Of(std::string_view bytes, Sha256Digest& digest);
// Lower-case hexadecimal of the bytes into out (cleared first, empty on failure).
bool HexEncode(const std::uint8_t* bytes, std::size_t size, std::string& out);
inline bool HexEncode(const Sha256Digest& digest, std::string& out) {
  return HexEncode(digest.data(), digest.size(), out);
}
// Base64 in the standard alphabet with "=" padding and no line breaks, into out (cleared
// first, empty on failure).
bool Base64Encode(std::string_view bytes, std::string& out);
// The Base64 length of `size` bytes.
constexpr std::size_t Base64EncodedLength(std::size_t size) { return (size + 2) / 3 * 4; }
// Decodes canonical Base64 only: the whole text, a multiple of four characters, padded exactly
// as Base64Encode pads, with every unused bit zero, so that encoding the result gives the text
// back. The decoded length is worked out from the text's length before anything is decoded:
// above `max_bytes` the text is refused, and the buffer is never larger than `max_bytes`.
// `out` is cleared first and stays empty on failure.
bool Base64Decode(std::string_view text, std::size_t max_bytes, std::string& out);
// Cryptographically random bytes.
bool RandomBytes(std::uint8_t* bytes, std::size_t size);

// The failure points tests can switch on.
struct CryptoFaults {
  bool initialize = false;
  bool hash = false;
  bool encode = false;
  bool random = false;
  bool base64 = false;
};

// Installs faults process-wide for its lifetime and restores the previous ones afterwards.
class ScopedCryptoFaults {
 public:
  explicit ScopedCryptoFaults(CryptoFaults faults);
  ~ScopedCryptoFaults();
  ScopedCryptoFaults(const ScopedCryptoFaults&) = delete;
  ScopedCryptoFaults& operator=(const ScopedCryptoFaults&) = delete;

 private:
  unsigned previous_;
};

}  // namespace quorbelix::rights::crypto
