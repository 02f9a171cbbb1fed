/*
 * Turns one frame into the list of detected faces with their colours, and supplies the comparison
 * and hash for the key that names such a result. Equality and hash cover the same fields, so a
 * field added to the key has to enter both. Analysis runs detection first and then measures colour
 * per face on the same frame.
 */
#include "tracking/frame_analysis_record.h"

#include <bit>

#include "core/fnv1a_fold.h"
#include "tracking/face_region_detection.h"

namespace quorbelix {
namespace {

// -0 hashes as +0 so that keys equal under == hash equal.
std::uint64_t DoubleWord(double value) { return std::bit_cast<std::uint64_t>(value == 0.0 ? 0.0 : value); }

// Negative values wrap modulo 2^64, so -1 becomes a word of all ones.
std::uint64_t SignedWord(std::int64_t value) { return static_cast<std::uint64_t>(value); }

}  // namespace

// A NaN in any double field makes a key unequal even to itself, so a lookup by equality cannot
// find it.
bool operator==(const FrameRecordKey& a, const FrameRecordKey& b) {
  return a.identity == b.identity && a.width == b.width && a.height == b.height &&
         a.pixel_aspect == b.pixel_aspect && a.input_encoding == b.input_encoding &&
         a.model_fingerprint == b.model_fingerprint && a.insets.left == b.insets.left &&
         a.insets.right == b.insets.right && a.insets.top == b.insets.top &&
         a.insets.bottom == b.insets.bottom && a.variant == b.variant;
}

std::uint64_t FrameRecordKeyHash(const FrameRecordKey& key) {
  // Each identity character enters as a whole little-endian word, as every other field does.
  Fnv1aFold hash;
  // Without the cast, a byte above 0x7F would sign-extend where char is signed, and the hash would
  // differ between platforms.
  for (const char c : key.identity) hash.Word(static_cast<unsigned char>(c));
  hash.Word(SignedWord(key.width));
  hash.Word(SignedWord(key.height));
  hash.Word(DoubleWord(key.pixel_aspect));
  hash.Word(SignedWord(key.input_encoding));
  hash.Word(key.model_fingerprint);
  hash.Word(DoubleWord(key.insets.left));
  hash.Word(DoubleWord(key.insets.right));
  hash.Word(DoubleWord(key.insets.top));
  hash.Word(DoubleWord(key.insets.bottom));
  hash.Word(SignedWord(key.variant));
  return hash.value();
}

std::uint64_t FrameAnalysisRecord::Bytes() const {
  // Capacity counts reserved slots too: 3 candidates in room for 4 are charged as 4.
  return sizeof(FrameAnalysisRecord) + candidates.capacity() * sizeof(TrackCandidate);
}

Status AnalyzeFrameForTracking(const FloatRgbFrame& frame, const NormalizedDetectionInsets& insets,
                               YuNetFaceDetector& detector, FrameAnalysisRecord& record) {
  record.candidates.clear();
  std::vector<FaceDetection> detections;
  const Status status = DetectFacesInRegion(detector, frame, insets, detections, nullptr);
  if (!status.ok() && status.code != StatusCode::kNoFace) return status;
  // Drops anything the detector left behind, so the resize below gives zero candidates.
  if (!status.ok()) detections.clear();
  record.candidates.resize(detections.size());
  for (std::size_t i = 0; i < detections.size(); ++i) {
    record.candidates[i].detection = detections[i];
    record.candidates[i].colour = MeasureFaceColour(frame, detections[i]);
  }
  return Status::Ok();
}

}  // namespace quorbelix
