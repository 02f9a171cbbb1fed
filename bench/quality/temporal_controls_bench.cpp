// What each temporal control does to the edit, measured on a moving face in one run: the clip is
// rendered through the simulated Premiere Pro of quorbelix-host (the effect linked into this
// program, the installed stand-in model set, certified through the effect's setup window) with
// smile at 1, once with the temporal controls off, once with all of them on at their defaults,
// and once with the master switch and each control alone; every render is measured against the
// clip with the quality meter (jitter, seam energy, detail ratio) and timed per frame.
//
// The clip is the project's head-path clip of the carried photograph (14 frames of 1280 x 720, a
// 200-pixel face, following the face with the path's own motion), or any clip named by the
// environment variable QUORBELIX_QUALITY_CLIP (a picture pattern or a video; its faces found by the
// face detector, its motion by dense flow). QUORBELIX_QUALITY_FACE sets the head-path face's
// height in pixels, QUORBELIX_QUALITY_TRAVEL the head path's reach as a share of the frame's width
// (0.03 by default), QUORBELIX_QUALITY_SIZE the frame size (WIDTHxHEIGHT) and QUORBELIX_QUALITY_ROWS a
// comma-separated list of the rows to render.
//
// Printed: one row per render with jitter, its ratio to the row it is compared with, seam energy,
// detail ratio, the detail ratio's change against that row, and seconds a frame (frames after the
// first, which also loads the model set), then the goals: with the controls on at their defaults,
// jitter at most 0.8 times the render with them off and a detail ratio no lower. The benchmark
// fails when a render fails or leaves the face unedited.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "bench/quality/clip_frames.h"
#include "bench/quality/edit_measures.h"
#include "bench/quality/head_path_clip.h"
#include "host/adobe/entry_points.h"
#include "host_sim/tool/premiere_session.h"
#include "tests/model_set/installed_runtime.h"
#include "tests/support/test_support.h"

namespace quorbelix::quality {
namespace {

using Controls = std::vector<std::pair<std::string, double>>;

struct Row {
  std::string name;
  std::string compared_with;  // the row whose render has this row's control off
  Controls controls;
};

// Every control is named in every row, so that a row's difference from another is what it says.
Controls With(std::initializer_list<std::pair<std::string, double>> changes) {
  Controls controls = {{"smile", 1.0},
                       {"temporal_stabilize", 0.0},
                       {"temporal_consistency", 0.0},
                       {"detail_consistency", 0.0},
                       {"keyframe_stabilizer", 0.0},
                       {"mouth_motion_smoothing", 0.0},
                       {"eye_motion_smoothing", 0.0},
                       {"keyframe_small_faces", 0.0}};
  for (const auto& [name, value] : changes) {
    for (auto& control : controls) {
      if (control.first == name) control.second = value;
    }
  }
  return controls;
}

std::vector<Row> Rows() {
  return {
      {"off", "off", With({})},
      {"defaults", "off",
       With({{"temporal_stabilize", 1},
             {"temporal_consistency", 1},
             {"detail_consistency", 1},
             {"keyframe_stabilizer", 100},
             {"mouth_motion_smoothing", 50},
             {"eye_motion_smoothing", 50}})},
      {"master", "off", With({{"temporal_stabilize", 1}})},
      {"temporal_consistency", "master", With({{"temporal_stabilize", 1}, {"temporal_consistency", 1}})},
      {"temporal_consistency_strong", "master",
       With({{"temporal_stabilize", 1}, {"temporal_consistency", 2}})},
      {"keyframe_stabilizer", "master", With({{"temporal_stabilize", 1}, {"keyframe_stabilizer", 100}})},
      // A face below the stabilizer's size threshold gets its keyframes only with Stabilize Small Faces.
      {"keyframe_stabilizer_small_faces", "master",
       With({{"temporal_stabilize", 1}, {"keyframe_stabilizer", 100}, {"keyframe_small_faces", 1}})},
      {"detail_consistency", "master", With({{"temporal_stabilize", 1}, {"detail_consistency", 1}})},
      {"detail_consistency_strong", "master", With({{"temporal_stabilize", 1}, {"detail_consistency", 2}})},
      {"motion_smoothing", "master",
       With({{"temporal_stabilize", 1}, {"mouth_motion_smoothing", 50}, {"eye_motion_smoothing", 50}})},
  };
}

struct Clip {
  std::filesystem::path pattern;  // the frames as the host reads them
  std::vector<cv::Mat> frames;
  std::vector<cv::Rect2d> faces;
  std::vector<cv::Matx23d> motions;  // empty: follow the face with dense flow
};

Status PrepareClip(const std::filesystem::path& folder, Clip& clip) {
  if (const char* given = std::getenv("QUORBELIX_QUALITY_CLIP"); given != nullptr && *given != '\0') {
    clip.pattern = given;
    Status status = ReadClipFrames(clip.pattern, clip.frames);
    if (status.ok()) status = DetectClipFaces(clip.frames, clip.faces);
    return status;
  }
  HeadPathClipOptions options;
  if (const char* face = std::getenv("QUORBELIX_QUALITY_FACE")) options.face_height = std::atof(face);
  if (const char* travel = std::getenv("QUORBELIX_QUALITY_TRAVEL")) options.travel = std::atof(travel);
  if (const char* size = std::getenv("QUORBELIX_QUALITY_SIZE")) {
    char end;
    if (std::sscanf(size, "%dx%d%c", &options.frame_size.width, &options.frame_size.height, &end) != 2)
      return Status::Error(StatusCode::kInvalidArgument, "QUORBELIX_QUALITY_SIZE must be WIDTHxHEIGHT");
  }
  const cv::Mat photo = cv::imread(quorbelix::testing::FixturePath("images/astronaut.png").string());
  std::vector<HeadPathFrame> path;
  Status status = MakeHeadPathClip(photo, options, path);
  if (!status.ok()) return status;
  for (std::size_t k = 0; k < path.size(); ++k) {
    clip.frames.push_back(path[k].picture);
    clip.faces.push_back(path[k].face);
    if (k + 1 < path.size()) clip.motions.push_back(MotionBetween(path[k], path[k + 1]));
  }
  clip.pattern = folder / "clip_%04d.png";
  return WriteClipFrames(clip.pattern, clip.frames);
}

struct Rendered {
  std::vector<cv::Mat> frames;
  double seconds_per_frame = 0.0;
};

// The clip through the effect with the row's controls, in a session of its own.
Status Render(const Clip& clip, const Controls& controls, Rendered& out) {
  std::shared_ptr<host_sim::FrameReader> reader;
  Status status = host_sim::FrameReader::Open(clip.pattern, host_sim::MediaKindOf(clip.pattern), {}, reader);
  if (!status.ok()) return status;
  std::vector<host_sim::ControlValue> values;
  for (const auto& [name, value] : controls)
    values.push_back({host_sim::ControlIndex(name).value_or(0), value});
  std::istringstream yes("yes\n");
  std::ostringstream transcript;
  const host_sim::ClipDescription description{reader->media_file(),        reader->size(),
                                              reader->frames_per_second(), reader->frame_count(),
                                              reader->frame_files(),       reader};
  std::unique_ptr<host_sim::PremiereSession> session;
  status = host_sim::PremiereSession::Start(
      host_sim::PluginModule::InProcess(PluginDataEntryFunction2, EffectMain), description, values, yes,
      transcript, session);
  bool certified = false;
  if (status.ok()) status = session->RunSetup(certified);
  if (status.ok() && !certified)
    status = Status::Error(StatusCode::kInternal, "the source was not certified");
  double later_seconds = 0.0;
  for (int k = 0; status.ok() && k < reader->frame_count(); ++k) {
    cv::Mat source, edited;
    status = reader->FrameAt(k, source);
    const auto start = std::chrono::steady_clock::now();
    if (status.ok()) status = session->RenderFrame(k, source, edited);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (k > 0) later_seconds += seconds;
    out.frames.push_back(edited.clone());
  }
  const std::vector<std::string> problems = session ? session->Finish() : std::vector<std::string>{};
  if (status.ok() && !problems.empty()) status = Status::Error(StatusCode::kInternal, problems.front());
  out.seconds_per_frame = reader->frame_count() > 1 ? later_seconds / (reader->frame_count() - 1) : 0.0;
  return status;
}

bool Wanted(const std::string& row) {
  const char* rows = std::getenv("QUORBELIX_QUALITY_ROWS");
  if (rows == nullptr || *rows == '\0' || row == "off") return true;
  return ("," + std::string(rows) + ",").find("," + row + ",") != std::string::npos;
}

void BM_TemporalControls(benchmark::State& bench) {
  static quorbelix::testing::InstalledRuntime installed;
  quorbelix::testing::ScratchDirectory scratch;
  Clip clip;
  if (const Status prepared = PrepareClip(scratch.path(), clip); !prepared.ok()) {
    bench.SkipWithError(prepared.message.c_str());
    return;
  }
  std::map<std::string, EditMeasures> measured;
  std::map<std::string, double> seconds;
  for (auto _ : bench) {
    for (const Row& row : Rows()) {
      if (!Wanted(row.name) || (row.compared_with != row.name && !Wanted(row.compared_with))) continue;
      Rendered rendered;
      if (const Status status = Render(clip, row.controls, rendered); !status.ok()) {
        bench.SkipWithError((row.name + ": " + status.message).c_str());
        return;
      }
      EditMeasures measures;
      const Status status = MeasureEdit({clip.frames, rendered.frames, clip.faces, clip.motions},
                                        EditMeasureOptions{}, measures);
      if (!status.ok()) {
        bench.SkipWithError(status.message.c_str());
        return;
      }
      if (cv::norm(rendered.frames.front(), clip.frames.front(), cv::NORM_INF) < 8.0) {
        bench.SkipWithError((row.name + ": the face was not edited").c_str());
        return;
      }
      measured[row.name] = measures;
      seconds[row.name] = rendered.seconds_per_frame;
    }
  }

  std::printf("\n%zu frames of %dx%d, face %.0f px high\n", clip.frames.size(), clip.frames.front().cols,
              clip.frames.front().rows, clip.faces.front().height);
  std::printf("%-32s %-9s %8s %7s %8s %8s %9s %9s\n", "row", "against", "jitter", "x_jit", "seam", "detail",
              "d_detail", "s/frame");
  for (const Row& row : Rows()) {
    if (!measured.contains(row.name)) continue;
    const EditMeasures& m = measured[row.name];
    const EditMeasures& base = measured[row.compared_with];
    std::printf("%-32s %-9s %8.3f %7.3f %8.3f %8.4f %+9.4f %9.2f\n", row.name.c_str(),
                row.compared_with.c_str(), m.jitter, base.jitter > 0 ? m.jitter / base.jitter : 1.0, m.seam,
                m.detail_ratio, m.detail_ratio - base.detail_ratio, seconds[row.name]);
  }
  if (measured.contains("defaults")) {
    const double x_jitter = measured["defaults"].jitter / measured["off"].jitter;
    const double d_detail = measured["defaults"].detail_ratio - measured["off"].detail_ratio;
    std::printf("goal: defaults jitter <= 0.8 x off: %.3f (%s); defaults detail ratio >= off: %+.4f (%s)\n",
                x_jitter, x_jitter <= 0.8 ? "met" : "not met", d_detail, d_detail >= 0 ? "met" : "not met");
    bench.counters["x_jitter_defaults"] = x_jitter;
    bench.counters["d_detail_defaults"] = d_detail;
  }
  bench.counters["jitter_off"] = measured["off"].jitter;
}

BENCHMARK(BM_TemporalControls)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace quorbelix::quality

BENCHMARK_MAIN();
