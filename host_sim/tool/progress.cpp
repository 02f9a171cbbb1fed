/*
 * Turns clock readings into status lines on the caller's stream. The constructor takes the first
 * reading and FrameDone measures from the reading before it, so it must be called once per frame,
 * in order, as soon as the frame is finished. Quiet mode still updates the times and skips just
 * the output.
 */
#include "host_sim/tool/progress.h"

#include <cmath>
#include <cstdio>
#include <ostream>
#include <string>

namespace quorbelix::host_sim {
namespace {

double Seconds(std::chrono::steady_clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

// "0.4 s", "48 s", "3 min 05 s": tenths only where they matter.
std::string Duration(double seconds) {
  char text[32];
  if (seconds < 10) {
    std::snprintf(text, sizeof(text), "%.1f s", seconds);
  } else if (seconds < 100) {
    std::snprintf(text, sizeof(text), "%.0f s", seconds);
  } else {
    // Rounding before the split keeps the seconds below 60: 179.6 becomes 180 and prints as "3 min
    // 00 s".
    const long whole = std::lround(seconds);
    std::snprintf(text, sizeof(text), "%ld min %02ld s", whole / 60, whole % 60);
  }
  return text;
}

}  // namespace

Progress::Progress(std::ostream& err, int total, bool quiet, Clock clock)
    : err_(err), total_(total), quiet_(quiet), clock_(std::move(clock)), start_(clock_()), last_(start_) {
  if (quiet_) return;
  // The first frame also loads the model set, which takes a while.
  err_ << "quorbelix-host: rendering " << (total_ > 0 ? std::to_string(total_) : "the") << " frame(s)\n";
  err_.flush();
}

void Progress::FrameDone(int frame) {
  const std::chrono::steady_clock::time_point now = clock_();
  const double took = Seconds(now - last_);
  last_ = now;
  if (frame == 1) {
    first_seconds_ = took;
  } else {
    later_seconds_ += took;
  }
  if (quiet_) return;
  err_ << "quorbelix-host: frame " << frame;
  if (total_ > 0) err_ << " of " << total_;
  err_ << " took " << Duration(took);
  if (total_ > 0 && frame >= total_) {
    err_ << "; done in " << Duration(Seconds(now - start_));
  } else if (total_ > 0) {
    // After frame 3 of 10, with 4 s summed over frames 2 and 3, the mean is 2 s and the estimate
    // 14 s.
    const double mean = frame > 1 ? later_seconds_ / (frame - 1) : first_seconds_;
    err_ << "; about " << Duration(mean * (total_ - frame)) << " left";
  }
  err_ << "\n";
  err_.flush();
}

}  // namespace quorbelix::host_sim
