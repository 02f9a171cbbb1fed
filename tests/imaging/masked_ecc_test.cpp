#include "imaging/masked_ecc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#include <optional>

#include "tests/support/test_support.h"

namespace quorbelix {
namespace {

struct Outcome {
  std::optional<double> rho;  // empty when OpenCV gave up
  cv::Mat warp;
};

Outcome Whole(const cv::Mat& reference, const cv::Mat& moving, const cv::Mat& mask,
              const cv::TermCriteria& criteria) {
  Outcome outcome{std::nullopt, cv::Mat::eye(2, 3, CV_32F)};
  try {
    outcome.rho =
        cv::findTransformECC(reference, moving, outcome.warp, cv::MOTION_TRANSLATION, criteria, mask, 5);
  } catch (const cv::Exception&) {
  }
  return outcome;
}

Outcome Banded(const cv::Mat& reference, const cv::Mat& moving, const cv::Mat& mask,
               const cv::TermCriteria& criteria) {
  Outcome outcome{std::nullopt, cv::Mat::eye(2, 3, CV_32F)};
  try {
    outcome.rho = FindMaskedTranslationEcc(reference, moving, mask, outcome.warp, criteria, 5);
  } catch (const cv::Exception&) {
  }
  return outcome;
}

// The band's answer is OpenCV's whole-image answer to the last bit, wherever the mask lies: in
// the middle (a band of its own), against the top or the bottom edge, over every row, and for
// images that do not register at all.
TEST(MaskedTranslationEccTest, AnswersAsTheWholeImageDoes) {
  cv::Mat photograph =
      cv::imread(testing::FixturePath("images/astronaut.png").string(), cv::IMREAD_GRAYSCALE);
  ASSERT_EQ(photograph.size(), cv::Size(512, 512));
  photograph.convertTo(photograph, CV_32F, 1.0 / 255.0);
  cv::Mat noise(512, 512, CV_32F);
  cv::RNG(7).fill(noise, cv::RNG::UNIFORM, 0.0, 1.0);

  struct Case {
    const char* name;
    cv::Rect ellipse_box;  // the mask: an ellipse inside this box
    double sx, sy;         // the moving image's content shift
    bool unrelated;        // the moving image is noise
  };
  const Case cases[] = {
      {"middle", {170, 205, 172, 171}, 1.3, -0.7, false},
      {"middle, larger shift", {180, 200, 150, 150}, -2.6, 2.2, false},
      {"bottom of the mask moved well down", {170, 190, 172, 171}, 0.0, 6.0, false},
      {"top of the mask moved well up", {170, 190, 172, 171}, 0.0, -6.0, false},
      {"small, off the block grid", {240, 251, 60, 40}, 0.4, 1.9, false},
      {"top edge", {150, 0, 200, 120}, -0.8, 0.6, false},
      {"bottom edge", {150, 400, 200, 112}, 0.9, -1.4, false},
      {"every row", {100, 0, 300, 512}, 0.5, 0.5, false},
      {"unrelated", {170, 205, 172, 171}, 0.0, 0.0, true},
  };
  const cv::TermCriteria criteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 60, 1e-5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat moving;
    if (c.unrelated) {
      moving = noise;
    } else {
      cv::warpAffine(photograph, moving, cv::Matx23d(1, 0, c.sx, 0, 1, c.sy), photograph.size(),
                     cv::INTER_CUBIC, cv::BORDER_REFLECT_101);
    }
    cv::Mat mask(512, 512, CV_8UC1, cv::Scalar(0));
    const cv::Rect& box = c.ellipse_box;
    cv::ellipse(mask, cv::Point(box.x + box.width / 2, box.y + box.height / 2),
                cv::Size(box.width / 2, box.height / 2), 0, 0, 360, cv::Scalar(255), cv::FILLED);

    const Outcome whole = Whole(photograph, moving, mask, criteria);
    const Outcome banded = Banded(photograph, moving, mask, criteria);
    ASSERT_EQ(whole.rho.has_value(), banded.rho.has_value());
    if (whole.rho) {
      EXPECT_EQ(std::memcmp(&*whole.rho, &*banded.rho, sizeof(double)), 0)
          << *whole.rho << " " << *banded.rho;
    }
    // The registering cases do register, so the comparison covers real iterations.
    if (!c.unrelated) {
      EXPECT_TRUE(whole.rho.has_value() && *whole.rho > 0.9);
    }
    EXPECT_EQ(std::memcmp(whole.warp.data, banded.warp.data, 6 * sizeof(float)), 0) << whole.warp << "\n"
                                                                                    << banded.warp;
  }
}

}  // namespace
}  // namespace quorbelix
