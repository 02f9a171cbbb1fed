#pragma once
// Internal steps of the transfer-field build shared with its tests' seams: the stripe runner and
// the per-pixel build from flows already measured.

#include <functional>
#include <opencv2/core.hpp>

#include "detail/uhd_detail_transfer_field.h"

namespace quorbelix::uhd_transfer {

struct TransferBuildInputs {
  cv::Mat source_crop;    // CV_32FC3 512 x 512
  cv::Mat neutral;        // CV_32FC3 512 x 512
  cv::Mat visibility;     // CV_32FC1 64 x 64
  cv::Mat forward_edit;   // CV_32FC2: edited decode to neutral decode
  cv::Mat backward_edit;  // CV_32FC2
  Point2d shift{};
  bool registration_valid = false;
  UhdDetailTransferPurpose purpose = UhdDetailTransferPurpose::kSourceMap;
  // Purpose 0 with a valid registration: the refined flow neutral -> source, its reverse and
  // their confidence; empty otherwise.
  cv::Mat refined;
  cv::Mat refined_backward;
  cv::Mat refined_confidence;
};

// Runs row(y) for every crop row in 8 stripes of 64 rows, each stripe on the parallel loop;
// with check_cancel, asks the callback before every stripe and after the last.
Status RunStripes(const CancelCallback& cancel, bool check_cancel, const std::function<void(int)>& row);

bool ValidBuildInputs(const TransferBuildInputs& in);

// Steps 3 and 5 of the build: a new field from the inputs, replacing out only on success.
Status BuildFieldFromFlows(const TransferBuildInputs& in, UhdDetailTransferField& out,
                           const CancelCallback& cancel);

}  // namespace quorbelix::uhd_transfer
