#pragma once
// Captures what the process-wide diagnostic log writes, so a suite can assert the exact lines
// its code logs.
//
// Usage:
//   quorbelix::testing::CapturedDiagnosticLog log;   // before the code under test runs
//   RunTheCodeThatLogs();
//   EXPECT_THAT(log.Lines(), ::testing::Contains("render_hot_path_summary schema=3 ..."));
//
// While it lives, the global log writes into a fresh scratch folder: the constructor stops the
// global log (writing out what was queued to the previous file), points XDG_STATE_HOME (the
// folder of the user Logs on this machine) at the scratch folder and restarts the log. Lines()
// flushes by stopping the log, reads "Quorbelix.log" and restarts the log, so it may be called
// repeatedly; each call returns every line written since the capture began, in file order,
// without their line feeds. The destructor stops the log, restores XDG_STATE_HOME and restarts.
//
// The global log is process-wide: use one capture at a time and don't run other logging threads
// across its construction or destruction. A loss report ("diagnostic queue status ...") appears
// among the lines only if the queue overflowed.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace quorbelix::testing {

// The whole content of a file ("" when it cannot be read), and text cut into lines without
// their line feeds, for tests that read log files of their own.
std::string ReadWholeFile(const std::filesystem::path& path);
std::vector<std::string> SplitLines(const std::string& text);

class CapturedDiagnosticLog {
 public:
  CapturedDiagnosticLog();
  ~CapturedDiagnosticLog();
  CapturedDiagnosticLog(const CapturedDiagnosticLog&) = delete;
  CapturedDiagnosticLog& operator=(const CapturedDiagnosticLog&) = delete;

  // Every line written so far, after flushing.
  std::vector<std::string> Lines();
  // The raw text of the log file so far, after flushing.
  std::string Text();
  // The log file the global log writes while captured.
  std::filesystem::path LogFile() const;

 private:
  ScratchDirectory scratch_;
  std::optional<ScopedEnvironment> state_home_;
};

}  // namespace quorbelix::testing
