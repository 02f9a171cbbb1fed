/*
 * Tests the conversion between host-encoded pixels and sRGB, from single samples and pixels up to
 * whole rows. Expected values come from 64-bit reference formulas written here, from stored
 * constants, or from the scalar curve functions that the vectorised ones are compared with. Most
 * conversions go from host code through linear light and a gamut matrix to sRGB or back, while
 * kAuto and kSrgb have to pass finite data through bit for bit. Later tests build on this with
 * sanitising, blending, alpha division and row layout, using one shared list of encodings that
 * includes two values outside the enumeration.
 */
#include "imaging/host_encoding.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "imaging/cpu_features.h"
#include "imaging/host_curves.h"

namespace quorbelix {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// The last two entries match no enumerator. Loops over this list therefore also demand finite
// output, inverse matrices and round trips for an out-of-range value.
constexpr HostEncoding kAllEncodings[] = {
    HostEncoding::kAuto,          HostEncoding::kSrgb,
    HostEncoding::kRec709Gamma24, HostEncoding::kDaVinciIntermediateWideGamut,
    HostEncoding::kAcesCctAp1,    HostEncoding::kLinearRec709,
    static_cast<HostEncoding>(6), static_cast<HostEncoding>(-1)};

// The out-of-range values 6 and -1 return false here, so the tests hold them to a tolerance and
// not to bit equality.
bool IsIdentity(HostEncoding e) { return e == HostEncoding::kAuto || e == HostEncoding::kSrgb; }

// Negative input takes the linear branch, which keeps pow away from a negative base. The curve is
// not mirrored around zero here, so tests of negative samples compute their expectation another
// way.
double SrgbEncodeReference(double linear) {
  return linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1.0 / 2.4) - 0.055;
}
double SrgbDecodeReference(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

TEST(HostEncodingTest, NamesAndOfxIdentifiers) {
  // The table ties each name to its number, so renumbering the enumerators fails here even if the
  // names stay the same.
  const std::pair<int, const char*> names[] = {{0, "auto"},
                                               {1, "srgb"},
                                               {2, "rec709-gamma2.4"},
                                               {3, "davinci-intermediate-wide-gamut"},
                                               {4, "acescct-ap1"},
                                               {5, "linear-rec709"},
                                               {6, "unknown"},
                                               {-1, "unknown"}};
  for (const auto& [value, name] : names) EXPECT_EQ(HostEncodingName(static_cast<HostEncoding>(value)), name);

  // Matching is exact: "ACEScct" is found but "acescct" is not, and a trailing space is enough to
  // miss. Two identifiers may share one encoding, as both sRGB entries do.
  const std::pair<const char*, std::optional<HostEncoding>> ofx[] = {
      {"srgb_tx", HostEncoding::kSrgb},
      {"srgb_display", HostEncoding::kSrgb},
      {"g24_rec709_tx", HostEncoding::kRec709Gamma24},
      {"rec1886_rec709_display", HostEncoding::kRec709Gamma24},
      {"davinci_intermediate_widegamut", HostEncoding::kDaVinciIntermediateWideGamut},
      {"ACEScct", HostEncoding::kAcesCctAp1},
      {"lin_rec709_srgb", HostEncoding::kLinearRec709},
      {"acescct", std::nullopt},
      {"", std::nullopt},
      {"srgb_tx ", std::nullopt}};
  for (const auto& [identifier, expected] : ofx)
    EXPECT_EQ(HostEncodingForOfxColourspace(identifier), expected) << identifier;
}

TEST(HostEncodingTest, GamutRecords) {
  const double davinci_expected[9] = {1.898615,  -0.792176, -0.106439, -0.168949, 1.488976,
                                      -0.320027, -0.121539, -0.315676, 1.437215};
  const auto& davinci = HostGamutToRec709(HostEncoding::kDaVinciIntermediateWideGamut);
  // The expected entries carry six decimals, so 5e-7 is half a unit in their last place.
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(davinci[i], davinci_expected[i], 5e-7) << i;
  for (int row = 0; row < 3; ++row) {
    // A row sum of 1 keeps neutral colours neutral: equal inputs give equal outputs. The first
    // row, for example, is 1.898615 - 0.792176 - 0.106439 = 1.
    EXPECT_NEAR(davinci[row * 3] + davinci[row * 3 + 1] + davinci[row * 3 + 2], 1.0, 1e-12);
  }

  for (HostEncoding e : kAllEncodings) {
    const auto& to = HostGamutToRec709(e);
    const auto& from = Rec709ToHostGamut(e);
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        // Both matrices are row-major, so this is row i of one times column j of the other. The
        // pair has to be mutually inverse, or a round trip would shift colours.
        const double product =
            to[i * 3] * from[j] + to[i * 3 + 1] * from[3 + j] + to[i * 3 + 2] * from[6 + j];
        EXPECT_NEAR(product, i == j ? 1.0 : 0.0, 1e-12) << HostEncodingName(e);
      }
    }
  }
  // Compared without tolerance, so the stored AP1 entry has to be this exact 64-bit value and
  // linear Rec.709 has to hold exact identity entries.
  EXPECT_EQ(HostGamutToRec709(HostEncoding::kAcesCctAp1)[0], 1.705050992657984);
  EXPECT_EQ(HostGamutToRec709(HostEncoding::kLinearRec709)[0], 1.0);
  EXPECT_EQ(HostGamutToRec709(HostEncoding::kLinearRec709)[1], 0.0);
}

// The builder's Bradford adaptation reproduces the stored AP1 record from the AP1 primaries and
// the ACES white point.
TEST(HostEncodingTest, GamutBuilderAdaptsAnotherWhiteToD65) {
  const HostGamut ap1 = MakeGamut({0.713, 0.293}, {0.165, 0.830}, {0.128, 0.044}, {0.32168, 0.33767});
  EXPECT_TRUE(ap1.non_identity);
  const auto& stored_to = HostGamutToRec709(HostEncoding::kAcesCctAp1);
  const auto& stored_from = Rec709ToHostGamut(HostEncoding::kAcesCctAp1);
  for (int i = 0; i < 9; ++i) {
    EXPECT_NEAR(ap1.to_rec709[i], stored_to[i], 2e-4) << i;
    EXPECT_NEAR(ap1.from_rec709[i], stored_from[i], 2e-4) << i;
  }
}

// Each expected value is worked out in two steps: the host code is decoded to linear, then
// SrgbEncodeReference turns that into sRGB. Samples are taken on both sides of each knee so that a
// wrong branch or threshold shows up.
TEST(HostEncodingTest, TransferCurveReferencePoints) {
  const auto acescct = HostEncoding::kAcesCctAp1;
  const auto davinci = HostEncoding::kDaVinciIntermediateWideGamut;
  // ACEScct: the code value of black decodes to 0 and 0 encodes back to it.
  EXPECT_NEAR(HostEncodedToSrgb(0.0729055341958355f, acescct), 0.0f, 1e-8);  // the float input is rounded
  EXPECT_FLOAT_EQ(SrgbToHostEncoded(0.0f, acescct), 0.0729055341958355f);
  // 0.155251141552511 still lies on the linear segment; just above it the log branch continues it.
  const double knee_linear = (0.155251141552511 - 0.0729055341958355) / 10.5402377416545;
  // The knee lies at (0.155251 - 0.072906) / 10.540238 = 0.0078125 in linear light.
  EXPECT_NEAR(HostEncodedToSrgb(0.155251141552511f, acescct), SrgbEncodeReference(knee_linear), 1e-6);
  EXPECT_NEAR(HostEncodedToSrgb(0.1553f, acescct), SrgbEncodeReference(std::exp2(17.52 * 0.1553 - 9.72)),
              1e-6);
  // The log branch gives about 0.0078171 at 0.1553, which is only some 3.5e-5 away from the knee
  // in sRGB. A gap between the two branches would exceed the 1e-4 allowed.
  EXPECT_NEAR(HostEncodedToSrgb(0.1553f, acescct), HostEncodedToSrgb(0.155251141552511f, acescct), 1e-4);
  // DaVinci Intermediate: linear segment to the knee, exponential above, linear below zero.
  EXPECT_NEAR(HostEncodedToSrgb(0.02740668f, davinci), SrgbEncodeReference(0.00262409), 1e-6);
  // Just above the knee, 2^(0.0275 / 0.07329248 - 7) - 0.0075 is about 0.002633, slightly more
  // than the knee's 0.00262409, so the curve carries on upwards.
  EXPECT_NEAR(HostEncodedToSrgb(0.0275f, davinci),
              SrgbEncodeReference(std::exp2(0.0275 / 0.07329248 - 7) - 0.0075), 1e-6);
  // The result is about -0.01237. Both the host curve and the sRGB curve are on their linear
  // segments here, so only the two slopes matter.
  EXPECT_NEAR(HostEncodedToSrgb(-0.01f, davinci), 12.92 * (-0.01 / 10.44426855), 1e-7);
  // sRGB and the 2.4 power curve are odd-symmetric.
  EXPECT_EQ(HostEncodedToSrgb(-0.5f, HostEncoding::kLinearRec709),
            -HostEncodedToSrgb(0.5f, HostEncoding::kLinearRec709));
  EXPECT_EQ(HostEncodedToSrgb(-0.5f, HostEncoding::kRec709Gamma24),
            -HostEncodedToSrgb(0.5f, HostEncoding::kRec709Gamma24));
  EXPECT_NEAR(HostEncodedToSrgb(0.5f, HostEncoding::kRec709Gamma24), SrgbEncodeReference(std::pow(0.5, 2.4)),
              1e-7);
  EXPECT_NEAR(SrgbToHostEncoded(0.5f, HostEncoding::kLinearRec709), SrgbDecodeReference(0.5), 1e-7);
}

// Identity encodings leave every bit pattern alone, NaN payloads, infinities and -0 included.
TEST(HostEncodingTest, IdentityEncodingsAreBitExact) {
  const float specials[] = {0.0f,
                            -0.0f,
                            0.25f,
                            1.0f,
                            7.5f,
                            -3.0f,
                            kInf,
                            -kInf,
                            kNaN,
                            std::bit_cast<float>(0x7fc01234u),
                            std::numeric_limits<float>::denorm_min()};
  for (HostEncoding e : {HostEncoding::kAuto, HostEncoding::kSrgb}) {
    for (float v : specials) {
      // The bits are compared because float equality would miss a lost sign on -0 and would reject
      // a NaN that came through unchanged.
      EXPECT_EQ(std::bit_cast<std::uint32_t>(HostEncodedToSrgb(v, e)), std::bit_cast<std::uint32_t>(v));
      EXPECT_EQ(std::bit_cast<std::uint32_t>(SrgbToHostEncoded(v, e)), std::bit_cast<std::uint32_t>(v));
      const float in[3] = {v, 0.5f, v};
      float out[3];
      HostEncodedToSrgbPixel(in, out, e);
      EXPECT_EQ(std::memcmp(in, out, sizeof(in)), 0);
      SrgbToHostEncodedPixel(in, out, e);
      EXPECT_EQ(std::memcmp(in, out, sizeof(in)), 0);
    }
  }
}

// sRGB -> host -> sRGB over a grid of pixels, for every encoding, and host -> sRGB -> host for
// the log encodings' own code range.
TEST(HostEncodingTest, PixelRoundTripsStayWithinTolerance) {
  // The grid has 13 steps per channel from -0.1 to 1.1, so it also covers samples a little outside
  // the normal range, 2197 pixels per encoding.
  for (HostEncoding e : kAllEncodings) {
    SCOPED_TRACE(HostEncodingName(e));
    double worst = 0.0;
    for (int r = 0; r <= 12; ++r) {
      for (int g = 0; g <= 12; ++g) {
        for (int b = 0; b <= 12; ++b) {
          const float srgb[3] = {r / 10.0f - 0.1f, g / 10.0f - 0.1f, b / 10.0f - 0.1f};
          float host[3], back[3];
          SrgbToHostEncodedPixel(srgb, host, e);
          HostEncodedToSrgbPixel(host, back, e);
          for (int c = 0; c < 3; ++c) {
            // This check has to come before the maximum. std::max(worst, NaN) returns worst, so a
            // NaN would otherwise vanish from the result.
            ASSERT_TRUE(std::isfinite(back[c]));
            worst = std::max(worst, std::fabs(static_cast<double>(back[c]) - srgb[c]));
          }
          if (IsIdentity(e)) {
            EXPECT_EQ(std::memcmp(srgb, back, sizeof(srgb)), 0);
          }
        }
      }
    }
    EXPECT_LT(worst, 2e-5);
  }
  for (HostEncoding e : {HostEncoding::kDaVinciIntermediateWideGamut, HostEncoding::kAcesCctAp1}) {
    // Starting from host codes tests the opposite order of conversion. The second channel falls
    // from 0.56 to about 0.3 as the first rises, so the gamut matrix works on coloured pixels and
    // not just on greys.
    for (float code = 0.08f; code <= 0.6f; code += 0.0125f) {
      const float host[3] = {code, 0.6f - code * 0.5f, 0.3f};
      float srgb[3], back[3];
      HostEncodedToSrgbPixel(host, srgb, e);
      SrgbToHostEncodedPixel(srgb, back, e);
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(back[c], host[c], 2e-5) << HostEncodingName(e) << " " << code;
    }
  }
}

// Non-finite results are replaced by finite ones, and samples that already render to finite values
// are returned as they came. The replacement is chosen in sRGB and then expressed in the host
// encoding, so its numeric value depends on the encoding.
TEST(HostEncodingTest, SanitisingNeverLeavesNonFiniteSamples) {
  EXPECT_EQ(SanitizedHostSample(kNaN, HostEncoding::kSrgb), 0.0f);
  EXPECT_EQ(SanitizedHostSample(kInf, HostEncoding::kAuto), 65504.0f);
  EXPECT_EQ(SanitizedHostSample(-kInf, HostEncoding::kSrgb), -65504.0f);
  EXPECT_EQ(SanitizedHostSample(0.3f, HostEncoding::kAcesCctAp1), 0.3f);  // finite rendering: unchanged
  // NaN in a log encoding becomes that encoding's black.
  EXPECT_FLOAT_EQ(SanitizedHostSample(kNaN, HostEncoding::kAcesCctAp1), 0.0729055341958355f);
  // Zero is the right answer here because the DaVinci curve passes through zero, unlike ACEScct,
  // whose black sits at about 0.0729.
  EXPECT_EQ(SanitizedHostSample(kNaN, HostEncoding::kDaVinciIntermediateWideGamut), 0.0f);
  // +infinity in ACEScct: the encoding of the sRGB value 65504 decoded to linear.
  const double linear = std::pow((65504.0 + 0.055) / 1.055, 2.4);
  // The expected code is about 2.736.
  EXPECT_FLOAT_EQ(SanitizedHostSample(kInf, HostEncoding::kAcesCctAp1),
                  static_cast<float>((std::log2(linear) + 9.72) / 17.52));

  // Finite samples can fail too: 200 in ACEScct would need 2^(17.52 * 200 - 9.72), which overflows
  // even a double. Pairing the specials puts two difficult channels into one pixel, where the
  // gamut matrix combines them.
  const float specials[] = {kNaN, kInf, -kInf, 0.5f, -0.5f, 3.0e38f, -3.0e38f, 200.0f};
  for (HostEncoding e : kAllEncodings) {
    for (float a : specials) {
      for (float b : specials) {
        EXPECT_TRUE(std::isfinite(SanitizedHostSample(a, e))) << HostEncodingName(e) << " " << a;
        const float pixel[3] = {a, b, 0.25f};
        float out[3];
        SanitizedHostPixel(pixel, out, e);
        for (float v : out) ASSERT_TRUE(std::isfinite(v)) << HostEncodingName(e) << " " << a << " " << b;
      }
    }
  }
  const float finite[3] = {0.1f, 0.2f, 0.3f};
  float same[3];
  SanitizedHostPixel(finite, same, HostEncoding::kDaVinciIntermediateWideGamut);
  // A finite pixel has to come back with the same bytes, so sanitising may not pass it through a
  // lossy conversion and back.
  EXPECT_EQ(std::memcmp(finite, same, sizeof(finite)), 0);
}

// The original is already host-encoded while the edit is in sRGB. The edit therefore has to be
// encoded first and blended after that, and the weight is limited to 0..1.
TEST(HostEncodingTest, MixingHappensOnHostEncodedValues) {
  const float original[3] = {0.2f, 0.4f, 0.6f};
  const float edited[3] = {0.6f, 0.0f, 1.0f};
  float out[3];
  MixEditedSrgbPixelInHostEncoding(original, edited, 0.5f, HostEncoding::kSrgb, out);
  for (int c = 0; c < 3; ++c) EXPECT_FLOAT_EQ(out[c], (original[c] + edited[c]) / 2);
  MixEditedSrgbPixelInHostEncoding(original, edited, 0.5f, HostEncoding::kLinearRec709, out);
  // For the first channel, sRGB 0.6 decodes to about 0.3185, so the blend is (0.2 + 0.3185) / 2,
  // about 0.259. Blending the raw numbers would give 0.4.
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(out[c], (original[c] + SrgbDecodeReference(edited[c])) / 2, 1e-6);
  MixEditedSrgbPixelInHostEncoding(original, edited, 0.0f, HostEncoding::kAcesCctAp1, out);
  // A weight of zero returns the original bytes, with no encode and decode that could change the
  // last bits.
  EXPECT_EQ(std::memcmp(out, original, sizeof(out)), 0);
  // The weight of 1.5 acts as 1, so the result has to equal the encoded edit exactly and may not
  // overshoot it.
  MixEditedSrgbPixelInHostEncoding(original, edited, 1.5f, HostEncoding::kAcesCctAp1, out);
  float encoded[3];
  SrgbToHostEncodedPixel(edited, encoded, HostEncoding::kAcesCctAp1);
  EXPECT_EQ(std::memcmp(out, encoded, sizeof(out)), 0);

  EXPECT_EQ(MixEditedSrgbInHostEncoding(0.2f, 0.6f, -1.0f, HostEncoding::kSrgb), 0.2f);
  EXPECT_EQ(MixEditedSrgbInHostEncoding(0.2f, 0.6f, 1.0f, HostEncoding::kAuto), 0.6f);
  // The weight belongs to the edit: 0.2 + 0.25 * (0.6 - 0.2) = 0.3.
  EXPECT_FLOAT_EQ(MixEditedSrgbInHostEncoding(0.2f, 0.6f, 0.25f, HostEncoding::kSrgb), 0.3f);
  EXPECT_FLOAT_EQ(MixEditedSrgbInHostEncoding(0.0f, 0.5f, 1.0f, HostEncoding::kLinearRec709),
                  static_cast<float>(SrgbDecodeReference(0.5)));
}

TEST(HostEncodingTest, UnpremultiplyDivisor) {
  const float half[4] = {0.1f, 0.2f, 0.3f, 0.5f};
  EXPECT_EQ(HostUnpremultiplyAlpha(half, 4, true, HostEncoding::kAcesCctAp1), 0.5f);
  struct Case {
    float alpha;
    int channels;
    bool premultiplied;
    HostEncoding encoding;
  };
  // Every case has to give a divisor of 1, which makes the division harmless. That covers alpha of
  // zero, NaN or below zero, pixels without alpha, colour that is not premultiplied, and the
  // identity encodings.
  const Case ones[] = {
      {0.0f, 4, true, HostEncoding::kAcesCctAp1},  {1.0f, 4, true, HostEncoding::kAcesCctAp1},
      {kNaN, 4, true, HostEncoding::kAcesCctAp1},  {0.5f, 3, true, HostEncoding::kAcesCctAp1},
      {0.5f, 4, false, HostEncoding::kAcesCctAp1}, {0.5f, 4, true, HostEncoding::kAuto},
      {0.5f, 4, true, HostEncoding::kSrgb},        {-0.5f, 4, true, HostEncoding::kLinearRec709}};
  for (const Case& c : ones) {
    // The fourth value is present even when channels is 3, so a function that read alpha without
    // checking the channel count would return 0.5 and fail.
    const float pixel[4] = {0.1f, 0.2f, 0.3f, c.alpha};
    EXPECT_EQ(HostUnpremultiplyAlpha(pixel, c.channels, c.premultiplied, c.encoding), 1.0f)
        << c.alpha << " " << c.channels << " " << c.premultiplied << " " << HostEncodingName(c.encoding);
  }
}

// Supplies captured frames as a list of row pointers, as the row converter takes them. Tests call
// MakeRows first and may then overwrite single samples in storage_, which the converter sees
// through rows_.
class HostRowConversionTest : public ::testing::Test {
 protected:
  // Host rows of a width x height frame with the given channel count, each row its own buffer.
  void MakeRows(int width, int height, int channels, float alpha = 1.0f) {
    // Replacing the buffers can leave the old row pointers dangling, so rows_ is cleared and
    // rebuilt in the same call.
    storage_.assign(height, std::vector<float>(static_cast<std::size_t>(width) * channels));
    rows_.clear();
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        float* p = storage_[y].data() + x * channels;
        // Red varies only with the column and green only with the row, so a swapped pixel or row
        // changes the output.
        p[0] = 0.1f + 0.002f * x;
        p[1] = 0.2f + 0.003f * y;
        p[2] = 0.4f;
        if (channels == 4) p[3] = alpha;
      }
      rows_.push_back(storage_[y].data());
    }
  }
  std::vector<std::vector<float>> storage_;
  std::vector<const float*> rows_;
};

TEST_F(HostRowConversionTest, RefusesBadInputsWithTheFixedTexts) {
  MakeRows(4, 3, 3);
  std::vector<float> out(4 * 3 * 3, -1.0f);
  const HostRowConversionOptions options;
  struct Case {
    int width, height, channels;
    std::size_t rows;
    bool destination;
    bool null_row;
    std::int64_t stride;
    StatusCode code;
    const char* message;
  };
  // Apart from the empty frames, each case starts from a valid 4 x 3 RGB call and spoils one
  // input. The stride of 11 is one float short of the 4 * 3 = 12 that a row needs.
  const Case cases[] = {
      {0, 3, 3, 3, true, false, 12, StatusCode::kInvalidLayout,
       "Host row conversion dimensions must be positive."},
      {4, 0, 3, 0, true, false, 12, StatusCode::kInvalidLayout,
       "Host row conversion dimensions must be positive."},
      {4, 3, 2, 3, true, false, 12, StatusCode::kInvalidArgument,
       "Host row conversion supports only RGB or RGBA."},
      {4, 3, 3, 2, true, false, 12, StatusCode::kInvalidArgument,
       "Host row conversion received incomplete storage."},
      {4, 3, 3, 3, false, false, 12, StatusCode::kInvalidArgument,
       "Host row conversion received incomplete storage."},
      {4, 3, 3, 3, true, true, 12, StatusCode::kInvalidArgument,
       "Host row conversion received an inaccessible row."},
      {4, 3, 3, 3, true, false, 11, StatusCode::kInvalidArgument,
       "Host row conversion destination stride is too small."},
  };
  for (const Case& c : cases) {
    std::vector<const float*> rows(rows_.begin(), rows_.begin() + c.rows);
    if (c.null_row) rows[1] = nullptr;
    const Status status =
        ConvertCapturedHostRowsToSrgb(rows, c.width, c.height, c.channels, HostEncoding::kSrgb,
                                      c.destination ? out.data() : nullptr, c.stride, options);
    EXPECT_EQ(status.code, c.code) << c.message;
    EXPECT_EQ(status.message, c.message);
    EXPECT_EQ(status.failure_class, FailureClass::kUnclassified);
  }
  // The null pointer sits in the second row, so an untouched buffer shows that all rows are
  // checked before the first one is written.
  for (float v : out) ASSERT_EQ(v, -1.0f);
}

TEST_F(HostRowConversionTest, NegativeStrideWritesRowsBackwardsAndAlphaIsDropped) {
  MakeRows(5, 3, 4);
  std::vector<float> out(5 * 3 * 3, -1.0f);
  // Strides count floats. Row y starts at 30 - 15 * y, so the first source row lands at offset 30
  // and the third at 0.
  float* last_row = out.data() + 2 * 15;
  ASSERT_TRUE(ConvertCapturedHostRowsToSrgb(rows_, 5, 3, 4, HostEncoding::kSrgb, last_row, -15, {}).ok());
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 5; ++x) {
      // The source steps by four floats per pixel and the destination by three, which is how alpha
      // drops out.
      for (int c = 0; c < 3; ++c) ASSERT_EQ(last_row[-15 * y + x * 3 + c], storage_[y][x * 4 + c]);
    }
  }
}

TEST_F(HostRowConversionTest, CountsReplacedSamplesAndMatchesSerialWhenParallel) {
  // Large enough for the shared row loop to run in parallel once the threshold allows it.
  constexpr int kWidth = 1024, kHeight = 64;
  for (HostEncoding e :
       {HostEncoding::kSrgb, HostEncoding::kAcesCctAp1, HostEncoding::kDaVinciIntermediateWideGamut}) {
    for (int channels : {3, 4}) {
      SCOPED_TRACE(std::string(HostEncodingName(e)) + " " + std::to_string(channels));
      MakeRows(kWidth, kHeight, channels, 0.5f);
      // Three bad samples go into different rows and channels. MakeRows has just rebuilt the
      // frame, so none are left over from the previous encoding.
      storage_[3][0] = kNaN;
      storage_[7][5 * channels + 1] = kInf;
      storage_[39][63 * channels + 2] = -kInf;
      std::vector<float> serial(kWidth * kHeight * 3), parallel(kWidth * kHeight * 3);
      // Starting at 99 shows whether the converter overwrites the counter or adds to it.
      std::int64_t serial_count = 99, parallel_count = 99;
      HostRowConversionOptions options;
      // The largest possible threshold keeps this run serial, and setting it to 0 further down
      // lets the same frame run in parallel.
      options.parallel_threshold = std::numeric_limits<std::int64_t>::max();
      options.non_finite_count = &serial_count;
      options.premultiplied = true;
      ASSERT_TRUE(ConvertCapturedHostRowsToSrgb(rows_, kWidth, kHeight, channels, e, serial.data(),
                                                kWidth * 3, options)
                      .ok());
      options.parallel_threshold = 0;
      options.non_finite_count = &parallel_count;
      ASSERT_TRUE(ConvertCapturedHostRowsToSrgb(rows_, kWidth, kHeight, channels, e, parallel.data(),
                                                kWidth * 3, options)
                      .ok());
      EXPECT_EQ(serial, parallel);
      for (float v : serial) ASSERT_TRUE(std::isfinite(v));
      // Stored, not added; in log encodings a NaN channel can spread through the gamut matrix.
      EXPECT_GE(serial_count, 3);
      EXPECT_EQ(serial_count, parallel_count);
      if (IsIdentity(e)) {
        EXPECT_EQ(serial_count, 3);
      }

      // A premultiplied 4-channel log pixel is divided by its alpha before conversion.
      if (channels == 4 && !IsIdentity(e)) {
        // Row 10 has no replaced samples. With alpha 0.5 its pixel 2 goes from (0.104, 0.23, 0.4)
        // to (0.208, 0.46, 0.8) before conversion.
        const float* p = storage_[10].data() + 2 * 4;
        const float colour[3] = {p[0] / 0.5f, p[1] / 0.5f, p[2] / 0.5f};
        float expected[3];
        HostEncodedToSrgbPixel(colour, expected, e);
        for (int c = 0; c < 3; ++c) EXPECT_EQ(serial[(10 * kWidth + 2) * 3 + c], expected[c]);
      }
    }
  }
  MakeRows(8, 2, 3);
  std::vector<float> out(8 * 2 * 3);
  std::int64_t count = 99;
  HostRowConversionOptions options;
  options.non_finite_count = &count;
  ASSERT_TRUE(
      ConvertCapturedHostRowsToSrgb(rows_, 8, 2, 3, HostEncoding::kAcesCctAp1, out.data(), 24, options).ok());
  EXPECT_EQ(count, 0);
}

// Distance in 32-bit ulps; NaN matches only NaN.
std::int64_t UlpsApart(float a, float b) {
  // A NaN on one side only returns 2^40, more than any two floats can be apart, so it always
  // breaks the limit of one ulp.
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b) ? 0 : std::int64_t{1} << 40;
  const auto ordered = [](float v) {
    const std::int32_t bits = std::bit_cast<std::int32_t>(v);
    // Negative floats have bit patterns that grow away from zero, so they are mirrored to keep
    // numeric order. Both zeros map to 0 and the smallest negative value to -1. The 64-bit type
    // keeps the difference from overflowing.
    return bits < 0 ? std::int64_t{std::numeric_limits<std::int32_t>::min()} - bits : std::int64_t{bits};
  };
  const std::int64_t d = ordered(a) - ordered(b);
  return d < 0 ? -d : d;
}

// Every encoding, both directions, the pixel functions and both row forms, over a dense sweep of
// pixels: the vectorised curves give the scalar 64-bit result but for a small share of samples,
// and never more than one float ulp from it. The row encoder gives the pixel encoder's result.
TEST(HostEncodingTest, VectorisedCurvesMatchTheScalarEvaluation) {
  if (!CpuHasAvx2AndFma()) GTEST_SKIP() << "the processor has no AVX2";
  constexpr int kPixels = 200000;
  std::vector<float> pixels(std::size_t{kPixels} * 3);
  // Red rises, green sweeps its range about ten times with a small drift, and blue falls along a
  // parabola, so the channels meet in many combinations.
  for (int i = 0; i < kPixels; ++i) {
    const float t = static_cast<float>(i) / kPixels;
    pixels[3 * i] = -0.25f + 1.75f * t;
    pixels[3 * i + 1] = std::fmod(-0.25f + 17.5f * t, 1.75f) - 0.25f + 0.03125f * t;
    pixels[3 * i + 2] = 1.5f - 1.75f * t * t;
  }
  const float specials[] = {0.0f,       -0.0f,      kNaN,        kInf,        -kInf,
                            0.04045f,   0.0031308f, 0.02740668f, 0.00262409f, 0.155251141552511f,
                            0.0078125f, 1e-30f,     1e30f,       -1e30f,      65504.0f};
  // Each special becomes three pixels that place it in every channel in turn. The 15 specials add
  // 45 pixels, for 200045 in all, an odd count that leaves a remainder after full vectors.
  for (float v : specials) pixels.insert(pixels.end(), {v, v, 0.5f, 0.5f, v, 0.25f, 0.1f, 0.2f, v});
  const std::int64_t count = static_cast<std::int64_t>(pixels.size() / 3);
  std::vector<const float*> rows = {pixels.data()};
  std::vector<float> converted(pixels.size());
  HostRowConversionOptions options;
  options.parallel_threshold = std::numeric_limits<std::int64_t>::max();

  for (HostEncoding e : kAllEncodings) {
    SCOPED_TRACE(std::string(HostEncodingName(e)) + " " + std::to_string(static_cast<int>(e)));
    ASSERT_TRUE(ConvertCapturedHostRowsToSrgb(rows, static_cast<std::int32_t>(count), 1, 3, e,
                                              converted.data(), count * 3, options)
                    .ok());
    std::vector<float> encoded(pixels.size());
    SrgbToHostEncodedRow(pixels.data(), count, e, encoded.data(), 3);
    std::int64_t differing = 0, worst = 0, row_unlike_pixel = 0;
    const auto compare = [&](const float* got, const float* want) {
      for (int c = 0; c < 3; ++c) {
        const std::int64_t apart = UlpsApart(got[c], want[c]);
        differing += apart != 0;
        worst = std::max(worst, apart);
      }
    };
    for (std::int64_t i = 0; i < count; ++i) {
      const float* in = pixels.data() + 3 * i;
      float vector[3], scalar[3];
      HostEncodedToSrgbPixel(in, vector, e);
      host_curves::ScalarHostToSrgbPixel(in, scalar, e);
      compare(vector, scalar);
      // The row conversion sanitises, so it is held against the sanitised scalar result.
      for (float& v : scalar) v = std::isfinite(v) ? v : (std::isnan(v) ? 0.0f : std::copysign(65504.0f, v));
      compare(converted.data() + 3 * i, scalar);
      SrgbToHostEncodedPixel(in, vector, e);
      host_curves::ScalarSrgbToHostPixel(in, scalar, e);
      compare(vector, scalar);
      for (int c = 0; c < 3; ++c) row_unlike_pixel += UlpsApart(encoded[3 * i + c], vector[c]) != 0;
    }
    EXPECT_EQ(row_unlike_pixel, 0);
    EXPECT_LE(worst, 1);
    // Each pixel contributes nine samples, three from each of three comparisons. The limit is one
    // in a thousand, about 1800 of 1800405.
    EXPECT_LE(differing, count * 9 / 1000) << differing << " of " << count * 9;
    if (IsIdentity(e)) {
      EXPECT_EQ(differing, 0);
    }
  }
}

// The row encoder writes three samples per host pixel whatever the pixel's size, leaves a fourth
// channel alone, converts a packed row in place, handles a count that is not a multiple of its
// vector width, and writes nothing for an empty row.
TEST(HostEncodingTest, RowEncoderLayout) {
  constexpr int kCount = 7;
  std::vector<float> srgb(kCount * 3);
  for (int i = 0; i < kCount * 3; ++i) srgb[i] = -0.1f + 0.06f * i;
  for (HostEncoding e : kAllEncodings) {
    SCOPED_TRACE(HostEncodingName(e));
    // The value 7 lies outside the input's range of -0.1 to 1.1, so any write to the fourth
    // channel is visible.
    std::vector<float> four(kCount * 4, 7.0f), packed = srgb;
    SrgbToHostEncodedRow(srgb.data(), kCount, e, four.data(), 4);
    // Source and destination are the same buffer here. The encoder has to read each group of
    // pixels before it overwrites them.
    SrgbToHostEncodedRow(packed.data(), kCount, e, packed.data(), 3);
    for (int i = 0; i < kCount; ++i) {
      float expected[3];
      SrgbToHostEncodedPixel(srgb.data() + 3 * i, expected, e);
      for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(four[4 * i + c], expected[c]) << i;
        EXPECT_EQ(packed[3 * i + c], expected[c]) << i;
      }
      EXPECT_EQ(four[4 * i + 3], 7.0f) << i;
    }
    std::vector<float> untouched(4, 7.0f);
    SrgbToHostEncodedRow(srgb.data(), 0, e, untouched.data(), 4);
    EXPECT_EQ(untouched, std::vector<float>(4, 7.0f));
  }
}

TEST(HostEncodingTest, DetectionRegionGuideTintsTowardRed) {
  float pixel[4] = {0.0f, 1.0f, 0.0f, 0.75f};
  // sRGB pixels are blended as they stand even when flagged premultiplied, so red becomes 0.5.
  // Scaling the tint by alpha would give 0.375.
  BlendDetectionRegionGuidePixel(pixel, 4, 0.5f, HostEncoding::kSrgb, true);
  EXPECT_FLOAT_EQ(pixel[0], 0.5f);
  EXPECT_FLOAT_EQ(pixel[1], 0.5f);
  EXPECT_FLOAT_EQ(pixel[2], 0.0f);
  EXPECT_EQ(pixel[3], 0.75f);

  float full[3] = {0.2f, 0.3f, 0.4f};
  // The weight of 7 acts as 1, so the original colour disappears and the encoded red has to match
  // byte for byte.
  BlendDetectionRegionGuidePixel(full, 3, 7.0f, HostEncoding::kAcesCctAp1, false);
  float red[3];
  const float srgb_red[3] = {1.0f, 0.0f, 0.0f};
  SrgbToHostEncodedPixel(srgb_red, red, HostEncoding::kAcesCctAp1);
  EXPECT_EQ(std::memcmp(full, red, sizeof(red)), 0);

  // Premultiplied log pixel: tinted as unpremultiplied colour, then multiplied back.
  float premultiplied[4] = {0.1f, 0.2f, 0.3f, 0.5f};
  BlendDetectionRegionGuidePixel(premultiplied, 4, 1.0f, HostEncoding::kAcesCctAp1, true);
  // At full weight the colour is pure encoded red, and multiplying by the alpha of 0.5 restores
  // the premultiplied form. Without that step the pixel would be twice too strong.
  for (int c = 0; c < 3; ++c) EXPECT_FLOAT_EQ(premultiplied[c], red[c] * 0.5f);
  EXPECT_EQ(premultiplied[3], 0.5f);

  float untouched[4] = {0.1f, 0.2f, 0.3f, 1.0f};
  const float copy[4] = {0.1f, 0.2f, 0.3f, 1.0f};
  // Each of these calls has to do nothing: a NaN weight, an unsupported channel count, a negative
  // weight that acts as zero, and a null pixel, which may not be dereferenced.
  BlendDetectionRegionGuidePixel(untouched, 4, kNaN, HostEncoding::kSrgb, false);
  BlendDetectionRegionGuidePixel(untouched, 2, 0.5f, HostEncoding::kSrgb, false);
  BlendDetectionRegionGuidePixel(untouched, 4, -3.0f, HostEncoding::kSrgb, false);
  BlendDetectionRegionGuidePixel(nullptr, 4, 0.5f, HostEncoding::kSrgb, false);
  EXPECT_EQ(std::memcmp(untouched, copy, sizeof(copy)), 0);
}

}  // namespace
}  // namespace quorbelix
