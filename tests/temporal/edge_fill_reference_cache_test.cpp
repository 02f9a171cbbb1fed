// Edge-fill reference cache: eviction by count and by bytes with the renderer's limits, the
// newest entry kept, present keys, keys that differ only by encoding, and threads inserting,
// looking up and clearing while handed-out images stay valid.

#include "temporal/edge_fill_reference_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <opencv2/core.hpp>
#include <thread>
#include <vector>

namespace quorbelix {
namespace {

constexpr std::size_t kRendererBytes = 536870912;

// A frame-sized header over a small buffer: the cache counts its bytes but never reads them, so
// the tests need not allocate hundreds of megabytes.
cv::Mat Unread(int rows, int cols) {
  static float buffer[3];
  return cv::Mat(rows, cols, CV_32FC3, buffer);
}

EdgeFillReferenceCache::Key KeyOf(const std::string& id, int encoding = 0, int width = 64, int height = 32) {
  return {id, encoding, width, height};
}

TEST(EdgeFillReferenceCache, EvictsByCountAndBytesKeepingTheNewest) {
  EdgeFillReferenceCache cache(4, kRendererBytes);
  const std::size_t uhd = std::size_t{3840} * 2160 * 3 * sizeof(float);  // about 95 MiB
  std::shared_ptr<const cv::Mat> first;
  for (int i = 0; i < 4; ++i) {
    auto image = cache.Insert(KeyOf("uhd" + std::to_string(i)), Unread(2160, 3840));
    if (i == 0) first = image;
  }
  EXPECT_EQ(cache.Entries(), 4u);
  EXPECT_EQ(cache.Bytes(), 4 * uhd);
  ASSERT_NE(cache.Lookup(KeyOf("uhd0")), nullptr);  // now the most recently used
  cache.Insert(KeyOf("uhd4"), Unread(2160, 3840));
  EXPECT_EQ(cache.Entries(), 4u);
  EXPECT_EQ(cache.Lookup(KeyOf("uhd1")), nullptr);  // the least recently used went
  EXPECT_NE(cache.Lookup(KeyOf("uhd0")), nullptr);

  // Two 8K references (about 380 MiB each) exceed the byte limit together.
  EdgeFillReferenceCache big(4, kRendererBytes);
  big.Insert(KeyOf("8k-a"), Unread(4320, 7680));
  big.Insert(KeyOf("8k-b"), Unread(4320, 7680));
  EXPECT_EQ(big.Entries(), 1u);
  EXPECT_EQ(big.Lookup(KeyOf("8k-a")), nullptr);
  EXPECT_EQ(big.Bytes(), std::size_t{7680} * 4320 * 3 * sizeof(float));

  // One image above the byte limit stays as the only entry; a limit of 0 entries means 1.
  EdgeFillReferenceCache tiny(0, 100);
  tiny.Insert(KeyOf("a"), cv::Mat(32, 64, CV_32FC3));
  EXPECT_EQ(tiny.Entries(), 1u);
  tiny.Insert(KeyOf("b"), cv::Mat(1, 1, CV_32FC3));
  EXPECT_EQ(tiny.Entries(), 1u);
  EXPECT_NE(tiny.Lookup(KeyOf("b")), nullptr);
}

TEST(EdgeFillReferenceCache, KeysAndSharedImages) {
  EdgeFillReferenceCache cache(4, kRendererBytes);
  cv::Mat pixels(32, 64, CV_32FC3, cv::Scalar::all(0.25));
  const auto stored = cache.Insert(KeyOf("frame"), pixels);
  EXPECT_EQ(stored->data, pixels.data);  // shared, not copied
  const auto again = cache.Insert(KeyOf("frame"), cv::Mat(32, 64, CV_32FC3, cv::Scalar::all(0.9)));
  EXPECT_EQ(again, stored);
  EXPECT_EQ(cache.Entries(), 1u);
  for (const auto& other :
       {KeyOf("frame", 1), KeyOf("frame", 0, 65), KeyOf("frame", 0, 64, 33), KeyOf("frame2")}) {
    EXPECT_EQ(cache.Lookup(other), nullptr);
  }
  cache.Clear();
  EXPECT_EQ(cache.Entries(), 0u);
  EXPECT_EQ(cache.Bytes(), 0u);
  EXPECT_EQ(stored->at<cv::Vec3f>(5, 5)[0], 0.25f);  // still valid for its holder
}

TEST(EdgeFillReferenceCache, ThreadsInsertLookUpAndClear) {
  EdgeFillReferenceCache cache(3, 6 * 32 * 64 * 3 * sizeof(float));
  std::atomic<int> checked{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        const int id = (i + t) % 6;
        const auto key = KeyOf("frame" + std::to_string(id));
        std::shared_ptr<const cv::Mat> image = t == 7 && i % 10 == 0 ? nullptr : cache.Lookup(key);
        if (!image) image = cache.Insert(key, cv::Mat(32, 64, CV_32FC3, cv::Scalar::all(id)));
        if (t == 7 && i % 25 == 0) cache.Clear();
        // Whatever happened to the cache meanwhile, the image handed out is intact.
        if (image->at<cv::Vec3f>(31, 63)[2] == static_cast<float>(id)) checked.fetch_add(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(checked.load(), 8 * 300);
  EXPECT_LE(cache.Entries(), 3u);
}

}  // namespace
}  // namespace quorbelix
