#pragma once
// Rendering footage with non-square pixels through square pixels.
//
// Face models and every stage of a render assume square pixels. For a pixel aspect ratio r
// other than 1 (r square pixels per host pixel, horizontally), every host image the render
// requests is resampled horizontally into a square-pixel copy, the render works in square
// coordinates, and the square output is resampled back into the host's output at the end.
// Rows stay rows. Shrinking uses a box (area) filter and enlarging linear interpolation, both
// accumulated in double precision. Writing back copies every host pixel whose square-space
// sources the render left unchanged bit-identically from the host source.
//
// Size limit: a square canvas is at most kMaxSquareCanvasBytes (an 8K frame at ratio 20 would
// need more than 10 GB). DecideSquarePixels says when a render must instead pass the frame
// through unchanged; PassThroughNonSquareFrame does that and tells the user why.
//
// Failures: no Status here. A refused image is a null pointer (the requester treats it as a
// missing image) and a failed commit is false. Allocation failures propagate.
//
// Threading: the functions are pure; a SquarePixelSession belongs to one render.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/status.h"
#include "renderer/exchange/production_render_arguments.h"
#include "renderer/exchange/render_exchange.h"
#include "renderer/exchange/render_records.h"

namespace quorbelix::native {

struct SquarePixelPlan {
  double ratio = 1.0;  // square pixels per host pixel, horizontally
};

// The largest square-pixel image a render allocates: 2 GiB of float pixels.
inline constexpr std::uint64_t kMaxSquareCanvasBytes = std::uint64_t{1} << 31;

// The user's message when a frame is passed through because of that limit.
inline constexpr const char* kSquareCanvasTooLargeMessage =
    "Quorbelix left this frame unchanged: at its pixel aspect ratio the frame is too large to "
    "edit. Render it at a lower resolution or with square pixels.";

// A plan for a finite ratio in [0.05, 20] that differs from 1 by at least 1e-6; none otherwise.
std::optional<SquarePixelPlan> PlanSquarePixels(double ratio);

// The square-pixel rectangle of a host rectangle: x0 · r rounded down and x1 · r rounded up
// (each with a 1e-9 allowance), rows unchanged. Saturates at the 32-bit range.
RenderRect SquareRect(const RenderRect& rect, const SquarePixelPlan& plan);

// Bytes of a float image with the square rectangle's size and the given components.
// Called by tests only; no product code calls it.
std::uint64_t SquareCanvasBytes(const RenderRect& host_rect, const SquarePixelPlan& plan,
                                std::int32_t components);

// What a render does about its pixel aspect ratio: render through a square-pixel session
// (plan set), render as it is (neither), or pass the source through unchanged because the
// square canvas of the host rectangle (4 components) would exceed kMaxSquareCanvasBytes.
struct SquarePixelDecision {
  std::optional<SquarePixelPlan> plan;
  bool pass_through = false;
};
SquarePixelDecision DecideSquarePixels(double ratio, const RenderRect& host_rect);

// Copies the source frame at the render's time into the output over the render rectangle,
// posts kSquareCanvasTooLargeMessage as the persistent render message and logs why. Acquisition
// errors of the exchange propagate; a missing or unusable image gives code 4.
Status PassThroughNonSquareFrame(RenderExchange& exchange, const ProductionRenderArguments& arguments);

// Copies the source's float pixels into the output over rect ∩ both bounds; false (nothing
// copied) when a pointer is null, the component counts differ or are not 3 or 4, or the area is
// empty. An output the host answered as already holding the source (holds_source, with the
// source's bounds, row bytes and components) is left as it is, with the same answer; the flag is
// cleared either way, since the output is the render's to write from here on.
bool CopyRenderImagePixels(const RenderImage& source, RenderImage& output, const RenderRect& rect);

// A blank square canvas for an image: bounds and frame rectangle through SquareRect, the same
// components and alpha mode, pixel aspect 1, its own zero-filled top-down pixels, no identity.
// Null when the canvas would exceed kMaxSquareCanvasBytes.
std::unique_ptr<RenderImage> OwnedSquareImage(const RenderImage& image, const SquarePixelPlan& plan);

// The square-pixel copy of an image with sample type 1, 3 or 4 components, non-empty bounds and
// pixel data; null otherwise, or when a row cannot be addressed or the canvas is too large. An
// identity text gets ":square-par=" and the ratio ("%.17g") appended.
std::unique_ptr<RenderImage> ResampleToSquarePixels(const RenderImage& image, const SquarePixelPlan& plan);

// The resampling taps of output columns o0..o1−1 over source columns s0..s1−1; scale is the
// number of source pixels per output pixel. The taps of output column j run from
// start[j − o0] to start[j − o0 + 1]; each column's weights sum to 1.
struct ColumnTap {
  std::int32_t column = 0;
  double weight = 0.0;
};
struct ColumnTaps {
  std::vector<std::uint64_t> start;
  std::vector<ColumnTap> taps;
};
// Throws std::invalid_argument for an empty source range with a non-empty output range.
ColumnTaps BuildTaps(std::int32_t o0, std::int32_t o1, std::int32_t s0, std::int32_t s1, double scale);

// Writes the square output back into the host output over the host rectangle: host pixels whose
// taps are bytewise unchanged between square source and square output are copied from the host
// source, the others resampled from the square output. The host output takes the square
// output's alpha mode. False when an image is unusable, the component counts differ, a range is
// empty or the taps cannot be built.
bool CommitSquarePixelOutput(const RenderImage& square_source, const RenderImage& square_output,
                             const RenderImage& host_source, RenderImage& host_output,
                             const RenderRect& host_rect, const SquarePixelPlan& plan);

// One render's square-pixel state: the plan, the host and square render rectangles, and the
// host source and output images it keeps until the commit.
class SquarePixelSession {
 public:
  SquarePixelSession(SquarePixelPlan plan, RenderRect host_rect);

  const SquarePixelPlan& plan() const { return plan_; }
  const RenderRect& host_rect() const { return host_rect_; }
  const RenderRect& square_rect() const { return square_rect_; }

  // The square counterpart of a requested host image, or null. The output image (kind 1) gives
  // a blank square canvas and is taken over as the kept host output. Other kinds give the
  // resampled copy; for the current frame the host image is taken over as the kept host
  // source, other frames stay with the caller. Nothing is taken when the result is null.
  std::unique_ptr<RenderImage> Square(std::unique_ptr<RenderImage>& host_image, RenderRequestKind kind,
                                      bool is_current_frame);

  // CommitSquarePixelOutput into the kept host images; false unless both are held.
  bool Commit(const RenderImage& square_source, const RenderImage& square_output);

  const RenderImage* host_source() const { return host_source_.get(); }
  const RenderImage* host_output() const { return host_output_.get(); }

 private:
  SquarePixelPlan plan_;
  RenderRect host_rect_;
  RenderRect square_rect_;
  std::unique_ptr<RenderImage> host_source_;
  std::unique_ptr<RenderImage> host_output_;
};

}  // namespace quorbelix::native
