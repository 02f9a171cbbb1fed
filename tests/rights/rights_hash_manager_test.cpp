/*
 * Runs a real RightsHashManager worker against files in a scratch directory and checks what it
 * answers, what it shares and what it remembers. A typical test writes a file, submits a request
 * through a client state, polls that client for its completion, then compares the answer with an
 * identity computed directly and with the manager's counters. The fixture starts the manager
 * before the test body and points the data home at the scratch directory, so ledger records do not
 * carry over between tests. Tests about queued or running work hold the worker inside a file read,
 * which makes the order of events certain.
 */
#include "rights/rights_hash_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/platform.h"
#include "platform/rights_file_calls.h"
#include "rights/source_ledger.h"
#include "tests/rights/ledger_test_records.h"
#include "tests/rights/read_gate.h"
#include "tests/rights/rights_test_files.h"
#include "tests/support/test_support.h"

namespace quorbelix::rights {
namespace {

namespace io = platform::rights_io;
using quorbelix::testing::ScopedEnvironment;
using quorbelix::testing::ScratchDirectory;
using namespace quorbelix::rights::testing;

using Completion = std::shared_ptr<const RightsHashCompletion>;

// Waits for the worker to answer; the limit only keeps a broken build from hanging the suite.
Completion WaitForCompletion(const RightsHashClientState& client) {
  // The steady clock keeps a change of the system time from shortening or stretching the limit.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < limit) {
    // A client holds no completion until the worker publishes one, so null here means "not yet"
    // and not "failed".
    if (Completion completion = client.completion()) return completion;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // This marks the test as failed without leaving it, because a fatal assertion cannot be used in
  // a function that returns a value. The caller then receives null.
  ADD_FAILURE() << "no completion";
  return nullptr;
}

class RightsHashManagerTest : public ::testing::Test {
 protected:
  // Runs after the members are built, so the ledger path is worked out with XDG_DATA_HOME already
  // redirected. A failure here is fatal and keeps the test body from running.
  void SetUp() override { ASSERT_TRUE(manager_.Initialize(LedgerPath())); }

  std::string LedgerPath() const { return UserRightsLedgerFile().native(); }

  // Fixed names such as take.mov can recur between tests, since each test gets its own fixture
  // object and with it its own scratch directory. Writing to an existing name truncates the old
  // content.
  std::string MakeFile(const std::string& name, const std::string& bytes) const {
    const std::filesystem::path path = scratch_.path() / name;
    WriteFile(path, bytes);
    return path.native();
  }

  // A locator describes the file as it is at the moment of the call, so a test that changes or
  // renames the file has to ask again.
  static std::string LocatorOf(const std::string& path) {
    std::string locator;
    EXPECT_EQ(ResolveRegularFileLocator(path, locator), SourceLedgerStatus::kOk);
    return locator;
  }

  // Works without the manager, which makes it an independent reference and leaves the manager's
  // counters untouched.
  static std::string IdentityOf(const std::string& path) {
    std::string identity;
    EXPECT_EQ(ComputeRegularFileIdentity(path, LocatorOf(path), {}, identity), SourceLedgerStatus::kOk);
    return identity;
  }

  // The revision is ten times the generation, so an answer that mixed up the two fields would be
  // noticed: generation 4 goes with revision 40.
  static RightsHashRequest FileRequest(std::uint64_t generation, const std::string& path,
                                       std::string receipt = {}) {
    RightsHashRequest request;
    request.generation = generation;
    request.revision = generation * 10;
    request.media_path = path;
    request.observation_key = LocatorOf(path);
    request.receipt = std::move(receipt);
    return request;
  }

  // Submits on a fresh client and waits for its answer.
  Completion Resolve(RightsHashRequest request) {
    // Generations are compared per client. A new client for each call lets tests resolve the same
    // file repeatedly with generation 1.
    const auto client = manager_.CreateClient();
    EXPECT_TRUE(manager_.Submit(client, std::move(request)));
    return WaitForCompletion(*client);
  }

  // The order of these members matters. The environment override reads the scratch path, so it
  // comes second, and the manager comes last so that it is destroyed first, while the directory
  // and the override still exist.
  ScratchDirectory scratch_;
  ScopedEnvironment data_home_{"XDG_DATA_HOME", scratch_.path().c_str()};
  RightsHashManager manager_;
};

// Three requests name two files. The worker is kept busy with the first file, so both requests for
// the second are still waiting when they meet and can share one flight.
TEST_F(RightsHashManagerTest, ClientsAskingForOneQueuedFileShareOneHash) {
  const std::string busy = MakeFile("busy.mov", PatternBytes(1000, 1));
  const std::string shared = MakeFile("shared.mov", PatternBytes(1000, 2));
  const auto first = manager_.CreateClient();
  const auto second = manager_.CreateClient();
  const auto third = manager_.CreateClient();
  {
    // The scope ends before the first wait for an answer, since the worker is held at a read while
    // the gate exists.
    ReadGate gate;
    ASSERT_TRUE(manager_.Submit(first, FileRequest(1, busy)));
    // Without this wait the worker might not have taken up busy.mov yet, and the next two
    // submissions would not be certain to find it occupied.
    gate.WaitUntilEntered();
    ASSERT_TRUE(manager_.Submit(second, FileRequest(1, shared)));
    ASSERT_TRUE(manager_.Submit(third, FileRequest(4, shared)));
    // Only the third submission joins an existing flight; the first two each open their own.
    EXPECT_EQ(manager_.statistics().requests_coalesced, 1u);
  }
  ASSERT_NE(WaitForCompletion(*first), nullptr);
  const std::string identity = IdentityOf(shared);
  // Sharing a hash does not mean sharing an answer: each client must get back its own pair, (1,
  // 10) for the second and (4, 40) for the third.
  for (const auto& [client, generation] : {std::pair{second, 1u}, std::pair{third, 4u}}) {
    const Completion answer = WaitForCompletion(*client);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->generation, generation);
    EXPECT_EQ(answer->revision, generation * 10);
    EXPECT_EQ(answer->status, SourceLedgerStatus::kOk);
    EXPECT_EQ(answer->source_identity, identity);
    EXPECT_EQ(answer->source_key, LocatorOf(shared));
    // The request carries no receipt and the ledger has no record of the file, so a successful
    // hash still ends in a demand for certification.
    EXPECT_EQ(answer->outcome, RightsHashOutcome::kCertificationRequired);
    EXPECT_EQ(answer->ledger_status, SourceLedgerStatus::kNotFound);
  }
  // Two hashes serve three requests. The identity computed by the test itself is not among them.
  const RightsHashStatistics statistics = manager_.statistics();
  EXPECT_EQ(statistics.file_hashes_started, 2u);
  EXPECT_EQ(statistics.file_identities_computed, 2u);
}

TEST_F(RightsHashManagerTest, NewerGenerationCancelsTheFlightItWasSoleRequesterOf) {
  // With chunks of 262,144 bytes this file takes three reads, so work remains when the flight is
  // cancelled during the first.
  const std::string old_source = MakeFile("old.mov", PatternBytes(600000, 3));
  const std::string new_source = MakeFile("new.mov", PatternBytes(1000, 4));
  const auto client = manager_.CreateClient();
  {
    ReadGate gate;
    ASSERT_TRUE(manager_.Submit(client, FileRequest(1, old_source)));
    gate.WaitUntilEntered();
    // The client can wait for one generation only. Moving it to generation 2 leaves the running
    // flight without a requester, and that is what cancels it.
    ASSERT_TRUE(manager_.Submit(client, FileRequest(2, new_source)));
    EXPECT_EQ(client->completion(), nullptr);
  }
  const Completion answer = WaitForCompletion(*client);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->generation, 2u);
  EXPECT_EQ(answer->source_identity, IdentityOf(new_source));
  const RightsHashStatistics statistics = manager_.statistics();
  // The cancelled flight counts as started but not as computed, hence two starts and one identity.
  EXPECT_EQ(statistics.flights_cancelled, 1u);
  EXPECT_EQ(statistics.file_hashes_started, 2u);
  EXPECT_EQ(statistics.file_identities_computed, 1u);
  // The old source's flight left nothing behind: asking for it again hashes it again.
  EXPECT_EQ(Resolve(FileRequest(1, old_source))->source_identity, IdentityOf(old_source));
  // Had the cancelled flight left a remembered value, the count would have stayed at two.
  EXPECT_EQ(manager_.statistics().file_hashes_started, 3u);
}

// Each case spoils one aspect of a request that would otherwise be accepted. The client starts
// with a current pair and a published answer, and both must survive the refusal.
TEST_F(RightsHashManagerTest, RefusedSubmitsLeaveTheClientUnchanged) {
  const std::string media = MakeFile("clip.mov", PatternBytes(100, 5));
  // It has one frame, so the cases that use it are refused for the leftover file field and not for
  // lacking frames.
  const auto sequence = std::make_shared<const RightsSequenceSource>(RightsSequenceSource{0, 1, {media}});
  // Initialize is not called on this one, so it has no worker to hand a request to.
  RightsHashManager stopped;
  struct Case {
    const char* name;
    std::function<void(RightsHashRequest&)> change;
    RightsHashManager* manager = nullptr;  // the running one when null
    bool fail_allocation = false;
  };
  const std::vector<Case> cases = {
      {"generation-zero", [](RightsHashRequest& r) { r.generation = 0; }},
      {"generation-not-above-current", [](RightsHashRequest& r) { r.generation = 5; }},
      {"sequence-with-media-path",
       [&](RightsHashRequest& r) {
         // The base request fills both file fields. Clearing one of them leaves the other as the
         // only thing that conflicts with the sequence; the next case does the reverse.
         r.sequence = sequence;
         r.observation_key.clear();
       }},
      {"sequence-with-observation-key",
       [&](RightsHashRequest& r) {
         r.sequence = sequence;
         r.media_path.clear();
       }},
      {"sequence-without-frames",
       [](RightsHashRequest& r) {
         // Both file fields are cleared here, so the absence of frames is the only reason left to
         // refuse.
         r.sequence = std::make_shared<const RightsSequenceSource>();
         r.media_path.clear();
         r.observation_key.clear();
       }},
      {"file-without-observation-key", [](RightsHashRequest& r) { r.observation_key.clear(); }},
      {"file-without-path", [](RightsHashRequest& r) { r.media_path.clear(); }},
      {"prepare-without-time", [](RightsHashRequest& r) { r.purpose = RightsHashPurpose::kPrepareApproval; }},
      {"prepare-at-time-zero",
       [](RightsHashRequest& r) {
         r.purpose = RightsHashPurpose::kPrepareApproval;
         r.accepted_at_unix_seconds = 0;
       }},
      {"prepare-after-year-9999",
       [](RightsHashRequest& r) {
         r.purpose = RightsHashPurpose::kPrepareApproval;
         // One second past the limit, the smallest value that is too late.
         r.accepted_at_unix_seconds = kLatestAcceptanceUnixSeconds + 1;
       }},
      {"manager-not-running", [](RightsHashRequest&) {}, &stopped},
      {"flight-allocation-fails", [](RightsHashRequest&) {}, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto client = manager_.CreateClient();
    // With generation 5 current, the request's generation 6 is acceptable by itself, while the
    // case that sets it back to 5 is not above the current one.
    ASSERT_TRUE(client->MarkCurrent(5, 7));
    auto previous = std::make_shared<RightsHashCompletion>();
    previous->generation = 5;
    previous->revision = 7;
    // The pair matches what was just marked current; otherwise the completion would be dropped and
    // there would be nothing to preserve.
    client->PublishIfCurrent(previous);
    RightsHashRequest request = FileRequest(6, media);
    c.change(request);
    {
      // The fault lasts for this one submission, and only the last case turns it on.
      internal::ScopedRightsHashFaults faults(
          {.thread_start = false, .flight_allocation = c.fail_allocation});
      EXPECT_FALSE((c.manager ? *c.manager : manager_).Submit(client, std::move(request)));
    }
    EXPECT_TRUE(client->IsCurrent(5, 7));
    // Compares pointers: the client must still hold the very same completion object. Marking a new
    // generation discards the old answer, so a refusal has to come before that step or undo it.
    EXPECT_EQ(client->completion(), previous);
  }
  EXPECT_FALSE(manager_.Submit(nullptr, FileRequest(1, media)));
  // With the fault gone the same submission goes through.
  const auto client = manager_.CreateClient();
  ASSERT_TRUE(manager_.Submit(client, FileRequest(6, media)));
  EXPECT_EQ(WaitForCompletion(*client)->status, SourceLedgerStatus::kOk);
}

// A project receipt, the ledger under the locator, the ledger under the identity: the order in
// which a source is found to be certified.
TEST_F(RightsHashManagerTest, ResolutionConsultsReceiptThenLocatorThenIdentity) {
  const std::string path = MakeFile("take.mov", PatternBytes(5000, 6));
  const std::string identity = IdentityOf(path);
  const std::string receipt = ReceiptFor(identity);
  // A ledger object of the test's own on the manager's path, so the checks below read what the
  // worker stored and not only what it reported.
  LocalRightsSourceLedger ledger(LedgerPath());

  // A receipt made for another source: the gate refuses it, the ledger does not know the file.
  Completion answer = Resolve(FileRequest(1, path, ReceiptFor(TestIdentity(9))));
  // The gate reason tells how the project's receipt fared and the ledger status how the lookup
  // ended. Both are kept apart from the outcome that follows from them.
  EXPECT_EQ(answer->gate_reason, GateReason::kSourceIdentityMismatch);
  EXPECT_EQ(answer->outcome, RightsHashOutcome::kCertificationRequired);
  EXPECT_EQ(answer->ledger_status, SourceLedgerStatus::kNotFound);
  EXPECT_EQ(answer->origin, RightsApprovalOrigin::kNone);

  // The project's own receipt approves and is written to the ledger under the locator.
  answer = Resolve(FileRequest(1, path, receipt));
  EXPECT_EQ(answer->outcome, RightsHashOutcome::kApproved);
  EXPECT_EQ(answer->origin, RightsApprovalOrigin::kProjectReceipt);
  EXPECT_EQ(answer->receipt, receipt);
  EXPECT_TRUE(answer->ledger_recorded);
  std::string stored;
  EXPECT_EQ(ledger.Find(LocatorOf(path), identity, stored), SourceLedgerStatus::kOk);
  EXPECT_EQ(stored, receipt);

  // Now the ledger approves the file whatever the project says about another source.
  answer = Resolve(FileRequest(1, path, ReceiptFor(TestIdentity(9))));
  // The mismatch is still reported although the outcome is an approval, because the reason
  // concerns the project's receipt alone.
  EXPECT_EQ(answer->gate_reason, GateReason::kSourceIdentityMismatch);
  EXPECT_EQ(answer->outcome, RightsHashOutcome::kApproved);
  EXPECT_EQ(answer->origin, RightsApprovalOrigin::kLedgerLocator);
  EXPECT_EQ(answer->receipt, receipt);
  EXPECT_TRUE(answer->reused);  // the ledger knew the locator: no hashing

  // Moved: the new locator is unknown, the identity is not; the new locator is added.
  const std::string old_locator = LocatorOf(path);
  const std::string moved = (scratch_.path() / "renamed.mov").native();
  std::filesystem::rename(path, moved);
  const std::string moved_locator = LocatorOf(moved);
  // The canonical path is part of a locator, so renaming must change it. If it did not, the lookup
  // below would succeed by locator and prove nothing about moved files.
  ASSERT_NE(moved_locator, old_locator);
  // No receipt is passed, so the approval can only come from the ledger.
  answer = Resolve(FileRequest(1, moved));
  EXPECT_EQ(answer->outcome, RightsHashOutcome::kApproved);
  EXPECT_EQ(answer->origin, RightsApprovalOrigin::kLedgerMovedSource);
  EXPECT_EQ(answer->receipt, receipt);
  EXPECT_TRUE(answer->ledger_recorded);
  // Looking up the new locator shows that the record was really added; the string now holds an
  // identity, not a receipt as before.
  EXPECT_EQ(ledger.FindIdentityByLocator(moved_locator, stored), SourceLedgerStatus::kOk);
  EXPECT_EQ(stored, identity);
}

TEST_F(RightsHashManagerTest, DamagedLedgerAsksForCertification) {
  const std::string path = MakeFile("take.mov", PatternBytes(3000, 7));
  // This succeeds whether or not the directory is already there.
  std::filesystem::create_directories(std::filesystem::path(LedgerPath()).parent_path());
  WriteFile(LedgerPath(), "QUORBELIX-RIGHTS-SOURCE-LEDGER/1\nrecord=garbage\n");
  const Completion answer = Resolve(FileRequest(1, path));
  // Hashing and ledger reading have separate statuses: the file was hashed without trouble, and
  // only the ledger is reported as malformed. A damaged ledger therefore neither fails the request
  // nor approves the source.
  EXPECT_EQ(answer->status, SourceLedgerStatus::kOk);
  EXPECT_EQ(answer->outcome, RightsHashOutcome::kCertificationRequired);
  EXPECT_EQ(answer->ledger_status, SourceLedgerStatus::kMalformed);
}

// Preparing an approval only hands back a receipt. The ledger stays as it was, which the test
// checks both in the answer and in the ledger itself.
TEST_F(RightsHashManagerTest, PrepareApprovalBuildsAReceiptForTheIdentity) {
  const std::string path = MakeFile("take.mov", PatternBytes(3000, 8));
  RightsHashRequest request = FileRequest(1, path);
  request.purpose = RightsHashPurpose::kPrepareApproval;
  // This purpose needs an acceptance time that is above zero and not past the latest permitted
  // second.
  request.accepted_at_unix_seconds = 1700000000;
  const Completion answer = Resolve(std::move(request));
  EXPECT_EQ(answer->outcome, RightsHashOutcome::kApprovalPrepared);
  EXPECT_EQ(answer->origin, RightsApprovalOrigin::kNewCommit);
  EXPECT_FALSE(answer->ledger_recorded);
  const std::string identity = IdentityOf(path);
  // The prepared receipt is put through the same gate that judges project receipts, to show that
  // it would approve this file.
  EXPECT_TRUE(EvaluateApprovalGate({answer->receipt, {identity, {}}}).approved);
  std::string stored;
  EXPECT_EQ(LocalRightsSourceLedger(LedgerPath()).FindByIdentity(identity, stored),
            SourceLedgerStatus::kNotFound);
}

TEST_F(RightsHashManagerTest, FileMemoEvictsInInsertionOrder) {
  // One file more than the memo holds, so filling it evicts exactly one entry.
  const std::size_t count = kRightsFileMemoEntries + 1;
  std::vector<std::string> paths;
  std::vector<std::shared_ptr<RightsHashClientState>> clients;
  for (std::size_t i = 0; i < count; ++i) {
    paths.push_back(MakeFile("f" + std::to_string(i), "frame " + std::to_string(i)));
    clients.push_back(manager_.CreateClient());
    ASSERT_TRUE(manager_.Submit(clients.back(), FileRequest(1, paths.back())));
  }
  // The worker answers in submission order, so entries were inserted from file 0 upwards. File 0,
  // the oldest, is already gone at this point.
  for (const auto& client : clients) ASSERT_NE(WaitForCompletion(*client), nullptr);
  ASSERT_EQ(manager_.statistics().file_identities_computed, count);

  std::uint64_t generation = 1;
  const auto ask_again = [&](std::size_t i) {  // true when the file was still remembered
    // Drops the earlier answer so that the wait below cannot return it. The generation counter is
    // shared by all clients and only rises, which keeps it above what each of them has seen.
    clients[i]->clear_completion();
    const RightsHashStatistics before = manager_.statistics();
    EXPECT_TRUE(manager_.Submit(clients[i], FileRequest(++generation, paths[i])));
    EXPECT_EQ(WaitForCompletion(*clients[i])->status, SourceLedgerStatus::kOk);
    return manager_.statistics().file_memo_hits > before.file_memo_hits;
  };
  // This hit must not renew the entry. If use counted, file 1 would become the newest and survive
  // the eviction checked at the end.
  EXPECT_TRUE(ask_again(1));
  // A new status (new reuse stamp, same locator) hashes again and replaces file 1's value in
  // place: it stays the oldest entry.
  ASSERT_EQ(::chmod(paths[1].c_str(), 0600), 0);
  EXPECT_FALSE(ask_again(1));
  // The 4097th file pushed out the first; remembering the first again pushes out file 1.
  EXPECT_FALSE(ask_again(0));
  // The memo held files 1 to 4096. Asking for file 0 put it at the end and dropped file 1, so file
  // 2 is now the oldest and still present, and asking for file 1 misses.
  EXPECT_TRUE(ask_again(2));
  EXPECT_FALSE(ask_again(1));
}

TEST_F(RightsHashManagerTest, SequenceWithOneChangedFrameHashesThatFrameOnly) {
  auto source = std::make_shared<RightsSequenceSource>();
  source->range_start = 0;
  source->range_end = 4;
  for (int i = 0; i < 3; ++i)
    source->frame_paths.push_back(MakeFile("f" + std::to_string(i) + ".png", PatternBytes(900, 20 + i)));
  source->frame_paths.push_back("");  // a frame without a file
  RightsHashRequest request;
  // Media path and observation key stay empty, since a sequence request that carries either one is
  // refused.
  request.generation = 1;
  request.sequence = source;
  const Completion first = Resolve(request);
  ASSERT_EQ(first->status, SourceLedgerStatus::kOk);
  EXPECT_EQ(first->frames, 4u);
  EXPECT_EQ(first->missing_frames, 1u);
  ASSERT_NE(first->frame_locators, nullptr);
  // The frame without a file keeps its place in the list, so an index means the same frame in the
  // locators as in the source.
  EXPECT_EQ(first->frame_locators->size(), 4u);
  EXPECT_FALSE(first->reused);
  // Three of the four frames have files; the empty path is counted as missing and never read.
  EXPECT_EQ(manager_.statistics().frames_hashed, 3u);

  // One byte longer than before, so the frame's size alone gives it a new locator, however close
  // together the two writes are.
  WriteFile(source->frame_paths[1], PatternBytes(901, 99));
  const Completion second = Resolve(request);
  ASSERT_EQ(second->status, SourceLedgerStatus::kOk);
  EXPECT_NE(second->source_identity, first->source_identity);
  EXPECT_NE(second->source_key, first->source_key);
  const RightsHashStatistics statistics = manager_.statistics();
  // The three first hashes plus the changed frame make four. Frames 0 and 2 are reused, and the
  // missing frame counts as neither.
  EXPECT_EQ(statistics.frames_hashed, 4u);
  EXPECT_EQ(statistics.frames_reused, 2u);
  EXPECT_EQ(statistics.sequence_identities_computed, 2u);

  // Unchanged since: the sequence memo answers without touching a frame.
  const Completion third = Resolve(request);
  EXPECT_EQ(third->source_identity, second->source_identity);
  EXPECT_TRUE(third->reused);
  EXPECT_EQ(manager_.statistics().sequence_memo_hits, 1u);
}

TEST_F(RightsHashManagerTest, InitializeKeepsOneWorkerOnOnePath) {
  // Starting again on the path already in use is accepted as a repeat, while another path or an
  // empty one is refused and leaves the running worker alone.
  EXPECT_TRUE(manager_.Initialize(LedgerPath()));
  EXPECT_FALSE(manager_.Initialize(LedgerPath() + ".other"));
  EXPECT_FALSE(manager_.Initialize(""));
  EXPECT_TRUE(manager_.initialized());
  manager_.Shutdown();
  EXPECT_FALSE(manager_.initialized());
  {
    // A worker thread that cannot be started must leave the manager uninitialized, so that a later
    // attempt can succeed.
    internal::ScopedRightsHashFaults faults({.thread_start = true, .flight_allocation = false});
    EXPECT_FALSE(manager_.Initialize(LedgerPath()));
    EXPECT_FALSE(manager_.initialized());
  }
  // The path is bound only while the manager runs. After a shutdown another one may be chosen, and
  // then the former path is the one refused.
  EXPECT_TRUE(manager_.Initialize(LedgerPath() + ".other"));
  EXPECT_FALSE(manager_.Initialize(LedgerPath()));
}

TEST_F(RightsHashManagerTest, ShutdownDuringALongHashStopsAtTheNextChunkAndRestarts) {
  // Sixteen full chunks, so a worker that ignored the shutdown would be seen to read far more than
  // one.
  const std::string path = MakeFile("long.mov", PatternBytes(16 * 262144, 11));
  const auto client = manager_.CreateClient();
  int reads = 0;
  std::mutex mutex;
  std::condition_variable started;
  {
    io::ScopedFileCallHooks hooks({.before = {},
                                   .after =
                                       [&](io::FileCall call, const std::string&, int) {
                                         // The hook sees other file calls too. Sampling for a
                                         // locator uses positioned reads, so making the request
                                         // does not add to the count.
                                         if (call != io::FileCall::kRead) return;
                                         {
                                           std::lock_guard lock(mutex);
                                           // Only the first read is held up. Later ones are still
                                           // counted, which is how a worker that fails to stop
                                           // would show.
                                           if (++reads > 1) return;
                                         }
                                         started.notify_all();
                                         // Go on reading only once shutdown has begun.
                                         while (manager_.initialized()) std::this_thread::yield();
                                       },
                                   .file_system_type = {}});
    ASSERT_TRUE(manager_.Submit(client, FileRequest(1, path)));
    {
      std::unique_lock lock(mutex);
      started.wait(lock, [&] { return reads > 0; });
    }
    // Called while the hooks are installed, because the worker is still inside one that uses this
    // test's locals. It leaves that loop once the manager stops reporting itself as initialized.
    manager_.Shutdown();
  }
  // The counter is read without the mutex, which relies on the worker being finished when Shutdown
  // returns.
  EXPECT_EQ(reads, 1);  // of 16 chunks
  EXPECT_EQ(client->completion(), nullptr);
  // The refusal does not use up generation 2, so the same number is accepted after the restart.
  EXPECT_FALSE(manager_.Submit(client, FileRequest(2, path)));

  ASSERT_TRUE(manager_.Initialize(LedgerPath()));
  // A restart begins with all counters at zero.
  EXPECT_EQ(manager_.statistics(), RightsHashStatistics{});
  ASSERT_TRUE(manager_.Submit(client, FileRequest(2, path)));
  const Completion answer = WaitForCompletion(*client);
  EXPECT_EQ(answer->source_identity, IdentityOf(path));
}

// Exercises the client state without a manager: an answer is kept only if both its generation and
// its revision match the current pair.
TEST(RightsHashClientStateTest, OnlyTheCurrentPairIsPublished) {
  RightsHashClientState client;
  const auto completion_for = [](std::uint64_t generation, std::uint64_t revision) {
    auto completion = std::make_shared<RightsHashCompletion>();
    completion->generation = generation;
    completion->revision = revision;
    return completion;
  };
  // Nothing has been marked current yet, so a completion numbered (0, 0) must not pass for a match
  // with the initial state.
  client.PublishIfCurrent(completion_for(0, 0));
  EXPECT_EQ(client.completion(), nullptr);
  ASSERT_TRUE(client.MarkCurrent(3, 1));
  // A new revision alone is not enough to move on; the generation itself has to rise.
  EXPECT_FALSE(client.MarkCurrent(3, 2));
  EXPECT_FALSE(client.IsCurrent(3, 2));
  client.PublishIfCurrent(completion_for(3, 2));
  EXPECT_EQ(client.completion(), nullptr);
  const auto current = completion_for(3, 1);
  client.PublishIfCurrent(current);
  EXPECT_EQ(client.completion(), current);
  // A higher generation makes the published answer obsolete, so it is cleared at once and a reader
  // cannot take it for the new one.
  ASSERT_TRUE(client.MarkCurrent(4, 1));
  EXPECT_EQ(client.completion(), nullptr);
}

TEST(RightsHashNamesTest, StableNames) {
  EXPECT_STREQ(ToString(RightsHashPurpose::kPrepareApproval), "prepare-approval");
  // Values that have no enumerator get a fallback text and not a null pointer, so callers can
  // print the result as it is.
  EXPECT_STREQ(ToString(static_cast<RightsHashPurpose>(2)), "unknown");
  EXPECT_STREQ(ToString(RightsHashOutcome::kCertificationRequired), "certification-required");
  EXPECT_STREQ(ToString(static_cast<RightsHashOutcome>(4)), "unknown");
  EXPECT_STREQ(ToString(RightsApprovalOrigin::kLedgerMovedSource), "ledger-moved-source");
  EXPECT_STREQ(ToString(static_cast<RightsApprovalOrigin>(5)), "unknown");
}

}  // namespace
}  // namespace quorbelix::rights
