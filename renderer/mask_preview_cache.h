#pragma once
// The mask-preview cache: while the user adjusts the face-region mask with its overlay shown, a
// render whose key matches repaints the stored overlay capture (Restore) or pastes the stored
// face with the new mask and captures the overlay again, instead of decoding the face again.
//
// The cache holds at most one key with its settled face (MaskPreviewFace, everything needed to
// paste the face back and draw the mask again) and one capture of the output with the overlay
// drawn (Frame). The face and the capture share one byte limit (192 MiB as the renderer builds
// it). Invalidation raises the generation, so every key built before it can never match again,
// and releases the face and the capture.
//
// Nothing here reports a Status: every refusal is a false result, and exceptions raised while
// building, capturing or storing are caught and turned into false.
//
// Threading: one mutex guards the stored key, generations, face and capture, and is taken
// alone. Faces are built, sized and captured outside it; only the final comparison and swap run
// inside. Faces and frames are immutable once shared.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <span>
#include <string>
#include <vector>

#include "imaging/crop_transform.h"
#include "imaging/face_region_mask.h"
#include "imaging/original_source_warp.h"
#include "imaging/pixel_views.h"
#include "inference/cache/decoded_result_payloads.h"
#include "inference/liveportrait/face_controls.h"

namespace quorbelix::native {

// What a mask-preview repaint depends on. Equality compares every field, doubles with ==, texts
// by content. Every field has a fixed default (zeros, the mixes at 1, temporal_stabilize 1), so a
// key started from a default and filled by the attempt leaves no word unset.
struct MaskPreviewKey {
  std::uint64_t generation = 0;      // the cache generation it was built under
  std::uint64_t prepared_epoch = 0;  // the prepared-source cache epoch
  std::string source_identity;       // content identity text of the source
  double time = 0.0;
  PixelBounds source_bounds;
  PixelBounds render_rect;
  std::int32_t channels = 0;
  inference::QuorbelixParameters controls;
  std::array<double, 29> settings{};  // 27 operational controls, then the keyframe schedule's two numbers
  std::int32_t generated_feature_detail = 0;
  std::string generated_pack_identity;
  std::int32_t uhd_mouth_pixels = 0;        // 0 or 1
  std::int32_t uhd_eye_pixels = 0;          // 0 or 1
  double mouth_motion_smoothing = 0.0;      // percent, 0..100
  double eye_motion_smoothing = 0.0;        // percent, 0..100
  std::int32_t automatic_mouth_source = 0;  // mode 0..2
  std::int32_t frame_edge_fill = 0;
  double plate_grain_mix = 0.0;
  double automatic_placement_softness = 0.0;
  std::int32_t temporal_stabilize = 1;

  bool operator==(const MaskPreviewKey& other) const;
};

// A settled face kept for repainting. When it shares a completed result, the pixel planes, the
// refined landmarks, the two-channel field and the plate grain are the completed result's (read
// them through the accessors); otherwise the face holds its own copies.
struct MaskPreviewFace {
  std::vector<float> decoded_rgb;  // dimension x dimension x 3
  std::int32_t dimension = 0;
  CropTransform crop;
  std::vector<Point2d> landmarks;
  cv::Mat mask;                     // 512 x 512 CV_32FC1, or empty
  std::vector<float> uhd_field;     // 10 or 6 floats per pixel of the 512 crop, or empty
  std::vector<float> second_plane;  // dimension x dimension x 3, or empty
  std::vector<float> third_plane;   // dimension x dimension x 3, or empty
  bool overlay = false;
  bool no_edit = false;
  double registration[2] = {0.0, 0.0};
  std::vector<float> motion_field;  // 512 x 512 x 2, or empty
  double motion_strength = 0.0;
  std::vector<Point2d> refined_landmarks;  // 203 or empty
  FaceRegionMaskTemporal mask_temporal;
  SourcePullGrain grain;  // with its values (the grain share); read it through Grain()
  bool grain_set = false;
  std::shared_ptr<const inference::CompletedFaceResult> completed;

  std::span<const float> DecodedPixels() const;
  std::span<const float> UhdField() const;
  std::span<const float> SecondPlane() const;
  std::span<const float> ThirdPlane() const;
  // Called by tests only; no product code calls it.
  std::span<const float> MotionField() const;
  std::span<const Point2d> RefinedLandmarks() const;
  // The plate grain the settled paste added, values included; null when it added none.
  const SourcePullGrain* Grain() const;
  // Capacity bytes of every vector the face holds (a shared plane counts the completed
  // result's), plus the mask's element count times its element size.
  std::uint64_t Bytes() const;
};

// Everything a settled store is made from; spans are copied (or shared) before the call returns.
struct MaskPreviewSettledFace {
  std::span<const float> decoded_rgb;
  std::int32_t dimension = 0;
  CropTransform crop;
  std::span<const Point2d> landmarks;
  cv::Mat mask;
  bool overlay = false;
  std::span<const float> uhd_field;
  std::span<const float> second_plane;
  std::span<const float> third_plane;
  std::shared_ptr<const inference::CompletedFaceResult> completed;
  double registration[2] = {0.0, 0.0};
  std::span<const float> motion_field;
  double motion_strength = 0.0;
  std::span<const Point2d> refined_landmarks;
  FaceRegionMaskTemporal mask_temporal;
  const SourcePullGrain* grain = nullptr;  // null: no grain; copied with its values unless shared
};

class MaskPreviewCache {
 public:
  static constexpr std::uint64_t kDefaultByteLimit = 201'326'592;  // 192 MiB

  // A capture of output pixels: rows top to bottom of `bounds`, each row_bytes long.
  struct Frame {
    PixelBounds bounds;
    std::int64_t row_bytes = 0;  // width x channels x 4
    std::int32_t channels = 0;
    std::vector<float> pixels;  // width x height x channels
  };

  explicit MaskPreviewCache(std::uint64_t byte_limit = kDefaultByteLimit);

  std::uint64_t Generation() const;

  // The stored face when the key is current and equals the stored key (the face may be null
  // after an invalidation); else null.
  std::shared_ptr<const MaskPreviewFace> Lookup(const MaskPreviewKey& key) const;

  // When the key is current and stored, a capture is held and the key's channel count equals
  // both views': copies the source into the output within `bounds`, then the capture over it;
  // answers the second copy's result. Otherwise false and nothing written.
  bool Restore(const MaskPreviewKey& key, const ConstPixelBufferView& source, const PixelBufferView& output,
               const PixelBounds& bounds) const;

  // Replaces the capture of the stored face: false for a null face, a face over the byte limit,
  // no capture, a stale or different key, another face than the stored one, or a generation
  // below the stored one.
  bool StoreOverlay(const MaskPreviewKey& key, std::uint64_t generation,
                    const std::shared_ptr<const MaskPreviewFace>& face, const ConstPixelBufferView& output,
                    const PixelBounds& bounds);

  // Checks the inputs (a key holding NaN is refused: it could never match), builds the face, captures the
  // output when `capture` is set (else the capture becomes empty) and stores key, generation, face and
  // capture when the key is current and the generation is not below the stored one.
  bool StoreSettled(const MaskPreviewKey& key, std::uint64_t generation, const MaskPreviewSettledFace& face,
                    const ConstPixelBufferView& output, const PixelBounds& bounds, bool capture);

  // The pixels of view ∩ bounds, or null when that is empty, the channel count is not 3 or 4,
  // the budget cannot hold them (budget / 4 / height < width x channels) or the copy fails.
  static std::shared_ptr<const Frame> Capture(const ConstPixelBufferView& view, const PixelBounds& bounds,
                                              std::uint64_t budget);

  // Raises the generation, releases the face and capture, sets the stored generation to 0.
  void Invalidate();

 private:
  bool SettledInputsValid(const MaskPreviewKey& key, const MaskPreviewSettledFace& face,
                          const ConstPixelBufferView& output) const;
  std::shared_ptr<const MaskPreviewFace> BuildFace(const MaskPreviewKey& key,
                                                   const MaskPreviewSettledFace& face) const;

  const std::uint64_t byte_limit_;
  mutable std::mutex mutex_;
  std::uint64_t generation_ = 1;
  std::uint64_t stored_generation_ = 0;
  MaskPreviewKey stored_key_;
  std::shared_ptr<const MaskPreviewFace> stored_face_;
  std::shared_ptr<const Frame> overlay_;
};

}  // namespace quorbelix::native
