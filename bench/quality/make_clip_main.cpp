// quorbelix-quality-clip: writes the project's head-path clip of the carried photograph.
//
//   quorbelix-quality-clip OUTPUT [--frames N] [--size WxH] [--face PIXELS] [--seed N]
//                          [--travel SHARE] [--noise LEVELS] [--jpeg QUALITY] [--blur SAMPLES]
//
// OUTPUT is an image-sequence pattern (`clip/f_%04d.png`) or a video. The photograph moves along
// a smooth head path with roll and scale, motion blur, sensor noise and JPEG compression; the same
// options write the same frames. Prints each frame's face box. Exits 2 for a refused command line
// and 1 for any other failure.

#include <cstdio>
#include <iostream>
#include <opencv2/imgcodecs.hpp>
#include <string>

#include "bench/quality/clip_frames.h"
#include "bench/quality/head_path_clip.h"

namespace {

int Usage() {
  std::cerr << "usage: quorbelix-quality-clip OUTPUT [--frames N] [--size WxH] [--face PIXELS] [--seed N] "
               "[--travel SHARE] [--noise LEVELS] [--jpeg QUALITY] [--blur SAMPLES]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quorbelix;
  quality::HeadPathClipOptions options;
  std::string output;
  unsigned long long seed = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const bool value = i + 1 < argc;
    char end;
    if (argument == "--frames" && value && std::sscanf(argv[i + 1], "%d%c", &options.frames, &end) == 1) {
      ++i;
    } else if (argument == "--size" && value &&
               std::sscanf(argv[i + 1], "%dx%d%c", &options.frame_size.width, &options.frame_size.height,
                           &end) == 2) {
      ++i;
    } else if (argument == "--face" && value &&
               std::sscanf(argv[i + 1], "%lf%c", &options.face_height, &end) == 1) {
      ++i;
    } else if (argument == "--travel" && value &&
               std::sscanf(argv[i + 1], "%lf%c", &options.travel, &end) == 1) {
      ++i;
    } else if (argument == "--noise" && value &&
               std::sscanf(argv[i + 1], "%lf%c", &options.noise_levels, &end) == 1) {
      ++i;
    } else if (argument == "--jpeg" && value &&
               std::sscanf(argv[i + 1], "%d%c", &options.jpeg_quality, &end) == 1) {
      ++i;
    } else if (argument == "--blur" && value &&
               std::sscanf(argv[i + 1], "%d%c", &options.shutter_samples, &end) == 1) {
      ++i;
    } else if (argument == "--seed" && value && std::sscanf(argv[i + 1], "%llu%c", &seed, &end) == 1) {
      options.seed = seed;
      ++i;
    } else if (output.empty() && !argument.empty() && argument[0] != '-') {
      output = argument;
    } else {
      return Usage();
    }
  }
  if (output.empty()) return Usage();
  const cv::Mat photo = cv::imread(QUORBELIX_PHOTOGRAPH, cv::IMREAD_COLOR);
  std::vector<quality::HeadPathFrame> clip;
  Status status = quality::MakeHeadPathClip(photo, options, clip);
  std::vector<cv::Mat> pictures;
  for (const auto& frame : clip) pictures.push_back(frame.picture);
  if (status.ok()) status = quality::WriteClipFrames(output, pictures);
  if (!status.ok()) {
    std::cerr << "quorbelix-quality-clip: " << status.message << "\n";
    return 1;
  }
  for (std::size_t k = 0; k < clip.size(); ++k) {
    const cv::Rect2d& f = clip[k].face;
    std::printf("frame=%zu face=%.1f,%.1f,%.1f,%.1f\n", k, f.x, f.y, f.width, f.height);
  }
  return 0;
}
