#pragma once
// A render attempt that follows a script, for tests of the host layers: it stands in for the
// renderer's real attempt inside ProductionRenderer::Execute, so a test drives the host's render
// call, its exchange servicing and its result handling without models.
//
// The script is a list of steps run in order on the render worker's thread, once per attempt:
// source-frame and settings requests at chosen times (each outcome is recorded, failures included,
// and the script goes on), notices (progress, loading begin and end, messages, warnings, the
// backend CPU warning), painting a patch into the output (after copying the source frame into it,
// as an edited frame would be), marking the output premultiplied, publishing a rights decision,
// blocking on a latch, and the status the attempt ends with. After every step a cancelled exchange
// ends the attempt with StatusCode::kCancelled, as the renderer stops at its cancellation points;
// a blocked step also ends when the exchange is cancelled.
//
// Install it for a scope with
//   native::ScopedProductionRendererFactory factory{attempt.Factory()};
// so that every new effect instance's renderer runs the script. Copies of the attempt share the
// script, the latch and the record. Build the script before the render starts; read the record
// after the render call has returned. Release() and blocked() may be called from any thread.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/status.h"
#include "renderer/attempt/render_failures.h"
#include "renderer/exchange/render_exchange.h"
#include "renderer/exchange/render_records.h"
#include "renderer/production_renderer.h"
#include "renderer/square_pixels.h"
#include "rights/certification.h"

namespace quorbelix::testing {

class ScriptedAttempt {
 public:
  // What one request of the script got.
  struct Outcome {
    native::RenderRequestKind kind = native::RenderRequestKind::kSourceImage;
    double time = 0;
    bool delivered = false;  // an image or settings came back
    std::string error;       // the acquisition error's text
    std::int64_t width = 0;  // of a delivered image
    std::int64_t height = 0;
    std::array<float, 4> first_pixel{};  // pixel (x0, y0) of a delivered image
    std::size_t settings_count = 0;      // controls in delivered settings
  };

  ScriptedAttempt() : shared_(std::make_shared<Shared>()) {}

  ScriptedAttempt& RequestSource(double time) {
    return Add(
        [time](Context& c) { c.shared.Record(Image(c, native::RenderRequestKind::kSourceImage, time)); });
  }
  ScriptedAttempt& RequestSettings(double time) {
    return Add([time](Context& c) {
      Outcome outcome{native::RenderRequestKind::kSettings, time};
      try {
        const native::RenderSettings settings = c.exchange.Settings(time);
        outcome.delivered = true;
        outcome.settings_count = settings.values.size();
      } catch (const native::RenderAcquisitionError& error) {
        outcome.error = error.what();
      }
      c.shared.Record(std::move(outcome));
    });
  }
  ScriptedAttempt& Post(native::RenderNotice notice) {
    return Add([notice](Context& c) { c.exchange.Notice(notice); });
  }
  ScriptedAttempt& Progress(double fraction) {
    return Post({native::RenderNoticeKind::kProgress, std::string(native::kRenderChannel), "", fraction});
  }
  ScriptedAttempt& LoadingBegins() {
    return Post({native::RenderNoticeKind::kLoadingBegins, std::string(native::kLoadingChannel), "", 0});
  }
  ScriptedAttempt& LoadingEnds() {
    return Post({native::RenderNoticeKind::kLoadingEnds, std::string(native::kLoadingChannel), "", 0});
  }
  ScriptedAttempt& Message(std::string text) {
    return Post({native::RenderNoticeKind::kPersistentMessage, std::string(native::kRenderChannel),
                 std::move(text), 0});
  }
  ScriptedAttempt& Warning(std::string text) {
    return Post({native::RenderNoticeKind::kPersistentWarning, std::string(native::kRenderChannel),
                 std::move(text), 0});
  }
  ScriptedAttempt& BackendCpuWarning(std::string text) {
    return Post({native::RenderNoticeKind::kPersistentWarning, std::string(native::kBackendChannel),
                 std::move(text), 0});
  }
  // Copies the source frame at the render's time into the output over the render rectangle and
  // fills `patch` (in the output image's coordinates) with the colour.
  ScriptedAttempt& Paint(native::RenderRect patch, std::array<float, 4> rgba) {
    return Add([patch, rgba](Context& c) {
      std::unique_ptr<native::RenderImage> output =
          c.exchange.Image(native::RenderRequestKind::kOutputImage, c.arguments.frame_time);
      std::unique_ptr<native::RenderImage> source =
          c.exchange.Image(native::RenderRequestKind::kSourceImage, c.arguments.frame_time);
      if (!output || !source || !native::CopyRenderImagePixels(*source, *output, c.arguments.render_rect)) {
        throw std::runtime_error("The scripted attempt could not paint its output.");
      }
      for (std::int32_t y = patch.y0; y < patch.y1; ++y) {
        for (std::int32_t x = patch.x0; x < patch.x1; ++x) {
          float* pixel = output->getPixelAddress(x, y);
          if (pixel == nullptr) throw std::runtime_error("The scripted patch lies outside the output.");
          for (int k = 0; k < 4; ++k) pixel[k] = rgba[static_cast<std::size_t>(k)];
        }
      }
    });
  }
  // The output image is handed back marked premultiplied (put it after the last Paint).
  ScriptedAttempt& MarkOutputPremultiplied() {
    return Add([](Context& c) {
      std::unique_ptr<native::RenderImage> output =
          c.exchange.Image(native::RenderRequestKind::kOutputImage, c.arguments.frame_time);
      if (output) output->alpha_mode = native::AlphaAssociation::kPremultiplied;
    });
  }
  ScriptedAttempt& PublishApproval(bool approved) {
    return Add([approved](Context&) { rights::PublishRenderApprovalDecision(approved); });
  }
  // Waits until Release() or until the exchange is cancelled.
  ScriptedAttempt& Block() {
    return Add([](Context& c) { c.shared.Block(c.exchange); });
  }
  // The status of the attempt when the script runs to its end (ok by default).
  ScriptedAttempt& EndWith(Status status) {
    shared_->end = std::move(status);
    return *this;
  }

  void Release() { shared_->Release(); }
  bool blocked() const { return shared_->Blocked(); }
  int runs() const { return shared_->Runs(); }
  std::vector<Outcome> outcomes() const { return shared_->Outcomes(); }

  native::ProductionRenderer::RenderAttempt Attempt() const {
    return [shared = shared_](native::ProductionRenderer&, native::RenderExchange& exchange,
                              const native::ProductionRenderArguments& arguments,
                              bool&) { shared->Run(exchange, arguments); };
  }
  native::ProductionRendererFactory Factory() const {
    return [attempt = Attempt()] { return native::ProductionRenderer::Create({.attempt = attempt}); };
  }

 private:
  struct Shared;
  struct Context {
    Shared& shared;
    native::RenderExchange& exchange;
    const native::ProductionRenderArguments& arguments;
  };
  using Step = std::function<void(Context&)>;

  struct Shared {
    std::vector<Step> steps;
    Status end;
    mutable std::mutex mutex;
    std::condition_variable wake;
    bool released = false;
    bool blocked = false;
    int runs = 0;
    std::vector<Outcome> outcomes;

    void Run(native::RenderExchange& exchange, const native::ProductionRenderArguments& arguments) {
      {
        std::lock_guard lock(mutex);
        ++runs;
      }
      Context context{*this, exchange, arguments};
      for (const Step& step : steps) {
        step(context);
        if (exchange.cancelled()) throw RenderStatusError(StatusCode::kCancelled, "Render cancelled.");
      }
      if (!end.ok()) throw RenderStatusError(end, false);
    }
    void Block(native::RenderExchange& exchange) {
      std::unique_lock lock(mutex);
      blocked = true;
      while (!released && !exchange.cancelled()) wake.wait_for(lock, std::chrono::milliseconds(1));
      blocked = false;
    }
    void Release() {
      std::lock_guard lock(mutex);
      released = true;
      wake.notify_all();
    }
    bool Blocked() const {
      std::lock_guard lock(mutex);
      return blocked;
    }
    int Runs() const {
      std::lock_guard lock(mutex);
      return runs;
    }
    std::vector<Outcome> Outcomes() const {
      std::lock_guard lock(mutex);
      return outcomes;
    }
    void Record(Outcome outcome) {
      std::lock_guard lock(mutex);
      outcomes.push_back(std::move(outcome));
    }
  };

  static Outcome Image(Context& c, native::RenderRequestKind kind, double time) {
    Outcome outcome{kind, time};
    try {
      const std::unique_ptr<native::RenderImage> image = c.exchange.Image(kind, time);
      if (image != nullptr) {
        outcome.delivered = true;
        outcome.width = image->bounds.width();
        outcome.height = image->bounds.height();
        if (const float* first = image->getPixelAddress(image->bounds.x0, image->bounds.y0)) {
          for (int k = 0; k < 4 && k < image->components; ++k)
            outcome.first_pixel[static_cast<std::size_t>(k)] = first[k];
        }
      }
    } catch (const native::RenderAcquisitionError& error) {
      outcome.error = error.what();
    }
    return outcome;
  }

  ScriptedAttempt& Add(Step step) {
    shared_->steps.push_back(std::move(step));
    return *this;
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace quorbelix::testing
