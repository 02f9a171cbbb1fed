#include "imaging/task_threads.h"

#include <algorithm>
#include <new>
#include <system_error>
#include <utility>

#include "imaging/task_group.h"
#include "platform/never_destroyed.h"

namespace quorbelix {
namespace {

// How long a parked thread waits for a job before it ends. A render's stages hand out tasks all
// through a frame, and frames follow each other closely while a host plays or exports; a process
// left idle keeps its threads no longer than this.
constexpr std::chrono::seconds kParkTime{2};

}  // namespace

struct TaskThreads::Worker {
  std::thread thread;
  std::condition_variable wake;
  TaskThreadJob job;                 // handed over under the pool's mutex once the thread runs
  bool has_job = false;              // a parked thread was given `job`
  bool registered = false;           // the thread is among workers_
  bool dismissed = false;            // its park time passed with no job: it ends
  TaskThreadClock::TimePoint until;  // when its park time ends
};

TaskThreads::TaskThreads(std::size_t most_parked, std::chrono::steady_clock::duration park_time,
                         const TaskThreadClock* clock)
    : most_parked_(most_parked), park_time_(park_time), clock_(clock) {
  // Parking never allocates, so a thread that ends its job always finds its place.
  parked_.reserve(most_parked_);
}

TaskThreads::~TaskThreads() { Stop(false); }

TaskThreadClock::TimePoint TaskThreads::Now() const {
  return clock_ != nullptr ? clock_->Now() : std::chrono::steady_clock::now();
}

bool TaskThreads::Start(TaskThreadJob& job) {
  {
    const std::lock_guard lock(mutex_);
    if (closing_) return false;
    if (!parked_.empty()) {
      Worker* const worker = parked_.back();
      parked_.pop_back();
      worker->job = std::move(job);
      worker->has_job = true;
      worker->wake.notify_one();
      return true;
    }
    try {
      // Room for this thread and every other one being started, so that taking it in below
      // cannot fail once it runs.
      workers_.reserve(workers_.size() + starting_ + 1);
    } catch (const std::bad_alloc&) {
      return false;
    }
    ++starting_;
  }
  // The thread is started outside the lock: mapping its stack may wait behind other threads'
  // unmapping, and threads that end their jobs meanwhile must still be able to park.
  std::unique_ptr<Worker> worker;
  bool started = false;
  try {
    worker = std::make_unique<Worker>();
    worker->job = std::move(job);
    Worker* const serving = worker.get();
    worker->thread = std::thread([this, serving] { Serve(serving); });
    started = true;
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  if (!started && worker != nullptr && worker->job.run) job = std::move(worker->job);
  const std::lock_guard lock(mutex_);
  --starting_;
  if (started) {
    worker->registered = true;
    worker->wake.notify_one();
    workers_.push_back(std::move(worker));
    ++started_;
  }
  if (starting_ == 0) starts_done_.notify_all();
  return started;
}

void TaskThreads::Serve(Worker* worker) noexcept {
  std::unique_lock lock(mutex_, std::defer_lock);
  // The first job was given before the thread started; later ones under the lock.
  TaskThreadJob job = std::move(worker->job);
  bool park = true;
  while (park) {
    job.run();
    job.run = nullptr;  // what the task captured is freed here, before its owner hears it ended
    lock.lock();
    park = !closing_ && parked_.size() < most_parked_;
    if (park) {
      worker->has_job = false;
      worker->until = Now() + park_time_;
      parked_.push_back(worker);
    }
    lock.unlock();
    if (job.ended != nullptr) job.ended(job.context);
    job = TaskThreadJob{};
    if (!park) break;
    lock.lock();
    while (!worker->has_job && !worker->dismissed && !closing_) {
      if (clock_ != nullptr) {
        clock_->WaitUntil(worker->wake, lock, worker->until);
      } else {
        worker->wake.wait_until(lock, worker->until);
      }
      if (!worker->has_job && !worker->dismissed && !closing_ && Now() >= worker->until) {
        EndParkedLocked(worker);
      }
    }
    park = worker->has_job;
    if (park) job = std::move(worker->job);
    lock.unlock();
  }
  lock.lock();
  // While Stop runs, it joins this thread with the others.
  if (closing_) return;
  // Ending on its own: this thread leaves the pool's list, and joins the one that ended before
  // it, so that one ended thread at most waits to be joined (by the next to end, or by Stop).
  worker->wake.wait(lock, [worker] { return worker->registered; });
  const auto own = std::find_if(workers_.begin(), workers_.end(),
                                [worker](const std::unique_ptr<Worker>& w) { return w.get() == worker; });
  std::unique_ptr<Worker> earlier = std::move(ended_);
  ended_ = std::move(*own);
  workers_.erase(own);
  lock.unlock();
  if (earlier != nullptr && earlier->thread.joinable()) {
    try {
      earlier->thread.join();
    } catch (const std::system_error&) {
      // join fails only for a thread that is not joinable or is this one; neither is the case.
      if (earlier->thread.joinable()) earlier->thread.detach();
    }
  }
}

void TaskThreads::EndParkedLocked(Worker* worker) {
  worker->dismissed = true;
  std::erase(parked_, worker);
  worker->wake.notify_one();
}

void TaskThreads::TimeChanged() {
  const std::lock_guard lock(mutex_);
  const TaskThreadClock::TimePoint now = Now();
  std::vector<Worker*> due;
  for (Worker* worker : parked_) {
    if (now >= worker->until) due.push_back(worker);
  }
  for (Worker* worker : due) EndParkedLocked(worker);
}

void TaskThreads::Stop(bool reopen) noexcept {
  const std::lock_guard stopping(stop_mutex_);
  std::vector<std::unique_ptr<Worker>> workers;
  std::unique_ptr<Worker> ended;
  {
    std::unique_lock lock(mutex_);
    closing_ = true;
    for (Worker* worker : parked_) worker->wake.notify_one();
    parked_.clear();
    starts_done_.wait(lock, [this] { return starting_ == 0; });
    workers.swap(workers_);
    ended = std::move(ended_);
  }
  if (ended != nullptr) workers.push_back(std::move(ended));
  for (const std::unique_ptr<Worker>& worker : workers) {
    try {
      if (worker->thread.get_id() == std::this_thread::get_id()) {
        worker->thread.detach();  // only when a task ends the process; joining would deadlock
      } else if (worker->thread.joinable()) {
        worker->thread.join();
      }
    } catch (const std::system_error&) {
      if (worker->thread.joinable()) worker->thread.detach();
    }
  }
  if (!reopen) return;
  const std::lock_guard lock(mutex_);
  closing_ = false;
}

std::size_t TaskThreads::parked() const {
  const std::lock_guard lock(mutex_);
  return parked_.size();
}

std::uint64_t TaskThreads::started() const {
  const std::lock_guard lock(mutex_);
  return started_;
}

namespace {

struct TaskThreadsCloser {
  TaskThreads* pool;
  ~TaskThreadsCloser() { pool->Stop(false); }
};

}  // namespace

// The pool is never destroyed, so a task given while the process ends finds a valid pool; the
// closer, destroyed at exit or when the module is unloaded, joins its threads. It lives on the
// heap rather than in the module's own storage, so that what it holds stays reachable for the leak
// checker after an unload.
TaskThreads& ProcessTaskThreads() {
  static TaskThreads* const pool = NeverDestroyed(new TaskThreads(MaximumTaskThreads(), kParkTime));
  static const TaskThreadsCloser closer{pool};
  return *pool;
}

void StopTaskThreads() noexcept { ProcessTaskThreads().Stop(); }

}  // namespace quorbelix
