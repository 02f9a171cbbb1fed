/*
 * Checks how a running attempt finds out that it has been overtaken, and what it does on leaving.
 * An AttemptCancellation is built while everything is current; a test then moves one thing, such
 * as the edit generation or a cache, and asks the predicates or the exit action. The move has to
 * come after construction, because the attempt judges by what it noted at its start. The last test
 * covers a separate rule, that a rights approval counts only while the same snapshot is current.
 */
#include "renderer/attempt/attempt_predicates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <thread>

#include "tests/renderer/attempt/attempt_fixture.h"

namespace quorbelix::native {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// What may move under a running attempt.
enum Move { kNothing, kNewerEdit, kSettingsChanged, kPurge, kTemporalOnly, kExchangeCancel };

// A renderer of its own with an attempt started on it, for one row of a table.
struct Scenario {
  Scenario(const quorbelix::testing::FakeSteadyClock& clock, bool sequential, bool must_finish)
      : renderer(quorbelix::testing::MakeRenderer(clock)) {
    arguments.sequential = sequential;
    arguments.edit_in_progress_hint = must_finish;
    // The edit comes before the attempt reads the generation, so the attempt starts out current.
    renderer->EditTracker().NotifyUserParameterChange(true, false, 1.0, true);
    // The 3 is the paste count at the start; the exit test passes 3 for no paste since then and 4
    // for one.
    attempt.emplace(*renderer, exchange, arguments, renderer->EditTracker().ChangeGeneration(), 3);
  }
  void Apply(Move move) {
    switch (move) {
      case kNewerEdit: renderer->EditTracker().NotifyUserParameterChange(true, false, 1.0, true); break;
      case kPurge: renderer->Purge(); break;
      case kTemporalOnly: renderer->TemporalAnalyses().Invalidate(); break;
      case kExchangeCancel: exchange.Cancel(); break;
      case kNothing:
      // Changes nothing in the renderer. The exit test expresses this move through its
      // settings_unchanged callback instead.
      case kSettingsChanged: break;
    }
  }

  std::unique_ptr<ProductionRenderer> renderer;
  RenderExchange exchange;
  ProductionRenderArguments arguments;
  // Optional so that it can be built in the constructor body, after the edit. Declared last, it is
  // destroyed before the renderer, exchange and arguments it was built from.
  std::optional<AttemptCancellation> attempt;
};

class AttemptPredicatesTest : public quorbelix::testing::AttemptFixture {
 protected:
  AttemptCancellation Start(std::uint64_t paste_count = 0) {
    return AttemptCancellation(*renderer_, exchange_, arguments_, renderer_->EditTracker().ChangeGeneration(),
                               paste_count);
  }
};

// The three answers differ by design. A newer edit makes the attempt stale and its decode
// superseded but leaves tracking alone; a purge, a temporal move or a cancelled exchange does the
// reverse for tracking and spares the decode. Sequential and must-finish renders ignore newer
// edits, though not a purge, and the exemption affects the decode answer alone.
TEST_F(AttemptPredicatesTest, WhatEachPredicateSeesMove) {
  struct Case {
    const char* name;
    Move move;
    bool sequential, must_finish, exempt;
    bool tracking, stale, decode;
  };
  const Case cases[] = {
      {"nothing moved", kNothing, false, false, false, false, false, false},
      {"newer edit", kNewerEdit, false, false, false, false, true, true},
      {"newer edit, sequential", kNewerEdit, true, false, false, false, false, false},
      {"newer edit, must finish", kNewerEdit, false, true, false, false, false, false},
      {"newer edit, retained moving decode", kNewerEdit, false, false, true, false, true, false},
      {"renderer purge", kPurge, false, false, false, true, true, false},
      {"purge of a sequential render", kPurge, true, false, false, true, true, false},
      {"temporal cache moved", kTemporalOnly, false, false, false, true, true, false},
      {"exchange cancelled", kExchangeCancel, true, false, false, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario scenario(clock_, c.sequential, c.must_finish);
    const AttemptCancellation& attempt = *scenario.attempt;
    // Made before the move, so the test shows that the predicate looks at the renderer when called
    // and does not freeze its answer when created.
    const auto decode_superseded = attempt.DecodeSupersededPredicate(c.exempt);
    scenario.Apply(c.move);
    EXPECT_EQ(attempt.TrackingCancelled(), c.tracking);
    EXPECT_EQ(attempt.AttemptIsStale(), c.stale);
    EXPECT_EQ(decode_superseded(), c.decode);
    EXPECT_EQ(attempt.ExchangeCancelled(), c.move == kExchangeCancel);
  }
}

// The watcher thread polls the decode test while edits move the generation.
TEST_F(AttemptPredicatesTest, DecodeTestPolledFromAnotherThread) {
  Edit();
  // The attempt is a temporary that is gone after this statement, so the predicate must hold what
  // it needs without referring back to it.
  const auto superseded = Start().DecodeSupersededPredicate(false);
  std::atomic<bool> seen{false};
  std::thread watcher([&] {
    while (!superseded()) std::this_thread::yield();
    seen = true;
  });
  // The first of these edits already supersedes the attempt; the others keep the generation
  // changing while the watcher reads it. The join below returns only once the predicate has turned
  // true.
  for (int i = 0; i < 50; ++i) Edit();
  watcher.join();
  EXPECT_TRUE(seen);
}

TEST_F(AttemptPredicatesTest, FirstStaleStageIsLoggedOnceAndNamedOnExit) {
  Edit();
  AttemptCancellation attempt = Start();
  // Asked while still current, this must neither log nor claim the place of the first cancelled
  // stage.
  EXPECT_FALSE(attempt.StageCancelled("neutral-features"));
  Edit();
  EXPECT_TRUE(attempt.StageCancelled("keyframe-stabilizer"));
  // Also cancelled, but the first name stands: it is the one logged and the one the exit line
  // repeats.
  EXPECT_TRUE(attempt.StageCancelled("detail-consistency"));
  EXPECT_STREQ(attempt.first_cancelled_stage(), "keyframe-stabilizer");

  RenderHotPathTelemetry telemetry({}, clock_.Now());
  int preserves = 0;
  AttemptCancellation::ExitState exit;
  // Counts its calls and returns true, so the exit action's result and presented_last_visible=true
  // can both be traced to this callback.
  exit.preserve_last_visible = [&] { return ++preserves > 0; };
  exit.telemetry = &telemetry;
  EXPECT_TRUE(attempt.CancelledExitAction(exit));
  EXPECT_EQ(preserves, 1);
  EXPECT_EQ(telemetry.terminal_disposition(), RenderTerminalDisposition::kObsolete);
  EXPECT_THAT(LinesWith("render stage_cancelled"),
              ElementsAre(HasSubstr("render stage_cancelled stage=keyframe-stabilizer")));
  EXPECT_THAT(
      LinesWith("render cancelled_exit"),
      ElementsAre(HasSubstr("render cancelled_exit stage=keyframe-stabilizer presented_last_visible=true")));
}

// The exit action runs for a newer edit, changed settings or a moved temporal cache. It stays out
// for a sequential render, after a paste or an already presented face, and also after a purge or a
// cancelled exchange, even though those make the attempt stale.
TEST_F(AttemptPredicatesTest, CancelledExitRunsOnlyForASupersededAttemptThatShowedNothing) {
  struct Case {
    const char* name;
    Move move;
    bool sequential, already_presented, pasted, settings_throw, preserved;
    const char* line;  // null: no exit line
  };
  const Case cases[] = {
      {"superseded before any stage", kNewerEdit, false, false, false, false, false,
       "render cancelled_exit stage=other presented_last_visible=false"},
      {"settings changed", kSettingsChanged, false, false, false, false, true,
       "render cancelled_exit stage=other presented_last_visible=true"},
      {"temporal cache moved", kTemporalOnly, false, false, false, false, false,
       "render cancelled_exit stage=other presented_last_visible=false"},
      {"a control disappeared", kNothing, false, false, false, true, true, nullptr},
      {"still current", kNothing, false, false, false, false, true, nullptr},
      {"sequential render", kNewerEdit, true, false, false, false, true, nullptr},
      {"last visible already presented", kNewerEdit, false, true, false, false, true, nullptr},
      {"a face was pasted", kNewerEdit, false, false, true, false, true, nullptr},
      {"renderer purge", kPurge, false, false, false, false, true, nullptr},
      {"exchange cancelled", kExchangeCancel, false, false, false, false, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario scenario(clock_, c.sequential, false);
    const AttemptCancellation& attempt = *scenario.attempt;
    scenario.Apply(c.move);
    if (c.sequential) {
      EXPECT_FALSE(attempt.AttemptIsStale());
    }
    const std::size_t before = LinesWith("render cancelled_exit").size();
    AttemptCancellation::ExitState exit;
    exit.last_visible_presented = c.already_presented;
    exit.paste_count = c.pasted ? 4 : 3;
    // A throw stands for a control that can no longer be read; the exit action lets it pass to the
    // caller and writes no line.
    exit.settings_unchanged = [&] {
      if (c.settings_throw) throw std::runtime_error("control disappeared");
      return c.move != kSettingsChanged;
    };
    // True in all rows that expect no exit line, so a false result there means that the exit
    // action did not run, not that there was no face to preserve.
    exit.preserve_last_visible = [&] { return c.preserved; };
    if (c.settings_throw) {
      EXPECT_THROW(attempt.CancelledExitAction(exit), std::runtime_error);  // the guard swallows it
    } else {
      EXPECT_EQ(attempt.CancelledExitAction(exit), c.line != nullptr && c.preserved);
    }
    const auto lines = LinesWith("render cancelled_exit");
    // Asserted first, because lines.back() would otherwise read an earlier row's line or an empty
    // list.
    ASSERT_EQ(lines.size(), before + (c.line != nullptr ? 1 : 0));
    if (c.line != nullptr) {
      EXPECT_THAT(lines.back(), HasSubstr(c.line));
    }
  }
}

TEST_F(AttemptPredicatesTest, RightsApprovalNeedsTheVerySnapshotStillCurrent) {
  using Snapshot = ProductionRenderer::RightsAdmissionSnapshot;
  const Snapshot approved{true, 4, "r", "i", "l"};
  // Equal to `approved` in every field but a different object. Approval goes by identity, so a
  // decision withdrawn and given again does not carry over to work begun under the old one.
  const Snapshot same_decision{true, 4, "r", "i", "l"};
  const Snapshot refused{false, 4, "", "", ""};
  struct Case {
    const char* name;
    const Snapshot* captured;
    const Snapshot* current;
    std::uint64_t captured_generation, renderer_generation;
    bool current_expected;
  };
  // Three generations must agree: the captured one, the renderer's and the one inside the
  // snapshot. In the last row the first two are both 3 while the snapshot says 4, so comparing
  // just those two would wrongly accept it.
  const Case cases[] = {
      {"unchanged approval", &approved, &approved, 4, 4, true},
      {"withdrawn and restored: a new object", &approved, &same_decision, 4, 4, false},
      {"no snapshot", nullptr, nullptr, 4, 4, false},
      {"not approved", &refused, &refused, 4, 4, false},
      {"rights context moved on", &approved, &approved, 4, 5, false},
      {"snapshot made for another generation", &approved, &approved, 3, 3, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RightsSnapshotStillCurrent(c.captured, c.current, c.captured_generation, c.renderer_generation),
              c.current_expected)
        << c.name;
  }
}

}  // namespace
}  // namespace quorbelix::native
