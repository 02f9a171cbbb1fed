#include "rights/crypto.h"

#include <sodium.h>

#include <atomic>

namespace quorbelix::rights::crypto {
namespace {

constexpr unsigned kFailInitialize = 1u << 0;
constexpr unsigned kFailHash = 1u << 1;
constexpr unsigned kFailEncode = 1u << 2;
constexpr unsigned kFailRandom = 1u << 3;

std::atomic<unsigned> gFaults{0};

bool Faulted(unsigned bit) { return (gFaults.load(std::memory_order_relaxed) & bit) != 0; }

unsigned Pack(const CryptoFaults& faults) {
  return (faults.initialize ? kFailInitialize : 0u) | (faults.hash ? kFailHash : 0u) |
         (faults.encode ? kFailEncode : 0u) | (faults.random ? kFailRandom : 0u);
}

}  // namespace

bool Initialize() {
  if (Faulted(kFailInitialize)) return false;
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
  std::string text(size * 2 + 1, '\0');
  if (sodium_bin2hex(text.data(), text.size(), bytes, size) == nullptr) return false;
  text.resize(size * 2);
  out = std::move(text);
  return true;
}

bool RandomBytes(std::uint8_t* bytes, std::size_t size) {
  if (!Initialize() || Faulted(kFailRandom)) return false;
  randombytes_buf(bytes, size);
  return true;
}

ScopedCryptoFaults::ScopedCryptoFaults(CryptoFaults faults) : previous_(gFaults.exchange(Pack(faults))) {}

ScopedCryptoFaults::~ScopedCryptoFaults() { gFaults.store(previous_); }

}  // namespace quorbelix::rights::crypto
