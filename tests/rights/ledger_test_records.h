/*
 * Builds ledger data for tests without touching a file. A number becomes a locator and an
 * identity, the identity goes into a receipt, and the three form a record. Records can then be
 * turned into the ledger code's map, or into ledger text with the receipts in hex. The receipt
 * steps use gtest expectations, so they belong inside a running test.
 */
#pragma once
// Ledger records for the rights tests: well-formed keys numbered n and receipts built for them.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "rights/certification.h"
#include "rights/source_keys.h"
#include "rights/source_ledger_internal.h"

namespace quorbelix::rights::testing {

// Pads n to 64 lower-case hex digits; the buffer's 65th byte holds the terminator. For example, n
// = 26 gives 62 zeros and then "1a".
inline std::string NumberedKey(std::string_view prefix, std::uint64_t n) {
  char hex[65];
  std::snprintf(hex, sizeof hex, "%064llx", static_cast<unsigned long long>(n));
  return std::string(prefix) + hex;
}

inline std::string TestLocator(std::uint64_t n) { return NumberedKey(kRightsSourceLocatorPrefix, n); }
inline std::string TestIdentity(std::uint64_t n) { return NumberedKey(kRightsSourceIdentityPrefix, n); }

// A receipt for the identity; `change` may alter the parsed receipt before it is written.
template <typename Change>
std::string ReceiptFor(std::string_view identity, std::uint64_t accepted_at, Change change) {
  std::string text;
  EXPECT_EQ(BuildCertificationReceipt(ApprovalRequest{1, accepted_at, {identity, {}}}, text),
            ReceiptStatus::kOk);
  CertificationReceipt receipt;
  EXPECT_EQ(ParseCertificationReceipt(text, receipt), ReceiptStatus::kOk);
  change(receipt);
  // Overwrites the first text, so the caller gets the changed receipt; a change the serialiser
  // refuses fails the test here.
  EXPECT_EQ(SerializeCertificationReceipt(receipt, text), ReceiptStatus::kOk);
  return text;
}

inline std::string ReceiptFor(std::string_view identity, std::uint64_t accepted_at = 1700000000) {
  return ReceiptFor(identity, accepted_at, [](CertificationReceipt&) {});
}

struct TestRecord {
  std::string locator;
  std::string identity;
  std::string receipt;
};

inline TestRecord MakeRecord(std::uint64_t n, std::uint64_t accepted_at = 1700000000) {
  TestRecord record{TestLocator(n), TestIdentity(n), {}};
  record.receipt = ReceiptFor(record.identity, accepted_at);
  return record;
}

inline internal::LedgerRecordMap RecordMap(const std::vector<TestRecord>& records) {
  internal::LedgerRecordMap map;
  // Assignment by key means that a repeated locator keeps the last record given.
  for (const TestRecord& r : records) map[r.locator] = internal::LedgerRecord{r.identity, r.receipt};
  return map;
}

// The file text of the records, without the size limits of a written ledger.
inline std::string LedgerText(const std::vector<TestRecord>& records) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = "QUORBELIX-RIGHTS-SOURCE-LEDGER/1\n";
  // Going through the map gives the lines its order, whatever order the caller used.
  for (const auto& [locator, record] : RecordMap(records)) {
    text += "record=" + locator + "|" + record.identity + "|";
    // Unsigned, so that c >> 4 stays within 0 to 15 for bytes from 0x80 up. The byte 0x0a is
    // written as "0a".
    for (unsigned char c : record.receipt) {
      text.push_back(kHex[c >> 4]);
      text.push_back(kHex[c & 15]);
    }
    text.push_back('\n');
  }
  return text;
}

}  // namespace quorbelix::rights::testing
