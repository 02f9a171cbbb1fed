// Temporal feature geometry: feature reads, refused inputs, pass-through, neighbour admission and
// pairing, the smoothing share, cancellation at every poll, and a property run over random faces
// and neighbour edits (landmark moves, fold-free field, kept shapes).

#include "temporal/temporal_feature_geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorbelix {
namespace {

using feature_geometry::Feature;
using feature_geometry::Membership;
using feature_geometry::Read;

constexpr double kPi = std::numbers::pi;

// A face with open eyes of width 40 at (180, 200) and (330, 200) and a mouth of width 100 at
// (256, 350); every other landmark sits at the crop centre.
std::vector<Point2d> Face() {
  std::vector<Point2d> p(203, Point2d{256.0, 256.0});
  for (int f = 0; f < 2; ++f) {
    const double cx = f == 0 ? 180.0 : 330.0;
    for (int j = 0; j < 24; ++j) {
      p[static_cast<std::size_t>(24 * f + j)] = {cx - 20.0 * std::cos(kPi * j / 12.0),
                                                 200.0 + 5.0 * std::sin(kPi * j / 12.0)};
    }
    p[static_cast<std::size_t>(197 + f)] = {cx, 200.0};
  }
  for (int j = 0; j < 36; ++j) {
    p[static_cast<std::size_t>(48 + j)] = {256.0 - 50.0 * std::cos(kPi * j / 18.0),
                                           350.0 + 15.0 * std::sin(kPi * j / 18.0)};
  }
  for (int j = 0; j < 24; ++j) {
    p[static_cast<std::size_t>(84 + j)] = {256.0 - 35.0 * std::cos(kPi * j / 12.0),
                                           350.0 + 6.0 * std::sin(kPi * j / 12.0)};
  }
  return p;
}

std::vector<int> Indices(int feature) {
  std::vector<int> out;
  if (feature == 2) {
    for (int i = 48; i <= 107; ++i) out.push_back(i);
  } else {
    for (int i = 24 * feature; i < 24 * feature + 24; ++i) out.push_back(i);
    out.push_back(197 + feature);
  }
  return out;
}

// Owns the three landmark sets of one frame: source and neutral are the base face, edited adds a
// uniform shift to the listed features.
struct Frame {
  std::vector<Point2d> source = Face();
  std::vector<Point2d> neutral = Face();
  std::vector<Point2d> edited = Face();

  void Shift(int feature, Point2d by) {
    for (int i : Indices(feature)) {
      edited[static_cast<std::size_t>(i)].x += by.x;
      edited[static_cast<std::size_t>(i)].y += by.y;
    }
  }
  UhdFeatureGeometry View() const { return {source, neutral, edited}; }
};

struct Scene {
  Frame current;
  std::vector<Frame> frames;
  std::vector<TemporalFeatureObservation> observations;
  cv::Mat image;
  cv::Mat map = cv::Mat(64, 64, CV_32FC1);

  Scene() : image(512, 512, CV_32FC3) {
    cv::randu(image, 0.0f, 1.0f);
    cv::randu(map, 0.0f, 1.0f);
  }
  // Adds neighbours with their own shift of the given feature.
  void Add(const std::vector<std::pair<int, Point2d>>& neighbours, int feature) {
    frames.reserve(16);
    for (const auto& [offset, shift] : neighbours) {
      frames.emplace_back();
      frames.back().Shift(feature, shift);
      observations.push_back({offset, frames.back().View(), true, 1.0});
    }
  }
  Status Run(TemporalFeatureGeometryResult& result, int mode, FeatureMotionSmoothing smoothing,
             const CancelCallback& cancel = {}, bool suppressed = false) {
    return StabilizeTemporalFeatureGeometry(current.View(), image, map, observations, mode, suppressed,
                                            result, cancel, smoothing);
  }
};

double Moved(const TemporalFeatureGeometryResult& r, const Frame& f, int i) {
  const std::size_t k = static_cast<std::size_t>(i);
  return std::hypot(r.landmarks[k].x - f.edited[k].x, r.landmarks[k].y - f.edited[k].y);
}

bool SameMat(const cv::Mat& a, const cv::Mat& b) {
  return a.size == b.size && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0.0;
}

void ExpectUnchanged(const TemporalFeatureGeometryResult& r, const Scene& s) {
  EXPECT_TRUE(SameMat(r.image, s.image));
  EXPECT_TRUE(SameMat(r.map, s.map));
  ASSERT_EQ(r.landmarks.size(), 203u);
  for (int i = 0; i < 203; ++i) EXPECT_EQ(Moved(r, s.current, i), 0.0) << i;
  EXPECT_TRUE(r.displacement.empty());
  EXPECT_EQ(r.changed_regions, 0);
  EXPECT_EQ(r.moved_pixels, 0u);
}

TEST(FeatureRead, MeasuresAndRefusesTable) {
  const std::vector<Point2d> face = Face();
  const Feature eye = Read(face, 0);
  ASSERT_TRUE(eye.valid);
  EXPECT_NEAR(eye.width, 40.0, 1e-9);
  EXPECT_NEAR(eye.opening, 10.0, 1e-9);
  EXPECT_NEAR(eye.axis.x, 1.0, 1e-12);
  EXPECT_NEAR(eye.normal.y, 1.0, 1e-12);
  const Feature mouth = Read(face, 2);
  ASSERT_TRUE(mouth.valid);
  EXPECT_NEAR(mouth.width, 100.0, 1e-9);
  EXPECT_NEAR(mouth.opening, 12.0, 1e-9);
  EXPECT_DOUBLE_EQ(Membership(eye, eye, 0), 1.0);

  struct Case {
    const char* name;
    int feature;
    void (*edit)(std::vector<Point2d>&);
  };
  const Case cases[] = {
      {"ring point outside the crop", 0, [](std::vector<Point2d>& p) { p[5].y = 512.0; }},
      {"ring point not finite", 1, [](std::vector<Point2d>& p) { p[30].x = std::nan(""); }},
      {"width below 4", 0,
       [](std::vector<Point2d>& p) {
         for (int j = 0; j < 24; ++j) p[static_cast<std::size_t>(j)].x = 180.0 + 0.1 * j;
       }},
      {"opening above 1.2 x width", 1, [](std::vector<Point2d>& p) { p[30].y = 260.0; }},
      {"inner lip 3 px outside the outer lip", 2, [](std::vector<Point2d>& p) { p[90].y = 330.0; }},
  };
  for (const Case& c : cases) {
    std::vector<Point2d> p = Face();
    c.edit(p);
    EXPECT_FALSE(Read(p, c.feature).valid) << c.name;
  }
  EXPECT_FALSE(Read(std::span<const Point2d>(face.data(), 202), 0).valid);
}

TEST(FeatureRead, MembershipFallsWithWidthAndAspect) {
  const std::vector<Point2d> face = Face();
  const Feature eye = Read(face, 0);
  Feature wide = eye;
  wide.width = eye.width * 1.7;
  EXPECT_EQ(Membership(eye, wide, 0), 0.0);
  Feature narrow = eye;
  narrow.width = eye.width * 0.72;
  narrow.opening = eye.opening * 0.72;
  EXPECT_DOUBLE_EQ(Membership(eye, narrow, 0), 1.0);
  Feature flatter = eye;
  flatter.opening = eye.opening - 0.1 * eye.width;
  EXPECT_EQ(Membership(eye, flatter, 0), 0.0);
  Feature invalid = eye;
  invalid.valid = false;
  EXPECT_EQ(Membership(eye, invalid, 0), 0.0);
}

TEST(TemporalFeatureGeometry, RefusesInvalidInputs) {
  struct Case {
    const char* name;
    int mode;
    FeatureMotionSmoothing smoothing;
    cv::Mat image;
    cv::Mat map;
  };
  Scene s;
  cv::Mat nan_map = s.map.clone();
  nan_map.at<float>(3, 4) = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"mode 3", 3, {}, s.image, s.map},
      {"smoothing 1.5", 1, {1.5, 0.0}, s.image, s.map},
      {"smoothing not a number", 1, {0.0, std::nan("")}, s.image, s.map},
      {"256 crop", 1, {}, cv::Mat(256, 256, CV_32FC3, cv::Scalar::all(0)), s.map},
      {"single-channel crop", 1, {}, cv::Mat(512, 512, CV_32FC1, cv::Scalar(0)), s.map},
      {"map with a NaN", 1, {}, s.image, nan_map},
  };
  for (const Case& c : cases) {
    TemporalFeatureGeometryResult r;
    const Status status = StabilizeTemporalFeatureGeometry(s.current.View(), c.image, c.map, {}, c.mode,
                                                           false, r, {}, c.smoothing);
    EXPECT_EQ(status.code, StatusCode::kInvalidArgument) << c.name;
    EXPECT_EQ(status.message, kFeatureGeometryInvalidMessage) << c.name;
    EXPECT_TRUE(r.image.empty() && r.landmarks.empty()) << c.name;
  }
}

TEST(TemporalFeatureGeometry, PassesThroughWhenOff) {
  Scene s;
  s.current.Shift(0, {0.0, -1.5});
  s.Add({{-1, {0.0, -0.5}}, {1, {0.0, -0.5}}}, 0);
  struct Case {
    const char* name;
    int mode;
    bool suppressed;
    bool no_observations;
  };
  for (const Case& c : {Case{"mode 0 without smoothing", 0, false, false}, Case{"suppressed", 2, true, false},
                        Case{"no observations", 2, false, true}}) {
    Scene run = s;
    if (c.no_observations) run.observations.clear();
    TemporalFeatureGeometryResult r;
    ASSERT_TRUE(run.Run(r, c.mode, {}, {}, c.suppressed).ok()) << c.name;
    ExpectUnchanged(r, run);
    EXPECT_EQ(r.accepted_regions + r.declined_regions, 0) << c.name;
  }
}

TEST(TemporalFeatureGeometry, PairsOnlySymmetricDistinctNeighbours) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, Point2d>> neighbours;
    int accepted;
    int declined;
  };
  const Case cases[] = {
      {"a symmetric pair", {{-1, {0.0, -0.5}}, {1, {0.0, -0.5}}}, 1, 0},
      {"two observations at -1", {{-1, {0.0, -0.5}}, {-1, {0.0, -0.5}}, {1, {0.0, -0.5}}}, 0, 1},
      {"one side only", {{-1, {0.0, -0.5}}, {-2, {0.0, -0.5}}}, 0, 1},
      {"unusable partner", {{-1, {0.0, -0.5}}}, 0, 1},
  };
  for (const Case& c : cases) {
    Scene s;
    s.current.Shift(0, {0.0, -1.5});
    s.Add(c.neighbours, 0);
    if (std::string(c.name) == "unusable partner") {
      s.Add({{1, {0.0, -0.5}}}, 0);
      s.observations.back().usable = false;
    }
    TemporalFeatureGeometryResult r;
    ASSERT_TRUE(s.Run(r, 2, {}).ok()) << c.name;
    EXPECT_EQ(r.accepted_regions, c.accepted) << c.name;
    EXPECT_EQ(r.declined_regions, c.declined) << c.name;
    if (c.accepted == 0) {
      ExpectUnchanged(r, s);
    } else {
      EXPECT_GT(Moved(r, s.current, 6), 0.05) << c.name;
    }
  }
}

TEST(TemporalFeatureGeometry, ChainStopsAtTheFirstGap) {
  // -1, -2, -3, +1 and +3: the positive chain stops at +2, so only +-1 pair and the distant
  // neighbours, whose edit differs, change nothing.
  Scene gap;
  gap.current.Shift(0, {0.0, -1.5});
  gap.Add({{-1, {0.0, -0.5}}, {-2, {0.0, -0.5}}, {-3, {0.0, 0.5}}, {1, {0.0, -0.5}}, {3, {0.0, 0.5}}}, 0);
  Scene near;
  near.current.Shift(0, {0.0, -1.5});
  near.Add({{-1, {0.0, -0.5}}, {1, {0.0, -0.5}}}, 0);
  TemporalFeatureGeometryResult a, b;
  ASSERT_TRUE(gap.Run(a, 0, {0.0, 1.0}).ok());
  ASSERT_TRUE(near.Run(b, 0, {0.0, 1.0}).ok());
  ASSERT_EQ(a.accepted_regions, 1);
  EXPECT_GT(Moved(a, gap.current, 6), 0.1);
  for (int i = 0; i < 203; ++i) {
    EXPECT_NEAR(a.landmarks[static_cast<std::size_t>(i)].y, b.landmarks[static_cast<std::size_t>(i)].y, 1e-9)
        << i;
  }
}

TEST(TemporalFeatureGeometry, CorrectionFollowsTheFittedLine) {
  // Neighbours at +-1 edit the eye uniformly, the current frame differs by delta px. With paired
  // weights w the line through them gives the edit (y0 + 2w yn) / (1 + 2w) at the current frame:
  // the temporal list weighs 0.75 and scales by 0.6 (mode 1) or 0.85 (mode 2); the chained list
  // weighs by a Gaussian of 2.5 frames and is shared by the smoothing value. The landmarks are the
  // inverse of the smooth field, so they land within about 3 % of the correction of the target.
  const double g = std::exp(-0.5 / 6.25);
  const double fit_b = 2.0 * g / (1.0 + 2.0 * g);
  const double fit_a = 1.5 / 2.5;
  struct Case {
    const char* name;
    int mode;
    double eye;
    double delta;
    double expected;
    double plus_trust = 1.0;
  };
  const Case cases[] = {
      {"mode 0, eye smoothing 0.5", 0, 0.5, 1.0, 0.5 * fit_b},
      {"mode 0, eye smoothing 1", 0, 1.0, 1.0, fit_b},
      {"mode 1", 1, 0.0, 1.0, 0.6 * fit_a},
      {"mode 2", 2, 0.0, 1.0, 0.85 * fit_a},
      {"mode 1, eye smoothing 0.5", 1, 0.5, 1.0, 0.6 * fit_a + (fit_b - 0.6 * fit_a) * 0.5},
      {"a pair weighs as its less trusted side", 1, 0.0, 1.0, 0.6 * 0.75 / 1.75, 0.5},
      {"capped at 1.5 px", 0, 1.0, 2.5, 1.5},
  };
  for (const Case& c : cases) {
    Scene s;
    s.current.Shift(0, {0.0, -0.5 - c.delta});
    s.Add({{-1, {0.0, -0.5}}, {1, {0.0, -0.5}}}, 0);
    s.observations.back().weight = c.plus_trust;
    TemporalFeatureGeometryResult r;
    ASSERT_TRUE(s.Run(r, c.mode, {0.0, c.eye}).ok()) << c.name;
    EXPECT_EQ(r.changed_regions, 1) << c.name;
    EXPECT_DOUBLE_EQ(r.applied_fraction, 1.0) << c.name;
    const double tolerance = 0.005 + 0.03 * c.expected;
    for (int i : Indices(0)) {
      const std::size_t k = static_cast<std::size_t>(i);
      EXPECT_NEAR(r.landmarks[k].y - s.current.edited[k].y, c.expected, tolerance) << c.name << " " << i;
      EXPECT_NEAR(r.landmarks[k].x, s.current.edited[k].x, tolerance) << c.name << " " << i;
      EXPECT_LE(Moved(r, s.current, i), 1.5001) << c.name;
    }
    EXPECT_EQ(Moved(r, s.current, 30), 0.0) << c.name;
    EXPECT_GT(r.moved_pixels, 0u) << c.name;
    EXPECT_NEAR(r.max_generator_px, c.expected, tolerance) << c.name;
  }
}

TEST(TemporalFeatureGeometry, CorrectionLeavingTheCropIsCutBack) {
  // The current eye's left corner sits at x = 0.5 and the neighbours ask it to move further left.
  // The smoothed correction would leave the crop; mode 1's plain temporal correction stays inside
  // and is blended towards it as far as allowed (one decline), mode 2's leaves too and is scaled
  // (two declines).
  struct Case {
    int mode;
    int declined;
  };
  for (const Case& c : {Case{1, 1}, Case{2, 2}}) {
    Scene s;
    for (std::vector<Point2d>* set : {&s.current.source, &s.current.neutral, &s.current.edited}) {
      for (int i : Indices(0)) (*set)[static_cast<std::size_t>(i)].x -= 158.5;
    }
    s.current.Shift(0, {-1.0, 0.0});
    s.Add({{-1, {-2.0, 0.0}}, {1, {-2.0, 0.0}}}, 0);
    TemporalFeatureGeometryResult r;
    ASSERT_TRUE(s.Run(r, c.mode, {0.0, 1.0}).ok()) << c.mode;
    EXPECT_EQ(r.accepted_regions, 1) << c.mode;
    EXPECT_EQ(r.declined_regions, c.declined) << c.mode;
    EXPECT_EQ(r.changed_regions, 1) << c.mode;
    EXPECT_GE(r.landmarks[0].x, 0.0) << c.mode;
    EXPECT_LT(r.landmarks[0].x, 0.5 - 0.2) << c.mode;
  }
}

TEST(TemporalFeatureGeometry, UnplaceableLandmarkFallsBack) {
  // As above, with a further landmark on the crop's left edge next to the eye corner: the warp
  // pulls it from the left, so no fraction keeps it inside the crop. With smoothing the call
  // falls back to the result without smoothing; without, to the unchanged crop with the built
  // warp counted as declined.
  Scene s;
  for (std::vector<Point2d>* set : {&s.current.source, &s.current.neutral, &s.current.edited}) {
    for (int i : Indices(0)) (*set)[static_cast<std::size_t>(i)].x -= 158.5;
    (*set)[150] = {0.0, 200.0};
  }
  s.current.Shift(0, {-1.0, 0.0});
  s.Add({{-1, {-2.0, 0.0}}, {1, {-2.0, 0.0}}}, 0);
  TemporalFeatureGeometryResult plain, smoothed;
  ASSERT_TRUE(s.Run(plain, 1, {}).ok());
  ExpectUnchanged(plain, s);
  EXPECT_EQ(plain.accepted_regions, 1);
  EXPECT_EQ(plain.declined_regions, 1);
  ASSERT_TRUE(s.Run(smoothed, 1, {0.0, 1.0}).ok());
  ExpectUnchanged(smoothed, s);
  EXPECT_EQ(smoothed.accepted_regions, 1);
  EXPECT_EQ(smoothed.declined_regions, 1);
}

TEST(TemporalFeatureGeometry, UntouchedMouthCountsNothing) {
  Scene s;
  s.Add({{-1, {0.0, 0.0}}, {1, {0.0, 0.0}}}, 2);
  TemporalFeatureGeometryResult r;
  ASSERT_TRUE(s.Run(r, 2, {1.0, 1.0}).ok());
  EXPECT_EQ(r.accepted_regions + r.declined_regions, 0);
  ExpectUnchanged(r, s);
}

TEST(TemporalFeatureGeometry, CancellationAtEveryPollLeavesTheDefault) {
  Scene s;
  s.current.Shift(0, {0.0, -1.5});
  s.current.Shift(2, {0.0, 1.5});
  s.Add({{-1, {0.0, -0.5}}, {1, {0.0, -0.5}}}, 0);
  int polls = 0;
  TemporalFeatureGeometryResult full;
  ASSERT_TRUE(s.Run(full, 2, {}, [&] { return ++polls < 0; }).ok());
  ASSERT_EQ(full.changed_regions, 2);
  ASSERT_GT(polls, 40);  // entry, features, field rows, fold rows, crop and map rows, exit
  for (const bool throws : {false, true}) {
    for (int at = 1; at <= polls; ++at) {
      int n = 0;
      TemporalFeatureGeometryResult r;
      r.moved_pixels = 7;
      const Status status = s.Run(r, 2, {}, [&] {
        if (++n < at) return false;
        if (throws) throw std::runtime_error("host gone");
        return true;
      });
      ASSERT_EQ(status.code, StatusCode::kCancelled) << at;
      EXPECT_EQ(status.message, kFeatureGeometryCancelledMessage);
      EXPECT_TRUE(r.image.empty() && r.landmarks.empty() && r.displacement.empty()) << at;
      EXPECT_EQ(r.moved_pixels, 0u) << at;
    }
  }
}

// The smallest corner determinant of p -> p + d(p) over the field's cells.
double SmallestDeterminant(const cv::Mat& d, double& largest) {
  double smallest = 1.0;
  largest = 1.0;
  for (int i = 0; i < 511; ++i) {
    for (int j = 0; j < 511; ++j) {
      const cv::Vec2f a = d.at<cv::Vec2f>(i, j), b = d.at<cv::Vec2f>(i, j + 1);
      const cv::Vec2f c = d.at<cv::Vec2f>(i + 1, j), e = d.at<cv::Vec2f>(i + 1, j + 1);
      for (const double det : {(1.0 + b[0] - a[0]) * (1.0 + c[1] - a[1]) - (c[0] - a[0]) * (b[1] - a[1]),
                               (1.0 + e[0] - c[0]) * (1.0 + e[1] - b[1]) - (e[1] - c[1]) * (e[0] - b[0])}) {
        smallest = std::min(smallest, det);
        largest = std::max(largest, det);
      }
    }
  }
  return smallest;
}

TEST(TemporalFeatureGeometry, RandomFacesStayWithinLimits) {
  std::mt19937 rng(52);
  std::uniform_real_distribution<double> jitter(-1.0, 1.0);
  int applied = 0;
  for (int run = 0; run < 12; ++run) {
    Scene s;
    // Per-point edits: the current frame's lids move independently of the neighbours'.
    for (int f = 0; f < 3; ++f) {
      for (int i : Indices(f)) s.current.edited[static_cast<std::size_t>(i)].y += 1.2 * jitter(rng);
    }
    for (int offset : {-4, -3, -2, -1, 1, 2, 3, 4}) {
      s.frames.reserve(8);
      s.frames.emplace_back();
      Frame& n = s.frames.back();
      for (int f = 0; f < 3; ++f) {
        for (int i : Indices(f)) {
          n.edited[static_cast<std::size_t>(i)].x += 0.8 * jitter(rng);
          n.edited[static_cast<std::size_t>(i)].y += 0.8 * jitter(rng);
        }
      }
      s.observations.push_back({offset, n.View(), true, 0.5 + 0.5 * jitter(rng)});
    }
    TemporalFeatureGeometryResult r;
    const FeatureMotionSmoothing smoothing{0.5 + 0.5 * jitter(rng), 0.5 + 0.5 * jitter(rng)};
    ASSERT_TRUE(s.Run(r, 1 + run % 2, smoothing).ok()) << run;
    for (int i = 0; i < 203; ++i) EXPECT_LE(Moved(r, s.current, i), 1.5001) << run << " " << i;
    if (r.displacement.empty()) continue;
    ++applied;
    double largest = 0.0;
    EXPECT_GE(SmallestDeterminant(r.displacement, largest), 0.3 - 1e-6) << run;
    EXPECT_LE(largest, 3.0 + 1e-6) << run;
    for (int f = 0; f < 3; ++f) {
      const Feature before = Read(s.current.edited, f);
      const Feature after = Read(r.landmarks, f);
      ASSERT_TRUE(after.valid) << run << " " << f;
      EXPECT_LE(std::abs(before.opening / before.width - after.opening / after.width), 0.08 + 1e-9);
      EXPECT_GE(after.width / before.width, 0.65);
    }
  }
  EXPECT_GT(applied, 0);
}

}  // namespace
}  // namespace quorbelix
