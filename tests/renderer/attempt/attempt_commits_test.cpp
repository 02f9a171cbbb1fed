/*
 * Checks when a render attempt may show decoded pixels, show the last visible ones again or
 * publish a decode, and what each outcome leaves behind. A test raises the edit generation, sets
 * the pointer button and calls AttemptCommits over a shared presentation state, whose paste
 * callback records instead of drawing. Results are then read from the visible slot, the telemetry,
 * the pending refresh and the log. The pointer button is not part of the renderer, so tests that
 * depend on it set it before they commit. The clock moves only when told to, which makes the
 * expected times exact.
 */
#include "renderer/attempt/attempt_commits.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "platform/system_facts.h"
#include "tests/inference/cache/decoded_result_fixtures.h"
#include "tests/renderer/attempt/attempt_fixture.h"

namespace quorbelix::native {
namespace {

using namespace std::chrono_literals;
using inference::LivePortraitDecoderDescriptor;
using inference::LivePortraitDecodeResult;
using inference::LivePortraitDecodeTier;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Accepted for a cached moving preview as long as the latest control does not need full quality.
const LivePortraitDecoderDescriptor kEconomy{LivePortraitDecodeTier::kEconomy, 0, 128, 256, 5, 6, 0, 5};
// Accepted even where the latest control needs full quality and kEconomy is refused.
const LivePortraitDecoderDescriptor kFull{LivePortraitDecodeTier::kFull, 0, 512, 512, 5, 6, 0, 1};
// Refused although generation, pointer and epoch would all allow the commit, so its row tests the
// descriptor check alone.
const LivePortraitDecoderDescriptor kUnapprovedDescriptor{
    LivePortraitDecodeTier::kPreview, 0, 256, 256, 5, 6, 2, 1};

// state_ refers to arguments_ and telemetry_ rather than copying the arguments: a test that
// changes arguments_ after construction changes what the next commit sees.
class AttemptCommitsTest : public quorbelix::testing::AttemptFixture {
 protected:
  AttemptCommitsTest() {
    // The draft test compares edit times with this value: an edit at 3.0 settles, one at 3.5 does
    // not.
    arguments_.frame_time = 3.0;
    arguments_.render_rect = {0, 0, 64, 32};
    state_.clock = clock_.Function();
    state_.content_identity = "source";
    // Both epochs are taken now, as at the start of an attempt, so a later Purge() makes
    // cache_epoch stale.
    state_.cache_epoch = renderer_->PreparedSources().Epoch();
    state_.compatibility_epoch = renderer_->EditTracker().PreviewCompatibilityEpoch();
    state_.attempt_start = clock_.Now();
  }

  // Pastes record what they were given and take 2 ms; `paste_status` is their answer.
  AttemptCommits Commits() {
    // The lambda reads paste_status_ at each paste, so a test can switch between failure and
    // success. It holds the fixture's pointer, so the returned object must not outlive the
    // fixture.
    return AttemptCommits(state_, [this](const FacePaste& face) {
      pastes_.push_back(face.registration);
      clock_.Advance(2ms);
      return paste_status_;
    });
  }
  // An empty result is enough, because the recording paste looks only at the registration.
  std::shared_ptr<const LivePortraitDecodeResult> Decode() const {
    return std::make_shared<const LivePortraitDecodeResult>();
  }
  // Answers 0 for an empty slot; the tests store only non-zero generations, so 0 means that
  // nothing was made visible.
  std::uint64_t VisibleGeneration() {
    LastVisible::Snapshot slot;
    return renderer_->LastVisibleSlots().Lookup(state_.VisibleFrame(), slot) ? slot.generation : 0;
  }

  // Must stay declared before state_, which is built from it.
  RenderHotPathTelemetry telemetry_{{}, clock_.Now()};
  AttemptPresentationState state_{*renderer_, exchange_, arguments_, telemetry_};
  // Failed pastes are recorded too, so the size counts attempts and not successes.
  std::vector<Point2d> pastes_;
  Status paste_status_;
  CropTransform crop_;
  std::vector<Point2d> landmarks_ = std::vector<Point2d>(203);
};

// The first rows fix the precedence: sequential wins over every moving signal, and a released
// pointer or 800 ms of quiet wins over the interactive flag. The "moving" rows then raise one
// signal each, to show that any of them is enough alone.
TEST_F(AttemptCommitsTest, ClassifyEditCadence) {
  struct Case {
    const char* name;
    // The inputs of a row: edit notifies one change, quiet lets 800 ms pass after it, and
    // asks_older requests the generation before the latest. asks_older needs edit, or subtracting
    // 1 from generation 0 would wrap.
    bool sequential, pointer, edit, quiet, interactive, draft, user_edit, rapid, asks_older;
    bool moving;
    const char* reason;
  };
  const Case cases[] = {
      {"sequential, pointer held", true, true, true, false, true, false, true, true, true, false,
       "sequential-final"},
      {"pointer released", false, false, true, false, true, false, false, false, false, false,
       "mouse-release"},
      {"pointer held, 800 ms quiet", false, true, true, true, true, false, false, false, false, false,
       "800ms-pause"},
      {"pointer held, no edit yet", false, true, false, false, true, false, false, false, false, false,
       "800ms-pause"},
      {"newer change than g, final render", false, true, true, false, false, false, false, false, true, true,
       "moving"},
      {"rapid cadence", false, true, true, false, false, false, false, true, false, true, "moving"},
      {"interactive", false, true, true, false, true, false, false, false, false, true, "moving"},
      {"draft", false, true, true, false, false, true, false, false, false, true, "moving"},
      {"user edit open", false, true, true, false, false, false, true, false, false, true, "moving"},
      {"held, nothing else", false, true, true, false, false, false, false, false, false, false,
       "non-interactive-final"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A renderer per row keeps the edit time and generation of one row from deciding the next.
    auto renderer = quorbelix::testing::MakeRenderer(clock_);
    ProductionRenderArguments arguments;
    arguments.sequential = c.sequential;
    arguments.interactive = c.interactive;
    arguments.draft = c.draft;
    AttemptPresentationState state(*renderer, exchange_, arguments, telemetry_);
    if (c.edit) renderer->EditTracker().NotifyUserParameterChange(true, false, 1.0, true);
    // Must follow the notification, since the pause is measured from the last edit.
    if (c.quiet) clock_.Advance(800ms);
    const std::uint64_t g = renderer->EditTracker().ChangeGeneration() - (c.asks_older ? 1 : 0);
    state.requested_generation = g;
    state.user_edit = c.user_edit;
    state.cadence_kind = c.rapid ? InteractiveChangeCadence::kRapid : InteractiveChangeCadence::kNone;
    platform::SetPointerButtonDown(c.pointer);
    const EditCadence cadence = AttemptCommits(state, {}).ClassifyEditCadence(g);
    EXPECT_EQ(cadence.moving, c.moving);
    EXPECT_STREQ(cadence.reason, c.reason);
  }
}

TEST_F(AttemptCommitsTest, ReleaseClosesTheOpenEditBurstWithOneTerminalLine) {
  renderer_->RecordUserEditDiagnostic("smile", Edit(), false);
  // Counted after the burst is opened, so only lines written by the classification are compared.
  // The first call closes the burst and logs; the second gives the same reason but finds nothing
  // left to close.
  const std::size_t before = log_.Lines().size();
  platform::SetPointerButtonDown(false);
  EXPECT_STREQ(Commits().ClassifyEditCadence(1).reason, "mouse-release");
  EXPECT_STREQ(Commits().ClassifyEditCadence(1).reason, "mouse-release");
  EXPECT_EQ(log_.Lines().size(), before + 1);
}

// Without draft the result settles regardless of edits. A draft needs a known edit time equal to
// the frame time, 3.0 here.
TEST_F(AttemptCommitsTest, DraftSettlesOnlyAtTheEditedTime) {
  EXPECT_TRUE(Commits().ShouldSettleResult());
  arguments_.draft = true;
  EXPECT_FALSE(Commits().ShouldSettleResult());  // no edit time
  renderer_->EditTracker().NotifyUserParameterChange(true, false, 3.0, true);
  EXPECT_TRUE(Commits().ShouldSettleResult());
  renderer_->EditTracker().NotifyUserParameterChange(true, false, 3.5, true);
  EXPECT_FALSE(Commits().ShouldSettleResult());
}

// The first row meets every condition and each later row breaks one, so a refusal points to a
// single check.
TEST_F(AttemptCommitsTest, CachedMovingPreviewIsShownOnlyBetweenVisibleAndLatest) {
  enum Variant {
    kShown,
    kCurrentGeneration,
    kGenerationZero,
    kUnapproved,
    kPointerUp,
    kPurged,
    kOlderThanVisible
  };
  struct Case {
    const char* name;
    Variant variant;
    bool shown;
  };
  const Case cases[] = {
      {"older than latest, newer than visible", kShown, true},
      {"g equal to latest", kCurrentGeneration, false},
      {"g = 0", kGenerationZero, false},
      {"unapproved descriptor", kUnapproved, false},
      {"pointer released", kPointerUp, false},
      {"prepared sources purged", kPurged, false},
      {"not newer than the visible face", kOlderThanVisible, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one renderer, so what an earlier row showed must be cleared. Generations keep
    // rising: the first row has g = 1 and latest 2, the second g = 3 and latest 4.
    renderer_->LastVisibleSlots().Clear();
    pastes_.clear();
    const std::uint64_t g = Edit();
    Edit();  // latest = g + 1
    if (c.variant == kOlderThanVisible) {
      // The slot holds g itself, so an equal generation already counts as not newer.
      renderer_->LastVisibleSlots().StoreSettled(state_.VisibleFrame(), crop_, g, Decode(), landmarks_, 0, 0,
                                                 false);
    }
    // Moves the epoch past the one held in state_, which is what makes the attempt stale.
    if (c.variant == kPurged) renderer_->Purge();
    platform::SetPointerButtonDown(c.variant != kPointerUp);
    const std::uint64_t asked = c.variant == kCurrentGeneration ? g + 1
                                : c.variant == kGenerationZero  ? 0
                                                                : g;
    const bool shown = Commits().CommitCachedMovingPreview(
        crop_, asked, Decode(), c.variant == kUnapproved ? kUnapprovedDescriptor : kEconomy, landmarks_,
        {1.5, -2.0});
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(pastes_.size(), c.shown ? 1u : 0u);
    if (c.shown) {
      EXPECT_EQ(VisibleGeneration(), g);
      EXPECT_EQ(pastes_[0].x, 1.5);
      EXPECT_EQ(telemetry_.terminal_disposition(), RenderTerminalDisposition::kProvisional);
      EXPECT_EQ(telemetry_.StageMilliseconds(RenderHotPathStage::kPaste), 2.0);
      EXPECT_TRUE(renderer_->MovingRefresh().Pending());
    }
    // Takes up the epoch the purge moved; otherwise the next row would be refused for staleness
    // and its own condition would go untested.
    state_.cache_epoch = renderer_->PreparedSources().Epoch();
  }
  // Only the first row may log an acceptance. Both times are 2 ms because the paste is all that
  // advances the clock.
  EXPECT_THAT(
      LinesWith("accepted=provisional-visible"),
      ElementsAre(HasSubstr("render stage=commit tier=economy admitted_generation=1 latest_generation=2"
                            " accepted=provisional-visible cache=hit paste_back_ms=2.000000"
                            " total_elapsed_ms=2.000000")));
}

TEST_F(AttemptCommitsTest, ReducedDecodeIsRefusedWhenTheLatestControlNeedsFullQuality) {
  platform::SetPointerButtonDown(true);
  const std::uint64_t g = Edit(true);
  Edit(true);
  EXPECT_FALSE(Commits().CommitCachedMovingPreview(crop_, g, Decode(), kEconomy, landmarks_, {}));
  EXPECT_THAT(LinesWith("reason=latest-control-requires-full-quality"),
              ElementsAre(HasSubstr(
                  "render stage=commit accepted=false reason=latest-control-requires-full-quality")));
  // The same g is accepted at full quality, so the refusal above cannot have recorded g as
  // visible.
  EXPECT_TRUE(Commits().CommitCachedMovingPreview(crop_, g, Decode(), kFull, landmarks_, {}));
}

TEST_F(AttemptCommitsTest, FailedPasteInACommitThrowsItsMessage) {
  platform::SetPointerButtonDown(true);
  const std::uint64_t g = Edit();
  Edit();
  paste_status_ = Status::Error(StatusCode::kInvalidLayout, "Host paste-back rows are inaccessible.");
  // The inner handler checks the message and rethrows, so that EXPECT_THROW can still check the
  // type.
  EXPECT_THROW(
      {
        try {
          Commits().CommitCachedMovingPreview(crop_, g, Decode(), kEconomy, landmarks_, {});
        } catch (const std::runtime_error& error) {
          EXPECT_STREQ(error.what(), "Host paste-back rows are inaccessible.");
          throw;
        }
      },
      std::runtime_error);
  // The slot is still empty: a generation becomes visible only once its paste has succeeded.
  EXPECT_EQ(VisibleGeneration(), 0u);
}

TEST_F(AttemptCommitsTest, FreshMovingPreviewCommitsTheRequestedGeneration) {
  platform::SetPointerButtonDown(true);
  state_.requested_generation = Edit();
  const PreparedSourceCache::Value prepared;
  AttemptCommits commits = Commits();
  EXPECT_FALSE(commits.CommitMovingPreview(Decode(), kEconomy, crop_, landmarks_, prepared));  // g is latest
  // The latest generation is noted even when the commit is refused.
  EXPECT_EQ(state_.latest_generation, state_.requested_generation);
  Edit();
  EXPECT_TRUE(commits.CommitMovingPreview(Decode(), kEconomy, crop_, landmarks_, prepared));
  EXPECT_TRUE(state_.committed);
  EXPECT_EQ(state_.latest_generation, state_.requested_generation + 1);
  // Equal to the clock after the 2 ms paste, so the time is taken when the pixels are in place and
  // not before.
  EXPECT_EQ(state_.visible_time, clock_.Now());
  EXPECT_EQ(VisibleGeneration(), state_.requested_generation);
  Edit(true);
  EXPECT_FALSE(commits.CommitMovingPreview(Decode(), kEconomy, crop_, landmarks_, prepared));
  // A refusal resets the flag left by the previous successful commit.
  EXPECT_FALSE(state_.committed);
  EXPECT_EQ(LinesWith("reason=latest-control-requires-full-quality").size(), 1u);
}

TEST_F(AttemptCommitsTest, PreserveLastVisibleRepastesTheSlot) {
  EXPECT_FALSE(Commits().PreserveLastVisible());
  EXPECT_TRUE(pastes_.empty());
  renderer_->LastVisibleSlots().StoreSettled(state_.VisibleFrame(), crop_, 4, Decode(), landmarks_, 0.5, 0.25,
                                             true);
  // A layer from earlier in the attempt; the successful repaste below must withdraw it, so that
  // present reads 0.
  exchange_.SetPresentedLayer({1, 0, 0, 1, 1, {1.0f}, {0.f, 0.f, 0.f}});

  paste_status_ = Status::Error(StatusCode::kInvalidLayout, "rows");
  EXPECT_FALSE(Commits().PreserveLastVisible());
  EXPECT_FALSE(state_.presented_last_visible);
  EXPECT_THAT(LinesWith("last-visible paste fallback failed"),
              ElementsAre(HasSubstr("last-visible paste fallback failed reason=rows")));

  paste_status_ = Status::Ok();
  EXPECT_TRUE(Commits().PreserveLastVisible());
  EXPECT_TRUE(state_.presented_last_visible);
  // One failed and one successful paste; index 1 is the successful one.
  ASSERT_EQ(pastes_.size(), 2u);
  EXPECT_EQ(pastes_[1].x, 0.5);
  EXPECT_EQ(pastes_[1].y, 0.25);
  EXPECT_EQ(exchange_.TakePresentedLayer().present, 0);
  EXPECT_EQ(LinesWith("render preserved last-visible decoded pixels while newer generation completes").size(),
            1u);
}

// Two separate gates: a newer edit keeps the callback from running unless the render must finish,
// while a purge lets it run but makes the publication store nothing and hand back no result.
TEST_F(AttemptCommitsTest, PublicationOnlyWhileGenerationAndEpochAreCurrent) {
  struct Case {
    const char* name;
    bool must_finish, newer_edit, purged;
    bool ran, published;
  };
  const Case cases[] = {
      {"current", false, false, false, true, true},
      {"newer edit", false, true, false, false, false},
      {"newer edit, must finish", true, true, false, true, true},
      {"purged", false, false, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto renderer = quorbelix::testing::MakeRenderer(clock_);
    ProductionRenderArguments arguments;
    arguments.edit_in_progress_hint = c.must_finish;
    AttemptPresentationState state(*renderer, exchange_, arguments, telemetry_);
    state.cache_epoch = renderer->PreparedSources().Epoch();
    const std::uint64_t g = renderer->EditTracker().NotifyUserParameterChange(true, false, 1.0, true);
    if (c.newer_edit) renderer->EditTracker().NotifyUserParameterChange(true, false, 1.0, true);
    // Comes after the epoch was copied into the state, so the publication carries an outdated one.
    if (c.purged) renderer->Purge();
    AttemptCommits commits(state, {});
    const auto key = inference::testing::DecodeKey();
    std::shared_ptr<const LivePortraitDecodeResult> shared;
    bool current = false;
    const bool ran = commits.CommitIfCurrentGeneration(g, [&] {
      commits.PublishDecodedResult(key, inference::testing::DecodeFor(key), 0, shared, current);
    });
    EXPECT_EQ(ran, c.ran);
    EXPECT_EQ(current, c.published);
    EXPECT_EQ(shared != nullptr, c.published);
    EXPECT_EQ(renderer->DecodedResults().GetStats().entries, c.published ? 1u : 0u);
  }
}

TEST_F(AttemptCommitsTest, NoteVisiblePresentationFeedsTheRecords) {
  const std::uint64_t g = Edit();
  state_.change_start = clock_.Now();
  state_.visible_context = 77;
  clock_.Advance(5ms);
  Commits().NoteVisiblePresentation(clock_.Now(), RenderTerminalDisposition::kCompleted,
                                    RenderPreviewTierLabel::kFull, false, true, g, g);
  EXPECT_TRUE(telemetry_.has_visible_presentation());
  EXPECT_EQ(telemetry_.visible_generation(), g);
  EXPECT_EQ(telemetry_.visible_tier(), RenderPreviewTierLabel::kFull);
  EXPECT_FALSE(renderer_->MovingRefresh().Pending());
  // A provisional picture one generation behind the latest leaves a refresh pending, where the
  // completed one above left none.
  Commits().NoteVisiblePresentation(clock_.Now(), RenderTerminalDisposition::kProvisional,
                                    RenderPreviewTierLabel::kEconomy, true, true, g, g + 1);
  EXPECT_TRUE(renderer_->MovingRefresh().Pending());
  EXPECT_TRUE(telemetry_.visible_moving());
}

TEST_F(AttemptCommitsTest, NeutralRegistrationPrefersThePublishedReadiness) {
  PreparedSourceCache::Value with_readiness;
  PreparedSourceCache::Value::NeutralReadiness readiness;
  readiness.registration_dx = 1.25;
  readiness.registration_dy = -0.5;
  readiness.registration_valid = true;
  with_readiness.readiness.PublishFirstIfEmpty(std::move(readiness));
  // The published offsets come back unchanged.
  const Point2d published = Commits().NeutralRegistrationFor(with_readiness);
  EXPECT_EQ(published.x, 1.25);
  EXPECT_EQ(published.y, -0.5);

  // With no readiness published the answer falls back to zero, for a single-frame source and for a
  // clip alike.
  const PreparedSourceCache::Value empty;
  arguments_.single_frame_source = true;
  const Point2d still = Commits().NeutralRegistrationFor(empty);
  EXPECT_EQ(still.x, 0.0);
  arguments_.single_frame_source = false;
  const Point2d none = Commits().NeutralRegistrationFor(empty);  // nothing settled at another scale
  EXPECT_EQ(none.x, 0.0);
  EXPECT_EQ(none.y, 0.0);
}

TEST(SupersededPresentationTest, RunsOnNormalExitOnly) {
  int runs = 0;
  {
    SupersededPresentation guard([&] { ++runs; });
  }
  EXPECT_EQ(runs, 1);
  try {
    // The guard is destroyed by stack unwinding here, so its callback must be skipped and the
    // count stays at 1.
    SupersededPresentation guard([&] { ++runs; });
    throw std::runtime_error("unwinding");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(runs, 1);
  { SupersededPresentation empty; }
  // The callback runs from the destructor, where an escaping exception would normally terminate
  // the process, so the guard has to swallow it.
  EXPECT_NO_THROW({ SupersededPresentation guard([] { throw std::runtime_error("control disappeared"); }); });
}

}  // namespace
}  // namespace quorbelix::native
