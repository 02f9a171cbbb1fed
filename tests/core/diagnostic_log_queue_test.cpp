// Queue bounds, loss reports and many concurrent writers. The writer thread is held inside its
// first file open by a gate in the path provider, so the queue can be filled deterministically.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/diagnostic_log.h"
#include "tests/support/captured_log.h"
#include "tests/support/test_support.h"

namespace quorbelix {
namespace {

// Has no line feed at the end, because the result is compared with lines that SplitLines has
// already separated.
std::string LossLine(std::uint64_t overflow, std::uint64_t dropped, std::uint64_t lost) {
  return "diagnostic queue status overflow_records=" + std::to_string(overflow) +
         " dropped_nonterminal_records=" + std::to_string(dropped) +
         " lost_terminal_records=" + std::to_string(lost);
}

// Two conditions share one mutex: opened_ tells the test that the writer thread has reached the
// path provider, and gate_open_ lets that thread go on. Neither flag is ever reset, so once the
// gate is open, later calls of the provider pass straight through.
class GatedLog : public ::testing::Test {
 protected:
  GatedLog()
      : log_([this] {
          std::unique_lock<std::mutex> lock(mutex_);
          opened_ = true;
          opened_condition_.notify_all();
          // Waiting gives up the mutex, so Park() can see opened_ and Open() can set gate_open_
          // while the writer thread stands here.
          open_condition_.wait(lock, [this] { return gate_open_; });
          return scratch_.path() / "Gated.log";
        }) {}
  // Releases a writer thread still held in the gate, for instance after a failed ASSERT, before
  // log_ is destroyed.
  ~GatedLog() override { Open(); }

  // Writes one line and waits until the writer thread holds it inside the gate, so the queue
  // is empty and stays unserved until Open().
  void Park() {
    // This record leaves the queue but is still written later, so the tests count it in the file
    // and in written_records, though not in pending_records.
    log_.WriteLine("parked");
    std::unique_lock<std::mutex> lock(mutex_);
    opened_condition_.wait(lock, [this] { return opened_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    gate_open_ = true;
    open_condition_.notify_all();
  }
  // The gate has to open before Shutdown(), which waits for the accepted records and so for the
  // thread held in the gate.
  std::vector<std::string> FlushedLines() {
    Open();
    log_.Shutdown();
    return testing::SplitLines(testing::ReadWholeFile(scratch_.path() / "Gated.log"));
  }

  testing::ScratchDirectory scratch_;
  std::mutex mutex_;
  std::condition_variable open_condition_;
  std::condition_variable opened_condition_;
  bool gate_open_ = false;
  bool opened_ = false;
  // Declared last, so the mutex, conditions and flags used by the path provider are constructed
  // before the log and destroyed after it.
  DiagnosticLog log_;
};

// Of 4096 places, ordinary records may fill 4032, which leaves 64 that only terminal records can
// take. Once all 4096 are taken, each further terminal record removes the oldest ordinary one.
TEST_F(GatedLog, OrdinaryLinesStopAtTheirReserveWhileTerminalLinesPushThemOut) {
  Park();
  for (int i = 0; i < 4032; ++i) log_.WriteLine("o" + std::to_string(i));
  EXPECT_EQ(log_.Statistics().pending_records, 4032u);
  log_.WriteLine("refused ordinary");
  EXPECT_EQ(log_.Statistics().pending_records, 4032u);
  for (int i = 0; i < 64; ++i) log_.WriteTerminalLine("t" + std::to_string(i));
  EXPECT_EQ(log_.Statistics().pending_records, 4096u);
  log_.WriteTerminalLine("pushes out o0");
  log_.WriteTerminalLine("pushes out o1");

  DiagnosticLogStatistics stats = log_.Statistics();
  EXPECT_EQ(stats.pending_records, 4096u);
  // One ordinary line refused on arrival plus o0 and o1 pushed out later; both kinds of loss count
  // as overflow and as dropped.
  EXPECT_EQ(stats.overflow_records, 3u);
  EXPECT_EQ(stats.dropped_ordinary_records, 3u);
  EXPECT_EQ(stats.lost_terminal_records, 0u);

  const std::vector<std::string> lines = FlushedLines();
  // The parked line, one loss report, o2 to o4031 and 66 terminal lines. With o0 and o1 gone and
  // two lines in front, line o<n> stands at index n.
  ASSERT_EQ(lines.size(), 1u + 1u + 4030u + 66u);
  EXPECT_EQ(lines[0], "parked");
  EXPECT_EQ(lines[1], LossLine(3, 3, 0));  // once, right before the next written record
  EXPECT_EQ(lines[2], "o2");
  EXPECT_EQ(lines[4031], "o4031");
  EXPECT_EQ(lines[4032], "t0");
  EXPECT_EQ(lines.back(), "pushes out o1");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.rfind("diagnostic queue", 0) == 0; }),
            1);
  stats = log_.Statistics();
  // The loss report is a line in the file but not a record, so 4098 lines stand for 4097 written
  // records.
  EXPECT_EQ(stats.written_records, 1u + 4030u + 66u);
  EXPECT_EQ(stats.highest_written_sequence, stats.last_terminal_sequence);
}

// The parked line is ordinary, but the writer thread already holds it, so the full queue has only
// terminal records and t0 must go.
TEST_F(GatedLog, TerminalLinesPushOutOlderTerminalLinesWhenNoOrdinaryOneIsLeft) {
  Park();
  for (int i = 0; i < 4096; ++i) log_.WriteTerminalLine("t" + std::to_string(i));
  log_.WriteTerminalLine("newest");
  const DiagnosticLogStatistics stats = log_.Statistics();
  EXPECT_EQ(stats.overflow_records, 1u);
  EXPECT_EQ(stats.lost_terminal_records, 1u);
  const std::vector<std::string> lines = FlushedLines();
  ASSERT_EQ(lines.size(), 2u + 4096u);
  EXPECT_EQ(lines[1], LossLine(1, 0, 1));
  EXPECT_EQ(lines[2], "t1");
  EXPECT_EQ(lines.back(), "newest");
}

// Here bytes are the limit, not the record count: 14 chunks of 262144 bytes make 3670016, the
// ordinary share, and two terminal chunks bring the total to 4194304.
TEST_F(GatedLog, ByteBoundsRefuseOrdinaryChunksAndMakeTerminalOnesPushOut) {
  Park();
  const std::string chunk(262144, 'c');
  for (int i = 0; i < 14; ++i) log_.WriteChunk(chunk, false);  // exactly 3.5 MiB
  EXPECT_EQ(log_.Statistics().pending_bytes, 3670016u);
  log_.WriteChunk("x", false);
  EXPECT_EQ(log_.Statistics().dropped_ordinary_records, 1u);
  log_.WriteChunk(chunk, true);
  log_.WriteChunk(chunk, true);  // 4 MiB: the byte bound of all records is reached
  EXPECT_EQ(log_.Statistics().pending_bytes, 4194304u);
  // Pushes out the oldest ordinary chunk, so the queue still holds 16 records: 13 ordinary chunks,
  // two terminal chunks and this line. The second loss joins the refused "x".
  log_.WriteTerminalLine("t");
  const DiagnosticLogStatistics stats = log_.Statistics();
  EXPECT_EQ(stats.pending_records, 16u);
  EXPECT_EQ(stats.dropped_ordinary_records, 2u);
  EXPECT_EQ(stats.overflow_records, 2u);
  FlushedLines();
}

// Shutdown() works here as a repeatable flush: the log accepts lines again afterwards, even while
// other threads are flushing. Each thread waits for its 64 lines before sending more, so at most 8
// * 64 = 512 are outstanding, well below the 4032 at which ordinary lines are refused.
TEST(DiagnosticLogFlushTest, ConcurrentFlushesEachReturnOnceTheirOwnLinesAreWritten) {
  testing::ScratchDirectory scratch;
  const auto path = scratch.path() / "Flush.log";
  DiagnosticLog log([&] { return path; });
  std::atomic<int> missing{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        std::string last;
        for (int i = 0; i < 64; ++i) {
          last = "t" + std::to_string(t) + " r" + std::to_string(round) + " i" + std::to_string(i);
          log.WriteLine(last);
        }
        log.Shutdown();
        // Searching with the line feed shows that the line was written to its end, not merely
        // begun.
        if (testing::ReadWholeFile(path).find(last + "\n") == std::string::npos) ++missing;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(log.Statistics().written_records, 8u * 20u * 64u);
}

// Many writers at once, each with single lines, nested batches and terminal lines. Every line
// carries its writer and its number, so the file shows what arrived once, what arrived in order
// and whether a batch was split.
class ConcurrentWriters : public GatedLog, public ::testing::WithParamInterface<bool> {};

// Runs once with the writer thread free and once with it parked. How many records are lost in the
// free run depends on timing, so the checks compare the file with the counters instead of with
// fixed losses.
TEST_P(ConcurrentWriters, EveryAcceptedRecordOnceBatchesWholeTerminalsKeptLossesCounted) {
  const bool fill_queue = GetParam();
  if (fill_queue) {
    Park();
  } else {
    Open();
  }
  constexpr int kThreads = 12;
  constexpr int kRounds = 600;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      const std::string me = "w" + std::to_string(t) + " ";
      for (int r = 0; r < kRounds; ++r) {
        log_.WriteLine(me + "line " + std::to_string(r));
        if (r % 5 == 0) {
          // The three parts go in through log_, the inner batch and the outer batch, yet must come
          // out as one record. The end of the inner batch must not end the outer one, since part 2
          // follows it.
          ScopedDiagnosticBatch outer(log_);
          log_.WriteLine(me + "batch " + std::to_string(r) + " part 0");
          {
            ScopedDiagnosticBatch inner(log_);
            inner.WriteLine(me + "batch " + std::to_string(r) + " part 1");
            // Sent in the middle of a batch, but a record of its own: the checks below count it
            // separately and allow no line between the batch parts.
            if (r % 100 == 0) log_.WriteTerminalLine(me + "terminal " + std::to_string(r));
          }
          outer.WriteLine(me + "batch " + std::to_string(r) + " part 2");
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // A terminal line is always accepted, so the last loss report before it carries final counts.
  log_.WriteTerminalLine("final");
  const std::vector<std::string> lines = FlushedLines();
  const DiagnosticLogStatistics after = log_.Statistics();

  std::set<std::string> seen;
  std::map<std::string, int> last_round;  // per writer, for arrival order
  int terminals = 0;
  int ordinary_records = 0;  // single lines and whole batches found in the file
  std::vector<std::string> loss_lines;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line == "parked" || line == "final") continue;
    if (line.rfind("diagnostic queue status", 0) == 0) {
      loss_lines.push_back(line);
      continue;
    }
    // Holds for the three kinds of numbered line, as writer, kind and round make each text unique.
    EXPECT_TRUE(seen.insert(line).second) << "twice: " << line;
    std::istringstream fields(line);
    std::string writer, kind;
    int round = 0;
    fields >> writer >> kind >> round;
    if (kind == "terminal") {
      ++terminals;
      continue;
    }
    EXPECT_GE(round, last_round.count(writer) ? last_round[writer] : 0) << line;
    last_round[writer] = round;
    ++ordinary_records;
    if (kind == "batch") {
      // Stops the test before the two reads ahead could pass the end of the lines.
      ASSERT_LT(i + 2, lines.size());
      const std::string prefix = writer + " batch " + std::to_string(round) + " part ";
      ASSERT_EQ(line, prefix + "0");
      ASSERT_EQ(lines[i + 1], prefix + "1") << "batch split";
      ASSERT_EQ(lines[i + 2], prefix + "2") << "batch split";
      // Remembered so that a stray copy of either part further down fails the uniqueness check.
      seen.insert(lines[i + 1]);
      seen.insert(lines[i + 2]);
      i += 2;
    }
  }
  EXPECT_EQ(terminals, kThreads * (kRounds / 100));  // no terminal line lost
  // 12 * (600 + 120) = 8640 records, a batch counting as one. The parked line is added here and
  // taken off again below, because the loop skips it and ordinary_records leaves it out.
  const int sent_ordinary = kThreads * (kRounds + kRounds / 5) + (fill_queue ? 1 : 0);
  EXPECT_EQ(static_cast<std::uint64_t>(sent_ordinary - ordinary_records - (fill_queue ? 1 : 0)),
            after.dropped_ordinary_records);
  EXPECT_EQ(after.lost_terminal_records, 0u);
  EXPECT_EQ(after.overflow_records, after.dropped_ordinary_records);
  // The added 1 is the "final" line; a parked run adds one more for "parked".
  EXPECT_EQ(after.written_records,
            static_cast<std::uint64_t>(ordinary_records + terminals + 1 + (fill_queue ? 1 : 0)));
  EXPECT_EQ(lines.back(), "final");
  // Reports carry running totals, so the last one must match the final counters however many came
  // before it.
  if (after.overflow_records > 0) {
    ASSERT_FALSE(loss_lines.empty());
    EXPECT_EQ(loss_lines.back(), LossLine(after.overflow_records, after.dropped_ordinary_records, 0));
  }
  // At most 4032 of the 8640 ordinary records fit while the writer thread is parked, so losses are
  // certain. They all happen before the gate opens, so a single report covers them.
  if (fill_queue) {
    EXPECT_GT(after.overflow_records, 0u);
    EXPECT_EQ(loss_lines.size(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(QueueState, ConcurrentWriters, ::testing::Values(false, true),
                         [](const auto& test_info) { return test_info.param ? "FullQueue" : "FreeRunning"; });

}  // namespace
}  // namespace quorbelix
