/*
 * Builds a 512 by 512 field that tells, per crop pixel, where detail is taken from the source crop
 * and how far that can be relied on, then steadies the field with the fields of neighbouring
 * frames. A field holds either absolute source positions or edit displacements, chosen by its
 * purpose, and the arithmetic in all three stages branches on that choice. Building comes first;
 * accumulation then adds one neighbour's weighted corrections to sums owned by the caller, and
 * finishing turns those sums into a small, capped move of the field. The caller must therefore
 * supply zeroed sums before the first neighbour and finish only after the last. Displacements are
 * in crop pixels, while the tolerances of the temporal stages are in native pixels, hence the
 * scaling by native size over 512.
 */
#include "detail/uhd/uhd_detail_transfer_field.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <new>
#include <vector>

#include "detail/detail_agreement.h"
#include "detail/detail_sampling.h"
#include "detail/features/uhd_feature_regions.h"
#include "detail/flow/refined_detail_flow.h"
#include "imaging/row_blocks.h"

namespace quorbelix {
namespace {

using detail_sampling::Bilinear1;
using detail_sampling::Bilinear2;

constexpr int kSide = 512;
// Largest coordinate that still lies on the crop, 511; positions are tested against it before they
// are sampled.
constexpr double kLast = kSide - 1;

Status InvalidField() { return Status::Error(StatusCode::kInvalidArgument, "Invalid UHD transfer field"); }
Status Cancelled() { return Status::Error(StatusCode::kCancelled, "UHD transfer cancelled"); }

bool Inside(const cv::Point2d& p) { return detail_sampling::Inside(p, kLast, kLast); }

// S(t) of a value clamped to [0, 1]; a NaN argument makes the factor 0.
double S(double t) { return uhd::SmoothUnit(t); }
// The explicit NaN test is needed because S gives 0 for NaN, so a plain 1 - S would turn an
// undefined error into full weight.
double OneMinusS(double t) { return std::isnan(t) ? 0.0 : 1.0 - uhd::SmoothUnit(t); }

// The upper bound is exclusive, so callers pass 1.000001 to admit exactly 1. The reshape to one
// channel is there because minMaxLoc with these outputs works on a single channel.
bool WithinRange(const cv::Mat& image, double low, double high_exclusive) {
  double lowest = 0.0;
  double highest = 0.0;
  cv::minMaxLoc(image.reshape(1), &lowest, &highest);
  return lowest >= low && highest < high_exclusive;
}

// Limits the length of the shift, not each component: (3, 3) has length about 4.24 and passes, (4,
// 2) has about 4.47 and fails.
bool ValidShift(const Point2d& shift) {
  return std::isfinite(shift.x) && std::isfinite(shift.y) && std::hypot(shift.x, shift.y) <= 4.25;
}

cv::Point2d At2(const cv::Mat& m, int x, int y) {
  const cv::Vec2f v = m.at<cv::Vec2f>(y, x);
  return {v[0], v[1]};
}

double Length(const cv::Point2d& v) { return std::hypot(v.x, v.y); }

// Runs row(y) for every crop row in 8 stripes of 64 rows, each stripe on the parallel loop; with
// check_cancel, asks the callback before every stripe and after the last.
Status RunStripes(const CancelCallback& cancel, bool check_cancel, const std::function<void(int)>& row) {
  // Stripes run one after another and only the 64 rows inside a stripe run in parallel, so a
  // cancellation is noticed after at most one stripe of further work.
  constexpr int kStripes = 8;
  constexpr int kStripeRows = kSide / kStripes;
  for (int stripe = 0; stripe < kStripes; ++stripe) {
    if (check_cancel && CancelRequested(cancel)) return Cancelled();
    ParallelForRows(cv::Range(stripe * kStripeRows, (stripe + 1) * kStripeRows), [&](const cv::Range& rows) {
      for (int y = rows.start; y < rows.end; ++y) row(y);
    });
  }
  // A cancellation raised during the last stripe is still reported, so a caller does not keep a
  // result that was cancelled.
  if (check_cancel && CancelRequested(cancel)) return Cancelled();
  return {};
}

// The images are held by reference and must outlive this struct. The three refined flow images are
// owned here and stay empty unless the caller computes them.
struct TransferBuildInputs {
  const cv::Mat& source_crop;
  const cv::Mat& neutral;
  const cv::Mat& visibility;
  const cv::Mat& forward_edit;
  const cv::Mat& backward_edit;
  Point2d shift;
  bool registration_valid;
  UhdDetailTransferPurpose purpose;
  // Purpose 0 with a valid registration: the refined flow neutral -> source, its reverse and their
  // confidence; empty otherwise.
  cv::Mat refined;
  cv::Mat refined_backward;
  cv::Mat refined_confidence;
};

// Follows each neutral pixel through the edit flow and then through the registration into the
// source crop, scoring the path on the way. The field is made in a local and moved to the output
// only on success, so a cancelled run writes nothing there.
Status BuildFieldFromFlows(const TransferBuildInputs& in, UhdDetailTransferField& out,
                           const CancelCallback& cancel) {
  const bool map_purpose = in.purpose == UhdDetailTransferPurpose::kSourceMap;
  UhdDetailTransferField field;
  field.purpose = in.purpose;
  field.registration_shift = in.shift;
  if (map_purpose) {
    field.source_map = cv::Mat::zeros(kSide, kSide, CV_32FC2);
  } else {
    field.edit_motion = in.forward_edit.clone();
  }
  field.transfer_weight = cv::Mat::zeros(kSide, kSide, CV_32FC1);
  // Pixels whose path leaves the crop keep this large error along with zero weight, so the
  // accumulation gives them no influence.
  field.consistency_error = cv::Mat(kSide, kSide, CV_32FC1, cv::Scalar(100.0f));
  const bool refined = map_purpose && !in.refined.empty();
  const bool trusted = refined && !in.refined_confidence.empty();

  const auto row = [&](int y) {
    for (int x = 0; x < kSide; ++x) {
      const cv::Point2d p(x, y);
      // The identity position is written first, so a pixel skipped by a later check still holds a
      // valid coordinate.
      if (map_purpose)
        field.source_map.at<cv::Vec2f>(y, x) = cv::Vec2f(static_cast<float>(x), static_cast<float>(y));
      if (!in.registration_valid) continue;
      const cv::Point2d forward = At2(in.forward_edit, x, y);
      const cv::Point2d f = p + forward;
      if (!Inside(f)) continue;
      cv::Point2d l(in.shift.x, in.shift.y);
      if (trusted) {
        const cv::Point2d r = Bilinear2(in.refined, f.x, f.y);
        // The refined flow replaces the global shift only where it stays within 2 crop pixels of
        // it and has a confidence of at least 0.25. With a shift of (1, 0), a refined vector of
        // (2.5, 0) can be taken, while (4, 0) is 3 away and the shift is kept.
        if (Length(r - l) <= 2.0 && Bilinear1(in.refined_confidence, f.x, f.y) >= 0.25f) l = r;
      }
      const cv::Point2d q = f + l;
      if (!Inside(q)) continue;
      // Round-trip errors: e1 goes neutral to source and back, e2 goes along the edit and back. A
      // perfect return gives 0, and the larger of the two is stored.
      const double e1 = refined ? Length(l + Bilinear2(in.refined_backward, q.x, q.y)) : 0.0;
      const double e2 = Length(forward + Bilinear2(in.backward_edit, f.x, f.y));
      float neutral[3];
      float source[3];
      detail_sampling::Bilinear<3>(in.neutral, f.x, f.y, neutral);
      detail_sampling::Bilinear<3>(in.source_crop, q.x, q.y, source);
      double colour = 0.0;
      for (int c = 0; c < 3; ++c)
        colour = std::max(colour, static_cast<double>(std::abs(neutral[c] - source[c])));
      // Maps crop pixel centres onto the 64 by 64 visibility grid, where one cell covers 8 pixels.
      // Pixel 0 lands at -0.4375 and pixel 511 at 63.4375, so the border pixels ask for positions
      // slightly outside the grid.
      const double v = Bilinear1(in.visibility, (x + 0.5) / 8.0 - 0.5, (y + 0.5) / 8.0 - 0.5);
      if (map_purpose)
        field.source_map.at<cv::Vec2f>(y, x) = cv::Vec2f(static_cast<float>(q.x), static_cast<float>(q.y));
      field.consistency_error.at<float>(y, x) = static_cast<float>(std::max(e1, e2));
      // The colour factor starts to fall at a largest channel difference of 0.04 and its argument
      // reaches 1 at 0.20; the visibility factor rises between 0.25 and 0.75. As a product, either
      // one alone can bring the weight to zero.
      field.transfer_weight.at<float>(y, x) =
          static_cast<float>(OneMinusS((colour - 0.04) / 0.16) * S((v - 0.25) * 2.0));
    }
  };
  if (Status status = RunStripes(cancel, true, row); !status.ok()) return status;
  out = std::move(field);
  return {};
}

bool ValidBuildInputs(const TransferBuildInputs& in) {
  const int purpose = static_cast<int>(in.purpose);
  return ValidImage(in.source_crop, CV_32FC3, kSide) && ValidImage(in.neutral, CV_32FC3, kSide) &&
         ValidImage(in.forward_edit, CV_32FC2, kSide) && ValidImage(in.backward_edit, CV_32FC2, kSide) &&
         ValidImage(in.visibility, CV_32FC1, 64) && purpose >= 0 && purpose < 2 && ValidShift(in.shift);
}

}  // namespace

// The output is reset before anything else, so after a failure it holds an empty field and not the
// result of an earlier call.
Status BuildUhdDetailTransferField(const cv::Mat& source_crop, const cv::Mat& neutral,
                                   const cv::Mat& visibility, const cv::Mat& forward_edit,
                                   const cv::Mat& backward_edit, const Point2d& shift,
                                   bool registration_valid, UhdDetailTransferField& out,
                                   const CancelCallback& cancel, UhdDetailTransferPurpose purpose) {
  out = UhdDetailTransferField{};
  try {
    TransferBuildInputs in{
        source_crop, neutral, visibility, forward_edit, backward_edit, shift, registration_valid, purpose,
        {},          {},      {}};
    if (!ValidBuildInputs(in)) return InvalidField();
    if (CancelRequested(cancel)) return Cancelled();
    // The dense flow is estimated only for source maps with a valid registration; edit motion
    // keeps the registration apart as a single shift and never reads a refined flow.
    if (registration_valid && purpose == UhdDetailTransferPurpose::kSourceMap) {
      if (Status status =
              EstimateRefinedDetailFlow(neutral, source_crop, in.refined, in.refined_backward, cancel);
          !status.ok()) {
        return status;
      }
      in.refined_confidence = DetailFlowConfidence(neutral, source_crop, in.refined, in.refined_backward);
    }
    return BuildFieldFromFlows(in, out, cancel);
  } catch (const std::bad_alloc&) {
    out = UhdDetailTransferField{};
    return Status::Error(StatusCode::kInternal, "UHD transfer allocation failed");
  } catch (const cv::Exception& error) {
    out = UhdDetailTransferField{};
    return Status::Error(StatusCode::kInternal, error.what());
  }
}

// Exactly one of the two planes may be filled, matching the purpose. The adjustment may be empty,
// as it is until finishing has moved at least one pixel.
bool UhdDetailTransferField::valid() const {
  if (purpose == UhdDetailTransferPurpose::kSourceMap) {
    if (!ValidImage(source_map, CV_32FC2, kSide) || !edit_motion.empty()) return false;
  } else if (purpose == UhdDetailTransferPurpose::kEditMotion) {
    if (!source_map.empty() || !ValidImage(edit_motion, CV_32FC2, kSide) || !ValidShift(registration_shift)) {
      return false;
    }
  } else {
    return false;
  }
  if (!ValidImage(transfer_weight, CV_32FC1, kSide) || !WithinRange(transfer_weight, 0.0, 1.000001))
    return false;
  if (!ValidImage(consistency_error, CV_32FC1, kSide) || !WithinRange(consistency_error, 0.0, 1e6))
    return false;
  return adjustment.empty() || ValidImage(adjustment, CV_32FC2, kSide);
}

// Adds one neighbour's proposed correction and its weight to the running sums. Both fields must
// have the same purpose. Rows write only to their own part of the sums, so they need no lock; a
// cancelled call leaves the sums partly updated.
Status AccumulateUhdDetailTransfer(const UhdDetailTransferField& current,
                                   const UhdDetailTransferField& neighbour, const cv::Mat& flow,
                                   const cv::Mat& backward_flow, const cv::Mat& confidence,
                                   float neighbour_weight, int native_size, cv::Mat& correction_sum,
                                   cv::Mat& weight_sum, const CancelCallback& cancel) {
  try {
    if (!current.valid() || !neighbour.valid() || current.purpose != neighbour.purpose ||
        !ValidImage(flow, CV_32FC2, kSide) || !ValidImage(backward_flow, CV_32FC2, kSide) ||
        !ValidImage(confidence, CV_32FC1, kSide) || !WithinRange(confidence, 0.0, 1.000001) ||
        !ValidImage(correction_sum, CV_32FC2, kSide) || !ValidImage(weight_sum, CV_32FC1, kSide) ||
        native_size < 512 || native_size > 2048 || !std::isfinite(neighbour_weight) ||
        neighbour_weight < 0.0f || neighbour_weight > 1.0f) {
      return InvalidField();
    }
    const double s = native_size / 512.0;
    const double w = neighbour_weight;
    const bool map_purpose = current.purpose == UhdDetailTransferPurpose::kSourceMap;
    const cv::Point2d t(current.registration_shift.x, current.registration_shift.y);
    const cv::Point2d u(neighbour.registration_shift.x, neighbour.registration_shift.y);

    const auto row = [&](int y) {
      for (int x = 0; x < kSide; ++x) {
        const cv::Point2d p(x, y);
        cv::Point2d d;          // the correction
        cv::Point2d at;         // where the neighbour field is read
        double trust = 0.0;     // the source-flow confidence at the two ends of the chain
        double residual = 0.0;  // forward-backward residual of the source flow, crop pixels
        if (map_purpose) {
          // Source map chain: step to the neighbour with the flow, read where its field points,
          // and carry that point back with the backward flow. The correction is the gap between
          // this point and the current source position.
          const cv::Point2d a = At2(current.source_map, x, y);
          if (!Inside(a)) continue;
          const cv::Point2d fp = At2(flow, x, y);
          at = p + fp;
          if (!Inside(at)) continue;
          cv::Point2d m = Bilinear2(neighbour.source_map, at.x, at.y);
          if (!Inside(m)) continue;
          m += Bilinear2(backward_flow, m.x, m.y);
          if (!Inside(m)) continue;
          d = m - a;
          residual = Length(fp + Bilinear2(backward_flow, at.x, at.y));
          trust = static_cast<double>(confidence.at<float>(y, x)) * Bilinear1(confidence, a.x, a.y);
        } else {
          const cv::Point2d edit = At2(current.edit_motion, x, y);
          // Edit motion chain: the shift is applied first because the flow lives in source
          // coordinates, and the neighbour's own shift is taken off again to read its field.
          const cv::Point2d p1 = p + t;
          if (!Inside(p1)) continue;
          const cv::Point2d f = p1 + edit;
          if (!Inside(f)) continue;
          const cv::Point2d g = Bilinear2(flow, p1.x, p1.y);
          const cv::Point2d l = p1 + g;
          if (!Inside(l)) continue;
          at = l - u;
          if (!Inside(at)) continue;
          const cv::Point2d z = Bilinear2(neighbour.edit_motion, at.x, at.y);
          const cv::Point2d k = l + z;
          if (!Inside(k)) continue;
          const cv::Point2d b1 = Bilinear2(backward_flow, l.x, l.y);
          if (!Inside(l + b1)) continue;
          const cv::Point2d b2 = Bilinear2(backward_flow, k.x, k.y);
          if (!Inside(k + b2)) continue;
          // Both ends of the neighbour's motion are carried back, giving (k + b2) - (l + b1) = z +
          // b2 - b1 as its motion in the current frame; subtracting the current edit leaves the
          // correction.
          d = z + (b2 - b1) - edit;
          residual = Length(g + b1);
          trust = static_cast<double>(Bilinear1(confidence, p1.x, p1.y)) * Bilinear1(confidence, f.x, f.y);
        }
        // Takes the worse consistency error of the two fields in native pixels and ramps it from
        // 0.25 to 1. At native size 1024, an error of 0.25 crop pixels is 0.5 native, which gives
        // about 0.33.
        const double error =
            std::clamp((s * std::max<double>(current.consistency_error.at<float>(y, x),
                                             Bilinear1(neighbour.consistency_error, at.x, at.y)) -
                        0.25) /
                           0.75,
                       0.0, 1.0);
        // Each factor can veto the neighbour. The last one fades corrections from 0.5 native
        // pixels and drops them from 2, so a large disagreement counts as a mismatch and not as
        // jitter.
        const double weight = w * current.transfer_weight.at<float>(y, x) *
                              Bilinear1(neighbour.transfer_weight, at.x, at.y) * trust * OneMinusS(error) *
                              OneMinusS((s * residual - 0.25) / 0.75) *
                              OneMinusS((s * Length(d) - 0.5) / 1.5);
        cv::Vec2f& sum = correction_sum.at<cv::Vec2f>(y, x);
        sum[0] += static_cast<float>(d.x * weight);
        sum[1] += static_cast<float>(d.y * weight);
        weight_sum.at<float>(y, x) += static_cast<float>(weight);
      }
    };
    return RunStripes(cancel, true, row);
  } catch (const std::bad_alloc&) {
    return Status::Error(StatusCode::kInternal, "UHD transfer allocation failed");
  } catch (const cv::Exception& error) {
    return Status::Error(StatusCode::kInternal, error.what());
  }
}

// Turns the sums into a bounded move of the field. The mean adjustment is in native pixels and is
// averaged over the whole crop, unmoved pixels included; it stays 0 on failure.
Status FinishUhdDetailTransfer(UhdDetailTransferField& field, const cv::Mat& correction_sum,
                               const cv::Mat& weight_sum, int mode, int native_size,
                               double& mean_adjustment) {
  mean_adjustment = 0.0;
  try {
    if (!field.valid() || !ValidImage(correction_sum, CV_32FC2, kSide) ||
        !ValidImage(weight_sum, CV_32FC1, kSide) || !WithinRange(weight_sum, 0.0, 1e6) || native_size < 512 ||
        native_size > 2048 || (mode != 1 && mode != 2)) {
      return InvalidField();
    }
    const bool map_purpose = field.purpose == UhdDetailTransferPurpose::kSourceMap;
    const cv::Mat& plane = map_purpose ? field.source_map : field.edit_motion;
    cv::Mat moved = plane.clone();
    cv::Mat adjustment = cv::Mat::zeros(kSide, kSide, CV_32FC2);
    std::atomic<bool> adjusted{false};
    // One sum per row avoids sharing between threads, and adding them in row order afterwards
    // makes the mean independent of scheduling.
    std::vector<double> row_sums(kSide, 0.0);
    const double cap = mode == 2 ? 0.35 : 0.2;
    const double native_scale = native_size / 512.0;
    const cv::Point2d shift(field.registration_shift.x, field.registration_shift.y);

    const auto row = [&](int y) {
      for (int x = 0; x < kSide; ++x) {
        const double total = weight_sum.at<float>(y, x);
        // Guards the division by the total below, and leaves alone pixels that carry no transfer
        // weight.
        if (!(total > 0.0) || !(field.transfer_weight.at<float>(y, x) > 0.0f)) continue;
        // The weighted mean correction times a blend share that grows with the evidence up to the
        // cap. A total of 0.1 gives a share of about 0.09; a total of 1 would give 0.5 and is held
        // to 0.2 in mode 1 or 0.35 in mode 2.
        cv::Point2d o = At2(correction_sum, x, y) * (std::min(total / (total + 1.0), cap) / total);
        const double length = Length(o) * native_scale;
        // Limits the move to 0.35 native pixels while o stays in crop pixels: at scale 2, a move
        // of 0.35 crop pixels is 0.7 native and is halved to 0.175.
        if (length > 0.35) o *= 0.35 / length;
        const cv::Point2d v = At2(plane, x, y) + o;
        // The position that would really be sampled must stay on the crop; edit motion is
        // relative, so the pixel and the shift are added for this test only.
        const cv::Point2d sampled = map_purpose ? v : cv::Point2d(x, y) + v + shift;
        if (!Inside(sampled) || (o.x == 0.0 && o.y == 0.0)) continue;
        moved.at<cv::Vec2f>(y, x) = cv::Vec2f(static_cast<float>(v.x), static_cast<float>(v.y));
        adjustment.at<cv::Vec2f>(y, x) = cv::Vec2f(static_cast<float>(o.x), static_cast<float>(o.y));
        row_sums[static_cast<std::size_t>(y)] += native_scale * Length(o);
        // Relaxed order is enough because the flag only ever goes from false to true and publishes
        // no other data.
        adjusted.store(true, std::memory_order_relaxed);
      }
    };
    if (Status status = RunStripes({}, false, row); !status.ok()) return status;
    double sum = 0.0;
    for (const double r : row_sums) sum += r;
    (map_purpose ? field.source_map : field.edit_motion) = std::move(moved);
    // Left empty when no pixel moved, which also clears the adjustment of an earlier finish.
    field.adjustment = adjusted.load() ? std::move(adjustment) : cv::Mat();
    mean_adjustment = sum / (kSide * kSide);
    return {};
  } catch (const std::bad_alloc&) {
    return Status::Error(StatusCode::kInternal, "UHD transfer allocation failed");
  } catch (const cv::Exception& error) {
    return Status::Error(StatusCode::kInternal, error.what());
  }
}

}  // namespace quorbelix
