#include "imaging/opencv_loops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/parallel_loop.h"
#include "tests/support/test_support.h"

namespace quorbelix {
namespace {

constexpr char kWorkerName[] = "quorbelix-rows";

// Gives OpenCV its loops back, then puts back the pool this program runs them on (the sanitizer's,
// in a thread-sanitized build).
void GiveBack() {
  ReturnOpenCvLoops();
  cv::parallel::setParallelForBackend(testing::TestParallelLoopBackend());
}

// OpenCV's loops on the row pool for one test, given back after it.
class OnRowPool : public ::testing::Test {
 protected:
  void SetUp() override { ServeOpenCvLoopsOnRowPool(); }
  void TearDown() override { GiveBack(); }
};

// What ran each stripe of one loop: its thread, the thread's name, and the place
// cv::getThreadNum() gave it.
struct StripeRecord {
  std::mutex mutex;
  std::vector<int> runs;
  std::map<int, std::thread::id> thread_of_place;
  std::map<std::thread::id, std::string> names;
  bool place_shared = false;
  bool place_out_of_range = false;

  explicit StripeRecord(int stripes) : runs(static_cast<std::size_t>(stripes), 0) {}

  void Ran(int stripe, int place, int threads) {
    const std::lock_guard lock(mutex);
    ++runs[static_cast<std::size_t>(stripe)];
    if (place < 0 || place >= threads) place_out_of_range = true;
    const auto [at, fresh] = thread_of_place.try_emplace(place, std::this_thread::get_id());
    if (!fresh && at->second != std::this_thread::get_id()) place_shared = true;
    names.try_emplace(std::this_thread::get_id(), testing::CurrentThreadName());
  }
};

void RunStripes(StripeRecord& record, int stripes) {
  const int threads = cv::getNumThreads();
  cv::parallel_for_(
      cv::Range(0, stripes),
      [&](const cv::Range& range) {
        for (int stripe = range.start; stripe < range.end; ++stripe)
          record.Ran(stripe, cv::getThreadNum(), threads);
      },
      stripes);
}

// The threads other than the caller that ran stripes, by name.
std::vector<std::string> HelperNames(const StripeRecord& record) {
  std::vector<std::string> helpers;
  for (const auto& [thread, name] : record.names) {
    if (thread != std::this_thread::get_id()) helpers.push_back(name);
  }
  return helpers;
}

// OpenCV's loops run on the row pool's workers; every stripe runs once, and each thread of a loop
// has a place of its own below the thread count. Given back, they run on OpenCV's own threads.
TEST_F(OnRowPool, RunsEveryStripeOnceOnThePoolsWorkers) {
  if (cv::getNumThreads() < 2) GTEST_SKIP() << "OpenCV runs its loops on one thread here";
  ASSERT_THAT(testing::OpenCvLoopHelperNames(), ::testing::ElementsAre(kWorkerName))
      << "no worker joined the loop, or another pool's did";
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    StripeRecord record(257);
    RunStripes(record, 257);
    for (const int runs : record.runs) ASSERT_EQ(runs, 1);
    EXPECT_FALSE(record.place_out_of_range);
    EXPECT_FALSE(record.place_shared);
    for (const std::string& name : HelperNames(record)) EXPECT_EQ(name, kWorkerName);
  }
  EXPECT_EQ(cv::getThreadNum(), 0) << "outside a loop";
  GiveBack();
  const std::set<std::string> own = testing::OpenCvLoopHelperNames();
  ASSERT_FALSE(own.empty());
  EXPECT_THAT(own, ::testing::Not(::testing::Contains(kWorkerName)));
}

// The thread count keeps its meaning: one thread runs every stripe on the caller; the count given
// while served is the one OpenCV keeps once its loops are its own again.
TEST_F(OnRowPool, KeepsOpenCvsThreadCount) {
  const int threads = cv::getNumThreads();
  cv::setNumThreads(1);
  EXPECT_EQ(cv::getNumThreads(), 1);
  StripeRecord record(64);
  RunStripes(record, 64);
  ASSERT_EQ(record.names.size(), 1u);
  EXPECT_TRUE(HelperNames(record).empty());
  cv::setNumThreads(3);
  GiveBack();
  EXPECT_FALSE(OpenCvLoopsOnRowPool());
  EXPECT_EQ(cv::getNumThreads(), 3);
  cv::setNumThreads(threads);
}

// A stripe's exception reaches the loop's caller, and the next loop runs as before.
TEST_F(OnRowPool, PassesAStripesExceptionToTheCaller) {
  EXPECT_THROW(cv::parallel_for_(
                   cv::Range(0, 64),
                   [](const cv::Range& range) {
                     if (range.start <= 40 && 40 < range.end) throw std::runtime_error("stripe 40");
                   },
                   64),
               std::runtime_error);
  StripeRecord record(64);
  RunStripes(record, 64);
  for (const int runs : record.runs) EXPECT_EQ(runs, 1);
}

// OpenCV cuts its loops into the same stripes whatever runs them: the dense flow and the filters
// the detail stages use give OpenCV's own bytes.
TEST(OpenCvLoopsTest, OpenCvsResultsStayTheSame) {
  cv::Mat photo = cv::imread(testing::FixturePath("images/astronaut.png").string(), cv::IMREAD_GRAYSCALE);
  ASSERT_FALSE(photo.empty());
  cv::Mat moved;
  cv::warpAffine(photo, moved, cv::Matx23d(1.01, 0.02, 3, -0.01, 1, -2), photo.size(), cv::INTER_CUBIC,
                 cv::BORDER_REPLICATE);
  const auto results = [&] {
    std::vector<cv::Mat> out(3);
    cv::Ptr<cv::DISOpticalFlow> dis = cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_MEDIUM);
    dis->setVariationalRefinementIterations(10);
    dis->calc(photo, moved, out[0]);
    cv::Mat wide;
    cv::resize(photo, wide, cv::Size(1920, 1920), 0, 0, cv::INTER_CUBIC);
    cv::GaussianBlur(wide, out[1], cv::Size(0, 0), 3.0);
    cv::Mat map_x(wide.size(), CV_32FC1), map_y(wide.size(), CV_32FC1);
    for (int y = 0; y < wide.rows; ++y) {
      for (int x = 0; x < wide.cols; ++x) {
        map_x.at<float>(y, x) = static_cast<float>(x) * 0.97f + 11.3f;
        map_y.at<float>(y, x) = static_cast<float>(y) * 1.01f - 4.7f;
      }
    }
    cv::remap(wide, out[2], map_x, map_y, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    return out;
  };
  const std::vector<cv::Mat> own = results();
  ServeOpenCvLoopsOnRowPool();
  ASSERT_TRUE(OpenCvLoopsOnRowPool());
  const std::vector<cv::Mat> pooled = results();
  GiveBack();
  EXPECT_FALSE(OpenCvLoopsOnRowPool());
  for (std::size_t i = 0; i < own.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(own[i].size(), pooled[i].size());
    EXPECT_EQ(cv::norm(own[i], pooled[i], cv::NORM_INF), 0.0);
  }
}

}  // namespace
}  // namespace quorbelix
