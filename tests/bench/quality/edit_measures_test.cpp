// The edit measures on synthetic clips whose answers are known: a textured scene that moves by
// whole pixels, and edits that move with it, flicker, blur the face or are pasted with a hard edge.

#include "bench/quality/edit_measures.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>
#include <vector>

namespace quorbelix::quality {
namespace {

const cv::Size kSize(320, 240);
const cv::Rect2d kFace(120, 70, 80, 100);

// A smooth random texture of mid grey, larger than the frame so that it can move.
cv::Mat Texture() {
  cv::Mat noise(kSize.height + 80, kSize.width + 80, CV_32FC3);
  cv::RNG rng(7);
  rng.fill(noise, cv::RNG::NORMAL, 0.0, 60.0);
  cv::GaussianBlur(noise, noise, cv::Size(), 1.5);
  return noise + cv::Scalar::all(128.0);
}

// The texture shifted right by `dx` whole pixels (the frame's content moves by +dx).
cv::Mat Shifted(const cv::Mat& texture, int dx) {
  return texture(cv::Rect(40 - dx, 40, kSize.width, kSize.height));
}

cv::Mat Bgr8(const cv::Mat& floats) {
  cv::Mat out;
  floats.convertTo(out, CV_8UC3);
  return out;
}

cv::Matx23d Translation(double dx) { return {1, 0, dx, 0, 1, 0}; }

// A soft bump of `levels` centred on the face, as a one-channel float picture.
cv::Mat Bump(double levels, const cv::Rect2d& face) {
  cv::Mat bump = cv::Mat::zeros(kSize, CV_32F);
  cv::circle(bump, (face.tl() + face.br()) / 2, 25, cv::Scalar(levels), cv::FILLED);
  cv::GaussianBlur(bump, bump, cv::Size(), 8.0);
  return bump;
}

cv::Mat Plus(const cv::Mat& frame_floats, const cv::Mat& one_channel) {
  cv::Mat planes[] = {one_channel, one_channel, one_channel}, three;
  cv::merge(planes, 3, three);
  return Bgr8(frame_floats + three);
}

struct Clip {
  std::vector<cv::Mat> original, edited;
  std::vector<cv::Rect2d> faces;
  std::vector<cv::Matx23d> motions;
};

enum class Edit { kMovesWithFace, kFlickers };

// Four frames moving `step` pixels a frame with an edit of 6 levels' amplitude.
Clip Make(int step, Edit edit) {
  const cv::Mat texture = Texture();
  Clip clip;
  for (int k = 0; k < 4; ++k) {
    const cv::Mat frame = Shifted(texture, step * k);
    const cv::Rect2d face = kFace + cv::Point2d(step * k, 0);
    const double sign = edit == Edit::kFlickers && k % 2 == 1 ? -1.0 : 1.0;
    clip.original.push_back(Bgr8(frame));
    clip.edited.push_back(Plus(frame, Bump(sign * 6.0, face)));
    clip.faces.push_back(face);
    if (k < 3) clip.motions.push_back(Translation(step));
  }
  return clip;
}

double ClipJitter(const Clip& clip, bool follow_given_motion) {
  EditMeasures measures;
  const std::vector<cv::Matx23d> none;
  EXPECT_TRUE(MeasureEdit({clip.original, clip.edited, clip.faces, follow_given_motion ? clip.motions : none},
                          EditMeasureOptions{}, measures)
                  .ok());
  return measures.jitter;
}

TEST(EditJitter, AnEditThatMovesWithTheFaceHasNone) {
  // Still, with the motion given or with flow, the edit does not change from frame to frame.
  EXPECT_EQ(ClipJitter(Make(0, Edit::kMovesWithFace), true), 0.0);
  EXPECT_LT(ClipJitter(Make(0, Edit::kMovesWithFace), false), 0.05);
  // Moving: carried along the motion the differences line up; compared in place they would not.
  EXPECT_LT(ClipJitter(Make(4, Edit::kMovesWithFace), true), 0.05);
  EXPECT_LT(ClipJitter(Make(4, Edit::kMovesWithFace), false), 0.3);
  Clip wrong_way = Make(4, Edit::kMovesWithFace);
  for (cv::Matx23d& motion : wrong_way.motions) motion = Translation(-4);
  EXPECT_GT(ClipJitter(wrong_way, true), 0.5);
}

TEST(EditJitter, AFlickeringEditHasTwiceItsAmplitudeWhereItIsFlat) {
  // The bump alternates between +6 and -6 levels: 12 levels of change at its flat top. Over the
  // face ellipse the root mean square follows the bump's profile; measured against the profile
  // itself it is exact.
  const Clip clip = Make(4, Edit::kFlickers);
  const cv::Mat profile = Bump(12.0, kFace);
  cv::Mat squares = profile.mul(profile);
  const cv::Mat mask = FaceEllipseMask(kSize, kFace);
  const double expected = std::sqrt(cv::mean(squares, mask)[0]);
  EXPECT_NEAR(ClipJitter(clip, true), expected, 0.03 * expected);
  EXPECT_NEAR(ClipJitter(clip, false), expected, 0.1 * expected);
}

TEST(EditDetail, BlurringTheFaceLowersTheRatioAndNoEditKeepsIt) {
  const Clip clip = Make(0, Edit::kMovesWithFace);
  std::vector<cv::Mat> blurred;
  for (const cv::Mat& frame : clip.original) {
    cv::Mat copy = frame.clone();
    cv::GaussianBlur(frame, copy, cv::Size(), 1.5);
    blurred.push_back(copy);
  }
  EditMeasures same, soft;
  ASSERT_TRUE(MeasureEdit({clip.original, clip.original, clip.faces, clip.motions}, {}, same).ok());
  ASSERT_TRUE(MeasureEdit({clip.original, blurred, clip.faces, clip.motions}, {}, soft).ok());
  EXPECT_EQ(same.detail_ratio, 1.0);
  EXPECT_EQ(same.jitter, 0.0);
  EXPECT_EQ(same.seam, 1.0);
  EXPECT_LT(soft.detail_ratio, 0.5);
}

TEST(EditSeam, AHardEdgeShowsAndAFeatheredOneDoesNot) {
  const cv::Mat frame = Shifted(Texture(), 0);
  cv::Mat hard_disc = cv::Mat::zeros(kSize, CV_32F);
  cv::circle(hard_disc, (kFace.tl() + kFace.br()) / 2, 60, cv::Scalar(25.0), cv::FILLED);
  cv::Mat feathered;
  cv::GaussianBlur(hard_disc, feathered, cv::Size(), 20.0);
  const cv::Mat original = Luma(Bgr8(frame));
  const double hard = SeamEnergy(original, Luma(Plus(frame, hard_disc)), kFace, {});
  const double soft = SeamEnergy(original, Luma(Plus(frame, feathered)), kFace, {});
  EXPECT_GT(hard, 2.0);
  EXPECT_LT(soft, 1.3);
  EXPECT_GT(soft, 0.7);
}

TEST(EditMeasures, RefusesUnfitClips) {
  const Clip clip = Make(2, Edit::kMovesWithFace);
  const std::vector<cv::Mat> short_clip(clip.edited.begin(), clip.edited.end() - 1);
  const std::vector<cv::Matx23d> few_motions(clip.motions.begin(), clip.motions.end() - 1);
  std::vector<cv::Rect2d> outside = clip.faces;
  outside[1] = cv::Rect2d(-500, -500, 40, 40);
  std::vector<cv::Mat> grey = clip.edited;
  cv::cvtColor(clip.edited[2], grey[2], cv::COLOR_BGR2GRAY);
  struct Case {
    EditClip input;
    const char* message;
  };
  const Case cases[] = {
      {{clip.original, short_clip, clip.faces, clip.motions},
       "The original and edited clips must have the same number of frames, with one face each"},
      {{clip.original, clip.edited, clip.faces, few_motions},
       "A clip of motions needs one motion for each pair of frames"},
      {{clip.original, clip.edited, outside, clip.motions},
       "Every face must lie inside the frame with a positive size"},
      {{clip.original, grey, clip.faces, clip.motions},
       "Every frame must be 8-bit BGR of the first frame's size"},
  };
  for (const Case& c : cases) {
    EditMeasures measures;
    const Status status = MeasureEdit(c.input, {}, measures);
    EXPECT_EQ(status.code, StatusCode::kInvalidArgument) << c.message;
    EXPECT_EQ(status.message, c.message);
  }
}

}  // namespace
}  // namespace quorbelix::quality
