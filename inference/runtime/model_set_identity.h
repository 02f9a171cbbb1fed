#pragma once
// The identity of the approved model set: "sha256:" and 64 lowercase hexadecimal digits, the
// SHA-256 of the compiled allowlist's entries in table order, each as its file name, a zero byte,
// its size as 8 little-endian bytes and its 64-character digest. The build generates the constant
// beside the allowlist, so anything keyed by it (the host's render-cache identity) changes with the
// model set.

#include <span>
#include <string>
#include <string_view>

#include "inference/runtime/model_allowlist.h"

namespace quorbelix::native {

extern const std::string_view kApprovedModelSetIdentity;

}  // namespace quorbelix::native

namespace quorbelix::inference {

// The identity of a set of entries, computed as the build computes the constant; empty when the
// digest library fails.
// Called by tests only; no product code calls it.
std::string ModelSetIdentity(std::span<const internal::ApprovedModelFile> entries);

}  // namespace quorbelix::inference
