/*
 * Checks cancellation tokens and the factories of progress events, diagnostic events and render
 * results. A factory returns an optional, so input that breaks a rule yields no object at all, and
 * the tables set a limit beside the first value past it. Diagnostic cases go through the Event
 * helper, whose defaults are valid, so that the text or field under test decides the outcome.
 * Accepted objects are read back through their accessors to show that they carry what was passed
 * in.
 */
#include "renderer/exchange/render_events.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quorbelix::native {
namespace {

TEST(CancellationTest, TokensShareTheSourceFlagAndSurvivePredicateFailures) {
  // A default token and a token over a null predicate have nothing to ask, and both must answer
  // "not cancelled" instead of failing.
  EXPECT_FALSE(CancellationToken().IsCancellationRequested());
  EXPECT_FALSE(CancellationToken::Polled(nullptr).IsCancellationRequested());

  CancellationSource source;
  const CancellationToken copy = source.token();
  EXPECT_FALSE(copy.IsCancellationRequested());
  // Cancelled from another thread, seen through a token taken before.
  std::thread([&] { source.Cancel(); }).join();
  // The join completes before this read, so the result does not depend on thread timing.
  EXPECT_TRUE(copy.IsCancellationRequested());
  EXPECT_TRUE(source.token().IsCancellationRequested());

  // The predicate captures this variable by reference. The same token must change its answer once
  // the variable does, so an earlier "not cancelled" may not be cached.
  bool answer = false;
  const CancellationToken polled = CancellationToken::Polled([&] { return answer; });
  EXPECT_FALSE(polled.IsCancellationRequested());
  answer = true;
  EXPECT_TRUE(polled.IsCancellationRequested());
  EXPECT_FALSE(CancellationToken::Polled([]() -> bool {
                 throw std::runtime_error("poll failed");
               }).IsCancellationRequested());
  // An int is thrown here because a handler for std::exception alone would let it escape; whatever
  // a predicate throws has to count as "not cancelled".
  EXPECT_FALSE(CancellationToken::Polled([]() -> bool { throw 7; }).IsCancellationRequested());
}

TEST(ProgressEventTest, NeedsAStageAndAFractionInTheUnitRange) {
  struct Case {
    const char* what;
    std::string stage;
    double fraction;
    bool accepted;
  };
  // The range is closed and has no tolerance: nextafter(1.0, 2.0) is the smallest double above 1
  // and is refused. NaN needs its own row because every ordered comparison with it is false, so a
  // test for "below 0 or above 1" would let it through.
  const Case cases[] = {
      {"start", "decode", 0.0, true},
      {"end", "decode.pass:2_b-c", 1.0, true},
      {"negative", "decode", -0.001, false},
      {"above one", "decode", std::nextafter(1.0, 2.0), false},
      {"NaN", "decode", std::nan(""), false},
      {"infinity", "decode", std::numeric_limits<double>::infinity(), false},
      {"empty stage", "", 0.5, false},
      {"stage with a space", "de code", 0.5, false},
      {"stage of 64 bytes", std::string(64, 's'), 0.5, true},
      {"stage of 65 bytes", std::string(65, 's'), 0.5, false},
  };
  for (const Case& c : cases) {
    const auto event = ProgressEvent::Create(c.stage, c.fraction);
    EXPECT_EQ(event.has_value(), c.accepted) << c.what;
    if (event) {
      EXPECT_EQ(event->fraction(), c.fraction) << c.what;
    }
  }
}

// Fills in a valid code, component, severity and value so that a test names just what it varies.
// The last check of the limits test reads back the severity and the 42 set here.
std::optional<DiagnosticEvent> Event(std::vector<DiagnosticField> fields, std::string code = "render.done",
                                     std::string component = "renderer") {
  return DiagnosticEvent::Create(std::move(code), DiagnosticSeverity::kWarning, std::move(component), 42,
                                 std::move(fields));
}

TEST(DiagnosticEventTest, RefusesFieldsThatCouldCarryPathsOrAddresses) {
  struct Case {
    const char* what;
    DiagnosticField field;
    bool accepted;
  };
  // Keys are refused for a word inside them, whatever its case, even when the value is a harmless
  // "x". Values are refused for how they begin: a slash, two backslashes, or a drive letter
  // followed by a colon and a separator. "16/9", "C:clip" and a single leading backslash do not
  // begin that way and pass. Values may contain spaces but keys may not.
  const Case cases[] = {
      {"ordinary field", {"frames", "12"}, true},
      {"key naming a path", {"sourcePath", "x"}, false},
      {"key naming an address in capitals", {"MEMORY_ADDRESS", "x"}, false},
      {"key naming a handle", {"world.handle", "x"}, false},
      {"key naming a pointer", {"pointer", "x"}, false},
      {"absolute file path", {"file", "/Users/someone/clip.mov"}, false},
      {"network path", {"file", "\\\\server\\share\\clip.mov"}, false},
      {"drive path with a backslash", {"file", "C:\\clip.mov"}, false},
      {"drive path with a slash", {"file", "d:/clip.mov"}, false},
      {"relative name", {"file", "clip.mov"}, true},
      {"drive letter without a separator", {"file", "C:clip"}, true},
      {"single backslash", {"file", "\\clip"}, true},
      {"slash inside the text", {"ratio", "16/9"}, true},
      {"value with a space", {"reason", "no face found"}, true},
      {"value with a line feed", {"reason", "a\nb"}, false},
      {"empty value", {"reason", ""}, false},
      {"value of 256 bytes", {"reason", std::string(256, 'v')}, true},
      {"value of 257 bytes", {"reason", std::string(257, 'v')}, false},
      {"key with a space", {"frame count", "1"}, false},
      {"key of 48 bytes", {std::string(48, 'k'), "1"}, true},
      {"key of 49 bytes", {std::string(49, 'k'), "1"}, false},
  };
  for (const Case& c : cases) {
    // The refused field comes after an acceptable one: one refusal empties the whole event.
    EXPECT_EQ(Event({{"stage", "decode"}, c.field}).has_value(), c.accepted) << c.what;
  }
}

TEST(DiagnosticEventTest, LimitsCodeComponentFieldCountAndTotalText) {
  // The keys k0, k1 and so on are distinct, so the count decides and not the treatment of repeated
  // keys.
  const auto fields = [](std::size_t count) {
    std::vector<DiagnosticField> list;
    for (std::size_t i = 0; i < count; ++i) list.push_back({"k" + std::to_string(i), "v"});
    return list;
  };
  // Sixteen fields are the most an event takes. The code ends at 64 bytes and the component at
  // 128, and an event without fields is still valid.
  EXPECT_TRUE(Event(fields(16)).has_value());
  EXPECT_FALSE(Event(fields(17)).has_value());
  EXPECT_TRUE(Event({}, std::string(64, 'c')).has_value());
  EXPECT_FALSE(Event({}, std::string(65, 'c')).has_value());
  EXPECT_FALSE(Event({}, "").has_value());
  EXPECT_FALSE(Event({}, "render done").has_value());
  EXPECT_TRUE(Event({}, "c", std::string(128, 'm')).has_value());
  EXPECT_FALSE(Event({}, "c", std::string(129, 'm')).has_value());

  // Code and component of 2 bytes, then eight fields of 8 + 248 bytes: 2050 in all.
  std::vector<DiagnosticField> large;
  // The fields take 8 * 256 = 2048 bytes and the code and component add one each. No single text
  // breaks its own limit, so the refusal comes from the total.
  for (int i = 0; i < 8; ++i) large.push_back({"key0000" + std::to_string(i), std::string(248, 'v')});
  EXPECT_FALSE(Event(large, "c", "m").has_value());
  large.back().value.resize(246);  // 2048: the limit itself is allowed
  // Event takes its vector by value, so the local list is still intact for the comparison below.
  const auto event = Event(large, "c", "m");
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->fields(), large);
  EXPECT_EQ(event->severity(), DiagnosticSeverity::kWarning);
  EXPECT_EQ(event->value(), 42u);
}

TEST(RenderResultTest, StatusDispositionAndFlagsMustAgree) {
  using S = StatusCode;
  using D = OutputDisposition;
  struct Case {
    S status;
    D disposition;
    bool user_actionable;
    bool provisional;
    bool accepted;
  };
  // kOk goes with kRendered and kCancelled with kCancelled, and both may be provisional, whereas
  // the provisional kInvalidArgument row is refused. The user-actionable flag is open to some
  // failures only: the two kHostOutOfMemory rows with kSourceCopied differ in that flag alone, and
  // the one that sets it is refused. The kInternal rows show a failure that may claim neither a
  // rendered nor a cancelled output.
  const Case cases[] = {
      {S::kOk, D::kRendered, false, false, true},
      {S::kOk, D::kRendered, false, true, true},
      {S::kOk, D::kCancelled, false, false, false},
      {S::kOk, D::kRendered, true, false, false},
      {S::kCancelled, D::kCancelled, false, true, true},
      {S::kCancelled, D::kRendered, false, false, false},
      {S::kCancelled, D::kSourceCopied, false, false, false},
      {S::kInvalidLayout, D::kSourceCopied, true, false, true},
      {S::kHostInputMissing, D::kUntouched, true, false, true},
      {S::kInvalidArgument, D::kSourceCopied, true, false, true},
      {S::kUnavailable, D::kSourceCopied, true, false, true},
      {S::kOperationFailed, D::kSourceCopied, true, false, true},
      {S::kNoFace, D::kSourceCopied, true, false, false},
      {S::kFailedPrecondition, D::kSourceCopied, true, false, false},
      {S::kDeviceOutOfMemory, D::kSourceCopied, true, false, false},
      {S::kInternal, D::kSourceCopied, true, false, false},
      {S::kHostOutOfMemory, D::kSourceCopied, true, false, false},
      {S::kHostOutOfMemory, D::kSourceCopied, false, false, true},
      {S::kInvalidArgument, D::kSourceCopied, false, true, false},
      {S::kInternal, D::kRendered, false, false, false},
      {S::kInternal, D::kCancelled, false, false, false},
  };
  for (const Case& c : cases) {
    // The empty plan and stage and the code "r" satisfy the text rules, so a refusal here can come
    // only from the status, disposition and flags.
    const auto result = RenderResult::Create(ToRenderStatus(c.status), c.disposition, c.user_actionable,
                                             c.provisional, "", "", "r");
    EXPECT_EQ(result.has_value(), c.accepted)
        << "status " << int(c.status) << " disposition " << int(c.disposition) << " flags "
        << c.user_actionable << c.provisional;
    if (result) {
      // The code was turned into a status on the way in, so this also checks that the two
      // conversions undo each other for the accepted rows.
      EXPECT_EQ(ToStatusCode(result->status()), c.status);
      EXPECT_EQ(result->disposition(), c.disposition);
      EXPECT_EQ(result->user_actionable(), c.user_actionable);
      EXPECT_EQ(result->provisional(), c.provisional);
    }
  }
}

TEST(RenderResultTest, TextsFollowTheirRules) {
  struct Case {
    const char* what;
    std::string plan_name;
    std::string stage;
    std::string code;
    bool accepted;
  };
  // Plan and stage may be empty but the code may not. The plan may have 128 bytes, the stage and
  // the code 64. A space in the plan or a slash in the stage is refused whatever the length.
  const Case cases[] = {
      {"empty plan and stage", "", "", "ok", true},
      {"all three", "plan.a", "decode", "ok", true},
      {"plan of 128 bytes", std::string(128, 'p'), "", "ok", true},
      {"plan of 129 bytes", std::string(129, 'p'), "", "ok", false},
      {"plan with a space", "plan a", "", "ok", false},
      {"stage of 64 bytes", "", std::string(64, 's'), "ok", true},
      {"stage of 65 bytes", "", std::string(65, 's'), "ok", false},
      {"stage with a slash", "", "de/code", "ok", false},
      {"empty code", "", "", "", false},
      {"code of 64 bytes", "", "", std::string(64, 'c'), true},
      {"code of 65 bytes", "", "", std::string(65, 'c'), false},
  };
  for (const Case& c : cases) {
    // A rendered kOk result with both flags off is an accepted combination, which leaves the texts
    // as the only reason for a refusal.
    const auto result = RenderResult::Create(ToRenderStatus(StatusCode::kOk), OutputDisposition::kRendered,
                                             false, false, c.plan_name, c.stage, c.code);
    EXPECT_EQ(result.has_value(), c.accepted) << c.what;
    if (result) {
      EXPECT_EQ(result->plan_name(), c.plan_name) << c.what;
      EXPECT_EQ(result->stage(), c.stage) << c.what;
      EXPECT_EQ(result->code(), c.code) << c.what;
    }
  }
}

}  // namespace
}  // namespace quorbelix::native
