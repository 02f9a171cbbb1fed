/*
 * Holds the process-wide interface state: pointer button, application state, main thread identity,
 * window driver and a queue of delayed callbacks. Single values are atomics, while the application
 * state and the queue each have their own mutex. The queue keeps a clock that moves only in
 * Advance, which runs due callbacks on the calling thread with the lock released.
 */
#include "platform/shell/ui_services.h"

#include <atomic>
#include <map>
#include <mutex>
#include <utility>

#include "platform/never_destroyed.h"

namespace quorbelix::platform {
namespace {

std::atomic<bool> g_pointer_down{false};
// Not owned: installing another driver does not delete the old one. The release store and acquire
// load let a reader see the driver as it was set up before installation.
std::atomic<WindowDriver*> g_driver{nullptr};

struct AppStateHolder {
  std::mutex mutex;
  ApplicationState state;
  // Meaningful only while has_main_thread is true; ClearMainThread leaves the old id in place.
  std::thread::id main_thread;
  bool has_main_thread = false;
};

AppStateHolder& App() {
  static AppStateHolder* holder = NeverDestroyed(new AppStateHolder());
  return *holder;
}

}  // namespace

bool SharedPointerButtonDown() noexcept { return g_pointer_down.load(std::memory_order_acquire); }
void SetSharedPointerButtonDown(bool down) noexcept { g_pointer_down.store(down, std::memory_order_release); }

ApplicationState CurrentApplicationState() noexcept {
  AppStateHolder& app = App();
  std::lock_guard lock(app.mutex);
  return app.state;
}

void SetApplicationState(const ApplicationState& state) noexcept {
  AppStateHolder& app = App();
  std::lock_guard lock(app.mutex);
  app.state = state;
}

void BecomeMainThread() noexcept {
  AppStateHolder& app = App();
  std::lock_guard lock(app.mutex);
  app.main_thread = std::this_thread::get_id();
  app.has_main_thread = true;
}

void ClearMainThread() noexcept {
  AppStateHolder& app = App();
  std::lock_guard lock(app.mutex);
  app.has_main_thread = false;
}

bool IsMainThread() noexcept {
  AppStateHolder& app = App();
  std::lock_guard lock(app.mutex);
  return app.has_main_thread && app.main_thread == std::this_thread::get_id();
}

struct MainQueue::Impl {
  mutable std::mutex mutex;
  std::chrono::nanoseconds now{0};
  // Breaks ties between equal due times, and keeps their map keys distinct so that emplace does
  // not drop a callback.
  std::uint64_t next_order = 0;
  bool refuse = false;
  // (due time, order of queueing) -> callback
  std::map<std::pair<std::chrono::nanoseconds, std::uint64_t>, Callback> queued;
};

MainQueue& MainQueue::Instance() {
  static MainQueue* queue = NeverDestroyed(new MainQueue());
  return *queue;
}

MainQueue::Impl* MainQueue::impl() {
  static Impl* state = NeverDestroyed(new Impl());
  return state;
}

const MainQueue::Impl* MainQueue::impl() const { return const_cast<MainQueue*>(this)->impl(); }

bool MainQueue::Schedule(std::chrono::milliseconds delay, Callback callback) {
  if (!callback) return false;
  Impl& q = *impl();
  std::lock_guard lock(q.mutex);
  if (q.refuse) return false;
  const auto due = q.now + std::chrono::duration_cast<std::chrono::nanoseconds>(delay);
  q.queued.emplace(std::make_pair(due, q.next_order++), std::move(callback));
  return true;
}

std::size_t MainQueue::Advance(std::chrono::nanoseconds step) {
  Impl& q = *impl();
  std::chrono::nanoseconds target;
  {
    std::lock_guard lock(q.mutex);
    // The end of the step is fixed before any callback runs, so work queued along the way cannot
    // extend it.
    target = q.now + step;
  }
  std::size_t ran = 0;
  for (;;) {
    Callback callback;
    {
      std::lock_guard lock(q.mutex);
      auto first = q.queued.begin();
      if (first == q.queued.end() || first->first.first > target) {
        q.now = target;
        return ran;
      }
      // The clock stops at each due time, so delays queued by a callback count from there. With
      // the clock at 0 and a callback due at 10 ms, Advance(50 ms) also runs one it queues with a
      // 30 ms delay (due at 40), but leaves one with 45 ms (due at 55). The check keeps an overdue
      // callback from turning the clock back.
      if (first->first.first > q.now) q.now = first->first.first;
      callback = std::move(first->second);
      // Removed before it runs, and run outside the lock, so the callback can use the queue, even
      // to schedule itself again.
      q.queued.erase(first);
    }
    callback();  // queued callbacks throw nothing
    ++ran;
  }
}

std::chrono::nanoseconds MainQueue::Now() const {
  const Impl& q = *impl();
  std::lock_guard lock(q.mutex);
  return q.now;
}

std::size_t MainQueue::pending() const {
  const Impl& q = *impl();
  std::lock_guard lock(q.mutex);
  return q.queued.size();
}

std::optional<std::chrono::nanoseconds> MainQueue::NextDue() const {
  const Impl& q = *impl();
  std::lock_guard lock(q.mutex);
  if (q.queued.empty()) return std::nullopt;
  return q.queued.begin()->first.first;
}

void MainQueue::SetRefuseScheduling(bool refuse) noexcept {
  Impl& q = *impl();
  std::lock_guard lock(q.mutex);
  q.refuse = refuse;
}

void MainQueue::DropAll() noexcept {
  Impl& q = *impl();
  // Declared before the lock so that it is destroyed after the unlock: destroying a callback may
  // run destructors that call into the queue, which would otherwise deadlock.
  std::map<std::pair<std::chrono::nanoseconds, std::uint64_t>, Callback> dropped;
  std::lock_guard lock(q.mutex);
  dropped.swap(q.queued);
}

WindowDriver* CurrentWindowDriver() noexcept { return g_driver.load(std::memory_order_acquire); }
void InstallWindowDriver(WindowDriver* driver) noexcept { g_driver.store(driver, std::memory_order_release); }

}  // namespace quorbelix::platform
