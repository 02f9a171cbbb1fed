/*
 * Runs the keyframe code's row loops and paired jobs either inline or through the shared parallel
 * helpers.
 */
#include "temporal/keyframe_options.h"

#include "imaging/row_blocks.h"
#include "imaging/task_group.h"

namespace quorbelix {

void ForEachCropRow(const KeyframeExecutionOptions& options, const std::function<void(int)>& row) {
  constexpr int kCrop = 512;
  ForRows(
      kCrop, kCrop,
      [&](const cv::Range& range) {
        for (int i = range.start; i < range.end; ++i) row(i);
      },
      {}, RowParallelismFor(options.serial));
}

void RunBeside(const KeyframeExecutionOptions& options, const std::function<void()>& side,
               const std::function<void()>& main) {
  if (options.serial) {
    side();
    main();
    return;
  }
  TaskGroup task;
  task.Run(side);
  // Waiting comes last because side may still be running on data the caller owns when main
  // returns.
  main();
  task.Wait();
}

}  // namespace quorbelix
