#pragma once
// The generated-detail pack models this build trusts: the byte size and SHA-256 of each model
// file, generated at build time from the pack the build ships (tools/models/generate_allowlist.py).
// Nothing changes the list at run time; a pack's descriptor may name only a listed model.

#include <array>
#include <cstdint>
#include <string_view>

namespace quorbelix::inference {
namespace internal {

struct TrustedPackModel {
  std::uint64_t size;
  const char* sha256;  // 64 lowercase hexadecimal characters
};

extern const std::array<TrustedPackModel, 1> kTrustedGeneratedDetailModels;

}  // namespace internal

// Whether a model of this size and SHA-256 is on the compiled trusted list.
bool IsTrustedGeneratedDetailModel(std::uint64_t bytes, std::string_view sha256);

}  // namespace quorbelix::inference
