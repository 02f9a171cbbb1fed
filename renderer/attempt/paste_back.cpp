/*
 * Pastes a decoded face into the host output and keeps the records that go with it: matte
 * geometry, the changed area, the paste count and the presented layer. The render's host rectangle
 * is turned into a face frame whose rows run the other way, the compositor works in that frame,
 * and the changed bounds are turned back. The default-controls path goes through the same paste
 * with geometry only. The remaining functions restore the source, publish a layer for
 * presentation, and prepare the support mask used by drag previews.
 */
#include "renderer/attempt/paste_back.h"

#include <algorithm>
#include <utility>

#include "core/diagnostic_log.h"
#include "renderer/attempt/render_failures.h"

namespace quorbelix::native {

namespace {

constexpr const char* kRowsInaccessible = "Host paste-back rows are inaccessible.";

// Must stay equal to the armed condition of MatteOutputGuard, which relies on geometry being
// recorded whenever it is armed.
bool MaskOutputOn(const FaceRegionMaskSettings& settings) {
  return settings.mode != 0 && settings.output == 1;
}

}  // namespace

// Landmarks are copied out of the spans, so the record can be read when the guard closes, after
// the paste's own inputs are gone. A second call replaces the first, so the matte follows the last
// recorded paste.
void MatteOutputGeometry::Record(const CropTransform& new_crop, std::span<const Point2d> new_landmarks,
                                 std::span<const Point2d> prior, const FaceRegionMaskTemporal* temporal) {
  crop = new_crop;
  landmarks.assign(new_landmarks.begin(), new_landmarks.end());
  prior_landmarks.assign(prior.begin(), prior.end());
  // -1 marks the absence of temporal state; the matte guard checks for a weight of at least 0 or a
  // non-empty point list.
  temporal_weight = temporal != nullptr ? temporal->weight : -1.0f;
  if (temporal != nullptr) {
    temporal_points = temporal->landmarks;
  } else {
    temporal_points.clear();
  }
  present = true;
}

// Flipping rows swaps the roles of top and bottom. With render x0 100 and y1 1080, a face
// rectangle of left 10, top 20, right 60, bottom 50 becomes 110, 1030, 160, 1060. An empty
// rectangle returns default bounds instead of being shifted.
PixelBounds HostBoundsOfFaceRect(const RenderRect& render, const PixelBounds& face_rect) {
  if (face_rect.empty()) {
    return {};
  }
  return {render.x0 + face_rect.left, render.y1 - face_rect.bottom, render.x0 + face_rect.right,
          render.y1 - face_rect.top};
}

PixelBufferView PixelViewOf(const RenderImage& image) {
  return {image.data,
          image.row_bytes,
          {image.bounds.x0, image.bounds.y0, image.bounds.x1, image.bounds.y1},
          image.components};
}

// Takes its inputs by value because the pixel, landmark and warp data are moved into the request.
// The result of changed is cleared first, so an early return reports no changed area.
Status PasteBackDecodedFace(FacePasteInputs paste) {
  if (paste.changed != nullptr) {
    *paste.changed = {};
  }
  // Recorded before any check can return, so the matte has its geometry even when the paste is
  // clipped away or fails.
  if (paste.matte != nullptr && MaskOutputOn(paste.mask_settings)) {
    paste.matte->Record(paste.crop, paste.landmarks, paste.prior_landmarks, paste.mask_temporal);
  }
  if (paste.mask_cache == nullptr) {
    return Status::Error(StatusCode::kInvalidArgument, "Paste-back needs the warped-mask cache.");
  }
  if (paste.source == nullptr || paste.output == nullptr) {
    return Status::Error(StatusCode::kInvalidLayout, kRowsInaccessible);
  }
  const RenderImage& source = *paste.source;
  const RenderImage& output = *paste.output;
  const RenderRect& arguments = paste.arguments_rect;
  const RenderRect& render = paste.render;
  const std::int32_t x0 = std::max({arguments.x0, render.x0, output.bounds.x0});
  const std::int32_t y0 = std::max({arguments.y0, render.y0, output.bounds.y0});
  const std::int32_t x1 = std::min({arguments.x1, render.x1, output.bounds.x1});
  const std::int32_t y1 = std::min({arguments.y1, render.y1, output.bounds.y1});
  // No overlap is a success with nothing to do: the paste count does not rise and the changed area
  // stays empty.
  if (x1 <= x0 || y1 <= y0) {
    return Status::Ok();
  }
  if (source.row_bytes % 4 != 0 || output.row_bytes % 4 != 0) {
    return Status::Error(StatusCode::kInvalidLayout, kRowsInaccessible);
  }
  // Both views run from their top face-frame row towards lower host rows; each must be whole.
  const float* source_base = source.getPixelAddress(render.x0, render.y1 - 1);
  // The output view is anchored at the clipped rectangle, while the source view is anchored at the
  // render's corner; output_region below connects the two.
  float* output_base = output.getPixelAddress(x0, y1 - 1);
  // The last source row in the face frame is host row y1 - source_height, so y1 1080 with height
  // 1080 checks host row 0. For the output, the far corner is column x1 - 1 of row y0.
  if (source_base == nullptr || output_base == nullptr || paste.source_width <= 0 ||
      paste.source_height <= 0 ||
      source.getPixelAddress(render.x0 + paste.source_width - 1, render.y1 - paste.source_height) ==
          nullptr ||
      output.getPixelAddress(x1 - 1, y0) == nullptr) {
    return Status::Error(StatusCode::kInvalidLayout, kRowsInaccessible);
  }

  FaceCompositeRequest request;
  request.decoded.pixels = std::move(paste.decoded);
  request.decoded.fast_warp = paste.fast_warp;
  request.decoded_size = paste.dimension;
  request.crop_transform = paste.crop;
  // Strides are negative and in floats, because each next face-frame row is one host row lower.
  request.source = {
      source_base,    paste.source_width,      paste.source_height,
      paste.channels, -(source.row_bytes / 4), source.alpha_mode == AlphaAssociation::kPremultiplied};
  request.output = {output_base, x1 - x0, y1 - y0, paste.channels, -(output.row_bytes / 4)};
  // Places the clipped output inside the face frame. For a 1920 by 1080 render at the origin
  // clipped to x 200..800 and y 300..900, this gives 200, 180, 800, 780, matching the 600 by 600
  // output view.
  request.output_region = {x0 - render.x0, render.y1 - y1, x1 - render.x0, render.y1 - y0};
  request.strength = paste.mix;
  request.encoding = paste.encoding;
  request.fast_composite = paste.fast_warp_without_blur;
  request.source_only = paste.geometry_only;
  request.registration_offset_x = paste.registration[0];
  request.registration_offset_y = paste.registration[1];
  request.detail_edit_support = paste.support;
  request.detail_support_identity = paste.support_identity;
  request.mask_settings = paste.mask_settings;
  // Moving the landmarks is fine only because the matte record copied them earlier; a record made
  // after this point could find them empty.
  request.landmarks = std::move(paste.landmarks);
  request.generated_landmarks = std::move(paste.prior_landmarks);
  request.mask_temporal_state = paste.mask_temporal;
  request.mask_overlay = paste.overlay;
  request.crop_velocity = std::move(paste.velocity);
  request.shutter_fraction = paste.shutter_fraction;
  request.pull.field = std::move(paste.source_warp_field);
  request.pull.native_temporal_correction = paste.native_temporal_correction;
  request.pull.generated_detail_correction = paste.generated_detail_correction;
  request.pull.photographic_reference = paste.source_support;
  request.pull.plate_grain = paste.grain;
  request.presented_layer = paste.presented;
  request.release = paste.release;

  PixelBounds face_changed;
  Status status = CompositeDecodedFace(request, *paste.mask_cache, paste.diagnostics, &face_changed);
  if (!status.ok()) {
    return status;
  }
  // Counts successful composites only; RestoreSourceOutput uses this counter as its baseline.
  ++t_face_pastes;
  if (paste.changed != nullptr) {
    *paste.changed = HostBoundsOfFaceRect(render, face_changed);
  }
  return status;
}

// Builds fresh inputs instead of reusing the caller's, so decoded pixels, detail support, crop
// velocity and the presented layer keep their defaults and cannot leak into a geometry-only paste.
// The caller's changed pointer is not forwarded either.
void PasteDefaultGeometry(FacePasteInputs paste, const CropTransform& crop,
                          std::span<const Point2d> landmarks, bool moving, Status& running,
                          LastVisible& last_visible, double time, RenderHotPathTelemetry& telemetry) {
  FacePasteInputs inputs;
  inputs.crop = crop;
  inputs.arguments_rect = paste.arguments_rect;
  inputs.render = paste.render;
  inputs.source_width = paste.source_width;
  inputs.source_height = paste.source_height;
  inputs.channels = paste.channels;
  inputs.mix = paste.mix;
  inputs.encoding = paste.encoding;
  inputs.source = paste.source;
  inputs.output = paste.output;
  inputs.mask_cache = paste.mask_cache;
  inputs.fast_warp = moving;
  inputs.mask_settings = paste.mask_settings;
  inputs.landmarks.assign(landmarks.begin(), landmarks.end());
  inputs.overlay = paste.overlay;
  inputs.geometry_only = true;
  inputs.matte = paste.matte;
  // The status is stored in running before the throw, so the caller can still read it after
  // unwinding. The log line, the last-visible reset and the completed disposition are reached only
  // on success.
  running = PasteBackDecodedFace(std::move(inputs));
  if (!running.ok()) {
    throw RenderStatusError(running, false);
  }
  WriteDiagnosticLogLine("render default controls: face geometry only, no decode");
  last_visible.ClearAt(time);
  telemetry.SetTerminalDisposition(RenderTerminalDisposition::kCompleted);
}

void RestoreSourceOutput(const ConstPixelBufferView& source, const PixelBufferView& output,
                         const RenderRect& arguments_rect, std::uint64_t& paste_baseline,
                         RenderExchange& exchange) {
  CopyFloatPixels(source, output,
                  {arguments_rect.x0, arguments_rect.y0, arguments_rect.x1, arguments_rect.y1});
  // Moving the baseline up to the current count means pastes made before the restore no longer
  // show as a difference from it. The empty layer below likewise replaces a layer set earlier.
  paste_baseline = t_face_pastes;
  exchange.SetPresentedLayer(PresentedLayer{});
}

bool PresentFaceLayer(RenderExchange& exchange, PresentedCompositeLayer& layer, bool moving,
                      const ProductionRenderArguments& arguments) {
  // A moving render presents even when sequential; a still one needs preview permission and must
  // not be sequential.
  const bool presents = moving || (arguments.preview_permitted && !arguments.sequential);
  if (!presents || layer.bounds.empty()) {
    return false;
  }
  // The layer's alpha and colour are moved out, so after a true result the caller must not rely on
  // them. A false result leaves the layer untouched.
  exchange.SetPresentedLayer({1, layer.bounds.left, layer.bounds.top, layer.bounds.right, layer.bounds.bottom,
                              std::move(layer.alpha), std::move(layer.colour)});
  return true;
}

PreviewSupport DragPreviewSupport(const DragPreviewContext& context, const CropTransform& crop,
                                  std::span<const Point2d> landmarks) {
  const double strength = UhdSourcePreservationStrength(context.mode, crop.size, false);
  // Written as a negated comparison so that a NaN strength is turned away along with zero and
  // negative values.
  if (!(strength > 0.0) || !inference::HasNonDefaultQuorbelixControl(context.controls)) return {};
  const double coverage = inference::HeadPoseCoverageStrength(context.controls);
  std::shared_ptr<const cv::Mat> support;
  PreviewSupport result;
  Status status = context.supports.Lookup(crop, landmarks, support);
  if (status.ok()) status = UhdPreviewPasteSupport(*support, coverage, strength, result.mask);
  // A failed lookup or mask build is logged and yields an empty result, dropping whatever the mask
  // may hold by then.
  if (!status.ok()) {
    WriteDiagnosticLogLine("render drag_preview_support skipped reason=" + status.message);
    return {};
  }
  // The identity is made from the same crop, landmarks, coverage and strength as the mask. An
  // input added to one must be added to the other, or different masks could share an identity. An
  // empty mask keeps the default identity.
  if (!result.mask.empty())
    result.identity = UhdPreviewPasteSupportIdentity(crop, landmarks, coverage, strength);
  return result;
}

}  // namespace quorbelix::native
