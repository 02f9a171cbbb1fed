/*
 * Computes XXH64 incrementally and builds content identities on it by hashing tagged fields. Input
 * is gathered into 32-byte stripes that update four lanes; a shorter tail waits in the buffer
 * until more bytes arrive or Finish folds it into a copy of the state. The row and decoder
 * functions each feed a fresh hasher a versioned name, then the shape numbers, then the data.
 * Tags, field order and constants are all part of the result, so changing one changes the
 * identities.
 */
#include "inference/fingerprint/content_fingerprint.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace quorbelix::inference {
namespace {

// These are XXH64's own multipliers, and digests match other implementations only while they stay
// exact. The unsigned arithmetic below relies on wrapping modulo 2^64.
constexpr std::uint64_t kPrime1 = 0x9E3779B185EBCA87ULL;
constexpr std::uint64_t kPrime2 = 0xC2B2AE3D27D4EB4FULL;
constexpr std::uint64_t kPrime3 = 0x165667B19E3779F9ULL;
constexpr std::uint64_t kPrime4 = 0x85EBCA77C2B2AE63ULL;
constexpr std::uint64_t kPrime5 = 0x27D4EB2F165667C5ULL;

// Spelled as single characters so that the array is exactly 8 bytes, with no terminator to be
// hashed.
constexpr char kFieldMagic[8] = {'q', 'v', 'f', 'i', 'e', 'l', 'd', '1'};

// The memcpy permits unaligned addresses, which row data and buffer tails can have. The swap makes
// the bytes 01 00 00 00 00 00 00 00 read as 1 on either byte order.
std::uint64_t Read64(const std::byte* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

std::uint32_t Read32(const std::byte* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

void Write64(std::byte* p, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

std::uint64_t Round(std::uint64_t lane, std::uint64_t word) {
  return std::rotl(lane + word * kPrime2, 31) * kPrime1;
}

std::uint64_t MergeRound(std::uint64_t h, std::uint64_t lane) {
  return (h ^ Round(0, lane)) * kPrime1 + kPrime4;
}

}  // namespace

// The seed is also kept on its own because Finish starts from it, not from the lanes, when fewer
// than 32 bytes were fed.
ExactContentFingerprint64::ExactContentFingerprint64(std::uint64_t seed)
    : seed_(seed), lanes_{seed + kPrime1 + kPrime2, seed + kPrime2, seed, seed - kPrime1} {}

// Advances only the lanes; counting the length and managing the buffer are left to Update.
void ExactContentFingerprint64::ConsumeStripes(const std::byte* data, std::size_t stripes) {
  // Locals let the compiler keep the four lanes in registers across the loop.
  std::uint64_t l1 = lanes_[0], l2 = lanes_[1], l3 = lanes_[2], l4 = lanes_[3];
  for (std::size_t s = 0; s < stripes; ++s, data += 32) {
    l1 = Round(l1, Read64(data));
    l2 = Round(l2, Read64(data + 8));
    l3 = Round(l3, Read64(data + 16));
    l4 = Round(l4, Read64(data + 24));
  }
  lanes_[0] = l1;
  lanes_[1] = l2;
  lanes_[2] = l3;
  lanes_[3] = l4;
}

// On return fewer than 32 bytes are buffered, and the digest does not depend on how the input was
// split. With 20 bytes waiting and 50 arriving, 12 complete the stripe, 32 are hashed directly
// from the caller's memory and 6 remain buffered.
void ExactContentFingerprint64::Update(std::span<const std::byte> bytes) {
  // An empty span may carry a null pointer, which must not reach memcpy.
  if (bytes.empty()) return;
  total_length_ += bytes.size();
  const std::byte* data = bytes.data();
  std::size_t size = bytes.size();
  if (buffered_ > 0) {
    const std::size_t take = std::min<std::size_t>(32 - buffered_, size);
    std::memcpy(buffer_ + buffered_, data, take);
    buffered_ += take;
    data += take;
    size -= take;
    // Leaving here matters: the code at the end would set buffered_ to 0 and lose the bytes just
    // collected.
    if (buffered_ < 32) return;
    ConsumeStripes(buffer_, 1);
    buffered_ = 0;
  }
  const std::size_t stripes = size / 32;
  ConsumeStripes(data, stripes);
  data += stripes * 32;
  size -= stripes * 32;
  if (size > 0) std::memcpy(buffer_, data, size);
  buffered_ = size;
}

// The length is hashed before the payload and is not checked against what follows, so the caller
// must feed exactly that many bytes.
void ExactContentFingerprint64::BeginField(std::uint64_t tag, std::uint64_t length) {
  std::byte header[24];
  std::memcpy(header, kFieldMagic, 8);
  Write64(header + 8, tag);
  Write64(header + 16, length);
  Update(header);
}

void ExactContentFingerprint64::AddField(std::uint64_t tag, std::span<const std::byte> payload) {
  BeginField(tag, payload.size());
  Update(payload);
}

void ExactContentFingerprint64::AddUnsignedField(std::uint64_t tag, std::uint64_t value) {
  std::byte payload[8];
  Write64(payload, value);
  AddField(tag, payload);
}

// Works on locals, so the lanes and the buffer stay ready for further updates.
std::uint64_t ExactContentFingerprint64::Finish() const {
  std::uint64_t h;
  // The total decides, not the buffer: after exactly 32 bytes the buffer is empty but the lanes
  // hold the data.
  if (total_length_ >= 32) {
    h = std::rotl(lanes_[0], 1) + std::rotl(lanes_[1], 7) + std::rotl(lanes_[2], 12) +
        std::rotl(lanes_[3], 18);
    for (std::uint64_t lane : lanes_) h = MergeRound(h, lane);
  } else {
    h = seed_ + kPrime5;
  }
  h += total_length_;
  const std::byte* p = buffer_;
  std::uint64_t remaining = buffered_;
  // The tail is taken in 8-byte words, then at most one 4-byte word, then single bytes; 15 bytes
  // become one word of 8, one of 4 and three singles.
  for (; remaining >= 8; remaining -= 8, p += 8) {
    h = std::rotl(h ^ Round(0, Read64(p)), 27) * kPrime1 + kPrime4;
  }
  if (remaining >= 4) {
    h = std::rotl(h ^ (static_cast<std::uint64_t>(Read32(p)) * kPrime1), 23) * kPrime2 + kPrime3;
    remaining -= 4;
    p += 4;
  }
  for (; remaining > 0; --remaining, ++p) {
    h = std::rotl(h ^ (static_cast<std::uint64_t>(*p) * kPrime5), 11) * kPrime1;
  }
  // The final shifts and multiplications spread every input bit over the whole digest.
  h ^= h >> 33;
  h *= kPrime2;
  h ^= h >> 29;
  h *= kPrime3;
  h ^= h >> 32;
  return h;
}

std::uint64_t ExactContentFingerprint(std::span<const std::byte> bytes, std::uint64_t seed) {
  ExactContentFingerprint64 hasher(seed);
  hasher.Update(bytes);
  return hasher.Finish();
}

Status ExactContentFingerprintRows(const void* first_row, std::uint64_t row_count, std::uint64_t row_bytes,
                                   std::int64_t row_stride, std::uint64_t component_count,
                                   const std::function<bool()>& cancelled, std::uint64_t& digest,
                                   std::uint64_t* rows_done) {
  // Set before the checks, so a refused layout also reports 0 rows.
  if (rows_done != nullptr) *rows_done = 0;
  if (first_row == nullptr && row_count != 0 && row_bytes != 0) {
    return Status::Error(StatusCode::kInvalidLayout, "Fingerprint rows require a valid first-row address");
  }
  if (row_count >= 2 && row_bytes != 0) {
    // This value has no positive counterpart in 64 bits, so the negation below would overflow.
    if (row_stride == std::numeric_limits<std::int64_t>::min()) {
      return Status::Error(StatusCode::kInvalidLayout, "Fingerprint row stride is not representable");
    }
    const std::uint64_t magnitude = static_cast<std::uint64_t>(row_stride < 0 ? -row_stride : row_stride);
    // A smaller step would make neighbouring rows overlap.
    if (magnitude < row_bytes) {
      return Status::Error(StatusCode::kInvalidLayout, "Fingerprint row stride is smaller than logical row");
    }
  }
  // An empty function means the call cannot be cancelled.
  const auto cancel_now = [&cancelled] {
    if (!cancelled) return false;
    try {
      return cancelled();
    } catch (...) {
      return true;
    }
  };
  const Status cancellation = Status::Error(StatusCode::kCancelled, "Exact content fingerprint cancelled");

  ExactContentFingerprint64 hasher(0);
  hasher.AddField(1, std::string_view("quorbelix-full-content-xxh64-v1"));
  hasher.AddUnsignedField(2, row_count);
  hasher.AddUnsignedField(3, row_bytes);
  hasher.AddUnsignedField(4, component_count);
  // Stepping by address arithmetic on an integer keeps a negative stride well defined.
  std::uintptr_t row = reinterpret_cast<std::uintptr_t>(first_row);
  for (std::uint64_t r = 0; r < row_count; ++r) {
    if (cancel_now()) return cancellation;
    hasher.AddUnsignedField(10, r);
    // Without row bytes the address may be null, so no span is built from it; the empty field is
    // still fed to keep one index and payload pair per row.
    if (row_bytes == 0) {
      hasher.AddField(11, std::span<const std::byte>());
    } else {
      hasher.AddField(11, std::span(reinterpret_cast<const std::byte*>(row), row_bytes));
    }
    if (rows_done != nullptr) *rows_done = r + 1;
    // A negative stride converts to a large unsigned value whose addition wraps to a subtraction.
    // The step after the last row yields an address that is never read.
    row += static_cast<std::uintptr_t>(row_stride);
  }
  // A cancellation that arrives during the last row still leaves digest untouched.
  if (cancel_now()) return cancellation;
  digest = hasher.Finish();
  return Status::Ok();
}

Status ExactContentFingerprintRowsWhenReady(const void* first_row, std::uint64_t row_count,
                                            std::uint64_t row_bytes, std::int64_t row_stride,
                                            std::uint64_t component_count,
                                            const std::function<bool(std::uint64_t row)>& row_ready,
                                            std::uint64_t& digest) {
  // The rows' cancellation poll comes before each row, in order, and once after the last.
  std::uint64_t next = 0;
  // Each poll stands for the next row, so the counter must be captured by reference to survive the
  // copy into std::function. The final poll has row equal to row_count and answers false without
  // asking row_ready about a row that does not exist. An exception from row_ready ends the call as
  // cancelled.
  const auto not_ready = [&next, row_count, &row_ready] {
    const std::uint64_t row = next++;
    return row < row_count && !row_ready(row);
  };
  return ExactContentFingerprintRows(first_row, row_count, row_bytes, row_stride, component_count, not_ready,
                                     digest);
}

std::uint64_t PreparedDecoderSourceFingerprint(std::span<const float> feature_volume,
                                               std::span<const float> source_keypoints) {
  return PreparedDecoderSourceFingerprint(feature_volume, source_keypoints, {});
}

// The shape fields are constants, not derived from the spans; a span of another size shows up only
// in its field length and bytes.
std::uint64_t PreparedDecoderSourceFingerprint(std::span<const float> feature_volume,
                                               std::span<const float> source_keypoints,
                                               const std::function<void(std::span<const float>)>& visit) {
  ExactContentFingerprint64 hasher(0);
  hasher.AddField(1, std::string_view("quorbelix-prepared-decoder-source-v2"));
  hasher.AddUnsignedField(2, 5);
  hasher.AddUnsignedField(10, 1);
  hasher.AddUnsignedField(11, 32);
  hasher.AddUnsignedField(12, 16);
  hasher.AddUnsignedField(13, 64);
  hasher.AddUnsignedField(14, 64);
  // Announcing the full size first lets the pieces below hash exactly like a single AddField. The
  // documented volume of 2,097,152 floats passes through in 128 pieces.
  hasher.BeginField(20, feature_volume.size_bytes());
  constexpr std::size_t kPiece = 16384;  // floats: 64 KiB, well inside a core's own cache
  for (std::size_t begin = 0; begin < feature_volume.size(); begin += kPiece) {
    const std::span<const float> piece =
        feature_volume.subspan(begin, std::min(kPiece, feature_volume.size() - begin));
    // The visitor sees each piece before it is hashed and has no return value to stop the loop; if
    // it throws, no identity is produced.
    if (visit) visit(piece);
    hasher.Update(std::as_bytes(piece));
  }
  hasher.AddUnsignedField(30, 3);
  hasher.AddUnsignedField(40, 1);
  hasher.AddUnsignedField(41, 21);
  hasher.AddUnsignedField(42, 3);
  hasher.AddField(50, std::as_bytes(source_keypoints));
  const std::uint64_t digest = hasher.Finish();
  // Reserves 0 by mapping it to 1, so digests 0 and 1 share an identity.
  return digest <= 1 ? 1 : digest;
}

}  // namespace quorbelix::inference
