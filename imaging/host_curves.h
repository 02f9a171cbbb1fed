#pragma once
// The pixel conversions of host_encoding.h split by how they are evaluated.
//
// The Avx2 functions evaluate the host colour curves in the four 64-bit lanes of an AVX2 vector, with
// SLEEF's 1-ulp exp2 and log2: one pixel at a time (three lanes used), or four pixels at a time with
// one channel per vector. Lanes never mix, so a pixel's result does not depend on which form converted
// it. host_encoding.cpp calls them only when the processor has AVX2 and FMA; their source file alone is
// compiled for those instructions, so the rest of the library keeps running on any x86-64 processor.
//
// Results match the scalar 64-bit evaluation except where SLEEF's last-bit error changes the
// 32-bit rounding, and then by one unit in the last place of the float.

#include <cstdint>

#include "imaging/host_encoding.h"

namespace quorbelix::host_curves {

// The scalar 64-bit evaluation, on every processor; identity encodings copy.
void ScalarHostToSrgbPixel(const float* host_rgb, float* srgb, HostEncoding encoding);
void ScalarSrgbToHostPixel(const float* srgb, float* host_rgb, HostEncoding encoding);

// encoding is a HostEncoding value other than 0 and 1; matrix is the row-major gamut matrix, or
// null when the encoding has none.
void Avx2HostToSrgbPixel(const float* host_rgb, float* srgb, std::int32_t encoding, const double* matrix);
// Four pixels at once: planar holds their red, green and blue samples as three runs of four;
// srgb receives the four pixels interleaved (12 floats).
void Avx2HostToSrgbPixels4(const float* planar, float* srgb, std::int32_t encoding, const double* matrix);
void Avx2SrgbToHostPixel(const float* srgb, float* host_rgb, std::int32_t encoding, const double* matrix);
// count packed sRGB pixels, four per step with one channel per vector; pixel i's three host samples
// go to host + i * host_channels. Each pixel's result equals Avx2SrgbToHostPixel's bit for bit.
void Avx2SrgbToHostPixels(const float* srgb, float* host, std::int64_t count, std::int32_t host_channels,
                          std::int32_t encoding, const double* matrix);

}  // namespace quorbelix::host_curves
