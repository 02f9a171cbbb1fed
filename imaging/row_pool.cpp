// The row pool behind ParallelForRows (see row_blocks.h).
//
// Hand-overs take no lock. A caller publishes its loop in a free slot of a fixed table and counts
// it as posted; a worker counts itself into a slot's users before it reads the slot's loop, and
// out once it has left it. When its own chunks are done, the caller clears the slot and waits until
// the slot has no users: the users count's release and acquire are the hand-over from the workers
// to the caller, so the rows the workers wrote are visible to the caller, and no worker touches the
// loop (on the caller's stack) once the caller goes on. Clearing the slot and counting a user are
// sequentially consistent, so either the caller sees the user or the user sees the empty slot.
// Chunks are handed out by an atomic ticket. Idle workers look for a loop for a while, then sleep on
// the posted count, read before they last looked for a loop, so a loop posted after that look
// wakes them or keeps them awake. Waking a sleeping worker costs its waker tens of microseconds,
// and the worker as long again before it runs: a new loop wakes one worker at once, and the others
// it can use only once the threads running its chunks see more work left than a wake is worth (a
// loop with no more chunks than threads wakes them all at once). The pool's mutex guards only
// starting and stopping the workers.
//
// Shutdown: the pool's storage is never destroyed, so a loop started while the process ends finds
// a valid pool; it then runs on its caller. A static closer, destroyed at exit or when the module
// is unloaded, stops and joins the workers: none is left running code that goes away, and none
// keeps the process from ending. StopRowPool joins them earlier, at the plug-in's global setdown.

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

// The calling thread's place in the loop whose chunk it runs: 0 for the loop's caller (and outside
// any loop), 1 and up for its helpers in the order they joined.
thread_local int t_loop_thread = 0;

// Sets the thread's place for as long as it runs one loop's chunks, then gives back the place it
// had in the loop around it.
class LoopThreadPlace {
 public:
  explicit LoopThreadPlace(int place) noexcept : outer_(t_loop_thread) { t_loop_thread = place; }
  ~LoopThreadPlace() { t_loop_thread = outer_; }
  LoopThreadPlace(const LoopThreadPlace&) = delete;
  LoopThreadPlace& operator=(const LoopThreadPlace&) = delete;

 private:
  const int outer_;
};

using Clock = std::chrono::steady_clock;

// How long a worker that ran out of work, or a caller whose last chunks run elsewhere, keeps
// looking before it sleeps. Row loops of one stage follow each other closely, and waking a
// sleeping thread costs more than that; a thread with nothing to do for longer sleeps, so an idle
// process spends no processor time.
constexpr std::chrono::microseconds kLookTime{50};

// The work left in a loop, as timed on one of its threads, from which waking all the sleeping
// workers it can use pays: less is done by the threads already on it by the time the woken
// workers would start.
constexpr std::chrono::microseconds kWakeWorth{100};

// Loops the pool serves at the same time, concurrent and nested ones together; a loop begun while
// every slot is taken runs on its caller alone.
constexpr int kSlots = 64;

inline void Pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Pauses until `done` answers true or kLookTime has passed; answers whether `done` did.
template <typename Done>
bool LookFor(const Done& done) noexcept {
  const Clock::time_point until = Clock::now() + kLookTime;
  for (int i = 1;; ++i) {
    if (done()) return true;
    Pause();
    if (i % 16 == 0 && Clock::now() >= until) return done();
  }
}

// One loop given to the pool. Lives on its caller's stack until no worker can reach it.
struct PoolLoop {
  PoolLoop(const cv::Range& rows, const RowBody& row_body, int threads)
      : body(row_body), first(rows.start), last(rows.end) {
    const int count = rows.end - rows.start;
    const int wanted = threads * kChunksPerThread;
    chunk_rows = (count + wanted - 1) / wanted;
    chunks = (count + chunk_rows - 1) / chunk_rows;
    helpers_wanted = std::min(threads - 1, chunks - 1);
  }

  // True while a helper joining now would find chunks to run.
  bool HasRoom() const noexcept {
    return next.load(std::memory_order_relaxed) < chunks && !failed.load(std::memory_order_relaxed) &&
           helpers.load(std::memory_order_relaxed) < helpers_wanted;
  }

  const RowBody& body;
  const int first;
  const int last;
  int chunk_rows = 1;
  int chunks = 1;
  int helpers_wanted = 0;
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  std::atomic<int> helpers{0};  // places taken by workers; those past helpers_wanted run nothing
  std::atomic<bool> error_kept{false};
  // Set once the sleeping workers the loop can use have been woken (or need not be).
  std::atomic<bool> woke_all{true};
  // Written by the one helper that set error_kept, read by the caller once no worker can reach it.
  std::exception_ptr error;
};

// A place in the pool's table where a caller publishes its loop.
struct alignas(64) Slot {
  std::atomic<PoolLoop*> loop{nullptr};
  std::atomic<int> users{0};       // workers that may be reading `loop`
  std::atomic<bool> taken{false};  // held by a caller from publishing until its workers have left
};

class RowPool {
 public:
  // Runs `loop` on this thread and on the workers that join it; returns once every chunk taken has
  // ended, rethrowing the exception of a chunk that threw.
  void Run(PoolLoop& loop) {
    Slot* const slot = Publish(loop);
    std::exception_ptr own;
    {
      const LoopThreadPlace place(0);
      own = RunChunks(loop, nullptr);
    }
    std::exception_ptr theirs;
    if (slot != nullptr) {
      Retire(*slot);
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
      closing_.store(true);
      workers.swap(workers_);
      started_.store(0, std::memory_order_relaxed);
    }
    posted_.fetch_add(1);
    posted_.notify_all();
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
    closed_ = false;
    closing_.store(false);
  }

 private:
  // Lists `loop` in a free slot and wakes a sleeping worker for it (a coarse loop: all it can use);
  // null when the pool is closing or every slot is taken (the loop then runs on its caller alone).
  Slot* Publish(PoolLoop& loop) noexcept {
    if (closing_.load(std::memory_order_acquire)) return nullptr;
    Slot* slot = nullptr;
    for (int i = 0; i < kSlots && slot == nullptr; ++i) {
      Slot& candidate = slots_[i];
      if (candidate.taken.load(std::memory_order_relaxed)) continue;
      if (candidate.taken.exchange(true, std::memory_order_acquire)) continue;
      slot = &candidate;
      int high = high_.load(std::memory_order_relaxed);
      while (high < i + 1 && !high_.compare_exchange_weak(high, i + 1, std::memory_order_release)) {
      }
    }
    if (slot == nullptr) return nullptr;
    const int open = open_.fetch_add(1, std::memory_order_relaxed) + 1;
    StartWorkers(loop.helpers_wanted, open);
    // A loop whose threads each run at most one chunk cannot time its work before it is done.
    const bool coarse = loop.chunks <= loop.helpers_wanted + 1;
    loop.woke_all.store(coarse, std::memory_order_relaxed);
    slot->loop.store(&loop);
    posted_.fetch_add(1);
    if (coarse) {
      WakeSleepers(loop);
    } else if (sleeping_.load() > 0 && looking_.load() < loop.helpers_wanted) {
      posted_.notify_one();
    }
    return slot;
  }

  // Wakes as many sleeping workers as `loop` can use besides its helpers and the workers looking
  // for work.
  void WakeSleepers(const PoolLoop& loop) noexcept {
    const int sleeping = sleeping_.load();
    const int wake = std::min(
        sleeping, loop.helpers_wanted - loop.helpers.load(std::memory_order_relaxed) - looking_.load());
    if (wake <= 0) return;
    if (wake >= sleeping) {
      posted_.notify_all();
    } else {
      for (int i = 0; i < wake; ++i) posted_.notify_one();
    }
  }

  // Runs chunks of `loop` until none is left, one has failed, or `stop` is set; answers the
  // exception of a chunk that threw here. Once the chunks left look worth more than a wake, by the
  // time this thread took for its own, wakes the sleeping workers the loop can use.
  std::exception_ptr RunChunks(PoolLoop& loop, const std::atomic<bool>* stop) noexcept {
    const Clock::time_point start = Clock::now();
    for (int run = 0;; ++run) {
      if (loop.failed.load(std::memory_order_relaxed)) return nullptr;
      if (stop != nullptr && stop->load(std::memory_order_relaxed)) return nullptr;
      if (run > 0 && !loop.woke_all.load(std::memory_order_relaxed)) {
        const int left = loop.chunks - loop.next.load(std::memory_order_relaxed);
        if (left > 0 && (Clock::now() - start) * left >= kWakeWorth * run &&
            !loop.woke_all.exchange(true, std::memory_order_relaxed)) {
          WakeSleepers(loop);
        }
      }
      const int index = loop.next.fetch_add(1, std::memory_order_relaxed);
      if (index >= loop.chunks) return nullptr;
      const int start_row = loop.first + index * loop.chunk_rows;
      try {
        loop.body(cv::Range(start_row, std::min(loop.last, start_row + loop.chunk_rows)));
      } catch (...) {
        loop.failed.store(true, std::memory_order_relaxed);
        return std::current_exception();
      }
    }
  }

  // Runs chunks of `loop` as one of its helpers, unless it has all it wants; keeps the first
  // exception a helper met for the caller.
  void Help(PoolLoop& loop) noexcept {
    const int helper = loop.helpers.fetch_add(1, std::memory_order_relaxed);
    if (helper >= loop.helpers_wanted) return;
    const LoopThreadPlace place(helper + 1);
    std::exception_ptr thrown = RunChunks(loop, &closing_);
    if (thrown && !loop.error_kept.exchange(true, std::memory_order_relaxed)) loop.error = thrown;
  }

  // Clears the slot and waits until no worker can reach its loop any more.
  void Retire(Slot& slot) noexcept {
    slot.loop.store(nullptr);
    int users = slot.users.load();
    LookFor([&] { return (users = slot.users.load(std::memory_order_acquire)) == 0; });
    while (users != 0) {
      slot.users.wait(users, std::memory_order_acquire);
      users = slot.users.load(std::memory_order_acquire);
    }
    open_.fetch_sub(1, std::memory_order_relaxed);
    slot.taken.store(false, std::memory_order_release);
  }

  static void Leave(Slot& slot) noexcept {
    if (slot.users.fetch_sub(1, std::memory_order_release) == 1) slot.users.notify_all();
  }

  // Makes sure a loop that wants `helpers` helpers, one of `open` loops on the pool, finds workers:
  // as many as the loops could use, never more than the machine's threads less the caller's (or a
  // loop's helpers, when OpenCV is given more threads than that). A worker that cannot be started
  // is done without: the loops run on fewer threads.
  void StartWorkers(int helpers, int open) noexcept {
    static const int machine = std::max(2, static_cast<int>(std::thread::hardware_concurrency())) - 1;
    const int wanted = std::min(std::max(machine, helpers), helpers * open);
    if (started_.load(std::memory_order_relaxed) >= wanted) return;
    std::lock_guard lock(mutex_);
    if (closed_) return;
    while (static_cast<int>(workers_.size()) < wanted) {
      try {
        workers_.reserve(workers_.size() + 1);
        workers_.emplace_back([this] { Work(); });
      } catch (...) {
        break;
      }
    }
    started_.store(static_cast<int>(workers_.size()), std::memory_order_relaxed);
  }

  // Joins the listed loop with room for a helper that has the fewest helpers (the first in the
  // table among equals) and helps it; false when no loop has room.
  bool HelpOne() noexcept {
    const int high = high_.load(std::memory_order_acquire);
    Slot* best = nullptr;
    PoolLoop* best_loop = nullptr;
    int best_helpers = 0;
    for (int i = 0; i < high; ++i) {
      Slot& slot = slots_[i];
      if (slot.loop.load(std::memory_order_relaxed) == nullptr) continue;
      slot.users.fetch_add(1);
      PoolLoop* const loop = slot.loop.load();
      if (loop == nullptr || !loop->HasRoom() ||
          (best != nullptr && loop->helpers.load(std::memory_order_relaxed) >= best_helpers)) {
        Leave(slot);
        continue;
      }
      if (best != nullptr) Leave(*best);
      best = &slot;
      best_loop = loop;
      best_helpers = loop->helpers.load(std::memory_order_relaxed);
      if (best_helpers == 0) break;
    }
    if (best == nullptr) return false;
    Help(*best_loop);
    Leave(*best);
    return true;
  }

  void Work() noexcept {
    // Named so that a thread list or a debugger tells the pool's workers apart.
    pthread_setname_np(pthread_self(), kWorkerName);
    for (;;) {
      if (closing_.load(std::memory_order_acquire)) return;
      // Read before looking: a loop posted after this is seen below or ends the sleep.
      const std::uint32_t seen = posted_.load();
      if (HelpOne()) continue;
      looking_.fetch_add(1);
      const bool changed = LookFor([&] { return posted_.load(std::memory_order_relaxed) != seen; });
      looking_.fetch_sub(1, std::memory_order_relaxed);
      if (changed) continue;
      sleeping_.fetch_add(1);
      if (!closing_.load()) posted_.wait(seen);
      sleeping_.fetch_sub(1, std::memory_order_relaxed);
    }
  }

  Slot slots_[kSlots];
  std::atomic<int> high_{0};              // slots below this one have been used
  std::atomic<int> open_{0};              // slots holding a loop
  std::atomic<std::uint32_t> posted_{0};  // loops posted so far, and the stops
  std::atomic<int> sleeping_{0};          // workers about to sleep or sleeping on posted_
  std::atomic<int> looking_{0};           // workers looking for a loop before they sleep
  std::atomic<bool> closing_{false};      // closed_, for workers and callers
  std::atomic<int> started_{0};           // workers_.size()
  std::mutex stop_mutex_;                 // one Stop at a time
  std::mutex mutex_;                      // starting and stopping the workers
  std::vector<std::thread> workers_;
  bool closed_ = false;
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

int RowLoopThread() noexcept { return t_loop_thread; }

void ParallelForRows(const cv::Range& rows, const RowBody& body) {
  const int count = rows.end - rows.start;
  if (count <= 0) return;
  const int threads = std::min(cv::getNumThreads(), count);
  if (threads <= 1) {
    body(rows);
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
