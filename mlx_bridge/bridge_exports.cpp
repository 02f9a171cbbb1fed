// The five exported functions: each carries its work to the executor thread and turns a
// failure to get it there into a result code.

#include <memory>
#include <mutex>

#include "mlx_bridge/bridge_state.h"
#include "mlx_bridge/mlx_executor.h"

namespace quorbelix::mlx_bridge {
namespace {

// Destroyed in reverse order at unload: the executor drains and joins before the state goes.
BridgeState g_state;
std::mutex g_executor_mutex;
std::unique_ptr<MlxExecutor> g_executor;

// Records an executor failure of decode or status in the caller's handle as well; the lock
// keeps it from crossing a task of the same handle that is still draining.
std::int32_t ExecutorFailure(BridgeHandle* handle, QuorbelixMlxBridgeStatusV1* status, const char* context,
                             const std::exception* error) {
  std::unique_lock<std::mutex> lock(g_state.mlx_mutex, std::defer_lock);
  if (handle != nullptr) {
    try {
      lock.lock();
    } catch (...) {
      handle = nullptr;
    }
  }
  if (error != nullptr) {
    return ClassifyException(handle, status, context, *error, QUORBELIX_MLX_BRIDGE_UNKNOWN_FAILURE);
  }
  const std::string message = std::string(context) + " failed with an unknown error";
  return RememberFailure(handle, status, QUORBELIX_MLX_BRIDGE_UNKNOWN_FAILURE, message.c_str());
}

}  // namespace

BridgeState& State() { return g_state; }

MlxExecutor& ProcessExecutor() {
  std::lock_guard<std::mutex> lock(g_executor_mutex);
  if (!g_executor) {
    g_executor = std::make_unique<MlxExecutor>();
  }
  return *g_executor;
}

}  // namespace quorbelix::mlx_bridge

using quorbelix::mlx_bridge::BridgeHandle;
using quorbelix::mlx_bridge::ExecutorQueue;
using quorbelix::mlx_bridge::ProcessExecutor;

extern "C" {

uint32_t quorbelix_mlx_bridge_abi_version_v1(void) { return QUORBELIX_MLX_BRIDGE_ABI_VERSION; }

int32_t quorbelix_mlx_bridge_create_v1(const char* path, const QuorbelixMlxBridgeConfigV1* config,
                                       void** out_handle, QuorbelixMlxBridgeStatusV1* status) {
  if (out_handle != nullptr) {
    *out_handle = nullptr;
  }
  try {
    return ProcessExecutor().Run(
        [&] { return quorbelix::mlx_bridge::CreateDecoder(path, config, out_handle, status); },
        ExecutorQueue::kGeneral);
  } catch (const std::exception& error) {
    return quorbelix::mlx_bridge::ExecutorFailure(nullptr, status, "MLX executor create", &error);
  } catch (...) {
    return quorbelix::mlx_bridge::ExecutorFailure(nullptr, status, "MLX executor create", nullptr);
  }
}

int32_t quorbelix_mlx_bridge_decode_v1(void* handle, uint64_t source_identity, const float* feature,
                                       size_t feature_count, const float* source_keypoints,
                                       size_t source_keypoint_count, const float* driving_keypoints,
                                       size_t driving_keypoint_count, float* rgb_output,
                                       size_t rgb_output_count, float* visibility_output,
                                       size_t visibility_output_count, QuorbelixMlxBridgeStatusV1* status) {
  auto* bridge_handle = static_cast<BridgeHandle*>(handle);
  try {
    return ProcessExecutor().Run(
        [&] {
          return quorbelix::mlx_bridge::DecodeWithHandle(
              bridge_handle, source_identity, feature, feature_count, source_keypoints, source_keypoint_count,
              driving_keypoints, driving_keypoint_count, rgb_output, rgb_output_count, visibility_output,
              visibility_output_count, status);
        },
        ExecutorQueue::kDecode);
  } catch (const std::exception& error) {
    return quorbelix::mlx_bridge::ExecutorFailure(bridge_handle, status, "MLX executor decode", &error);
  } catch (...) {
    return quorbelix::mlx_bridge::ExecutorFailure(bridge_handle, status, "MLX executor decode", nullptr);
  }
}

int32_t quorbelix_mlx_bridge_status_v1(void* handle, QuorbelixMlxBridgeStatusV1* status) {
  auto* bridge_handle = static_cast<BridgeHandle*>(handle);
  try {
    return ProcessExecutor().Run([&] { return quorbelix::mlx_bridge::QueryStatus(bridge_handle, status); },
                                 ExecutorQueue::kGeneral);
  } catch (const std::exception& error) {
    return quorbelix::mlx_bridge::ExecutorFailure(bridge_handle, status, "MLX executor status", &error);
  } catch (...) {
    return quorbelix::mlx_bridge::ExecutorFailure(bridge_handle, status, "MLX executor status", nullptr);
  }
}

void quorbelix_mlx_bridge_destroy_v1(void* handle) {
  if (handle == nullptr) {
    return;
  }
  try {
    ProcessExecutor().Run(
        [handle] { quorbelix::mlx_bridge::DestroyHandle(static_cast<BridgeHandle*>(handle)); },
        ExecutorQueue::kGeneral);
  } catch (...) {
    // Not run: the handle stays allocated, as a freed-behind-the-executor's-back handle would
    // be worse.
  }
}

}  // extern "C"
