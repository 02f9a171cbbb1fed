/*
 * Loads and saves whole clips as frame vectors and finds one face box per frame. Reading and
 * writing go through a host_sim object opened for the path's media kind and stop at the first
 * frame that fails. Detection takes two passes: the first records a box or a gap for each frame,
 * the second fills the gaps, so boxes and frames match by index.
 */
#include "bench/quality/clip_frames.h"

#include <memory>
#include <opencv2/imgproc.hpp>
#include <optional>

#include "host_sim/tool/frame_writer.h"
#include "host_sim/tool/media.h"
#include "tracking/yunet_face_detector.h"

namespace quorbelix::quality {

Status ReadClipFrames(const std::filesystem::path& input, std::vector<cv::Mat>& frames) {
  frames.clear();
  std::shared_ptr<host_sim::FrameReader> reader;
  Status status = host_sim::FrameReader::Open(input, host_sim::MediaKindOf(input), {}, reader);
  if (!status.ok()) return status;
  for (int k = 0; k < reader->frame_count(); ++k) {
    cv::Mat frame;
    status = reader->FrameAt(k, frame);
    if (!status.ok()) return status;
    // The clone gives each element its own pixels, independent of any buffer the reader may reuse.
    // A failure midway leaves the earlier frames in the vector.
    frames.push_back(frame.clone());
  }
  return Status::Ok();
}

Status WriteClipFrames(const std::filesystem::path& output, const std::vector<cv::Mat>& frames,
                       double frames_per_second) {
  host_sim::FrameWriter writer(output, host_sim::MediaKindOf(output), frames_per_second);
  for (const cv::Mat& frame : frames) {
    const Status status = writer.Write(frame);
    if (!status.ok()) return status;
  }
  return writer.Close();
}

Status DetectClipFaces(const std::vector<cv::Mat>& frames, std::vector<cv::Rect2d>& faces) {
  faces.clear();
  YuNetFaceDetector detector;
  const Status loaded = detector.Load(QUORBELIX_DETECTOR_MODEL, FaceSelectionPolicy{0.5, 5000, 0.3});
  if (!loaded.ok()) return loaded;
  std::vector<std::optional<cv::Rect2d>> found;
  for (const cv::Mat& frame : frames) {
    cv::Mat rgb;
    cv::cvtColor(frame, rgb, cv::COLOR_BGR2RGB);
    rgb.convertTo(rgb, CV_32FC3, 1.0 / 255.0);
    std::vector<FaceDetection> detections;
    // The view points into rgb's pixels, and step1 gives the row stride in floats, not bytes.
    const FloatRgbFrame view{rgb.ptr<float>(), rgb.cols, rgb.rows, static_cast<std::int64_t>(rgb.step1())};
    if (detector.Detect(view, detections).ok() && !detections.empty()) {
      const FaceDetection& d = detections.front();
      found.emplace_back(cv::Rect2d(d.x, d.y, d.width, d.height));
    } else {
      // A detector error counts as a gap too; it does not end the pass.
      found.emplace_back();
    }
  }
  // Gaps take the nearest earlier face; leading gaps the first face found.
  std::optional<cv::Rect2d> held;
  // Found boxes gap, A, gap, B come out as A, A, A, B.
  for (const auto& face : found) {
    if (face) {
      held = face;
      break;
    }
  }
  if (!held) return Status::Error(StatusCode::kNoFace, "No face was found in any frame");
  for (const auto& face : found) {
    if (face) held = face;
    faces.push_back(*held);
  }
  return Status::Ok();
}

}  // namespace quorbelix::quality
