// The queue side of the diagnostic log: admission under the bounds, batches, the writer thread,
// loss reports and the process-wide entry points. The file side is diagnostic_log_file.cpp.

#include "core/diagnostic_log.h"

#include <pthread.h>

#include <algorithm>
#include <new>
#include <system_error>
#include <utility>

#include "core/diagnostic_log_internal.h"
#include "core/platform.h"
#include "platform/never_destroyed.h"

namespace quorbelix {
namespace diagnostic_log_detail {

// Returns true when the text did not fit whole. A text of 262143 bytes plus its line feed exactly
// fills an empty chunk; one byte more is cut to 262114 bytes and the 30-byte marker, again 262144
// in total. When not even the marker fits, the chunk stays unchanged.
bool AppendBoundedLine(std::string& chunk, std::string_view text) {
  const std::size_t size = chunk.size();
  if (size + text.size() + 1 <= kMaxChunkBytes) {
    chunk.append(text);
    chunk.push_back('\n');
    return false;
  }
  const std::size_t room = kMaxChunkBytes - kTruncationMarker.size();
  if (size > room) return true;
  chunk.append(text.substr(0, room - size));
  chunk.append(kTruncationMarker);
  return true;
}

}  // namespace diagnostic_log_detail

using namespace diagnostic_log_detail;

namespace {

// Top of this thread's stack of open batches, linked through previous_. Being thread-local, it
// needs no lock.
thread_local ScopedDiagnosticBatch* t_innermost_batch = nullptr;

std::chrono::nanoseconds SteadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Impl: queue and writer thread

DiagnosticLog::Impl::Impl(DiagnosticLogPathProvider path_provider_in, std::int64_t reopen_backoff_ms_in,
                          DiagnosticLogClock clock_in)
    : path_provider(path_provider_in ? std::move(path_provider_in) : DiagnosticLogPathProvider(&UserLogFile)),
      reopen_backoff_ms(std::max<std::int64_t>(0, reopen_backoff_ms_in)),
      clock(clock_in ? std::move(clock_in) : DiagnosticLogClock(&SteadyNow)) {}

// Checks the bounds, makes room, numbers and queues in one critical section, so sequence numbers
// follow queue order. A false result means the text is gone: counted as a loss when the bounds or
// an allocation refused it, uncounted when the log is stopped.
bool DiagnosticLog::Impl::Enqueue(std::string text, bool terminal) {
  // Taken now because text is moved into the record before the byte counters are raised.
  const std::uint64_t size = text.size();
  std::unique_lock<std::mutex> lock(queue_mutex);
  if (stopped) return false;
  if (!terminal) {
    // Ordinary records must pass their own bounds as well as the total ones. With 4032 of 4096
    // records open to them, 64 places stay free for terminal lines even under a flood of ordinary
    // ones.
    if (pending_ordinary_records + 1 > kMaxPendingOrdinaryRecords ||
        pending_ordinary_bytes + size > kMaxPendingOrdinaryBytes ||
        pending_records + 1 > kMaxPendingRecords || pending_bytes + size > kMaxPendingBytes) {
      ++overflow_records;
      ++dropped_ordinary_records;
      return false;
    }
  } else {
    // Terminal lines make room by pushing out the oldest ordinary records first, then the
    // oldest terminal ones; close requests are outside the bounds and never pushed out.
    while (pending_records >= kMaxPendingRecords || pending_bytes + size > kMaxPendingBytes) {
      // New records join at the back, so the first match from the front is the oldest.
      auto victim = std::find_if(queue.begin(), queue.end(), [](const Record& record) {
        return !record.close_request && !record.terminal;
      });
      if (victim != queue.end()) {
        pending_ordinary_records -= 1;
        pending_ordinary_bytes -= victim->text.size();
        ++dropped_ordinary_records;
      } else {
        victim = std::find_if(queue.begin(), queue.end(),
                              [](const Record& record) { return !record.close_request; });
        // Only close requests are left here. They are not in the pending counters, so the loop
        // gets this far only for a record larger than the whole byte bound.
        if (victim == queue.end()) {
          ++overflow_records;
          ++lost_terminal_records;
          return false;
        }
        ++lost_terminal_records;
      }
      ++overflow_records;
      pending_records -= 1;
      // The size must be read before erase, which invalidates the iterator.
      pending_bytes -= victim->text.size();
      queue.erase(victim);
    }
  }
  try {
    // The number is provisional: last_sequence and the counters move only once the record is in
    // the queue, so a failed allocation leaves them matching its contents.
    queue.push_back(Record{last_sequence + 1, std::move(text), terminal, false});
  } catch (const std::bad_alloc&) {
    ++overflow_records;
    ++(terminal ? lost_terminal_records : dropped_ordinary_records);
    return false;
  }
  ++last_sequence;
  pending_records += 1;
  pending_bytes += size;
  if (!terminal) {
    pending_ordinary_records += 1;
    pending_ordinary_bytes += size;
  } else {
    last_terminal_sequence = last_sequence;
  }
  ++accepted_records;
  // Wake the writer only when it sleeps, and after letting go of the mutex, so a writer pays for
  // a futex call only when the queue was empty and the woken thread does not block on the mutex.
  const bool wake = writer_idle;
  lock.unlock();
  if (wake) work_condition.notify_one();
  return true;
}

// The thread works on a raw this, so Impl has to outlive it. Restart calls this holding
// queue_mutex, which keeps the new thread waiting at its first lock until the state is complete;
// the constructor needs no lock because no other thread knows the log yet.
void DiagnosticLog::Impl::StartWriterLocked() {
  writer_thread = std::thread([this] {
    // Named so that the log's thread is recognisable in a debugger or a crash report.
    pthread_setname_np(pthread_self(), "quorbelix-log");
    WriterLoop();
  });
}

// Copies the running totals under the mutex and writes the line after releasing it, so this
// function does not make writers wait for the file.
void DiagnosticLog::Impl::ReportLossesIfChanged() {
  std::uint64_t overflow = 0;
  std::uint64_t dropped = 0;
  std::uint64_t lost = 0;
  {
    std::lock_guard<std::mutex> lock(queue_mutex);
    overflow = overflow_records;
    dropped = dropped_ordinary_records;
    lost = lost_terminal_records;
  }
  if (overflow == reported_overflow && dropped == reported_dropped && lost == reported_lost) return;
  const std::string line = "diagnostic queue status overflow_records=" + std::to_string(overflow) +
                           " dropped_nonterminal_records=" + std::to_string(dropped) +
                           " lost_terminal_records=" + std::to_string(lost) + "\n";
  // The totals count as reported only after a successful write; otherwise the comparison differs
  // again and the next record retries with the totals of that moment.
  if (WriteChunkNow(line)) {
    reported_overflow = overflow;
    reported_dropped = dropped;
    reported_lost = lost;
  }
}

// Handles one record at a time and holds queue_mutex only for bookkeeping, not during the write.
// It leaves only when an exit is requested and the queue is empty, which is how stopping still
// writes everything accepted.
void DiagnosticLog::Impl::WriterLoop() {
  for (;;) {
    Record record;
    {
      std::unique_lock<std::mutex> lock(queue_mutex);
      // Changed under the mutex that wait releases atomically: an Enqueue either sees true and
      // notifies, or has queued its record before the predicate is tested. No wake-up can be
      // missed.
      writer_idle = true;
      work_condition.wait(lock, [this] { return !queue.empty() || exit_requested; });
      writer_idle = false;
      // After the wait, an empty queue can only mean that an exit was requested.
      if (queue.empty()) break;
      record = std::move(queue.front());
      queue.pop_front();
      // Room is given back when the record is taken, before it is written, so the pending counters
      // leave out the record in hand.
      if (!record.close_request) {
        pending_records -= 1;
        pending_bytes -= record.text.size();
        if (!record.terminal) {
          pending_ordinary_records -= 1;
          pending_ordinary_bytes -= record.text.size();
        }
      }
    }
    if (record.close_request) {
      CloseLocked();
    } else {
      bool written = false;
      // An exception leaving the thread function would end the process; here it costs one record.
      try {
        ReportLossesIfChanged();
        written = WriteChunkNow(record.text);
      } catch (...) {
        written = false;
      }
      std::lock_guard<std::mutex> lock(queue_mutex);
      if (written) {
        ++written_records;
        highest_written_sequence = std::max(highest_written_sequence, record.sequence);
      } else {
        // Raising a loss counter also makes the next record's ReportLossesIfChanged write a status
        // line.
        ++(record.terminal ? lost_terminal_records : dropped_ordinary_records);
      }
    }
    {
      std::lock_guard<std::mutex> lock(queue_mutex);
      // Advances for failed records too, since a flush waits for records to be handled, not for
      // them to succeed.
      completed_sequence = std::max(completed_sequence, record.sequence);
    }
    // Only flushes wait for progress, each for its own close request: waking every waiter after
    // every record would make them contend with writers for the queue mutex.
    if (record.close_request) progress_condition.notify_all();
  }
  CloseLocked();
  {
    std::lock_guard<std::mutex> lock(queue_mutex);
    // The queue is empty and admission closed, so every number given out is settled and a
    // remaining flush can return.
    completed_sequence = last_sequence;
  }
  progress_condition.notify_all();
}

// Queues a close request behind everything accepted so far and waits for it. If the last number
// was 5, the request becomes 6 and the wait ends when completed_sequence reaches 6. Must not be
// called on the writer thread, which would wait for itself.
void DiagnosticLog::Impl::FlushAndClose() {
  std::unique_lock<std::mutex> lock(queue_mutex);
  if (stopped) return;
  const std::uint64_t sequence = ++last_sequence;
  try {
    queue.push_back(Record{sequence, std::string(), true, true});
  } catch (const std::bad_alloc&) {
    // Nothing was queued, so waiting for this number could block. The gap it leaves is harmless
    // because progress is compared with >=.
    return;
  }
  work_condition.notify_one();
  progress_condition.wait(lock, [&] { return completed_sequence >= sequence || stopped; });
}

// control_mutex keeps stop and restart apart and is taken before queue_mutex in both. queue_mutex
// is held only to set the flags: the writer needs it to drain the queue, so joining under it would
// deadlock.
void DiagnosticLog::Impl::StopAndJoin() {
  std::lock_guard<std::mutex> control(control_mutex);
  {
    std::lock_guard<std::mutex> lock(queue_mutex);
    if (!stopped) {
      stopped = true;
      exit_requested = true;
    }
  }
  work_condition.notify_all();
  if (writer_thread.joinable()) {
    if (writer_thread.get_id() == std::this_thread::get_id()) {
      // Only reachable from code running on the writer thread itself; joining would deadlock
      // and destroying a joinable thread would end the process.
      writer_thread.detach();
    } else {
      writer_thread.join();
    }
  }
}

void DiagnosticLog::Impl::Restart() {
  std::lock_guard<std::mutex> control(control_mutex);
  std::lock_guard<std::mutex> lock(queue_mutex);
  // Assigning a new thread over one that is still joinable would terminate the process, so both
  // conditions must hold.
  if (!stopped || writer_thread.joinable()) return;
  exit_requested = false;
  try {
    StartWriterLocked();
  } catch (...) {
    exit_requested = true;
    return;
  }
  // Admission reopens last, so no record is accepted without a writer to take it.
  stopped = false;
}

DiagnosticLogStatistics DiagnosticLog::Impl::Statistics() {
  std::lock_guard<std::mutex> lock(queue_mutex);
  // Filled by position: the order must match the fields of DiagnosticLogStatistics. One lock makes
  // the values a consistent snapshot.
  return DiagnosticLogStatistics{pending_records,       pending_bytes,          accepted_records,
                                 written_records,       overflow_records,       dropped_ordinary_records,
                                 lost_terminal_records, last_terminal_sequence, highest_written_sequence};
}

// ---------------------------------------------------------------------------------------------
// DiagnosticLog

DiagnosticLog::DiagnosticLog(DiagnosticLogPathProvider path_provider, std::int64_t reopen_backoff_ms,
                             DiagnosticLogClock clock)
    : impl_(std::make_unique<Impl>(std::move(path_provider), reopen_backoff_ms, std::move(clock))) {
  // Started only after Impl is fully built, because the thread uses its members at once.
  impl_->StartWriterLocked();
}

DiagnosticLog::~DiagnosticLog() {
  if (impl_) impl_->StopAndJoin();
}

// Searches this thread's batches from the innermost outwards, skipping those of other logs, and
// gives the text to the owner of the first match. Without one, the line is cut to size on the
// calling thread and queued by itself.
void DiagnosticLog::WriteLine(std::string_view text) {
  if (!impl_) return;
  try {
    for (ScopedDiagnosticBatch* batch = t_innermost_batch; batch != nullptr; batch = batch->previous_) {
      if (batch->log_ == this) {
        batch->owner_->AppendLine(text);
        return;
      }
    }
    std::string line;
    AppendBoundedLine(line, text);
    impl_->Enqueue(std::move(line), false);
  } catch (...) {
  }
}

// Goes straight to the queue, so it can reach the file before earlier lines still held in an open
// batch.
void DiagnosticLog::WriteTerminalLine(std::string_view text) {
  if (!impl_) return;
  try {
    std::string line;
    AppendBoundedLine(line, text);
    impl_->Enqueue(std::move(line), true);
  } catch (...) {
  }
}

// Ignores open batches, as it must: Flush hands its buffer over through here. Longer text is cut
// without a marker.
void DiagnosticLog::WriteChunk(std::string_view text, bool terminal) {
  if (!impl_ || text.empty()) return;
  try {
    impl_->Enqueue(std::string(text.substr(0, kMaxChunkBytes)), terminal);
  } catch (...) {
  }
}

void DiagnosticLog::SetSessionHeader(std::string_view text) {
  if (!impl_) return;
  try {
    impl_->SetSessionHeader(text);
  } catch (...) {
  }
}

void DiagnosticLog::SetSessionBackend(std::string_view text) {
  if (!impl_) return;
  try {
    impl_->SetSessionBackend(text);
  } catch (...) {
  }
}

void DiagnosticLog::Shutdown() {
  if (impl_) impl_->FlushAndClose();
}

void DiagnosticLog::Restart() {
  if (impl_) impl_->Restart();
}

void DiagnosticLog::Finalize() {
  if (impl_) impl_->StopAndJoin();
}

DiagnosticLogStatistics DiagnosticLog::Statistics() const {
  return impl_ ? impl_->Statistics() : DiagnosticLogStatistics{};
}

// ---------------------------------------------------------------------------------------------
// The process-wide log

DiagnosticLog& GlobalDiagnosticLog() {
  // Never destroyed: lines may still be written while the host tears the process down.
  static DiagnosticLog* const log =
      NeverDestroyed(new DiagnosticLog(DiagnosticLogPathProvider(), 5000, DiagnosticLogClock()));
  return *log;
}

namespace {

template <typename Operation>
void OnGlobalLog(Operation&& operation) noexcept {
  // Creating the global log can throw, so the lookup belongs inside the try as much as the
  // operation.
  try {
    operation(GlobalDiagnosticLog());
  } catch (...) {
  }
}

}  // namespace

void WriteDiagnosticLogLine(std::string_view text) {
  OnGlobalLog([&](DiagnosticLog& log) { log.WriteLine(text); });
}

void WriteDiagnosticTerminalLine(std::string_view text) {
  OnGlobalLog([&](DiagnosticLog& log) { log.WriteTerminalLine(text); });
}

void SetDiagnosticLogSessionHeader(std::string_view text) {
  OnGlobalLog([&](DiagnosticLog& log) { log.SetSessionHeader(text); });
}

void SetDiagnosticLogSessionBackend(std::string_view text) {
  OnGlobalLog([&](DiagnosticLog& log) { log.SetSessionBackend(text); });
}

// If this is the first use, the log is created already running and Restart changes nothing.
void RestartDiagnosticLog() {
  OnGlobalLog([](DiagnosticLog& log) { log.Restart(); });
}

// Maps to Finalize, not Shutdown, so the writer thread ends. Text in a batch still open at this
// point is refused when that batch is flushed.
void ShutdownDiagnosticLog() {
  OnGlobalLog([](DiagnosticLog& log) { log.Finalize(); });
}

// ---------------------------------------------------------------------------------------------
// Batches

ScopedDiagnosticBatch::ScopedDiagnosticBatch() {
  try {
    log_ = &GlobalDiagnosticLog();
  } catch (...) {
    log_ = nullptr;
  }
  if (log_ != nullptr) Push();
}

ScopedDiagnosticBatch::ScopedDiagnosticBatch(DiagnosticLog& log) : log_(&log) { Push(); }

ScopedDiagnosticBatch::~ScopedDiagnosticBatch() {
  if (t_innermost_batch == this) t_innermost_batch = previous_;
  // A nested batch has another owner and an unbound one has none, so only the outermost batch
  // hands text over.
  if (owner_ == this && log_ != nullptr) Flush();
}

void ScopedDiagnosticBatch::Begin(DiagnosticLog& log) {
  if (log_ != nullptr) return;
  log_ = &log;
  Push();
}

// Links the batch into the thread's stack and settles whose buffer it fills. With A for log 1, C
// for log 2 and B for log 1 opened in turn, B looks past C and takes A as owner, while C owns
// itself. The nearest match is enough because its owner_ is already the outermost. These raw
// pointers are why batches must end in reverse order.
void ScopedDiagnosticBatch::Push() {
  previous_ = t_innermost_batch;
  owner_ = this;
  for (ScopedDiagnosticBatch* batch = previous_; batch != nullptr; batch = batch->previous_) {
    if (batch->log_ == log_) {
      owner_ = batch->owner_;
      break;
    }
  }
  t_innermost_batch = this;
}

void ScopedDiagnosticBatch::WriteLine(std::string_view text) {
  if (log_ != nullptr) log_->WriteLine(text);
}

void ScopedDiagnosticBatch::AppendLine(std::string_view text) {
  try {
    const std::size_t size = buffer_.size();
    // Hands the buffer over first when the line would not fit, so that it starts a new chunk
    // instead of being cut. At 262000 bytes, a text of 143 still fits with its line feed; one of
    // 144 flushes. Testing size first keeps the unsigned subtraction from wrapping.
    if (size != 0 && (size >= kMaxChunkBytes || text.size() >= kMaxChunkBytes - size)) Flush();
    const bool truncated = AppendBoundedLine(buffer_, text);
    // A cut line ends in the marker, which has to stay the end of its chunk.
    if (truncated || buffer_.size() == kMaxChunkBytes) Flush();
  } catch (...) {
  }
}

// The chunk is ordinary, so a full queue refuses all its lines as one record. The buffer is
// emptied either way, so nothing is sent twice.
void ScopedDiagnosticBatch::Flush() {
  if (log_ != nullptr && !buffer_.empty()) log_->WriteChunk(buffer_, false);
  buffer_.clear();
}

}  // namespace quorbelix
