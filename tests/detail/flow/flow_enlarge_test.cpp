#include "detail/flow/flow_enlarge.h"

#include <gtest/gtest.h>

#include <cstring>
#include <opencv2/imgproc.hpp>

namespace quorbelix {
namespace {

// A random flow with patches of negative zeros, which the two ways of scaling treat apart.
cv::Mat FlowWithNegativeZeros(cv::Size size, cv::RNG& rng) {
  cv::Mat flow(size, CV_32FC2);
  rng.fill(flow, cv::RNG::UNIFORM, -4.0, 4.0);
  for (int y = 0; y + 3 <= flow.rows; y += 11) {
    const int x = (3 * y) % (flow.cols - 2);
    flow(cv::Rect(x, y, 3, 3)).setTo(cv::Scalar(-0.0f, -0.0f));
  }
  flow(cv::Rect(flow.cols - 3, flow.rows - 3, 3, 3)).setTo(cv::Scalar(-0.0f, -0.0f));
  return flow;
}

bool SameBytes(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && a.isContinuous() && b.isContinuous() &&
         std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
}

// A pyramid level's starting flow: the coarser level's flow enlarged gives the bytes of
// cv::resize followed by the Mat's scaling by 2 (a convertTo), alone or as one of a pair, and the
// plain product keeps the negative zeros that the convertTo turns positive. The sizes are
// consecutive levels of the pyramids the flows use (halved and rounded), odd and non-square ones
// included.
TEST(FlowEnlargeTest, LevelStartsGiveTheBytesOfTheLibrarysResizeAndScaling) {
  const struct {
    cv::Size from;
    cv::Size to;
  } cases[] = {{{512, 512}, {1024, 1024}}, {{64, 64}, {128, 128}},    {{41, 41}, {82, 82}},
               {{81, 81}, {162, 162}},     {{162, 162}, {325, 325}},  {{42, 25}, {83, 50}},
               {{167, 100}, {333, 200}},   {{641, 641}, {1282, 1282}}};
  cv::RNG rng(11);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
    const cv::Mat flow = FlowWithNegativeZeros(c.from, rng);
    cv::Mat expected;
    cv::resize(flow, expected, c.to, 0, 0, cv::INTER_LINEAR);
    expected *= 1.0 / 0.5;
    cv::Mat enlarged(c.to, CV_32FC2);
    EnlargeFlowLinear(flow, enlarged, 2.0f, 2.0f, EnlargedVectors::kConvertTo);
    EXPECT_TRUE(SameBytes(enlarged, expected));

    // A pair in one pass of the row loop: each flow as it alone gives it.
    const cv::Mat pair[2] = {FlowWithNegativeZeros(c.from, rng), flow};
    cv::Mat enlarged_pair[2] = {cv::Mat(c.to, CV_32FC2), cv::Mat(c.to, CV_32FC2)};
    EnlargeFlowPairLinear(pair, enlarged_pair, 2.0f, 2.0f, EnlargedVectors::kConvertTo);
    cv::Mat first;
    cv::resize(pair[0], first, c.to, 0, 0, cv::INTER_LINEAR);
    first *= 2.0;
    EXPECT_TRUE(SameBytes(enlarged_pair[0], first));
    EXPECT_TRUE(SameBytes(enlarged_pair[1], expected));

    cv::Mat product(c.to, CV_32FC2);
    EnlargeFlowLinear(flow, product, 2.0f, 2.0f, EnlargedVectors::kProduct);
    EXPECT_FALSE(SameBytes(product, expected)) << "no negative zero survived the interpolation";
    cv::Mat difference;
    cv::absdiff(product, expected, difference);
    EXPECT_EQ(cv::countNonZero(difference.reshape(1)), 0) << "the two scalings differ beyond the zeros' sign";
  }
}

}  // namespace
}  // namespace quorbelix
