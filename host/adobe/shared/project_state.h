#pragma once
// The per-instance state the hosts save with a project, and every byte and text form it travels
// in: the binary state record ("QUORBELIX-ADOBE-STATE/3"; versions 1 to 3 are read), its text
// form ("quorbelix-adobe-state:3:" and lowercase hexadecimal), After Effects sequence data
// ("QUORBELIX-ADOBE-SEQUENCE/2"; the fixed-size version 1 is read), the Premiere node state words
// ("QRVNS1", read only) and the validity rule of the hidden state parameter's bytes.
//
// All integers are little-endian. Everything here is a pure function: no host call, no lock, no
// log. Malformed input is reported through the result only (false, empty, no value) and a failed
// parse never touches its output; only allocation failures throw.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorbelix::adobe {

struct ProjectState {
  std::string receipt;               // at most 512 bytes
  std::string source_identity;       // at most 4096
  std::string certified_locator;     // at most 512
  std::string declined_locator;      // at most 512
  std::string detail_pack_path;      // at most 4096
  std::string release_attachment;    // binary-safe, at most 6,992,556
  std::uint32_t mode = 1;            // the setup popup value last applied: 1 to 3
  std::uint64_t revision = 0;        // larger is newer
  std::uint8_t native_override = 0;  // 1 when the setup window committed last

  friend bool operator==(const ProjectState&, const ProjectState&) = default;
};

inline constexpr std::size_t kMaxProjectStateRecordBytes = 7008940;
inline constexpr std::size_t kMaxProjectStateTextChars = 14017904;
inline constexpr std::size_t kProjectSequenceV1Bytes = 7008971;
inline constexpr std::size_t kMinProjectSequenceV2Bytes = 47;
inline constexpr std::size_t kMaxProjectSequenceV2Bytes = 7008987;
inline constexpr std::size_t kMinProjectStateWords = 8;
inline constexpr std::size_t kMaxProjectStateWords = 1168165;

using ByteView = std::span<const std::uint8_t>;
using InstanceUuid = std::array<std::uint8_t, 16>;

// The version 3 record; empty when a text is over its limit or `mode` is not 1 to 3.
std::vector<std::uint8_t> SerializeProjectState(const ProjectState& state);
// Reads a record of version 1, 2 or 3; fields a version lacks take their defaults.
bool ParseProjectState(ByteView bytes, ProjectState& out);

// "quorbelix-adobe-state:3:" and the record in lowercase hexadecimal; empty when the state cannot
// be encoded.
std::string ProjectStateText(const ProjectState& state);
// Reads the text form (lowercase digits only); a version 1 or 2 record inside is accepted.
bool ParseProjectStateText(std::string_view text, ProjectState& out);

// After Effects sequence data version 2; empty when the state cannot be encoded.
std::vector<std::uint8_t> ProjectSequenceV2(const InstanceUuid& uuid, const ProjectState& state);
// The UUID and the embedded record bytes (not parsed here; an empty record passes).
std::optional<std::pair<InstanceUuid, ByteView>> ParseProjectSequenceV2(ByteView bytes);
// The record bytes inside legacy sequence data version 1.
std::optional<ByteView> ProjectSequencePayload(ByteView bytes);

// Decodes Premiere node state words into the payload bytes and the hexadecimal digest the words
// carry (the digest is not verified here).
bool ProjectStateWordBytes(std::span<const std::uint64_t> words, std::vector<std::uint8_t>& payload,
                           std::string& digest_hex);

// Word 0 of the node state words: "QRVNS1" packed six bytes per word, the first in the low bits.
std::uint64_t ProjectStateWordMagic();

// Two lowercase hexadecimal digits per byte, high nibble first.
std::string ProjectHex(ByteView bytes);

namespace state_parameter {

// The hidden state parameter's default content: no state stored.
inline constexpr std::uint8_t kUnsetProjectState = 0x00;

// True for exactly the single unset byte, or for any record ParseProjectState accepts.
bool ValidStateParameterBytes(ByteView bytes);

}  // namespace state_parameter

}  // namespace quorbelix::adobe
