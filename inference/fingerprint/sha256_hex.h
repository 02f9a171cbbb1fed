#pragma once
// The SHA-256 digest of a text as 64 lowercase hexadecimal digits. Used where an identity must
// be collision-resistant and printable: the registry key of loaded model sets and the
// identities of adaptive-preview profiles. Pure and thread-safe.

#include <string>
#include <string_view>

namespace quorbelix::inference {

// The digest of the text's bytes; empty only for a text of 2^61 bytes or more, whose bit length
// the digest cannot represent.
std::string Sha256Hex(std::string_view text);

}  // namespace quorbelix::inference
