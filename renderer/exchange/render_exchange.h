#pragma once
// The rendezvous of one host render call between the host thread, which alone may talk to the
// host, and the effect instance's render worker, which runs the renderer.
//
// The worker asks for data (a source frame, the output frame, the sampled controls) and blocks
// until the host thread has answered; it posts notices that the host thread drains; it stores
// the call's final Status with Finish. The host thread polls WaitRequest in short slices,
// answers with Reply, drains notices, and cancels the exchange when the render must stop.
//
// Threading: exactly one worker and one host thread; Cancel may come from any thread, any
// number of times. One mutex and one condition variable serve both directions and every wake-up
// wakes all. The exchange's mutex may be held while a semaphore's mutex is taken (Cancel), never
// the other way about; the runtime mutex is taken only after the semaphore's mutex is released.
//
// Errors: worker-side requests throw RenderAcquisitionError ("Render acquisition was
// cancelled." or the host's error text), std::logic_error for a second pending request and
// std::invalid_argument for misuse, each with the text documented below. Host-side calls never
// throw except what allocation throws.
//
// Lifetime: the host layer creates one exchange per render call on its own stack and destroys
// it only after the worker's job has completed; the destructor cancels first.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/fair_runtime_semaphore.h"
#include "core/status.h"
#include "renderer/exchange/render_records.h"

namespace quorbelix::native {

// The texts the exchange throws.
inline constexpr const char* kRenderAcquisitionCancelledMessage = "Render acquisition was cancelled.";
inline constexpr const char* kPendingRequestMessage = "A render exchange already has a pending request.";
inline constexpr const char* kExpectedImageRequestMessage = "Expected an image request.";
inline constexpr const char* kMissingSettingsMessage = "Host did not supply sampled controls.";

// The most notices an exchange queues; a further one drops the oldest.
inline constexpr std::size_t kMaxQueuedNotices = 64;

// A render's hold on a loaded model set: one permit of the set's fair semaphore plus its
// runtime mutex. Empty (no permit, no lock) is how an acquisition reports cancellation.
// Destruction unlocks the mutex first, then gives the permit back.
class RuntimeLease {
 public:
  RuntimeLease() = default;
  RuntimeLease(FairRuntimeSemaphore* semaphore, std::mutex* runtime_mutex, bool owns_lock)
      : semaphore_(semaphore), runtime_mutex_(runtime_mutex), owns_lock_(owns_lock) {}
  RuntimeLease(RuntimeLease&& other) noexcept;
  RuntimeLease& operator=(RuntimeLease&& other) noexcept;
  RuntimeLease(const RuntimeLease&) = delete;
  RuntimeLease& operator=(const RuntimeLease&) = delete;
  ~RuntimeLease() { Reset(); }

  // True when the lease holds a permit (and then the runtime mutex).
  explicit operator bool() const { return semaphore_ != nullptr; }
  bool owns_lock() const { return owns_lock_; }
  // Unlocks and releases now, as destruction would.
  void Reset() noexcept;

 private:
  FairRuntimeSemaphore* semaphore_ = nullptr;
  std::mutex* runtime_mutex_ = nullptr;
  bool owns_lock_ = false;
};

class RenderExchange {
 public:
  RenderExchange();
  ~RenderExchange();
  RenderExchange(const RenderExchange&) = delete;
  RenderExchange& operator=(const RenderExchange&) = delete;

  // Process-unique, from 1 for the first exchange of the process.
  std::uint64_t identity() const { return identity_; }

  // ---- worker side ----

  // Posts a request and blocks until the host answers, the exchange is cancelled or finished.
  // Throws RenderAcquisitionError with kRenderAcquisitionCancelledMessage when cancelled or
  // finished (before or during the wait; no request is left pending), or with the host's
  // error text; std::logic_error kPendingRequestMessage when a request is already pending.
  RenderDataResponse Request(RenderRequestKind kind, double time);
  // An image request: kind 2 throws std::invalid_argument kExpectedImageRequestMessage before
  // anything is posted. A delivered image belongs to this exchange from then on (its output
  // flag says whether it is the output frame); the result may be empty.
  std::unique_ptr<RenderImage> Image(RenderRequestKind kind, double time);
  // The sampled controls at a time; an answer without settings throws RenderAcquisitionError
  // kMissingSettingsMessage.
  RenderSettings Settings(double time);
  // Queues a notice, dropping the oldest beyond kMaxQueuedNotices. A kind-0 notice with text
  // becomes the last user message.
  void Notice(RenderNotice notice);
  // Waits in ticket order for a permit of the semaphore, then locks the runtime mutex. An empty
  // lease when the exchange is cancelled before or during the wait, or while the mutex was
  // being taken (the mutex and the permit are then given back).
  RuntimeLease AcquireRuntimeLock(FairRuntimeSemaphore& semaphore, std::mutex& runtime_mutex);
  // The runtime mutex alone, tried every 2 ms until taken or cancelled; empty when cancelled.
  std::unique_lock<std::mutex> AcquireRuntimeLock(std::mutex& runtime_mutex);
  void SetPresentedLayer(PresentedLayer layer);
  // Stores the final status, once per render. For codes 2 and above, a non-empty last user
  // message replaces the status text. Never throws: when the text cannot be stored the
  // exchange is cancelled instead, and the host ends the call on the worker's completion.
  void Finish(const Status& status) noexcept;
  // Lists a host image id as released and wakes the host thread (RenderImage's destructor).
  void ReleaseImage(std::uint64_t id);

  // ---- host side ----

  // Waits up to `milliseconds` for a pending unanswered request, a notice, a released image or
  // the end of the render; returns the pending request when one is pending, unanswered and the
  // exchange is not cancelled.
  std::optional<RenderDataRequest> WaitRequest(std::int64_t milliseconds);
  // Accepts the response for the pending request (equal identity, sequence, kind and time, a NaN
  // time matching a NaN time) when none is stored yet and the exchange is neither finished nor
  // cancelled; otherwise drops it and returns false.
  bool Reply(const RenderDataRequest& request, RenderDataResponse response);
  std::vector<RenderNotice> TakeNotices();
  // Called by tests only; no product code calls it.
  std::vector<std::uint64_t> TakeReleasedImages();
  bool Finished() const;
  Status Result() const;
  PresentedLayer TakePresentedLayer();

  // Any thread, any number of times: wakes a worker waiting for a reply or a runtime permit.
  void Cancel();
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  // Results the host reads after the worker has completed.
  // -1 none observed, 0 refused, 1 approved; written by the renderer at the end of the render.
  std::atomic<std::int32_t> observed_rights_approval{-1};
  // The output image's alpha mode, copied when that image is destroyed.
  std::atomic<AlphaAssociation> output_alpha_mode{AlphaAssociation::kStraight};
  // The host layer must report the failure as a host error rather than as a message.
  std::atomic<bool> host_error_requested{false};

 private:
  bool PendingUnanswered() const;

  std::mutex layer_mutex_;
  PresentedLayer presented_layer_;

  const std::uint64_t identity_;

  mutable std::mutex mutex_;
  std::condition_variable condition_;
  std::optional<RenderDataRequest> pending_;
  std::optional<RenderDataResponse> response_;
  std::deque<RenderNotice> notices_;
  std::string last_user_message_;
  std::vector<std::uint64_t> released_images_;
  std::uint64_t request_sequence_ = 0;
  bool finished_ = false;
  Status result_;
  std::atomic<bool> cancelled_{false};
  FairRuntimeSemaphore* waiting_semaphore_ = nullptr;
};

}  // namespace quorbelix::native
