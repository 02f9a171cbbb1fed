#pragma once
// Pasting a face back into the host output, and the small pieces around it: the matte geometry
// recorded at paste time, the per-thread paste count, withdrawing a paste, and the drag-preview
// support.
//
// Coordinates: host images are addressed by column x and host row y inside their bounds. The
// composite works in the face frame of the render rectangle: column c is host column
// render.x0 + c and row r is host row render.y1 - 1 - r, so views of host pixels in face-frame
// order start at host row render.y1 - 1 and step through the rows backwards.
//
// Threading: the render worker thread. t_face_pastes is thread-local; the warped-mask cache locks
// itself; the presented layer is set under the exchange's own lock.

#include <cstdint>
#include <opencv2/core.hpp>
#include <span>
#include <vector>

#include "compositing/decoded_face_composite.h"
#include "core/render_telemetry.h"
#include "core/status.h"
#include "detail/uhd/uhd_detail_modes.h"
#include "detail/uhd/uhd_face_supports.h"
#include "imaging/crop_transform.h"
#include "imaging/face_region_mask.h"
#include "imaging/host_encoding.h"
#include "imaging/original_source_warp.h"
#include "imaging/paste_back_mask.h"
#include "imaging/pixel_views.h"
#include "inference/liveportrait/face_controls.h"
#include "renderer/exchange/production_render_arguments.h"
#include "renderer/exchange/render_exchange.h"
#include "renderer/exchange/render_records.h"
#include "renderer/reference_sources.h"

namespace quorbelix::native {

// Successful face pastes on this thread; only differences against a baseline mean anything.
// Defined here with its constant initialiser, so every user reads the thread's slot directly
// rather than through a thread-local wrapper function.
inline thread_local std::uint64_t t_face_pastes = 0;

// The geometry of the last paste, from which the mask-output matte is built when the attempt ends.
struct MatteOutputGeometry {
  bool present = false;
  CropTransform crop;  // crop size 512 until recorded
  std::vector<Point2d> landmarks;
  std::vector<Point2d> prior_landmarks;
  float temporal_weight = -1.0f;
  std::vector<Point2d> temporal_points;

  // Overwrites every field and sets present; without a temporal state the weight is -1 and the
  // points are empty.
  void Record(const CropTransform& crop, std::span<const Point2d> landmarks, std::span<const Point2d> prior,
              const FaceRegionMaskTemporal* temporal);
};

// One paste-back, in the order the attempt hands its working state over. Vectors are moved into
// the composite request, so a caller that keeps its copies passes copies.
struct FacePasteInputs {
  std::vector<float> decoded;  // dimension x dimension x 3 sRGB; empty for a geometry-only paste
  std::int32_t dimension = 512;
  CropTransform crop;
  RenderRect arguments_rect;  // the arguments' render rectangle
  RenderRect render;          // the rectangle the host images cover
  std::int32_t source_width = 0;
  std::int32_t source_height = 0;
  std::int32_t channels = 4;  // 3 or 4
  double mix = 1.0;
  HostEncoding encoding = HostEncoding::kSrgb;
  const RenderImage* source = nullptr;
  const RenderImage* output = nullptr;
  WarpedMaskCache* mask_cache = nullptr;
  bool fast_warp = false;
  bool fast_warp_without_blur = false;
  FaceCompositeDiagnostics* diagnostics = nullptr;
  const cv::Mat* support = nullptr;
  FaceRegionMaskSettings mask_settings;
  std::vector<Point2d> landmarks;
  bool overlay = false;
  PixelBounds* changed = nullptr;  // receives the changed host rectangle
  std::vector<float> source_warp_field;
  // Views of the pull's correction planes, which the caller keeps alive through the paste.
  std::span<const float> native_temporal_correction;
  std::span<const float> generated_detail_correction;
  bool geometry_only = false;
  MatteOutputGeometry* matte = nullptr;
  double registration[2] = {0.0, 0.0};
  std::vector<float> velocity;  // 512 x 512 x 2, or empty
  double shutter_fraction = 0.0;
  std::vector<Point2d> prior_landmarks;
  std::uint64_t support_identity = 0;
  bool source_support = false;
  const FaceRegionMaskTemporal* mask_temporal = nullptr;
  const SourcePullGrain* grain = nullptr;
  PresentedCompositeLayer* presented = nullptr;
  TaskGroup* release = nullptr;  // FaceCompositeRequest::release
};

// Records the matte geometry when a matte record is given and mask output is on (even when
// nothing is pasted), clips the render to the arguments' rectangle, the host rectangle and the
// output bounds, and composites the face over that clip. An empty clip is success with nothing
// written. Code 3 "Host paste-back rows are inaccessible." (nothing written) when the source or
// output rows are not whole floats, or the host gives no pixel at a corner of the source or of the
// clipped output. Composite failures pass through unchanged. Success counts one paste and stores
// the changed host rectangle.
Status PasteBackDecodedFace(FacePasteInputs paste);

// The paste when every face control is at its default, so nothing is decoded: only the geometry
// (region mask, matte record, overlay) is applied. `paste` carries the attempt's rectangles,
// views, images, mix, encoding, mask cache, mask settings, overlay flag and, while mask output is
// armed, the matte record; the face inputs are set here (no decoded face, dimension 512, the
// crop and landmarks, fast warp when moving, nothing else). The paste's status becomes
// `running`; a failure throws RenderStatusError with it. On success the line
// "render default controls: face geometry only, no decode" is written, the last-visible slots at
// `time` are emptied and the render counts as completed.
void PasteDefaultGeometry(FacePasteInputs paste, const CropTransform& crop,
                          std::span<const Point2d> landmarks, bool moving, Status& running,
                          LastVisible& last_visible, double time, RenderHotPathTelemetry& telemetry);

// The host rectangle of a changed face-frame rectangle of the render; empty in, zeros out.
PixelBounds HostBoundsOfFaceRect(const RenderRect& render, const PixelBounds& face_rect);

// The pixel view of a host image (its data is the pixel at the bounds' top-left corner).
PixelBufferView PixelViewOf(const RenderImage& image);

// Withdraws what the attempt pasted: copies the source over the output inside the arguments'
// rectangle, moves the paste baseline to the current t_face_pastes and clears the presented layer.
void RestoreSourceOutput(const ConstPixelBufferView& source, const PixelBufferView& output,
                         const RenderRect& arguments_rect, std::uint64_t& paste_baseline,
                         RenderExchange& exchange);

// Hands the face layer of the final paste to the exchange for the host's previews when this
// render presents one (it is moving, or its arguments permit a preview and it is not
// sequential) and the layer's bounds are not empty; the layer's arrays are moved. True when a
// layer was handed over.
bool PresentFaceLayer(RenderExchange& exchange, PresentedCompositeLayer& layer, bool moving,
                      const ProductionRenderArguments& arguments);

// The detail-preservation support of a drag preview or last-visible paste.
struct PreviewSupport {
  cv::Mat mask;  // 512 x 512 CV_32FC1, or empty
  std::uint64_t identity = 0;
};

// What the drag-preview support reads of the attempt and the renderer.
struct DragPreviewContext {
  UhdDetailReprojectionMode mode = UhdDetailReprojectionMode::kOff;
  const inference::QuorbelixParameters& controls;  // the sampled face controls
  UhdAnatomicalSupportCache& supports;             // the renderer's
};

// The detail-preservation support of a preview pasted while a control is dragged, or of a
// last-visible face: with preservation = UhdSourcePreservationStrength of the mode at the crop's
// footprint (not suppressed), nothing (empty, identity 0) when preservation is not above 0 or no
// face control differs from its default; otherwise UhdPreviewPasteSupport of the crop's anatomical
// support, the controls' head-pose coverage and the preservation, identified by
// UhdPreviewPasteSupportIdentity. Never fails: a failed lookup or build writes
// "render drag_preview_support skipped reason=<message>" and gives the empty support.
PreviewSupport DragPreviewSupport(const DragPreviewContext& context, const CropTransform& crop,
                                  std::span<const Point2d> landmarks);

}  // namespace quorbelix::native
