// Decode with the shared source cache and the compiled-to-imported fallback; status; destroy.

#include <algorithm>
#include <cmath>
#include <new>

#include "mlx_bridge/bridge_state.h"

namespace quorbelix::mlx_bridge {
namespace {

// Decodes with an existing handle, reports its status and destroys it. DecodeWithHandle validates
// the call, then under the MLX mutex restores the handle's limits, gets the source arrays from a
// cache shared by all handles, and evaluates into the caller's buffers. A compiled graph that
// fails is replaced by the imported function once that succeeds on the same inputs. The outcome is
// kept in the handle, where QueryStatus reads it; DestroyHandle empties the shared cache along
// with the last handle.
bool AllFinite(const float* values, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (!std::isfinite(values[i])) {
      return false;
    }
  }
  return true;
}

// Copies one evaluated output into the caller's buffer, clamped to [0, 1]. The first value
// that is not finite stops the copy; what was copied before it stays written.
void CopyClamped(const mx::array& output, float* to) {
  const float* values = output.data<float>();
  if (values == nullptr) {
    throw SchemaError("decoder returned non-finite values");
  }
  for (std::size_t i = 0, count = output.size(); i < count; ++i) {
    // Tested before clamping, which would hide an infinity as 0 or 1 and let a NaN through. Finite
    // values are only limited: 1.2 becomes 1 and -0.1 becomes 0.
    if (!std::isfinite(values[i])) {
      throw SchemaError("decoder returned non-finite values");
    }
    to[i] = std::clamp(values[i], 0.0f, 1.0f);
  }
}

// Both outputs pass the schema check before the caller's memory is touched. The copies run in
// turn, so a bad visibility value is found after the whole rgb buffer has been written.
void RunUnderOutputRules(const mx::Function& fn, const mx::Args& inputs, std::int32_t rgb_dimension,
                         float* rgb, float* visibility) {
  const auto [rgb_output, visibility_output] = EvaluateDecoder(fn, inputs, rgb_dimension);
  CopyClamped(rgb_output, rgb);
  CopyClamped(visibility_output, visibility);
}

// The source's arrays, from the cache or freshly made; null when the values are not finite.
const CachedSource* AcquireSource(std::uint64_t identity, const float* feature, const float* keypoints) {
  std::list<CachedSource>& sources = State().sources;
  for (auto it = sources.begin(); it != sources.end(); ++it) {
    // A hit ignores feature and keypoints, so a caller must use a new identity whenever the
    // source's contents change.
    if (it->identity == identity) {
      // Moves the entry to the front without copying it, which keeps the list in order of last
      // use.
      sources.splice(sources.begin(), sources, it);
      return &sources.front();
    }
  }
  // Only a miss pays for this scan; cached values passed it when they were added.
  if (!AllFinite(feature, QUORBELIX_MLX_BRIDGE_FEATURE_COUNT) ||
      !AllFinite(keypoints, QUORBELIX_MLX_BRIDGE_KEYPOINT_COUNT)) {
    return nullptr;
  }
  // The caller's volume is (channel, depth, row, column); the decoder wants channels last.
  mx::array volume = mx::transpose(mx::array(feature, {1, 32, 16, 64, 64}), {0, 2, 3, 4, 1});
  mx::array source_keypoints(keypoints, {1, 21, 3});
  // Evaluated and detached before insertion, so an entry holds finished data rather than pending
  // graph work, and a failed evaluation adds nothing to the cache.
  mx::eval({volume, source_keypoints});
  volume.detach();
  source_keypoints.detach();
  sources.push_front(CachedSource{identity, volume, source_keypoints});
  // Evicts from the back, the least recently used end. The returned pointer stays good only until
  // its entry is evicted or the list is cleared, so it must not outlive the caller's hold on the
  // mutex.
  while (sources.size() > kCachedSources) {
    sources.pop_back();
  }
  return &sources.front();
}

// Runs the decoder; returns whether the compiled form had to be given up for the imported one.
bool Evaluate(BridgeHandle& handle, const mx::Args& inputs, float* rgb, float* visibility) {
  if (!handle.compiled) {
    RunUnderOutputRules(handle.imported, inputs, handle.rgb_dimension, rgb, visibility);
    return false;
  }
  std::string first_text;
  try {
    RunUnderOutputRules(*handle.compiled, inputs, handle.rgb_dimension, rgb, visibility);
    return false;
  } catch (const std::exception& error) {
    // Copied because the exception ends with this handler, while the text is needed if the
    // fallback fails too.
    first_text = error.what();
  }
  mx::clear_cache();
  try {
    // Rewrites both buffers from the start, so values left by a compiled run that stopped midway
    // do not survive a successful fallback.
    RunUnderOutputRules(handle.imported, inputs, handle.rgb_dimension, rgb, visibility);
  } catch (const SchemaError& error) {
    // Keeps the SchemaError type so that DecodeWithHandle still answers the output schema code;
    // the handler below rethrows other standard exceptions as runtime_error.
    throw SchemaError("compiled graph failed (" + first_text + "); uncompiled fallback failed (" +
                      error.what() + ")");
  } catch (const std::exception& error) {
    throw std::runtime_error("compiled graph failed (" + first_text + "); uncompiled fallback failed (" +
                             error.what() + ")");
  }
  // Reached only after the fallback succeeded: later decodes go straight to the imported function.
  // If both forms fail, the compiled one stays and is tried again next time.
  handle.compiled.reset();
  return true;
}

}  // namespace

std::int32_t DecodeWithHandle(BridgeHandle* handle, std::uint64_t source_identity, const float* feature,
                              std::size_t feature_count, const float* source_keypoints,
                              std::size_t source_keypoint_count, const float* driving_keypoints,
                              std::size_t driving_keypoint_count, float* rgb_output,
                              std::size_t rgb_output_count, float* visibility_output,
                              std::size_t visibility_output_count, QuorbelixMlxBridgeStatusV1* status) {
  if (handle == nullptr) {
    return RememberFailure(nullptr, status, QUORBELIX_MLX_BRIDGE_INVALID_ARGUMENTS, kInvalidDecoderValues);
  }
  // The rgb buffer must match exactly: 3 * 512 * 512 = 786432 floats for dimension 512, or 196608
  // for 256.
  const auto edge = static_cast<std::size_t>(handle->rgb_dimension);
  // The finite scan comes last because it needs the driving pointer and count already checked.
  // Source values are checked in AcquireSource instead.
  if (source_identity == 0 || feature == nullptr || feature_count != QUORBELIX_MLX_BRIDGE_FEATURE_COUNT ||
      source_keypoints == nullptr || source_keypoint_count != QUORBELIX_MLX_BRIDGE_KEYPOINT_COUNT ||
      driving_keypoints == nullptr || driving_keypoint_count != QUORBELIX_MLX_BRIDGE_KEYPOINT_COUNT ||
      rgb_output == nullptr || rgb_output_count != 3 * edge * edge || visibility_output == nullptr ||
      visibility_output_count != QUORBELIX_MLX_BRIDGE_VISIBILITY_COUNT || status == nullptr ||
      status->struct_size != QUORBELIX_MLX_BRIDGE_STATUS_SIZE ||
      !AllFinite(driving_keypoints, QUORBELIX_MLX_BRIDGE_KEYPOINT_COUNT)) {
    return RememberFailure(handle, status, QUORBELIX_MLX_BRIDGE_INVALID_ARGUMENTS, kInvalidDecoderValues);
  }

  std::unique_lock<std::mutex> lock(State().mlx_mutex);
  try {
    // These limits are process-wide, and creating or decoding with another handle may have changed
    // them since.
    mx::set_memory_limit(handle->memory_limit_bytes);
    mx::set_cache_limit(handle->cache_limit_bytes);
    const CachedSource* source = AcquireSource(source_identity, feature, source_keypoints);
    if (source == nullptr) {
      return RememberFailure(handle, status, QUORBELIX_MLX_BRIDGE_INVALID_ARGUMENTS, kInvalidSourceValues);
    }
    const mx::Args inputs = {source->feature, source->keypoints, mx::array(driving_keypoints, {1, 21, 3})};
    const bool fell_back = Evaluate(*handle, inputs, rgb_output, visibility_output);

    handle->last_result = QUORBELIX_MLX_BRIDGE_OK;
    // A fallback takes precedence over the cache notice. The cache is measured before the optional
    // clear below, so the notice can appear even when that clear follows.
    const char* message = fell_back ? "MLX decode completed with uncompiled fallback"
                          : mx::get_cache_memory() > handle->cache_limit_bytes
                              ? "MLX decode completed; allocation cache reclaim pending"
                              : "MLX decode completed";
    handle->SetMessage(message);
    if (handle->clear_cache_after_decode) {
      mx::clear_cache();
    }
    FillStatus(status, handle, QUORBELIX_MLX_BRIDGE_OK, message);
    return QUORBELIX_MLX_BRIDGE_OK;
  } catch (const SchemaError& error) {
    lock.unlock();
    return RememberFailure(handle, status, QUORBELIX_MLX_BRIDGE_OUTPUT_SCHEMA, error.what());
  } catch (const std::bad_alloc& error) {
    lock.unlock();
    return ClassifyException(handle, status, "MLX decoder evaluation", error,
                             QUORBELIX_MLX_BRIDGE_OUT_OF_MEMORY);
  } catch (const std::exception& error) {
    lock.unlock();
    return ClassifyException(handle, status, "MLX decoder evaluation", error,
                             QUORBELIX_MLX_BRIDGE_EVALUATION_FAILED);
  } catch (...) {
    lock.unlock();
    return RememberFailure(handle, status, QUORBELIX_MLX_BRIDGE_UNKNOWN_FAILURE,
                           "MLX decoder evaluation failed with an unknown error");
  }
}

std::int32_t QueryStatus(BridgeHandle* handle, QuorbelixMlxBridgeStatusV1* status) {
  if (handle == nullptr || status == nullptr || status->struct_size != QUORBELIX_MLX_BRIDGE_STATUS_SIZE) {
    FillStatus(status, nullptr, QUORBELIX_MLX_BRIDGE_INVALID_ARGUMENTS, kInvalidStatusArguments);
    return QUORBELIX_MLX_BRIDGE_INVALID_ARGUMENTS;
  }
  // Locking is deferred so that a failure to lock can be caught while the guard still lives to the
  // end of the function.
  std::unique_lock<std::mutex> lock(State().mlx_mutex, std::defer_lock);
  try {
    lock.lock();
  } catch (const std::system_error&) {
    return RememberFailure(handle, status, QUORBELIX_MLX_BRIDGE_UNKNOWN_FAILURE,
                           "MLX bridge status query failed");
  }
  // The return value speaks for the query alone: it is OK even when the status filled here carries
  // a failed last_result.
  FillStatus(status, handle, handle->last_result, handle->last_message);
  return QUORBELIX_MLX_BRIDGE_OK;
}

// Takes a handle from CreateDecoder exactly once; a null would still lower the count, and the
// exported function filters it out.
void DestroyHandle(BridgeHandle* handle) {
  std::unique_lock<std::mutex> lock(State().mlx_mutex, std::defer_lock);
  try {
    lock.lock();
  } catch (const std::system_error&) {
    return;  // the handle stays allocated rather than freed unguarded
  }
  delete handle;
  BridgeState& state = State();
  // Including 0 keeps the count from dropping below zero. The handle and the sources are released
  // before the cache is cleared, so that their buffers can be given back too.
  if (state.live_handles <= 1) {
    state.live_handles = 0;
    state.sources.clear();
    try {
      mx::clear_cache();
    } catch (...) {
    }
  } else {
    state.live_handles -= 1;
  }
}

}  // namespace quorbelix::mlx_bridge
