#pragma once
// Internal: the decoder handle, the library's process-wide state and the status writing
// shared by every export.
//
// Everything here that touches MLX or the state below runs on the executor thread with
// g_mlx_mutex held, except where a function says otherwise.

#include <cstdint>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "mlx_bridge/interface/quorbelix_mlx_bridge.h"
#include "platform/mlx/mlx.h"

namespace quorbelix::mlx_bridge {

namespace mx = mlx::core;

inline constexpr char kInvalidCreateArguments[] = "MLX bridge create arguments or ABI version are invalid";
inline constexpr char kInvalidDecoderValues[] = "MLX decoder input/output schema or values are invalid";
inline constexpr char kInvalidSourceValues[] = "MLX source feature or keypoint values are invalid";
inline constexpr char kInvalidStatusArguments[] = "MLX bridge status arguments are invalid";
inline constexpr char kDecoderReady[] = "MLX decoder is ready; imported function primed";

// The decoder's outputs broke the output rules; reported as code 3.
class SchemaError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct BridgeHandle {
  explicit BridgeHandle(mx::ImportedFunction function) : imported(std::move(function)) {}

  mx::ImportedFunction imported;
  // Present when compiling was asked for, until a decode had to fall back for good.
  std::optional<mx::Function> compiled;
  bool clear_cache_after_decode = false;
  std::uint64_t memory_limit_bytes = 0;
  std::uint64_t cache_limit_bytes = 0;
  std::int32_t rgb_dimension = 0;
  std::int32_t role = 0;
  std::int32_t last_result = 0;
  char last_message[QUORBELIX_MLX_BRIDGE_MESSAGE_SIZE] = "MLX decoder is ready";

  void SetMessage(const char* text);
};

// One prepared source held on the MLX side between decodes.
struct CachedSource {
  std::uint64_t identity = 0;
  mx::array feature;    // (1, 16, 64, 64, 32), evaluated and detached
  mx::array keypoints;  // (1, 21, 3), evaluated and detached
};

// Process-wide state; the lock guards the rest.
struct BridgeState {
  std::mutex mlx_mutex;  // g_mlx_mutex
  std::uint64_t live_handles = 0;
  bool device_memory_limit_recorded = false;
  std::uint64_t device_memory_limit = 0;
  std::list<CachedSource> sources;  // most recently used first, at most kCachedSources
};
inline constexpr std::size_t kCachedSources = 2;

// Both defined beside the exports, in this order, so that at unload the executor is drained
// and joined before the state its tasks use goes.
BridgeState& State();
class MlxExecutor;
// Built on first use; a failed construction is raised and tried again by the next call.
MlxExecutor& ProcessExecutor();

// Writes the record when it is present with struct_size 576; otherwise does nothing. Memory
// figures are read from MLX in the order active, peak, cache (then the limit in force when
// there is no handle); after a failed query the remaining figures stay 0.
void FillStatus(QuorbelixMlxBridgeStatusV1* status, const BridgeHandle* handle, std::int32_t result,
                const char* message);

// Stores code and text as the handle's last outcome (when a handle is given), fills the
// status, and returns the code.
std::int32_t RememberFailure(BridgeHandle* handle, QuorbelixMlxBridgeStatusV1* status, std::int32_t code,
                             const char* message);

// Code 5 when the text names memory exhaustion ("out of memory", "memory limit" or
// "allocation", any case), else default_code; the message is "<context>: <text>".
std::int32_t ClassifyException(BridgeHandle* handle, QuorbelixMlxBridgeStatusV1* status, const char* context,
                               const std::exception& error, std::int32_t default_code);

// The work of the four carried exports, run on the executor thread.
std::int32_t CreateDecoder(const char* path, const QuorbelixMlxBridgeConfigV1* config, void** out_handle,
                           QuorbelixMlxBridgeStatusV1* status);
std::int32_t DecodeWithHandle(BridgeHandle* handle, std::uint64_t source_identity, const float* feature,
                              std::size_t feature_count, const float* source_keypoints,
                              std::size_t source_keypoint_count, const float* driving_keypoints,
                              std::size_t driving_keypoint_count, float* rgb_output,
                              std::size_t rgb_output_count, float* visibility_output,
                              std::size_t visibility_output_count, QuorbelixMlxBridgeStatusV1* status);
std::int32_t QueryStatus(BridgeHandle* handle, QuorbelixMlxBridgeStatusV1* status);
void DestroyHandle(BridgeHandle* handle);

// Calls fn on the decoder's three inputs and checks the output schema: exactly two float32
// arrays of shapes (1, R, R, 3) and (1, 64, 64, 1), made row-major contiguous and evaluated
// together. Raises SchemaError with the output rule's text.
std::pair<mx::array, mx::array> EvaluateDecoder(const mx::Function& fn, const mx::Args& inputs,
                                                std::int32_t rgb_dimension);

}  // namespace quorbelix::mlx_bridge
