/*
 * Fills in the edit flow and registration of accepted keyframe generations on worker threads while
 * the calling thread goes on preparing the later shares. The stage sizes the slots, prepares share
 * i into slot i and then hands that slot to a worker, which reuses a cached estimate or computes
 * one and offers it to the cache. The outcome goes back through the slots: an empty reason means
 * accepted, any other text drops the generation. Workers hold references into the slot vectors, so
 * these must not be resized before the join. After the join the stage folds the per-slot counters
 * into the caller's flags.
 */
#include "renderer/attempt/keyframe_workers.h"

#include <chrono>
#include <exception>
#include <system_error>
#include <utility>

#include "detail/flow/refined_detail_flow.h"
#include "detail/uhd/uhd_automatic_registration.h"
#include "detail/uhd/uhd_detail_modes.h"
#include "renderer/attempt/canonical_references.h"
#include "renderer/attempt/reference_estimates.h"

namespace quorbelix::native {

namespace {

constexpr std::size_t kLandmarkCount = 203;
// The cast on the first factor makes the whole product a size_t. With the side of 512 named in the
// messages below it comes to 786,432 floats.
constexpr std::size_t kFaceImageFloats =
    static_cast<std::size_t>(kReferenceEstimateSide) * kReferenceEstimateSide * 3;
// Sizes the reservation of the thread vector; how many workers run follows from the accepted
// shares.
constexpr std::size_t kMaximumWorkers = 4;

TelemetryTimePoint Now(const std::function<TelemetryTimePoint()>& now) {
  return now ? now() : std::chrono::steady_clock::now();
}

// A null reference and one of another size both fail here, before an image is built from the
// buffer.
bool HoldsFaceImage(const std::shared_ptr<const inference::ReferenceDecodeResult>& reference) {
  return reference != nullptr && reference->decode.rgb.size() == kFaceImageFloats;
}

// A call whose throw counts as its failure.
template <typename Call>
Status Guarded(Call&& call) {
  try {
    // Callers decide by status code alone, so a throw and a returned error take the same path:
    // edit flow drops the generation, registration drops just its own result.
    return call();
  } catch (const std::exception& error) {
    return Status::Error(StatusCode::kInternal, error.what());
  } catch (...) {
    return Status::Error(StatusCode::kInternal, "Keyframe estimate failed");
  }
}

// One worker's run over generation `index`.
class KeyframeWorker {
 public:
  // generation_ and text_ are found through index_, so index_ must stay declared before them:
  // members are initialised in declaration order, whatever the order of this list.
  KeyframeWorker(const KeyframeWorkerContext& context, KeyframeStageSlots& slots, int index,
                 const ScopedDenseFlowExecution& execution)
      : context_(context),
        slots_(slots),
        index_(static_cast<std::size_t>(index)),
        generation_(slots.generations[index_]),
        text_(slots.worker_texts[index_]),
        execution_(execution),
        fallbacks_at_start_(execution.statistics().transient_fallbacks) {
    // Chosen once from the generation's frame offset and used for both estimates. A null cache is
    // tolerated: Lookup then misses and Publish does nothing.
    cache_ = EstimateCacheForOffset(context.reference_cache, context.decoded_cache, context.frame_local_cache,
                                    context.frame_local_flags, generation_.offset, nullptr);
    foreign_ = context.frame_local_flags != nullptr &&
               FrameLocalFlag(*context.frame_local_flags, generation_.offset);
  }

  // The reason of the generation: empty, "cancelled" or "edit-flow".
  std::string Run() {
    const TelemetryTimePoint start = Now(context_.now);
    if (context_.edit_flow_wanted) {
      // Edit flow comes first because registration takes the forward and backward flows as input.
      // For the same reason registration_wanted has no effect here without edit_flow_wanted.
      if (std::string reason = EditFlow(); !reason.empty()) return reason;
      if (context_.registration_wanted) {
        if (std::string reason = Registration(); !reason.empty()) return reason;
      }
    }
    // Written for reused and computed estimates alike, and after a failed registration, but not
    // when an early return above drops the generation.
    text_ += ":flows_ms=" + std::to_string(TelemetryIntervalMs(start, Now(context_.now)));
    return std::string();
  }

 private:
  bool Stale() const { return CancelRequested(context_.stale); }

  std::shared_ptr<const inference::ReferenceDecodeResult> Lookup(
      const inference::DecodedResultCacheKey& key) {
    if (cache_ == nullptr) return nullptr;
    return context_.lookup ? context_.lookup(*cache_, key) : cache_->LookupReference(key);
  }

  void CountReuse() {
    // Counts estimates, not frames: a generation that reuses both its edit flow and its
    // registration adds 2.
    if (foreign_) ++slots_.foreign_reuses[index_];
  }

  // Offers an estimate to the cache unless a transient fallback happened on this worker.
  void Publish(const inference::DecodedResultCacheKey& key, inference::ReferenceDecodeResult entry) {
    // The baseline is taken once, at construction. A fallback during the edit flow therefore also
    // holds back the registration, which was computed from those flows.
    if (cache_ == nullptr || execution_.statistics().transient_fallbacks != fallbacks_at_start_) return;
    inference::DecodedResultPublicationContext publication;
    // Rests on both callers having returned on Stale() just before they publish.
    publication.generation_current = true;
    // Without a callback the epoch counts as moved, so the entry is not passed off as current.
    publication.epoch_current = context_.epoch_current ? context_.epoch_current() : false;
    cache_->PublishReference(key, std::move(entry), publication);
  }

  std::string EditFlow() {
    const bool refined = context_.detail_consistency_active;
    // Refined and plain flows have separate kinds, so switching detail consistency cannot bring
    // back a flow of the other sort.
    const inference::DecodedResultCacheKey key = ReferenceEstimateKeyFor(
        generation_.input.spatial_reference_key,
        refined ? ReferenceEstimateKind::kRefinedEditFlow : ReferenceEstimateKind::kEditFlow);
    const std::shared_ptr<const inference::ReferenceDecodeResult> found = Lookup(key);
    // A hit whose packed flow has another length, such as an entry without one, is treated as a
    // miss and computed again.
    if (found != nullptr && found->edit_flow.size() == kPackedEditFlowFloats) {
      UnpackEditFlows(found->edit_flow, generation_.edit_flow_forward, generation_.edit_flow_backward);
      text_ += ":edit_flow_reuse";
      CountReuse();
      return std::string();
    }
    const CanonicalFeatureInput& input = generation_.input;
    const Status status = Guarded([&] {
      if (!HoldsFaceImage(input.spatial_reference) || !HoldsFaceImage(input.neutral_reference)) {
        return Status::Error(StatusCode::kInvalidArgument,
                             "UHD edit motion needs 512 x 512 RGB generations.");
      }
      const cv::Mat edited = ReferenceFaceImage(*input.spatial_reference);
      const cv::Mat neutral = ReferenceFaceImage(*input.neutral_reference);
      return context_.estimate_edit_flow
                 ? context_.estimate_edit_flow(edited, neutral, refined, generation_.edit_flow_forward,
                                               generation_.edit_flow_backward, context_.stale)
                 : EstimateUhdEditFlow(edited, neutral, refined, generation_.edit_flow_forward,
                                       generation_.edit_flow_backward, context_.stale);
    });
    // Staleness is tested even after success, so a result finished too late is neither kept nor
    // published. It also wins over an error: a flow that fails in a stale attempt reports
    // "cancelled", not "edit-flow".
    if (status.code == StatusCode::kCancelled || Stale()) return "cancelled";
    if (!status.ok()) return "edit-flow";
    inference::ReferenceDecodeResult entry;
    entry.edit_flow = PackEditFlows(generation_.edit_flow_forward, generation_.edit_flow_backward);
    Publish(key, std::move(entry));
    return std::string();
  }

  std::string Registration() {
    const inference::DecodedResultCacheKey key = ReferenceEstimateKeyFor(
        generation_.input.spatial_reference_key, context_.detail_consistency_active
                                                     ? ReferenceEstimateKind::kRefinedRegistration
                                                     : ReferenceEstimateKind::kRegistration);
    const std::shared_ptr<const inference::ReferenceDecodeResult> found = Lookup(key);
    if (found != nullptr && found->registration_field.size() == kPackedRegistrationFloats) {
      generation_.registration = UnpackRegistration(found->registration_field);
      text_ += ":registration_reuse";
      CountReuse();
      return std::string();
    }
    const CanonicalFeatureInput& input = generation_.input;
    // Without a full landmark set from all three sources there is nothing to register. The empty
    // reason keeps the generation with its edit flow, and the worker text gets no entry.
    if (input.neutral_reference == nullptr || input.spatial_reference == nullptr ||
        input.aligned_landmarks.size() != kLandmarkCount ||
        input.neutral_reference->first_landmarks.size() != kLandmarkCount ||
        input.spatial_reference->first_landmarks.size() != kLandmarkCount) {
      return std::string();
    }
    const Status status = Guarded([&] {
      UhdFeatureGeometry geometry;
      geometry.source = input.aligned_landmarks;
      geometry.neutral = input.neutral_reference->first_landmarks;
      geometry.edited = input.spatial_reference->first_landmarks;
      // EditFlow makes the same check, but a reused edit flow returns before reaching it, so the
      // images may be unchecked until now.
      if (!HoldsFaceImage(input.spatial_reference) || !HoldsFaceImage(input.neutral_reference)) {
        return Status::Error(StatusCode::kInvalidArgument,
                             "Automatic registration needs 512 x 512 generations.");
      }
      const cv::Mat edited = ReferenceFaceImage(*input.spatial_reference);
      const cv::Mat neutral = ReferenceFaceImage(*input.neutral_reference);
      const int native = UhdDetailNativeDimension(input.crop.size);
      return context_.estimate_registration
                 ? context_.estimate_registration(geometry, edited, neutral, generation_.edit_flow_forward,
                                                  generation_.edit_flow_backward, native,
                                                  generation_.registration, context_.stale)
                 : EstimateUhdAutomaticRegistration(geometry, edited, neutral, generation_.edit_flow_forward,
                                                    generation_.edit_flow_backward, native,
                                                    generation_.registration, context_.stale);
    });
    // Cancellation here drops the whole generation, although its edit flow is complete and may
    // already be published.
    if (status.code == StatusCode::kCancelled || Stale()) return "cancelled";
    if (!status.ok()) {
      // The estimator may have written part of its output before failing; releasing it lets
      // readers test for an empty registration.
      generation_.registration.release();
      text_ += ":registration=" + status.message;
      return std::string();
    }
    inference::ReferenceDecodeResult entry;
    entry.registration_field = PackRegistration(generation_.registration);
    Publish(key, std::move(entry));
    return std::string();
  }

  const KeyframeWorkerContext& context_;
  KeyframeStageSlots& slots_;
  std::size_t index_;
  KeyframeGeneration& generation_;
  std::string& text_;
  const ScopedDenseFlowExecution& execution_;
  std::uint32_t fallbacks_at_start_;
  inference::DecodedResultCache* cache_ = nullptr;
  bool foreign_ = false;
};

}  // namespace

void KeyframeStageSlots::Reset(std::size_t count) {
  generations.assign(count, KeyframeGeneration{});
  reasons.assign(count, std::string());
  diagnostics.assign(count, std::string());
  worker_texts.assign(count, std::string());
  elapsed_ms.assign(count, 0.0);
  foreign_reuses.assign(count, 0);
  transient_fallbacks.assign(count, 0);
}

void RunKeyframeWorker(const KeyframeWorkerContext& context, KeyframeStageSlots& slots, int index) noexcept {
  const auto i = static_cast<std::size_t>(index);
  // Opened outside the try block so that its statistics can still be read after the worker has
  // thrown.
  const ScopedDenseFlowExecution execution(context.flow_options);
  try {
    KeyframeWorker worker(context, slots, index, execution);
    slots.reasons[i] = worker.Run();
  } catch (...) {
    // Only the worker's own bookkeeping can throw here (an allocation); the estimates are guarded.
    // The generation is dropped (a short text, assigned without allocating).
    slots.reasons[i] = "edit-flow";
  }
  slots.transient_fallbacks[i] = execution.statistics().transient_fallbacks;
}

KeyframeWorkerThreads::KeyframeWorkerThreads(KeyframeThreadStart start) : start_(std::move(start)) {
  threads_.reserve(kMaximumWorkers);
}

KeyframeWorkerThreads::~KeyframeWorkerThreads() { JoinAll(); }

void KeyframeWorkerThreads::Start(std::function<void()> body) {
  // The code reported when the failure is not a std::system_error and so carries none of its own.
  std::error_code code = std::make_error_code(std::errc::resource_unavailable_try_again);
  try {
    threads_.push_back(start_ ? start_(std::move(body)) : std::jthread(std::move(body)));
    return;
  } catch (const std::system_error& error) {
    code = error.code();
  } catch (...) {
  }
  // Running bodies hold references to the caller's context and slots, so they must finish before
  // the exception unwinds the frames that own them.
  JoinAll();
  throw std::system_error(code, "thread constructor failed");
}

void KeyframeWorkerThreads::JoinAll() noexcept {
  for (std::jthread& thread : threads_) {
    try {
      // Joined threads stay in the vector, so started() keeps its count and a second call skips
      // them here.
      if (thread.joinable()) thread.join();
    } catch (...) {
      // join fails only for a thread that is not joinable or is this thread; neither happens here.
    }
  }
}

void StartKeyframeWorker(KeyframeWorkerThreads& threads, const KeyframeWorkerContext& context,
                         KeyframeStageSlots& slots, int index) {
  // The context and slots are captured by reference and must outlive the join; the index is
  // copied.
  threads.Start([&context, &slots, index] { RunKeyframeWorker(context, slots, index); });
}

Status RunKeyframeStage(const KeyframeStageContext& context, KeyframeStageSlots& slots) {
  slots.Reset(context.shares.size());
  // The workers run their flows with this thread's backend and device.
  KeyframeWorkerContext workers = context.workers;
  workers.flow_options = CurrentDenseFlowOptions();
  const bool wanted = workers.edit_flow_wanted || workers.registration_wanted;
  Status status;
  std::vector<std::size_t> prepared;  // accepted by their preparations, before any worker ran
  {
    // Declared after the workers' context and in an inner scope, so every way out, including a
    // throw from a callback or from Start, joins the threads while that context is still alive.
    KeyframeWorkerThreads threads(context.start_thread);
    for (std::size_t i = 0; i < context.shares.size(); ++i) {
      const KeyframeShare& share = context.shares[i];
      // Signed distance from the centre: frame 96 with centre 100 gives -4.
      const auto offset = static_cast<std::int32_t>(share.frame - context.centre_frame);
      const TelemetryTimePoint start = Now(context.now);
      slots.reasons[i] =
          context.prepare ? context.prepare(offset, share.weight, slots.generations[i], slots.diagnostics[i])
                          : std::string("unavailable");
      slots.elapsed_ms[i] = TelemetryIntervalMs(start, Now(context.now));
      // The text "cancelled" alone just rejects this share. The stage stops only if
      // stage_cancelled confirms it; the shares after it then keep their empty reset reasons, so
      // check the status before reading the slots as accepted.
      if (slots.reasons[i] == "cancelled" && context.stage_cancelled &&
          context.stage_cancelled("keyframe-stabilizer")) {
        status = Status::Error(StatusCode::kCancelled, "Keyframe stabilizer cancelled");
        break;
      }
      if (!slots.reasons[i].empty()) continue;
      prepared.push_back(i);
      // From here until the join, slot i belongs to its worker, which is why its reason is tested
      // and its index recorded first.
      if (wanted) StartKeyframeWorker(threads, workers, slots, static_cast<int>(i));
    }
    if (status.ok() && context.while_workers_run) context.while_workers_run(prepared);
    threads.JoinAll();
  }
  std::uint64_t foreign = 0;
  bool fallback = false;
  // Covers dropped generations too: a fallback on a worker whose generation was rejected still
  // clears the completeness flag.
  for (std::size_t i = 0; i < slots.generations.size(); ++i) {
    foreign += slots.foreign_reuses[i];
    fallback = fallback || slots.transient_fallbacks[i] != 0;
  }
  // The flag is only ever cleared, so a false set by an earlier stage survives.
  if (fallback && context.complete != nullptr) *context.complete = false;
  if (context.frame_local_hits != nullptr) *context.frame_local_hits += foreign;
  return status;
}

std::vector<const KeyframeGeneration*> AcceptedKeyframeGenerations(const KeyframeStageSlots& slots) {
  std::vector<const KeyframeGeneration*> accepted;
  for (std::size_t i = 0; i < slots.generations.size(); ++i) {
    if (slots.reasons[i].empty()) accepted.push_back(&slots.generations[i]);
  }
  return accepted;
}

}  // namespace quorbelix::native
