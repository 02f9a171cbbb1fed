/*
 * Turns the noise of an image region into a model of strength by brightness, channel correlation
 * and grain size. EstimatePlateNoise cuts the region to the image and has MeasureBlock fill one
 * Feature per 16 x 16 block in parallel, each block writing only its own element. The calling
 * thread then sorts the usable blocks by structure, keeps the flattest 30 percent and derives the
 * model from those. The caller's model is assigned last, so it holds either a complete estimate or
 * the defaults.
 */
#include "imaging/plate_noise.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <vector>

#include "imaging/row_blocks.h"

namespace quorbelix {
namespace {

// The literals 7.5, 256, 5440, 253, 144 and 8/15 and the loop bounds 2 to 13 below are worked out
// for 16 and must change with it.
constexpr int kBlock = 16;
constexpr double kRed = 0.2126, kGreen = 0.7152, kBlue = 0.0722;

// Measurements of one block. The sums stay unnormalised so that those of many blocks can be added
// before a correlation is formed.
struct Feature {
  float luma = 0.0f;
  float structure = 0.0f;
  float noise[3] = {};
  double sum_rr = 0, sum_gg = 0, sum_bb = 0, sum_rg = 0, sum_rb = 0, sum_gb = 0;
  float correlation = 0.0f;
  bool usable = false;
};

// Fits a plane to each channel by least squares and treats the residual as noise. The whole block
// must lie inside the image; nothing is checked here.
Feature MeasureBlock(const cv::Mat& image, int left, int top) {
  Feature f;
  double e[3][kBlock][kBlock];
  double mean[3];
  for (int c = 0; c < 3; ++c) {
    double sum = 0, sx = 0, sy = 0;
    for (int y = 0; y < kBlock; ++y) {
      const float* row = image.ptr<float>(top + y) + left * 3;
      for (int x = 0; x < kBlock; ++x) {
        const double v = row[x * 3 + c];
        sum += v;
        sx += v * (x - 7.5);
        sy += v * (y - 7.5);
      }
    }
    mean[c] = sum / 256.0;
    // The centred offsets sum to zero, so mean and slopes can be found independently. 5440 is the
    // sum of (x - 7.5)^2 over the block: 340 per row times 16 rows.
    const double bx = sx / 5440.0, by = sy / 5440.0;
    double squares = 0;
    for (int y = 0; y < kBlock; ++y) {
      const float* row = image.ptr<float>(top + y) + left * 3;
      for (int x = 0; x < kBlock; ++x) {
        const double r = row[x * 3 + c] - mean[c] - bx * (x - 7.5) - by * (y - 7.5);
        e[c][y][x] = r;
        squares += r * r;
      }
    }
    // Three fitted parameters leave 256 - 3 = 253 degrees of freedom.
    f.noise[c] = static_cast<float>(std::sqrt(squares / 253.0));
  }
  f.luma = static_cast<float>(kRed * mean[0] + kGreen * mean[1] + kBlue * mean[2]);

  // Structure: the smoothed luma gradient against the luma noise.
  double luma[kBlock][kBlock];
  double luma_residual = 0;
  for (int y = 0; y < kBlock; ++y) {
    const float* row = image.ptr<float>(top + y) + left * 3;
    for (int x = 0; x < kBlock; ++x) {
      luma[y][x] = kRed * row[x * 3] + kGreen * row[x * 3 + 1] + kBlue * row[x * 3 + 2];
      // The plane fit is linear, so weighting the channel residuals gives the luma residual
      // without a fourth fit.
      const double el = kRed * e[0][y][x] + kGreen * e[1][y][x] + kBlue * e[2][y][x];
      luma_residual += el * el;
    }
  }
  const auto box = [&](int x, int y) {
    double s = 0;
    for (int j = -1; j <= 1; ++j)
      for (int i = -1; i <= 1; ++i) s += luma[y + j][x + i];
    return s / 9.0;
  };
  double gradient = 0;
  // Box centres reach one pixel past x and y and each box one more, so 2 to 13 reads exactly 0 to
  // 15, over 12 x 12 = 144 samples.
  for (int y = 2; y <= 13; ++y) {
    for (int x = 2; x <= 13; ++x) {
      const double gx = box(x + 1, y) - box(x - 1, y);
      const double gy = box(x, y + 1) - box(x, y - 1);
      gradient += 0.5 * std::hypot(gx, gy);
    }
  }
  const double luma_noise = std::sqrt(luma_residual / 253.0);
  // The floor on the noise avoids dividing by zero in a perfectly flat block. A mean gradient of
  // 0.002 over a noise of 0.01 gives 0.2; lower means flatter.
  f.structure = static_cast<float>((gradient / 144.0) / std::max(luma_noise, 0.0001));

  double energy = 0, neighbours = 0;
  for (int c = 0; c < 3; ++c) {
    for (int y = 0; y < kBlock; ++y) {
      for (int x = 0; x < kBlock; ++x) {
        energy += e[c][y][x] * e[c][y][x];
        if (x + 1 < kBlock) neighbours += e[c][y][x] * e[c][y][x + 1];
        if (y + 1 < kBlock) neighbours += e[c][y][x] * e[c][y + 1][x];
      }
    }
  }
  // There are 480 neighbour pairs (240 across, 240 down) but 256 squares, so 256/480 = 8/15 turns
  // the ratio of sums into a ratio of means.
  f.correlation = energy == 0.0 ? 0.0f : static_cast<float>((8.0 / 15.0) * neighbours / energy);
  for (int y = 0; y < kBlock; ++y) {
    for (int x = 0; x < kBlock; ++x) {
      const double r = e[0][y][x], g = e[1][y][x], b = e[2][y][x];
      f.sum_rr += r * r;
      f.sum_gg += g * g;
      f.sum_bb += b * b;
      f.sum_rg += r * g;
      f.sum_rb += r * b;
      f.sum_gb += g * b;
    }
  }
  // A NaN luma fails both comparisons. Requiring a finite structure also keeps NaN out of the
  // later sort, which needs a consistent ordering.
  f.usable = f.luma > 0.02f && f.luma < 0.98f && std::isfinite(f.structure) &&
             std::isfinite(f.noise[0] + f.noise[1] + f.noise[2]);
  return f;
}

// rect cut to an image of the given size, in 64 bits: cv::Rect's own intersection overflows for a
// rectangle that reaches far past the image.
cv::Rect CutToImage(const cv::Rect& rect, const cv::Size& size) {
  const std::int64_t x0 = std::max<std::int64_t>(rect.x, 0), y0 = std::max<std::int64_t>(rect.y, 0);
  const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{rect.x} + rect.width, size.width);
  const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{rect.y} + rect.height, size.height);
  if (x1 <= x0 || y1 <= y0) return {};
  return {static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0), static_cast<int>(y1 - y0)};
}

// The median; the mean of the two middle values for an even count. values is reordered.
float Median(std::vector<float>& values) {
  const std::size_t n = values.size();
  std::sort(values.begin(), values.end());
  return n % 2 == 1 ? values[n / 2]
                    : static_cast<float>((static_cast<double>(values[n / 2 - 1]) + values[n / 2]) / 2.0);
}

}  // namespace

Status EstimatePlateNoise(const cv::Mat& image, const cv::Rect& rect, PlateNoiseModel& model) {
  model = PlateNoiseModel{};
  if (image.empty() || image.type() != CV_32FC3 || image.dims != 2) {
    return Status::Error(StatusCode::kInvalidArgument, "Plate noise needs a float RGB image.");
  }
  try {
    // A non-empty rect that misses the image becomes an empty region and ends as success without a
    // valid model.
    const cv::Rect region = rect.width < 1 || rect.height < 1 ? cv::Rect(0, 0, image.cols, image.rows)
                                                              : CutToImage(rect, image.size());
    if (region.width < kBlock || region.height < kBlock) return Status::Ok();
    const int columns = region.width / kBlock, rows = region.height / kBlock;
    std::vector<Feature> features(static_cast<std::size_t>(columns) * rows);
    // A row of blocks covers kBlock image rows of the region's width.
    ForRows(rows, std::int64_t{region.width} * kBlock, [&](const cv::Range& range) {
      for (int by = range.start; by < range.end; ++by) {
        for (int bx = 0; bx < columns; ++bx) {
          features[static_cast<std::size_t>(by) * columns + bx] =
              MeasureBlock(image, region.x + bx * kBlock, region.y + by * kBlock);
        }
      }
    });
    std::vector<Feature> kept;
    for (const Feature& f : features) {
      if (f.usable) kept.push_back(f);
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [](const Feature& a, const Feature& b) { return a.structure < b.structure; });
    kept.resize(static_cast<std::size_t>(std::floor(0.3 * static_cast<double>(kept.size()))));
    // At least 24 blocks must remain: 80 usable ones give 24 and go on, 79 give 23 and stop here.
    if (kept.size() <= 23) return Status::Ok();

    PlateNoiseModel estimate;
    estimate.block_count = static_cast<std::int32_t>(kept.size());
    for (int c = 0; c < 3; ++c) {
      float values[8] = {};
      bool filled[8] = {};
      for (int k = 0; k < 8; ++k) {
        std::vector<float> bin;
        for (const Feature& f : kept) {
          if (std::min(static_cast<int>(f.luma * 8.0f), 7) == k) bin.push_back(f.noise[c]);
        }
        if (bin.size() >= 3) {
          values[k] = std::min(Median(bin), 0.08f);
          filled[k] = true;
        }
      }
      if (std::none_of(filled, filled + 8, [](bool b) { return b; })) {
        std::vector<float> all;
        for (const Feature& f : kept) all.push_back(f.noise[c]);
        std::fill(values, values + 8, std::min(Median(all), 0.08f));
      } else {
        // Gaps are filled in a copy, so only measured bins serve as sources. With bin 2 at 0.01
        // and bin 5 at 0.04, bin 3 gets 0.01 + 0.03 * 1/3 = 0.02; a gap at either end takes the
        // nearest measured value.
        float interpolated[8];
        for (int k = 0; k < 8; ++k) {
          interpolated[k] = values[k];
          if (filled[k]) continue;
          int below = -1, above = -1;
          for (int h = k - 1; h >= 0; --h) {
            if (filled[h]) {
              below = h;
              break;
            }
          }
          for (int u = k + 1; u < 8; ++u) {
            if (filled[u]) {
              above = u;
              break;
            }
          }
          if (below >= 0 && above >= 0) {
            interpolated[k] = values[below] + (values[above] - values[below]) *
                                                  static_cast<float>(k - below) /
                                                  static_cast<float>(above - below);
          } else {
            interpolated[k] = values[below >= 0 ? below : above];
          }
        }
        std::copy(interpolated, interpolated + 8, values);
      }
      float sorted[8];
      std::copy(values, values + 8, sorted);
      std::sort(sorted, sorted + 8);
      // No bin may exceed three times the third smallest: with seven bins at 0.01 and one at 0.05,
      // the last is lowered to 0.03.
      const float cap = sorted[2] * 3.0f;
      for (int k = 0; k < 8; ++k) estimate.sigma[c][k] = std::min(values[k], cap);
    }

    double rr = 0, gg = 0, bb = 0, rg = 0, rb = 0, gb = 0;
    for (const Feature& f : kept) {
      rr += f.sum_rr;
      gg += f.sum_gg;
      bb += f.sum_bb;
      rg += f.sum_rg;
      rb += f.sum_rb;
      gb += f.sum_gb;
    }
    if (rr > 0 && gg > 0 && bb > 0) {
      const double r_rg = std::clamp(rg / std::sqrt(rr * gg), -0.99, 0.99);
      const double r_rb = std::clamp(rb / std::sqrt(rr * bb), -0.99, 0.99);
      const double r_gb = std::clamp(gb / std::sqrt(gg * bb), -0.99, 0.99);
      const double a = 1.0 - r_rg * r_rg;
      if (a > 0.000001) {
        // Each row of the factor has length 1, so mixing independent unit-variance channels keeps
        // unit variance. Correlations of 0.6 throughout give a = 0.64, l = 0.3 and b = 0.55. Where
        // b is not clearly positive, mix stays the identity.
        const double l = (r_gb - r_rb * r_rg) / std::sqrt(a);
        const double b = 1.0 - r_rb * r_rb - l * l;
        if (b > 0.000001) {
          const float mix[3][3] = {
              {1, 0, 0},
              {static_cast<float>(r_rg), static_cast<float>(std::sqrt(a)), 0},
              {static_cast<float>(r_rb), static_cast<float>(l), static_cast<float>(std::sqrt(b))}};
          std::copy(&mix[0][0], &mix[0][0] + 9, &estimate.mix[0][0]);
        }
      }
    }

    std::vector<float> correlations;
    for (const Feature& f : kept) correlations.push_back(f.correlation);
    const double rho = Median(correlations);
    // White noise blurred by a Gaussian of size s has a correlation of exp(-1 / (4 s^2)) between
    // neighbours; this solves it for s. A rho of 0.5 gives about 0.60 pixels. Outside the range
    // grain_sigma stays 0.
    if (rho >= 0.05 && rho <= 0.85)
      estimate.grain_sigma = static_cast<float>(std::sqrt(-1.0 / (4.0 * std::log(rho))));
    estimate.valid = true;
    model = estimate;
    return Status::Ok();
  } catch (const std::exception& e) {
    model = PlateNoiseModel{};
    return Status::Error(StatusCode::kInternal, std::string("Plate noise estimation failed: ") + e.what());
  }
}

}  // namespace quorbelix
