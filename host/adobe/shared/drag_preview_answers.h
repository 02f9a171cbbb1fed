#pragma once
// Pieces of the drag-preview answers of a Premiere Pro render call that need no render call: the
// drag event line and the wait for a released drag to settle before the final re-render.
//
// Pure functions of their arguments, safe on any thread. The settle wait reads the clock, the
// release count and the release record through the callbacks it is given and sleeps through the
// given sleeper, never while holding a lock of its own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorbelix::adobe {

// The facts one drag event line reports about its render call.
struct DragEventFacts {
  double frame_time = 0.0;  // in frames
  bool draft = false;
  std::uint64_t generation = 0;
  std::uint64_t arrival = 0;
  std::int64_t width = 0;  // the render rectangle
  std::int64_t height = 0;
  double elapsed_ms = 0.0;  // since the call prepared its keys
};

// "adobe drag preview event=<event> frame=<f> draft=<true|false> generation=<g> arrival=<a>
// raster=<w>x<h> elapsed_ms=<ms>", frame time and milliseconds with six digits after the point.
std::string DragEventLine(std::string_view event, const DragEventFacts& facts);

// The release record the edit observation writes when a released drag settles: the release count
// it belongs to, the control values it shows and its frame (may be null).
template <typename Frame>
struct DragReleaseRecord {
  std::uint64_t release_count = 0;
  std::vector<double> values;
  std::shared_ptr<const Frame> frame;
};

// What the final re-render does once the settle wait ended.
enum class ReleaseSettle : std::uint8_t {
  kRenderAgain = 0,    // run the render path again as a follow-up
  kServeRecorded = 1,  // answer with the release record's frame ("release-settled-served-shown")
};

template <typename Frame>
struct ReleaseSettleResult {
  ReleaseSettle action = ReleaseSettle::kRenderAgain;
  std::shared_ptr<const Frame> frame;  // the record's frame for kServeRecorded
};

// The callbacks of the settle wait. `release_count` reads the instance's drag-release count;
// `record` copies the release record under its mutex; `stop` is true when the instance shuts down
// or the host aborted; `sleep` sleeps the given slice (counted in tests).
template <typename Frame>
struct ReleaseSettleProbe {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<std::uint64_t()> release_count;
  std::function<DragReleaseRecord<Frame>()> record;
  std::function<bool()> stop;
};

inline constexpr std::chrono::milliseconds kReleaseSettleLimit{300};
inline constexpr std::chrono::milliseconds kReleaseSettlePoll{4};

// Waits, for at most 300 ms in 4 ms slices, until the drag-release count rises above the call's
// snapshot; ends early (render again) on `stop`. Once the count is above the snapshot the release
// record is read once: when it belongs to the current count, is above the snapshot and holds a
// frame, a record of values other than the key's is served, one of the key's values is rendered
// again (the final render shows exactly those values). Every other case renders again.
// The caller decides whether to wait at all (Premiere, not draft, drag or follow-up, key values
// present, pointer up).
template <typename Frame>
ReleaseSettleResult<Frame> WaitForReleaseSettle(std::uint64_t release_snapshot,
                                                const std::vector<double>& key_values,
                                                const ReleaseSettleProbe<Frame>& probe) {
  const auto deadline = probe.now() + kReleaseSettleLimit;
  for (;;) {
    const std::uint64_t count = probe.release_count();
    if (count > release_snapshot) {
      DragReleaseRecord<Frame> record = probe.record();
      if (record.release_count == count && record.release_count > release_snapshot &&
          record.frame != nullptr && record.values != key_values) {
        return {ReleaseSettle::kServeRecorded, std::move(record.frame)};
      }
      return {};
    }
    if (probe.now() >= deadline || probe.stop()) return {};
    probe.sleep(kReleaseSettlePoll);
  }
}

}  // namespace quorbelix::adobe
