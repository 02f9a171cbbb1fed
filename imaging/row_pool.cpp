// The row pool behind ParallelForRows, and the choice between it and OpenCV's parallel loop (see
// row_blocks.h).
//
// Hand-overs take no lock. A caller publishes its loop in a free slot of a fixed table and counts
// it as posted; a worker counts itself into a slot's users before it reads the slot's loop, and
// out once it has left it. When its own chunks are done, the caller clears the slot and waits until
// the slot has no users: the users count's release and acquire are the hand-over from the workers
// to the caller, so the rows the workers wrote are visible to the caller, and no worker touches the
// loop (on the caller's stack) once the caller goes on. Clearing the slot and counting a user are
// sequentially consistent, so either the caller sees the user or the user sees the empty slot.
// Chunks are handed out by an atomic ticket. Idle workers sleep on the posted count, read before
// they last looked for a loop, so a loop posted after that look wakes them or keeps them awake; a
// caller wakes as many sleeping workers as its loop can use. The pool's mutex guards only starting
// and stopping the workers.
//
// Shutdown: the pool's storage is never destroyed, so a loop started while the process ends finds
// a valid pool; it then runs on its caller. A static closer, destroyed at exit or when the module
// is unloaded, stops and joins the workers: none is left running code that goes away, and none
// keeps the process from ending. StopRowPool joins them earlier, at the plug-in's global setdown.

#include <pthread.h>

#include <algorithm>
#include <atomic>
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

  // True while a helper joining now would find chunks to run.
  bool HasRoom() const noexcept {
    return next.load(std::memory_order_relaxed) < chunks && !failed.load(std::memory_order_relaxed) &&
           helpers.load(std::memory_order_relaxed) < helpers_wanted;
  }

  // Runs chunks as one of the loop's helpers, unless it has all it wants; keeps the first
  // exception a helper met for the caller.
  void Help(const std::atomic<bool>& stop) noexcept {
    if (helpers.fetch_add(1, std::memory_order_relaxed) >= helpers_wanted) return;
    std::exception_ptr thrown = RunChunks(&stop);
    if (thrown && !error_kept.exchange(true, std::memory_order_relaxed)) error = thrown;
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
    const std::exception_ptr own = loop.RunChunks(nullptr);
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
  // Lists `loop` in a free slot and wakes the sleeping workers it can use; null when the pool is
  // closing or every slot is taken (the loop then runs on its caller alone).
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
    slot->loop.store(&loop);
    posted_.fetch_add(1);
    const int sleeping = sleeping_.load();
    const int wake = std::min(loop.helpers_wanted, sleeping);
    if (wake >= sleeping && sleeping > 0) {
      posted_.notify_all();
    } else {
      for (int i = 0; i < wake; ++i) posted_.notify_one();
    }
    return slot;
  }

  // Clears the slot and waits until no worker can reach its loop any more.
  void Retire(Slot& slot) noexcept {
    slot.loop.store(nullptr);
    int users = slot.users.load();
    for (int i = 0; i < kPauses && users != 0; ++i) {
      Pause();
      users = slot.users.load(std::memory_order_acquire);
    }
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
    best_loop->Help(closing_);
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
      bool changed = false;
      for (int i = 0; i < kPauses && !changed; ++i) {
        Pause();
        changed = posted_.load(std::memory_order_relaxed) != seen;
      }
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
  // The first loop takes OpenCV's parallel loop; the loops that OpenCV would run serially meanwhile
  // (begun on other threads or inside a body) go to the pool.
  if (!g_on_opencv_loop.exchange(true, std::memory_order_acquire)) {
    struct Release {
      ~Release() { g_on_opencv_loop.store(false, std::memory_order_release); }
    } release;
    // OpenCV runs a loop serially on its caller, whole, while one of its own loops runs anywhere
    // in the process. Such a loop is handed to the pool instead.
    bool whole_here = false;
    const std::thread::id caller = std::this_thread::get_id();
    cv::parallel_for_(rows, [&](const cv::Range& part) {
      if (part == rows && std::this_thread::get_id() == caller) {
        whole_here = true;
        return;
      }
      body(part);
    });
    if (!whole_here) return;
  }
  PoolLoop loop(rows, body, threads);
  if (loop.helpers_wanted <= 0) {
    body(rows);
    return;
  }
  Pool().Run(loop);
}

}  // namespace quorbelix
