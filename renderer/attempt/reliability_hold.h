#pragma once
// The hold of a per-frame measure (a region's source reliability, the face mask's validity) over
// the current frame and up to two frames on each side, weighted 1, 2, 3, 2, 1.
//
// The analyses the hold measures: the tracker's geometry of a frame (TrackedHoldAnalysis) or the
// single-frame analysis (SingleFrameHoldAnalysis), both as a temporal analysis value so that the
// attempt measures tracked and untracked frames alike.
//
// Threading: HoldTriangular is pure; the analyses run on the attempt's render worker thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"
#include "imaging/task_group.h"
#include "renderer/analysis_caches.h"
#include "renderer/attempt/render_memory_report.h"
#include "renderer/exchange/render_records.h"
#include "tracking/face_geometry.h"

namespace quorbelix::native {

struct HoldSample {
  int offset = 0;        // -2 to +2
  bool present = false;  // an analysis exists for that frame
  bool usable = false;   // the measure on that frame may be used
  float value = 0.0F;
};

// Samples outside -2..+2 are ignored and a later sample of an offset replaces an earlier one.
// The centre must be present (its usable flag is not read), else NaN. A side's outer sample
// counts only together with its inner one; the two sides are independent.
float HoldTriangular(std::span<const HoldSample> samples);

using HoldAnalysis = std::shared_ptr<const TemporalAnalysisValue>;

// What the attempt's tracked hold reads. `geometry_at` is the attempt's tracker query for a time
// (with the compute-landmarks flag); `current` is the current frame's tracker geometry.
struct TrackedHoldInputs {
  double render_time = 0.0;
  std::int64_t clip_first = 0;
  std::int64_t clip_last = -1;
  const FrameGeometry* current = nullptr;
  std::function<Status(double, bool, FrameGeometry&)> geometry_at;
};

// The tracked face at `offset` as an analysis value, or null: outside the clip, a failed query
// (a cancelled one sets `hold_cancelled`), or a geometry that is not valid, has no crop, was not
// measured in that frame, has no strength, belongs to another track or has fewer than 106
// landmarks.
HoldAnalysis TrackedHoldAnalysis(const TrackedHoldInputs& inputs, std::int32_t offset, bool& hold_cancelled);

// A neighbour's host frame kept by the neighbour window; `image` is null once released.
struct HoldHostSource {
  std::int32_t offset = 0;
  const RenderImage* image = nullptr;
  std::string identity;
  std::int32_t components = 0;
};

// A neighbour the window fetched and converted eagerly.
struct HoldEagerFrame {
  Status status;
  cv::Mat matrix;
};

// A conversion made by the hold, handed back so that the neighbour window does not convert the
// frame again.
struct ConvertedTemporalSource {
  double time = 0.0;
  RenderRect rect;
  std::int32_t components = 0;
  double pixel_aspect_ratio = 1.0;
  std::string identity;
  cv::Mat matrix;
};

// The attempt's single-frame analysis, with AnalyzeFrameWithEdgeFill's parameters.
using HoldFrameAnalysis = std::function<Status(
    double time, const RenderImage* image, cv::Mat& matrix, bool current, std::string_view identity,
    const RenderRect& rect, double pixel_aspect_ratio, HoldAnalysis& out)>;

struct SingleFrameHoldInputs {
  double render_time = 0.0;
  std::int64_t clip_first = 0;
  std::int64_t clip_last = -1;
  const RenderImage* current_image = nullptr;
  std::string current_identity;
  std::int32_t current_components = 4;
  cv::Mat* current_matrix = nullptr;  // the current frame's conversion
  RenderRect rect;
  double pixel_aspect_ratio = 1.0;  // the current image's
  std::int32_t denoise_radius = 0;
  const std::vector<HoldHostSource>* host_sources = nullptr;
  const std::map<std::int32_t, HoldEagerFrame>* eager_frames = nullptr;
  std::function<std::unique_ptr<RenderImage>(double)> fetch_source_frame;
  HoldFrameAnalysis analyze;
  std::function<bool()> exchange_cancelled;
  // Starts converting a frame the hold fetched while its identity is computed, for the analysis
  // to take where it converts; `drop_conversion` joins one never taken before the frame goes.
  // Either may be empty (the analysis then converts in place).
  std::function<void(const RenderImage&)> convert_ahead;
  std::function<void()> drop_conversion;
  // Analyses a fetched frame (time, frame) on this thread while its content identity is hashed
  // on a task, for the next `analyze` of that frame to take (TemporalStages::AnalyzeAhead); runs
  // after `convert_ahead`, and `drop_conversion` drops what it left. May be empty (the identity is
  // then hashed here).
  std::function<void(double, const RenderImage&)> analyze_ahead;
  // Frees the frames the analysis fetched or converted for itself beside the caller; null: here.
  TaskGroup* release = nullptr;
};

// What the single-frame hold leaves for the attempt.
struct SingleFrameHoldState {
  bool hold_cancelled = false;
  std::int32_t fetches = 0;
  std::vector<ConvertedTemporalSource> conversions;  // for the neighbour window
  RenderMemoryReport* memory = nullptr;              // counts content identities when set
};

// The single-frame analysis at `offset`, or null: outside the clip, a frame that cannot be had
// or does not match the render (no line), a cancellation (sets the flag) or a failed analysis
// (one line). Reuses the window's host frames and eager conversions.
HoldAnalysis SingleFrameHoldAnalysis(const SingleFrameHoldInputs& inputs, std::int32_t offset,
                                     SingleFrameHoldState& state);

}  // namespace quorbelix::native
