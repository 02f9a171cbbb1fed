/*
 * Supplies hashing and equality for the keys of the two analysis caches, and a lookup of shot
 * signatures that does not wait. Each hash folds key fields one after another into a fixed seed,
 * and equality then settles collisions.
 */
#include "renderer/analysis_caches.h"

#include <bit>
#include <functional>

namespace quorbelix::native {
namespace {

// Folds one 64-bit value into the hash.
std::uint64_t Mix(std::uint64_t h, std::uint64_t v) { return (h ^ v) * 0x100000001B3ULL; }

// Doubles that compare equal hash alike: -0 as +0.
std::uint64_t Bits(double value) { return value == 0.0 ? 0 : std::bit_cast<std::uint64_t>(value); }

// Packs two coordinates into each 64-bit word. The cast to 32 unsigned bits comes first, so a
// negative x0 such as -1 fills only the low half and cannot overwrite y0 by sign extension.
std::uint64_t MixRect(std::uint64_t h, const RenderRect& rect) {
  h = Mix(h,
          static_cast<std::uint32_t>(rect.x0) | (std::uint64_t{static_cast<std::uint32_t>(rect.y0)} << 32));
  return Mix(
      h, static_cast<std::uint32_t>(rect.x1) | (std::uint64_t{static_cast<std::uint32_t>(rect.y1)} << 32));
}

constexpr std::uint64_t kHashSeed = 0xcbf29ce484222325ULL;

}  // namespace

// Backend, device, insets and version are left out, so keys differing only there share a hash and
// operator== separates them. A field hashed here must also be compared there, or equal keys could
// land in different buckets.
std::size_t TemporalCacheKeyHash::operator()(const TemporalCacheKey& key) const {
  std::uint64_t h = Mix(Mix(kHashSeed, key.generation), Bits(key.time));
  h = Mix(h, std::hash<std::string>{}(key.identity));
  h = Mix(MixRect(h, key.rect), Bits(key.pixel_aspect_ratio));
  h = Mix(h, static_cast<std::uint32_t>(key.input_encoding) |
                 (std::uint64_t{static_cast<std::uint32_t>(key.face)} << 32));
  return static_cast<std::size_t>(Mix(h, key.manifest_fingerprint));
}

std::size_t ShotSignatureKeyHash::operator()(const ShotSignatureKey& key) const {
  const std::uint64_t h = Mix(Mix(kHashSeed, key.generation), static_cast<std::uint64_t>(key.frame));
  return static_cast<std::size_t>(Mix(MixRect(h, key.rect), Bits(key.pixel_aspect_ratio)));
}
// A key whose time is NaN equals nothing, not even itself.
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

std::shared_ptr<const ShotSignatureRecord> ShotSignatures::Lookup(const ShotSignatureKey& key) {
  std::shared_ptr<const ShotSignatureRecord> out;
  Reservation reservation;
  // The key's own generation is passed as the requested one. Every outcome except a hit ends as
  // null.
  if (TryLookupOrReserve(key.generation, key, out, reservation) == kReservationHit) {
    return out;
  }
  // A reservation taken here ends with this scope, which removes it and wakes the waiters.
  return nullptr;
}

}  // namespace quorbelix::native
