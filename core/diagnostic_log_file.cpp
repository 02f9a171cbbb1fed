// The file side of the diagnostic log: lazy open, rotation into three older generations, repair
// of oversize files, the reopen back-off and the session header block. Only the writer thread
// runs the *Locked operations, so the file state needs no lock of its own.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <system_error>
#include <vector>

#include "core/diagnostic_log_internal.h"

namespace quorbelix {

using namespace diagnostic_log_detail;
namespace fs = std::filesystem;

namespace {

// Pre-incremented for each tail copy and joined with the process id, so two copies in one process
// cannot share a temporary name; the first for app.log.1 in process 4711 is
// app.log.1.partial-4711-1.
std::atomic<std::uint64_t> g_partial_counter{0};

enum class EntryKind { kMissing, kRegular, kOther, kUnreadable };

EntryKind InspectEntry(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  // Tested before the error code, because a missing path may set that code too and would otherwise
  // pass for unreadable.
  if (status.type() == fs::file_type::not_found) return EntryKind::kMissing;
  if (error) return EntryKind::kUnreadable;
  return fs::is_regular_file(status) ? EntryKind::kRegular : EntryKind::kOther;
}

// Size of an existing entry, or nothing when it cannot be measured.
std::optional<std::uint64_t> EntrySize(const fs::path& path) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(path, error);
  if (error) return std::nullopt;
  return static_cast<std::uint64_t>(size);
}

// Whether a non-empty file's last byte is something other than a line feed (false when it cannot
// be read: a line feed of our own then does no good either).
bool EndsInsideALine(const fs::path& path, std::uint64_t size) {
  // Also keeps size - 1 below from wrapping round to a huge offset.
  if (size == 0) return false;
  std::ifstream in(path, std::ios::in | std::ios::binary);
  if (!in.is_open()) return false;
  in.seekg(static_cast<std::streamoff>(size - 1));
  char last = '\n';
  return in.get(last) && last != '\n';
}

}  // namespace

// Returns true only when the chunk, cut to kMaxChunkBytes, was written and flushed. Nothing thrown
// leaves this method: failures close the file and start the back-off.
bool DiagnosticLog::Impl::WriteChunkNow(std::string_view text) {
  if (text.empty()) return false;
  std::chrono::nanoseconds now{0};
  try {
    now = clock();
    if (!EnsureOpenLocked(now)) return false;
    const std::string_view bytes = text.substr(0, kMaxChunkBytes);
    // The owed line feed counts towards the limit. With 8388600 bytes in the file and a line feed
    // pending, 7 more bytes reach exactly 8388608 and fit, while 8 cause a rotation first.
    if (active_bytes + (line_break_pending ? 1 : 0) + bytes.size() > kRotationBytes && !RotateLocked(now))
      return false;
    // Read only after the possible rotation, which starts an empty file and clears the flag.
    const std::uint64_t line_break = line_break_pending ? 1 : 0;
    if (line_break_pending) stream.put('\n');
    stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Without the flush, a disk error could stay hidden in the buffer and the chunk would be
    // reported as written.
    stream.flush();
    if (!stream) {
      // Part of the chunk may be in the file; the reopen after the back-off looks at its end.
      RecordFailureLocked(now);
      return false;
    }
    active_bytes += line_break + bytes.size();
    line_break_pending = false;
    return true;
  } catch (...) {
    try {
      RecordFailureLocked(now);
    } catch (...) {
    }
    return false;
  }
}

// Does nothing when the file is already open. Calls refused during the back-off leave retry_time
// alone, so frequent writes cannot postpone the next attempt.
bool DiagnosticLog::Impl::EnsureOpenLocked(std::chrono::nanoseconds now) {
  if (stream.is_open()) return true;
  if (backing_off && now < retry_time) return false;
  try {
    const fs::path path = path_provider();
    if (path.has_parent_path()) {
      std::error_code error;
      fs::create_directories(path.parent_path(), error);
      // An existing directory makes create_directories return false without an error, so the code
      // is tested, not the result.
      if (error) {
        RecordFailureLocked(now);
        return false;
      }
    }
    // Runs before the open so that an oversize log can still be renamed away; true asks for it to
    // be kept as generation 1.
    if (!NormalizeFilesLocked(path, true)) {
      RecordFailureLocked(now);
      return false;
    }
    stream.clear();
    stream.open(path, std::ios::out | std::ios::app | std::ios::binary);
    if (!stream.is_open()) {
      RecordFailureLocked(now);
      return false;
    }
    active_path = path;
    // Measured after the open, which may just have created the file. The line-end check below
    // needs this size to find the last byte.
    active_bytes = EntrySize(path).value_or(0);
    line_break_pending = EndsInsideALine(path, active_bytes);
    backing_off = false;
    return true;
  } catch (...) {
    RecordFailureLocked(now);
    return false;
  }
}

// Closes the log, moves it to generation 1 and starts an empty one with the session header. On
// failure the file stays closed and the next write after the back-off goes through
// EnsureOpenLocked.
bool DiagnosticLog::Impl::RotateLocked(std::chrono::nanoseconds now) {
  if (active_path.empty()) return false;
  try {
    if (stream.is_open()) {
      stream.flush();
      stream.close();
    }
    stream.clear();
    const fs::path path = active_path;
    const EntryKind kind = InspectEntry(path);
    // An entry that cannot be inspected stops the rotation, since the truncating open below could
    // destroy content that was not preserved. A missing one has nothing to preserve.
    bool ok = kind != EntryKind::kUnreadable;
    if (ok && kind != EntryKind::kMissing) ok = PreserveActiveLocked(path);
    // False because the log was preserved just above; anything oversize still at the path is a
    // leftover and must not shift the generations a second time.
    if (ok) ok = NormalizeFilesLocked(path, false);
    if (ok) {
      stream.open(path, std::ios::out | std::ios::trunc | std::ios::binary);
      ok = stream.is_open();
    }
    if (ok) {
      // Reset before the header is written, because WriteSessionHeaderLocked adds its own bytes to
      // the count.
      active_bytes = 0;
      line_break_pending = false;
      WriteSessionHeaderLocked();
      return true;
    }
  } catch (...) {
  }
  RecordFailureLocked(now);
  return false;
}

void DiagnosticLog::Impl::RecordFailureLocked(std::chrono::nanoseconds now) {
  if (stream.is_open()) stream.close();
  stream.clear();
  line_break_pending = false;  // decided again from the file's end when it is reopened
  backing_off = true;
  // A failure at 10 s with a back-off of 5000 ms refuses reopening until 15 s on the injected
  // clock.
  retry_time = now + std::chrono::milliseconds(reopen_backoff_ms);
}

// Unlike a recorded failure, this clears the back-off and the path, so the next write tries to
// open at once.
void DiagnosticLog::Impl::CloseLocked() {
  try {
    if (stream.is_open()) {
      stream.flush();
      stream.close();
    }
  } catch (...) {
  }
  stream.clear();
  backing_off = false;
  retry_time = std::chrono::nanoseconds{0};
  active_path.clear();
  active_bytes = 0;
  line_break_pending = false;
}

// Appends to the whole name: generation 1 of app.log is app.log.1. Higher numbers are older.
fs::path DiagnosticLog::Impl::RotatedPath(const fs::path& log_path, int generation) {
  fs::path rotated = log_path;
  rotated += "." + std::to_string(generation);
  return rotated;
}

// Brings the log and its generations within kRotationBytes. Returns false when an existing entry
// is not a regular file, cannot be measured or stays too large.
bool DiagnosticLog::Impl::NormalizeFilesLocked(const fs::path& log_path, bool preserve_oversize_active) {
  for (int generation = 0; generation <= kRotatedGenerations; ++generation) {
    const fs::path path = generation == 0 ? log_path : RotatedPath(log_path, generation);
    const EntryKind kind = InspectEntry(path);
    if (kind == EntryKind::kMissing) continue;
    if (kind != EntryKind::kRegular) return false;
    const std::optional<std::uint64_t> size = EntrySize(path);
    if (!size) return false;
    if (*size <= kRotationBytes) continue;
    // The ascending order matters: an oversize log of 10000000 bytes renamed to generation 1 is
    // met again in the next pass, which trims it to its tail.
    if (generation == 0 && preserve_oversize_active) {
      if (!PreserveActiveLocked(log_path)) return false;
    } else if (generation > 0) {
      std::uint64_t copied = 0;
      // A tail without a line feed copies zero bytes and leaves an empty file, which is then
      // removed below.
      if (CopyTailLocked(path, path, copied) && copied > 0) continue;
    }
    // The entry could not be kept within the limit: give it up.
    std::error_code error;
    fs::remove(path, error);
    // When removal fails, emptying the file still brings it under the limit.
    if (InspectEntry(path) == EntryKind::kRegular) {
      std::ofstream truncate(path, std::ios::out | std::ios::trunc | std::ios::binary);
    }
    const EntryKind after = InspectEntry(path);
    if (after == EntryKind::kMissing) continue;
    const std::optional<std::uint64_t> remaining = EntrySize(path);
    if (!remaining || *remaining > kRotationBytes) return false;
  }
  return true;
}

bool DiagnosticLog::Impl::PreserveActiveLocked(const fs::path& log_path) {
  // Must come first: renaming onto an occupied generation 1 would replace it.
  ShiftRotatedGenerationsLocked(log_path);
  const fs::path first = RotatedPath(log_path, 1);
  std::error_code error;
  fs::rename(log_path, first, error);
  if (!error) return true;
  std::uint64_t copied = 0;
  // Reached when the rename fails. The copy leaves the source in place, so the caller has to
  // remove or truncate it.
  return CopyTailLocked(log_path, first, copied);
}

// Frees generation 1 by moving the older file first: 2 becomes 3, then 1 becomes 2, and the former
// 3 is dropped. If 1 is missing, the others stay put. A file that cannot be moved is deleted to
// make room for the newer one.
void DiagnosticLog::Impl::ShiftRotatedGenerationsLocked(const fs::path& log_path) {
  const fs::path first = RotatedPath(log_path, 1);
  const fs::path second = RotatedPath(log_path, 2);
  const fs::path third = RotatedPath(log_path, 3);
  std::error_code error;
  if (!fs::exists(first, error)) return;
  if (fs::exists(second, error)) {
    fs::remove(third, error);
    fs::rename(second, third, error);
    if (error) fs::remove(second, error);
  }
  fs::rename(first, second, error);
  if (error) fs::remove(first, error);
}

// Copies into a temporary beside the target and renames it over the target only when complete, so
// source and target may be the same path. bytes_copied can be non-zero even when the result is
// false.
bool DiagnosticLog::Impl::CopyTailLocked(const fs::path& source, const fs::path& target,
                                         std::uint64_t& bytes_copied) {
  bytes_copied = 0;
  fs::path temporary = target;
  temporary += ".partial-" + std::to_string(static_cast<long long>(::getpid())) + "-" +
               std::to_string(++g_partial_counter);
  bool copied = false;
  try {
    std::ifstream in(source, std::ios::in | std::ios::binary);
    if (!in.is_open()) return false;
    const std::optional<std::uint64_t> size = EntrySize(source);
    if (!size) return false;
    if (*size > kRotationBytes) {
      // A source of 10000000 bytes is read from offset 1611392, and the text up to the next line
      // feed is skipped.
      in.seekg(static_cast<std::streamoff>(*size - kRotationBytes));
      // Start at a line boundary so the kept tail holds no half line.
      in.ignore(static_cast<std::streamsize>(kRotationBytes), '\n');
    }
    {
      std::ofstream out(temporary, std::ios::out | std::ios::trunc | std::ios::binary);
      if (out.is_open()) {
        std::vector<char> block(kTailCopyBlockBytes);
        while (in) {
          in.read(block.data(), static_cast<std::streamsize>(block.size()));
          // The last block is usually short and sets the fail bit, yet its bytes are valid, so the
          // count decides and not the stream state.
          const std::streamsize got = in.gcount();
          if (got <= 0) break;
          out.write(block.data(), got);
          bytes_copied += static_cast<std::uint64_t>(got);
        }
        out.flush();
        // Reaching the end of the file tells a complete copy from one stopped by a read error.
        copied = in.eof() && static_cast<bool>(out);
      }
    }
    if (copied) {
      std::error_code error;
      fs::rename(temporary, target, error);
      if (!error) return true;
    }
  } catch (...) {
  }
  std::error_code error;
  fs::remove(temporary, error);
  return false;
}

// Builds the block under header_mutex but writes it after release, so a slow disk does not hold up
// the setters. A write error stays in the stream state, where WriteChunkNow finds it after its own
// write.
void DiagnosticLog::Impl::WriteSessionHeaderLocked() {
  std::string block;
  {
    std::lock_guard<std::mutex> lock(header_mutex);
    if (session_header.empty()) return;
    block = "diagnostic log rotated; session header follows\n";
    block += session_header;
    for (const std::string& backend : session_backends) {
      const std::size_t line_size = 8 + backend.size() + 1;  // "session " + text + line feed
      // Skips only the line that does not fit; a shorter, newer one may still go in.
      if (block.size() + line_size > kSessionHeaderBlockBytes) continue;
      block += "session ";
      block += backend;
      block += '\n';
    }
  }
  stream.write(block.data(), static_cast<std::streamsize>(block.size()));
  if (stream) active_bytes += block.size();
}

void DiagnosticLog::Impl::SetSessionHeader(std::string_view text) {
  std::string header(text.substr(0, kSessionHeaderBytes));
  if (!header.empty() && header.back() != '\n') header.push_back('\n');
  std::lock_guard<std::mutex> lock(header_mutex);
  session_header = std::move(header);
}

void DiagnosticLog::Impl::SetSessionBackend(std::string_view text) {
  std::string backend(text.substr(0, kSessionBackendBytes));
  // Keeps each backend on a single line of the header block.
  std::replace_if(
      backend.begin(), backend.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  std::lock_guard<std::mutex> lock(header_mutex);
  // A repeated backend moves to the newest place instead of appearing twice: A, B, C followed by A
  // gives B, C, A, and then D gives C, A, D.
  session_backends.erase(std::remove(session_backends.begin(), session_backends.end(), backend),
                         session_backends.end());
  session_backends.push_back(std::move(backend));
  if (session_backends.size() > kSessionBackendCount) session_backends.erase(session_backends.begin());
}

}  // namespace quorbelix
