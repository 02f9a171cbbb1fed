/*
 * Gives the render stages one common way to run the model set, convert the current frame, paste a
 * decode and end the attempt. The functions keep no state of their own: they read and write the
 * AttemptState passed in, mainly its records, decode and telemetry. Results leave by different
 * routes: a StageResult for the attempt, a Status for the calling stage, or a thrown
 * RenderStatusError. Functions that reach the model set need the runtime of the current try to be
 * loaded first, and the footage crop needs a prepared source.
 */
#include "renderer/attempt/attempt_stage_support.h"

#include "core/diagnostic_log.h"
#include "inference/liveportrait/decode_tier_mapping.h"
#include "inference/liveportrait/mlx_operating_context.h"
#include "renderer/adaptive_preview_choice.h"
#include "renderer/attempt/canonical_preparation.h"
#include "renderer/attempt/model_readiness.h"
#include "renderer/attempt/render_failures.h"
#include "renderer/attempt/render_notices.h"
#include "renderer/host_frame_conversion.h"

namespace quorbelix::native {

// Dereferences the shared pointer unchecked, so it must be set. The pointer belongs to the current
// try, so fetch the reference again after a CPU retry rather than keeping it.
runtime::NativeState& ModelSet(AttemptState& state) { return *state.runtime.state; }

RuntimeLease AttemptLease(AttemptState& state) {
  return AcquireRuntimeLease(state.exchange, ModelSet(state), &state.telemetry);
}

bool SequentialFinal(const AttemptState& state) {
  return state.arguments.sequential || state.arguments.edit_in_progress_hint;
}

bool GenerationCurrent(AttemptState& state) {
  return state.renderer.EditTracker().IsCurrentGeneration(state.generations.admitted);
}

Status ConvertCurrentFrame(AttemptState& state) {
  HostFrameConversion conversion;
  conversion.encoding = state.settings.input_encoding;
  // Until the attempt has its cancellation object, only the exchange can make the conversion
  // obsolete; afterwards TrackingCancelled decides alone.
  conversion.obsolete = [&state] {
    return state.cancellation ? state.cancellation->TrackingCancelled() : state.ExchangeCancelled();
  };
  conversion.diagnostics = state.host_conversion;
  conversion.telemetry = &state.telemetry;
  return ConvertHostFrameToRgb(conversion, *state.source, state.records.frame, true);
}

StageResult EndAttempt(AttemptState& state, RenderTerminalDisposition disposition) {
  // The disposition goes into the telemetry before kEnd is returned, because kEnd itself carries
  // no reason.
  state.SetDisposition(disposition);
  return StageResult::kEnd;
}

void FailAttempt(const AttemptState& state, const Status& status) {
  throw RenderStatusError(status, state.runtime.backend.fail_render);
}

StageResult FallBackOrFail(AttemptState& state, NetworkStage stage, const Status& status, bool gpu_backoff) {
  if (FallBackAfterStageFailure(state.runtime.backend, stage, status, gpu_backoff, state.renderer,
                                state.generations.admitted, state.exchange)) {
    return StageResult::kRetryOnCpu;
  }
  // FailAttempt always throws, so the function needs no return on this path.
  FailAttempt(state, status);
}

Status PasteDecode(AttemptState& state, const inference::LivePortraitDecodeResult& decode,
                   const CropTransform& crop, std::span<const Point2d> landmarks, Point2d registration,
                   bool moving, const PreviewSupport& support, FaceCompositeDiagnostics* diagnostics) {
  // The shared inputs come first, then the face's own fields are laid over them.
  FacePasteInputs paste = AttemptPasteInputs(state);
  paste.decoded = decode.rgb;
  paste.dimension = decode.public_dimension;
  paste.crop = crop;
  paste.landmarks.assign(landmarks.begin(), landmarks.end());
  paste.registration[0] = registration.x;
  paste.registration[1] = registration.y;
  paste.fast_warp = moving;
  // An empty mask is passed as a null pointer. Otherwise the inputs only borrow the caller's mask,
  // which must outlive the paste call.
  paste.support = support.mask.empty() ? nullptr : &support.mask;
  paste.support_identity = support.identity;
  paste.diagnostics = diagnostics;
  return PasteBackDecodedFace(std::move(paste));
}

void RestoreAttemptSource(AttemptState& state) {
  // Without both host images there is nothing to copy back, so an attempt that ends early can call
  // this too.
  if (!state.source || !state.output) return;
  const PixelBufferView source = PixelViewOf(*state.source);
  RestoreSourceOutput(ConstPixelBufferView(source), PixelViewOf(*state.output), state.arguments.render_rect,
                      state.paste_count_at_start, state.exchange);
}

inference::LivePortraitDecoderDescriptor DescriptorOf(const inference::LivePortraitDecodeResult& decode) {
  inference::LivePortraitDecoderDescriptor descriptor;
  descriptor.tier = static_cast<inference::LivePortraitDecodeTier>(decode.tier);
  descriptor.backend = decode.backend;
  descriptor.native_dimension = decode.native_dimension;
  descriptor.public_dimension = decode.public_dimension;
  descriptor.graph_identity = decode.graph_identity;
  descriptor.runtime_identity = decode.runtime_identity;
  descriptor.precision = decode.precision;
  descriptor.preprocessing_abi = decode.preprocessing_abi;
  return descriptor;
}

inference::LivePortraitDecoderDescriptor ChooseAttemptDecoder(AttemptState& state, bool allow_moving) {
  AdaptiveDecoderInputs inputs{ModelSet(state),
                               state.operating_context,
                               state.settings.preview_policy,
                               state.settings.manual_preview_tier,
                               state.settings.sampled.edit_snapshot.full_quality,
                               state.renderer.Adaptive(),
                               state.workload,
                               state.runtime.backend.fallback_reason,
                               {}};
  inputs.services.with_runtime_lease = [&state](const std::function<void()>& body) {
    // The lease is a local that lives until the body returns, so the runtime is held for that one
    // call and released even if the body throws.
    RuntimeLease lease = AttemptLease(state);
    body();
  };
  inputs.services.post_backend_warning = [&state](const std::string& text) {
    SetPersistentBackendWarningBestEffort(state.exchange, text);
  };
  // Without commits the service stays an empty function, so the lambda never dereferences a null
  // pointer.
  if (state.commits)
    inputs.services.preserve_last_visible = [&state] { return state.commits->PreserveLastVisible(); };
  AdaptiveDecoderOutputs outputs;
  const inference::LivePortraitDecoderDescriptor descriptor =
      SelectAdaptiveDecoder(inputs, outputs, state.generations.admitted, allow_moving);
  // Only a choice that may pick a moving tier updates the records. A later request for the full
  // decoder therefore leaves the recorded provider key and fallback message as they were.
  if (allow_moving) {
    state.records.provider_key = std::move(outputs.provider_key);
    state.records.preview_fallback_message = std::move(outputs.fallback_message);
  }
  return descriptor;
}

const char* TierWord(const inference::LivePortraitDecoderDescriptor& descriptor) {
  return inference::ToString(inference::DecoderQualityClass(descriptor));
}

RenderPreviewTierLabel TierLabel(const inference::LivePortraitDecoderDescriptor& descriptor) {
  return inference::RenderPreviewTierLabelFor(inference::DecoderQualityClass(descriptor));
}

// Tests the tier field alone, whereas TierWord and TierLabel go by the decoder's quality class.
bool FullTierDecoder(const inference::LivePortraitDecoderDescriptor& descriptor) {
  return descriptor.tier != inference::LivePortraitDecodeTier::kPreview &&
         descriptor.tier != inference::LivePortraitDecodeTier::kEconomy;
}

// The text starts with a space so it can be appended to a log line. With 2 entries, 300 of 1000
// bytes, 1 eviction and both flags false it reads " entries=2 retained_bytes=300 max_bytes=1000
// evictions=1".
std::string DecodedCacheStats(const inference::DecodedResultCache::Stats& stats, bool hits_and_misses,
                              bool skipped_insertions) {
  std::string text = " entries=" + std::to_string(stats.entries) +
                     " retained_bytes=" + std::to_string(stats.bytes) +
                     " max_bytes=" + std::to_string(stats.max_bytes);
  if (hits_and_misses)
    text += " hits=" + std::to_string(stats.hits) + " misses=" + std::to_string(stats.misses);
  text += " evictions=" + std::to_string(stats.evictions);
  if (skipped_insertions) text += " skipped_insertions=" + std::to_string(stats.rejections);
  return text;
}

Status FootageCrop(AttemptState& state, cv::Mat& out) {
  CurrentFootageCrop& footage = state.records.detail.footage;
  footage.crop = state.localisation.prepared->crop;
  // Supplies the converted frame through a callback, so the conversion runs only if the sampling
  // asks for it. The pointer is set only on success and refers to the matrix in the attempt's
  // records.
  footage.converted_frame = [&state](const cv::Mat*& frame) {
    const Status converted = ConvertCurrentFrame(state);
    if (converted.ok()) frame = &state.records.frame;
    return converted;
  };
  return SampleCurrentFootageCrop(footage, out);
}

void ReplaceCurrentGeneration(AttemptState& state, const std::vector<float>& rgb,
                              const std::vector<float>* visibility) {
  // The edited decode is shared and const, so the change is made on a copy and other holders keep
  // the old pixels. It must not be null here.
  auto replaced = std::make_shared<inference::LivePortraitDecodeResult>(*state.decode.edited);
  replaced->rgb = rgb;
  // A null visibility keeps the plane copied from the previous decode.
  if (visibility != nullptr) replaced->visibility = *visibility;
  state.decode.edited = std::move(replaced);
}

}  // namespace quorbelix::native
