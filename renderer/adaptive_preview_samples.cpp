/*
 * Turns decodes into evidence for the adaptive preview in two steps, and handles decodes that fail
 * or arrive too late. CreatePendingAdaptiveSample captures latency, memory headroom and cold state
 * right after the decode; RecordAdaptiveSample later adds the visible times and feeds the shared
 * repository first, then the renderer's own block under its mutex. The pending sample links the
 * two steps, so it carries the identity and provider key of its decode. A decode that runs out of
 * memory bypasses it and records a pressure event directly.
 */
#include "renderer/adaptive_preview_samples.h"

#include <cmath>
#include <cstdio>

#include "core/diagnostic_log.h"
#include "inference/cache/adaptive_preview_status_line.h"
#include "renderer/preview_profile_identity.h"

namespace quorbelix::native {
namespace {

// Positions in the samples' flag arrays. The first three index the visible sample's
// completion_flags. kSuperseded indexes the passive sample's interruptions, while kCancelled and
// kDegraded index the visible sample's, so the two constants equal to 1 address different arrays.
constexpr std::size_t kDispatched = 0;
constexpr std::size_t kMoving = 1;
constexpr std::size_t kCurrent = 2;
constexpr std::size_t kSuperseded = 1;
constexpr std::size_t kCancelled = 1;
constexpr std::size_t kDegraded = 3;

// Prints six decimals, so 12.5 becomes 12.500000 and the unknown marker -1 becomes -1.000000;
// snprintf cuts an enormous value to the buffer instead of overrunning it.
std::string Millis(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%f", value);
  return buffer;
}

// An event without a measurement: latency is zero and headroom is -1, the same unknown marker
// AdaptiveMemoryHeadroom returns, so the pressure signal is what it reports.
inference::PassivePreviewSample PressureEvent(inference::RuntimePressureSignal signal) {
  inference::PassivePreviewSample event;
  event.neural_latency_ms = 0.0;
  event.headroom = -1.0;
  event.completed = true;
  event.pressure = signal;
  return event;
}

}  // namespace

double AdaptiveMemoryHeadroom(std::uint64_t available_bytes, std::uint64_t physical_bytes) {
  // Contradictory readings give -1, which stays distinct from a true headroom of 0, and the zero
  // test also guards the division. With 6 GiB available of 24 GiB the result is 0.25.
  if (physical_bytes == 0 || available_bytes > physical_bytes) return -1.0;
  return std::min(1.0, static_cast<double>(available_bytes) / static_cast<double>(physical_bytes));
}

const char* PreviewSampleDispositionName(inference::SampleDisposition disposition) {
  switch (disposition) {
    case inference::SampleDisposition::kAccepted: return "sample-accepted";
    case inference::SampleDisposition::kCacheHit: return "sample-cache-hit";
    case inference::SampleDisposition::kColdStart: return "sample-cold-start";
    case inference::SampleDisposition::kPressureEvent: return "sample-pressure";
    case inference::SampleDisposition::kIncomplete: return "sample-incomplete";
    case inference::SampleDisposition::kInvalid: return "sample-invalid";
  }
  // Reached only by a value outside the cases above, so a log line still gets a word for it.
  return "sample-unknown";
}

const char* VisibleSampleDispositionWord(inference::VisibleSampleDisposition disposition) {
  switch (disposition) {
    case inference::VisibleSampleDisposition::kAccepted: return "accepted";
    case inference::VisibleSampleDisposition::kDecodedCacheHit: return "decoded-cache-hit";
    case inference::VisibleSampleDisposition::kColdOrAnalysis: return "cold-or-analysis";
    case inference::VisibleSampleDisposition::kIncomplete: return "incomplete";
    case inference::VisibleSampleDisposition::kInvalid: return "invalid";
  }
  return "unknown";
}

bool CreatePendingAdaptiveSample(const DecodeSampleFacts& facts,
                                 inference::AdaptivePreviewRepository& repository,
                                 std::optional<PendingAdaptiveSample>& pending) {
  const inference::LivePortraitDecodeTimings& t = facts.timings;
  // Backend 1 reports its neural time as one figure; for the others it is the sum of two stages,
  // so 4 ms and 21 ms give 25 ms.
  const double latency =
      facts.descriptor.backend == 1 ? t.native_decoder_ms : t.w_prediction_ms + t.g_prediction_ms;
  // This exit comes before the dispatch is marked, so a decode with an unusable timing does not
  // use up the decoder's cold start.
  if (!std::isfinite(latency) || latency <= 0.0) return false;
  PendingAdaptiveSample sample;
  sample.identity = MakePreviewProfileIdentity(facts.state, facts.descriptor, facts.context);
  const bool cold = repository.MarkDispatchAndCheckCold(sample.identity);
  sample.passive.neural_latency_ms = latency;
  sample.passive.headroom = AdaptiveMemoryHeadroom(facts.available_memory_bytes, facts.physical_memory_bytes);
  sample.passive.completed = true;
  sample.passive.cold_start = cold;
  // An early verdict: RecordAdaptiveSample may still set this flag but never clears it.
  sample.passive.interruptions[kSuperseded] = facts.timeline_changed;
  sample.visible.workload = facts.workload;
  sample.visible.tier = sample.identity.tier;
  // The two visible times and the current flag are provisional until RecordAdaptiveSample
  // overwrites them after presentation.
  sample.visible.admitted_to_visible_ms = 0.0;
  sample.visible.change_to_visible_ms = -1.0;
  sample.visible.neural_ms = latency;
  sample.visible.completion_flags[kDispatched] = true;
  sample.visible.completion_flags[kMoving] = facts.moving;
  sample.visible.completion_flags[kCurrent] = true;
  sample.visible.warm = facts.ready;
  sample.visible.cold_or_analysis = cold;
  sample.provider_key = facts.provider_key;
  // Assigned last, once the sample is complete, so an earlier exit or exception leaves the
  // previous pending sample untouched.
  pending = std::move(sample);
  return true;
}

bool DropIneligiblePreview(inference::LivePortraitDecodeTier decoded_tier, bool moving,
                           const std::function<bool()>& preserve_last_visible) {
  if (decoded_tier != inference::LivePortraitDecodeTier::kPreview || moving) return false;
  WriteDiagnosticLogLine("render stage=decode event=drop reason=preview-no-longer-eligible");
  // The result is ignored: the preview is dropped even when no earlier decode could be shown
  // again.
  if (preserve_last_visible) preserve_last_visible();
  return true;
}

void RecordAdaptiveSample(PendingAdaptiveSample sample, const SampleCompletionFacts& facts,
                          AdaptivePreviewBlock& block, inference::AdaptivePreviewRepository& repository) {
  // One failed condition is enough to make the frame outdated. It is still recorded, with the
  // current flag cleared and the superseded flag set, so the classification can tell it from a
  // normal sample.
  const bool current =
      !facts.timeline_changed && facts.generation_current && facts.epoch_unchanged && !facts.cancelled;
  sample.visible.completion_flags[kCurrent] = current;
  if (!current) sample.passive.interruptions[kSuperseded] = true;
  // Nanoseconds to milliseconds: 16,700,000 ns becomes 16.7.
  sample.visible.admitted_to_visible_ms =
      static_cast<double>(facts.admitted_to_visible.count()) / 1'000'000.0;
  sample.visible.change_to_visible_ms = facts.change_to_visible_ms;
  sample.visible.interruptions[kCancelled] = facts.cancelled;
  sample.visible.interruptions[kDegraded] =
      sample.passive.pressure != inference::RuntimePressureSignal::kNone || facts.provider_fallback;

  Status recorded;
  // Recording precedes the statistics query, so the p90 used below already reflects this sample if
  // it was accepted. Both calls finish before the block's mutex is taken, so that mutex is not
  // held while the repository works.
  const inference::SampleDisposition disposition =
      repository.Record(sample.identity, sample.passive, &recorded);
  const inference::PreviewSampleStatistics statistics = repository.Statistics(sample.identity);
  if (!recorded.ok()) WriteDiagnosticLogLine("adaptive profile record rejected reason=" + recorded.message);

  inference::VisibleSampleDisposition visible_disposition;
  inference::VisiblePreviewStatistics visible;
  {
    std::lock_guard lock(block.mutex);
    // The provider may have changed between decode and presentation, and the block's profiles then
    // describe another one. An empty key never matches, even against an empty key in the block.
    if (!sample.provider_key.empty() && block.provider_key == sample.provider_key) {
      visible_disposition = inference::AddVisiblePreviewSample(block.visible, sample.visible);
      if (const inference::VisiblePreviewProfile* profile =
              inference::FindVisiblePreviewProfile(block.visible, sample.visible.workload)) {
        visible = inference::ComputeVisiblePreviewStatistics(*profile, sample.visible.tier, statistics.p90_ms,
                                                             AdaptiveChoiceThresholds());
      }
    } else {
      // Clearing the current flag and only classifying gives the log line a disposition without
      // storing the sample; the visible statistics keep their initial values.
      sample.visible.completion_flags[kCurrent] = false;
      visible_disposition = inference::ClassifyVisiblePreviewSample(sample.visible);
    }
  }

  const inference::VisiblePreviewSample& v = sample.visible;
  // Both lines are written after the mutex is released, from the local copies.
  WriteDiagnosticLogLine(
      std::string("adaptive-visible-v1 disposition=") + VisibleSampleDispositionWord(visible_disposition) +
      " resolution=" + inference::ToString(v.workload.resolution) + " transfer=" +
      inference::ToString(v.workload.transfer) + " temporal=" + inference::ToString(v.workload.temporal) +
      " tier=" + inference::ToString(v.tier) + " admitted_to_visible_ms=" + Millis(v.admitted_to_visible_ms) +
      " change_to_visible_ms=" + Millis(v.change_to_visible_ms) + " neural_ms=" + Millis(v.neural_ms) +
      " non_neural_p90_ms=" + Millis(visible.non_neural_p90_ms) +
      " projected_tier_p90_ms=" + Millis(visible.projected_tier_p90_ms) + " observed_tier_p90_ms=" +
      Millis(visible.observed_tier_p90_ms) + " sample_count=" + std::to_string(visible.sample_count) +
      " tier_sample_count=" + std::to_string(visible.tier_sample_count));
  WriteDiagnosticLogLine(inference::FormatAdaptivePreviewDiagnostic(
      sample.identity, statistics, sample.identity.tier, PreviewSampleDispositionName(disposition), false,
      inference::PreviewTier::kPreview, true, false, facts.provider_fallback, sample.passive.pressure));
}

void RecordAdaptiveDecodeOutOfMemory(const runtime::NativeState& state,
                                     const inference::MlxOperatingContextSnapshot& context,
                                     const inference::LivePortraitDecoderDescriptor& failing,
                                     const AdaptiveAttemptServices& services, bool provider_fallback) {
  // Dense-flow memory is given back before anything else, ahead of the bookkeeping and the runtime
  // query below.
  if (services.release_dense_flow) services.release_dense_flow();
  const std::shared_ptr<inference::AdaptivePreviewRepository> repository = AdaptiveRepository(services);
  repository->ReportPressure(inference::RuntimePressureSignal::kOutOfMemory);
  const inference::PreviewProfileIdentity failing_identity =
      MakePreviewProfileIdentity(state, failing, context);
  Status recorded;
  repository->Record(failing_identity, PressureEvent(inference::RuntimePressureSignal::kOutOfMemory),
                     &recorded);

  inference::LivePortraitDecoderDescriptor full;
  // Runs inside the lease when one is supplied, because it asks the runtime for its full decoder.
  // The descriptor is copied out to the local, so the identity and floor work that follows needs
  // no lease. If taking the lease throws, the pressure report and the event are already recorded,
  // but the floor is not raised.
  const auto ask = [&] {
    full = services.preferred_decoder
               ? services.preferred_decoder(inference::LivePortraitDecodeTier::kFull)
               : state.Loaded().live_portrait.PreferredDecoder(inference::LivePortraitDecodeTier::kFull);
  };
  if (services.with_runtime_lease) {
    services.with_runtime_lease(ask);
  } else {
    ask();
  }
  const inference::PreviewProfileIdentity full_identity = MakePreviewProfileIdentity(state, full, context);
  const inference::PreviewSampleStatistics full_statistics = repository->Statistics(full_identity);
  // The new floor derives from the samples the full decoder has accepted so far, not from those of
  // the decoder that failed.
  const Status raised = repository->RaisePromotionFloor(
      full_identity, inference::NextAdaptiveStableEvidenceFloor(full_statistics.accepted_samples));
  // A refused floor is logged only when the full decoder has at least one accepted sample; with
  // none, the refusal stays silent.
  if (!raised.ok() && full_statistics.accepted_samples >= 1) {
    WriteDiagnosticLogLine("adaptive OOM promotion floor persistence failed reason=" + raised.message);
  }
  if (!recorded.ok())
    WriteDiagnosticLogLine("adaptive OOM profile record rejected reason=" + recorded.message);
  WriteDiagnosticLogLine(inference::FormatAdaptivePreviewDiagnostic(
      failing_identity, repository->Statistics(failing_identity), failing_identity.tier, "sample-pressure",
      false, inference::PreviewTier::kPreview, true, false, provider_fallback,
      inference::RuntimePressureSignal::kOutOfMemory));
}

bool PresentLastVisibleAfterFailedDecode(bool eligible, const std::string& failure_message,
                                         const std::function<bool()>& preserve_last_visible) {
  // The order matters: the callback has a visible effect, so it runs only for an eligible decode,
  // and the line is written only if it reports success.
  if (!eligible || !preserve_last_visible || !preserve_last_visible()) return false;
  WriteDiagnosticLogLine("render stage=decode event=moving-oom presented=last-visible reason=" +
                         failure_message);
  return true;
}

std::string PreviewFallbackWarning(const std::string& cpu_fallback_warning,
                                   const std::string& fallback_message) {
  // With both texts empty the result is empty too.
  if (fallback_message.empty()) return cpu_fallback_warning;
  if (!cpu_fallback_warning.empty()) return cpu_fallback_warning + ". " + fallback_message;
  return "Quorbelix preview fallback: " + fallback_message;
}

}  // namespace quorbelix::native
