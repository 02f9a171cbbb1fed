/*
 * Checks how preview profile databases are written, parsed, loaded and saved. Databases built in
 * memory are serialised and read back, while hand-made JSON goes through the parser, where each
 * bad document must yield its own message. That JSON comes from nested builders for the document,
 * a profile and an identity, whose arguments replace single parts of a valid text. The save tests
 * install a hook that is called at the steps of a save and can make one fail or kill the process,
 * and then look at what is left on disk.
 */
#include "inference/cache/preview_profile_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <csignal>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/inference/cache/preview_profile_fixtures.h"
#include "tests/support/test_support.h"

namespace quorbelix::inference {
namespace {

using testing::ValidIdentity;

std::string Slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary that closes at the end of the statement, so the bytes are in the file
// before the next call reads it.
void Spill(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Names of the direct entries only, in an unspecified order. Callers therefore compare a count or
// at most one name.
std::vector<std::filesystem::path> Entries(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> out;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    out.push_back(entry.path().filename());
  return out;
}

// Bit-for-bit equality, so -0 and 0 and every last digit of a double count.
void ExpectIdentical(const PreviewProfileDatabase& a, const PreviewProfileDatabase& b) {
  // Must come first: equal databases have equal lengths, which the index loops below rely on. A
  // failure here leaves only this helper, not the calling test.
  ASSERT_EQ(a, b);
  for (std::size_t i = 0; i < a.profiles.size(); ++i) {
    for (std::size_t j = 0; j < a.profiles[i].samples.size(); ++j) {
      const ComparablePreviewSample& x = a.profiles[i].samples[j];
      const ComparablePreviewSample& y = b.profiles[i].samples[j];
      EXPECT_EQ(std::bit_cast<std::uint64_t>(x.neural_latency_ms),
                std::bit_cast<std::uint64_t>(y.neural_latency_ms));
      EXPECT_EQ(std::bit_cast<std::uint64_t>(x.headroom), std::bit_cast<std::uint64_t>(y.headroom));
    }
  }
}

// Random content that still meets the writer's rules, so a refused save counts as a failure. The
// model name holds the index, which keeps identities distinct, and stamps run from 1 to the number
// of profiles.
PreviewProfileDatabase RandomDatabase(std::mt19937_64& rng) {
  PreviewProfileDatabase db;
  // One range for both profiles and samples, from none up to 32; a document with 33 profiles is
  // refused.
  std::uniform_int_distribution<int> count(0, 32);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const int profiles = count(rng);
  // Above each stamp given out below: five profiles get stamps 1 to 5, and the next value is at
  // least 6.
  db.next_use_sequence = static_cast<std::uint64_t>(profiles) + 1 + (rng() % 1000);
  for (int p = 0; p < profiles; ++p) {
    PreviewProfileRecord r;
    r.identity = ValidIdentity(static_cast<PreviewTier>(rng() % 3), "model-" + std::to_string(p));
    r.identity.device_id = static_cast<std::int32_t>(rng() % 4);
    // Quotes and a two-byte UTF-8 character test the escaping and bytes outside ASCII.
    r.identity.driver_identity = (rng() % 2) ? "" : "drv \"quoted\" \xc3\xa9";
    r.identity.provider_artifact_sha256 = (rng() % 2) ? "" : std::string(64, 'C');
    const int samples = count(rng);
    for (int s = 0; s < samples; ++s) {
      // One in five is negative zero, which compares equal to 0 and is told apart only by its
      // bits. The others are a fraction in [0, 1) times a power of two from 2^-20 to 2^19, so the
      // text form has to cope with very small and large values.
      const double latency = rng() % 5 == 0 ? -0.0 : std::ldexp(unit(rng), static_cast<int>(rng() % 40) - 20);
      const double headroom = rng() % 3 == 0 ? -1.0 : unit(rng);
      r.samples.push_back({latency, headroom});
    }
    r.cache_hits = rng() % 100;
    r.cold_starts = rng() % 3;
    r.incomplete = rng() % 50;
    r.memory_pressure = rng() % 5;
    // The largest counter allowed or one less, where a number that passes through a double is
    // still exact.
    r.out_of_memory = kAdaptiveCounterLimit - (rng() % 2);
    // At least the number of samples held, as the writer refuses a smaller count.
    r.accepted_sample_count = samples + rng() % 1000;
    r.promotion_not_before_accepted_sample_count = rng() % 2 ? 0 : kAdaptiveCounterLimit;
    r.use_sequence = static_cast<std::uint64_t>(p) + 1;
    db.profiles.push_back(std::move(r));
  }
  return db;
}

TEST(PreviewProfileFileTest, EmptyDatabaseTextAndNumberForms) {
  EXPECT_EQ(
      SerializePreviewProfileDatabase({}),
      R"({"schema":"quorbelix-adaptive-preview-profile","version":3,"next_use_sequence":1,"profiles":[]})");
  PreviewProfileDatabase db;
  PreviewProfileRecord r;
  r.identity = ValidIdentity();
  // Chosen for their text: 12.5 and -1 print short, while 0.1 prints with 17 significant digits,
  // which is enough to restore any double.
  r.samples = {{12.5, -1.0}, {0.1, 1.0}, {1.0000000000000001e-05, 0.0}};
  r.accepted_sample_count = 3;
  r.use_sequence = 1;
  db.profiles.push_back(r);
  db.next_use_sequence = 2;
  const std::string text = SerializePreviewProfileDatabase(db);
  EXPECT_NE(text.find(R"({"neural_latency_ms":12.5,"headroom":-1})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"({"neural_latency_ms":0.10000000000000001,"headroom":1})"), std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("neural_latency_ms":1.0000000000000001e-05)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("device_id":0,"device_identity")"), std::string::npos) << text;
  // Holds only as long as the fixture's identity has no space in its fields.
  EXPECT_EQ(text.find(' '), std::string::npos);
}

TEST(PreviewProfileFileTest, RandomDatabasesSurviveSaveAndLoadBitForBit) {
  quorbelix::testing::ScratchDirectory scratch;
  // A fixed seed, so a failing round can be repeated.
  std::mt19937_64 rng(20261217);
  for (int round = 0; round < 40; ++round) {
    const PreviewProfileDatabase db = RandomDatabase(rng);
    const std::filesystem::path path = scratch.path() / "nested" / "profiles.json";
    ASSERT_TRUE(SavePreviewProfileDatabaseFile(path, db).ok()) << round;
    PreviewProfileDatabase loaded;
    loaded.next_use_sequence = 99;
    ASSERT_TRUE(LoadPreviewProfileDatabaseFile(path, loaded).ok()) << round;
    ExpectIdentical(db, loaded);
    EXPECT_EQ(Entries(path.parent_path()).size(), 1u) << "no temporary file is left behind";
  }
}

// Each case breaks a valid database and expects two refusals: an empty text from the serialiser
// and an invalid-argument status from the save.
TEST(PreviewProfileFileTest, TheWriterRefusesWhatItCannotReadBack) {
  PreviewProfileDatabase db;
  db.profiles.resize(1);
  db.profiles[0].identity = ValidIdentity();
  db.profiles[0].use_sequence = 1;
  db.next_use_sequence = 2;
  // If the base were already invalid, the cases below would pass without proving anything.
  ASSERT_FALSE(SerializePreviewProfileDatabase(db).empty());
  const std::vector<std::pair<const char*, void (*)(PreviewProfileDatabase&)>> breaks = {
      {"stamp not below next", [](PreviewProfileDatabase& d) { d.next_use_sequence = 1; }},
      {"stamp zero", [](PreviewProfileDatabase& d) { d.profiles[0].use_sequence = 0; }},
      {"counter 2^53",
       [](PreviewProfileDatabase& d) { d.profiles[0].cache_hits = kAdaptiveCounterLimit + 1; }},
      {"accepted below window",
       [](PreviewProfileDatabase& d) {
         // One sample in the window against an accepted count of 0.
         d.profiles[0].samples.push_back({1, -1});
       }},
      {"duplicate",
       [](PreviewProfileDatabase& d) {
         // Both copies keep stamp 1, which is below the next value, so the identity is what
         // clashes.
         d.profiles.push_back(d.profiles[0]);
         d.next_use_sequence = 3;
       }},
      {"bad sample",
       [](PreviewProfileDatabase& d) {
         d.profiles[0].samples.push_back({1, 2});
         // Matches the one sample, so the headroom of 2 is what gets refused.
         d.profiles[0].accepted_sample_count = 1;
       }},
      {"bad identity", [](PreviewProfileDatabase& d) { d.profiles[0].identity.platform = "a/b"; }},
  };
  quorbelix::testing::ScratchDirectory scratch;
  for (const auto& [name, apply] : breaks) {
    PreviewProfileDatabase broken = db;
    apply(broken);
    EXPECT_EQ(SerializePreviewProfileDatabase(broken), "") << name;
    const Status saved = SavePreviewProfileDatabaseFile(scratch.path() / "p.json", broken);
    EXPECT_EQ(saved.code, StatusCode::kInvalidArgument) << name;
    EXPECT_EQ(saved.message, "Adaptive profile database cannot be serialized safely") << name;
  }
  EXPECT_TRUE(Entries(scratch.path()).empty());
}

// A version-3 document with one profile whose parts the cases replace.
std::string Document(const std::string& profile,
                     const std::string& head = R"("version":3,"next_use_sequence":5)") {
  // The profile text goes between the brackets as it is: empty for no profiles, or several joined
  // by commas. With the default next value of 5, the highest stamp a profile may have is 4.
  return R"({"schema":"quorbelix-adaptive-preview-profile",)" + head + R"(,"profiles":[)" + profile + "]}";
}

// The tier is inserted as raw JSON, so a case can pass a string or an out-of-range number. Without
// the context field the identity has the shape that versions 1 and 2 use.
std::string IdentityJson(bool with_context = true, const std::string& tier = "1") {
  std::string s = R"({"policy_version":"p","plugin_build_identity":"b","platform":"x","cpu_identity":"c",)"
                  R"("system_memory_class":"m",)";
  if (with_context) s += R"("operating_context_identity":"o",)";
  s += R"("provider":"pr","provider_artifact_sha256":"","provider_configuration_sha256":"","device_id":0,)"
       R"("device_identity":"d","driver_identity":"","device_memory_class":"dm","runtime_identity":"r",)"
       R"("model_identity":"mo","decoder_descriptor":"de","precision":"fp32","input_dimensions":"i",)"
       R"("preprocessing_identity":"abi-1","tier":)" +
       tier + "}";
  return s;
}

// The defaults form a valid version-3 profile with one sample and a matching accepted count of 1.
// The counts fragment has to end with a comma, because the use sequence follows it directly; an
// empty fragment gives the version-1 shape.
std::string Profile(const std::string& samples = R"([{"neural_latency_ms":1,"headroom":-1}])",
                    const std::string& counts =
                        R"("accepted_sample_count":1,"promotion_not_before_accepted_sample_count":0,)",
                    const std::string& identity = IdentityJson(),
                    const std::string& excluded = R"({"cache_hits":0,"cold_starts":0,"incomplete":0})",
                    const std::string& use = "1") {
  return R"({"identity":)" + identity + R"(,"samples":)" + samples + R"(,"excluded":)" + excluded +
         R"(,"events":{"memory_pressure":0,"out_of_memory":0},)" + counts + R"("use_sequence":)" + use + "}";
}

// Parsing stops with a single message, so each document must be valid up to the point that its
// message is about.
TEST(PreviewProfileFileTest, EveryParserMessage) {
  std::string many_values = "[";
  for (int i = 0; i < 8192; ++i) many_values += "0,";
  many_values += "0]";
  std::string too_many_profiles = "[";
  // The objects are empty, so the expected message also shows that the number of profiles is
  // checked before their content.
  for (int i = 0; i < 33; ++i) too_many_profiles += std::string(i ? "," : "") + "{}";
  too_many_profiles += "]";
  // In a version-3 document this fails for its missing counts, before the missing context field in
  // its identity is reported.
  const std::string v1_profile = Profile(R"([])", "", IdentityJson(false));
  // Several rows sit just past a bound. 319 letters and two newline escapes decode to 321 bytes,
  // one more than allowed. The accepted count 9007199254740992 is 2^53, one above the limit. Stamp
  // 5 against a next value of 5 fails because the next value must be strictly greater.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "adaptive preview profile JSON is empty or too large"},
      {std::string(kPreviewProfileFileByteLimit + 1, ' '),
       "adaptive preview profile JSON is empty or too large"},
      {"{} x", "trailing JSON data"},
      {"[", "unexpected end of JSON"},
      {"[[[[[[[[[[]]]]]]]]]]", "JSON nesting is too deep"},
      {many_values, "JSON has too many values"},
      {"[x]", "unsupported JSON token"},
      {"[1 2]", "JSON array is missing a comma"},
      {R"({"a":1,"a":2})", "duplicate JSON object key"},
      {R"({"a" 1})", "JSON object is missing a colon"},
      {R"({"a":1 "b":2})", "JSON object is missing a comma"},
      {"-", "truncated JSON number"},
      {"[-x]", "invalid JSON number"},
      {"[1.]", "invalid JSON number fraction"},
      {"[1e+]", "invalid JSON number exponent"},
      {"[1e999]", "JSON number is out of range"},
      {"{1:2}", "expected a JSON string"},
      {R"(["abc)", "unterminated JSON string"},
      {"[\"a\tb\"]", "unescaped JSON control character"},
      {"[\"\\", "truncated JSON escape"},
      {R"(["\u0041"])", "unsupported JSON escape"},
      {"{\"" + std::string(321, 'k') + "\":1}", "JSON string is too long"},
      {"[\"" + std::string(319, 'k') + "\\n\\n\"]", "JSON string is too long"},
      {"[]", "adaptive preview profile has an unknown or missing field"},
      {Document("", R"("version":3,"next_use_sequence":5,"extra":1)"),
       "adaptive preview profile has an unknown or missing field"},
      {Document("", R"("version":4,"next_use_sequence":5)"),
       "adaptive preview profile schema or version is invalid"},
      {Document("", R"("version":3,"next_use_sequence":0)"),
       "adaptive preview profile schema or version is invalid"},
      {Document("", R"("version":2.5,"next_use_sequence":5)"),
       "adaptive preview profile schema or version is invalid"},
      {R"({"schema":"other","version":3,"next_use_sequence":1,"profiles":[]})",
       "adaptive preview profile schema or version is invalid"},
      {R"({"schema":"quorbelix-adaptive-preview-profile","version":3,"next_use_sequence":1,"profiles":)" +
           too_many_profiles + "}",
       "adaptive preview profile count exceeds its bound"},
      {Document(v1_profile), "profile has an unknown or missing field"},
      {Document(Profile(R"([])",
                        R"("accepted_sample_count":0,"promotion_not_before_accepted_sample_count":0,)",
                        IdentityJson(false))),
       "profile identity has an unknown or missing field"},
      {Document(Profile(R"([])",
                        R"("accepted_sample_count":0,"promotion_not_before_accepted_sample_count":0,)",
                        IdentityJson(true, "\"1\""))),
       "profile identity field has the wrong JSON type"},
      {Document(Profile(R"([])",
                        R"("accepted_sample_count":0,"promotion_not_before_accepted_sample_count":0,)",
                        IdentityJson(true, "3"))),
       "preview profile tier is invalid"},
      {Document(Profile("{}")), "profile samples are missing or exceed the rolling bound"},
      {Document(Profile(R"([{"neural_latency_ms":1}])")), "profile sample has an unknown or missing field"},
      {Document(Profile(R"([{"neural_latency_ms":1,"headroom":1.5}])")), "profile sample is invalid"},
      {Document(Profile(R"([{"neural_latency_ms":1,"headroom":"0.5"}])")), "profile sample is invalid"},
      {Document(Profile(R"([{"neural_latency_ms":1,"headroom":-1}])",
                        R"("accepted_sample_count":0,"promotion_not_before_accepted_sample_count":0,)")),
       "profile accepted sample count is invalid"},
      {Document(Profile(R"([])", R"("accepted_sample_count":9007199254740992,)"
                                 R"("promotion_not_before_accepted_sample_count":0,)")),
       "profile accepted sample count is invalid"},
      {Document(Profile(R"([])",
                        R"("accepted_sample_count":0,"promotion_not_before_accepted_sample_count":0,)",
                        IdentityJson(), R"({"cache_hits":0,"cold_starts":0,"incomplete":0,"x":0})")),
       "profile exclusion counters are invalid"},
      {Document(Profile(R"([])",
                        R"("accepted_sample_count":0,"promotion_not_before_accepted_sample_count":0,)",
                        IdentityJson(), R"({"cache_hits":0,"cold_starts":0,"incomplete":0})", "1.5")),
       "profile use sequence is invalid"},
      {Document(Profile(R"([])",
                        R"("accepted_sample_count":0,"promotion_not_before_accepted_sample_count":0,)",
                        IdentityJson(), R"({"cache_hits":0,"cold_starts":0,"incomplete":0})", "0")),
       "adaptive preview profile use sequence must be positive"},
      {Document(Profile() + "," + Profile()), "adaptive preview profile contains a duplicate identity"},
      {Document(Profile(R"([])",
                        R"("accepted_sample_count":0,"promotion_not_before_accepted_sample_count":0,)",
                        IdentityJson(), R"({"cache_hits":0,"cold_starts":0,"incomplete":0})", "5")),
       "adaptive preview next-use sequence must exceed all profiles"},
  };
  for (const auto& [text, message] : cases) {
    PreviewProfileDatabase db;
    // Marker values: the database must keep its 42, and the error must lose its old text.
    db.next_use_sequence = 42;
    std::string error = "stale";
    EXPECT_FALSE(ParsePreviewProfileDatabase(text, db, &error)) << message;
    EXPECT_EQ(error, message) << text.substr(0, 200);
    EXPECT_EQ(db.next_use_sequence, 42u) << "a failed parse leaves the database untouched";
  }
  // An events object with a missing key, reached only after the exclusion counters are fine.
  std::string events = Document(Profile());
  // Removes the 18 characters of the key, its value and the comma in front, which leaves valid
  // JSON. The search text has to match what Profile writes; otherwise find returns npos and
  // replace throws.
  events.replace(events.find(R"(,"out_of_memory":0)"), 18, "");
  std::string error;
  PreviewProfileDatabase db;
  EXPECT_FALSE(ParsePreviewProfileDatabase(events, db, &error));
  EXPECT_EQ(error, "profile event counters are invalid");
}

TEST(PreviewProfileFileTest, AcceptedBoundsWhitespaceAndMigration) {
  PreviewProfileDatabase db;
  std::string error;
  // The highest accepted count, 2^53 - 1; one more is refused in the test above. Whitespace around
  // the document does not count as trailing data.
  const std::string limit = Document(Profile(R"([])", R"("accepted_sample_count":9007199254740991,)"
                                                      R"("promotion_not_before_accepted_sample_count":3,)"));
  ASSERT_TRUE(ParsePreviewProfileDatabase(" \n" + limit + "\t\r\n", db, &error)) << error;
  EXPECT_EQ(db.profiles[0].accepted_sample_count, kAdaptiveCounterLimit);
  // 320 decoded bytes, two of them escapes, pass the string bound and fail only the document shape.
  EXPECT_FALSE(ParsePreviewProfileDatabase("{\"" + std::string(318, 'k') + "\\n\\n\":1}", db, &error));
  EXPECT_EQ(error, "adaptive preview profile has an unknown or missing field");

  // Version 1 has neither the two counts nor the context. The accepted count is then taken from
  // the samples, here 2, the floor becomes 0 and the context is filled in.
  const std::string v1 =
      Document(Profile(R"([{"neural_latency_ms":7,"headroom":0.5},{"neural_latency_ms":9,"headroom":-1}])",
                       "", IdentityJson(false, "2")),
               R"("version":1,"next_use_sequence":5)");
  ASSERT_TRUE(ParsePreviewProfileDatabase(v1, db, &error)) << error;
  ASSERT_EQ(db.profiles.size(), 1u);
  EXPECT_EQ(db.profiles[0].accepted_sample_count, 2u);
  EXPECT_EQ(db.profiles[0].promotion_not_before_accepted_sample_count, 0u);
  EXPECT_EQ(db.profiles[0].identity.operating_context_identity, "operating-unknown");
  EXPECT_EQ(db.profiles[0].identity.tier, PreviewTier::kFull);
  // Version 2 has the counts, so 4 and 12 are read from the text and only the context needs
  // filling in.
  const std::string v2 = Document(Profile(R"([])",
                                          R"("accepted_sample_count":4,)"
                                          R"("promotion_not_before_accepted_sample_count":12,)",
                                          IdentityJson(false)),
                                  R"("version":2,"next_use_sequence":5)");
  ASSERT_TRUE(ParsePreviewProfileDatabase(v2, db, &error)) << error;
  EXPECT_EQ(db.profiles[0].promotion_not_before_accepted_sample_count, 12u);
  EXPECT_EQ(db.profiles[0].identity.operating_context_identity, "operating-unknown");
}

TEST(PreviewProfileFileTest, LoadReadsOnlyBoundedRegularFiles) {
  quorbelix::testing::ScratchDirectory scratch;
  PreviewProfileDatabase db;
  // Content that makes a reset visible: a missing file counts as an empty database, so the load
  // succeeds and clears both fields.
  db.next_use_sequence = 9;
  db.profiles.resize(1);
  Status s = LoadPreviewProfileDatabaseFile(scratch.path() / "missing.json", db);
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(db, PreviewProfileDatabase{});

  // Set again because the load has just reset it. The three failing loads that follow must leave
  // it at 9.
  db.next_use_sequence = 9;
  s = LoadPreviewProfileDatabaseFile(scratch.path(), db);
  EXPECT_EQ(s.code, StatusCode::kInvalidArgument);
  EXPECT_EQ(s.message, "Adaptive profile path is not a regular file");
  const std::filesystem::path big = scratch.path() / "big.json";
  // Spaces alone would also fail in the parser, but with another message, so this shows that the
  // file's size is checked before its text is parsed.
  Spill(big, std::string(kPreviewProfileFileByteLimit + 1, ' '));
  s = LoadPreviewProfileDatabaseFile(big, db);
  EXPECT_EQ(s.message, "Adaptive profile file exceeds its byte limit");
  const std::filesystem::path bad = scratch.path() / "bad.json";
  Spill(bad,
        R"({"schema":"quorbelix-adaptive-preview-profile","version":4,"next_use_sequence":1,"profiles":[]})");
  s = LoadPreviewProfileDatabaseFile(bad, db);
  EXPECT_EQ(s.code, StatusCode::kInvalidArgument);
  EXPECT_EQ(s.message,
            "Adaptive profile file is invalid: adaptive preview profile schema or version is invalid");
  EXPECT_EQ(db.next_use_sequence, 9u);
}

class SaveHookTest : public ::testing::Test {
 protected:
  // Runs after a failed assertion as well. A hook left installed would use captures of a finished
  // test during a later save.
  ~SaveHookTest() override { SetPreviewProfileSaveHookForTesting({}); }

  PreviewProfileDatabase Database(int samples) {
    PreviewProfileDatabase db;
    PreviewProfileRecord r;
    r.identity = ValidIdentity();
    for (int i = 0; i < samples; ++i) r.samples.push_back({10.0 + i, -1});
    r.accepted_sample_count = samples;
    r.use_sequence = 1;
    db.profiles.push_back(r);
    db.next_use_sequence = 2;
    return db;
  }
  quorbelix::testing::ScratchDirectory scratch_;
  // Built from scratch_, so it has to be declared after it.
  std::filesystem::path path_ = scratch_.path() / "profiles.json";
};

TEST_F(SaveHookTest, TheTemporaryFileIsPrivateAndAFailedRenameRemovesIt) {
  ASSERT_TRUE(SavePreviewProfileDatabaseFile(path_, Database(1)).ok());
  const std::string old_text = Slurp(path_);
  mode_t temporary_mode = 0;
  // Returning false makes the save fail at that step; returning true lets it go on.
  SetPreviewProfileSaveHookForTesting([&](PreviewProfileSaveStep step) {
    if (step == PreviewProfileSaveStep::kWrite) {
      // By the write step the temporary file exists in the same folder, and is found as the entry
      // that isn't the final path. If none were found, the mode would stay 0 and fail the check
      // below.
      for (const auto& entry : std::filesystem::directory_iterator(scratch_.path())) {
        struct stat st {};
        if (entry.path() != path_ && ::stat(entry.path().c_str(), &st) == 0)
          temporary_mode = st.st_mode & 0777;
      }
    }
    return step != PreviewProfileSaveStep::kRename;
  });
  const Status s = SavePreviewProfileDatabaseFile(path_, Database(2));
  EXPECT_EQ(s.code, StatusCode::kInternal);
  EXPECT_EQ(s.message, "Cannot atomically replace the adaptive profile file");
  EXPECT_EQ(temporary_mode, 0600u);
  EXPECT_EQ(Slurp(path_), old_text);
  EXPECT_EQ(Entries(scratch_.path()), std::vector<std::filesystem::path>{"profiles.json"});
}

TEST_F(SaveHookTest, EachFailingStepReportsItselfAndLeavesNoTemporaryFile) {
  // Writing, syncing and the other steps are made to fail in turn; the first two share one
  // message, so the text can't tell them apart.
  const std::pair<PreviewProfileSaveStep, const char*> cases[] = {
      {PreviewProfileSaveStep::kCreateDirectory, "Cannot create the adaptive profile directory"},
      {PreviewProfileSaveStep::kCreateTemporary, "Cannot create the temporary profile file"},
      {PreviewProfileSaveStep::kWrite, "Cannot write and flush the adaptive profile file"},
      {PreviewProfileSaveStep::kSync, "Cannot write and flush the adaptive profile file"},
      {PreviewProfileSaveStep::kReadBack, "Cannot read the adaptive profile file"},
  };
  for (const auto& [failing, message] : cases) {
    SetPreviewProfileSaveHookForTesting([failing](PreviewProfileSaveStep step) { return step != failing; });
    const Status s = SavePreviewProfileDatabaseFile(path_, Database(1));
    EXPECT_EQ(s.code, StatusCode::kInternal) << message;
    EXPECT_EQ(s.message, message);
    // The folder can be empty only because no save has succeeded in this test and the stray file
    // is created after the loop.
    EXPECT_TRUE(Entries(scratch_.path()).empty()) << message;
  }
  // Now without the hook: a plain file stands where the folder should be, so the real creation
  // fails and has to give the same message.
  SetPreviewProfileSaveHookForTesting({});
  Spill(scratch_.path() / "file", "x");
  const Status s = SavePreviewProfileDatabaseFile(scratch_.path() / "file" / "p.json", Database(1));
  EXPECT_EQ(s.message, "Cannot create the adaptive profile directory");
}

// For each step a child process is killed there while it replaces an old database with a new one;
// the parent then loads what is left.
TEST_F(SaveHookTest, AProcessKilledAtAnyStepLeavesAFileThatLoadsOldOrNew) {
  const PreviewProfileDatabase old_db = Database(1);
  const PreviewProfileDatabase new_db = Database(3);
  // Steps are walked by number, so the enum values from the first to the last must be consecutive.
  for (int k = static_cast<int>(PreviewProfileSaveStep::kCreateDirectory);
       k <= static_cast<int>(PreviewProfileSaveStep::kDone); ++k) {
    ASSERT_TRUE(SavePreviewProfileDatabaseFile(path_, old_db).ok());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Set after the fork, so only the child has this hook. SIGKILL can't be caught, so the child
      // runs no destructor and no cleanup, as in a real crash.
      SetPreviewProfileSaveHookForTesting([k](PreviewProfileSaveStep step) {
        if (static_cast<int>(step) == k) ::raise(SIGKILL);
        return true;
      });
      // Returns only if the kill never came. The child then leaves through _exit, so it neither
      // goes on with the parent's test code nor runs destructors or exit handlers.
      SavePreviewProfileDatabaseFile(path_, new_db);
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // An exit with 3 means that the save never reached step k, and fails here.
    ASSERT_TRUE(WIFSIGNALED(status)) << k;
    PreviewProfileDatabase loaded;
    ASSERT_TRUE(LoadPreviewProfileDatabaseFile(path_, loaded).ok()) << k;
    // The rename step is announced before the rename takes effect, so a kill there still leaves
    // the old file; only at the last step is the new one in place.
    if (k == static_cast<int>(PreviewProfileSaveStep::kDone)) {
      EXPECT_EQ(loaded, new_db);
    } else {
      EXPECT_EQ(loaded, old_db) << k;
    }
    // A killed child can't remove its temporary file, so this does it before the next round.
    for (const auto& entry : Entries(scratch_.path())) {
      if (entry != "profiles.json") std::filesystem::remove(scratch_.path() / entry);
    }
  }
}

}  // namespace
}  // namespace quorbelix::inference
