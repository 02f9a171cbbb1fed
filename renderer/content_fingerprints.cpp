/*
 * Reduces images, matrices and identity values to 64-bit digests by feeding a seed-0 hasher a role
 * text and then numbered fields, so both the field numbers and their order are part of the result.
 * An image gets a text identity instead, built from a digest of its rows that is itself hashed
 * with the bounds and component count. That row pass can run early on a task, where Start must
 * precede Take and a false Take leaves the work to the caller. The denoise window alone uses an
 * FNV-style fold without field tags.
 */
#include "renderer/content_fingerprints.h"

#include <bit>
#include <cstdio>

#include "core/fnv1a_fold.h"
#include "inference/fingerprint/content_fingerprint.h"

namespace quorbelix::native {
namespace {

constexpr std::string_view kVisibleContextTag = "quorbelix-compatible-visible-context-v1";
constexpr std::string_view kDenseFloatTag = "dense-float-mat-xxh64-v1";
constexpr std::string_view kPreparedSourceTag = "quorbelix-prepared-source-identity-v2";
constexpr std::string_view kSourceIdentityTag = "quorbelix-source-content-identity-v1";

std::uint64_t Signed(std::int64_t value) { return static_cast<std::uint64_t>(value); }

// Takes four consecutive tags, so the caller's next field must skip them: a rectangle at 2 fills 2
// to 5 and the next field is 6.
void AddRect(inference::ExactContentFingerprint64& hasher, std::uint64_t first_tag, const RenderRect& rect) {
  hasher.AddUnsignedField(first_tag, Signed(rect.x0));
  hasher.AddUnsignedField(first_tag + 1, Signed(rect.y0));
  hasher.AddUnsignedField(first_tag + 2, Signed(rect.x1));
  hasher.AddUnsignedField(first_tag + 3, Signed(rect.y1));
}

}  // namespace

Status ImageContentIdentity(const RenderImage& image, int components, const std::function<bool()>& cancelled,
                            std::string& identity) {
  if (!image.identity.empty()) {
    identity = image.identity;
    return Status::Ok();
  }
  // Reversed bounds must be refused before the width and height are cast to unsigned below, where
  // a negative extent would turn into a huge count.
  const RenderRect& bounds = image.bounds;
  if (components < 1 || bounds.x1 < bounds.x0 || bounds.y1 < bounds.y0) {
    return Status::Error(StatusCode::kInvalidLayout,
                         "Fallback image identity requires valid bounds and components");
  }
  std::uint64_t rows_fingerprint = 0;
  // The fingerprint may still come back empty, in which case the rows are hashed here just as if
  // the host had offered none.
  const std::optional<std::uint64_t> from_host =
      image.rows_fingerprint.valid() && components == image.components ? image.rows_fingerprint.get()
                                                                       : std::nullopt;
  if (from_host) {
    rows_fingerprint = *from_host;
  } else {
    // Counts only pixel bytes, 4 per float: 4 components at width 1920 give 30720. The stride is
    // passed separately, so row padding stays out of the digest.
    const std::uint64_t row_bytes =
        static_cast<std::uint64_t>(components) * static_cast<std::uint64_t>(bounds.width()) * 4u;
    // image.data is the address of pixel (left, top) by definition.
    Status rows = inference::ExactContentFingerprintRows(
        image.data, static_cast<std::uint64_t>(bounds.height()), row_bytes, image.row_bytes,
        static_cast<std::uint64_t>(components), cancelled, rows_fingerprint);
    if (!rows.ok()) return rows;
  }

  inference::ExactContentFingerprint64 hasher(0);
  hasher.AddField(1, kFloatContentIdentityTag);
  AddRect(hasher, 2, bounds);
  hasher.AddUnsignedField(6, Signed(components));
  hasher.AddUnsignedField(7, rows_fingerprint);
  // Sixteen hex digits for 64 bits plus the terminating null.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(hasher.Finish()));
  identity = std::string(kFloatContentIdentityTag) + ":" + hex;
  return Status::Ok();
}

// The flag is set in the destructor body, before member destruction joins the task, so that join
// waits for a stop rather than a full pass. Relaxed order suffices because the flag publishes no
// other data.
ContentIdentityAhead::~ContentIdentityAhead() { abandon_.store(true, std::memory_order_relaxed); }

void ContentIdentityAhead::Start(const RenderImage& image, int components, std::function<bool()> cancelled) {
  started_ = true;
  // The image is captured by reference, while the callback is moved into the task and so outlives
  // the caller's copy.
  task_.Run([this, &image, components, cancelled = std::move(cancelled)] {
    const auto stop = [this, &cancelled] {
      return abandon_.load(std::memory_order_relaxed) || (cancelled && cancelled());
    };
    status_ = ImageContentIdentity(image, components, stop, identity_);
  });
}

bool ContentIdentityAhead::Take(std::string& identity) {
  if (!started_) return false;
  started_ = false;
  // An exception surfacing from the wait counts as a failed run. status_ and identity_ are read
  // only after the wait, since the task writes both.
  try {
    task_.Wait();
  } catch (...) {
    return false;
  }
  if (!status_.ok()) return false;
  identity = std::move(identity_);
  return true;
}

std::uint64_t VisiblePresentationContextFingerprint(std::uint64_t cache_epoch,
                                                    std::string_view source_identity, double frame_time,
                                                    const RenderRect& bounds,
                                                    std::uint64_t compatibility_epoch) {
  inference::ExactContentFingerprint64 hasher(0);
  hasher.AddField(1, kVisibleContextTag);
  hasher.AddUnsignedField(2, cache_epoch);
  hasher.AddField(3, source_identity);
  // Bit patterns make the comparison exact: 0.0 and -0.0 give different fingerprints.
  hasher.AddUnsignedField(4, std::bit_cast<std::uint64_t>(frame_time));
  AddRect(hasher, 5, bounds);
  hasher.AddUnsignedField(9, compatibility_epoch);
  return NonZeroFingerprint(hasher.Finish());
}

std::uint64_t DenseFloatFingerprint(const cv::Mat& matrix) {
  inference::ExactContentFingerprint64 hasher(0);
  hasher.AddField(1, kDenseFloatTag);
  hasher.AddUnsignedField(2, Signed(matrix.rows));
  hasher.AddUnsignedField(3, Signed(matrix.cols));
  // The low 12 bits hold the element type, for example 13 for CV_32FC2. Masking drops the
  // continuity and submatrix flags, so a view and its clone hash alike.
  hasher.AddUnsignedField(4, Signed(matrix.flags & 0xFFF));
  hasher.AddUnsignedField(5, Signed(matrix.channels()));
  const std::size_t row_bytes =
      static_cast<std::size_t>(matrix.cols) * static_cast<std::size_t>(matrix.channels()) * 4u;
  for (int r = 0; r < matrix.rows; ++r) {
    hasher.AddUnsignedField(10, Signed(r));
    hasher.AddField(11, std::as_bytes(std::span(matrix.ptr<const unsigned char>(r), row_bytes)));
  }
  return NonZeroFingerprint(hasher.Finish());
}

std::uint64_t PreparedSourceFingerprint(std::uint64_t crop_fingerprint, float first, float second,
                                        float third) {
  inference::ExactContentFingerprint64 hasher(0);
  hasher.AddField(1, kPreparedSourceTag);
  hasher.AddUnsignedField(2, crop_fingerprint);
  // The 32-bit patterns are zero-extended, unlike the signed integers elsewhere: -0.5f enters as
  // 0x00000000BF000000.
  hasher.AddUnsignedField(3, std::bit_cast<std::uint32_t>(first));
  hasher.AddUnsignedField(4, std::bit_cast<std::uint32_t>(second));
  hasher.AddUnsignedField(5, std::bit_cast<std::uint32_t>(third));
  return NonZeroFingerprint(hasher.Finish());
}

std::uint64_t SourceIdentityFingerprint(std::string_view identity) {
  inference::ExactContentFingerprint64 hasher(0);
  hasher.AddField(1, kSourceIdentityTag);
  hasher.AddField(2, identity);
  return NonZeroFingerprint(hasher.Finish());
}

}  // namespace quorbelix::native

namespace quorbelix::inference {

std::uint64_t SourceDenoiseWindowFingerprint(std::uint64_t centre, int radius,
                                             std::span<const std::pair<int, std::uint64_t>> neighbours) {
  Fnv1aFold fold;
  fold.WholeWord(centre);
  if (radius < 0) return fold.value();
  // The 64-bit offset keeps the loop finite even when radius is the largest int, where an int
  // counter would overflow.
  for (std::int64_t offset = -std::int64_t{radius}; offset <= radius; ++offset) {
    if (offset == 0) continue;
    // An absent neighbour still contributes a value. With radius 1 and pairs (1, A) and (3, B),
    // the fold takes the centre, -1, the missing marker, 1 and A; B lies outside the window and is
    // ignored.
    std::uint64_t value = kMissingDenoiseNeighbour;
    for (const auto& [neighbour_offset, fingerprint] : neighbours) {
      if (neighbour_offset == offset) {
        value = fingerprint;
        break;
      }
    }
    fold.WholeWord(static_cast<std::uint64_t>(offset));
    fold.WholeWord(value);
  }
  return fold.value();
}

}  // namespace quorbelix::inference
