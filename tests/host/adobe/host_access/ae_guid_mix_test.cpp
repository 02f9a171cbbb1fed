// The GUID mix record, the failure retry ledger and the layer-source kind texts.

#include "host/adobe/host_access/ae_guid_mix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "host/adobe/shared/effect_state.h"

namespace quorbelix::adobe::ae {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Pins the byte layout of the GUID mix record, the counting of failed frame times and the texts
// for each kind of layer source. The record tests fill GuidMixInputs, build the record and compare
// its bytes, reading numbers with LittleEndian, which folds bytes from the last to the first and
// throws when it runs past the end. The ledger tests mark times as failed and read back a token
// per time and a revision for the whole ledger. The last test goes through source kinds by number,
// so it also holds their numeric values in place.
std::uint64_t LittleEndian(const Bytes& bytes, std::size_t at, int count) {
  std::uint64_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes.at(at + static_cast<std::size_t>(i));
  return value;
}

TEST(GuidMixRecordTest, AnEarlyPassThroughIsSeventyBytesOfEmptyFields) {
  // The fields other than the reason keep their defaults. An absent field is still written, with
  // its tag and zeros, so the record never gets shorter than this.
  GuidMixInputs early;
  early.pass_through_reason = 1;
  Bytes expected = {'Q', 'V', 'G', 'U', 'I', 'D', '1', '\n'};
  // Tags 2 to 7 are texts: one tag byte and a four-byte length, here zero, with no text after it.
  for (std::uint8_t tag = 2; tag <= 7; ++tag) expected.insert(expected.end(), {tag, 0, 0, 0, 0});
  // Tag 8 has a presence byte between the tag and the four-byte encoding, which lets an absent
  // encoding differ from one whose number is 0.
  expected.insert(expected.end(), {8, 0, 0, 0, 0, 0});
  expected.insert(expected.end(), {9, 0, 0, 0, 0, 10, 0, 0, 0, 0});
  expected.insert(expected.end(), {11, 0, 0, 0, 0});
  expected.insert(expected.end(), {12, 0, 0, 0, 0, 0, 0, 0, 0});
  expected.insert(expected.end(), {13, 1});
  // The parts are 8 for the header, 30 for six texts, 6 for the encoding, 10 for two more texts, 5
  // and 9 for the numbers and 2 for the reason. The full record below is these 70 bytes plus the
  // lengths of its texts.
  ASSERT_EQ(expected.size(), 70u);
  EXPECT_EQ(BuildGuidMixRecord(early), expected);
}

TEST(GuidMixRecordTest, AFullRecordCarriesEveryFieldInTagOrder) {
  GuidMixInputs full;
  full.receipt_digest = std::string(64, 'a');
  full.source_identity = "identity";
  full.certified_locator = "locator";
  full.detail_pack_path = "/packs/detail";
  full.model_set = "sha256:" + std::string(64, 'b');
  full.build = "1.0.0.136-adaptive-preview-v1";
  full.working_space_encoding = HostEncoding::kLinearRec709;
  full.working_space_description = "ocio:Linear Rec.709 (sRGB)";
  full.clip = "ae-clip-v1:" + std::string(64, 'c');
  // The bytes within this number and the next all differ, so a swapped byte order or a shifted
  // offset shows up.
  full.failure_token = 0x01020304;
  full.declared_frames_digest = 0x1122334455667788ull;
  full.pass_through_reason = 7;
  const Bytes record = BuildGuidMixRecord(full);

  // The order has to follow the tags, because the loop below expects entry i under tag 2 + i.
  const std::vector<std::string> strings = {full.receipt_digest,    full.source_identity,
                                            full.certified_locator, full.detail_pack_path,
                                            full.model_set,         full.build};
  std::size_t total = 0;
  for (const auto& text : strings) total += text.size();
  total += full.working_space_description.size() + full.clip.size();
  // A wrong size must stop the test here, since the walk below forms iterators into the record
  // that may not pass its end.
  ASSERT_EQ(record.size(), 70u + total);

  EXPECT_EQ(std::string(record.begin(), record.begin() + 8), "QVGUID1\n");
  std::size_t at = 8;
  // Checks one text field and moves the shared offset past it: one tag byte, four length bytes and
  // the text itself. The calls must therefore come in record order.
  auto expect_string = [&](std::uint8_t tag, const std::string& text) {
    EXPECT_EQ(record.at(at), tag);
    EXPECT_EQ(LittleEndian(record, at + 1, 4), text.size());
    EXPECT_EQ(std::string(record.begin() + static_cast<std::ptrdiff_t>(at + 5),
                          record.begin() + static_cast<std::ptrdiff_t>(at + 5 + text.size())),
              text);
    at += 5 + text.size();
  };
  for (std::size_t i = 0; i < strings.size(); ++i)
    expect_string(static_cast<std::uint8_t>(2 + i), strings[i]);
  EXPECT_EQ(record.at(at), 8);
  EXPECT_EQ(record.at(at + 1), 1);
  // The encoding is written by its number, so renumbering HostEncoding would change the bytes of
  // existing records.
  EXPECT_EQ(LittleEndian(record, at + 2, 4), 5u);
  at += 6;
  expect_string(9, full.working_space_description);
  expect_string(10, full.clip);
  // The last three fields have fixed sizes, 5 + 9 + 2 bytes, so they are read relative to one
  // offset and the record ends at 16 past it.
  EXPECT_EQ(record.at(at), 11);
  EXPECT_EQ(LittleEndian(record, at + 1, 4), 0x01020304u);
  EXPECT_EQ(record.at(at + 5), 12);
  EXPECT_EQ(LittleEndian(record, at + 6, 8), 0x1122334455667788ull);
  EXPECT_EQ(record.at(at + 14), 13);
  EXPECT_EQ(record.at(at + 15), 7);
  EXPECT_EQ(at + 16, record.size());

  // An encoding of 0 that is present differs from an absent one.
  GuidMixInputs auto_present;
  auto_present.working_space_encoding = HostEncoding::kAuto;
  EXPECT_NE(BuildGuidMixRecord(auto_present), BuildGuidMixRecord(GuidMixInputs{}));
}

// A key is the frame time times 1024, rounded. 10.0004 gives 10240.41 and shares key 10240 with
// 10.0, while 10.0005 gives 10240.51 and rounds up to 10241.
TEST(FailureRetryLedgerTest, KeysShareOneStepOfAFrameOver1024) {
  EXPECT_EQ(FailureRetryLedger::Key(10.0), 10240);
  EXPECT_EQ(FailureRetryLedger::Key(10.0004), 10240);
  EXPECT_EQ(FailureRetryLedger::Key(10.0005), 10241);
  EXPECT_EQ(FailureRetryLedger::Key(-0.5 / 1024), -1);  // halves away from zero
  EXPECT_EQ(FailureRetryLedger::Key(1e12), 1024000000000000);
  // The lowest 64-bit value stands for a time that has no key: not finite, or too large. 1e12
  // still gets a key and 1.5e12 does not.
  constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(FailureRetryLedger::Key(1.5e12), kNone);
  EXPECT_EQ(FailureRetryLedger::Key(std::numeric_limits<double>::quiet_NaN()), kNone);
  EXPECT_EQ(FailureRetryLedger::Key(-std::numeric_limits<double>::infinity()), kNone);

  FailureRetryLedger ledger;
  ledger.MarkFailed(10.0);
  EXPECT_EQ(ledger.Token(10.0004), 1u);
  EXPECT_EQ(ledger.Token(10.0005), 0u);
  ledger.MarkFailed(10.0005);
  EXPECT_EQ(ledger.Size(), 2u);
}

TEST(FailureRetryLedgerTest, CountsMarksAndEvictsTheOldestBeyondItsCapacity) {
  FailureRetryLedger ledger;
  // Three marks of one time raise its token and the revision to 3 but take up one entry.
  for (int i = 0; i < 3; ++i) ledger.MarkFailed(4.0);
  EXPECT_EQ(ledger.Token(4.0), 3u);
  EXPECT_EQ(ledger.Revision(), 3u);
  EXPECT_EQ(ledger.Size(), 1u);

  FailureRetryLedger full;
  // 4097 different times are one more than the ledger holds. Frame 0 was marked first, so it is
  // dropped and its token reads 0 again, while the revision goes on counting marks and does not
  // fall with the eviction.
  for (int frame = 0; frame < 4097; ++frame) full.MarkFailed(frame);
  EXPECT_EQ(full.Token(0.0), 0u);
  EXPECT_EQ(full.Token(1.0), 1u);
  EXPECT_EQ(full.Token(4096.0), 1u);
  EXPECT_EQ(full.Revision(), 4097u);
  EXPECT_EQ(full.Size(), 4096u);

  // With no room for an entry a mark is not recorded, and the revision does not move either.
  FailureRetryLedger none(0);
  none.MarkFailed(1.0);
  EXPECT_EQ(none.Token(1.0), 0u);
  EXPECT_EQ(none.Revision(), 0u);
}

TEST(FailureRetryLedgerTest, TheEffectInstanceKeepsOneLedgerAndTheRevisionItChecked) {
  ProductionEffectState instance;
  instance.failure_ledger().MarkFailed(2.0);
  instance.failure_ledger().MarkFailed(3.0);
  // The exchange answers the revision stored before the call: 0 at first, then the 2 that the two
  // marks produced.
  EXPECT_EQ(instance.ExchangeCheckedLedgerRevision(instance.failure_ledger().Revision()), 0u);
  EXPECT_EQ(instance.ExchangeCheckedLedgerRevision(2), 2u);
  // This too answers the bits held before the call, so a caller can tell whether a message is new.
  EXPECT_EQ(instance.MarkMessagesShown(0x4), 0u);
  EXPECT_EQ(instance.MarkMessagesShown(0x1), 0x4u);
  instance.Shutdown();
}

TEST(AeSourceKindTest, NamesEditabilityAndMessages) {
  struct Case {
    std::uint8_t kind;
    const char* name;
    bool editable;
    const char* message;
  };
  // Only the first two kinds are editable. An empty message does not mean editable, though: 12 and
  // 255 have none either, and they share the name of kind 10 without its text.
  const Case cases[] = {
      {0, "footage", true, ""},
      {1, "image-sequence", true, ""},
      {2, "composition", false,
       "Quorbelix is on a precomposition layer, which has no footage file to certify, so it passes through "
       "unchanged. Apply Quorbelix to the footage layer inside the precomposition."},
      {3, "solid", false,
       "Quorbelix is on a solid, which has no footage, so it passes through unchanged. Apply Quorbelix to "
       "the "
       "footage layer."},
      {4, "placeholder", false,
       "This layer's footage is a placeholder, so Quorbelix passes it through unchanged. Replace the "
       "placeholder "
       "with the footage file."},
      {5, "missing", false,
       "This layer's footage is offline, so Quorbelix passes it through unchanged. Relink the footage file."},
      {6, "adjustment-layer", false,
       "Quorbelix is on an adjustment layer, so it passes through unchanged. Apply Quorbelix to the footage "
       "layer "
       "instead."},
      {7, "text-or-shape", false,
       "Quorbelix is on a text or shape layer, which has no footage, so it passes through unchanged. Apply "
       "Quorbelix to the footage layer."},
      {8, "camera-or-light", false,
       "Quorbelix needs a footage layer; this camera or light layer passes through unchanged."},
      {9, "no-source", false,
       "This layer has no footage source, so Quorbelix passes it through unchanged. Apply Quorbelix to the "
       "footage layer."},
      {10, "unavailable", false,
       "After Effects did not identify this layer's footage, so Quorbelix passes it through unchanged."},
      {11, "image-sequence-too-long", false,
       "This image sequence has more than 50,000 frames, too many to certify as one source, so Quorbelix "
       "passes "
       "it through unchanged. Split it into shorter sequences, or render it to a movie file, and apply "
       "Quorbelix "
       "to that layer."},
      {12, "unavailable", false, ""},
      {255, "unavailable", false, ""},
  };
  for (const Case& c : cases) {
    // The cast makes the trace print a number; an 8-bit value would be streamed as a character.
    SCOPED_TRACE(static_cast<int>(c.kind));
    const auto kind = static_cast<AeSourceKind>(c.kind);
    EXPECT_EQ(AeSourceKindName(kind), c.name);
    EXPECT_EQ(AeSourceEditable(kind), c.editable);
    EXPECT_EQ(AeSourceMessage(kind), c.message);
  }
}

}  // namespace
}  // namespace quorbelix::adobe::ae
