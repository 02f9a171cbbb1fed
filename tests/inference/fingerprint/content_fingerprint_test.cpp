/*
 * Checks a 64-bit content hasher, from plain bytes up to framed fields, image rows and decoder
 * inputs. Helpers write the framed stream by hand, so a field, row or decoder digest can be
 * compared with the plain hash of that stream. The plain hash is itself tied to published XXH64
 * values, because the other expectations rest on it. The row tests cover strides, rows that arrive
 * late, empty shapes, bad layouts and cancellation, where a failed call leaves the digest
 * untouched.
 */
#include "inference/fingerprint/content_fingerprint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorbelix::inference {
namespace {

constexpr std::uint64_t kPrime32 = 2654435761ULL;

// The pseudo-random buffer of the published XXH64 sanity check.
std::vector<std::byte> SanityBuffer(std::size_t length) {
  std::vector<std::byte> buffer(length);
  std::uint64_t generator = kPrime32;
  // Each byte is the top byte of the state before the multiplication, which wraps modulo 2^64. A
  // shorter buffer is therefore a prefix of a longer one.
  for (std::byte& b : buffer) {
    b = static_cast<std::byte>(generator >> 56);
    generator *= 11400714785074694797ULL;
  }
  return buffer;
}

// Returns a view that owns nothing, so the text has to outlive it; the callers pass string
// literals.
std::span<const std::byte> Bytes(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

// The framed byte stream of a field, written out by hand.
void AppendField(std::vector<std::byte>& stream, std::uint64_t tag, std::span<const std::byte> payload) {
  // Writes the low byte first whatever the byte order of the host. Tag and length take eight bytes
  // each, so with the eight-byte marker a field costs 24 bytes plus its payload.
  auto append64 = [&](std::uint64_t v) {
    for (int i = 0; i < 8; ++i) stream.push_back(static_cast<std::byte>(v >> (8 * i)));
  };
  for (char c : std::string_view("qvfield1")) stream.push_back(static_cast<std::byte>(c));
  append64(tag);
  append64(payload.size());
  stream.insert(stream.end(), payload.begin(), payload.end());
}
void AppendUnsigned(std::vector<std::byte>& stream, std::uint64_t tag, std::uint64_t value) {
  // An integer is an ordinary field with an eight-byte payload, 32 bytes in the stream, and not a
  // shorter form of its own.
  std::byte bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::byte>(value >> (8 * i));
  AppendField(stream, tag, bytes);
}

struct Vector {
  std::size_t length;
  std::uint64_t seed;
  std::uint64_t digest;
};

TEST(ExactContentFingerprintTest, MatchesThePublishedXxh64Vectors) {
  const std::vector<std::byte> sanity = SanityBuffer(222);
  // XXH64 takes 32 bytes at a time and finishes the rest in steps of 8, 4 and 1. Lengths up to 14
  // use just the finishing steps; 222 is six blocks of 32 and a rest of 30, so it goes through all
  // of them.
  for (const Vector& v : {Vector{0, 0, 0xEF46DB3751D8E999ULL}, Vector{0, kPrime32, 0xAC75FDA2929B17EFULL},
                          Vector{1, 0, 0xE934A84ADB052768ULL}, Vector{1, kPrime32, 0x5014607643A9B4C3ULL},
                          Vector{4, 0, 0x9136A0DCA57457EEULL}, Vector{14, 0, 0x8282DCC4994E35C8ULL},
                          Vector{14, kPrime32, 0xC3BD6BF63DEB6DF0ULL}, Vector{222, 0, 0xB641AE8CB691C174ULL},
                          Vector{222, kPrime32, 0x20CB8AB7AE10C14AULL}}) {
    EXPECT_EQ(ExactContentFingerprint(std::span(sanity).first(v.length), v.seed), v.digest)
        << v.length << " bytes, seed " << v.seed;
  }
  EXPECT_EQ(ExactContentFingerprint(Bytes("abc"), 0), 0x44BC2CF5AD770999ULL);
  EXPECT_EQ(ExactContentFingerprint(Bytes("hello"), 0), 2794345569481354659ULL);
  EXPECT_EQ(ExactContentFingerprint(Bytes("Hello, world!"), 0), 17691043854468224118ULL);
}

TEST(ExactContentFingerprintTest, TheDigestDoesNotDependOnHowTheStreamIsSplit) {
  const std::vector<std::byte> sanity = SanityBuffer(222);
  const std::uint64_t whole = ExactContentFingerprint(sanity, 0);
  // The parts add up to 222 each time. They cover single bytes, a cut one byte before the 32-byte
  // block edge, cuts right on it, empty updates and a long part after a partly filled block.
  const std::vector<std::vector<std::size_t>> splits = {
      std::vector<std::size_t>(222, 1), {31, 33, 158}, {0, 32, 0, 32, 158}, {7, 7, 7, 200, 1}, {222}};
  for (const auto& split : splits) {
    ExactContentFingerprint64 hasher(0);
    std::size_t offset = 0;
    for (std::size_t part : split) {
      hasher.Update(std::span(sanity).subspan(offset, part));
      offset += part;
    }
    EXPECT_EQ(hasher.Finish(), whole) << split.size() << " parts";
  }
  // Finish leaves the hasher as it was: twice gives the same value, and more data extends it.
  ExactContentFingerprint64 hasher(0);
  // 100 bytes are three blocks and four bytes, so Finish is called while a partial block is still
  // waiting; that block has to survive for the remaining 122 bytes.
  hasher.Update(std::span(sanity).first(100));
  const std::uint64_t prefix = hasher.Finish();
  EXPECT_EQ(hasher.Finish(), prefix);
  EXPECT_EQ(prefix, ExactContentFingerprint(std::span(sanity).first(100), 0));
  hasher.Update(std::span(sanity).subspan(100));
  EXPECT_EQ(hasher.Finish(), whole);
}

TEST(ExactContentFingerprintTest, FieldsAreFramedWithTagAndLength) {
  const std::vector<std::byte> sanity = SanityBuffer(45);
  std::vector<std::byte> stream;
  AppendField(stream, 7, sanity);
  // The eight bytes of the tag differ from each other, as do those of the value, so a wrong byte
  // order would show.
  AppendUnsigned(stream, 0x0102030405060708ULL, 0xA1B2C3D4E5F60718ULL);
  AppendField(stream, 9, {});
  ExactContentFingerprint64 hasher(5);
  hasher.AddField(7, sanity);
  hasher.AddUnsignedField(0x0102030405060708ULL, 0xA1B2C3D4E5F60718ULL);
  hasher.AddField(9, std::span<const std::byte>());
  EXPECT_EQ(hasher.Finish(), ExactContentFingerprint(stream, 5));

  // Moving a byte from one field into the next changes the identity.
  ExactContentFingerprint64 a(0), b(0);
  // Both hashers get the bytes abc under the same tag; only the lengths 2, 1 against 1, 2 tell
  // them apart.
  a.AddField(1, Bytes("ab"));
  a.AddField(1, Bytes("c"));
  b.AddField(1, Bytes("a"));
  b.AddField(1, Bytes("bc"));
  EXPECT_NE(a.Finish(), b.Finish());
}

// Rows of an image given by a pointer to its first row and a stride.
struct Image {
  std::uint64_t rows;
  std::uint64_t row_bytes;
  std::vector<std::byte> pixels;
};

Image MakeImage(std::uint64_t rows, std::uint64_t row_bytes, std::uint64_t padding) {
  // The padding holds pseudo-random bytes too, so reading it by mistake would change a digest. The
  // last row is padded as well: 5 rows of 37 + 11 make 240 bytes.
  Image image{rows, row_bytes, SanityBuffer(rows * (row_bytes + padding))};
  return image;
}

// Builds the digest a row call must give: a version text, the shape, then index and bytes for each
// row. Stride is not a parameter, since the same rows have to give the same digest in any memory
// layout.
std::uint64_t ExpectedRowDigest(const std::vector<std::vector<std::byte>>& rows, std::uint64_t row_bytes,
                                std::uint64_t components) {
  std::vector<std::byte> stream;
  AppendField(stream, 1, Bytes("quorbelix-full-content-xxh64-v1"));
  AppendUnsigned(stream, 2, rows.size());
  AppendUnsigned(stream, 3, row_bytes);
  AppendUnsigned(stream, 4, components);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    AppendUnsigned(stream, 10, r);
    AppendField(stream, 11, rows[r]);
  }
  return ExactContentFingerprint(stream, 0);
}

TEST(ExactContentFingerprintRowsTest, DigestsEachRowInPlaceWhateverTheStride) {
  const std::uint64_t rows = 5, row_bytes = 37, stride = 48;
  const Image image = MakeImage(rows, row_bytes, stride - row_bytes);
  std::vector<std::vector<std::byte>> top_down, bottom_up;
  for (std::uint64_t r = 0; r < rows; ++r) {
    const auto row = std::span(image.pixels).subspan(r * stride, row_bytes);
    top_down.emplace_back(row.begin(), row.end());
    // Inserting at the front reverses the order, so this list is the image upside down.
    bottom_up.emplace(bottom_up.begin(), row.begin(), row.end());
  }
  std::uint64_t digest = 0, done = 99;
  ASSERT_TRUE(
      ExactContentFingerprintRows(image.pixels.data(), rows, row_bytes, stride, 4, nullptr, digest, &done)
          .ok());
  EXPECT_EQ(digest, ExpectedRowDigest(top_down, row_bytes, 4));
  EXPECT_EQ(done, rows);

  // A negative stride walks upwards from the last row: the digest of the flipped copy.
  std::uint64_t upward = 0;
  // The pointer is at byte 4 * 48 = 192, the start of the last row, and each step goes back 48
  // bytes.
  ASSERT_TRUE(ExactContentFingerprintRows(image.pixels.data() + (rows - 1) * stride, rows, row_bytes,
                                          -static_cast<std::int64_t>(stride), 4, nullptr, upward)
                  .ok());
  EXPECT_EQ(upward, ExpectedRowDigest(bottom_up, row_bytes, 4));
  std::vector<std::byte> flipped;
  for (const auto& row : bottom_up) flipped.insert(flipped.end(), row.begin(), row.end());
  std::uint64_t copy = 0;
  ASSERT_TRUE(ExactContentFingerprintRows(flipped.data(), rows, row_bytes, row_bytes, 4, {}, copy).ok());
  EXPECT_EQ(upward, copy);
  // The component count is part of the identity.
  std::uint64_t three = 0;
  ASSERT_TRUE(ExactContentFingerprintRows(flipped.data(), rows, row_bytes, row_bytes, 3, {}, three).ok());
  EXPECT_NE(three, copy);
}

// Rows still being written: each is read after its readiness was asked, in row order, and the
// digest is the one of the rows in place; a row that never becomes ready cancels.
TEST(ExactContentFingerprintRowsTest, RowsReadWhenReadyGiveTheDigestInPlace) {
  const std::uint64_t rows = 5, row_bytes = 37, stride = 48;
  Image image = MakeImage(rows, row_bytes, stride - row_bytes);
  const std::vector<std::byte> final_pixels = image.pixels;
  std::uint64_t in_place = 0;
  ASSERT_TRUE(
      ExactContentFingerprintRows(image.pixels.data(), rows, row_bytes, stride, 4, nullptr, in_place).ok());
  // Each row holds other bytes until it is asked about: a row read early changes the digest.
  std::fill(image.pixels.begin(), image.pixels.end(), std::byte{0});
  std::vector<std::uint64_t> asked;
  const auto write_when_asked = [&](std::uint64_t row) {
    asked.push_back(row);
    // Copies just the 37 row bytes and leaves the padding zero, so the equal digest below also
    // shows that padding is not hashed.
    std::copy_n(final_pixels.begin() + static_cast<std::ptrdiff_t>(row * stride), row_bytes,
                image.pixels.begin() + static_cast<std::ptrdiff_t>(row * stride));
    return true;
  };
  std::uint64_t digest = 0;
  ASSERT_TRUE(ExactContentFingerprintRowsWhenReady(image.pixels.data(), rows, row_bytes, stride, 4,
                                                   write_when_asked, digest)
                  .ok());
  EXPECT_EQ(digest, in_place);
  EXPECT_EQ(asked, (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));

  std::uint64_t kept = 7;
  // Row 3 is the first one refused, so the call ends without a digest and the output keeps its 7.
  const Status cancelled = ExactContentFingerprintRowsWhenReady(
      image.pixels.data(), rows, row_bytes, stride, 4, [](std::uint64_t row) { return row < 3; }, kept);
  EXPECT_EQ(cancelled.code, StatusCode::kCancelled);
  EXPECT_EQ(kept, 7u);
}

TEST(ExactContentFingerprintRowsTest, EmptyShapesSucceed) {
  int calls = 0;
  // Returning false means go on. With no rows the callback is still asked once, so cancellation is
  // noticed even for an empty image.
  const std::function<bool()> counting = [&] {
    ++calls;
    return false;
  };
  std::uint64_t digest = 0;
  ASSERT_TRUE(ExactContentFingerprintRows(nullptr, 0, 16, 0, 4, counting, digest).ok());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(digest, ExpectedRowDigest({}, 16, 4));
  // Rows without bytes never read the pointer; each contributes an empty field.
  ASSERT_TRUE(ExactContentFingerprintRows(nullptr, 3, 0, 0, 4, nullptr, digest).ok());
  EXPECT_EQ(digest, ExpectedRowDigest({{}, {}, {}}, 0, 4));
  // One row needs no valid stride.
  const Image image = MakeImage(1, 8, 0);
  // With a single row there is no step to take, so even the minimum value, refused for two rows
  // below, is accepted.
  for (std::int64_t stride : {std::int64_t{0}, std::int64_t{3}, std::numeric_limits<std::int64_t>::min()}) {
    EXPECT_TRUE(ExactContentFingerprintRows(image.pixels.data(), 1, 8, stride, 1, nullptr, digest).ok())
        << stride;
    EXPECT_EQ(digest, ExpectedRowDigest({image.pixels}, 8, 1));
  }
}

TEST(ExactContentFingerprintRowsTest, RefusesBadLayoutsWithoutTouchingTheDigest) {
  const Image image = MakeImage(2, 8, 0);
  struct Case {
    const void* first_row;
    std::int64_t stride;
    const char* message;
  };
  // The minimum 64-bit value has no positive counterpart, so it gets a message of its own. -7 is
  // judged by its size, and 7 is less than the 8 row bytes.
  for (const Case& c :
       {Case{nullptr, 8, "Fingerprint rows require a valid first-row address"},
        Case{image.pixels.data(), std::numeric_limits<std::int64_t>::min(),
             "Fingerprint row stride is not representable"},
        Case{image.pixels.data(), 0, "Fingerprint row stride is smaller than logical row"},
        Case{image.pixels.data(), -7, "Fingerprint row stride is smaller than logical row"}}) {
    // On refusal the two outputs differ: the digest keeps its old value, the row count is set to
    // 0.
    std::uint64_t digest = 42, done = 42;
    const Status status = ExactContentFingerprintRows(c.first_row, 2, 8, c.stride, 4, nullptr, digest, &done);
    EXPECT_EQ(status.code, StatusCode::kInvalidLayout);
    EXPECT_EQ(status.message, c.message);
    EXPECT_EQ(digest, 42u);
    EXPECT_EQ(done, 0u);
  }
}

TEST(ExactContentFingerprintRowsTest, CancellationStopsBetweenRows) {
  const Image image = MakeImage(4, 16, 0);
  int calls = 0;
  std::uint64_t digest = 42, done = 0;
  // The callback is asked before each row, so stopping at the third call leaves two rows done.
  Status status = ExactContentFingerprintRows(
      image.pixels.data(), 4, 16, 16, 4, [&] { return ++calls == 3; }, digest, &done);
  EXPECT_EQ(status.code, StatusCode::kCancelled);
  EXPECT_EQ(status.message, "Exact content fingerprint cancelled");
  EXPECT_EQ(done, 2u);
  EXPECT_EQ(digest, 42u);

  // A throwing callback is a cancellation; so is one that stops only after the last row.
  status = ExactContentFingerprintRows(
      image.pixels.data(), 4, 16, 16, 4, []() -> bool { throw std::runtime_error("host went away"); }, digest,
      &done);
  EXPECT_EQ(status.code, StatusCode::kCancelled);
  EXPECT_EQ(done, 0u);
  calls = 0;
  // The fifth call comes after the fourth row. All rows are counted as done, yet the call is
  // cancelled and gives no digest, so the count alone does not mean success.
  status = ExactContentFingerprintRows(
      image.pixels.data(), 4, 16, 16, 4, [&] { return ++calls == 5; }, digest, &done);
  EXPECT_EQ(status.code, StatusCode::kCancelled);
  EXPECT_EQ(done, 4u);
  EXPECT_EQ(digest, 42u);
}

TEST(PreparedDecoderSourceFingerprintTest, IdentifiesTheFeatureVolumeAndKeypoints) {
  std::vector<float> feature(32 * 16 * 64 * 64);
  // The pattern repeats after 977 values, which does not divide the 16'384 floats of a 64 KiB
  // piece, so exchanged neighbouring pieces would be noticed.
  for (std::size_t i = 0; i < feature.size(); ++i) feature[i] = static_cast<float>(i % 977) * 0.001f;
  std::vector<float> keypoints(63, 0.25f);

  // The expected identity carries a version text, then shape and raw float bytes, first for the
  // volume of 32 * 16 * 64 * 64 values and again for the 21 * 3 keypoint values.
  std::vector<std::byte> stream;
  AppendField(stream, 1, Bytes("quorbelix-prepared-decoder-source-v2"));
  AppendUnsigned(stream, 2, 5);
  AppendUnsigned(stream, 10, 1);
  AppendUnsigned(stream, 11, 32);
  AppendUnsigned(stream, 12, 16);
  AppendUnsigned(stream, 13, 64);
  AppendUnsigned(stream, 14, 64);
  AppendField(stream, 20, std::as_bytes(std::span(feature)));
  AppendUnsigned(stream, 30, 3);
  AppendUnsigned(stream, 40, 1);
  AppendUnsigned(stream, 41, 21);
  AppendUnsigned(stream, 42, 3);
  AppendField(stream, 50, std::as_bytes(std::span(keypoints)));

  const std::uint64_t identity = PreparedDecoderSourceFingerprint(feature, keypoints);
  EXPECT_EQ(identity, ExactContentFingerprint(stream, 0));
  EXPECT_NE(identity, 0u);
  // A copy at another address gives the same identity, so the content counts and not the pointer.
  EXPECT_EQ(PreparedDecoderSourceFingerprint(std::vector<float>(feature), keypoints), identity);
  // The visiting form hands over the whole volume in order, in pieces of at most 64 KiB, and
  // gives the same identity.
  std::vector<float> visited;
  std::size_t largest_piece = 0;
  EXPECT_EQ(PreparedDecoderSourceFingerprint(feature, keypoints,
                                             [&](std::span<const float> piece) {
                                               visited.insert(visited.end(), piece.begin(), piece.end());
                                               largest_piece = std::max(largest_piece, piece.size_bytes());
                                             }),
            identity);
  EXPECT_EQ(visited, feature);
  EXPECT_LE(largest_piece, 65'536u);
  // Changes just the last of the 63 values, which shows that the keypoints are hashed to their
  // end.
  keypoints[62] = 0.5f;
  EXPECT_NE(PreparedDecoderSourceFingerprint(feature, keypoints), identity);
  EXPECT_NE(PreparedDecoderSourceFingerprint({}, {}), 0u);
}

}  // namespace
}  // namespace quorbelix::inference
