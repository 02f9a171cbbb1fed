/*
 * Turns one keyframe into a generation: it finds the keyframe's face, compares its footage with
 * the current footage, measures the motion between the two crops, obtains the reference decodes
 * and builds the generation map. PrepareKeyframeGeneration runs these steps in turn and stops at
 * the first rejection word, which it returns with the figures reached so far as text.
 * PrefetchKeyframeMotion may run first: it repeats the geometry and sampling steps and starts the
 * motion step on tasks, keyed by image content and depth pointer. EstimateKeyframeFlow then takes
 * a matching step from the context's prefetch, or measures it on the spot. The detail products map
 * is shared by both passes, so products built in the first are found again in the second.
 */
#include "renderer/attempt/keyframe_generation.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <optional>
#include <utility>

#include "core/render_scratch_peaks.h"
#include "detail/dense_flow_tasks.h"
#include "detail/detail_agreement.h"
#include "detail/flow/refined_detail_flow.h"
#include "imaging/task_group.h"
#include "temporal/keyframe_footage_trust.h"
#include "temporal/keyframe_membership.h"

namespace quorbelix::native {

namespace {

constexpr int kSide = 512;
// Just under 2^53 (about 9.007e15): below it a double holds every whole number exactly, and the
// casts to int64 cannot overflow.
constexpr double kLargestClipFrame = 9e15;

TelemetryTimePoint Now(const KeyframeGenerationContext& context) {
  return context.now ? context.now() : std::chrono::steady_clock::now();
}

bool Stale(const KeyframeGenerationContext& context) { return CancelRequested(context.stale); }

std::string Milliseconds(TelemetryTimePoint begin, TelemetryTimePoint end) {
  return std::to_string(TelemetryIntervalMs(begin, end));
}

// Where the keyframe's face is: its crop, its frame landmarks and its 512 edge-filled crop.
struct KeyframeFace {
  CropTransform crop;
  std::span<const Point2d> landmarks;
  cv::Mat crop512;  // empty for the current frame, which is sampled by the preparation
};

// The products of offset k, built from the ledger's keyframe frame when the window has none. With
// `crop_later`, the products are only classified when the context has the two parts, and the
// ledger's entry is left there for the caller to sample their 512 crop.
const DetailProducts* ProductsForOffset(KeyframeGenerationContext& context, std::int32_t k,
                                        const DetailFrameLedger::Entry** crop_later = nullptr) {
  if (context.detail_products == nullptr) return nullptr;
  auto& products = *context.detail_products;
  auto found = products.find(k);
  // The ledger is consulted only when the map has no entry at all. An entry that carries a
  // rejection reason counts as found and is not built again.
  if (found == products.end() && context.ledger != nullptr && context.build_products) {
    for (const DetailFrameLedger::Entry* entry : context.ledger->FramesFor(kKeyframeStabilizerStage)) {
      if (entry->frame.offset != k) continue;
      // The split path needs both parts. With only one of them the crop could not be supplied
      // later, so the whole build runs instead.
      if (crop_later != nullptr && context.classify_products && context.sample_products_crop) {
        context.classify_products(k, entry->frame.image, entry->frame.label);
        *crop_later = entry;
      } else {
        context.build_products(k, entry->frame.image, entry->frame.label);
      }
      // The callbacks report nothing back; they fill the map. The lookup is therefore repeated,
      // and a callback that added no entry still ends in null.
      found = products.find(k);
      break;
    }
  }
  // The pointer leads into a std::map node, so it stays valid while other offsets are added, until
  // this entry is erased.
  return found == products.end() ? nullptr : &found->second;
}

// The face of the keyframe at k != 0 and its association membership, or its rejection word.
// `crop_later` as ProductsForOffset takes it.
std::optional<std::string> OtherKeyframeFace(KeyframeGenerationContext& context, std::int32_t k,
                                             KeyframeFace& face, double& association,
                                             const DetailFrameLedger::Entry** crop_later = nullptr) {
  const DetailProducts* products = ProductsForOffset(context, k, crop_later);
  if (products == nullptr) return "unavailable";
  if (products->reason) return *products->reason;
  // The landmarks are a view into the products entry, not a copy, so that entry must outlive
  // `face`. When the crop was put off, crop512 may still be empty here.
  face = {products->geometry.crop, products->geometry.landmarks, products->crop};
  const CropTransform& current = context.current_crop;
  // Measured in units of the current crop's size, so the test does not depend on resolution.
  // Centres 30 and 40 pixels apart with a current size of 500 give hypot 50, hence 0.1; a keyframe
  // crop of 550 gives the ratio 1.1.
  const double distance =
      std::hypot(face.crop.center_x - current.center_x, face.crop.center_y - current.center_y) / current.size;
  association = KeyframeAssociationMembership(distance, face.crop.size / current.size);
  // Written as a negation so that a NaN membership is rejected as well as zero.
  if (!(association > 0.0)) return "face-association";
  return std::nullopt;
}

// The footage of frame k in the current crop; false when it could not be sampled, a sampler that
// throws included.
bool SampleFootage(const KeyframeGenerationContext& context, std::int32_t k, cv::Mat& footage) {
  try {
    return context.native_detail_crop && context.native_detail_crop(k, nullptr, footage);
  } catch (const std::exception&) {
    // Drops whatever the sampler had written before it threw, so no half-filled crop stays with
    // the caller.
    footage.release();
    return false;
  }
}

// The footage of the keyframe at k != 0 in the current crop and its appearance membership, or its
// rejection word.
std::optional<std::string> OtherKeyframeFootage(KeyframeGenerationContext& context, std::int32_t k,
                                                cv::Mat& footage, double& appearance) {
  if (!SampleFootage(context, k, footage)) return "detail-sampling";
  // The agreement is taken between two crops sampled in the same current crop, so it compares the
  // footage pixel for pixel without undoing any face motion.
  appearance = KeyframeAppearanceMembership(DetailSourceAgreement(context.footage, footage));
  if (!(appearance > 0.0)) return "appearance";
  return std::nullopt;
}

// The trust mask of the current frame as its own keyframe: the average of the masks of its
// in-shot neighbours -1 and +1. Returns "cancelled" or the empty text.
std::string CurrentFrameTrust(KeyframeGenerationContext& context, cv::Mat& trust_mask, double& mean_trust) {
  // Counts the in-shot neighbours that were tried, to be compared with the masks obtained. A
  // neighbour outside the shot is not a failure and is not counted.
  int attempts = 0;
  std::vector<cv::Mat> masks;
  for (const std::int32_t j : {-1, 1}) {
    if (!context.in_current_shot || !context.in_current_shot(j)) continue;
    ++attempts;
    cv::Mat footage;
    if (!SampleFootage(context, j, footage)) continue;
    cv::Mat flow;
    cv::Mat mask;
    // The neighbours' diagnostics and means go to scratch values: the current frame's text keeps
    // its starting motion figures, and its mean trust comes from the averaged mask below.
    KeyframeMotionDiagnostics scratch = StartingKeyframeMotionDiagnostics();
    double scratch_mean = 1.0;
    const std::string reason = EstimateKeyframeFlow(context, context.footage, footage, context.support, flow,
                                                    mask, scratch, scratch_mean);
    // Cancellation ends the whole preparation, while any other reason only costs this neighbour's
    // mask.
    if (reason == "cancelled") return reason;
    if (reason.empty()) masks.push_back(mask);
  }
  // With both neighbours in shot and one failed, 1 < 2 clears the flag and the other mask is used
  // alone. The flag is never set to true here, so an earlier false survives.
  if (static_cast<int>(masks.size()) < attempts && context.complete != nullptr) *context.complete = false;
  // Without a mask the outputs are left alone: the trust mask stays empty, which reads as full
  // trust, and the mean stays at the caller's value.
  if (!masks.empty()) {
    cv::Mat sum(kSide, kSide, CV_32FC1, cv::Scalar(0.0));
    for (const cv::Mat& mask : masks) sum += mask;
    // Divided by the masks obtained, not by the attempts: values 0.8 and 0.4 give 0.6, and a lone
    // 0.8 stays 0.8 instead of being halved.
    trust_mask = sum / static_cast<double>(masks.size());
    mean_trust = cv::mean(trust_mask)[0];
  }
  return std::string();
}

}  // namespace

KeyframeShot KeyframeShotForClip(double clip_first, double clip_last) {
  const auto usable = [](double v) { return std::isfinite(v) && std::fabs(v) < kLargestClipFrame; };
  if (!usable(clip_first) || !usable(clip_last) || clip_last < clip_first) return KeyframeShot{1, 0};
  // Rounds inwards, so only whole frames inside the clip remain: 10.2 to 20.7 gives 11 to 20. A
  // clip between two whole frames, 5.2 to 5.8, gives 6 to 5, which is empty because first exceeds
  // last.
  return KeyframeShot{static_cast<std::int64_t>(std::ceil(clip_first)),
                      static_cast<std::int64_t>(std::floor(clip_last))};
}

bool CollectKeyframeFrames(const KeyframeFrameRequest& request, const KeyframePlacement& placement,
                           std::vector<std::int64_t>& frames) {
  frames.clear();
  if (request.fractional) {
    return KeyframeCandidateFramesAtTime(request.render_time, placement, request.shot, frames);
  }
  KeyframeShares shares;
  const bool ok = KeyframeCandidatesForFrame(request.centre_frame, placement, request.shot, shares);
  // The shares are read only on success; a failed lookup leaves `frames` empty.
  if (ok) {
    for (std::int32_t i = 0; i < shares.count; ++i) {
      frames.push_back(shares.entries[static_cast<std::size_t>(i)].frame);
    }
  }
  return ok;
}

KeyframeMotionDiagnostics StartingKeyframeMotionDiagnostics() {
  KeyframeMotionDiagnostics diagnostics;
  diagnostics.fit_confidence = 1.0;
  diagnostics.support_mean = 1.0;
  return diagnostics;
}

std::string DescribeKeyframeGeneration(const KeyframeGenerationFigures& figures) {
  // std::to_string writes fixed six decimals, so the starting figures read
  // 0.000000:0.000000:1.000000:1.000000:1.000000.
  return std::to_string(figures.association) + ":" + std::to_string(figures.appearance) + ":" +
         std::to_string(figures.motion.fit_confidence) + ":" + std::to_string(figures.mean_trust) + ":" +
         std::to_string(figures.motion.support_mean);
}

std::string KeyframeMotionFitReason(std::string_view message) {
  return "motion-fit(\"" + std::string(message) + "\")";
}

namespace {

// The motion step where it is needed, or on a task: the refined flow, its confidence, the motion
// fit over `support` with the context's depth, and the footage trust. A throw of a step is that
// step's failure.
KeyframeMotionStep MeasureKeyframeMotion(const KeyframeGenerationContext& context, const cv::Mat& current,
                                         const cv::Mat& keyframe, const cv::Mat& support) {
  KeyframeMotionStep step;
  // Names the step in progress for the catch below. It must be moved on before a step's first call
  // that can throw, or the failure is reported under the previous step.
  const char* name = "flow";
  // The two crops' shares of the flow confidence are made on a task while the flow runs.
  ConfidenceCrop prepared_current;
  ConfidenceCrop prepared_keyframe;
  TaskGroup preparing;  // after the crops it writes: joined before they go
  try {
    // Only the built-in confidence reads prepared crops; a replacement receives the raw images, so
    // the task would be wasted work.
    if (!context.flow_confidence) {
      preparing.Run([&] {
        prepared_current = PrepareConfidenceCrop(current);
        prepared_keyframe = PrepareConfidenceCrop(keyframe);
      });
    }
    cv::Mat forward;
    cv::Mat backward;
    const Status flow = context.estimate_flow
                            ? context.estimate_flow(current, keyframe, forward, backward, context.stale)
                            : EstimateRefinedDetailFlow(current, keyframe, forward, backward, context.stale);
    // Staleness is tested whatever the flow returned, so a flow that failed, or even finished, in
    // a stale render reads as cancelled and not as a flow failure.
    if (flow.code == StatusCode::kCancelled || Stale(context)) {
      step.reason = "cancelled";
      return step;
    }
    if (!flow.ok()) {
      step.reason = "flow";
      return step;
    }
    name = "flow-confidence";
    // Both prepared crops are written by the task, so they may not be read before this join.
    preparing.Wait();
    const cv::Mat confidence =
        context.flow_confidence
            ? context.flow_confidence(current, keyframe, forward, backward)
            : DetailFlowConfidence(prepared_current, prepared_keyframe, forward, backward);
    if (confidence.empty()) {
      step.reason = "flow-confidence";
      return step;
    }
    name = "motion-fit";
    // Set before the fit runs: even a fit that fails or throws hands its `regularized` and `trust`
    // to the caller, in whatever state it left them.
    step.fitted = true;
    // The fit writes to a local, copied into the step only after success, so partial diagnostics
    // never reach the text.
    KeyframeMotionDiagnostics fitted = StartingKeyframeMotionDiagnostics();
    if (Status fit = RegularizeKeyframeFlow(forward, confidence, support, step.regularized, step.trust,
                                            &fitted, KeyframeExecutionOptions{}, context.depth);
        !fit.ok()) {
      step.reason = KeyframeMotionFitReason(fit.message);
      return step;
    }
    step.diagnostics = fitted;
    step.diagnostics_set = true;
    name = "footage-trust";
    cv::Mat footage_trust;
    double mean = 0.0;
    if (!KeyframeFootageTrust(current, keyframe, step.regularized, footage_trust, &mean,
                              KeyframeFootageTrustParameters{1.5, 8.0, 0.0001, 10.0},
                              KeyframeExecutionOptions{})
             .ok()) {
      step.reason = "footage-trust";
      return step;
    }
    // This mean is the footage trust's own result, taken before the product below; it is not the
    // mean of the final mask.
    step.mean_trust = mean;
    step.mean_set = true;
    // Multiplied per pixel, so either factor can lower the trust: a fit trust of 0.5 and a footage
    // trust of 0.8 give 0.4.
    step.trust = step.trust.mul(footage_trust);
  } catch (const std::exception& error) {
    // Only the motion fit keeps the exception's message; a throw in any other step becomes the
    // plain step name, such as "flow".
    step.reason =
        std::string(name) == "motion-fit" ? KeyframeMotionFitReason(error.what()) : std::string(name);
  }
  return step;
}

}  // namespace

std::string EstimateKeyframeFlow(const KeyframeGenerationContext& context, const cv::Mat& current,
                                 const cv::Mat& keyframe, const cv::Mat& support, cv::Mat& regularized,
                                 cv::Mat& trust, KeyframeMotionDiagnostics& diagnostics, double& mean_trust) {
  KeyframeMotionStep step;
  // A null prefetch and a missing match both lead to a measurement here, on the calling thread.
  if (context.prefetched == nullptr ||
      !context.prefetched->Take(context.depth, current, keyframe, support, step)) {
    step = MeasureKeyframeMotion(context, current, keyframe, support);
  }
  // Outputs are overwritten only as far as the step got. After a failed flow the caller's
  // matrices, diagnostics and mean keep the values they came with.
  if (step.fitted) {
    regularized = step.regularized;
    trust = step.trust;
  }
  if (step.diagnostics_set) diagnostics = step.diagnostics;
  if (step.mean_set) mean_trust = step.mean_trust;
  return step.reason;
}

// One measurement ahead. The task is the last member, so it is joined before the rest goes.
struct KeyframeMotionPrefetch::Entry {
  cv::Mat current;
  cv::Mat keyframe;
  cv::Mat support;
  const FaceDepth* depth = nullptr;
  KeyframeGenerationContext measuring;  // the flow, confidence, staleness and depth of the context
  KeyframeMotionStep step;
  std::uint64_t scratch_peak = 0;  // the stabilizer scratch peak of the measurement alone
  // Set by the first Take, so that the wait and the raising of the scratch peak happen once
  // however often the step is taken.
  bool joined = false;
  bool asked = true;  // false for an adopted step no Start has asked for yet
  DenseFlowTaskGroup task;
};

// Defined here, after Entry, because the vector of unique_ptr needs the complete type to destroy
// its elements.
KeyframeMotionPrefetch::KeyframeMotionPrefetch() = default;
KeyframeMotionPrefetch::~KeyframeMotionPrefetch() = default;

KeyframeMotionPrefetch::Entry* KeyframeMotionPrefetch::Find(const FaceDepth* depth, const cv::Mat& current,
                                                            const cv::Mat& keyframe,
                                                            const cv::Mat& support) const {
  for (const std::unique_ptr<Entry>& entry : entries_) {
    // The depth is matched by address and the images by content, so a crop sampled a second time
    // still finds its step. An empty support matches only another empty one.
    if (entry->depth == depth && SameImage(entry->current, current) && SameImage(entry->keyframe, keyframe) &&
        (entry->support.empty() ? support.empty() : SameImage(entry->support, support))) {
      return entry.get();
    }
  }
  return nullptr;
}

void KeyframeMotionPrefetch::Start(const KeyframeGenerationContext& context, const cv::Mat& current,
                                   const cv::Mat& keyframe, const cv::Mat& support) {
  if (Entry* found = Find(context.depth, current, keyframe, support); found != nullptr) {
    // Marks an adopted step as wanted, which keeps it through DropUnasked. For a step started here
    // the flag is already true.
    found->asked = true;
    return;
  }
  // Each entry lives on the heap because its task holds a raw pointer to it: a growing vector
  // moves the unique_ptr, not the entry.
  entries_.push_back(std::make_unique<Entry>());
  Entry* entry = entries_.back().get();
  // These cv::Mat copies share their pixels with the caller's images, so writing into those images
  // would change what the task reads.
  entry->current = current;
  entry->keyframe = keyframe;
  entry->support = support;
  entry->depth = context.depth;
  // Only what the measurement needs is copied. The maps, the ledger and the prefetch pointer stay
  // at their defaults, so the task cannot reach the render thread's state through this context.
  entry->measuring.estimate_flow = context.estimate_flow;
  entry->measuring.flow_confidence = context.flow_confidence;
  entry->measuring.stale = context.stale;
  entry->measuring.depth = context.depth;
  entry->step.reason = "flow";  // what a measurement that never finished reads as
  entry->task.Run([entry] {
    // The step's own peak: the thread may have served other tasks, or be the render thread.
    std::uint64_t& peak = quorbelix::detail::RenderScratchThreadPeaks().stabilizer_bytes;
    // The thread's peak is set aside and zeroed so that the measurement's own can be read, then
    // raised again by the old value. If the thread stood at 300 and the measurement reached 200,
    // the entry records 200 and the thread returns to 300.
    const std::uint64_t before = peak;
    peak = 0;
    entry->step = MeasureKeyframeMotion(entry->measuring, entry->current, entry->keyframe, entry->support);
    entry->scratch_peak = peak;
    quorbelix::detail::RaiseScratchPeak(peak, before);
  });
}

void KeyframeMotionPrefetch::Adopt(KeyframeMotionPrefetch& earlier, const FaceDepth* depth) {
  // Reserved first, so that no push_back below reallocates and the hand-over cannot stop halfway
  // on a failed allocation.
  entries_.reserve(entries_.size() + earlier.entries_.size());
  for (std::unique_ptr<Entry>& entry : earlier.entries_) {
    // Only the lookup key changes; `measuring` keeps the depth pointer the measurement was started
    // with.
    entry->depth = depth;
    entry->asked = false;
    entries_.push_back(std::move(entry));
  }
  // The moves left null pointers behind, which a later Find on `earlier` would dereference.
  earlier.entries_.clear();
}

void KeyframeMotionPrefetch::DropUnasked() noexcept {
  for (std::unique_ptr<Entry>& entry : entries_) {
    if (!entry->asked) entry->task.Discard();
  }
  // From here on started() counts only steps that were asked for.
  std::erase_if(entries_, [](const std::unique_ptr<Entry>& entry) { return !entry->asked; });
}

void KeyframeMotionPrefetch::Drop() noexcept {
  for (std::unique_ptr<Entry>& entry : entries_) entry->task.Discard();
  entries_.clear();
}

bool KeyframeMotionPrefetch::Take(const FaceDepth* depth, const cv::Mat& current, const cv::Mat& keyframe,
                                  const cv::Mat& support, KeyframeMotionStep& out) {
  Entry* entry = Find(depth, current, keyframe, support);
  if (entry == nullptr) return false;
  if (!entry->joined) {
    // Set before the wait, which may rethrow: a later Take then does not wait again and hands out
    // the step as it stands, with the preset reason "flow" if the measurement never stored a
    // result.
    entry->joined = true;
    entry->task.Wait();
    quorbelix::detail::RaiseScratchPeak(quorbelix::detail::RenderScratchThreadPeaks().stabilizer_bytes,
                                        entry->scratch_peak);
  }
  // Copied, not moved, since a step can be taken more than once: keyframe -1 and the current
  // frame's neighbour -1 use the same footage and share one measurement.
  out = entry->step;
  return true;
}

std::string PrepareKeyframeGeneration(KeyframeGenerationContext& context, std::int32_t offset, double weight,
                                      KeyframeGeneration& out, std::string& diagnostics) {
  out = KeyframeGeneration{};
  out.offset = offset;
  KeyframeGenerationFigures figures;
  // Writes the text from the figures reached so far; those not computed yet show their starting
  // values. It serves only until the motion step is done, because later it would overwrite the
  // timings appended to the text.
  const auto reject = [&](std::string reason) {
    diagnostics = DescribeKeyframeGeneration(figures);
    return reason;
  };

  // Keyframe geometry.
  KeyframeFace face;
  if (offset != 0) {
    if (std::optional<std::string> word = OtherKeyframeFace(context, offset, face, figures.association)) {
      return reject(std::move(*word));
    }
  } else {
    if (context.tracking) {
      // The plan table's entry for offset 0 is filled here because the current frame does not pass
      // through the neighbour products.
      if (context.plans != nullptr) (*context.plans)[0] = context.current_plan;
    } else {
      // Only the verdict matters: this geometry is dropped and the face is taken from the context
      // below. Without a classifier the frame is rejected as "localization".
      NeighbourFrameGeometry geometry;
      const std::optional<std::string> word =
          context.classify
              ? context.classify(DetailNeighborStorage{0, context.current_frame, context.current_label},
                                 geometry)
              : std::optional<std::string>("localization");
      if (word) return reject(*word);
    }
    face = {context.current_crop, context.current_landmarks, cv::Mat()};
    figures.association = 1.0;
    figures.appearance = 1.0;
  }

  // Motion and trust.
  const TelemetryTimePoint carry_start = Now(context);
  // Stays empty for offset 0, where no motion is fitted, and goes to the generation map in that
  // state.
  cv::Mat regularized;
  if (offset != 0) {
    cv::Mat keyframe_footage;
    if (std::optional<std::string> word =
            OtherKeyframeFootage(context, offset, keyframe_footage, figures.appearance)) {
      return reject(std::move(*word));
    }
    if (std::string reason =
            EstimateKeyframeFlow(context, context.footage, keyframe_footage, context.support, regularized,
                                 out.trust_mask, figures.motion, figures.mean_trust);
        !reason.empty()) {
      return reject(std::move(reason));
    }
  } else if (std::string reason = CurrentFrameTrust(context, out.trust_mask, figures.mean_trust);
             !reason.empty()) {
    return reject(std::move(reason));
  }
  diagnostics = DescribeKeyframeGeneration(figures) + ":carry_ms=" + Milliseconds(carry_start, Now(context));

  // Reference decodes.
  const TelemetryTimePoint decode_start = Now(context);
  Status decoded;
  try {
    // Another keyframe hands over its 512 crop, already sampled with its products. The current
    // frame has none, so its call also samples the crop from the full frame.
    if (offset != 0) {
      decoded = context.prepare
                    ? context.prepare(CanonicalCrops{face.crop512, cv::Mat()}, face.landmarks, face.crop,
                                      offset, out.input, CanonicalUse::Keyframe)
                    : Status::Error(StatusCode::kUnavailable, "Reference preparation unavailable");
    } else {
      decoded = context.sample_and_prepare
                    ? context.sample_and_prepare(context.current_frame, face.landmarks, face.crop, 0,
                                                 out.input, CanonicalUse::Keyframe)
                    : Status::Error(StatusCode::kUnavailable, "Reference preparation unavailable");
    }
  } catch (const std::exception& error) {
    decoded = Status::Error(StatusCode::kOperationFailed, error.what());
  }
  // Tested before the decode's own status, so a cancelled or stale render is not reported as a
  // provider failure; a finished decode is dropped too once the render is stale.
  if (decoded.code == StatusCode::kCancelled || Stale(context)) return "cancelled";
  if (!decoded.ok()) return "decode-or-provider";
  diagnostics += ":decode_ms=" + Milliseconds(decode_start, Now(context));

  try {
    if (!KeyframeGenerationMap(context.current_crop, face.crop, regularized, out.generation_map,
                               KeyframeExecutionOptions{})
             .ok()) {
      return "map";
    }
  } catch (const std::exception&) {
    return "map";
  }
  // Written last, so every rejection above leaves the weight at 0 from the reset. A share of 0.5
  // with memberships 0.8 and 0.9 gives 0.36.
  out.weight = weight * figures.association * figures.appearance;
  return std::string();
}

// Starts measurements but does not attach them: a later preparation finds them only if its
// context's `prefetched` points to this prefetch.
void PrefetchKeyframeMotion(KeyframeGenerationContext& context, std::span<const std::int32_t> offsets,
                            KeyframeMotionPrefetch& prefetch) {
  // Without current footage there is nothing to measure against.
  if (TasksRunSequentially() || context.footage.empty()) return;
  for (const std::int32_t k : offsets) {
    if (k == 0) {
      // The current frame has no motion of its own; these are the two steps CurrentFrameTrust will
      // ask for, under the same in-shot test.
      for (const std::int32_t j : {-1, 1}) {
        if (!context.in_current_shot || !context.in_current_shot(j)) continue;
        cv::Mat footage;
        if (SampleFootage(context, j, footage)) {
          prefetch.Start(context, context.footage, footage, context.support);
        }
      }
      continue;
    }
    // The face and memberships serve only as a filter here and are then discarded; the preparation
    // works them out again for its own figures.
    KeyframeFace face;
    double association = 0.0;
    double appearance = 0.0;
    cv::Mat footage;
    const DetailFrameLedger::Entry* crop_later = nullptr;
    // An empty optional means accepted. The && keeps the order of the preparation, so no footage
    // is sampled for a face that was already rejected.
    if (!OtherKeyframeFace(context, k, face, association, &crop_later) &&
        !OtherKeyframeFootage(context, k, footage, appearance)) {
      prefetch.Start(context, context.footage, footage, context.support);
    }
    // The keyframe's 512 crop is sampled while its motion is measured.
    if (crop_later != nullptr) context.sample_products_crop(k, crop_later->frame.image);
  }
}

}  // namespace quorbelix::native
