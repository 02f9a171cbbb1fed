#pragma once
// The one-way CUDA poison state of the process.
//
// Some CUDA failures leave the process's CUDA context broken for good. Once the device's
// context check confirms such a failure the process is poisoned: no CUDA session is created or
// run again, objects that own GPU memory are retained instead of destroyed, the shared device
// arena is left alone, and the user is told to restart the host while rendering carries on on
// the CPU. Nothing returns the state to clear.
//
// Every failed model run goes through ConfirmedInferenceFailure, which classifies it and, for
// a fatal-looking CUDA failure, asks the context check before poisoning. On this platform no
// selection resolves to CUDA and the context check answers its refusal, so the process is
// never poisoned.
//
// Everything here may be called from any thread at once and never throws. The state and the
// retained-object list are created on first use and never destroyed.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/status.h"
#include "inference/runtime/failure_classification.h"
#include "inference/runtime/provider_configuration.h"
#include "inference/runtime/provider_selection.h"

namespace quorbelix::inference {

// Whether the process is poisoned (acquire read).
bool CudaPoisoned();

// "The GPU driver was reset or reported a fatal error. Quorbelix is using the CPU. Restart
// the host application to use the GPU again."
const char* CudaPoisonedMessage();

// Code 8 with the user text and class fatal-device for a CUDA run in a poisoned process;
// success otherwise. A refused run does not start.
Status RefuseRunIfCudaPoisoned(ResolvedInferenceBackend backend);

// The status of a failed run (code 1 for cancelled, 9 for GPU out of memory, 10 otherwise,
// with the message and its class). A fatal-looking CUDA failure is confirmed with the device's
// context check: confirmed, it poisons the process and answers code 8 with the user text and
// class 4; not confirmed, it is logged and answered as cancelled (when terminated) or with the
// class lowered from fatal-device to other.
Status ConfirmedInferenceFailure(std::string message, ResolvedInferenceBackend backend, int device,
                                 bool terminated);

// Asks the device whether its context still works; sets `context_code` (0 first). Here:
// code 8 "The CUDA context check is available only on Windows", class 5.
Status CheckCudaContextHealth(int device, int& context_code);

// Keeps the object alive until the process ends (GPU objects of a poisoned process must not be
// released into a broken context). An empty reference is ignored.
void RetainForeverAfterCudaPoison(std::shared_ptr<void> object);

// What owners of GPU objects call before they let one go. When the process is poisoned and the
// object belongs to an accelerated selection, the holder's reference moves into the retained set
// (the holder is left empty) and the answer is true: the object is never destroyed. Otherwise the
// holder is left alone and the answer is false; only then may the caller drop it.
template <class T>
[[nodiscard]] bool LeakIfCudaPoisoned(std::shared_ptr<T>& holder, bool accelerated) {
  if (!accelerated || !CudaPoisoned()) return false;
  RetainForeverAfterCudaPoison(std::move(holder));
  return true;
}
// The owned form: retained as above, otherwise destroyed; the holder is empty afterwards.
template <class T>
void LeakIfCudaPoisoned(std::unique_ptr<T>& object, bool accelerated) {
  if (object && accelerated && CudaPoisoned()) {
    RetainForeverAfterCudaPoison(std::shared_ptr<T>(std::move(object)));
  }
  object.reset();
}

// Gives back the free memory of the device arena that the CUDA sessions share. Does nothing
// unless the selection is on CUDA and the process is not poisoned; failures end it silently.
void ShrinkSharedDeviceArena(const ProviderSelection& selection);

// Tests only: replaces the device context check while it lives, as a CUDA build's check would
// answer. The previous check is restored afterwards.
using CudaContextCheck = std::function<Status(int device, int& context_code)>;
class ScopedCudaContextCheckOverride {
 public:
  explicit ScopedCudaContextCheckOverride(CudaContextCheck check);
  ~ScopedCudaContextCheckOverride();
  ScopedCudaContextCheckOverride(const ScopedCudaContextCheckOverride&) = delete;
  ScopedCudaContextCheckOverride& operator=(const ScopedCudaContextCheckOverride&) = delete;

 private:
  CudaContextCheck previous_;
};

// How many objects have been retained (tests and diagnostics).
std::size_t RetainedAfterCudaPoisonCount();

}  // namespace quorbelix::inference
