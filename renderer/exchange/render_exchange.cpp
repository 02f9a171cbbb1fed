/*
 * Passes data between a worker thread that blocks for answers and a host thread that polls for
 * work. Request fills pending_ and sleeps, WaitRequest shows that request to the host, Reply fills
 * response_, and Request then takes the answer and empties both slots, so one request at a time is
 * in flight. Notices and the final status go to the host under the same mutex_, while the
 * presented layer has a mutex of its own. Cancellation is an atomic flag that overrides even a
 * stored answer, and RuntimeLease carries a semaphore permit together with the locked runtime
 * mutex.
 */
#include "renderer/exchange/render_exchange.h"

#include <cmath>
#include <new>
#include <stdexcept>
#include <utility>

namespace quorbelix::native {
namespace {

std::uint64_t NextExchangeIdentity() {
  // Relaxed order is enough: only the uniqueness of the number matters, and no other data is
  // published through the counter.
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// Request times match when equal or both NaN: a request at a NaN time can still be answered.
bool SameRequestTime(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

}  // namespace

// ---- RuntimeLease ----

RuntimeLease::RuntimeLease(RuntimeLease&& other) noexcept
    : semaphore_(std::exchange(other.semaphore_, nullptr)),
      runtime_mutex_(std::exchange(other.runtime_mutex_, nullptr)),
      owns_lock_(std::exchange(other.owns_lock_, false)) {}

RuntimeLease& RuntimeLease::operator=(RuntimeLease&& other) noexcept {
  if (this != &other) {
    // What this lease already holds is given back before the other's hold is taken over. Without
    // the self check, a self-move would release the lease's own permit.
    Reset();
    semaphore_ = std::exchange(other.semaphore_, nullptr);
    runtime_mutex_ = std::exchange(other.runtime_mutex_, nullptr);
    owns_lock_ = std::exchange(other.owns_lock_, false);
  }
  return *this;
}

void RuntimeLease::Reset() noexcept {
  // The mutex goes before the permit, so the next permit holder never blocks on it.
  if (owns_lock_ && runtime_mutex_ != nullptr) runtime_mutex_->unlock();
  owns_lock_ = false;
  runtime_mutex_ = nullptr;
  // The members are nulled as they are given back, so a second Reset, or destruction after a
  // Reset, does nothing.
  if (semaphore_ != nullptr) std::exchange(semaphore_, nullptr)->Release();
}

// ---- RenderExchange ----

RenderExchange::RenderExchange() : identity_(NextExchangeIdentity()) {}

RenderExchange::~RenderExchange() { Cancel(); }

RenderDataResponse RenderExchange::Request(RenderRequestKind kind, double time) {
  std::optional<RenderDataResponse> discarded;  // destroyed after the lock is released
  RenderDataResponse response;
  {
    std::unique_lock lock(mutex_);
    if (cancelled() || finished_) throw RenderAcquisitionError(kRenderAcquisitionCancelledMessage);
    if (pending_) throw std::logic_error(kPendingRequestMessage);
    pending_ = RenderDataRequest{identity_, ++request_sequence_, kind, time};
    condition_.notify_all();
    condition_.wait(lock, [this] { return response_.has_value() || cancelled() || finished_; });
    // Cancellation wins over an answer that has already arrived. That answer is moved out and
    // destroyed after the unlock, so no response destructor runs under mutex_.
    if (cancelled() || finished_) {
      pending_.reset();
      discarded = std::move(response_);
      response_.reset();
      lock.unlock();
      discarded.reset();
      throw RenderAcquisitionError(kRenderAcquisitionCancelledMessage);
    }
    response = std::move(*response_);
    // Both slots are emptied under one lock. If response_ were cleared and the lock dropped first,
    // PendingUnanswered would turn true again and WaitRequest would offer the answered request a
    // second time.
    response_.reset();
    pending_.reset();
  }
  if (!response.error.empty()) {
    // The text is moved out first because the reset on the next line would wipe it.
    std::string error = std::move(response.error);
    response = RenderDataResponse{};  // the image goes before the throw
    throw RenderAcquisitionError(error);
  }
  return response;
}

std::unique_ptr<RenderImage> RenderExchange::Image(RenderRequestKind kind, double time) {
  if (kind == RenderRequestKind::kSettings) throw std::invalid_argument(kExpectedImageRequestMessage);
  std::unique_ptr<RenderImage> image = Request(kind, time).image;
  if (image) {
    // The image points back at this exchange from here on, so it must be destroyed before the
    // exchange is.
    image->exchange = this;
    image->output = kind == RenderRequestKind::kOutputImage;
  }
  return image;
}

RenderSettings RenderExchange::Settings(double time) {
  RenderDataResponse response = Request(RenderRequestKind::kSettings, time);
  if (!response.settings) throw RenderAcquisitionError(kMissingSettingsMessage);
  return std::move(*response.settings);
}

void RenderExchange::Notice(RenderNotice notice) {
  // Declared before the lock, so the dropped notice is destroyed after the mutex is released.
  std::optional<RenderNotice> dropped;
  std::lock_guard lock(mutex_);
  if (notice.kind == RenderNoticeKind::kPersistentMessage && !notice.text.empty()) {
    last_user_message_ = notice.text;
  }
  // With 64 notices queued, the 65th pushes out the front one and the size stays 64.
  // last_user_message_ is a separate copy, so it outlives both dropping and draining.
  if (notices_.size() >= kMaxQueuedNotices) {
    dropped = std::move(notices_.front());
    notices_.pop_front();
  }
  notices_.push_back(std::move(notice));
  condition_.notify_all();
}

RuntimeLease RenderExchange::AcquireRuntimeLock(FairRuntimeSemaphore& semaphore, std::mutex& runtime_mutex) {
  {
    std::lock_guard lock(mutex_);
    if (cancelled()) return {};
    waiting_semaphore_ = &semaphore;
  }
  // The wait runs without mutex_, because Cancel needs that mutex to read waiting_semaphore_ and
  // wake the waiters.
  const bool acquired = semaphore.AcquireUnlessCancelled([this] { return cancelled(); });
  {
    std::lock_guard lock(mutex_);
    waiting_semaphore_ = nullptr;
  }
  if (!acquired) return {};
  runtime_mutex.lock();
  // No lease exists yet to clean up, so both holds are returned by hand, in the order
  // RuntimeLease::Reset uses.
  if (cancelled()) {
    runtime_mutex.unlock();
    semaphore.Release();
    return {};
  }
  return RuntimeLease(&semaphore, &runtime_mutex, true);
}

std::unique_lock<std::mutex> RenderExchange::AcquireRuntimeLock(std::mutex& runtime_mutex) {
  constexpr auto kRetry = std::chrono::milliseconds(2);
  while (!cancelled()) {
    std::unique_lock runtime(runtime_mutex, std::try_to_lock);
    if (runtime.owns_lock()) {
      if (!cancelled()) return runtime;
      break;  // taken just as the cancellation came: give it back
    }
    std::unique_lock lock(mutex_);
    // Nothing signals condition_ when the runtime mutex becomes free, hence the timed retry; a
    // cancellation ends the pause early.
    condition_.wait_for(lock, kRetry, [this] { return cancelled(); });
  }
  return {};
}

void RenderExchange::SetPresentedLayer(PresentedLayer layer) {
  // Receives the old layer and is declared before the lock, so that layer is destroyed after
  // layer_mutex_ is released.
  PresentedLayer previous;
  std::lock_guard lock(layer_mutex_);
  previous = std::exchange(presented_layer_, std::move(layer));
}

void RenderExchange::Finish(const Status& status) noexcept {
  try {
    std::lock_guard lock(mutex_);
    // Copying the text can throw, so the status is completed aside before result_ and finished_
    // change. Code 2 with the last message "A" stores "A"; code 1 keeps its own text.
    Status stored = status;
    if (ToInt(status.code) >= 2 && !last_user_message_.empty()) stored.message = last_user_message_;
    result_ = std::move(stored);
    finished_ = true;
    condition_.notify_all();
  } catch (...) {
    cancelled_.store(true, std::memory_order_release);
    // Waking needs no allocation; the lock may be what failed, so notify without it as well.
    condition_.notify_all();
  }
}

void RenderExchange::ReleaseImage(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  released_images_.push_back(id);
  condition_.notify_all();
}

// The caller must hold mutex_, which guards both slots.
bool RenderExchange::PendingUnanswered() const {
  return pending_.has_value() && !response_.has_value() && !cancelled();
}

std::optional<RenderDataRequest> RenderExchange::WaitRequest(std::int64_t milliseconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  std::unique_lock lock(mutex_);
  condition_.wait_until(lock, deadline, [this] {
    return finished_ || !notices_.empty() || !released_images_.empty() || PendingUnanswered();
  });
  // An empty result does not prove a timeout: a notice or the end of the render gives it too, so
  // the caller has to look at those separately.
  if (PendingUnanswered()) return pending_;
  return std::nullopt;
}

bool RenderExchange::Reply(const RenderDataRequest& request, RenderDataResponse response) {
  {
    std::lock_guard lock(mutex_);
    // The sequence refuses late duplicates: once the worker has consumed answer 1 and posted
    // request 2, another reply to request 1 returns false.
    const bool accepted = pending_.has_value() && !response_.has_value() && !finished_ && !cancelled() &&
                          request.exchange_identity == pending_->exchange_identity &&
                          request.sequence == pending_->sequence && request.kind == pending_->kind &&
                          SameRequestTime(request.time, pending_->time);
    if (accepted) {
      response_ = std::move(response);
      condition_.notify_all();
      return true;
    }
  }
  return false;  // the refused response is dropped here, outside the lock
}

std::vector<RenderNotice> RenderExchange::TakeNotices() {
  std::lock_guard lock(mutex_);
  std::vector<RenderNotice> taken(std::make_move_iterator(notices_.begin()),
                                  std::make_move_iterator(notices_.end()));
  // Moving from the entries leaves them in the deque; uncleared, they would be handed out again,
  // emptied, and would keep ending WaitRequest's wait.
  notices_.clear();
  return taken;
}

std::vector<std::uint64_t> RenderExchange::TakeReleasedImages() {
  std::lock_guard lock(mutex_);
  return std::exchange(released_images_, {});
}

bool RenderExchange::Finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

Status RenderExchange::Result() const {
  std::lock_guard lock(mutex_);
  return result_;
}

PresentedLayer RenderExchange::TakePresentedLayer() {
  std::lock_guard lock(layer_mutex_);
  return std::exchange(presented_layer_, PresentedLayer{});
}

void RenderExchange::Cancel() {
  cancelled_.store(true, std::memory_order_release);
  // Taking the mutex after setting the flag closes the gap between a waiter's check and its sleep.
  // It also keeps waiting_semaphore_ from being cleared until WakeWaiters has returned.
  std::lock_guard lock(mutex_);
  if (waiting_semaphore_ != nullptr) waiting_semaphore_->WakeWaiters();
  condition_.notify_all();
}

}  // namespace quorbelix::native
