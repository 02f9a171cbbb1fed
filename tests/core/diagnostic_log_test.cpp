/*
 * Checks a log that queues records, writes them to a file and counts what it accepted and wrote.
 * Lines go in directly or through a scoped batch, which gathers them and hands them over as one
 * record when its buffer has no room or the outermost scope ends. The fixture tests read the file
 * after Shutdown, because records may still be queued before it. The tests of the process-wide log
 * read lines back from a capture object instead.
 */
#include "core/diagnostic_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/captured_log.h"
#include "tests/support/test_support.h"

namespace quorbelix {
namespace {

using ::testing::ElementsAre;

constexpr std::size_t kChunk = 262144;
const std::string kMarker = "\n[diagnostic chunk truncated]\n";

// A log of its own in a scratch folder with a clock the test moves.
class LogFixture : public ::testing::Test {
 protected:
  // Nothing in this fixture creates the logs folder, so the log has to do it before its first
  // write.
  std::filesystem::path LogPath() const { return scratch_.path() / "logs" / "Test.log"; }
  // Both callbacks capture the fixture, so the log must be destroyed before it; the tests ensure
  // that by holding the log in a local variable.
  std::unique_ptr<DiagnosticLog> MakeLog(std::int64_t backoff_ms = 5000) {
    return std::make_unique<DiagnosticLog>([this] { return LogPath(); }, backoff_ms,
                                           [this] { return std::chrono::nanoseconds(now_ns_.load()); });
  }
  void Advance(std::chrono::milliseconds by) { now_ns_ += std::chrono::nanoseconds(by).count(); }

  testing::ScratchDirectory scratch_;
  std::atomic<std::int64_t> now_ns_{1'000'000'000};
};

// The empty line is a record because it still writes its line feed, while the empty chunk adds no
// bytes and takes no sequence number. That leaves four records, with the terminal line as number
// 4.
TEST_F(LogFixture, WritesExactlyTheCallersTextWithOneLineFeed) {
  auto log = MakeLog();
  log->WriteLine("first line");
  log->WriteLine("");
  log->WriteChunk("", false);  // ignored
  log->WriteChunk("raw chunk without line feed|", false);
  log->WriteTerminalLine("terminal");
  log->Shutdown();
  EXPECT_EQ(testing::ReadWholeFile(LogPath()), "first line\n\nraw chunk without line feed|terminal\n");
  const DiagnosticLogStatistics stats = log->Statistics();
  EXPECT_EQ(stats.accepted_records, 4u);
  EXPECT_EQ(stats.written_records, 4u);
  EXPECT_EQ(stats.pending_records, 0u);
  EXPECT_EQ(stats.last_terminal_sequence, 4u);
  EXPECT_EQ(stats.highest_written_sequence, 4u);
}

// The marker is 30 bytes long and counts towards the bound, so 262144 - 30 = 262114 bytes of the
// line survive. The marker's own last line feed ends the record.
TEST_F(LogFixture, OverlongLineIsCutToTheChunkBoundWithTheMarker) {
  auto log = MakeLog();
  const std::string line(300000, 'x');
  log->WriteLine(line);
  log->Shutdown();
  const std::string text = testing::ReadWholeFile(LogPath());
  ASSERT_EQ(text.size(), kChunk);
  EXPECT_EQ(text, std::string(262114, 'x') + kMarker);
}

TEST_F(LogFixture, ShutdownClosesAndALaterLineReopens) {
  auto log = MakeLog();
  log->WriteLine("before");
  log->Shutdown();
  EXPECT_EQ(testing::ReadWholeFile(LogPath()), "before\n");
  // Finding just "after" in the file later proves that a new file was opened and the old text was
  // not written again.
  std::filesystem::remove(LogPath());  // a closed file may go away; the next line recreates it
  log->WriteLine("after");
  log->Shutdown();
  EXPECT_EQ(testing::ReadWholeFile(LogPath()), "after\n");
}

// Finalize drains the queue and then refuses lines until Restart, whereas Shutdown lets the next
// line reopen the file. The 100 queued lines plus "restarted" give 101.
TEST_F(LogFixture, FinalizeWritesQueuedLinesIgnoresLaterOnesAndRestartResumes) {
  auto log = MakeLog();
  for (int i = 0; i < 100; ++i) log->WriteLine("queued " + std::to_string(i));
  log->Finalize();
  log->WriteLine("while stopped");
  log->WriteTerminalLine("terminal while stopped");
  log->Finalize();  // harmless twice
  log->Restart();
  log->WriteLine("restarted");
  log->Shutdown();
  const std::vector<std::string> lines = testing::SplitLines(testing::ReadWholeFile(LogPath()));
  ASSERT_EQ(lines.size(), 101u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(lines[i], "queued " + std::to_string(i));
  EXPECT_EQ(lines.back(), "restarted");
  const DiagnosticLogStatistics stats = log->Statistics();
  EXPECT_EQ(stats.accepted_records, 101u);
  EXPECT_EQ(stats.overflow_records, 0u);  // writes while stopped vanish uncounted
}

TEST_F(LogFixture, NestedBatchesFillTheOutermostAndTerminalLinesBypassThem) {
  auto log = MakeLog();
  {
    ScopedDiagnosticBatch outer(*log);
    log->WriteLine("a");
    {
      ScopedDiagnosticBatch inner(*log);
      inner.WriteLine("b");
      log->WriteTerminalLine("terminal");
    }
    outer.WriteLine("c");
    EXPECT_EQ(log->Statistics().accepted_records, 1u);  // only the terminal line so far
  }
  // The batch became one record when outer closed, after the terminal line had gone ahead, which
  // explains both the file order and the count of 2.
  log->Shutdown();
  EXPECT_EQ(testing::ReadWholeFile(LogPath()), "terminal\na\nb\nc\n");
  EXPECT_EQ(log->Statistics().accepted_records, 2u);
}

TEST_F(LogFixture, BatchHandsOverAFullBufferBeforeALineThatDoesNotFit) {
  auto log = MakeLog();
  // With its line feed this line takes 200000 bytes and the next takes 100000. Together they
  // exceed the 262144-byte chunk, so the second line pushes the first out and then waits for the
  // scope to end.
  const std::string big(200000 - 1, 'a');
  const std::string next(100000 - 1, 'b');
  {
    ScopedDiagnosticBatch batch(*log);
    batch.WriteLine(big);
    batch.WriteLine(next);
    EXPECT_EQ(log->Statistics().accepted_records, 1u);  // the first 200000 bytes went at once
  }
  log->Shutdown();
  EXPECT_EQ(log->Statistics().accepted_records, 2u);
  EXPECT_EQ(testing::ReadWholeFile(LogPath()), big + "\n" + next + "\n");
}

TEST_F(LogFixture, BatchesOfDifferentLogsOnOneThreadStaySeparate) {
  auto log = MakeLog();
  testing::ScratchDirectory other_folder;
  DiagnosticLog other([&] { return other_folder.path() / "Other.log"; }, 0, {});
  {
    ScopedDiagnosticBatch outer(*log);
    log->WriteLine("a1");
    {
      ScopedDiagnosticBatch other_batch(other);
      other.WriteLine("b1");
      {
        ScopedDiagnosticBatch inner(*log);  // owned by outer, though other_batch sits between
        log->WriteLine("a2");
      }
    }
    // Closing other_batch handed over its own text, but closing inner handed over nothing, because
    // outer still holds both lines of the first log.
    EXPECT_EQ(other.Statistics().accepted_records, 1u);
    EXPECT_EQ(log->Statistics().accepted_records, 0u);
  }
  log->Shutdown();
  other.Shutdown();
  EXPECT_EQ(testing::ReadWholeFile(LogPath()), "a1\na2\n");
  EXPECT_EQ(testing::ReadWholeFile(other_folder.path() / "Other.log"), "b1\n");
}

// A batch built without a log serves the process-wide one, so "three" joins it although it is
// written through the free function. The terminal line comes after the batch has closed and
// therefore keeps its place.
TEST(CapturedDiagnosticLogTest, CapturesGlobalLinesInOrder) {
  testing::CapturedDiagnosticLog captured;
  WriteDiagnosticLogLine("one");
  {
    ScopedDiagnosticBatch batch;
    batch.WriteLine("two");
    WriteDiagnosticLogLine("three");
  }
  WriteDiagnosticTerminalLine("four");
  EXPECT_THAT(captured.Lines(), ElementsAre("one", "two", "three", "four"));
  WriteDiagnosticLogLine("five");
  EXPECT_THAT(captured.Lines(), ElementsAre("one", "two", "three", "four", "five"));
}

// The process-wide shutdown acts like the member Finalize, not like the member Shutdown: a later
// line is dropped and does not reopen the log.
TEST(GlobalDiagnosticLogTest, ShutdownIgnoresLaterLinesUntilRestart) {
  testing::CapturedDiagnosticLog captured;
  WriteDiagnosticLogLine("kept");
  ShutdownDiagnosticLog();
  WriteDiagnosticLogLine("ignored");
  RestartDiagnosticLog();
  WriteDiagnosticLogLine("after restart");
  EXPECT_THAT(captured.Lines(), ElementsAre("kept", "after restart"));
}

}  // namespace
}  // namespace quorbelix
