#include "detail/flow/flow_scratch.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <thread>

namespace quorbelix {
namespace {

constexpr std::uint64_t kFloat = sizeof(float);

// A block given back serves the next request it fits best, up to twice the request; a smaller
// request, or a size none fits, gets a new block.
TEST(FlowScratchStoreTest, ABlockGivenBackServesTheRequestItFitsBest) {
  FlowScratchStore store(1 << 20);
  cv::Mat big = store.Take(1000);
  cv::Mat small = store.Take(600);
  ASSERT_EQ(big.total(), 1000u);
  ASSERT_TRUE(big.isContinuous());
  ASSERT_EQ(big.type(), CV_32FC1);
  const float* big_data = big.ptr<float>();
  const float* small_data = small.ptr<float>();
  store.Give(std::move(big));
  store.Give(std::move(small));
  EXPECT_EQ(store.held(), 1600 * kFloat);

  cv::Mat fits_small = store.Take(550);  // both fit: the smaller one serves
  EXPECT_EQ(fits_small.ptr<float>(), small_data);
  cv::Mat too_small_a_request = store.Take(400);  // the 1000 is more than twice 400
  EXPECT_NE(too_small_a_request.ptr<float>(), big_data);
  EXPECT_EQ(too_small_a_request.total(), 400u);
  cv::Mat too_large_a_request = store.Take(1001);
  EXPECT_NE(too_large_a_request.ptr<float>(), big_data);
  cv::Mat fits_big = store.Take(700);
  EXPECT_EQ(fits_big.ptr<float>(), big_data);
  EXPECT_EQ(store.held(), 0u);
}

// The idle bytes never pass the limit: the longest-kept blocks go first, a block larger than the
// limit is not kept, and a release frees everything.
TEST(FlowScratchStoreTest, TheIdleBytesStayWithinTheLimit) {
  FlowScratchStore store(3000 * kFloat);
  cv::Mat blocks[4] = {store.Take(1000), store.Take(1000), store.Take(1000), store.Take(1000)};
  const float* data[4];
  for (int i = 0; i < 4; ++i) data[i] = blocks[i].ptr<float>();
  for (cv::Mat& b : blocks) store.Give(std::move(b));
  EXPECT_EQ(store.held(), 3000 * kFloat);
  std::set<const float*> kept;
  for (int i = 1; i < 4; ++i) {
    blocks[i] = store.Take(1000);
    kept.insert(blocks[i].ptr<float>());
  }
  EXPECT_EQ(kept, (std::set<const float*>{data[1], data[2], data[3]}))
      << "the first block given back was freed";
  EXPECT_EQ(store.held(), 0u);
  for (int i = 1; i < 4; ++i) store.Give(std::move(blocks[i]));

  store.Give(cv::Mat(1, 3001, CV_32FC1));
  EXPECT_EQ(store.held(), 3000 * kFloat) << "a block larger than the limit is not kept";
  store.Release();
  EXPECT_EQ(store.held(), 0u);
}

// Large blocks get spares only while the demand grows: each Take that passes the most blocks out
// since the last release makes up one block beyond that peak, faulted in off the caller; takes that
// stay within the peak fault nothing in, and small requests never get spares.
TEST(FlowScratchStoreTest, SparesFollowTheGrowthOfTheLargeBlocksOut) {
  FlowScratchStore store(2000 * kFloat, 1000);  // keeps two of the three blocks a round takes
  const std::uint64_t block = 1000 * kFloat;

  cv::Mat out[3];
  for (cv::Mat& m : out) {  // a miss, then two takes of the spare: each a new peak and a new spare
    m = store.Take(1000);
    store.WaitForSpares();
    EXPECT_EQ(store.held(), block);
  }
  for (cv::Mat& m : out) store.Give(std::move(m));
  ASSERT_EQ(store.held(), 2 * block);

  for (cv::Mat& m : out) m = store.Take(1000);  // as many as before: two kept, one new
  store.WaitForSpares();
  EXPECT_EQ(store.held(), 0u) << "no new peak: nothing faulted in";
  for (cv::Mat& m : out) store.Give(std::move(m));

  cv::Mat small = store.Take(999);
  store.WaitForSpares();
  EXPECT_EQ(small.total(), 1000u);
  EXPECT_EQ(store.held(), block) << "no spare for a small request";
  store.Give(std::move(small));

  store.Release();  // the demand is learnt again
  cv::Mat after = store.Take(1000);
  store.WaitForSpares();
  EXPECT_EQ(store.held(), block);
  store.Give(std::move(after));
}

// A spare counts against the limit and is never kept at the cost of an idle block: while the idle
// blocks leave no room for it, none is faulted in.
TEST(FlowScratchStoreTest, SparesStayWithinTheLimit) {
  FlowScratchStore store(2000 * kFloat, 1000);
  store.Give(cv::Mat(1, 999, CV_32FC1));
  store.Give(cv::Mat(1, 999, CV_32FC1));
  cv::Mat first = store.Take(1000);  // a miss and a new peak, but no room
  store.WaitForSpares();
  EXPECT_EQ(store.held(), 1998 * kFloat);

  cv::Mat small = store.Take(999);
  cv::Mat second = store.Take(1000);  // a new peak, and room for one beside the small block
  store.WaitForSpares();
  EXPECT_EQ(store.held(), 1999 * kFloat);
}

// A lease gives its blocks back when it goes, also when the call that held it throws.
TEST(FlowScratchStoreTest, ALeaseGivesItsBlocksBackHoweverTheCallEnds) {
  FlowScratchStore store(1 << 20);
  const float* first = nullptr;
  try {
    FlowScratchLease lease(store);
    first = lease.Floats(500);
    lease.Floats(200)[199] = 1.0f;
    EXPECT_EQ(store.held(), 0u);
    throw std::runtime_error("stop");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(store.held(), 700 * kFloat);
  FlowScratchLease again(store);
  EXPECT_EQ(again.Floats(500), first);
}

// An image made with the allocator lives on a block of the store, shared by its copies and given
// back when the last of them goes, on whichever thread; the next image of that size takes the same
// block. A clone takes none.
TEST(FlowScratchStoreTest, ImagesOfTheAllocatorGiveTheirBlockBackAtTheirLastReference) {
  FlowScratchStore store(1 << 22);
  FlowScratchAllocator allocator(store);
  cv::Mat image;
  image.allocator = &allocator;
  image.create(30, 21, CV_32FC3);
  ASSERT_TRUE(image.isContinuous());
  EXPECT_EQ(image.step[0], 21u * 3u * kFloat);
  image.setTo(cv::Scalar(1.0f, 2.0f, 3.0f));
  const uchar* pixels = image.data;
  cv::Mat copy = image;
  const cv::Mat clone = image.clone();
  image.release();
  EXPECT_EQ(store.held(), 0u) << "a copy still holds the block";
  EXPECT_EQ(copy.at<cv::Vec3f>(29, 20), cv::Vec3f(1.0f, 2.0f, 3.0f));
  std::thread([moved = std::move(copy)]() mutable { moved.release(); }).join();
  EXPECT_EQ(store.held(), 30u * 21u * 3u * kFloat);
  EXPECT_EQ(clone.at<cv::Vec3f>(0, 0), cv::Vec3f(1.0f, 2.0f, 3.0f));

  cv::Mat again;
  again.allocator = &allocator;
  again.create(21, 30, CV_32FC3);
  EXPECT_EQ(again.data, pixels);
  EXPECT_EQ(store.held(), 0u);
  again.release();
  EXPECT_EQ(store.held(), 30u * 21u * 3u * kFloat);
}

}  // namespace
}  // namespace quorbelix
