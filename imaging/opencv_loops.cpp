#include "imaging/opencv_loops.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <opencv2/core/parallel/parallel_backend.hpp>
#include <opencv2/core/utility.hpp>

#include "imaging/row_blocks.h"
#include "platform/never_destroyed.h"

namespace quorbelix {
namespace {

constexpr char kName[] = "quorbelix-rows";

class RowPoolLoops final : public cv::parallel::ParallelForAPI {
 public:
  // OpenCV has cut the loop into `stripes`; the row pool hands them out in chunks, any split of
  // which OpenCV's callback accepts. OpenCV's callback keeps a stripe's exception for its caller.
  void parallel_for(int stripes, FN_parallel_for_body_cb_t body, void* data) override {
    ParallelForRows(cv::Range(0, stripes),
                    [&](const cv::Range& range) { body(range.start, range.end, data); });
  }
  int getThreadNum() const override { return RowLoopThread(); }
  int getNumThreads() const override { return threads_.load(std::memory_order_relaxed); }
  int setNumThreads(int threads) override {
    const int kept = std::max(threads, 1);
    threads_.store(kept, std::memory_order_relaxed);
    return kept;
  }
  const char* getName() const override { return kName; }

 private:
  std::atomic<int> threads_{1};
};

struct Serving {
  std::mutex mutex;
  std::shared_ptr<cv::parallel::ParallelForAPI> loops;
  bool installed = false;
};

// Never destroyed, and OpenCV's reference frees nothing: at exit OpenCV may let go of it after this
// module's statics are gone.
Serving& State() {
  static Serving* const state = NeverDestroyed(new Serving);
  return *state;
}

}  // namespace

void ServeOpenCvLoopsOnRowPool() noexcept {
  try {
    Serving& state = State();
    std::lock_guard lock(state.mutex);
    if (state.installed) return;
    if (!state.loops) {
      static RowPoolLoops* const loops = NeverDestroyed(new RowPoolLoops);
      state.loops =
          std::shared_ptr<cv::parallel::ParallelForAPI>(loops, [](cv::parallel::ParallelForAPI*) {});
    }
    // OpenCV passes its current thread count on to the new loops.
    cv::parallel::setParallelForBackend(state.loops, true);
    state.installed = true;
  } catch (...) {
    // Out of memory: OpenCV's loops stay its own, which give the same results.
  }
}

void ReturnOpenCvLoops() noexcept {
  Serving& state = State();
  std::lock_guard lock(state.mutex);
  if (!state.installed) return;
  try {
    // OpenCV keeps the count it was last given itself, so its own loops use the same.
    cv::parallel::setParallelForBackend(std::shared_ptr<cv::parallel::ParallelForAPI>(), false);
    state.installed = false;
  } catch (...) {
    // OpenCV could not take its loops back; they stay on the pool, whose storage is never freed.
  }
}

bool OpenCvLoopsOnRowPool() noexcept {
  Serving& state = State();
  std::lock_guard lock(state.mutex);
  return state.installed;
}

}  // namespace quorbelix
