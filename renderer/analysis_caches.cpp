#include "renderer/analysis_caches.h"

namespace quorbelix::native {
bool TemporalCacheKey::operator==(const TemporalCacheKey& other) const {
  return generation == other.generation && time == other.time && rect == other.rect &&
         pixel_aspect_ratio == other.pixel_aspect_ratio && input_encoding == other.input_encoding &&
         backend == other.backend && device == other.device &&
         manifest_fingerprint == other.manifest_fingerprint && face == other.face &&
         insets[0] == other.insets[0] && insets[1] == other.insets[1] && insets[2] == other.insets[2] &&
         insets[3] == other.insets[3] && version == other.version && identity == other.identity;
}

bool ShotSignatureKey::operator==(const ShotSignatureKey& other) const {
  return generation == other.generation && frame == other.frame && rect == other.rect &&
         pixel_aspect_ratio == other.pixel_aspect_ratio;
}

std::shared_ptr<const ShotSignature> ShotSignatures::Lookup(const ShotSignatureKey& key) {
  std::shared_ptr<const ShotSignature> out;
  Reservation reservation;
  if (TryLookupOrReserve(key.generation, key, out, reservation) == kReservationHit) {
    return out;
  }
  // A reservation taken here ends with this scope, which removes it and wakes the waiters.
  return nullptr;
}

}  // namespace quorbelix::native
