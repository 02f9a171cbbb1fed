/*
 * Checks which planes give their memory pages back and what the other holders of the same memory
 * still see afterwards. The first test runs ReturnPlanePages over a table of ownership cases, then
 * compares the contents of plane, other, parent and foreign. The second hands planes to a
 * TaskGroup through ReleasePlanesBeside, once with sequential tasks and once with a task thread,
 * and waits for the group before it reads a reference count.
 */
#include "imaging/plane_release.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace quorbelix {
namespace {

constexpr int kSide = 1024;  // 4 MiB of floats

// The comparison gives a mask that is nonzero where an element differs, so a NaN counts as
// different. The plane must have one channel.
bool AllEqual(const cv::Mat& plane, float value) { return cv::countNonZero(plane != value) == 0; }

// Only the last holder of an OpenCV allocation of 1 MiB or more gives its pages back; every other
// holder's values stay as they were.
TEST(PlaneRelease, ReturnsThePagesOfTheLastHolderOfALargeAllocationOnly) {
  std::vector<float> foreign(static_cast<std::size_t>(kSide) * kSide, 2.0f);
  struct Case {
    const char* name;
    int side;
    bool share;
    bool roi;
    bool wrap;
    bool returned;
  };
  const Case cases[] = {
      {"last holder", kSide, false, false, false, true},
      {"shared with another matrix", kSide, true, false, false, false},
      {"a view into a larger plane", kSide, false, true, false, false},
      {"wrapping memory it does not own", kSide, false, false, true, false},
      {"smaller than 1 MiB", 256, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat parent;
    cv::Mat other;
    cv::Mat plane;
    if (c.wrap) {
      plane = cv::Mat(kSide, kSide, CV_32FC1, foreign.data());
    } else if (c.roi) {
      // Four spare rows on each side put the view inside an allocation that parent still holds.
      parent = cv::Mat(kSide + 8, kSide, CV_32FC1, cv::Scalar(1.0f));
      plane = parent(cv::Rect(0, 4, kSide, kSide));
    } else {
      plane = cv::Mat(c.side, c.side, CV_32FC1, cv::Scalar(1.0f));
    }
    if (c.share) other = plane;
    const bool returned = ReturnPlanePages(plane);
#if defined(__linux__)
    EXPECT_EQ(returned, c.returned);
    if (c.returned) {
      // The whole pages read as 0 now; only a partial page at either end may keep its values.
      EXPECT_GT(cv::countNonZero(plane == 0.0f), kSide * kSide - 2048);
    }
#else
    EXPECT_FALSE(returned);
#endif
    if (!c.returned) {
      EXPECT_TRUE(AllEqual(plane, c.wrap ? 2.0f : 1.0f));
    }
    if (c.share) {
      EXPECT_TRUE(AllEqual(other, 1.0f));
    }
    if (c.roi) {
      EXPECT_TRUE(AllEqual(parent, 1.0f));
    }
  }
  EXPECT_TRUE(AllEqual(cv::Mat(kSide, kSide, CV_32FC1, foreign.data()), 2.0f));
}

TEST(PlaneRelease, APlaneHandedToTheGroupIsEmptiedAndAnotherHoldersValuesStay) {
  for (const bool sequential : {false, true}) {
    SCOPED_TRACE(sequential ? "sequential tasks" : "a task thread");
    // Declared before group, so the sequential mode outlasts the group in each pass.
    std::optional<ScopedSequentialTasks> one_thread;
    if (sequential) one_thread.emplace();
    cv::Mat alone(kSide, kSide, CV_32FC1, cv::Scalar(1.0f));
    cv::Mat shared(kSide, kSide, CV_32FC3, cv::Scalar::all(3.0f));
    cv::Mat empty;
    const cv::Mat kept = shared;
    TaskGroup group;
    ReleasePlanesBeside(&group, {&alone, &shared, &empty});
    EXPECT_TRUE(alone.empty());
    EXPECT_TRUE(shared.empty());
    // The planes are already empty here, but a task may still hold their memory, so the count
    // below is settled only after the wait.
    group.Wait();
    EXPECT_EQ(group.threaded(), sequential ? 0u : 1u);
    ASSERT_EQ(kept.u->refcount, 1);
    // countNonZero takes a single channel, hence the reshape.
    EXPECT_EQ(cv::countNonZero(kept.reshape(1) != 3.0f), 0);
  }

  cv::Mat untouched(kSide, kSide, CV_32FC1, cv::Scalar(1.0f));
  ReleasePlanesBeside(nullptr, {&untouched});
  ASSERT_FALSE(untouched.empty());
  EXPECT_TRUE(AllEqual(untouched, 1.0f));
}

}  // namespace
}  // namespace quorbelix
