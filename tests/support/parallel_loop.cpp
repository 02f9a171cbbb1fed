#include "tests/support/parallel_loop.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <opencv2/core/utility.hpp>
#include <thread>

#if defined(__SANITIZE_THREAD__)
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <opencv2/core/utility.hpp>
#include <thread>
#include <vector>
#endif

namespace quorbelix::testing {

#if defined(__SANITIZE_THREAD__)
namespace {

// The calling thread is 0; workers are 1 and up.
thread_local int t_pool_thread = 0;

// Runs each loop's tasks on the caller and the workers, which take them one at a time. One loop
// at a time: a loop begun while another runs (OpenCV lets only one through at a time anyway), or
// from inside a worker, runs on its own thread. Every hand-over goes through the mutex, which
// the sanitizer sees.
class InstrumentedParallelLoop final : public cv::parallel::ParallelForAPI {
 public:
  explicit InstrumentedParallelLoop(int workers) : threads_(workers + 1) {
    for (int index = 1; index <= workers; ++index) workers_.emplace_back([this, index] { Work(index); });
  }
  // Never destroyed (see TestParallelLoopBackend): workers stay parked until the process ends.
  ~InstrumentedParallelLoop() override = default;

  void parallel_for(int tasks, FN_parallel_for_body_cb_t body, void* data) override {
    std::unique_lock dispatch(dispatch_, std::try_to_lock);
    const int helpers = std::min(threads_.load() - 1, static_cast<int>(workers_.size()));
    if (!dispatch.owns_lock() || t_pool_thread != 0 || helpers <= 0 || tasks <= 1) {
      body(0, tasks, data);
      return;
    }
    {
      std::lock_guard lock(mutex_);
      body_ = body;
      data_ = data;
      tasks_ = tasks;
      next_.store(0, std::memory_order_relaxed);
      helpers_ = helpers;
      busy_ = helpers;
      error_ = nullptr;
      ++round_;
    }
    wake_.notify_all();
    std::exception_ptr own;
    try {
      RunTasks();
    } catch (...) {
      own = std::current_exception();
    }
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return busy_ == 0; });
    if (own) std::rethrow_exception(own);
    if (error_) std::rethrow_exception(error_);
  }
  int getThreadNum() const override { return t_pool_thread; }
  int getNumThreads() const override { return threads_.load(); }
  int setNumThreads(int threads) override {
    const int wanted = threads <= 0 ? 1 : std::min(threads, static_cast<int>(workers_.size()) + 1);
    threads_.store(wanted);
    return wanted;
  }
  const char* getName() const override { return "quorbelix-instrumented"; }

 private:
  void RunTasks() {
    for (int task = next_.fetch_add(1); task < tasks_; task = next_.fetch_add(1))
      body_(task, task + 1, data_);
  }

  void Work(int index) {
    t_pool_thread = index;
    std::uint64_t seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return round_ != seen && index <= helpers_; });
      seen = round_;
      lock.unlock();
      std::exception_ptr failure;
      try {
        RunTasks();
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      if (failure && !error_) error_ = failure;
      if (--busy_ == 0) done_.notify_all();
    }
  }

  std::atomic<int> threads_;
  std::vector<std::thread> workers_;
  std::mutex dispatch_;  // held by the one loop running on the pool
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::uint64_t round_ = 0;
  int helpers_ = 0;  // workers 1..helpers_ take part in the current round
  int busy_ = 0;     // of those, the ones not yet done with it
  FN_parallel_for_body_cb_t body_ = nullptr;
  void* data_ = nullptr;
  int tasks_ = 0;
  std::atomic<int> next_{0};
  std::exception_ptr error_;
};

constexpr int kWorkers = 3;

// The workers never end, so the pool is never destroyed: OpenCV's reference to it lets go at
// exit, after which nothing runs a loop.
const std::shared_ptr<cv::parallel::ParallelForAPI>& Backend() {
  static const std::shared_ptr<cv::parallel::ParallelForAPI> backend(new InstrumentedParallelLoop(kWorkers),
                                                                     [](cv::parallel::ParallelForAPI*) {});
  return backend;
}

const bool g_installed = [] {
  cv::parallel::setParallelForBackend(Backend());
  cv::setNumThreads(kWorkers + 1);
  return true;
}();

}  // namespace

std::shared_ptr<cv::parallel::ParallelForAPI> TestParallelLoopBackend() { return Backend(); }

#else

std::shared_ptr<cv::parallel::ParallelForAPI> TestParallelLoopBackend() { return nullptr; }

#endif

std::string CurrentThreadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

std::set<std::string> OpenCvLoopHelperNames() {
  const std::thread::id caller = std::this_thread::get_id();
  std::mutex mutex;
  std::condition_variable joined;
  std::set<std::thread::id> threads;
  std::set<std::string> names;
  bool gave_up = false;
  cv::parallel_for_(
      cv::Range(0, 64),
      [&](const cv::Range&) {
        std::unique_lock lock(mutex);
        const std::thread::id self = std::this_thread::get_id();
        if (threads.insert(self).second && self != caller) names.insert(CurrentThreadName());
        joined.notify_all();
        if (gave_up) return;
        gave_up = !joined.wait_for(lock, std::chrono::seconds(5), [&] { return threads.size() >= 2; });
      },
      64);
  return names;
}

}  // namespace quorbelix::testing
