#pragma once
// The four scope guards that finish a render attempt's host output on every exit (return, early
// return or exception). Each is made once, early in the attempt, and does its work in its
// destructor, which never lets an exception out. The attempt makes them in the order square-pixel
// commit, rights backstop, detection-region overlay, matte, so they close in the reverse order:
//   MatteOutputGuard             with mask output on, the output becomes a premultiplied matte of
//                                the face region (transparent when no face was pasted);
//   DetectionRegionOverlayGuard  lightens every output pixel outside the Face Detectable Region;
//   RightsRenderOutputBackstop   unless the approval still holds, copies the source back over the
//                                output (with the source's alpha mode) and publishes the decision
//                                not approved;
//   SquarePixelCommitGuard       writes the square-pixel working output back to the host output.
// So the overlay is drawn over the matte, an unapproved render ends as the plain source whatever
// the others did, and the host sees the result only after the three have run.
//
// Coordinates: host column x and host row y; a face-frame row r of a rectangle is host row
// y1 - 1 - r.
//
// Threading: the render worker thread, at the end of the attempt.

#include <cstdint>
#include <functional>

#include "imaging/face_region_mask.h"
#include "imaging/host_encoding.h"
#include "imaging/pixel_views.h"
#include "renderer/attempt/paste_back.h"
#include "renderer/exchange/production_render_arguments.h"
#include "renderer/exchange/render_records.h"
#include "tracking/face_selection.h"

namespace quorbelix::native {

class SquarePixelSession;

class MatteOutputGuard {
 public:
  // Armed when the mask mode is not 0 and mask output is on. The matte's host alpha follows the
  // source image's alpha mode.
  MatteOutputGuard(RenderImage* output, const RenderRect& arguments_rect, const RenderRect& render,
                   std::int32_t channels, AlphaAssociation source_alpha,
                   const FaceRegionMaskSettings& settings);
  ~MatteOutputGuard();
  MatteOutputGuard(const MatteOutputGuard&) = delete;
  MatteOutputGuard& operator=(const MatteOutputGuard&) = delete;

  bool armed() const { return armed_; }
  // Filled by the attempt's pastes.
  MatteOutputGeometry& geometry() { return geometry_; }
  // The attempt ends without a face to matte (no face, identity): the transparent matte is the
  // expected result, not a fallback worth a line.
  void ExpectTransparent() { transparent_expected_ = true; }

 private:
  void Close();

  bool armed_ = false;
  RenderImage* output_ = nullptr;
  RenderRect arguments_;
  RenderRect render_;
  std::int32_t channels_ = 0;
  HostAlpha host_alpha_ = HostAlpha::kIgnored;
  FaceRegionMaskSettings settings_;
  MatteOutputGeometry geometry_;
  bool transparent_expected_ = false;
};

class DetectionRegionOverlayGuard {
 public:
  // Armed when `show` and the render is not sequential, or its arguments keep guides in
  // sequential renders. `region` is the Face Detectable Region resolved for the render size.
  DetectionRegionOverlayGuard(bool show, const ProductionRenderArguments& arguments, RenderImage* output,
                              const RenderRect& render, const DetectionPixelRegion& region,
                              std::int32_t channels, HostEncoding encoding);
  ~DetectionRegionOverlayGuard();
  DetectionRegionOverlayGuard(const DetectionRegionOverlayGuard&) = delete;
  DetectionRegionOverlayGuard& operator=(const DetectionRegionOverlayGuard&) = delete;

  bool armed() const { return armed_; }

 private:
  void Close();

  bool armed_ = false;
  RenderImage* output_ = nullptr;
  RenderRect arguments_;
  RenderRect render_;
  DetectionPixelRegion region_;
  std::int32_t channels_ = 0;
  HostEncoding encoding_ = HostEncoding::kSrgb;
};

class RightsRenderOutputBackstop {
 public:
  // `still_approved` is asked once when the guard closes; no callable, false or a throw count as
  // not approved. Then the source pixels inside `bounds` are copied over the output and the
  // output takes the source's alpha mode again (a matte may have marked it premultiplied), so
  // the host receives the plain source.
  RightsRenderOutputBackstop(const RenderImage& source, RenderImage& output, const PixelBounds& bounds,
                             std::function<bool()> still_approved);
  ~RightsRenderOutputBackstop();
  RightsRenderOutputBackstop(const RightsRenderOutputBackstop&) = delete;
  RightsRenderOutputBackstop& operator=(const RightsRenderOutputBackstop&) = delete;

 private:
  const RenderImage& source_;
  RenderImage& output_;
  PixelBounds bounds_;
  std::function<bool()> still_approved_;
};

class SquarePixelCommitGuard {
 public:
  // `session` may be null (square pixels not in use): nothing is committed.
  SquarePixelCommitGuard(SquarePixelSession* session, const RenderImage* source, const RenderImage* output);
  ~SquarePixelCommitGuard();
  SquarePixelCommitGuard(const SquarePixelCommitGuard&) = delete;
  SquarePixelCommitGuard& operator=(const SquarePixelCommitGuard&) = delete;

 private:
  SquarePixelSession* session_ = nullptr;
  const RenderImage* source_ = nullptr;
  const RenderImage* output_ = nullptr;
};

}  // namespace quorbelix::native
