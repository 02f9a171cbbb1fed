// The warm-up: the whole chain once on a black crop, at the tiers the runtime would serve.

#include <vector>

#include "inference/liveportrait/liveportrait_runtime_internal.h"

namespace quorbelix::inference {

using namespace liveportrait_internal;

// Runs PrepareSource and then one or two decodes with default parameters, throwing the images
// away. The first failing step ends the warm-up with its own status, and cancellation is polled
// between steps.
Status LivePortraitRuntime::WarmUp(LivePortraitWarmUpTimings* timings,
                                   const LivePortraitCancelPredicate& cancel) const {
  // Nothing below may throw to the caller; an exception ends the warm-up with the decode
  // boundary's answer.
  try {
    ProbeBoundary("warm-up");
    if (timings) *timings = {};
    const auto start = RuntimeClock::now();
    constexpr char kCancelled[] = "Runtime warm-up cancelled";

    const std::vector<float> black(static_cast<std::size_t>(3) * kSourceCropSide * kSourceCropSide, 0.0f);
    PreparedSource source;
    // This also guards what follows: PrepareSource refuses a runtime that is not loaded, so the
    // decoder choices below are made only on a loaded one.
    Status status = PrepareSource(black.data(), source, cancel, timings ? &timings->prepare : nullptr);
    if (!status.ok()) return status;
    if (Cancelled(cancel)) return CancelledStatus(kCancelled);

    const QuorbelixParameters defaults;
    const LivePortraitDecoderDescriptor full = PreferredDecoder(LivePortraitDecodeTier::kFull);
    const LivePortraitDecoderDescriptor preview = PreferredDecoder(LivePortraitDecodeTier::kPreview);
    const LivePortraitDecoderDescriptor economy = PreferredDecoder(LivePortraitDecodeTier::kEconomy);
    // The returned descriptor can carry another tier than the one asked for, so its tier, size and
    // graph are all checked. A preview sharing the full decoder's graph would only repeat the same
    // decode.
    const bool preview_distinct = preview.tier == LivePortraitDecodeTier::kPreview &&
                                  preview.public_dimension == 256 &&
                                  preview.graph_identity != full.graph_identity;
    LivePortraitDecodeResult scratch;
    // With a distinct moving preview the heavy ONNX full decoder is left for the first full render.
    const bool decode_full = !(preview_distinct && full.backend == 0);
    if (decode_full) {
      status = ApplyControlsAndDecodeDetailed(source, defaults, scratch, cancel,
                                              timings ? &timings->decode : nullptr, nullptr,
                                              LivePortraitDecodeTier::kFull);
      if (!status.ok()) return status;
    }
    if (Cancelled(cancel)) return CancelledStatus(kCancelled);
    // Economy is warmed only when no distinct preview exists and its graph differs from the full
    // one. In that case decode_full is true, so the full decoder has already run.
    if (economy.tier == LivePortraitDecodeTier::kEconomy && economy.public_dimension == 256 &&
        economy.graph_identity != full.graph_identity && !preview_distinct) {
      status = ApplyControlsAndDecodeDetailed(source, defaults, scratch, cancel, nullptr, nullptr,
                                              LivePortraitDecodeTier::kEconomy);
      if (!status.ok()) return status;
    }
    if (Cancelled(cancel)) return CancelledStatus(kCancelled);
    if (preview_distinct) {
      status = ApplyControlsAndDecodeDetailed(source, defaults, scratch, cancel,
                                              timings && !decode_full ? &timings->decode : nullptr, nullptr,
                                              LivePortraitDecodeTier::kPreview);
      if (!status.ok()) return status;
    }
    if (timings) timings->total_ms = MillisecondsSince(start);
    return Status::Ok();
  } catch (...) {
    // The preparation backend and device label the failure; without an impl_ there is nothing to
    // read them from, so CPU and device 0 are used.
    return impl_ ? DecodeBoundaryFailure(impl_->preparation_selection.backend,
                                         impl_->preparation_selection.device)
                 : DecodeBoundaryFailure(ResolvedInferenceBackend::kCpu, 0);
  }
}

}  // namespace quorbelix::inference
