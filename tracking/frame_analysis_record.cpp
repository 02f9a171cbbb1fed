#include "tracking/frame_analysis_record.h"

#include <bit>

#include "tracking/face_region_detection.h"

namespace quorbelix {
namespace {

constexpr std::uint64_t kFnvOffsetBasis = 14695981039346656037ull;
constexpr std::uint64_t kFnvPrime = 1099511628211ull;

void MixWord(std::uint64_t& hash, std::uint64_t word) {
  for (int byte = 0; byte < 8; ++byte) {
    hash ^= (word >> (8 * byte)) & 0xFFu;
    hash *= kFnvPrime;
  }
}

// -0 hashes as +0 so that keys equal under == hash equal.
std::uint64_t DoubleWord(double value) { return std::bit_cast<std::uint64_t>(value == 0.0 ? 0.0 : value); }

std::uint64_t SignedWord(std::int64_t value) { return static_cast<std::uint64_t>(value); }

}  // namespace

bool operator==(const FrameRecordKey& a, const FrameRecordKey& b) {
  return a.identity == b.identity && a.width == b.width && a.height == b.height &&
         a.pixel_aspect == b.pixel_aspect && a.input_encoding == b.input_encoding &&
         a.model_fingerprint == b.model_fingerprint && a.insets.left == b.insets.left &&
         a.insets.right == b.insets.right && a.insets.top == b.insets.top &&
         a.insets.bottom == b.insets.bottom && a.variant == b.variant;
}

std::uint64_t FrameRecordKeyHash(const FrameRecordKey& key) {
  std::uint64_t hash = kFnvOffsetBasis;
  for (const char c : key.identity) MixWord(hash, static_cast<unsigned char>(c));
  MixWord(hash, SignedWord(key.width));
  MixWord(hash, SignedWord(key.height));
  MixWord(hash, DoubleWord(key.pixel_aspect));
  MixWord(hash, SignedWord(key.input_encoding));
  MixWord(hash, key.model_fingerprint);
  MixWord(hash, DoubleWord(key.insets.left));
  MixWord(hash, DoubleWord(key.insets.right));
  MixWord(hash, DoubleWord(key.insets.top));
  MixWord(hash, DoubleWord(key.insets.bottom));
  MixWord(hash, SignedWord(key.variant));
  return hash;
}

std::uint64_t FrameAnalysisRecord::Bytes() const {
  return sizeof(FrameAnalysisRecord) + candidates.capacity() * sizeof(TrackCandidate);
}

Status AnalyzeFrameForTracking(const FloatRgbFrame& frame, const NormalizedDetectionInsets& insets,
                               YuNetFaceDetector& detector, FrameAnalysisRecord& record) {
  record.candidates.clear();
  std::vector<FaceDetection> detections;
  const Status status = DetectFacesInRegion(detector, frame, insets, detections, nullptr);
  if (!status.ok() && status.code != StatusCode::kNoFace) return status;
  if (!status.ok()) detections.clear();
  record.candidates.resize(detections.size());
  for (std::size_t i = 0; i < detections.size(); ++i) {
    record.candidates[i].detection = detections[i];
    record.candidates[i].colour = MeasureFaceColour(frame, detections[i]);
  }
  return Status::Ok();
}

}  // namespace quorbelix
