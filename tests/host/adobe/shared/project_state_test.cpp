/*
 * Checks the byte forms of a project state: the binary record, its hex text, the sequence wrapper
 * and the packing of six bytes to a word. Record builds expected bytes by hand, without the
 * serializer, so a mistake shared by writer and reader still shows. Sample is the state those
 * bytes encode, and Sentinel is the output value a refused parse must leave alone. The wrapper and
 * word tests take their payload from SerializeProjectState, so they rest on the golden-byte test.
 */
#include "host/adobe/shared/project_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorbelix::adobe {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Of(std::string_view text) { return Bytes(text.begin(), text.end()); }
void Put32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A record written out by hand: header, six length-prefixed texts, then the tail bytes given.
Bytes Record(char version, const std::vector<std::string>& texts, const Bytes& tail) {
  // The header is 24 bytes: 22 of tag, the version character at index 22 and the line feed at
  // index 23. The refusal test patches bytes by these positions.
  Bytes out = Of(std::string("QUORBELIX-ADOBE-STATE/") + version + "\n");
  for (const std::string& text : texts) {
    Put32(out, static_cast<std::uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
  }
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// Covers the awkward texts: a line feed in the first, an empty fourth, a zero byte and 0xff in the
// last. The explicit length 7 keeps what follows the zero, where a plain C string would end.
const std::vector<std::string> kTexts = {"QUORBELIX-RIGHTS-RECEIPT/1\nx", "identity", "loc-a", "", "/packs/a",
                                         std::string("QVRA1\0\xff", 7)};

ProjectState Sample() {
  ProjectState state;
  state.receipt = kTexts[0];
  state.source_identity = kTexts[1];
  state.certified_locator = kTexts[2];
  state.declined_locator = kTexts[3];
  state.detail_pack_path = kTexts[4];
  state.release_attachment = kTexts[5];
  state.mode = 2;
  state.revision = 0x0102030405060708ull;
  state.native_override = 1;
  return state;
}

// A state no successful parse in these tests produces, to show a failed parse left it alone.
ProjectState Sentinel() {
  ProjectState state;
  state.detail_pack_path = "untouched";
  state.mode = 3;
  state.revision = 99;
  return state;
}

TEST(ProjectStateTest, WritesTheDocumentedVersion3BytesAndReadsThemBack) {
  // The 13 tail bytes are the mode in four bytes and the revision in eight, both lowest byte
  // first, then the override in one. All eight revision bytes differ, so a swapped order or wrong
  // offset shows.
  const Bytes golden = Record('3', kTexts, {2, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1, 1});
  EXPECT_EQ(SerializeProjectState(Sample()), golden);
  ProjectState parsed;
  ASSERT_TRUE(ParseProjectState(golden, parsed));
  EXPECT_EQ(parsed, Sample());
  EXPECT_EQ(SerializeProjectState(parsed), golden);
}

TEST(ProjectStateTest, ReadsEarlierVersionsWithDefaultsForWhatTheyLack) {
  ProjectState v1;
  ASSERT_TRUE(ParseProjectState(Record('1', kTexts, {}), v1));
  ProjectState expected = Sample();
  // Version 1 ends after the texts, so the reader supplies mode 1; a mode of 0 is refused when it
  // is read or written.
  expected.mode = 1;
  expected.revision = 0;
  expected.native_override = 0;
  EXPECT_EQ(v1, expected);
  ProjectState v2;
  ASSERT_TRUE(ParseProjectState(Record('2', kTexts, {3, 0, 0, 0}), v2));
  expected.mode = 3;
  EXPECT_EQ(v2, expected);
  // Written back, an older record becomes version 3.
  EXPECT_EQ(SerializeProjectState(v2), Record('3', kTexts, {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(ProjectStateTest, RefusesMalformedRecordsWithoutTouchingTheOutput) {
  const Bytes good = Record('3', kTexts, {2, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1, 1});
  std::vector<std::pair<std::string, Bytes>> bad = {
      {"empty", {}},
      {"header only", Record('3', {}, {})},
      {"version 4", Record('4', kTexts, {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"version 0", Record('0', kTexts, {})},
      {"v1 with a trailing byte", Record('1', kTexts, {0})},
      {"v2 without mode", Record('2', kTexts, {})},
      {"v3 with 12 tail bytes", Record('3', kTexts, Bytes(12, 0))},
      {"v3 with 14 tail bytes", Record('3', kTexts, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"mode 0", Record('2', kTexts, {0, 0, 0, 0})},
      {"mode 4", Record('3', kTexts, {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"override 2", Record('3', kTexts, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2})},
      {"receipt over its limit", Record('1', {std::string(513, 'r'), "", "", "", "", ""}, {})},
      {"locator over its limit", Record('1', {"", "", "", std::string(513, 'l'), "", ""}, {})},
  };
  Bytes wrong_tag = good;
  wrong_tag[5] = 'X';
  bad.emplace_back("wrong tag", wrong_tag);
  Bytes no_line_feed = good;
  no_line_feed[23] = ' ';
  bad.emplace_back("no line feed", no_line_feed);
  Bytes oversize = good;
  oversize.resize(kMaxProjectStateRecordBytes + 1);
  bad.emplace_back("oversize", oversize);
  // Cuts at every length from 0 to one short of the full 117 bytes, so each prefix, text and tail
  // field is broken off at every point.
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    bad.emplace_back("truncated to " + std::to_string(cut), Bytes(good.begin(), good.begin() + cut));
  }
  for (const auto& [name, bytes] : bad) {
    ProjectState out = Sentinel();
    EXPECT_FALSE(ParseProjectState(bytes, out)) << name;
    EXPECT_EQ(out, Sentinel()) << name;
    EXPECT_EQ(state_parameter::ValidStateParameterBytes(bytes), false) << name;
  }
}

TEST(ProjectStateTest, WriterRefusesStatesItCannotEncode) {
  ProjectState state = Sample();
  // An empty result is how the writer reports failure. The text and sequence forms must pass it on
  // instead of wrapping an empty record.
  state.mode = 0;
  EXPECT_TRUE(SerializeProjectState(state).empty());
  EXPECT_TRUE(ProjectStateText(state).empty());
  EXPECT_TRUE(ProjectSequenceV2({}, state).empty());
  state = Sample();
  state.source_identity.assign(4097, 'i');
  EXPECT_TRUE(SerializeProjectState(state).empty());
  state = Sample();
  state.release_attachment.assign(6992556, 'a');  // at its limit: still encodes
  const Bytes big = SerializeProjectState(state);
  ASSERT_FALSE(big.empty());
  ProjectState parsed;
  EXPECT_TRUE(ParseProjectState(big, parsed));
  EXPECT_EQ(parsed, state);
}

TEST(ProjectStateTextTest, RoundTripsAndRefusesBadHex) {
  const std::string text = ProjectStateText(Sample());
  EXPECT_EQ(text, "quorbelix-adobe-state:3:" + ProjectHex(SerializeProjectState(Sample())));
  ProjectState parsed;
  ASSERT_TRUE(ParseProjectStateText(text, parsed));
  EXPECT_EQ(parsed, Sample());
  ProjectState v1;
  // The 3 in the prefix belongs to the text form, while the record inside names its own version,
  // so a version 1 record is read under it. Below, a prefix with 2 is refused although its record
  // is valid.
  EXPECT_TRUE(ParseProjectStateText("quorbelix-adobe-state:3:" + ProjectHex(Record('1', kTexts, {})), v1));
  EXPECT_EQ(ProjectHex(Bytes{0x00, 0xab, 0x7f}), "00ab7f");

  std::string upper = text;
  upper.back() = upper.back() == '0' ? 'A' : 'F';
  std::string non_hex = text;
  non_hex[30] = 'g';
  for (const std::string& bad :
       {std::string("quorbelix-adobe-state:3:"), text.substr(0, text.size() - 1), upper, non_hex,
        "quorbelix-adobe-state:2:" + text.substr(24), std::string()}) {
    ProjectState out = Sentinel();
    EXPECT_FALSE(ParseProjectStateText(bad, out)) << bad.substr(0, 40);
    EXPECT_EQ(out, Sentinel());
  }
}

TEST(ProjectSequenceTest, Version2CarriesTheUuidAndRecordAndVersion1IsRead) {
  InstanceUuid uuid{};
  for (std::size_t i = 0; i < uuid.size(); ++i) uuid[i] = static_cast<std::uint8_t>(0xA0 + i);
  const Bytes sequence = ProjectSequenceV2(uuid, Sample());
  const Bytes record = SerializeProjectState(Sample());
  // The wrapper adds 47 bytes: 27 of tag line, 16 of UUID and 4 of record length.
  ASSERT_EQ(sequence.size(), 47 + record.size());
  EXPECT_EQ(Bytes(sequence.begin(), sequence.begin() + 27), Of("QUORBELIX-ADOBE-SEQUENCE/2\n"));
  const auto parsed = ParseProjectSequenceV2(sequence);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->first, uuid);
  EXPECT_EQ(Bytes(parsed->second.begin(), parsed->second.end()), record);

  Bytes empty_record = Of("QUORBELIX-ADOBE-SEQUENCE/2\n");
  empty_record.resize(43, 0);  // an all-zero UUID
  // The wrapper accepts an empty record although the record parser refuses empty bytes, so a
  // caller still has to parse what it gets back.
  Put32(empty_record, 0);
  ASSERT_TRUE(ParseProjectSequenceV2(empty_record));
  EXPECT_TRUE(ParseProjectSequenceV2(empty_record)->second.empty());
  Bytes longer = sequence;
  longer.push_back(0);
  EXPECT_FALSE(ParseProjectSequenceV2(longer));
  EXPECT_FALSE(ParseProjectSequenceV2(Bytes(sequence.begin(), sequence.end() - 1)));
  Bytes other_tag = sequence;
  other_tag[25] = '1';
  EXPECT_FALSE(ParseProjectSequenceV2(other_tag));

  Bytes legacy = Of("QUORBELIX-ADOBE-SEQUENCE/1\n");
  Put32(legacy, static_cast<std::uint32_t>(record.size()));
  legacy.insert(legacy.end(), record.begin(), record.end());
  // Version 1 has a fixed total size, and the length field marks where the record ends. Dropping
  // one padding byte below is therefore refused even though the record is whole.
  legacy.resize(kProjectSequenceV1Bytes, 0xEE);  // the padding is ignored
  const auto payload = ProjectSequencePayload(legacy);
  ASSERT_TRUE(payload);
  EXPECT_EQ(Bytes(payload->begin(), payload->end()), record);
  legacy.pop_back();
  EXPECT_FALSE(ProjectSequencePayload(legacy));
}

// Packs bytes six per word, the first byte lowest, as Premiere's node state words carry them.
std::vector<std::uint64_t> Words(const Bytes& payload, const Bytes& digest) {
  // Starts a fresh word for each part, so a part whose size is not a multiple of six leaves the
  // upper bytes of its last word zero. The top 16 bits of a packed word stay clear.
  auto pack = [](const Bytes& bytes, std::vector<std::uint64_t>& out) {
    for (std::size_t i = 0; i < bytes.size(); i += 6) {
      std::uint64_t word = 0;
      for (std::size_t j = 0; j < 6 && i + j < bytes.size(); ++j)
        word |= std::uint64_t{bytes[i + j]} << (8 * j);
      out.push_back(word);
    }
  };
  std::vector<std::uint64_t> words;
  pack(Of("QRVNS1"), words);
  // Word 1 holds the payload's byte count as a plain number. The 32 digest bytes then fill words 2
  // to 7, so the payload starts at word 8.
  words.push_back(payload.size());
  pack(digest, words);
  pack(payload, words);
  return words;
}

TEST(ProjectStateWordsTest, DecodesThePayloadAndDigestAndRefusesDamagedWords) {
  const Bytes record = SerializeProjectState(Sample());
  Bytes digest(32);
  // A fixed pattern, not a hash of the record. Since the decode succeeds, it hands the digest over
  // as hex without comparing it to the payload.
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const std::vector<std::uint64_t> words = Words(record, digest);
  Bytes payload;
  std::string digest_hex;
  ASSERT_TRUE(ProjectStateWordBytes(words, payload, digest_hex));
  EXPECT_EQ(payload, record);
  EXPECT_EQ(digest_hex, ProjectHex(digest));

  // Returns true when the decode fails, and checks on each call that neither output was written.
  auto refused = [](std::vector<std::uint64_t> damaged) {
    Bytes out = {9};
    std::string hex = "kept";
    const bool accepted = ProjectStateWordBytes(damaged, out, hex);
    EXPECT_EQ(out, Bytes{9});
    EXPECT_EQ(hex, "kept");
    return !accepted;
  };
  auto damaged = words;
  damaged[7] |= 0x10000;  // word 7 carries only two digest bytes
  EXPECT_TRUE(refused(damaged));
  damaged = words;
  damaged[0] ^= 1;
  EXPECT_TRUE(refused(damaged));
  damaged = words;
  damaged[9] = std::uint64_t{1} << 48;
  EXPECT_TRUE(refused(damaged));
  damaged = words;
  damaged.pop_back();
  EXPECT_TRUE(refused(damaged));
  damaged = words;
  damaged[1] = 0;
  EXPECT_TRUE(refused(damaged));
  // The last case needs a final word that is not full. Here 117 bytes leave 3 in it, so bits 40 to
  // 47 lie past the payload; with a multiple of six they would be payload.
  ASSERT_NE(record.size() % 6, 0u);
  damaged = words;
  damaged.back() |= std::uint64_t{0xFF} << 40;  // a byte beyond the payload
  EXPECT_TRUE(refused(damaged));
  EXPECT_TRUE(refused({}));
}

TEST(StateParameterBytesTest, AcceptsTheUnsetByteAndValidRecordsOnly) {
  // The lone zero byte passes but no bytes at all do not, so an unset parameter has to be stored
  // as that byte.
  EXPECT_TRUE(state_parameter::ValidStateParameterBytes(Bytes{0x00}));
  EXPECT_FALSE(state_parameter::ValidStateParameterBytes(Bytes{0x01}));
  EXPECT_FALSE(state_parameter::ValidStateParameterBytes(Bytes{}));
  EXPECT_TRUE(state_parameter::ValidStateParameterBytes(SerializeProjectState(Sample())));
}

}  // namespace
}  // namespace quorbelix::adobe
