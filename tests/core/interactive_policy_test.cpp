/*
 * Checks the rules that decide when reduced previews, cached memory and host-dependent behaviour
 * are allowed. They are tested as plain functions of their arguments, with no clock, tracker or
 * machine query, so each test can state its inputs outright. Most tests start from values that
 * pass and change one at a time, or step one unit across a limit, so a failure points to a single
 * condition. Combinations of flags are run through in full where the rule is a truth table.
 */
#include "core/interactive_policy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorbelix {
namespace {

constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t kGiB = 1073741824;
using Cadence = InteractiveChangeCadence;

// Letting go outranks the pause: with the first argument false the reason is "mouse-release"
// whatever the second says. Reduced quality is left for the one case where the pointer is held and
// no pause has passed.
TEST(InteractivePolicyTest, QualityGateAndFullQualityControls) {
  const auto released = SelectInteractiveQualityGate(false, false);
  EXPECT_FALSE(released.reduced_quality_allowed);
  EXPECT_EQ(released.reason, "mouse-release");
  EXPECT_EQ(SelectInteractiveQualityGate(false, true).reason, "mouse-release");
  const auto paused = SelectInteractiveQualityGate(true, true);
  EXPECT_FALSE(paused.reduced_quality_allowed);
  EXPECT_EQ(paused.reason, "800ms-pause");
  const auto moving = SelectInteractiveQualityGate(true, false);
  EXPECT_TRUE(moving.reduced_quality_allowed);
  EXPECT_EQ(moving.reason, "moving");

  EXPECT_TRUE(RequiresFullQualityInteractivePreview("pupil_x"));
  EXPECT_TRUE(RequiresFullQualityInteractivePreview("pupil_y"));
  // The match is on the whole name. A prefix, a longer name and a trailing space must all fail, or
  // unrelated controls would be denied the cheaper preview.
  for (const char* name : {"pupil", "pupil_z", "pupil_x ", "pupil_xy", "smile", ""}) {
    EXPECT_FALSE(RequiresFullQualityInteractivePreview(name)) << name;
  }
  // A preview is refused just where full quality is needed and the decode does not have it.
  EXPECT_TRUE(IsMovingPreviewQualityCompatible(false, false));
  EXPECT_TRUE(IsMovingPreviewQualityCompatible(true, true));
  EXPECT_FALSE(IsMovingPreviewQualityCompatible(true, false));
}

TEST(InteractivePolicyTest, GenerationRules) {
  // The result is the larger of the two numbers, so a late, lower reading can't move a render
  // backwards. Equal numbers do not count as an advance.
  EXPECT_EQ(RefreshInteractiveGeneration(4, 7).generation, 7u);
  EXPECT_TRUE(RefreshInteractiveGeneration(4, 7).advanced);
  EXPECT_EQ(RefreshInteractiveGeneration(7, 4).generation, 7u);
  EXPECT_FALSE(RefreshInteractiveGeneration(7, 7).advanced);

  // The flag decides whether the generations are compared. Generation 4 is refused against 5 when
  // it is set and passes when it is not.
  EXPECT_TRUE(CanCommitInteractiveGeneration(5, true, 5));
  EXPECT_TRUE(CanCommitInteractiveGeneration(6, true, 5));
  EXPECT_FALSE(CanCommitInteractiveGeneration(4, true, 5));
  EXPECT_TRUE(CanCommitInteractiveGeneration(4, false, 5));

  // The finished preview, 5, has to lie strictly between the visible generation, 4, and the
  // current one, 6. The calls below each change one argument of this passing call.
  EXPECT_TRUE(CanPresentCompletedMovingPreview(5, 6, 4, true, true, true, false));
  EXPECT_FALSE(CanPresentCompletedMovingPreview(5, 5, 4, true, true, true, false));  // preview current
  EXPECT_FALSE(CanPresentCompletedMovingPreview(5, 6, 5, true, true, true, false));  // already visible
  EXPECT_FALSE(CanPresentCompletedMovingPreview(5, 6, 4, false, true, true, false));
  EXPECT_FALSE(CanPresentCompletedMovingPreview(5, 6, 4, true, false, true, false));
  EXPECT_FALSE(CanPresentCompletedMovingPreview(5, 6, 4, true, true, false, false));
  EXPECT_FALSE(CanPresentCompletedMovingPreview(5, 6, 4, true, true, true, true));

  for (int bits = 0; bits < 16; ++bits) {
    const bool a = bits & 1, b = bits & 2, c = bits & 4, d = bits & 8;
    // With a set, the decode goes ahead unless b is set and c is not; without a it needs both c
    // and d. For bits = 3, a and b are set alone, so it is refused; for bits = 12, c and d are set
    // alone, so it goes ahead.
    EXPECT_EQ(ShouldDispatchAdmittedInteractiveDecode(a, b, c, d), a ? (c || !b) : (c && d)) << bits;
    EXPECT_EQ(ShouldRetainAdmittedMovingPreview(a, b), a && b);
  }
}

// A gate that passes every condition, so that a test can break one field and know what caused the
// refusal. Add any new condition here in its passing state, or all the cases built on it will fail
// together.
RuntimeLoadingPreviewGate PassingGate() {
  RuntimeLoadingPreviewGate gate;
  gate.retry_capable_render = false;
  gate.runtime_loading = true;
  gate.loading_preview_enabled = true;
  gate.first_attempt = true;
  // A number and not a flag: 1 is accepted, while 0 and 2 are both refused below.
  gate.face_control_edit = 1;
  gate.current_edit = true;
  gate.edit_at_this_frame = true;
  gate.milliseconds_since_edit = 120.0;
  gate.cadence = Cadence::kRapid;
  gate.full_frame = true;
  return gate;
}

TEST(InteractivePolicyTest, RuntimeLoadingPreviewNeedsEveryCondition) {
  EXPECT_TRUE(ShouldUseRuntimeLoadingPreview(PassingGate()));
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(RuntimeLoadingPreviewGate&);
    bool expected;
  };
  // The edit's age must lie from 0 to 2000 ms with both ends included. NaN fails as well, so the
  // check can't be rewritten as a test for values outside the range, since NaN compares false both
  // ways.
  const Case cases[] = {
      {"released", [](RuntimeLoadingPreviewGate& g) { g.cadence = Cadence::kReleased; }, true},
      {"exactly 2000 ms", [](RuntimeLoadingPreviewGate& g) { g.milliseconds_since_edit = 2000.0; }, true},
      {"0 ms", [](RuntimeLoadingPreviewGate& g) { g.milliseconds_since_edit = 0.0; }, true},
      {"2000.001 ms", [](RuntimeLoadingPreviewGate& g) { g.milliseconds_since_edit = 2000.001; }, false},
      {"negative ms", [](RuntimeLoadingPreviewGate& g) { g.milliseconds_since_edit = -1.0; }, false},
      {"NaN ms", [](RuntimeLoadingPreviewGate& g) { g.milliseconds_since_edit = std::nan(""); }, false},
      {"infinite ms",
       [](RuntimeLoadingPreviewGate& g) {
         g.milliseconds_since_edit = std::numeric_limits<double>::infinity();
       },
       false},
      {"settled", [](RuntimeLoadingPreviewGate& g) { g.cadence = Cadence::kSettled; }, false},
      {"none", [](RuntimeLoadingPreviewGate& g) { g.cadence = Cadence::kNone; }, false},
      {"timeline change", [](RuntimeLoadingPreviewGate& g) { g.cadence = Cadence::kTimelineTimeChange; },
       false},
      {"retry capable", [](RuntimeLoadingPreviewGate& g) { g.retry_capable_render = true; }, false},
      {"not loading", [](RuntimeLoadingPreviewGate& g) { g.runtime_loading = false; }, false},
      {"preview off", [](RuntimeLoadingPreviewGate& g) { g.loading_preview_enabled = false; }, false},
      {"second attempt", [](RuntimeLoadingPreviewGate& g) { g.first_attempt = false; }, false},
      {"operational edit", [](RuntimeLoadingPreviewGate& g) { g.face_control_edit = 0; }, false},
      {"face flag 2", [](RuntimeLoadingPreviewGate& g) { g.face_control_edit = 2; }, false},
      {"stale edit", [](RuntimeLoadingPreviewGate& g) { g.current_edit = false; }, false},
      {"other frame", [](RuntimeLoadingPreviewGate& g) { g.edit_at_this_frame = false; }, false},
      {"partial frame", [](RuntimeLoadingPreviewGate& g) { g.full_frame = false; }, false},
  };
  for (const Case& c : cases) {
    // Built afresh for each case, so that one case's change does not carry over into the next.
    RuntimeLoadingPreviewGate gate = PassingGate();
    c.change(gate);
    EXPECT_EQ(ShouldUseRuntimeLoadingPreview(gate), c.expected) << c.name;
  }
}

TEST(InteractivePolicyTest, RuntimeLoadingFrameCommit) {
  for (int bits = 0; bits < 16; ++bits) {
    const RuntimeLoadingFrameCommitGate gate{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0,
                                             (bits & 8) != 0};
    // Of the 16 combinations one commits: bits = 3, with the first two fields true and the last
    // two false.
    EXPECT_EQ(ShouldCommitRuntimeLoadingFrame(gate), bits == 3) << bits;
  }
}

// Each tier includes its upper limit: exactly 8 GiB still gets 2 entries and 192 MiB, and one more
// byte gives 3 entries and 384 MiB. A size of 0 falls into the smallest tier.
TEST(InteractivePolicyTest, MemoryBudgetByInstalledMemory) {
  struct Case {
    std::uint64_t physical;
    RuntimeMemoryBudget expected;
  };
  const Case cases[] = {
      {0, {2, 192 * kMiB}},           {8 * kGiB, {2, 192 * kMiB}},      {8 * kGiB + 1, {3, 384 * kMiB}},
      {16 * kGiB, {3, 384 * kMiB}},   {16 * kGiB + 1, {6, 768 * kMiB}}, {32 * kGiB, {6, 768 * kMiB}},
      {32 * kGiB + 1, {8, 2 * kGiB}}, {64 * kGiB, {8, 2 * kGiB}},       {64 * kGiB + 1, {24, 2 * kGiB}},
      {512 * kGiB, {24, 2 * kGiB}},
  };
  for (const Case& c : cases) {
    const RuntimeMemoryBudget budget = RuntimeMemoryBudgetForPhysicalMemory(c.physical);
    EXPECT_EQ(budget.entries, c.expected.entries) << c.physical;
    EXPECT_EQ(budget.bytes, c.expected.bytes) << c.physical;
  }
  const RuntimeMemoryBudget budget{2, 192 * kMiB};
  // A cache that is exactly full is within budget. Going over either limit is enough, even with
  // the other at 0.
  EXPECT_FALSE(RuntimeCacheExceedsBudget(2, 192 * kMiB, budget));
  EXPECT_TRUE(RuntimeCacheExceedsBudget(3, 0, budget));
  EXPECT_TRUE(RuntimeCacheExceedsBudget(0, 192 * kMiB + 1, budget));
}

TEST(InteractivePolicyTest, ReferenceCacheAndResidentSessions) {
  struct Case {
    std::uint64_t physical, available, expected;
  };
  // Both amounts have to reach a step. Under 24 GiB installed or 6 GiB available there is no
  // cache; 512 MiB needs 48 and 12 GiB. So 64 GiB installed with just under 12 available stays at
  // 256 MiB.
  const Case cases[] = {
      {64 * kGiB, 6 * kGiB - 1, 0},           {24 * kGiB - 1, 20 * kGiB, 0},
      {24 * kGiB, 6 * kGiB, 256 * kMiB},      {48 * kGiB - 1, 20 * kGiB, 256 * kMiB},
      {64 * kGiB, 12 * kGiB - 1, 256 * kMiB}, {48 * kGiB, 12 * kGiB, 512 * kMiB},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReferenceCacheBytesForMemory(c.physical, c.available), c.expected)
        << c.physical << " " << c.available;
  }
  // The flag chooses between two pairs of minimums: 6 and 2 GiB when it is true, 16 and 4 GiB when
  // it is false. Each refusal falls one byte short on one side.
  EXPECT_TRUE(ResidentEnhancementSessionsAllowed(6 * kGiB, 2 * kGiB, true));
  EXPECT_FALSE(ResidentEnhancementSessionsAllowed(6 * kGiB - 1, 2 * kGiB, true));
  EXPECT_FALSE(ResidentEnhancementSessionsAllowed(6 * kGiB, 2 * kGiB - 1, true));
  EXPECT_FALSE(ResidentEnhancementSessionsAllowed(6 * kGiB, 2 * kGiB, false));
  EXPECT_TRUE(ResidentEnhancementSessionsAllowed(16 * kGiB, 4 * kGiB, false));
  EXPECT_FALSE(ResidentEnhancementSessionsAllowed(16 * kGiB, 4 * kGiB - 1, false));
}

// The budget is divided by the number of sharers and then raised to a floor, but not above the
// original budget. For 2 entries and 192 MiB among 4, the division gives 0 entries and 48 MiB, and
// the floors lift that to 1 and 64 MiB. Zero sharers count as one, and an empty budget stays
// empty.
TEST(InteractivePolicyTest, SharedBudgets) {
  struct Case {
    RuntimeMemoryBudget budget;
    std::uint64_t sharers;
    RuntimeMemoryBudget expected;
  };
  const Case cases[] = {
      {{2, 192 * kMiB}, 4, {1, 64 * kMiB}},
      {{2, 192 * kMiB}, 0, {2, 192 * kMiB}},
      {{2, 192 * kMiB}, 1, {2, 192 * kMiB}},
      {{24, 2 * kGiB}, 16, {3, 256 * kMiB}},  // floors: 24 / 8 entries, 2 GiB / 8 bytes
      {{24, 2 * kGiB}, 2, {12, 1 * kGiB}},
      {{8, 512 * kMiB}, 16, {1, 64 * kMiB}},  // 512 MiB is under the 1/8 threshold
      {{0, 0}, 3, {0, 0}},
      {{16, 536870920}, 100, {2, 67108865}},  // just above the threshold: bytes / 8
      {{16, 536870919}, 100, {2, 64 * kMiB}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SharedRuntimeMemoryBudget(c.budget, c.sharers), c.expected)
        << c.budget.entries << " " << c.budget.bytes << " / " << c.sharers;
  }
  // The same scheme with a smaller fixed floor: 256 MiB among 16 would be 16 MiB each and is
  // raised to 32. A cache of 16 MiB is already below that floor, so each sharer keeps the full 16.
  EXPECT_EQ(SharedReferenceCacheBytes(256 * kMiB, 16), 32 * kMiB);
  EXPECT_EQ(SharedReferenceCacheBytes(0, 4), 0u);
  EXPECT_EQ(SharedReferenceCacheBytes(512 * kMiB, 0), 512 * kMiB);
  EXPECT_EQ(SharedReferenceCacheBytes(512 * kMiB, 16), 64 * kMiB);  // floor bytes / 8
  EXPECT_EQ(SharedReferenceCacheBytes(16 * kMiB, 4), 16 * kMiB);    // floor min(bytes, 32 MiB)
}

TEST(InteractivePolicyTest, CacheUserActivity) {
  using namespace std::chrono;
  const steady_clock::time_point never{};
  // Two hours past the zero time point, so the zero value lies far outside the 30-second window
  // and t - 5 s is still a positive time.
  const steady_clock::time_point t = never + hours(2);
  EXPECT_FALSE(RuntimeCacheUserActive(never, t));
  EXPECT_TRUE(RuntimeCacheUserActive(t, t));
  EXPECT_TRUE(RuntimeCacheUserActive(t, t + seconds(30) - nanoseconds(1)));
  // The window is open at its end: one nanosecond short of 30 seconds is active, and 30 seconds is
  // not.
  EXPECT_FALSE(RuntimeCacheUserActive(t, t + seconds(30)));
  // Activity stamped later than the moment asked about still counts as active, so the difference
  // must be handled as a signed value.
  EXPECT_TRUE(RuntimeCacheUserActive(t, t - seconds(5)));
}

// The whole text has to be digits separated by single dots, not just its first part: "15.3.x"
// fails although its 15 is readable. The major number must fit 32 signed bits, so 2147483647
// passes and 2147483648 fails.
TEST(InteractivePolicyTest, DottedVersionMajor) {
  struct Case {
    const char* text;
    bool ok;
    std::int32_t major;
  };
  const Case cases[] = {
      {"15", true, 15},
      {"15.3.1", true, 15},
      {"0", true, 0},
      {"2147483647.1", true, 2147483647},
      {"15.", false, -1},
      {".15", false, -1},
      {"15..3", false, -1},
      {"15a", false, -1},
      {"", false, -1},
      {"2147483648", false, -1},
      {"99999999999999999999.1", false, -1},
      {" 15", false, -1},
      {"-1", false, -1},
      {"15.3.x", false, -1},
  };
  for (const Case& c : cases) {
    // Starts at a value no case expects, which proves that the output is written on failure too,
    // where it becomes -1.
    std::int32_t major = 77;
    EXPECT_EQ(ParseNumericDottedVersionMajor(c.text, major), c.ok) << c.text;
    EXPECT_EQ(major, c.major) << c.text;
  }
}

// A macOS host that meets every condition; the refusal cases below each spoil one field of a fresh
// copy.
RuntimeLoadingHostQualification MacResolve() {
  RuntimeLoadingHostQualification host;
  host.platform = 2;
  host.host_name = "DaVinci Resolve";
  host.host_version_major = 21;
  host.architecture = "arm64";
  host.operating_system_version = "15.1";
  // The two platform texts just have to be non-empty, so any letter will do; clearing either one
  // disqualifies the host.
  host.first_platform_text = "x";
  host.executable_name = "Resolve";
  host.bundle_identifier = std::string(kResolveBundleIdentifier);
  host.bundle_version = "21.0.2";
  host.second_platform_text = "y";
  return host;
}

// The Windows counterpart is recognised by host_label, with host_name left unset. The executable
// name is accepted in capitals, and the file version 21.0 passes beside host version 21.1, so the
// minor numbers need not agree.
RuntimeLoadingHostQualification WindowsResolve() {
  RuntimeLoadingHostQualification host;
  host.platform = 1;
  host.host_label = "DaVinci Resolve";
  host.host_version_major = 21;
  host.host_version_minor = 1;
  host.executable_name = "RESOLVE.EXE";
  host.executable_file_version = {21, 0, 0, 5};
  return host;
}

// A host recognised by its identifier and major version alone, with no executable or file version
// filled in.
RuntimeLoadingHostQualification WindowsHost(std::string_view name, std::int32_t major) {
  RuntimeLoadingHostQualification host;
  host.platform = 1;
  host.host_name = std::string(name);
  host.host_version_major = major;
  return host;
}

TEST(InteractivePolicyTest, HostQualification) {
  // Fixed lengths catch a character lost from or added to an identifier, which comparisons using
  // the same constants would not notice.
  EXPECT_EQ(kNukeHostIdentifier.size(), 21u);
  EXPECT_EQ(kFusionHostIdentifier.size(), 27u);
  EXPECT_EQ(kResolveBundleIdentifier.size(), 36u);

  EXPECT_TRUE(IsQualifiedRuntimeLoadingHost(MacResolve()));
  EXPECT_TRUE(IsQualifiedMacosAutomaticRightsPromptHost(MacResolve(), false));
  // The second argument switches the prompt off even for a host that qualifies.
  EXPECT_FALSE(IsQualifiedMacosAutomaticRightsPromptHost(MacResolve(), true));
  EXPECT_FALSE(IsQualifiedInstanceRightsNotificationHost(MacResolve(), false));
  struct MacCase {
    const char* name;
    void (*change)(RuntimeLoadingHostQualification&);
  };
  // Names are compared exactly here: a shortened host name, a lower-case executable and a bundle
  // identifier with one extra letter are all refused.
  const MacCase mac_refusals[] = {
      {"intel", [](RuntimeLoadingHostQualification& h) { h.architecture = "x86_64"; }},
      {"old system", [](RuntimeLoadingHostQualification& h) { h.operating_system_version = "14.9"; }},
      {"bad system text", [](RuntimeLoadingHostQualification& h) { h.operating_system_version = "15.x"; }},
      {"no platform text", [](RuntimeLoadingHostQualification& h) { h.first_platform_text.clear(); }},
      {"other host", [](RuntimeLoadingHostQualification& h) { h.host_name = "Resolve"; }},
      {"version 20", [](RuntimeLoadingHostQualification& h) { h.host_version_major = 20; }},
      {"negative micro", [](RuntimeLoadingHostQualification& h) { h.host_version_micro = -1; }},
      {"executable case", [](RuntimeLoadingHostQualification& h) { h.executable_name = "resolve"; }},
      {"bundle", [](RuntimeLoadingHostQualification& h) { h.bundle_identifier += "x"; }},
      {"bundle version", [](RuntimeLoadingHostQualification& h) { h.bundle_version = "22.0"; }},
      {"second text", [](RuntimeLoadingHostQualification& h) { h.second_platform_text.clear(); }},
      {"platform 3", [](RuntimeLoadingHostQualification& h) { h.platform = 3; }},
  };
  for (const MacCase& c : mac_refusals) {
    RuntimeLoadingHostQualification host = MacResolve();
    c.change(host);
    EXPECT_FALSE(IsQualifiedRuntimeLoadingHost(host)) << c.name;
  }

  EXPECT_TRUE(IsQualifiedRuntimeLoadingHost(WindowsResolve()));
  EXPECT_TRUE(IsQualifiedWindowsAutomaticRightsPromptHost(WindowsResolve(), false));
  EXPECT_FALSE(IsQualifiedWindowsAutomaticRightsPromptHost(WindowsResolve(), true));
  RuntimeLoadingHostQualification old_file = WindowsResolve();
  old_file.executable_file_version = {20, 0, 0, 0};
  EXPECT_FALSE(IsQualifiedRuntimeLoadingHost(old_file));
  RuntimeLoadingHostQualification bad_part = WindowsResolve();
  // The major part is still 21, so this shows that the last part of the file version is checked as
  // well and may not be negative.
  bad_part.executable_file_version[3] = -1;
  EXPECT_FALSE(IsQualifiedRuntimeLoadingHost(bad_part));

  EXPECT_TRUE(IsQualifiedRuntimeLoadingHost(WindowsHost(kNukeHostIdentifier, 8)));
  EXPECT_FALSE(IsQualifiedRuntimeLoadingHost(WindowsHost(kNukeHostIdentifier, 7)));
  EXPECT_TRUE(IsQualifiedRuntimeLoadingHost(WindowsHost(kFusionHostIdentifier, 21)));
  EXPECT_FALSE(IsQualifiedRuntimeLoadingHost(WindowsHost(kFusionHostIdentifier, 20)));
  // The hosts known by identifier get the notification and not the automatic prompt; the other
  // Windows host is the other way round.
  EXPECT_TRUE(IsQualifiedInstanceRightsNotificationHost(WindowsHost(kNukeHostIdentifier, 8), false));
  EXPECT_FALSE(IsQualifiedInstanceRightsNotificationHost(WindowsHost(kNukeHostIdentifier, 8), true));
  EXPECT_FALSE(IsQualifiedInstanceRightsNotificationHost(WindowsResolve(), false));
  EXPECT_FALSE(IsQualifiedWindowsAutomaticRightsPromptHost(WindowsHost(kNukeHostIdentifier, 8), false));

  // The single evaluation goes with a qualifying version: the same identifier at major version 7
  // falls back to waiting, as does the macOS host.
  EXPECT_EQ(SelectInteractiveCadenceMode(WindowsHost(kNukeHostIdentifier, 8)),
            InteractiveCadenceMode::kEvaluateOnce);
  EXPECT_EQ(SelectInteractiveCadenceMode(WindowsHost(kNukeHostIdentifier, 7)), InteractiveCadenceMode::kWait);
  EXPECT_EQ(SelectInteractiveCadenceMode(MacResolve()), InteractiveCadenceMode::kWait);
}

}  // namespace
}  // namespace quorbelix
