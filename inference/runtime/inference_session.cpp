/*
 * Keeps one lazily created ONNX Runtime environment behind a mutex and opens sessions on it for
 * the CPU, Core ML or CUDA. Both public ways to open a session, from bytes or from a path, pass a
 * small opener to one shared routine, which prepares the options, puts the load under a
 * termination watch and turns exceptions into classified statuses. The CUDA branch looks its
 * device up among those the environment lists, so the provider library has to be registered before
 * such a session is created. Shutdown unregisters that library before it releases the environment.
 */
#include "inference/runtime/inference_session.h"

#include <charconv>
#include <exception>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/diagnostic_log.h"
#include "inference/runtime/cuda_poison.h"
#include "inference/runtime/failure_classification.h"
#include "inference/runtime/identity_text.h"
#include "inference/runtime/inference_termination.h"
#include "platform/coreml_execution_provider.h"
#include "platform/never_destroyed.h"

namespace quorbelix::inference {
namespace {

// The values are intra-op threads, inter-op threads, spin control and global pools. The first
// three are applied when the environment is created; the fourth takes effect through
// DisablePerSessionThreads in CreateSessionOptions. The identity text below is written by hand, so
// it must change together with these numbers.
constexpr OrtThreadPoolPolicy kGlobalPolicy{0, 1, 0, 1};
constexpr std::string_view kGlobalPolicyIdentity = "ort-global-pool-v1:intra=default;inter=1;spin=0";
constexpr char kCudaRegistrationName[] = "quorbelix.cuda";

// The mutex guards the other fields. The registered path has a meaning only while the flag is
// true, and shutdown clears both together.
struct EnvironmentState {
  std::mutex mutex;
  std::unique_ptr<Ort::Env> environment;
  bool cuda_library_registered = false;
  std::filesystem::path registered_cuda_library;
};

// Never destroyed, so the environment stays reachable while the process tears down.
EnvironmentState& Environment() {
  static EnvironmentState* const state = NeverDestroyed(new EnvironmentState());
  return *state;
}

// The caller must hold state.mutex, since the check and the creation have to be one step.
Ort::Env& EnsureEnvironmentLocked(EnvironmentState& state) {
  if (state.environment) return *state.environment;
  Ort::ThreadingOptions threading;
  threading.SetGlobalIntraOpNumThreads(kGlobalPolicy.intra_op_threads);
  threading.SetGlobalInterOpNumThreads(kGlobalPolicy.inter_op_threads);
  threading.SetGlobalSpinControl(kGlobalPolicy.spin_control);
  auto environment = std::make_unique<Ort::Env>(threading, ORT_LOGGING_LEVEL_WARNING, "quorbelix");
  WriteDiagnosticLogLine("onnxruntime thread_policy=" + std::string(kGlobalPolicyIdentity));
  // Stored last, so that a throw from the creation or the logging leaves the state empty and the
  // next call starts over.
  state.environment = std::move(environment);
  return *state.environment;
}

// Accepts a text only when the whole of it is a number that fits: "12" gives 12, while null, "",
// "12x" and an overflowing value give no result.
std::optional<std::int64_t> ParseDecimal(const char* text) {
  if (text == nullptr) return std::nullopt;
  const std::string_view view(text);
  std::int64_t value = 0;
  const auto result = std::from_chars(view.data(), view.data() + view.size(), value);
  if (result.ec != std::errc() || result.ptr != view.data() + view.size()) return std::nullopt;
  return value;
}

// Exceptions from the runtime calls in here are left to CreateSessionOptions, which turns them
// into a status.
Status AppendCudaProvider(const ProviderSelection& selection, Ort::SessionOptions& options) {
  if (CudaPoisoned()) {
    return Status::Error(StatusCode::kUnavailable, CudaPoisonedMessage(), FailureClass::kFatalDevice);
  }
  // This takes and releases the environment mutex, which is not recursive, so this function must
  // not be called with that mutex held.
  Ort::Env& env = OrtEnvironment();
  std::optional<Ort::ConstEpDevice> chosen;
  for (const Ort::ConstEpDevice& device : env.GetEpDevices()) {
    const char* name = device.EpName();
    if (name == nullptr || std::string_view(name) != kCudaProviderName) continue;
    // The provider name alone does not identify a device, as several GPUs can be listed under it;
    // the metadata id picks the one that was selected.
    if (ParseDecimal(device.EpMetadata().GetValue("cuda_device_id")) == selection.device) {
      chosen = device;
      break;
    }
  }
  if (!chosen) {
    return Status::Error(StatusCode::kUnavailable,
                         "Resolved CUDA device disappeared before session creation");
  }
  const CudaSessionSettings settings = CudaSessionSettingsFor(selection);
  // An empty partitioning text means that the selection has no memory limit, and then the session
  // gets no such entry.
  if (!settings.partitioning.empty()) {
    options.AddConfigEntry("session.resource_cuda_partitioning_settings", settings.partitioning.c_str());
  }
  const std::unordered_map<std::string, std::string> provider_options(settings.provider_options.begin(),
                                                                      settings.provider_options.end());
  options.AppendExecutionProvider_V2(env, {*chosen}, provider_options);
  return Status::Ok();
}

// The runtime's text names the model by its full path; the message keeps to the file name so
// that no user folder reaches the log or the user.
std::string WithoutModelFolder(std::string text, const std::filesystem::path& model,
                               const std::string& file_name) {
  // An empty path has to return early: an empty search text matches at any position, so the loop
  // would never end.
  const std::string& full = model.native();
  if (full.empty() || full == file_name) return text;
  for (std::size_t at = text.find(full); at != std::string::npos;
       at = text.find(full, at + file_name.size())) {
    // With "/a/b/m.onnx" as the model, "Load /a/b/m.onnx failed" becomes "Load m.onnx failed". The
    // next search starts behind the inserted name, so replaced text is not scanned again.
    text.replace(at, full.size(), file_name);
  }
  return text;
}

}  // namespace

const OrtThreadPoolPolicy& GlobalOrtThreadPoolPolicy() { return kGlobalPolicy; }

std::string_view GlobalOrtThreadPoolPolicyIdentity() { return kGlobalPolicyIdentity; }

// The lock covers only the lookup or creation. The reference stays valid after it is released,
// until ShutdownOrtEnvironment resets the environment.
Ort::Env& OrtEnvironment() {
  EnvironmentState& state = Environment();
  std::lock_guard<std::mutex> lock(state.mutex);
  return EnsureEnvironmentLocked(state);
}

Status EnsureCudaExecutionProviderRegistered(const std::filesystem::path& library) {
  EnvironmentState& state = Environment();
  std::lock_guard<std::mutex> lock(state.mutex);
  try {
    // Created inside the try, so a failure to create the environment is also reported as a failed
    // registration.
    Ort::Env& env = EnsureEnvironmentLocked(state);
    // Made absolute so that a relative path and its full form compare equal. The comparison is by
    // text and does not resolve links.
    const std::filesystem::path absolute = std::filesystem::absolute(library);
    if (state.cuda_library_registered) {
      if (state.registered_cuda_library == absolute) return Status::Ok();
      return Status::Error(StatusCode::kUnavailable,
                           "A different Quorbelix CUDA provider is already registered");
    }
    // The state is updated only after this returns; when it throws, the library still counts as
    // unregistered and a later call can try again.
    env.RegisterExecutionProviderLibrary(kCudaRegistrationName, absolute.native());
    state.registered_cuda_library = absolute;
    state.cuda_library_registered = true;
    return Status::Ok();
  } catch (const std::exception& error) {
    return Status::Error(StatusCode::kUnavailable,
                         std::string("Private CUDA provider registration failed: ") + error.what());
  }
}

void ShutdownOrtEnvironment() {
  try {
    EnvironmentState& state = Environment();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.environment) return;
    if (state.cuda_library_registered) {
      // Needs the live environment, so it comes before the reset. When it throws, the reset is
      // skipped and the registration record stays as it was.
      state.environment->UnregisterExecutionProviderLibrary(kCudaRegistrationName);
      state.cuda_library_registered = false;
      state.registered_cuda_library.clear();
    }
    state.environment.reset();
  } catch (...) {
    // A library that cannot be unregistered keeps the environment alive and usable.
  }
}

Status CreateSessionOptions(const ProviderSelection& selection, Ort::SessionOptions& options) {
  try {
    options.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
    // Makes the session use the environment's global pools, which exist because the environment
    // was created with ThreadingOptions.
    options.DisablePerSessionThreads();
    switch (selection.backend) {
      case ResolvedInferenceBackend::kCpu: return Status::Ok();
      case ResolvedInferenceBackend::kCoreMl: {
        const std::unordered_map<std::string, std::string> provider_options(selection.options.begin(),
                                                                            selection.options.end());
        platform::AppendCoreMlExecutionProvider(options, provider_options);
        return Status::Ok();
      }
      case ResolvedInferenceBackend::kCuda: return AppendCudaProvider(selection, options);
    }
    // Reached only when the backend holds a value that none of the cases names.
    return Status::Error(StatusCode::kInvalidArgument, "Invalid resolved backend");
  } catch (const std::exception& error) {
    return Status::Error(StatusCode::kUnavailable,
                         std::string("Execution provider configuration failed: ") + error.what());
  }
}

namespace {

// Session creation from either source: `open` builds the session on the environment with the
// prepared options. `model` names the model in messages only.
template <typename Open>
Status CreateSession(const std::filesystem::path& model, const ProviderSelection& selection,
                     std::unique_ptr<Ort::Session>& session, const Open& open) {
  // The watch reads the options from the watcher thread, so they must outlive it.
  std::optional<Ort::SessionOptions> options;
  // Declared outside the try, so that the handler can still ask whether the watch fired.
  std::optional<InferenceTerminationWatch> watch;
  try {
    options.emplace();
    Status status = CreateSessionOptions(selection, *options);
    if (!status.ok()) return status;
    Ort::SessionOptions& loading = *options;
    // Registered once the options are complete, because from here on the watcher thread may set
    // the flag at any moment. Without an active termination check on this thread the watch does
    // nothing.
    watch.emplace([&loading] { loading.SetLoadCancellationFlag(true); });
    Ort::Env& env = OrtEnvironment();
    std::unique_ptr<Ort::Session> opened =
        open(env, loading, selection.backend == ResolvedInferenceBackend::kCoreMl);
    // Assigned only after the new session has opened, so a session the caller already held stays
    // alive, with its memory, during the load.
    session = std::move(opened);
    watch.reset();
    return Status::Ok();
  } catch (const std::exception& error) {
    // Must be read before the reset, which discards the watch and its result. The watch is still
    // empty when the failure came before its creation.
    const bool fired = watch && watch->Terminated();
    watch.reset();
    session.reset();
    const std::string file_name = model.filename().string();
    const std::string text = WithoutModelFolder(error.what(), model, file_name);
    std::string message = file_name + " failed on " + ToString(selection.backend) + ": " + text;

    FailureEvidence evidence;
    evidence.message = text;
    evidence.backend = selection.backend;
    evidence.terminated = fired;
    evidence.safety_headroom_bytes = selection.artifact_memory.safety_headroom_bytes;
    const FailureClass failure_class = ClassifyFailure(evidence);
    // GPU memory exhaustion is settled first and returns without the device check below.
    if (failure_class == FailureClass::kGpuOutOfMemory) {
      return Status::Error(StatusCode::kDeviceOutOfMemory, std::move(message), failure_class);
    }
    // A cancelled load skips this check, so stopping a load cannot be reported as a lost device.
    // The confirmed status replaces the ordinary one only when it is fatal; otherwise the message
    // built above is used.
    if (selection.backend == ResolvedInferenceBackend::kCuda && failure_class != FailureClass::kCancelled) {
      Status confirmed = ConfirmedInferenceFailure(text, selection.backend, selection.device, false);
      if (confirmed.failure_class == FailureClass::kFatalDevice) return confirmed;
    }
    const StatusCode code =
        failure_class == FailureClass::kCancelled ? StatusCode::kCancelled : StatusCode::kUnavailable;
    return Status::Error(code, std::move(message), failure_class);
  }
}

}  // namespace

Status CreateInferenceSession(const VerifiedModelBytes& model, const ProviderSelection& selection,
                              std::unique_ptr<Ort::Session>& session) {
  // Refused before any options or environment are created, and whatever session the caller held is
  // released.
  if (model.empty()) {
    session.reset();
    return Status::Error(StatusCode::kFailedPrecondition, "Model session requires verified model bytes");
  }
  // The path serves messages only; the session is built from the bytes. Capturing the model by
  // reference is enough, as the opener runs before CreateSession returns.
  return CreateSession(
      model.path(), selection, session,
      [&model](Ort::Env& env, const Ort::SessionOptions& options, bool core_ml) {
        return core_ml ? platform::OpenCoreMlSession(env, model.data(), model.size(), options)
                       : std::make_unique<Ort::Session>(env, model.data(), model.size(), options);
      });
}

Status CreateInferenceSession(const std::filesystem::path& model, const ProviderSelection& selection,
                              std::unique_ptr<Ort::Session>& session) {
  return CreateSession(model, selection, session,
                       [&model](Ort::Env& env, const Ort::SessionOptions& options, bool core_ml) {
                         return core_ml ? platform::OpenCoreMlSession(env, model.c_str(), options)
                                        : std::make_unique<Ort::Session>(env, model.c_str(), options);
                       });
}

CudaSessionSettings CudaSessionSettingsFor(const ProviderSelection& selection) {
  CudaSessionSettings settings;
  // The entry is in KiB while gpu_mem_limit below is in bytes: a limit of 2147483648 gives
  // "2097152," here and "2147483648" there. The division drops any remainder. A limit of 0 leaves
  // this text empty, yet gpu_mem_limit is still passed as "0".
  if (selection.gpu_memory_limit != 0)
    settings.partitioning = DecimalText(selection.gpu_memory_limit / 1024) + ",";
  settings.provider_options = {
      {"gpu_mem_limit", DecimalText(selection.gpu_memory_limit)},
      {"cudnn_conv_algo_search", "HEURISTIC"},
      {"cudnn_conv_use_max_workspace", "1"},
      {"do_copy_in_default_stream", "1"},
      {"use_tf32", "1"},
  };
  return settings;
}

}  // namespace quorbelix::inference
