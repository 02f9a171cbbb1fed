/*
 * Wraps libsodium's encoders and random generator, and the platform's SHA-256, so that each
 * failure comes back as false. One atomic bit mask, shared by all threads, holds the faults
 * switched on for tests, and every operation consults its own bit next to the real call. A
 * streaming hash runs Begin, any number of Update calls, then Finish, with a flag that carries the
 * first failure through to the end. The encoders build their result in a local string and move it
 * out only on success.
 */
#include "rights/crypto.h"

#include <sodium.h>

#include <atomic>

namespace quorbelix::rights::crypto {
namespace {

constexpr unsigned kFailInitialize = 1u << 0;
constexpr unsigned kFailHash = 1u << 1;
constexpr unsigned kFailEncode = 1u << 2;
constexpr unsigned kFailRandom = 1u << 3;
constexpr unsigned kFailBase64 = 1u << 4;

// One word holds all the switches, so a whole set is swapped in a single atomic step.
std::atomic<unsigned> gFaults{0};

bool Faulted(unsigned bit) { return (gFaults.load(std::memory_order_relaxed) & bit) != 0; }

// Hash and random together give 2 | 8 = 10.
unsigned Pack(const CryptoFaults& faults) {
  return (faults.initialize ? kFailInitialize : 0u) | (faults.hash ? kFailHash : 0u) |
         (faults.encode ? kFailEncode : 0u) | (faults.random ? kFailRandom : 0u) |
         (faults.base64 ? kFailBase64 : 0u);
}

}  // namespace

bool Initialize() {
  if (Faulted(kFailInitialize)) return false;
  // sodium_init answers 0 the first time, 1 when already initialised and -1 on failure, so
  // repeated calls succeed.
  return sodium_init() >= 0;
}

bool Sha256::Begin() {
  ok_ = Initialize() && !Faulted(kFailHash) && digest_.Init();
  return ok_;
}

bool Sha256::Update(const void* bytes, std::size_t size) {
  if (!ok_) return false;
  if (Faulted(kFailHash) || !digest_.Update(bytes, size)) ok_ = false;
  return ok_;
}

// Fills from the last byte backwards, so the hashed form is eight bytes whatever the host's byte
// order: 258 gives six zero bytes, then 1 and 2.
bool Sha256::UpdateBigEndian64(std::uint64_t value) {
  std::uint8_t bytes[8];
  for (int i = 7; i >= 0; --i) {
    bytes[i] = static_cast<std::uint8_t>(value & 0xffu);
    value >>= 8;
  }
  return Update(bytes, sizeof bytes);
}

bool Sha256::Finish(Sha256Digest& digest) {
  if (!ok_) return false;
  ok_ = !Faulted(kFailHash) && digest_.Final(digest);
  return ok_;
}

bool Sha256Of(std::string_view bytes, Sha256Digest& digest) {
  Sha256 hash;
  return hash.Begin() && hash.Update(bytes) && hash.Finish(digest);
}

bool HexEncode(const std::uint8_t* bytes, std::size_t size, std::string& out) {
  out.clear();
  if (!Initialize() || Faulted(kFailEncode)) return false;
  // The encoder also writes a terminating zero, which the resize below drops: a 32-byte digest
  // needs 65 characters and keeps 64.
  std::string text(size * 2 + 1, '\0');
  if (sodium_bin2hex(text.data(), text.size(), bytes, size) == nullptr) return false;
  text.resize(size * 2);
  out = std::move(text);
  return true;
}

bool Base64Encode(std::string_view bytes, std::string& out) {
  out.clear();
  if (!Initialize() || Faulted(kFailBase64)) return false;
  // This length counts the terminating zero: 5 bytes need 9 characters here and are cut to 8
  // below.
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  if (sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                        bytes.size(), sodium_base64_VARIANT_ORIGINAL) == nullptr) {
    return false;
  }
  text.resize(Base64EncodedLength(bytes.size()));
  out = std::move(text);
  return true;
}

bool Base64Decode(std::string_view text, std::size_t max_bytes, std::string& out) {
  out.clear();
  if (!Initialize() || Faulted(kFailBase64)) return false;
  // Together with the empty check below, this keeps the index size - 2 in range.
  if (text.size() % 4 != 0) return false;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  // Four characters carry three bytes, less one for each "=": "TWE=" gives 3 - 1 = 2.
  const std::size_t decoded = text.size() / 4 * 3 - padding;
  if (decoded > max_bytes) return false;
  std::string bytes(decoded, '\0');
  std::size_t got = 0;
  const char* end = nullptr;
  // The decoder refuses non-zero unused bits and wrong padding; what it leaves unread (a second
  // padded group, any other character) makes the text non-canonical.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                        text.size(), nullptr, &got, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size() || got != decoded) {
    return false;
  }
  out = std::move(bytes);
  return true;
}

bool RandomBytes(std::uint8_t* bytes, std::size_t size) {
  if (!Initialize() || Faulted(kFailRandom)) return false;
  randombytes_buf(bytes, size);
  return true;
}

// A nested scope replaces the outer set instead of adding to it, so scopes must end in reverse
// order for the right set to come back.
ScopedCryptoFaults::ScopedCryptoFaults(CryptoFaults faults) : previous_(gFaults.exchange(Pack(faults))) {}

ScopedCryptoFaults::~ScopedCryptoFaults() { gFaults.store(previous_); }

}  // namespace quorbelix::rights::crypto
