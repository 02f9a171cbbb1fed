#pragma once
// Detail consistency: keeps the edited face steady from frame to frame. For every usable
// neighbouring output frame, each pixel of the current edited face follows a chain of flows
// (current edit motion, source motion between the two frames, the neighbour's edit motion) into
// the neighbour's edited face; the colour difference there, weighted by several confidences, is
// averaged and a bounded share of it is added to the current face. The call also delivers the
// edit support, the current frame's detail transfer field corrected by its neighbours, and the
// source flows it used.
//
// All images are 512 x 512 in their own frame's decoder crop (visibility maps 64 x 64). Runs on
// the calling thread; per-pixel passes run in 8 stripes of 64 rows, each on OpenCV's parallel
// loop, the stripes in order. Failures: code 7 "Invalid detail consistency inputs", code 1 "Detail
// consistency cancelled" (at entry, for each neighbour, before each stripe of the edit-flow
// confidence and of the colour pass, and before the result is handed over); the current frame's
// flow failures and every transfer-field failure are passed on. A neighbour never fails the call
// except by cancellation: bad data or a failing flow only rejects it.

#include <array>
#include <cstdint>
#include <opencv2/core.hpp>
#include <span>
#include <vector>

#include "core/status.h"
#include "detail/uhd/uhd_detail_transfer_field.h"
#include "imaging/own_crop_reuse.h"
#include "imaging/row_blocks.h"

namespace quorbelix {

// One output frame.
struct DetailOutputFrame {
  cv::Mat source_crop;      // CV_32FC3 512 x 512, RGB
  CropDecodeImages decode;  // neutral, edited, visibility; alignment when the registration is supplied;
                            // own_neutral / own_edited are read for a neighbour with own_crop set
  double coverage = 0.0;    // [0, 1]: how much of the crop counts as edited whatever the images show
  cv::Mat supplied_forward_edit_flow;   // CV_32FC2 edited -> neutral, or empty
  cv::Mat supplied_backward_edit_flow;  // or empty
};

struct DetailOutputNeighbor {
  std::int32_t offset = 0;  // frames from the current one, negative before it
  DetailOutputFrame frame;
  // Affine map (a00 a01 a02 a10 a11 a12) from the crop of the decode images into the crop of the
  // own-crop images; with own_crop set every colour sample of this neighbour is taken there.
  std::array<double, 6> own_crop_map{1.0, 0.0, 0.0, 0.0, 1.0, 0.0};
  bool own_crop = false;
  bool usable = false;
  bool sources_match = false;
  bool sources_match_supplied = false;
  double weight = 0.0;                   // expected in (0, 1]
  cv::Mat supplied_source_forward_flow;  // current source crop -> this one's, CV_32FC2, or empty
  cv::Mat supplied_source_backward_flow;
};

struct DetailSourceFlow {
  std::int32_t offset = 0;
  cv::Mat forward;  // current source crop -> the neighbour's
  cv::Mat backward;
};

struct DetailConsistencyResult {
  cv::Mat detail;                  // CV_32FC3: the stabilised edited decode
  cv::Mat support;                 // CV_32FC1: the edit support
  bool retryable_failure = false;  // a neighbour's flow failed other than by cancellation
  std::int32_t considered = 0;
  std::int32_t accepted = 0;
  std::int32_t rejected = 0;
  double mean_weight = 0.0;  // blend share applied, averaged over the crop
  bool registration = false;
  double uhd_adjustment = 0.0;  // mean transfer-field adjustment in native pixels
  double registration_weight = 0.0;
  double neighbor_alignment_weight = 0.0;
  std::int32_t edit_flows_measured = 0;
  std::int32_t edit_flows_supplied = 0;
  std::int32_t source_flows_measured = 0;
  std::int32_t source_flows_supplied = 0;
  UhdDetailTransferField transfer_field;
  std::vector<DetailSourceFlow> source_flows;
};

// mode: 0 (nothing to do: the detail is the edited decode and the support all 1), 1 (one
// neighbour each side, blend share at most 0.2) or 2 (two each side, at most 0.35). With
// detail_absent set the detail is the edited decode and the support all 0. native_detail_size 0
// skips the transfer field, else 512..2048. transfer_purpose selects UhdDetailTransferPurpose 1
// (the colour comparison then uses edit residuals). exclusion_mask (may be null): CV_32F 512 x 512
// in [0, 1]; where it is 1 neither the detail nor the transfer field is changed. result is reset
// at entry and receives the new result only on success.
Status StabilizeDetailOutput(const DetailOutputFrame& current,
                             std::span<const DetailOutputNeighbor> neighbours,
                             std::span<const Point2d> face_points, int mode, bool detail_absent,
                             DetailConsistencyResult& result, const CancelCallback& cancel,
                             int native_detail_size, bool transfer_purpose, const cv::Mat* exclusion_mask);

}  // namespace quorbelix
