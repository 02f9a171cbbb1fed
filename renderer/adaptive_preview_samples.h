#pragma once
// Where a render attempt teaches the adaptive preview: after a successful decode it keeps a
// pending sample (which decoder ran and how long its neural part took); once the frame is
// presented the sample is completed with what the user saw and recorded in the process-wide
// profile of the decoder and in the renderer's visible profiles, with two diagnostic lines. A
// decode that runs out of memory reports pressure, records the event on the failing decoder and
// raises the evidence the full tier needs; a preview no longer wanted is dropped.
//
// The record mapping onto the shared sample layouts, by position: the passive sample's flags
// are dispatched (`completed`), cache hit, cold start and three incompleteness flags, the second
// of them "superseded"; the visible sample's acceptance flags are dispatched, moving, current
// (`completion_flags`) and ready (`warm`), and its incompleteness flags are the four
// `interruptions`, the second "cancelled" and the fourth "degraded".
//
// Everything runs on the render worker inside one attempt. Record, statistics and floor failures
// are logged and never change the render's outcome.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "inference/cache/preview_profiles.h"
#include "inference/cache/visible_preview_profiles.h"
#include "inference/liveportrait/liveportrait_records.h"
#include "renderer/adaptive_preview_choice.h"

namespace quorbelix::native {

struct PendingAdaptiveSample {
  inference::PreviewProfileIdentity identity;
  inference::PassivePreviewSample passive;
  inference::VisiblePreviewSample visible;
  std::string provider_key;
};

// Memory headroom available / physical, at most 1; -1 when physical is 0 or smaller than available.
double AdaptiveMemoryHeadroom(std::uint64_t available_bytes, std::uint64_t physical_bytes);

// "sample-accepted", "sample-cache-hit", "sample-cold-start", "sample-pressure",
// "sample-incomplete", "sample-invalid"; else "sample-unknown".
const char* PreviewSampleDispositionName(inference::SampleDisposition disposition);
// "accepted", "decoded-cache-hit", "cold-or-analysis", "incomplete", "invalid"; else "unknown".
const char* VisibleSampleDispositionWord(inference::VisibleSampleDisposition disposition);

// What the attempt knows right after a successful decode.
struct DecodeSampleFacts {
  const runtime::NativeState& state;
  const inference::MlxOperatingContextSnapshot& context;
  inference::LivePortraitDecoderDescriptor descriptor;  // as the decode reported it
  inference::LivePortraitDecodeTimings timings;
  inference::VisiblePreviewWorkload workload;
  bool moving = false;            // the attempt's edit-motion classification
  bool ready = false;             // the decode stage's readiness for a visible sample
  bool timeline_changed = false;  // the edit-cadence wait ended by a timeline-time change
  std::string provider_key;       // as SelectAdaptiveDecoder wrote it for this attempt
  std::uint64_t available_memory_bytes = 0;
  std::uint64_t physical_memory_bytes = 0;
};

// Replaces `pending` with the sample of this decode and returns true; returns false and leaves
// `pending` as it was when the neural latency is not a finite positive number. Marks the decoder's
// first dispatch in the process as cold.
bool CreatePendingAdaptiveSample(const DecodeSampleFacts& facts,
                                 inference::AdaptivePreviewRepository& repository,
                                 std::optional<PendingAdaptiveSample>& pending);

// A preview-tier decode that finished after the edit stopped moving: writes the drop line and
// re-presents the last visible decode. True when the preview was dropped (the attempt ends as
// obsolete without presenting it).
bool DropIneligiblePreview(inference::LivePortraitDecodeTier decoded_tier, bool moving,
                           const std::function<bool()>& preserve_last_visible);

// What the attempt knows once the frame has been presented and committed.
struct SampleCompletionFacts {
  bool timeline_changed = false;
  bool generation_current = true;
  bool epoch_unchanged = true;
  bool cancelled = false;
  std::chrono::nanoseconds admitted_to_visible{0};
  double change_to_visible_ms = -1.0;
  bool provider_fallback = false;  // hardware fallback text or a provider selection fallback
};

// Completes the sample and records it in the repository and, when the renderer's provider key
// still matches, in the block's visible profiles; writes the "adaptive-visible-v1" line and the
// status line.
void RecordAdaptiveSample(PendingAdaptiveSample sample, const SampleCompletionFacts& facts,
                          AdaptivePreviewBlock& block, inference::AdaptivePreviewRepository& repository);

// A decode that ran out of memory: releases the dense-flow accelerator, reports out-of-memory
// pressure, records the event on the failing decoder's profile, raises the full decoder's
// promotion floor to its accepted samples + 8 and writes the status line.
void RecordAdaptiveDecodeOutOfMemory(const runtime::NativeState& state,
                                     const inference::MlxOperatingContextSnapshot& context,
                                     const inference::LivePortraitDecoderDescriptor& failing,
                                     const AdaptiveAttemptServices& services, bool provider_fallback);

// After any failed decode that the decode stage marked eligible: re-presents the last visible
// decode and writes its line. True when it was presented (the attempt ends as fallback).
bool PresentLastVisibleAfterFailedDecode(bool eligible, const std::string& failure_message,
                                         const std::function<bool()>& preserve_last_visible);

// The persistent backend warning that carries a preview fallback message: appended to the CPU
// fallback warning as ". <message>" when that warning is shown, else "Quorbelix preview fallback:
// <message>"; the warning unchanged when there is no message.
// Called by tests only; no product code calls it.
std::string PreviewFallbackWarning(const std::string& cpu_fallback_warning,
                                   const std::string& fallback_message);

}  // namespace quorbelix::native
