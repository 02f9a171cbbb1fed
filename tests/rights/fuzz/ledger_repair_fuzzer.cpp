// Fuzzes the repair of a ledger that failed to load. Another format version is never repaired; a
// text that parses under the recovery bounds keeps exactly its records; anything else salvages
// only records whose own line is in the text, at most 65,536, and the salvaged records write out
// as a ledger that reads back the same. The first input byte chooses a prefix of valid lines
// (header, then records), and whether the file counts as oversized.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "rights/source_ledger.h"
#include "rights/source_ledger_internal.h"
#include "tests/rights/fuzz/ledger_fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorbelix::rights;
  using namespace quorbelix::rights::internal;
  if (size == 0) return 0;
  std::string input = ValidLedgerPrefix(data[0] % 4);
  const bool oversized = (data[0] & 0x80) != 0;
  input.append(reinterpret_cast<const char*>(data + 1), size - 1);
  const LedgerRepairPlan plan = PlanLedgerRepair(input, oversized);

  switch (plan.kind) {
    case LedgerRepairKind::kOtherVersion:
      if (!plan.records.empty() || input.rfind("QUORBELIX-RIGHTS-SOURCE-LEDGER/", 0) != 0 ||
          input.rfind("QUORBELIX-RIGHTS-SOURCE-LEDGER/1\n", 0) == 0) {
        __builtin_trap();
      }
      return 0;
    case LedgerRepairKind::kKeepAll: {
      LedgerRecordMap parsed;
      if (oversized || ParseLedger(input, 33554432, 65536, parsed) != SourceLedgerStatus::kOk ||
          parsed != plan.records) {
        __builtin_trap();
      }
      return 0;
    }
    case LedgerRepairKind::kQuarantine: break;
  }
  if (oversized && !plan.records.empty()) __builtin_trap();
  if (plan.records.size() > 65536) __builtin_trap();
  std::string header_only;
  if (SerializeLedger({}, header_only) != SourceLedgerStatus::kOk) __builtin_trap();
  for (const auto& [locator, record] : plan.records) {
    std::string one;
    if (SerializeLedger({{locator, record}}, one) != SourceLedgerStatus::kOk) __builtin_trap();
    // The record's line without its line feed: a salvaged line may have ended in CR or the text.
    const std::string_view line =
        std::string_view(one).substr(header_only.size(), one.size() - header_only.size() - 1);
    if (input.find(line) == std::string::npos) __builtin_trap();
  }
  std::string written;
  if (plan.records.size() <= kMaximumLedgerRecords &&
      SerializeLedger(plan.records, written) == SourceLedgerStatus::kOk) {
    LedgerRecordMap reread;
    if (ParseLedger(written, kMaximumLedgerBytes, kMaximumLedgerRecords, reread) != SourceLedgerStatus::kOk ||
        reread != plan.records) {
      __builtin_trap();
    }
  }
  return 0;
}
