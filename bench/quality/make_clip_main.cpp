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
    // The option's value, read whole with `format` (one conversion, nothing after it).
    const auto value = [&](const char* name, const char* format, auto* out) {
      char end;
      if (argument != name || i + 1 >= argc || std::sscanf(argv[i + 1], format, out, &end) != 1) return false;
      ++i;
      return true;
    };
    if (argument == "--size" && i + 1 < argc) {
      char end;
      if (std::sscanf(argv[++i], "%dx%d%c", &options.frame_size.width, &options.frame_size.height, &end) != 2)
        return Usage();
    } else if (value("--frames", "%d%c", &options.frames) || value("--face", "%lf%c", &options.face_height) ||
               value("--travel", "%lf%c", &options.travel) ||
               value("--noise", "%lf%c", &options.noise_levels) ||
               value("--jpeg", "%d%c", &options.jpeg_quality) ||
               value("--blur", "%d%c", &options.shutter_samples)) {
      // read into its option
    } else if (value("--seed", "%llu%c", &seed)) {
      options.seed = seed;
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
