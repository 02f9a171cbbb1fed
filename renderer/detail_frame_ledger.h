#pragma once
// The per-attempt list of full-frame neighbour images that several later detail stages of one
// render attempt read. Each stored frame carries the stages that still need it; when the last of
// them says it is done, the frame is released at once rather than at the end of the attempt,
// which keeps the peak memory of UHD renders down.
//
// Every change is counted in the attempt's render memory report through the frame counter block
// below, which the report embeds. Counts of held bytes and frames never go below 0.
//
// Threading: used by the attempt's own thread only; no lock. Never throws but for allocation in
// Store.

#include <cstdint>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "imaging/task_group.h"

namespace quorbelix::native {

// The six frame counters of a render attempt's memory report.
struct RenderMemoryFrameCounters {
  std::uint64_t full_frame_bytes = 0;
  std::uint64_t full_frame_peak_bytes = 0;
  std::int32_t full_frame_count = 0;
  std::int32_t full_frame_peak_count = 0;
  std::int32_t released_early = 0;
  std::int32_t ledger_violations = 0;
};

// A set of stage bits; the attempt uses 1, 2, 4 and 8, one per stage that reads neighbour
// frames. 0: no stage needs the frame.
using DetailStage = std::uint32_t;
inline constexpr DetailStage kUhdDenoiseStage = 1;
inline constexpr DetailStage kDetailConsistencyStage = 2;

class DetailFrameLedger {
 public:
  struct Frame {
    std::int32_t offset = 0;  // the neighbour's frame offset
    cv::Mat image;            // shares the caller's pixels
    std::string label;
  };
  struct Entry {
    Frame frame;
    DetailStage stages = 0;  // stages still needing the frame
  };

  // `counters` is not owned and must outlive the ledger; null counts nothing. A frame Done
  // releases is freed on a task of `release` (see plane_release.h), which must outlive every Done;
  // null frees it here. The destructor frees what is left here.
  explicit DetailFrameLedger(RenderMemoryFrameCounters* counters, TaskGroup* release = nullptr);
  // Stops counting what is still held (without counting early releases) and frees the entries.
  ~DetailFrameLedger();
  DetailFrameLedger(const DetailFrameLedger&) = delete;
  DetailFrameLedger& operator=(const DetailFrameLedger&) = delete;

  // Element count x element size; 0 for an image without dimensions.
  static std::uint64_t Bytes(const cv::Mat& image);

  // Appends an entry. With stages and a non-empty image the entry keeps the image and is
  // counted (bytes, frames and both peaks); otherwise it keeps an empty image and counts nothing.
  void Store(std::int32_t offset, const cv::Mat& image, std::string label, DetailStage stages);
  // The first entry with this offset when it still has the stage and an image; otherwise null,
  // counting a violation when the offset is known.
  const Entry* Find(std::int32_t offset, DetailStage stage);
  // Whether any entry has this offset, whatever it still holds.
  bool Contains(std::int32_t offset) const;
  // The entries, in insertion order, that have the stage and an image.
  std::vector<const Entry*> FramesFor(DetailStage stage) const;
  // Clears the stage from every entry; an entry left with no stages releases its image at once
  // and counts an early release. Entries stay in the list.
  void Done(DetailStage stage);

 private:
  void Uncount(const cv::Mat& image);

  RenderMemoryFrameCounters* counters_;
  TaskGroup* release_;
  std::vector<Entry> entries_;
};

}  // namespace quorbelix::native
