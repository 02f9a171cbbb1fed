/*
 * Turns a failed model run into a status and, when a device check confirms that a CUDA context is
 * lost, sets a process-wide flag that later calls consult. ConfirmedInferenceFailure is the one
 * writer of that flag: it classifies the text, runs the context check, then records the reason.
 * The run refusal, the arena shrink and later failures read the flag before doing anything on the
 * device. The flag, the retained objects and the replaceable check live in separate singletons
 * with a mutex apiece, and no function here holds two of them at once.
 */
#include "inference/runtime/cuda_poison.h"

#include <atomic>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "core/diagnostic_log.h"
#include "inference/runtime/failure_classification.h"
#include "inference/runtime/identity_text.h"
#include "inference/runtime/inference_session.h"
#include "platform/never_destroyed.h"

namespace quorbelix::inference {
namespace {

constexpr char kPoisonedMessage[] =
    "The GPU driver was reset or reported a fatal error. Quorbelix is using the CPU. Restart the host "
    "application "
    "to use the GPU again.";

struct PoisonRecord {
  // Atomic so that CudaPoisoned can read it without the mutex, which serialises writers and lets
  // the first reason stand.
  std::atomic<bool> poisoned{false};
  std::mutex mutex;
  std::string reason;
};

PoisonRecord& Poison() {
  // Initialisation of a function-local static runs once even when threads race to it, and since
  // the record is never destroyed, calls made during process exit still find it.
  static PoisonRecord* const record = NeverDestroyed(new PoisonRecord());
  return *record;
}

struct RetainedObjects {
  std::mutex mutex;
  // A void reference keeps the deleter of the type it was made from, so one list can hold any kind
  // of object.
  std::vector<std::shared_ptr<void>> objects;
};

RetainedObjects& Retained() {
  static RetainedObjects* const retained = NeverDestroyed(new RetainedObjects());
  return *retained;
}

struct ContextCheckOverride {
  std::mutex mutex;
  CudaContextCheck check;
};

ContextCheckOverride& ContextOverride() {
  static ContextCheckOverride* const override_state = NeverDestroyed(new ContextCheckOverride());
  return *override_state;
}

Status PoisonedStatus() {
  return Status::Error(StatusCode::kUnavailable, kPoisonedMessage, FailureClass::kFatalDevice);
}

}  // namespace

bool CudaPoisoned() { return Poison().poisoned.load(std::memory_order_acquire); }

const char* CudaPoisonedMessage() { return kPoisonedMessage; }

Status RefuseRunIfCudaPoisoned(ResolvedInferenceBackend backend) {
  if (backend == ResolvedInferenceBackend::kCuda && CudaPoisoned()) return PoisonedStatus();
  return Status::Ok();
}

Status CheckCudaContextHealth(int device, int& context_code) {
  context_code = 0;
  CudaContextCheck check;
  {
    ContextCheckOverride& state = ContextOverride();
    std::lock_guard<std::mutex> lock(state.mutex);
    // Copied so that the check runs without the mutex held: a slow check blocks nobody, and one
    // that touches the override itself cannot deadlock.
    check = state.check;
  }
  if (check) return check(device, context_code);
  return Status::Error(StatusCode::kUnavailable, "The CUDA context check is available only on Windows",
                       FailureClass::kIncompatible);
}

Status ConfirmedInferenceFailure(std::string message, ResolvedInferenceBackend backend, int device,
                                 bool terminated) {
  Status classified = ClassifiedInferenceFailure(std::move(message), backend, terminated);
  if (backend != ResolvedInferenceBackend::kCuda) return classified;
  // Once poisoned, a CUDA failure of any class gets the same answer, with no further context
  // check.
  if (CudaPoisoned()) return PoisonedStatus();

  const std::optional<std::int32_t> cuda_code = CudaFailureCode(classified.message);
  const bool fatal = classified.failure_class == FailureClass::kFatalDevice;
  // Codes 709 and 999 are classed as other, yet may mean a lost context, so class other with a
  // CUDA code is checked too. Code 2 (GPU out of memory) or 100 (incompatible) returns here
  // unchecked.
  if (!fatal && !(classified.failure_class == FailureClass::kOther && cuda_code)) return classified;

  int context_code = 0;
  const Status check = CheckCudaContextHealth(device, context_code);
  // A sticky context code confirms by itself; another nonzero code confirms only a failure already
  // classed fatal. With the check answering 999, a failure 719 poisons the process but a failure
  // 999 does not. A check that could not run never confirms.
  const bool confirmed = check.ok() && (IsStickyCudaCode(context_code) || (context_code != 0 && fatal));
  const std::string code_text = DecimalText(static_cast<std::int64_t>(cuda_code.value_or(0)));
  const std::string context_text =
      check.ok() ? DecimalText(static_cast<std::int64_t>(context_code)) : check.message;

  if (!confirmed) {
    WriteDiagnosticLogLine(
        "cuda failure not confirmed sticky device=" + DecimalText(static_cast<std::int64_t>(device)) +
        " cuda_code=" + code_text + " context_check=" + context_text);
    // A device fault outranks a requested stop in ClassifyFailure, so a stopped run can get this
    // far. With the fault unconfirmed, the stop is taken as the cause.
    if (terminated) {
      return Status::Error(StatusCode::kCancelled, std::move(classified.message), FailureClass::kCancelled);
    }
    // RecoveryForFailure maps the fatal class to poison, which would contradict a process that is
    // still clear; class other maps to retryable.
    if (fatal) classified.failure_class = FailureClass::kOther;
    return classified;
  }

  std::string reason =
      "cuda_code=" + code_text + " context_check=" + context_text + " message=" + classified.message;
  bool poisoned_here = false;
  {
    PoisonRecord& record = Poison();
    std::lock_guard<std::mutex> lock(record.mutex);
    // Looked at again under the mutex because another thread may have poisoned the process while
    // this one ran its check. The mutex already orders the access, so a relaxed load is enough.
    if (!record.poisoned.load(std::memory_order_relaxed)) {
      record.reason = reason;
      record.poisoned.store(true, std::memory_order_release);
      poisoned_here = true;
    }
  }
  // Logged after the mutex is released, and only by the thread that set the flag, so the line
  // appears once per process.
  if (poisoned_here) WriteDiagnosticLogLine("cuda poisoned for process reason=" + reason);
  return PoisonedStatus();
}

void RetainForeverAfterCudaPoison(std::shared_ptr<void> object) {
  if (!object) return;
  RetainedObjects& retained = Retained();
  std::lock_guard<std::mutex> lock(retained.mutex);
  try {
    // If growing the list throws, the vector leaves the argument unmoved, so the handler below
    // still holds the reference.
    retained.objects.push_back(std::move(object));
  } catch (const std::bad_alloc&) {
    // Abandon the reference without releasing it: a reference whose destructor never runs keeps
    // the object alive for good, and needs no memory to make.
    alignas(std::shared_ptr<void>) unsigned char abandoned[sizeof(std::shared_ptr<void>)];
    new (abandoned) std::shared_ptr<void>(std::move(object));
  }
}

std::size_t RetainedAfterCudaPoisonCount() {
  RetainedObjects& retained = Retained();
  std::lock_guard<std::mutex> lock(retained.mutex);
  return retained.objects.size();
}

void ShrinkSharedDeviceArena(const ProviderSelection& selection) {
  if (selection.backend != ResolvedInferenceBackend::kCuda || CudaPoisoned()) return;
  try {
    Ort::Env& env = OrtEnvironment();
    for (const Ort::ConstEpDevice& device : env.GetEpDevices()) {
      const char* name = device.EpName();
      // Both the provider name and, below, the device id must match, so arenas of other providers
      // or other GPUs are not touched.
      if (name == nullptr || selection.provider_name != name) continue;
      const Ort::ConstMemoryInfo memory = device.GetMemoryInfo(OrtDeviceMemoryType_DEFAULT);
      if (memory == nullptr || memory.GetDeviceId() != selection.device) continue;
      Ort::UnownedAllocator allocator = env.GetSharedAllocator(memory);
      if (allocator == nullptr) continue;
      allocator.Shrink();
    }
  } catch (...) {
  }
}

ScopedCudaContextCheckOverride::ScopedCudaContextCheckOverride(CudaContextCheck check) {
  ContextCheckOverride& state = ContextOverride();
  std::lock_guard<std::mutex> lock(state.mutex);
  // Overrides must end in reverse order of creation. If A is made, then B, and A ends first, B
  // loses its check early and its destructor then puts A's check back for good.
  previous_ = std::exchange(state.check, std::move(check));
}

ScopedCudaContextCheckOverride::~ScopedCudaContextCheckOverride() {
  ContextCheckOverride& state = ContextOverride();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.check = std::move(previous_);
}

}  // namespace quorbelix::inference
