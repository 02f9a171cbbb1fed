/*
 * Loads a model set into a NativeState while holding its load mutex. EnsureLoaded checks the
 * installed files and the models, resolves an execution provider, builds the sessions, and sets
 * the `loaded` flag as its last change to the state. If building fails, it can retry without the
 * validation overrides and then on the CPU. Failures other than cancellations go through
 * RecordLoadFailure, whose retry time makes later calls return the recorded failure without doing
 * the work again. EnsureTemporalLocalizationLoaded adds a second detector and refiner on the CPU,
 * with a failure record of its own.
 */
#include "model_set/model_set_loading.h"

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <limits>
#include <vector>

#include "core/diagnostic_log.h"
#include "core/fnv1a_fold.h"
#include "inference/runtime/cuda_poison.h"
#include "inference/runtime/cuda_poison_retention.h"
#include "inference/runtime/identity_text.h"
#include "inference/runtime/model_integrity.h"
#include "inference/runtime/provider_selection.h"
#include "model_set/coordinated_load.h"
#include "model_set/installation_integrity.h"
#include "model_set/model_set_loading_internal.h"

namespace quorbelix::native::runtime {
namespace {

using inference::LivePortraitDecodeTier;

constexpr char kInitializationCancelled[] = "Runtime initialization was cancelled";
constexpr char kManifestUnreadable[] = "Unable to fingerprint the installed Quorbelix model manifest.";
constexpr char kValidationFallbackPrefix[] = "Static MLProgram validation fallback: ";
constexpr char kTemporalReason[] =
    "Temporal geometry is intentionally localized on CPU for deterministic cache rebuilds.";

// Used for both the main and the temporal detector, so the two select faces under the same policy.
const FaceSelectionPolicy kRuntimeDetectorPolicy{0.3, 5000, 0.3};

Status CancelledStatus() {
  return Status::Error(StatusCode::kCancelled, kInitializationCancelled, FailureClass::kCancelled);
}

// A callback that throws stops the load, as one that answers false.
bool Report(const RuntimeLoadProgress& progress, double fraction) {
  // Without a callback the load simply goes on.
  if (!progress) return true;
  try {
    return progress(fraction);
  } catch (...) {
    return false;
  }
}

// FNV-1a of the manifest's bytes; 0 when it cannot be opened or read to its end.
std::uint64_t FingerprintManifest(const std::filesystem::path& manifest) {
  std::ifstream stream(manifest, std::ios::binary);
  if (!stream) return 0;
  Fnv1aFold hash;
  std::vector<char> block(16384);
  while (stream) {
    stream.read(block.data(), static_cast<std::streamsize>(block.size()));
    // The last block is usually short, and gcount gives its true length: a 20000-byte file is
    // folded as 16384 and then 3616 bytes.
    hash.Bytes(std::string_view(block.data(), static_cast<std::size_t>(stream.gcount())));
  }
  // The loop also ends on a read error, and only eof tells the complete file from a partial one.
  return stream.eof() ? hash.value() : 0;
}

// Call this while state.selection still describes the failed sessions and before they are
// overwritten, since the backend in it decides whether anything is leaked. The temporal pair is
// left out because it is loaded on the CPU.
void LeakUnpublishedCudaSessionsIfPoisoned(NativeState::Fields& state) {
  if (state.selection.backend != inference::ResolvedInferenceBackend::kCuda || !inference::CudaPoisoned())
    return;
  inference::LeakIfCudaPoisoned(state.detector, true);
  inference::LeakIfCudaPoisoned(state.refiner, true);
  inference::LeakIfCudaPoisoned(state.live_portrait, true);
  WriteDiagnosticLogLine("runtime leaked unpublished cuda sessions after poisoning");
}

Status LoadSessions(NativeState::Fields& state, const inference::ProviderSelection& selection,
                    const RuntimeLoadProgress& progress) {
  // Starts from empty objects, because a fallback calls this again after a failed attempt that may
  // have left some sessions loaded. Resetting temporal_failure also lets the temporal pair be
  // tried again with the new sessions.
  state.detector = YuNetFaceDetector();
  state.refiner = LandmarkRefiner();
  state.temporal_detector = YuNetFaceDetector();
  state.temporal_refiner = LandmarkRefiner();
  state.temporal_loaded = false;
  state.temporal_failure = Status::Ok();
  state.live_portrait = inference::LivePortraitRuntime();
  state.warmed = false;

  if (!Report(progress, 0.05)) return CancelledStatus();
  Status status =
      state.detector.Load(state.model_root / kRuntimeModelFilenames[0], selection, kRuntimeDetectorPolicy);
  if (!status.ok()) return status;
  if (!Report(progress, 0.15)) return CancelledStatus();
  status = state.refiner.Load(state.model_root / kRuntimeModelFilenames[1], selection);
  if (!status.ok()) return status;
  if (!Report(progress, 0.25)) return CancelledStatus();
  // The callback serves as a cancel poll: it repeats the same fraction, and the negation turns "go
  // on" into "do not cancel".
  status = state.live_portrait.LoadForValidation(state.model_root, selection, state.overrides,
                                                 [&progress] { return !Report(progress, 0.25); });
  if (!status.ok()) return status;

  state.manifest_fingerprint =
      FingerprintManifest(RuntimeRootOfModelRoot(state.model_root) / "model-manifest.json");
  // Zero means unreadable and must be tested before the digests are folded in, since folding would
  // turn it into an ordinary-looking value.
  if (state.manifest_fingerprint == 0)
    return Status::Error(StatusCode::kFailedPrecondition, kManifestUnreadable);
  Fnv1aFold fingerprint(state.manifest_fingerprint);
  // Folds the override digests in list order, so the fingerprint depends on the replaced models as
  // well as on the manifest.
  for (const auto& entry : state.overrides) fingerprint.Bytes(entry.expected_sha256);
  state.manifest_fingerprint = fingerprint.value();
  if (!Report(progress, 0.95)) return CancelledStatus();
  return Status::Ok();
}

// Records a classified failure unless it is a cancellation, and hands it back.
Status RecordAndReturn(const NativeState::LoadLock& state, Status status) {
  // Classified before recording, so the caller and the record carry the same class.
  status = ClassifiedRuntimeLoadFailure(std::move(status));
  // A cancellation leaves no record, so the next call may load at once instead of meeting a
  // back-off.
  if (status.code != StatusCode::kCancelled) internal::RecordLoadFailure(state, status);
  return status;
}

// A failed check of the installed files: every failure but a cancellation is an integrity or
// configuration failure and is recorded.
Status RecordIntegrityFailure(const NativeState::LoadLock& state, Status status) {
  if (status.code == StatusCode::kCancelled) return status;
  // A class set by the verification is kept; this fills in a missing one whatever the status code
  // is.
  if (status.failure_class == FailureClass::kUnclassified) {
    status.failure_class = FailureClass::kIntegrityOrConfiguration;
  }
  internal::RecordLoadFailure(state, status);
  return status;
}

// Any backend value other than 1 reads as "onnx".
const char* DecoderWord(const inference::LivePortraitDecoderDescriptor& descriptor) {
  return descriptor.backend == 1 ? "mlx" : "onnx";
}

// Builds one log line of key=value fields from the loaded state. It asks live_portrait for its
// decoders, so it is called after LoadSessions has succeeded and while the load lock is held.
std::string BackendLine(const NativeState::Fields& state) {
  using inference::DecimalText;
  const inference::ProviderSelection& selection = state.selection;
  const auto full = state.live_portrait.PreferredDecoder(LivePortraitDecodeTier::kFull);
  const auto preview = state.live_portrait.PreferredDecoder(LivePortraitDecodeTier::kPreview);
  const auto economy = state.live_portrait.PreferredDecoder(LivePortraitDecodeTier::kEconomy);
  const bool cuda = selection.backend == inference::ResolvedInferenceBackend::kCuda;
  auto number = [](auto value) { return DecimalText(static_cast<std::int64_t>(value)); };

  std::string line = "backend initialized request=";
  line += inference::ToString(selection.request);
  line += " resolved=" + std::string(inference::ToString(selection.backend));
  line += " provider=" + selection.provider_name;
  line += " device=" + number(selection.device);
  line += " final_decoder=" + std::string(DecoderWord(full));
  line += " final_dimension=" + number(full.public_dimension);
  line += " final_graph_identity=" + DecimalText(full.graph_identity);
  line += " final_runtime_set_identity=" + DecimalText(full.runtime_identity);
  line += " preview_decoder=" + std::string(DecoderWord(preview));
  line += " preview_dimension=" + number(preview.public_dimension);
  line += " preview_precision=" + number(preview.precision);
  line += " preview_graph_identity=" + DecimalText(preview.graph_identity);
  line += " economy_decoder=";
  // A descriptor of another tier means that no economy decoder was found. The economy fields below
  // still print the values of the descriptor that came back.
  line += economy.tier != LivePortraitDecodeTier::kEconomy ? "unavailable"
          : economy.backend == 1                           ? "mlx"
                                                           : "onnxruntime";
  line += " economy_native_dimension=" + number(economy.native_dimension);
  line += " economy_public_dimension=" + number(economy.public_dimension);
  line += " economy_precision=" + number(economy.precision);
  line += " economy_graph_identity=" + DecimalText(economy.graph_identity);
  line += " accelerated=" + std::string(selection.accelerated ? "true" : "false");
  line += " artifact_sha256=" + selection.artifact_sha256;
  line += " model_variant=" +
          std::string(state.overrides.empty() ? "production-dynamic" : "validation-static-mlprogram");
  line += " fallback=" + selection.fallback_reason;
  // EnsureLoaded turns an unclassified failure into kOther when it falls back to the CPU, so these
  // two fields are present after such a fallback.
  if (selection.fallback_class != FailureClass::kUnclassified) {
    line += " fallback_class=" + std::string(inference::ToString(selection.fallback_class));
    line += " fallback_recovery=" +
            std::string(inference::ToString(inference::RecoveryForFailure(selection.fallback_class)));
  }
  line += " capacity=";
  // The first match wins: no CUDA gives "n/a", then a named source is printed, and the cuda-only
  // flag counts only when the source is empty.
  line += !cuda                                ? "n/a"
          : !selection.capacity_source.empty() ? selection.capacity_source
          : selection.capacity_cuda_only       ? "cuda-only"
                                               : "cuda+nvml";
  line += " cuda_admission=" + std::string(cuda ? "manifest" : "n/a");
  line += " cuda_placement=" + std::string(cuda ? inference::ToString(selection.cuda_placement) : "n/a");
  line += " device_free_bytes=" + DecimalText(selection.free_device_bytes);
  line += " ort=" + Ort::GetVersionString();
  return line;
}

// Takes the lock rather than the bare fields because a failure is recorded here, under that lock.
Status VerifyRuntimeModelSetBeforeSessionConstruction(const NativeState::LoadLock& lock,
                                                      const RuntimeLoadProgress& progress) {
  const NativeState::Fields& state = *lock;
  const auto cancel = [&progress] { return !Report(progress, 0.04); };
  for (std::size_t i = 0; i < kRuntimeModelFilenames.size(); ++i) {
    // Spreads the files over the first 0.04 of the progress: index 3 reports 3 * 0.04 / 9, about
    // 0.013.
    if (!Report(progress, static_cast<double>(i) * 0.04 / 9.0)) return CancelledStatus();
    const std::string_view name = kRuntimeModelFilenames[i];
    Status status;
    const inference::ValidationModelOverride* replacement = nullptr;
    for (const auto& entry : state.overrides) {
      // There is no break, so the last override of a name wins. The prefetch list in EnsureLoaded
      // chooses the same way, so both look at the same file.
      if (entry.name == name) replacement = &entry;
    }
    if (replacement) {
      status = inference::VerifyModelWithExactIdentity(replacement->path, name, replacement->expected_bytes,
                                                       replacement->expected_sha256, cancel);
    } else {
      status = inference::VerifyApprovedModel(state.model_root / name, name, cancel);
    }
    if (!status.ok()) return RecordIntegrityFailure(lock, std::move(status));
  }
  return Status::Ok();
}

}  // namespace

// Goes up two folders from the model folder: "/q/models/live" gives "/q". With a trailing
// separator the last component is empty, and without the correction below "/q/models/live/" would
// give "/q/models".
std::filesystem::path RuntimeRootOfModelRoot(const std::filesystem::path& model_root) {
  std::filesystem::path root = model_root.lexically_normal();
  if (!root.has_filename()) root = root.parent_path();  // a trailing separator names the same folder
  return root.parent_path().parent_path();
}

Status EnsureLoaded(NativeState& native, const RuntimeLoadProgress& progress, std::string* backend_line) {
  // The acquire load pairs with the release store at the end of the load, so a caller that sees
  // true also sees the fields written before it.
  if (native.loaded.load(std::memory_order_acquire)) return Status::Ok();
  const NativeState::LoadLock lock = native.Lock();
  NativeState::Fields& state = *lock;
  // During a back-off the recorded failure is returned as it is, without counting as a new one. A
  // record whose retry time is SteadyTime::max() blocks further attempts for as long as it stands.
  if (state.failure.present && RuntimeSteadyNow() < state.failure.retry_at) {
    return Status::Error(state.failure.code, state.failure.message, state.failure.failure_class);
  }

  const auto start = std::chrono::steady_clock::now();
  std::vector<inference::IntegrityExpectation> expectations;
  for (const std::string_view name : kRuntimeModelFilenames) {
    inference::IntegrityExpectation expectation;
    bool replaced = false;
    for (const auto& entry : state.overrides) {
      if (entry.name != name) continue;
      expectation = {entry.path, std::string(name), entry.expected_bytes, entry.expected_sha256, false};
      replaced = true;
    }
    // An override is tested first, so the approved entry cannot overwrite it. A name with neither
    // is left out of the prefetch but is still verified below.
    if (replaced || inference::ApprovedModelExpectation(state.model_root / name, name, expectation)) {
      expectations.push_back(std::move(expectation));
    }
  }
  // Counted before the vector is moved away, for the timing line.
  const std::size_t prefetched = expectations.size();
  // The prefetch returns nothing that is used here; the checks below decide whether the files
  // pass.
  inference::PrefetchIntegrityVerification(std::move(expectations));

  // The installed runtime folder must be exactly what the release signed.
  Status status =
      VerifyInstallationIntegrity(RuntimeRootOfModelRoot(state.model_root), InstalledRuntimePublicKey(),
                                  [&progress] { return !Report(progress, 0.0); });
  if (!status.ok()) return RecordIntegrityFailure(lock, std::move(status));

  status = VerifyRuntimeModelSetBeforeSessionConstruction(lock, progress);
  // Returned without recording, because the function has already recorded its failure. Doing it
  // again would raise failure_count twice and lengthen the back-off.
  if (!status.ok()) return status;
  const auto models_verified = std::chrono::steady_clock::now() - start;

  status = inference::ResolveProvider(state.configuration, state.selection,
                                      [&progress] { return !Report(progress, 0.04); });
  if (!status.ok()) return RecordAndReturn(lock, std::move(status));
  const auto provider_resolved = std::chrono::steady_clock::now() - start;

  status = LoadSessions(state, state.selection, progress);

  // Fallbacks follow failures of code 2 and more, that is every failure but a cancellation.
  const auto is_failure = [](const Status& s) { return ToInt(s.code) >= 2; };
  // First fallback, for a load with validation overrides: it drops them, changes the Core ML
  // settings and resolves the provider again to match. The changes stay in the state, so a later
  // attempt also starts without the overrides.
  if (is_failure(status) && !state.overrides.empty()) {
    const std::string kept = status.message;
    state.overrides.clear();
    state.configuration.coreml_model_format = "NeuralNetwork";
    state.configuration.coreml_require_static_shapes = false;
    status = inference::ResolveProvider(state.configuration, state.selection,
                                        [&progress] { return !Report(progress, 0.04); });
    if (status.ok()) {
      // Set after ResolveProvider, which fills the selection anew, and built from the saved
      // message because `status` has been overwritten.
      state.selection.fallback_reason = kValidationFallbackPrefix + kept;
      status = LoadSessions(state, state.selection, progress);
    }
  }
  // Second fallback, to the CPU, for an auto request alone; an explicit backend request keeps its
  // failure. It looks at the latest status, so it can also follow a failed first fallback.
  // Requiring an accelerated selection avoids repeating a failed CPU load.
  if (is_failure(status) && state.configuration.request == inference::InferenceBackendRequest::kAuto &&
      state.selection.accelerated) {
    const FailureClass failure_class =
        status.failure_class == FailureClass::kUnclassified ? FailureClass::kOther : status.failure_class;
    // Must come before the selection is replaced, since it reads the backend there, and before
    // LoadSessions, which assigns new objects over the old sessions.
    LeakUnpublishedCudaSessionsIfPoisoned(state);
    std::string reason = status.message;
    state.selection =
        inference::CpuProviderSelection(inference::InferenceBackendRequest::kAuto, std::move(reason));
    state.selection.fallback_class = failure_class;
    status = LoadSessions(state, state.selection, progress);
  }
  // Reached when no fallback applied or the last one failed. For an explicit CUDA request this is
  // the place where sessions of a poisoned load are leaked.
  if (!status.ok()) {
    LeakUnpublishedCudaSessionsIfPoisoned(state);
    return RecordAndReturn(lock, std::move(status));
  }

  // The old record is cleared before the flag is stored. Fields that readers rely on after seeing
  // `loaded` must be written above the store.
  state.failure.Clear();
  native.loaded.store(true, std::memory_order_release);
  const auto sessions_loaded = std::chrono::steady_clock::now() - start;
  // All three times count from the same start, so they are cumulative: 120, 150 and 900 ms mean
  // that the sessions themselves took 750 ms.
  WriteDiagnosticLogLine(
      "runtime load timing prefetched=" + inference::DecimalText(static_cast<std::uint64_t>(prefetched)) +
      " models_verified_ms=" + internal::MillisecondsText(models_verified) +
      " provider_resolved_ms=" + internal::MillisecondsText(provider_resolved) +
      " sessions_loaded_ms=" + internal::MillisecondsText(sessions_loaded));
  std::string line = BackendLine(state);
  // Gets the line before it may be moved into the caller's string.
  SetDiagnosticLogSessionBackend(line);
  if (backend_line) {
    *backend_line = std::move(line);
  } else {
    WriteDiagnosticLogLine(line);
  }
  return Status::Ok();
}

// Relies on the model root and the selection already in the state. The neural sessions keep their
// provider; this pair gets its own CPU selection, which carries over the original request.
Status EnsureTemporalLocalizationLoaded(NativeState& native, std::string* line) {
  const NativeState::LoadLock lock = native.Lock();
  NativeState::Fields& state = *lock;
  if (state.temporal_loaded) return Status::Ok();
  // A failure is kept and returned on each later call, until LoadSessions resets it.
  if (!state.temporal_failure.ok()) return state.temporal_failure;
  const inference::ProviderSelection cpu =
      inference::CpuProviderSelection(state.selection.request, kTemporalReason);
  Status status =
      state.temporal_detector.Load(state.model_root / kRuntimeModelFilenames[0], cpu, kRuntimeDetectorPolicy);
  // The refiner is tried only after the detector has loaded, and temporal_loaded stays false
  // unless both succeed.
  if (status.ok()) status = state.temporal_refiner.Load(state.model_root / kRuntimeModelFilenames[1], cpu);
  if (!status.ok()) {
    state.temporal_failure = status;
    return status;
  }
  state.temporal_loaded = true;
  std::string text =
      "temporal localization initialized provider=cpu neural_provider=" + state.selection.provider_name;
  if (line) {
    *line = std::move(text);
  } else {
    WriteDiagnosticLogLine(text);
  }
  return Status::Ok();
}

namespace internal {

// Prints six decimals, so 1.5 gives "1.500000"; snprintf cuts a longer text to fit the buffer.
std::string MillisecondsText(double milliseconds) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6f", milliseconds);
  return text;
}

std::string MillisecondsText(std::chrono::steady_clock::duration elapsed) {
  return MillisecondsText(std::chrono::duration<double, std::milli>(elapsed).count());
}

// Needs the state's load lock, since it changes the record that EnsureLoaded reads under it. A
// success or a failure without a recovery kind leaves an earlier record untouched.
void RecordLoadFailure(const NativeState::LoadLock& state, const Status& status) {
  const inference::FailureRecovery recovery = RuntimeLoadFailureRecovery(state->configuration, status);
  if (status.ok() || recovery == inference::FailureRecovery::kNone) return;
  RuntimeLoadFailureRecord& record = state->failure;
  // Stops at the maximum instead of wrapping to zero, which would bring the shortest delay back.
  if (record.failure_count != std::numeric_limits<std::uint32_t>::max()) ++record.failure_count;
  record.code = status.code;
  record.message = status.message;
  record.failure_class = ClassifiedRuntimeLoadFailure(status).failure_class;
  record.recovery = recovery;
  const SteadyTime now = RuntimeSteadyNow();
  record.failed_at = now;
  // The default for failures that are not retryable: the time is never reached, so the record does
  // not expire by itself.
  record.retry_at = SteadyTime::max();
  if (recovery == inference::FailureRecovery::kRetryable) {
    using std::chrono::nanoseconds;
    const std::uint32_t n = record.failure_count;
    // The base delay doubles with each failure: 2 s, 4 s, 8 s, 16 s, 32 s, then 60 s, because 64 s
    // exceeds the limit. Capping the exponent at 16 keeps the shift far inside 64 bits.
    const std::uint32_t exponent = std::min<std::uint32_t>(n > 0 ? n - 1 : 0, 16);
    const std::int64_t limit = 60'000'000'000LL;
    const std::int64_t base = std::min<std::int64_t>(2'000'000'000LL << exponent, limit);
    // Mixes the state's identity and the failure count as SplitMix64 does. The spread needs no
    // random source: the same state and count give the same delay, while different states tend to
    // retry at different times.
    std::uint64_t z = (state.state().identity ^ n) + 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z = z ^ (z >> 31);
    // The top 53 bits fit a double exactly, so u lies from 0 up to but not including 1.
    const double u = static_cast<double>(z >> 11) * 0x1.0p-53;
    // Scales the base by 0.8 to 1.2: a first failure waits 1.6 to 2.4 s. The limit is applied
    // again because 1.2 times 60 s would exceed it, so from the sixth failure on the wait is 48 to
    // 60 s.
    const auto delay =
        std::min<std::int64_t>(static_cast<std::int64_t>((0.8 + 0.4 * u) * static_cast<double>(base)), limit);
    record.retry_at = now + nanoseconds(delay);
  }
  record.present = true;
}

}  // namespace internal
}  // namespace quorbelix::native::runtime
