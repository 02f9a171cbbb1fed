#pragma once
// Stand-in for the platform's SHA-256 digest interface: a streaming digest with the three
// failure points the platform has (start, update, finish), computed by libsodium.
//
// A test can make any one of the three stages fail, process-wide, with
// ScopedSha256FailureForTesting. Each Sha256Digest is used by one thread at a time.

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace quorbelix::platform {

enum class Sha256Stage { kNone, kInit, kUpdate, kFinal };

class Sha256Digest {
 public:
  using Bytes = std::array<std::uint8_t, crypto_hash_sha256_BYTES>;

  // Each returns false when the stage failed; the digest is then unusable until Init.
  bool Init();
  bool Update(const void* data, std::size_t size);
  bool Final(Bytes& out);

 private:
  crypto_hash_sha256_state state_{};
  bool started_ = false;
};

// Makes the given stage of every digest fail while the object lives (tests only).
class ScopedSha256FailureForTesting {
 public:
  explicit ScopedSha256FailureForTesting(Sha256Stage stage);
  ~ScopedSha256FailureForTesting();
  ScopedSha256FailureForTesting(const ScopedSha256FailureForTesting&) = delete;
  ScopedSha256FailureForTesting& operator=(const ScopedSha256FailureForTesting&) = delete;

 private:
  Sha256Stage previous_;
};

}  // namespace quorbelix::platform
