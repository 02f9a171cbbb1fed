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
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"
#include "inference/liveportrait/decoder_descriptors.h"
#include "inference/liveportrait/liveportrait_model_table.h"
#include "inference/liveportrait/liveportrait_runtime.h"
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
// else against the compiled allowlist. `path` receives the file to open.
Status VerifySessionModel(const std::filesystem::path& model_directory,
                          const std::vector<ValidationModelOverride>& overrides, std::string_view file_name,
                          std::filesystem::path& path, const LivePortraitCancelPredicate& cancel);

// Opens the session and checks its graph against the table entry.
Status OpenSession(const std::filesystem::path& path, const LivePortraitModelSpec& spec,
                   const ProviderSelection& selection, Session& record);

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
  // Why each accelerated decoder tier is not in use (full, preview, economy).
  std::string mlx_failure_messages[3];
  std::string fused_failure_messages[2];

  Session* PreparationSessions(std::size_t index) {
    Session* sessions[liveportrait_internal::kPreparationModelCount] = {&appearance, &motion, &stitching, &eye_retargeting,
                                                 &lip_retargeting};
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

  // The caller holds the slot mutex. Accelerated decoders are offered once the MLX admission
  // has filled their slots; until then the ONNX full decoder serves every tier.
  LivePortraitDecoderCandidates DecoderCandidatesLocked() const {
    LivePortraitDecoderCandidates candidates;
    candidates.onnx_full = OnnxFullDecoderDescriptor(FullRuntimeSetIdentity());
    return candidates;
  }

  // The caller holds the slot mutex.
  std::uint64_t FullRuntimeSetIdentity() const {
    const std::uint64_t onnx = LivePortraitOnnxRuntimeSetIdentity();
    return EffectiveFullDecoderSelection().backend != preparation_selection.backend
               ? LivePortraitCpuDecoderRuntimeSetIdentity(onnx)
               : onnx;
  }
};

}  // namespace quorbelix::inference
