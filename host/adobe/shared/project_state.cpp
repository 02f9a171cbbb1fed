/*
 * Converts the project state to and from its stored forms, all built around one binary record. The
 * hexadecimal text and the sequence data wrap that record, and the writers produce version 3 only.
 * ParseProjectStateText decodes down to the state itself. The sequence and word readers stop at
 * the embedded bytes, which still have to go through ParseProjectState before they count as a
 * valid record.
 */
#include "host/adobe/shared/project_state.h"

#include <cstring>

#include "host/adobe/host_access/little_endian.h"

namespace quorbelix::adobe {
namespace {

constexpr std::string_view kRecordHeaderStem = "QUORBELIX-ADOBE-STATE/";  // then the version and '\n'
// 22 characters of stem, the version digit at offset 22 and the newline at offset 23.
constexpr std::size_t kRecordHeaderBytes = 24;
constexpr std::string_view kTextPrefix = "quorbelix-adobe-state:3:";
constexpr std::string_view kSequenceV2Header = "QUORBELIX-ADOBE-SEQUENCE/2\n";
constexpr std::string_view kSequenceV1Header = "QUORBELIX-ADOBE-SEQUENCE/1\n";
constexpr std::string_view kWordMagic = "QRVNS1";
// A word carries six bytes, so its upper 16 bits must be zero.
constexpr std::uint64_t kWordLimit = std::uint64_t{1} << 48;

// The six texts in record order with their limits.
constexpr std::size_t kTextLimits[6] = {512, 4096, 512, 512, 4096, 6992556};

// This order is the stored order, shared by writer and reader and matched by index to kTextLimits.
// Changing it would make existing records load into the wrong fields.
std::array<const std::string*, 6> Texts(const ProjectState& state) {
  return {&state.receipt,          &state.source_identity,  &state.certified_locator,
          &state.declined_locator, &state.detail_pack_path, &state.release_attachment};
}
std::array<std::string*, 6> Texts(ProjectState& state) {
  return {&state.receipt,          &state.source_identity,  &state.certified_locator,
          &state.declined_locator, &state.detail_pack_path, &state.release_attachment};
}

bool StartsWith(ByteView bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() && std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0;
}

// Uppercase digits give -1, so each byte has a single accepted spelling.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Character i lands at bit 8 * i: "QRVNS1" becomes 0x31534E565251, with 'Q' (0x51) lowest. Six
// characters are the most that fit under kWordLimit.
std::uint64_t PackSix(std::string_view six) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < six.size(); ++i)
    word |= static_cast<std::uint64_t>(static_cast<unsigned char>(six[i])) << (8 * i);
  return word;
}

}  // namespace

std::vector<std::uint8_t> SerializeProjectState(const ProjectState& state) {
  if (state.mode < 1 || state.mode > 3) return {};
  // Header, six 4-byte lengths and a 13-byte tail (mode 4, revision 8, override 1): a state with
  // empty texts takes 61 bytes.
  std::size_t size = kRecordHeaderBytes + 6 * 4 + 13;
  const auto texts = Texts(state);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i]->size() > kTextLimits[i]) return {};
    size += texts[i]->size();
  }
  if (size > kMaxProjectStateRecordBytes) return {};
  std::vector<std::uint8_t> out;
  out.reserve(size);
  out.insert(out.end(), kRecordHeaderStem.begin(), kRecordHeaderStem.end());
  out.push_back('3');
  out.push_back('\n');
  for (const std::string* text : texts) {
    AppendLittleEndian<std::uint32_t>(out, static_cast<std::uint32_t>(text->size()));
    out.insert(out.end(), text->begin(), text->end());
  }
  // The parser reads this tail by fixed offsets: mode at 0, revision at 4, override at 12.
  AppendLittleEndian<std::uint32_t>(out, state.mode);
  AppendLittleEndian<std::uint64_t>(out, state.revision);
  out.push_back(state.native_override);
  return out;
}

bool ParseProjectState(ByteView bytes, ProjectState& out) {
  // The minimum size must hold before offsets 22 and 23 are read.
  if (bytes.size() < kRecordHeaderBytes || bytes.size() > kMaxProjectStateRecordBytes) return false;
  const char version = static_cast<char>(bytes[22]);
  if (!StartsWith(bytes, kRecordHeaderStem) || (version != '1' && version != '2' && version != '3') ||
      bytes[23] != '\n') {
    return false;
  }
  std::size_t at = kRecordHeaderBytes;
  if (bytes.size() - at < 4) return false;
  ProjectState state;
  const auto texts = Texts(state);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (bytes.size() - at < 4) return false;
    const std::uint32_t length = ReadLittleEndian<std::uint32_t>(bytes.data() + at);
    at += 4;
    // The length is compared with the bytes left rather than added to the position. The position
    // never passes the end, so the subtraction cannot wrap.
    if (length > kTextLimits[i] || bytes.size() - at < length) return false;
    texts[i]->assign(reinterpret_cast<const char*>(bytes.data() + at), length);
    at += length;
  }
  const std::size_t rest = bytes.size() - at;
  // What follows the texts must have the exact size for the version: nothing in 1, the mode in 2,
  // all 13 bytes in 3. Trailing bytes are therefore rejected.
  if (version == '1') {
    if (rest != 0) return false;
  } else {
    if (rest != (version == '2' ? 4u : 13u)) return false;
    state.mode = ReadLittleEndian<std::uint32_t>(bytes.data() + at);
    if (state.mode < 1 || state.mode > 3) return false;
    if (version == '3') {
      state.revision = ReadLittleEndian<std::uint64_t>(bytes.data() + at + 4);
      state.native_override = bytes[at + 12];
      if (state.native_override > 1) return false;
    }
  }
  out = std::move(state);
  return true;
}

std::string ProjectHex(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return text;
}

std::string ProjectStateText(const ProjectState& state) {
  const std::vector<std::uint8_t> record = SerializeProjectState(state);
  if (record.empty()) return {};
  return std::string(kTextPrefix) + ProjectHex(record);
}

bool ParseProjectStateText(std::string_view text, ProjectState& out) {
  // The prefix has 24 characters, so an even total means an even number of digits. A text with the
  // prefix alone is refused.
  if (text.size() <= kTextPrefix.size() || text.size() > kMaxProjectStateTextChars || text.size() % 2 != 0) {
    return false;
  }
  // The 3 here belongs to the text form; the record inside has its own version digit, checked by
  // ParseProjectState.
  if (text.substr(0, kTextPrefix.size()) != kTextPrefix) return false;
  const std::string_view hex = text.substr(kTextPrefix.size());
  std::vector<std::uint8_t> bytes(hex.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int high = HexDigit(hex[2 * i]);
    const int low = HexDigit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return ParseProjectState(bytes, out);
}

// Layout: 27 header bytes, the UUID at 27, the record length at 43 and the record from 47.
// ParseProjectSequenceV2 relies on these offsets.
std::vector<std::uint8_t> ProjectSequenceV2(const InstanceUuid& uuid, const ProjectState& state) {
  const std::vector<std::uint8_t> record = SerializeProjectState(state);
  if (record.empty()) return {};
  std::vector<std::uint8_t> out;
  out.reserve(kMinProjectSequenceV2Bytes + record.size());
  out.insert(out.end(), kSequenceV2Header.begin(), kSequenceV2Header.end());
  out.insert(out.end(), uuid.begin(), uuid.end());
  AppendLittleEndian<std::uint32_t>(out, static_cast<std::uint32_t>(record.size()));
  out.insert(out.end(), record.begin(), record.end());
  return out;
}

std::optional<std::pair<InstanceUuid, ByteView>> ParseProjectSequenceV2(ByteView bytes) {
  if (bytes.size() < kMinProjectSequenceV2Bytes || bytes.size() > kMaxProjectSequenceV2Bytes)
    return std::nullopt;
  if (!StartsWith(bytes, kSequenceV2Header)) return std::nullopt;
  const std::uint32_t length = ReadLittleEndian<std::uint32_t>(bytes.data() + 43);
  // The length is capped first, then the total must match it exactly, so neither padding nor
  // truncation passes.
  if (length > kMaxProjectStateRecordBytes || bytes.size() != kMinProjectSequenceV2Bytes + length)
    return std::nullopt;
  InstanceUuid uuid{};
  std::memcpy(uuid.data(), bytes.data() + 27, uuid.size());
  // The UUID is a copy, but the record is a view into the caller's bytes and is valid only as long
  // as they are.
  return std::pair{uuid, bytes.subspan(kMinProjectSequenceV2Bytes, length)};
}

// Version 1 is a fixed-size buffer: 27 header bytes, a 4-byte length and room for the largest
// record. The length tells how much is in use; bytes after it are ignored. The result is a view
// into the input.
std::optional<ByteView> ProjectSequencePayload(ByteView bytes) {
  if (bytes.size() != kProjectSequenceV1Bytes || !StartsWith(bytes, kSequenceV1Header)) return std::nullopt;
  const std::uint32_t length = ReadLittleEndian<std::uint32_t>(bytes.data() + 27);
  if (length < 1 || length > kMaxProjectStateRecordBytes) return std::nullopt;
  return bytes.subspan(31, length);
}

std::uint64_t ProjectStateWordMagic() { return PackSix(kWordMagic); }

// Word 0 is the magic, word 1 the payload length, words 2 to 7 the digest, and the payload starts
// at word 8.
bool ProjectStateWordBytes(std::span<const std::uint64_t> words, std::vector<std::uint8_t>& payload,
                           std::string& digest_hex) {
  if (words.size() < kMinProjectStateWords || words.size() > kMaxProjectStateWords) return false;
  if (words[0] != PackSix(kWordMagic)) return false;
  const std::uint64_t length = words[1];
  // The division rounds up: 13 bytes need (13 + 5) / 6 = 3 words, so 11 in total. Capping the
  // length first keeps the sum from overflowing.
  if (length < 1 || length > kMaxProjectStateRecordBytes || words.size() != 8 + (length + 5) / 6)
    return false;
  for (std::uint64_t word : words) {
    if (word >= kWordLimit) return false;
  }
  // The 32 digest bytes fill five words and two bytes of the sixth, so word 7 may use only its low
  // 16 bits.
  if (words[7] >= (std::uint64_t{1} << 16)) return false;
  const std::size_t tail = static_cast<std::size_t>(length % 6);
  // Unused bytes of the last word must be zero. With 13 payload bytes one byte is left over, so
  // nothing may be set above bit 7.
  if (tail != 0 && (words.back() >> (8 * tail)) != 0) return false;

  auto unpack = [&words](std::size_t first_word, std::size_t count, std::uint8_t* out) {
    for (std::size_t i = 0; i < count; ++i) {
      out[i] = static_cast<std::uint8_t>(words[first_word + i / 6] >> (8 * (i % 6)));
    }
  };
  std::array<std::uint8_t, 32> digest{};
  unpack(2, digest.size(), digest.data());
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
  unpack(8, bytes.size(), bytes.data());
  // The hexadecimal text is built before either output is assigned, so a failed allocation here
  // leaves both untouched.
  std::string hex = ProjectHex(digest);
  payload = std::move(bytes);
  digest_hex = std::move(hex);
  return true;
}

namespace state_parameter {

bool ValidStateParameterBytes(ByteView bytes) {
  // The unset byte cannot be confused with a record, which has at least 24 header bytes.
  if (bytes.size() == 1 && bytes[0] == kUnsetProjectState) return true;
  ProjectState ignored;
  return ParseProjectState(bytes, ignored);
}

}  // namespace state_parameter

}  // namespace quorbelix::adobe
