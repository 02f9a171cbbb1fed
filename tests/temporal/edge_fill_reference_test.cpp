// Frame-edge reference search over a fake frame provider: candidate order and the distance
// ramp, the outcomes without a reference, the two sides with cuts, lost faces, missing frames
// and misses, pose averaging, and cancellation.

#include "temporal/edge_fill_reference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <numbers>
#include <opencv2/core.hpp>
#include <vector>

#include "temporal/edge_fill_similarity.h"
#include "temporal/face_depth.h"

namespace quorbelix {
namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

// The canonical face 200 pixels wide with its eyes' midpoint at (cx, 300), optionally turned.
std::vector<Point2d> FaceAt(double cx, double degrees = 0.0) {
  // The turn is about the eyes' midpoint; positive degrees swing the face's down axis toward -x.
  const double r = degrees * std::numbers::pi / 180.0;
  std::vector<Point2d> points;
  for (const Point2d& p : CanonicalFaceLayout()) {
    const double x = 200.0 * p.x, y = 200.0 * p.y;
    points.push_back({cx + std::cos(r) * x - std::sin(r) * y, 300.0 + std::sin(r) * x + std::cos(r) * y});
  }
  return points;
}

// Frames whose face sits at cx = 60 + slope x |frame - centre|: touching the left border near
// the centre, clear of it far enough away.
class FakeFrames : public EdgeFillFrames {
 public:
  struct Frame {
    std::vector<FaceDetection> faces;
    std::int32_t selected = 0;
    std::vector<Point2d> landmarks;
    Status status;
  };

  // Fills 121 frames, more than the 48 on each side that the search may reach. The slope sets how
  // soon a face is clear: at slope 2 it is at cx = 108 at distance 24 and at 116 at distance 28.
  FakeFrames(std::int64_t centre, double slope) {
    for (std::int64_t f = centre - 60; f <= centre + 60; ++f) {
      const double cx = 60.0 + slope * static_cast<double>(std::llabs(f - centre));
      Frame frame;
      frame.landmarks = FaceAt(cx);
      // The detection is derived from the same landmarks, so box and points agree unless a test
      // changes one of them.
      frame.faces = {EdgeFillDetectionFromLandmarks(frame.landmarks)};
      frames[f] = frame;
    }
    // One flat dark and one flat bright image give the two shots clearly different signatures.
    for (int shot = 0; shot < 2; ++shot) {
      const cv::Mat image(32, 32, CV_8UC3, cv::Scalar::all(shot == 0 ? 30 : 220));
      ShotPixelView view{
          image.data, static_cast<std::int64_t>(image.step), 32, 32, 3, ShotSampleDepth::kUnsigned8};
      EXPECT_TRUE(ComputeShotSignature(view, signatures[shot]).ok());
    }
  }

  // Counts every request, failed ones too. An absent frame and a frame with a scripted status both
  // return before out is touched.
  Status Analysis(std::int64_t frame, EdgeFillFace& out) override {
    ++analyses;
    const auto found = frames.find(frame);
    if (found == frames.end()) return Status::Error(StatusCode::kHostInputMissing, "No such frame.");
    if (!found->second.status.ok()) return found->second.status;
    out.identity = "frame-" + std::to_string(frame);
    out.faces = found->second.faces;
    out.selected = found->second.selected;
    out.landmarks = found->second.landmarks;
    return Status::Ok();
  }

  // With the default cut, far beyond the frames in use, every frame belongs to the first shot.
  const ShotSignature* Signature(std::int64_t frame) override { return &signatures[frame >= cut ? 1 : 0]; }

  std::map<std::int64_t, Frame> frames;
  std::int64_t cut = 1 << 30;  // first frame of the second shot
  ShotSignature signatures[2];
  int analyses = 0;
};

// The centre must be one of the fake's frames: operator[] would insert an empty one, and faces[0]
// would then be out of range.
EdgeFillRequest RequestAt(FakeFrames& fake, std::int64_t centre, double clip_start = 0,
                          double clip_end = 400) {
  EdgeFillRequest r;
  r.time = static_cast<double>(centre);
  r.clip_start = clip_start;
  r.clip_end = clip_end;
  r.width = kWidth;
  r.height = kHeight;
  r.detection = fake.frames[centre].faces[0];
  r.landmarks = fake.frames[centre].landmarks;
  return r;
}

TEST(EdgeFillReference, CandidateOrderAndRamp) {
  // Candidates are the multiples of 4 up to 48 frames away, nearest first and the earlier one
  // first on a tie. Frame 100 itself is left out, which gives 12 on each side.
  const std::vector<std::int64_t> at100 = EdgeFillCandidateFrames(100.0, 0, 400);
  ASSERT_EQ(at100.size(), 24u);
  EXPECT_EQ(at100[0], 96);
  EXPECT_EQ(at100[1], 104);
  EXPECT_EQ(at100.back(), 148);
  // Between frames, 100 is no longer the frame being rendered, so it becomes a candidate and the
  // nearest one.
  const std::vector<std::int64_t> fractional = EdgeFillCandidateFrames(100.25, 0, 400);
  ASSERT_EQ(fractional.size(), 25u);
  EXPECT_EQ(fractional[0], 100);
  // Distances from 3 run 1, 3, 5, 9 and so on; 48 is 45 away, while 52 would be 49 away and is
  // dropped. The clip start removes everything below 0.
  const std::vector<std::int64_t> near_start = EdgeFillCandidateFrames(3.0, 0, 400);
  const std::vector<std::int64_t> expected{4, 0, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48};
  EXPECT_EQ(near_start, expected);
  // -12 and -8 are both 2 frames away and the earlier wins; -28 is the last multiple of 4 inside
  // the clip.
  const std::vector<std::int64_t> negative = EdgeFillCandidateFrames(-10.0, -30, 0);
  EXPECT_EQ(negative.front(), -12);  // absolute multiples of 4
  EXPECT_EQ(negative.back(), -28);
  for (double bad : {std::nan(""), 1e16, 402.0})
    EXPECT_TRUE(EdgeFillCandidateFrames(bad, 0, 400).empty()) << bad;
  EXPECT_TRUE(EdgeFillCandidateFrames(5, 10, 0).empty());
  // This clip lies between two whole frames, so it holds none.
  EXPECT_TRUE(EdgeFillCandidateFrames(5.2, 5.1, 5.9).empty());

  // The strength is 1 up to distance 42 and falls along a smoothstep to 0 at 49. At 43, t = 1/7
  // and 1 - t * t * (3 - 2t) = 0.9446. The sign of the distance does not matter.
  const double ramp[][2] = {{0, 1},       {42, 1},      {43, 0.9446}, {44, 0.8017}, {45, 0.6064},
                            {46, 0.3936}, {47, 0.1983}, {48, 0.0554}, {49, 0},      {-46, 0.3936}};
  for (const auto& r : ramp) EXPECT_NEAR(FrameEdgeFillStrength(int(r[0])), r[1], 5e-5) << r[0];

  const std::vector<Point2d> inside = FaceAt(300);
  EXPECT_TRUE(LandmarksClearOfFrameEdge(inside, kWidth, kHeight));
  EXPECT_FALSE(LandmarksClearOfFrameEdge(FaceAt(100), kWidth, kHeight));
  // Two lists that count as clear although they reach outside the image: 145 points that all
  // coincide, and a face cut to 144 points, one short of the whole outline.
  EXPECT_TRUE(LandmarksClearOfFrameEdge(std::vector<Point2d>(145, Point2d{-5, -5}), kWidth, kHeight));
  const std::vector<Point2d> outside = FaceAt(50);
  EXPECT_TRUE(LandmarksClearOfFrameEdge(std::span(outside).first(144), kWidth, kHeight));
  // The width is a straight-line distance, so a small height difference between its two ends makes
  // it slightly more than 200.
  EXPECT_NEAR(EdgeFillFaceWidth(inside), 200.0 * std::hypot(1.0, 0.0039), 1e-9);
}

TEST(EdgeFillReference, FindsTheNearestClearFrameAndAveragesThePose) {
  // Frames 72 and 128 are equally far and equally clear; the earlier one is expected.
  FakeFrames fake(100, 2.0);  // clear from distance 28
  EdgeFillReference out;
  ASSERT_TRUE(ResolveFrameEdgeReference(RequestAt(fake, 100), fake, out).ok());
  ASSERT_TRUE(out.valid) << out.reason;
  EXPECT_STREQ(out.reason, "");
  EXPECT_EQ(out.frame, 72);
  EXPECT_EQ(out.identity, "frame-72");
  EXPECT_EQ(out.distance, 28);
  EXPECT_NEAR(out.residual, 0.0, 1e-9);
  EXPECT_NEAR(out.strength, 1.0, 1e-9);
  // The centre and two neighbours on each side count equally: the shifts sum to -268, and -268 / 5
  // = -53.6.
  EXPECT_EQ(out.pose_frames, 5);
  // Fits of 72 onto 100, 99, 101, 98 and 102 move by -56, -54, -54, -52 and -52.
  EXPECT_NEAR(out.transform[2], -53.6, 1e-6);
  EXPECT_NEAR(out.transform[0], 1.0, 1e-9);
  EXPECT_NEAR(out.transform[5], 0.0, 1e-6);
  EXPECT_EQ(out.transform[8], 1.0);
  // Bounds the cost: the search plus the four neighbours used for the pose, without repeated
  // analyses.
  EXPECT_LE(fake.analyses, 25 + 4);

  // At frame 56 the face is at 60 + 1.1 * 46 = 110.6. The candidate before it on that side, 60,
  // has it at 106.2, still too close to the border. Distance 46 lies on the ramp, hence the
  // reduced strength.
  FakeFrames far(102, 1.1);  // clear from distance 46
  ASSERT_TRUE(ResolveFrameEdgeReference(RequestAt(far, 102), far, out).ok());
  ASSERT_TRUE(out.valid);
  EXPECT_EQ(out.frame, 56);
  EXPECT_NEAR(out.strength, 0.3936, 5e-5);
}

TEST(EdgeFillReference, SidesCloseOnCutsLostFacesMissingFramesAndMisses) {
  struct Case {
    const char* what;
    void (*prepare)(FakeFrames&);
    std::int64_t frame;
    int pose_frames;
  };
  // Undisturbed, the answer is frame 72. Each case disturbs the earlier side on the way there, at
  // 92 or by a cut, and a closed side shows as the answer moving to 128. The cut also puts frame
  // 98 in the other shot, which costs pose frames.
  const Case cases[] = {
      {"cut before the centre: the later side, 3 pose frames", [](FakeFrames& f) { f.cut = 99; }, 128, 3},
      {"missing frame",
       [](FakeFrames& f) { f.frames[92].status = Status::Error(StatusCode::kHostInputMissing, "x"); }, 128,
       5},
      {"two faces, the other one selected",
       [](FakeFrames& f) {
         // The selected face now sits 700 pixels to the right of the one followed so far, so it
         // does not count as the same face.
         FaceDetection other = f.frames[92].faces[0];
         other.x += 700;
         other.landmarks.fill({other.x, other.y});
         f.frames[92].faces.push_back(other);
         f.frames[92].selected = 1;
       },
       128, 5},
      {"one miss is followed through", [](FakeFrames& f) { f.frames[92].selected = -1; }, 72, 5},
      {"two misses close the side",
       [](FakeFrames& f) {
         // 92 and 88 are consecutive candidates on the earlier side, so these are two misses in a
         // row.
         f.frames[92].selected = -1;
         f.frames[88].selected = -1;
       },
       128, 5},
  };
  for (const Case& c : cases) {
    // A new fake for each case, since prepare alters the frames.
    FakeFrames fake(100, 2.0);
    c.prepare(fake);
    EdgeFillReference out;
    ASSERT_TRUE(ResolveFrameEdgeReference(RequestAt(fake, 100), fake, out).ok()) << c.what;
    ASSERT_TRUE(out.valid) << c.what;
    EXPECT_EQ(out.frame, c.frame) << c.what;
    EXPECT_EQ(out.pose_frames, c.pose_frames) << c.what;
  }

  FakeFrames at_start(100, 2.0);
  EdgeFillReference out;
  ASSERT_TRUE(ResolveFrameEdgeReference(RequestAt(at_start, 100, 100, 400), at_start, out).ok());
  EXPECT_EQ(out.frame, 128);
  // The count stays 1 although 101 and 102 are inside the clip: averaging ends at the first
  // neighbour it cannot use.
  EXPECT_EQ(out.pose_frames, 1);  // frame 99 lies outside the clip
}

TEST(EdgeFillReference, OutcomesWithoutAReference) {
  FakeFrames fake(100, 2.0);
  EdgeFillReference out;
  const std::vector<Point2d> inside = FaceAt(300);
  EdgeFillRequest clear = RequestAt(fake, 100);
  // Only the request's landmarks change; the provider's frame 100 still touches the border.
  clear.landmarks = inside;
  ASSERT_TRUE(ResolveFrameEdgeReference(clear, fake, out).ok());
  EXPECT_STREQ(out.reason, "clear");
  const std::vector<Point2d> few(144, Point2d{-5, -5});
  clear.landmarks = few;
  ASSERT_TRUE(ResolveFrameEdgeReference(clear, fake, out).ok());
  EXPECT_STREQ(out.reason, "clear");

  EdgeFillRequest outside_clip = RequestAt(fake, 100);
  outside_clip.time = 500;
  ASSERT_TRUE(ResolveFrameEdgeReference(outside_clip, fake, out).ok());
  EXPECT_STREQ(out.reason, "no-candidates");

  // Even 48 frames away the face has only reached 60 + 0.5 * 48 = 84.
  FakeFrames stuck(100, 0.5);  // never clear within 48 frames
  ASSERT_TRUE(ResolveFrameEdgeReference(RequestAt(stuck, 100), stuck, out).ok());
  EXPECT_STREQ(out.reason, "no-visible-frame");
  EXPECT_FALSE(out.valid);

  FakeFrames turned(100, 2.0);
  // The detection is left alone, so the search still accepts frame 72 and the failure comes from
  // fitting the turned points to the upright face.
  turned.frames[72].landmarks = FaceAt(160, 40.0);  // the same box, but a face turned by 40 degrees
  ASSERT_TRUE(ResolveFrameEdgeReference(RequestAt(turned, 100), turned, out).ok());
  EXPECT_STREQ(out.reason, "poor-fit");
  EXPECT_FALSE(out.valid);
  // A rejected fit must not leave its transform in the result.
  EXPECT_EQ(out.transform[0], 0.0);

  // 104 is the second candidate tried. 99 is not a multiple of 4, so it is reached only as a pose
  // neighbour, after a reference has been found.
  for (std::int64_t cancel_at : {104, 99}) {  // during the search and during the pose averaging
    FakeFrames cancelled(100, 2.0);
    cancelled.frames[cancel_at].status = Status::Error(StatusCode::kCancelled, "Render cancelled.");
    const Status s = ResolveFrameEdgeReference(RequestAt(cancelled, 100), cancelled, out);
    EXPECT_EQ(s.code, StatusCode::kCancelled) << cancel_at;
    EXPECT_EQ(s.message, "Render cancelled.");
    EXPECT_FALSE(out.valid);
    // The result still held "poor-fit" from the step above, so an empty reason shows that it was
    // reset.
    EXPECT_STREQ(out.reason, "");
    EXPECT_EQ(out.frame, 0);
  }
}

}  // namespace
}  // namespace quorbelix
