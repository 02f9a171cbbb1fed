#include "detail/flow/farneback_cpu.h"

#include <algorithm>
#include <cmath>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <vector>

#include "detail/gpu/flow_gpu.h"

// Every sum below keeps OpenCV's order of operations and its mix of single and double precision,
// so that the flows agree with cv::calcOpticalFlowFarneback to the last bits; this file is
// compiled without floating-point contraction for the same reason.

namespace quorbelix {
namespace {

static_assert(FarnebackPairSupports(kCoarseFarneback) && FarnebackPairSupports(kRefineFarneback));

constexpr int kMinLevelSize = 32;  // no pyramid level is smaller than this on either side
constexpr int kPolyRadius = 7;
constexpr int kBlurBandRows = 64;  // rows of one band of the pyramid's Gaussian blur
constexpr int kBandRows = 16;      // rows of one band of the per-pixel stages
constexpr int kInitialFlowFlag = 4;
constexpr int kMaxWindowRadius = 1024;

// The polynomial expansion's filters: g, x·g and x²·g for x = 0..7, and the inverse-Gram constants.
struct PolynomialFilters {
  float g[kPolyRadius + 1];
  float xg[kPolyRadius + 1];
  float xxg[kPolyRadius + 1];
  double ig11, ig03, ig33, ig55;
};

PolynomialFilters MakePolynomialFilters() {
  const flow_gpu::PolynomialBasis basis = flow_gpu::FarnebackPolynomialBasis();
  PolynomialFilters f;
  for (int k = 0; k <= kPolyRadius; ++k) {
    f.g[k] = basis.g[k];
    f.xg[k] = static_cast<float>(k) * basis.g[k];
    f.xxg[k] = static_cast<float>(k * k) * basis.g[k];
  }
  f.ig11 = basis.ig11;
  f.ig03 = basis.ig03;
  f.ig33 = basis.ig33;
  f.ig55 = basis.ig55;
  return f;
}

// The flow update's Gaussian window of half-width m: taps k[0..m] with k[0] + 2·Σk[1..m] = 1.
std::vector<float> WindowTaps(int m) {
  const double sigma = m * 0.3;
  std::vector<float> taps(static_cast<std::size_t>(m) + 1);
  taps[0] = 1.0f;
  double sum = 1.0;
  for (int i = 1; i <= m; ++i) {
    taps[i] = static_cast<float>(std::exp(-i * i / (2.0 * sigma * sigma)));
    sum += taps[i] * 2.0f;
  }
  const double inverse = 1.0 / sum;
  for (float& t : taps) t = static_cast<float>(t * inverse);
  return taps;
}

// Runs body(which, y_begin, y_end) over the rows of two images of `rows` x `columns` (which = 0
// or 1) in one pass of the row loop, so that both halves of a pair share the cores. The loop's
// items are bands of kBandRows rows, each run in order on one thread, so that the rows a band's
// window reads stay in that core's cache.
template <typename Body>
void ForPairRows(int rows, int columns, const Body& body) {
  const int bands = (rows + kBandRows - 1) / kBandRows;
  ForRows(2 * bands, static_cast<std::int64_t>(kBandRows) * columns, [&](const cv::Range& range) {
    for (int t = range.start; t < range.end; ++t) {
      const int which = t / bands;
      const int begin = (t % bands) * kBandRows;
      body(which, begin, std::min(rows, begin + kBandRows));
    }
  });
}

// One pyramid level of both images: each blurred as a whole-image cv::GaussianBlur would blur it
// (each band of rows reads its neighbours' rows through the parent matrix) and resized to `size`.
void PyramidLevel(const cv::Mat (&images)[2], int kernel_size, double sigma, cv::Size size,
                  cv::Mat (&out)[2]) {
  const int height = images[0].rows;
  const int bands = std::max(1, height / kBlurBandRows);
  cv::Mat blurred[2] = {cv::Mat(images[0].size(), CV_32FC1), cv::Mat(images[1].size(), CV_32FC1)};
  ForRows(2 * bands, static_cast<std::int64_t>(height / bands) * images[0].cols, [&](const cv::Range& range) {
    for (int t = range.start; t < range.end; ++t) {
      const int which = t / bands;
      const int band = t % bands;
      const int y0 = band * height / bands;
      const int y1 = (band + 1) * height / bands;
      cv::Mat dst = blurred[which].rowRange(y0, y1);
      cv::GaussianBlur(images[which].rowRange(y0, y1), dst, cv::Size(kernel_size, kernel_size), sigma, sigma);
    }
  });
  for (int which = 0; which < 2; ++which)
    cv::resize(blurred[which], out[which], size, 0, 0, cv::INTER_LINEAR);
}

// The polynomial coefficients (CV_32FC(5): r2, r3 of the linear term and r4, r5, r6 of the
// quadratic one) of rows [y0, y1) of image, with replicated borders.
void ExpandRows(const cv::Mat& image, cv::Mat& poly, const PolynomialFilters& f, int y0, int y1) {
  constexpr int n = kPolyRadius;
  const int width = image.cols;
  const int height = image.rows;
  std::vector<float> buffer(static_cast<std::size_t>(width + 2 * n) * 3);
  float* row = buffer.data() + 3 * n;
  for (int y = y0; y < y1; ++y) {
    const float* centre = image.ptr<float>(y);
    for (int x = 0; x < width; ++x) {
      row[3 * x] = centre[x] * f.g[0];
      row[3 * x + 1] = 0.0f;
      row[3 * x + 2] = 0.0f;
    }
    for (int k = 1; k <= n; ++k) {
      const float* above = image.ptr<float>(std::max(y - k, 0));
      const float* below = image.ptr<float>(std::min(y + k, height - 1));
      for (int x = 0; x < width; ++x) {
        const float p = above[x] + below[x];
        row[3 * x] = row[3 * x] + f.g[k] * p;
        row[3 * x + 1] = row[3 * x + 1] + f.xg[k] * (below[x] - above[x]);
        row[3 * x + 2] = row[3 * x + 2] + f.xxg[k] * p;
      }
    }
    for (int x = 0; x < 3 * n; ++x) {
      row[-1 - x] = row[2 - x];
      row[3 * width + x] = row[3 * width + x - 3];
    }
    float* out = poly.ptr<float>(y);
    for (int x = 0; x < width; ++x) {
      const float* c = row + 3 * x;
      double b1 = c[0] * f.g[0];
      double b2 = 0.0;
      double b3 = c[1] * f.g[0];
      double b4 = 0.0;
      double b5 = c[2] * f.g[0];
      double b6 = 0.0;
      for (int k = 1; k <= n; ++k) {
        const float* r = c + 3 * k;
        const float* l = c - 3 * k;
        const double tg = r[0] + l[0];
        b1 += tg * f.g[k];
        b4 += tg * f.xxg[k];
        b2 += (r[0] - l[0]) * f.xg[k];
        b3 += (r[1] + l[1]) * f.g[k];
        b6 += (r[1] - l[1]) * f.xg[k];
        b5 += (r[2] + l[2]) * f.g[k];
      }
      out[5 * x] = static_cast<float>(b3 * f.ig11);
      out[5 * x + 1] = static_cast<float>(b2 * f.ig11);
      out[5 * x + 2] = static_cast<float>(b1 * f.ig03 + b5 * f.ig33);
      out[5 * x + 3] = static_cast<float>(b1 * f.ig03 + b4 * f.ig33);
      out[5 * x + 4] = static_cast<float>(b6 * f.ig55);
    }
  }
}

// The weights of the matrices within five pixels of the image's edge, where the expansion saw
// replicated pixels.
constexpr int kEdge = 5;
constexpr float kEdgeWeights[kEdge] = {0.14f, 0.14f, 0.4472f, 0.4472f, 0.4472f};

// The matrices M = (G11, G12, G22, h1, h2) of rows [y0, y1) from the own coefficients r0, the
// other image's r1 sampled where the flow points, and the flow.
void UpdateMatrixRows(const cv::Mat& r0, const cv::Mat& r1, const cv::Mat& flow, cv::Mat& matrices, int y0,
                      int y1) {
  const int width = flow.cols;
  const int height = flow.rows;
  const std::size_t step = r1.step1();
  const float* r1_origin = r1.ptr<float>();
  for (int y = y0; y < y1; ++y) {
    const float* f = flow.ptr<float>(y);
    const float* own = r0.ptr<float>(y);
    float* m = matrices.ptr<float>(y);
    const bool edge_row = y < kEdge || y >= height - kEdge;
    for (int x = 0; x < width; ++x) {
      const float dx = f[2 * x];
      const float dy = f[2 * x + 1];
      float fx = static_cast<float>(x) + dx;
      float fy = static_cast<float>(y) + dy;
      const int X = cvFloor(fx);
      const int Y = cvFloor(fy);
      fx -= static_cast<float>(X);
      fy -= static_cast<float>(Y);
      const float* a = own + 5 * x;
      float r2, r3, r4, r5, r6;
      // Inside with room for the right and lower neighbours.
      if (static_cast<unsigned>(X) < static_cast<unsigned>(width - 1) &&
          static_cast<unsigned>(Y) < static_cast<unsigned>(height - 1)) {
        const float a00 = (1.0f - fx) * (1.0f - fy);
        const float a01 = fx * (1.0f - fy);
        const float a10 = (1.0f - fx) * fy;
        const float a11 = fx * fy;
        const float* p = r1_origin + static_cast<std::size_t>(Y) * step + 5 * static_cast<std::size_t>(X);
        const float* q = p + step;
#if CV_SIMD128
        // The first four channels side by side, each summed in the scalar order.
        float sampled[4];
        cv::v_store(sampled,
                    cv::v_setall_f32(a00) * cv::v_load(p) + cv::v_setall_f32(a01) * cv::v_load(p + 5) +
                        cv::v_setall_f32(a10) * cv::v_load(q) + cv::v_setall_f32(a11) * cv::v_load(q + 5));
        r2 = sampled[0];
        r3 = sampled[1];
        r4 = sampled[2];
        r5 = sampled[3];
#else
        r2 = a00 * p[0] + a01 * p[5] + a10 * q[0] + a11 * q[5];
        r3 = a00 * p[1] + a01 * p[6] + a10 * q[1] + a11 * q[6];
        r4 = a00 * p[2] + a01 * p[7] + a10 * q[2] + a11 * q[7];
        r5 = a00 * p[3] + a01 * p[8] + a10 * q[3] + a11 * q[8];
#endif
        r6 = a00 * p[4] + a01 * p[9] + a10 * q[4] + a11 * q[9];
        r4 = (a[2] + r4) * 0.5f;
        r5 = (a[3] + r5) * 0.5f;
        r6 = (a[4] + r6) * 0.25f;
      } else {
        r2 = r3 = 0.0f;
        r4 = a[2];
        r5 = a[3];
        r6 = a[4] * 0.5f;
      }
      r2 = (a[0] - r2) * 0.5f;
      r3 = (a[1] - r3) * 0.5f;
      r2 += r4 * dy + r6 * dx;
      r3 += r6 * dy + r5 * dx;
      if (edge_row || x < kEdge || x >= width - kEdge) {
        const float scale = (x < kEdge ? kEdgeWeights[x] : 1.0f) *
                            (x >= width - kEdge ? kEdgeWeights[width - x - 1] : 1.0f) *
                            (y < kEdge ? kEdgeWeights[y] : 1.0f) *
                            (y >= height - kEdge ? kEdgeWeights[height - y - 1] : 1.0f);
        r2 *= scale;
        r3 *= scale;
        r4 *= scale;
        r5 *= scale;
        r6 *= scale;
      }
      float* out = m + 5 * x;
      out[0] = r4 * r4 + r6 * r6;
      out[1] = (r4 + r5) * r6;
      out[2] = r5 * r5 + r6 * r6;
      out[3] = r4 * r2 + r6 * r3;
      out[4] = r6 * r2 + r5 * r3;
    }
  }
}

// The window's vertical step: out[x] = taps[0]·rows[0][x] + Σi taps[i]·(below[i][x] + above[i][x])
// for x in [0, count), where below[i] and above[i] are the rows i lines down and up.
void VerticalTaps(const float* centre, const float* const* below, const float* const* above,
                  const float* taps, int m, int count, float* out) {
  int x = 0;
#if CV_SIMD128
  for (; x + 16 <= count; x += 16) {
    cv::v_float32x4 k = cv::v_setall_f32(taps[0]);
    cv::v_float32x4 s0 = cv::v_load(centre + x) * k;
    cv::v_float32x4 s1 = cv::v_load(centre + x + 4) * k;
    cv::v_float32x4 s2 = cv::v_load(centre + x + 8) * k;
    cv::v_float32x4 s3 = cv::v_load(centre + x + 12) * k;
    for (int i = 1; i <= m; ++i) {
      const float* b = below[i] + x;
      const float* a = above[i] + x;
      k = cv::v_setall_f32(taps[i]);
      s0 = s0 + (cv::v_load(b) + cv::v_load(a)) * k;
      s1 = s1 + (cv::v_load(b + 4) + cv::v_load(a + 4)) * k;
      s2 = s2 + (cv::v_load(b + 8) + cv::v_load(a + 8)) * k;
      s3 = s3 + (cv::v_load(b + 12) + cv::v_load(a + 12)) * k;
    }
    cv::v_store(out + x, s0);
    cv::v_store(out + x + 4, s1);
    cv::v_store(out + x + 8, s2);
    cv::v_store(out + x + 12, s3);
  }
#endif
  for (; x < count; ++x) {
    float s = centre[x] * taps[0];
    for (int i = 1; i <= m; ++i) s += (below[i][x] + above[i][x]) * taps[i];
    out[x] = s;
  }
}

// The window's horizontal step on a row of five-channel pixels padded by m pixels on each side:
// out[x] = taps[0]·row[x] + Σi taps[i]·(row[x − 5i] + row[x + 5i]) for x in [0, count).
void HorizontalTaps(const float* row, const float* taps, int m, int count, float* out) {
  int x = 0;
#if CV_SIMD128
  for (; x + 16 <= count; x += 16) {
    cv::v_float32x4 k = cv::v_setall_f32(taps[0]);
    cv::v_float32x4 s0 = cv::v_load(row + x) * k;
    cv::v_float32x4 s1 = cv::v_load(row + x + 4) * k;
    cv::v_float32x4 s2 = cv::v_load(row + x + 8) * k;
    cv::v_float32x4 s3 = cv::v_load(row + x + 12) * k;
    for (int i = 1; i <= m; ++i) {
      const float* l = row + x - 5 * i;
      const float* r = row + x + 5 * i;
      k = cv::v_setall_f32(taps[i]);
      s0 = s0 + (cv::v_load(l) + cv::v_load(r)) * k;
      s1 = s1 + (cv::v_load(l + 4) + cv::v_load(r + 4)) * k;
      s2 = s2 + (cv::v_load(l + 8) + cv::v_load(r + 8)) * k;
      s3 = s3 + (cv::v_load(l + 12) + cv::v_load(r + 12)) * k;
    }
    cv::v_store(out + x, s0);
    cv::v_store(out + x + 4, s1);
    cv::v_store(out + x + 8, s2);
    cv::v_store(out + x + 12, s3);
  }
  for (; x + 4 <= count; x += 4) {
    cv::v_float32x4 s0 = cv::v_load(row + x) * cv::v_setall_f32(taps[0]);
    for (int i = 1; i <= m; ++i) {
      s0 = s0 + (cv::v_load(row + x - 5 * i) + cv::v_load(row + x + 5 * i)) * cv::v_setall_f32(taps[i]);
    }
    cv::v_store(out + x, s0);
  }
#endif
  for (; x < count; ++x) {
    float s = row[x] * taps[0];
    for (int i = 1; i <= m; ++i) s += taps[i] * (row[x - 5 * i] + row[x + 5 * i]);
    out[x] = s;
  }
}

// Rows [y0, y1) of the flow from the matrices blurred by the Gaussian window (vertically, then
// horizontally with replicated borders), solved in double precision.
void SolveFlowRows(const cv::Mat& matrices, cv::Mat& flow, const std::vector<float>& taps, int y0, int y1) {
  const int width = flow.cols;
  const int height = flow.rows;
  const int m = static_cast<int>(taps.size()) - 1;
  const int count = 5 * width;
  std::vector<float> vertical(static_cast<std::size_t>(width + 2 * m) * 5);
  std::vector<float> horizontal(static_cast<std::size_t>(count));
  std::vector<const float*> above(static_cast<std::size_t>(m) + 1);
  std::vector<const float*> below(static_cast<std::size_t>(m) + 1);
  float* vsum = vertical.data() + 5 * m;
  for (int y = y0; y < y1; ++y) {
    for (int i = 1; i <= m; ++i) {
      above[i] = matrices.ptr<float>(std::max(y - i, 0));
      below[i] = matrices.ptr<float>(std::min(y + i, height - 1));
    }
    VerticalTaps(matrices.ptr<float>(y), below.data(), above.data(), taps.data(), m, count, vsum);
    for (int x = 0; x < 5 * m; ++x) {
      vsum[-1 - x] = vsum[4 - x];
      vsum[count + x] = vsum[count + x - 5];
    }
    HorizontalTaps(vsum, taps.data(), m, count, horizontal.data());
    float* f = flow.ptr<float>(y);
    for (int x = 0; x < width; ++x) {
      const float* h = horizontal.data() + 5 * x;
      const double g11 = h[0];
      const double g12 = h[1];
      const double g22 = h[2];
      const double h1 = h[3];
      const double h2 = h[4];
      const double inverse = 1.0 / (g11 * g22 - g12 * g12 + 1e-3);
      f[2 * x] = static_cast<float>((g11 * h2 - g12 * h1) * inverse);
      f[2 * x + 1] = static_cast<float>((g22 * h1 - g12 * h2) * inverse);
    }
  }
}

bool IsFlowOf(const cv::Mat& flow, cv::Size size) {
  return flow.type() == CV_32FC2 && flow.dims == 2 && flow.size() == size;
}

// The pyramid's coarsest level: levels while both sides stay at least 32 pixels.
int TopLevel(cv::Size size, const FarnebackSettings& s) {
  int k = 0;
  double scale = 1.0;
  for (; k < s.levels; ++k) {
    scale *= s.pyramid_scale;
    if (size.width * scale < kMinLevelSize || size.height * scale < kMinLevelSize) break;
  }
  return k;
}

}  // namespace

bool ComputeFarnebackPair(const cv::Mat& prev, const cv::Mat& next, cv::Mat& forward, cv::Mat& backward,
                          const FarnebackSettings& settings, const CancelCallback& cancel) {
  if (!FarnebackPairSupports(settings) || settings.window / 2 > kMaxWindowRadius) {
    throw std::invalid_argument("Unsupported Farneback settings");
  }
  const cv::Size size = prev.size();
  const bool seeded = (settings.flags & kInitialFlowFlag) != 0;
  if (prev.type() != CV_32FC1 || next.type() != CV_32FC1 || prev.dims != 2 || next.dims != 2 ||
      next.size() != size || size.empty() ||
      (seeded && (!IsFlowOf(forward, size) || !IsFlowOf(backward, size)))) {
    throw std::invalid_argument("Invalid Farneback pair inputs");
  }
  // The blur's bands read neighbouring rows through their parent, so a view of a larger image is
  // copied first: the pyramid must see this image alone.
  const cv::Mat images[2] = {prev.isSubmatrix() ? prev.clone() : prev,
                             next.isSubmatrix() ? next.clone() : next};
  const PolynomialFilters filters = MakePolynomialFilters();
  const std::vector<float> taps = WindowTaps(settings.window / 2);
  const int top = TopLevel(size, settings);
  cv::Mat flows[2];
  for (int k = top; k >= 0; --k) {
    if (CancelRequested(cancel)) return false;
    double scale = 1.0;
    for (int i = 0; i < k; ++i) scale *= settings.pyramid_scale;
    const double sigma = (1.0 / scale - 1.0) * 0.5;
    const int kernel_size = std::max(cvRound(sigma * 5) | 1, 3);
    const cv::Size level(cvRound(size.width * scale), cvRound(size.height * scale));

    const cv::Mat* seeds[2] = {&forward, &backward};
    for (int which = 0; which < 2; ++which) {
      cv::Mat start;
      if (!flows[which].empty()) {
        cv::resize(flows[which], start, level, 0, 0, cv::INTER_LINEAR);
        start *= 1.0 / settings.pyramid_scale;
      } else if (seeded) {
        cv::resize(*seeds[which], start, level, 0, 0, cv::INTER_AREA);
        start *= scale;
      } else {
        start = cv::Mat::zeros(level, CV_32FC2);
      }
      flows[which] = start;
    }

    cv::Mat level_images[2];
    PyramidLevel(images, kernel_size, sigma, level, level_images);
    cv::Mat poly[2] = {cv::Mat(level, CV_32FC(5)), cv::Mat(level, CV_32FC(5))};
    ForPairRows(level.height, level.width, [&](int which, int y0, int y1) {
      ExpandRows(level_images[which], poly[which], filters, y0, y1);
    });

    // The forward flow reads the first image's coefficients against the second's; the backward
    // flow the other way round. A row's matrices depend on that row's flow alone, so each row
    // band solves its flow from the current matrices and at once writes the next iteration's
    // matrices into the second buffer, which no other band of this pass reads.
    cv::Mat matrices[2][2];
    for (auto& buffers : matrices) {
      for (cv::Mat& m : buffers) m.create(level, CV_32FC(5));
    }
    ForPairRows(level.height, level.width, [&](int which, int y0, int y1) {
      UpdateMatrixRows(poly[which], poly[1 - which], flows[which], matrices[which][0], y0, y1);
    });
    for (int iteration = 0; iteration < settings.iterations; ++iteration) {
      if (CancelRequested(cancel)) return false;
      const int current = iteration % 2;
      const bool last = iteration == settings.iterations - 1;
      ForPairRows(level.height, level.width, [&](int which, int y0, int y1) {
        SolveFlowRows(matrices[which][current], flows[which], taps, y0, y1);
        if (!last)
          UpdateMatrixRows(poly[which], poly[1 - which], flows[which], matrices[which][1 - current], y0, y1);
      });
    }
  }
  if (CancelRequested(cancel)) return false;
  forward = flows[0];
  backward = flows[1];
  return true;
}

}  // namespace quorbelix
