// Fuzzes the receipt parser: whatever it accepts must be the canonical text of what it parsed,
// and the gate must answer without crashing for any text. The first input byte chooses how many
// lines of a valid receipt come before the rest of the input, so mutations reach every field
// without a corpus.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "rights/certification.h"

namespace {

std::string ValidPrefix(std::size_t lines) {
  using namespace quorbelix::rights;
  static const std::string receipt = [] {
    std::string text;
    BuildCertificationReceipt(ApprovalRequest{1, 1700000000, {"fuzz-media", {}}}, text);
    return text;
  }();
  std::size_t end = 0;
  for (std::size_t line = 0; line < lines && end < receipt.size(); ++line) end = receipt.find('\n', end) + 1;
  return receipt.substr(0, end);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorbelix::rights;
  if (size == 0) return 0;
  std::string input = ValidPrefix(data[0] % 9);
  input.append(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string_view text = input;
  CertificationReceipt receipt;
  if (ParseCertificationReceipt(text, receipt) == ReceiptStatus::kOk) {
    std::string canonical;
    if (SerializeCertificationReceipt(receipt, canonical) != ReceiptStatus::kOk || canonical != text) {
      __builtin_trap();
    }
  }
  const ApprovalGateResult gate = EvaluateApprovalGate({text, {"fuzz-media", {}}});
  if (gate.approved != (gate.reason == GateReason::kApproved)) __builtin_trap();
  return 0;
}
