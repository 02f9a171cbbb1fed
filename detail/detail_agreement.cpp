/*
 * Scores two images by the shared part of their coarse luma histograms, and multiplies a pair of
 * masks once both are checked. The crop functions build on each other: the match test thresholds
 * the agreement, which validates both crops before comparing histograms.
 */
#include "detail/detail_agreement.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "imaging/all_finite.h"

namespace quorbelix {
namespace {

constexpr int kHistogramBins = 32;
constexpr int kSampleStep = 4;

std::array<int, kHistogramBins> LumaHistogram(const cv::Mat& image, int rows, int cols) {
  std::array<int, kHistogramBins> histogram{};
  for (int y = 0; y < rows; y += kSampleStep) {
    const float* row = image.ptr<float>(y);
    for (int x = 0; x < cols; x += kSampleStep) {
      const float* p = row + 3 * x;
      const float luma = std::fma(p[2], 0.0722f, std::fma(p[0], 0.2126f, p[1] * 0.7152f));
      const float scaled = luma * static_cast<float>(kHistogramBins);
      // Zero, negative and NaN values fail both tests and stay in bin 0. The upper test precedes
      // the cast, so infinity is never converted to int. Luma 0.5 lands in bin 16, and 1.0 would
      // give 32 but is held at 31.
      int bin = 0;
      if (scaled >= static_cast<float>(kHistogramBins - 1)) {
        bin = kHistogramBins - 1;
      } else if (scaled > 0.0f) {
        bin = static_cast<int>(scaled);
      }
      ++histogram[static_cast<std::size_t>(bin)];
    }
  }
  return histogram;
}

}  // namespace

double HistogramAgreement(const cv::Mat& first, const cv::Mat& second) {
  if (first.type() != CV_32FC3 || second.type() != CV_32FC3 || first.dims != 2 || second.dims != 2 ||
      second.rows < first.rows || second.cols < first.cols) {
    return 0.0;
  }
  const auto a = LumaHistogram(first, first.rows, first.cols);
  // Uses the first image's extent, so both histograms hold equally many samples.
  const auto b = LumaHistogram(second, first.rows, first.cols);
  long long overlap = 0;
  long long samples = 0;
  for (int i = 0; i < kHistogramBins; ++i) {
    // Counts of 10 and 6 in one bin share 6.
    overlap += std::min(a[static_cast<std::size_t>(i)], b[static_cast<std::size_t>(i)]);
    samples += a[static_cast<std::size_t>(i)];
  }
  return samples == 0 ? 0.0 : static_cast<double>(overlap) / static_cast<double>(samples);
}

double DetailSourceAgreement(const cv::Mat& first, const cv::Mat& second) {
  if (!ValidImage(first, CV_32FC3, 512) || !ValidImage(second, CV_32FC3, 512)) return -1.0;
  return HistogramAgreement(first, second);
}

bool DetailSourcesMayMatch(const cv::Mat& first, const cv::Mat& second) {
  // A 512 crop gives 128 x 128 = 16384 samples, so at least 8192 must overlap.
  return DetailSourceAgreement(first, second) >= 0.5;
}

cv::Mat CombinedDetailPasteBackMask(const cv::Mat& paste_back_mask, const cv::Mat& detail_mask) {
  if (paste_back_mask.empty() || paste_back_mask.type() != CV_32FC1 || detail_mask.type() != CV_32FC1 ||
      paste_back_mask.size() != detail_mask.size() || paste_back_mask.dims != 2 || detail_mask.dims != 2) {
    return {};
  }
  if (!cv::checkRange(paste_back_mask) || !cv::checkRange(detail_mask)) return {};
  cv::Mat product;
  cv::multiply(paste_back_mask, detail_mask, product, 1.0);
  return product;
}

bool ValidImage(const cv::Mat& image, int type, int side) {
  // The cheap shape tests run first, so mismatched images are never scanned.
  return image.dims == 2 && image.type() == type && image.rows == side && image.cols == side &&
         AllFinite(image);
}

}  // namespace quorbelix
