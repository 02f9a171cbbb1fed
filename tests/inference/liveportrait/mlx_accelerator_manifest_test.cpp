// The byte-level manifest rules and the choice between the two admitted artifact sets.

#include "inference/liveportrait/mlx_accelerator_manifest.h"

#include <gtest/gtest.h>

#include <string>

namespace quorbelix::inference {
namespace {

// Checks three single-field matchers for manifest text, then admission of a whole version-4
// manifest, and last the decision that names which of two artifact sets a manifest stands for. The
// matchers are fed short raw strings, many of them not valid JSON, because the rules concern bytes
// and not a parsed document. The later tests start from two builders whose text must be admitted
// and change one spot at a time through Replace, so a refusal can be traced to that one edit.
std::string V4Manifest() {
  return std::string("{\n") +
         "  \"schema\": \"com.halvane.Quorbelix.mlx-accelerator\",\n"
         "  \"manifest_version\": 4,\n"
         "  \"artifact_set_id\": \"quorbelix-native-mlx-decoder-apple-silicon-v4-test-b\",\n"
         "  \"artifact_set_sha256\": \"" +
         kMlxV4ArtifactSetSha256 +
         "\",\n"
         "  \"mlx_version\": \"0.31.2\",\n"
         "  \"candidate_profile\": \"economy-g128-preview-g256-full-g512\",\n"
         "  \"minimum_macos\": \"15.0\",\n"
         "  \"architecture\": \"arm64\",\n"
         "  \"feature_resample\": \"linear-64-to-32\",\n"
         "  \"generator_input_resample\": \"linear-32-to-16\",\n"
         "  \"generator_output_resample\": \"linear-128-to-256\",\n"
         "  \"visibility_resample\": \"linear-16-to-64\",\n"
         "  \"economy_preprocessing_abi\": 3,\n"
         "  \"preview_preprocessing_abi\": 9,\n"
         "  \"preview_warping_dimension\": 64,\n"
         "  \"preview_generator_reduction\": \"skip-up-1-resize\",\n"
         "  \"mlx_final_cache_limit_bytes\": 402653184,\n"
         "  \"mlx_preview_cache_limit_bytes\": 805306368,\n"
         "  \"mlx_economy_cache_limit_bytes\": 805306368,\n"
         "  \"approval_status\": \"approved\",\n"
         "  \"runtime_selection_enabled\": true\n"
         "}\n";
}

// Puts approval between quotes but enabled in bare, so passing "false" writes the JSON literal
// false and not a string. The text has no spaces or line breaks, unlike the version-4 builder, so
// the decision is also exercised on compact input.
std::string V1Manifest(const std::string& approval = "approved", const std::string& enabled = "true") {
  return std::string("{\"artifact_set_id\":\"quorbelix-native-mlx-decoder-v1\",\"artifact_set_sha256\":\"") +
         kMlxV1ArtifactSetSha256 + "\",\"approval_status\":\"" + approval +
         "\",\"runtime_selection_enabled\":" + enabled + "}";
}

// Works on its own copy and changes only the first occurrence of from. If from is absent the test
// is marked failed but the text comes back unedited, so a mistyped pattern is reported here and
// not just as a puzzling admission later.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(MlxAcceleratorManifestTest, IntegerRule) {
  struct Case {
    const char* text;
    bool match;
  };
  // After the digits only spaces may come before a comma, a closing brace or bracket, or the end
  // of the text. So "4  " at the end matches, while "4 x", "4.0" and "40" do not. A sign, a
  // leading zero or quotes also spoil the match, since the digits must be written exactly as 4.
  const Case cases[] = {
      {R"({"manifest_version": 4, "x": 1})", true}, {R"({"manifest_version":4})", true},
      {R"({"manifest_version": 4 })", true},        {R"({"manifest_version": 4])", true},
      {R"({"manifest_version":  4)", true},         {R"({"manifest_version": 4  )", true},
      {R"({"manifest_version": "4"})", false},      {R"({"manifest_version": 4.0})", false},
      {R"({"manifest_version": 40})", false},       {R"({"manifest_version": +4})", false},
      {R"({"manifest_version": 04})", false},       {R"({"manifest_version": 4 x})", false},
      {R"({"manifest_version": })", false},         {R"({"manifest_version" 4})", false},
      {R"({"manifest_version":)", false},           {R"({"other": 4})", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(JsonIntegerFieldEquals(c.text, "manifest_version", 4), c.match) << c.text;
  EXPECT_TRUE(JsonIntegerFieldEquals(R"({"n": 0})", "n", 0));
  // This is 2^64 - 1, the largest 64-bit unsigned value; a comparison through a signed or floating
  // type could not tell it apart reliably.
  EXPECT_TRUE(JsonIntegerFieldEquals(R"({"n": 18446744073709551615})", "n", 18446744073709551615ULL));
}

TEST(MlxAcceleratorManifestTest, StringAndTrueRules) {
  // Blanks are allowed on both sides of the colon, here a space before it and a tab after it.
  EXPECT_TRUE(JsonStringFieldEquals(R"({"a" :	"approved"})", "a", "approved"));
  // The whole value has to be equal: one trailing space is enough to refuse it, and so is one
  // missing letter in the next case.
  EXPECT_FALSE(JsonStringFieldEquals(R"({"a": "approved "})", "a", "approved"));
  EXPECT_FALSE(JsonStringFieldEquals(R"({"a": "approve"})", "a", "approved"));
  EXPECT_FALSE(JsonStringFieldEquals(R"({"a": approved})", "a", "approved"));
  EXPECT_FALSE(JsonStringFieldEquals(R"({"a": "approved)", "a", "approved"));
  // No escape is read: the value ends at the escaped quote.
  EXPECT_FALSE(JsonStringFieldEquals(R"({"a": "say \"hi\""})", "a", R"(say "hi")"));
  // The value runs from the opening quote to the very next quote, so what is compared here is say,
  // a space and the backslash.
  EXPECT_TRUE(JsonStringFieldEquals(R"({"a": "say \"hi\""})", "a", R"(say \)"));
  // The first occurrence of the key wins, even inside another value.
  EXPECT_FALSE(JsonStringFieldEquals(R"({"note": "a", "b": "x", "a": "approved"})", "a", "approved"));
  // The search stops at the first "a", which is the value of note. The next colon after it belongs
  // to b, so the string read is x and the real a field is never reached.
  EXPECT_TRUE(JsonStringFieldEquals(R"({"note": "a", "b": "x", "a": "approved"})", "a", "x"));
  EXPECT_TRUE(JsonStringFieldEquals(R"({"a": ""})", "a", ""));

  EXPECT_TRUE(JsonBoolFieldEquals(R"({"e": true})", "e"));
  // Only the four letters of true are compared and what follows them is not looked at, unlike the
  // integer rule, which checks for a delimiter. The next case shows that the text may also end
  // right there.
  EXPECT_TRUE(JsonBoolFieldEquals(R"({"e":trueish})", "e"));
  EXPECT_TRUE(JsonBoolFieldEquals(R"({"e":true)", "e"));
  EXPECT_FALSE(JsonBoolFieldEquals(R"({"e": True})", "e"));
  EXPECT_FALSE(JsonBoolFieldEquals(R"({"e": 1})", "e"));
  EXPECT_FALSE(JsonBoolFieldEquals(R"({"e": "true"})", "e"));
  EXPECT_FALSE(JsonBoolFieldEquals(R"({"e": tru)", "e"));
}

TEST(MlxAcceleratorManifestTest, VersionFourAdmission) {
  const std::string manifest = V4Manifest();
  EXPECT_TRUE(AdmitMlxV4ManifestForCurrentBuild(manifest));
  EXPECT_TRUE(LivePortraitMlxV4ManifestAdmittedForCurrentBuild(manifest));
  // Each pair breaks one field of a manifest that was just admitted. 805306368 stands in the text
  // twice, for preview and for economy, so that pattern runs on into the next line's key to pin
  // the preview limit. Renaming the schema key leaves its value in place, which shows that a
  // missing key refuses the manifest too.
  const std::pair<std::string, std::string> breaks[] = {
      {"\"manifest_version\": 4", "\"manifest_version\": \"4\""},
      {"805306368,\n  \"mlx_economy", "805306369,\n  \"mlx_economy"},
      {"\"arm64\"", "\"x86_64\""},
      {"\"approved\"", "\"pending\""},
      {"\"runtime_selection_enabled\": true", "\"runtime_selection_enabled\": false"},
      {"\"schema\"", "\"schema_name\""},
  };
  for (const auto& [from, to] : breaks) {
    EXPECT_FALSE(AdmitMlxV4ManifestForCurrentBuild(Replace(manifest, from, to))) << to;
  }
  // The other keys may be written with any spacing.
  EXPECT_TRUE(AdmitMlxV4ManifestForCurrentBuild(
      Replace(manifest, "\"manifest_version\": 4", "\"manifest_version\":4")));
}

TEST(MlxAcceleratorManifestTest, IdentityDecision) {
  // The identity field is the value expected after the call. For refusals it is also the value put
  // in beforehand, because a refusal must leave the output as it was.
  struct Case {
    const char* name;
    std::string manifest;
    StatusCode code;
    const char* message;
    MlxAcceleratorIdentity identity;
  };
  // One byte above the admitted limit, with every other field intact.
  const std::string v4_with_bad_cache_limit =
      Replace(V4Manifest(), "\"mlx_preview_cache_limit_bytes\": 805306368",
              "\"mlx_preview_cache_limit_bytes\": 805306369");
  // Two refusals are told apart by message. When the set name and digest fit version 1 but
  // approval or the switch does not, the manifest is known and "not approved for runtime
  // selection". When name and digest do not belong together, or a version-4 field is off, the
  // identity itself is refused, and empty text ends there as well.
  const Case cases[] = {
      {"version 4", V4Manifest(), StatusCode::kOk, "", MlxAcceleratorIdentity::kVersion4},
      {"version 1", V1Manifest(), StatusCode::kOk, "", MlxAcceleratorIdentity::kVersion1},
      {"version 1 pending", V1Manifest("pending"), StatusCode::kUnavailable,
       "MLX accelerator is not approved for runtime selection", MlxAcceleratorIdentity::kVersion4},
      {"version 1 disabled", V1Manifest("approved", "false"), StatusCode::kUnavailable,
       "MLX accelerator is not approved for runtime selection", MlxAcceleratorIdentity::kVersion4},
      {"unknown set", Replace(V1Manifest(), "decoder-v1", "decoder-v2"), StatusCode::kUnavailable,
       "MLX accelerator manifest identity is not approved", MlxAcceleratorIdentity::kVersion4},
      {"version 1 with another digest",
       Replace(V1Manifest(), kMlxV1ArtifactSetSha256, kMlxV4ArtifactSetSha256), StatusCode::kUnavailable,
       "MLX accelerator manifest identity is not approved", MlxAcceleratorIdentity::kVersion4},
      {"version 4 off by one", v4_with_bad_cache_limit, StatusCode::kUnavailable,
       "MLX accelerator manifest identity is not approved", MlxAcceleratorIdentity::kVersion4},
      {"empty", "", StatusCode::kUnavailable, "MLX accelerator manifest identity is not approved",
       MlxAcceleratorIdentity::kVersion4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A sentinel that no failure may overwrite.
    MlxAcceleratorIdentity identity = c.code == StatusCode::kOk ? MlxAcceleratorIdentity(99) : c.identity;
    // A successful case enters with 99, which is neither identity, so the comparison below passes
    // only if the call really wrote its answer.
    const Status status = DecideMlxAcceleratorIdentity(c.manifest, identity);
    EXPECT_EQ(status.code, c.code);
    EXPECT_EQ(status.message, c.message);
    EXPECT_EQ(identity, c.identity);
  }
  EXPECT_EQ(MlxArtifactSetSha256(MlxAcceleratorIdentity::kVersion1), kMlxV1ArtifactSetSha256);
  EXPECT_EQ(MlxArtifactSetSha256(MlxAcceleratorIdentity::kVersion4), kMlxV4ArtifactSetSha256);
}

}  // namespace
}  // namespace quorbelix::inference
