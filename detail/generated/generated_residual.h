#pragma once
// Super-resolved detail for the generated parts of a large face.
//
// GenerateFeatureModelResult runs a 4x upscaling model tile by tile over the part of the 512
// decode that the generated coverage touches and keeps, in the 2048 x 2048 space, what the model
// adds over a plain bicubic enlargement (the model residual). ComposeGeneratedFeatureDelta
// resamples that residual onto a native crop of side 512..2048 at an offset and turns it into an
// RGB correction faded in by the coverage. The residual does not depend on the side or offset,
// so one residual (cached by the model runtime) serves every placement of a decode.
//
// Tiles run one after another on the calling thread; composition rows run on the row loop. The
// cancel callback is asked between tiles and row stripes. Outputs are replaced only on success.

#include <functional>
#include <opencv2/core.hpp>
#include <vector>

#include "core/status.h"
#include "imaging/row_blocks.h"
#include "inference/cache/generated_feature_model_result.h"

namespace quorbelix {

// The upscaling model: a 192 x 192 CV_32FC3 window in, its 768 x 768 CV_32FC3 enlargement out.
using GeneratedFeatureModel = std::function<Status(const cv::Mat& window, cv::Mat& output)>;

// Mode 0 empties the result; mode 1 runs the model over the covered tiles of the decode (512 x
// 512 CV_32FC3) where the coverage (512 x 512 CV_32F, [0, 1]) is non-zero after a 9 x 9 dilation.
Status GenerateFeatureModelResult(int mode, const cv::Mat& decode, const cv::Mat& coverage,
                                  const GeneratedFeatureModel& model, GeneratedFeatureModelResult& result,
                                  const CancelCallback& cancel);

// side x side x 3 floats of correction (empty when nothing is added): native pixel (j, i) reads
// decode position (j / s - offset.x, i / s - offset.y), s = side / 512.
Status ComposeGeneratedFeatureDelta(const GeneratedFeatureModelResult& result, const cv::Mat& decode,
                                    const cv::Mat& coverage, int side, cv::Point2d offset,
                                    std::vector<float>& delta, const CancelCallback& cancel);

// GenerateFeatureModelResult followed by ComposeGeneratedFeatureDelta.
// Called by tests only; no product code calls it.
Status EnhanceGeneratedFeatures(int mode, const cv::Mat& decode, const cv::Mat& coverage, int side,
                                cv::Point2d offset, const GeneratedFeatureModel& model,
                                std::vector<float>& delta, const CancelCallback& cancel);

namespace generated_residual_internal {

// The residual (height x width CV_32FC3 over its storage) prefiltered for a native side whose
// 2048-space footprint is `scale` pixels wide: an area-weighted box of width max(scale, 1),
// separable, of radius ceil((a - 1) / 2); radius 0 returns the residual unfiltered.
cv::Mat FilterFootprint(const GeneratedFeatureModelResult& result, double scale, int& radius);

}  // namespace generated_residual_internal
}  // namespace quorbelix
