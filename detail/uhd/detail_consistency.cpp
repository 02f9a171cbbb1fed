/*
 * Pulls the edited face of one frame towards its neighbours' edited faces and works out where the
 * frame counts as edited. StabilizeDetailOutput checks the inputs and hands a private working
 * result to Consistency, whose Run measures the current frame's edit motion first, because the
 * support, the transfer field and the neighbour weights all build on it. The neighbours then pass
 * the acceptance tests in offset order, and the accepted ones add to shared sums of weights,
 * colour differences and, with a native size, transfer corrections. Only after the last neighbour
 * are those sums turned into the blended detail and the finished transfer field.
 */
#include "detail/uhd/detail_consistency.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "detail/detail_agreement.h"
#include "detail/detail_sampling.h"
#include "detail/features/uhd_feature_regions.h"
#include "detail/flow/refined_detail_flow.h"
#include "imaging/cubic_resample.h"
#include "imaging/face_alignment.h"
#include "imaging/row_blocks.h"

namespace quorbelix {
namespace {

using detail_sampling::Bilinear1;
using detail_sampling::Bilinear2;

constexpr int kSide = 512;
constexpr int kStripes = 8;
constexpr double kLast = kSide - 1;
constexpr CubicShape kNeighbourShape{0.0, 0.75};

Status Invalid() { return Status::Error(StatusCode::kInvalidArgument, "Invalid detail consistency inputs"); }
Status Cancelled() { return Status::Error(StatusCode::kCancelled, "Detail consistency cancelled"); }

// S(t) with t clamped to [0, 1]; a NaN t makes the factor 0 (so 1 - S(NaN) counts 0 as well).
double S(double t) { return uhd::SmoothUnit(t); }
double OneMinusS(double t) { return std::isnan(t) ? 0.0 : 1.0 - uhd::SmoothUnit(t); }

bool Inside(const cv::Point2d& p) { return detail_sampling::Inside(p, kLast, kLast); }

bool Valid(const DetailOutputFrame& frame) {
  return ValidImage(frame.source_crop, CV_32FC3, kSide) &&
         ValidImage(frame.decode.neutral, CV_32FC3, kSide) &&
         ValidImage(frame.decode.edited, CV_32FC3, kSide) &&
         ValidImage(frame.decode.visibility, CV_32FC1, 64);
}

// Both directions must be present and well formed; with only one of them the whole pair is
// measured, as the two are checked against each other.
bool Supplied(const cv::Mat& forward, const cv::Mat& backward) {
  return ValidImage(forward, CV_32FC2, kSide) && ValidImage(backward, CV_32FC2, kSide);
}

// Eight stripes of 64 rows, each on the parallel loop; with a callback, asked before each stripe.
Status ParallelRows(const CancelCallback* cancel, const std::function<void(int)>& row) {
  // A stripe is 512 / 8 = 64 rows. Rows inside a stripe may run in parallel, so a row callback may
  // write only to its own row. With a null cancel pointer the status is ok on every return, which
  // is why such callers drop it.
  constexpr int kRows = kSide / kStripes;
  for (int stripe = 0; stripe < kStripes; ++stripe) {
    if (cancel != nullptr && CancelRequested(*cancel)) return Cancelled();
    ParallelForRows(cv::Range(stripe * kRows, (stripe + 1) * kRows), [&](const cv::Range& rows) {
      for (int y = rows.start; y < rows.end; ++y) row(y);
    });
  }
  return {};
}

// The measured edit of one frame.
struct EditMotion {
  cv::Mat forward;  // edited -> neutral
  cv::Mat backward;
  cv::Mat confidence;  // CV_32F
  float shift_x = 0.0f;
  float shift_y = 0.0f;
  bool valid = false;
  float weight = 0.0f;
};

// A flow failure is returned to the caller, but a missing registration is no error: it leaves
// valid false and weight 0, and the callers test for that.
Status EditFlow(const DetailOutputFrame& frame, const CancelCallback& cancel, EditMotion& motion,
                bool& supplied) {
  supplied = Supplied(frame.supplied_forward_edit_flow, frame.supplied_backward_edit_flow);
  if (supplied) {
    if (CancelRequested(cancel)) return Cancelled();
    // Assigning a cv::Mat shares its pixels, so writing into these planes would change the
    // caller's frame.
    motion.forward = frame.supplied_forward_edit_flow;
    motion.backward = frame.supplied_backward_edit_flow;
  } else if (Status status = EstimateRefinedDetailFlow(frame.decode.edited, frame.decode.neutral,
                                                       motion.forward, motion.backward, cancel);
             !status.ok()) {
    return status;
  }

  motion.confidence = cv::Mat::zeros(kSide, kSide, CV_32FC1);
  if (Status status =
          ParallelRows(&cancel,
                       [&](int y) {
                         for (int x = 0; x < kSide; ++x) {
                           const cv::Vec2f f = motion.forward.at<cv::Vec2f>(y, x);
                           const cv::Point2d q(x + static_cast<double>(f[0]), y + static_cast<double>(f[1]));
                           if (!Inside(q)) continue;
                           const cv::Point2d b = Bilinear2(motion.backward, q.x, q.y);
                           // Going forward and then backward should end at the start, so e is the
                           // round-trip miss in pixels. The argument is 0 at a miss of 0.5 and 1
                           // at 2; a miss of 1.25 gives (1.25 - 0.5) / 1.5 = 0.5. Pixels whose
                           // target leaves the crop keep the initial 0.
                           const double e = std::hypot(f[0] + b.x, f[1] + b.y);
                           motion.confidence.at<float>(y, x) = static_cast<float>(OneMinusS((e - 0.5) / 1.5));
                         }
                       });
      !status.ok()) {
    return status;
  }

  if (frame.decode.alignment.has_value()) {
    const NeutralAlignmentResult& a = *frame.decode.alignment;
    // A supplied alignment needs a finite shift of at most 3 pixels on each axis, and one that
    // fails is not replaced by a measurement. A shift of (2.5, -3) passes; (3.2, 0) leaves the
    // frame without registration.
    motion.valid = a.valid && std::isfinite(a.dx) && std::isfinite(a.dy) && std::abs(a.dx) <= 3.0 &&
                   std::abs(a.dy) <= 3.0 && std::isfinite(a.response);
    if (motion.valid) {
      motion.weight = static_cast<float>(FaceAlignmentWeight(a.response));
      motion.shift_x = static_cast<float>(a.dx);
      motion.shift_y = static_cast<float>(a.dy);
    }
  } else {
    NeutralAlignmentResult measured;
    if (EstimateNeutralAlignment(detail_sampling::ImageView(frame.source_crop),
                                 detail_sampling::ImageView(frame.decode.neutral), measured)
            .ok()) {
      // A measured alignment has no graded weight: it counts fully when valid and not at all
      // otherwise.
      motion.valid = measured.valid;
      motion.shift_x = static_cast<float>(measured.dx);
      motion.shift_y = static_cast<float>(measured.dy);
      motion.weight = measured.valid ? 1.0f : 0.0f;
    }
  }
  return {};
}

// Takes the strongest of three signs of an edit: the face outline at the pixel, the outline at the
// place the pixel moves to, and the difference between the decode images. The result is widened,
// softened and then lifted by the coverage. Coverage 1, or fewer than three finite points to form
// an outline, gives full support at once.
cv::Mat EditSupport(const DetailOutputFrame& current, const EditMotion& motion,
                    std::span<const Point2d> points) {
  if (current.coverage == 1.0) return cv::Mat(kSide, kSide, CV_32FC1, cv::Scalar(1.0f));
  std::vector<cv::Point> kept;
  for (const Point2d& p : points) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) continue;
    // The clamp comes before the conversion to int, which is undefined for values that do not fit;
    // NaN passes through a clamp, so it is dropped above. A point at (5000, 10.4) becomes (1536,
    // 10).
    kept.emplace_back(static_cast<int>(std::nearbyint(std::clamp(p.x, -1024.0, 1536.0))),
                      static_cast<int>(std::nearbyint(std::clamp(p.y, -1024.0, 1536.0))));
  }
  if (kept.size() < 3) return cv::Mat(kSide, kSide, CV_32FC1, cv::Scalar(1.0f));

  std::vector<cv::Point> hull;
  cv::convexHull(kept, hull, false, true);
  cv::Mat mask = cv::Mat::zeros(kSide, kSide, CV_32FC1);
  cv::fillConvexPoly(mask, hull, cv::Scalar(1.0), cv::LINE_8, 0);
  // The 49-pixel ellipse widens the outline by 24 pixels each way, and the blur then gives it a
  // soft edge.
  cv::dilate(mask, mask, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(49, 49)), cv::Point(-1, -1), 1,
             cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());
  cv::GaussianBlur(mask, mask, cv::Size(31, 31), 6.0, 6.0, cv::BORDER_REFLECT_101);
  cv::Mat neutral;
  cv::Mat edited;
  // Both images get the same blur, so that single-pixel noise does not count as an edit in the
  // comparison below.
  cv::GaussianBlur(current.decode.neutral, neutral, cv::Size(0, 0), 2.0, 2.0, cv::BORDER_REFLECT_101);
  cv::GaussianBlur(current.decode.edited, edited, cv::Size(0, 0), 2.0, 2.0, cv::BORDER_REFLECT_101);

  cv::Mat support(kSide, kSide, CV_32FC1);
  const cv::Point2d shift(motion.shift_x, motion.shift_y);
  (void)ParallelRows(nullptr, [&](int y) {
    for (int x = 0; x < kSide; ++x) {
      const double m1 = mask.at<float>(y, x);
      const cv::Vec2f f = motion.forward.at<cv::Vec2f>(y, x);
      // The flow leads from the edited to the neutral image and the shift on into the source crop,
      // so the outline is also asked at the pixel's source position.
      const cv::Point2d target =
          cv::Point2d(x + static_cast<double>(f[0]), y + static_cast<double>(f[1])) + shift;
      const double m2 = Inside(target) ? Bilinear1(mask, target.x, target.y) : 0.0;
      const cv::Vec3f a = neutral.at<cv::Vec3f>(y, x);
      const cv::Vec3f b = edited.at<cv::Vec3f>(y, x);
      double d = 0.0;
      for (int c = 0; c < 3; ++c) d = std::max(d, static_cast<double>(std::abs(a[c] - b[c])));
      // The largest channel difference starts to count above 0.025 and its argument reaches 1 at
      // 0.1; d = 0.0625 gives 0.5.
      support.at<float>(y, x) = static_cast<float>(std::max({m1, m2, S((d - 0.025) / 0.075)}));
    }
  });
  cv::dilate(support, support, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(9, 9)),
             cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());
  cv::GaussianBlur(support, support, cv::Size(15, 15), 3.0, 3.0, cv::BORDER_REFLECT_101);
  if (current.coverage > 0.0) {
    const float coverage = static_cast<float>(current.coverage);
    // Closes the given share of the gap to 1: support 0.2 with coverage 0.5 becomes 0.2 + 0.5 *
    // 0.8 = 0.6. It comes after the blur, so coverage is a floor for the final values.
    support = support + coverage * (1.0f - support);
  }
  return support;
}

// A colour of a neighbour: from its decode images at p, or from its own-crop images at the own-crop
// map of p. False when the position leaves the image it is read from.
bool NeighbourColour(const DetailOutputNeighbor& n, const cv::Mat& decode_image, const cv::Mat& own_image,
                     const cv::Point2d& p, float out[3]) {
  cv::Point2d at = p;
  const cv::Mat* image = &decode_image;
  if (n.own_crop) {
    const auto& a = n.own_crop_map;
    // The two rows of the map give x and y: with (2, 0, 10, 0, 2, 20) the point (100, 50) is read
    // at (210, 120).
    at = {a[0] * p.x + a[1] * p.y + a[2], a[3] * p.x + a[4] * p.y + a[5]};
    image = &own_image;
  }
  // The bounds come from the image actually read, because an own-crop image may be empty or have
  // another size than the decode images.
  if (image->empty() || !detail_sampling::Inside(at, image->cols - 1.0, image->rows - 1.0)) return false;
  SampleCubic3(*image, at.x, at.y, kNeighbourShape, ResampleClamp::kUnit, ResampleBorder::kReplicate, out);
  return true;
}

// State of one run. The current frame, the cancel callback, the exclusion mask and the working
// result are held by reference or pointer and must outlive the object. The working result is
// filled step by step, so it is incomplete after a failing status. The correction and weight sums
// of the transfer field are allocated only with a native size.
class Consistency {
 public:
  Consistency(const DetailOutputFrame& current, int mode, const CancelCallback& cancel, int native_size,
              bool purpose_edit, const cv::Mat* exclusion, DetailConsistencyResult& working)
      : current_(current),
        mode_(mode),
        cancel_(cancel),
        native_size_(native_size),
        purpose_(purpose_edit ? UhdDetailTransferPurpose::kEditMotion : UhdDetailTransferPurpose::kSourceMap),
        exclusion_(exclusion),
        working_(working) {}

  Status Run(std::span<const DetailOutputNeighbor> neighbours, std::span<const Point2d> face_points);

 private:
  bool IsCancelled() const { return CancelRequested(cancel_); }
  bool Qualifies(const DetailOutputNeighbor& n, std::span<const DetailOutputNeighbor> all) const;
  // Not ok only when the call must end; a rejected neighbour answers ok.
  Status Neighbour(const DetailOutputNeighbor& n, std::span<const DetailOutputNeighbor> all);
  Status ColourPass(const DetailOutputNeighbor& n, const EditMotion& theirs, const cv::Mat& flow,
                    const cv::Mat& confidence, float weight);
  void Blend();
  void Exclude();

  const DetailOutputFrame& current_;
  int mode_;
  const CancelCallback& cancel_;
  int native_size_;
  UhdDetailTransferPurpose purpose_;
  const cv::Mat* exclusion_;
  DetailConsistencyResult& working_;
  EditMotion motion_;
  cv::Mat correction_sum_;
  cv::Mat weight_sum_;
  cv::Mat accum_;
  cv::Mat wsum_;
  double registration_weight_sum_ = 0.0;
};

bool Consistency::Qualifies(const DetailOutputNeighbor& n, std::span<const DetailOutputNeighbor> all) const {
  // The mode doubles as the reach in frames: mode 1 takes offsets -1 and 1, mode 2 also -2 and 2.
  const int radius = mode_;
  if (!n.usable || n.offset == 0 || std::abs(n.offset) > radius) return false;
  const auto same =
      std::count_if(all.begin(), all.end(), [&n](const auto& o) { return o.offset == n.offset; });
  // The neighbour is in the list itself, so a count of 1 means its offset is unique; neighbours
  // sharing an offset are all turned down.
  if (same != 1 || !Valid(n.frame)) return false;
  if (!std::isfinite(n.weight) || !(n.weight > 0.0) || n.weight > 1.0) return false;
  // A supplied verdict is final either way; the histograms are compared only without one.
  if (n.sources_match_supplied) return n.sources_match;
  return HistogramAgreement(current_.source_crop, n.frame.source_crop) >= 0.5;
}

// Follows each current edited pixel into the neighbour's edited face and adds the weighted colour
// difference found there to the shared sums. A position that fails a bounds test drops the pixel
// for this neighbour only, so other neighbours can still correct it.
Status Consistency::ColourPass(const DetailOutputNeighbor& n, const EditMotion& theirs, const cv::Mat& flow,
                               const cv::Mat& confidence, float weight) {
  const bool residuals = purpose_ == UhdDetailTransferPurpose::kEditMotion;
  const cv::Point2d own_shift(motion_.shift_x, motion_.shift_y);
  const cv::Point2d their_shift(theirs.shift_x, theirs.shift_y);
  const cv::Mat& current_neutral = current_.decode.neutral;
  return ParallelRows(&cancel_, [&](int y) {
    for (int x = 0; x < kSide; ++x) {
      const cv::Vec2f ec = motion_.forward.at<cv::Vec2f>(y, x);
      // Along the chain, e lies in the current neutral image, f in the current source crop, q in
      // the neighbour's neutral image and l in its edited image. The source flow joins source
      // crops, so the current shift is added before it and the neighbour's is taken off after it.
      const cv::Point2d e(x + static_cast<double>(ec[0]), y + static_cast<double>(ec[1]));
      const cv::Point2d f = e + own_shift;
      if (!Inside(f)) continue;
      const cv::Point2d q = f + Bilinear2(flow, f.x, f.y) - their_shift;
      if (!Inside(q)) continue;
      const cv::Point2d l = q + Bilinear2(theirs.backward, q.x, q.y);
      if (!Inside(l)) continue;
      // Carrying l forward again should land on q; the distance between the two is the neighbour's
      // own round-trip miss.
      const cv::Point2d closure_point = l + Bilinear2(theirs.forward, l.x, l.y) - q;
      const double closure = std::hypot(closure_point.x, closure_point.y);
      const cv::Vec3f own = current_.decode.edited.at<cv::Vec3f>(y, x);
      float c[3] = {own[0], own[1], own[2]};
      float other[3];
      if (!NeighbourColour(n, n.frame.decode.edited, n.frame.decode.own_edited, l, other)) continue;
      // With residuals both sides become edited minus neutral, so a change in the underlying face
      // does not count as a change of the edit. Edited 0.6 over neutral 0.5 here and 0.7 over 0.6
      // there both give 0.1 and need no correction, while the plain colours differ by 0.1.
      if (residuals) {
        // The test on f does not cover this one, as the shift can carry a point from outside the
        // neutral image into the source crop.
        if (!Inside(e)) continue;
        float neutral_here[3];
        float neutral_there[3];
        SampleCubic3(current_neutral, e.x, e.y, kNeighbourShape, ResampleClamp::kUnit,
                     ResampleBorder::kReplicate, neutral_here);
        if (!NeighbourColour(n, n.frame.decode.neutral, n.frame.decode.own_neutral, q, neutral_there))
          continue;
        for (int k = 0; k < 3; ++k) {
          c[k] -= neutral_here[k];
          other[k] -= neutral_there[k];
        }
      }
      // Maps pixel centres of the 512 grid to the 64 grid, hence the half-pixel terms: x = 4 gives
      // 4.5 * 0.125 - 0.5 = 0.0625, while x = 3 gives -0.0625, before the first sample.
      const cv::Point2d vn((l.x + 0.5) * 0.125 - 0.5, (l.y + 0.5) * 0.125 - 0.5);
      const cv::Point2d vc((x + 0.5) * 0.125 - 0.5, (y + 0.5) * 0.125 - 0.5);
      if (!detail_sampling::Inside(vn, 63.0, 63.0) || !detail_sampling::Inside(vc, 63.0, 63.0)) continue;
      const double visibility = std::min(Bilinear1(n.frame.decode.visibility, vn.x, vn.y),
                                         Bilinear1(current_.decode.visibility, vc.x, vc.y));
      double m = 0.0;
      for (int k = 0; k < 3; ++k) m = std::max(m, static_cast<double>(std::abs(c[k] - other[k])));
      // The factors are multiplied, so a single 0 removes the pixel. The visibility argument runs
      // from 0 at 0.25 to 1 at 0.75, the colour one from 0 at a difference of 0.04 to 1 at 0.15,
      // which keeps strongly differing content from being mixed in.
      const double w = weight * Bilinear1(confidence, f.x, f.y) * motion_.confidence.at<float>(y, x) *
                       OneMinusS((closure - 0.5) / 1.5) * S((visibility - 0.25) * 2.0) *
                       OneMinusS((m - 0.04) / (0.15 - 0.04));
      // The negated test also skips a NaN weight, which would otherwise stay in the sums of this
      // pixel for all later neighbours.
      if (!(w > 0.0)) continue;
      wsum_.at<float>(y, x) += static_cast<float>(w);
      cv::Vec3f& a = accum_.at<cv::Vec3f>(y, x);
      for (int k = 0; k < 3; ++k) a[k] += static_cast<float>((other[k] - c[k]) * w);
    }
  });
}

Status Consistency::Neighbour(const DetailOutputNeighbor& n, std::span<const DetailOutputNeighbor> all) {
  if (IsCancelled()) return Cancelled();
  // Unless the call ends early, each neighbour counted here is later counted once more, as
  // accepted or as rejected.
  ++working_.considered;
  if (!Qualifies(n, all)) {
    ++working_.rejected;
    return {};
  }
  EditMotion theirs;
  bool supplied = false;
  if (Status status = EditFlow(n.frame, cancel_, theirs, supplied); !status.ok()) {
    // Cancellation ends the call, while another flow failure costs only this neighbour and sets
    // the retry flag.
    if (status.code == StatusCode::kCancelled) return status;
    working_.retryable_failure = true;
    ++working_.rejected;
    return {};
  }
  // Counted before the registration test, so the flow counts include neighbours rejected
  // afterwards.
  ++(supplied ? working_.edit_flows_supplied : working_.edit_flows_measured);
  if (!theirs.valid || !(theirs.weight > 0.0f)) {
    ++working_.rejected;
    return {};
  }

  cv::Mat flow;
  cv::Mat backward;
  if (Supplied(n.supplied_source_forward_flow, n.supplied_source_backward_flow)) {
    flow = n.supplied_source_forward_flow;
    backward = n.supplied_source_backward_flow;
    ++working_.source_flows_supplied;
  } else if (Status status = EstimateRefinedDetailFlow(current_.source_crop, n.frame.source_crop, flow,
                                                       backward, cancel_);
             !status.ok()) {
    if (status.code == StatusCode::kCancelled) return status;
    working_.retryable_failure = true;
    ++working_.rejected;
    return {};
  } else {
    ++working_.source_flows_measured;
  }
  // Recorded before the confidence test, so a neighbour rejected below still delivers its source
  // flow.
  working_.source_flows.push_back({n.offset, flow, backward});

  const cv::Mat confidence = DetailFlowConfidence(current_.source_crop, n.frame.source_crop, flow, backward);
  // The argument is 0 at a confident fraction of 0.05 and 1 at 0.15, so 0.1 gives 0.5. A neighbour
  // whose factor comes out as 0 is rejected.
  const float k =
      static_cast<float>(S((static_cast<float>(ConfidentFraction(confidence)) - 0.05f) / (0.15f - 0.05f)));
  const float a = static_cast<float>(n.weight) * k;
  if (!(a > 0.0f)) {
    ++working_.rejected;
    return {};
  }
  ++working_.accepted;
  // Neighbours two frames away count less than direct ones. With both registration weights 1,
  // n.weight 0.8 and k 0.5, a direct neighbour gets 0.55 * 0.4 = 0.22.
  const float g = std::abs(n.offset) == 1 ? 0.55f : 0.3f;
  const float weight = theirs.weight * (motion_.weight * (g * a));

  if (native_size_ != 0) {
    // The neighbour's own field lives only for this block: it is built, accumulated into the
    // current frame's sums and dropped. Unlike a flow failure, a failure here ends the run.
    UhdDetailTransferField field;
    const Point2d shift{theirs.shift_x, theirs.shift_y};
    if (Status status = BuildUhdDetailTransferField(
            n.frame.source_crop, n.frame.decode.neutral, n.frame.decode.visibility, theirs.forward,
            theirs.backward, shift, theirs.valid, field, cancel_, purpose_);
        !status.ok()) {
      return status;
    }
    if (Status status =
            AccumulateUhdDetailTransfer(working_.transfer_field, field, flow, backward, confidence, weight,
                                        native_size_, correction_sum_, weight_sum_, cancel_);
        !status.ok()) {
      return status;
    }
  }
  if (Status status = ColourPass(n, theirs, flow, confidence, weight); !status.ok()) return status;
  registration_weight_sum_ += theirs.weight;
  return {};
}

void Consistency::Blend() {
  const float cap = mode_ == 2 ? 0.35f : 0.2f;
  std::vector<double> row_sums(kSide, 0.0);
  (void)ParallelRows(nullptr, [&](int y) {
    for (int x = 0; x < kSide; ++x) {
      const float total = wsum_.at<float>(y, x);
      if (!(total > 0.0f)) continue;
      // The share grows with the total weight up to the cap: a total of 0.1 gives 0.1 / 1.1 =
      // 0.09, and mode 1 reaches its cap of 0.2 at a total of 0.25. Dividing by the total below
      // turns the summed differences into their weighted mean.
      float b = std::min(total / (total + 1.0f), cap);
      // The mask check admits values slightly above 1, so the minimum keeps the share from turning
      // negative.
      if (exclusion_ != nullptr) b *= 1.0f - std::min(exclusion_->at<float>(y, x), 1.0f);
      const cv::Vec3f a = accum_.at<cv::Vec3f>(y, x);
      cv::Vec3f& d = working_.detail.at<cv::Vec3f>(y, x);
      for (int k = 0; k < 3; ++k) d[k] += a[k] * (b / total);
      // One sum per row keeps parallel rows from sharing a variable and makes the order of
      // addition fixed, whatever the threads do.
      row_sums[static_cast<std::size_t>(y)] += b;
    }
  });
  double sum = 0.0;
  for (const double r : row_sums) sum += r;
  working_.mean_weight = sum / (kSide * kSide);
}

// Takes the masked share of the adjustment out of both the motion plane and the stored adjustment,
// so the two stay in step; a mask of 1 leaves no adjustment. The mean is computed anew, since the
// value from FinishUhdDetailTransfer predates the mask.
void Consistency::Exclude() {
  UhdDetailTransferField& field = working_.transfer_field;
  cv::Mat& plane =
      field.purpose == UhdDetailTransferPurpose::kEditMotion ? field.edit_motion : field.source_map;
  double sum = 0.0;
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      const float r = std::min(exclusion_->at<float>(y, x), 1.0f);
      cv::Vec2f& adjustment = field.adjustment.at<cv::Vec2f>(y, x);
      const cv::Vec2f d = adjustment * r;
      plane.at<cv::Vec2f>(y, x) -= d;
      adjustment -= d;
      // Adjustments are in pixels of the 512 grid: with a native size of 2048, (0.3, 0.4) has
      // length 0.5 and counts as 2 native pixels.
      sum += (native_size_ / 512.0) * std::hypot(adjustment[0], adjustment[1]);
    }
  }
  working_.uhd_adjustment = sum / (kSide * kSide);
}

Status Consistency::Run(std::span<const DetailOutputNeighbor> neighbours,
                        std::span<const Point2d> face_points) {
  bool supplied = false;
  // Unlike a neighbour's, a flow failure of the current frame ends the call, because every later
  // step reads this motion.
  if (Status status = EditFlow(current_, cancel_, motion_, supplied); !status.ok()) return status;
  ++(supplied ? working_.edit_flows_supplied : working_.edit_flows_measured);
  working_.support = EditSupport(current_, motion_, face_points);
  working_.registration = motion_.valid;
  working_.registration_weight = motion_.weight;

  if (native_size_ != 0) {
    const Point2d shift{motion_.shift_x, motion_.shift_y};
    if (Status status = BuildUhdDetailTransferField(
            current_.source_crop, current_.decode.neutral, current_.decode.visibility, motion_.forward,
            motion_.backward, shift, motion_.valid, working_.transfer_field, cancel_, purpose_);
        !status.ok()) {
      return status;
    }
    correction_sum_ = cv::Mat::zeros(kSide, kSide, CV_32FC2);
    weight_sum_ = cv::Mat::zeros(kSide, kSide, CV_32FC1);
  }
  // Without a registration no neighbour can be reached, so all count as rejected. The detail stays
  // the edited decode, and the transfer field stays as built from the current frame alone.
  if (!motion_.valid || !(motion_.weight > 0.0f)) {
    working_.considered = static_cast<std::int32_t>(neighbours.size());
    working_.rejected = working_.considered;
    return IsCancelled() ? Cancelled() : Status{};
  }

  std::vector<const DetailOutputNeighbor*> sorted;
  for (const DetailOutputNeighbor& n : neighbours) sorted.push_back(&n);
  // Floating-point sums depend on their order, so sorting makes the result independent of the
  // order in which the caller lists the neighbours.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->offset < b->offset; });
  accum_ = cv::Mat::zeros(kSide, kSide, CV_32FC3);
  wsum_ = cv::Mat::zeros(kSide, kSide, CV_32FC1);
  for (const DetailOutputNeighbor* n : sorted) {
    if (Status status = Neighbour(*n, neighbours); !status.ok()) return status;
  }
  Blend();
  if (working_.accepted > 0)
    working_.neighbor_alignment_weight = registration_weight_sum_ / working_.accepted;
  if (native_size_ != 0) {
    // Needs the sums of all neighbours, so it has to follow the loop, and Exclude in turn needs
    // the adjustment it leaves in the field.
    if (Status status = FinishUhdDetailTransfer(working_.transfer_field, correction_sum_, weight_sum_, mode_,
                                                native_size_, working_.uhd_adjustment);
        !status.ok()) {
      return status;
    }
    if (exclusion_ != nullptr && !working_.transfer_field.adjustment.empty()) Exclude();
  }
  return IsCancelled() ? Cancelled() : Status{};
}

}  // namespace

Status StabilizeDetailOutput(const DetailOutputFrame& current,
                             std::span<const DetailOutputNeighbor> neighbours,
                             std::span<const Point2d> face_points, int mode, bool detail_absent,
                             DetailConsistencyResult& result, const CancelCallback& cancel,
                             int native_detail_size, bool transfer_purpose, const cv::Mat* exclusion_mask) {
  // Reset before the checks, so a failing call never leaves the result of an earlier one behind.
  result = DetailConsistencyResult{};
  const bool native_ok = native_detail_size == 0 || (native_detail_size >= 512 && native_detail_size <= 2048);
  const bool mask_ok = exclusion_mask == nullptr || (ValidImage(*exclusion_mask, CV_32FC1, kSide) && [&] {
                         double low = 0.0;
                         double high = 0.0;
                         cv::minMaxLoc(*exclusion_mask, &low, &high);
                         // The small slack above 1 admits masks with rounding errors.
                         return low >= 0.0 && high <= 1.000001;
                       }());
  if (mode < 0 || mode > 2 || !Valid(current) || !std::isfinite(current.coverage) || current.coverage < 0.0 ||
      current.coverage > 1.0 || !native_ok || !mask_ok) {
    return Invalid();
  }
  if (CancelRequested(cancel)) return Cancelled();
  try {
    DetailConsistencyResult working;
    // The clone gives Blend its own pixels to write to; a plain assignment would change the
    // caller's edited image.
    working.detail = current.decode.edited.clone();
    // Mode 0 decides first: it gives full support even when the detail is absent. Neighbours and
    // transfer field are not touched on this path.
    if (mode == 0 || detail_absent) {
      working.support = cv::Mat(kSide, kSide, CV_32FC1, cv::Scalar(mode == 0 ? 1.0f : 0.0f));
      result = std::move(working);
      return {};
    }
    Consistency consistency(current, mode, cancel, native_detail_size, transfer_purpose, exclusion_mask,
                            working);
    if (Status status = consistency.Run(neighbours, face_points); !status.ok()) return status;
    // Moved out only after Run succeeds, so counts and planes of a failed run never reach the
    // caller.
    result = std::move(working);
    return {};
  } catch (const cv::Exception& error) {
    return Status::Error(StatusCode::kInternal, error.what());
  } catch (const std::bad_alloc&) {
    return Status::Error(StatusCode::kInternal, "Detail consistency ran out of memory.");
  }
}

}  // namespace quorbelix
