/*
 * Loads the preparation and editing networks of a model set and provides the helpers around them:
 * fault injection, decoder health reports, exception answers and arena trimming. A load goes
 * through the override checks, a fresh Impl, the MLX admission and then, network by network,
 * VerifySessionModel followed by OpenSession; the loaded flag is set last, and the queries on
 * decoders rely on it. Queries read decoder slots under the slot mutex and do longer work on
 * copies taken there. The two counters, the fault injector and the boundary probe are
 * process-wide, so all runtimes share them.
 */
#include "inference/liveportrait/liveportrait_runtime.h"

#include <onnxruntime_cxx_api.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>

#include "inference/liveportrait/liveportrait_model_table.h"
#include "inference/liveportrait/liveportrait_runtime_internal.h"
#include "inference/runtime/cuda_poison.h"
#include "inference/runtime/cuda_poison_retention.h"
#include "inference/runtime/failure_classification.h"
#include "inference/runtime/identity_text.h"
#include "inference/runtime/inference_session.h"
#include "inference/runtime/inference_termination.h"
#include "inference/runtime/model_integrity.h"
#include "platform/never_destroyed.h"

namespace quorbelix::inference {

using liveportrait_internal::Cancelled;
using liveportrait_internal::CancelledStatus;
using liveportrait_internal::kPreparationModelCount;
using liveportrait_internal::OpenSession;
using liveportrait_internal::Session;
using liveportrait_internal::VerifySessionModel;

namespace {

constexpr char kInitializationCancelled[] = "Runtime initialization was cancelled";

// These counts cover the whole process and are not reset here, so a test has to compare the values
// before and after its own steps.
std::atomic<std::uint64_t> g_full_decoder_load_requests{0};
std::atomic<std::uint64_t> g_moving_decoder_builds{0};

// The mutex guards only the reading and replacing of the function; the injector itself runs on a
// copy, outside the lock.
struct FaultInjector {
  std::mutex mutex;
  std::function<Status(LivePortraitDecodeTier)> injector;
};

FaultInjector& DecoderFaultInjector() {
  static FaultInjector* const injector = NeverDestroyed(new FaultInjector);  // used at exit
  return *injector;
}

// Runs the session once on zero inputs of its table shapes (dynamic dimensions as 1).
Status RunOnZeros(const Session& record, Ort::RunOptions* run_options) {
  // Declared outside the try block so that the handler can still pass it to the failure
  // classification after RunWatched has thrown.
  bool terminated = false;
  try {
    const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    // The tensors below borrow this memory instead of copying it, so the buffers must live until
    // the run ends. Growth of the outer vector moves the inner ones, which leaves their data
    // pointers valid.
    std::vector<std::vector<float>> buffers;
    std::vector<std::vector<std::int64_t>> shapes;
    std::vector<Ort::Value> inputs;
    for (const auto& table_shape : record.input_shapes) {
      std::vector<std::int64_t> shape = table_shape;
      std::size_t count = 1;
      for (auto& dimension : shape) {
        // A table shape of {1, -1, 3} becomes {1, 1, 3}, which gives a count of 3 floats. Without
        // this step a negative dimension would turn into a huge unsigned count.
        if (dimension < 1) dimension = 1;
        count *= static_cast<std::size_t>(dimension);
      }
      buffers.emplace_back(count, 0.0f);
      shapes.push_back(std::move(shape));
      inputs.push_back(Ort::Value::CreateTensor<float>(memory, buffers.back().data(), count,
                                                       shapes.back().data(), shapes.back().size()));
    }
    // The pointers refer to the strings held in the record, which has to stay unchanged during the
    // run.
    std::vector<const char*> input_names;
    for (const auto& name : record.input_names) input_names.push_back(name.c_str());
    std::vector<const char*> output_names;
    for (const auto& name : record.output_names) output_names.push_back(name.c_str());
    RunWatched(*record.session, run_options, input_names.data(), inputs.data(), inputs.size(),
               output_names.data(), output_names.size(), terminated);
    return Status::Ok();
  } catch (const std::exception& e) {
    return ConfirmedInferenceFailure(e.what(), record.backend, record.device, terminated);
  }
}

}  // namespace

namespace liveportrait_internal {

Status VerifySessionModel(const std::filesystem::path& model_directory,
                          const std::vector<ValidationModelOverride>& overrides, std::string_view file_name,
                          VerifiedModelBytes& bytes, const LivePortraitCancelPredicate& cancel) {
  // An override's path is used as it stands, not joined to the model directory. The first match
  // wins, which is unambiguous because LoadForValidation refuses duplicate names.
  for (const auto& entry : overrides) {
    if (entry.name == file_name) {
      return VerifyModelBytesWithExactIdentity(entry.path, file_name, entry.expected_bytes,
                                               entry.expected_sha256, cancel, bytes);
    }
  }
  return VerifyApprovedModelBytes(model_directory / file_name, file_name, cancel, bytes);
}

Status OpenSession(VerifiedModelBytes& bytes, const LivePortraitModelSchema& spec,
                   const ProviderSelection& selection, Session& record) {
  Status status = CreateInferenceSession(bytes, selection, record.session);
  // Comes before the status check so that the early return for a failed creation cannot skip it.
  bytes.Release();
  if (!status.ok()) return status;
  status = CheckLivePortraitGraphSchema(*record.session, spec);
  if (!status.ok()) return status;
  // Cleared so that opening into a used record does not append to its old names. The lists are
  // refilled from the table, whose entry the graph has just been checked against, and keep the
  // table's order.
  record.input_names.clear();
  record.input_shapes.clear();
  record.output_names.clear();
  for (const auto& input : spec.inputs) {
    record.input_names.emplace_back(input.name);
    record.input_shapes.push_back(input.shape);
  }
  for (const auto& output : spec.outputs) record.output_names.emplace_back(output.name);
  record.backend = selection.backend;
  record.device = selection.device;
  // An accelerated CUDA selection on device 1 gives "gpu:1". Every other selection gives an empty
  // label, which TrimSessionArena takes as nothing to trim.
  record.device_label = selection.backend == ResolvedInferenceBackend::kCuda && selection.accelerated
                            ? "gpu:" + DecimalText(static_cast<std::int64_t>(selection.device))
                            : std::string();
  return Status::Ok();
}

Status InjectedDecoderFault(LivePortraitDecodeTier tier) {
  // Copied under the lock and called after it is released, so an injector may replace itself
  // without deadlocking and a slow one does not block other threads.
  std::function<Status(LivePortraitDecodeTier)> injector;
  {
    FaultInjector& faults = DecoderFaultInjector();
    std::lock_guard lock(faults.mutex);
    injector = faults.injector;
  }
  if (!injector) return Status::Ok();
  try {
    return injector(tier);
  } catch (const std::exception& e) {
    return Status::Error(StatusCode::kInternal, e.what());
  }
}

void CountFullDecoderLoadRequest() { g_full_decoder_load_requests.fetch_add(1, std::memory_order_acq_rel); }

bool BeginNativeAttempt(const std::shared_ptr<NativeDescriptorHealth>& health,
                        NativeDescriptorAttempt& attempt) {
  // Without a health record the attempt is left untouched; ReportNativeOutcome ignores it when
  // given the same null record.
  if (!health) return true;
  attempt = health->BeginAttempt(NativeHealthClock::now());
  return attempt.admitted != 0;
}

void ReportNativeOutcome(const std::shared_ptr<NativeDescriptorHealth>& health,
                         const NativeDescriptorAttempt& attempt, const Status& status) {
  if (!health) return;
  // An admitted attempt should end in exactly one of these three calls. A cancellation tells
  // nothing about the decoder, so it counts neither as a success nor as a failure.
  if (status.ok()) {
    health->RecordSuccess(attempt);
  } else if (status.code == StatusCode::kCancelled) {
    health->AbandonAttempt(attempt, NativeHealthClock::now());
  } else {
    health->RecordFailure(attempt, status.code, status.message, NativeHealthClock::now());
  }
}

void DescribeDecodeResult(const LivePortraitDecoderDescriptor& descriptor, std::int32_t delivered_dimension,
                          LivePortraitDecodeResult& result) {
  result.public_dimension = delivered_dimension;
  result.native_dimension = descriptor.native_dimension;
  result.backend = descriptor.backend;
  // The tier is that of the decoder that did the work, so it can differ from the tier the caller
  // asked for.
  result.tier = static_cast<std::int32_t>(descriptor.tier);
  result.graph_identity = descriptor.graph_identity;
  result.runtime_identity = descriptor.runtime_identity;
  result.precision = descriptor.precision;
  result.preprocessing_abi = descriptor.preprocessing_abi;
}

void CountMovingDecoderBuild() { g_moving_decoder_builds.fetch_add(1, std::memory_order_acq_rel); }

namespace {
std::atomic<BoundaryProbe> g_boundary_probe{nullptr};
}  // namespace

void SetBoundaryProbeForTesting(BoundaryProbe probe) {
  g_boundary_probe.store(probe, std::memory_order_release);
}

void ProbeBoundary(const char* where) {
  // The pointer is loaded once and then both tested and called, so a concurrent reset to null
  // cannot slip in between.
  if (const BoundaryProbe probe = g_boundary_probe.load(std::memory_order_acquire)) probe(where);
}

// The bare rethrow recovers the exception being handled; with none active it would end the
// process. The bad_alloc handler must stay ahead of the std::exception one, which would otherwise
// catch it too. The outer try covers the handlers themselves, since building their messages can
// allocate and throw, and an exception leaving a noexcept function also ends the process.
Status DecodeBoundaryFailure(ResolvedInferenceBackend backend, std::int32_t device) noexcept {
  try {
    try {
      throw;
    } catch (const std::bad_alloc& e) {
      return Status::Error(StatusCode::kOperationFailed,
                           std::string("Decoder output conversion failed: ") + e.what());
    } catch (const std::exception& e) {
      return ConfirmedInferenceFailure(e.what(), backend, device, false);
    } catch (...) {
      return ConfirmedInferenceFailure("unknown exception", backend, device, false);
    }
  } catch (...) {
    // Not even the message could be built: the code alone, with an empty (unallocated) text.
    return Status{StatusCode::kOperationFailed, std::string(), FailureClass::kUnclassified};
  }
}

double MillisecondsSince(RuntimeClock::time_point start) {
  return std::chrono::duration<double, std::milli>(RuntimeClock::now() - start).count();
}

}  // namespace liveportrait_internal

namespace liveportrait_internal {

Status TrimSessionArena(const Session& record) {
  if (!record.session || record.device_label.empty() || CudaPoisoned()) return Status::Ok();
  try {
    Ort::RunOptions options;
    // The entry belongs to a single run: ONNX Runtime shrinks the named arena when that run ends.
    // That is why a run is needed at all, even one whose outputs are thrown away.
    options.AddConfigEntry("memory.enable_memory_arena_shrinkage", record.device_label.c_str());
    return RunOnZeros(record, &options);
  } catch (const std::exception& e) {
    // RunOnZeros answers its own standard exceptions, so one caught here comes from setting up the
    // options, before any run could have been terminated.
    return ConfirmedInferenceFailure(e.what(), record.backend, record.device, false);
  }
}

}  // namespace liveportrait_internal

using liveportrait_internal::TrimSessionArena;

LivePortraitRuntime::LivePortraitRuntime() : impl_(std::make_unique<Impl>()) {}
// Defaulted here rather than in the class because destroying the unique_ptr needs the complete
// Impl, which the public header only declares.
LivePortraitRuntime::~LivePortraitRuntime() = default;
LivePortraitRuntime::LivePortraitRuntime(LivePortraitRuntime&&) noexcept = default;
LivePortraitRuntime& LivePortraitRuntime::operator=(LivePortraitRuntime&&) noexcept = default;

Status LivePortraitRuntime::Load(const std::filesystem::path& model_directory) {
  return Load(model_directory, CpuProviderSelection(InferenceBackendRequest::kCpu, std::string()));
}

Status LivePortraitRuntime::Load(const std::filesystem::path& model_directory,
                                 const ProviderSelection& selection) {
  // The empty predicate is treated by Cancelled as one that never asks to stop.
  return LoadForValidation(model_directory, selection, {}, {});
}

Status LivePortraitRuntime::LoadForValidation(const std::filesystem::path& model_directory,
                                              const ProviderSelection& selection,
                                              const std::vector<ValidationModelOverride>& overrides,
                                              const LivePortraitCancelPredicate& cancel) {
  // This check and the override checks below come before impl_ is touched, so a load that ends
  // here leaves a previously loaded set in use.
  if (Cancelled(cancel)) return CancelledStatus(kInitializationCancelled);
  for (std::size_t i = 0; i < overrides.size(); ++i) {
    const auto& entry = overrides[i];
    if (entry.name != "warping_module.onnx" && entry.name != "spade_generator.onnx") {
      return Status::Error(StatusCode::kInvalidArgument, "Only W/G candidates may use validation overrides");
    }
    if (entry.expected_bytes == 0) {
      return Status::Error(StatusCode::kInvalidArgument, "Validation model byte size must be non-zero");
    }
    // Each entry is compared with the later ones only, so each pair is checked once: for three
    // entries 0-1, 0-2 and 1-2.
    for (std::size_t j = i + 1; j < overrides.size(); ++j) {
      if (overrides[j].name == entry.name) {
        return Status::Error(StatusCode::kInvalidArgument, "Duplicate validation model override");
      }
    }
  }
  try {
    impl_ = nullptr;  // a reload drops every session of the old set first
    // If this allocation throws, impl_ stays null, which the queries treat as an unloaded runtime.
    impl_ = std::make_unique<Impl>();
    impl_->preparation_selection = selection;
    DecoderPlacement placement = DecoderPlacementFor(selection);
    impl_->moving_decoder_selection = std::move(placement.moving_decoder);
    impl_->full_decoder_selection = std::move(placement.full_decoder);
    impl_->placement_is_full_decoder = placement.placement_is_full_decoder;
    impl_->placement_is_moving_decoder = placement.placement_is_moving_decoder;
    // The directory and the overrides are kept beyond this call because the networks that
    // overrides may name are opened later, on the first decode that needs them.
    impl_->model_directory = model_directory;
    impl_->overrides = overrides;
  } catch (const std::exception& e) {
    return Status::Error(StatusCode::kInternal, std::string("Runtime initialization failed: ") + e.what());
  }
  // MLX is optional: only a cancellation of its admission ends the load.
  Status mlx = impl_->TryLoadMlx(cancel);
  if (mlx.code == StatusCode::kCancelled) return mlx;
  if (!mlx.ok()) {
    std::lock_guard lock(impl_->slot_mutex);
    // The admission concerns the accelerator as a whole, so all three tiers get the same reason.
    for (auto& message : impl_->mlx_failure_messages) message = mlx.message;
  }
  const auto table = LivePortraitModelTable();
  // The index picks both the table row and the session slot, so the first five rows must keep the
  // order of PreparationSessions. A swapped row would not be caught by the schema check, because
  // the file name and the expected schema come from the same row.
  for (std::size_t i = 0; i < kPreparationModelCount; ++i) {
    const LivePortraitModelSchema& spec = table[i];
    VerifiedModelBytes bytes;
    Status status =
        VerifySessionModel(impl_->model_directory, impl_->overrides, spec.file_name, bytes, cancel);
    if (!status.ok()) return status;
    if (Cancelled(cancel)) return CancelledStatus(kInitializationCancelled);
    status = OpenSession(bytes, spec, impl_->preparation_selection, *impl_->PreparationSessions(i));
    if (!status.ok()) return status;
    // OpenSession takes no predicate, so a cancellation made while it runs is first noticed here.
    if (Cancelled(cancel)) return CancelledStatus(kInitializationCancelled);
  }
  // Set only once all five sessions are open. The earlier returns leave a partly filled Impl that
  // still counts as unloaded.
  impl_->loaded = true;
  return Status::Ok();
}

LivePortraitDecoderDescriptor LivePortraitRuntime::PreferredDecoder(LivePortraitDecodeTier tier) const {
  if (!impl_ || !impl_->loaded) return OnnxFullDecoderDescriptor(LivePortraitOnnxRuntimeSetIdentity());
  std::lock_guard lock(impl_->slot_mutex);
  // The candidates have to be gathered with the slot mutex held. The current time is passed in so
  // that the choice can take time-dependent decoder health into account.
  return ChooseLivePortraitDecoder(tier, impl_->DecoderCandidatesLocked(), NativeHealthClock::now());
}

ProviderSelection LivePortraitRuntime::FullDecoderProvider() const {
  if (!impl_) return CpuProviderSelection(InferenceBackendRequest::kCpu, std::string());
  std::lock_guard lock(impl_->slot_mutex);
  // Read under the lock because the answer changes to a CPU selection once the full decoder has
  // been moved there after running out of GPU memory.
  return impl_->EffectiveFullDecoderSelection();
}

bool LivePortraitRuntime::DecodersPartlyOnCpu() const {
  if (!impl_ || !impl_->loaded || !impl_->preparation_selection.accelerated) return false;
  std::lock_guard lock(impl_->slot_mutex);
  const ResolvedInferenceBackend full = impl_->EffectiveFullDecoderSelection().backend;
  // With preparation on CUDA and the full decoder moved to the CPU, the first comparison gives
  // true. With the full decoder on CUDA and the moving one on the CPU, the second does. With all
  // three on CUDA both are false.
  return full != impl_->preparation_selection.backend || full != impl_->moving_decoder_selection.backend;
}

void LivePortraitRuntime::TrimDeviceArenas() const {
  if (!impl_ || !impl_->loaded) return;
  try {
    for (std::size_t i = 0; i < kPreparationModelCount; ++i) {
      // The status is dropped so that one failed trim does not keep the remaining sessions from
      // being trimmed.
      static_cast<void>(TrimSessionArena(*impl_->PreparationSessions(i)));
    }
    // The shared pointers are copied under the slot mutex and used after its release, because
    // trimming runs networks and that mutex must not be held across inference. The copies keep the
    // decoders alive if their slots are emptied meanwhile.
    std::shared_ptr<Impl::FullDecoderGraphs> graphs;
    std::shared_ptr<FusedDecoderRuntime> fused[2];
    {
      std::lock_guard lock(impl_->slot_mutex);
      graphs = impl_->full_decoder_graphs;
      fused[0] = impl_->fused_decoders[0];
      fused[1] = impl_->fused_decoders[1];
    }
    if (graphs) {
      static_cast<void>(TrimSessionArena(graphs->warping));
      static_cast<void>(TrimSessionArena(graphs->generator));
    }
    for (const auto& decoder : fused) {
      if (decoder) decoder->TrimDeviceArena();
    }
  } catch (...) {
    // Trimming is opportunistic.
  }
}

std::shared_ptr<void> LivePortraitRuntime::DetachImplementation() noexcept {
  return DetachImplementationForRetention(impl_);
}

// Gives up ownership without deleting, so the destructors of the sessions never run and their
// memory stays allocated. Afterwards the runtime holds nothing and answers as an unloaded one.
void LivePortraitRuntime::AbandonImplementation() noexcept { static_cast<void>(impl_.release()); }

void LivePortraitRuntime::SetDecoderFaultInjectorForTesting(
    std::function<Status(LivePortraitDecodeTier)> injector) {
  FaultInjector& faults = DecoderFaultInjector();
  std::function<Status(LivePortraitDecodeTier)> previous;  // destroyed after the lock is released
  std::lock_guard lock(faults.mutex);
  // A decode that has already copied the old injector may still call it after this returns.
  previous = std::exchange(faults.injector, std::move(injector));
}

std::uint64_t LivePortraitRuntime::FullDecoderLoadRequestsForTesting() {
  return g_full_decoder_load_requests.load(std::memory_order_acquire);
}

std::uint64_t LivePortraitRuntime::MovingDecoderBuildsForTesting() {
  return g_moving_decoder_builds.load(std::memory_order_acquire);
}

}  // namespace quorbelix::inference
