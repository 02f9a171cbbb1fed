/*
 * Checks how a render plan is built and compared with what is then executed. Control inputs become
 * a ParameterSnapshot, which goes into RenderPlan::Create together with host capabilities and
 * temporal requirements. Frame samples are checked against requirements to form a FrameSampleSet,
 * and MatchesExecution compares a snapshot and such a set with the plan. Source identity 2 and the
 * name plan.a recur as helper defaults because snapshot, samples and plan must agree on them to
 * match. Hashes are compared with a separate calculation, with fixed numbers, or with each other.
 */
#include "renderer/exchange/render_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace quorbelix::native {
namespace {

constexpr FrameTime kTime{48, 24};

// Every canonical control at its default.
std::vector<ParameterInput> DefaultInputs() {
  // The list follows schema order, so inputs[i] belongs to schema entry i; tests that pick an
  // input by index rely on that.
  std::vector<ParameterInput> inputs;
  for (const CanonicalParameterEntry& entry : CanonicalParameterSchema())
    inputs.push_back({entry.name, entry.default_value});
  return inputs;
}

// Returns a reference into the schema itself, which callers keep using after the call, so the
// schema's storage has to outlive the loop. A kind with no entry throws and fails the test at
// once.
const CanonicalParameterEntry& FirstOfKind(CanonicalParameterKind kind) {
  for (const CanonicalParameterEntry& entry : CanonicalParameterSchema())
    if (entry.kind == kind) return entry;
  throw std::logic_error("no control of that kind");
}

// For valid inputs only: std::get throws if Create returned an error. The fixed arguments are
// schema version 1, first identity 1 and request identity 3, so tests that call it vary just the
// inputs and the source identity.
ParameterSnapshot Snapshot(const std::vector<ParameterInput>& inputs, std::uint64_t source = 2) {
  return std::get<ParameterSnapshot>(ParameterSnapshot::Create(1, kTime, 1, source, 3, inputs));
}

// The fingerprint written out as the bytes it covers, hashed afterwards.
std::uint64_t ReferenceFingerprint(FrameTime time, std::uint64_t first, std::uint64_t second,
                                   const std::vector<CanonicalParameterValue>& values) {
  // Collecting the bytes first and hashing them in a second pass keeps the expected layout
  // readable: time value, time scale, two identities, then each control in the order given.
  std::string bytes;
  const auto word = [&](std::uint64_t v) {
    // Lowest byte first whatever the machine's byte order: the time value 48 becomes 0x30 followed
    // by seven zero bytes.
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>(v >> (8 * i)));
  };
  word(time.value);
  word(time.scale);
  word(first);
  word(second);
  for (const auto& v : values) {
    // The length goes in front of the name so that the end of the name, and the start of the value
    // after it, cannot be read in two ways.
    word(v.name.size());
    bytes += v.name;
    // The bit pattern is hashed, not the numeric value, so 0.0 and -0.0 would give different
    // fingerprints although they compare equal.
    word(std::bit_cast<std::uint64_t>(v.value));
  }
  std::uint64_t h = 0x2624249AB583FF45ULL;
  // FNV-1a step: xor the byte in, then multiply modulo 2^64. Without the unsigned char cast, a
  // byte of 0x80 or more could be sign-extended where char is signed and would flip the upper 56
  // bits too.
  for (const char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  return h;
}

TEST(ParameterSnapshotTest, HoldsEveryControlInSchemaOrderUnderItsFingerprint) {
  std::vector<ParameterInput> inputs = DefaultInputs();
  std::reverse(inputs.begin(), inputs.end());  // input order does not matter
  const ParameterSnapshot snapshot = Snapshot(inputs);
  const auto schema = CanonicalParameterSchema();
  // Has to stop the test on a mismatch, since the loop below indexes both sequences by the
  // schema's size.
  ASSERT_EQ(snapshot.values().size(), schema.size());
  for (std::size_t i = 0; i < schema.size(); ++i) {
    EXPECT_EQ(snapshot.values()[i].name, schema[i].name);
    EXPECT_EQ(snapshot.Find(schema[i].name), schema[i].default_value);
  }
  EXPECT_EQ(snapshot.Find("no_such_control"), std::nullopt);
  // The 1 and 2 are the first identity and the default source identity that Snapshot() passes to
  // Create.
  EXPECT_EQ(snapshot.fingerprint(), ReferenceFingerprint(kTime, 1, 2, snapshot.values()));

  // The third identity is carried but not fingerprinted; the two-identity overload sets it to 0.
  const auto without_request = std::get<ParameterSnapshot>(ParameterSnapshot::Create(1, kTime, 1, 2, inputs));
  EXPECT_EQ(snapshot.request_identity(), 3u);
  EXPECT_EQ(without_request.request_identity(), 0u);
  EXPECT_EQ(without_request.fingerprint(), snapshot.fingerprint());
  // Time, identities and values are.
  EXPECT_NE(std::get<ParameterSnapshot>(ParameterSnapshot::Create(1, {48, 25}, 1, 2, inputs)).fingerprint(),
            snapshot.fingerprint());
  EXPECT_NE(Snapshot(inputs, 9).fingerprint(), snapshot.fingerprint());
}

// Values out of range are corrected, not refused. The fingerprint has to cover the corrected
// values, since those are what the snapshot hands out.
TEST(ParameterSnapshotTest, ClampsToTheHardRangeAndStoresNegativeZeroAsZero) {
  const auto& face = CanonicalFaceParameterSchema()[0];
  const auto& boolean = FirstOfKind(CanonicalParameterKind::kBoolean);
  const auto& integer = FirstOfKind(CanonicalParameterKind::kInteger);
  std::vector<ParameterInput> inputs = DefaultInputs();
  for (ParameterInput& input : inputs) {
    if (input.name == face.name) input.value = face.hard_maximum + 100.0;
    // 2.0 is a whole number, so it passes the integrality check and is clamped to 1.0; a fraction
    // such as 0.5 is an error instead.
    if (input.name == boolean.name) input.value = 2.0;
    if (input.name == integer.name) input.value = integer.hard_minimum - 5.0;
  }
  const ParameterSnapshot clamped = Snapshot(inputs);
  EXPECT_EQ(clamped.Find(face.name), face.hard_maximum);
  EXPECT_EQ(clamped.Find(boolean.name), 1.0);
  EXPECT_EQ(clamped.Find(integer.name), integer.hard_minimum);
  EXPECT_EQ(clamped.fingerprint(), ReferenceFingerprint(kTime, 1, 2, clamped.values()));

  // The zero checks need a range that reaches down to 0. With a hard minimum above 0, clamping
  // would replace -0.0 and its sign would no longer be tested.
  ASSERT_LE(face.hard_minimum, 0.0);
  for (ParameterInput& input : inputs)
    if (input.name == face.name) input.value = -0.0;
  const ParameterSnapshot negative_zero = Snapshot(inputs);
  for (ParameterInput& input : inputs)
    if (input.name == face.name) input.value = 0.0;
  ASSERT_TRUE(negative_zero.Find(face.name).has_value());
  // signbit is needed because -0.0 == 0.0 is true, so an ordinary comparison would pass even if
  // the sign had been kept.
  EXPECT_FALSE(std::signbit(*negative_zero.Find(face.name)));
  // Holds only if the sign is dropped before hashing, as the two zeros differ in their top bit.
  EXPECT_EQ(negative_zero.fingerprint(), Snapshot(inputs).fingerprint());
}

TEST(ParameterSnapshotTest, ErrorsNameTheFirstOffendingControl) {
  const std::string face = std::string(CanonicalFaceParameterSchema()[0].name);
  const std::string later_face = std::string(CanonicalFaceParameterSchema()[3].name);
  const std::string boolean = std::string(FirstOfKind(CanonicalParameterKind::kBoolean).name);
  const std::string choice = std::string(FirstOfKind(CanonicalParameterKind::kChoice).name);
  // Leaves the list unchanged if no input has the name, so the name must come from the schema.
  const auto set = [](std::vector<ParameterInput>& inputs, const std::string& name, double value) {
    for (ParameterInput& input : inputs)
      if (input.name == name) input.value = value;
  };
  const auto drop = [](std::vector<ParameterInput>& inputs, const std::string& name) {
    std::erase_if(inputs, [&](const ParameterInput& input) { return input.name == name; });
  };
  using Code = ParameterSnapshotErrorCode;
  // Each edit is applied to a fresh default list, and the whole error is compared: the code as
  // well as the control it names.
  struct Case {
    const char* what;
    std::uint32_t version;
    std::function<void(std::vector<ParameterInput>&)> edit;
    ParameterSnapshotError error;
  };
  const std::string unknown = "no_such_control";
  const Case cases[] = {
      {"schema version 2", 2, [](auto&) {}, {Code::kSchemaVersion, ""}},
      {"unknown name",
       1,
       [&](auto& in) {
         in.push_back({unknown, 0.0});
       },
       {Code::kUnknownName, unknown}},
      {"name given twice",
       1,
       [&](auto& in) {
         // The list is in schema order, so in[5] is the control that the expected error takes from
         // schema entry 5.
         in.push_back({in[5].name, 0.0});
       },
       {Code::kDuplicateName, std::string(CanonicalParameterSchema()[5].name)}},
      {"first missing in schema order",
       1,
       [&](auto& in) {
         // The later control is dropped first, yet the error must name the earlier one: missing
         // controls are looked for in schema order.
         drop(in, later_face);
         drop(in, face);
       },
       {Code::kMissingName, face}},
      {"NaN", 1, [&](auto& in) { set(in, face, std::nan("")); }, {Code::kNotFinite, face}},
      {"infinity",
       1,
       [&](auto& in) { set(in, face, -std::numeric_limits<double>::infinity()); },
       {Code::kNotFinite, face}},
      {"fractional boolean", 1, [&](auto& in) { set(in, boolean, 0.5); }, {Code::kNotIntegral, boolean}},
      {"fractional choice", 1, [&](auto& in) { set(in, choice, 1.25); }, {Code::kNotIntegral, choice}},
      {"inputs checked in order",
       1,
       [&](auto& in) {
         set(in, later_face, std::nan(""));
         // The unknown name sits at the end of the list, behind the NaN, so the error for the
         // earlier input wins.
         in.push_back({unknown, 0.0});
       },
       {Code::kNotFinite, later_face}},
      {"an input error before a missing control",
       1,
       [&](auto& in) {
         // Missing controls are reported only once every input has passed, so the unknown name at
         // the end hides the dropped control.
         drop(in, face);
         in.push_back({unknown, 0.0});
       },
       {Code::kUnknownName, unknown}},
  };
  for (const Case& c : cases) {
    std::vector<ParameterInput> inputs = DefaultInputs();
    c.edit(inputs);
    const auto result = ParameterSnapshot::Create(c.version, kTime, 1, 2, inputs);
    // Stops the test before std::get would throw on an accepted snapshot.
    ASSERT_TRUE(std::holds_alternative<ParameterSnapshotError>(result)) << c.what;
    EXPECT_EQ(std::get<ParameterSnapshotError>(result), c.error) << c.what;
  }
  // A fraction is fine for a double control.
  std::vector<ParameterInput> inputs = DefaultInputs();
  set(inputs, face, 0.125);
  // 0.125 is exact in binary, so equality is a fair test that the fraction was neither rounded nor
  // clamped.
  EXPECT_EQ(Snapshot(inputs).Find(face), 0.125);
}

TEST(HostCapabilitiesTest, ChecksVersionNameAndVersionText) {
  struct Case {
    const char* what;
    std::uint32_t version;
    std::string name;
    std::string host_version;
    bool accepted;
  };
  // Names take 1 to 96 bytes without spaces or slashes. Version text takes 1 to 128 bytes and may
  // hold spaces and brackets, but no line feed, carriage return or zero byte. The zero-byte case
  // passes the length 2 explicitly; built from the bare literal, the string would end at the zero
  // and be the valid text "1".
  const Case cases[] = {
      {"every identifier character", 1, "Host-App_2.0:beta", "25.1 (build 7)", true},
      {"version 2", 2, "Host", "1", false},
      {"name with a space", 1, "Host App", "1", false},
      {"name with a slash", 1, "Host/App", "1", false},
      {"empty name", 1, "", "1", false},
      {"name of 96 bytes", 1, std::string(96, 'h'), "1", true},
      {"name of 97 bytes", 1, std::string(97, 'h'), "1", false},
      {"empty host version", 1, "Host", "", false},
      {"host version with a line feed", 1, "Host", "1\n2", false},
      {"host version with a carriage return", 1, "Host", "1\r", false},
      {"host version with a zero byte", 1, "Host", std::string("1\0", 2), false},
      {"host version of 128 bytes", 1, "Host", std::string(128, 'v'), true},
      {"host version of 129 bytes", 1, "Host", std::string(129, 'v'), false},
  };
  for (const Case& c : cases) {
    const auto host = HostCapabilities::Create(c.version, c.name, c.host_version, {5, 6});
    EXPECT_EQ(host.has_value(), c.accepted) << c.what;
    if (host) {
      EXPECT_EQ(host->host_name(), c.name) << c.what;
    }
  }
}

// A reference is an input index and a frame offset: "prev" is input 0 one frame back, "matte.next"
// is input 1 two frames ahead. The first flag marks a frame as required, so "prev" must be
// supplied and "matte.next" may be absent.
std::vector<TemporalRequirement> TwoRequirements() {
  return {{{0, -1}, "prev", {1, 0, 0}}, {{1, 2}, "matte.next", {0, 2, 255}}};
}

TEST(TemporalRequirementsTest, DigestFoldsCountReferencesKeysAndFlags) {
  // Values worked out independently of this code.
  EXPECT_EQ(TemporalRequirements::Create({})->digest(), 0xa8c7f832281a39c5ULL);
  // A fixed number also catches a change of field order or width, which comparing two digests from
  // the same code would miss.
  EXPECT_EQ(TemporalRequirements::Create(TwoRequirements())->digest(), 0x0b8cf11d303f4147ULL);
  auto flag_changed = TwoRequirements();
  // Lowers the last flag of the last entry from 255 to 254, so a digest that stopped short of the
  // final byte would fail.
  flag_changed[1].flags[2] = 254;
  EXPECT_NE(TemporalRequirements::Create(flag_changed)->digest(), 0x0b8cf11d303f4147ULL);
}

TEST(TemporalRequirementsTest, RefusesTooManyBadKeysAndDuplicates) {
  const auto many = [](std::size_t n) {
    std::vector<TemporalRequirement> list;
    // The offsets differ while the key stays the same, so no two entries are duplicates and the
    // count alone decides.
    for (std::size_t i = 0; i < n; ++i) list.push_back({{0, static_cast<std::int64_t>(i)}, "frame", {}});
    return list;
  };
  struct Case {
    const char* what;
    std::vector<TemporalRequirement> list;
    bool accepted;
  };
  // At most 16 entries, with keys of 1 to 64 bytes. Two entries clash when input, offset and key
  // all agree; flags do not count, so the pair that differs just in its first flag is still
  // refused.
  const Case cases[] = {
      {"sixteen", many(16), true},
      {"seventeen", many(17), false},
      {"key with a space", {{{0, 0}, "prev frame", {}}}, false},
      {"empty key", {{{0, 0}, "", {}}}, false},
      {"key of 64 bytes", {{{0, 0}, std::string(64, 'k'), {}}}, true},
      {"key of 65 bytes", {{{0, 0}, std::string(65, 'k'), {}}}, false},
      {"same reference and key", {{{0, 1}, "next", {1, 0, 0}}, {{0, 1}, "next", {0, 0, 0}}}, false},
      {"same key, other frame", {{{0, 1}, "next", {}}, {{0, 2}, "next", {}}}, true},
      {"same key, other input", {{{0, 1}, "next", {}}, {{1, 1}, "next", {}}}, true},
      {"same frame, other key", {{{0, 1}, "next", {}}, {{0, 1}, "next2", {}}}, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TemporalRequirements::Create(c.list).has_value(), c.accepted) << c.what;
}

class FrameSampleSetTest : public ::testing::Test {
 protected:
  FrameSampleSetTest() {
    layout_.bounds = layout_.valid = {0, 0, 2, 2};
    // Two pixels in 8 bytes, so two rows fill the 16 bytes of pixels_ exactly. Change bounds, row
    // size and buffer together.
    layout_.row_bytes = 8;
  }

  // Builds a sample that passes every check for the given requirement. Source identity 2 and
  // "plan.a" equal the defaults of Snapshot() and Plan(), which the provenance check depends on.
  // The sample points into pixels_ and does not own it.
  FrameSample Sample(const TemporalRequirement& requirement) const {
    return {requirement.reference, requirement.key, 2, "plan.a", pixels_.data(), layout_};
  }

  std::vector<unsigned char> pixels_ = std::vector<unsigned char>(16);
  FrameLayout layout_;
  TemporalRequirements requirements_ =
      *TemporalRequirements::Create(TwoRequirements());  // "prev" is required
};

TEST_F(FrameSampleSetTest, AcceptsEveryRequiredFrameAndKeepsTheDigest) {
  const auto& wanted = requirements_.requirements();
  // The first list is in reverse order and the second leaves out the optional frame; both are
  // accepted, and the digest is that of the requirements, whichever samples came.
  for (const auto& samples : {std::vector<FrameSample>{Sample(wanted[1]), Sample(wanted[0])},
                              std::vector<FrameSample>{Sample(wanted[0])}}) {
    const auto result = FrameSampleSet::Create(requirements_, samples);
    ASSERT_TRUE(std::holds_alternative<FrameSampleSet>(result));
    EXPECT_EQ(std::get<FrameSampleSet>(result).requirements_digest(), requirements_.digest());
    EXPECT_EQ(std::get<FrameSampleSet>(result).samples().size(), samples.size());
  }
}

TEST_F(FrameSampleSetTest, ErrorsCarryTheOffendingKeyAndReference) {
  const TemporalRequirement prev = requirements_.requirements()[0];
  const TemporalRequirement next = requirements_.requirements()[1];
  // Changes a copy, so each case differs from a valid sample in one respect. The plain function
  // pointer accepts lambdas that capture nothing.
  const auto edited = [&](const TemporalRequirement& r, void (*edit)(FrameSample&)) {
    FrameSample sample = Sample(r);
    edit(sample);
    return sample;
  };
  using Code = FrameSampleSetErrorCode;
  struct Case {
    const char* what;
    std::vector<FrameSample> samples;
    FrameSampleSetError error;
  };
  // Each sample is checked for validity before it is matched: "prev/1" is reported as invalid
  // though nobody asked for it either. Matching needs reference and key together, so "prev" at
  // offset -2 is unrequested. A row of 4 bytes is too short for the two pixels that take 8.
  // Required frames are looked for last.
  const Case cases[] = {
      {"no pixels",
       {edited(prev, [](FrameSample& s) { s.pixels = nullptr; })},
       {Code::kInvalidSample, "prev", {0, -1}}},
      {"invalid layout",
       {edited(prev, [](FrameSample& s) { s.layout.row_bytes = 4; })},
       {Code::kInvalidSample, "prev", {0, -1}}},
      {"key with a slash",
       {edited(prev, [](FrameSample& s) { s.key = "prev/1"; })},
       {Code::kInvalidSample, "prev/1", {0, -1}}},
      {"empty plan name",
       {edited(prev, [](FrameSample& s) { s.plan_name.clear(); })},
       {Code::kInvalidSample, "prev", {0, -1}}},
      {"plan name of 129 bytes",
       {edited(prev, [](FrameSample& s) { s.plan_name = std::string(129, 'p'); })},
       {Code::kInvalidSample, "prev", {0, -1}}},
      {"a frame nobody asked for",
       {edited(prev, [](FrameSample& s) { s.reference.frame_offset = -2; })},
       {Code::kUnrequestedSample, "prev", {0, -2}}},
      {"a key nobody asked for",
       {edited(prev, [](FrameSample& s) { s.key = "next"; })},
       {Code::kUnrequestedSample, "next", {0, -1}}},
      {"second sample for one frame",
       {Sample(prev), Sample(next), Sample(next)},
       {Code::kDuplicateSample, "matte.next", {1, 2}}},
      {"samples checked in order",
       {Sample(prev), Sample(prev), edited(next, [](FrameSample& s) { s.pixels = nullptr; })},
       {Code::kDuplicateSample, "prev", {0, -1}}},
      {"required frame missing", {Sample(next)}, {Code::kMissingRequired, "prev", {0, -1}}},
      {"no samples at all", {}, {Code::kMissingRequired, "prev", {0, -1}}},
  };
  for (const Case& c : cases) {
    const auto result = FrameSampleSet::Create(requirements_, c.samples);
    ASSERT_TRUE(std::holds_alternative<FrameSampleSetError>(result)) << c.what;
    EXPECT_EQ(std::get<FrameSampleSetError>(result), c.error) << c.what;
  }
}

class RenderPlanTest : public FrameSampleSetTest {
 protected:
  // The defaults describe one valid base plan, so a test passes arguments just up to the one it
  // varies. The host name must be acceptable, as the result of HostCapabilities::Create is
  // dereferenced unchecked; without requirements the fixture's own are used.
  std::optional<RenderPlan> Plan(const ParameterSnapshot& snapshot, std::uint64_t salt = 7,
                                 std::string name = "plan.a", RenderIntent intent = {1, 1, 2, 0},
                                 std::string host_name = "Host", HostCapabilityValues values = {5, 6},
                                 std::optional<TemporalRequirements> requirements = std::nullopt) const {
    return RenderPlan::Create(snapshot, salt, std::move(name), intent,
                              *HostCapabilities::Create(1, std::move(host_name), "1.0", values),
                              requirements ? *requirements : requirements_);
  }
  // For lists that satisfy requirements_; std::get throws if the set is refused.
  FrameSampleSet Samples(std::vector<FrameSample> samples) const {
    return std::get<FrameSampleSet>(FrameSampleSet::Create(requirements_, std::move(samples)));
  }

  ParameterSnapshot snapshot_ = Snapshot(DefaultInputs());
};

TEST_F(RenderPlanTest, ValidatesNameAndPasses) {
  struct Case {
    const char* what;
    std::string name;
    RenderIntent intent;
    bool accepted;
  };
  // The second intent field is the pass and the third the number of passes. Passes count from 1,
  // so with two passes 1 and 2 are accepted while 0 and 3 are not, and a count of 0 leaves no
  // valid pass.
  const Case cases[] = {
      {"first of two", "plan.a", {0, 1, 2, 0}, true},
      {"last of two", "plan:b_2-x", {0, 2, 2, 9}, true},
      {"pass 0", "plan.a", {0, 0, 2, 0}, false},
      {"pass beyond the count", "plan.a", {0, 3, 2, 0}, false},
      {"no passes", "plan.a", {0, 0, 0, 0}, false},
      {"name with a space", "plan a", {0, 1, 1, 0}, false},
      {"empty name", "", {0, 1, 1, 0}, false},
      {"name of 128 bytes", std::string(128, 'p'), {0, 1, 1, 0}, true},
      {"name of 129 bytes", std::string(129, 'p'), {0, 1, 1, 0}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Plan(snapshot_, 7, c.name, c.intent).has_value(), c.accepted) << c.what;

  const RenderPlan plan = *Plan(snapshot_);
  EXPECT_EQ(plan.snapshot_fingerprint(), snapshot_.fingerprint());
  EXPECT_EQ(plan.source_identity(), 2u);
  EXPECT_EQ(plan.requirements().digest(), requirements_.digest());
}

TEST_F(RenderPlanTest, DigestCoversEveryField) {
  std::vector<ParameterInput> inputs = DefaultInputs();
  // Needs a first control that accepts fractions and has room above its default; otherwise the
  // value would be refused, or clamped back so that the digest stayed the same.
  inputs[0].value += 0.25;
  const std::uint64_t base = Plan(snapshot_)->digest();
  // A snapshot built anew from equal inputs must give the same digest, so the digest depends on
  // content and not on the object.
  EXPECT_EQ(Plan(Snapshot(DefaultInputs()))->digest(), base);
  const std::uint64_t variants[] = {
      Plan(snapshot_, 8)->digest(),
      Plan(Snapshot(inputs))->digest(),
      Plan(Snapshot(DefaultInputs(), 9))->digest(),
      Plan(snapshot_, 7, "plan.b")->digest(),
      Plan(snapshot_, 7, "plan.a", {2, 1, 2, 0})->digest(),
      Plan(snapshot_, 7, "plan.a", {1, 2, 2, 0})->digest(),
      Plan(snapshot_, 7, "plan.a", {1, 1, 3, 0})->digest(),
      Plan(snapshot_, 7, "plan.a", {1, 1, 2, 1})->digest(),
      Plan(snapshot_, 7, "plan.a", {1, 1, 2, 0}, "Host2")->digest(),
      Plan(snapshot_, 7, "plan.a", {1, 1, 2, 0}, "Host", {5, 7})->digest(),
      Plan(snapshot_, 7, "plan.a", {1, 1, 2, 0}, "Host", {5, 6}, TemporalRequirements::Create({}))->digest(),
  };
  // Each variant is compared with the base only, not with the other variants.
  for (const std::uint64_t digest : variants) EXPECT_NE(digest, base);
}

TEST_F(RenderPlanTest, MatchesExecutionNamesTheFirstDifference) {
  const RenderPlan plan = *Plan(snapshot_);
  const auto& wanted = requirements_.requirements();
  std::vector<ParameterInput> edited = DefaultInputs();
  edited[0].value += 0.25;
  // Holds just the required frame, so its digest differs from the plan's while a set built on it
  // is still complete.
  const auto other_requirements = *TemporalRequirements::Create({wanted[0]});
  const auto other_set =
      std::get<FrameSampleSet>(FrameSampleSet::Create(other_requirements, {Sample(wanted[0])}));
  // FrameSampleSet::Create accepts a foreign source or plan name; the mismatch shows up in
  // MatchesExecution. The altered sample is the optional one and comes second, so a check of the
  // first sample alone would miss it.
  FrameSample other_source = Sample(wanted[1]);
  other_source.source_identity = 9;
  FrameSample other_plan = Sample(wanted[1]);
  other_plan.plan_name = "plan.b";

  struct Case {
    const char* what;
    ParameterSnapshot snapshot;
    FrameSampleSet samples;
    PlanMatch match;
  };
  // The order of checks shows in the cases with source 9: the source is part of the fingerprint,
  // so that differs as well, yet kSourceIdentity is expected. The source therefore has to be
  // compared before the fingerprint, and also before the requirements.
  const Case cases[] = {
      {"the planned execution", snapshot_, Samples({Sample(wanted[0]), Sample(wanted[1])}),
       PlanMatch::kMatch},
      {"other controls", Snapshot(edited), Samples({Sample(wanted[0])}), PlanMatch::kSnapshotFingerprint},
      {"other source", Snapshot(DefaultInputs(), 9), Samples({Sample(wanted[0])}),
       PlanMatch::kSourceIdentity},
      {"other source before other requirements", Snapshot(DefaultInputs(), 9), other_set,
       PlanMatch::kSourceIdentity},
      {"other requirements", snapshot_, other_set, PlanMatch::kRequirementsDigest},
      {"sample of another source", snapshot_, Samples({Sample(wanted[0]), other_source}),
       PlanMatch::kSampleProvenance},
      {"sample of another plan", snapshot_, Samples({Sample(wanted[0]), other_plan}),
       PlanMatch::kSampleProvenance},
  };
  for (const Case& c : cases) EXPECT_EQ(plan.MatchesExecution(c.snapshot, c.samples), c.match) << c.what;
}

}  // namespace
}  // namespace quorbelix::native
