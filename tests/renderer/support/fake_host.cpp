/*
 * Serves one worker at a time from in-memory frames and settings. Render starts the worker on a
 * second thread and stays on the calling thread in a loop: wait one slice, drain what the worker
 * posted, then pass the new request through Answer, which picks a scripted error, settings or an
 * image built by View. The two threads meet in the exchange and in one atomic flag, while the
 * record is filled on the calling thread. Frame access and View share one index calculation, so
 * both agree on where a row lies.
 */
#include "tests/renderer/support/fake_host.h"

#include <atomic>
#include <exception>
#include <thread>

namespace quorbelix::testing {
namespace {

std::int64_t StorageRow(const FakeFrame& frame, std::int32_t y) {
  const std::int64_t row = std::int64_t{y} - frame.bounds.y0;
  return frame.bottom_up ? frame.bounds.height() - 1 - row : row;
}

// For bounds (10,20)-(14,23) with 4 components, sample 2 of pixel (11,20) is at (0*4+1)*4+2 = 6
// top-down; bottom-up its storage row is 2, giving (2*4+1)*4+2 = 38.
std::size_t SampleIndex(const FakeFrame& frame, std::int32_t x, std::int32_t y, std::int32_t c) {
  const std::int64_t index =
      (StorageRow(frame, y) * frame.bounds.width() + (std::int64_t{x} - frame.bounds.x0)) * frame.components +
      c;
  return static_cast<std::size_t>(index);
}

}  // namespace

FakeFrame FakeFrame::Make(native::RenderRect bounds, std::int32_t components, bool bottom_up,
                          const std::function<float(std::int32_t, std::int32_t, std::int32_t)>& fill) {
  FakeFrame frame;
  frame.bounds = bounds;
  frame.components = components;
  frame.bottom_up = bottom_up;
  frame.pixels.resize(static_cast<std::size_t>(bounds.width() * bounds.height() * components));
  for (std::int32_t y = bounds.y0; y < bounds.y1; ++y) {
    for (std::int32_t x = bounds.x0; x < bounds.x1; ++x) {
      for (std::int32_t c = 0; c < components; ++c) frame.At(x, y, c) = fill(x, y, c);
    }
  }
  return frame;
}

float& FakeFrame::At(std::int32_t x, std::int32_t y, std::int32_t c) {
  // at() throws only when the index leaves the buffer; an x outside the bounds can still land in a
  // neighbouring row, so callers keep x, y and c in range.
  return pixels.at(SampleIndex(*this, x, y, c));
}
float FakeFrame::At(std::int32_t x, std::int32_t y, std::int32_t c) const {
  return pixels.at(SampleIndex(*this, x, y, c));
}

// The image borrows the frame's buffer, so the frame must outlive it and its pixels must not be
// resized meanwhile.
std::unique_ptr<native::RenderImage> FakeHost::View(FakeFrame& frame, std::uint64_t sequence) {
  if (frame.pixels.empty()) return nullptr;
  auto image = std::make_unique<native::RenderImage>();
  const std::int64_t row_bytes = frame.bounds.width() * frame.components * std::int64_t{4};
  // Points at the first bounds row wherever it is stored. With 4x3 pixels of 4 components,
  // bottom-up starts at sample 32 and steps -64 bytes, reaching sample 16 for the next row.
  image->data = frame.pixels.data() + SampleIndex(frame, frame.bounds.x0, frame.bounds.y0, 0);
  image->row_bytes = frame.bottom_up ? -row_bytes : row_bytes;
  image->bounds = frame.bounds;
  image->frame_rect = frame.bounds;
  image->components = frame.components;
  image->alpha_mode = frame.alpha_mode;
  image->identity = frame.identity;
  image->host_image_id = notify_releases_ ? sequence : 0;
  return image;
}

native::RenderDataResponse FakeHost::Answer(const native::RenderDataRequest& request) {
  native::RenderDataResponse response;
  // A scripted failure wins over any data, whatever kind of request it is.
  if (const auto failure = failures_.find(request.sequence); failure != failures_.end()) {
    response.error = failure->second;
    return response;
  }
  switch (request.kind) {
    case native::RenderRequestKind::kSourceImage:
      // Times match exactly; a time without a frame yields a response with neither image nor
      // error.
      if (auto source = sources_.find(request.time); source != sources_.end()) {
        response.image = View(source->second, request.sequence);
      }
      break;
    case native::RenderRequestKind::kOutputImage: response.image = View(output_, request.sequence); break;
    case native::RenderRequestKind::kSettings:
      if (auto at = settings_.find(request.time); at != settings_.end()) {
        response.settings = at->second;
      } else {
        response.settings = default_settings_;
      }
      break;
  }
  return response;
}

FakeHost::Record FakeHost::Render(const Worker& worker) {
  Record record;
  native::RenderExchange exchange;
  record.exchange_identity = exchange.identity();
  std::atomic<bool> worker_done{false};

  std::thread worker_thread([&] {
    Status status;
    // An exception leaving the thread function would terminate the process, so it becomes an error
    // status.
    try {
      status = worker(exchange);
    } catch (const std::exception& error) {
      status = Status::Error(StatusCode::kInternal, error.what());
    } catch (...) {
      status = Status::Error(StatusCode::kInternal, "unknown exception");
    }
    // Finish comes before the flag, so a loop that ends on the flag finds the status already set.
    exchange.Finish(status);
    worker_done.store(true);
  });

  const auto drain = [&] {
    for (native::RenderNotice& notice : exchange.TakeNotices()) record.notices.push_back(std::move(notice));
    for (std::uint64_t id : exchange.TakeReleasedImages()) record.released_images.push_back(id);
    // Counts all notices of the render so far; a count of 0 cancels at the first drain.
    if (cancel_after_notices_ && record.notices.size() >= *cancel_after_notices_) exchange.Cancel();
  };

  std::optional<native::RenderDataRequest> previous;
  while (!exchange.Finished() && !worker_done.load()) {
    const std::optional<native::RenderDataRequest> request = exchange.WaitRequest(kSliceMilliseconds);
    drain();
    // A timed-out slice gives no request, and one already handled may be seen again; skipping both
    // keeps each from being recorded or answered twice.
    if (!request || (previous && request->sequence == previous->sequence)) continue;
    record.requests.push_back(*request);
    // The stale answer goes first, while the newer request is still waiting for its own.
    if (reply_stale_ && previous) {
      ++record.stale_replies_tried;
      if (exchange.Reply(*previous, Answer(*previous))) ++record.stale_replies_accepted;
    }
    if (cancel_sequence_ == request->sequence) {
      exchange.Cancel();
    } else {
      exchange.Reply(*request, Answer(*request));
    }
    previous = request;
  }
  // Every way out of a host render call cancels and waits for the worker.
  exchange.Cancel();
  // The worker must return once cancelled, or this blocks. Joining first lets the last drain
  // collect notices posted after the loop's final pass.
  worker_thread.join();
  drain();

  record.finished = exchange.Finished();
  record.result = exchange.Result();
  record.observed_rights_approval = exchange.observed_rights_approval.load();
  record.output_alpha_mode = exchange.output_alpha_mode.load();
  record.host_error_requested = exchange.host_error_requested.load();
  record.presented_layer = exchange.TakePresentedLayer();
  return record;
}

}  // namespace quorbelix::testing
