/*
 * Tests the dense flow between two images in both directions, and the cache that keeps such pairs.
 * An estimate runs inside an execution scope that names the backend and gathers statistics, so the
 * tests check both the flow fields and what was recorded about how they were made. Bare OpenCV
 * calls supply the reference: an exact match marks the CPU path, while the emulated GPU may differ
 * slightly. The GPU tests follow a lease through success, failure, cancellation and absence. The
 * cache tests cover its byte budget, eviction order, key comparison and use from several threads.
 */
#include "detail/flow/dense_flow_pair.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <opencv2/video/tracking.hpp>
#include <thread>
#include <vector>

#include "tests/detail/gpu_test_support.h"
#include "tests/support/flow_images.h"

namespace quorbelix {
namespace {

using testing::FlowTexture;
using testing::Shifted;

// The largest absolute difference in any component of any pixel; comparing it with 0.0 therefore
// demands equal values everywhere.
double MaxDifference(const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_INF); }

TEST(DenseFlowPairTest, EqualsTwoBareFarnebackCallsAndRecordsOneCpuResult) {
  const cv::Mat first = FlowTexture(96, 80, CV_32FC1, 255.0);
  const cv::Mat second = Shifted(first, 1.5, -2.0);
  cv::Mat expected_forward;
  cv::Mat expected_backward;
  // These arguments must stay equal to the ones the estimate uses, since the CPU results are
  // compared with no tolerance.
  cv::calcOpticalFlowFarneback(first, second, expected_forward, 0.5, 4, 31, 5, 7, 1.5, 256);
  cv::calcOpticalFlowFarneback(second, first, expected_backward, 0.5, 4, 31, 5, 7, 1.5, 256);

  // Without the GPU fixture, the automatic choice has to end on the CPU too and report the CPU as
  // its backend.
  for (const DenseFlowBackend backend : {DenseFlowBackend::kCpu, DenseFlowBackend::kAuto}) {
    ScopedDenseFlowExecution scope({backend, 0});
    cv::Mat forward;
    cv::Mat backward;
    ASSERT_TRUE(EstimateDenseFlowPair(first, second, forward, backward, {}).ok());
    ASSERT_EQ(forward.type(), CV_32FC2);
    ASSERT_EQ(forward.size(), first.size());
    EXPECT_EQ(MaxDifference(forward, expected_forward), 0.0);
    EXPECT_EQ(MaxDifference(backward, expected_backward), 0.0);
    // The flow follows the shift, so the comparison is not between two empty answers.
    EXPECT_NEAR(forward.at<cv::Vec2f>(40, 48)[0], 1.5, 0.2);
    // The backward flow undoes the shift, so -2.0 in y becomes +2.0. Row 40, column 48 is the
    // middle of the 96 x 80 image, away from its borders.
    EXPECT_NEAR(backward.at<cv::Vec2f>(40, 48)[1], 2.0, 0.2);
    const DenseFlowStatistics& s = scope.statistics();
    // Both directions together count as one estimate.
    EXPECT_EQ(s.cpu_estimates, 1u);
    EXPECT_EQ(s.gpu_estimates, 0u);
    EXPECT_EQ(s.backend, DenseFlowBackend::kCpu);
    // Scratch bytes stay at zero for CPU work; the GPU test below expects a figure per pixel.
    EXPECT_EQ(s.peak_scratch_bytes, 0u);
    EXPECT_GT(s.elapsed_ms, 0.0);
  }
}

TEST(DenseFlowPairTest, AcceptsTheSideLimits) {
  // Both ends of the range are inclusive: 32 and 2048 pass here, while 31 and 2049 are refused in
  // the next test.
  for (const cv::Size size : {cv::Size(32, 32), cv::Size(2048, 32), cv::Size(32, 2048)}) {
    const cv::Mat first = FlowTexture(size.width, size.height, CV_32FC1, 255.0);
    cv::Mat forward;
    cv::Mat backward;
    EXPECT_TRUE(EstimateDenseFlowPair(first, Shifted(first, 1, 0), forward, backward, {}).ok()) << size;
    EXPECT_EQ(backward.size(), size);
  }
}

TEST(DenseFlowPairTest, RefusesInvalidImagesUnrecordedAndReleasesOutputs) {
  const cv::Mat good = FlowTexture(64, 64, CV_32FC1, 255.0);
  // A clone is needed because copying a cv::Mat shares its pixels, and the NaN would otherwise
  // land in the good image as well.
  cv::Mat with_nan = good.clone();
  // The bad value sits in the last row here and in the first pixel below, so a check that stops
  // early or starts late would miss one of them.
  with_nan.at<float>(63, 10) = std::numeric_limits<float>::quiet_NaN();
  cv::Mat with_infinity = good.clone();
  with_infinity.at<float>(0, 0) = std::numeric_limits<float>::infinity();
  const struct {
    const char* name;
    cv::Mat first;
    cv::Mat second;
  } cases[] = {
      {"31 wide", cv::Mat(64, 31, CV_32FC1, 1.0f), cv::Mat(64, 31, CV_32FC1, 1.0f)},
      {"31 high", cv::Mat(31, 64, CV_32FC1, 1.0f), cv::Mat(31, 64, CV_32FC1, 1.0f)},
      {"2049 wide", cv::Mat(32, 2049, CV_32FC1, 1.0f), cv::Mat(32, 2049, CV_32FC1, 1.0f)},
      {"2049 high", cv::Mat(2049, 32, CV_32FC1, 1.0f), cv::Mat(2049, 32, CV_32FC1, 1.0f)},
      {"NaN in first", with_nan, good},
      {"NaN in second", good, with_nan},
      {"infinity", good, with_infinity},
      {"sizes differ", good, cv::Mat(64, 65, CV_32FC1, 1.0f)},
      {"three channels", cv::Mat(64, 64, CV_32FC3, cv::Scalar::all(1)),
       cv::Mat(64, 64, CV_32FC3, cv::Scalar::all(1))},
      {"8-bit", cv::Mat(64, 64, CV_8UC1, cv::Scalar(1)), cv::Mat(64, 64, CV_8UC1, cv::Scalar(1))},
      {"empty", cv::Mat(), cv::Mat()},
  };
  // One scope spans all the cases, so the zero sum at the end covers every refusal.
  ScopedDenseFlowExecution scope({DenseFlowBackend::kAuto, 0});
  for (const auto& c : cases) {
    // Filled outputs make the release visible; empty ones would pass even if the call left them
    // alone.
    cv::Mat forward(4, 4, CV_32FC2, cv::Scalar::all(9));
    cv::Mat backward = forward.clone();
    const Status status = EstimateDenseFlowPair(c.first, c.second, forward, backward, {});
    EXPECT_EQ(status.code, StatusCode::kInvalidArgument) << c.name;
    EXPECT_EQ(status.message, "Invalid dense flow inputs") << c.name;
    EXPECT_TRUE(forward.empty() && backward.empty()) << c.name;
  }
  EXPECT_EQ(scope.statistics().cpu_estimates + scope.statistics().gpu_estimates, 0u);
}

TEST(DenseFlowPairTest, CancelAtEachPointIsUnrecordedAndLeavesNoOutput) {
  const cv::Mat first = FlowTexture(64, 64, CV_32FC1, 255.0);
  const cv::Mat second = Shifted(first, 1, 1);
  // The callback answers true from its n-th question on: at the entry, after the lease, before the
  // pair and then between the pair's stages.
  for (int n = 1; n <= 5; ++n) {
    // A new scope for each n keeps the counts of one round out of the next.
    ScopedDenseFlowExecution scope({DenseFlowBackend::kCpu, 0});
    int asked = 0;
    // For n = 3 the answers are false, false, true.
    const CancelCallback cancel = [&] { return ++asked >= n; };
    cv::Mat forward;
    cv::Mat backward;
    const Status status = EstimateDenseFlowPair(first, second, forward, backward, cancel);
    EXPECT_EQ(status.code, StatusCode::kCancelled) << n;
    EXPECT_EQ(status.message, "Flow cancelled") << n;
    // Once the callback has said yes it must not be asked again, so the count stops exactly at n.
    EXPECT_EQ(asked, n);
    EXPECT_TRUE(forward.empty() && backward.empty()) << n;
    EXPECT_EQ(scope.statistics().cpu_estimates, 0u) << n;
  }
  cv::Mat forward;
  cv::Mat backward;
  // An exception from the host's callback must not leave the call; it counts as a request to stop.
  const CancelCallback throwing = []() -> bool { throw std::runtime_error("host gone"); };
  EXPECT_EQ(EstimateDenseFlowPair(first, second, forward, backward, throwing).code, StatusCode::kCancelled);
}

// ---------------------------------------------------------------------------------------------
// The GPU lease, on the emulated device

class DenseFlowPairGpuTest : public testing::GpuPoolsTest {
 protected:
  void SetUp() override {
    GpuPoolsTest::SetUp();
    // The references come straight from OpenCV, without a scope or a lease, so they do not depend
    // on the device under test.
    cv::calcOpticalFlowFarneback(first_, second_, bare_forward_, 0.5, 4, 31, 5, 7, 1.5, 256);
    cv::calcOpticalFlowFarneback(second_, first_, bare_backward_, 0.5, 4, 31, 5, 7, 1.5, 256);
  }

  const cv::Mat first_ = FlowTexture(96, 64, CV_32FC1, 255.0);
  // Members are initialised in declaration order, so this must stay below first_, from which it is
  // made.
  const cv::Mat second_ = Shifted(first_, 1.5, -1.0);
  cv::Mat bare_forward_;
  cv::Mat bare_backward_;
};

TEST_F(DenseFlowPairGpuTest, TheLeaseComputesThePairAndIsRecorded) {
  ScopedDenseFlowExecution scope({DenseFlowBackend::kAuto, 0});
  cv::Mat forward;
  cv::Mat backward;
  ASSERT_TRUE(EstimateDenseFlowPair(first_, second_, forward, backward, {}).ok());
  // The GPU may round differently, so a small difference is allowed here, unlike in the CPU
  // comparisons.
  EXPECT_LT(MaxDifference(forward, bare_forward_), 1e-3);
  EXPECT_LT(MaxDifference(backward, bare_backward_), 1e-3);
  const DenseFlowStatistics& s = scope.statistics();
  EXPECT_EQ(s.gpu_estimates, 1u);
  EXPECT_EQ(s.cpu_estimates, 0u);
  EXPECT_EQ(s.backend, DenseFlowBackend::kMetal);
  // 120 bytes for each pixel of the 96 x 64 image, 737,280 in all.
  EXPECT_EQ(s.peak_scratch_bytes, 120u * 96 * 64);
  EXPECT_EQ(s.fallbacks, 0u);
  // Checked while the scope is still alive: the lease ends with the call, not with the scope.
  EXPECT_EQ(DenseFlowPoolCounts(0).leased, 0) << "the lease went back";
}

TEST_F(DenseFlowPairGpuTest, AFailingGpuRunIsRepeatedOnTheCpuOnce) {
  ScopedDenseFlowExecution scope({DenseFlowBackend::kAuto, 0});
  // The fault object lives until the end of the test. Its text comes back below as part of the
  // recorded reason, behind the name of the stage that failed.
  platform::metal::ScopedMetalFaults hang({.execute_failure = "GPU hang"});
  cv::Mat forward;
  cv::Mat backward;
  ASSERT_TRUE(EstimateDenseFlowPair(first_, second_, forward, backward, {}).ok());
  // An exact zero shows that the CPU computed the whole answer and that nothing of the failed GPU
  // run was mixed in.
  EXPECT_EQ(MaxDifference(forward, bare_forward_), 0.0);
  EXPECT_EQ(MaxDifference(backward, bare_backward_), 0.0);
  testing::ExpectGpuFailureRepeatedOnCpu(scope.statistics(), "Metal flow execute: GPU hang");
  // The scratch figure of the failed run is kept even though the result came from the CPU.
  EXPECT_EQ(scope.statistics().peak_scratch_bytes, 120u * 96 * 64);
  EXPECT_EQ(DenseFlowPoolCounts(0).created, 0) << "the broken device was destroyed";
}

TEST_F(DenseFlowPairGpuTest, ACancelledGpuRunIsNeitherRetriedNorRecorded) {
  ScopedDenseFlowExecution scope({DenseFlowBackend::kAuto, 0});
  int asked = 0;
  cv::Mat forward;
  cv::Mat backward;
  // Questions 1 and 2 come before the lease runs; the third is the lease's first level.
  const Status status =
      EstimateDenseFlowPair(first_, second_, forward, backward, [&] { return ++asked >= 3; });
  EXPECT_EQ(status.code, StatusCode::kCancelled);
  // The wording differs from the CPU path's "Flow cancelled", which shows that the stop happened
  // inside the lease.
  EXPECT_EQ(status.message, "GPU flow cancelled");
  // A retry on the CPU would have asked a fourth time.
  EXPECT_EQ(asked, 3);
  EXPECT_TRUE(forward.empty() && backward.empty());
  EXPECT_EQ(scope.statistics().cpu_estimates + scope.statistics().gpu_estimates, 0u);
  EXPECT_EQ(scope.statistics().transient_fallbacks, 0u);
}

TEST_F(DenseFlowPairGpuTest, WithoutAGrantTheCpuWorksAndTheReasonIsRecorded) {
  // The first two cases want a GPU and cannot have one, so each records a reason and one fallback.
  // In the third the caller chose the CPU, so there is nothing to explain and no fallback is
  // counted.
  const struct {
    bool device;
    DenseFlowBackend backend;
    const char* reason;
  } cases[] = {{false, DenseFlowBackend::kAuto, "GPU flow unavailable in this build"},
               {true, DenseFlowBackend::kCuda, "Requested GPU flow backend is unavailable on this platform"},
               {true, DenseFlowBackend::kCpu, ""}};
  for (const auto& c : cases) {
    platform::metal::ScopedEmulatedMetal device(c.device);
    ClearGpuCreationBackoff();
    ScopedDenseFlowExecution scope({c.backend, 0});
    cv::Mat forward;
    cv::Mat backward;
    ASSERT_TRUE(EstimateDenseFlowPair(first_, second_, forward, backward, {}).ok()) << c.reason;
    EXPECT_EQ(MaxDifference(forward, bare_forward_), 0.0) << c.reason;
    const DenseFlowStatistics& s = scope.statistics();
    EXPECT_EQ(s.cpu_estimates, 1u) << c.reason;
    EXPECT_EQ(s.reason, c.reason);
    EXPECT_EQ(s.fallbacks, c.reason[0] != '\0' ? 1u : 0u) << c.reason;
    // A backend that is simply not there counts as a fallback, but not as a transient one.
    EXPECT_EQ(s.transient_fallbacks, 0u) << c.reason;
  }
}

// ---------------------------------------------------------------------------------------------
// The pair cache

DenseFlowPairKey Key(const std::string& first, int flag = 0) {
  // Lookups in these tests mostly use a freshly built key, so two calls with the same arguments
  // must give keys that compare equal.
  DenseFlowPairKey key;
  key.first_identity = first;
  key.second_identity = "neighbour";
  key.transform = kIdentityMatrix3;
  key.crop_size = 512;
  key.caller_flag = flag;
  return key;
}

// Two 512 x 512 flows: 4 MiB per pair, filled with a marker.
DenseFlowPairValue Pair(float marker) {
  // The backward field carries the negated marker, so swapping the two directions would be
  // noticed.
  return {cv::Mat(512, 512, CV_32FC2, cv::Scalar::all(marker)),
          cv::Mat(512, 512, CV_32FC2, cv::Scalar::all(-marker))};
}

// This is a real lookup: a hit also makes the pair the most recently used, which changes what is
// evicted next.
bool Holds(DenseFlowPairCache& cache, const DenseFlowPairKey& key) {
  DenseFlowPairValue ignored;
  return cache.Lookup(key, ignored);
}

TEST(DenseFlowPairCacheTest, TwentyFifthPairEvictsTheLeastRecentAndAHitGoesLast) {
  constexpr std::uint64_t kPairBytes = 4u << 20;
  for (const bool touch_first : {false, true}) {
    // 24 pairs of 4 MiB fill 96 MiB, and the 25th no longer fits, so the process budget lies
    // between 96 and 100 MiB.
    DenseFlowPairCache cache(kProcessDenseFlowPairBudget);
    for (int i = 0; i < 24; ++i) {
      const DenseFlowPairValue pair = Pair(static_cast<float>(i));
      ASSERT_TRUE(cache.Publish(Key("frame" + std::to_string(i)), pair.forward, pair.backward));
    }
    EXPECT_EQ(cache.Count(), 24u);
    EXPECT_EQ(cache.Bytes(), 24 * kPairBytes);
    if (touch_first) {
      EXPECT_TRUE(Holds(cache, Key("frame0")));
    }
    const DenseFlowPairValue pair = Pair(24.0f);
    ASSERT_TRUE(cache.Publish(Key("frame24"), pair.forward, pair.backward));
    EXPECT_EQ(cache.Count(), 24u);
    EXPECT_EQ(cache.Bytes(), 24 * kPairBytes);
    // Untouched, frame0 is the oldest and goes. After a hit it moves to the recent end, and frame1
    // goes in its place.
    EXPECT_EQ(Holds(cache, Key("frame0")), touch_first);
    EXPECT_EQ(Holds(cache, Key("frame1")), !touch_first);
    EXPECT_TRUE(Holds(cache, Key("frame24")));
  }
}

TEST(DenseFlowPairCacheTest, StoresDeepCopiesSharesThemOnHitsAndNeverReplaces) {
  DenseFlowPairCache cache(kProcessDenseFlowPairBudget);
  DenseFlowPairValue pair = Pair(1.0f);
  ASSERT_TRUE(cache.Publish(Key("a"), pair.forward, pair.backward));
  pair.forward.setTo(cv::Scalar::all(5));  // the caller's later changes stay its own
  const DenseFlowPairValue other = Pair(2.0f);
  // A key that is already stored keeps its first value; the marker read below is still 1, not 2.
  EXPECT_FALSE(cache.Publish(Key("a"), other.forward, other.backward));
  DenseFlowPairValue hit;
  ASSERT_TRUE(cache.Lookup(Key("a"), hit));
  EXPECT_EQ(hit.forward.at<cv::Vec2f>(7, 7)[0], 1.0f);
  EXPECT_EQ(hit.backward.at<cv::Vec2f>(7, 7)[1], -1.0f);
  DenseFlowPairValue again;
  ASSERT_TRUE(cache.Lookup(Key("a"), again));
  // Both hits point at the same pixels as the cache, so a caller that wants to change a flow must
  // clone it first.
  EXPECT_EQ(again.forward.data, hit.forward.data);
  EXPECT_EQ(cache.Count(), 1u);
}

TEST(DenseFlowPairCacheTest, RefusesWhatCannotBeStoredAndChangesNothing) {
  DenseFlowPairCache cache(3u << 20);
  const DenseFlowPairValue pair = Pair(1.0f);
  const DenseFlowPairValue small = {cv::Mat(8, 8, CV_32FC2, cv::Scalar::all(1)),
                                    cv::Mat(8, 8, CV_32FC2, cv::Scalar::all(1))};
  ASSERT_TRUE(cache.Publish(Key("kept"), small.forward, small.backward));
  const std::uint64_t bytes = cache.Bytes();
  // Two fields of 8 x 8 pixels with 8 bytes each: 1024 bytes.
  EXPECT_EQ(bytes, 2u * 8 * 8 * 8);

  DenseFlowPairKey no_first = Key("");
  DenseFlowPairKey no_second = Key("x");
  no_second.second_identity.clear();
  DenseFlowPairKey nan_key = Key("x");
  nan_key.transform[4] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(cache.Publish(Key("too big"), pair.forward, pair.backward));  // 4 MiB over a 3 MiB budget
  EXPECT_FALSE(cache.Publish(no_first, small.forward, small.backward));
  EXPECT_FALSE(cache.Publish(no_second, small.forward, small.backward));
  EXPECT_FALSE(cache.Publish(nan_key, small.forward, small.backward));
  EXPECT_FALSE(cache.Publish(Key("x"), cv::Mat(), small.backward));
  EXPECT_FALSE(cache.Publish(Key("x"), small.forward, cv::Mat()));
  // The oversized pair must be turned away before anything is evicted for it, or the small entry
  // would be gone.
  EXPECT_EQ(cache.Count(), 1u);
  EXPECT_EQ(cache.Bytes(), bytes);
  EXPECT_TRUE(Holds(cache, Key("kept")));
}

TEST(DenseFlowPairCacheTest, KeysCompareEveryFieldByValueAndNaNNeverMatches) {
  DenseFlowPairCache cache(kProcessDenseFlowPairBudget);
  const DenseFlowPairValue small = {cv::Mat(8, 8, CV_32FC2, cv::Scalar::all(1)),
                                    cv::Mat(8, 8, CV_32FC2, cv::Scalar::all(1))};
  DenseFlowPairKey key = Key("a");
  // Set explicitly because the next check needs a positive zero to compare with -0.0. The two have
  // different bits, so comparing raw bytes would miss the match.
  key.transform[1] = 0.0;
  ASSERT_TRUE(cache.Publish(key, small.forward, small.backward));

  DenseFlowPairKey negative_zero = key;
  negative_zero.transform[1] = -0.0;
  EXPECT_TRUE(Holds(cache, negative_zero));  // equal by value

  // A NaN is neither below nor above 0: a map would take it for the stored key.
  DenseFlowPairKey nan_key = key;
  nan_key.transform[1] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(Holds(cache, nan_key));

  // Seven copies of the stored key, each changed in one field, so a miss can only come from that
  // field. The first identity is not among them; the eviction test already tells keys apart by it.
  std::vector<DenseFlowPairKey> variants(7, key);
  variants[0].second_identity = "other";
  variants[1].transform[8] = 2.0;
  variants[2].crop_size = 256;
  variants[3].caller_flag = 1;
  variants[4].format = 2;
  variants[5].backend = DenseFlowBackend::kMetal;
  variants[6].device = 1;
  for (std::size_t i = 0; i < variants.size(); ++i) EXPECT_FALSE(Holds(cache, variants[i])) << i;
}

TEST(DenseFlowPairCacheTest, ClearKeepsTheBudgetAndTheProcessCacheIsOne) {
  // Exactly one pair fits, so a pair as large as the whole budget is still accepted. The publish
  // after Clear would fail if the budget had been cleared along with the entries.
  DenseFlowPairCache cache(4u << 20);
  const DenseFlowPairValue pair = Pair(1.0f);
  ASSERT_TRUE(cache.Publish(Key("a"), pair.forward, pair.backward));
  cache.Clear();
  EXPECT_EQ(cache.Count(), 0u);
  EXPECT_EQ(cache.Bytes(), 0u);
  EXPECT_FALSE(Holds(cache, Key("a")));
  EXPECT_TRUE(cache.Publish(Key("b"), pair.forward, pair.backward));
  EXPECT_EQ(&ProcessDenseFlowPairCache(), &ProcessDenseFlowPairCache());
}

TEST(DenseFlowPairCacheTest, ConcurrentPublishersAndReadersKeepTheCountsTrue) {
  // 4096 bytes per entry, which makes the budget 20,480 bytes or five entries.
  constexpr std::uint64_t kEntryBytes = 2u * 16 * 16 * 8;
  DenseFlowPairCache cache(5 * kEntryBytes);
  const DenseFlowPairValue small = {cv::Mat(16, 16, CV_32FC2, cv::Scalar::all(1)),
                                    cv::Mat(16, 16, CV_32FC2, cv::Scalar::all(1))};
  std::atomic<int> stored{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Each thread cycles through 20 keys of its own, so i = 0 and i = 20 share one. With 160
        // keys competing for five places, both evictions and repeated publishes can occur.
        const DenseFlowPairKey key = Key("t" + std::to_string(t) + "-" + std::to_string(i % 20));
        if (cache.Publish(key, small.forward, small.backward)) ++stored;
        DenseFlowPairValue value;
        // A miss is no error here: another thread may have evicted or cleared the pair since it
        // was published.
        if (cache.Lookup(key, value)) {
          EXPECT_EQ(value.forward.rows, 16);
        }
        // Thread 0 clears the cache four times, at i = 49, 99, 149 and 199, while the others keep
        // working.
        if (i % 50 == 49 && t == 0) cache.Clear();
      }
    });
  }
  // The threads hold references to local variables, and the counts below are read by separate
  // calls, so all work must have ended first.
  for (std::thread& thread : threads) thread.join();
  EXPECT_GT(stored.load(), 0);
  EXPECT_LE(cache.Count(), 5u);
  // Entries are all the same size, so an update lost from either the count or the byte total would
  // break this equality.
  EXPECT_EQ(cache.Bytes(), cache.Count() * kEntryBytes);
}

}  // namespace
}  // namespace quorbelix
