/*
 * Drives the automatic rights flow and the setup commands through a simulated Premiere host.
 * Applying the effect queues work for the instance, observing the media gives the rights worker a
 * source to identify, and advancing the main queue lets the queued work open the setup window,
 * whose answers come from the scripted driver. The usual order is therefore Apply, Observe,
 * AwaitWorker, Advance. Results are read from the live project state, the registry's pending count
 * and the captured log. The queue's clock is stepped by hand, while the worker is awaited in real
 * time.
 */
#include "host/adobe/automatic_rights.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/platform.h"
#include "host/adobe/host_access/parameter_tables.h"
#include "host/adobe/setup_command.h"
#include "host/adobe/shared/effect_state.h"
#include "host/adobe/shared/instance_registry.h"
#include "host/adobe/shared/module_state.h"
#include "host/adobe/shared/sequence_identity.h"
#include "rights/certification_window.h"
#include "rights/source_ledger.h"
#include "tests/host/adobe/interactive_host_fixture.h"
#include "tests/host/adobe/premiere_graph_fixture.h"
#include "tests/rights/rights_test_files.h"
#include "tests/support/captured_log.h"
#include "tests/support/scripted_window_driver.h"
#include "tests/support/test_support.h"

namespace quorbelix::adobe {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::Contains;
using ::testing::Not;

// Ticks the box before deciding, so the yes arrives with the checkbox already set.
void AnswerYes(platform::RightsDialogSession& d) {
  d.SetCheckbox(true);
  d.Decide(rights::kRightsDecisionYes);
}

// A Premiere Pro host with an interactive application whose windows the scripted driver shows,
// one applied instance (filter id 41) and a media file for its source.
class AutomaticRightsTest : public quorbelix::testing::InteractiveHostTest {
 protected:
  void SetUp() override {
    // The 41 given here is the id that BuildGraph writes as the runtime instance id and that
    // Instance() looks up, so the three must change together.
    Start(host_sim::HostKind::kPremiere, 41, 9);
    BuildGraph();
  }
  // The sequence graph: one segment whose clip carries this instance's operator over the media.
  void BuildGraph() {
    host_sim::PremiereGraph& graph = host_->premiere_graph();
    graph.ticks_per_second = 2400;
    graph.clip_file_name = media_.string();
    host_sim::GraphNode media;
    media.type = host_sim::kMediaNodeType;
    media.hash = "media";
    media.properties["MediaNode::MediaInstanceString"] = media_.string();
    // Nodes go in from the leaves up, because the clip refers to the media and the operator by the
    // keys AddNode returns.
    const int media_key = graph.AddNode(std::move(media));
    host_sim::GraphNode op;
    op.type = "EffectNode";
    op.hash = "effect-hash";
    op.properties["EffectNode::RuntimeInstanceID"] = "41";
    op.params = quorbelix::testing::EffectNodeParams();
    // Parameter 108 carries a default ProjectState encoded as keyed words, so reading the node
    // state from the graph yields the defaults and not an earlier setup.
    op.params[108].keys = quorbelix::testing::ValueCodedKeys(quorbelix::testing::NodeWords(ProjectState{}));
    const int op_key = graph.AddNode(std::move(op));
    host_sim::GraphNode clip;
    clip.type = host_sim::kClipNodeType;
    clip.hash = "clip-hash";
    clip.inputs = {media_key};
    clip.operators = {op_key};
    clip.properties["ClipNode::ClipSpeed"] = "1";
    clip.properties["ClipNode::ClipBackwards"] = "0";
    clip.properties["ClipNode::UntrimmedDuration"] = "1000000";
    clip.properties["ClipNode::TrackItemStartAsTicks"] = "0";
    const int clip_key = graph.AddNode(std::move(clip));
    graph.segments.push_back({0, PrTime{1} << 50, 0, "segment-0", clip_key});
  }
  void TearDown() override {
    // The button is static state of the simulated host, so a test that ended with it held would
    // delay the windows of the tests after it.
    host_sim::SimulatedHost::SetPointerButton(false);
    // Joined before Stop, while the host can still be used, so no graph completion is still
    // running when it is torn down.
    host_->premiere_graph().JoinCompletions();
    Stop();
  }

  // Sequence setup is the command that queues the first application, so every test starts with it.
  void Apply() { ASSERT_EQ(Send(PF_Cmd_SEQUENCE_SETUP).answer, PF_Err_NONE); }
  std::shared_ptr<ProductionEffectState> Instance() { return EngineInstance(41); }
  // Looks up the stamp under the liveness mutex by the effect reference's address, and gives 0
  // when the effect is not known there.
  std::uint64_t OwnerEpoch() {
    std::lock_guard lock(Module().liveness_mutex);
    return Liveness().SeenStamp(reinterpret_cast<std::uint64_t>(effect_->effect_ref())).value_or(0);
  }
  // What a render or the effect-controls panel does: observes the source.
  void Observe(const ProjectState& host_state = {}, bool host_input = false) {
    Instance()->rights().Source(media_, host_state, host_input);
  }
  // Waits (bounded) for the real rights worker to answer the instance's request.
  void AwaitWorker() {
    const auto limit = std::chrono::steady_clock::now() + seconds(30);
    auto instance = Instance();
    for (;;) {
      // Adopting comes before the pending check because a finished result is picked up here, on
      // the polling thread. On a timeout the loop just returns, and the caller's own expectations
      // report the failure.
      instance->rights().AdoptHashCompletion();
      if (!instance->HashPending() || std::chrono::steady_clock::now() > limit) return;
      std::this_thread::sleep_for(milliseconds(1));
    }
  }
  // Counts the registry's work, not the callbacks in the main queue. The two can differ, so the
  // tests look at both.
  std::size_t Pending() {
    return FirstApplicationRegistry::Instance().WithWork([](auto& q) { return q.size(); });
  }
  std::size_t Advance(std::chrono::nanoseconds step) { return host_->AdvanceMainQueue(step); }
  std::string Epoch() { return std::to_string(OwnerEpoch()); }
  // The tests use this resolved form, not the raw media path, as the key for the ledger, the
  // declined state and CanTake.
  std::string Locator() {
    std::string locator;
    rights::ResolveRegularFileLocator(media_.native(), locator);
    return locator;
  }
};

TEST_F(AutomaticRightsTest, FirstApplicationAnsweredYesCommitsReceiptLedgerAndApprovedContext) {
  driver_.on_rights_dialog = AnswerYes;
  quorbelix::testing::CapturedDiagnosticLog log;
  Apply();
  EXPECT_EQ(Pending(), 1u);
  // Queued with a snapshot: nothing is presented before the source is observed again.
  Advance(milliseconds(150));
  EXPECT_EQ(driver_.setup_panels, 0);
  Observe();
  AwaitWorker();
  Advance(milliseconds(150));
  EXPECT_EQ(driver_.setup_panels, 1);
  EXPECT_EQ(driver_.rights_dialogs, 1);

  auto instance = Instance();
  const ProjectState live = instance->rights().Project();
  EXPECT_FALSE(live.receipt.empty());
  // The automatic flow leaves the override at 0, whereas a commit from the popup sets it to 1, as
  // PopupCases checks.
  EXPECT_EQ(live.native_override, 0);
  EXPECT_EQ(live.revision, 1u);
  EXPECT_TRUE(instance->rights().Approved());
  // The approval has to reach the renderer as well as the rights object, so both are asked.
  EXPECT_TRUE(instance->renderer().RightsApproved());
  std::string stored;
  // A newly built ledger reads the user's file, so a match shows that the receipt was stored
  // outside the instance too.
  EXPECT_EQ(rights::LocalRightsSourceLedger(UserRightsLedgerFile().native())
                .Find(Locator(), live.source_identity, stored),
            rights::SourceLedgerStatus::kOk);
  EXPECT_EQ(stored, live.receipt);
  const auto lines = log.Lines();
  EXPECT_THAT(lines, Contains("adobe automatic rights queued owner_epoch=" + Epoch() + " id=41"));
  EXPECT_THAT(lines, Contains("adobe automatic rights begin owner_epoch=" + Epoch() + " id=41"));
  EXPECT_THAT(lines, Contains("adobe automatic rights committed to live source"));
  // A busy mark left behind would make later setup commands answer without opening a window.
  EXPECT_FALSE(instance->rights().SetupBusy());

  // The flow continues under the same epoch and then settles: the source is covered now.
  Advance(seconds(1));
  EXPECT_EQ(driver_.setup_panels, 1);
}

TEST_F(AutomaticRightsTest, AFileChangedWhileTheWindowIsOpenDropsEveryEdit) {
  // The automatic window asks at once; the file changes while the rights window is open.
  driver_.on_rights_dialog = [&](platform::RightsDialogSession& d) {
    // The write comes before the yes, so the decision arrives for contents that no longer match
    // the ones identified when the window opened.
    rights::testing::WriteFile(media_, rights::testing::PatternBytes(6000, 10));
    AnswerYes(d);
  };
  driver_.on_setup_tick = [&](platform::SetupPanelSession& panel, int) {
    EXPECT_EQ(panel.Status(), "Source changed. Close and reopen Quorbelix Setup.");
    // An edit typed after the change must be lost along with the receipt, which the empty pack
    // path below confirms.
    panel.SetPackText("/packs/typed.json");
    panel.Close();
  };
  quorbelix::testing::CapturedDiagnosticLog log;
  Apply();
  Observe();
  AwaitWorker();
  Advance(milliseconds(150));
  // This has to be fatal: the expectations below would also hold if no window had ever opened.
  ASSERT_EQ(driver_.setup_panels, 1);
  const ProjectState live = Instance()->rights().Project();
  EXPECT_TRUE(live.receipt.empty());
  EXPECT_TRUE(live.detail_pack_path.empty());
  EXPECT_THAT(log.Lines(), Not(Contains("adobe automatic rights committed to live source")));
}

TEST_F(AutomaticRightsTest, ADeclinedSourceSettlesWithoutAWindow) {
  quorbelix::testing::CapturedDiagnosticLog log;
  Apply();
  ProjectState declined;
  declined.declined_locator = Locator();
  // There is no AwaitWorker here, because the matching declined locator is enough to settle the
  // flow at its first try.
  Observe(declined, true);
  Advance(milliseconds(150));
  EXPECT_EQ(driver_.setup_panels, 0);
  EXPECT_THAT(log.Lines(),
              Contains("adobe automatic rights settled owner_epoch=" + Epoch() + " reason=declined"));
}

// The flow's waiting rules on the main queue's clock.
TEST_F(AutomaticRightsTest, TimelineOfRetriesAndGivingUp) {
  quorbelix::testing::CapturedDiagnosticLog log;
  Apply();
  auto& queue = platform::MainQueue::Instance();
  // An unknown source: four tries 150 ms apart, then one a second, deferred 30 minutes after
  // queueing.
  const auto start = queue.Now();
  std::vector<std::int64_t> due_ms;
  for (int i = 0; i < 7; ++i) {
    due_ms.push_back(std::chrono::duration_cast<milliseconds>(*queue.NextDue() - start).count());
    // Advances exactly to the next due time, so each turn runs one try and the following turn sees
    // when that try rescheduled itself.
    Advance(*queue.NextDue() - queue.Now());
  }
  // The first try comes at 150 ms and four more follow in steps of 150 up to 750. From there each
  // gap is 1000 ms, giving 1750 and 2750.
  EXPECT_EQ(due_ms, (std::vector<std::int64_t>{150, 300, 450, 600, 750, 1750, 2750}));
  // The clock already stands at 2750 ms, so another 1800 s ends at 1802.75 s, past the limit of
  // 1800 s counted from queueing.
  Advance(seconds(1800));
  EXPECT_EQ(Pending(), 0u);
  // Giving up must also leave no callback behind, or the queue would keep waking for work that is
  // gone.
  EXPECT_FALSE(queue.NextDue().has_value());
  EXPECT_THAT(log.Lines(), Contains("adobe automatic rights deferred owner_epoch=" + Epoch() + " retry=3"));
  EXPECT_EQ(driver_.setup_panels, 0);
}

TEST_F(AutomaticRightsTest, PointerHeldDelaysTheWindowAndQueuingTwicePresentsOnce) {
  Apply();
  bool again = false;
  // Queuing is refused off the main thread, so the call has to be run on the host's UI thread.
  host_->ui_thread().Run([&] {
    again = QueueAutomaticRights(reinterpret_cast<std::uint64_t>(effect_->effect_ref()), 41, true);
  });
  // Queuing an instance that is already waiting still answers true, but the main queue keeps a
  // single callback.
  EXPECT_TRUE(again);
  EXPECT_EQ(platform::MainQueue::Instance().pending(), 1u);
  Observe();
  AwaitWorker();
  host_sim::SimulatedHost::SetPointerButton(true);
  Advance(milliseconds(150));
  Advance(milliseconds(150));
  // The source is observed and the worker has been awaited, so the held button is what keeps the
  // window closed through both tries.
  EXPECT_EQ(driver_.setup_panels, 0);
  host_sim::SimulatedHost::SetPointerButton(false);
  Advance(milliseconds(150));
  EXPECT_EQ(driver_.setup_panels, 1);
  Advance(seconds(5));
  EXPECT_EQ(driver_.setup_panels, 1);
}

TEST_F(AutomaticRightsTest, OwnerChangedDropsTheWork) {
  quorbelix::testing::CapturedDiagnosticLog log;
  Apply();
  // Read before the setdown, because the log line names the epoch under which the work was queued.
  const std::string epoch = Epoch();
  Observe();
  ASSERT_EQ(Send(PF_Cmd_SEQUENCE_SETDOWN).answer, PF_Err_NONE);
  Advance(milliseconds(150));
  EXPECT_EQ(Pending(), 0u);
  EXPECT_EQ(driver_.setup_panels, 0);
  EXPECT_THAT(log.Lines(),
              Contains("adobe automatic rights dropped id=41 reason=owner owner_epoch=" + epoch));
}

TEST_F(AutomaticRightsTest, RefusedSchedulingQueuesNothingOrDefers) {
  quorbelix::testing::CapturedDiagnosticLog log;
  platform::MainQueue::Instance().SetRefuseScheduling(true);
  Apply();
  // Apply itself still succeeds when scheduling is refused, and no registry entry stays behind
  // without a callback to serve it.
  EXPECT_EQ(Pending(), 0u);
  platform::MainQueue::Instance().SetRefuseScheduling(false);
  // Queued again by hand, then refused at the first reschedule.
  bool queued = false;
  host_->ui_thread().Run([&] {
    queued = QueueAutomaticRights(reinterpret_cast<std::uint64_t>(effect_->effect_ref()), 41, true);
  });
  ASSERT_TRUE(queued);
  // The callback due at 150 ms is already scheduled and still runs. The source was never observed,
  // so the try needs another turn, and the refusal of that turn ends the work as deferred.
  platform::MainQueue::Instance().SetRefuseScheduling(true);
  Advance(milliseconds(150));
  platform::MainQueue::Instance().SetRefuseScheduling(false);
  EXPECT_EQ(Pending(), 0u);
  const auto lines = log.Lines();
  // The refused attempt inside Apply must not log itself as queued, so only the one made by hand
  // counts.
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [](const std::string& l) { return l.starts_with("adobe automatic rights queued"); }),
      1);
  EXPECT_THAT(lines, Contains("adobe automatic rights deferred owner_epoch=" + Epoch() + " retry=3"));
  // Off the main thread nothing can be queued at all.
  EXPECT_FALSE(QueueAutomaticRights(reinterpret_cast<std::uint64_t>(effect_->effect_ref()), 41, true));
}

// The setup popup and the dialog command.
using SetupCommandTest = AutomaticRightsTest;

TEST_F(SetupCommandTest, PopupCases) {
  Apply();
  auto instance = Instance();
  Observe({}, true);  // the instance holds a live state with mode 1
  struct Case {
    const char* name;
    std::uint32_t popup;
    int windows;  // opened by this command
    PF_OutFlags flags;
    std::uint32_t mode_after;
    std::uint64_t revision_after;
  };
  // The rows share one instance and run in order, each starting from the mode and revision the row
  // before left, so they can't be reordered. The revision goes 0, 1, 1, 1, 2, 2: it rises only
  // where a window commits. Popup value 1 re-sends the state when the mode is already 1, but
  // coming from mode 2 it changes the mode with no refresh flags and no new revision.
  const std::vector<Case> cases = {
      {"the stored mode re-sends the state", 1, 0, kSetupRefreshFlags, 1, 0},
      {"a new mode opens the window and commits", 2, 1, kSetupRefreshFlags, 2, 1},
      {"the same mode again does not open it", 2, 0, kSetupRefreshFlags, 2, 1},
      {"Select... sets mode 1 without a window", 1, 0, 0, 1, 1},
      {"Reopen setup... opens it", 3, 1, kSetupRefreshFlags, 3, 2},
      {"an unknown value does nothing", 7, 0, 0, 3, 2},
  };
  for (const Case& c : cases) {
    // The driver's counter runs on across the rows, so each row is judged by the difference.
    const int before = driver_.setup_panels;
    const host_sim::CommandResult result = Popup(c.popup);
    EXPECT_EQ(result.answer, PF_Err_NONE) << c.name;
    EXPECT_EQ(driver_.setup_panels - before, c.windows) << c.name;
    EXPECT_EQ(result.out.out_flags & kSetupRefreshFlags, c.flags) << c.name;
    const ProjectState live = instance->rights().Project();
    EXPECT_EQ(live.mode, c.mode_after) << c.name;
    EXPECT_EQ(live.revision, c.revision_after) << c.name;
    if (c.windows == 1) {
      EXPECT_EQ(live.native_override, 1) << c.name;
      EXPECT_EQ(instance->rights().Generation(), 1u) << c.name;  // the context was reset by the source call
    }
  }
}

TEST_F(SetupCommandTest, SecondCommandWhileAWindowIsOpenAnswersZeroWithoutAWindow) {
  Apply();
  Observe({}, true);
  std::vector<host_sim::CommandResult> inner;
  driver_.on_setup_tick = [&](platform::SetupPanelSession& panel, int) {
    // The host's UI thread is inside the window's modal session.
    effect_->parameters[generated::kSetupRow].u.pd.value = 3;
    PF_UserChangedParamExtra change{generated::kSetupRow};
    inner.push_back(host_->Send(PF_Cmd_USER_CHANGED_PARAM, {.instance = effect_, .extra = &change}));
    inner.push_back(host_->Send(PF_Cmd_DO_DIALOG, {.instance = effect_}));
    // Ends the modal session, which lets the outer popup command return.
    panel.Close();
  };
  ASSERT_EQ(Popup(2).answer, PF_Err_NONE);
  EXPECT_EQ(driver_.setup_panels, 1);
  ASSERT_EQ(inner.size(), 2u);
  for (const auto& result : inner) EXPECT_EQ(result.answer, PF_Err_NONE);
  EXPECT_FALSE(Instance()->rights().SetupBusy());
}

TEST_F(SetupCommandTest, ExhaustedRevisionAnswers512AndCommitsNothing) {
  Apply();
  ProjectState last;
  // At the largest 64-bit value the next revision would wrap to 0, so a commit has no number left
  // to take.
  last.revision = std::numeric_limits<std::uint64_t>::max();
  Observe(last, true);
  EXPECT_EQ(Popup(2).answer, PF_Err_INTERNAL_STRUCT_DAMAGED);
  // The window still opens: the exhausted revision stops the commit, not the command's start.
  EXPECT_EQ(driver_.setup_panels, 1);
  EXPECT_EQ(Instance()->rights().Project().native_override, 0);
}

TEST_F(SetupCommandTest, DialogCommandIsTheAutomaticSetupAndConsumesTheFirstApplication) {
  quorbelix::testing::CapturedDiagnosticLog log;
  Apply();
  // A fresh instance's dialog command is the automatic setup: the graph, asked with the
  // instance's data, has read the node state, so the window opens and takes the first application
  // for this source.
  ASSERT_EQ(Send(PF_Cmd_DO_DIALOG).answer, PF_Err_NONE);
  EXPECT_EQ(driver_.setup_panels, 1);
  // The entry outlives the automatic setup: the instance still counts as pending, but this locator
  // can no longer be taken.
  EXPECT_TRUE(FirstApplicationPending(41));
  EXPECT_FALSE(FirstApplicationRegistry::Instance().CanTake(41, Locator()));
  // A request by hand ends it.
  EXPECT_EQ(Popup(2).answer, PF_Err_NONE);
  EXPECT_EQ(driver_.setup_panels, 2);
  EXPECT_FALSE(FirstApplicationPending(41));
  const auto lines = log.Lines();
  EXPECT_THAT(lines, Contains("adobe automatic rights consumed by setup id=41 automatic=true command=1"));
  EXPECT_THAT(lines, Contains("adobe automatic rights consumed by setup id=41 automatic=false command=2"));
}

TEST_F(SetupCommandTest, EffectControlsObservationQueuesTheAutomaticFlow) {
  quorbelix::testing::CapturedDiagnosticLog log;
  Apply();
  // Observe is not called here, because the effect-controls update has to report the source by
  // itself.
  ASSERT_EQ(Send(PF_Cmd_UPDATE_PARAMS_UI).answer, PF_Err_NONE);
  const auto lines = log.Lines();
  EXPECT_THAT(lines, Contains("adobe automatic rights ui-instance id=41 pending=1"));
  EXPECT_THAT(lines, Contains("adobe automatic rights observed id=41 by=effect-controls"));
  // The observation counts as the source call the queued flow waits for.
  AwaitWorker();
  Advance(milliseconds(150));
  EXPECT_EQ(driver_.setup_panels, 1);
}

}  // namespace
}  // namespace quorbelix::adobe
