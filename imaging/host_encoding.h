#pragma once
// Host colour encodings and their conversion to and from sRGB.
//
// The face networks see and produce sRGB-encoded RGB; the host hands over frames in its
// project's encoding. Every curve and matrix here is evaluated in 64-bit floats and rounded to
// 32 bits on output. Pixel operations read and write exactly three channels (RGB); a fourth
// channel is never touched.
//
// Identity encodings: kAuto and kSrgb leave every sample unchanged (bit for bit), apart from
// sanitising where an operation says so. A value outside 0..5 converts through the sRGB curve on
// the host side with Rec.709 primaries, so it round-trips through the sRGB curves.
//
// Sanitising replaces NaN by 0 and ±infinity by ±65504 (the largest finite 16-bit float).
//
// Only ConvertCapturedHostRowsToSrgb reports failures; everything else is total. All functions
// are reentrant; the gamut records are built once under thread-safe initialisation and then read
// without locks.

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/status.h"

namespace quorbelix {

enum class HostEncoding : std::int32_t {
  kAuto = 0,                          // "auto": taken as sRGB
  kSrgb = 1,                          // "srgb"
  kRec709Gamma24 = 2,                 // "rec709-gamma2.4": pure 2.4 power, Rec.709 primaries
  kDaVinciIntermediateWideGamut = 3,  // "davinci-intermediate-wide-gamut"
  kAcesCctAp1 = 4,                    // "acescct-ap1"
  kLinearRec709 = 5,                  // "linear-rec709"
};

// A CIE 1931 xy chromaticity.
struct Chromaticity {
  double x = 0.0;
  double y = 0.0;
};

// Row-major 3x3 matrices between host-primary linear RGB and Rec.709 linear RGB.
struct HostGamut {
  std::array<double, 9> to_rec709{};
  std::array<double, 9> from_rec709{};
  bool non_identity = false;  // conversions skip the matrix step when clear
};

struct HostRowConversionOptions {
  std::int64_t parallel_threshold = 262144;  // width * rows from which rows run in parallel
  std::int64_t* non_finite_count = nullptr;  // optional: receives the count of replaced samples
  bool premultiplied = false;                // 4-channel rows carry colour premultiplied by alpha
};

// The encoding's name; "unknown" outside 0..5.
std::string_view HostEncodingName(HostEncoding encoding);

// Maps an OpenFX colour-space identifier (exact, case-sensitive) to an encoding.
// Called by tests only; no product code calls it.
std::optional<HostEncoding> HostEncodingForOfxColourspace(std::string_view identifier);

// The gamut builder: RGB-to-XYZ from the primaries and white (Bradford-adapted to D65 unless the
// white is exactly D65), then to Rec.709; from_rec709 is its inverse. non_identity is set.
HostGamut MakeGamut(const Chromaticity& red, const Chromaticity& green, const Chromaticity& blue,
                    const Chromaticity& white);

// Called by tests only; no product code calls it.
const std::array<double, 9>& HostGamutToRec709(HostEncoding encoding);
// Called by tests only; no product code calls it.
const std::array<double, 9>& Rec709ToHostGamut(HostEncoding encoding);

// One sample re-encoded with the transfer curves only (no gamut step).
float HostEncodedToSrgb(float sample, HostEncoding encoding);
float SrgbToHostEncoded(float sample, HostEncoding encoding);

// Three samples through curve, gamut matrix and curve. In and out may alias.
void HostEncodedToSrgbPixel(const float* host_rgb, float* srgb, HostEncoding encoding);
void SrgbToHostEncodedPixel(const float* srgb, float* host_rgb, HostEncoding encoding);

// The row form of SrgbToHostEncodedPixel, for many pixels at once: count packed sRGB pixels (three
// floats each) into host pixels of host_channels floats, of which only the first three are
// written. Every pixel's result equals SrgbToHostEncodedPixel's for it, bit for bit. srgb and host
// may be the same memory when host_channels is 3; otherwise they must not overlap. Nothing happens
// when count is below 1 or host_channels below 3.
void SrgbToHostEncodedRow(const float* srgb, std::int64_t count, HostEncoding encoding, float* host,
                          std::int32_t host_channels);

// NaN -> 0, +inf -> 65504, -inf -> -65504, anything else unchanged.
inline float SanitizeNonFiniteSample(float value) {
  if (std::isnan(value)) return 0.0f;
  if (std::isinf(value)) return value > 0.0f ? 65504.0f : -65504.0f;
  return value;
}

// A finite host sample: unchanged when its sRGB rendering is finite; otherwise the sanitised
// sRGB value carried back into the host encoding (and sanitised again).
// Called by tests only; no product code calls it.
float SanitizedHostSample(float sample, HostEncoding encoding);
// The pixel form of SanitizedHostSample, with the gamut step. In and out may alias.
void SanitizedHostPixel(const float* host_rgb, float* out, HostEncoding encoding);

// Mixes an edited sRGB value into an original host value with weight w, in the host encoding:
// w <= 0 gives the original, w >= 1 the encoded edit, between o * (1 - w) + w * h.
// Called by tests only; no product code calls it.
float MixEditedSrgbInHostEncoding(float original, float edited_srgb, float weight, HostEncoding encoding);
// The pixel form; the edited pixel goes through SrgbToHostEncodedPixel. out may alias original.
// Called by tests only; no product code calls it.
void MixEditedSrgbPixelInHostEncoding(const float* original_rgb, const float* edited_srgb, float weight,
                                      HostEncoding encoding, float* out);
// The mixing step of MixEditedSrgbPixelInHostEncoding for an edit already in the host encoding (as
// SrgbToHostEncodedPixel or SrgbToHostEncodedRow give it): w <= 0 copies the original, w >= 1 the
// edit, between each channel is one fused multiply-add in 32-bit floats. out may alias either input.
void MixHostEncodedPixel(const float* original_rgb, const float* edited_host, float weight, float* out);

// The alpha that the colour channels are divided by before conversion: the pixel's alpha when it
// has 4 channels, the view is premultiplied, the encoding is not an identity one and the alpha
// is finite with 0 < alpha < 1; otherwise 1.
float HostUnpremultiplyAlpha(const float* pixel, std::int32_t channels, bool premultiplied,
                             HostEncoding encoding);

// Converts height host rows of width pixels (each row by its own pointer) into packed RGB sRGB
// floats; row i starts at destination + i * destination_stride (the stride may be negative).
// Alpha is dropped; every non-finite result is sanitised and counted. Failures (code 3 or 7,
// nothing written): "Host row conversion dimensions must be positive.", "Host row conversion
// supports only RGB or RGBA.", "Host row conversion received incomplete storage.",
// "Host row conversion received an inaccessible row.", "Host row conversion destination stride
// is too small.". Rows run in parallel from options.parallel_threshold pixels.
Status ConvertCapturedHostRowsToSrgb(std::span<const float* const> rows, std::int32_t width,
                                     std::int32_t height, std::int32_t channels, HostEncoding encoding,
                                     float* destination, std::int64_t destination_stride,
                                     const HostRowConversionOptions& options);

// Tints one host pixel toward pure red by amount (clamped to [0, 1]) in the host encoding,
// unpremultiplying and re-premultiplying as HostUnpremultiplyAlpha says. Alpha is kept. Nothing
// happens for a null pixel, fewer than 3 channels or a non-finite amount.
void BlendDetectionRegionGuidePixel(float* pixel, std::int32_t channels, float amount, HostEncoding encoding,
                                    bool premultiplied);

}  // namespace quorbelix
