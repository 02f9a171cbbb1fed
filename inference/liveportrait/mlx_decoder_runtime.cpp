/*
 * Loads the MLX libraries and their bridge at run time, creates one decoder handle, and runs
 * decodes through it. Load first tears down whatever was loaded, then checks paths, opens
 * libraries, binds symbols and creates the handle; any failure unloads everything again. Decode
 * calls the bridge under the mutex, judges the returned status, updates the graph state and logs
 * one line after releasing the lock. Libraries, handle, bridge status and last record live in
 * Impl, and its mutex guards them. Diagnostics refreshes that last record with current figures
 * from the bridge.
 */
#include "inference/liveportrait/mlx_decoder_runtime.h"

#include <dlfcn.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/diagnostic_log.h"
#include "inference/liveportrait/liveportrait_runtime_internal.h"
#include "mlx_bridge/interface/quorbelix_mlx_bridge.h"
#include "platform/system_facts.h"

namespace quorbelix::inference {
namespace {

constexpr char kNotLoaded[] = "Optional MLX decoder is not loaded";
constexpr char kInvalidStatusAbi[] = "MLX bridge returned an invalid status ABI";
// Decode compares the bridge's message with this text exactly, so it must stay byte for byte what
// the bridge reports; otherwise a fallback goes unnoticed.
constexpr char kUncompiledFallback[] = "MLX decode completed with uncompiled fallback";

using AbiVersionFunction = uint32_t (*)();
using CreateFunction = int32_t (*)(const char*, const QuorbelixMlxBridgeConfigV1*, void**,
                                   QuorbelixMlxBridgeStatusV1*);
using DecodeFunction = int32_t (*)(void*, uint64_t, const float*, size_t, const float*, size_t, const float*,
                                   size_t, float*, size_t, float*, size_t, QuorbelixMlxBridgeStatusV1*);
using StatusFunction = int32_t (*)(void*, QuorbelixMlxBridgeStatusV1*);
using DestroyFunction = void (*)(void*);

Status Unavailable(std::string message) {
  return Status::Error(StatusCode::kUnavailable, std::move(message));
}

// Reading dlerror also clears it, so this must be called once, straight after the failing call and
// before another loader call replaces the text.
std::string LoaderError() {
  const char* text = dlerror();
  return text != nullptr ? std::string(text) : std::string("unknown dynamic-loader error");
}

// The path made canonical when it names an existing regular file.
Status CanonicalRegularFile(const std::filesystem::path& path, const char* label,
                            std::filesystem::path& out) {
  if (path.empty() || !path.has_root_directory())
    return Unavailable(std::string(label) + " path must be absolute");
  // The error_code overloads turn a missing or unreadable file into a Status instead of an
  // exception. The output path is written only on success.
  std::error_code error;
  std::filesystem::path canonical = std::filesystem::canonical(path, error);
  if (!error && std::filesystem::is_regular_file(canonical, error) && !error) {
    out = std::move(canonical);
    return Status::Ok();
  }
  return Unavailable(std::string(label) + " is missing or is not a regular file: " + path.string());
}

// strnlen bounds the read to the array, so a message that fills it without a terminator is still
// read correctly.
std::string MessageOf(const QuorbelixMlxBridgeStatusV1& status) {
  return std::string(status.message, strnlen(status.message, sizeof status.message));
}

// Codes outside 1 to 6 take the caller's fallback: unavailable while loading, operation failed
// while decoding. Code 0 is success whatever the message says.
Status FromBridgeResult(int32_t code, const QuorbelixMlxBridgeStatusV1& status, StatusCode fallback) {
  if (code == 0) return Status::Ok();
  StatusCode converted = fallback;
  switch (code) {
    case 1: converted = StatusCode::kInvalidArgument; break;
    case 2:
    case 3: converted = StatusCode::kFailedPrecondition; break;
    case 4: converted = StatusCode::kOperationFailed; break;
    case 5: converted = StatusCode::kDeviceOutOfMemory; break;
    case 6: converted = StatusCode::kInternal; break;
    default: break;
  }
  std::string message = MessageOf(status);
  if (message.empty()) message = "Optional MLX bridge failed";
  return Status::Error(converted, std::move(message));
}

// The other status fields are meaningful only if the bridge agrees on the struct's size and
// version, so this is tested before they are read.
bool StatusAbiValid(const QuorbelixMlxBridgeStatusV1& status) {
  return status.struct_size == QUORBELIX_MLX_BRIDGE_STATUS_SIZE &&
         status.abi_version == QUORBELIX_MLX_BRIDGE_ABI_VERSION;
}

// Overwrites handle, role, dimension, memory figures and detail only. Sequence, timing, outcome
// and graph state belong to the caller and are left as they were.
void CopyBridgeTelemetry(const QuorbelixMlxBridgeStatusV1& status, MlxDecoderDiagnostics& diagnostics) {
  diagnostics.handle_live = status.has_handle != 0;
  diagnostics.role = static_cast<std::uint32_t>(status.role);
  diagnostics.rgb_dimension = status.rgb_dimension;
  diagnostics.active_bytes = status.active_bytes;
  diagnostics.peak_bytes = status.peak_bytes;
  diagnostics.cache_bytes = status.cache_bytes;
  diagnostics.memory_limit_bytes = status.memory_limit_bytes;
  diagnostics.cache_limit_bytes = status.cache_limit_bytes;
  diagnostics.detail = MessageOf(status);
}

// The path expected from the graph state before a decode. A failed graph still counts as compiled
// because the next decode may succeed with it; a demoted one does not.
std::uint8_t PathOfGraph(std::uint8_t graph) {
  switch (graph) {
    case 1:
    case 4: return 2;  // uncompiled
    case 2:
    case 3:
    case 5: return 1;  // compiled
    default: return 0;
  }
}

}  // namespace

bool IsMlxDecoderPlatformSupported(std::string* reason) {
  // An unreadable system version counts as unsupported. Major version 14 is refused and 15
  // accepted.
  const std::optional<int> major = platform::SystemMajorVersion();
  const bool supported = major && *major >= 15;
  if (reason != nullptr) {
    if (supported) {
      reason->clear();
    } else {
      *reason = "MLX acceleration requires macOS 15 or newer";
    }
  }
  return supported;
}

// Everything a loaded decoder owns. There is no destructor here, so UnloadLocked must run before
// an Impl is dropped or its libraries and handle would leak.
struct MlxDecoderRuntime::Impl {
  std::mutex mutex;
  void* dependency_library = nullptr;
  void* runtime_library = nullptr;
  void* bridge_library = nullptr;
  void* handle = nullptr;
  AbiVersionFunction abi_version = nullptr;
  CreateFunction create = nullptr;
  DecodeFunction decode = nullptr;
  StatusFunction status_query = nullptr;
  DestroyFunction destroy = nullptr;
  // Shared by load, decode and status queries, each of which resets it first; it may be read or
  // written only under the mutex.
  QuorbelixMlxBridgeStatusV1 bridge_status{};
  // Besides serving Diagnostics, this carries the graph state from one decode to the next.
  MlxDecoderDiagnostics last;
  std::uint64_t sequence = 0;
  std::int32_t rgb_dimension = 0;

  void ResetStatus() {
    std::memset(&bridge_status, 0, sizeof bridge_status);
    // Size and version are filled in before a call so that the bridge can see which layout the
    // caller passes.
    bridge_status.struct_size = QUORBELIX_MLX_BRIDGE_STATUS_SIZE;
    bridge_status.abi_version = QUORBELIX_MLX_BRIDGE_ABI_VERSION;
  }

  // The caller holds the mutex.
  void UnloadLocked() {
    // The handle goes first, while the bridge code that destroys it is still mapped. Closing the
    // library earlier would leave destroy pointing at unloaded code.
    if (handle != nullptr && destroy != nullptr) destroy(handle);
    handle = nullptr;
    abi_version = nullptr;
    create = nullptr;
    decode = nullptr;
    status_query = nullptr;
    destroy = nullptr;
    // Reverse order of loading: the bridge uses symbols from the runtime, which may use those of
    // the dependency. The entries are pointers to the fields so that each can be cleared.
    for (void** library : {&bridge_library, &runtime_library, &dependency_library}) {
      if (*library != nullptr) dlclose(*library);
      *library = nullptr;
    }
    ResetStatus();
    last = MlxDecoderDiagnostics{};
    sequence = 0;
    rgb_dimension = 0;
  }

  template <typename Function>
  Status Bind(const char* name, Function& function) {
    // Clears any older error, so that text found after dlsym belongs to this lookup.
    dlerror();
    void* address = dlsym(bridge_library, name);
    const char* error = dlerror();
    if (error != nullptr || address == nullptr) {
      return Unavailable(std::string("Missing MLX bridge symbol ") + name + ": " +
                         (error != nullptr ? error : "not found"));
    }
    function = reinterpret_cast<Function>(address);
    return Status::Ok();
  }

  Status LoadLocked(const MlxDecoderPaths& paths, const MlxDecoderLimits& limits,
                    const MlxOperatingContextSnapshot& snapshot);
};

// The caller holds the mutex and has already unloaded. Nothing is opened until all arguments and
// paths pass, so the early returns need no cleanup; once the first library is attempted, each
// failing exit calls UnloadLocked.
Status MlxDecoderRuntime::Impl::LoadLocked(const MlxDecoderPaths& paths, const MlxDecoderLimits& limits,
                                           const MlxOperatingContextSnapshot& snapshot) {
  std::string reason;
  if (!IsMlxDecoderPlatformSupported(&reason)) return Unavailable(reason);
  if (limits.rgb_dimension != 256 && limits.rgb_dimension != 512) {
    return Status::Error(StatusCode::kInvalidArgument, "MLX RGB dimension must be either 256 or 512");
  }
  // Role 0 must go with 512, and roles 1 and 2 with 256. Role 0 with 256 gives true != false and
  // is refused, as is role 1 with 512.
  if ((limits.role == 0) != (limits.rgb_dimension == 512) || limits.role < 0 || limits.role > 2) {
    return Status::Error(StatusCode::kInvalidArgument, "MLX decoder role and public RGB dimension disagree");
  }
  std::filesystem::path bridge, runtime, metal, function, dependency;
  Status status = CanonicalRegularFile(paths.bridge_library, "MLX bridge library", bridge);
  if (status.ok()) status = CanonicalRegularFile(paths.runtime_library, "MLX runtime library", runtime);
  if (status.ok()) status = CanonicalRegularFile(paths.metal_library, "MLX Metal library", metal);
  if (status.ok()) status = CanonicalRegularFile(paths.decoder_function, "MLX decoder function", function);
  // The dependency is optional: an empty path stays empty and skips both its checks and its
  // loading.
  if (status.ok() && !paths.runtime_dependency.empty()) {
    status = CanonicalRegularFile(paths.runtime_dependency, "MLX runtime dependency", dependency);
  }
  if (!status.ok()) return status;
  // Names and folders are compared after links are resolved, so a link called libmlx.dylib that
  // leads to a file of another name is refused.
  if (runtime.filename() != "libmlx.dylib")
    return Unavailable("MLX runtime library must be named libmlx.dylib");
  if (metal.filename() != "mlx.metallib" || metal.parent_path() != runtime.parent_path()) {
    return Unavailable("mlx.metallib must be colocated with libmlx.dylib");
  }
  if (!dependency.empty() &&
      (dependency.filename() != "libjaccl.dylib" || dependency.parent_path() != runtime.parent_path())) {
    return Unavailable("libjaccl.dylib must be named exactly and colocated with libmlx.dylib");
  }
  if (function.extension() != ".mlxfn") {
    return Status::Error(StatusCode::kFailedPrecondition,
                         "MLX decoder function must use the .mlxfn extension");
  }

  // The runtime libraries give their symbols to the bridge that follows; the bridge keeps its
  // own to itself.
  if (!dependency.empty()) {
    dlerror();
    dependency_library = dlopen(dependency.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (dependency_library == nullptr) {
      // The message is built before unloading, because dlclose can replace the loader's error
      // text.
      status = Unavailable("Cannot load libjaccl.dylib: " + LoaderError());
      UnloadLocked();
      return status;
    }
  }
  dlerror();
  runtime_library = dlopen(runtime.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (runtime_library == nullptr) {
    status = Unavailable("Cannot load libmlx.dylib: " + LoaderError());
    UnloadLocked();
    return status;
  }
  dlerror();
  bridge_library = dlopen(bridge.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (bridge_library == nullptr) {
    status = Unavailable("Cannot load MLX bridge: " + LoaderError());
    UnloadLocked();
    return status;
  }
  status = Bind("quorbelix_mlx_bridge_abi_version_v1", abi_version);
  if (status.ok()) status = Bind("quorbelix_mlx_bridge_create_v1", create);
  if (status.ok()) status = Bind("quorbelix_mlx_bridge_decode_v1", decode);
  if (status.ok()) status = Bind("quorbelix_mlx_bridge_status_v1", status_query);
  if (status.ok()) status = Bind("quorbelix_mlx_bridge_destroy_v1", destroy);
  if (!status.ok()) {
    UnloadLocked();
    return status;
  }
  // Checked before any struct is handed over, since another version could lay out the config or
  // status differently.
  if (abi_version() != QUORBELIX_MLX_BRIDGE_ABI_VERSION) {
    UnloadLocked();
    return Unavailable("MLX bridge ABI version is incompatible");
  }

  QuorbelixMlxBridgeConfigV1 config{};
  config.struct_size = QUORBELIX_MLX_BRIDGE_CONFIG_SIZE;
  config.abi_version = QUORBELIX_MLX_BRIDGE_ABI_VERSION;
  config.memory_limit_bytes = limits.memory_limit_bytes;
  config.cache_limit_bytes = limits.cache_limit_bytes;
  config.clear_cache_after_decode = limits.clear_cache_after_decode ? 1 : 0;
  config.compile = limits.compile ? 1 : 0;
  config.rgb_dimension = limits.rgb_dimension;
  config.role = limits.role;
  ResetStatus();
  // The handle is written straight into the field, so when a check below fails UnloadLocked also
  // destroys a handle that was already made.
  const int32_t code = create(function.c_str(), &config, &handle, &bridge_status);
  if (!StatusAbiValid(bridge_status)) {
    UnloadLocked();
    return Unavailable(kInvalidStatusAbi);
  }
  if (code == 0 && handle != nullptr) {
    // Decode sizes its RGB buffer from this dimension, so a bridge working at another size must
    // not be kept.
    if (bridge_status.rgb_dimension != limits.rgb_dimension) {
      UnloadLocked();
      return Status::Error(StatusCode::kFailedPrecondition, "MLX bridge reported the wrong RGB dimension");
    }
    if (bridge_status.role != limits.role) {
      UnloadLocked();
      return Status::Error(StatusCode::kFailedPrecondition, "MLX bridge reported the wrong decoder role");
    }
    rgb_dimension = limits.rgb_dimension;
    sequence = 0;
    last = MlxDecoderDiagnostics{};
    CopyBridgeTelemetry(bridge_status, last);
    last.bridge_result = 0;
    // A requested compiled graph starts as pending (2) and becomes active only after a decode
    // succeeds; otherwise it is not requested (1).
    last.graph_state = limits.compile ? 2 : 1;
    ApplyOperatingContext(snapshot, last);
    return Status::Ok();
  }
  // Converted before unloading, which clears the status holding the bridge's message.
  Status failed = FromBridgeResult(code, bridge_status, StatusCode::kUnavailable);
  if (failed.ok()) failed = Unavailable("Optional MLX bridge failed");  // 0 without a handle
  UnloadLocked();
  return failed;
}

MlxDecoderRuntime::MlxDecoderRuntime() : impl_(std::make_unique<Impl>()) {}

// A moved-from object has no Impl, and Unload then does nothing.
MlxDecoderRuntime::~MlxDecoderRuntime() { Unload(); }

MlxDecoderRuntime::MlxDecoderRuntime(MlxDecoderRuntime&& other) noexcept = default;

MlxDecoderRuntime& MlxDecoderRuntime::operator=(MlxDecoderRuntime&& other) noexcept {
  if (this != &other) {
    // The current Impl must be unloaded before it is replaced, since dropping it releases neither
    // the handle nor the libraries. The mutex sits inside Impl and does not guard the pointer
    // itself, so a move must not overlap other calls on either object.
    Unload();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Status MlxDecoderRuntime::Load(const MlxDecoderPaths& paths, const MlxDecoderLimits& limits) {
  try {
    // A moved-from runtime can be loaded again.
    if (!impl_) impl_ = std::make_unique<Impl>();
    const MlxOperatingContextSnapshot snapshot = CurrentMlxOperatingContext();
    std::lock_guard lock(impl_->mutex);
    // The previous decoder is gone before the new one is checked, so a failed load leaves nothing
    // loaded.
    impl_->UnloadLocked();
    return impl_->LoadLocked(paths, limits, snapshot);
  } catch (const std::exception& e) {
    // The lock taken in the try block was released during unwinding, so locking again here does
    // not deadlock.
    if (impl_) {
      std::lock_guard lock(impl_->mutex);
      impl_->UnloadLocked();
    }
    return Status::Error(StatusCode::kInternal, e.what());
  }
}

void MlxDecoderRuntime::Unload() {
  if (!impl_) return;
  try {
    std::lock_guard lock(impl_->mutex);
    impl_->UnloadLocked();
  } catch (const std::system_error&) {
    // the lock cannot fail on a live mutex; never let it out of a destructor
  }
}

bool MlxDecoderRuntime::IsLoaded() const {
  if (!impl_) return false;
  std::lock_guard lock(impl_->mutex);
  return impl_->handle != nullptr && impl_->decode != nullptr;
}

Status MlxDecoderRuntime::Decode(std::uint64_t source_identity, const std::vector<float>& feature,
                                 std::span<const float, 63> source_keypoints,
                                 std::span<const float, 63> driving_keypoints, MlxDecoderResult& result,
                                 const std::function<bool()>& cancel,
                                 const MlxOperatingContextSnapshot* context) {
  // Emptied before the first check, so a caller does not see an earlier frame after an early
  // return.
  result.rgb_dimension = 0;
  result.rgb.clear();
  result.visibility.clear();
  if (!impl_) return Unavailable(kNotLoaded);
  // The keypoint counts are fixed at 63 by the span types, which leaves the feature vector as the
  // only input whose length needs a test. Identity 0 is refused as no source.
  if (source_identity == 0 || feature.size() != QUORBELIX_MLX_BRIDGE_FEATURE_COUNT) {
    return Status::Error(StatusCode::kInvalidArgument,
                         "MLX source identity or appearance feature shape is invalid");
  }
  if (liveportrait_internal::Cancelled(cancel))
    return liveportrait_internal::CancelledStatus("MLX decode cancelled");
  Status outcome;
  MlxDecoderDiagnostics diagnostics;
  try {
    // Taken before locking, so capturing the context does not lengthen the time the mutex is held.
    const MlxOperatingContextSnapshot snapshot = context != nullptr ? *context : CurrentMlxOperatingContext();
    std::unique_lock lock(impl_->mutex);
    if (impl_->handle == nullptr || impl_->decode == nullptr) return Unavailable(kNotLoaded);
    const std::int32_t edge = impl_->rgb_dimension;
    // The buffers must have their full size before their pointers go to the bridge. Converting the
    // edge first keeps the product in size_t: 256 gives 196608 floats and 512 gives 786432.
    result.rgb.assign(static_cast<std::size_t>(edge) * edge * 3, 0.0f);
    result.visibility.assign(QUORBELIX_MLX_BRIDGE_VISIBILITY_COUNT, 0.0f);
    result.rgb_dimension = edge;
    impl_->ResetStatus();
    // Counted before the call, so failed decodes take a number too. At the maximum it stays put
    // instead of wrapping to 0.
    if (impl_->sequence != std::numeric_limits<std::uint64_t>::max()) ++impl_->sequence;

    const auto start = std::chrono::steady_clock::now();
    // The mutex stays held through the whole evaluation, so decodes on one runtime run one after
    // another and unloading waits for them. The cancel callback is not passed on; it is asked only
    // before and after.
    const int32_t code = impl_->decode(
        impl_->handle, source_identity, feature.data(), feature.size(), source_keypoints.data(),
        source_keypoints.size(), driving_keypoints.data(), driving_keypoints.size(), result.rgb.data(),
        result.rgb.size(), result.visibility.data(), result.visibility.size(), &impl_->bridge_status);
    const auto elapsed = std::chrono::steady_clock::now() - start;

    // These values stand when the returned status is invalid; with a valid one the bridge's own
    // handle flag and dimension replace the first two.
    diagnostics.handle_live = true;
    diagnostics.rgb_dimension = edge;
    diagnostics.sequence = impl_->sequence;
    diagnostics.source_identity = source_identity;
    diagnostics.bridge_result = code;
    diagnostics.graph_state = impl_->last.graph_state;
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    diagnostics.elapsed_microseconds = micros > 0 ? static_cast<std::uint64_t>(micros) : 0;
    const QuorbelixMlxBridgeStatusV1& status = impl_->bridge_status;
    if (StatusAbiValid(status)) {
      CopyBridgeTelemetry(status, diagnostics);
      diagnostics.execution_path = PathOfGraph(diagnostics.graph_state);
      // Pending, active and failed graphs may still become active. A demoted graph is left out, so
      // it stays demoted until the next load.
      const bool compiled_graph =
          diagnostics.graph_state == 2 || diagnostics.graph_state == 3 || diagnostics.graph_state == 5;
      if (code == 0) {
        if (diagnostics.detail == kUncompiledFallback) {
          // Example with compilation on: the first good decode moves 2 to 3 with path 1, a
          // fallback then gives 4 with path 3, and later plain successes keep 4 with path 2.
          diagnostics.graph_state = 4;
          diagnostics.execution_path = 3;
        } else if (compiled_graph) {
          diagnostics.graph_state = 3;
          diagnostics.execution_path = 1;
        }
      } else if (compiled_graph && diagnostics.detail.find("compiled graph failed (") != std::string::npos) {
        diagnostics.graph_state = 5;
        diagnostics.execution_path = 3;
      }
      // Tested ahead of the result code, so a changed dimension is recorded as outcome 4 even when
      // the bridge also reports an error.
      if (status.rgb_dimension != edge) {
        diagnostics.outcome = 4;
        diagnostics.detail = "MLX bridge changed its RGB dimension during decode";
        outcome = Status::Error(StatusCode::kInternal, diagnostics.detail);
      } else if (code != 0) {
        diagnostics.outcome = 2;
        outcome = FromBridgeResult(code, status, StatusCode::kOperationFailed);
      } else if (liveportrait_internal::Cancelled(cancel)) {
        // The evaluation has finished by now, but its result is discarded below like that of a
        // failure.
        diagnostics.outcome = 5;
        outcome = liveportrait_internal::CancelledStatus("MLX decode cancelled after evaluation");
      } else {
        // The status variable keeps its default here; only the failing branches assign it.
        diagnostics.outcome = 1;
      }
    } else {
      diagnostics.outcome = 3;
      diagnostics.detail = kInvalidStatusAbi;
      outcome = Status::Error(StatusCode::kInternal, kInvalidStatusAbi);
    }
    // Callers get either complete buffers or empty ones, not the zeros or partial output of a
    // failed decode.
    if (!outcome.ok()) {
      result.rgb_dimension = 0;
      result.rgb.clear();
      result.visibility.clear();
    }
    ApplyOperatingContext(snapshot, diagnostics);
    // Stored for failures as well, so the next decode starts from the graph state reached here.
    impl_->last = diagnostics;
  } catch (const std::exception& e) {
    // An exception leaves the last record unchanged and returns before the log line is written.
    result.rgb_dimension = 0;
    result.rgb.clear();
    result.visibility.clear();
    return Status::Error(StatusCode::kInternal, e.what());
  }
  try {
    // The lock ended with the try block, and the line is made from the local record, so logging
    // does not hold up other callers. A failure here does not change the decode's result.
    WriteDiagnosticLogLine(FormatMlxDecodeDiagnostic(diagnostics));
  } catch (...) {
    // no line when it cannot be formatted
  }
  return outcome;
}

MlxDecoderDiagnostics MlxDecoderRuntime::Diagnostics() {
  if (!impl_) {
    MlxDecoderDiagnostics empty;
    empty.detail = kNotLoaded;
    return empty;
  }
  try {
    const MlxOperatingContextSnapshot snapshot = CurrentMlxOperatingContext();
    std::lock_guard lock(impl_->mutex);
    // Starts from the last record so that sequence, source, timing, outcome and graph state
    // survive; the query below replaces only the bridge's figures, and the context is applied
    // afterwards.
    MlxDecoderDiagnostics diagnostics = impl_->last;
    if (impl_->handle != nullptr && impl_->status_query != nullptr) {
      impl_->ResetStatus();
      // The return code is ignored because the status struct is judged instead, by its size and
      // version and then its own result field.
      static_cast<void>(impl_->status_query(impl_->handle, &impl_->bridge_status));
    }
    // After an unload the status was reset to zeros with a valid size and version, so this branch
    // then reports no live handle and no memory in use.
    if (StatusAbiValid(impl_->bridge_status)) {
      CopyBridgeTelemetry(impl_->bridge_status, diagnostics);
      diagnostics.bridge_result = impl_->bridge_status.result;
    } else {
      diagnostics.handle_live = impl_->handle != nullptr;
      diagnostics.detail = kInvalidStatusAbi;
    }
    ApplyOperatingContext(snapshot, diagnostics);
    // Kept as the new last record, so the refreshed figures are the starting point of the next
    // query.
    impl_->last = diagnostics;
    return diagnostics;
  } catch (const std::exception& e) {
    // Reports the failure through the detail text, since this method returns no Status; the other
    // fields keep their defaults.
    MlxDecoderDiagnostics failed;
    failed.detail = e.what();
    return failed;
  }
}

}  // namespace quorbelix::inference
