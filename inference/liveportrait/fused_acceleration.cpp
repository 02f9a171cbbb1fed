// The fused moving-tier decoders of a LivePortrait runtime: on-demand residency, the fused
// route of the edited decode, and the back-off guard of the moving tiers. Nothing in this
// system switches a fused route on, so only tests reach these.

#include <utility>

#include "inference/liveportrait/liveportrait_runtime_internal.h"
#include "inference/runtime/cuda_poison.h"

namespace quorbelix::inference {

using liveportrait_internal::Cancelled;
using liveportrait_internal::CancelledStatus;

namespace {

// This one text serves both moving tiers, because MovingBackOff is reached for preview and economy
// alike.
constexpr char kMovingBackOff[] = "The moving preview decoder is backing off after running out of GPU memory";

// Slot 0 is the preview and slot 1 takes any other tier, so callers must turn away non-moving
// tiers first. The index is shared by the decoder, artifact, health, enable flag, message and
// out-of-memory arrays.
std::size_t MovingIndex(LivePortraitDecodeTier tier) {
  return tier == LivePortraitDecodeTier::kPreview ? 0 : 1;
}

Status MovingBackOff(LivePortraitDecodeResult& result) {
  result.full_decoder_backing_off = true;
  result.moving_decoder_out_of_gpu_memory = true;
  return Status::Error(StatusCode::kDeviceOutOfMemory, kMovingBackOff, FailureClass::kGpuOutOfMemory);
}

}  // namespace

// Makes one moving tier resident, evicting the other before it builds. moving_onnx_load_mutex is
// held throughout and slot_mutex only around slot access, always taken in that order.
Status LivePortraitRuntime::Impl::EnsureMovingOnnxLoaded(LivePortraitDecodeTier tier,
                                                         const LivePortraitCancelPredicate& cancel) {
  constexpr char kCancelled[] = "ONNX moving-tier load was cancelled";
  if (tier != LivePortraitDecodeTier::kPreview && tier != LivePortraitDecodeTier::kEconomy) {
    return Status::Error(StatusCode::kInvalidArgument, "Only moving ONNX tiers support on-demand residency");
  }
  if (Cancelled(cancel)) return CancelledStatus(kCancelled);
  const std::size_t moving = MovingIndex(tier);
  const std::size_t other = 1 - moving;
  const bool cuda = moving_decoder_selection.backend == ResolvedInferenceBackend::kCuda;
  std::lock_guard load_lock(moving_onnx_load_mutex);
  // Only kept here, not returned: a tier that is already resident still counts as loaded, and
  // Decode makes its own poison check.
  const Status refused = RefuseRunIfCudaPoisoned(moving_decoder_selection.backend);
  FusedDecoderArtifact artifact;
  // Declared outside the locked block so that the evicted session is torn down after slot_mutex is
  // released.
  std::shared_ptr<FusedDecoderRuntime> evicted;
  {
    std::lock_guard lock(slot_mutex);
    if (!refused.ok() && !fused_decoders[moving]) return refused;
    if (fused_decoders[moving]) return Status::Ok();
    if (!fused_route_enabled[moving]) {
      return Status::Error(StatusCode::kUnavailable, fused_failure_messages[moving]);
    }
    artifact = fused_artifacts[moving];
    // The other tier goes before the new one is built, so this function does not need device
    // memory for both. A cancel or failed load after this point leaves both slots empty.
    evicted = std::move(fused_decoders[other]);
    fused_decoders[other] = nullptr;
  }
  // This drops only the slot's reference. A decode that copied the pointer earlier keeps the
  // session alive until it finishes.
  if (!LeakIfCudaPoisoned(evicted, cuda)) evicted.reset();
  if (Cancelled(cancel)) return CancelledStatus(kCancelled);
  liveportrait_internal::CountMovingDecoderBuild();
  auto decoder = std::make_shared<FusedDecoderRuntime>();
  // The load runs without slot_mutex, so decodes and the back-off guard are not blocked behind it.
  const Status status = decoder->Load(artifact, moving_decoder_selection);
  // A decoder that is not published is kept for good in a poisoned process; otherwise it is
  // dropped on return, after the slot mutex is released (it was declared first).
  const auto discard = [&] { static_cast<void>(LeakIfCudaPoisoned(decoder, cuda)); };
  std::lock_guard lock(slot_mutex);
  // The flag is read again because slot_mutex was free during the load. It is tested before the
  // load status, so a released route keeps its own failure message.
  if (!fused_route_enabled[moving]) {
    discard();
    return Status::Error(StatusCode::kUnavailable, "ONNX moving-tier route was released during load");
  }
  if (!status.ok()) {
    // The route stays enabled after a failed load, so the next call tries again.
    fused_failure_messages[moving] = status.message;
    discard();
    return status;
  }
  fused_decoders[moving] = std::move(decoder);
  fused_failure_messages[moving].clear();
  return Status::Ok();
}

// Tries the fused route and reports through handled whether the outcome is final. Ok with handled
// false means that no image was produced and the caller is free to decode another way.
Status LivePortraitRuntime::Impl::DecodeThroughFused(
    const LivePortraitDecoderDescriptor& descriptor, const PreparedSource& source,
    const KeypointValues& driving, LivePortraitDecodeResult& result, LivePortraitDecodeTimings* timings,
    const LivePortraitCancelPredicate& cancel, liveportrait_internal::RuntimeClock::time_point start,
    bool& handled) {
  handled = false;
  if (descriptor.tier != LivePortraitDecodeTier::kPreview &&
      descriptor.tier != LivePortraitDecodeTier::kEconomy) {
    return Status::Ok();
  }
  const std::size_t moving = MovingIndex(descriptor.tier);
  const Status resident = EnsureMovingOnnxLoaded(descriptor.tier, cancel);
  // Only cancellation ends the decode here. Other load failures normally leave the slot empty and
  // fall through to the unhandled return below.
  if (resident.code == StatusCode::kCancelled) {
    handled = true;
    return resident;
  }
  std::shared_ptr<FusedDecoderRuntime> decoder;
  std::shared_ptr<NativeDescriptorHealth> health;
  NativeDescriptorAttempt attempt;
  bool out_of_gpu_memory = false;
  {
    std::lock_guard lock(slot_mutex);
    // Copying the shared pointer under the lock keeps the decoder alive if another thread evicts
    // this tier during the run.
    decoder = fused_decoders[moving];
    health = fused_health[moving];
    out_of_gpu_memory = fused_out_of_gpu_memory[moving];
    // A refused attempt is treated like a missing decoder, so no outcome is reported for it.
    if (decoder && !liveportrait_internal::BeginNativeAttempt(health, attempt)) decoder = nullptr;
  }
  if (!decoder) {
    // Back-off needs a loaded tier whose attempt was refused and whose last recorded decode ran
    // out of memory. For example, a preview decode that runs out sets flag 0, and a later refused
    // attempt then lands here.
    if (resident.ok() && out_of_gpu_memory) {
      handled = true;
      return MovingBackOff(result);
    }
    return Status::Ok();
  }
  // An injected fault takes the place of the decode but goes through the same reporting and
  // classification below.
  Status status = liveportrait_internal::InjectedDecoderFault(descriptor.tier);
  FusedDecoderResult decoded;
  const auto native_start = liveportrait_internal::RuntimeClock::now();
  if (status.ok()) status = decoder->Decode(source, driving, decoded, cancel);
  if (timings) timings->native_decoder_ms = liveportrait_internal::MillisecondsSince(native_start);
  liveportrait_internal::ReportNativeOutcome(health, attempt, status);
  // A cancelled run says nothing about memory, so it leaves the flag as it was. Success clears the
  // flag, but the last failure message stays.
  if (status.code != StatusCode::kCancelled) {
    std::lock_guard lock(slot_mutex);
    if (!status.ok()) fused_failure_messages[moving] = status.message;
    fused_out_of_gpu_memory[moving] = status.code == StatusCode::kDeviceOutOfMemory;
  }
  // Failures other than cancellation and memory exhaustion are swallowed, with the text kept in
  // fused_failure_messages, so the caller can still use another route.
  if (!status.ok() && status.code != StatusCode::kCancelled &&
      status.code != StatusCode::kDeviceOutOfMemory) {
    return Status::Ok();
  }
  handled = true;
  // The run that hits the limit sets only this flag; later back-off refusals also set
  // full_decoder_backing_off.
  if (status.code == StatusCode::kDeviceOutOfMemory) result.moving_decoder_out_of_gpu_memory = true;
  if (!status.ok()) return status;
  result.rgb = std::move(decoded.rgb);
  result.visibility = std::move(decoded.visibility);
  liveportrait_internal::DescribeDecodeResult(descriptor, decoded.rgb_dimension, result);
  if (timings) timings->total_ms = liveportrait_internal::MillisecondsSince(start);
  return Status::Ok();
}

// Refuses a moving-tier decode while memory is known to be short, unless the full decoder is
// already resident.
Status LivePortraitRuntime::Impl::MovingTierBackOffGuard(LivePortraitDecodeTier tier,
                                                         LivePortraitDecodeResult& result) const {
  if (tier != LivePortraitDecodeTier::kPreview && tier != LivePortraitDecodeTier::kEconomy)
    return Status::Ok();
  bool flagged = false;
  {
    std::lock_guard lock(slot_mutex);
    // The flag and the decoder need not belong to the same tier: flag 0 with only decoder 1
    // resident still counts.
    flagged = (fused_out_of_gpu_memory[0] || fused_out_of_gpu_memory[1]) &&
              (fused_decoders[0] || fused_decoders[1]);
  }
  if (!flagged) return Status::Ok();
  bool full_resident = false;
  {
    // Taken after slot_mutex has been released, so the two locks are never nested here. The read
    // waits for whoever holds the load mutex.
    std::lock_guard lock(full_decoder_load_mutex);
    full_resident = full_decoder_resident.load();
  }
  return full_resident ? Status::Ok() : MovingBackOff(result);
}

}  // namespace quorbelix::inference
