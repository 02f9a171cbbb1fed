/*
 * Pins down how image identities and the renderer's other fingerprints are computed, mostly by
 * rebuilding the expected value field by field with the hash class and comparing it with the
 * result. Fill builds a synthetic float image, and Identity turns it into text through the
 * function under test. The expected values spell out tags, field numbers and field order, so a
 * change to any of these in the tested functions breaks a comparison here. Other checks cover what
 * must not alter a result, such as row order in memory or padding between rows, and what callers
 * keep when a computation fails or is cancelled.
 */
#include "renderer/content_fingerprints.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <future>
#include <optional>
#include <regex>
#include <vector>

#include "imaging/task_group.h"
#include "inference/fingerprint/content_fingerprint.h"

namespace quorbelix::native {
namespace {

// A frame over its own buffer, optionally stored bottom-up (negative row bytes).
struct Frame {
  // The image points into this vector, so the vector must outlive any use of the image and must
  // not be resized after data is set.
  std::vector<float> pixels;
  RenderImage image;
};

// Pixel values depend on the offset from the rectangle's origin, not on absolute coordinates. Two
// frames of equal size and seed therefore hold the same pixels wherever they sit, which lets a
// test vary the bounds alone.
void Fill(Frame& frame, RenderRect bounds, int components, bool bottom_up, float seed) {
  const std::int64_t row_floats = bounds.width() * components;
  // At least one float is allocated, so data has an element to point at even when the rectangle is
  // empty.
  frame.pixels.resize(static_cast<std::size_t>(std::max<std::int64_t>(row_floats * bounds.height(), 1)));
  frame.image.bounds = frame.image.frame_rect = bounds;
  frame.image.components = components;
  frame.image.row_bytes = (bottom_up ? -1 : 1) * row_floats * 4;
  // In a bottom-up frame data addresses the top row, which lies last in memory, and the negative
  // row bytes step back from there. For 5 x 3 pixels of 4 components a row is 20 floats, so data
  // starts at float 40 and each row moves by -80 bytes. The height check keeps the offset from
  // going negative when there are no rows.
  frame.image.data =
      frame.pixels.data() + (bottom_up && bounds.height() > 0 ? row_floats * (bounds.height() - 1) : 0);
  for (int y = bounds.y0; y < bounds.y1; ++y) {
    for (int x = bounds.x0; x < bounds.x1; ++x) {
      for (int c = 0; c < components; ++c)
        frame.image.getPixelAddress(x, y)[c] = seed + 0.5f * (y - bounds.y0) + 0.01f * (x - bounds.x0) + c;
    }
  }
}

// Uses EXPECT because ASSERT can't be used in a function that returns a value; after a failure the
// test carries on with whatever text was left.
std::string Identity(const RenderImage& image, int components = 4) {
  std::string identity;
  const Status status = ImageContentIdentity(image, components, {}, identity);
  EXPECT_TRUE(status.ok()) << status.message;
  return identity;
}

TEST(ImageContentIdentityTest, NamesPixelsBoundsAndComponents) {
  Frame a, same, shifted, bottom_up, other;
  Fill(a, {0, 0, 5, 3}, 4, false, 1.0f);
  Fill(same, {0, 0, 5, 3}, 4, false, 1.0f);
  Fill(shifted, {1, 0, 6, 3}, 4, false, 1.0f);
  Fill(bottom_up, {0, 0, 5, 3}, 4, true, 1.0f);
  Fill(other, {0, 0, 5, 3}, 4, false, 1.5f);
  const std::string identity = Identity(a.image);
  // One to sixteen digits are accepted because the hash is printed without leading zeros.
  EXPECT_TRUE(std::regex_match(identity, std::regex("float-content-xxh64-v2:[0-9a-f]{1,16}"))) << identity;
  EXPECT_EQ(Identity(same.image), identity);
  EXPECT_EQ(Identity(bottom_up.image), identity) << "the same pixels stored the other way up";
  EXPECT_NE(Identity(shifted.image), identity) << "same pixels, other origin";
  EXPECT_NE(Identity(other.image), identity);
  EXPECT_NE(Identity(a.image, 3), identity);

  // The exact fields: tag, the four edges, the components and the rows' fingerprint.
  std::uint64_t rows = 0;
  // The third argument is the logical row in bytes: 5 pixels x 4 components x 4 bytes = 80.
  ASSERT_TRUE(
      inference::ExactContentFingerprintRows(a.image.data, 3, 5 * 4 * 4, a.image.row_bytes, 4, {}, rows)
          .ok());
  inference::ExactContentFingerprint64 summary(0);
  summary.AddField(1, "float-content-xxh64-v2");
  // Tags 2 to 5 receive 0, 0, 5, 3, which are the left, top, right and bottom edges of the frame.
  for (std::uint64_t tag : {2, 3, 4, 5}) summary.AddUnsignedField(tag, tag == 4 ? 5 : tag == 5 ? 3 : 0);
  summary.AddUnsignedField(6, 4);
  summary.AddUnsignedField(7, rows);
  // Sixteen hex digits of a 64-bit value plus the terminating null.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(summary.Finish()));
  EXPECT_EQ(identity, std::string("float-content-xxh64-v2:") + hex);

  Frame negative;
  // Still 5 x 3 with the same seed, so only the edges differ, two of them negative.
  Fill(negative, {-3, -2, 2, 1}, 4, false, 1.0f);
  EXPECT_NE(Identity(negative.image), identity);
  Frame empty;
  Fill(empty, {4, 4, 4, 9}, 4, false, 0.0f);
  EXPECT_FALSE(Identity(empty.image).empty()) << "an empty width is accepted";
}

TEST(ImageContentIdentityTest, HostIdentityWinsAndFailuresLeaveTheTextAlone) {
  Frame frame;
  Fill(frame, {0, 0, 4, 4}, 4, false, 0.0f);
  frame.image.identity = "host-given";
  frame.image.bounds = {5, 0, 1, 4};  // invalid, yet never looked at
  std::string identity = "before";
  ASSERT_TRUE(ImageContentIdentity(frame.image, 0, {}, identity).ok());
  EXPECT_EQ(identity, "host-given");

  frame.image.identity.clear();
  // Each case breaks one thing: the horizontal edges are reversed, then the vertical ones, then
  // the component count is zero.
  for (const auto& [bounds, components] :
       std::vector<std::pair<RenderRect, int>>{{{5, 0, 1, 4}, 4}, {{0, 4, 4, 0}, 4}, {{0, 0, 4, 4}, 0}}) {
    frame.image.bounds = bounds;
    identity = "before";
    const Status status = ImageContentIdentity(frame.image, components, {}, identity);
    EXPECT_EQ(status.code, StatusCode::kInvalidLayout);
    EXPECT_EQ(status.message, "Fallback image identity requires valid bounds and components");
    EXPECT_EQ(identity, "before");
  }
  // Valid bounds are restored first; otherwise the layout error would come back instead of the
  // cancellation.
  frame.image.bounds = {0, 0, 4, 4};
  const Status cancelled = ImageContentIdentity(
      frame.image, 4, [] { return true; }, identity);
  EXPECT_EQ(cancelled.code, StatusCode::kCancelled);
  EXPECT_EQ(identity, "before");
  frame.image.row_bytes = 8;  // shorter than a row of 4 × 4 floats
  EXPECT_EQ(ImageContentIdentity(frame.image, 4, {}, identity).message,
            "Fingerprint row stride is smaller than logical row");
  EXPECT_EQ(identity, "before");
}

// The host's rows fingerprint stands for the pixels when it came out and the components are the
// image's; one that stopped short, or other components, leave the pixels to be hashed.
TEST(ImageContentIdentityTest, TakesTheHostsRowsFingerprint) {
  Frame frame;
  Fill(frame, {0, 0, 5, 3}, 4, false, 1.0f);
  const std::string from_pixels = Identity(frame.image);
  const std::string from_pixels_3 = Identity(frame.image, 3);
  // Returns a future that is already fulfilled. The shared state outlives the local promise, and
  // an empty optional plays the host run that stopped short.
  const auto carrying = [](std::optional<std::uint64_t> rows) {
    std::promise<std::optional<std::uint64_t>> made;
    made.set_value(rows);
    return made.get_future().share();
  };
  std::uint64_t rows = 0;
  ASSERT_TRUE(inference::ExactContentFingerprintRows(frame.image.data, 3, 5 * 4 * 4, frame.image.row_bytes, 4,
                                                     {}, rows)
                  .ok());
  frame.image.rows_fingerprint = carrying(rows);
  EXPECT_EQ(Identity(frame.image), from_pixels);
  // The correct value alone would prove nothing, since hashing the pixels gives the same text. A
  // value off by one shows which source was used, and it is still in place for the 3-component
  // check, where it must be ignored.
  frame.image.rows_fingerprint = carrying(rows + 1);
  EXPECT_NE(Identity(frame.image), from_pixels) << "the host's value is taken, not the pixels";
  EXPECT_EQ(Identity(frame.image, 3), from_pixels_3);
  frame.image.rows_fingerprint = carrying(std::nullopt);
  EXPECT_EQ(Identity(frame.image), from_pixels);
}

// The identity run ahead is the one computed in place, whether its task runs on a thread of its
// own or on the caller; it is handed over once; a cancelled or failed run is not handed over and
// leaves the caller's text alone.
TEST(ContentIdentityAheadTest, HandsOverOnlyAnIdentityItComputed) {
  Frame frame;
  Fill(frame, {0, 0, 64, 48}, 4, true, 0.25f);
  const std::string expected = Identity(frame.image);
  for (const bool in_turn : {false, true}) {
    // Declared before the object under test, so it is destroyed after it and the sequential mode
    // covers that object's whole life.
    std::optional<ScopedSequentialTasks> sequential;
    if (in_turn) sequential.emplace();
    ContentIdentityAhead ahead;
    std::string identity;
    EXPECT_FALSE(ahead.Take(identity)) << "nothing was started";
    ahead.Start(frame.image, 4, [] { return false; });
    ASSERT_TRUE(ahead.Take(identity));
    EXPECT_EQ(identity, expected);
    std::string again = "kept";
    EXPECT_FALSE(ahead.Take(again));
    EXPECT_EQ(again, "kept");
  }
  // Atomic because the callback may run on another thread, and declared before the object whose
  // task refers to it, so it is destroyed later.
  std::atomic<int> asked{0};
  ContentIdentityAhead cancelled;
  // fetch_add returns the old count, so the calls see 0, 1, 2 and 3. The fourth is the first to
  // report cancellation, which leaves the counter at 4.
  cancelled.Start(frame.image, 4, [&asked] { return asked.fetch_add(1) >= 3; });
  std::string identity = "kept";
  EXPECT_FALSE(cancelled.Take(identity));
  EXPECT_EQ(identity, "kept");
  EXPECT_EQ(asked.load(), 4) << "the task stops at the first row after the cancellation";
  ContentIdentityAhead failed;
  // Zero components make the computation fail with a layout error rather than a cancellation.
  failed.Start(frame.image, 0, {});
  EXPECT_FALSE(failed.Take(identity));
  EXPECT_EQ(identity, "kept");
}

TEST(RendererFingerprintsTest, TaggedFingerprintsFollowTheirFieldsAndAreNeverZero) {
  // Zero is replaced by 1, so inputs 0 and 1 share a result; other values pass through.
  EXPECT_EQ(NonZeroFingerprint(0), 1u);
  EXPECT_EQ(NonZeroFingerprint(1), 1u);
  EXPECT_EQ(NonZeroFingerprint(2), 2u);

  inference::ExactContentFingerprint64 source(0);
  source.AddField(1, "quorbelix-source-content-identity-v1");
  source.AddField(2, "clip-a");
  EXPECT_EQ(SourceIdentityFingerprint("clip-a"), NonZeroFingerprint(source.Finish()));
  EXPECT_NE(SourceIdentityFingerprint("clip-a"), SourceIdentityFingerprint("clip-b"));

  inference::ExactContentFingerprint64 prepared(0);
  prepared.AddField(1, "quorbelix-prepared-source-identity-v2");
  prepared.AddUnsignedField(2, 77);
  // The tags also generate the values: 3, 4 and 5 times 0.25 give 0.75, 1.0 and 1.25. All are
  // exact in binary, so their bit patterns equal those of the literals passed below.
  for (std::uint64_t tag : {3, 4, 5})
    prepared.AddUnsignedField(tag, std::bit_cast<std::uint32_t>(0.25f * tag));
  EXPECT_EQ(PreparedSourceFingerprint(77, 0.75f, 1.0f, 1.25f), NonZeroFingerprint(prepared.Finish()));
  EXPECT_NE(PreparedSourceFingerprint(77, 0.75f, 1.25f, 1.0f),
            PreparedSourceFingerprint(77, 0.75f, 1.0f, 1.25f));

  const RenderRect bounds{-2, 0, 1920, 1080};
  inference::ExactContentFingerprint64 context(0);
  context.AddField(1, "quorbelix-compatible-visible-context-v1");
  context.AddUnsignedField(2, 3);
  context.AddField(3, "src");
  context.AddUnsignedField(4, std::bit_cast<std::uint64_t>(12.5));
  // The negative edge is hashed as its 64-bit two's complement value, 2^64 - 2; widening it
  // through an unsigned 32-bit type would give another fingerprint.
  context.AddUnsignedField(5, static_cast<std::uint64_t>(-2));
  context.AddUnsignedField(6, 0);
  context.AddUnsignedField(7, 1920);
  context.AddUnsignedField(8, 1080);
  context.AddUnsignedField(9, 4);
  EXPECT_EQ(VisiblePresentationContextFingerprint(3, "src", 12.5, bounds, 4),
            NonZeroFingerprint(context.Finish()));
  EXPECT_NE(VisiblePresentationContextFingerprint(3, "src", 12.5, bounds, 5),
            VisiblePresentationContextFingerprint(3, "src", 12.5, bounds, 4));
}

TEST(RendererFingerprintsTest, DenseFloatFingerprintSkipsTheRowStride) {
  cv::Mat big(8, 8, CV_32FC3);
  cv::randu(big, -1.0, 1.0);
  // A row of this view holds 4 x 3 floats, 48 bytes, while the next row starts 96 bytes on. The
  // clone packs the rows together, so equal results mean the gap isn't hashed.
  const cv::Mat roi = big(cv::Rect(2, 1, 4, 5));
  ASSERT_FALSE(roi.isContinuous());
  EXPECT_EQ(DenseFloatFingerprint(roi), DenseFloatFingerprint(roi.clone()));
  EXPECT_NE(DenseFloatFingerprint(roi), DenseFloatFingerprint(big(cv::Rect(2, 2, 4, 5)).clone()));
  EXPECT_NE(DenseFloatFingerprint(roi.clone().reshape(1)), DenseFloatFingerprint(roi.clone()))
      << "the shape counts";
  EXPECT_NE(DenseFloatFingerprint(cv::Mat()), 0u);
  // Neither matrix has any elements; only the column count tells them apart.
  EXPECT_NE(DenseFloatFingerprint(cv::Mat(0, 4, CV_32FC1)), DenseFloatFingerprint(cv::Mat(0, 5, CV_32FC1)));
}

TEST(SourceDenoiseWindowFingerprintTest, FoldsEveryOffsetWithMissingNeighboursMarked) {
  constexpr std::uint64_t kBasis = 0xcbf29ce484222325ULL;
  constexpr std::uint64_t kPrime = 0x100000001b3ULL;
  const std::uint64_t centre = 0x1234;
  const std::uint64_t start = (centre ^ kBasis) * kPrime;
  // Offset 1 appears twice, with 11 before 99, and the pairs are not sorted. Offset -2 has no
  // entry.
  const std::vector<std::pair<int, std::uint64_t>> pairs{{1, 11}, {-1, 9}, {1, 99}, {2, 12}};
  using inference::SourceDenoiseWindowFingerprint;
  // A radius of zero, or a negative one, visits no neighbours, so only the centre's fold remains.
  EXPECT_EQ(SourceDenoiseWindowFingerprint(centre, 0, pairs), start);
  EXPECT_EQ(SourceDenoiseWindowFingerprint(centre, -3, pairs), start);

  std::uint64_t empty = start;
  // Offsets run upwards and leave out 0, since the centre is already folded into the start value.
  for (std::int64_t offset : {-2, -1, 1, 2}) {
    // Multiplication binds tighter than xor, so each offset takes two rounds of xor then multiply:
    // first the offset, then the marker that stands in for the neighbour's fingerprint. Arithmetic
    // wraps modulo 2^64.
    empty = ((empty ^ static_cast<std::uint64_t>(offset)) * kPrime ^ inference::kMissingDenoiseNeighbour) *
            kPrime;
  }
  EXPECT_EQ(SourceDenoiseWindowFingerprint(centre, 2, {}), empty);

  const std::vector<std::pair<int, std::uint64_t>> reordered{{2, 12}, {1, 11}, {-1, 9}};
  EXPECT_EQ(SourceDenoiseWindowFingerprint(centre, 2, pairs),
            SourceDenoiseWindowFingerprint(centre, 2, reordered))
      << "only the first pair of an offset counts, in any order";
  const std::vector<std::pair<int, std::uint64_t>> missing_minus_one{{1, 11}, {2, 12}};
  // Like the list above, this leaves two of the four offsets without a neighbour, so a mere count
  // of gaps couldn't tell the two apart.
  const std::vector<std::pair<int, std::uint64_t>> missing_two{{1, 11}, {-1, 9}};
  EXPECT_NE(SourceDenoiseWindowFingerprint(centre, 2, missing_minus_one),
            SourceDenoiseWindowFingerprint(centre, 2, pairs));
  EXPECT_NE(SourceDenoiseWindowFingerprint(centre, 2, missing_minus_one),
            SourceDenoiseWindowFingerprint(centre, 2, missing_two));
}

}  // namespace
}  // namespace quorbelix::native
