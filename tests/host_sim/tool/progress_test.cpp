/*
 * Checks the progress text exactly, by moving a hand-driven clock between frames and comparing all
 * that reached the stream.
 */
#include "host_sim/tool/progress.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace quorbelix::host_sim {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A clock that stands still until the test moves it.
struct ManualClock {
  std::chrono::steady_clock::time_point now{};
  Progress::Clock Reader() {
    // The reader keeps a pointer to this clock, so the clock must outlive the Progress that holds
    // it.
    return [this] { return now; };
  }
};

TEST(ProgressTest, EachFrameSaysWhatItTookAndEstimatesTheRestFromTheFramesAfterTheFirst) {
  ManualClock clock;
  std::ostringstream err;
  Progress progress(err, 4, false, clock.Reader());
  clock.now += seconds(30);  // the first frame also loads the model set
  progress.FrameDone(1);
  clock.now += seconds(2);
  progress.FrameDone(2);
  // The first frame's 30 s now drops out of the estimate: (2 + 4) / 2 = 3.0 s for the one frame
  // left.
  clock.now += milliseconds(4000);
  progress.FrameDone(3);
  // The closing total does count the first frame: 30 + 2 + 4 + 75 = 111 s, or 1 min 51 s.
  clock.now += seconds(75);
  progress.FrameDone(4);
  EXPECT_EQ(err.str(),
            "quorbelix-host: rendering 4 frame(s)\n"
            "quorbelix-host: frame 1 of 4 took 30 s; about 90 s left\n"
            "quorbelix-host: frame 2 of 4 took 2.0 s; about 4.0 s left\n"
            "quorbelix-host: frame 3 of 4 took 4.0 s; about 3.0 s left\n"
            "quorbelix-host: frame 4 of 4 took 75 s; done in 1 min 51 s\n");
}

TEST(ProgressTest, WithoutAFrameCountThereIsNoEstimateAndQuietSaysNothing) {
  ManualClock clock;
  std::ostringstream err;
  // A count of 0 means the length is unknown.
  Progress unknown(err, 0, false, clock.Reader());
  clock.now += milliseconds(1250);
  unknown.FrameDone(1);
  EXPECT_EQ(err.str(), "quorbelix-host: rendering the frame(s)\nquorbelix-host: frame 1 took 1.2 s\n");

  std::ostringstream quiet_err;
  Progress quiet(quiet_err, 3, true, clock.Reader());
  for (int frame = 1; frame <= 3; ++frame) quiet.FrameDone(frame);
  EXPECT_EQ(quiet_err.str(), "");
}

}  // namespace
}  // namespace quorbelix::host_sim
