#pragma once
// quorbelix-host's progress lines on standard error: one when rendering starts and one per frame
// with the time the frame took and an estimate of the time left.
//
// The estimate is the frames still to come times the mean time of the frames rendered so far,
// leaving out the first once a later one is known (the first also loads the model set). Without a
// frame count (a video whose container does not say) there is no estimate. Quiet progress prints
// nothing. The clock is injected so that tests can count.

#include <chrono>
#include <functional>
#include <iosfwd>

namespace quorbelix::host_sim {

class Progress {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `total` is the number of frames, or 0 when unknown. The start line is printed here.
  Progress(std::ostream& err, int total, bool quiet, Clock clock = std::chrono::steady_clock::now);

  // Frame `frame` (counting from 1) has been rendered and written.
  void FrameDone(int frame);

 private:
  std::ostream& err_;
  int total_;
  bool quiet_;
  Clock clock_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_;
  double first_seconds_ = 0;  // the first frame's time
  double later_seconds_ = 0;  // the sum of the times of the frames after it
};

}  // namespace quorbelix::host_sim
