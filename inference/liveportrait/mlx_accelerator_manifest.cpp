/*
 * Matches the raw text of an accelerator manifest against identities compiled into this build and
 * decides which artifact set it names. FieldValueStart finds where a key's value begins, and the
 * string, integer and true comparisons each apply their own rule from that position. The version-4
 * check runs a table of expected fields through those comparisons, and
 * DecideMlxAcceleratorIdentity combines its answer with a shorter check for version 1. No state is
 * kept between calls apart from that constant table.
 */
#include "inference/liveportrait/mlx_accelerator_manifest.h"

#include <array>
#include <charconv>
#include <string>

namespace quorbelix::inference {
namespace {

// The four whitespace characters JSON allows. std::isspace would also accept vertical tab and form
// feed, and it depends on the locale.
bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The byte position where the key's value starts, or npos.
std::size_t FieldValueStart(std::string_view manifest, std::string_view key) {
  // The quotes are part of the search text, so a key is not found inside a longer key that merely
  // contains it.
  std::string needle;
  needle.reserve(key.size() + 2);
  needle.push_back('"');
  needle.append(key);
  needle.push_back('"');
  const std::size_t found = manifest.find(needle);
  if (found == std::string_view::npos) return std::string_view::npos;
  // In {"a": 4} the key is found at 1 and its needle is 3 long, so the colon search starts at 4;
  // the value is then at 6.
  std::size_t position = manifest.find(':', found + needle.size());
  if (position == std::string_view::npos) return std::string_view::npos;
  ++position;
  while (position < manifest.size() && IsJsonSpace(manifest[position])) ++position;
  // A key with nothing after its colon counts as absent, so callers may index the returned
  // position without a bounds check.
  return position < manifest.size() ? position : std::string_view::npos;
}

}  // namespace

std::string_view MlxArtifactSetSha256(MlxAcceleratorIdentity identity) {
  // Any value other than kVersion4 yields the version-1 digest.
  return identity == MlxAcceleratorIdentity::kVersion4 ? kMlxV4ArtifactSetSha256 : kMlxV1ArtifactSetSha256;
}

bool JsonStringFieldEquals(std::string_view manifest, std::string_view key, std::string_view expected) {
  // Building the search key can allocate; a failure there becomes a mismatch instead of an
  // exception.
  try {
    const std::size_t start = FieldValueStart(manifest, key);
    if (start == std::string_view::npos || manifest[start] != '"') return false;
    const std::size_t end = manifest.find('"', start + 1);
    if (end == std::string_view::npos) return false;
    // For the value "15.0" with its opening quote at s, end is s + 5 and the four characters
    // between are compared.
    return manifest.substr(start + 1, end - start - 1) == expected;
  } catch (...) {
    return false;
  }
}

bool JsonIntegerFieldEquals(std::string_view manifest, std::string_view key, std::uint64_t expected) {
  try {
    const std::size_t start = FieldValueStart(manifest, key);
    if (start == std::string_view::npos) return false;
    // The largest 64-bit value has 20 digits, so to_chars cannot run out of room and its error
    // code needs no test.
    std::array<char, 24> digits{};
    const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), expected);
    const std::string_view text(digits.data(), static_cast<std::size_t>(written.ptr - digits.data()));
    if (manifest.substr(start, text.size()) != text) return false;
    // A matching prefix is not enough: with 4 expected, 45 and 4.0 pass the comparison above but
    // are refused for the character that follows.
    std::size_t position = start + text.size();
    while (position < manifest.size() && IsJsonSpace(manifest[position])) ++position;
    if (position == manifest.size()) return true;
    const char next = manifest[position];
    return next == ',' || next == ']' || next == '}';
  } catch (...) {
    return false;
  }
}

bool JsonBoolFieldEquals(std::string_view manifest, std::string_view key) {
  try {
    const std::size_t start = FieldValueStart(manifest, key);
    // A quoted "true" does not match, because its value starts with the quote.
    return start != std::string_view::npos && manifest.substr(start, 4) == "true";
  } catch (...) {
    return false;
  }
}

bool AdmitMlxV4ManifestForCurrentBuild(std::string_view manifest) {
  // One expected field. An empty text selects the integer rule, so this table cannot express an
  // expected empty string.
  struct Field {
    std::string_view key;
    std::string_view text;  // string rule when not empty
    std::uint64_t number;   // integer rule otherwise
  };
  // These values must agree with the manifest shipped in the version-4 folder; changing one side
  // alone makes the set inadmissible. The cache limits are byte counts: 402653184 is 384 MiB and
  // 805306368 is 768 MiB.
  static const Field kFields[] = {
      {"schema", "com.halvane.Quorbelix.mlx-accelerator", 0},
      {"manifest_version", {}, 4},
      {"artifact_set_id", kMlxV4ArtifactSetId, 0},
      {"artifact_set_sha256", kMlxV4ArtifactSetSha256, 0},
      {"mlx_version", "0.31.2", 0},
      {"candidate_profile", "economy-g128-preview-g256-full-g512", 0},
      {"minimum_macos", "15.0", 0},
      {"architecture", "arm64", 0},
      {"feature_resample", "linear-64-to-32", 0},
      {"generator_input_resample", "linear-32-to-16", 0},
      {"generator_output_resample", "linear-128-to-256", 0},
      {"visibility_resample", "linear-16-to-64", 0},
      {"economy_preprocessing_abi", {}, 3},
      {"preview_preprocessing_abi", {}, 9},
      {"preview_warping_dimension", {}, 64},
      {"preview_generator_reduction", "skip-up-1-resize", 0},
      {"mlx_final_cache_limit_bytes", {}, 402653184},
      {"mlx_preview_cache_limit_bytes", {}, 805306368},
      {"mlx_economy_cache_limit_bytes", {}, 805306368},
      {"approval_status", "approved", 0},
  };
  for (const auto& field : kFields) {
    const bool match = field.text.empty() ? JsonIntegerFieldEquals(manifest, field.key, field.number)
                                          : JsonStringFieldEquals(manifest, field.key, field.text);
    if (!match) return false;
  }
  // The table has no boolean rule, so this field is tested separately, after all the others match.
  return JsonBoolFieldEquals(manifest, "runtime_selection_enabled");
}

bool LivePortraitMlxV4ManifestAdmittedForCurrentBuild(std::string_view manifest) {
  return AdmitMlxV4ManifestForCurrentBuild(manifest);
}

Status DecideMlxAcceleratorIdentity(std::string_view manifest, MlxAcceleratorIdentity& identity) {
  // Version 1 is recognised by id and digest alone; its approval is tested further down so that it
  // can be refused with its own message.
  const bool version1 = JsonStringFieldEquals(manifest, "artifact_set_id", kMlxV1ArtifactSetId) &&
                        JsonStringFieldEquals(manifest, "artifact_set_sha256", kMlxV1ArtifactSetSha256);
  const bool version4 = AdmitMlxV4ManifestForCurrentBuild(manifest);
  if (!version1 && !version4) {
    return Status::Error(StatusCode::kUnavailable, "MLX accelerator manifest identity is not approved");
  }
  // Approval and runtime selection were already part of the version-4 check. A version-4 manifest
  // lacking either therefore fails above as an unapproved identity.
  if (version4) {
    identity = MlxAcceleratorIdentity::kVersion4;
    return Status::Ok();
  }
  if (!JsonStringFieldEquals(manifest, "approval_status", "approved") ||
      !JsonBoolFieldEquals(manifest, "runtime_selection_enabled")) {
    return Status::Error(StatusCode::kUnavailable, "MLX accelerator is not approved for runtime selection");
  }
  identity = MlxAcceleratorIdentity::kVersion1;
  return Status::Ok();
}

}  // namespace quorbelix::inference
