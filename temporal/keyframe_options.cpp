#include "temporal/keyframe_options.h"

#include "imaging/row_blocks.h"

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

}  // namespace quorbelix
