#pragma once
// Detail transfer fields: for every pixel of the 512 x 512 edited face, where in the photographed
// source crop its UHD detail is taken, how far that sample is trusted and how consistent the
// motion chain behind it is. Detail consistency builds one field for the current frame and one
// per accepted neighbour, accumulates per-pixel corrections of the current field from each
// neighbour, and finishes the current field with the averaged, bounded correction; the UHD
// reprojection then samples the native detail through it. Corrections are bounded in native
// pixels through the native detail side n (512..2048).
//
// Every pass is one sweep over the crop in 8 stripes of 64 rows, each stripe on OpenCV's
// parallel loop; build and accumulate ask the cancel callback before every stripe and after the
// last. Bilinear sampling clamps the cell to the image and the fractions to [0, 1]; a pixel whose
// chain leaves [0, 511]^2 or stops being finite keeps its start values.
//
// Failures: code 7 "Invalid UHD transfer field" for any invalid input or field; code 1 "UHD
// transfer cancelled"; code 11 "UHD transfer allocation failed" or OpenCV's text.

#include <cstdint>
#include <opencv2/core.hpp>

#include "core/status.h"
#include "imaging/pixel_views.h"
#include "imaging/row_blocks.h"

namespace quorbelix {

enum class UhdDetailTransferPurpose : std::int32_t {
  kSourceMap = 0,   // an absolute source map refined by the flow between neutral decode and source
  kEditMotion = 1,  // the edit motion and the registration shift; no refined flow is measured
};

// A default field has every matrix empty, purpose 0 and a zero shift.
struct UhdDetailTransferField {
  cv::Mat source_map;         // purpose 0: CV_32FC2 absolute source-crop position per pixel; else empty
  cv::Mat transfer_weight;    // CV_32FC1, [0, 1.000001)
  cv::Mat consistency_error;  // CV_32FC1 crop pixels, [0, 1e6); 100 where nothing was measured
  cv::Mat adjustment;         // CV_32FC2 correction the finish step applied; empty until then or when none
  UhdDetailTransferPurpose purpose = UhdDetailTransferPurpose::kSourceMap;
  cv::Mat edit_motion;           // purpose 1: CV_32FC2 forward edit flow (displacements); else empty
  Point2d registration_shift{};  // crop pixels from the neutral decode to the source crop

  // Matrices of the right type, size and range for the purpose; purpose 1 also needs a finite
  // shift no longer than 4.25 pixels.
  bool valid() const;
};

// Builds the field of one frame. source_crop and neutral are 512 x 512 CV_32FC3, visibility
// 64 x 64 CV_32FC1, the edit flows 512 x 512 CV_32FC2 (forward: edited decode to neutral decode),
// shift finite and at most 4.25 long. With a valid registration a pixel follows its edit motion
// into the neutral decode and the shift (purpose 0: or the refined flow neutral -> source where
// it agrees with the shift within 2 pixels and is trusted) into the source crop; its weight falls
// with the colour difference there and rises with the edit's visibility. Without a registration
// every weight is 0 and every error 100 (purpose 0: the identity map). out is a default field
// after any failure; failures of the refined flow are passed on.
Status BuildUhdDetailTransferField(const cv::Mat& source_crop, const cv::Mat& neutral,
                                   const cv::Mat& visibility, const cv::Mat& forward_edit,
                                   const cv::Mat& backward_edit, const Point2d& shift,
                                   bool registration_valid, UhdDetailTransferField& out,
                                   const CancelCallback& cancel, UhdDetailTransferPurpose purpose);

// Adds one neighbour's correction of the current field into the two accumulators (a CV_32FC2
// correction sum and a CV_32FC1 weight sum, both 512 x 512, zero at the start). flow runs from
// the current source crop to the neighbour's, backward_flow the other way, confidence is their
// per-pixel confidence; neighbour_weight lies in [0, 1]. Both fields must be valid and of one
// purpose. A cancellation keeps the stripes already added.
Status AccumulateUhdDetailTransfer(const UhdDetailTransferField& current,
                                   const UhdDetailTransferField& neighbour, const cv::Mat& flow,
                                   const cv::Mat& backward_flow, const cv::Mat& confidence,
                                   float neighbour_weight, int native_size, cv::Mat& correction_sum,
                                   cv::Mat& weight_sum, const CancelCallback& cancel);

// Moves the field's target plane (the edit motion for purpose 1, the source map for purpose 0)
// by the mean accumulated correction, shrunk by W / (W + 1), capped at 0.2 (mode 1) or 0.35
// (mode 2) and at 0.35 native pixels; records the applied correction as the adjustment and its
// mean length over the crop, in native pixels, in mean_adjustment. The field is written only on
// success; mean_adjustment starts at 0.
Status FinishUhdDetailTransfer(UhdDetailTransferField& field, const cv::Mat& correction_sum,
                               const cv::Mat& weight_sum, int mode, int native_size, double& mean_adjustment);

}  // namespace quorbelix
