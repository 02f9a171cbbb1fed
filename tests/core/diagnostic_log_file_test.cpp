// The file side: rotation, repair of oversize files found at start, the reopen back-off and the
// session header block.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/diagnostic_log.h"
#include "tests/support/captured_log.h"
#include "tests/support/test_support.h"

namespace quorbelix {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kRotation = 8388608;
const std::string kRotated = "diagnostic log rotated; session header follows\n";

void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Lines "<prefix><n>" padded with dots to exactly line_bytes bytes each, line feed included.
std::string NumberedLines(const std::string& prefix, std::uint64_t total_bytes, std::size_t line_bytes) {
  std::string text;
  text.reserve(total_bytes);
  for (std::uint64_t n = 0; text.size() + line_bytes <= total_bytes; ++n) {
    std::string line = prefix + std::to_string(n);
    line.resize(line_bytes - 1, '.');
    text += line;
    text += '\n';
  }
  return text;
}

std::vector<fs::path> FolderEntries(const fs::path& folder) {
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(folder)) entries.push_back(entry.path().filename());
  std::sort(entries.begin(), entries.end());
  return entries;
}

class LogFiles : public ::testing::Test {
 protected:
  fs::path Folder() const { return scratch_.path() / "Logs"; }
  fs::path Active() const { return Folder() / "Quorbelix.log"; }
  fs::path Generation(int n) const { return Folder() / ("Quorbelix.log." + std::to_string(n)); }
  std::unique_ptr<DiagnosticLog> MakeLog() {
    return std::make_unique<DiagnosticLog>([this] { return Active(); }, 5000,
                                           [this] { return std::chrono::nanoseconds(now_ns_.load()); });
  }
  void Advance(std::chrono::milliseconds by) { now_ns_ += std::chrono::nanoseconds(by).count(); }
  // Waits until the writer thread has written or given up every accepted record, without the
  // close request of Shutdown (which would also end a back-off).
  static void WaitUntilHandled(const DiagnosticLog& log) {
    for (;;) {
      const DiagnosticLogStatistics s = log.Statistics();
      const std::uint64_t handled =
          s.written_records + s.dropped_ordinary_records + s.lost_terminal_records - s.overflow_records;
      if (s.pending_records == 0 && handled == s.accepted_records) return;
      std::this_thread::yield();
    }
  }

  testing::ScratchDirectory scratch_;
  std::atomic<std::int64_t> now_ns_{0};
};

TEST_F(LogFiles, RotatesBeforeTheWriteThatWouldPassTheLimitAndWritesTheHeaderBlock) {
  const std::string old_active = NumberedLines("old ", kRotation - 10, 100);
  WriteFile(Active(), old_active);
  WriteFile(Generation(1), "gen one\n");
  WriteFile(Generation(2), "gen two\n");
  WriteFile(Generation(3), "gen three\n");
  auto log = MakeLog();
  log->SetSessionHeader("plugin 1.0 build 7");
  log->SetSessionBackend("backend coreml\r\nsecond line");
  log->SetSessionBackend("backend cpu");
  log->SetSessionBackend("backend coreml\r\nsecond line");  // moves to the newest place
  log->SetSessionBackend("backend b");
  log->SetSessionBackend("backend c");  // fourth distinct: the oldest ("backend cpu") goes
  const std::string fits(kRotation - old_active.size() - 1, 'f');
  log->WriteLine(fits);  // exactly at the limit: no rotation yet
  log->WriteLine("does not fit");
  log->Shutdown();

  EXPECT_TRUE(testing::ReadWholeFile(Generation(1)) == old_active + fits + "\n");
  EXPECT_EQ(testing::ReadWholeFile(Generation(2)), "gen one\n");
  EXPECT_EQ(testing::ReadWholeFile(Generation(3)), "gen two\n");
  EXPECT_EQ(testing::ReadWholeFile(Active()),
            kRotated + "plugin 1.0 build 7\n" + "session backend coreml  second line\n" +
                "session backend b\nsession backend c\n" + "does not fit\n");
  EXPECT_THAT(FolderEntries(Folder()), ::testing::ElementsAre("Quorbelix.log", "Quorbelix.log.1",
                                                              "Quorbelix.log.2", "Quorbelix.log.3"));
}

TEST_F(LogFiles, WithoutASessionHeaderARotationStartsWithTheRecordAndShiftsTwoGenerations) {
  WriteFile(Active(), NumberedLines("a ", kRotation, 64));
  WriteFile(Generation(1), "gen one\n");
  auto log = MakeLog();
  log->WriteLine("next");
  log->Shutdown();
  EXPECT_EQ(testing::ReadWholeFile(Active()), "next\n");
  EXPECT_EQ(testing::ReadWholeFile(Generation(2)), "gen one\n");
  EXPECT_FALSE(fs::exists(Generation(3)));
}

TEST_F(LogFiles, HeaderBlockLeavesOutBackendLinesThatWouldPassItsLimit) {
  WriteFile(Active(), std::string(kRotation, '.'));
  auto log = MakeLog();
  const std::string header(3100, 'h');
  log->SetSessionHeader(header);
  log->SetSessionBackend(std::string(1500, 'x'));  // would pass 4096 bytes with the header
  log->SetSessionBackend("short");
  log->WriteLine("r");
  log->Shutdown();
  EXPECT_EQ(testing::ReadWholeFile(Active()), kRotated + header + "\nsession short\nr\n");
}

TEST_F(LogFiles, OversizeActiveFileAtStartBecomesALineAlignedGenerationOne) {
  const std::string big = NumberedLines("line ", 20 * 1024 * 1024, 100);
  WriteFile(Active(), big);
  WriteFile(Generation(2), std::string(9 * 1024 * 1024, 'z'));  // oversize without a line feed
  auto log = MakeLog();
  log->WriteLine("fresh");
  log->Shutdown();

  const std::string first = testing::ReadWholeFile(Generation(1));
  EXPECT_LE(first.size(), kRotation);
  EXPECT_GT(first.size(), kRotation - 100);
  EXPECT_EQ(big.compare(big.size() - first.size(), first.size(), first), 0);  // its tail
  EXPECT_EQ(first.rfind("line ", 0), 0u);                                     // from a line start
  // The old generation 2 had no line boundary to cut at, so it could not be kept; after the
  // shift it would have been generation 3.
  EXPECT_FALSE(fs::exists(Generation(3)));
  EXPECT_EQ(testing::ReadWholeFile(Active()), "fresh\n");
  for (const fs::path& entry : FolderEntries(Folder())) {
    EXPECT_EQ(entry.string().find(".partial-"), std::string::npos) << entry;
  }
}

TEST_F(LogFiles, AFolderWhereAGenerationBelongsStartsTheBackOffAndTheLogRecovers) {
  fs::create_directories(Generation(2));
  auto log = MakeLog();
  log->WriteLine("lost while blocked");
  WaitUntilHandled(*log);
  EXPECT_FALSE(fs::exists(Active()));
  EXPECT_EQ(log->Statistics().dropped_ordinary_records, 1u);

  fs::remove(Generation(2));
  log->WriteLine("lost during the back-off");  // no file access before the retry time
  WaitUntilHandled(*log);
  Advance(std::chrono::milliseconds(4999));
  log->WriteTerminalLine("still backing off");
  WaitUntilHandled(*log);
  EXPECT_FALSE(fs::exists(Active()));

  Advance(std::chrono::milliseconds(1));
  log->WriteLine("written");
  log->Shutdown();
  EXPECT_EQ(testing::ReadWholeFile(Active()),
            "diagnostic queue status overflow_records=0 dropped_nonterminal_records=2 "
            "lost_terminal_records=1\nwritten\n");
  const DiagnosticLogStatistics stats = log->Statistics();
  EXPECT_EQ(stats.written_records, 1u);
  EXPECT_EQ(stats.overflow_records, 0u);
}

// A full volume: the file may grow only to a given size (a short write, then EFBIG), as long as
// the object lives.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    previous_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limited = previous_;
    limited.rlim_cur = bytes;
    applied_ = ::setrlimit(RLIMIT_FSIZE, &limited) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    ::signal(SIGXFSZ, previous_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool applied() const { return applied_; }

 private:
  rlimit previous_{};
  void (*previous_handler_)(int) = nullptr;
  bool applied_ = false;
};

TEST_F(LogFiles, ARecordAfterATornWriteStartsOnANewLine) {
  WriteFile(Active(), "earlier\n");
  auto log = MakeLog();
  {
    FileSizeLimit full(8 + 10);
    ASSERT_TRUE(full.applied());
    log->WriteLine("a record the full disk cuts after ten bytes");
    WaitUntilHandled(*log);
  }
  EXPECT_EQ(testing::ReadWholeFile(Active()), "earlier\na record t");
  Advance(std::chrono::milliseconds(5000));
  log->WriteLine("next");
  log->Shutdown();
  EXPECT_EQ(testing::ReadWholeFile(Active()),
            "earlier\na record t\n"
            "diagnostic queue status overflow_records=0 dropped_nonterminal_records=1 "
            "lost_terminal_records=0\nnext\n");

  // A line torn by an earlier process is closed the same way at the first write.
  WriteFile(Active(), "torn");
  auto next_session = MakeLog();
  next_session->WriteLine("first");
  next_session->Shutdown();
  EXPECT_EQ(testing::ReadWholeFile(Active()), "torn\nfirst\n");
}

TEST_F(LogFiles, ManyRotationsKeepFourWholeChunkFilesUnderTheLimit) {
  auto log = MakeLog();
  log->SetSessionHeader("header line\n");
  std::mt19937 random(7);
  std::uniform_int_distribution<int> sizes(1, 262143);
  std::vector<std::string> written;
  std::uint64_t total = 0;
  for (int n = 0; total < 40ull * 1024 * 1024; ++n) {
    std::string chunk = "chunk " + std::to_string(n) + " ";
    chunk.resize(static_cast<std::size_t>(sizes(random)), static_cast<char>('a' + n % 26));
    chunk.back() = '\n';
    while (log->Statistics().pending_bytes > 2 * 1024 * 1024) std::this_thread::yield();
    log->WriteChunk(chunk, false);
    total += chunk.size();
    written.push_back(std::move(chunk));
  }
  log->Shutdown();
  ASSERT_EQ(log->Statistics().written_records, written.size());
  ASSERT_EQ(log->Statistics().dropped_ordinary_records, 0u);

  EXPECT_EQ(FolderEntries(Folder()).size(), 4u);
  // Read oldest first: each file is the header block of its generation (not for the first
  // generation this log began) followed by whole chunks, continuing where the previous ended.
  std::size_t next = std::string::npos;
  for (int generation = 3; generation >= 0; --generation) {
    const std::string text = testing::ReadWholeFile(generation == 0 ? Active() : Generation(generation));
    ASSERT_LE(text.size(), kRotation);
    const std::string block = kRotated + "header line\n";
    ASSERT_EQ(text.compare(0, block.size(), block), 0) << generation;
    std::size_t offset = block.size();
    if (next == std::string::npos) {
      next = std::stoul(text.substr(offset + 6));
    }
    while (offset < text.size()) {
      ASSERT_LT(next, written.size());
      ASSERT_EQ(text.compare(offset, written[next].size(), written[next]), 0)
          << "generation " << generation << " chunk " << next;
      offset += written[next].size();
      ++next;
    }
  }
  EXPECT_EQ(next, written.size());
}

}  // namespace
}  // namespace quorbelix
