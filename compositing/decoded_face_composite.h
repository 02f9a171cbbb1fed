#pragma once
// Decoded-face compositing: the last image step of every edited frame. The face, either the
// decoded crop (P x P sRGB floats) or, in the detail-reprojection path, the face pulled from the
// host's own source frame through a pull field, is warped into the frame region that the face and
// its feathered mask can reach (a decoded face's edge replicated beyond it), carried across frame edges,
// masked by the renderer's cached warped paste-back mask (narrowed by the detail edit support and the user's
// face region mask), optionally smeared along the face's motion, and blended into the host pixels in the
// host's colour encoding. All work is limited to that region.
//
// Coordinates: the source frame is viewed with row 0 on top (its stride may be negative); the
// output view covers output_region of that frame, with the source's channel count (3 or 4).
//
// Errors: every failure returns its Status with the output untouched (the output is written only
// by the final blend). An empty face region or an empty intersection with the output region is
// success without output. Messages of this step: code 3 "Composite image views are invalid.",
// "Decoded face dimension is invalid.", "Decoded face payload has an invalid size."; code 7
// "Invalid detail edit support.", "Cannot combine detail edit support.", "Cannot combine face
// region mask."; code 11 "Decoded face composite failed: " followed by OpenCV's text, and
// "Decoded face composite ran out of memory.". The statuses of the called operations (warps,
// carry, mask cache, region mask, motion blur, blend) pass through unchanged.
//
// Threading: runs on the render worker's thread; concurrent calls share only the WarpedMaskCache.
// Warps, blur and blend spread rows over OpenCV's worker threads.
//
// Namespace quorbelix::native for CompositeDecodedFace and its records (the qualified name its callers use).

#include <cstdint>
#include <opencv2/core.hpp>
#include <span>
#include <vector>

#include "compositing/decoded_face_warp.h"
#include "core/status.h"
#include "imaging/crop_transform.h"
#include "imaging/face_region_mask.h"
#include "imaging/host_encoding.h"
#include "imaging/matrix3.h"
#include "imaging/original_source_warp.h"
#include "imaging/paste_back_mask.h"
#include "imaging/pixel_views.h"
#include "imaging/task_group.h"

namespace quorbelix {

// The transforms that place the decoded face and the paste-back mask: both the request's own crop
// transform, so face and mask stay anchored to the source crop.
struct PasteBackTransforms {
  CropTransform decoded;
  CropTransform mask;
};

PasteBackTransforms SourceAnchoredPasteBackTransforms(const CropTransform& crop);

// The frame rectangle of a square of the given side under matrix (WarpedCropBounds).
cv::Rect ProjectedBounds(const Matrix3& matrix, double side, std::int32_t frame_width,
                         std::int32_t frame_height);

namespace native {

// The face layer as presented, filled only on success.
struct PresentedCompositeLayer {
  PixelBounds bounds;         // the blended rectangle in frame pixels
  std::vector<float> alpha;   // width x height coverage (mask x strength)
  std::vector<float> colour;  // width x height x 3 sRGB, multiplied by alpha
};

// The decoded-face path: the network's P x P decode, warped into the frame region.
struct DecodedFacePaste {
  std::vector<float> pixels;  // P x P x 3 sRGB in 0..1, rows packed; may be empty with a pull field
  bool fast_warp = false;     // forces the bilinear warp
};

// The pull-field path: the face pulled from the host's own source frame (original_source_warp.h).
struct PullFieldPaste {
  std::vector<float> field;  // empty, or the 512 x 512 x 6 or x 10 pull field
  // Passed to the original-source warp; views, which the caller keeps alive through the call.
  std::span<const float> native_temporal_correction;
  std::span<const float> generated_detail_correction;
  bool photographic_reference = false;  // with a 10-channel field and a support: build the reference face too
  const SourcePullGrain* plate_grain = nullptr;  // or none
};

// One paste-back. A non-empty pull field selects the pull-field path; otherwise the decoded face
// is warped. The fields at top level hold for both paths.
struct FaceCompositeRequest {
  DecodedFacePaste decoded;
  PullFieldPaste pull;
  std::int32_t decoded_size = 512;  // P, the side of the decoded face (the pull field's output follows it)
  CropTransform crop_transform;     // the face's 512 crop in the source frame
  FloatImageView source;            // host input frame, 3 or 4 channels, row 0 on top
  MutableFloatImageView output;     // host output pixels of output_region
  PixelBounds output_region;        // top-down frame pixels the output covers
  double strength = 1.0;            // 0..1
  HostEncoding encoding = HostEncoding::kSrgb;
  bool fast_composite = false;         // forces the bilinear warp and skips motion blur
  bool source_only = false;            // no face: the face is zeros and the strength 0
  double registration_offset_x = 0.0;  // 512-crop pixels, magnitude at most 3
  double registration_offset_y = 0.0;
  const cv::Mat* detail_edit_support = nullptr;  // 512 x 512 CV_32FC1 in crop pixels, or none
  std::uint64_t detail_support_identity = 0;     // content identity of the support; 0: not cached
  FaceRegionMaskSettings mask_settings;          // the user's face region controls
  std::vector<Point2d> landmarks;                // the face's 203 landmarks in frame pixels
  std::vector<Point2d> generated_landmarks;      // 203 on the generated face in crop pixels, or empty
  const FaceRegionMaskTemporal* mask_temporal_state = nullptr;  // or none
  bool mask_overlay = false;                           // tint the masked area green when a mask mode is on
  std::vector<float> crop_velocity;                    // empty, or 512 x 512 x 2 crop pixels per frame
  double shutter_fraction = 0.0;                       // 0..1; 0 switches motion blur off
  PresentedCompositeLayer* presented_layer = nullptr;  // output, filled on success
  // When set, the region's face and mask are freed on a task of this group once the paste is
  // done, while the caller goes on (a 4K region is some 70 MB of pages to unmap).
  TaskGroup* release = nullptr;
};

// Reset to zero at the start of every call. Times in milliseconds of the steady clock.
struct FaceCompositeDiagnostics {
  double decoded_warp_ms = 0.0;  // face warp and frame-edge carry
  double mask_lookup_ms = 0.0;   // mask cache lookup without the factory's warp; never negative
  double mask_warp_ms = 0.0;     // the factory's warp; 0 on a cache hit
  double blend_ms = 0.0;
  bool mask_cache_hit = false;
  DecodedWarpFilter warp_filter = DecodedWarpFilter::kBilinear;
};

// Pastes the face back. On success the output pixels inside the blended rectangle are written,
// *bounds (when given) receives that rectangle (zeros when nothing was blended) and the presented
// layer is filled.
Status CompositeDecodedFace(const FaceCompositeRequest& request, WarpedMaskCache& cache,
                            FaceCompositeDiagnostics* diagnostics, PixelBounds* bounds);

}  // namespace native
}  // namespace quorbelix
