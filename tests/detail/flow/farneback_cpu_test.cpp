#include "detail/flow/farneback_cpu.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#include <stdexcept>
#include <string>
#include <thread>

#include "detail/flow/flow_scratch.h"
#include "tests/detail/detail_test_images.h"
#include "tests/support/flow_images.h"

namespace quorbelix {
namespace {

using testing::FlowTexture;
using testing::Photograph;

// The photograph's grey levels on the 0..255 scale the flows take.
cv::Mat PhotoGrey() {
  cv::Mat grey;
  cv::cvtColor(Photograph(), grey, cv::COLOR_RGB2GRAY);
  grey.convertTo(grey, CV_32F, 255.0);
  return grey;
}

// The image turned by `degrees` about its centre and moved by (dx, dy).
cv::Mat TurnedAndShifted(const cv::Mat& image, double degrees, double dx, double dy) {
  cv::Mat move = cv::getRotationMatrix2D(cv::Point2f(image.cols / 2.0f, image.rows / 2.0f), degrees, 1.0);
  move.at<double>(0, 2) += dx;
  move.at<double>(1, 2) += dy;
  cv::Mat out;
  cv::warpAffine(image, out, move, image.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  return out;
}

// The image carried along a smooth field: out(p) = image(p - d(p)), d a few pixels of slow waves.
cv::Mat SmoothlyWarped(const cv::Mat& image) {
  cv::Mat map_x(image.size(), CV_32FC1);
  cv::Mat map_y(image.size(), CV_32FC1);
  for (int y = 0; y < image.rows; ++y) {
    for (int x = 0; x < image.cols; ++x) {
      const double dx = 2.5 * std::sin(2.0 * CV_PI * y / 300.0) + 1.0;
      const double dy = 1.5 * std::cos(2.0 * CV_PI * x / 250.0);
      map_x.at<float>(y, x) = static_cast<float>(x - dx);
      map_y.at<float>(y, x) = static_cast<float>(y - dy);
    }
  }
  cv::Mat out;
  cv::remap(image, out, map_x, map_y, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  return out;
}

void OpenCvFlow(const cv::Mat& from, const cv::Mat& to, cv::Mat& flow, const FarnebackSettings& s) {
  cv::calcOpticalFlowFarneback(from, to, flow, s.pyramid_scale, s.levels, s.window, s.iterations, s.poly_n,
                               s.poly_sigma, s.flags);
}

// The agreement the pair must keep with two cv::calcOpticalFlowFarneback calls, as the length of
// the per-pixel vector difference: at most 1e-3 px anywhere and 1e-5 px on average. Measured with
// this machine's OpenCV: 0 and 0 in every case below (the same arithmetic in the same order); the
// margin leaves room for an OpenCV build that rounds its blur differently.
constexpr double kLargestDifference = 1e-3;
constexpr double kMeanDifference = 1e-5;

struct VectorDifference {
  double max = 0.0;
  double mean = 0.0;
};

// The largest and the mean length of the per-pixel difference of two flows.
VectorDifference Difference(const cv::Mat& a, const cv::Mat& b) {
  VectorDifference d;
  for (int y = 0; y < a.rows; ++y) {
    for (int x = 0; x < a.cols; ++x) {
      const cv::Vec2f e = a.at<cv::Vec2f>(y, x) - b.at<cv::Vec2f>(y, x);
      const double length = std::hypot(e[0], e[1]);
      d.max = std::max(d.max, length);
      d.mean += length;
    }
  }
  d.mean /= static_cast<double>(a.total());
  return d;
}

bool SameBytes(const cv::Mat& a, const cv::Mat& b) {
  if (a.size() != b.size() || a.type() != b.type()) return false;
  for (int y = 0; y < a.rows; ++y) {
    if (std::memcmp(a.ptr(y), b.ptr(y), a.cols * a.elemSize()) != 0) return false;
  }
  return true;
}

struct AgreementCase {
  const char* name;
  cv::Mat first;
  cv::Mat second;
  FarnebackSettings settings;
};

// Two OpenCV calls and one pair agree on real and synthetic motion, both directions, with and
// without starting flows.
TEST(FarnebackCpuTest, AgreesWithOpenCvOnThePhotographAndOnSmoothMotion) {
  const cv::Mat photo = PhotoGrey();
  const cv::Mat texture = FlowTexture(512, 512, CV_32FC1, 255.0);
  const cv::Mat odd = FlowTexture(333, 200, CV_32FC1, 255.0, 3);
  const AgreementCase cases[] = {
      {"photograph turned and shifted", photo, TurnedAndShifted(photo, 2.0, 3.0, -1.5), kCoarseFarneback},
      {"photograph smoothly warped", photo, SmoothlyWarped(photo), kCoarseFarneback},
      {"texture smoothly warped", texture, SmoothlyWarped(texture), kCoarseFarneback},
      {"photograph refined from seeds", photo, TurnedAndShifted(photo, 2.0, 3.0, -1.5), kRefineFarneback},
      {"333 x 200 texture", odd, SmoothlyWarped(odd), kCoarseFarneback},
  };
  for (const AgreementCase& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat expected_forward;
    cv::Mat expected_backward;
    cv::Mat forward;
    cv::Mat backward;
    if ((c.settings.flags & cv::OPTFLOW_USE_INITIAL_FLOW) != 0) {
      // Seeds: the coarse flows of the pair, as the refined detail flow starts from them.
      OpenCvFlow(c.first, c.second, expected_forward, kCoarseFarneback);
      OpenCvFlow(c.second, c.first, expected_backward, kCoarseFarneback);
      forward = expected_forward.clone();
      backward = expected_backward.clone();
    }
    OpenCvFlow(c.first, c.second, expected_forward, c.settings);
    OpenCvFlow(c.second, c.first, expected_backward, c.settings);
    ASSERT_TRUE(ComputeFarnebackPair(c.first, c.second, forward, backward, c.settings, {}));
    ASSERT_EQ(forward.type(), CV_32FC2);
    ASSERT_EQ(backward.size(), c.first.size());
    const VectorDifference f = Difference(forward, expected_forward);
    const VectorDifference b = Difference(backward, expected_backward);
    EXPECT_LE(f.max, kLargestDifference) << "forward, mean " << f.mean;
    EXPECT_LE(b.max, kLargestDifference) << "backward, mean " << b.mean;
    EXPECT_LE(f.mean, kMeanDifference);
    EXPECT_LE(b.mean, kMeanDifference);
  }
}

// The matrix update reads each sample's corners one way where the samples lie inside with a column
// to spare and another where they reach the last column or leave the image; both must give the
// library's bits, not merely values within the agreement above. Seeds pushed 40 px to the right
// over a band of rows send those rows' samples past the edge, while the rest stay inside.
TEST(FarnebackCpuTest, GivesTheLibrarysBytesWhereSamplesStayInsideAndWhereTheyLeave) {
  const cv::Mat photo = PhotoGrey();
  const cv::Mat odd = FlowTexture(333, 200, CV_32FC1, 255.0, 3);
  const struct {
    const char* name;
    cv::Mat first;
    cv::Mat second;
  } cases[] = {
      {"photograph turned and shifted", photo, TurnedAndShifted(photo, 2.0, 3.0, -1.5)},
      {"333 x 200 texture", odd, SmoothlyWarped(odd)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat seeds[2];
    OpenCvFlow(c.first, c.second, seeds[0], kCoarseFarneback);
    OpenCvFlow(c.second, c.first, seeds[1], kCoarseFarneback);
    for (cv::Mat& seed : seeds) seed.rowRange(seed.rows / 3, seed.rows / 2) += cv::Scalar(40.0, 0.0);
    cv::Mat expected[2] = {seeds[0].clone(), seeds[1].clone()};
    OpenCvFlow(c.first, c.second, expected[0], kRefineFarneback);
    OpenCvFlow(c.second, c.first, expected[1], kRefineFarneback);
    cv::Mat forward = seeds[0].clone();
    cv::Mat backward = seeds[1].clone();
    ASSERT_TRUE(ComputeFarnebackPair(c.first, c.second, forward, backward, kRefineFarneback, {}));
    EXPECT_TRUE(SameBytes(forward, expected[0])) << "forward";
    EXPECT_TRUE(SameBytes(backward, expected[1])) << "backward";
  }
}

// Whichever thread computes which rows, the flows come out the same, byte for byte: run after run,
// inside another parallel loop (where the row loops run on the worker) and on two threads at once.
TEST(FarnebackCpuTest, EveryRunGivesTheSameBytes) {
  const cv::Mat first = PhotoGrey();
  const cv::Mat second = TurnedAndShifted(first, -1.5, -2.0, 1.0);
  cv::Mat forward;
  cv::Mat backward;
  ASSERT_TRUE(ComputeFarnebackPair(first, second, forward, backward, kCoarseFarneback, {}));
  const auto same = [&](const cv::Mat& f, const cv::Mat& b) {
    return SameBytes(f, forward) && SameBytes(b, backward);
  };

  cv::Mat again_forward;
  cv::Mat again_backward;
  ASSERT_TRUE(ComputeFarnebackPair(first, second, again_forward, again_backward, kCoarseFarneback, {}));
  EXPECT_TRUE(same(again_forward, again_backward)) << "a second run";

  cv::Mat nested_forward[2];
  cv::Mat nested_backward[2];
  bool nested_ok[2] = {false, false};
  cv::parallel_for_(cv::Range(0, 2), [&](const cv::Range& range) {
    for (int i = range.start; i < range.end; ++i) {
      nested_ok[i] =
          ComputeFarnebackPair(first, second, nested_forward[i], nested_backward[i], kCoarseFarneback, {});
    }
  });
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(nested_ok[i]);
    EXPECT_TRUE(same(nested_forward[i], nested_backward[i])) << "inside a parallel loop, item " << i;
  }

  cv::Mat thread_forward[2];
  cv::Mat thread_backward[2];
  bool thread_ok[2] = {false, false};
  std::thread other([&] {
    thread_ok[1] =
        ComputeFarnebackPair(first, second, thread_forward[1], thread_backward[1], kCoarseFarneback, {});
  });
  thread_ok[0] =
      ComputeFarnebackPair(first, second, thread_forward[0], thread_backward[0], kCoarseFarneback, {});
  other.join();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(thread_ok[i]);
    EXPECT_TRUE(same(thread_forward[i], thread_backward[i])) << "on two threads, thread " << i;
  }
}

// A view into a larger image is flowed as that image alone: its surroundings do not leak into the
// pyramid's blur.
TEST(FarnebackCpuTest, AViewIsFlowedAsAnImageOfItsOwn) {
  const cv::Mat big = FlowTexture(300, 260, CV_32FC1, 255.0, 11);
  const cv::Mat moved = SmoothlyWarped(big);
  const cv::Rect inner(20, 30, 200, 180);
  cv::Mat view_forward, view_backward, copy_forward, copy_backward;
  ASSERT_TRUE(
      ComputeFarnebackPair(big(inner), moved(inner), view_forward, view_backward, kCoarseFarneback, {}));
  ASSERT_TRUE(ComputeFarnebackPair(big(inner).clone(), moved(inner).clone(), copy_forward, copy_backward,
                                   kCoarseFarneback, {}));
  EXPECT_TRUE(SameBytes(view_forward, copy_forward));
  EXPECT_TRUE(SameBytes(view_backward, copy_backward));
}

// The callback is polled between stages: a stop at any poll leaves both outputs as they were.
TEST(FarnebackCpuTest, ACancelledPairLeavesTheOutputsUntouched) {
  const cv::Mat first = FlowTexture(96, 64, CV_32FC1, 255.0);
  const cv::Mat second = SmoothlyWarped(first);
  int polls = 0;
  cv::Mat finished_forward;
  cv::Mat finished_backward;
  ASSERT_TRUE(ComputeFarnebackPair(first, second, finished_forward, finished_backward, kCoarseFarneback, [&] {
    ++polls;
    return false;
  }));
  ASSERT_GT(polls, 2);
  for (const int stop_at : {1, polls / 2, polls}) {
    cv::Mat forward(5, 5, CV_8UC1, cv::Scalar(7));
    cv::Mat backward;
    int asked = 0;
    EXPECT_FALSE(ComputeFarnebackPair(first, second, forward, backward, kCoarseFarneback, [&] {
      return ++asked >= stop_at;
    })) << stop_at;
    EXPECT_EQ(asked, stop_at);
    EXPECT_EQ(forward.size(), cv::Size(5, 5));
    EXPECT_EQ(forward.at<unsigned char>(4, 4), 7);
    EXPECT_TRUE(backward.empty());
  }
}

// Pairs from expansions made beforehand give the bytes of the pairs on the images, one expansion
// serving pairs on two threads at once as the neighbours of one frame share it; the second pair's
// outputs are made on a store's blocks, which they give back when they go.
TEST(FarnebackCpuTest, PairsFromSharedExpansionsGiveTheSameBytes) {
  const cv::Mat photo = PhotoGrey();
  const cv::Mat texture = FlowTexture(333, 200, CV_32FC1, 255.0, 3);
  const AgreementCase cases[] = {
      {"photograph turned and shifted", photo, TurnedAndShifted(photo, 2.0, 3.0, -1.5), kCoarseFarneback},
      {"photograph refined from seeds", photo, SmoothlyWarped(photo), kRefineFarneback},
      {"333 x 200 texture", texture, SmoothlyWarped(texture), kCoarseFarneback},
  };
  for (const AgreementCase& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat seed_forward;
    cv::Mat seed_backward;
    if ((c.settings.flags & cv::OPTFLOW_USE_INITIAL_FLOW) != 0) {
      ASSERT_TRUE(ComputeFarnebackPair(c.first, c.second, seed_forward, seed_backward, kCoarseFarneback, {}));
    }
    cv::Mat expected_forward = seed_forward.clone();
    cv::Mat expected_backward = seed_backward.clone();
    ASSERT_TRUE(ComputeFarnebackPair(c.first, c.second, expected_forward, expected_backward, c.settings, {}));

    const FarnebackExpansion shared = ExpandFarnebackImage(c.first, c.settings);
    const FarnebackExpansion others[2] = {ExpandFarnebackImage(c.second, c.settings),
                                          ExpandFarnebackImage(c.second.clone(), c.settings)};
    cv::Mat forward[2] = {seed_forward.clone(), seed_forward.clone()};
    cv::Mat backward[2] = {seed_backward.clone(), seed_backward.clone()};
    bool ok[2] = {false, false};
    FlowScratchStore store(1 << 26);
    FlowScratchAllocator allocator(store);
    std::thread other([&] {
      ok[1] = ComputeFarnebackPair(shared, others[1], forward[1], backward[1], c.settings, {}, &allocator);
    });
    ok[0] = ComputeFarnebackPair(shared, others[0], forward[0], backward[0], c.settings, {});
    other.join();
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(ok[i]);
      EXPECT_TRUE(SameBytes(forward[i], expected_forward)) << "forward, thread " << i;
      EXPECT_TRUE(SameBytes(backward[i], expected_backward)) << "backward, thread " << i;
    }
    forward[1].release();
    backward[1].release();
    EXPECT_EQ(store.held(), 2 * c.first.total() * 2 * sizeof(float));
  }
}

// The working planes a call leaves in the store hold another pair's values; a pair computed on
// them gives the bytes it gives on new memory, plain and seeded, and takes no new planes.
TEST(FarnebackCpuTest, KeptWorkingPlanesDoNotReachTheNextPair) {
  const cv::Mat texture = FlowTexture(333, 200, CV_32FC1, 255.0, 3);
  const cv::Mat other = FlowTexture(360, 210, CV_32FC1, 255.0, 7);  // planes within twice the size
  for (const FarnebackSettings& settings : {kCoarseFarneback, kRefineFarneback}) {
    SCOPED_TRACE(settings.window);
    const bool seeded = (settings.flags & cv::OPTFLOW_USE_INITIAL_FLOW) != 0;
    cv::Mat seed_forward, seed_backward;
    if (seeded) {
      ASSERT_TRUE(ComputeFarnebackPair(texture, SmoothlyWarped(texture), seed_forward, seed_backward,
                                       kCoarseFarneback, {}));
    }
    const auto pair = [&](const cv::Mat& a, const cv::Mat& b, cv::Mat& forward, cv::Mat& backward) {
      forward = seeded ? cv::Mat(a.size(), CV_32FC2, cv::Scalar(0.5f, -0.25f)) : cv::Mat();
      backward = seeded ? cv::Mat(a.size(), CV_32FC2, cv::Scalar(-0.5f, 0.25f)) : cv::Mat();
      if (seeded && a.size() == texture.size()) {
        forward = seed_forward.clone();
        backward = seed_backward.clone();
      }
      return ComputeFarnebackPair(a, b, forward, backward, settings, {});
    };
    ReleaseFarnebackScratch();
    ASSERT_EQ(FarnebackScratchBytesHeld(), 0u);
    cv::Mat fresh_forward, fresh_backward;
    ASSERT_TRUE(pair(texture, SmoothlyWarped(texture), fresh_forward, fresh_backward));
    ReleaseFarnebackScratch();

    cv::Mat forward, backward;
    ASSERT_TRUE(pair(other, TurnedAndShifted(other, 3.0, -4.0, 2.0), forward, backward));
    const std::uint64_t held = FarnebackScratchBytesHeld();
    EXPECT_GT(held, 0u);
    ASSERT_TRUE(pair(texture, SmoothlyWarped(texture), forward, backward));
    EXPECT_EQ(FarnebackScratchBytesHeld(), held) << "the second pair ran on the first one's planes";
    EXPECT_TRUE(SameBytes(forward, fresh_forward));
    EXPECT_TRUE(SameBytes(backward, fresh_backward));
  }
  ReleaseFarnebackScratch();
  EXPECT_EQ(FarnebackScratchBytesHeld(), 0u);
}

// An expansion serves only pairs of its own size and pyramid; a view is expanded as an image of its own.
TEST(FarnebackCpuTest, AnExpansionServesOnlyItsOwnSizeAndPyramid) {
  const cv::Mat big = FlowTexture(300, 260, CV_32FC1, 255.0, 11);
  const cv::Rect inner(20, 30, 200, 180);
  const FarnebackExpansion view = ExpandFarnebackImage(big(inner), kCoarseFarneback);
  const FarnebackExpansion copy = ExpandFarnebackImage(big(inner).clone(), kCoarseFarneback);
  ASSERT_EQ(view.levels.size(), copy.levels.size());
  for (std::size_t k = 0; k < view.levels.size(); ++k)
    EXPECT_TRUE(SameBytes(view.levels[k], copy.levels[k])) << k;

  const FarnebackExpansion other_size = ExpandFarnebackImage(big, kCoarseFarneback);
  FarnebackSettings one_level = kCoarseFarneback;  // 200 x 180 reaches two levels below the image
  one_level.levels = 1;
  FarnebackSettings finer = kCoarseFarneback;
  finer.pyramid_scale = 0.6;
  cv::Mat forward, backward;
  EXPECT_THROW(ComputeFarnebackPair(view, other_size, forward, backward, kCoarseFarneback, {}),
               std::invalid_argument);
  EXPECT_THROW(ComputeFarnebackPair(view, copy, forward, backward, kRefineFarneback, {}),
               std::invalid_argument)
      << "seeded settings need both starting flows";
  EXPECT_THROW(ComputeFarnebackPair(view, copy, forward, backward, one_level, {}), std::invalid_argument);
  EXPECT_THROW(ComputeFarnebackPair(view, copy, forward, backward, finer, {}), std::invalid_argument);
  EXPECT_THROW(ExpandFarnebackImage(cv::Mat(64, 64, CV_8UC1, cv::Scalar(1)), kCoarseFarneback),
               std::invalid_argument);
  EXPECT_TRUE(ComputeFarnebackPair(view, copy, forward, backward, kCoarseFarneback, {}));
}

TEST(FarnebackCpuTest, RefusesUnsupportedSettingsAndShapes) {
  const cv::Mat image = FlowTexture(64, 64, CV_32FC1, 255.0);
  cv::Mat forward, backward;
  FarnebackSettings box = kCoarseFarneback;
  box.flags = 0;
  FarnebackSettings poly5 = kCoarseFarneback;
  poly5.poly_n = 5;
  for (const FarnebackSettings& s : {box, poly5}) {
    EXPECT_THROW(ComputeFarnebackPair(image, image, forward, backward, s, {}), std::invalid_argument);
  }
  const cv::Mat bytes(64, 64, CV_8UC1, cv::Scalar(1));
  EXPECT_THROW(ComputeFarnebackPair(bytes, bytes, forward, backward, kCoarseFarneback, {}),
               std::invalid_argument);
  EXPECT_THROW(
      ComputeFarnebackPair(image, image(cv::Rect(0, 0, 63, 64)), forward, backward, kCoarseFarneback, {}),
      std::invalid_argument);
  // Seeded settings need both starting flows.
  EXPECT_THROW(ComputeFarnebackPair(image, image, forward, backward, kRefineFarneback, {}),
               std::invalid_argument);
}

}  // namespace
}  // namespace quorbelix
