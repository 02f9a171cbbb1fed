/*
 * Blends the flows towards the neighbouring crops into one smoothed velocity per pixel. Each
 * neighbour that passes the matching test adds its flow, weighted by confidence, to a running
 * vector sum and a running weight. A second pass divides one by the other, and the blur and the
 * finiteness check follow. Everything is built in local matrices, so velocity stays empty whenever
 * the call fails.
 */
#include "detail/flow/crop_motion_velocity.h"

#include <algorithm>
#include <opencv2/imgproc.hpp>

#include "detail/detail_agreement.h"
#include "detail/flow/refined_detail_flow.h"

namespace quorbelix {
namespace {

Status Cancelled() { return Status::Error(StatusCode::kCancelled, "Motion blur cancelled."); }

// An empty neighbour passes because it stands for an absent one, which the loop skips later.
bool Comparable(const cv::Mat& neighbour, const cv::Mat& current) {
  return neighbour.empty() || (neighbour.type() == CV_32FC3 && neighbour.size() == current.size());
}

bool UsableFlow(const cv::Mat& flow, const cv::Mat& current) {
  return flow.type() == CV_32FC2 && flow.size() == current.size();
}

}  // namespace

Status EstimateCropMotionVelocity(const cv::Mat& previous, const cv::Mat& current, const cv::Mat& next,
                                  cv::Mat& velocity, const CancelCallback& cancel,
                                  const std::array<CropMotionFlow, 2>* flows) {
  velocity.release();
  if (current.empty() || current.type() != CV_32FC3 || current.dims != 2 || !Comparable(previous, current) ||
      !Comparable(next, current)) {
    return Status::Error(StatusCode::kInvalidArgument, "Invalid motion velocity crops.");
  }
  try {
    cv::Mat sum(current.size(), CV_32FC2, cv::Scalar::all(0));
    cv::Mat weight(current.size(), CV_32FC1, cv::Scalar::all(0));
    const cv::Mat* neighbours[2] = {&previous, &next};
    for (int i = 0; i < 2; ++i) {
      if (CancelRequested(cancel)) return Cancelled();
      const cv::Mat& neighbour = *neighbours[i];
      if (neighbour.empty() || !DetailSourcesMayMatch(current, neighbour)) continue;
      cv::Mat forward;
      cv::Mat backward;
      const CropMotionFlow* given = flows != nullptr ? &(*flows)[static_cast<std::size_t>(i)] : nullptr;
      // Both directions must fit: if either one does not, the pair is measured afresh, since the
      // confidence needs the two together.
      if (given != nullptr && UsableFlow(given->forward, current) && UsableFlow(given->backward, current)) {
        forward = given->forward;
        backward = given->backward;
      } else if (Status status = EstimateRefinedDetailFlow(current, neighbour, forward, backward, cancel);
                 !status.ok()) {
        // Cancellation ends the whole call, while other flow failures only cost this neighbour's
        // contribution.
        if (status.code == StatusCode::kCancelled) return status;
        continue;
      }
      const cv::Mat confidence = DetailFlowConfidence(current, neighbour, forward, backward);
      if (confidence.empty()) continue;
      // The flow to the previous crop points back in time. A point moving 3 pixels right per frame
      // shows -3 there and +3 towards the next crop; with the sign applied, both add +3.
      const float sign = i == 0 ? -1.0f : 1.0f;
      for (int y = 0; y < current.rows; ++y) {
        const cv::Vec2f* f = forward.ptr<cv::Vec2f>(y);
        const float* c = confidence.ptr<float>(y);
        cv::Vec2f* s = sum.ptr<cv::Vec2f>(y);
        float* w = weight.ptr<float>(y);
        for (int x = 0; x < current.cols; ++x) {
          const float share = std::clamp(c[x], 0.0f, 1.0f);
          s[x] += f[x] * (share * sign);
          w[x] += share;
        }
      }
    }
    if (CancelRequested(cancel)) return Cancelled();
    cv::Mat result(current.size(), CV_32FC2, cv::Scalar::all(0));
    for (int y = 0; y < current.rows; ++y) {
      const cv::Vec2f* s = sum.ptr<cv::Vec2f>(y);
      const float* w = weight.ptr<float>(y);
      cv::Vec2f* v = result.ptr<cv::Vec2f>(y);
      for (int x = 0; x < current.cols; ++x) {
        // Multiplying the mean by min(w, 1) shrinks weakly supported motion. Two flows of 5 with
        // weights 0.2 give s = 2 and w = 0.4, so v = 2, not 5; with weights 1 they give s = 10, w
        // = 2 and v = 5. A weight near zero skips the division and leaves zero.
        if (w[x] > 1e-6f) v[x] = s[x] * (std::min(w[x], 1.0f) / w[x]);
      }
    }
    cv::GaussianBlur(result, result, cv::Size(0, 0), 2.0, 2.0, cv::BORDER_REPLICATE);
    if (!cv::checkRange(result))
      return Status::Error(StatusCode::kInternal, "Motion velocity is not finite.");
    velocity = std::move(result);
    return {};
  } catch (const cv::Exception& error) {
    return Status::Error(StatusCode::kInternal, error.what());
  }
}

}  // namespace quorbelix
