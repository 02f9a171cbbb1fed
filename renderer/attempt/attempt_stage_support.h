#pragma once
// Small pieces the localisation, preparation, neighbour and decode stages of the render attempt
// share: the runtime lease, the current frame's conversion, the ways a stage ends, the base of
// every face paste, the decoder choice and the words for a decoder.
//
// Threading: the attempt's render worker thread.

#include <string>
#include <vector>

#include "core/status.h"
#include "detail/detail_sampling.h"
#include "imaging/pixel_views.h"
#include "inference/cache/decoded_result_key.h"
#include "inference/liveportrait/decoder_descriptors.h"
#include "renderer/attempt/attempt_state.h"
#include "renderer/attempt/backend_fallback.h"
#include "renderer/attempt/paste_back.h"

namespace quorbelix::native {

// The model set of this try; it is loaded by the time these stages run.
runtime::NativeState& ModelSet(AttemptState& state);
// The attempt's runtime lease for one model run (the wait counts as runtime queue time).
RuntimeLease AttemptLease(AttemptState& state);

// The arguments' sequential flag or their edit-in-progress hint: the render must finish.
bool SequentialFinal(const AttemptState& state);
// Whether the generation the attempt renders is still the tracker's current one.
bool GenerationCurrent(AttemptState& state);

// Converts the current host frame into state.records.frame once; code 1 when the conversion
// became obsolete (the exchange cancelled or a cache the attempt builds on moved on).
Status ConvertCurrentFrame(AttemptState& state);
// A CV_32FC3 matrix as a frame view over its own pixels.
using detail_sampling::FrameView;

// Ends the attempt with the disposition.
StageResult EndAttempt(AttemptState& state, RenderTerminalDisposition disposition);
// Throws RenderStatusError with the status (fail-render flag from the backend decision).
[[noreturn]] void FailAttempt(const AttemptState& state, const Status& status);
// The GPU-to-CPU fallback decision of a failed network stage: retry on the CPU or fail.
StageResult FallBackOrFail(AttemptState& state, NetworkStage stage, const Status& status, bool gpu_backoff);

// Pastes one decode with its crop, landmarks and registration (AttemptPasteInputs plus the face).
Status PasteDecode(AttemptState& state, const inference::LivePortraitDecodeResult& decode,
                   const CropTransform& crop, std::span<const Point2d> landmarks, Point2d registration,
                   bool moving, const PreviewSupport& support,
                   FaceCompositeDiagnostics* diagnostics = nullptr);

// Withdraws what the attempt pasted: copies the source back over the output inside the
// arguments' rectangle and clears the presented layer; the attempt again counts as having shown
// no face.
void RestoreAttemptSource(AttemptState& state);
// The descriptor of the decoder that produced `decode`, as its result reports it.
inference::LivePortraitDecoderDescriptor DescriptorOf(const inference::LivePortraitDecodeResult& decode);
// The decoder that serves the attempt (the adaptive preview choice; the full decoder unless
// `allow_moving`).
inference::LivePortraitDecoderDescriptor ChooseAttemptDecoder(AttemptState& state, bool allow_moving);
// "economy", "preview" or "full" by the decoder's shape, and the matching summary label.
const char* TierWord(const inference::LivePortraitDecoderDescriptor& descriptor);
RenderPreviewTierLabel TierLabel(const inference::LivePortraitDecoderDescriptor& descriptor);
// Whether the decoder's tier is neither preview nor economy.
bool FullTierDecoder(const inference::LivePortraitDecoderDescriptor& descriptor);

// " entries=… retained_bytes=… max_bytes=…" and the counters of the decoded-result cache that
// the stage lines print, in the given order of names.
std::string DecodedCacheStats(const inference::DecodedResultCache::Stats& stats, bool hits_and_misses,
                              bool skipped_insertions);

// The current frame's 512 x 512 footage crop (SampleCurrentFootageCrop through the attempt's
// prepared crop), sampled once per attempt and kept for every stage that asks; `out` is a copy.
Status FootageCrop(AttemptState& state, cv::Mat& out);
// The current generation becomes `rgb` (and `visibility` when given) in an edited decode of the
// attempt's own; the decoder fields stay those of the decode.
void ReplaceCurrentGeneration(AttemptState& state, const std::vector<float>& rgb,
                              const std::vector<float>* visibility);

}  // namespace quorbelix::native
