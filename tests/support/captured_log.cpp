/*
 * Each switch of the log's folder, and each read of its file, happens between a stop and a restart
 * of the process-wide log, so Text() and Lines() briefly stop logging too.
 */
#include "tests/support/captured_log.h"

#include <fstream>
#include <iterator>
#include <sstream>

#include "core/diagnostic_log.h"

namespace quorbelix::testing {

CapturedDiagnosticLog::CapturedDiagnosticLog() {
  // The writer thread reads the folder variables when it opens the file: stop it before the
  // environment changes under it.
  ShutdownDiagnosticLog();
  state_home_.emplace("XDG_STATE_HOME", scratch_.path().c_str());
  RestartDiagnosticLog();
}

CapturedDiagnosticLog::~CapturedDiagnosticLog() {
  ShutdownDiagnosticLog();
  // Reset by hand because members are destroyed only after this body, too late for the restart
  // below to see the restored variable.
  state_home_.reset();
  RestartDiagnosticLog();
}

std::filesystem::path CapturedDiagnosticLog::LogFile() const {
  // Must match the path the log builds under XDG_STATE_HOME; a mismatch reads as empty text, not
  // as an error.
  return scratch_.path() / "Logs" / "Halvane" / "Quorbelix" / "Quorbelix.log";
}

std::string ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // "a\n\nb\n" gives "a", "", "b": blank lines stay, but the final line feed adds none.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string CapturedDiagnosticLog::Text() {
  ShutdownDiagnosticLog();
  std::string text = ReadWholeFile(LogFile());
  RestartDiagnosticLog();
  return text;
}

std::vector<std::string> CapturedDiagnosticLog::Lines() { return SplitLines(Text()); }

}  // namespace quorbelix::testing
