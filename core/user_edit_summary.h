#pragma once
// Turns a run of host-reported changes to one control into a few diagnostic lines: at most one
// ordinary "rate-window" line per 251 ms while the run lasts (counting the changes it did not
// log), and one terminal line when the run ends (another control edited, pointer released, the
// edit quiet for 800 ms, the renderer torn down).
//
// The coalescer only builds the lines; the caller writes each one after the call returns, a
// terminal record with WriteDiagnosticTerminalLine and an ordinary one with
// WriteDiagnosticLogLine (WriteUserEditDiagnostics does exactly that). Thread-safe; never throws:
// a failure to build lines returns none.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorbelix {

struct UserEditDiagnosticRecord {
  std::string text;  // one log line without its line feed
  bool terminal = false;
};

class UserEditDiagnosticCoalescer {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::milliseconds kRateWindow{251};

  explicit UserEditDiagnosticCoalescer(Clock clock = {});

  // Zero, one or two lines, in order: a terminal "parameter-switch" line closing the previous
  // run when the control changed, then a "rate-window" line when the window allows one.
  std::vector<UserEditDiagnosticRecord> ObserveChange(std::string_view parameter_name,
                                                      std::uint64_t generation, bool full_quality);
  // The terminal line closing the active run with the given trigger ("quiet-800ms",
  // "pointer-up", "teardown", ...), or nothing when no run is active.
  std::optional<UserEditDiagnosticRecord> End(std::string_view trigger);

 private:
  std::optional<UserEditDiagnosticRecord> EndLocked(std::string_view trigger,
                                                    std::chrono::steady_clock::time_point now);
  std::string SummaryLocked(std::string_view trigger, std::chrono::steady_clock::time_point now) const;

  Clock clock_;
  std::mutex mutex_;
  std::string parameter_name_;
  std::uint64_t generation_ = 0;
  std::uint64_t suppressed_ticks_ = 0;
  bool full_quality_ = false;
  bool active_ = false;
  bool window_open_ = false;
  std::chrono::steady_clock::time_point run_start_{};
  std::chrono::steady_clock::time_point window_start_{};
};

// Writes the records to the global diagnostic log, each by its kind.
void WriteUserEditDiagnostics(const std::vector<UserEditDiagnosticRecord>& records);
void WriteUserEditDiagnostics(const std::optional<UserEditDiagnosticRecord>& record);

}  // namespace quorbelix
