// Whole frames of an image sequence through the simulated Premiere Pro, as a user meets them, at
// 1080p and 4K with the temporal controls off and on (Temporal Stabilize on, every other control at
// its default), against two baselines measured in the same run:
//   - one sequential OpenCV Farneback pair at 512 x 512 (cv::calcOpticalFlowFarneback forward, then
//     backward: pyramid scale 0.5, 4 levels, window 31, 5 iterations, polynomial 7, sigma 1.5,
//     Gaussian window), "x_farneback_pair";
//   - the bare network time of a frame: the edited decode of the frame's prepared source with the
//     same smile, called directly on the loaded model set, "x_bare_network";
// and the average number of busy cores over the timed frames (the process's CPU time over the
// wall time), "busy_cores".
//
// The clip is frames of the bundled photograph enlarged so that the face's 512 crop covers more
// than 576 frame pixels at 1080p (and the same framing at 4K), moved a few pixels from frame to
// frame, written as an image sequence the session's frame reader serves, so the
// effect's requests for neighbouring frames get those frames. Each configuration is a session of
// its own, certified through the effect's setup window; its first frame (model-set load, first
// preparation) is not timed, the next frames are rendered in order and timed one by one. Every
// render must answer 0 and show the edit.
//
// Printed beside the figures: the goals of a frame's time (1080p with the temporal controls off at
// most half a Farneback pair, on at most three pairs; 4K within 1.5 times its 1080p figure) and of
// the busy cores (at least 8 with the temporal controls on). A benchmark run by hand: it takes a
// few minutes. "--frames N" sets the number of timed frames of each configuration (3 by default).
// Exits non-zero when a check fails.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "bench/support/bare_decode.h"
#include "bench/support/bench_goal.h"
#include "bench/support/bench_timing.h"
#include "bench/support/reporting_renderer.h"
#include "host/adobe/entry_points.h"
#include "host/adobe/host_access/parameter_tables.h"
#include "host_sim/tool/media.h"
#include "host_sim/tool/premiere_session.h"
#include "tests/model_set/installed_runtime.h"
#include "tests/renderer/support/photo_sequence.h"
#include "tests/support/test_support.h"

namespace quorbelix::host_sim {
namespace {

constexpr double kSmile = 1.0;
// Frames past the timed ones keep the neighbours of the last timed frame inside the clip.
constexpr int kNeighbourMargin = 4;

// One sequential Farneback pair at 512 x 512: the photograph against itself moved by a sequence
// step, forward and then backward.
double FarnebackPairSeconds() {
  cv::Mat photo =
      cv::imread(quorbelix::testing::FixturePath("images/astronaut.png").string(), cv::IMREAD_GRAYSCALE);
  cv::Mat moved;
  cv::warpAffine(photo, moved, cv::Matx23d(1, 0, 3, 0, 1, -2), photo.size(), cv::INTER_CUBIC,
                 cv::BORDER_REPLICATE);
  cv::Mat forward, backward;
  return bench::MedianSeconds(
      [&] {
        cv::calcOpticalFlowFarneback(photo, moved, forward, 0.5, 4, 31, 5, 7, 1.5,
                                     cv::OPTFLOW_FARNEBACK_GAUSSIAN);
        cv::calcOpticalFlowFarneback(moved, photo, backward, 0.5, 4, 31, 5, 7, 1.5,
                                     cv::OPTFLOW_FARNEBACK_GAUSSIAN);
      },
      3);
}

struct Configuration {
  const char* name;
  int width, height;
  bool temporal;
};

struct Figures {
  double frame_seconds = 0;  // mean over the timed frames
  double bare_seconds = 0;   // median bare network time
  double busy_cores = 0;
  bool ok = false;
};

// The clip's frames as 8-bit pictures in `folder`, and the pattern naming them.
std::filesystem::path WriteSequence(const std::filesystem::path& folder, const Configuration& configuration,
                                    int frames, std::vector<cv::Mat>& pictures) {
  quorbelix::testing::PhotoSequence sequence;
  sequence.width = configuration.width;
  sequence.height = configuration.height;
  sequence.scale = 3.2 * configuration.height / 1080.0;
  const std::filesystem::path pattern = folder / (std::string(configuration.name) + "_%04d.png");
  pictures.clear();
  for (int k = 0; k < frames; ++k) {
    cv::Mat picture;
    sequence.Picture(k).convertTo(picture, CV_8UC3, 255.0);
    cv::imwrite(FrameFileName(pattern, k).string(), picture);
    pictures.push_back(picture);
  }
  return pattern;
}

Figures Measure(const Configuration& configuration, int timed_frames, const std::filesystem::path& folder) {
  Figures figures;
  const int clip_frames = 1 + timed_frames + kNeighbourMargin;
  std::vector<cv::Mat> pictures;
  const std::filesystem::path pattern = WriteSequence(folder, configuration, clip_frames, pictures);
  std::shared_ptr<FrameReader> reader;
  if (!FrameReader::Open(pattern, MediaKind::kSequence, {}, reader).ok()) {
    std::fprintf(stderr, "%s: cannot read the sequence\n", configuration.name);
    return figures;
  }

  // The production attempt, reporting the model set and prepared source of the last render.
  bench::ReportingRenderers renderers;
  auto& model_set = renderers.model_set;
  auto& prepared = renderers.prepared;

  std::vector<ControlValue> controls = {{ControlIndex("smile").value_or(0), kSmile}};
  if (configuration.temporal) controls.push_back({ControlIndex("temporal_stabilize").value_or(0), 1.0});
  std::istringstream yes("yes\n");
  std::ostringstream transcript;
  const ClipDescription clip{reader->media_file(),  reader->size(),        24,
                             reader->frame_count(), reader->frame_files(), reader};
  std::unique_ptr<PremiereSession> session;
  Status status = PremiereSession::Start(PluginModule::InProcess(PluginDataEntryFunction2, EffectMain), clip,
                                         controls, yes, transcript, session);
  bool certified = false;
  if (status.ok()) status = session->RunSetup(certified);
  if (!status.ok() || !certified) {
    std::fprintf(stderr, "%s: %s\n", configuration.name,
                 status.ok() ? "the source was not certified" : status.message.c_str());
    return figures;
  }

  // A frame's time is the host's render call, the host's own copies in and out included; the
  // check that the frame shows the edit runs after it, untimed.
  cv::Mat edited;
  double wall = 0, cpu = 0;
  const auto render = [&](int k) {
    const double cpu_before = bench::ProcessCpuSeconds();
    const auto wall_before = std::chrono::steady_clock::now();
    const Status rendered = session->RenderFrame(k, pictures[static_cast<std::size_t>(k)], edited);
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
    cpu += bench::ProcessCpuSeconds() - cpu_before;
    if (!rendered.ok()) {
      std::fprintf(stderr, "%s frame %d: %s\n", configuration.name, k, rendered.message.c_str());
      return false;
    }
    if (!(cv::norm(edited, pictures[static_cast<std::size_t>(k)], cv::NORM_INF) > 8.0)) {
      std::fprintf(stderr, "%s frame %d: the frame does not show the edit\n", configuration.name, k);
      return false;
    }
    return true;
  };
  bool ok = render(0);
  wall = cpu = 0;
  for (int k = 1; ok && k <= timed_frames; ++k) ok = render(k);
  if (ok && (!model_set || !prepared)) {
    std::fprintf(stderr, "%s: the renders reported no prepared source\n", configuration.name);
    ok = false;
  }
  if (ok) {
    bool decoded = true;
    figures.bare_seconds = bench::MedianSeconds(
        [&] { decoded = bench::BareSmileDecode(*model_set, prepared->prepared, kSmile).ok() && decoded; });
    if (!decoded) {
      std::fprintf(stderr, "%s: a bare decode failed\n", configuration.name);
      ok = false;
    }
  }
  const std::vector<std::string> problems = session->Finish();
  if (!problems.empty()) {
    std::fprintf(stderr, "%s: the host found %s\n", configuration.name, problems.front().c_str());
    ok = false;
  }
  figures.frame_seconds = wall / timed_frames;
  figures.busy_cores = cpu / wall;
  figures.ok = ok;
  return figures;
}

int Run(int timed_frames) {
  quorbelix::testing::InstalledRuntime installed;
  quorbelix::testing::ScratchDirectory scratch;
  const Configuration configurations[] = {
      {"1080p-off", 1920, 1080, false},
      {"1080p-on", 1920, 1080, true},
      {"4k-off", 3840, 2160, false},
      {"4k-on", 3840, 2160, true},
  };
  const double pair_before = FarnebackPairSeconds();
  Figures figures[std::size(configurations)];
  bool ok = true;
  for (std::size_t i = 0; i < std::size(configurations); ++i) {
    std::fprintf(stderr, "rendering %s ...\n", configurations[i].name);
    figures[i] = Measure(configurations[i], timed_frames, scratch.path());
    ok = ok && figures[i].ok;
  }
  // The pair is timed before and after the frames, so that both see the machine as the frames did.
  const double pair = 0.5 * (pair_before + FarnebackPairSeconds());

  std::printf("\nOne sequential Farneback pair at 512 x 512: %.1f ms; %d timed frame(s) per configuration\n",
              pair * 1e3, timed_frames);
  std::printf("%-10s %10s %17s %15s %11s %9s  %s\n", "frame", "ms/frame", "x_farneback_pair",
              "x_bare_network", "busy_cores", "x_1080p", "goals");
  for (std::size_t i = 0; i < std::size(configurations); ++i) {
    const Configuration& c = configurations[i];
    const Figures& f = figures[i];
    const bool uhd = c.width > 1920;
    std::string goals;
    std::string x_1080p = "-";
    if (!uhd) {
      goals = bench::GoalAtMost("x_farneback_pair", c.temporal ? 3.0 : 0.5);
    } else {
      const double ratio = f.frame_seconds / figures[i - 2].frame_seconds;
      char text[32];
      std::snprintf(text, sizeof(text), "%.2f", ratio);
      x_1080p = text;
      goals = bench::GoalAtMost("x_1080p", 1.5);
    }
    goals = bench::WithGoal(goals, bench::NoGoal("x_bare_network", "the frame's bare edited decode"));
    if (c.temporal) goals = bench::WithGoal(goals, bench::Goal("busy_cores", ">=", 8));
    std::printf("%-10s %10.1f %17.2f %15.2f %11.2f %9s  %s\n", c.name, f.frame_seconds * 1e3,
                f.frame_seconds / pair, f.bare_seconds > 0 ? f.frame_seconds / f.bare_seconds : 0.0,
                f.busy_cores, x_1080p.c_str(), goals.c_str());
  }
  if (!ok) {
    std::printf("check failed\n");
    return 1;
  }
  std::printf("check passed\n");
  return 0;
}

}  // namespace
}  // namespace quorbelix::host_sim

int main(int argc, char** argv) {
  int frames = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--frames") == 0 && i + 1 < argc) {
      frames = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--frames N]\n", argv[0]);
      return 2;
    }
  }
  return quorbelix::host_sim::Run(frames);
}
