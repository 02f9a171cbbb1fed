#pragma once
// Private state of DiagnosticLog, shared by the queue side (diagnostic_log.cpp) and the file
// side (diagnostic_log_file.cpp). Nothing outside those two files includes this.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/diagnostic_log.h"

namespace quorbelix::diagnostic_log_detail {

inline constexpr std::size_t kMaxChunkBytes = 262144;
inline constexpr std::uint64_t kMaxPendingRecords = 4096;
inline constexpr std::uint64_t kMaxPendingBytes = 4194304;
inline constexpr std::uint64_t kMaxPendingOrdinaryRecords = 4032;
inline constexpr std::uint64_t kMaxPendingOrdinaryBytes = 3670016;
inline constexpr std::string_view kTruncationMarker = "\n[diagnostic chunk truncated]\n";

inline constexpr std::uint64_t kRotationBytes = 8388608;
inline constexpr std::size_t kTailCopyBlockBytes = 65536;
inline constexpr std::size_t kSessionHeaderBlockBytes = 4096;
inline constexpr std::size_t kSessionHeaderBytes = 4095;
inline constexpr std::size_t kSessionBackendBytes = 1024;
inline constexpr std::size_t kSessionBackendCount = 3;
inline constexpr int kRotatedGenerations = 3;

// Appends text and a line feed to chunk without letting chunk pass kMaxChunkBytes; a line that
// does not fit is cut and followed by the truncation marker. Returns true when it was cut (the
// chunk then takes no further text).
bool AppendBoundedLine(std::string& chunk, std::string_view text);

}  // namespace quorbelix::diagnostic_log_detail

namespace quorbelix {

struct DiagnosticLog::Impl {
  struct Record {
    std::uint64_t sequence = 0;
    std::string text;
    bool terminal = false;
    bool close_request = false;
  };

  Impl(DiagnosticLogPathProvider path_provider_in, std::int64_t reopen_backoff_ms_in,
       DiagnosticLogClock clock_in);

  // Queue side.
  bool Enqueue(std::string text, bool terminal);
  void StartWriterLocked();  // throws std::system_error
  void WriterLoop();
  void ReportLossesIfChanged();
  void FlushAndClose();
  void StopAndJoin();
  void Restart();
  DiagnosticLogStatistics Statistics();

  // File side; only the writer thread calls these.
  bool WriteChunkNow(std::string_view text);
  bool EnsureOpenLocked(std::chrono::nanoseconds now);
  bool RotateLocked(std::chrono::nanoseconds now);
  void RecordFailureLocked(std::chrono::nanoseconds now);
  void CloseLocked();
  bool NormalizeFilesLocked(const std::filesystem::path& log_path, bool preserve_oversize_active);
  static std::filesystem::path RotatedPath(const std::filesystem::path& log_path, int generation);
  bool PreserveActiveLocked(const std::filesystem::path& log_path);
  bool CopyTailLocked(const std::filesystem::path& source, const std::filesystem::path& target,
                      std::uint64_t& bytes_copied);
  void ShiftRotatedGenerationsLocked(const std::filesystem::path& log_path);
  void WriteSessionHeaderLocked();

  // Session texts; any thread.
  void SetSessionHeader(std::string_view text);
  void SetSessionBackend(std::string_view text);

  DiagnosticLogPathProvider path_provider;
  std::int64_t reopen_backoff_ms = 0;
  DiagnosticLogClock clock;

  std::mutex header_mutex;
  std::string session_header;
  std::vector<std::string> session_backends;  // oldest first

  std::mutex control_mutex;

  // File state (writer thread only).
  std::ofstream stream;
  std::filesystem::path active_path;
  std::uint64_t active_bytes = 0;
  // The open file ends inside a line (a failed or short write, or a killed writer, left part of
  // a record): the next record starts on a new line.
  bool line_break_pending = false;
  bool backing_off = false;
  std::chrono::nanoseconds retry_time{0};

  std::mutex queue_mutex;
  std::condition_variable work_condition;
  std::condition_variable progress_condition;
  std::deque<Record> queue;
  std::uint64_t pending_records = 0;
  std::uint64_t pending_bytes = 0;
  std::uint64_t pending_ordinary_records = 0;
  std::uint64_t pending_ordinary_bytes = 0;
  std::uint64_t last_sequence = 0;
  std::uint64_t completed_sequence = 0;
  std::uint64_t accepted_records = 0;
  std::uint64_t written_records = 0;
  std::uint64_t overflow_records = 0;
  std::uint64_t dropped_ordinary_records = 0;
  std::uint64_t lost_terminal_records = 0;
  std::uint64_t last_terminal_sequence = 0;
  std::uint64_t highest_written_sequence = 0;
  // Writer thread only.
  std::uint64_t reported_overflow = 0;
  std::uint64_t reported_dropped = 0;
  std::uint64_t reported_lost = 0;
  bool stopped = false;
  bool exit_requested = false;
  bool writer_idle = false;  // the writer thread waits on the work condition
  std::thread writer_thread;
};

}  // namespace quorbelix
