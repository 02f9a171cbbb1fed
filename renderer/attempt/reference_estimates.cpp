/*
 * Moves per-pixel estimates between flat float vectors and OpenCV matrices, and picks the cache an
 * estimate belongs to. Each conversion lays a matrix header over the vector's own storage, so the
 * vector must have the full payload length. Packing and unpacking share one channel table, which
 * keeps them exact inverses.
 */
#include "renderer/attempt/reference_estimates.h"

#include "renderer/attempt/canonical_references.h"

namespace quorbelix::native {

namespace {

constexpr int kSide = kReferenceEstimateSide;
// mixChannels numbers channels consecutively across its matrices, so 2 and 3 are the backward
// flow's x and y. The identity mapping therefore serves both directions.
constexpr int kFlowChannelPairs[] = {0, 0, 1, 1, 2, 2, 3, 3};

}  // namespace

cv::Mat ReferenceFaceImage(const inference::ReferenceDecodeResult& reference) {
  return cv::Mat(kSide, kSide, CV_32FC3, const_cast<float*>(reference.decode.rgb.data()));
}

void UnpackEditFlows(const std::vector<float>& packed, cv::Mat& forward, cv::Mat& backward) {
  const cv::Mat four(kSide, kSide, CV_32FC4, const_cast<float*>(packed.data()));
  forward.create(kSide, kSide, CV_32FC2);
  backward.create(kSide, kSide, CV_32FC2);
  // These headers share the pixels just allocated, so mixChannels, which needs allocated outputs,
  // writes through to the caller's matrices.
  cv::Mat outputs[] = {forward, backward};
  cv::mixChannels(&four, 1, outputs, 2, kFlowChannelPairs, 4);
}

std::vector<float> PackEditFlows(const cv::Mat& forward, const cv::Mat& backward) {
  std::vector<float> packed(kPackedEditFlowFloats);
  cv::Mat four(kSide, kSide, CV_32FC4, packed.data());
  const cv::Mat inputs[] = {forward, backward};
  cv::mixChannels(inputs, 2, &four, 1, kFlowChannelPairs, 4);
  return packed;
}

cv::Mat UnpackRegistration(const std::vector<float>& packed) {
  // The clone owns its pixels, so the result may outlive the payload.
  return cv::Mat(kSide, kSide, CV_32FC2, const_cast<float*>(packed.data())).clone();
}

std::vector<float> PackRegistration(const cv::Mat& registration) {
  std::vector<float> packed(kPackedRegistrationFloats);
  // With matching size and type, copyTo writes straight into the vector through the temporary
  // header.
  registration.copyTo(cv::Mat(kSide, kSide, CV_32FC2, packed.data()));
  return packed;
}

inference::DecodedResultCache* EstimateCacheForOffset(inference::DecodedResultCache* reference_cache,
                                                      inference::DecodedResultCache* decoded_cache,
                                                      inference::DecodedResultCache* frame_local_cache,
                                                      const std::map<int, bool>* flags, int offset,
                                                      bool* frame_local) {
  const bool local = flags != nullptr && FrameLocalFlag(*flags, offset) && frame_local_cache != nullptr;
  if (frame_local != nullptr) *frame_local = local;
  if (local) return frame_local_cache;
  return reference_cache != nullptr ? reference_cache : decoded_cache;
}

}  // namespace quorbelix::native
