#pragma once
// One frame's enhanced detail as the stabilisation reads it: the native source crop, the
// enhanced face at native resolution with the generated-detail weight, the decode and its
// feature classes on a 512 grid aligned with the native crop, the decode and the crop offset.
// The feature classes (0 none, 1 mouth, 2 mouth interior, 3 first eye, 4 second eye) come from
// the 203 landmarks of the decode, so that texture is exchanged only within one feature.
//
// Pure; rows run on the row loop in stripes of 64, the cancel callback asked before each.

#include <opencv2/core.hpp>
#include <span>

#include "core/status.h"
#include "detail/generated/enhanced_detail_references.h"
#include "imaging/row_blocks.h"

namespace quorbelix {

struct EnhancedDetailFrame {
  cv::Mat source;           // CV_32FC3 native source crop, sides 64..2048
  cv::Mat enhanced;         // CV_32FC3 side x side: resampled decode plus detail where weighted
  cv::Mat weight;           // CV_32F side x side in [0, 1]: coverage where at least 0.05, else 0
  cv::Mat aligned_decode;   // CV_32FC3 512 x 512 or empty: decode position (j - offset.x, i - offset.y)
  cv::Mat aligned_classes;  // CV_8U of the aligned decode's size, or empty
  cv::Mat decode;           // CV_32FC3 512 x 512 or empty
  cv::Point2d offset;       // native (j, i) is decode position (j / s - offset.x, i / s - offset.y)

  // Every plane within its size and type rules, finite, weights in [0, 1], classes at most 4.
  bool Valid() const;
  // Both the aligned decode and the aligned classes are present.
  bool HasGeometry() const { return !aligned_decode.empty() && !aligned_classes.empty(); }
};

// 512 x 512 CV_8U classes from 203 decode landmarks (512-pixel coordinates). Code 7 "Invalid
// enhanced temporal frame" for a wrong count or implausible mouth or eye geometry; code 1
// "Enhanced detail canceled".
Status BuildEnhancedDetailFeatureClasses(std::span<const cv::Point2d> landmarks, cv::Mat& classes,
                                         const CancelCallback& cancel);

// Builds the frame of a render from its source crop, decode, coverage, the generated detail
// delta (empty or side x side x 3) and optional 512 x 512 classes. The frame is emptied first
// and replaced only on success.
Status BuildEnhancedDetailFrame(const cv::Mat& source, const cv::Mat& decode, const cv::Mat& coverage,
                                std::span<const float> detail, int side, cv::Point2d offset,
                                EnhancedDetailFrame& frame, const CancelCallback& cancel,
                                const cv::Mat& classes);

}  // namespace quorbelix
