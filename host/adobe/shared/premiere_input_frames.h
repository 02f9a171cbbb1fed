#pragma once
// Source frames at other times than the one being rendered, in Premiere Pro: the clip as it enters
// this effect (rendered through the effect operators in front of it) at the sequence time of a
// source frame, asked of Premiere's segment renderer or taken from its rendered-frame cache,
// checked, and converted into an owned RGBA float frame. One render call keeps its fetched frames
// in a CallbackFrameCache so that a frame asked for twice is fetched once.
//
// Premiere calls the completion of an asynchronous render on any thread, possibly late, twice or
// never. The completion record is therefore held in shared ownership: the fetch and the host's
// pending call each hold it, so a completion that arrives after the fetch gave up touches no freed
// memory and disposes of the image it delivers. A fetch waits in 8 ms steps and gives up with 517
// when the host aborts or the instance shuts down, whether or not Premiere has answered.
//
// A fetch and a CallbackFrameCache belong to the host render thread of one render call; only the
// completion record is shared with Premiere's threads, under its own mutex.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "host/adobe/frames/owned_frame.h"
#include "host/adobe/host_access/host_abort.h"
#include "host/adobe/shared/premiere_graph.h"
#include "platform/host_sdk/suites.h"
#include "renderer/exchange/native_records.h"

namespace quorbelix::adobe {

class ProductionEffectState;

// Counters of one render call's fetches; times are steady-clock milliseconds, summed.
struct UpstreamAcquisitionTiming {
  std::uint64_t calls = 0;
  std::uint64_t identified = 0;  // fetches Premiere could name for its cache
  std::uint64_t cache_hits = 0;
  std::uint64_t render_requests = 0;
  double total_ms = 0;
  double identify_ms = 0;
  double cache_lookup_ms = 0;
  double request_ms = 0;  // request and wait
  double convert_ms = 0;
  double placement_ms = 0;  // no fetch step adds to it
};

// The rendezvous between a fetch and Premiere's completion call.
class HostFrameCompletion {
 public:
  // Images are disposed through `ppix`'s Dispose, which must stay callable for the process.
  explicit HostFrameCompletion(const PrSDKPPixSuite1* ppix) : ppix_(ppix) {}
  ~HostFrameCompletion();
  HostFrameCompletion(const HostFrameCompletion&) = delete;
  HostFrameCompletion& operator=(const HostFrameCompletion&) = delete;

  // The context to hand Premiere with CompletionFunction: the pending call's reference to the
  // record, released when the call arrives (or never, for a host that never calls).
  static void* Pending(std::shared_ptr<HostFrameCompletion> record);
  // The function Premiere calls. The first call stores the image and status and wakes the fetch;
  // a later call, or one after the fetch gave up, disposes of its image.
  static void CompletionFunction(void* context, prSuiteError status, PPixHand frame);

  // An image taken from the host's cache in place of a render: finished with status 0.
  void Deliver(PPixHand image, prSuiteError status);

  // Waits in 8 ms steps, asking `stop` (the host's abort or the instance's shut-down) between
  // them. Returns true when `stop` answered true during or right after the wait; the wait then
  // ends at once, and when Premiere has not answered yet the record is left to the pending call.
  bool Reap(const std::function<bool()>& stop);

  bool finished() const;
  prSuiteError delivered_status() const;
  PPixHand delivered_image() const;

 private:
  const PrSDKPPixSuite1* ppix_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool finished_ = false;
  bool abandoned_ = false;
  PPixHand delivered_image_ = nullptr;
  prSuiteError delivered_status_ = static_cast<prSuiteError>(0x80000000u);  // never reported
};

// Frames fetched during one render call, by frame time; nothing is ever evicted.
class CallbackFrameCache {
 public:
  static constexpr std::uint64_t kDefaultBudgetBytes = 402653184;  // 384 MiB

  explicit CallbackFrameCache(std::uint64_t budget_bytes = kDefaultBudgetBytes)
      : budget_bytes_(budget_bytes) {}

  // The frame stored for exactly this time; null for none or a non-finite time.
  const OwnedRgbaFloat32Frame* Find(double time) const;
  // The frame stored for the time: the one already there (the offered frame is left untouched),
  // or the offered frame moved in. Null, with the frame untouched, for a non-finite time, an
  // invalid frame, or pixels beyond what is left of the budget.
  const OwnedRgbaFloat32Frame* Retain(double time, OwnedRgbaFloat32Frame& frame);

  std::uint64_t used_bytes() const { return used_bytes_; }
  std::uint64_t budget_bytes() const { return budget_bytes_; }

 private:
  std::map<double, OwnedRgbaFloat32Frame> frames_;
  std::uint64_t budget_bytes_;
  std::uint64_t used_bytes_ = 0;
};

// Fetches source frame `frame` of the instance whose graph record is `source`. `layout` is the
// render's output layout: its bounds' right and bottom are the allocation, its valid region the
// extent of the returned frame. `answer` receives 0 (a frame), 516 (not derivable, refused or
// failed) or 517 (the host aborted, the instance shut down, or the clip changed under the render:
// cancel the render). `state`, when given, is watched for shut-down while the fetch waits.
std::optional<OwnedRgbaFloat32Frame> QueryPremiereInputFrame(
    const PF_InData* in_data, const PremiereGraphSource& source, double frame,
    const native::FrameLayout& layout, bool float_pixels, bool high_quality, PF_Err& answer,
    UpstreamAcquisitionTiming& timing, const ProductionEffectState* state = nullptr);

}  // namespace quorbelix::adobe
