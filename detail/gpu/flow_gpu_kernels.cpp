// The C++ bodies of the flow program's kernels, bound to their names by the Metal stand-in. Each
// repeats its kernel of kFlowMetalProgram: single precision, one thread per pixel index, every
// step in the program's order (this file is compiled without floating-point contraction).

#include <algorithm>
#include <cmath>
#include <mutex>

#include "detail/gpu/flow_gpu.h"
#include "platform/metal/metal.h"

namespace quorbelix::flow_gpu {
namespace {

using platform::metal::KernelArguments;

// The kernel arguments under typed names, built afresh for each call. UpdateMatrices is the only
// body that reads b and c; the others take their input from a alone. p refers to the argument
// block itself, so a Binding must not outlive the KernelArguments it came from.
struct Binding {
  const float* a;
  const float* b;
  const float* c;
  float* out;
  const Params& p;
};

Binding Bind(const KernelArguments& args) {
  return {args.Buffer<const float>(0), args.Buffer<const float>(1), args.Buffer<const float>(2),
          args.Buffer<float>(3), *args.Bytes<Params>(4)};
}

// Replicates borders by pinning an index to 0..size - 1: with size 32, -3 becomes 0 and 34 becomes
// 31.
int Clamp(int v, int size) { return std::clamp(v, 0, size - 1); }

// Calls f(i, x, y) for the pixel indices [begin, end) that lie inside the level.
template <typename F>
void ForPixels(const Params& p, std::int64_t begin, std::int64_t end, F&& f) {
  // The range may run past the level, so end is cut to the pixel count, which has the effect of
  // the early return in the program's kernels. At width 40, index 85 becomes x = 5, y = 2.
  const std::int64_t count = static_cast<std::int64_t>(p.width) * p.height;
  end = std::min(end, count);
  for (std::int64_t i = begin; i < end; ++i) {
    f(i, static_cast<int>(i % p.width), static_cast<int>(i / p.width));
  }
}

// First half of the polynomial expansion: reads one float per pixel and writes three, the column's
// Gaussian-weighted moments of order 0, 1 and 2 in y. PolyHorizontal then applies the x moments to
// these, so the 15 x 15 window costs two passes of 15 taps.
void PolyVertical(const KernelArguments& args, std::int64_t begin, std::int64_t end) {
  const Binding k = Bind(args);
  const int w = k.p.width;
  ForPixels(k.p, begin, end, [&](std::int64_t i, int x, int y) {
    float p0 = k.a[i] * k.p.weights[0];
    float p1 = 0.0f;
    float p2 = 0.0f;
    // Taps t and -t share a weight, so each pair is folded into a sum for the even moments and a
    // difference for the odd one. In a column of constant value 10 the differences vanish, p1
    // stays 0 and p0 comes to 10, up to rounding, because the weights sum to 1.
    for (int t = 1; t <= 7; ++t) {
      const float g = k.p.weights[t];
      const float xg = static_cast<float>(t) * g;
      const float xxg = static_cast<float>(t * t) * g;
      const float above = k.a[static_cast<std::int64_t>(Clamp(y - t, k.p.height)) * w + x];
      const float below = k.a[static_cast<std::int64_t>(Clamp(y + t, k.p.height)) * w + x];
      const float sum = above + below;
      const float difference = below - above;
      p0 += sum * g;
      p1 += difference * xg;
      p2 += sum * xxg;
    }
    k.out[3 * i] = p0;
    k.out[3 * i + 1] = p1;
    k.out[3 * i + 2] = p2;
  });
}

// Second half of the expansion: combines PolyVertical's three moments along x and multiplies by
// the inverse-Gram constants. The five outputs are the coefficients of y, x, y squared, x squared
// and xy, in that order. The vertical term comes first, and UpdateMatrices and UpdateFlow depend
// on that order.
void PolyHorizontal(const KernelArguments& args, std::int64_t begin, std::int64_t end) {
  const Binding k = Bind(args);
  ForPixels(k.p, begin, end, [&](std::int64_t i, int x, int y) {
    const float* row = k.a + static_cast<std::int64_t>(y) * k.p.width * 3;
    const float g0 = k.p.weights[0];
    float b1 = row[3 * x] * g0;
    float b2 = 0.0f;
    float b3 = row[3 * x + 1] * g0;
    float b4 = 0.0f;
    float b5 = row[3 * x + 2] * g0;
    float b6 = 0.0f;
    for (int t = 1; t <= 7; ++t) {
      const float g = k.p.weights[t];
      const float xg = static_cast<float>(t) * g;
      const float xxg = static_cast<float>(t * t) * g;
      const float* left = row + 3 * Clamp(x - t, k.p.width);
      const float* right = row + 3 * Clamp(x + t, k.p.width);
      const float sum0 = right[0] + left[0];
      // b1 collects the plain average, b2 the x moment and b4 the x squared moment, all from the
      // order 0 channel. b3 and b6 come from the y channel, and b5 from the y squared channel.
      b1 += sum0 * g;
      b4 += sum0 * xxg;
      b2 += (right[0] - left[0]) * xg;
      b3 += (right[1] + left[1]) * g;
      b6 += (right[1] - left[1]) * xg;
      b5 += (right[2] + left[2]) * g;
    }
    float* o = k.out + 5 * i;
    o[0] = b3 * k.p.ig11;
    o[1] = b2 * k.p.ig11;
    // The constant part of the signal has to be taken out of the curvature, which is the work of
    // the ig03 term: on a flat image b1 x ig03 and b5 x ig33 cancel to about 0. No term links the
    // x squared and y squared moments, because their entry in the inverse Gram matrix is zero for
    // a separable window.
    o[2] = b1 * k.p.ig03 + b5 * k.p.ig33;
    o[3] = b1 * k.p.ig03 + b4 * k.p.ig33;
    o[4] = b6 * k.p.ig55;
  });
}

// Lowers the trust in pixels near the border, where the window saw replicated samples. For n = 32,
// positions 0, 1, 30 and 31 get 0.14, positions 2..4 and 27..29 get 0.4472, and 5..26 get 1.
float BorderWeight(int t, int n) {
  const int d = std::min(t, n - 1 - t);
  if (d < 2) return 0.14f;
  if (d < 5) return 0.4472f;
  return 1.0f;
}

// Builds each pixel's 2 x 2 system for the displacement. a holds the expansion read at the pixel,
// b the expansion sampled where the current flow c points, and out receives five floats that
// GaussianAxis can smooth and UpdateFlow can solve.
void UpdateMatrices(const KernelArguments& args, std::int64_t begin, std::int64_t end) {
  const Binding k = Bind(args);
  const int w = k.p.width;
  const int h = k.p.height;
  ForPixels(k.p, begin, end, [&](std::int64_t i, int x, int y) {
    const float* r0 = k.a + 5 * i;
    const float dx = k.c[2 * i];
    const float dy = k.c[2 * i + 1];
    float fx = static_cast<float>(x) + dx;
    float fy = static_cast<float>(y) + dy;
    const float fx_floor = std::floor(fx);
    const float fy_floor = std::floor(fy);
    fx -= fx_floor;
    fy -= fy_floor;
    float r2 = 0.0f;
    float r3 = 0.0f;
    // These values stand when the displaced point is outside the image: the pixel's own curvature
    // is used and the other expansion's linear terms count as zero. r6 is half the xy coefficient
    // because it is the off-diagonal entry of a symmetric matrix.
    float r4 = r0[2];
    float r5 = r0[3];
    float r6 = r0[4] * 0.5f;
    // Inside the image with room for the right and lower neighbours (NaN fails both tests).
    if (fx_floor >= 0.0f && fx_floor < static_cast<float>(w - 1) && fy_floor >= 0.0f &&
        fy_floor < static_cast<float>(h - 1)) {
      // The bounds were tested as floats first, so both conversions are in range. X is at most w -
      // 2 and Y at most h - 2, which keeps the neighbours at X + 1 and Y + 1 inside b.
      const int X = static_cast<int>(fx_floor);
      const int Y = static_cast<int>(fy_floor);
      const float a00 = (1.0f - fx) * (1.0f - fy);
      const float a01 = fx * (1.0f - fy);
      const float a10 = (1.0f - fx) * fy;
      const float a11 = fx * fy;
      const float* q00 = k.b + 5 * (static_cast<std::int64_t>(Y) * w + X);
      const float* q10 = q00 + 5 * static_cast<std::int64_t>(w);
      float q[5];
      for (int ch = 0; ch < 5; ++ch)
        q[ch] = a00 * q00[ch] + a01 * q00[5 + ch] + a10 * q10[ch] + a11 * q10[5 + ch];
      r2 = q[0];
      r3 = q[1];
      r4 = (r0[2] + q[2]) * 0.5f;
      r5 = (r0[3] + q[3]) * 0.5f;
      // A quarter is the mean of the two expansions (one half) times the off-diagonal half that r6
      // already carries above.
      r6 = (r0[4] + q[4]) * 0.25f;
    }
    // Half the difference of the linear terms gives the displacement still missing. Adding the
    // curvature matrix times the current flow turns that into an equation for the whole
    // displacement, so UpdateFlow replaces the flow instead of adding to it. r2 is the vertical
    // equation and r3 the horizontal one.
    r2 = (r0[0] - r2) * 0.5f;
    r3 = (r0[1] - r3) * 0.5f;
    r2 += r4 * dy + r6 * dx;
    r3 += r6 * dy + r5 * dx;
    // The outputs are products of two scaled terms, so the weight enters squared: 0.14 at an edge
    // reduces the matrices by 0.0196.
    WriteFarnebackMatrices(r2, r3, r4, r5, r6, BorderWeight(x, w) * BorderWeight(y, h), k.out + 5 * i);
  });
}

// One direction of the separable window over the five matrix channels; a full blur is two runs
// that differ in axis. Neighbours are read from a while out is being written, so the two must be
// different buffers.
void GaussianAxis(const KernelArguments& args, std::int64_t begin, std::int64_t end) {
  const Binding k = Bind(args);
  const int w = k.p.width;
  const bool vertical = k.p.axis != 0;
  ForPixels(k.p, begin, end, [&](std::int64_t i, int x, int y) {
    float v[5];
    for (int ch = 0; ch < 5; ++ch) v[ch] = k.a[5 * i + ch] * k.p.weights[0];
    for (int t = 1; t <= k.p.radius; ++t) {
      const std::int64_t before = vertical ? static_cast<std::int64_t>(Clamp(y - t, k.p.height)) * w + x
                                           : static_cast<std::int64_t>(y) * w + Clamp(x - t, w);
      const std::int64_t after = vertical ? static_cast<std::int64_t>(Clamp(y + t, k.p.height)) * w + x
                                          : static_cast<std::int64_t>(y) * w + Clamp(x + t, w);
      for (int ch = 0; ch < 5; ++ch) v[ch] += (k.a[5 * before + ch] + k.a[5 * after + ch]) * k.p.weights[t];
    }
    for (int ch = 0; ch < 5; ++ch) k.out[5 * i + ch] = v[ch];
  });
}

// Solves the smoothed 2 x 2 system by Cramer's rule. The unknowns are ordered vertical,
// horizontal, while the flow is stored x first, so the second unknown goes to out[2 * i].
void UpdateFlow(const KernelArguments& args, std::int64_t begin, std::int64_t end) {
  const Binding k = Bind(args);
  ForPixels(k.p, begin, end, [&](std::int64_t i, int, int) {
    const float* m = k.a + 5 * i;
    const float g11 = m[0], g12 = m[1], g22 = m[2], h1 = m[3], h2 = m[4];
    // The added 0.001 keeps the divisor away from zero where the image has no texture: with all
    // five values 0, inv is 1000 and the flow comes out as 0.
    const float inv = 1.0f / (g11 * g22 - g12 * g12 + 0.001f);
    k.out[2 * i] = (g11 * h2 - g12 * h1) * inv;
    k.out[2 * i + 1] = (g22 * h1 - g12 * h2) * inv;
  });
}

// Bilinear resize of a two-channel flow from source_width x source_height to the level's size. The
// vectors are multiplied by scale_x and scale_y as well, since their lengths are in pixels of the
// level.
void ResizeFlow(const KernelArguments& args, std::int64_t begin, std::int64_t end) {
  const Binding k = Bind(args);
  const int sw = k.p.source_width;
  const int sh = k.p.source_height;
  const float ratio_x = static_cast<float>(sw) / static_cast<float>(k.p.width);
  const float ratio_y = static_cast<float>(sh) / static_cast<float>(k.p.height);
  ForPixels(k.p, begin, end, [&](std::int64_t i, int x, int y) {
    // Pixel centres are aligned, not corners. Going from 40 to 80 columns, x = 1 maps to 1.5 x 0.5
    // - 0.5 = 0.25, and x = 0 maps to -0.25.
    float fx = (static_cast<float>(x) + 0.5f) * ratio_x - 0.5f;
    float fy = (static_cast<float>(y) + 0.5f) * ratio_y - 0.5f;
    const float X = std::floor(fx);
    const float Y = std::floor(fy);
    fx -= X;
    fy -= Y;
    // Both neighbours are clamped from the unclamped floor. For fx = -0.25 the floor is -1, so x0
    // and x1 are both 0 and the fraction has no effect; deriving x1 from the clamped x0 would
    // blend column 1 into the border.
    const int x0 = Clamp(static_cast<int>(X), sw);
    const int x1 = Clamp(static_cast<int>(X) + 1, sw);
    const int y0 = Clamp(static_cast<int>(Y), sh);
    const int y1 = Clamp(static_cast<int>(Y) + 1, sh);
    const float* row0 = k.a + 2 * static_cast<std::int64_t>(y0) * sw;
    const float* row1 = k.a + 2 * static_cast<std::int64_t>(y1) * sw;
    const float scale[2] = {k.p.scale_x, k.p.scale_y};
    for (int ch = 0; ch < 2; ++ch) {
      const float top = row0[2 * x0 + ch] * (1.0f - fx) + row0[2 * x1 + ch] * fx;
      const float bottom = row1[2 * x0 + ch] * (1.0f - fx) + row1[2 * x1 + ch] * fx;
      k.out[2 * i + ch] = (top * (1.0f - fy) + bottom * fy) * scale[ch];
    }
  });
}

}  // namespace

void RegisterFlowKernels() {
  static std::once_flag once;
  // Later calls return without registering again. If a registration throws, the flag stays unset
  // and the next call repeats the whole list.
  std::call_once(once, [] {
    platform::metal::RegisterKernel(KernelName(Kernel::kPolyVertical), PolyVertical);
    platform::metal::RegisterKernel(KernelName(Kernel::kPolyHorizontal), PolyHorizontal);
    platform::metal::RegisterKernel(KernelName(Kernel::kUpdateMatrices), UpdateMatrices);
    platform::metal::RegisterKernel(KernelName(Kernel::kGaussianAxis), GaussianAxis);
    platform::metal::RegisterKernel(KernelName(Kernel::kUpdateFlow), UpdateFlow);
    platform::metal::RegisterKernel(KernelName(Kernel::kResizeFlow), ResizeFlow);
  });
}

}  // namespace quorbelix::flow_gpu
