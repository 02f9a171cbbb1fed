/*
 * Runs the upscaling model over a decode in tiles and turns its result into generated detail, with
 * cache lookups in front. A cached request tries the composed detail, then the stored model
 * result, and only then calls its builder, which takes the process-wide runtime lock and holds it
 * for the whole model run. Under that lock one of two slots is picked, a memory probe decides
 * whether it may keep its session, and the first tile opens a session if none is held. A session
 * that may not stay lives for one call. Once CUDA is marked poisoned, its sessions are leaked
 * rather than destroyed.
 */
#include "detail/generated/generated_feature_runtime.h"

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/diagnostic_log.h"
#include "core/interactive_policy.h"
#include "core/platform.h"
#include "detail/generated/generated_feature_trusted_packs.h"
#include "inference/fingerprint/content_fingerprint.h"
#include "inference/runtime/cuda_admission.h"
#include "inference/runtime/cuda_poison.h"
#include "inference/runtime/inference_session.h"
#include "inference/runtime/inference_termination.h"
#include "inference/runtime/model_integrity.h"
#include "platform/never_destroyed.h"

namespace quorbelix::inference {
namespace {

// The model enlarges each side four times: 192 x 4 = 768.
constexpr int kTile = 192;
constexpr int kOutput = 768;
constexpr std::int64_t kDecisionInterval = 1999999999;  // ns: decide again once 2 s have passed
constexpr std::int64_t kBackoff = 30'000'000'000;       // ns
// The failure count stops at the largest 32-bit value, since wrapping to zero would look like a
// healthy device.
constexpr std::uint32_t kMaxFailedProbes = 0xffffffffu;
constexpr std::int64_t kLockSlice = 20'000'000;  // ns: one attempt to take the runtime lock
constexpr char kFailurePrefix[] = "Generated detail inference failed: ";

// One resident slot.
struct ResidentSession {
  // The ResidentKey text the slot currently serves; empty after a release.
  std::string key;
  std::unique_ptr<Ort::Session> session;
  // When residency was last decided; zero means undecided and forces a decision on the next run.
  std::int64_t probe_time_ns = 0;
  bool allowed = false;
  // A copy of the selection the session was created with. Releasing the slot needs it to tell
  // whether the session is a CUDA one and to shrink the right arena.
  std::unique_ptr<ProviderSelection> selection;
  // The use counter's value at the latest run. Zero marks a released slot, which is therefore the
  // first to be reused.
  std::uint64_t last_use = 0;
};

// State shared by both slots, used only under the runtime lock. The probe failures and the
// back-off deadline are kept once for the whole process, not per slot or device.
struct ResidentSessions {
  std::array<ResidentSession, 2> slots;
  std::uint64_t use_counter = 0;
  CudaDeviceMemoryMonitor monitor;
  std::uint32_t failed_probes = 0;
  std::int64_t backoff_deadline_ns = 0;
};

// The runtime lock: a flag guarded by a mutex, with a signal on release. A timed mutex would do
// the same, but its timed wait goes through a call that the thread sanitizer does not intercept,
// so the sanitizer would miss the lock and report its unlock as one of an unlocked mutex; every
// wait here is a condition variable's, which it sees. A waiter's deadline is read on the
// runtime's clock (see SteadyNow), so tests can count the attempts on an injected clock.
class RuntimeLock {
 public:
  void lock() {
    std::unique_lock guard(mutex_);
    // The predicate is tested again after each wake-up, so a spurious wake-up or a lock taken by
    // another thread first just waits on.
    released_.wait(guard, [this] { return !held_; });
    held_ = true;
  }

  // Takes the lock unless it is still held `timeout_ns` after the call on the clock `now`
  // (nanoseconds), which is read with the inner mutex held and only while the lock is held.
  template <typename Now>
  bool try_lock_for(std::int64_t timeout_ns, const Now& now) {
    std::unique_lock guard(mutex_);
    if (held_) {
      const std::int64_t deadline_ns = now() + timeout_ns;
      while (held_) {
        // The clock is read afresh on each turn, so an early wake-up waits only for the time left.
        // With an injected clock that has not moved, the real wait may end and simply be repeated.
        const std::int64_t remaining = deadline_ns - now();
        if (remaining <= 0) return false;
        released_.wait_for(guard, std::chrono::nanoseconds(remaining));
      }
    }
    held_ = true;
    return true;
  }

  void unlock() {
    {
      std::lock_guard guard(mutex_);
      held_ = false;
    }
    // Signalled after the inner mutex is let go, so the woken thread does not run straight into
    // it.
    released_.notify_one();
  }

  // Runs `change` under the inner mutex, for values that waiters read without the lock.
  template <typename Change>
  void Guarded(const Change& change) {
    std::lock_guard guard(mutex_);
    change();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
};

RuntimeLock& RuntimeMutex() {
  static auto* lock = NeverDestroyed(new RuntimeLock);  // used while the process tears down
  return *lock;
}

// Created on first use under RuntimeMutex, never destroyed.
ResidentSessions& Resident() {
  static ResidentSessions* record = nullptr;
  if (record == nullptr) record = NeverDestroyed(new ResidentSessions);
  return *record;
}

std::atomic<std::uint64_t>& UpscalerLoads() {
  static std::atomic<std::uint64_t> loads{0};
  return loads;
}

struct TestingHooks {
  ScopedGeneratedFeatureRuntimeForTesting::Clock clock;
  ScopedGeneratedFeatureRuntimeForTesting::Observer observer;
  ScopedGeneratedFeatureModelVerifiedForTesting::Hook verified;
};
// Written under RuntimeMutex and its inner mutex; read under either (waiters read the clock).
TestingHooks& Hooks() {
  static auto* hooks = NeverDestroyed(new TestingHooks);
  return *hooks;
}

// A waiter calls this with the lock's inner mutex held, so an injected clock must not touch the
// runtime lock or it would deadlock.
std::int64_t SteadyNow() {
  if (Hooks().clock) return Hooks().clock();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Status ObserveDevice(ResidentSessions& record, std::int32_t device, std::uint64_t& total,
                     std::uint64_t& free) {
  if (Hooks().observer) return Hooks().observer(device, total, free);
  return record.monitor.Observe(device, total, free);
}

bool IsCuda(const ProviderSelection& selection) {
  return selection.backend == ResolvedInferenceBackend::kCuda;
}

// Empties a slot for another key or for shut-down. The order matters in the normal path: the
// session goes first, then the arena it used is shrunk, and the selection goes last because the
// shrink still reads it.
void ReleaseResidentSlot(ResidentSession& slot) {
  if (CudaPoisoned() && slot.selection && IsCuda(*slot.selection)) {
    (void)slot.session.release();  // never released into a broken device context
    slot.selection.reset();
  } else {
    const bool had_session = slot.session != nullptr;
    slot.session.reset();
    if (had_session && slot.selection) ShrinkSharedDeviceArena(*slot.selection);
    slot.selection.reset();
  }
  slot.key.clear();
  slot.probe_time_ns = 0;
  slot.allowed = false;
  slot.last_use = 0;
}

// Built from the model's digest, not its path, so the same model in another folder finds the same
// session. A change of provider, device, backend or provider artifact leads to a different slot.
std::string ResidentKey(const GeneratedFeaturePack& pack, const ProviderSelection& selection) {
  return pack.realesrgan.sha256 + "|" + selection.provider_name + "|" + std::to_string(selection.device) +
         "|" + std::to_string(static_cast<int>(selection.backend)) + "|" + selection.artifact_sha256;
}

// Whether the slot may keep a session, decided at most every 2 seconds.
void DecideResidency(ResidentSessions& record, ResidentSession& slot, const ProviderSelection& selection,
                     std::int64_t now) {
  // With the last decision at 5,000,000,000 ns, a run at 6,999,999,999 keeps it and a run at
  // 7,000,000,000 decides again.
  if (slot.probe_time_ns != 0 && now - slot.probe_time_ns <= kDecisionInterval) return;
  if (!IsCuda(selection)) {
    slot.allowed = ResidentEnhancementSessionsAllowed(PhysicalMemoryBytes(), AvailableMemoryBytes(), false);
    slot.probe_time_ns = now;
    return;
  }
  // After three failures in a row the device is not even asked until the deadline passes, and the
  // slot keeps nothing meanwhile.
  if (record.failed_probes > 2 && now < record.backoff_deadline_ns) {
    slot.allowed = false;
    slot.probe_time_ns = now;
    return;
  }
  std::uint64_t total = 0, free = 0;
  const Status observed = ObserveDevice(record, selection.device, total, free);
  if (!observed.ok()) {
    // Both flags are taken before the count goes up. The first and second failures in a row find 0
    // and 1 and leave the previous decision standing; the third finds 2, withdraws residency and
    // starts the 30 s back-off. Each later failed probe starts the back-off again.
    const bool at_maximum = record.failed_probes == kMaxFailedProbes;
    const bool was_above_one = record.failed_probes > 1;
    if (!at_maximum) ++record.failed_probes;
    const char* decision = "keep-previous";
    if (at_maximum || was_above_one) {
      record.backoff_deadline_ns = now + kBackoff;
      slot.allowed = false;
      decision = "release-and-back-off";
    }
    WriteDiagnosticLogLine(
        "generated detail residency probe failed device=" + std::to_string(selection.device) +
        " consecutive=" + std::to_string(record.failed_probes) + " decision=" + decision +
        " reason=" + observed.message);
    // A failed probe counts as a decision too, so the device is not probed again on the very next
    // tile run.
    slot.probe_time_ns = now;
    return;
  }
  // One good probe ends the streak. The old deadline can stay, as it is consulted only when the
  // count is above two.
  if (record.failed_probes != 0) {
    WriteDiagnosticLogLine(
        "generated detail residency probe recovered device=" + std::to_string(selection.device) +
        " after=" + std::to_string(record.failed_probes));
    record.failed_probes = 0;
  }
  slot.allowed = ResidentEnhancementSessionsAllowed(total, free, true);
  slot.probe_time_ns = now;
}

}  // namespace

namespace generated_feature_internal {

Status ContractError() {
  return Status::Error(StatusCode::kFailedPrecondition,
                       "Optional model RGB contract does not match the prepared pack.");
}

bool FloatTensorOfShape(const Ort::TypeInfo& info, const std::array<std::int64_t, 4>& shape) {
  if (info.GetONNXType() != ONNX_TYPE_TENSOR) return false;
  const auto tensor = info.GetTensorTypeAndShapeInfo();
  if (tensor.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) return false;
  // ONNX Runtime reports a symbolic dimension as -1, which equals none of the expected sizes. The
  // rank is compared first, so the element comparison stays inside both ranges.
  const std::vector<std::int64_t> dims = tensor.GetShape();
  return dims.size() == shape.size() && std::equal(dims.begin(), dims.end(), shape.begin());
}

// The model contract: one float input "input" [1, 3, 192, 192], one float output "output"
// [1, 3, 768, 768]; a symbolic dimension does not match.
Status CheckUpscalerContract(Ort::Session& session) {
  // The counts come first because the name and type queries below use index 0, which must exist.
  if (session.GetInputCount() != 1 || session.GetOutputCount() != 1) {
    return Status::Error(StatusCode::kFailedPrecondition,
                         "Optional model must have one RGB input and output.");
  }
  Ort::AllocatorWithDefaultOptions allocator;
  // The returned name is owned by a temporary, so it is copied into a string and compared by
  // content.
  if (std::string(session.GetInputNameAllocated(0, allocator).get()) != "input" ||
      std::string(session.GetOutputNameAllocated(0, allocator).get()) != "output") {
    return ContractError();
  }
  if (!FloatTensorOfShape(session.GetInputTypeInfo(0), {1, 3, kTile, kTile}) ||
      !FloatTensorOfShape(session.GetOutputTypeInfo(0), {1, 3, kOutput, kOutput})) {
    return ContractError();
  }
  return Status::Ok();
}

// Runs one window through the model: interleaved pixels are rearranged into channel planes, the
// session is run, and the planes are checked and interleaved again. The output is assigned only on
// success, so a failed tile leaves the caller's matrix as it was.
Status RunUpscalerTile(Ort::Session& session, const cv::Mat& window, cv::Mat& output, bool& terminated) {
  const int rows = window.rows, cols = window.cols;
  std::vector<float> planes(static_cast<std::size_t>(3) * rows * cols);
  for (int y = 0; y < rows; ++y) {
    const cv::Vec3f* pixels = window.ptr<cv::Vec3f>(y);
    for (int x = 0; x < cols; ++x) {
      for (int c = 0; c < 3; ++c) {
        // Planes follow one another, each stored row by row. For a 192 x 192 window, channel 2,
        // row 1, column 5 lands at (2 * 192 + 1) * 192 + 5 = 73925.
        planes[(static_cast<std::size_t>(c) * rows + y) * cols + x] = std::clamp(pixels[x][c], 0.0f, 1.0f);
      }
    }
  }
  const std::array<std::int64_t, 4> shape{1, 3, rows, cols};
  const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  // The tensor borrows the planes' memory without copying it, so the vector must outlive the run.
  Ort::Value input =
      Ort::Value::CreateTensor<float>(memory, planes.data(), planes.size(), shape.data(), shape.size());
  const char* input_names[] = {"input"};
  const char* output_names[] = {"output"};
  std::vector<Ort::Value> outputs =
      RunWatched(session, nullptr, input_names, &input, 1, output_names, 1, terminated);
  Status status;
  cv::Mat converted;
  const std::vector<std::int64_t> expected{1, 3, kOutput, kOutput};
  // The shape is settled before the raw buffer is read, because the loops below index it as
  // exactly 3 x 768 x 768 floats.
  if (outputs.size() != 1 || !outputs[0].IsTensor() ||
      outputs[0].GetTensorTypeAndShapeInfo().GetShape() != expected) {
    status = Status::Error(StatusCode::kFailedPrecondition, "Optional inference returned the wrong shape.");
  } else {
    converted.create(kOutput, kOutput, CV_32FC3);
    const float* data = outputs[0].GetTensorData<float>();
    const std::size_t plane = static_cast<std::size_t>(kOutput) * kOutput;
    for (int y = 0; y < kOutput && status.ok(); ++y) {
      cv::Vec3f* pixels = converted.ptr<cv::Vec3f>(y);
      for (int x = 0; x < kOutput && status.ok(); ++x) {
        for (int c = 0; c < 3; ++c) {
          const float v = data[c * plane + static_cast<std::size_t>(y) * kOutput + x];
          // Tested before the clamp, which would turn an infinity into an ordinary 0 or 1. The
          // break leaves only the channel loop; the status tests in the other two loops end those.
          if (!std::isfinite(v)) {
            status = Status::Error(StatusCode::kFailedPrecondition, "Optional model returned nonfinite RGB.");
            break;
          }
          pixels[x][c] = std::clamp(v, 0.0f, 1.0f);
        }
      }
    }
  }
  // The pixels have been copied by now, so the runtime's buffers can go.
  outputs.clear();
  if (status.ok()) output = std::move(converted);
  return status;
}

}  // namespace generated_feature_internal

namespace {

// One model run of the upscaler: what a call shares between its tiles.
struct RunState {
  // The references point at the arguments and the slot of the current RunUnderLock call, so this
  // record must not outlive it.
  const GeneratedFeaturePack& pack;
  const ProviderSelection& selection;
  ResidentSession& slot;
  const CancelCallback& cancel;
  // Owns the session when the slot may not keep one; it is destroyed at the end of the call.
  std::unique_ptr<Ort::Session> transient;
  // Borrowed from the slot or from the transient session; null until the first tile needs it.
  Ort::Session* session = nullptr;
  // Set when this call leaves arena memory behind that no resident session will use again.
  bool shrink_arena = false;
  bool terminated = false;
};

// Called from the first tile that finds no session, so a run that asks for no tile loads no model.
// It fills either the slot or the transient session.
Status OpenSession(RunState& run) {
  // Set before anything can fail, so the arena is shrunk even when loading stops halfway.
  if (!run.slot.allowed) run.shrink_arena = true;
  // Counts attempts, including those refused or failed below.
  UpscalerLoads().fetch_add(1);
  const FeatureModelArtifact& model = run.pack.realesrgan;
  // Only a model this build trusts is opened, whatever the pack record says.
  if (!IsTrustedGeneratedDetailModel(model.bytes, model.sha256)) {
    return Status::Error(StatusCode::kFailedPrecondition, "Generated detail model pack is not trusted.");
  }
  // The session is built from the bytes that were hashed, never from the path again: a file
  // replaced after its check cannot reach the runtime.
  VerifiedModelBytes verified;
  // Reading and hashing a large model takes time, so the cancel callback is passed along.
  Status status = VerifyModelBytesWithExactIdentity(
      model.path, model.path.filename().string(), model.bytes, model.sha256,
      [&] { return CancelRequested(run.cancel); }, verified);
  if (!status.ok()) return status;
  // Placed between the check and the session's creation, so a test can replace the file at exactly
  // this point.
  if (Hooks().verified) Hooks().verified(model.path);
  std::unique_ptr<Ort::Session> session;
  status = CreateInferenceSession(verified, run.selection, session);
  // The model bytes are given up whether or not the session was created.
  verified.Release();
  if (!status.ok()) return status;
  status = generated_feature_internal::CheckUpscalerContract(*session);
  if (!status.ok()) {
    LeakIfCudaPoisoned(session, IsCuda(run.selection));
    return status;
  }
  // The selection is stored together with the session, because ReleaseResidentSlot relies on
  // having both.
  if (run.slot.allowed) {
    run.slot.session = std::move(session);
    run.slot.selection = std::make_unique<ProviderSelection>(run.selection);
    run.session = run.slot.session.get();
  } else {
    run.transient = std::move(session);
    run.session = run.transient.get();
  }
  return Status::Ok();
}

Status RunTile(RunState& run, const cv::Mat& window, cv::Mat& output) {
  if (CancelRequested(run.cancel))
    return Status::Error(StatusCode::kCancelled, "Generated detail cancelled.");
  // Exceptions become a status here, inside the tile callback, so they do not pass through
  // GenerateFeatureModelResult.
  try {
    // Takes up a session left resident by an earlier call; later tiles of this call find the
    // pointer already set.
    if (run.session == nullptr) run.session = run.slot.session.get();
    if (run.session == nullptr) {
      Status status = OpenSession(run);
      if (!status.ok()) return status;
    }
    cv::Mat converted;
    Status status =
        generated_feature_internal::RunUpscalerTile(*run.session, window, converted, run.terminated);
    // Asked again after the run: a cancel that came meanwhile takes precedence over the tile's own
    // result, good or bad.
    if (CancelRequested(run.cancel))
      return Status::Error(StatusCode::kCancelled, "Generated detail cancelled.");
    if (status.ok()) output = std::move(converted);
    return status;
  } catch (const std::exception& error) {
    return ConfirmedInferenceFailure(std::string(kFailurePrefix) + error.what(), run.selection.backend,
                                     run.selection.device, run.terminated);
  }
}

// Needs the runtime lock held by the caller. It finds or recycles a slot, settles its residency,
// runs all tiles, then disposes of whatever must not stay. The terminated flag is copied out for
// the caller's own failure report.
Status RunUnderLock(const GeneratedFeaturePack& pack, int choice, const ProviderSelection& selection,
                    const cv::Mat& decode, const cv::Mat& coverage, GeneratedFeatureModelResult& result,
                    const CancelCallback& cancel, bool& terminated) {
  ResidentSessions& record = Resident();
  const std::string key = ResidentKey(pack, selection);
  ResidentSession* slot = nullptr;
  for (auto& candidate : record.slots) {
    if (candidate.key == key) {
      slot = &candidate;
      break;
    }
  }
  if (slot == nullptr) {
    // The less recently used slot gives way: last uses of 7 and 4 recycle slot 1, and a tie, as
    // with two fresh slots, recycles slot 0.
    slot = record.slots[1].last_use < record.slots[0].last_use ? &record.slots[1] : &record.slots[0];
    ReleaseResidentSlot(*slot);
    slot->key = key;
  }
  // Incremented before use, so a slot in service has at least 1 and ranks above a released one at
  // 0.
  slot->last_use = ++record.use_counter;
  DecideResidency(record, *slot, selection, SteadyNow());

  RunState run{pack, selection, *slot, cancel, nullptr, nullptr, false, false};
  // When residency is withdrawn, the held session is dropped before the run opens a transient one,
  // so the two are not in memory together.
  if (!slot->allowed && slot->session) {
    slot->session.reset();
    run.shrink_arena = true;
  }
  const Status status = GenerateFeatureModelResult(
      choice, decode, coverage,
      [&](const cv::Mat& window, cv::Mat& output) { return RunTile(run, window, output); }, result, cancel);
  terminated = run.terminated;
  const bool cuda = IsCuda(selection);
  // The order counts: a poisoned CUDA session is given up before the reset could destroy it, and
  // the arena is shrunk only once the transient session is gone. With CUDA poisoned the arena is
  // left alone.
  if (run.transient) LeakIfCudaPoisoned(run.transient, cuda);
  run.transient.reset();
  if (run.shrink_arena && !(cuda && CudaPoisoned())) ShrinkSharedDeviceArena(selection);
  return status;
}

Status InvalidCacheInputs() {
  return Status::Error(StatusCode::kInvalidArgument, "Invalid enhancement cache inputs");
}

}  // namespace

Status RunGeneratedFeatureModels(const GeneratedFeaturePack& pack, int choice,
                                 const ProviderSelection& selection, const cv::Mat& decode,
                                 const cv::Mat& coverage, GeneratedFeatureModelResult& result,
                                 const CancelCallback& cancel) {
  if (choice == kGeneratedDetailNone) {
    result = GeneratedFeatureModelResult();
    return Status::Ok();
  }
  // Checked before queuing for the lock, so a call that cannot run does not wait for one that
  // does.
  Status refused = RefuseRunIfCudaPoisoned(selection.backend);
  if (!refused.ok()) return refused;
  // Declared outside the try block so that the catch can still read it.
  bool terminated = false;
  try {
    RuntimeLock& runtime = RuntimeMutex();
    // Waiting in slices of 20 ms lets a cancel be noticed while another run holds the lock. A free
    // lock is taken at once, without asking the callback.
    while (!runtime.try_lock_for(kLockSlice, SteadyNow)) {
      if (CancelRequested(cancel)) {
        return Status::Error(StatusCode::kCancelled, "Generated detail cancelled while waiting.");
      }
    }
    // Adopts the lock already taken in the loop and releases it on every way out, exceptions
    // included.
    std::unique_lock lock(runtime, std::adopt_lock);
    return RunUnderLock(pack, choice, selection, decode, coverage, result, cancel, terminated);
  } catch (const std::exception& error) {
    return ConfirmedInferenceFailure(std::string(kFailurePrefix) + error.what(), selection.backend,
                                     selection.device, terminated);
  }
}

Status RunGeneratedFeatureEnhancement(const GeneratedFeaturePack& pack, int choice,
                                      const ProviderSelection& selection, const cv::Mat& decode,
                                      const cv::Mat& coverage, int side, cv::Point2d offset,
                                      std::vector<float>& detail, const CancelCallback& cancel) {
  if (choice == kGeneratedDetailNone) {
    detail.clear();
    return Status::Ok();
  }
  // The geometry is checked before the model runs, so bad arguments cost no inference. Sides of
  // 512 and 2048 are both accepted.
  if (side < 512 || side > 2048 || !std::isfinite(offset.x) || !std::isfinite(offset.y)) {
    return Status::Error(StatusCode::kInvalidArgument, "Invalid enhancement sampling geometry");
  }
  GeneratedFeatureModelResult result;
  Status status = RunGeneratedFeatureModels(pack, choice, selection, decode, coverage, result, cancel);
  if (!status.ok()) return status;
  return ComposeGeneratedFeatureDelta(result, decode, coverage, side, offset, detail, cancel);
}

Status MakeGeneratedFeatureCacheKey(DecodedResultCacheKey base, const GeneratedFeaturePack& pack, int choice,
                                    const cv::Mat& decode, const cv::Mat& coverage, int side,
                                    cv::Point2d offset, DecodedResultCacheKey& key,
                                    const CancelCallback& cancel) {
  // Quiet mode returns false instead of throwing. The limits shut out NaN and infinities as well
  // as absurdly large values.
  const auto finite = [](const cv::Mat& m) { return cv::checkRange(m, true, nullptr, -1e30, 1e30); };
  // An empty identity means the pack was never read successfully. The fixed sizes and types are
  // also what make the row reads below stay within the matrices.
  if (choice != kGeneratedDetailRealEsrgan || side < 512 || side > 2048 || pack.identity.empty() ||
      decode.rows != 512 || decode.cols != 512 || decode.type() != CV_32FC3 || coverage.rows != 512 ||
      coverage.cols != 512 || coverage.type() != CV_32F || !finite(decode) || !finite(coverage) ||
      !std::isfinite(offset.x) || !std::isfinite(offset.y)) {
    return InvalidCacheInputs();
  }
  // Hashing row by row covers just the pixels, so padding between the rows of a submatrix cannot
  // change the key. Separate field numbers keep decode and coverage apart.
  ExactContentFingerprint64 fingerprint(0);
  for (int r = 0; r < 512; ++r) {
    if (CancelRequested(cancel)) return Status::Error(StatusCode::kCancelled, "Enhancement cache canceled");
    fingerprint.AddField(1, std::as_bytes(std::span(decode.ptr<float>(r), 512 * 3)));
    fingerprint.AddField(2, std::as_bytes(std::span(coverage.ptr<float>(r), 512)));
  }
  // Offsets enter by bit pattern, so the slightest difference gives another key; even 0.0 and -0.0
  // differ.
  fingerprint.AddUnsignedField(5, std::bit_cast<std::uint64_t>(offset.x));
  fingerprint.AddUnsignedField(6, std::bit_cast<std::uint64_t>(offset.y));

  // Starts from a default source and copies over only chosen fields, so nothing else in the
  // caller's source can split entries that have the same content.
  const DecodedResultCacheKey fresh;
  DecodedResultSourceIdentity source = fresh.source;
  source.source_fingerprint = base.source.source_fingerprint;
  // The two integer fields carried over: the input's component count and encoding.
  source.component_count = base.source.component_count;
  source.input_encoding = base.source.input_encoding;
  source.source_identity = "generated-enhancement-v2";
  source.prepared_source_identity = fingerprint.Finish();
  // Fixed at zero, so the frame time alone does not separate two requests with equal pixels.
  source.frame_time = 0.0;
  base.source = std::move(source);
  base.native_dimension = side;
  // The completion record is rebuilt from its defaults, so settings of the base key do not leak
  // into this one.
  base.completed = CompletedResultIdentity();
  base.completed.generated_pack_identity = pack.identity;
  base.completed.generated_detail = 1;
  base.completed.generated = true;
  key = std::move(base);
  return Status::Ok();
}

Status MakeGeneratedFeatureModelCacheKey(DecodedResultCacheKey base, const GeneratedFeaturePack& pack,
                                         int choice, const cv::Mat& decode, const cv::Mat& coverage,
                                         DecodedResultCacheKey& key, const CancelCallback& cancel) {
  // The model result depends on neither the native side nor the offset, so both are fixed at 512
  // and zero: requests that differ only in these share one model run. The different source
  // identity and flags keep such an entry apart from composed detail.
  DecodedResultCacheKey made;
  Status status = MakeGeneratedFeatureCacheKey(std::move(base), pack, choice, decode, coverage, 512,
                                               {0.0, 0.0}, made, cancel);
  if (!status.ok()) return status;
  made.source.source_identity = "generated-model-residual-v3";
  made.completed.generated = false;
  made.completed.generated_model = true;
  key = std::move(made);
  return Status::Ok();
}

Status RunCachedGeneratedFeatureDetail(const CachedGeneratedFeatureDetailRequest& request,
                                       std::vector<float>& detail, bool* hit) {
  const Status cancelled = Status::Error(StatusCode::kCancelled, "Enhancement canceled");
  // Cleared before any exit, so a failed or cancelled call returns no stale detail.
  detail.clear();
  if (hit != nullptr) *hit = false;
  if (CancelRequested(request.cancel)) return cancelled;
  if (request.choice == kGeneratedDetailNone) return Status::Ok();
  DecodedResultCacheKey enhancement_key;
  Status status = MakeGeneratedFeatureCacheKey(request.base, request.pack, request.choice, request.decode,
                                               request.coverage, request.side, request.offset,
                                               enhancement_key, request.cancel);
  if (!status.ok()) return status;
  if (const auto cached = request.cache.LookupGenerated(enhancement_key)) {
    detail = cached->rgb;
    if (hit != nullptr) *hit = true;
    // A cancel also wins over a hit, and the copied detail is withdrawn.
    if (CancelRequested(request.cancel)) {
      detail.clear();
      return cancelled;
    }
    return Status::Ok();
  }
  // Second chance: the model result may be stored from a request with another side or offset,
  // which leaves only the composition to do.
  DecodedResultCacheKey model_key;
  status = MakeGeneratedFeatureModelCacheKey(request.base, request.pack, request.choice, request.decode,
                                             request.coverage, model_key, request.cancel);
  if (!status.ok()) return status;
  std::shared_ptr<const GeneratedFeatureModelResult> residual = request.cache.LookupGeneratedModel(model_key);
  const bool from_cache = residual != nullptr;
  GeneratedFeatureModelResult built;
  if (!from_cache) {
    // A builder is needed only when both lookups miss.
    if (!request.builder)
      return Status::Error(StatusCode::kInvalidArgument, "Missing enhancement model builder");
    status = request.builder(built);
    if (!status.ok()) return status;
  }
  std::vector<float> composed;
  // Stored and fresh model results go through the same composition, with the request's own side
  // and offset applied here.
  status = ComposeGeneratedFeatureDelta(from_cache ? *residual : built, request.decode, request.coverage,
                                        request.side, request.offset, composed, request.cancel);
  if (!status.ok()) return status;
  if (CancelRequested(request.cancel)) return cancelled;
  detail = std::move(composed);
  // True means the model run was avoided, even though the detail was composed anew.
  if (hit != nullptr) *hit = from_cache;
  // Published last, after composition succeeded and no cancel was seen; the fresh result is moved
  // away here, so nothing may read it afterwards.
  if (!from_cache) {
    DecodedResultPublicationContext context;
    context.status_code = 0;
    context.render_cancelled = false;
    context.generation_current = true;
    context.epoch_current = true;
    request.cache.PublishGeneratedModel(model_key, std::move(built), context);
  }
  return Status::Ok();
}

Status RunCachedGeneratedFeatureEnhancement(DecodedResultCache& cache, const DecodedResultCacheKey& base,
                                            const GeneratedFeaturePack& pack, int choice,
                                            const ProviderSelection& selection, const cv::Mat& decode,
                                            const cv::Mat& coverage, int side, cv::Point2d offset,
                                            std::vector<float>& detail, const CancelCallback& cancel,
                                            bool* hit) {
  // The builder captures by reference, which holds because it is called only within this call. On
  // a hit it is not called at all, so the runtime lock is not touched.
  return RunCachedGeneratedFeatureDetail(
      {.cache = cache,
       .base = base,
       .pack = pack,
       .choice = choice,
       .decode = decode,
       .coverage = coverage,
       .side = side,
       .offset = offset,
       .builder =
           [&](GeneratedFeatureModelResult& result) {
             return RunGeneratedFeatureModels(pack, choice, selection, decode, coverage, result, cancel);
           },
       .cancel = cancel},
      detail, hit);
}

void ReleaseResidentGeneratedFeatureSessions() {
  try {
    // Waits without a time limit for a run in progress. The lock is not recursive, so a thread
    // that already holds it must not call this.
    std::lock_guard lock(RuntimeMutex());
    ResidentSessions& record = Resident();
    for (auto& slot : record.slots) ReleaseResidentSlot(slot);
    // The counter may restart from zero because both slots' last uses have just been zeroed.
    record.use_counter = 0;
    record.failed_probes = 0;
    record.backoff_deadline_ns = 0;
  } catch (...) {
    // Releasing is best effort: shut-down and the pressure release go on regardless.
  }
}

std::uint64_t GeneratedFeatureUpscalerLoadsForTesting() { return UpscalerLoads().load(); }

ScopedGeneratedFeatureRuntimeForTesting::ScopedGeneratedFeatureRuntimeForTesting(Clock clock,
                                                                                 Observer observer) {
  std::lock_guard lock(RuntimeMutex());
  // The runtime lock keeps runs out during the change; the inner mutex is needed as well, because
  // threads waiting for that lock read the clock without holding it.
  RuntimeMutex().Guarded([&] {
    Hooks().clock = std::move(clock);
    Hooks().observer = std::move(observer);
  });
}

ScopedGeneratedFeatureRuntimeForTesting::~ScopedGeneratedFeatureRuntimeForTesting() {
  std::lock_guard lock(RuntimeMutex());
  // Resets to the real clock and device monitor, not to earlier hooks, so these scopes do not
  // nest.
  RuntimeMutex().Guarded([&] {
    Hooks().clock = nullptr;
    Hooks().observer = nullptr;
  });
}

ScopedGeneratedFeatureModelVerifiedForTesting::ScopedGeneratedFeatureModelVerifiedForTesting(Hook hook) {
  std::lock_guard lock(RuntimeMutex());
  RuntimeMutex().Guarded([&] { Hooks().verified = std::move(hook); });
}

ScopedGeneratedFeatureModelVerifiedForTesting::~ScopedGeneratedFeatureModelVerifiedForTesting() {
  std::lock_guard lock(RuntimeMutex());
  RuntimeMutex().Guarded([&] { Hooks().verified = nullptr; });
}

ScopedGeneratedFeatureRuntimeLockForTesting::ScopedGeneratedFeatureRuntimeLockForTesting() {
  // While this is held, model runs wait in their 20 ms slices. A run started on the same thread
  // would wait until cancelled.
  RuntimeMutex().lock();
}

ScopedGeneratedFeatureRuntimeLockForTesting::~ScopedGeneratedFeatureRuntimeLockForTesting() {
  RuntimeMutex().unlock();
}

}  // namespace quorbelix::inference
