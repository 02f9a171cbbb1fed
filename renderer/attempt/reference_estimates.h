#pragma once
// The estimates a frame keeps beside its reference decodes in the reference caches: its edit
// flows packed as 512 x 512 x 4 floats (per pixel forward x, y, backward x, y) and its automatic
// registration as 512 x 512 x 2 floats (x, y), and which cache an estimate of an offset lives in.
// A payload of any other length is never unpacked.
//
// Threading: pure functions of their arguments.

#include <cstddef>
#include <cstdint>
#include <map>
#include <opencv2/core.hpp>
#include <vector>

#include "inference/cache/decoded_result_cache.h"
#include "inference/cache/decoded_result_payloads.h"

namespace quorbelix::native {

inline constexpr int kReferenceEstimateSide = 512;
inline constexpr std::size_t kPackedEditFlowFloats =
    static_cast<std::size_t>(kReferenceEstimateSide) * kReferenceEstimateSide * 4;
inline constexpr std::size_t kPackedRegistrationFloats =
    static_cast<std::size_t>(kReferenceEstimateSide) * kReferenceEstimateSide * 2;

// The reference's 512 x 512 x 3 face image, viewed (no copy). The reference must hold it.
cv::Mat ReferenceFaceImage(const inference::ReferenceDecodeResult& reference);

// Splits a packed payload of kPackedEditFlowFloats into new forward (channels 0, 1) and backward
// (2, 3) two-channel float matrices.
void UnpackEditFlows(const std::vector<float>& packed, cv::Mat& forward, cv::Mat& backward);
// The packed payload of two 512 x 512 two-channel float flows.
std::vector<float> PackEditFlows(const cv::Mat& forward, const cv::Mat& backward);

// A new 512 x 512 two-channel float matrix of a kPackedRegistrationFloats payload, and back.
cv::Mat UnpackRegistration(const std::vector<float>& packed);
std::vector<float> PackRegistration(const cv::Mat& registration);

// The cache of an offset's estimates: the frame-local cache when the offset is not 0, its
// frame-local flag is set and that cache exists; otherwise the reference cache when there is
// one, else the decoded-result cache. `frame_local` (may be null) tells whether the frame-local
// cache was chosen. `flags` may be null (every flag clear).
inference::DecodedResultCache* EstimateCacheForOffset(inference::DecodedResultCache* reference_cache,
                                                      inference::DecodedResultCache* decoded_cache,
                                                      inference::DecodedResultCache* frame_local_cache,
                                                      const std::map<int, bool>* flags, int offset,
                                                      bool* frame_local);

}  // namespace quorbelix::native
