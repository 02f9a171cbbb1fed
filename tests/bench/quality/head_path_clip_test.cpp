// The head-path clip: deterministic, its known face boxes and motions agree with the frames, and
// the project's face detector finds the face where the clip says it is.

#include "bench/quality/head_path_clip.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "bench/quality/clip_frames.h"
#include "tests/support/test_support.h"

namespace quorbelix::quality {
namespace {

// A cheap clip of four small frames; a test that needs other conditions changes its own copy, so
// the fields not set here keep the defaults of HeadPathClipOptions.
HeadPathClipOptions SmallClip() {
  HeadPathClipOptions options;
  options.frame_size = {640, 360};
  options.face_height = 120;
  options.frames = 4;
  return options;
}

cv::Mat Photo() { return cv::imread(quorbelix::testing::FixturePath("images/astronaut.png").string()); }

TEST(HeadPathClip, TheSameOptionsMakeTheSameMovingFrames) {
  std::vector<HeadPathFrame> first, second;
  ASSERT_TRUE(MakeHeadPathClip(Photo(), SmallClip(), first).ok());
  ASSERT_TRUE(MakeHeadPathClip(Photo(), SmallClip(), second).ok());
  ASSERT_EQ(first.size(), 4u);
  for (std::size_t k = 0; k < first.size(); ++k) {
    EXPECT_EQ(cv::norm(first[k].picture, second[k].picture, cv::NORM_INF), 0.0) << "frame " << k;
    EXPECT_EQ(first[k].picture.size(), cv::Size(640, 360));
  }
  // Two runs of one still picture would also be equal, so the first two frames must differ as
  // well.
  EXPECT_GT(cv::norm(first[0].picture, first[1].picture, cv::NORM_L1), 0.0);
  HeadPathClipOptions reseeded = SmallClip();
  reseeded.seed = 70;
  std::vector<HeadPathFrame> other;
  ASSERT_TRUE(MakeHeadPathClip(Photo(), reseeded, other).ok());
  EXPECT_GT(cv::norm(first[0].picture, other[0].picture, cv::NORM_INF), 0.0);
}

TEST(HeadPathClip, TheMotionCarriesOneFrameOntoTheNext) {
  HeadPathClipOptions clean = SmallClip();
  // Noise, compression loss and shutter averaging would add differences that a motion matrix
  // cannot explain, so they are turned down and little but resampling error remains.
  clean.noise_levels = 0;
  clean.jpeg_quality = 0;
  clean.shutter_samples = 1;
  std::vector<HeadPathFrame> frames;
  ASSERT_TRUE(MakeHeadPathClip(Photo(), clean, frames).ok());
  const cv::Matx23d motion = MotionBetween(frames[1], frames[2]);
  // Frame 2 sampled at the motion's image of each pixel of frame 1 gives frame 1 back, in the face.
  cv::Mat carried;
  // The inverse-map flag makes OpenCV use the matrix as it stands, from output pixel to input
  // pixel; without it the matrix would be inverted first and the face carried the wrong way.
  cv::warpAffine(frames[2].picture, carried, motion, frames[1].picture.size(),
                 cv::INTER_LINEAR | cv::WARP_INVERSE_MAP);
  // The box may reach past the picture, and taking a cv::Mat region outside it throws, so it is
  // cut to the frame first.
  const cv::Rect face = cv::Rect(frames[1].face) & cv::Rect(0, 0, 640, 360);
  cv::Mat difference;
  cv::absdiff(carried(face), frames[1].picture(face), difference);
  EXPECT_LT(cv::mean(difference)[0], 3.0);
  // The same pixels without the carry must differ by more than 6 levels, twice the limit above, or
  // a clip that hardly moves would pass.
  cv::absdiff(frames[2].picture(face), frames[1].picture(face), difference);
  EXPECT_GT(cv::mean(difference)[0], 6.0) << "the frames must move";
}

TEST(HeadPathClip, TheDetectorFindsTheFaceWhereTheClipPutsIt) {
  std::vector<HeadPathFrame> frames;
  ASSERT_TRUE(MakeHeadPathClip(Photo(), SmallClip(), frames).ok());
  std::vector<cv::Mat> pictures;
  for (const HeadPathFrame& frame : frames) pictures.push_back(frame.picture);
  std::vector<cv::Rect2d> found;
  ASSERT_TRUE(DetectClipFaces(pictures, found).ok());
  ASSERT_EQ(found.size(), frames.size());
  for (std::size_t k = 0; k < frames.size(); ++k) {
    // For cv::Rect the | operator gives the bounding rectangle of both boxes, so this ratio is at
    // most intersection over union. Equal boxes shifted sideways by a third of their width score
    // (2/3) / (4/3) = 0.5 and just fail.
    const double overlap = (found[k] & frames[k].face).area() / (found[k] | frames[k].face).area();
    EXPECT_GT(overlap, 0.5) << "frame " << k;
  }
}

TEST(HeadPathClip, RefusesUnfitOptions) {
  std::vector<HeadPathFrame> frames;
  HeadPathClipOptions none = SmallClip();
  none.frames = 0;
  EXPECT_EQ(MakeHeadPathClip(Photo(), none, frames).message,
            "The head-path clip needs a photograph and at least one frame of a positive size");
  EXPECT_EQ(MakeHeadPathClip(cv::Mat(), SmallClip(), frames).message,
            "The head-path clip needs a photograph and at least one frame of a positive size");
  HeadPathClipOptions blur = SmallClip();
  blur.shutter_samples = 0;
  EXPECT_EQ(MakeHeadPathClip(Photo(), blur, frames).message, "The head-path options are out of range");
  EXPECT_TRUE(frames.empty());
}

}  // namespace
}  // namespace quorbelix::quality
