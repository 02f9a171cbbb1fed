// Decoder handle creation and its warm-up.

#include <cmath>
#include <filesystem>
#include <memory>
#include <new>
#include <system_error>

#include "mlx_bridge/bridge_state.h"

namespace quorbelix::mlx_bridge {
namespace {

// Turns a function file into a decoder handle that has proved itself once, and holds the
// evaluation step that decoding shares. CreateDecoder checks the arguments, takes the process-wide
// MLX mutex, lets ImportDecoder apply the memory limits and build the handle, then has
// PrimeImportedFunction run it on zeros. Only a handle that passes is counted in live_handles and
// given to the caller; an earlier exit destroys it and answers a result code. EvaluateDecoder
// enforces the output schema for the warm-up and for later decodes alike.
constexpr int kFeatureShape[] = {1, 16, 64, 64, 32};

bool ValidCreateArguments(const char* path, const QuorbelixMlxBridgeConfigV1* config, void** out_handle,
                          const QuorbelixMlxBridgeStatusV1* status) {
  // The pointers are tested first because the checks below read through config. The caller must
  // fill in struct_size in both structs before the call.
  if (out_handle == nullptr || path == nullptr || path[0] == '\0' || config == nullptr || status == nullptr ||
      status->struct_size != QUORBELIX_MLX_BRIDGE_STATUS_SIZE) {
    return false;
  }
  const QuorbelixMlxBridgeConfigV1& c = *config;
  // Role 0 goes with 512, roles 1 and 2 with 256, and another role fails at any dimension: role 1
  // with 512 and role 3 with 256 are both refused.
  const bool dimension_fits_role =
      c.role == 0 ? c.rgb_dimension == 512 : (c.role == 1 || c.role == 2) && c.rgb_dimension == 256;
  return c.struct_size == QUORBELIX_MLX_BRIDGE_CONFIG_SIZE &&
         c.abi_version == QUORBELIX_MLX_BRIDGE_ABI_VERSION && c.clear_cache_after_decode <= 1 &&
         c.compile <= 1 && dimension_fits_role;
}

// Proves the imported function (never the compiled form) on zero inputs.
void PrimeImportedFunction(BridgeHandle& handle) {
  // Order and shapes match the inputs of a real decode: the volume with its 32 channels last, the
  // source keypoints, then the driving keypoints.
  const mx::Args inputs = {mx::zeros(mx::Shape(std::begin(kFeatureShape), std::end(kFeatureShape))),
                           mx::zeros({1, 21, 3}), mx::zeros({1, 21, 3})};
  const auto [rgb, visibility] = EvaluateDecoder(handle.imported, inputs, handle.rgb_dimension);
  for (const mx::array* output : {&rgb, &visibility}) {
    const float* values = output->data<float>();
    if (values == nullptr) {
      throw SchemaError("decoder warmup returned non-finite values");
    }
    // A flat index works here because EvaluateDecoder returns evaluated, row-contiguous arrays.
    for (std::size_t i = 0, count = output->size(); i < count; ++i) {
      if (!std::isfinite(values[i])) {
        throw SchemaError("decoder warmup returned non-finite values");
      }
    }
  }
  handle.SetMessage(kDecoderReady);
}

// Swallows its own failure so that the warm-up error being handled is still the one reported.
void ClearCacheAfterFailedWarmup() {
  try {
    mx::clear_cache();
  } catch (...) {
  }
}

// Raised for a path that is not a regular file.
struct MissingFunctionFile {};

// Needs mlx_mutex held, since it changes State() and MLX's process-wide limits. Null means that
// there is no GPU; other failures leave as exceptions, which CreateDecoder turns into result
// codes.
std::unique_ptr<BridgeHandle> ImportDecoder(const char* path, const QuorbelixMlxBridgeConfigV1& config) {
  std::error_code error;
  const std::filesystem::file_status file = std::filesystem::status(path, error);
  // Tested before the error code, which can be set for a missing path too; the other order would
  // report a missing file as a failed query.
  if (file.type() == std::filesystem::file_type::not_found) {
    throw MissingFunctionFile{};
  }
  if (error) {
    throw std::system_error(error, std::string("cannot query the function file ") + path);
  }
  if (file.type() != std::filesystem::file_type::regular) {
    throw MissingFunctionFile{};
  }

  const mx::Device gpu{mx::Device::gpu, 0};
  if (!mx::is_available(gpu)) {
    return nullptr;
  }
  mx::set_default_device(gpu);

  BridgeState& state = State();
  // Read once, before the first set_memory_limit, because MLX afterwards returns the configured
  // value. If the first handle asks for 4 GiB and the second passes 0, the second still gets the
  // original limit, not 4 GiB.
  if (!state.device_memory_limit_recorded) {
    state.device_memory_limit = mx::get_memory_limit();
    state.device_memory_limit_recorded = true;
  }
  const std::uint64_t memory_limit =
      config.memory_limit_bytes != 0 ? config.memory_limit_bytes : state.device_memory_limit;
  mx::set_memory_limit(memory_limit);
  const std::uint64_t cache_limit = config.cache_limit_bytes != 0 ? config.cache_limit_bytes : memory_limit;
  mx::set_cache_limit(cache_limit);
  mx::reset_peak_memory();

  auto handle = std::make_unique<BridgeHandle>(
      mx::import_function(std::filesystem::path(path).lexically_normal().string()));
  if (config.compile == 1) {
    // The lambda holds its own copy of the imported function, so the compiled form does not depend
    // on the handle's member. The false argument ties a trace to its input shapes.
    handle->compiled = mx::compile(
        [imported = handle->imported](const mx::Args& inputs) { return imported(inputs); }, false);
  }
  handle->clear_cache_after_decode = config.clear_cache_after_decode == 1;
  handle->memory_limit_bytes = memory_limit;
  handle->cache_limit_bytes = cache_limit;
  handle->rgb_dimension = config.rgb_dimension;
  handle->role = config.role;
  return handle;
}

}  // namespace

// Callers must hold mlx_mutex. MLX is lazy, so calling fn only builds the graph; count, types and
// shapes are checked before any evaluation is paid for.
std::pair<mx::array, mx::array> EvaluateDecoder(const mx::Function& fn, const mx::Args& inputs,
                                                std::int32_t rgb_dimension) {
  std::vector<mx::array> outputs = fn(inputs);
  const mx::Shape rgb_shape = {1, rgb_dimension, rgb_dimension, 3};
  const mx::Shape visibility_shape = {1, 64, 64, 1};
  if (outputs.size() != 2 || outputs[0].dtype() != mx::float32 || outputs[1].dtype() != mx::float32 ||
      outputs[0].shape() != rgb_shape || outputs[1].shape() != visibility_shape) {
    throw SchemaError("decoder returned an unexpected output schema");
  }
  outputs[0] = mx::contiguous(outputs[0]);
  outputs[1] = mx::contiguous(outputs[1]);
  // The contiguous copies were put back into the vector so that one evaluation covers both. The
  // layout flags below are meaningful only after it.
  mx::eval(outputs);
  if (!outputs[0].flags().row_contiguous || !outputs[1].flags().row_contiguous) {
    throw SchemaError("decoder returned non-contiguous values");
  }
  return {outputs[0], outputs[1]};
}

std::int32_t CreateDecoder(const char* path, const QuorbelixMlxBridgeConfigV1* config, void** out_handle,
                           QuorbelixMlxBridgeStatusV1* status) {
  if (out_handle != nullptr) {
    *out_handle = nullptr;
  }
  if (!ValidCreateArguments(path, config, out_handle, status)) {
    return RememberFailure(nullptr, status, QUORBELIX_MLX_BRIDGE_INVALID_ARGUMENTS, kInvalidCreateArguments);
  }

  std::lock_guard<std::mutex> lock(State().mlx_mutex);
  // Declared after the lock, so an early return destroys the handle while the mutex is still held.
  std::unique_ptr<BridgeHandle> handle;
  try {
    handle = ImportDecoder(path, *config);
    if (!handle) {
      return RememberFailure(nullptr, status, QUORBELIX_MLX_BRIDGE_SETUP_FAILED,
                             "MLX GPU device is unavailable");
    }
  } catch (const MissingFunctionFile&) {
    return RememberFailure(nullptr, status, QUORBELIX_MLX_BRIDGE_SETUP_FAILED,
                           "MLX function is missing or is not a regular file");
  } catch (const std::bad_alloc& error) {
    return ClassifyException(nullptr, status, "MLX decoder import", error,
                             QUORBELIX_MLX_BRIDGE_OUT_OF_MEMORY);
  } catch (const std::exception& error) {
    return ClassifyException(nullptr, status, "MLX decoder import", error, QUORBELIX_MLX_BRIDGE_SETUP_FAILED);
  } catch (...) {
    return RememberFailure(nullptr, status, QUORBELIX_MLX_BRIDGE_UNKNOWN_FAILURE,
                           "MLX decoder import failed with an unknown error");
  }

  try {
    PrimeImportedFunction(*handle);
  } catch (const SchemaError& error) {
    ClearCacheAfterFailedWarmup();
    return ClassifyException(nullptr, status, "MLX decoder warmup", error,
                             QUORBELIX_MLX_BRIDGE_OUTPUT_SCHEMA);
  } catch (const std::bad_alloc& error) {
    ClearCacheAfterFailedWarmup();
    return ClassifyException(nullptr, status, "MLX decoder warmup", error,
                             QUORBELIX_MLX_BRIDGE_OUT_OF_MEMORY);
  } catch (const std::exception& error) {
    ClearCacheAfterFailedWarmup();
    return ClassifyException(nullptr, status, "MLX decoder warmup", error,
                             QUORBELIX_MLX_BRIDGE_EVALUATION_FAILED);
  } catch (...) {
    ClearCacheAfterFailedWarmup();
    return RememberFailure(nullptr, status, QUORBELIX_MLX_BRIDGE_UNKNOWN_FAILURE,
                           "MLX decoder warmup failed with an unknown error");
  }

  // Counted only now, after the last step that can fail, because DestroyHandle uses this count to
  // decide when the shared sources can go.
  State().live_handles += 1;
  // Ownership passes to the caller here and ends in DestroyHandle.
  BridgeHandle* created = handle.release();
  *out_handle = created;
  FillStatus(status, created, QUORBELIX_MLX_BRIDGE_OK, created->last_message);
  return QUORBELIX_MLX_BRIDGE_OK;
}

}  // namespace quorbelix::mlx_bridge
