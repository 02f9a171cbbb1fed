#pragma once
// The one row loop of the per-pixel stages. Rows of an image are shared between the calling
// thread and the row pool's workers once the image is large enough to pay for it
// (kParallelPixelThreshold pixels), else they run on the calling thread. A stage that can be
// cancelled passes a callback: its rows then run in blocks of kRowBlockSize, and the callback is
// polled on the calling thread before each block so that a cancellation is noticed quickly.
// Without a callback the rows run in one pass.
//
// Where the rows run: OpenCV's parallel loop lets one loop at a time through in the process and
// runs any other (begun on another thread, or inside a body) serially on its caller. So a loop
// goes to OpenCV's loop only while no other loop of this module holds it (and one that OpenCV
// would still run whole on its caller, because one of OpenCV's own calls holds the loop, moves on
// before any row runs); every other loop goes to the row pool, one set of worker threads for the
// whole process, started when a loop first needs them and joined by StopRowPool, or when the
// process ends or the module that holds them is unloaded. Either way a loop uses at most
// cv::getNumThreads() threads, the caller included, read when it starts (so cv::setNumThreads(1)
// makes every loop run on its caller). On the pool, loops begun at the same time on different
// threads and loops run from inside a body all spread over
// the same workers:
// - the caller runs chunks of its own loop itself and then waits only for the chunks that other
//   threads already took, so every loop finishes however busy the workers are, and nested or
//   concurrent loops cannot deadlock;
// - a waiting caller runs nothing of another loop;
// - idle workers sleep (after looking for a new loop for some 30 microseconds); a loop wakes as
//   many of them as it can use;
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

// Runs body over `rows` in parallel (OpenCV's loop or the row pool, as above) whatever their
// number: the form for a stage that decides itself when its rows go parallel and polls its own cancellation
// between calls. Exceptions from body propagate to the caller.
void ParallelForRows(const cv::Range& rows, const std::function<void(const cv::Range&)>& body);

// Stops the row pool's workers and joins them; the next loop that needs workers starts them again.
// Loops that run meanwhile finish on their callers. Call from outside any row body.
void StopRowPool() noexcept;

}  // namespace quorbelix
