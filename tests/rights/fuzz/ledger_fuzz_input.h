#pragma once
// The ledger fuzzers' inputs: a number of valid lines (the header, then records) put before the
// fuzzer's own bytes, so that mutations start from a ledger the parser accepts.

#include <cstddef>
#include <string>

namespace quorbelix::rights {

inline std::string ValidLedgerPrefix(std::size_t lines) {
  if (lines == 0) return {};
  std::string text = "QUORBELIX-RIGHTS-SOURCE-LEDGER/1\n";
  for (std::size_t record = 1; record < lines; ++record) {
    const std::string hex(64, static_cast<char>('0' + record));
    text += "record=quorbelix-source-locator:file-stat-v1:" + hex +
            "|quorbelix-source:file-sha256-v1:" + hex + "|0a\n";
  }
  return text;
}

}  // namespace quorbelix::rights
