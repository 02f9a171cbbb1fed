#pragma once
// The MLX accelerator folder's manifest, "accelerator-manifest.json", as this plug-in reads it.
//
// The manifest is never parsed as JSON: each expected key is looked up in the raw text with
// one of three byte-level rules and its value compared with what this build was made for.
// Lookup: the first occurrence of the key in double quotes anywhere in the text, then the
// first ':' after it, then past spaces, tabs, line feeds and carriage returns to the value.
//   string rule:  the value opens with '"' and runs to the next '"' (no escapes are read);
//                 it must equal the expected bytes exactly;
//   integer rule: the expected number in plain decimal, followed by nothing, by whitespace to
//                 the end, or (after optional whitespace) by ',', ']' or '}';
//   true rule:    the value starts with the four bytes "true".
// Any irregular text is simply no match; nothing here fails, allocates a result, or throws.
// Pure functions of their arguments, callable from any thread.

#include <cstdint>
#include <string_view>

#include "core/status.h"

namespace quorbelix::inference {

// The two admitted artifact sets; 1 is not used.
enum class MlxAcceleratorIdentity : std::int32_t {
  kVersion1 = 0,
  kVersion4 = 2,
};

inline constexpr char kMlxManifestFileName[] = "accelerator-manifest.json";
inline constexpr char kMlxV1ArtifactSetId[] = "quorbelix-native-mlx-decoder-v1";
inline constexpr char kMlxV4ArtifactSetId[] = "quorbelix-native-mlx-decoder-apple-silicon-v4-test-b";

// The expected SHA-256 of each artifact set, as 64 lowercase hexadecimal characters. Generated
// at build time with the sizes and digests of the sets' files (mlx_accelerator_files.h).
extern const char kMlxV1ArtifactSetSha256[65];
extern const char kMlxV4ArtifactSetSha256[65];

// The expected artifact-set digest of an identity.
std::string_view MlxArtifactSetSha256(MlxAcceleratorIdentity identity);

bool JsonStringFieldEquals(std::string_view manifest, std::string_view key, std::string_view expected);
bool JsonIntegerFieldEquals(std::string_view manifest, std::string_view key, std::uint64_t expected);
// Whether the field is true.
bool JsonBoolFieldEquals(std::string_view manifest, std::string_view key);

// Every key of the version-4 set matches, checked in a fixed order, stopping at the first
// mismatch.
bool AdmitMlxV4ManifestForCurrentBuild(std::string_view manifest);
// Called by tests only; no product code calls it.
bool LivePortraitMlxV4ManifestAdmittedForCurrentBuild(std::string_view manifest);

// Which admitted set the manifest names. The version-4 set wins when both match. Code 8
// "MLX accelerator manifest identity is not approved" when neither set matches; code 8
// "MLX accelerator is not approved for runtime selection" when only the version-1 identity
// matches and it is not approved and enabled. `identity` is written only on success.
Status DecideMlxAcceleratorIdentity(std::string_view manifest, MlxAcceleratorIdentity& identity);

}  // namespace quorbelix::inference
