/*
 * Drives Upsert against real files and checks what is on disk after success, refusal, failure or
 * the death of the writer. A write locks a file beside the ledger, writes a temporary file and
 * renames it over the ledger, so an interrupted write leaves the old text in place. Hooks pause a
 * write at a chosen step, replace its clock and sleep, or make file calls fail; forked children
 * play the other process. A damaged ledger is quarantined before repair, and a full one gives up
 * records by rank, partly from process-wide use ranks guarded by a mutex.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/rights_file_calls.h"
#include "rights/source_ledger.h"
#include "rights/source_ledger_internal.h"
#include "tests/rights/ledger_test_records.h"
#include "tests/rights/rights_test_files.h"
#include "tests/support/test_support.h"

namespace quorbelix::rights {
namespace {

namespace io = platform::rights_io;
using quorbelix::testing::ScratchDirectory;
using namespace quorbelix::rights::testing;

// A one-byte channel between a test and a child process it forked.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe(fds_), 0); }
  ~Pipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  void Send(char c) const { EXPECT_EQ(::write(fds_[1], &c, 1), 1); }
  // Blocks until a byte comes. An error or end of file gives '\0', which matches none of the
  // letters the tests send, so a comparison with the expected letter fails.
  char Receive() const {
    char c = 0;
    return ::read(fds_[0], &c, 1) == 1 ? c : '\0';
  }

 private:
  int fds_[2] = {-1, -1};
};

class LedgerWriteTest : public ::testing::Test {
 protected:
  std::filesystem::path Folder() const { return scratch_.path(); }
  std::string LedgerPath() const { return (Folder() / "rights-ledger-v1.txt").native(); }
  // Makes a new ledger object for each call, so what carries over between calls is the file and
  // the process-wide state, not anything held in the object.
  SourceLedgerStatus Upsert(const TestRecord& r, const CancellationCallback& cancelled = {}) {
    return LocalRightsSourceLedger(LedgerPath()).Upsert(r.locator, r.identity, r.receipt, cancelled);
  }
  // Also compares the receipt when the record is found, so a kOk from here means that the stored
  // receipt is the one in r.
  SourceLedgerStatus Find(const TestRecord& r) {
    std::string receipt;
    const SourceLedgerStatus status =
        LocalRightsSourceLedger(LedgerPath()).Find(r.locator, r.identity, receipt);
    if (status == SourceLedgerStatus::kOk) {
      EXPECT_EQ(receipt, r.receipt);
    }
    return status;
  }
  // Parses with the normal byte and record limits and expects kOk, so each use also asserts that
  // the file on disk is a sound ledger. The result is keyed by locator and can be compared with
  // RecordMap.
  internal::LedgerRecordMap ParsedLedger() const {
    internal::LedgerRecordMap records;
    EXPECT_EQ(
        internal::ParseLedger(ReadFile(LedgerPath()), kMaximumLedgerBytes, kMaximumLedgerRecords, records),
        SourceLedgerStatus::kOk);
    return records;
  }
  // The pattern has to match the whole file name, not a part of it, which is why loose searches
  // are written with .* at both ends. The order of the names is that of the directory and is not
  // fixed.
  std::vector<std::string> FilesMatching(const std::string& pattern) const {
    std::vector<std::string> names;
    const std::regex expression(pattern);
    for (const auto& entry : std::filesystem::directory_iterator(Folder())) {
      const std::string name = entry.path().filename().native();
      if (std::regex_match(name, expression)) names.push_back(name);
    }
    return names;
  }

  ScratchDirectory scratch_;
};

std::string Pid() { return std::to_string(::getpid()); }

TEST_F(LedgerWriteTest, UpsertCreatesTheLedgerAndSkipsAnUnchangedRecord) {
  // Neither a nor b exists yet; the first write has to create both folders before it can place the
  // lock file and the ledger.
  const std::string nested = (Folder() / "a" / "b" / "rights-ledger-v1.txt").native();
  const TestRecord record = MakeRecord(1);
  LocalRightsSourceLedger ledger(nested);
  ASSERT_EQ(ledger.Upsert(record.locator, record.identity, record.receipt, {}), SourceLedgerStatus::kOk);
  EXPECT_EQ(ReadFile(nested), LedgerText({record}));
  EXPECT_TRUE(std::filesystem::exists(nested + ".lock"));

  struct stat before {};
  ASSERT_EQ(::stat(nested.c_str(), &before), 0);
  ASSERT_EQ(ledger.Upsert(record.locator, record.identity, record.receipt, {}), SourceLedgerStatus::kOk);
  struct stat after {};
  ASSERT_EQ(::stat(nested.c_str(), &after), 0);
  // Replacing the file by a rename would change the inode, and writing it in place would change
  // the modification time. Both staying equal shows that the second call left the file alone.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);

  // A new receipt for the same locator replaces the stored one.
  const TestRecord renewed{record.locator, record.identity, ReceiptFor(record.identity, 1800000000)};
  ASSERT_EQ(ledger.Upsert(renewed.locator, renewed.identity, renewed.receipt, {}), SourceLedgerStatus::kOk);
  EXPECT_EQ(ReadFile(nested), LedgerText({renewed}));
}

TEST_F(LedgerWriteTest, ConcurrentWritersAndReadersInOneProcessLoseNothing) {
  constexpr std::uint64_t kThreads = 4, kEach = 6;
  std::vector<TestRecord> records;
  for (std::uint64_t n = 0; n < kThreads * kEach; ++n) records.push_back(MakeRecord(n));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (std::uint64_t t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run. The other captures
    // are references, which is sound because the threads are joined before those variables go
    // away.
    threads.emplace_back([&, t] {
      LocalRightsSourceLedger ledger(LedgerPath());
      for (std::uint64_t i = 0; i < kEach; ++i) {
        // Gives each thread its own block of six: thread 2 writes records 12 to 17. No two threads
        // share a locator, so a missing record can only come from one writer overwriting another's
        // update.
        const TestRecord& r = records[t * kEach + i];
        // Failures are counted in an atomic and checked once after the joins, so the threads share
        // no other result.
        if (ledger.Upsert(r.locator, r.identity, r.receipt, {}) != SourceLedgerStatus::kOk) ++failures;
        std::string receipt;
        if (ledger.Find(r.locator, r.identity, receipt) != SourceLedgerStatus::kOk || receipt != r.receipt) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // Each write replaces the whole file, so a writer that started from an outdated copy would drop
  // records here. All 24 must be present.
  EXPECT_EQ(ParsedLedger(), RecordMap(records));
}

TEST_F(LedgerWriteTest, RefusedCertificationsTouchNothing) {
  // This folder is not created by the test. As long as it is missing, no lock file, temporary file
  // or ledger can have been written for a refused call.
  const std::string folder = (Folder() / "never").native();
  const std::string identity = TestIdentity(1);
  std::string instance;
  ASSERT_EQ(BuildCertificationReceipt({1, 1700000000, {{}, identity}}, instance), ReceiptStatus::kOk);
  struct Case {
    const char* name;
    std::string path, locator, receipt;
    SourceLedgerStatus expected;
  };
  const std::string ledger = folder + "/rights-ledger-v1.txt";
  // The receipts that can be built but do not certify this identity share one status with the
  // empty receipt. 513 bytes of x give kTooLarge instead, so length is judged before content. A
  // path that ends in a slash names no file and is refused like a bad locator.
  const Case cases[] = {
      {"checkbox 0", ledger, TestLocator(1),
       ReceiptFor(identity, 1700000000, [](auto& r) { r.checkbox = false; }),
       SourceLedgerStatus::kReceiptMismatch},
      {"instance scope", ledger, TestLocator(1), instance, SourceLedgerStatus::kReceiptMismatch},
      {"other identity", ledger, TestLocator(1), ReceiptFor(TestIdentity(2)),
       SourceLedgerStatus::kReceiptMismatch},
      {"stale statement", ledger, TestLocator(1),
       ReceiptFor(identity, 1700000000, [](auto& r) { r.statement_sha256 = std::string(64, 'b'); }),
       SourceLedgerStatus::kReceiptMismatch},
      {"empty receipt", ledger, TestLocator(1), "", SourceLedgerStatus::kReceiptMismatch},
      {"oversized receipt", ledger, TestLocator(1), std::string(513, 'x'), SourceLedgerStatus::kTooLarge},
      {"bad locator", ledger, "quorbelix-source-locator:file-stat-v1:00", ReceiptFor(identity),
       SourceLedgerStatus::kInvalidArgument},
      {"no file name", folder + "/", TestLocator(1), ReceiptFor(identity),
       SourceLedgerStatus::kInvalidArgument},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LocalRightsSourceLedger(c.path).Upsert(c.locator, identity, c.receipt, {}), c.expected)
        << c.name;
    EXPECT_FALSE(std::filesystem::exists(folder)) << c.name;
  }
  EXPECT_EQ(LocalRightsSourceLedger("").Upsert(TestLocator(1), identity, ReceiptFor(identity), {}),
            SourceLedgerStatus::kInvalidArgument);
}

TEST_F(LedgerWriteTest, TwoProcessesUpsertingAtOnceBothSurvive) {
  const TestRecord parent_record = MakeRecord(1);
  const TestRecord child_record = MakeRecord(2);
  // Made before the fork so that both processes hold the same two channels, one for each
  // direction.
  Pipe to_child, to_parent;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, which runs no destructors. Otherwise its copy of the fixture
  // would clean up the scratch folder that the parent is still using. The exit code carries the
  // result of the write, since a failed expectation in the child would not reach the parent.
  if (child == 0) {
    // Hold the lock until the parent is waiting for it, then finish the write.
    internal::ScopedLedgerWriteHooks hooks({[&](internal::LedgerWriteStep step) {
                                              if (step != internal::LedgerWriteStep::kLockTaken) return;
                                              to_parent.Send('L');
                                              to_child.Receive();
                                            },
                                            {},
                                            {}});
    ::_exit(Upsert(child_record) == SourceLedgerStatus::kOk ? 0 : 1);
  }
  // Once this byte arrives the child owns the lock, so the parent's write below is certain to
  // start while the lock is taken.
  ASSERT_EQ(to_parent.Receive(), 'L');
  // A child can be waited for just once, so this flag keeps the sleep hook and the fallback after
  // the write from both doing it.
  bool released = false;
  int child_status = -1;
  internal::ScopedLedgerWriteHooks hooks({{}, {}, [&](std::chrono::milliseconds) {
                                            // Instead of sleeping, wait for the child to finish its write and
                                            // release the lock.
                                            if (!released) {
                                              ::waitpid(child, &child_status, 0);
                                              released = true;
                                            }
                                          }});
  int polls = 0;
  EXPECT_EQ(Upsert(parent_record,
                   [&] {
                     // The first poll of the cancellation callback lets the child go on. Sending
                     // once is enough, because the child reads one byte and then finishes its
                     // write.
                     if (++polls == 1) to_child.Send('G');
                     return false;
                   }),
            SourceLedgerStatus::kOk);
  // The child may release the lock before the parent ever sleeps, in which case the hook has not
  // run and the child must be collected here.
  if (!released) ::waitpid(child, &child_status, 0);
  EXPECT_TRUE(WIFEXITED(child_status) && WEXITSTATUS(child_status) == 0);
  EXPECT_GE(polls, 1);
  // The parent has to read the ledger after it gets the lock. Had it used a copy read earlier, its
  // rename would have wiped out the child's record.
  EXPECT_EQ(ParsedLedger(), RecordMap({parent_record, child_record}));
  EXPECT_EQ(Find(parent_record), SourceLedgerStatus::kOk);
  EXPECT_EQ(Find(child_record), SourceLedgerStatus::kOk);
}

TEST_F(LedgerWriteTest, ProcessKilledMidUpsertLeavesThePreviousLedger) {
  const TestRecord stored = MakeRecord(1);
  const TestRecord interrupted = MakeRecord(2);
  ASSERT_EQ(Upsert(stored), SourceLedgerStatus::kOk);
  const std::string before = ReadFile(LedgerPath());
  // Nothing is sent through never. The child holds a write end of it too, so its read meets no end
  // of file and blocks until the process is killed.
  Pipe to_parent, never;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    internal::ScopedLedgerWriteHooks hooks({[&](internal::LedgerWriteStep step) {
                                              // At this step the temporary file is complete but
                                              // the ledger has not been replaced, which is the
                                              // moment when a crash leaves both files behind.
                                              if (step != internal::LedgerWriteStep::kTemporaryWritten)
                                                return;
                                              to_parent.Send('T');
                                              never.Receive();  // killed here
                                            },
                                            {},
                                            {}});
    Upsert(interrupted);
    ::_exit(1);
  }
  ASSERT_EQ(to_parent.Receive(), 'T');
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Tells a child that died from the signal from one that got past the hook and left through
  // _exit(1).
  EXPECT_TRUE(WIFSIGNALED(status));

  EXPECT_EQ(ReadFile(LedgerPath()), before);
  EXPECT_EQ(Find(stored), SourceLedgerStatus::kOk);
  EXPECT_EQ(Find(interrupted), SourceLedgerStatus::kNotFound);
  // The name holds the writer's process id, followed by two numbers. A later writer can tell from
  // that id whether the file's owner still runs.
  EXPECT_EQ(FilesMatching(R"(rights-ledger-v1\.txt\.tmp\.)" + std::to_string(child) + R"(\.\d+\.\d+)").size(),
            1u);
  // The dead writer's lock went with it, and the next write removes its temporary file.
  EXPECT_EQ(Upsert(interrupted), SourceLedgerStatus::kOk);
  EXPECT_EQ(ParsedLedger(), RecordMap({stored, interrupted}));
  EXPECT_TRUE(FilesMatching(R"(.*\.tmp\..*)").empty());
}

TEST_F(LedgerWriteTest, TheNextWriteRemovesOnlyTemporaryFilesOfWritersThatAreGone) {
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  // Exits at once and is collected below, which leaves a process id that no longer belongs to a
  // running process.
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  // The parent of the test process serves as a writer that is alive but is not this process.
  const std::string live = std::to_string(::getppid());
  const std::string prefix = "rights-ledger-v1.txt.tmp.";
  // Leftovers that bear this process's own id are removed too, although the process is alive; only
  // another live process protects its files.
  const std::vector<std::string> removed = {prefix + std::to_string(gone) + ".1700000000000000.3",
                                            prefix + Pid() + ".1700000000000000.0"};
  // Each name fails one condition: the writer is alive, the last part is not a number, the process
  // id is 0, or the file belongs to another ledger. Cleaning must leave whatever it cannot match
  // exactly.
  const std::vector<std::string> kept = {prefix + live + ".1700000000000000.1",    // writer alive
                                         prefix + std::to_string(gone) + ".17.x",  // not this name
                                         prefix + "0.1.1", "other.txt.tmp." + std::to_string(gone) + ".1.1"};
  for (const auto& name : removed) WriteFile(Folder() / name, "partial");
  for (const auto& name : kept) WriteFile(Folder() / name, "partial");
  const TestRecord record = MakeRecord(1);
  ASSERT_EQ(Upsert(record), SourceLedgerStatus::kOk);
  for (const auto& name : removed) EXPECT_FALSE(std::filesystem::exists(Folder() / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(Folder() / name)) << name;
  // An unchanged record writes nothing, but still clears what a dead writer left.
  WriteFile(Folder() / removed[0], "partial");
  ASSERT_EQ(Upsert(record), SourceLedgerStatus::kOk);
  EXPECT_FALSE(std::filesystem::exists(Folder() / removed[0]));
  EXPECT_EQ(ParsedLedger(), RecordMap({record}));
}

TEST_F(LedgerWriteTest, ALockFileThatIsASymbolicLinkIsRefused) {
  const std::filesystem::path target = Folder() / "elsewhere";
  // The first round uses a dangling link, where opening with creation would make the target; the
  // second uses an existing file, which must keep its content.
  for (const bool target_exists : {false, true}) {
    std::filesystem::remove(target);
    // Removing a symbolic link removes the link itself and not what it points to, so the target is
    // deleted separately above.
    std::filesystem::remove(LedgerPath() + ".lock");
    if (target_exists) WriteFile(target, "keep");
    std::filesystem::create_symlink(target, LedgerPath() + ".lock");
    EXPECT_EQ(Upsert(MakeRecord(1)), SourceLedgerStatus::kIoError) << target_exists;
    EXPECT_EQ(std::filesystem::exists(target), target_exists);
    if (target_exists) {
      EXPECT_EQ(ReadFile(target), "keep");
    }
    EXPECT_FALSE(std::filesystem::exists(LedgerPath()));
  }
}

TEST_F(LedgerWriteTest, LockHeldElsewhereTimesOutOrCancels) {
  const TestRecord record = MakeRecord(1);
  const int holder = ::open((LedgerPath() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(holder, 0);
  // flock locks belong to the open file description, not to the process. This separate open
  // therefore blocks Upsert's own lock attempt even though both run in the same process.
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  // A clock that moves only when the sleep hook runs. The whole timeout passes without real
  // waiting, and the totals below are exact.
  auto now = std::chrono::steady_clock::time_point{};
  std::chrono::milliseconds slept{0};
  int sleeps = 0;
  internal::ScopedLedgerWriteHooks hooks({{},
                                          [&] { return now; },
                                          [&](std::chrono::milliseconds interval) {
                                            ++sleeps;
                                            slept += interval;
                                            now += interval;
                                          }});
  EXPECT_EQ(Upsert(record), SourceLedgerStatus::kIoError);
  // 300 sleeps add up to 3,000 ms, so the writer tries again every 10 ms on average and gives up
  // after three seconds of waiting.
  EXPECT_EQ(slept, std::chrono::milliseconds(3000));
  EXPECT_EQ(sleeps, 300);

  sleeps = 0;
  int polls = 0;
  // The first poll already asks to stop, and no sleep is counted: cancellation is looked at before
  // the writer waits.
  EXPECT_EQ(Upsert(record, [&] { return ++polls == 1; }), SourceLedgerStatus::kCancelled);
  EXPECT_EQ(sleeps, 0);
  sleeps = 0;
  // An exception from the callback is taken as a request to cancel and does not leave Upsert.
  EXPECT_EQ(Upsert(record, []() -> bool { throw std::runtime_error("x"); }), SourceLedgerStatus::kCancelled);
  EXPECT_EQ(sleeps, 0);
  EXPECT_FALSE(std::filesystem::exists(LedgerPath()));
  ::close(holder);
  // Closing the descriptor dropped the lock, so the same record now goes in without a wait.
  EXPECT_EQ(Upsert(record), SourceLedgerStatus::kOk);
}

TEST_F(LedgerWriteTest, CrlfDamagedLedgerIsQuarantinedAndSalvaged) {
  const TestRecord a = MakeRecord(1), b = MakeRecord(2), c = MakeRecord(3), added = MakeRecord(4);
  std::string damaged;
  // Turns each line end into CR LF. Lookups call such a file malformed, but its records are still
  // whole and a repair can recover them.
  for (char ch : LedgerText({a, b, c})) {
    if (ch == '\n') damaged.push_back('\r');
    damaged.push_back(ch);
  }
  // A line with no usable record in it. It must not stop the good lines from being salvaged, and
  // it survives in the quarantined copy alone.
  damaged += "record=garbage\r\n";
  WriteFile(LedgerPath(), damaged);
  ASSERT_EQ(Upsert(added), SourceLedgerStatus::kOk);
  const auto quarantined =
      FilesMatching(R"(rights-ledger-v1\.txt\.quarantine-\d{8}T\d{6}Z-)" + Pid() + R"(-\d+)");
  ASSERT_EQ(quarantined.size(), 1u);
  // The copy matches byte for byte, CR characters and garbage line included, so nothing from the
  // damaged file is lost by the repair.
  EXPECT_EQ(ReadFile(Folder() / quarantined[0]), damaged);
  EXPECT_EQ(ParsedLedger(), RecordMap({a, b, c, added}));
  EXPECT_TRUE(FilesMatching(R"(.*\.tmp\..*)").empty());
}

// A repair killed at any moment leaves a ledger in place that holds every record the damaged one
// held (and perhaps the new one), and the next write leaves no temporary file behind.
TEST_F(LedgerWriteTest, RepairKilledAtRandomMomentsNeverLosesARecord) {
  const std::vector<TestRecord> held = {MakeRecord(1), MakeRecord(2), MakeRecord(3)};
  const TestRecord added = MakeRecord(4);
  std::string damaged;
  for (char ch : LedgerText(held)) {
    if (ch == '\n') damaged.push_back('\r');
    damaged.push_back(ch);
  }
  std::vector<std::string> held_lines;
  // Drops the header, which is 33 bytes with its line feed, and keeps the record's own line.
  for (const TestRecord& r : held) held_lines.push_back(LedgerText({r}).substr(33));
  // Puts the damaged ledger back before each fork, so every round starts from the same text.
  // Quarantined copies and temporary files of earlier rounds stay in the folder.
  const auto repair_in_child = [&] {
    WriteFile(LedgerPath(), damaged);
    const pid_t child = ::fork();
    if (child == 0) ::_exit(Upsert(added) == SourceLedgerStatus::kOk ? 0 : 1);
    return child;
  };

  // One undisturbed repair sets the range of the kill moments.
  const auto began = std::chrono::steady_clock::now();
  const pid_t timed = repair_in_child();
  ASSERT_GT(timed, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(timed, &status, 0), timed);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto repair_time =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);
  ASSERT_EQ(ParsedLedger(), RecordMap({held[0], held[1], held[2], added}));

  std::mt19937 random(7);
  // Delays run up to 5/4 of the measured time: for a repair of 4,000 microseconds, 0 to 5,000.
  // Some kills thus land near the start and some after the child is done.
  std::uniform_int_distribution<std::int64_t> moment(0, repair_time.count() * 5 / 4);
  int killed_mid_write = 0;
  for (int round = 0; round < 200; ++round) {
    const pid_t child = repair_in_child();
    ASSERT_GT(child, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
    ::kill(child, SIGKILL);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child that finished before the signal reports a normal exit and is not counted. Its
    // process id cannot be reused in between, because it is not collected until the waitpid above.
    if (WIFSIGNALED(status)) ++killed_mid_write;
    const std::string ledger = ReadFile(LedgerPath());
    for (const std::string& line : held_lines) {
      // Compares without the final line feed, because the file may still be the damaged one, where
      // a CR stands before it. The same text then matches the old and the repaired ledger.
      ASSERT_NE(ledger.find(line.substr(0, line.size() - 1)), std::string::npos) << "round " << round;
    }
  }
  // Guards the test itself: if no kill hit a running child, the rounds would have proved nothing.
  EXPECT_GT(killed_mid_write, 0);
  ASSERT_EQ(Upsert(added), SourceLedgerStatus::kOk);
  EXPECT_EQ(ParsedLedger(), RecordMap({held[0], held[1], held[2], added}));
  EXPECT_TRUE(FilesMatching(R"(.*\.tmp\..*)").empty());
}

// A ledger with a different version number may hold valid data in a format this code cannot read,
// so it is neither repaired nor quarantined, and the write is refused.
TEST_F(LedgerWriteTest, LedgerOfAnotherVersionIsNeverModified) {
  const std::string text = "QUORBELIX-RIGHTS-SOURCE-LEDGER/2\nrecord=whatever\n";
  WriteFile(LedgerPath(), text);
  EXPECT_EQ(Upsert(MakeRecord(1)), SourceLedgerStatus::kMalformed);
  EXPECT_EQ(ReadFile(LedgerPath()), text);
  EXPECT_TRUE(FilesMatching(R"(.*quarantine.*)").empty());
  // A version-looking header that is not a version (leading zero) is damage, not a version.
  WriteFile(LedgerPath(), "QUORBELIX-RIGHTS-SOURCE-LEDGER/01\n");
  EXPECT_EQ(Upsert(MakeRecord(1)), SourceLedgerStatus::kOk);
  EXPECT_EQ(FilesMatching(R"(.*quarantine.*)").size(), 1u);
}

TEST_F(LedgerWriteTest, WithoutHardLinksTheDamagedLedgerIsCopied) {
  WriteFile(LedgerPath(), "not a ledger\n");
  // A non-zero return from the hook becomes the error of that call, and 0 lets it go ahead. Here
  // just hard links fail, which forces the fallback to a copy.
  io::ScopedFileCallHooks hooks(
      {[](io::FileCall call, const std::string&, int) { return call == io::FileCall::kLink ? EPERM : 0; },
       {},
       {}});
  // The damaged file stays in place until the repaired one replaces it.
  std::string ledger_while_written;
  internal::ScopedLedgerWriteHooks steps({[&](internal::LedgerWriteStep step) {
                                            if (step == internal::LedgerWriteStep::kTemporaryWritten)
                                              ledger_while_written = ReadFile(LedgerPath());
                                          },
                                          {},
                                          {}});
  const TestRecord record = MakeRecord(1);
  ASSERT_EQ(Upsert(record), SourceLedgerStatus::kOk);
  EXPECT_EQ(ledger_while_written, "not a ledger\n");
  const auto quarantined = FilesMatching(R"(rights-ledger-v1\.txt\.quarantine-.*)");
  ASSERT_EQ(quarantined.size(), 1u);
  EXPECT_EQ(ReadFile(Folder() / quarantined[0]), "not a ledger\n");
  EXPECT_EQ(ParsedLedger(), RecordMap({record}));
}

TEST_F(LedgerWriteTest, RecoveryKeepsAParsableOverfullLedgerAndDropsAHugeOne) {
  std::vector<TestRecord> records;
  // Record n is accepted at 1,600,000,000 + n, so the index order is also the age order.
  for (std::uint64_t n = 0; n < 5000; ++n) records.push_back(MakeRecord(n, 1600000000 + n));
  WriteFile(LedgerPath(), LedgerText(records));
  const TestRecord added = MakeRecord(9000, 1700000000);
  ASSERT_EQ(Upsert(added), SourceLedgerStatus::kOk);
  EXPECT_TRUE(FilesMatching(R"(.*quarantine.*)").empty());
  const auto kept = ParsedLedger();
  EXPECT_EQ(kept.size(), 4096u);
  EXPECT_LE(std::filesystem::file_size(LedgerPath()), kMaximumLedgerBytes);
  EXPECT_EQ(kept.count(added.locator), 1u);
  // The 5,000 records and the new one make 5,001, so 905 must go to reach 4,096. Those are 0 to
  // 904; 905 to 4999 stay, which is 4,095, plus the new one.
  EXPECT_EQ(kept.count(records[904].locator), 0u);  // the oldest acceptances went first
  EXPECT_EQ(kept.count(records[905].locator), 1u);

  std::string huge = "QUORBELIX-RIGHTS-SOURCE-LEDGER/1\n";
  // One byte over 32 MiB. The header is valid and the rest is x, so the file is set aside whole
  // and the new ledger starts with the new record alone.
  huge.resize(33554433, 'x');
  WriteFile(LedgerPath(), huge);
  const TestRecord only = MakeRecord(1);
  ASSERT_EQ(Upsert(only), SourceLedgerStatus::kOk);
  // This one copy comes from the huge file; the overfull ledger above parsed and was trimmed
  // without a quarantine.
  EXPECT_EQ(FilesMatching(R"(.*quarantine.*)").size(), 1u);
  EXPECT_EQ(ParsedLedger(), RecordMap({only}));
}

TEST_F(LedgerWriteTest, TemporaryFileIsNamedBesideTheLedgerAndRemovedOnFailure) {
  const TestRecord stored = MakeRecord(1);
  ASSERT_EQ(Upsert(stored), SourceLedgerStatus::kOk);
  std::vector<std::string> seen;
  {
    internal::ScopedLedgerWriteHooks hooks({[&](internal::LedgerWriteStep step) {
                                              if (step == internal::LedgerWriteStep::kTemporaryWritten) {
                                                seen = FilesMatching(R"(rights-ledger-v1\.txt\.tmp\.)" +
                                                                     Pid() + R"(\.\d{16,}\.\d+)");
                                              }
                                            },
                                            {},
                                            {}});
    ASSERT_EQ(Upsert(MakeRecord(2)), SourceLedgerStatus::kOk);
  }
  EXPECT_EQ(seen.size(), 1u);
  const std::string before_failures = ReadFile(LedgerPath());

  // Both failures come before the ledger is replaced, so the caller gets kDurabilityFailure, the
  // old ledger stays and the temporary file is removed.
  for (const io::FileCall failing : {io::FileCall::kWrite, io::FileCall::kRename}) {
    io::ScopedFileCallHooks hooks(
        {[&](io::FileCall call, const std::string&, int) { return call == failing ? EIO : 0; }, {}, {}});
    EXPECT_EQ(Upsert(MakeRecord(3)), SourceLedgerStatus::kDurabilityFailure);
  }
  {
    // Both kinds of flush have to fail here, because an unsupported full flush alone falls back to
    // the plain one, as the last block shows.
    io::ScopedFileCallHooks hooks({[](io::FileCall call, const std::string&, int) {
                                     return call == io::FileCall::kFullSync || call == io::FileCall::kSync
                                                ? EIO
                                                : 0;
                                   },
                                   {},
                                   {}});
    EXPECT_EQ(Upsert(MakeRecord(3)), SourceLedgerStatus::kDurabilityFailure);
  }
  EXPECT_EQ(ReadFile(LedgerPath()), before_failures);
  EXPECT_TRUE(FilesMatching(R"(.*\.tmp\..*)").empty());
  {
    // A refused full flush falls back to fsync.
    io::ScopedFileCallHooks hooks({[](io::FileCall call, const std::string&, int) {
                                     return call == io::FileCall::kFullSync ? ENOTSUP : 0;
                                   },
                                   {},
                                   {}});
    EXPECT_EQ(Upsert(MakeRecord(4)), SourceLedgerStatus::kOk);
  }
  EXPECT_TRUE(FilesMatching(R"(.*\.tmp\..*)").empty());
  // Record 3 is absent: none of its three failed writes left a trace.
  EXPECT_EQ(ParsedLedger(), RecordMap({stored, MakeRecord(2), MakeRecord(4)}));
}

// Eviction with a full ledger: which record the 4,097th insertion pushes out.
class LedgerEvictionTest : public LedgerWriteTest {
 protected:
  static constexpr std::uint64_t kFull = 4096;

  // Records 0..4095, accepted at 1,600,000,000 + 10 n unless changed.
  std::vector<TestRecord> FullLedger() {
    std::vector<TestRecord> records;
    for (std::uint64_t n = 0; n < kFull; ++n) records.push_back(MakeRecord(n, 1600000000 + 10 * n));
    return records;
  }
  // Writes a full ledger, inserts one record and returns the last four characters of each lost
  // locator, joined by commas. Comparing that with one Suffix therefore checks both which record
  // went and that it was the only one.
  std::string EvictedBy(const std::vector<TestRecord>& records, const TestRecord& added) {
    WriteFile(LedgerPath(), LedgerText(records));
    EXPECT_EQ(Upsert(added), SourceLedgerStatus::kOk);
    const auto kept = ParsedLedger();
    EXPECT_EQ(kept.size(), kFull);
    EXPECT_EQ(kept.count(added.locator), 1u);
    std::string evicted;
    for (const TestRecord& r : records) {
      if (!kept.count(r.locator))
        evicted += (evicted.empty() ? "" : ",") + r.locator.substr(r.locator.size() - 4);
    }
    return evicted;
  }
  static std::string Suffix(std::uint64_t n) { return TestLocator(n).substr(TestLocator(n).size() - 4); }
};

TEST_F(LedgerEvictionTest, InvalidReceiptsGoFirstOldestFirst) {
  auto records = FullLedger();
  records[10].receipt = ReceiptFor(TestIdentity(999), 1500000010);  // bound elsewhere
  records[20].receipt = ReceiptFor(records[20].identity, 1500000005,
                                   [](auto& r) { r.statement_sha256 = std::string(64, 'c'); });
  // Both changed receipts fail validation, and record 20's time, 1,500,000,005, is five seconds
  // before record 10's, so it goes. The inserted record is older still but is exempt.
  EXPECT_EQ(EvictedBy(records, MakeRecord(5000, 1400000000)), Suffix(20));
}

TEST_F(LedgerEvictionTest, UnusedSharedIdentitiesGoBeforeSoleHolders) {
  auto records = FullLedger();
  records[5] = MakeRecord(5, 1000);  // the oldest, but the only holder of its identity
  records[31].identity = records[30].identity;
  // The receipt has to be rebuilt for the shared identity. Otherwise it would be bound to another
  // one and record 31 would go for being invalid, not for sharing.
  records[31].receipt = ReceiptFor(records[31].identity, 1600000001);
  // Record 30 dates from 1,600,000,300 and record 31 from 1,600,000,001. Records 5 and 0 are older
  // than both but are kept as the sole holders of their identities.
  EXPECT_EQ(EvictedBy(records, MakeRecord(5000, 1400000000)), Suffix(31));  // the older sharer
}

TEST_F(LedgerEvictionTest, WhenEverythingWasUsedTheLeastRecentlyUsedGoes) {
  const auto records = FullLedger();
  WriteFile(LedgerPath(), LedgerText(records));
  {
    internal::LedgerState& state = internal::ProcessLedgerState();
    std::lock_guard<std::mutex> lock(state.mutex);
    // Record 77 is noted first and record 0 last, with the others in between. Record 0 has the
    // oldest acceptance but the latest use, so losing 77 shows that use decides and not age. The
    // block releases the mutex before Upsert runs.
    internal::NoteLedgerUse(state, LedgerPath(), records[77].locator);
    for (const TestRecord& r : records) {
      if (r.locator != records[77].locator && r.locator != records[0].locator) {
        internal::NoteLedgerUse(state, LedgerPath(), r.locator);
      }
    }
    internal::NoteLedgerUse(state, LedgerPath(), records[0].locator);
  }
  // The inserted record is never the one evicted, however old it is.
  EXPECT_EQ(EvictedBy(records, MakeRecord(5000, 1)), Suffix(77));
}

TEST_F(LedgerEvictionTest, AnEvictedSharerMakesTheOtherASoleHolder) {
  // Two evictions: A shares its identity with B; C is a sole holder older than B.
  auto records = FullLedger();
  // With this one the map has 4,097 records, and the added one makes 4,098, so two must go.
  records.push_back(MakeRecord(4096, 1600000000 + 10 * 4096));
  records[1].identity = records[2].identity;
  records[1].receipt = ReceiptFor(records[1].identity, 100);  // A
  records[2].receipt = ReceiptFor(records[2].identity, 300);  // B
  records[3] = MakeRecord(3, 200);                            // C
  internal::LedgerRecordMap map = RecordMap(records);
  const TestRecord added = MakeRecord(5000, 1);
  map[added.locator] = internal::LedgerRecord{added.identity, added.receipt};
  internal::RecordRankMap ranks;
  internal::LedgerState& state = internal::ProcessLedgerState();
  std::lock_guard<std::mutex> lock(state.mutex);
  // A (time 100) goes first as the older sharer. B (300) then holds its identity alone and
  // competes with C (200), which is older and goes next. With sharer counts left as they were
  // before the first eviction, B would have gone instead. The caller holds the state's mutex
  // during the call.
  ASSERT_TRUE(
      internal::EvictForInsertion(state, map, added.locator, LedgerPath() + ".other", nullptr, ranks));
  EXPECT_EQ(map.size(), kFull);
  EXPECT_EQ(map.count(records[1].locator), 0u);
  EXPECT_EQ(map.count(records[2].locator), 1u);
  EXPECT_EQ(map.count(records[3].locator), 0u);
  // The ranks come back to the caller with 4,095 entries, one fewer than the records left in the
  // map. B's entry holds the time from its own receipt, 300.
  EXPECT_EQ(ranks.size(), kFull - 1);
  EXPECT_TRUE(ranks.at(records[2].locator).valid);
  EXPECT_EQ(ranks.at(records[2].locator).accepted_at, 300u);
}

}  // namespace
}  // namespace quorbelix::rights
