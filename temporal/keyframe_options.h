#pragma once
// How the keyframe image operations run: row loops inline on the calling thread or through
// OpenCV's parallel row loop, and full-resolution Gaussian filters or their quarter-resolution
// approximations. The keyframe stabilizer passes both false.

namespace quorbelix {

struct KeyframeExecutionOptions {
  bool serial = false;
  bool full_resolution_filters = false;
};

}  // namespace quorbelix
