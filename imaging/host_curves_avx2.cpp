// Compiled with -mavx2 -mfma -ffp-contract=off (imaging/CMakeLists.txt): every product and sum
// is rounded on its own, as in the scalar curves. Only intrinsics and SLEEF are used here, so no
// inline function of a shared header is compiled for AVX2 in this file.

#include <immintrin.h>
#include <sleef.h>

#include "imaging/host_curves.h"

namespace quorbelix::host_curves {
namespace {

// 1/2.4 as the 64-bit float nearest to 5/12.
constexpr double kInverseGamma = 5.0 / 12.0;

__m256d Set(double v) { return _mm256_set1_pd(v); }
__m256d Abs(__m256d v) { return _mm256_andnot_pd(Set(-0.0), v); }
// -p where v < 0, else p: the scalar curves multiply by -1 or 1, which only flips the sign.
__m256d SignLike(__m256d v, __m256d p) {
  return _mm256_xor_pd(p, _mm256_and_pd(_mm256_cmp_pd(v, Set(0.0), _CMP_LT_OQ), Set(-0.0)));
}
// where(v <= limit) ? low : high; NaN takes the high branch as the scalar comparison does.
__m256d Below(__m256d v, double limit, __m256d low, __m256d high) {
  return _mm256_blendv_pd(high, low, _mm256_cmp_pd(v, Set(limit), _CMP_LE_OQ));
}

// x^y for x >= 0 (or NaN) as 2^(y log2 x). Both steps are within one 64-bit ulp; the product's
// rounding and exp2's amplification leave the result within a few 64-bit ulps, some 10^7 times
// finer than the 32-bit output, and pow(0, y) = 0, pow(inf, y) = inf for the positive y used here.
__m256d Power(__m256d x, double y) {
  return Sleef_exp2d4_u10avx2(_mm256_mul_pd(Sleef_log2d4_u10avx2(x), Set(y)));
}

__m256d SrgbDecode(__m256d v) {
  const __m256d a = Abs(v);
  const __m256d curve = Power(_mm256_div_pd(_mm256_add_pd(a, Set(0.055)), Set(1.055)), 2.4);
  return Below(a, 0.04045, _mm256_div_pd(v, Set(12.92)), SignLike(v, curve));
}

__m256d SrgbEncode(__m256d linear) {
  const __m256d a = Abs(linear);
  const __m256d curve = _mm256_sub_pd(_mm256_mul_pd(Set(1.055), Power(a, kInverseGamma)), Set(0.055));
  return Below(a, 0.0031308, _mm256_mul_pd(Set(12.92), linear), SignLike(linear, curve));
}

__m256d HostDecode(__m256d v, std::int32_t encoding) {
  switch (encoding) {
    case 2: return SignLike(v, Power(Abs(v), 2.4));
    case 3: {
      const __m256d exponent = _mm256_sub_pd(_mm256_div_pd(v, Set(0.07329248)), Set(7.0));
      return Below(v, 0.02740668, _mm256_div_pd(v, Set(10.44426855)),
                   _mm256_sub_pd(Sleef_exp2d4_u10avx2(exponent), Set(0.0075)));
    }
    case 4: {
      const __m256d exponent = _mm256_sub_pd(_mm256_mul_pd(Set(17.52), v), Set(9.72));
      return Below(v, 0.155251141552511,
                   _mm256_div_pd(_mm256_sub_pd(v, Set(0.0729055341958355)), Set(10.5402377416545)),
                   Sleef_exp2d4_u10avx2(exponent));
    }
    case 5: return v;
    default: return SrgbDecode(v);
  }
}

__m256d HostEncode(__m256d linear, std::int32_t encoding) {
  switch (encoding) {
    case 2: return SignLike(linear, Power(Abs(linear), kInverseGamma));
    case 3: {
      const __m256d curve = _mm256_mul_pd(
          _mm256_add_pd(Sleef_log2d4_u10avx2(_mm256_add_pd(linear, Set(0.0075))), Set(7.0)), Set(0.07329248));
      return Below(linear, 0.00262409, _mm256_mul_pd(Set(10.44426855), linear), curve);
    }
    case 4: {
      const __m256d curve = _mm256_div_pd(_mm256_add_pd(Sleef_log2d4_u10avx2(linear), Set(9.72)), Set(17.52));
      return Below(linear, 0.0078125,
                   _mm256_add_pd(_mm256_mul_pd(Set(10.5402377416545), linear), Set(0.0729055341958355)),
                   curve);
    }
    case 5: return linear;
    default: return SrgbEncode(linear);
  }
}

// Rows of m applied to (r, g, b) in lanes 0..2, summed left to right as the scalar product is.
__m256d ApplyMatrix(const double* m, __m256d v) {
  const __m256d r = _mm256_permute4x64_pd(v, 0x00);
  const __m256d g = _mm256_permute4x64_pd(v, 0x55);
  const __m256d b = _mm256_permute4x64_pd(v, 0xAA);
  const __m256d c0 = _mm256_setr_pd(m[0], m[3], m[6], 0.0);
  const __m256d c1 = _mm256_setr_pd(m[1], m[4], m[7], 0.0);
  const __m256d c2 = _mm256_setr_pd(m[2], m[5], m[8], 0.0);
  return _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(c0, r), _mm256_mul_pd(c1, g)), _mm256_mul_pd(c2, b));
}

// The same rows applied to four pixels held one channel per vector, in the same order of sums.
void ApplyMatrixPlanar(const double* m, __m256d& r, __m256d& g, __m256d& b) {
  const auto row = [&](const double* k) {
    return _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(Set(k[0]), r), _mm256_mul_pd(Set(k[1]), g)),
                         _mm256_mul_pd(Set(k[2]), b));
  };
  const __m256d mr = row(m), mg = row(m + 3), mb = row(m + 6);
  r = mr, g = mg, b = mb;
}

// Four sRGB pixels, given and returned one channel per run of four floats, into the host encoding.
void SrgbToHostPlanar4(const float (&in)[3][4], float (&out)[3][4], std::int32_t encoding,
                       const double* matrix) {
  __m256d r = SrgbDecode(_mm256_cvtps_pd(_mm_loadu_ps(in[0])));
  __m256d g = SrgbDecode(_mm256_cvtps_pd(_mm_loadu_ps(in[1])));
  __m256d b = SrgbDecode(_mm256_cvtps_pd(_mm_loadu_ps(in[2])));
  if (matrix != nullptr) ApplyMatrixPlanar(matrix, r, g, b);
  _mm_storeu_ps(out[0], _mm256_cvtpd_ps(HostEncode(r, encoding)));
  _mm_storeu_ps(out[1], _mm256_cvtpd_ps(HostEncode(g, encoding)));
  _mm_storeu_ps(out[2], _mm256_cvtpd_ps(HostEncode(b, encoding)));
}

// Three floats in lanes 0..2 (lane 3 is 0); never reads a fourth float.
__m256d Load3(const float* p) { return _mm256_cvtps_pd(_mm_setr_ps(p[0], p[1], p[2], 0.0f)); }

void Store3(__m256d v, float* p) {
  alignas(16) float out[4];
  _mm_store_ps(out, _mm256_cvtpd_ps(v));
  p[0] = out[0], p[1] = out[1], p[2] = out[2];
}

}  // namespace

void Avx2HostToSrgbPixels4(const float* planar, float* srgb, std::int32_t encoding, const double* matrix) {
  __m256d r = HostDecode(_mm256_cvtps_pd(_mm_loadu_ps(planar)), encoding);
  __m256d g = HostDecode(_mm256_cvtps_pd(_mm_loadu_ps(planar + 4)), encoding);
  __m256d b = HostDecode(_mm256_cvtps_pd(_mm_loadu_ps(planar + 8)), encoding);
  if (matrix != nullptr) ApplyMatrixPlanar(matrix, r, g, b);
  alignas(16) float out[3][4];
  _mm_store_ps(out[0], _mm256_cvtpd_ps(SrgbEncode(r)));
  _mm_store_ps(out[1], _mm256_cvtpd_ps(SrgbEncode(g)));
  _mm_store_ps(out[2], _mm256_cvtpd_ps(SrgbEncode(b)));
  for (int i = 0; i < 4; ++i) {
    srgb[3 * i] = out[0][i], srgb[3 * i + 1] = out[1][i], srgb[3 * i + 2] = out[2][i];
  }
}

void Avx2HostToSrgbPixel(const float* host_rgb, float* srgb, std::int32_t encoding, const double* matrix) {
  __m256d linear = HostDecode(Load3(host_rgb), encoding);
  if (matrix != nullptr) linear = ApplyMatrix(matrix, linear);
  Store3(SrgbEncode(linear), srgb);
}

void Avx2SrgbToHostPixel(const float* srgb, float* host_rgb, std::int32_t encoding, const double* matrix) {
  __m256d linear = SrgbDecode(Load3(srgb));
  if (matrix != nullptr) linear = ApplyMatrix(matrix, linear);
  Store3(HostEncode(linear, encoding), host_rgb);
}

void Avx2SrgbToHostPixels(const float* srgb, float* host, std::int64_t count, std::int32_t host_channels,
                          std::int32_t encoding, const double* matrix) {
  float in[3][4], out[3][4];
  for (std::int64_t first = 0; first < count; first += 4) {
    // A last step of fewer than four pixels fills the idle lanes with zeros; lanes never mix.
    const int n = count - first < 4 ? static_cast<int>(count - first) : 4;
    const float* from = srgb + first * 3;
    for (int i = 0; i < 4; ++i) {
      for (int c = 0; c < 3; ++c) in[c][i] = i < n ? from[3 * i + c] : 0.0f;
    }
    // Every input of the step is read before any output is written, so packed rows convert in place.
    SrgbToHostPlanar4(in, out, encoding, matrix);
    float* to = host + first * host_channels;
    for (int i = 0; i < n; ++i) {
      for (int c = 0; c < 3; ++c) to[i * host_channels + c] = out[c][i];
    }
  }
}

}  // namespace quorbelix::host_curves
