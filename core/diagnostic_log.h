#pragma once
// The process-wide developer log.
//
// Any thread may write at any time, including from a render under time pressure: writers only
// copy their text into a bounded in-memory queue and return; one writer thread per log appends
// the queued records to the log file. The log writes exactly the caller's text: no levels, no
// time stamps, no prefixes. A line is the text followed by one line feed.
//
// Nothing here throws to a writer and nothing blocks a writer beyond bounded bookkeeping under
// one mutex. When the queue is full, ordinary lines are refused and counted; terminal lines
// (end-of-render summaries, teardown lines) push out the oldest queued ordinary lines. Losses
// reach the file as one "diagnostic queue status ..." line before the next written record.
//
// Bounds: a record or chunk holds at most 262144 bytes (longer lines are cut and end in
// "\n[diagnostic chunk truncated]\n"); at most 4096 records / 4 MiB are pending, of which at
// most 4032 records / 3.5 MiB ordinary ones.
//
// The file ("Quorbelix.log" in the user's Logs folder for the global log) is opened lazily,
// rotated into ".1" to ".3" before a write would take it past 8 MiB, and after an open or
// write failure left alone for the log's reopen back-off (5000 ms for the global log). Each
// generation started by a rotation opens with "diagnostic log rotated; session header follows",
// the session header and up to three "session <backend>" lines.
//
// Batches: a ScopedDiagnosticBatch gathers every WriteLine of its thread for its log (nested
// batches fill the outermost one) and hands them over as one ordinary chunk when the outermost
// batch ends, so a render's lines stay together and cost one queue entry. Terminal lines never
// go into a batch.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quorbelix {

struct DiagnosticLogStatistics {
  std::uint64_t pending_records = 0;
  std::uint64_t pending_bytes = 0;
  std::uint64_t accepted_records = 0;
  std::uint64_t written_records = 0;
  std::uint64_t overflow_records = 0;          // refused or pushed out by the queue bounds
  std::uint64_t dropped_ordinary_records = 0;  // non-terminal records lost for any reason
  std::uint64_t lost_terminal_records = 0;     // terminal records lost for any reason
  std::uint64_t last_terminal_sequence = 0;
  std::uint64_t highest_written_sequence = 0;
};

// Where the log file lives; asked each time the file is opened.
using DiagnosticLogPathProvider = std::function<std::filesystem::path()>;
// A monotonic time point: nanoseconds since an arbitrary fixed origin.
using DiagnosticLogClock = std::function<std::chrono::nanoseconds()>;

class DiagnosticLog {
 public:
  struct Impl;

  // Starts the writer thread at once. An empty path provider means UserLogFile, an empty clock
  // the steady clock; a negative back-off is stored as 0. Throws std::system_error when the
  // thread cannot be started.
  DiagnosticLog(DiagnosticLogPathProvider path_provider = {}, std::int64_t reopen_backoff_ms = 5000,
                DiagnosticLogClock clock = {});
  // Stops admission, lets the writer thread write what is queued, joins it.
  ~DiagnosticLog();
  DiagnosticLog(const DiagnosticLog&) = delete;
  DiagnosticLog& operator=(const DiagnosticLog&) = delete;

  // Appends to this thread's open batch for this log, else queues one ordinary line.
  void WriteLine(std::string_view text);
  // Queues one terminal line; never batched.
  void WriteTerminalLine(std::string_view text);
  // Queues at most 262144 bytes of text unchanged (no line feed added); empty text is ignored.
  void WriteChunk(std::string_view text, bool terminal);

  // The header written at the top of every generation a rotation starts (at most 4095 bytes
  // kept, a line feed added when missing). Empty: no header block.
  void SetSessionHeader(std::string_view text);
  // Adds a backend line to the header block: at most 1024 bytes, line breaks become blanks,
  // the three most recent distinct texts are kept.
  void SetSessionBackend(std::string_view text);

  // Flush and close: returns once every record queued before the call is handled and the file
  // is closed. The log keeps running; the next record reopens the file.
  void Shutdown();
  // Starts a new writer thread after Finalize; counters and sequence numbers continue. A thread
  // that cannot be started leaves the log stopped.
  void Restart();
  // Stop and join: later writes vanish uncounted, queued ones are written first. Repeatable.
  void Finalize();

  DiagnosticLogStatistics Statistics() const;

 private:
  friend class ScopedDiagnosticBatch;
  std::unique_ptr<Impl> impl_;
};

// The process-wide log: created on first use (default path, 5000 ms back-off, steady clock) and
// never destroyed. Throws only when it cannot be created; the next call tries again.
DiagnosticLog& GlobalDiagnosticLog();

// The free functions act on the global log and never throw.
void WriteDiagnosticLogLine(std::string_view text);
void WriteDiagnosticTerminalLine(std::string_view text);
// Entry point kept for hosts and tools; nothing in this project calls it.
void SetDiagnosticLogSessionHeader(std::string_view text);
void SetDiagnosticLogSessionBackend(std::string_view text);
// Starts the global log's writer thread again after ShutdownDiagnosticLog (global setup).
void RestartDiagnosticLog();
// Stops and joins the global log: everything queued so far is written, later writes are ignored
// until RestartDiagnosticLog (global teardown, last).
void ShutdownDiagnosticLog();

// Gathers this thread's lines for one log into one chunk. Must be destroyed on the thread that
// created it, in reverse order of creation; never throws.
class ScopedDiagnosticBatch {
 public:
  // Binds to the global log; stays unbound (and writes nothing) if the log cannot be obtained.
  ScopedDiagnosticBatch();
  explicit ScopedDiagnosticBatch(DiagnosticLog& log);
  // Hands the gathered text over when this is the outermost batch of its log on this thread.
  ~ScopedDiagnosticBatch();
  ScopedDiagnosticBatch(const ScopedDiagnosticBatch&) = delete;
  ScopedDiagnosticBatch& operator=(const ScopedDiagnosticBatch&) = delete;

  // Binds an unbound batch to a log and opens it on this thread; ignored when already bound.
  void Begin(DiagnosticLog& log);
  // The bound log's WriteLine (which lands in this thread's outermost batch); nothing unbound.
  void WriteLine(std::string_view text);
  // Appends one line to this batch's own buffer, handing full buffers over as chunks.
  void AppendLine(std::string_view text);

 private:
  void Push();
  void Flush();

  DiagnosticLog* log_ = nullptr;
  ScopedDiagnosticBatch* previous_ = nullptr;
  ScopedDiagnosticBatch* owner_ = nullptr;
  std::string buffer_;

  friend class DiagnosticLog;
};

}  // namespace quorbelix
