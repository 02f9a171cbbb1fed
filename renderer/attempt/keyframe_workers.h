#pragma once
// The second half of the keyframe stabilizer's preparation: when the attempt reprojects the
// footage's UHD detail onto the edited face, every accepted keyframe generation also needs the
// keyframe's own edit motion (its spatial against its neutral reference) and, for the automatic
// mouth source, its automatic registration. These estimates are slow and independent, so each
// generation gets one worker thread (at most four), started as soon as the generation is
// prepared, and the stage joins all of them before anything a worker wrote is read.
//
// A worker first looks for an estimate an earlier render made from the same keyframe decode,
// kept beside the keyframe's references (ReferenceEstimateKind gives the key's reference kind),
// and publishes what it computes only when no transient GPU-to-CPU flow fallback happened on its
// thread and the attempt is still current; the publication carries whether the prepared-source
// cache generation is unmoved, so the cache refuses it after a purge.
//
// Failures: a worker never lets an exception out. A failed or throwing edit flow rejects its
// generation with "edit-flow" (or "cancelled" when the attempt went stale), and nothing of it is
// published; a failed or throwing registration keeps the generation, empties its registration and
// appends ":registration=" and the message to the worker text. A thread that cannot be started
// raises std::system_error "thread constructor failed", and only after every worker already
// started has joined.
//
// Threading: the stage runs on the render worker thread. Worker i writes only generation i and
// entry i of the per-generation slots; every other input is written before the workers start and
// not changed until they have joined. The caches lock themselves; each worker opens its own
// ScopedDenseFlowExecution with the render thread's options.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/render_telemetry.h"
#include "core/status.h"
#include "detail/dense_flow_scope.h"
#include "detail/features/uhd_feature_geometry.h"
#include "imaging/row_blocks.h"
#include "inference/cache/decoded_result_cache.h"
#include "renderer/attempt/keyframe_generation.h"

namespace quorbelix::native {

// EstimateUhdEditFlow's call, for tests to replace.
using KeyframeEditFlowEstimator =
    std::function<Status(const cv::Mat& edited, const cv::Mat& neutral, bool refine, cv::Mat& forward,
                         cv::Mat& backward, const CancelCallback& cancel)>;
// EstimateUhdAutomaticRegistration's call, for tests to replace.
using KeyframeRegistrationEstimator = std::function<Status(
    const UhdFeatureGeometry& geometry, const cv::Mat& edited, const cv::Mat& neutral, const cv::Mat& forward,
    const cv::Mat& backward, int native_dimension, cv::Mat& out, const CancelCallback& cancel)>;
// A reference cache's LookupReference, for tests to replace.
using KeyframeReferenceLookup = std::function<std::shared_ptr<const inference::ReferenceDecodeResult>(
    inference::DecodedResultCache& cache, const inference::DecodedResultCacheKey& key)>;
// Starts one joining thread running the body; std::jthread's constructor by default.
using KeyframeThreadStart = std::function<std::jthread(std::function<void()> body)>;

// What every worker reads; written before the first worker starts.
struct KeyframeWorkerContext {
  DenseFlowOptions flow_options;  // RunKeyframeStage sets the render thread's CurrentDenseFlowOptions
  bool edit_flow_wanted = false;  // UHD detail reprojection with source preservation
  // Edit flow wanted, a source-preservation strength above 0, Mouth Pixels Automatic and
  // Automatic Mouth Source Auto.
  bool registration_wanted = false;
  bool detail_consistency_active = false;
  inference::DecodedResultCache* reference_cache = nullptr;  // null: the decoded-result cache
  inference::DecodedResultCache* decoded_cache = nullptr;
  inference::DecodedResultCache* frame_local_cache = nullptr;  // may be null
  const std::map<int, bool>* frame_local_flags = nullptr;      // null: every flag clear
  std::function<bool()> stale;                                 // AttemptIsStale; may run on any worker
  std::function<bool()> epoch_current;  // the prepared-source cache generation is the captured one

  KeyframeEditFlowEstimator estimate_edit_flow;         // empty: EstimateUhdEditFlow
  KeyframeRegistrationEstimator estimate_registration;  // empty: EstimateUhdAutomaticRegistration
  KeyframeReferenceLookup lookup;                       // empty: the cache's LookupReference
  std::function<TelemetryTimePoint()> now;              // empty: the steady clock; read on the workers
};

// The stage's per-generation slots, one entry per keyframe share.
struct KeyframeStageSlots {
  std::vector<KeyframeGeneration> generations;
  std::vector<std::string> reasons;                // empty: accepted
  std::vector<std::string> diagnostics;            // the preparation's text
  std::vector<std::string> worker_texts;           // appended by the worker
  std::vector<double> elapsed_ms;                  // of the preparation
  std::vector<std::uint32_t> foreign_reuses;       // estimates reused for a frame with other controls
  std::vector<std::uint32_t> transient_fallbacks;  // seen by the worker

  // Empties and sizes every slot vector to `count` default entries.
  void Reset(std::size_t count);
};

// The body of worker `index` (on its own thread): its edit flow, then its registration, when
// wanted. Never throws.
void RunKeyframeWorker(const KeyframeWorkerContext& context, KeyframeStageSlots& slots, int index) noexcept;

// The stage's worker threads; destroying it joins every one of them.
class KeyframeWorkerThreads {
 public:
  explicit KeyframeWorkerThreads(KeyframeThreadStart start = {});
  ~KeyframeWorkerThreads();
  KeyframeWorkerThreads(const KeyframeWorkerThreads&) = delete;
  KeyframeWorkerThreads& operator=(const KeyframeWorkerThreads&) = delete;

  // Starts one thread running `body`. When the thread cannot be started, joins every thread
  // started before and throws std::system_error whose text starts with "thread constructor
  // failed".
  void Start(std::function<void()> body);
  // Joins every thread started; idempotent.
  void JoinAll() noexcept;
  std::size_t started() const { return threads_.size(); }

 private:
  KeyframeThreadStart start_;
  std::vector<std::jthread> threads_;
};

// Starts RunKeyframeWorker (index) on a thread of `threads`; throws as Start does.
void StartKeyframeWorker(KeyframeWorkerThreads& threads, const KeyframeWorkerContext& context,
                         KeyframeStageSlots& slots, int index);

// What the attempt hands the keyframe stage.
struct KeyframeStageContext {
  std::span<const KeyframeShare> shares;  // the render's keyframe shares, in share order
  std::int64_t centre_frame = 0;
  // PrepareKeyframeGeneration over the attempt's generation context.
  std::function<std::string(std::int32_t offset, double weight, KeyframeGeneration& out, std::string& text)>
      prepare;
  std::function<bool(const char* stage)> stage_cancelled;  // StageCancelled
  // Called on this thread once every share was prepared, before the workers are joined, with the
  // shares the preparations accepted (indices in share order), unless the stage was cancelled: work
  // that reads only what the preparations wrote may run (or start on a task) here while the workers
  // do. It must not read what a worker writes (the edit flows, the registration and the slots'
  // reasons, texts and counters). May be empty.
  std::function<void(std::span<const std::size_t> prepared)> while_workers_run;
  KeyframeWorkerContext workers;
  KeyframeThreadStart start_thread;           // empty: std::jthread
  bool* complete = nullptr;                   // the completeness flag; may be null
  std::uint64_t* frame_local_hits = nullptr;  // the memory report's; may be null
  std::function<TelemetryTimePoint()> now;    // empty: the steady clock
};

// Prepares every share's generation in share order (timed), starting its worker (with the calling
// thread's dense-flow options) right after when
// it was accepted and edit flow or registration is wanted, runs while_workers_run, then joins every
// worker. A "cancelled"
// preparation asks StageCancelled ("keyframe-stabilizer"); when the attempt is stale the stage
// stops with code 1 "Keyframe stabilizer cancelled" (after the joins). After the joins a transient
// fallback of any worker clears the completeness flag and the foreign reuses are added to the
// frame-local hits. Throws std::system_error "thread constructor failed" (after the joins) when a
// worker cannot be started.
Status RunKeyframeStage(const KeyframeStageContext& context, KeyframeStageSlots& slots);

// The accepted generations (empty reason) of the slots, in share order. Call only after the stage
// returned; the pointers hold while the slots are not reset.
std::vector<const KeyframeGeneration*> AcceptedKeyframeGenerations(const KeyframeStageSlots& slots);

}  // namespace quorbelix::native
