/*
 * Checks the three ledger lookups (by locator with identity, by locator alone, by identity alone)
 * over files in a scratch folder. Most tests write a whole ledger text, sound or damaged on
 * purpose, then compare the status and the output string. A ledger that breaks a format rule or a
 * limit fails as a whole, while a readable record whose receipt cannot approve is answered as not
 * found. The last test works directly on the use ranks, process-wide state guarded by a mutex.
 */
#include "rights/source_ledger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "rights/crypto.h"
#include "rights/source_ledger_internal.h"
#include "tests/rights/ledger_test_records.h"
#include "tests/rights/rights_test_files.h"
#include "tests/support/test_support.h"

namespace quorbelix::rights {
namespace {

using quorbelix::testing::ScratchDirectory;
using namespace quorbelix::rights::testing;

class SourceLedgerTest : public ::testing::Test {
 protected:
  std::string LedgerPath() const { return (scratch_.path() / "rights-ledger-v1.txt").native(); }
  void WriteLedger(const std::string& text) const { WriteFile(LedgerPath(), text); }

  ScratchDirectory scratch_;
};

TEST_F(SourceLedgerTest, MissingLedgerIsNotFoundAndArgumentsAreChecked) {
  LocalRightsSourceLedger ledger(LedgerPath());
  const TestRecord record = MakeRecord(1);
  // Starts non-empty so that the check below proves that a failed lookup clears the output instead
  // of leaving old text in it.
  std::string out = "stale";
  EXPECT_EQ(ledger.Find(record.locator, record.identity, out), SourceLedgerStatus::kNotFound);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(ledger.FindIdentityByLocator(record.locator, out), SourceLedgerStatus::kNotFound);
  EXPECT_EQ(ledger.FindByIdentity(record.identity, out), SourceLedgerStatus::kNotFound);

  std::string upper = record.locator;
  // One upper-case letter in the last place is enough to make the locator invalid; the lookup does
  // not fold case.
  upper.back() = 'A';
  EXPECT_EQ(ledger.Find(upper, record.identity, out), SourceLedgerStatus::kInvalidArgument);
  EXPECT_EQ(ledger.Find(record.locator, "quorbelix-source:file-sha256-v1:00", out),
            SourceLedgerStatus::kInvalidArgument);
  EXPECT_EQ(ledger.FindByIdentity(record.locator, out), SourceLedgerStatus::kInvalidArgument);
  LocalRightsSourceLedger unnamed("");
  EXPECT_EQ(unnamed.Find(record.locator, record.identity, out), SourceLedgerStatus::kInvalidArgument);
  EXPECT_EQ(unnamed.FindIdentityByLocator(record.locator, out), SourceLedgerStatus::kInvalidArgument);
  EXPECT_EQ(unnamed.FindByIdentity(record.identity, out), SourceLedgerStatus::kInvalidArgument);
}

TEST_F(SourceLedgerTest, StoredApprovalsAreFound) {
  const TestRecord a = MakeRecord(1);
  const TestRecord b = MakeRecord(2);
  WriteLedger(LedgerText({a, b}));
  LocalRightsSourceLedger ledger(LedgerPath());
  std::string out;
  ASSERT_EQ(ledger.Find(b.locator, b.identity, out), SourceLedgerStatus::kOk);
  EXPECT_EQ(out, b.receipt);
  ASSERT_EQ(ledger.FindIdentityByLocator(a.locator, out), SourceLedgerStatus::kOk);
  EXPECT_EQ(out, a.identity);
  ASSERT_EQ(ledger.FindByIdentity(a.identity, out), SourceLedgerStatus::kOk);
  EXPECT_EQ(out, a.receipt);
  EXPECT_EQ(ledger.Find(TestLocator(3), a.identity, out), SourceLedgerStatus::kNotFound);
  EXPECT_EQ(ledger.FindByIdentity(TestIdentity(3), out), SourceLedgerStatus::kNotFound);

  // The cache follows the file: a rewritten ledger is read again.
  WriteLedger(LedgerText({a}));
  EXPECT_EQ(ledger.Find(b.locator, b.identity, out), SourceLedgerStatus::kNotFound);

  // The faults last until the end of the scope. Record a is stored, yet all three lookups must
  // report the crypto failure and not pass it off as a missing record.
  crypto::ScopedCryptoFaults faults({false, true, false, false});
  EXPECT_EQ(ledger.Find(a.locator, a.identity, out), SourceLedgerStatus::kCryptographyUnavailable);
  EXPECT_EQ(ledger.FindIdentityByLocator(a.locator, out), SourceLedgerStatus::kCryptographyUnavailable);
  EXPECT_EQ(ledger.FindByIdentity(a.identity, out), SourceLedgerStatus::kCryptographyUnavailable);
}

TEST_F(SourceLedgerTest, DamagedLedgersAreMalformedForEveryLookup) {
  const TestRecord a = MakeRecord(1);
  const TestRecord b = MakeRecord(2);
  const std::string valid = LedgerText({a, b});
  const std::string header = "QUORBELIX-RIGHTS-SOURCE-LEDGER/1\n";
  // Cuts out the first record with its line feed: the search starts after the 33-byte header, and
  // the + 1 takes in the line feed it finds. What remains is line_b, so the cases can repeat or
  // swap whole lines.
  const std::string line_a = valid.substr(header.size(), valid.find('\n', header.size()) + 1 - header.size());
  const std::string line_b = valid.substr(header.size() + line_a.size());
  std::string crlf;
  for (char c : valid) {
    if (c == '\n') crlf.push_back('\r');
    crlf.push_back(c);
  }
  std::string upper = valid;
  upper[upper.size() - 2] = 'A';
  std::string bars = valid;
  // Puts one more separator before the final line feed, so the last record ends in an extra, empty
  // field.
  bars.insert(bars.size() - 1, "|");
  const std::string cases[] = {
      "",
      valid.substr(0, valid.size() - 1),  // last line without its line feed
      crlf,
      header + line_a + line_a,  // repeated locator
      header + line_b + line_a,  // out of order
      upper,
      bars,
      "QUORBELIX-RIGHTS-SOURCE-LEDGER/2\n" + line_a + line_b,
      header.substr(0, header.size() - 1),
  };
  LocalRightsSourceLedger ledger(LedgerPath());
  for (const std::string& text : cases) {
    // Several cases spoil just the end of the file and leave record a's own line intact. Looking
    // up a must still fail, because one bad line makes the whole ledger malformed.
    WriteLedger(text);
    std::string out;
    EXPECT_EQ(ledger.Find(a.locator, a.identity, out), SourceLedgerStatus::kMalformed) << text.substr(0, 40);
    EXPECT_EQ(ledger.FindIdentityByLocator(a.locator, out), SourceLedgerStatus::kMalformed);
    EXPECT_EQ(ledger.FindByIdentity(a.identity, out), SourceLedgerStatus::kMalformed);
  }
  WriteLedger(header);  // an empty ledger
  std::string out;
  EXPECT_EQ(ledger.Find(a.locator, a.identity, out), SourceLedgerStatus::kNotFound);
}

TEST_F(SourceLedgerTest, RecordAndByteLimits) {
  std::vector<TestRecord> records;
  // 4,097 records are one too many. Dropping the last leaves 4,096, which is accepted, and finding
  // index 4095 shows that the last line is read too.
  for (std::uint64_t n = 0; n < 4097; ++n) records.push_back(MakeRecord(n));
  LocalRightsSourceLedger ledger(LedgerPath());
  std::string out;
  WriteLedger(LedgerText(records));
  EXPECT_EQ(ledger.Find(records[5].locator, records[5].identity, out), SourceLedgerStatus::kTooManyRecords);
  records.pop_back();
  WriteLedger(LedgerText(records));
  EXPECT_EQ(ledger.Find(records[4095].locator, records[4095].identity, out), SourceLedgerStatus::kOk);
  // One byte over 4 MiB (4 x 1,048,576 = 4,194,304). The text is no ledger either, so kTooLarge
  // shows that size is judged before content.
  WriteLedger(std::string(4194305, 'x'));
  EXPECT_EQ(ledger.Find(records[5].locator, records[5].identity, out), SourceLedgerStatus::kTooLarge);
}

TEST_F(SourceLedgerTest, IdentityMismatchStillCountsAsAUse) {
  const TestRecord a = MakeRecord(1);
  WriteLedger(LedgerText({a}));
  LocalRightsSourceLedger ledger(LedgerPath());
  std::string out;
  // The locator is stored, but with another identity. That has its own status, and the stored
  // receipt is not handed out.
  EXPECT_EQ(ledger.Find(a.locator, TestIdentity(9), out), SourceLedgerStatus::kIdentityMismatch);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(internal::UseRankCount(), 1u);  // the ranks were bound to this ledger by that use
}

TEST_F(SourceLedgerTest, OnlyMediaScopedCheckedReceiptsApprove) {
  const std::string identity = TestIdentity(1);
  std::string instance;
  // The identity goes in the second scope value and the first stays empty: a receipt that builds
  // without error but is not scoped to media.
  ASSERT_EQ(BuildCertificationReceipt({1, 1700000000, {{}, identity}}, instance), ReceiptStatus::kOk);
  const TestRecord records[] = {
      {TestLocator(1), identity, instance},
      {TestLocator(2), identity, ReceiptFor(identity, 1700000000, [](auto& r) { r.checkbox = false; })},
      {TestLocator(3), identity, ReceiptFor(TestIdentity(2))},  // bound to another identity
  };
  WriteLedger(LedgerText({records[0], records[1], records[2]}));
  LocalRightsSourceLedger ledger(LedgerPath());
  for (const TestRecord& record : records) {
    std::string out;
    // The record parses and its locator matches, so kNotFound instead of kMalformed shows that a
    // receipt that cannot approve acts like an absent record.
    EXPECT_EQ(ledger.Find(record.locator, identity, out), SourceLedgerStatus::kNotFound);
    EXPECT_EQ(ledger.FindIdentityByLocator(record.locator, out), SourceLedgerStatus::kNotFound);
  }
  std::string out;
  EXPECT_EQ(ledger.FindByIdentity(identity, out), SourceLedgerStatus::kNotFound);
}

TEST_F(SourceLedgerTest, FindByIdentityTakesTheFirstApprovedRecord) {
  const std::string identity = TestIdentity(7);
  // Made stale by a different statement hash. It stands first in the file, so the lookup has to
  // step over it to reach an approved record.
  const TestRecord stale{TestLocator(1), identity, ReceiptFor(identity, 1600000000, [](auto& r) {
                           r.statement_sha256 = std::string(64, 'a');
                         })};
  const TestRecord first{TestLocator(2), identity, ReceiptFor(identity, 1600000001)};
  const TestRecord second{TestLocator(3), identity, ReceiptFor(identity, 1600000002)};
  LocalRightsSourceLedger ledger(LedgerPath());
  std::string out;
  WriteLedger(LedgerText({stale, first, second}));
  ASSERT_EQ(ledger.FindByIdentity(identity, out), SourceLedgerStatus::kOk);
  EXPECT_EQ(out, first.receipt);
  WriteLedger(LedgerText({stale, second}));
  ASSERT_EQ(ledger.FindByIdentity(identity, out), SourceLedgerStatus::kOk);
  EXPECT_EQ(out, second.receipt);

  // A decision that cannot be made is reported, not skipped.
  internal::ScopedStatementPinForTesting broken(std::string(64, '1'));
  EXPECT_EQ(ledger.FindByIdentity(identity, out), SourceLedgerStatus::kInternalFailure);
  EXPECT_EQ(ledger.Find(second.locator, identity, out), SourceLedgerStatus::kInternalFailure);
}

TEST(SourceLedgerUseRanks, ShrinkToTheNewerHalf) {
  internal::LedgerState& state = internal::ProcessLedgerState();
  std::lock_guard<std::mutex> lock(state.mutex);
  // The exact counts below rely on ranks noted for other ledgers in this process not carrying over
  // to this path.
  const std::string path = "/nonexistent/use-ranks-ledger.txt";
  for (std::uint64_t n = 0; n < 16384; ++n) internal::NoteLedgerUse(state, path, TestLocator(n));
  EXPECT_EQ(state.use_ranks.ranks.size(), 16384u);
  // 16,384 ranks still fit; one more locator drops the 8,192 oldest, 0 to 8191. Locators 8192 to
  // 16383 stay, and with the new one that makes 8,193.
  internal::NoteLedgerUse(state, path, TestLocator(16384));
  EXPECT_EQ(state.use_ranks.ranks.size(), 8193u);
  EXPECT_EQ(state.use_ranks.ranks.count(TestLocator(16384)), 1u);
  EXPECT_EQ(state.use_ranks.ranks.count(TestLocator(8192)), 1u);
  EXPECT_EQ(state.use_ranks.ranks.count(TestLocator(8191)), 0u);
}

}  // namespace
}  // namespace quorbelix::rights
