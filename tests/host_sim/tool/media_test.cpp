#include "host_sim/tool/media.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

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

// A frame that a lossy codec keeps recognisable: its number as a bright bar's position.
cv::Mat Numbered(int width, int height, int number) {
  cv::Mat picture(height, width, CV_8UC3, cv::Scalar::all(40));
  picture.colRange(number % width, number % width + 1).setTo(cv::Scalar::all(230));
  return picture;
}

TEST(FrameReaderTest, SequenceRunsFromItsLowestToItsHighestNumberAtOneSize) {
  quorbelix::testing::ScratchDirectory scratch;
  const std::filesystem::path pattern = scratch.path() / "f_%03d.png";
  for (int i : {3, 4, 5}) ASSERT_TRUE(cv::imwrite(FrameFileName(pattern, i).string(), Picture(32, 24, i)));

  std::shared_ptr<FrameReader> reader;
  ASSERT_TRUE(FrameReader::Open(pattern, MediaKind::kSequence, {}, reader).ok());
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
  // The clip's frames by index, in any order.
  for (int i : {2, 0, 1}) {
    ASSERT_TRUE(reader->FrameAt(i, frame).ok());
    EXPECT_EQ(cv::norm(frame, Picture(32, 24, i + 3), cv::NORM_INF), 0.0) << i;
  }
  bool past_end = false;
  EXPECT_EQ(reader->FrameAt(3, frame, &past_end).code, StatusCode::kInvalidArgument);
  EXPECT_TRUE(past_end);
  EXPECT_TRUE(reader->first_failure().ok());

  ASSERT_TRUE(cv::imwrite(FrameFileName(pattern, 4).string(), Picture(30, 24, 4)));
  ASSERT_TRUE(FrameReader::Open(pattern, MediaKind::kSequence, {}, reader).ok());
  ASSERT_TRUE(reader->Next(frame, done).ok());
  const Status second = reader->Next(frame, done);
  EXPECT_EQ(second.message, "Frame 2 of " + pattern.string() + " is 30x24; the first frame is 32x24.");
  EXPECT_EQ(reader->first_failure().message, second.message);

  const Status none = FrameReader::Open(scratch.path() / "g_%03d.png", MediaKind::kSequence, {}, reader);
  EXPECT_EQ(none.message, "No frame file of " + (scratch.path() / "g_%03d.png").string() +
                              " exists (numbers 0 to 9999 were tried).");
}

// A gap between the lowest and the highest number stops the input before any frame is handed out,
// unless gaps are allowed: then the clip is the frames that exist, and a warning says which are not.
// A picture read ahead is answered, counted and cached as one decoded when asked for; one that
// cannot be decoded fails when asked for, as it would have without the read ahead.
TEST(FrameReaderTest, APictureReadAheadIsAnsweredAsIfDecodedWhenAskedFor) {
  quorbelix::testing::ScratchDirectory scratch;
  const std::filesystem::path pattern = scratch.path() / "f_%03d.png";
  for (int i : {0, 1, 2}) ASSERT_TRUE(cv::imwrite(FrameFileName(pattern, i).string(), Picture(32, 24, i)));
  {
    std::ofstream broken(FrameFileName(pattern, 3), std::ios::binary);
    broken << "not a picture";
  }
  std::shared_ptr<FrameReader> reader;
  ASSERT_TRUE(FrameReader::Open(pattern, MediaKind::kSequence, {}, reader).ok());
  ASSERT_EQ(reader->counters().decoded, 1);

  reader->ReadAhead(2);
  reader->ReadAhead(1);  // another picture is being read ahead: nothing
  cv::Mat frame;
  ASSERT_TRUE(reader->FrameAt(2, frame).ok());
  EXPECT_EQ(cv::norm(frame, Picture(32, 24, 2), cv::NORM_INF), 0.0);
  EXPECT_EQ(reader->counters().decoded, 2);
  EXPECT_EQ(reader->counters().cached_frames, 2u);
  ASSERT_TRUE(reader->FrameAt(1, frame).ok());
  EXPECT_EQ(cv::norm(frame, Picture(32, 24, 1), cv::NORM_INF), 0.0);
  EXPECT_EQ(reader->counters().decoded, 3);

  reader->ReadAhead(3);
  const Status broken = reader->FrameAt(3, frame);
  EXPECT_EQ(broken.message, "The picture " + FrameFileName(pattern, 3).string() + " could not be read.");
  EXPECT_EQ(reader->first_failure().message, broken.message);
  // Outside the clip, or already cached: nothing to read.
  reader->ReadAhead(4);
  reader->ReadAhead(2);
  EXPECT_EQ(reader->counters().decoded, 4);
}

TEST(FrameReaderTest, SequenceWithAMissingMiddleFrameIsRefusedOrSkippedWhenAllowed) {
  quorbelix::testing::ScratchDirectory scratch;
  const std::filesystem::path pattern = scratch.path() / "f_%03d.png";
  for (int i : {1, 2, 4, 7}) ASSERT_TRUE(cv::imwrite(FrameFileName(pattern, i).string(), Picture(16, 8, i)));

  std::shared_ptr<FrameReader> reader;
  const Status refused = FrameReader::Open(pattern, MediaKind::kSequence, {}, reader);
  EXPECT_EQ(refused.message, "The sequence " + pattern.string() +
                                 " lacks frame 3 (f_003.png) and 2 more between its frames 1 and 7; "
                                 "--skip-missing-frames renders only the frames that exist.");
  EXPECT_EQ(reader, nullptr);

  ASSERT_TRUE(FrameReader::Open(pattern, MediaKind::kSequence, {.skip_missing_frames = true}, reader).ok());
  EXPECT_EQ(reader->frame_count(), 4);
  cv::Mat frame;
  ASSERT_TRUE(reader->FrameAt(3, frame).ok());
  EXPECT_EQ(cv::norm(frame, Picture(16, 8, 7), cv::NORM_INF), 0.0);
  EXPECT_EQ(reader->TakeWarnings(),
            std::vector<std::string>{"the sequence " + pattern.string() +
                                     " lacks frame 3 (f_003.png) and 2 more between its frames 1 and 7; "
                                     "only the 4 frames that exist are rendered."});
  EXPECT_TRUE(reader->TakeWarnings().empty());
}

// Frames asked for out of order come back equal to the frames read in order, the decoder seeking
// only backwards or far ahead, and the cache stays within its budget.
TEST(FrameReaderTest, VideoFramesAreDecodedOnDemandIntoABoundedCache) {
  quorbelix::testing::ScratchDirectory scratch;
  constexpr int kFrames = 70;
  for (const char* name : {"clip.avi", "clip.mp4"}) {
    SCOPED_TRACE(name);
    const std::filesystem::path video = scratch.path() / name;
    FrameWriter writer(video, MediaKind::kVideo, 25);
    for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(writer.Write(Numbered(96, 16, i)).ok());
    writer.Close();

    std::shared_ptr<FrameReader> in_order;
    ASSERT_TRUE(FrameReader::Open(video, MediaKind::kVideo, {}, in_order).ok());
    ASSERT_EQ(in_order->frame_count(), kFrames);
    std::vector<cv::Mat> expected;
    for (bool done = false;;) {
      cv::Mat frame;
      ASSERT_TRUE(in_order->Next(frame, done).ok());
      if (done) break;
      expected.push_back(frame.clone());
    }
    ASSERT_EQ(expected.size(), static_cast<std::size_t>(kFrames));
    EXPECT_EQ(in_order->counters().seeks, 0);

    // Room for five frames.
    const std::size_t frame_bytes = expected.front().total() * expected.front().elemSize();
    std::shared_ptr<FrameReader> reader;
    ASSERT_TRUE(FrameReader::Open(video, MediaKind::kVideo, {}, reader, 5 * frame_bytes).ok());
    struct Step {
      int index;
      int seeks;  // after the step
    };
    // Forwards within the read-ahead distance and cache hits read on; backwards past the cache and
    // far ahead seek.
    const Step steps[] = {{3, 0},  {1, 0}, {40, 0}, {38, 0}, {30, 1}, {31, 1},
                          {69, 1}, {0, 2}, {60, 3}, {61, 3}, {69, 3}, {12, 4}};
    for (const Step& step : steps) {
      SCOPED_TRACE("frame " + std::to_string(step.index));
      cv::Mat frame;
      ASSERT_TRUE(reader->FrameAt(step.index, frame).ok());
      EXPECT_EQ(cv::norm(frame, expected[static_cast<std::size_t>(step.index)], cv::NORM_INF), 0.0);
      const FrameReader::Counters counters = reader->counters();
      EXPECT_EQ(counters.seeks, step.seeks);
      EXPECT_LE(counters.cached_bytes, 5 * frame_bytes);
      EXPECT_LE(counters.cached_frames, 5u);
    }
    cv::Mat frame;
    bool past_end = false;
    EXPECT_FALSE(reader->FrameAt(kFrames, frame, &past_end).ok());
    EXPECT_TRUE(past_end);
  }
}

TEST(FrameWriterTest, VideoRoundTripKeepsFramesSizeAndRate) {
  quorbelix::testing::ScratchDirectory scratch;
  const std::filesystem::path video = scratch.path() / "clip.avi";
  FrameWriter writer(video, MediaKind::kVideo, 12);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(writer.Write(Picture(64, 48, i)).ok());
  ASSERT_TRUE(writer.Close().ok());

  std::shared_ptr<FrameReader> reader;
  ASSERT_TRUE(FrameReader::Open(video, MediaKind::kVideo, {}, reader).ok());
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

// A JPEG cut anywhere after its header ends early, baseline or progressive; a whole one does not,
// nor one followed by other bytes, nor bytes that are not a JPEG.
TEST(JpegEndsEarlyTest, FindsTheCutWhereverTheDataStops) {
  const cv::Mat picture = Picture(64, 48, 3);
  for (const int progressive : {0, 1}) {
    SCOPED_TRACE(progressive ? "progressive" : "baseline");
    std::vector<std::uint8_t> jpeg;
    ASSERT_TRUE(cv::imencode(".jpg", picture, jpeg, {cv::IMWRITE_JPEG_PROGRESSIVE, progressive}));
    EXPECT_FALSE(JpegEndsEarly(jpeg));
    std::vector<std::uint8_t> followed = jpeg;
    followed.insert(followed.end(), {0x00, 0x11, 0xFF, 0x22});
    EXPECT_FALSE(JpegEndsEarly(followed));
    for (const double kept : {0.2, 0.5, 0.9, 0.999}) {
      const auto size = static_cast<std::size_t>(static_cast<double>(jpeg.size()) * kept);
      EXPECT_TRUE(JpegEndsEarly(std::span(jpeg).first(size))) << kept;
    }
    EXPECT_TRUE(JpegEndsEarly(std::span(jpeg).first(jpeg.size() - 2))) << "without its end marker";
  }
  std::vector<std::uint8_t> png;
  ASSERT_TRUE(cv::imencode(".png", picture, png));
  EXPECT_FALSE(JpegEndsEarly(std::span(png).first(png.size() / 2)));
  EXPECT_FALSE(JpegEndsEarly({}));
}

}  // namespace
}  // namespace quorbelix::host_sim
