// The instance's source and rights context against the real rights worker and a ledger in a
// scratch folder.

#include "host/adobe/shared/instance_rights.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/platform.h"
#include "platform/rights_file_calls.h"
#include "rights/rights_hash_manager.h"
#include "tests/rights/ledger_test_records.h"
#include "tests/rights/read_gate.h"
#include "tests/rights/rights_test_files.h"
#include "tests/support/test_support.h"

namespace quorbelix::adobe {
namespace {

namespace io = platform::rights_io;
using rights::testing::PatternBytes;
using rights::testing::ReadGate;
using rights::testing::ReceiptFor;
using rights::testing::WriteFile;

// The fixture builds a new instance on a new renderer for the running test and starts the
// process-wide hash manager on a ledger under the scratch folder. Tests feed files and host states
// in through Source, wait with Settle, and read the outcome from both the instance and the
// renderer.
class InstanceRightsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The ledger path is asked for here, after data_home_ was constructed, so XDG_DATA_HOME
    // already names the scratch folder and the user's own ledger stays untouched.
    ASSERT_TRUE(rights::RightsHashManager::Instance().Initialize(UserRightsLedgerFile().native()));
    renderer_ = native::ProductionRenderer::Create();
    rights_ = std::make_unique<InstanceRights>(*renderer_);
  }
  void TearDown() override {
    // The instance goes first, while the manager it sends requests to is still running.
    rights_.reset();
    rights::RightsHashManager::Instance().Shutdown();
  }

  // Files made within one test get different seeds, so their contents, and with them the
  // identities a receipt is made for, do not coincide.
  std::filesystem::path MakeFile(const std::string& name, std::uint32_t seed) {
    const std::filesystem::path path = scratch_.path() / name;
    WriteFile(path, PatternBytes(4000, seed));
    return path;
  }
  // EXPECT is used because ASSERT cannot return from a function with a result; after a failure the
  // caller carries on with whatever the locator holds.
  static std::string LocatorOf(const std::filesystem::path& path) {
    std::string locator;
    EXPECT_EQ(rights::ResolveRegularFileLocator(path.native(), locator), rights::SourceLedgerStatus::kOk);
    return locator;
  }
  // This computes the identity directly instead of asking the worker, which gives tests a value to
  // build receipts from and to hold against the worker's answer.
  static std::string IdentityOf(const std::filesystem::path& path) {
    std::string identity;
    EXPECT_EQ(rights::ComputeRegularFileIdentity(path.native(), LocatorOf(path), {}, identity),
              rights::SourceLedgerStatus::kOk);
    return identity;
  }
  // Polls the source the way the render paths do until no request is pending; the limit only
  // keeps a broken build from hanging the suite.
  template <typename SourceArg>
  void Settle(const SourceArg& source, const ProjectState& host) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // If nothing is pending on entry, the body does not run and Source is not called again, so a
    // settled instance keeps its observation count.
    while (rights_->HashPending() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      rights_->Source(source, host, true);
    }
    // A failure here returns from Settle alone; the calling test still goes on to its own checks.
    ASSERT_FALSE(rights_->HashPending());
  }
  // The four counters are the ways a file request can be met: a new hash, the memo, the ledger, or
  // joining a request under way. Tests compare the sum before and after a call, so a request shows
  // up even when no file had to be read.
  static std::uint64_t Requests() {
    const auto s = rights::RightsHashManager::Instance().statistics();
    return s.file_hashes_started + s.file_memo_hits + s.file_ledger_locator_hits + s.requests_coalesced;
  }

  // The declaration order matters: data_home_ reads scratch_.path() in its initializer, and
  // rights_ works on the renderer declared before it. Destruction runs in reverse, so the variable
  // is let go before its folder.
  quorbelix::testing::ScratchDirectory scratch_;
  quorbelix::testing::ScopedEnvironment data_home_{"XDG_DATA_HOME", scratch_.path().c_str()};
  std::unique_ptr<native::ProductionRenderer> renderer_;
  std::unique_ptr<InstanceRights> rights_;
};

TEST_F(InstanceRightsTest, AnApprovedFileIsAdoptedAndHandedToTheRenderer) {
  const auto clip = MakeFile("clip.mov", 1);
  ProjectState host;
  // The host supplies just the receipt. Locator and identity stay empty, so the values found after
  // Settle must come from the worker's answer.
  host.receipt = ReceiptFor(IdentityOf(clip));
  host.revision = 4;
  rights_->Source(clip, host, true);
  Settle(clip, host);

  EXPECT_TRUE(rights_->Approved());
  EXPECT_TRUE(renderer_->RightsApproved());
  const ProjectState live = rights_->Project();
  EXPECT_EQ(live.certified_locator, LocatorOf(clip));
  EXPECT_EQ(live.source_identity, IdentityOf(clip));
  EXPECT_EQ(live.receipt, host.receipt);
  EXPECT_EQ(live.revision, 5u);  // the identity and locator were new

  // The same file and host state again: no reset, no request, no new revision.
  const std::uint64_t generation = rights_->Generation();
  const std::uint64_t requests = Requests();
  const std::uint64_t observations = rights_->SourceObservations();
  rights_->Source(clip, host, true);
  // The observation count tells that the call was taken in; the checks after it show that it had
  // no other effect.
  EXPECT_EQ(rights_->SourceObservations(), observations + 1);
  EXPECT_EQ(rights_->Generation(), generation);
  EXPECT_FALSE(rights_->HashPending());
  EXPECT_EQ(Requests(), requests);
  EXPECT_EQ(rights_->Project().revision, 5u);
}

TEST_F(InstanceRightsTest, AnApprovalAtTheLargestRevisionIsNotAdopted) {
  const auto clip = MakeFile("full.mov", 6);
  ProjectState host;
  host.receipt = ReceiptFor(IdentityOf(clip));
  // Adopting an approval raises the revision by one, as 4 becomes 5 in the test above. From the
  // largest value that would wrap to 0 and rank below other states, so the host state has to stay
  // exactly as given, without approval.
  host.revision = std::numeric_limits<std::uint64_t>::max();
  rights_->Source(clip, host, true);
  Settle(clip, host);
  EXPECT_EQ(rights_->Project(), host);
  EXPECT_FALSE(rights_->Approved());
  EXPECT_FALSE(renderer_->RightsApproved());
}

TEST_F(InstanceRightsTest, DeclinedOrUnreadableFilesAreNeverSubmitted) {
  const auto clip = MakeFile("declined.mov", 2);
  ProjectState declined;
  // The declined locator equals the one the file resolves to, which is what holds the request
  // back.
  declined.declined_locator = LocatorOf(clip);
  struct Case {
    const char* name;
    std::filesystem::path path;
    ProjectState host;
    std::string locator;
  };
  const Case cases[] = {
      {"declined", clip, declined, LocatorOf(clip)},
      {"missing", scratch_.path() / "gone.mov", ProjectState{}, ""},
      {"a folder", scratch_.path(), ProjectState{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The replacement is constructed before the old instance is destroyed, so for a moment both
    // exist on the same renderer. A new one per case keeps the generation and host state of the
    // previous case out.
    rights_ = std::make_unique<InstanceRights>(*renderer_);
    const std::uint64_t requests = Requests();
    rights_->Source(c.path, c.host, true);
    EXPECT_FALSE(rights_->HashPending());
    EXPECT_EQ(rights_->Generation(), 1u);
    // A declined file still resolves to its locator; a missing file and a folder leave it empty.
    EXPECT_EQ(rights_->Locator(), c.locator);
    EXPECT_FALSE(rights_->Approved());
    EXPECT_FALSE(renderer_->RightsApproved());
    // The pause gives a wrongly sent request time to reach the worker's counters before they are
    // compared.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(Requests(), requests);
  }
}

TEST_F(InstanceRightsTest, HostStatesAreAdoptedOrKeptOutByRevisionOverrideAndWhatTheHostWrote) {
  const auto missing = scratch_.path() / "none.mov";  // no requests: only reconciliation counts
  // The tag makes states differ even at the same revision, so comparing Project with the host or
  // live state tells which one was kept.
  auto state = [](std::uint64_t revision, std::uint8_t native_override, const char* tag) {
    ProjectState s;
    s.revision = revision;
    s.native_override = native_override;
    s.detail_pack_path = tag;
    return s;
  };
  struct Case {
    const char* name;
    ProjectState live;
    bool written;  // the host is known to have stored the live state
    ProjectState host;
    bool host_input;
    bool adopted;
  };
  // The revision decides first: 6 or 5 against a live 5 is adopted. An older 4 gets in only if the
  // live state has no override and the host is known to have stored it. Without host input even
  // revision 9 stays out.
  const Case cases[] = {
      {"newer host state", state(5, 1, "live"), false, state(6, 0, "host"), true, true},
      {"equal revision", state(5, 1, "live"), false, state(5, 0, "host"), true, true},
      {"older while the live state overrides", state(5, 1, "live"), true, state(4, 0, "host"), true, false},
      {"older and the live state unwritten", state(5, 0, "live"), false, state(4, 0, "host"), true, false},
      {"older and the live state written", state(5, 0, "live"), true, state(4, 0, "host"), true, true},
      {"newer but not from the host", state(5, 0, "live"), false, state(9, 0, "host"), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rights_ = std::make_unique<InstanceRights>(*renderer_);
    // The first host state shown to a new instance becomes the live one, whatever its revision, so
    // this call sets up the row's starting point.
    rights_->Source(missing, c.live, true);
    if (c.written) rights_->HostStateWritten(c.live);
    const std::uint64_t epoch = rights_->Epoch();
    rights_->Source(missing, c.host, c.host_input);
    EXPECT_EQ(rights_->Project(), c.adopted ? c.host : c.live);
    // Adopting always starts a new context, even for the same (empty) locator.
    EXPECT_EQ(rights_->Epoch(), c.adopted ? epoch + 1 : epoch);
    EXPECT_EQ(rights_->SourceObservations(), 2u);
  }

  // A host state equal to the last one presented is not reconsidered.
  rights_ = std::make_unique<InstanceRights>(*renderer_);
  rights_->Source(missing, state(5, 0, "live"), true);
  rights_->Source(missing, state(4, 0, "older"), true);  // kept out
  // With this mark, revision 4 would pass by the rule of the fifth row. The next call shows that a
  // repeated input is dropped before that rule is applied.
  rights_->HostStateWritten(state(5, 0, "live"));
  rights_->Source(missing, state(4, 0, "older"), true);  // same input: skipped despite the write
  EXPECT_EQ(rights_->Project(), state(5, 0, "live"));
  // A state that differs from the live one is never remembered as written.
  rights_->HostStateWritten(state(7, 0, "other"));
  // Revision 3 is an input not seen before, so it is weighed anew, and the mark for revision 5
  // still stands because the state with revision 7 did not replace it.
  rights_->Source(missing, state(3, 0, "oldest"), true);
  EXPECT_EQ(rights_->Project(), state(3, 0, "oldest"));  // the live state was written: adopted
}

TEST_F(InstanceRightsTest, AnAnswerForAReplacedContextIsIgnored) {
  const auto approved = MakeFile("approved.mov", 3);
  const auto other = MakeFile("other.mov", 4);
  ProjectState host;
  host.receipt = ReceiptFor(IdentityOf(approved));
  {
    // The gate holds the worker inside its read of the first file. It ends with the block, so the
    // first answer can arrive only after the context has moved on to the other file.
    ReadGate gate;
    rights_->Source(approved, host, true);
    gate.WaitUntilEntered();
    rights_->Source(other, host, false);  // a new context before the first answer
  }
  Settle(other, host);
  EXPECT_EQ(rights_->Locator(), LocatorOf(other));
  EXPECT_FALSE(rights_->Approved());
  EXPECT_FALSE(renderer_->RightsApproved());
  // The receipt fits the first file's identity, so taking the late answer would approve the
  // instance and store a locator; an empty one shows that the answer was dropped.
  EXPECT_TRUE(rights_->Project().certified_locator.empty());
}

TEST_F(InstanceRightsTest, ShutdownDuringAPendingRequestLeavesNothingPending) {
  const auto clip = MakeFile("pending.mov", 5);
  // As a local, the gate is gone before TearDown runs, so the manager is not shut down with its
  // worker still held in a read.
  ReadGate gate;
  rights_->Source(clip, ProjectState{}, true);
  gate.WaitUntilEntered();
  ASSERT_TRUE(rights_->HashPending());
  // The read is still held at this point, so Shutdown must drop the request without waiting for
  // its answer.
  rights_->Shutdown();
  EXPECT_FALSE(rights_->HashPending());
  rights_->Source(clip, ProjectState{}, true);
  EXPECT_FALSE(rights_->HashPending());
  // The call made after Shutdown is not even counted.
  EXPECT_EQ(rights_->SourceObservations(), 1u);
}

TEST_F(InstanceRightsTest, ImageSequencesKeepTheirContextUntilTheKeyOrAFrameChanges) {
  auto sequence = std::make_shared<rights::RightsSequenceSource>();
  // The range end is inclusive: 2 for the three frames 0, 1 and 2. It must shrink together with
  // the frame list, as it does for the shorter copy below.
  sequence->range_end = 2;
  for (int i = 0; i < 3; ++i)
    sequence->frame_paths.push_back(MakeFile("f" + std::to_string(i), 10 + i).native());
  const RightsSource source{{}, sequence};
  rights_->Source(source, ProjectState{}, true);
  Settle(source, ProjectState{});
  EXPECT_FALSE(rights_->Locator().empty());  // the worker's sequence locator
  const std::uint64_t epoch = rights_->Epoch();

  // Unchanged (the same object, or an equal copy): the context stays.
  rights_->Source(source, ProjectState{}, true);
  // The copy is a different object with the same content, so the sequence must be compared by
  // value and not by pointer.
  rights_->Source(RightsSource{{}, std::make_shared<rights::RightsSequenceSource>(*sequence)}, ProjectState{},
                  true);
  EXPECT_EQ(rights_->Epoch(), epoch);

  // Another frame list: a new context.
  auto shorter = std::make_shared<rights::RightsSequenceSource>(*sequence);
  shorter->frame_paths.pop_back();
  shorter->range_end = 1;
  rights_->Source(RightsSource{{}, shorter}, ProjectState{}, true);
  EXPECT_EQ(rights_->Epoch(), epoch + 1);
  Settle(RightsSource{{}, shorter}, ProjectState{});

  // A frame that changes while the worker reads it: the proof reports it, and the next call
  // resets the context although the key is the same.
  auto changing = std::make_shared<rights::RightsSequenceSource>(*shorter);
  changing->frame_paths[0] = MakeFile("changing", 30).native();
  // The hook runs on the thread that does the reading while the test thread reads the flag later,
  // hence the atomic.
  std::atomic<bool> touched{false};
  {
    // The hooks are in place before the request is made and stay until Settle has returned, so the
    // worker's read falls inside their scope, and the locals they capture outlive them.
    io::ScopedFileCallHooks hooks({.before = {},
                                   .after =
                                       [&](io::FileCall call, const std::string&, int) {
                                         // The exchange is evaluated for reads alone, and it lets
                                         // just the first one through, so the file is rewritten
                                         // once and later reads see stable content.
                                         if (call != io::FileCall::kRead || touched.exchange(true)) return;
                                         // One byte more than the 4000 written before makes the
                                         // change show in the file size as well as in the content.
                                         WriteFile(changing->frame_paths[0], PatternBytes(4001, 31));
                                       },
                                   .file_system_type = {}});
    rights_->Source(RightsSource{{}, changing}, ProjectState{}, true);
    Settle(RightsSource{{}, changing}, ProjectState{});
  }
  // Without this check the test could go on although the file was not changed during the read.
  ASSERT_TRUE(touched);
  const std::uint64_t before = rights_->Epoch();
  rights_->Source(RightsSource{{}, changing}, ProjectState{}, true);
  EXPECT_EQ(rights_->Epoch(), before + 1);

  // A file source afterwards unbinds the sequence.
  const auto clip = MakeFile("clip.mov", 40);
  rights_->Source(RightsSource{clip, nullptr}, ProjectState{}, true);
  EXPECT_EQ(rights_->Locator(), LocatorOf(clip));
  Settle(clip, ProjectState{});
}

}  // namespace
}  // namespace quorbelix::adobe
