#pragma once
// The one row loop of the per-pixel stages. Rows of an image are shared between the calling
// thread and the row pool's workers once the image is large enough to pay for it
// (kParallelPixelThreshold pixels), else they run on the calling thread. A stage that can be
// cancelled passes a callback: its rows then run in blocks of kRowBlockSize, and the callback is
// polled on the calling thread before each block so that a cancellation is noticed quickly.
// Without a callback the rows run in one pass.
//
// Where the rows run: on the row pool, one set of worker threads for the whole process, started
// when a loop first needs them and joined by StopRowPool, or when the process ends or the module
// that holds them is unloaded. A loop of this module never holds OpenCV's parallel loop, which
// lets one loop at a time through in the process and runs any other serially on its caller: so
// OpenCV's own parallel calls, begun on any thread or inside a body, keep their threads while row
// loops run. Once the plug-in is set up, OpenCV's loops are served by the same workers
// (opencv_loops.h). A loop uses at most cv::getNumThreads() threads, the caller included, read
// when it starts (so cv::setNumThreads(1) makes every loop run on its caller). Loops begun at the
// same time on different threads and loops run from inside a body all spread over the same
// workers:
// - the caller runs chunks of its own loop itself and then waits only for the chunks that other
//   threads already took, so every loop finishes however busy the workers are, and nested or
//   concurrent loops cannot deadlock;
// - a waiting caller runs nothing of another loop;
// - idle workers look for a new loop for some 50 microseconds, then sleep; a loop wakes one of
//   them at once, and the others it can use once its threads see more work left than a wake costs
//   (some 100 microseconds), or all at once when it has no more chunks than threads;
// - the pool serves up to 64 loops at a time; a loop begun beyond that runs on its caller.
// The rows are cut into chunks taken in any order by whichever thread asks next, so a body must
// give the same result for any split of the rows (each row written only by the call that owns it).
//
// Failures: an exception from the body stops the loop from handing out further chunks; once the
// chunks already begun have ended it is rethrown on the caller (the rows already run stay
// written), and the pool serves the next loop as before.

#include <cstdint>
#include <functional>
#include <opencv2/core/utility.hpp>

namespace quorbelix {

// Answers true to stop. A callback that throws counts as a request to stop.
using CancelCallback = std::function<bool()>;

// True when the callback is set and asks to stop (or fails).
bool CancelRequested(const CancelCallback& cancel) noexcept;

inline constexpr int kRowBlockSize = 64;
// Per-pixel loops go parallel from this many pixels.
inline constexpr std::int64_t kParallelPixelThreshold = 65536;

enum class RowParallelism {
  kAuto,    // parallel from kParallelPixelThreshold pixels
  kSerial,  // always on the calling thread
};

// kSerial when `serial` (a caller's option that keeps its rows on its own thread), else kAuto.
constexpr RowParallelism RowParallelismFor(bool serial) {
  return serial ? RowParallelism::kSerial : RowParallelism::kAuto;
}

// True when ForRows would share rows x columns pixels with the row pool.
bool RowsRunInParallel(std::int64_t rows, std::int64_t columns,
                       RowParallelism parallelism = RowParallelism::kAuto);

// Runs body over [0, rows) for an image `columns` pixels wide, as the header describes. Returns
// false when cancelled (the rows already run stay written). Exceptions from body propagate to
// the caller.
bool ForRows(int rows, std::int64_t columns, const std::function<void(const cv::Range&)>& body,
             const CancelCallback& cancel = {}, RowParallelism parallelism = RowParallelism::kAuto);

// The cancellable form with the callback first, as the stages that poll it read best.
inline bool ForRowBlocks(int rows, std::int64_t columns, const CancelCallback& cancel,
                         const std::function<void(const cv::Range&)>& body) {
  return ForRows(rows, columns, body, cancel);
}

// Runs body over `rows` in parallel (on the row pool, as above) whatever their
// number: the form for a stage that decides itself when its rows go parallel and polls its own cancellation
// between calls. Exceptions from body propagate to the caller.
void ParallelForRows(const cv::Range& rows, const std::function<void(const cv::Range&)>& body);

// The calling thread's place in the row loop whose chunk it runs: 0 on the loop's caller, 1 up to
// (the loop's threads - 1) on the workers that joined it; 0 outside any loop. Inside a loop begun
// from a body, the place in that inner loop.
int RowLoopThread() noexcept;

// Stops the row pool's workers and joins them; the next loop that needs workers starts them again.
// Loops that run meanwhile finish on their callers. Call from outside any row body.
void StopRowPool() noexcept;

}  // namespace quorbelix
