/*
 * Turns raw YuNet outputs into face boxes in frame pixels. ReadYuNetOutputs checks the tensors and
 * sorts them into views by kind and stride, DecodeYuNetCandidates maps each sufficiently scored
 * anchor back through the letterbox, and SuppressFaceCandidates keeps the best of overlapping
 * boxes. The views borrow the tensors' memory, so the outputs must outlive decoding.
 */
#include "tracking/yunet_decode.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "tracking/detector_graphs.h"

namespace quorbelix {
namespace {

constexpr std::int64_t kValuesPerAnchor[4] = {1, 1, 4, 10};  // cls, obj, bbox, kps

std::int64_t AnchorsOfStride(std::size_t stride_index) {
  // Indices 0, 1 and 2 stand for strides 8, 16 and 32; with an input side of 640, stride 8 would
  // give 80 * 80 = 6400 anchors.
  const std::int64_t cells = kYuNetInputSide / (8 << stride_index);
  return cells * cells;
}

double Unit(float v) { return std::clamp(static_cast<double>(v), 0.0, 1.0); }

double Area(const FaceDetection& d) { return d.width * d.height; }

double IntersectionOverUnion(const FaceDetection& a, const FaceDetection& b) {
  const double overlap_x = std::max(0.0, std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x));
  const double overlap_y = std::max(0.0, std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y));
  const double intersection = overlap_x * overlap_y;
  // The small constant avoids 0 / 0 for boxes without area. Two 10 by 10 boxes shifted by 5 give
  // 50 / 150, about 0.33.
  return intersection / (Area(a) + Area(b) - intersection + 1e-12);
}

}  // namespace

std::int64_t YuNetOutputElementCount(std::size_t k) {
  // Outputs come in threes, one kind after another: k = 7 is bbox at stride 16. k must be below
  // 12.
  return AnchorsOfStride(k % 3) * kValuesPerAnchor[k / 3];
}

Status ReadYuNetOutputs(std::span<const Ort::Value> outputs, YuNetOutputViews& views) {
  if (outputs.size() != tracking::kYuNetOutputNames.size()) {
    return Status::Error(StatusCode::kFailedPrecondition,
                         "YuNet returned " + std::to_string(outputs.size()) + " outputs; expected 12");
  }
  // Filled locally and copied out at the end, so an error leaves the caller's views untouched.
  YuNetOutputViews read;
  std::array<std::span<const float>, 3>* groups[4] = {&read.cls, &read.obj, &read.bbox, &read.kps};
  for (std::size_t k = 0; k < outputs.size(); ++k) {
    const Ort::Value& value = outputs[k];
    const std::int64_t expected = YuNetOutputElementCount(k);
    bool usable = value && value.IsTensor();
    if (usable) {
      const auto info = value.GetTensorTypeAndShapeInfo();
      // GetTensorData does not convert, so the element type must be float. The count guards the
      // unchecked indexing in the decoder; the shape itself is not compared.
      usable = info.GetElementType() == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT &&
               info.GetElementCount() == static_cast<std::size_t>(expected);
    }
    if (!usable) {
      return Status::Error(StatusCode::kFailedPrecondition,
                           "YuNet output " + std::string(tracking::kYuNetOutputNames[k]) +
                               " must be a float tensor of " + std::to_string(expected) + " values");
    }
    (*groups[k / 3])[k % 3] = {value.GetTensorData<float>(), static_cast<std::size_t>(expected)};
  }
  views = read;
  return Status::Ok();
}

// Reads the views without bounds checks, so they need the sizes that ReadYuNetOutputs enforces,
// and the mapping's scale must not be 0.
void DecodeYuNetCandidates(const YuNetOutputViews& views, const YuNetLetterboxMapping& mapping,
                           std::int32_t frame_width, std::int32_t frame_height, double score_threshold,
                           std::vector<FaceDetection>& candidates) {
  candidates.clear();
  const double scale = mapping.scale;
  const double pad_x = mapping.pad_x;
  const double pad_y = mapping.pad_y;
  for (std::size_t k = 0; k < 3; ++k) {
    const double stride = 8 << k;
    const std::int64_t cells = kYuNetInputSide / (8 << k);
    const float* cls = views.cls[k].data();
    const float* obj = views.obj[k].data();
    for (std::int64_t i = 0; i < cells; ++i) {
      for (std::int64_t j = 0; j < cells; ++j) {
        const std::int64_t anchor = i * cells + j;
        // The geometric mean of class and objectness: 0.9 and 0.4 give 0.6.
        const double score = std::sqrt(Unit(cls[anchor]) * Unit(obj[anchor]));
        if (score < score_threshold) continue;
        const float* box = views.bbox[k].data() + 4 * anchor;
        const double box_width = std::exp(static_cast<double>(box[2])) * stride;
        const double box_height = std::exp(static_cast<double>(box[3])) * stride;
        FaceDetection d;
        // Centre offsets are in cells and sizes are logarithms in strides. At stride 16, column
        // 10, offset 0.5 and width 64, the centre is 168 and the left edge 136; with padding 8 and
        // scale 0.5 that becomes 256 in the frame, 128 wide.
        d.x = ((static_cast<double>(box[0]) + j) * stride - box_width / 2.0 - pad_x) / scale;
        d.y = ((static_cast<double>(box[1]) + i) * stride - box_height / 2.0 - pad_y) / scale;
        d.width = box_width / scale;
        d.height = box_height / scale;
        // Negated so that NaN boxes fail too.
        if (!(d.width > 0.0 && d.height > 0.0 && d.x + d.width > 0.0 && d.x < frame_width &&
              d.y < frame_height && d.y + d.height > 0.0)) {
          continue;
        }
        const float* points = views.kps[k].data() + 10 * anchor;
        for (int p = 0; p < 5; ++p) {
          // Landmarks use the same mapping without the half-box shift and may lie outside the
          // frame.
          d.landmarks[p] = {((static_cast<double>(points[2 * p]) + j) * stride - pad_x) / scale,
                            ((static_cast<double>(points[2 * p + 1]) + i) * stride - pad_y) / scale};
        }
        d.score = score;
        d.letterbox_scale = scale;
        d.letterbox_pad_x = pad_x;
        d.letterbox_pad_y = pad_y;
        d.input_width = kYuNetInputSide;
        d.input_height = kYuNetInputSide;
        candidates.push_back(d);
      }
    }
  }
}

void SuppressFaceCandidates(std::vector<FaceDetection>& candidates, std::int32_t top_k, double nms_threshold,
                            std::vector<FaceDetection>& detections) {
  detections.clear();
  // Sorts the caller's vector in place. Stability keeps decoding order among equal scores, so the
  // result is repeatable.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const FaceDetection& a, const FaceDetection& b) { return a.score > b.score; });
  // The cut comes before suppression: a face outside the best top_k is never reconsidered.
  if (top_k >= 0 && candidates.size() > static_cast<std::size_t>(top_k)) candidates.resize(top_k);
  for (const FaceDetection& candidate : candidates) {
    const bool suppressed = std::any_of(detections.begin(), detections.end(), [&](const FaceDetection& kept) {
      // Compares with kept boxes only, so a suppressed box suppresses nothing itself. An overlap
      // equal to the threshold is kept.
      return IntersectionOverUnion(candidate, kept) > nms_threshold;
    });
    if (!suppressed) detections.push_back(candidate);
  }
}

}  // namespace quorbelix
