/*
 * Exercises the path from a certification statement to an approval decision: a request becomes a
 * receipt text, the text is parsed into fields, and the gate compares those with the current
 * statement and source identity. The helpers at the top build, parse, serialize and edit receipts,
 * so a case can start from a valid one and spoil one thing. Pin changes, hashing faults and
 * approval observations are scoped objects, so their lifetime decides which calls they affect.
 */
#include "rights/certification.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <thread>

#include "platform/sha256.h"
#include "rights/crypto.h"

namespace quorbelix::rights {
namespace {

// Builds a receipt with checkbox value 1 and no instance identity, so its scope is media. The
// helpers here use EXPECT because the fatal ASSERT macros cannot be used in a function that
// returns a value.
std::string ValidReceipt(std::string_view media_identity, std::uint64_t accepted_at = 1700000000) {
  std::string text;
  EXPECT_EQ(BuildCertificationReceipt(ApprovalRequest{1, accepted_at, {media_identity, {}}}, text),
            ReceiptStatus::kOk);
  return text;
}

CertificationReceipt Parsed(std::string_view text) {
  CertificationReceipt receipt;
  EXPECT_EQ(ParseCertificationReceipt(text, receipt), ReceiptStatus::kOk);
  return receipt;
}

std::string Serialized(const CertificationReceipt& receipt) {
  std::string text;
  EXPECT_EQ(SerializeCertificationReceipt(receipt, text), ReceiptStatus::kOk);
  return text;
}

// Changes only the first match. A missing match fails the test, since otherwise a case would go on
// with an unspoiled receipt.
std::string ReplaceOnce(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(CertificationStatement, TextIsTheFourShownPiecesAndMatchesItsPin) {
  // The size counts the line feed after each of the four pieces, the last one included, so the
  // pieces themselves hold 480 bytes.
  EXPECT_EQ(kCertificationStatementText.size(), 484u);
  std::string joined;
  for (std::string_view piece : {kCertificationStatementTitle, kCertificationStatementFirstLine,
                                 kCertificationStatementParagraph, kCertificationStatementQuestion}) {
    joined.append(piece).push_back('\n');
  }
  EXPECT_EQ(joined, kCertificationStatementText);
  EXPECT_EQ(kCertificationStatementParagraph.substr(0, 10), "I certify:");
  std::string digest;
  ASSERT_EQ(CurrentCertificationStatementSha256(digest), ReceiptStatus::kOk);
  // Compared with the pin here and with a fresh hash below, so a change to the wording without the
  // pin fails.
  EXPECT_EQ(digest, kPinnedStatementSha256);
  std::string plain;
  ASSERT_EQ(Sha256Hex(kCertificationStatementText, plain), ReceiptStatus::kOk);
  EXPECT_EQ(plain, digest);
}

TEST(CertificationStatement, BrokenPinFailsEveryCertification) {
  // The receipt must be built before the pin is replaced, because building fails once the
  // statement no longer matches its pin.
  const std::string receipt = ValidReceipt("clip-a");
  internal::ScopedStatementPinForTesting broken(std::string(64, '0'));
  std::string out = "stale";
  EXPECT_EQ(CurrentCertificationStatementSha256(out), ReceiptStatus::kInvalidInput);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(BuildCertificationReceipt(ApprovalRequest{1, 1700000000, {"clip-a", {}}}, out),
            ReceiptStatus::kInvalidInput);
  const ApprovalGateResult gate = EvaluateApprovalGate({receipt, {"clip-a", {}}});
  EXPECT_FALSE(gate.approved);
  EXPECT_EQ(gate.reason, GateReason::kStatementDefinitionInvalid);
}

TEST(SourceIdentityDigest, MatchesTheFramingAndSeparatesScopes) {
  SourceIdentityScope scope = SourceIdentityScope::kInstance;
  std::string media, instance;
  ASSERT_EQ(CurrentSourceIdentitySha256({"clip-a", {}}, scope, media), ReceiptStatus::kOk);
  EXPECT_EQ(scope, SourceIdentityScope::kMedia);
  // Reference values: SHA-256(domain || scope byte || u64be(6) || "clip-a").
  EXPECT_EQ(media, "efa295d9752bacfb08e97cb8a986e2edffad7d09d051c5d3247d8302b90af762");
  // The same six bytes now serve as an instance identity. The scope byte is part of the hashed
  // data, so equal names in the two scopes give different digests.
  ASSERT_EQ(CurrentSourceIdentitySha256({{}, "clip-a"}, scope, instance), ReceiptStatus::kOk);
  EXPECT_EQ(scope, SourceIdentityScope::kInstance);
  EXPECT_EQ(instance, "78500fe9d3c3e0fa4e95cc622498a969866e164b8cf3b7295ec271022179178e");
}

TEST(SourceIdentityDigest, ChoosesAndValidatesTheIdentity) {
  // The explicit length keeps the zero byte and what follows; without it the string would end
  // after "cl".
  const std::string with_zero("cl\0ip", 5);
  const std::string too_long(4097, 'x');
  const std::string longest(4096, 'x');
  struct Case {
    SourceIdentityInputs inputs;
    ReceiptStatus expected;
  };
  // The instance identity is used only when the media identity is empty. With both empty the
  // status is unavailable, which is kept apart from invalid. Lengths of 4096 and 4097 sit on
  // either side of the limit.
  const Case cases[] = {
      {{with_zero, "instance"}, ReceiptStatus::kSourceIdentityInvalid},  // media not replaced
      {{too_long, {}}, ReceiptStatus::kSourceIdentityInvalid},
      {{{}, too_long}, ReceiptStatus::kSourceIdentityInvalid},
      {{{}, {}}, ReceiptStatus::kSourceIdentityUnavailable},
      {{longest, {}}, ReceiptStatus::kOk},
  };
  for (const Case& c : cases) {
    SourceIdentityScope scope = SourceIdentityScope::kInstance;
    std::string out = "stale";
    EXPECT_EQ(CurrentSourceIdentitySha256(c.inputs, scope, out), c.expected);
    EXPECT_EQ(out.empty(), c.expected != ReceiptStatus::kOk);
  }
}

TEST(CertificationReceipt, RandomValidReceiptsRoundTrip) {
  std::mt19937_64 random(20261217);
  const std::string id_chars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._";
  const auto hex = [&] {
    std::string text(64, '0');
    for (char& c : text) c = "0123456789abcdef"[random() % 16];
    return text;
  };
  for (int i = 0; i < 500; ++i) {
    CertificationReceipt receipt;
    receipt.statement_id.resize(1 + random() % 96);
    for (char& c : receipt.statement_id) c = id_chars[random() % id_chars.size()];
    // The modulo yields 0 to 4294967294, so adding 1 covers 1 to 4294967295 and does not wrap to
    // the refused version 0.
    receipt.statement_version = static_cast<std::uint32_t>(1 + random() % 4294967295u);
    receipt.statement_sha256 = hex();
    receipt.source_scope = random() % 2 ? SourceIdentityScope::kMedia : SourceIdentityScope::kInstance;
    receipt.source_identity_sha256 = hex();
    receipt.checkbox = random() % 2 == 1;
    receipt.accepted_at_unix_seconds = 1 + random() % kLatestAcceptanceUnixSeconds;
    const std::string text = Serialized(receipt);
    EXPECT_LE(text.size(), 407u);
    EXPECT_EQ(Parsed(text), receipt) << text;
  }
  // The fields that vary in length take their longest form: 96 characters of id, a ten-digit
  // version, the latest time, and "instance", which is three letters longer than "media". That
  // gives the 407 bytes used as the bound in the loop.
  CertificationReceipt longest{std::string(96, 'a'),           4294967295u,          std::string(64, 'f'),
                               SourceIdentityScope::kInstance, std::string(64, 'e'), true,
                               kLatestAcceptanceUnixSeconds};
  EXPECT_EQ(Serialized(longest).size(), 407u);
}

TEST(CertificationReceipt, SerializeRefusesFieldsOutOfRange) {
  const CertificationReceipt valid = Parsed(ValidReceipt("clip-a"));
  // Copies the valid receipt, applies one change and returns the status, so each line below tests
  // a single bad field. It also checks that a refusal leaves no text behind.
  const auto with = [&](auto change) {
    CertificationReceipt receipt = valid;
    change(receipt);
    std::string out = "stale";
    const ReceiptStatus status = SerializeCertificationReceipt(receipt, out);
    EXPECT_TRUE(out.empty());
    return status;
  };
  EXPECT_EQ(with([](auto& r) { r.statement_id = "bad id"; }), ReceiptStatus::kInvalidInput);
  EXPECT_EQ(with([](auto& r) { r.statement_id = std::string(97, 'a'); }), ReceiptStatus::kInvalidInput);
  EXPECT_EQ(with([](auto& r) { r.statement_version = 0; }), ReceiptStatus::kInvalidInput);
  EXPECT_EQ(with([](auto& r) { r.statement_sha256[0] = 'A'; }), ReceiptStatus::kInvalidInput);
  EXPECT_EQ(with([](auto& r) { r.source_identity_sha256.pop_back(); }), ReceiptStatus::kInvalidInput);
  EXPECT_EQ(with([](auto& r) { r.accepted_at_unix_seconds = 0; }), ReceiptStatus::kInvalidInput);
  EXPECT_EQ(with([](auto& r) { r.accepted_at_unix_seconds = kLatestAcceptanceUnixSeconds + 1; }),
            ReceiptStatus::kInvalidInput);
  EXPECT_EQ(with([](auto& r) { r.source_scope = static_cast<SourceIdentityScope>(2); }),
            ReceiptStatus::kInvalidInput);
}

TEST(CertificationReceipt, MalformedTextsMapToStatusAndGateReason) {
  const std::string valid = ValidReceipt("clip-a");
  const CertificationReceipt parsed = Parsed(valid);
  const std::string version_line = "statement-version=1\n";
  const std::string checkbox_line = "checkbox=1\n";
  std::string crlf;
  for (char c : valid) {
    if (c == '\n') crlf.push_back('\r');
    crlf.push_back(c);
  }
  std::string swapped = ReplaceOnce(valid, version_line, "");
  swapped = ReplaceOnce(swapped, checkbox_line, checkbox_line + version_line);
  // The inserted "x" spoils the second line and the padding brings the text to 513 bytes. As the
  // text is both malformed and too long, the expected kTooLarge shows that the size is checked
  // first.
  std::string oversized = valid;
  oversized.insert(oversized.find('\n') + 1, "x");
  oversized.resize(513, 'x');
  struct Case {
    const char* name;
    std::string text;
    ReceiptStatus status;
    GateReason reason;
  };
  // The version 4294967296 is one more than 32 bits can hold, the time 253402300800 is one second
  // past the last accepted one, and the zero byte replaces the "i" of "media" without changing the
  // length. An oversized text has its own parse status, but the gate reports it as malformed.
  const Case cases[] = {
      {"empty", "", ReceiptStatus::kMissing, GateReason::kReceiptMissing},
      {"crlf", crlf, ReceiptStatus::kMalformed, GateReason::kReceiptMalformed},
      {"extra line feed", valid + "\n", ReceiptStatus::kMalformed, GateReason::kReceiptMalformed},
      {"missing final line feed", valid.substr(0, valid.size() - 1), ReceiptStatus::kMalformed,
       GateReason::kReceiptMalformed},
      {"extra field", valid + "note=x\n", ReceiptStatus::kMalformed, GateReason::kReceiptMalformed},
      {"missing field", ReplaceOnce(valid, checkbox_line, ""), ReceiptStatus::kMalformed,
       GateReason::kReceiptMalformed},
      {"field order", swapped, ReceiptStatus::kMalformed, GateReason::kReceiptMalformed},
      {"upper-case hex", ReplaceOnce(valid, parsed.statement_sha256.substr(0, 8), "ABCDEF12"),
       ReceiptStatus::kMalformed, GateReason::kReceiptMalformed},
      {"upper-case key", ReplaceOnce(valid, "checkbox=", "Checkbox="), ReceiptStatus::kMalformed,
       GateReason::kReceiptMalformed},
      {"leading zero", ReplaceOnce(valid, version_line, "statement-version=01\n"), ReceiptStatus::kMalformed,
       GateReason::kReceiptMalformed},
      {"version 0", ReplaceOnce(valid, version_line, "statement-version=0\n"), ReceiptStatus::kMalformed,
       GateReason::kReceiptMalformed},
      {"version overflow", ReplaceOnce(valid, version_line, "statement-version=4294967296\n"),
       ReceiptStatus::kMalformed, GateReason::kReceiptMalformed},
      {"time 0", ReplaceOnce(valid, "seconds=1700000000", "seconds=0"), ReceiptStatus::kMalformed,
       GateReason::kReceiptMalformed},
      {"time past 9999", ReplaceOnce(valid, "seconds=1700000000", "seconds=253402300800"),
       ReceiptStatus::kMalformed, GateReason::kReceiptMalformed},
      {"signed time", ReplaceOnce(valid, "seconds=1700000000", "seconds=+1700000000"),
       ReceiptStatus::kMalformed, GateReason::kReceiptMalformed},
      {"checkbox 2", ReplaceOnce(valid, checkbox_line, "checkbox=2\n"), ReceiptStatus::kMalformed,
       GateReason::kReceiptMalformed},
      {"scope", ReplaceOnce(valid, "=media", "=Media"), ReceiptStatus::kMalformed,
       GateReason::kReceiptMalformed},
      {"zero byte", ReplaceOnce(valid, "=media", std::string("=med\0a", 6)), ReceiptStatus::kMalformed,
       GateReason::kReceiptMalformed},
      {"header", ReplaceOnce(valid, "RECEIPT/1", "RECEIPT/2"), ReceiptStatus::kMalformed,
       GateReason::kReceiptMalformed},
      {"513 bytes", oversized, ReceiptStatus::kTooLarge, GateReason::kReceiptMalformed},
  };
  for (const Case& c : cases) {
    CertificationReceipt receipt = parsed;
    // The marker shows that a failed parse leaves the caller's receipt as it was, unlike the
    // functions that write text, which clear their output.
    receipt.statement_id = "untouched";
    EXPECT_EQ(ParseCertificationReceipt(c.text, receipt), c.status) << c.name;
    EXPECT_EQ(receipt.statement_id, "untouched") << c.name;
    const ApprovalGateResult gate = EvaluateApprovalGate({c.text, {"clip-a", {}}});
    EXPECT_FALSE(gate.approved) << c.name;
    EXPECT_EQ(gate.reason, c.reason) << c.name;
  }
  // The last accepted second, one below the refused time in the table. The temporary unique_ptr
  // supplies an object to parse into and lives until the whole expression ends.
  EXPECT_EQ(ParseCertificationReceipt(ReplaceOnce(valid, "seconds=1700000000", "seconds=253402300799"),
                                      *std::make_unique<CertificationReceipt>()),
            ReceiptStatus::kOk);
}

TEST(CertificationReceipt, BuildChecksRequestBeforeDigests) {
  std::string out = "stale";
  // Checkbox and time are both wrong here, so the status shows that the checkbox is checked first.
  EXPECT_EQ(BuildCertificationReceipt({0, 0, {"clip-a", {}}}, out), ReceiptStatus::kCheckboxRequired);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(BuildCertificationReceipt({2, 1700000000, {"clip-a", {}}}, out),
            ReceiptStatus::kCheckboxRequired);
  EXPECT_EQ(BuildCertificationReceipt({1, 0, {"clip-a", {}}}, out), ReceiptStatus::kInvalidTimestamp);
  EXPECT_EQ(BuildCertificationReceipt({1, kLatestAcceptanceUnixSeconds + 1, {"clip-a", {}}}, out),
            ReceiptStatus::kInvalidTimestamp);
  EXPECT_EQ(BuildCertificationReceipt({1, 1700000000, {{}, {}}}, out),
            ReceiptStatus::kSourceIdentityUnavailable);
  ASSERT_EQ(BuildCertificationReceipt({1, kLatestAcceptanceUnixSeconds, {{}, "instance-1"}}, out),
            ReceiptStatus::kOk);
  const CertificationReceipt receipt = Parsed(out);
  EXPECT_EQ(receipt.statement_id, kCertificationStatementId);
  EXPECT_EQ(receipt.statement_version, 1u);
  EXPECT_EQ(receipt.statement_sha256, kPinnedStatementSha256);
  EXPECT_EQ(receipt.source_scope, SourceIdentityScope::kInstance);
  EXPECT_TRUE(receipt.checkbox);
  EXPECT_EQ(receipt.accepted_at_unix_seconds, kLatestAcceptanceUnixSeconds);
}

TEST(ApprovalGate, ChecksRunInOrder) {
  const std::string valid = ValidReceipt("clip-a");
  const CertificationReceipt parsed = Parsed(valid);
  // Goes through the fields and the serializer rather than editing text, so each variant is well
  // formed and reaches the gate's comparisons instead of failing as malformed.
  const auto variant = [&](auto change) {
    CertificationReceipt receipt = parsed;
    change(receipt);
    return Serialized(receipt);
  };
  struct Case {
    const char* name;
    std::string receipt;
    SourceIdentityInputs inputs;
    GateReason reason;
  };
  const std::string zero_identity("cl\0ip", 5);
  // Where a case has two faults, the reported reason fixes the order of the checks. The first
  // variant has an unticked checkbox and a foreign id, and the checkbox wins. In the fallback case
  // the instance identity "clip-a" differs from the receipt in both scope and digest, and the
  // scope is reported.
  const Case cases[] = {
      {"approved", valid, {"clip-a", {}}, GateReason::kApproved},
      {"checkbox before id",
       variant([](auto& r) {
         r.checkbox = false;
         r.statement_id = "other";
       }),
       {"clip-a", {}},
       GateReason::kReceiptCheckboxNotChecked},
      {"statement id",
       variant([](auto& r) { r.statement_id = "other"; }),
       {"clip-a", {}},
       GateReason::kStatementIdMismatch},
      {"statement version",
       variant([](auto& r) { r.statement_version = 2; }),
       {"clip-a", {}},
       GateReason::kStatementVersionMismatch},
      {"statement hash",
       variant([](auto& r) { r.statement_sha256 = std::string(64, 'a'); }),
       {"clip-a", {}},
       GateReason::kStatementHashMismatch},
      {"identity unavailable", valid, {{}, {}}, GateReason::kSourceIdentityUnavailable},
      {"identity invalid", valid, {zero_identity, "clip-a"}, GateReason::kSourceIdentityInvalid},
      {"scope falls back to instance", valid, {{}, "clip-a"}, GateReason::kSourceScopeMismatch},
      {"other identity", valid, {"clip-b", {}}, GateReason::kSourceIdentityMismatch},
  };
  for (const Case& c : cases) {
    const ApprovalGateResult gate = EvaluateApprovalGate({c.receipt, c.inputs});
    EXPECT_EQ(gate.reason, c.reason) << c.name;
    EXPECT_EQ(gate.approved, c.reason == GateReason::kApproved) << c.name;
  }
}

TEST(ApprovalGate, CryptographyFailuresAreIndeterminate) {
  const std::string valid = ValidReceipt("clip-a");
  // Each of the first three flags alone is enough to make hashing fail. The fourth is left off
  // here and used below, where it makes generating an instance identity fail.
  for (const crypto::CryptoFaults faults :
       {crypto::CryptoFaults{true, false, false, false}, crypto::CryptoFaults{false, true, false, false},
        crypto::CryptoFaults{false, false, true, false}}) {
    crypto::ScopedCryptoFaults scoped(faults);
    const ApprovalGateResult gate = EvaluateApprovalGate({valid, {"clip-a", {}}});
    EXPECT_FALSE(gate.approved);
    EXPECT_EQ(gate.reason, GateReason::kCryptographyUnavailable);
    EXPECT_TRUE(GateReasonIsIndeterminate(gate.reason));
    std::string out = "stale";
    EXPECT_EQ(Sha256Hex("abc", out), ReceiptStatus::kCryptographyUnavailable);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(BuildCertificationReceipt({1, 1700000000, {"clip-a", {}}}, out),
              ReceiptStatus::kCryptographyUnavailable);
  }
  // The same result is required when the platform hash fails at its first, middle or last step, so
  // an error after the data was fed in counts too.
  for (const platform::Sha256Stage stage :
       {platform::Sha256Stage::kInit, platform::Sha256Stage::kUpdate, platform::Sha256Stage::kFinal}) {
    platform::ScopedSha256FailureForTesting failing(stage);
    EXPECT_EQ(EvaluateApprovalGate({valid, {"clip-a", {}}}).reason, GateReason::kCryptographyUnavailable);
  }
  std::string identity;
  {
    crypto::ScopedCryptoFaults scoped({false, false, false, true});
    EXPECT_EQ(GenerateInstanceFallbackIdentity(identity), ReceiptStatus::kCryptographyUnavailable);
    EXPECT_TRUE(identity.empty());
  }
  ASSERT_EQ(GenerateInstanceFallbackIdentity(identity), ReceiptStatus::kOk);
  // A digest of 64 characters leaves 22 of the 86 for the prefix.
  EXPECT_EQ(identity.size(), 86u);
  EXPECT_EQ(identity.substr(0, kInstanceIdentityPrefix.size()), kInstanceIdentityPrefix);
  EXPECT_TRUE(internal::IsLowerHexDigest(identity.substr(kInstanceIdentityPrefix.size())));
  std::string other;
  ASSERT_EQ(GenerateInstanceFallbackIdentity(other), ReceiptStatus::kOk);
  EXPECT_NE(identity, other);
}

TEST(RightsNames, StableNamesAndIndeterminateReasons) {
  EXPECT_STREQ(ToString(ReceiptStatus::kCryptographyUnavailable), "cryptography-unavailable");
  EXPECT_STREQ(ToString(static_cast<ReceiptStatus>(10)), "unknown");
  EXPECT_STREQ(ToString(SourceIdentityScope::kInstance), "instance");
  EXPECT_STREQ(ToString(static_cast<SourceIdentityScope>(2)), "unknown");
  EXPECT_STREQ(ToString(GateReason::kReceiptCheckboxNotChecked), "receipt-checkbox-not-checked");
  EXPECT_STREQ(ToString(GateReason::kInternalFailure), "internal-failure");
  EXPECT_STREQ(ToString(static_cast<GateReason>(14)), "unknown");
  // Goes through values beyond the named reasons as well, and those must not count as
  // indeterminate. The numbers 7, 12 and 13 are written out, so renumbering these reasons would
  // fail here.
  for (int value = 0; value < 256; ++value) {
    const bool expected = value == 7 || value == 12 || value == 13;
    EXPECT_EQ(GateReasonIsIndeterminate(static_cast<GateReason>(value)), expected) << value;
  }
}

TEST(RenderApprovalObservation, ScopesNestAndDropOutsidePublications) {
  PublishRenderApprovalDecision(true);  // no scope: dropped
  // Opens after the first publication and must not see it; it stays empty until something is
  // published during its life.
  ScopedRenderApprovalObservation outer;
  EXPECT_FALSE(outer.observed_approval().has_value());
  PublishRenderApprovalDecision(false);
  EXPECT_EQ(outer.observed_approval(), std::optional<bool>(false));
  {
    // While the inner scope lives, publications go to it alone. The outer one keeps the false it
    // had before, even though true is published twice.
    ScopedRenderApprovalObservation inner;
    EXPECT_FALSE(inner.observed_approval().has_value());
    PublishRenderApprovalDecision(true);
    PublishRenderApprovalDecision(true);
    EXPECT_EQ(inner.observed_approval(), std::optional<bool>(true));
  }
  EXPECT_EQ(outer.observed_approval(), std::optional<bool>(false));
  // Starts as true so that the missing value must come from the thread's own scope. The thread
  // publishes before it opens that scope, and neither it nor the outer scope on this thread may
  // see the value.
  std::optional<bool> other_thread = true;
  std::thread([&] {
    PublishRenderApprovalDecision(true);
    ScopedRenderApprovalObservation scope;
    other_thread = scope.observed_approval();
  }).join();
  EXPECT_FALSE(other_thread.has_value());
  EXPECT_EQ(outer.observed_approval(), std::optional<bool>(false));
}

}  // namespace
}  // namespace quorbelix::rights
