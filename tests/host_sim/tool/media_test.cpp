#include "host_sim/tool/media.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <string>

#include "host_sim/tool/frame_writer.h"
#include "tests/support/test_support.h"

namespace quorbelix::host_sim {
namespace {

cv::Mat Picture(int width, int height, int seed) {
  cv::Mat picture(height, width, CV_8UC3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      picture.at<cv::Vec3b>(y, x) =
          cv::Vec3b(static_cast<unsigned char>(x * 4 + seed), static_cast<unsigned char>(y * 4),
                    static_cast<unsigned char>(seed * 40));
    }
  }
  return picture;
}

TEST(FrameReaderTest, SequenceRunsFromTheFirstNumberToTheFirstGapAtOneSize) {
  quorbelix::testing::ScratchDirectory scratch;
  const std::filesystem::path pattern = scratch.path() / "f_%03d.png";
  for (int i : {3, 4, 5, 7}) ASSERT_TRUE(cv::imwrite(FrameFileName(pattern, i).string(), Picture(32, 24, i)));

  std::unique_ptr<FrameReader> reader;
  ASSERT_TRUE(FrameReader::Open(pattern, MediaKind::kSequence, reader).ok());
  EXPECT_EQ(reader->media_file(), scratch.path() / "f_003.png");
  EXPECT_EQ(reader->frame_count(), 3);
  EXPECT_EQ(reader->size(), cv::Size(32, 24));
  for (int i : {3, 4, 5}) {
    cv::Mat frame;
    bool done = true;
    ASSERT_TRUE(reader->Next(frame, done).ok());
    ASSERT_FALSE(done);
    EXPECT_EQ(cv::norm(frame, Picture(32, 24, i), cv::NORM_INF), 0.0) << i;
  }
  cv::Mat frame;
  bool done = false;
  ASSERT_TRUE(reader->Next(frame, done).ok());
  EXPECT_TRUE(done);

  ASSERT_TRUE(cv::imwrite(FrameFileName(pattern, 4).string(), Picture(30, 24, 4)));
  ASSERT_TRUE(FrameReader::Open(pattern, MediaKind::kSequence, reader).ok());
  ASSERT_TRUE(reader->Next(frame, done).ok());
  const Status second = reader->Next(frame, done);
  EXPECT_EQ(second.message, "Frame 2 of " + pattern.string() + " is 30x24; the first frame is 32x24.");

  const Status none = FrameReader::Open(scratch.path() / "g_%03d.png", MediaKind::kSequence, reader);
  EXPECT_EQ(none.message, "No frame file of " + (scratch.path() / "g_%03d.png").string() +
                              " exists (numbers 0 to 9999 were tried).");
}

TEST(FrameWriterTest, VideoRoundTripKeepsFramesSizeAndRate) {
  quorbelix::testing::ScratchDirectory scratch;
  const std::filesystem::path video = scratch.path() / "clip.avi";
  FrameWriter writer(video, MediaKind::kVideo, 12);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(writer.Write(Picture(64, 48, i)).ok());
  ASSERT_TRUE(writer.Close().ok());

  std::unique_ptr<FrameReader> reader;
  ASSERT_TRUE(FrameReader::Open(video, MediaKind::kVideo, reader).ok());
  EXPECT_EQ(reader->size(), cv::Size(64, 48));
  EXPECT_DOUBLE_EQ(reader->frames_per_second(), 12);
  int frames = 0;
  for (bool done = false;;) {
    cv::Mat frame;
    ASSERT_TRUE(reader->Next(frame, done).ok());
    if (done) break;
    // Motion JPEG is lossy: the picture comes back close, not exact.
    EXPECT_LT(cv::norm(frame, Picture(64, 48, frames), cv::NORM_L1) / frame.total() / 3, 4.0) << frames;
    ++frames;
  }
  EXPECT_EQ(frames, 3);
}

}  // namespace
}  // namespace quorbelix::host_sim
