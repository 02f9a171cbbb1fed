#pragma once
// How the keyframe image operations run: row loops inline on the calling thread or through
// the shared row loop, and full-resolution Gaussian filters or their quarter-resolution
// approximations. The keyframe stabilizer passes both false.

#include <functional>

namespace quorbelix {

struct KeyframeExecutionOptions {
  bool serial = false;
  bool full_resolution_filters = false;
};

// Runs row(i) for every row of a 512 x 512 crop, through the parallel row loop unless `serial`
// is set; each call must write only its own output row.
void ForEachCropRow(const KeyframeExecutionOptions& options, const std::function<void(int)>& row);

// Runs `side` on a task (imaging/task_group.h) while `main` runs on the calling thread, or both on
// it in turn when `serial` is set; rethrows what `side` threw once both have ended. The two must
// write nothing the other reads.
void RunBeside(const KeyframeExecutionOptions& options, const std::function<void()>& side,
               const std::function<void()>& main);

}  // namespace quorbelix
