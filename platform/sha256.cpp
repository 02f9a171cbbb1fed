/*
 * Computes SHA-256 in steps through libsodium: Init, any number of Update calls, then Final. The
 * started_ flag enforces that order, and one process-wide atomic stage lets a test make a step
 * fail.
 */
#include "platform/sha256.h"

#include <atomic>

namespace quorbelix::platform {
namespace {

std::atomic<Sha256Stage> g_failing_stage{Sha256Stage::kNone};

bool Fails(Sha256Stage stage) { return g_failing_stage.load(std::memory_order_acquire) == stage; }

}  // namespace

bool Sha256Digest::Init() {
  // Cleared first, so a failed restart also ends any digest already in progress.
  started_ = false;
  // sodium_init is idempotent and thread-safe; it only fails when no entropy source exists.
  if (Fails(Sha256Stage::kInit) || sodium_init() < 0) return false;
  if (crypto_hash_sha256_init(&state_) != 0) return false;
  started_ = true;
  return true;
}

bool Sha256Digest::Update(const void* data, std::size_t size) {
  if (!started_ || Fails(Sha256Stage::kUpdate)) return false;
  return crypto_hash_sha256_update(&state_, static_cast<const unsigned char*>(data), size) == 0;
}

bool Sha256Digest::Final(Bytes& out) {
  if (!started_ || Fails(Sha256Stage::kFinal)) return false;
  // The state is used up here; further Update or Final calls return false until Init succeeds
  // again.
  started_ = false;
  return crypto_hash_sha256_final(&state_, out.data()) == 0;
}

ScopedSha256FailureForTesting::ScopedSha256FailureForTesting(Sha256Stage stage)
    : previous_(g_failing_stage.exchange(stage, std::memory_order_acq_rel)) {}

ScopedSha256FailureForTesting::~ScopedSha256FailureForTesting() {
  g_failing_stage.store(previous_, std::memory_order_release);
}

}  // namespace quorbelix::platform
