#pragma once
// The UHD detail reprojection: for every pixel of the 512 x 512 detail grid laid over the native
// detail crop, where in the photograph it pulls its detail from, how strongly, and what generated
// colour it adds (the source pull field of uhd_detail_reprojection.h), and the native detail
// composed from that field.
//
// Every failure is a Status and leaves the output detail and every optional output empty (they
// are cleared at entry and filled only on success); the diagnostics, when a pointer is given, are
// written on every exit. Cancellation at any point, including inside a row stage, is code 1
// "UHD detail processing was cancelled.". Callee failures (feature envelope, visibility,
// source-only support and warp, Auto registration, motion blur, edit motion) are returned
// unchanged. Runs on the calling thread; row stages fan out over the shared row loop unless the
// options ask for serial rows.

#include <opencv2/core.hpp>
#include <span>
#include <vector>

#include "core/status.h"
#include "detail/uhd/uhd_detail_execution_options.h"
#include "detail/uhd/uhd_detail_reprojection.h"

namespace quorbelix {

// The optional component outputs of the reprojection; each may be null.
struct UhdDetailReprojectionOutputs {
  std::vector<float>* weight_map = nullptr;              // 512·512
  std::vector<float>* pull_field = nullptr;              // 512·512·C, C = 6 or 10
  std::vector<float>* temporal_correction = nullptr;     // N·N·3 or empty
  std::vector<float>* generated_detail_limit = nullptr;  // 512·512 or empty
  std::vector<float>* base_weight_map = nullptr;         // 512·512 or empty
};

// With options.component_outputs and a pull-field output the components are written and detail
// stays empty; otherwise detail receives the composed N·N·3 native detail. Code 7 "UHD detail
// reprojection received invalid inputs." and the stages' own sentences; code 11 "UHD detail
// reprojection failed: <text>" or "UHD detail reprojection ran out of memory.".
Status ReprojectUhdDetail(const UhdDetailReprojectionInput& input, std::vector<float>& detail,
                          UhdDetailReprojectionDiagnostics* diagnostics,
                          const UhdDetailExecutionOptions& options,
                          const UhdDetailReprojectionOutputs& outputs);

// Default options (composed output, parallel rows) and no component outputs.
Status ReprojectUhdDetail(const UhdDetailReprojectionInput& input, std::vector<float>& detail);

// Blends the stabilised edit motion (input fields 18, 19) into the forward and backward edit flows
// (512 x 512 CV_32FC2) by its amount. Neither field given: nothing. Code 7 "Stabilized UHD edit
// motion must be 512 x 512 with an amount." or "Stabilized UHD edit motion must be finite with an
// amount in [0,1].".
Status BlendStabilizedEditFlow(const UhdDetailReprojectionInput& input, cv::Mat& forward, cv::Mat& backward);

// Renders the native detail (N·N·3) of the source's photograph through the pull field with the
// original-source warp, the temporal correction added (pass an empty span when the photograph
// already holds it); native pixels whose weight-map sample is 0 or less keep the photograph
// exactly, and an empty weight map keeps it everywhere. The warp's failures are returned; out is
// empty after a failure.
Status ComposeSourcePullField(const UhdDetailSource& source, std::span<const float> pull_field,
                              std::span<const float> temporal_correction, std::span<const float> weight_map,
                              std::vector<float>& out);

}  // namespace quorbelix
