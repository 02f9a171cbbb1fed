/*
 * Runs submitted jobs one after another on a thread started on demand. `Submit` fills the slot
 * under the worker mutex and wakes `Loop`, which takes the job out, runs it unlocked and publishes
 * the result in the shared completion that `Work::Wait` blocks on. The stop flag is guarded by the
 * same mutex as the slot, so a job is either refused or seen by the loop before it ends.
 */
#include "host/adobe/shared/render_worker.h"

#include <atomic>
#include <cerrno>
#include <system_error>

namespace quorbelix::adobe {
namespace {

constexpr std::size_t kWorkerStackBytes = std::size_t{8} << 20;

std::atomic<std::uint64_t> g_threads_started{0};
std::atomic<std::uint64_t> g_threads_running{0};
std::atomic<int> g_forced_start_error{0};

// Starts `worker` on a thread of its own with the worker's stack size; 0 or the error number.
int StartThread(pthread_t& thread, void* (*start)(void*), void* worker) {
  // A forced error returns before a thread exists, so neither counter moves.
  if (const int forced = g_forced_start_error.load(std::memory_order_acquire); forced != 0) return forced;
  pthread_attr_t attributes;
  if (const int error = pthread_attr_init(&attributes); error != 0) return error;
  int error = pthread_attr_setstacksize(&attributes, kWorkerStackBytes);
  if (error == 0) error = pthread_create(&thread, &attributes, start, worker);
  pthread_attr_destroy(&attributes);
  // `Submit` holds the worker mutex here and `Loop` needs it first, so the running count is raised
  // before the new thread can lower it.
  if (error == 0) {
    g_threads_started.fetch_add(1, std::memory_order_relaxed);
    g_threads_running.fetch_add(1, std::memory_order_relaxed);
  }
  return error;
}

}  // namespace

bool RenderWorker::Work::Wait() const {
  std::unique_lock lock(completion_->mutex);
  // The predicate covers a job that ended before the wait began, as well as spurious wake-ups.
  completion_->changed.wait(lock, [&] { return completion_->done; });
  return completion_->ok;
}

RenderWorker::~RenderWorker() {
  Stop();
  // A job the thread never reached (there was no thread) is dropped unrun.
  slot_.reset();
}

void RenderWorker::Stop() noexcept {
  bool joinable = false;
  pthread_t thread{};
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    // Clearing the flag under the lock lets only one call join the thread; a repeated `Stop` finds
    // false and skips the join.
    joinable = std::exchange(started_, false);
    thread = thread_;
  }
  // Joined with the mutex released, because `Loop` needs it to see the stop and return; holding it
  // would deadlock.
  if (joinable) pthread_join(thread, nullptr);
}

std::optional<RenderWorker::Work> RenderWorker::Submit(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  if (stopping_ || slot_.has_value()) return std::nullopt;
  auto completion = std::make_shared<Completion>();
  if (!started_) {
    if (const int error = StartThread(thread_, &RenderWorker::ThreadStart, this); error != 0) {
      // `started_` is still false and the slot empty, so a later submission tries to start the
      // thread again.
      lock.unlock();
      throw std::system_error(error, std::generic_category(), "render worker thread");
    }
    started_ = true;
  }
  slot_.emplace(std::move(job), completion);
  wake_.notify_one();
  return Work(std::move(completion));
}

void* RenderWorker::ThreadStart(void* worker) {
  static_cast<RenderWorker*>(worker)->Loop();
  g_threads_running.fetch_sub(1, std::memory_order_relaxed);
  return nullptr;
}

void RenderWorker::Loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!stopping_) wake_.wait(lock, [&] { return stopping_ || slot_.has_value(); });
    // The thread ends only with an empty slot, so a job accepted before the stop is still run.
    if (!slot_.has_value()) return;
    auto [job, completion] = std::move(*slot_);
    // Moving from the optional leaves it engaged; without the reset the slot would look full and
    // refuse submissions while this job runs.
    slot_.reset();
    lock.unlock();

    bool ok = false;
    try {
      job();
      ok = true;
    } catch (...) {
    }
    // Destroys the job's captures before the end is published, so they are gone by the time a
    // waiter returns and frees what they refer to.
    job = nullptr;
    {
      std::lock_guard done_lock(completion->mutex);
      completion->ok = ok;
      completion->done = true;
    }
    // This thread's share keeps the condition variable alive even if the waiter has already
    // dropped its own.
    completion->changed.notify_all();

    lock.lock();
    completion.reset();
  }
}

namespace internal {

std::uint64_t RenderWorkerThreadsStarted() { return g_threads_started.load(std::memory_order_relaxed); }
std::uint64_t RenderWorkerThreadsRunning() { return g_threads_running.load(std::memory_order_relaxed); }

ScopedRenderWorkerStartFailure::ScopedRenderWorkerStartFailure(int error_number) {
  g_forced_start_error.store(error_number, std::memory_order_release);
}

ScopedRenderWorkerStartFailure::~ScopedRenderWorkerStartFailure() {
  g_forced_start_error.store(0, std::memory_order_release);
}

}  // namespace internal
}  // namespace quorbelix::adobe
