#pragma once
// The private state of LivePortraitRuntime, shared by the source files that implement its
// parts (loading, preparation, the full decoder, the edited decode). Not for other users.
//
// Locks inside a runtime, where more than one is taken: moving MLX load mutex, moving ONNX load
// mutex, slot mutex, then a health record's own mutex. The full decoder load mutex is taken
// alone or before the slot mutex, never while the slot mutex is held. The slot mutex guards
// only short reads and writes of slots and is never held across inference.

#include <onnxruntime_cxx_api.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"
#include "inference/liveportrait/decoder_descriptors.h"
#include "inference/liveportrait/face_controls.h"
#include "inference/liveportrait/fused_decoder_runtime.h"
#include "inference/liveportrait/liveportrait_model_table.h"
#include "inference/liveportrait/liveportrait_records.h"
#include "inference/liveportrait/liveportrait_runtime.h"
#include "inference/liveportrait/mlx_decoder_runtime.h"
#include "inference/runtime/model_integrity.h"
#include "inference/runtime/provider_selection.h"

namespace quorbelix::inference {
namespace liveportrait_internal {

inline constexpr std::size_t kPreparationModelCount = 5;

// One opened network.
struct Session {
  std::unique_ptr<Ort::Session> session;
  std::vector<std::string> input_names;
  std::vector<std::string> output_names;
  std::vector<std::vector<std::int64_t>> input_shapes;
  std::string device_label;  // "gpu:<n>" for an accelerated CUDA selection only
  ResolvedInferenceBackend backend = ResolvedInferenceBackend::kCpu;
  std::int32_t device = 0;
};

inline bool Cancelled(const LivePortraitCancelPredicate& cancel) {
  if (!cancel) return false;
  try {
    return cancel();
  } catch (...) {
    return true;  // a predicate that throws asks to stop
  }
}

inline Status CancelledStatus(const char* message) {
  return Status::Error(StatusCode::kCancelled, message, FailureClass::kCancelled);
}

// Verifies one network of the set: against its validation override when one names the file,
// else against the compiled allowlist. `bytes` receives the verified content of the file.
Status VerifySessionModel(const std::filesystem::path& model_directory,
                          const std::vector<ValidationModelOverride>& overrides, std::string_view file_name,
                          VerifiedModelBytes& bytes, const LivePortraitCancelPredicate& cancel);

// Opens the session from the verified bytes (released afterwards, whatever the outcome) and
// checks its graph against the table entry.
Status OpenSession(VerifiedModelBytes& bytes, const LivePortraitModelSchema& spec,
                   const ProviderSelection& selection, Session& record);

// Gives back the device arena of one session by a run on zero inputs of its input shapes
// (dimensions below 1 as 1) that asks the arena to shrink. Nothing without a session, without a
// device label (every session on this platform) or in a poisoned process; a failed run is
// classified.
Status TrimSessionArena(const Session& record);

using RuntimeClock = std::chrono::steady_clock;
double MillisecondsSince(RuntimeClock::time_point start);

// One network input over the caller's memory.
struct TensorInput {
  const float* data;
  std::vector<std::int64_t> shape;
};

// One network output written straight into the caller's memory, which holds the element
// count of `shape`. With `caller_checks_finite` the run leaves the finiteness check of this
// output to the caller, who must make it before the values are used.
struct TensorOutput {
  float* data;
  std::vector<std::int64_t> shape;
  bool caller_checks_finite = false;
};

struct RunTimings {
  double prediction_ms = 0.0;
  double output_copy_ms = 0.0;  // the copies and checks of the outputs
};

// Runs a session once: inputs matched to its input names by position, every output in graph
// order. The first `in_place.size()` outputs are written by the network straight into the
// caller's memory (their entries in `outputs` stay empty); the others are copied out. Every
// output is checked finite, unless its caller checks it. Refuses a run on a poisoned backend; code 7
// "Non-finite or invalid input tensor" for a non-positive dimension, a null pointer or (unless
// `inputs_checked`) a non-finite value; code 10 "Model returned non-finite values" for a missing or
// non-finite output; library failures (an in-place output of another shape among them) classified. `timings`
// may be null.
Status Run(const Session& session, std::span<const TensorInput> inputs,
           std::vector<std::vector<float>>& outputs, RunTimings* timings, bool inputs_checked,
           std::span<const TensorOutput> in_place = {});

struct OnnxDecoderRunTimings {
  double warping_total_ms = 0.0;
  double warping_run_ms = 0.0;
  double warped_feature_check_ms = 0.0;
  double generator_total_ms = 0.0;
  double generator_run_ms = 0.0;
  double output_conversion_ms = 0.0;
};

// Runs the warping module and the generator and converts their outputs into `result`'s RGB and
// visibility lists (other fields untouched). `timings` may be null.
Status RunOnnxDecoder(const Session& warping, const Session& generator, const PreparedSource& source,
                      std::span<const float, kKeypointValueCount> driving, LivePortraitDecodeResult& result,
                      const LivePortraitCancelPredicate& cancel, OnnxDecoderRunTimings* timings);

// Hands out the float data of an output tensor of `expected_count` elements:
//   not a tensor -> code 6 "<name> is not a tensor"; wrong type or count -> code 6 "<name> shape
//   or type mismatch"; no data -> code 10 "<name> data is unavailable".
Status ValidateFloatTensor(const Ort::Value& value, std::size_t expected_count, const char* name,
                           const float*& data);

// Adds the first output's 63 offsets to the driving keypoints; code 6 "Retargeting shape
// mismatch" when it holds another count (nothing is added then).
Status AddRetargetingOffsets(std::span<const std::vector<float>> outputs, KeypointValues& driving);

// The process-wide fault injector's answer for the tier; success without an injector. The
// fused moving-tier route asks it before a fused decode.
Status InjectedDecoderFault(LivePortraitDecodeTier tier);

// Whether every value is finite (no NaN, no infinity); one check for every network input and
// output the runtime reads. Blocked so that the compiler vectorises it.
bool AllFinite(std::span<const float> values);

// An attempt of an accelerated decoder under its health record (none: always admitted). Begin
// returns false when the record refuses the attempt; Report hands the decode's outcome back:
// success, a cancellation (the attempt is abandoned) or a failure.
bool BeginNativeAttempt(const std::shared_ptr<NativeDescriptorHealth>& health,
                        NativeDescriptorAttempt& attempt);
void ReportNativeOutcome(const std::shared_ptr<NativeDescriptorHealth>& health,
                         const NativeDescriptorAttempt& attempt, const Status& status);

// Writes the decoder fields of a decoded result: the descriptor's, with the edge the decoder
// delivered as the public dimension.
void DescribeDecodeResult(const LivePortraitDecoderDescriptor& descriptor, std::int32_t delivered_dimension,
                          LivePortraitDecodeResult& result);

// Adds one to the process-wide count of full decoder load requests.
void CountFullDecoderLoadRequest();
// Adds one to the process-wide count of fused moving decoder builds.
void CountMovingDecoderBuild();

// The answer of the edited decode and the warm-up to an exception that reached their boundary;
// called only inside a catch block. An allocation failure is code 10 "Decoder output conversion
// failed: " with its text, as the decoder's own conversion answers one; any other exception is
// classified like a failed network run on `backend` (the text "unknown exception" for one that
// is not a standard exception). Never throws.
Status DecodeBoundaryFailure(ResolvedInferenceBackend backend, std::int32_t device) noexcept;

// Tests only: a probe asked where the edited decode and the warm-up start their work; a probe
// that throws stands in for an allocation failing there. Null (the default) is never asked.
using BoundaryProbe = void (*)(const char* where);
void SetBoundaryProbeForTesting(BoundaryProbe probe);
void ProbeBoundary(const char* where);

}  // namespace liveportrait_internal

struct LivePortraitRuntime::Impl {
  using Session = liveportrait_internal::Session;

  Session appearance;
  Session motion;
  Session stitching;
  Session eye_retargeting;
  Session lip_retargeting;
  bool loaded = false;
  std::atomic<bool> full_decoder_resident{false};
  ProviderSelection preparation_selection;
  ProviderSelection moving_decoder_selection;
  ProviderSelection full_decoder_selection;
  bool placement_is_full_decoder = false;
  bool placement_is_moving_decoder = false;
  bool full_decoder_moved_to_cpu = false;
  std::filesystem::path model_directory;
  std::vector<ValidationModelOverride> overrides;
  mutable std::mutex full_decoder_load_mutex;
  mutable std::mutex slot_mutex;
  std::mutex moving_mlx_load_mutex;
  std::mutex moving_onnx_load_mutex;
  // The full decoder pair, shared so that a decode keeps it alive while it runs; published
  // under the slot mutex.
  struct FullDecoderGraphs {
    Session warping;
    Session generator;
  };
  std::shared_ptr<FullDecoderGraphs> full_decoder_graphs;
  // Back-off of the full decoder's load, guarded by the full decoder load mutex.
  std::uint32_t full_decoder_failures = 0;
  liveportrait_internal::RuntimeClock::time_point full_decoder_retry_not_before{};
  StatusCode full_decoder_last_code = StatusCode::kOk;
  std::string full_decoder_last_message;
  FailureClass full_decoder_last_class = FailureClass::kUnclassified;
  // Stitching and retargeting network runs, for diagnostics and tests.
  mutable std::atomic<std::uint64_t> stitching_runs{0};
  mutable std::atomic<std::uint64_t> retargeting_runs{0};
  // The steady clock of the load back-off; tests replace it.
  std::function<liveportrait_internal::RuntimeClock::time_point()> clock = [] {
    return liveportrait_internal::RuntimeClock::now();
  };
  // The planar crop of source preparation, kept between preparations so that each one does
  // not map and fault in fresh pages; lent to one preparation at a time (a concurrent one
  // allocates its own).
  mutable std::mutex preparation_scratch_mutex;
  mutable std::vector<float> preparation_scratch;
  // Why each accelerated decoder tier is not in use (full, preview, economy).
  std::string mlx_failure_messages[3];
  std::string fused_failure_messages[2];
  // The MLX decoders (full, preview, economy), shared so that a decode keeps its decoder alive
  // while an eviction or the release empties the slot. Guarded by the slot mutex, like every
  // member below.
  std::shared_ptr<MlxDecoderRuntime> mlx_decoders[3];
  // Files and settings of the moving decoders (preview, economy), kept for on-demand loads.
  MlxDecoderPaths mlx_moving_paths[2];
  MlxDecoderLimits mlx_moving_limits[2];
  bool mlx_reloadable[2] = {false, false};
  std::shared_ptr<NativeDescriptorHealth> mlx_health[3];
  bool mlx_admitted = false;
  MlxAcceleratorIdentity mlx_identity = MlxAcceleratorIdentity::kVersion1;
  // The fused moving decoders (preview, economy). Nothing in this system switches their routes
  // on; the tier choice still consults them after the MLX decoder of the same tier.
  std::shared_ptr<FusedDecoderRuntime> fused_decoders[2];
  FusedDecoderArtifact fused_artifacts[2];
  bool fused_route_enabled[2] = {false, false};
  std::shared_ptr<NativeDescriptorHealth> fused_health[2];
  bool fused_out_of_gpu_memory[2] = {false, false};

  Session* PreparationSessions(std::size_t index) {
    Session* sessions[liveportrait_internal::kPreparationModelCount] = {&appearance, &motion, &stitching,
                                                                        &eye_retargeting, &lip_retargeting};
    return sessions[index];
  }
  const Session* PreparationSessions(std::size_t index) const {
    return const_cast<Impl*>(this)->PreparationSessions(index);
  }

  ProviderSelection EffectiveFullDecoderSelection() const {
    if (full_decoder_moved_to_cpu) {
      return CpuProviderSelection(preparation_selection.request,
                                  "Full decoder moved to the CPU after a GPU out-of-memory");
    }
    return full_decoder_selection;
  }

  // The caller holds the slot mutex. The MLX decoders are offered when resident, the moving
  // ones also when reloadable; the fused routes when switched on.
  LivePortraitDecoderCandidates DecoderCandidatesLocked() const;

  // Makes a moving MLX tier resident, evicting the other one. Code 7 "Only moving MLX tiers
  // support on-demand residency", 1 "MLX moving-tier load was cancelled", 8 with the tier's
  // failure message when it is not reloadable, 8 "MLX acceleration was released during tier
  // load", or the decoder load's failure.
  Status EnsureMovingMlxLoaded(LivePortraitDecodeTier tier, const LivePortraitCancelPredicate& cancel);

  // The same for a fused moving tier, with the fused route as the reloadable condition: code 7
  // "Only moving ONNX tiers support on-demand residency", 1 "ONNX moving-tier load was
  // cancelled", the poisoned-GPU refusal, 8 with the tier's failure message when the route is
  // off, 8 "ONNX moving-tier route was released during load", or the load's failure.
  Status EnsureMovingOnnxLoaded(LivePortraitDecodeTier tier, const LivePortraitCancelPredicate& cancel);

  // The fused route of a decode whose descriptor names a fused decoder, as DecodeThroughMlx;
  // a failure with code 9 is returned (the result marked), never handed on.
  Status DecodeThroughFused(const LivePortraitDecoderDescriptor& descriptor, const PreparedSource& source,
                            const KeypointValues& driving, LivePortraitDecodeResult& result,
                            LivePortraitDecodeTimings* timings, const LivePortraitCancelPredicate& cancel,
                            liveportrait_internal::RuntimeClock::time_point start, bool& handled);

  // Before a moving tier is handed to the ONNX full decoder: code 9 (class GPU out of memory,
  // both result flags set) while a fused decoder ran out of GPU memory and the full decoder is
  // not resident, so that a moving tier never waits for the heavy full decoder's load then.
  Status MovingTierBackOffGuard(LivePortraitDecodeTier tier, LivePortraitDecodeResult& result) const;

  // The MLX route of a decode whose descriptor names an MLX decoder. `handled` false hands the
  // call on to the ONNX full decoder (no decoder, not admitted by its health, or a failure
  // recorded in its health and failure message); otherwise the result is the decode's or a
  // cancellation. `start` is when the decode began.
  Status DecodeThroughMlx(const LivePortraitDecoderDescriptor& descriptor, const PreparedSource& source,
                          const KeypointValues& driving, LivePortraitDecodeResult& result,
                          LivePortraitDecodeTimings* timings, const LivePortraitCancelPredicate& cancel,
                          const MlxOperatingContextSnapshot* context,
                          liveportrait_internal::RuntimeClock::time_point start, bool& handled);

  // Admits the MLX accelerator. Code 1 on cancellation; any other failure leaves the runtime
  // without MLX.
  Status TryLoadMlx(const LivePortraitCancelPredicate& cancel);
  // Makes the full decoder pair resident, or answers the back-off while a failed load waits;
  // `backing_off` (optional) tells the back-off answer apart.
  Status LoadWg(const LivePortraitCancelPredicate& cancel, bool* backing_off);
  Status LoadWgWith(const ProviderSelection& selection, const LivePortraitCancelPredicate& cancel);

  // The caller holds the slot mutex.
  std::uint64_t FullRuntimeSetIdentity() const {
    const std::uint64_t onnx = LivePortraitOnnxRuntimeSetIdentity();
    return EffectiveFullDecoderSelection().backend != preparation_selection.backend
               ? LivePortraitCpuDecoderRuntimeSetIdentity(onnx)
               : onnx;
  }
};

}  // namespace quorbelix::inference
