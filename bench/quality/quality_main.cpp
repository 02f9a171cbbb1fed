// quorbelix-quality: the edit measures of an edited clip against its original.
//
//   quorbelix-quality ORIGINAL EDITED [--face X,Y,W,H] [--per-frame]
//
// ORIGINAL and EDITED are pictures, image-sequence patterns (`orig/f_%04d.png`) or videos of the
// same frame count and size. The face of each frame is found by the project's face detector in
// the original, unless --face gives one box (frame pixels) for every frame. The face's motion is
// followed with the original's dense flow. Prints jitter (levels of 255), seam energy and detail
// ratio; --per-frame adds each pair's jitter and each frame's seam energy. Exits 2 for a refused
// command line and 1 for any other failure, with one line saying why.

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "bench/quality/clip_frames.h"
#include "bench/quality/edit_measures.h"

namespace {

int Usage() {
  std::cerr << "usage: quorbelix-quality ORIGINAL EDITED [--face X,Y,W,H] [--per-frame]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quorbelix;
  std::vector<std::string> inputs;
  bool per_frame = false;
  bool fixed_face = false;
  cv::Rect2d face;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--per-frame") {
      per_frame = true;
    } else if (argument == "--face" && i + 1 < argc) {
      double x, y, w, h;
      char end;
      if (std::sscanf(argv[++i], "%lf,%lf,%lf,%lf%c", &x, &y, &w, &h, &end) != 4 || !(w > 0) || !(h > 0)) {
        std::cerr << "quorbelix-quality: --face takes X,Y,W,H with a positive width and height\n";
        return 2;
      }
      face = {x, y, w, h};
      fixed_face = true;
    } else if (!argument.empty() && argument[0] == '-') {
      return Usage();
    } else {
      inputs.push_back(argument);
    }
  }
  if (inputs.size() != 2) return Usage();

  std::vector<cv::Mat> original, edited;
  Status status = quality::ReadClipFrames(inputs[0], original);
  if (status.ok()) status = quality::ReadClipFrames(inputs[1], edited);
  std::vector<cv::Rect2d> faces;
  if (status.ok()) {
    if (fixed_face) {
      faces.assign(original.size(), face);
    } else {
      status = quality::DetectClipFaces(original, faces);
    }
  }
  quality::EditMeasures measures;
  if (status.ok()) {
    status = quality::MeasureEdit({original, edited, faces, {}}, quality::EditMeasureOptions{}, measures);
  }
  if (!status.ok()) {
    std::cerr << "quorbelix-quality: " << status.message << "\n";
    return 1;
  }
  std::printf("frames=%zu jitter=%.4f seam=%.4f detail_ratio=%.4f\n", original.size(), measures.jitter,
              measures.seam, measures.detail_ratio);
  if (per_frame) {
    for (std::size_t t = 0; t < original.size(); ++t) {
      std::printf("frame=%zu face=%.1f,%.1f,%.1f,%.1f seam=%.4f", t, faces[t].x, faces[t].y, faces[t].width,
                  faces[t].height, measures.frame_seam[t]);
      if (t < measures.pair_jitter.size()) std::printf(" jitter_to_next=%.4f", measures.pair_jitter[t]);
      std::printf("\n");
    }
  }
  return 0;
}
