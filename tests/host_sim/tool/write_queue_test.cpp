// The tool's writes on their own thread: jobs run in order with at most the capacity waiting or
// running, the first failure drops what follows and answers every later call, and the queue's
// end runs what was handed over. Through quorbelix-host on a short sequence, the files are the
// same bytes whether written on the thread or on the render's, and an encoder failure on the
// first frame still ends the run with its one line and nothing written after it.

#include "host_sim/tool/write_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <latch>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "host_sim/tool/command_line.h"
#include "tests/host_sim/tool/linked_tool.h"
#include "tests/model_set/installed_runtime.h"
#include "tests/support/test_support.h"

namespace quorbelix::host_sim {
namespace {

Status Broken(const std::string& sentence) { return Status::Error(StatusCode::kOperationFailed, sentence); }

// Each job waits for a permit the test gives; an Add returning means the jobs beyond the
// capacity before it have finished.
TEST(WriteQueueTest, JobsRunInOrderWithAtMostTheCapacityUnwritten) {
  for (const std::size_t capacity : {1u, 2u, 3u}) {
    SCOPED_TRACE("capacity " + std::to_string(capacity));
    constexpr int kJobs = 8;
    std::counting_semaphore<kJobs> permits(0);
    std::atomic<int> finished = 0;
    std::vector<int> order;  // written by the queue's thread only, read after Drain
    WriteQueue queue(capacity);
    for (int k = 0; k < kJobs; ++k) {
      if (k >= static_cast<int>(capacity)) permits.release();
      EXPECT_TRUE(queue
                      .Add([&, k] {
                        permits.acquire();
                        order.push_back(k);
                        ++finished;
                        return Status::Ok();
                      })
                      .ok());
      EXPECT_GE(finished.load(), k + 1 - static_cast<int>(capacity)) << "handed over job " << k;
    }
    permits.release(static_cast<std::ptrdiff_t>(capacity));
    ASSERT_TRUE(queue.Drain().ok());
    EXPECT_EQ(finished.load(), kJobs);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  }
}

TEST(WriteQueueTest, TheFirstFailureDropsTheJobsAfterItAndAnswersEveryLaterCall) {
  for (const std::size_t capacity : {0u, 2u}) {
    SCOPED_TRACE("capacity " + std::to_string(capacity));
    std::vector<int> ran;
    std::vector<std::thread::id> threads;
    // Job 1 fails only once job 2 is queued behind it (at once when the caller runs the jobs).
    std::latch queued(capacity == 0 ? 0 : 1);
    {
      WriteQueue queue(capacity);
      const auto job = [&](int k, Status status) {
        return [&, k, status] {
          ran.push_back(k);
          threads.push_back(std::this_thread::get_id());
          return status;
        };
      };
      ASSERT_TRUE(queue.Add(job(0, Status::Ok())).ok());
      const Status first = queue.Add([&, fail = job(1, Broken("first"))] {
        queued.wait();
        return fail();
      });
      EXPECT_EQ(first.ok(), capacity != 0);
      const Status second = queue.Add(job(2, Status::Ok()));
      EXPECT_EQ(second.ok(), capacity != 0);
      if (capacity != 0) queued.count_down();
      EXPECT_EQ(queue.Drain().message, "first");
      EXPECT_EQ(queue.failure().message, "first");
      EXPECT_EQ(queue.Add(job(3, Broken("later"))).message, "first");
      EXPECT_EQ(queue.Add(job(4, Status::Ok())).message, "first");
    }
    EXPECT_EQ(ran, (std::vector<int>{0, 1}));
    for (const std::thread::id id : threads) {
      EXPECT_EQ(id == std::this_thread::get_id(), capacity == 0)
          << "capacity 0 writes on the caller's thread";
    }
  }
}

TEST(WriteQueueTest, TheQueuesEndRunsWhatWasHandedOverAndAnExceptionIsAFailure) {
  std::vector<int> ran;
  std::latch go(1);
  {
    WriteQueue queue(2);
    EXPECT_TRUE(queue
                    .Add([&] {
                      go.wait();
                      ran.push_back(0);
                      return Status::Ok();
                    })
                    .ok());
    EXPECT_TRUE(queue
                    .Add([&] {
                      ran.push_back(1);
                      return Status::Ok();
                    })
                    .ok());
    go.count_down();
  }
  EXPECT_EQ(ran, (std::vector<int>{0, 1}));

  WriteQueue throwing(1);
  ASSERT_TRUE(throwing.Add([]() -> Status { throw std::bad_alloc(); }).ok());
  EXPECT_EQ(throwing.Drain().message, "A frame could not be written.");
}

std::string Bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class WriteQueueToolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { runtime_ = new quorbelix::testing::InstalledRuntime; }
  static void TearDownTestSuite() { delete runtime_; }

  // The photograph moving two pixels a frame.
  WriteQueueToolTest() {
    const cv::Mat photo = cv::imread(quorbelix::testing::FixturePath("images/astronaut.png").string());
    for (int k = 0; k < kFrames; ++k) {
      const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, 2 * k, 0, 1, k);
      cv::Mat moved;
      cv::warpAffine(photo, moved, shift, photo.size(), cv::INTER_NEAREST, cv::BORDER_REPLICATE);
      cv::imwrite(FrameFileName(In("in_%04d.png"), k).string(), moved);
    }
  }
  std::filesystem::path In(const std::string& name) const { return scratch_.path() / name; }

  static constexpr int kFrames = 3;
  static quorbelix::testing::InstalledRuntime* runtime_;
  quorbelix::testing::ScratchDirectory scratch_;
  quorbelix::testing::ScopedEnvironment data_home_{"XDG_DATA_HOME", scratch_.path().c_str()};
};

quorbelix::testing::InstalledRuntime* WriteQueueToolTest::runtime_ = nullptr;

TEST_F(WriteQueueToolTest, TheFilesAreTheSameBytesWrittenOnTheThreadOrOnTheRenders) {
  const auto run = [&](const std::string& tag, std::size_t queue) {
    const LinkedToolRun done = RunLinkedTool(
        {In("in_%04d.png").string(), "--certify-yes", "--quiet", "--set", "smile=1", "-o",
         In(tag + "_out_%04d.png").string(), "--before-after", In(tag + "_ba_%04d.png").string()},
        "", queue);
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(done.err, "");
  };
  run("thread", kWriteQueueFrames);
  run("inline", 0);
  for (const char* kind : {"out", "ba"}) {
    for (int k = 0; k < kFrames; ++k) {
      const std::string threaded = Bytes(FrameFileName(In(std::string("thread_") + kind + "_%04d.png"), k));
      ASSERT_FALSE(threaded.empty()) << kind << " frame " << k;
      EXPECT_TRUE(threaded == Bytes(FrameFileName(In(std::string("inline_") + kind + "_%04d.png"), k)))
          << kind << " frame " << k;
    }
  }
  // The render really edited the frames, so equal bytes say something.
  const cv::Mat source = cv::imread(FrameFileName(In("in_%04d.png"), 1).string());
  const cv::Mat edited = cv::imread(FrameFileName(In("thread_out_%04d.png"), 1).string());
  EXPECT_GT(cv::norm(source, edited, cv::NORM_INF), 8.0);
}

// A colour frame into a grey-only format fails when encoding, on the writer's thread.
TEST_F(WriteQueueToolTest, AWriteFailureEndsTheRunWithItsLineAndNothingIsWrittenAfterIt) {
  for (const std::size_t queue : {kWriteQueueFrames, std::size_t{0}}) {
    SCOPED_TRACE("queue " + std::to_string(queue));
    const std::string tag = "q" + std::to_string(queue) + "_";
    const LinkedToolRun run =
        RunLinkedTool({In("in_%04d.png").string(), "--certify-yes", "--quiet", "-o",
                       In(tag + "out_%04d.pgm").string(), "--before-after", In(tag + "ba_%04d.png").string()},
                      "", queue);
    EXPECT_EQ(run.status, 1);
    const std::string start =
        "quorbelix-host: The picture " + In(tag + "out_0000.pgm").string() + " could not be encoded (";
    EXPECT_EQ(run.err.rfind(start, 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    for (const auto& entry : std::filesystem::directory_iterator(scratch_.path())) {
      EXPECT_NE(entry.path().filename().string().rfind(tag, 0), 0u) << entry.path() << " was written";
    }
  }
}

}  // namespace
}  // namespace quorbelix::host_sim
