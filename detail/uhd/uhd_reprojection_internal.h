#pragma once
// The source-anchored reprojection that ReprojectUhdDetail and the generated coverage path share.

#include <opencv2/core.hpp>

#include "core/status.h"
#include "detail/uhd/uhd_reprojection.h"

namespace quorbelix {

struct UhdGeneratedCoverageSource;

// The mouth feather's radius in detail pixels from the longest source-only warp displacement
// inside the pull weight: clamp(3·longest + 8, 16, 96).
double UhdMouthFeatherRadius(double longest_warp);

// neutral, edited: 512 x 512 CV_32FC3 views of input fields 1 and 2. Writes the requested
// components into outputs (each output is written only on success). With a coverage source the
// coverage stands in for the detail source's support, shift and side, no photograph is read, and
// only the generated-detail limit is produced.
Status ReprojectSourceAnchoredDetail(const UhdDetailReprojectionInput& input, const cv::Mat& neutral,
                                     const cv::Mat& edited, UhdDetailReprojectionDiagnostics& diagnostics,
                                     const UhdDetailExecutionOptions& options,
                                     const UhdDetailReprojectionOutputs& outputs,
                                     const UhdGeneratedCoverageSource* coverage);

}  // namespace quorbelix
