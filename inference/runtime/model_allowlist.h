#pragma once
// The table behind the compiled allowlist of model files. The build generates its definition
// from the model folder it ships (tools/models/generate_allowlist.py); nothing changes it at
// run time. Use the operations of model_integrity.h rather than this table.

#include <array>
#include <cstdint>

namespace quorbelix::inference::internal {

struct ApprovedModelFile {
  const char* file_name;
  std::uint64_t size;
  const char* sha256;  // 64 lowercase hexadecimal characters
};

extern const std::array<ApprovedModelFile, 9> kApprovedModelFiles;

}  // namespace quorbelix::inference::internal
