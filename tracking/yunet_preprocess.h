#pragma once
// The detector's letterbox: turns an interleaved RGB float frame of any size into the network's
// 640 x 640 planar input (plane 0 blue, 1 green, 2 red; values 0..255, no mean subtracted),
// scaled to fit with its aspect ratio kept and centred between zero padding.
//
// Frames up to 640 on their long side are resampled bilinearly; larger frames are averaged over
// each output pixel's footprint (area path), separably: each output row first sums its source
// rows into a per-thread accumulator row, then sums that row over each column's taps.
//
// The workspace keeps the tensor and the resampling tables between calls: the tensor is
// allocated once and only its padding is cleared per call, and the tables are rebuilt only when
// the frame size or scale changes, so a clip of constant frame size builds them once.
//
// Threading: a workspace serves one call at a time (the detector's mutex guarantees it). Inside
// Prepare, images of at least 65,536 pixels are filled over OpenCV's parallel row loop.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/status.h"
#include "imaging/pixel_views.h"

namespace quorbelix {

// Frame pixels times scale plus pad give network-input pixels. All zero before the first
// successful Prepare and for a moved-from workspace.
struct YuNetLetterboxMapping {
  double scale = 0.0;
  std::int32_t resized_width = 0;
  std::int32_t resized_height = 0;
  std::int32_t pad_x = 0;
  std::int32_t pad_y = 0;
};

struct YuNetPreprocessStatistics {
  std::uint64_t tensor_values = 0;       // floats in the tensor
  std::uint64_t tensor_allocations = 0;  // cumulative
  std::uint64_t mapping_rebuilds = 0;    // cumulative
  std::uint64_t padding_values = 0;      // cleared by the last call: 3 x (640^2 - resized area)
  std::uint64_t content_values = 0;      // written by the last call: 3 x resized area
  bool area_path = false;                // the last call averaged areas
};

// Area-averaging weights of one axis: output index i reads `tap_count[i]` source pixels from
// `first[i]` on, weighing them with weights[i * capacity + k] (normalised to sum 1).
struct AreaAxis {
  std::int32_t capacity = 0;  // ceil(1 / scale) + 2
  std::vector<std::int32_t> first;
  std::vector<std::int32_t> tap_count;
  std::vector<float> weights;
};

// Fills `axis` for a source of n pixels reduced to m pixels at `scale` (below 1): output i
// covers the source interval [i / scale, (i + 1) / scale) cut to the source, each source pixel
// weighing its overlap with it; an output past the source's end reads its last pixel alone.
void BuildAreaAxis(std::int32_t n, std::int32_t m, double scale, AreaAxis& axis);

class YuNetPreprocessWorkspace {
 public:
  YuNetPreprocessWorkspace();
  ~YuNetPreprocessWorkspace();
  YuNetPreprocessWorkspace(YuNetPreprocessWorkspace&&) noexcept;
  YuNetPreprocessWorkspace& operator=(YuNetPreprocessWorkspace&&) noexcept;
  YuNetPreprocessWorkspace(const YuNetPreprocessWorkspace&) = delete;
  YuNetPreprocessWorkspace& operator=(const YuNetPreprocessWorkspace&) = delete;

  // Fills the tensor and the mapping from `frame` (values nominally 0..1; each is clamped to
  // [0, 1] after resampling and multiplied by 255). Code 7 "Invalid RGB frame for YuNet
  // preprocessing" for a moved-from workspace or an invalid frame; code 10 "YuNet preprocessing
  // failed: <text>" when preparation throws.
  Status Prepare(const FloatRgbFrame& frame);

  // The 3 x 640 x 640 planar tensor (empty before the first Prepare and when moved from).
  std::span<const float> PlanarBgr() const;
  YuNetLetterboxMapping Mapping() const;
  YuNetPreprocessStatistics Statistics() const;

  // Tests only: sets every allocated tensor value, to show which values a call rewrites.
  void FillTensorForTesting(float value);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorbelix
