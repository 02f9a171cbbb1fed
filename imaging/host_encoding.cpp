/*
 * Converts pixels between the host's encoding and sRGB by decoding to linear light, applying a
 * gamut matrix where the encoding has one, and encoding again. Per-pixel and per-row entry points
 * choose between the scalar curves here and the AVX2 ones, while the identity encodings bypass
 * both and copy. On top of these conversions sit the replacement of non-finite samples, the mixing
 * of edited pixels in host encoding, and the threaded conversion of captured rows. The gamut
 * matrices are function-local statics, built on first use and only read afterwards.
 */
#include "imaging/host_encoding.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "imaging/cpu_features.h"
#include "imaging/host_curves.h"
#include "imaging/matrix3.h"
#include "imaging/row_blocks.h"

namespace quorbelix {
namespace {

// The 64-bit float nearest to 5/12; 1.0 / 2.4 would divide by an already rounded 2.4.
constexpr double kInverseGamma = 5.0 / 12.0;

// The automatic setting is treated exactly like sRGB, so neither passes through a curve or a
// matrix.
bool IsIdentityEncoding(HostEncoding encoding) {
  return encoding == HostEncoding::kAuto || encoding == HostEncoding::kSrgb;
}

// Zero and NaN give 1, so a NaN magnitude stays NaN after the multiplication.
double SignOf(double v) { return v < 0.0 ? -1.0 : 1.0; }

double SrgbDecode(double v) {
  const double a = std::fabs(v);
  if (a <= 0.04045) return v / 12.92;
  return SignOf(v) * std::pow((a + 0.055) / 1.055, 2.4);
}

double SrgbEncode(double linear) {
  const double a = std::fabs(linear);
  if (a <= 0.0031308) return 12.92 * linear;
  return SignOf(linear) * (1.055 * std::pow(a, kInverseGamma) - 0.055);
}

// Taking the power of the magnitude matters because std::pow of a negative base with a fractional
// exponent is NaN.
double Gamma24Decode(double v) { return SignOf(v) * std::pow(std::fabs(v), 2.4); }
double Gamma24Encode(double linear) { return SignOf(linear) * std::pow(std::fabs(linear), kInverseGamma); }

// Negative values take the straight segment, so only the upper part needs the exponential. At v =
// 0.51304736 the exponent is 0 and the result is 1 - 0.0075 = 0.9925.
double DaVinciIntermediateDecode(double v) {
  if (v <= 0.02740668) return v / 10.44426855;
  return std::exp2(v / 0.07329248 - 7.0) - 0.0075;
}

double DaVinciIntermediateEncode(double linear) {
  if (linear <= 0.00262409) return 10.44426855 * linear;
  return (std::log2(linear + 0.0075) + 7.0) * 0.07329248;
}

// The straight segment has an offset, so linear zero sits at about 0.0729 rather than at 0. At v =
// 9.72 / 17.52, about 0.5548, the exponent is 0 and the result is 1.
double AcesCctDecode(double v) {
  if (v <= 0.155251141552511) return (v - 0.0729055341958355) / 10.5402377416545;
  return std::exp2(17.52 * v - 9.72);
}

// The limit 0.0078125 is 2^-7, where the logarithmic branch gives (-7 + 9.72) / 17.52, about
// 0.15525, which is the limit used by the decoder. The test also keeps zero and negative values
// away from the logarithm.
double AcesCctEncode(double linear) {
  if (linear <= 0.0078125) return 10.5402377416545 * linear + 0.0729055341958355;
  return (std::log2(linear) + 9.72) / 17.52;
}

// Host curves for the non-identity encodings; values outside 0..5 use the sRGB curve.
double HostDecode(double v, HostEncoding encoding) {
  // The AVX2 HostDecode selects the same curves by the numbers 2 to 5, so a changed constant or
  // enumerator value must be carried over there to keep both paths in agreement.
  switch (encoding) {
    case HostEncoding::kRec709Gamma24: return Gamma24Decode(v);
    case HostEncoding::kDaVinciIntermediateWideGamut: return DaVinciIntermediateDecode(v);
    case HostEncoding::kAcesCctAp1: return AcesCctDecode(v);
    case HostEncoding::kLinearRec709: return v;
    default: return SrgbDecode(v);
  }
}

double HostEncode(double linear, HostEncoding encoding) {
  switch (encoding) {
    case HostEncoding::kRec709Gamma24: return Gamma24Encode(linear);
    case HostEncoding::kDaVinciIntermediateWideGamut: return DaVinciIntermediateEncode(linear);
    case HostEncoding::kAcesCctAp1: return AcesCctEncode(linear);
    case HostEncoding::kLinearRec709: return linear;
    default: return SrgbEncode(linear);
  }
}

// The matrix is row-major and each row is summed left to right. The AVX2 versions add in the same
// order, because a different order could round differently.
std::array<double, 3> Apply(const Matrix3& m, const std::array<double, 3>& v) {
  return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
          m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}

// Scales the colour to luminance Y = 1, which requires a non-zero c.y. The white {0.3127, 0.329}
// becomes about {0.9505, 1, 1.0891}.
std::array<double, 3> XyzOf(const Chromaticity& c) { return {c.x / c.y, 1.0, (1.0 - c.x - c.y) / c.y}; }

const HostGamut& IdentityGamut() {
  static const HostGamut gamut{kIdentityMatrix3, kIdentityMatrix3, false};
  return gamut;
}

const HostGamut& DaVinciWideGamut() {
  // This white point equals the one MakeGamut compares against, so no chromatic adaptation is
  // applied.
  static const HostGamut gamut = MakeGamut({0.8, 0.313}, {0.1682, 0.9877}, {0.079, -0.1155}, {0.3127, 0.329});
  return gamut;
}

// Each row of both matrices sums to 1 within rounding, so equal red, green and blue stay equal
// through either one.
const HostGamut& AcesAp1Gamut() {
  // ACES AP1 primaries adapted to the D65 white with the Bradford transform.
  static const HostGamut gamut{
      {1.705050992657984, -0.6217921206570046, -0.08325887200097865, -0.13025641750704356, 1.140804736575401,
       -0.010548319068358033, -0.02400335680461803, -0.12896897606497051, 1.1529723328695887},
      {0.6130974024011875, 0.3395231461841056, 0.04737945141470667, 0.0701937224695818, 0.9163538790573446,
       0.013452398473074128, 0.02061559288222692, 0.10956977293813544, 0.8698146341796377},
      true};
  return gamut;
}

// Encodings with Rec.709 primaries get the identity gamut, whose false flag makes callers skip the
// matrix instead of multiplying by it.
const HostGamut& GamutFor(HostEncoding encoding) {
  switch (encoding) {
    case HostEncoding::kDaVinciIntermediateWideGamut: return DaVinciWideGamut();
    case HostEncoding::kAcesCctAp1: return AcesAp1Gamut();
    default: return IdentityGamut();
  }
}

Status RowConversionError(StatusCode code, const char* message) { return Status::Error(code, message); }

// Converts one host row to packed sRGB; returns the number of samples it had to replace.
std::int64_t ConvertRow(const float* row, float* out, std::int32_t width, std::int32_t channels,
                        HostEncoding encoding, bool premultiplied) {
  std::int64_t replaced = 0;
  auto sanitize = [&replaced](float& value) {
    // The test runs on converted samples, so the count is of outputs, not inputs. With a gamut
    // matrix, one NaN in red spreads to all three channels and counts as three.
    if (!std::isfinite(value)) {
      value = SanitizeNonFiniteSample(value);
      ++replaced;
    }
  };
  // No alpha division is needed on this path because HostUnpremultiplyAlpha returns 1 for identity
  // encodings. The fourth channel is dropped, as the output is packed RGB.
  if (IsIdentityEncoding(encoding)) {
    if (channels == 3) {
      std::memcpy(out, row, static_cast<std::size_t>(width) * 3 * sizeof(float));
      for (std::int64_t i = 0; i < std::int64_t{width} * 3; ++i) sanitize(out[i]);
    } else {
      for (std::int32_t x = 0; x < width; ++x) {
        for (int c = 0; c < 3; ++c) {
          out[x * 3 + c] = row[x * 4 + c];
          sanitize(out[x * 3 + c]);
        }
      }
    }
    return replaced;
  }
  std::int32_t x = 0;
  if (CpuHasAvx2AndFma()) {
    // Four pixels per step, one channel per vector, so all four lanes carry work.
    const HostGamut& gamut = GamutFor(encoding);
    // A null matrix tells the AVX2 functions to go straight from one curve to the other.
    const double* matrix = gamut.non_identity ? gamut.to_rec709.data() : nullptr;
    // Only whole groups of four are taken: for a width of 10 this loop converts pixels 0 to 7 and
    // leaves 8 and 9 to the loop below.
    for (; x + 4 <= width; x += 4) {
      float planar[12];
      for (int i = 0; i < 4; ++i) {
        const float* pixel = row + static_cast<std::int64_t>(x + i) * channels;
        const float divisor = HostUnpremultiplyAlpha(pixel, channels, premultiplied, encoding);
        // Samples are regrouped by channel, so green of the third pixel goes to planar[4 * 1 + 2],
        // which is index 6. The division comes before the curve because the alpha was multiplied
        // into encoded values.
        for (int c = 0; c < 3; ++c) planar[4 * c + i] = pixel[c] / divisor;
      }
      float* target = out + static_cast<std::int64_t>(x) * 3;
      host_curves::Avx2HostToSrgbPixels4(planar, target, static_cast<std::int32_t>(encoding), matrix);
      for (int i = 0; i < 12; ++i) sanitize(target[i]);
    }
  }
  // Handles the remainder of a vector run, or the whole row without AVX2. HostEncodedToSrgbPixel
  // makes the same processor choice, so a pixel's result does not depend on its position in the
  // row.
  for (; x < width; ++x) {
    const float* pixel = row + static_cast<std::int64_t>(x) * channels;
    const float divisor = HostUnpremultiplyAlpha(pixel, channels, premultiplied, encoding);
    const float colour[3] = {pixel[0] / divisor, pixel[1] / divisor, pixel[2] / divisor};
    float* target = out + static_cast<std::int64_t>(x) * 3;
    HostEncodedToSrgbPixel(colour, target, encoding);
    for (int c = 0; c < 3; ++c) sanitize(target[c]);
  }
  return replaced;
}

}  // namespace

// The switch has no default, so a value outside the enumerators falls through to "unknown".
std::string_view HostEncodingName(HostEncoding encoding) {
  switch (encoding) {
    case HostEncoding::kAuto: return "auto";
    case HostEncoding::kSrgb: return "srgb";
    case HostEncoding::kRec709Gamma24: return "rec709-gamma2.4";
    case HostEncoding::kDaVinciIntermediateWideGamut: return "davinci-intermediate-wide-gamut";
    case HostEncoding::kAcesCctAp1: return "acescct-ap1";
    case HostEncoding::kLinearRec709: return "linear-rec709";
  }
  return "unknown";
}

// Matching is exact and case-sensitive. An unlisted identifier gives nullopt instead of a guessed
// encoding, which leaves the decision to the caller.
std::optional<HostEncoding> HostEncodingForOfxColourspace(std::string_view identifier) {
  if (identifier == "srgb_tx" || identifier == "srgb_display") return HostEncoding::kSrgb;
  if (identifier == "g24_rec709_tx" || identifier == "rec1886_rec709_display")
    return HostEncoding::kRec709Gamma24;
  if (identifier == "davinci_intermediate_widegamut") return HostEncoding::kDaVinciIntermediateWideGamut;
  if (identifier == "ACEScct") return HostEncoding::kAcesCctAp1;
  if (identifier == "lin_rec709_srgb") return HostEncoding::kLinearRec709;
  return std::nullopt;
}

// Builds the RGB to XYZ matrix from the chromaticities, adapts it to D65 if the white differs, and
// chains it with XYZ to Rec.709. The primaries must not be collinear and each y must be non-zero,
// or the inversion and divisions have no usable result.
HostGamut MakeGamut(const Chromaticity& red, const Chromaticity& green, const Chromaticity& blue,
                    const Chromaticity& white) {
  const auto r = XyzOf(red);
  const auto g = XyzOf(green);
  const auto b = XyzOf(blue);
  const Matrix3 primaries = {r[0], g[0], b[0], r[1], g[1], b[1], r[2], g[2], b[2]};
  const auto white_xyz = XyzOf(white);
  // Solves for the amount of each primary that makes RGB (1, 1, 1) land exactly on the white
  // point. Without this scaling the chromaticities fix only the directions of the columns.
  const auto scales = Apply(InverseByAdjugate(primaries), white_xyz);
  const Matrix3 diagonal = {scales[0], 0, 0, 0, scales[1], 0, 0, 0, scales[2]};
  Matrix3 rgb_to_xyz = MultiplyMatrix3(primaries, diagonal);

  if (white.x != 0.3127 || white.y != 0.329) {
    constexpr Matrix3 kCone = {0.8951, 0.2664, -0.1614, -0.7502, 1.7135, 0.0367, 0.0389, -0.0685, 1.0296};
    constexpr Matrix3 kInverseCone = {0.9869929054667121,    -0.1470542564209901, 0.1599626516637312,
                                      0.4323052697233945,    0.5183602715367774,  0.0492912282128556,
                                      -0.008528664575177326, 0.04004282165408486, 0.9684866957875499};
    constexpr std::array<double, 3> kD65Cone = {0.9413791793313069, 1.0404363829787235, 1.089766595744681};
    // Each cone response is scaled by the ratio of the D65 response to that of the gamut's own
    // white, so that white maps to D65. kD65Cone is kCone applied to the XYZ of {0.3127, 0.329}.
    const auto source_cone = Apply(kCone, white_xyz);
    const Matrix3 ratio = {kD65Cone[0] / source_cone[0], 0, 0, 0, kD65Cone[1] / source_cone[1], 0, 0, 0,
                           kD65Cone[2] / source_cone[2]};
    // The product acts from right to left: RGB to XYZ, into cone space, scaled, and back to XYZ.
    rgb_to_xyz = MultiplyMatrix3(kInverseCone, MultiplyMatrix3(ratio, MultiplyMatrix3(kCone, rgb_to_xyz)));
  }

  constexpr Matrix3 kXyzToRec709 = {3.2409699419045217,  -1.5373831775700935, -0.4986107602930033,
                                    -0.9692436362808795, 1.87596750150772,    0.04155505740717559,
                                    0.05563007969699363, -0.2039769588889765, 1.0569715142428784};
  HostGamut gamut;
  gamut.to_rec709 = MultiplyMatrix3(kXyzToRec709, rgb_to_xyz);
  // Inverting the finished matrix, rather than building the reverse chain separately, keeps the
  // two directions consistent.
  gamut.from_rec709 = InverseByAdjugate(gamut.to_rec709);
  gamut.non_identity = true;
  return gamut;
}

// The reference points into a static gamut, so it stays valid after the call.
const std::array<double, 9>& HostGamutToRec709(HostEncoding encoding) { return GamutFor(encoding).to_rec709; }
const std::array<double, 9>& Rec709ToHostGamut(HostEncoding encoding) {
  return GamutFor(encoding).from_rec709;
}

// Applies the curves alone, since one sample is not enough for a gamut matrix. For the wide-gamut
// encodings it therefore agrees with the pixel form only on neutral colours, up to rounding.
float HostEncodedToSrgb(float sample, HostEncoding encoding) {
  if (IsIdentityEncoding(encoding)) return sample;
  return static_cast<float>(SrgbEncode(HostDecode(sample, encoding)));
}

float SrgbToHostEncoded(float sample, HostEncoding encoding) {
  if (IsIdentityEncoding(encoding)) return sample;
  return static_cast<float>(HostEncode(SrgbDecode(sample), encoding));
}

namespace host_curves {

// All three samples are decoded into a local array before any is written, and the copy is a
// memmove, so srgb may be the same storage as host_rgb.
void ScalarHostToSrgbPixel(const float* host_rgb, float* srgb, HostEncoding encoding) {
  if (IsIdentityEncoding(encoding)) {
    std::memmove(srgb, host_rgb, 3 * sizeof(float));
    return;
  }
  std::array<double, 3> linear = {HostDecode(host_rgb[0], encoding), HostDecode(host_rgb[1], encoding),
                                  HostDecode(host_rgb[2], encoding)};
  const HostGamut& gamut = GamutFor(encoding);
  if (gamut.non_identity) linear = Apply(gamut.to_rec709, linear);
  for (int c = 0; c < 3; ++c) srgb[c] = static_cast<float>(SrgbEncode(linear[c]));
}

void ScalarSrgbToHostPixel(const float* srgb, float* host_rgb, HostEncoding encoding) {
  if (IsIdentityEncoding(encoding)) {
    std::memmove(host_rgb, srgb, 3 * sizeof(float));
    return;
  }
  std::array<double, 3> linear = {SrgbDecode(srgb[0]), SrgbDecode(srgb[1]), SrgbDecode(srgb[2])};
  const HostGamut& gamut = GamutFor(encoding);
  if (gamut.non_identity) linear = Apply(gamut.from_rec709, linear);
  for (int c = 0; c < 3; ++c) host_rgb[c] = static_cast<float>(HostEncode(linear[c], encoding));
}

}  // namespace host_curves

void HostEncodedToSrgbPixel(const float* host_rgb, float* srgb, HostEncoding encoding) {
  // Identity encodings must not reach the AVX2 functions, whose default branch would run the sRGB
  // curves and could change the samples' last bits instead of copying them.
  if (IsIdentityEncoding(encoding) || !CpuHasAvx2AndFma()) {
    host_curves::ScalarHostToSrgbPixel(host_rgb, srgb, encoding);
    return;
  }
  const HostGamut& gamut = GamutFor(encoding);
  host_curves::Avx2HostToSrgbPixel(host_rgb, srgb, static_cast<std::int32_t>(encoding),
                                   gamut.non_identity ? gamut.to_rec709.data() : nullptr);
}

void SrgbToHostEncodedPixel(const float* srgb, float* host_rgb, HostEncoding encoding) {
  if (IsIdentityEncoding(encoding) || !CpuHasAvx2AndFma()) {
    host_curves::ScalarSrgbToHostPixel(srgb, host_rgb, encoding);
    return;
  }
  const HostGamut& gamut = GamutFor(encoding);
  host_curves::Avx2SrgbToHostPixel(srgb, host_rgb, static_cast<std::int32_t>(encoding),
                                   gamut.non_identity ? gamut.from_rec709.data() : nullptr);
}

void SrgbToHostEncodedRow(const float* srgb, std::int64_t count, HostEncoding encoding, float* host,
                          std::int32_t host_channels) {
  // Fewer than three host channels could not hold a pixel, so such a call writes nothing, as does
  // an empty row.
  if (count < 1 || host_channels < 3) return;
  if (IsIdentityEncoding(encoding) && host_channels == 3) {
    std::memmove(host, srgb, static_cast<std::size_t>(count) * 3 * sizeof(float));
    return;
  }
  // Identity rows arrive here only when host_channels exceeds 3. Each pixel then writes three
  // floats and steps over the rest, so an existing alpha is preserved. Converting in place works
  // only for packed rows, because a wider step would overwrite source pixels not yet read.
  if (IsIdentityEncoding(encoding) || !CpuHasAvx2AndFma()) {
    for (std::int64_t i = 0; i < count; ++i) {
      host_curves::ScalarSrgbToHostPixel(srgb + 3 * i, host + i * host_channels, encoding);
    }
    return;
  }
  const HostGamut& gamut = GamutFor(encoding);
  host_curves::Avx2SrgbToHostPixels(srgb, host, count, host_channels, static_cast<std::int32_t>(encoding),
                                    gamut.non_identity ? gamut.from_rec709.data() : nullptr);
}

// A sample is judged by what it decodes to, since a finite one can still overflow: a DaVinci
// Intermediate value of 100 gives an exponent near 1357, beyond the range of a double. Samples
// that decode to finite values are returned unchanged, without a lossy round trip.
float SanitizedHostSample(float sample, HostEncoding encoding) {
  if (IsIdentityEncoding(encoding)) return SanitizeNonFiniteSample(sample);
  const float srgb = HostEncodedToSrgb(sample, encoding);
  if (std::isfinite(srgb)) return sample;
  return SanitizeNonFiniteSample(SrgbToHostEncoded(SanitizeNonFiniteSample(srgb), encoding));
}

void SanitizedHostPixel(const float* host_rgb, float* out, HostEncoding encoding) {
  float srgb[3];
  HostEncodedToSrgbPixel(host_rgb, srgb, encoding);
  // The gamut matrix mixes channels, so the pixel is kept or rebuilt as a whole.
  if (std::isfinite(srgb[0]) && std::isfinite(srgb[1]) && std::isfinite(srgb[2])) {
    std::memmove(out, host_rgb, 3 * sizeof(float));
    return;
  }
  if (IsIdentityEncoding(encoding)) {
    for (int c = 0; c < 3; ++c) out[c] = SanitizeNonFiniteSample(host_rgb[c]);
    return;
  }
  // The replacement is made in sRGB and encoded back, so the result is a colour of the host
  // encoding. The final pass covers a value that is still non-finite after encoding.
  for (float& value : srgb) value = SanitizeNonFiniteSample(value);
  SrgbToHostEncodedPixel(srgb, out, encoding);
  for (int c = 0; c < 3; ++c) out[c] = SanitizeNonFiniteSample(out[c]);
}

// The end weights return their input exactly, with no rounding from the mix. In between, weight
// 0.25 with original 0.4 and host value 0.8 gives 0.2 + 0.3 = 0.5.
float MixEditedSrgbInHostEncoding(float original, float edited_srgb, float weight, HostEncoding encoding) {
  if (weight <= 0.0f) return original;
  const float host = IsIdentityEncoding(encoding) ? edited_srgb : SrgbToHostEncoded(edited_srgb, encoding);
  if (weight >= 1.0f) return host;
  return std::fma(weight, host, original * (1.0f - weight));
}

void MixEditedSrgbPixelInHostEncoding(const float* original_rgb, const float* edited_srgb, float weight,
                                      HostEncoding encoding, float* out) {
  // Leaving early spares the conversion of an edit that would have no effect.
  if (weight <= 0.0f) {
    std::memmove(out, original_rgb, 3 * sizeof(float));
    return;
  }
  float host[3];
  SrgbToHostEncodedPixel(edited_srgb, host, encoding);
  MixHostEncodedPixel(original_rgb, host, weight, out);
}

// Both colours must already be in host encoding. Each channel is read before it is written and the
// copies are memmoves, so out may be the same storage as either input.
void MixHostEncodedPixel(const float* original_rgb, const float* edited_host, float weight, float* out) {
  if (weight <= 0.0f) {
    std::memmove(out, original_rgb, 3 * sizeof(float));
  } else if (weight >= 1.0f) {
    std::memmove(out, edited_host, 3 * sizeof(float));
  } else {
    for (int c = 0; c < 3; ++c) out[c] = std::fma(weight, edited_host[c], original_rgb[c] * (1.0f - weight));
  }
}

float HostUnpremultiplyAlpha(const float* pixel, std::int32_t channels, bool premultiplied,
                             HostEncoding encoding) {
  if (pixel == nullptr || channels != 4 || !premultiplied || IsIdentityEncoding(encoding)) return 1.0f;
  const float alpha = pixel[3];
  // Alpha of zero, below zero, one or more, or non-finite falls back to 1, so callers can divide
  // without a check. A premultiplied sample of 0.3 at alpha 0.5 is read as 0.6.
  if (std::isfinite(alpha) && alpha > 0.0f && alpha < 1.0f) return alpha;
  return 1.0f;
}

Status ConvertCapturedHostRowsToSrgb(std::span<const float* const> rows, std::int32_t width,
                                     std::int32_t height, std::int32_t channels, HostEncoding encoding,
                                     float* destination, std::int64_t destination_stride,
                                     const HostRowConversionOptions& options) {
  if (width < 1 || height < 1) {
    return RowConversionError(StatusCode::kInvalidLayout, "Host row conversion dimensions must be positive.");
  }
  if (channels != 3 && channels != 4) {
    return RowConversionError(StatusCode::kInvalidArgument, "Host row conversion supports only RGB or RGBA.");
  }
  if (rows.size() != static_cast<std::size_t>(height) || destination == nullptr) {
    return RowConversionError(StatusCode::kInvalidArgument,
                              "Host row conversion received incomplete storage.");
  }
  // Rows are checked before any conversion starts, so a null row is reported with the destination
  // still unwritten; the row workers have no way to return an error.
  if (std::any_of(rows.begin(), rows.end(), [](const float* row) { return row == nullptr; })) {
    return RowConversionError(StatusCode::kInvalidArgument,
                              "Host row conversion received an inaccessible row.");
  }
  const std::int64_t stride_magnitude = destination_stride < 0 ? -destination_stride : destination_stride;
  if (stride_magnitude < std::int64_t{3} * width) {
    return RowConversionError(StatusCode::kInvalidArgument,
                              "Host row conversion destination stride is too small.");
  }

  // Each block adds its own subtotal once, which keeps threads from contending for every row.
  // Relaxed order is enough because the counter guards no other data.
  std::atomic<std::int64_t> replaced{0};
  auto convert_range = [&](const cv::Range& range) {
    std::int64_t local = 0;
    for (int y = range.start; y < range.end; ++y) {
      local += ConvertRow(rows[y], destination + y * destination_stride, width, channels, encoding,
                          options.premultiplied);
    }
    replaced.fetch_add(local, std::memory_order_relaxed);
  };
  const std::int64_t pixels = std::int64_t{width} * height;
  const bool serial = height < 2 || pixels < options.parallel_threshold;
  ForRows(height, width, convert_range, {}, RowParallelismFor(serial));
  // The count is stored only on success; after an error return the caller's variable keeps its
  // earlier value.
  if (options.non_finite_count != nullptr) *options.non_finite_count = replaced.load();
  return Status::Ok();
}

// Tints a pixel towards red in host encoding, working on the colour divided by alpha and
// multiplying it back at the end. A non-finite amount leaves the pixel alone, and any alpha
// channel is never written.
void BlendDetectionRegionGuidePixel(float* pixel, std::int32_t channels, float amount, HostEncoding encoding,
                                    bool premultiplied) {
  if (pixel == nullptr || channels < 3 || !std::isfinite(amount)) return;
  amount = std::clamp(amount, 0.0f, 1.0f);
  const float divisor = HostUnpremultiplyAlpha(pixel, channels, premultiplied, encoding);
  float colour[3] = {pixel[0] / divisor, pixel[1] / divisor, pixel[2] / divisor};
  if (amount > 0.0f) {
    constexpr float kSrgbRed[3] = {1.0f, 0.0f, 0.0f};
    float red[3];
    // Red has to pass through the host's curve and gamut, where it may have non-zero values in all
    // three channels.
    SrgbToHostEncodedPixel(kSrgbRed, red, encoding);
    for (int c = 0; c < 3; ++c) {
      // Full strength takes red exactly. In linear Rec.709, a pixel of {0.2, 0.4, 0.6} at amount
      // 0.5 becomes {0.6, 0.2, 0.3}.
      colour[c] = amount >= 1.0f
                      ? red[c]
                      : static_cast<float>(colour[c] * (1.0 - amount) + static_cast<double>(amount) * red[c]);
    }
  }
  for (int c = 0; c < 3; ++c) pixel[c] = colour[c] * divisor;
}

}  // namespace quorbelix
