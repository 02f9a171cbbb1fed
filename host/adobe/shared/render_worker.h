#pragma once
// The thread that runs an effect instance's renderer, so that the host's own thread stays free to
// answer the renderer's requests for frames and controls while a render runs.
//
// One worker per instance, one POSIX thread per worker with an 8 MiB stack (the renderer's call
// chains are deep), created at the first successful submission and reused for every later one.
// There is a single job slot and no queue: one job may run while a second waits in the slot; a
// third submission is refused until the slot is free again. Jobs run one at a time in submission
// order, with no lock held.
//
// Destruction stops the worker: a job already waiting in the slot still runs, then the thread ends
// and is joined. Submissions after that point are refused.
//
// Lock order: the worker thread takes a job's completion mutex only after releasing the worker
// mutex; no path holds both, and a waiter never touches the worker mutex.

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quorbelix::adobe {

class RenderWorker {
 public:
  // The shared record of one job's end: done becomes true exactly once, after the job returned
  // (ok) or threw (not ok).
  struct Completion {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    bool ok = false;
  };

  // What a submitter holds of its job.
  class Work {
   public:
    explicit Work(std::shared_ptr<Completion> completion) : completion_(std::move(completion)) {}
    // Blocks until the job has ended; true when it returned normally.
    bool Wait() const;

   private:
    std::shared_ptr<Completion> completion_;
  };

  RenderWorker() = default;
  // Stops the worker: runs a job still waiting in the slot, then joins the thread. Never throws.
  ~RenderWorker();
  RenderWorker(const RenderWorker&) = delete;
  RenderWorker& operator=(const RenderWorker&) = delete;

  // Stops the worker for good: later submissions are refused, a job still waiting in the slot
  // runs, then the thread ends and is joined here. Idempotent; never throws.
  void Stop() noexcept;

  // Puts the job in the slot and wakes the worker. Empty while the worker is stopping or a job is
  // still waiting in the slot. Throws std::system_error (generic category, the creation's error
  // number) when the thread cannot be started; the job is then not queued.
  std::optional<Work> Submit(std::function<void()> job);

 private:
  static void* ThreadStart(void* worker);
  void Loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<std::pair<std::function<void()>, std::shared_ptr<Completion>>> slot_;
  pthread_t thread_{};
  bool started_ = false;
  bool stopping_ = false;
};

namespace internal {

// Worker threads created in this process so far.
// Called by tests only; no product code calls it.
std::uint64_t RenderWorkerThreadsStarted();
// Worker threads that have not yet ended.
// Called by tests only; no product code calls it.
std::uint64_t RenderWorkerThreadsRunning();
// Stops that have marked their worker stopping and begun joining its thread, so that a test can
// act while a stop is known to wait for the running job.
std::uint64_t RenderWorkerJoinsBegun();

// Fails the next thread creations of every render worker with the given error number, for tests.
class ScopedRenderWorkerStartFailure {
 public:
  explicit ScopedRenderWorkerStartFailure(int error_number);
  ~ScopedRenderWorkerStartFailure();
  ScopedRenderWorkerStartFailure(const ScopedRenderWorkerStartFailure&) = delete;
  ScopedRenderWorkerStartFailure& operator=(const ScopedRenderWorkerStartFailure&) = delete;
};

}  // namespace internal
}  // namespace quorbelix::adobe
