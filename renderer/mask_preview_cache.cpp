/*
 * Holds one settled face, with an optional copy of the output pixels, under a single key.
 * StoreSettled checks the inputs, builds a self-contained face and captures the output before it
 * takes the mutex, then installs everything in one step. StoreOverlay later swaps in a new capture
 * for that same face; Lookup hands out the face and Restore replays the capture. Two counters
 * guard the slot: a key's generation must equal the cache's own, which Invalidate raises, while
 * the separate generation argument of the stores keeps an older store from replacing a newer one.
 */
#include "renderer/mask_preview_cache.h"

#include <cmath>
#include <utility>

#include "imaging/all_finite.h"
#include "renderer/cache_lists.h"

namespace quorbelix::native {
namespace {

constexpr std::size_t kCropPixels = 512 * 512;
// The total length alone tells the record width: 262,144 pixels give 2,621,440 floats at 10 per
// record and 1,572,864 at 6.
constexpr std::size_t kWideFieldFloats = kCropPixels * 10;
constexpr std::size_t kNarrowFieldFloats = kCropPixels * 6;
constexpr std::size_t kMotionFieldFloats = kCropPixels * 2;
constexpr std::size_t kRefinedLandmarkCount = 203;

// NaN fails both comparisons, so it counts as outside the range.
bool InUnit(float v) { return v >= 0.0f && v <= 1.0f; }

// The UHD field's weights: positions 2, 8 and 9 of a 10-float record within 0..1 and summing to
// at most 1.000001; position 2 of a 6-float record within 0..1.
bool FieldWeightsValid(std::span<const float> field) {
  // Any length but the wide one is read as 6-float records, so the caller must have checked the
  // size first; SettledInputsValid does so earlier in the same condition.
  const std::size_t stride = field.size() == kWideFieldFloats ? 10 : 6;
  for (std::size_t i = 0; i < field.size(); i += stride) {
    const float a = field[i + 2];
    if (!InUnit(a)) {
      return false;
    }
    if (stride == 10) {
      const float b = field[i + 8];
      const float c = field[i + 9];
      // The sum is taken in double, and the small excess allows for float rounding: 0.5, 0.3 and
      // 0.2 pass although their float values add up to slightly over 1, while 0.5, 0.3 and 0.3
      // fail.
      if (!InUnit(b) || !InUnit(c) || static_cast<double>(a) + b + c > 1.000001) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

// Values are compared without a tolerance. An input that changes the preview has to take part
// here, or a face made with its old value would still be found.
bool MaskPreviewKey::operator==(const MaskPreviewKey& o) const {
  return generation == o.generation && prepared_epoch == o.prepared_epoch && time == o.time &&
         source_bounds == o.source_bounds && render_rect == o.render_rect && channels == o.channels &&
         controls == o.controls && settings == o.settings &&
         generated_feature_detail == o.generated_feature_detail && uhd_mouth_pixels == o.uhd_mouth_pixels &&
         uhd_eye_pixels == o.uhd_eye_pixels && mouth_motion_smoothing == o.mouth_motion_smoothing &&
         eye_motion_smoothing == o.eye_motion_smoothing &&
         automatic_mouth_source == o.automatic_mouth_source && frame_edge_fill == o.frame_edge_fill &&
         plate_grain_mix == o.plate_grain_mix &&
         automatic_placement_softness == o.automatic_placement_softness &&
         temporal_stabilize == o.temporal_stabilize && source_identity == o.source_identity &&
         generated_pack_identity == o.generated_pack_identity;
}

// Like the accessors below, this reads the shared completed result when there is one and the
// face's own vector otherwise. The span borrows its memory, so the caller must keep the face alive
// while using it.
std::span<const float> MaskPreviewFace::DecodedPixels() const {
  return completed ? std::span<const float>(completed->decode.rgb) : decoded_rgb;
}
std::span<const float> MaskPreviewFace::UhdField() const {
  return completed ? std::span<const float>(completed->source_pull_field) : uhd_field;
}
std::span<const float> MaskPreviewFace::SecondPlane() const {
  return completed ? std::span<const float>(completed->detail_rgb) : second_plane;
}
std::span<const float> MaskPreviewFace::ThirdPlane() const {
  return completed ? std::span<const float>(completed->generated_rgb) : third_plane;
}
std::span<const float> MaskPreviewFace::MotionField() const {
  return completed ? std::span<const float>(completed->motion_velocity) : motion_field;
}
std::span<const Point2d> MaskPreviewFace::RefinedLandmarks() const {
  return completed ? std::span<const Point2d>(completed->landmarks) : refined_landmarks;
}
const SourcePullGrain* MaskPreviewFace::Grain() const {
  // A completed result without grain gives null; the face's own copy is not consulted, and
  // BuildFace leaves it unset for shared faces.
  if (completed) return completed->plate_grain ? &*completed->plate_grain : nullptr;
  return grain_set ? &grain : nullptr;
}

// The buffers of a shared completed result are charged in full, even if others hold it too, so the
// cache's limit covers whatever the face may keep alive. A 512 x 512 float mask adds 1,048,576
// bytes.
std::uint64_t MaskPreviewFace::Bytes() const {
  std::uint64_t bytes = CapacityBytes(landmarks) + CapacityBytes(mask_temporal.landmarks);
  if (const SourcePullGrain* held = Grain()) bytes += CapacityBytes(held->grain_share);
  if (completed) {
    bytes += CapacityBytes(completed->decode.rgb) + CapacityBytes(completed->source_pull_field) +
             CapacityBytes(completed->detail_rgb) + CapacityBytes(completed->generated_rgb) +
             CapacityBytes(completed->motion_velocity) + CapacityBytes(completed->landmarks);
  } else {
    bytes += CapacityBytes(decoded_rgb) + CapacityBytes(uhd_field) + CapacityBytes(second_plane) +
             CapacityBytes(third_plane) + CapacityBytes(motion_field) + CapacityBytes(refined_landmarks);
  }
  return bytes + static_cast<std::uint64_t>(mask.total()) * mask.elemSize();
}

MaskPreviewCache::MaskPreviewCache(std::uint64_t byte_limit) : byte_limit_(byte_limit) {}

// A key carrying this value goes stale at the next Invalidate, and a store still under way with it
// is then refused.
std::uint64_t MaskPreviewCache::Generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

// The returned pointer shares ownership, so the face stays usable after a later store or
// Invalidate drops it from the cache.
std::shared_ptr<const MaskPreviewFace> MaskPreviewCache::Lookup(const MaskPreviewKey& key) const {
  std::lock_guard lock(mutex_);
  return key.generation == generation_ && key == stored_key_ ? stored_face_ : nullptr;
}

bool MaskPreviewCache::Restore(const MaskPreviewKey& key, const ConstPixelBufferView& source,
                               const PixelBufferView& output, const PixelBounds& bounds) const {
  try {
    std::lock_guard lock(mutex_);
    if (key.generation != generation_ || !(key == stored_key_) || !overlay_ ||
        key.channels != source.channels || key.channels != output.channels) {
      return false;
    }
    // The source goes down first and the capture over it, since the capture may cover less than
    // the bounds. If the second copy fails, the output has already been written to, so false does
    // not mean untouched.
    if (!CopyFloatPixels(source, output, bounds)) {
      return false;
    }
    // This view borrows the overlay's pixels; the lock is held through the copy so that no store
    // can replace and free them meanwhile.
    const ConstPixelBufferView capture{overlay_->pixels.data(), overlay_->row_bytes, overlay_->bounds,
                                       overlay_->channels};
    return CopyFloatPixels(capture, output, bounds);
  } catch (...) {
    return false;
  }
}

std::shared_ptr<const MaskPreviewCache::Frame> MaskPreviewCache::Capture(const ConstPixelBufferView& view,
                                                                         const PixelBounds& bounds,
                                                                         std::uint64_t budget) {
  const PixelBounds area = Intersect(view.bounds, bounds);
  if (area.empty() || !IsSupportedComponentCount(view.channels)) {
    return nullptr;
  }
  const auto width = static_cast<std::uint64_t>(area.width());
  const auto height = static_cast<std::uint64_t>(area.height());
  const auto channels = static_cast<std::uint64_t>(view.channels);
  // Dividing the budget avoids an overflowing product, and the empty-area return above keeps the
  // height from being zero. For 1920 x 1080 with 4 channels a row is 7,680 floats: a budget of
  // 32,000,000 bytes allows 7,407 per row and is refused.
  if (budget / 4 / height < width * channels) {
    return nullptr;
  }
  auto frame = std::make_shared<Frame>();
  frame->bounds = area;
  frame->channels = view.channels;
  // Rows are packed without padding and measured in bytes, while the pixel vector is sized in
  // floats.
  frame->row_bytes = static_cast<std::int64_t>(width * channels * 4);
  frame->pixels.resize(width * height * channels);
  const PixelBufferView target{frame->pixels.data(), frame->row_bytes, area, view.channels};
  if (!CopyFloatPixels(view, target, area)) {
    return nullptr;
  }
  return frame;
}

bool MaskPreviewCache::StoreOverlay(const MaskPreviewKey& key, std::uint64_t generation,
                                    const std::shared_ptr<const MaskPreviewFace>& face,
                                    const ConstPixelBufferView& output, const PixelBounds& bounds) {
  try {
    // This test also keeps the unsigned subtraction below from wrapping round to a huge budget.
    if (!face || face->Bytes() > byte_limit_) {
      return false;
    }
    auto capture = Capture(output, bounds, byte_limit_ - face->Bytes());
    if (!capture) {
      return false;
    }
    std::lock_guard lock(mutex_);
    // Checked after the copy because the slot may have changed meanwhile. The face is compared by
    // pointer, so an equal copy is refused; it must be the very object the cache holds.
    if (key.generation != generation_ || !(key == stored_key_) || face != stored_face_ ||
        generation < stored_generation_) {
      return false;
    }
    // This relies on the capture being declared before the lock: locals are destroyed in reverse
    // order, so the mutex opens first.
    std::swap(overlay_, capture);  // the old capture is released after the lock
    stored_generation_ = generation;
    return true;
  } catch (...) {
    return false;
  }
}

bool MaskPreviewCache::SettledInputsValid(const MaskPreviewKey& key, const MaskPreviewSettledFace& face,
                                          const ConstPixelBufferView& output) const {
  // A key holding NaN could never be found again.
  if (!(key == key)) {
    return false;
  }
  // The key's presentation numbers and the face's dimension are in range.
  const bool flags_ok = (key.uhd_mouth_pixels == 0 || key.uhd_mouth_pixels == 1) &&
                        (key.uhd_eye_pixels == 0 || key.uhd_eye_pixels == 1);
  const double first = key.mouth_motion_smoothing;
  const double second = key.eye_motion_smoothing;
  if (!IsSupportedComponentCount(key.channels) || key.channels != output.channels || !flags_ok ||
      key.automatic_mouth_source > 2 || !std::isfinite(first) || first < 0.0 || first > 100.0 ||
      !std::isfinite(second) || second < 0.0 || second > 100.0 || face.dimension < 1 ||
      face.dimension > 2048) {
    return false;
  }
  // An edited face carries its decoded pixels (or a UHD field in their place), within the budget.
  const bool edited = inference::HasNonDefaultQuorbelixControl(key.controls);
  // The range check above comes first, so a negative dimension cannot turn into a huge size. A
  // dimension of 512 gives 786,432 floats.
  const std::size_t plane = static_cast<std::size_t>(face.dimension) * face.dimension * 3;
  const std::uint64_t float_budget = byte_limit_ / 4;
  if (edited && face.decoded_rgb.size() != plane && !(face.decoded_rgb.empty() && !face.uhd_field.empty())) {
    return false;
  }
  if (float_budget < face.decoded_rgb.size()) {
    return false;
  }
  // A mask, when there is one, is a 512 x 512 single-channel float plane.
  if (!face.mask.empty() &&
      (face.mask.type() != CV_32FC1 || face.mask.rows != 512 || face.mask.cols != 512)) {
    return false;
  }
  // The UHD pixel field and its two planes are finite and of the sizes the field allows; without
  // a field there are no planes.
  const std::size_t second_size = face.second_plane.size();
  const std::size_t third_size = face.third_plane.size();
  if (!face.uhd_field.empty()) {
    const std::size_t field = face.uhd_field.size();
    // Each plane may independently be absent or exactly one decoded plane in size.
    const bool planes_ok = (second_size == 0 && (third_size == 0 || third_size == plane)) ||
                           (second_size == plane && (third_size == 0 || third_size == second_size));
    // The order matters: the field's size is settled before its records are walked, and the scans
    // over all values come last.
    if (!face.overlay || (field != kWideFieldFloats && field != kNarrowFieldFloats) || !planes_ok ||
        !AllFinite(face.uhd_field) || !AllFinite(face.second_plane) || !AllFinite(face.third_plane) ||
        !FieldWeightsValid(face.uhd_field)) {
      return false;
    }
  } else if (second_size != 0 || third_size != 0) {
    return false;
  }
  // Everything together within the byte limit.
  if (float_budget < face.uhd_field.size() + second_size + third_size + face.decoded_rgb.size()) {
    return false;
  }
  // A completed result to share must describe the same face.
  if (face.completed && edited) {
    const auto& c = *face.completed;
    if (c.decode.public_dimension != face.dimension || c.source_pull_field.size() != face.uhd_field.size() ||
        c.detail_rgb.size() != second_size || c.generated_rgb.size() != third_size) {
      return false;
    }
  }
  return true;
}

// Copies the caller's spans so that the face does not depend on their memory; a completed result
// is shared instead of copied. An unedited face returns early, without mask, pixels or motion.
std::shared_ptr<const MaskPreviewFace> MaskPreviewCache::BuildFace(const MaskPreviewKey& key,
                                                                   const MaskPreviewSettledFace& in) const {
  const bool edited = inference::HasNonDefaultQuorbelixControl(key.controls);
  const bool shared = edited && in.completed != nullptr;
  auto face = std::make_shared<MaskPreviewFace>();
  face->dimension = in.dimension;
  face->crop = in.crop;
  face->landmarks.assign(in.landmarks.begin(), in.landmarks.end());
  face->mask_temporal = in.mask_temporal;
  // A shared completed result carries the grain its paste added; otherwise the face keeps a copy.
  if (in.grain != nullptr && !shared) {
    face->grain = *in.grain;
    face->grain_set = true;
  }
  face->overlay = in.overlay;
  face->no_edit = !edited;
  face->registration[0] = in.registration[0];
  face->registration[1] = in.registration[1];
  if (!edited) {
    return face;
  }
  // Copying a cv::Mat shares its pixels, so a clone is needed to keep later writes by the caller
  // out of the cached face.
  face->mask = in.mask.clone();
  if (shared) {
    face->completed = in.completed;
  } else {
    // With a UHD field the decoded pixels are left out, which saves 3 MiB at dimension 512;
    // DecodedPixels is then empty for a face that is not shared.
    if (in.uhd_field.empty()) {
      face->decoded_rgb.assign(in.decoded_rgb.begin(), in.decoded_rgb.end());
    }
    face->uhd_field.assign(in.uhd_field.begin(), in.uhd_field.end());
    face->second_plane.assign(in.second_plane.begin(), in.second_plane.end());
    face->third_plane.assign(in.third_plane.begin(), in.third_plane.end());
    // A different count does not fail the store; the landmarks are left empty.
    if (in.refined_landmarks.size() == kRefinedLandmarkCount) {
      face->refined_landmarks.assign(in.refined_landmarks.begin(), in.refined_landmarks.end());
    }
    if (in.motion_strength > 0.0 && in.motion_strength <= 1.0 &&
        in.motion_field.size() == kMotionFieldFloats) {
      face->motion_field.assign(in.motion_field.begin(), in.motion_field.end());
    }
  }
  // Set for shared faces too, whose motion field comes from the completed result. NaN fails the
  // test and leaves the default strength.
  if (in.motion_strength > 0.0 && in.motion_strength <= 1.0) {
    face->motion_strength = in.motion_strength;
  }
  return face;
}

bool MaskPreviewCache::StoreSettled(const MaskPreviewKey& key, std::uint64_t generation,
                                    const MaskPreviewSettledFace& in, const ConstPixelBufferView& output,
                                    const PixelBounds& bounds, bool capture) {
  try {
    if (!SettledInputsValid(key, in, output)) {
      return false;
    }
    std::shared_ptr<const MaskPreviewFace> face = BuildFace(key, in);
    const std::uint64_t face_bytes = face->Bytes();
    if (face_bytes > byte_limit_) {
      return false;
    }
    // A failed capture does not fail the store: the face goes in without an overlay, so Lookup
    // finds it while Restore returns false until StoreOverlay succeeds.
    std::shared_ptr<const Frame> overlay =
        capture ? Capture(output, bounds, byte_limit_ - face_bytes) : nullptr;
    std::lock_guard lock(mutex_);
    // An equal generation may replace the entry: with 5 stored, 4 is refused and 5 is accepted.
    if (key.generation != generation_ || generation < stored_generation_) {
      return false;
    }
    // The replaced face and capture are released after the lock.
    stored_key_ = key;
    stored_generation_ = generation;
    std::swap(stored_face_, face);
    std::swap(overlay_, overlay);
    return true;
  } catch (...) {
    return false;
  }
}

// The stored key stays behind, but with the generation raised it no longer matches. The two locals
// precede the lock so that the old face and capture are freed after it opens.
void MaskPreviewCache::Invalidate() {
  std::shared_ptr<const MaskPreviewFace> face;
  std::shared_ptr<const Frame> overlay;
  std::lock_guard lock(mutex_);
  generation_ += 1;
  std::swap(stored_face_, face);
  std::swap(overlay_, overlay);
  // Store order starts afresh, so the next store is not measured against entries from before the
  // call.
  stored_generation_ = 0;
}

}  // namespace quorbelix::native
