// The row pool behind ParallelForRows, and the choice between it and OpenCV's parallel loop (see
// row_blocks.h).
//
// Every hand-over between threads goes through the pool's mutex: a worker joins and leaves a loop
// under it, and the caller returns only after it has seen, under it, that no worker is still
// inside its loop, so the rows the workers wrote are visible to the caller. Chunks are handed out
// by an atomic ticket, which only orders who runs what.
//
// Shutdown: the pool's storage is never destroyed, so a loop started while the process ends finds
// a valid pool; it then runs on its caller. A static closer, destroyed at exit or when the module
// is unloaded, stops and joins the workers: none is left running code that goes away, and none
// keeps the process from ending. StopRowPool joins them earlier, at the plug-in's global setdown.

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "imaging/row_blocks.h"

namespace quorbelix {
namespace {

using RowBody = std::function<void(const cv::Range&)>;

// Chunks a thread count is given; a loop's rows are cut into about this many per thread, so that
// threads that start late or run slowly still find work.
constexpr int kChunksPerThread = 4;

constexpr char kWorkerName[] = "quorbelix-rows";

// How long a worker that ran out of work, or a caller whose last chunks run elsewhere, keeps
// looking before it sleeps: some 30 microseconds of pause instructions. Row loops of one stage
// follow each other closely, and waking a sleeping thread costs more than that; a thread with
// nothing to do for longer sleeps.
constexpr int kPauses = 200;

inline void Pause() noexcept;

// Takes the lock, trying for a short while before sleeping on it: the workers that join or leave a
// loop hold it for a few instructions, and a thread put to sleep on it wakes much later.
void LockSoon(std::unique_lock<std::mutex>& lock) noexcept {
  for (int i = 0; i < kPauses; ++i) {
    if (lock.try_lock()) return;
    Pause();
  }
  lock.lock();
}

inline void Pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// One loop given to the pool. Lives on its caller's stack until no worker is inside it.
struct PoolLoop {
  PoolLoop(const cv::Range& rows, const RowBody& row_body, int threads)
      : body(row_body), first(rows.start), last(rows.end) {
    const int count = rows.end - rows.start;
    const int wanted = threads * kChunksPerThread;
    chunk_rows = (count + wanted - 1) / wanted;
    chunks = (count + chunk_rows - 1) / chunk_rows;
    helpers_wanted = std::min(threads - 1, chunks - 1);
  }

  // Runs chunks until none is left, one has failed, or `stop` is set; answers the exception of a
  // chunk that threw here.
  std::exception_ptr RunChunks(const std::atomic<bool>* stop) noexcept {
    for (;;) {
      if (failed.load(std::memory_order_relaxed)) return nullptr;
      if (stop != nullptr && stop->load(std::memory_order_relaxed)) return nullptr;
      const int index = next.fetch_add(1, std::memory_order_relaxed);
      if (index >= chunks) return nullptr;
      const int start = first + index * chunk_rows;
      try {
        body(cv::Range(start, std::min(last, start + chunk_rows)));
      } catch (...) {
        failed.store(true, std::memory_order_relaxed);
        return std::current_exception();
      }
    }
  }

  bool Exhausted() const {
    return next.load(std::memory_order_relaxed) >= chunks || failed.load(std::memory_order_relaxed);
  }

  const RowBody& body;
  const int first;
  const int last;
  int chunk_rows = 1;
  int chunks = 1;
  int helpers_wanted = 0;
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  // Under the pool's mutex.
  int helpers = 0;                  // workers that joined
  int inside = 0;                   // of those, the ones still running chunks
  std::atomic<int> inside_hint{0};  // `inside`, for the caller's look before it sleeps
  std::exception_ptr error;
  std::condition_variable workers_left;
};

class RowPool {
 public:
  // Runs `loop` on this thread and on the workers that join it; returns once every chunk taken has
  // ended, rethrowing the exception of a chunk that threw.
  void Run(PoolLoop& loop) {
    int wake = 0;
    bool listed = false;
    {
      std::lock_guard lock(mutex_);
      if (!closed_) {
        try {
          open_.push_back(&loop);
          listed = true;
          posted_.fetch_add(1, std::memory_order_relaxed);
        } catch (const std::bad_alloc&) {
          // Not listed: the loop runs on this thread alone.
        }
      }
      if (listed) {
        wake = std::clamp(idle_ - tokens_, 0, loop.helpers_wanted - looking_.load(std::memory_order_relaxed));
        tokens_ += wake;
        StartWorkersLocked(loop.helpers_wanted - wake);
      }
    }
    for (int i = 0; i < wake; ++i) wake_.notify_one();
    std::exception_ptr own = loop.RunChunks(nullptr);
    std::exception_ptr theirs;
    if (listed) {
      for (int i = 0; i < kPauses && loop.inside_hint.load(std::memory_order_relaxed) != 0; ++i) Pause();
      std::unique_lock lock(mutex_, std::defer_lock);
      LockSoon(lock);
      UnlistLocked(loop);
      loop.workers_left.wait(lock, [&] { return loop.inside == 0; });
      theirs = loop.error;
    }
    if (own) std::rethrow_exception(own);
    if (theirs) std::rethrow_exception(theirs);
  }

  // Stops and joins the workers; with `reopen` the next loop starts them again, else loops run on
  // their callers from now on. A worker busy with a chunk finishes it first; the loop's caller
  // runs the rest.
  void Stop(bool reopen) noexcept {
    const std::lock_guard stopping(stop_mutex_);
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
      closing_.store(true, std::memory_order_relaxed);
      workers.swap(workers_);
      std::vector<PoolLoop*>().swap(open_);
    }
    wake_.notify_all();
    for (std::thread& worker : workers) {
      try {
        if (worker.get_id() == std::this_thread::get_id()) {
          worker.detach();  // only when a row body ends the process; joining would deadlock
        } else {
          worker.join();
        }
      } catch (const std::system_error&) {
        if (worker.joinable()) worker.detach();
      }
    }
    if (!reopen) return;
    std::lock_guard lock(mutex_);
    idle_ = 0;
    tokens_ = 0;
    closed_ = false;
    closing_.store(false, std::memory_order_relaxed);
  }

 private:
  // Starts up to `count` more workers, never more than the machine's threads less the caller's
  // (or a loop's helpers, when OpenCV is given more threads than that). A worker that cannot be
  // started is done without: the loops run on fewer threads.
  void StartWorkersLocked(int count) noexcept {
    static const int machine = std::max(2, static_cast<int>(std::thread::hardware_concurrency())) - 1;
    int limit = machine;
    for (const PoolLoop* loop : open_) limit = std::max(limit, loop->helpers_wanted);
    for (; count > 0 && static_cast<int>(workers_.size()) < limit; --count) {
      try {
        workers_.reserve(workers_.size() + 1);
        workers_.emplace_back([this] { Work(); });
      } catch (...) {
        return;
      }
    }
  }

  void UnlistLocked(const PoolLoop& loop) noexcept {
    const auto found = std::find(open_.begin(), open_.end(), &loop);
    if (found != open_.end()) open_.erase(found);
  }

  // The listed loop with room for a helper and chunks left that has the fewest helpers (the
  // earliest among equals); drops the loops with nothing left to hand out.
  PoolLoop* PickLocked() noexcept {
    PoolLoop* best = nullptr;
    for (auto it = open_.begin(); it != open_.end();) {
      PoolLoop* loop = *it;
      if (loop->Exhausted() || loop->helpers >= loop->helpers_wanted) {
        it = open_.erase(it);
        continue;
      }
      if (best == nullptr || loop->helpers < best->helpers) best = loop;
      ++it;
    }
    return best;
  }

  // Looks for a new loop for a short while with the lock released; true when one was posted.
  bool Look(std::unique_lock<std::mutex>& lock) noexcept {
    const std::uint64_t seen = posted_.load(std::memory_order_relaxed);
    looking_.fetch_add(1, std::memory_order_relaxed);
    lock.unlock();
    for (int i = 0; i < kPauses && posted_.load(std::memory_order_relaxed) == seen &&
                    !closing_.load(std::memory_order_relaxed);
         ++i)
      Pause();
    LockSoon(lock);
    looking_.fetch_sub(1, std::memory_order_relaxed);
    // Checked under the lock: a loop posted after the last look is seen here, not missed.
    return posted_.load(std::memory_order_relaxed) != seen;
  }

  void Work() noexcept {
    // Named so that a thread list or a debugger tells the pool's workers apart.
    pthread_setname_np(pthread_self(), kWorkerName);
    std::unique_lock lock(mutex_);
    for (;;) {
      if (closed_) return;
      PoolLoop* loop = PickLocked();
      if (loop == nullptr) {
        if (Look(lock)) continue;
        ++idle_;
        wake_.wait(lock, [&] { return tokens_ > 0 || closed_; });
        --idle_;
        if (tokens_ > 0) --tokens_;
        continue;
      }
      ++loop->helpers;
      ++loop->inside;
      loop->inside_hint.store(loop->inside, std::memory_order_relaxed);
      if (loop->helpers >= loop->helpers_wanted) UnlistLocked(*loop);
      lock.unlock();
      std::exception_ptr error = loop->RunChunks(&closing_);
      LockSoon(lock);
      if (error && !loop->error) loop->error = error;
      // Notified under the lock: the caller may end the loop's life as soon as it sees this.
      loop->inside_hint.store(loop->inside - 1, std::memory_order_relaxed);
      if (--loop->inside == 0) loop->workers_left.notify_all();
    }
  }

  std::mutex stop_mutex_;  // one Stop at a time
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<PoolLoop*> open_;  // loops that may take another helper
  std::vector<std::thread> workers_;
  int idle_ = 0;    // workers waiting for a wake-up
  int tokens_ = 0;  // wake-ups given and not yet taken
  bool closed_ = false;
  std::atomic<bool> closing_{false};      // closed_, for workers between chunks
  std::atomic<std::uint64_t> posted_{0};  // loops listed so far
  std::atomic<int> looking_{0};           // workers looking for a loop before they sleep
};

struct RowPoolCloser {
  RowPool* pool;
  ~RowPoolCloser() { pool->Stop(false); }
};

RowPool& Pool() {
  alignas(RowPool) static unsigned char storage[sizeof(RowPool)];
  static RowPool* const pool = new (storage) RowPool();
  static const RowPoolCloser closer{pool};
  return *pool;
}

}  // namespace

void StopRowPool() noexcept { Pool().Stop(true); }

namespace {

// Set while one of this module's loops runs on OpenCV's parallel loop.
std::atomic<bool> g_on_opencv_loop{false};

}  // namespace

void ParallelForRows(const cv::Range& rows, const RowBody& body) {
  const int count = rows.end - rows.start;
  if (count <= 0) return;
  const int threads = std::min(cv::getNumThreads(), count);
  if (threads <= 1) {
    body(rows);
    return;
  }
  // The first loop takes OpenCV's parallel loop, whose workers hand over rows faster than the
  // pool's lock can; the loops that OpenCV would run serially meanwhile (begun on other threads or
  // inside a body) go to the pool.
  if (!g_on_opencv_loop.exchange(true, std::memory_order_acquire)) {
    struct Release {
      ~Release() { g_on_opencv_loop.store(false, std::memory_order_release); }
    } release;
    cv::parallel_for_(rows, body);
    return;
  }
  PoolLoop loop(rows, body, threads);
  if (loop.helpers_wanted <= 0) {
    body(rows);
    return;
  }
  Pool().Run(loop);
}

}  // namespace quorbelix
