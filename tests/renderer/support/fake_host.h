#pragma once
// A stand-in for the host thread of one render call, for renderer tests.
//
// Render(worker) does what both host layers do: it creates a RenderExchange, runs the worker on
// its own thread (the render worker), serves the worker's requests from in-memory frames and
// settings in 8 ms slices on the calling thread (the host thread), drains notices and released
// images, and on the way out cancels the exchange and joins the worker. Scripted faults: an
// error answer for a given request, a cancellation in place of a given reply, a cancellation
// after a number of notices, a stale second answer to the previous request. Everything the
// worker asked and posted is recorded.
//
// Frames: pixels are stored in the FakeFrame's buffer; a bottom-up frame stores its first
// bounds row last and is handed over with negative row bytes, as the host layers do. Source
// images view the stored pixels (the host owns them); the output image views the output frame,
// so what the worker writes is read back from output().
//
// Threading: configure before Render; Render runs on the calling thread. Several FakeHosts may
// run at once on different threads.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/status.h"
#include "renderer/exchange/render_exchange.h"
#include "renderer/exchange/render_records.h"

namespace quorbelix::testing {

struct FakeFrame {
  native::RenderRect bounds;
  std::int32_t components = 4;
  bool bottom_up = false;
  std::vector<float> pixels;  // components × width × height floats, in storage order
  std::string identity;
  native::AlphaAssociation alpha_mode = native::AlphaAssociation::kStraight;

  // A frame of the given bounds whose sample c of pixel (x, y) is fill(x, y, c).
  static FakeFrame Make(native::RenderRect bounds, std::int32_t components, bool bottom_up,
                        const std::function<float(std::int32_t, std::int32_t, std::int32_t)>& fill);
  // Sample c of pixel (x, y) in frame coordinates.
  float& At(std::int32_t x, std::int32_t y, std::int32_t c);
  float At(std::int32_t x, std::int32_t y, std::int32_t c) const;
};

class FakeHost {
 public:
  using Worker = std::function<Status(native::RenderExchange&)>;

  struct Record {
    Status result;
    bool finished = false;
    std::vector<native::RenderDataRequest> requests;  // every request seen, in order
    std::vector<native::RenderNotice> notices;        // every notice drained, in order
    std::vector<std::uint64_t> released_images;
    std::int32_t observed_rights_approval = -1;
    native::AlphaAssociation output_alpha_mode = native::AlphaAssociation::kStraight;
    bool host_error_requested = false;
    native::PresentedLayer presented_layer;
    std::uint64_t exchange_identity = 0;
    std::size_t stale_replies_tried = 0;     // with ReplyStaleToo
    std::size_t stale_replies_accepted = 0;  // should stay 0
  };

  // The slice of every WaitRequest, as the host layers use.
  static constexpr std::int64_t kSliceMilliseconds = 8;

  void AddSourceFrame(double time, FakeFrame frame) { sources_[time] = std::move(frame); }
  void SetOutputFrame(FakeFrame frame) { output_ = std::move(frame); }
  // Settings served at every time that has none of its own.
  void SetSettings(native::RenderSettings settings) { default_settings_ = std::move(settings); }
  void SetSettingsAt(double time, native::RenderSettings settings) { settings_[time] = std::move(settings); }
  // Images get host image id = request sequence, so their releases come back.
  void NotifyImageReleases(bool on) { notify_releases_ = on; }

  // The request with this sequence is answered with the error text.
  void FailRequest(std::uint64_t sequence, std::string error) { failures_[sequence] = std::move(error); }
  // The request with this sequence is not answered: the exchange is cancelled instead.
  void CancelInsteadOfReply(std::uint64_t sequence) { cancel_sequence_ = sequence; }
  // Before answering each request, the host answers the previous one again (a late, stale
  // answer) and counts whether the exchange took it.
  void ReplyStaleToo(bool on) { reply_stale_ = on; }
  // The exchange is cancelled once this many notices have been drained.
  void CancelAfterNotices(std::size_t count) { cancel_after_notices_ = count; }

  Record Render(const Worker& worker);

  const FakeFrame& output() const { return output_; }

 private:
  native::RenderDataResponse Answer(const native::RenderDataRequest& request);
  std::unique_ptr<native::RenderImage> View(FakeFrame& frame, std::uint64_t sequence);

  std::map<double, FakeFrame> sources_;
  FakeFrame output_;
  std::optional<native::RenderSettings> default_settings_;
  std::map<double, native::RenderSettings> settings_;
  bool notify_releases_ = false;
  std::map<std::uint64_t, std::string> failures_;
  std::optional<std::uint64_t> cancel_sequence_;
  std::optional<std::size_t> cancel_after_notices_;
  bool reply_stale_ = false;
};

}  // namespace quorbelix::testing
