#pragma once
// A scripted TrackFrameSource for the analysis cache's tests and benchmarks: faces given as
// boxes over frame ranges (each with its own colour), shots given by their first frames (each
// shot has a signature of its own), 203 synthetic landmarks placed by the detection's box. It
// counts every operation, per key for Analyze and per (frame, detection) for Refine, and can
// block Analyze at one frame, fail it, throw from it, report cancellation or run a hook inside
// Analyze (to call back into the cache).

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/synthetic_landmarks.h"
#include "tests/tracking/tracking_test_helpers.h"
#include "tracking/frame_analysis_record.h"

namespace quorbelix::testing {

struct ScriptedFace {
  std::int64_t first = 0;  // frames first..last, except those in `absent`
  std::int64_t last = 0;
  std::function<Point2d(std::int64_t)> position;  // top-left corner of the box at a frame
  double size = 100.0;
  int colour_bin = 0;
  std::vector<std::pair<std::int64_t, std::int64_t>> absent;  // inclusive ranges without a detection
};

class FakeTrackFrameSource : public TrackFrameSource {
 public:
  std::vector<ScriptedFace> faces;
  std::vector<std::int64_t> shot_starts;  // first frames of shots after the first

  std::atomic<int> key_calls{0};
  std::atomic<int> analyze_calls{0};
  std::atomic<int> refine_calls{0};
  std::atomic<int> refine_filled_calls{0};
  std::atomic<int> cancelled_calls{0};
  std::atomic<bool> cancelled{false};
  std::int64_t fail_frame = -1;                  // Analyze of this frame fails (code 10)
  std::int64_t throw_frame = -1;                 // Analyze of this frame throws
  std::function<void(std::int64_t)> on_analyze;  // runs inside Analyze, outside every cache lock

  // Analyze of `frame` waits until Release(); Entered() turns true once it waits.
  void BlockAt(std::int64_t frame) {
    std::lock_guard lock(gate_mutex_);
    block_frame_ = frame;
    released_ = false;
  }
  void Release() {
    {
      std::lock_guard lock(gate_mutex_);
      released_ = true;
    }
    gate_.notify_all();
  }
  bool Entered() const { return entered_.load(); }

  int TotalCalls() const {
    return key_calls + analyze_calls + refine_calls + refine_filled_calls + cancelled_calls;
  }
  // The largest number of Analyze calls of one key, and of Refine calls of one detection.
  int MostAnalysesOfOneKey() const { return MostOf(analyses_); }
  int MostRefinesOfOneDetection() const { return MostOf(refines_); }

  static FaceDetection Box(const ScriptedFace& face, std::int64_t frame) {
    const Point2d p = face.position(frame);
    return FrontalFaceBox(p.x, p.y, face.size, face.size, 0.9);
  }

  Status Key(std::int64_t frame, FrameRecordKey& key) override {
    ++key_calls;
    key.identity = "frame-" + std::to_string(frame);
    key.width = 1920;
    key.height = 1080;
    return Status::Ok();
  }

  Status Analyze(std::int64_t frame, FrameAnalysisRecord& record) override {
    ++analyze_calls;
    {
      std::lock_guard lock(count_mutex_);
      ++analyses_[{frame, 0}];
    }
    if (on_analyze) on_analyze(frame);
    {
      std::unique_lock lock(gate_mutex_);
      if (frame == block_frame_) {
        entered_ = true;
        gate_.wait(lock, [&] { return released_; });
      }
    }
    if (frame == throw_frame) throw std::runtime_error("scripted analysis exception");
    if (frame == fail_frame) return Status::Error(StatusCode::kOperationFailed, "Scripted analysis failure.");
    for (const ScriptedFace& face : faces) {
      if (!Present(face, frame)) continue;
      TrackCandidate candidate;
      candidate.detection = Box(face, frame);
      candidate.colour.face_histogram[static_cast<std::size_t>(face.colour_bin)] = 1.0f;
      candidate.colour.below_histogram[static_cast<std::size_t>(face.colour_bin)] = 1.0f;
      candidate.colour.valid = true;
      record.candidates.push_back(candidate);
    }
    record.signature = ShotSignatureOf(ShotOf(frame));
    return Status::Ok();
  }

  Status Refine(std::int64_t frame, const FrameRecordKey&, const FaceDetection& detection,
                std::vector<Point2d>& points) override {
    ++refine_calls;
    {
      std::lock_guard lock(count_mutex_);
      ++refines_[{frame, static_cast<std::int64_t>(detection.x * 1000.0 + detection.y)}];
    }
    SyntheticFacePose pose;
    pose.face_width = detection.width;
    pose.origin = {detection.x + 0.5 * detection.width, detection.y + 0.35 * detection.height};
    points = SyntheticFaceLandmarks(pose);
    return Status::Ok();
  }

  Status RefineFilled(std::int64_t, const FrameRecordKey&, const FaceDetection&, const std::vector<Point2d>&,
                      std::vector<Point2d>&, std::shared_ptr<const FrameEdgeFillPlan>& plan) override {
    ++refine_filled_calls;
    plan.reset();
    return Status::Ok();
  }

  bool Cancelled() override {
    ++cancelled_calls;
    return cancelled.load();
  }

  // Shots alternate between two signatures that differ in luma histogram and in structure.
  static ShotSignature ShotSignatureOf(int shot) {
    ShotSignature s;
    const bool odd = shot % 2 == 1;
    s.luma_histogram[odd ? 25 : 5] = 1.0f;
    s.blue_difference_histogram[4] = 1.0f;
    s.red_difference_histogram[4] = 1.0f;
    for (int i = 0; i < kShotThumbnailSide * kShotThumbnailSide; ++i) {
      const float ramp = static_cast<float>(i % kShotThumbnailSide) / kShotThumbnailSide;
      s.thumbnail[static_cast<std::size_t>(i)] = odd ? 1.0f - ramp : ramp;
    }
    s.valid = true;
    return s;
  }

 private:
  static bool Present(const ScriptedFace& face, std::int64_t frame) {
    if (frame < face.first || frame > face.last) return false;
    for (const auto& [from, to] : face.absent) {
      if (from <= frame && frame <= to) return false;
    }
    return true;
  }
  int ShotOf(std::int64_t frame) const {
    int shot = 0;
    for (const std::int64_t start : shot_starts) shot += frame >= start ? 1 : 0;
    return shot;
  }
  int MostOf(const std::map<std::pair<std::int64_t, std::int64_t>, int>& counts) const {
    std::lock_guard lock(count_mutex_);
    int most = 0;
    for (const auto& [key, count] : counts) most = std::max(most, count);
    return most;
  }

  mutable std::mutex count_mutex_;
  std::map<std::pair<std::int64_t, std::int64_t>, int> analyses_;
  std::map<std::pair<std::int64_t, std::int64_t>, int> refines_;
  std::mutex gate_mutex_;
  std::condition_variable gate_;
  std::int64_t block_frame_ = -1;
  bool released_ = true;
  std::atomic<bool> entered_{false};
};

}  // namespace quorbelix::testing
