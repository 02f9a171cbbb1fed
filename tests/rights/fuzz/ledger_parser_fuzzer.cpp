// Fuzzes the ledger parser: a text it accepts must be exactly the serialisation of the records
// it parsed, within the written limits, and a refused text hands nothing back. The first input
// byte chooses how many valid lines (header, then records) come before the rest of the input.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "rights/source_ledger.h"
#include "rights/source_ledger_internal.h"
#include "tests/rights/fuzz/ledger_fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorbelix::rights;
  if (size == 0) return 0;
  std::string input = ValidLedgerPrefix(data[0] % 4);
  input.append(reinterpret_cast<const char*>(data + 1), size - 1);
  internal::LedgerRecordMap records;
  const SourceLedgerStatus status =
      internal::ParseLedger(input, kMaximumLedgerBytes, kMaximumLedgerRecords, records);
  if (status == SourceLedgerStatus::kOk) {
    std::string canonical;
    if (records.size() > kMaximumLedgerRecords ||
        internal::SerializeLedger(records, canonical) != SourceLedgerStatus::kOk || canonical != input) {
      __builtin_trap();
    }
  } else if (!records.empty()) {
    __builtin_trap();
  }
  return 0;
}
