/*
 * Collapses a stream of edits into rate-limited log lines. ObserveChange opens a run on the first
 * edit, counts edits inside the rate window and closes the run when the name changes; End closes
 * it on request. Both build the text under the mutex and return it, so the log is written by the
 * caller without the lock.
 */
#include "core/user_edit_summary.h"

#include "core/diagnostic_log.h"

namespace quorbelix {

UserEditDiagnosticCoalescer::UserEditDiagnosticCoalescer(Clock clock)
    : clock_(clock ? std::move(clock) : Clock(&std::chrono::steady_clock::now)) {}

std::string UserEditDiagnosticCoalescer::SummaryLocked(std::string_view trigger,
                                                       std::chrono::steady_clock::time_point now) const {
  // Clamped to 0 below: the clock is read before locking, so another thread may have started the
  // run with a later time.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - run_start_).count();
  std::string line = "user parameter edit summary name=";
  line += parameter_name_;
  line += " generation=" + std::to_string(generation_);
  line += full_quality_ ? " full_quality_preview=true" : " full_quality_preview=false";
  line += " elapsed_ms=" + std::to_string(elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed));
  line += " suppressed_ticks=" + std::to_string(suppressed_ticks_);
  line += " trigger=";
  line += trigger;
  return line;
}

std::vector<UserEditDiagnosticRecord> UserEditDiagnosticCoalescer::ObserveChange(
    std::string_view parameter_name, std::uint64_t generation, bool full_quality) {
  std::vector<UserEditDiagnosticRecord> records;
  try {
    const auto now = clock_();
    std::lock_guard<std::mutex> lock(mutex_);
    if (active_ && parameter_name_ != parameter_name) {
      // Built before the fields are overwritten, so it reports the old control's name, generation
      // and suppressed count.
      records.push_back({SummaryLocked("parameter-switch", now), true});
      active_ = false;
      window_open_ = false;
      suppressed_ticks_ = 0;
    }
    if (!active_) {
      active_ = true;
      window_open_ = false;
      suppressed_ticks_ = 0;
      run_start_ = now;
    }
    parameter_name_.assign(parameter_name);
    generation_ = generation;
    full_quality_ = full_quality;
    // With a line at 0 ms, edits at 100 and 200 ms are only counted; one at 251 ms logs
    // suppressed_ticks=2.
    if (window_open_ && now - window_start_ < kRateWindow) {
      ++suppressed_ticks_;
      return records;
    }
    records.push_back({SummaryLocked("rate-window", now), false});
    suppressed_ticks_ = 0;
    window_open_ = true;
    window_start_ = now;
    return records;
  } catch (...) {
    // Drops even a finished switch line, but a failed rate line leaves the count intact for the
    // next edit.
    return {};
  }
}

std::optional<UserEditDiagnosticRecord> UserEditDiagnosticCoalescer::End(std::string_view trigger) {
  try {
    const auto now = clock_();
    std::lock_guard<std::mutex> lock(mutex_);
    return EndLocked(trigger, now);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<UserEditDiagnosticRecord> UserEditDiagnosticCoalescer::EndLocked(
    std::string_view trigger, std::chrono::steady_clock::time_point now) {
  if (!active_) return std::nullopt;
  // Built before the state is cleared, so if this throws the run stays active and can still be
  // ended.
  UserEditDiagnosticRecord record{SummaryLocked(trigger, now), true};
  active_ = false;
  window_open_ = false;
  suppressed_ticks_ = 0;
  return record;
}

void WriteUserEditDiagnostics(const std::vector<UserEditDiagnosticRecord>& records) {
  for (const UserEditDiagnosticRecord& record : records) {
    if (record.terminal) {
      WriteDiagnosticTerminalLine(record.text);
    } else {
      WriteDiagnosticLogLine(record.text);
    }
  }
}

void WriteUserEditDiagnostics(const std::optional<UserEditDiagnosticRecord>& record) {
  if (record) WriteUserEditDiagnostics(std::vector<UserEditDiagnosticRecord>{*record});
}

}  // namespace quorbelix
