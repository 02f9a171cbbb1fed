// Writing the rights ledger: the cross-process lock, eviction, the durable replacement and the
// recovery of damaged files.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <limits>
#include <optional>
#include <queue>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/rights_file_calls.h"
#include "rights/certification.h"
#include "rights/durable_file.h"
#include "rights/source_ledger.h"
#include "rights/source_ledger_internal.h"

namespace quorbelix::rights {
namespace io = platform::rights_io;
namespace fs = std::filesystem;

namespace internal {
namespace {

// These two bounds apply only while a ledger that failed the normal load is being repaired. They
// are 8 times the normal 4 MiB and 16 times the normal 4,096 records, so a file that merely
// outgrew its limits can still be read in full. EvictForInsertion then brings the map back within
// the normal limits before it is written.
constexpr std::uint64_t kRecoveryByteLimit = 33554432;  // 32 MiB
constexpr std::size_t kRecoveryRecordLimit = 65536;
// Enough to judge the header line of a file too large to read: a versioned header has at most 40
// characters.
constexpr std::size_t kOversizedPrefixBytes = 256;
constexpr std::string_view kVersionedHeaderStem = "QUORBELIX-RIGHTS-SOURCE-LEDGER/";
constexpr int kQuarantineAttempts = 16;
constexpr auto kLockPollInterval = std::chrono::milliseconds(10);
constexpr auto kLockWaitLimit = std::chrono::seconds(3);

std::mutex& HooksMutex() {
  static std::mutex mutex;
  return mutex;
}

// Read or assign the slot only with HooksMutex held. It holds a shared pointer so that a write
// already under way keeps its hooks alive after the scope that installed them has ended.
std::shared_ptr<const LedgerWriteHooks>& HooksSlot() {
  static std::shared_ptr<const LedgerWriteHooks> hooks;
  return hooks;
}

// The step callback runs inside Upsert with the ledger mutex and the cross-process lock held, so
// it must not call a ledger operation of this process on the same thread. An exception it throws
// makes Upsert answer kIoError.
void ReportStep(const std::shared_ptr<const LedgerWriteHooks>& hooks, LedgerWriteStep step) {
  if (hooks && hooks->step) hooks->step(step);
}

SourceLedgerStatus EnsureLedgerParentDirectory(const std::string& path) {
  // A path that ends in a slash, such as "/a/b/", has no file name and is refused like an empty
  // one.
  if (path.empty() || fs::path(path).filename().empty()) return SourceLedgerStatus::kInvalidArgument;
  const fs::path parent = ParentDirectory(path);
  std::error_code ec;
  fs::create_directories(parent, ec);
  // The error code decides, not the return value: create_directories returns false without an
  // error when the directory already exists.
  if (ec) return SourceLedgerStatus::kIoError;
  if (!fs::is_directory(parent, ec) || ec) return SourceLedgerStatus::kIoError;
  return SourceLedgerStatus::kOk;
}

// A rename or a new link is an entry of the directory, not of the file, so it survives a power
// loss for certain only once the directory itself has been synced.
SourceLedgerStatus SynchronizeParentDirectory(const std::string& path) {
  int fd = -1;
  if (io::Open(ParentDirectory(path).native(), io::kReadOnly | io::kDirectory, 0, fd) != 0) {
    return SourceLedgerStatus::kDurabilityFailure;
  }
  // The descriptor is closed even when the sync failed, and both results have to be good for kOk.
  const bool synced = io::Sync(fd) == 0;
  const bool closed = io::Close(fd) == 0;
  return synced && closed ? SourceLedgerStatus::kOk : SourceLedgerStatus::kDurabilityFailure;
}

// The flock on "<ledger>.lock"; released and closed when it ends.
class CrossProcessWriteLock {
 public:
  CrossProcessWriteLock() = default;
  ~CrossProcessWriteLock() {
    // Covers an Acquire that failed halfway: a descriptor that was opened but not locked is only
    // closed. The lock file itself stays on disk, because deleting it would let another process
    // lock a new file of that name while someone still holds or awaits the old one.
    if (fd_ < 0) return;
    if (locked_) io::Unlock(fd_);
    io::Close(fd_);
  }
  CrossProcessWriteLock(const CrossProcessWriteLock&) = delete;
  CrossProcessWriteLock& operator=(const CrossProcessWriteLock&) = delete;

  SourceLedgerStatus Acquire(const std::string& ledger_path, const CancellationCallback& cancelled,
                             const std::shared_ptr<const LedgerWriteHooks>& hooks) {
    // Never through a link: a symbolic link planted in the lock's place would otherwise make
    // this open create or lock whatever file it points to.
    if (io::Open(ledger_path + ".lock", io::kReadWrite | io::kCreate | io::kNoFollow, 0600, fd_) != 0) {
      return SourceLedgerStatus::kIoError;
    }
    io::FileStatus status;
    // Something other than a regular file in the lock's place is refused. The early return leaves
    // the descriptor to the destructor.
    if (io::GetFileStatus(fd_, status) != 0 || !status.regular) return SourceLedgerStatus::kIoError;
    const auto now = [&] { return hooks && hooks->now ? hooks->now() : std::chrono::steady_clock::now(); };
    const auto began = now();
    for (;;) {
      // The attempt does not block, so that the loop can watch for cancellation and the deadline.
      // It comes before both checks: a free lock is taken even when `cancelled` already answers
      // true.
      const int error = io::TryLockExclusive(fd_);
      if (error == 0) {
        locked_ = true;
        return SourceLedgerStatus::kOk;
      }
      // An interrupted attempt says nothing about the lock, so it is repeated at once without a
      // sleep.
      if (error == EINTR) continue;
      if (error != EWOULDBLOCK) return SourceLedgerStatus::kIoError;
      if (CancellationRequested(cancelled)) return SourceLedgerStatus::kCancelled;
      // Checked before the sleep, so the wait can exceed 3 s by about one poll interval. An
      // uninterrupted wait makes roughly 300 attempts.
      if (now() - began >= kLockWaitLimit) return SourceLedgerStatus::kIoError;
      if (hooks && hooks->sleep) {
        hooks->sleep(kLockPollInterval);
      } else {
        std::this_thread::sleep_for(kLockPollInterval);
      }
    }
  }

 private:
  int fd_ = -1;
  bool locked_ = false;
};

// True for "<ledger name>.tmp.<pid>.<digits>.<digits>"; `pid` is the writer's process id.
bool ParseTemporaryName(std::string_view name, std::string_view ledger_name, long long& pid) {
  // The five characters are ".tmp.", and the name must go on after them. For
  // "rights-ledger-v1.txt" (20 characters), "rights-ledger-v1.txt.tmp.4120.7.99" passes with pid
  // 4120 and the digit groups 7 and 99.
  if (name.size() <= ledger_name.size() + 5 || name.substr(0, ledger_name.size()) != ledger_name ||
      name.substr(ledger_name.size(), 5) != ".tmp.") {
    return false;
  }
  name.remove_prefix(ledger_name.size() + 5);
  const auto [pid_end, pid_error] = std::from_chars(name.data(), name.data() + name.size(), pid);
  // from_chars accepts a minus sign, so the sign is checked here: kill() with zero or a negative
  // number would address process groups instead of one writer. A number too large for long long
  // fails through the error code.
  if (pid_error != std::errc() || pid <= 0 || pid_end == name.data() + name.size() || *pid_end != '.') {
    return false;
  }
  name.remove_prefix(static_cast<std::size_t>(pid_end - name.data()) + 1);
  const std::size_t dot = name.find('.');
  const auto digits = [](std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // Splitting at the first dot is enough: a further dot ends up in the second group and fails the
  // digit test, as does an empty group.
  return dot != std::string_view::npos && digits(name.substr(0, dot)) && digits(name.substr(dot + 1));
}

// Removes the temporary files that killed writers left beside the ledger. Called with the
// cross-process lock held: every writer takes that lock before it creates its temporary file,
// so no file of this name can be in the middle of a write, and the writer process's absence
// confirms it (a file of this process is ours, and this process's writes are serialised by the
// ledger mutex). A file whose writer id is now held by an unrelated live process stays until
// that process ends; failures to list or remove are ignored (the write itself does not need it).
void RemoveStaleTemporaryFiles(const std::string& ledger_path) {
  const std::string ledger_name = fs::path(ledger_path).filename().native();
  const long long own_pid = static_cast<long long>(::getpid());
  // Paths are collected first and removed after the loop, so the directory is not changed while it
  // is being iterated.
  std::vector<std::string> stale;
  std::error_code ec;
  for (fs::directory_iterator entry(ParentDirectory(ledger_path), ec), end; !ec && entry != end;
       entry.increment(ec)) {
    const std::string name = entry->path().filename().native();
    long long pid = 0;
    if (!ParseTemporaryName(name, ledger_name, pid)) continue;
    // Signal 0 delivers nothing and only tests whether the process exists. ESRCH alone proves that
    // it is gone; EPERM means it runs under another user, and the file stays. The range check
    // comes before the cast, which could otherwise turn a large number from the file name into
    // some other process id.
    const bool writer_gone = pid == own_pid || (pid <= std::numeric_limits<pid_t>::max() &&
                                                ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH);
    if (writer_gone) stale.push_back(entry->path().native());
  }
  for (const std::string& path : stale) io::Unlink(path);
}

// Writes the new text to a temporary file, proves it readable, renames it over the ledger and
// syncs the directory. A failure before the rename leaves the ledger as it was. A directory sync
// failure comes after it, so kDurabilityFailure does not prove that the old ledger is still there.
// `written_state` is set only when the file at the ledger path is shown to be the one written
// here.
SourceLedgerStatus PersistLedger(const std::string& ledger_path, const LedgerRecordMap& records,
                                 std::optional<NativeFileState>& written_state,
                                 const std::shared_ptr<const LedgerWriteHooks>& hooks) {
  written_state.reset();
  if (const auto ensured = EnsureLedgerParentDirectory(ledger_path); ensured != SourceLedgerStatus::kOk) {
    return ensured;
  }
  if (records.size() > kMaximumLedgerRecords) return SourceLedgerStatus::kTooManyRecords;
  std::string text;
  if (const auto serialised = SerializeLedger(records, text); serialised != SourceLedgerStatus::kOk) {
    return serialised;
  }
  const std::string temporary = TemporaryPath(ledger_path);
  int error = 0;
  const DurableWrite written = WriteDurableFile(temporary, text, error);
  if (written == DurableWrite::kNotCreated) return SourceLedgerStatus::kIoError;
  if (written == DurableWrite::kNotDurable) return SourceLedgerStatus::kDurabilityFailure;
  TemporaryFileGuard guard(temporary);
  ReportStep(hooks, LedgerWriteStep::kTemporaryWritten);

  NativeReadHandle handle;
  NativeFileState temporary_state;
  std::string read_back;
  LedgerRecordMap reparsed;
  // The last chance to stop before the old ledger is replaced. Comparing the bytes catches a file
  // that does not hold what was written; parsing them under the normal limits and comparing the
  // maps shows that the next load will accept the file and find the same records.
  if (OpenBoundedFile(temporary, kMaximumLedgerBytes, handle, temporary_state) != SourceLedgerStatus::kOk ||
      ReadOpenedBoundedFile(handle, temporary_state, kMaximumLedgerBytes, read_back) !=
          SourceLedgerStatus::kOk ||
      read_back != text ||
      ParseLedger(read_back, kMaximumLedgerBytes, kMaximumLedgerRecords, reparsed) !=
          SourceLedgerStatus::kOk ||
      reparsed != records) {
    return SourceLedgerStatus::kDurabilityFailure;
  }
  handle = NativeReadHandle();
  if (io::Rename(temporary, ledger_path) != 0) return SourceLedgerStatus::kDurabilityFailure;
  // The temporary name is gone once the rename succeeded, so the guard has nothing left to remove.
  guard.Disarm();
  if (const auto synced = SynchronizeParentDirectory(ledger_path); synced != SourceLedgerStatus::kOk)
    return synced;
  ReportStep(hooks, LedgerWriteStep::kReplaced);

  NativeReadHandle final_handle;
  NativeFileState final_state;
  // The rename keeps device and inode, so equal values show that the path still leads to the file
  // verified above. Its state is read afresh because the cache is keyed on it. When anything
  // differs, the result is still kOk, as the write is durable; only the cache stays empty and the
  // next lookup reads the file.
  if (OpenBoundedFile(ledger_path, kMaximumLedgerBytes, final_handle, final_state) ==
          SourceLedgerStatus::kOk &&
      final_state.device == temporary_state.device && final_state.inode == temporary_state.inode &&
      static_cast<std::size_t>(final_state.size) == text.size()) {
    written_state = final_state;
  }
  return SourceLedgerStatus::kOk;
}

// UTC in the form YYYYMMDDTHHMMSSZ, which has no character that is awkward in a file name. When
// the conversion fails, the plain count of seconds takes its place.
std::string QuarantineTimestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  char text[32];
  if (gmtime_r(&now, &utc) != nullptr && std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc) > 0) {
    return text;
  }
  return std::to_string(static_cast<long long>(now));
}

// Keeps a copy of the damaged ledger under a quarantine name while the ledger itself stays in
// place; the repaired ledger is later renamed over it, so a crash at any instant leaves a
// ledger holding at least every record that was readable before. The copy is a hard link;
// where the volume has none, the bytes read (`text`, the whole file) are written to it, and
// only an oversized file, whose records are given up anyway (`text` null), is moved away.
SourceLedgerStatus QuarantineLedger(const std::string& ledger_path, const std::string* text) {
  // Taken once, so that further attempts differ only in the counter at the end of the name.
  const std::string stamp = QuarantineTimestamp();
  bool links_unavailable = false;
  for (int attempt = 0; attempt < kQuarantineAttempts; ++attempt) {
    const std::string quarantine = ledger_path + ".quarantine-" + stamp + "-" + std::to_string(::getpid()) +
                                   "-" + std::to_string(NextTemporaryFileCounter());
    int error = 0;
    if (!links_unavailable) {
      error = io::Link(ledger_path, quarantine);
      // These errors mean that a link cannot be made here at all, whatever the name. The flag
      // outlives the attempt, so a retry after a name collision goes straight to the copy or the
      // rename.
      if (error == EPERM || error == EXDEV || error == EMLINK || error == ENOTSUP || error == EOPNOTSUPP) {
        links_unavailable = true;
      }
    }
    if (links_unavailable) {
      if (text == nullptr) {
        const int renamed = io::Rename(ledger_path, quarantine);
        if (renamed == 0) return SynchronizeParentDirectory(ledger_path);
        // ENOENT means the ledger has vanished, so there is nothing left to keep, and the write
        // may go on.
        return renamed == ENOENT ? SourceLedgerStatus::kOk : SourceLedgerStatus::kDurabilityFailure;
      }
      // A copy that was created but is not durable ends the quarantine at once. Otherwise `error`
      // decides below.
      if (WriteDurableFile(quarantine, *text, error) == DurableWrite::kNotDurable) {
        return SourceLedgerStatus::kDurabilityFailure;
      }
    }
    if (error == 0) return SynchronizeParentDirectory(ledger_path);
    // The name is taken; the next attempt draws a new counter value.
    if (error == EEXIST) continue;
    if (error == ENOENT) return SourceLedgerStatus::kOk;
    return SourceLedgerStatus::kDurabilityFailure;
  }
  return SourceLedgerStatus::kDurabilityFailure;
}

// A header of this format with another version number: such a file is never touched.
bool IsOtherFormatVersion(std::string_view text) {
  const std::string_view line = text.substr(0, text.find('\n'));
  // The stem has 31 characters, so a line of 32 to 40 leaves one to nine digits for the version.
  if (line.size() < 32 || line.size() > 40 ||
      line.substr(0, kVersionedHeaderStem.size()) != kVersionedHeaderStem) {
    return false;
  }
  const std::string_view version = line.substr(kVersionedHeaderStem.size());
  // A version with a leading zero is not a header of this format, so "/0" and "/02" count as
  // damage.
  if (version[0] == '0') return false;
  for (char c : version) {
    if (c < '0' || c > '9') return false;
  }
  // A header ending in "/2" gives true; the ledger's own "/1" gives false, and the file is then
  // judged by its records.
  return line != kLedgerHeader;
}

// Takes each line on its own, so damage in one line costs only that line. Order and duplicates do
// not matter here: the map sorts the locators, and a later line overwrites an earlier one. The
// bound counts distinct locators, not lines.
LedgerRecordMap SalvageLedgerRecords(std::string_view text) {
  LedgerRecordMap salvaged;
  while (!text.empty() && salvaged.size() < kRecoveryRecordLimit) {
    const std::size_t end = text.find('\n');
    // Without a further line feed `end` is npos, and the rest of the text is tried as the last
    // line.
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Accepts lines whose ends were converted to CR LF, which the ledger format itself does not
    // use.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string locator;
    LedgerRecord record;
    if (ParseRecordLine(line, locator, record)) salvaged[std::move(locator)] = std::move(record);
  }
  return salvaged;
}

SourceLedgerStatus RecoverLedgerForWrite(const std::string& ledger_path, SourceLedgerStatus load_status,
                                         LedgerRecordMap& records) {
  records.clear();
  // Only these four statuses speak about the content of the file. Any other, such as kIoError,
  // goes back to the caller and stops the write, so a ledger that merely could not be read is not
  // replaced by a nearly empty one.
  if (load_status != SourceLedgerStatus::kTooLarge && load_status != SourceLedgerStatus::kTooManyRecords &&
      load_status != SourceLedgerStatus::kMalformed && load_status != SourceLedgerStatus::kReceiptMismatch) {
    return load_status;
  }
  NativeReadHandle handle;
  NativeFileState state;
  const SourceLedgerStatus opened = OpenBoundedFile(ledger_path, kRecoveryByteLimit, handle, state);
  // The file disappeared since the load; the write starts from an empty map.
  if (opened == SourceLedgerStatus::kNotFound) return SourceLedgerStatus::kOk;
  if (opened != SourceLedgerStatus::kOk && opened != SourceLedgerStatus::kTooLarge) return opened;
  const bool oversized = opened == SourceLedgerStatus::kTooLarge;
  std::string text;
  if (oversized) {
    text.resize(kOversizedPrefixBytes);
    std::size_t got = 0;
    int error = 0;
    do {
      // Relies on OpenBoundedFile leaving the handle open when it answers kTooLarge.
      error = io::PositionedRead(handle.fd(), text.data(), text.size(), 0, got);
    } while (error == EINTR);
    if (error != 0) return SourceLedgerStatus::kIoError;
    text.resize(got);
  } else if (const auto read = ReadOpenedBoundedFile(handle, state, kRecoveryByteLimit, text);
             read != SourceLedgerStatus::kOk) {
    return read;
  }
  handle = NativeReadHandle();
  LedgerRepairPlan plan = PlanLedgerRepair(text, oversized);
  // Returning the load failure makes Upsert stop before it writes anything.
  if (plan.kind == LedgerRepairKind::kOtherVersion) return load_status;
  if (plan.kind == LedgerRepairKind::kQuarantine) {
    if (const auto quarantined = QuarantineLedger(ledger_path, oversized ? nullptr : &text);
        quarantined != SourceLedgerStatus::kOk) {
      return quarantined;
    }
  }
  records = std::move(plan.records);
  return SourceLedgerStatus::kOk;
}

// One record in the eviction order; the smallest key goes first. `klass` is 0 for a record without
// a valid approval, 1 for a valid one without a use rank, and 2 for a valid one with a rank. Among
// equals, a record whose identity has another holder goes before the sole holder: (1, 0, 0, 200)
// precedes (1, 0, 1, 100) although it was accepted later. The locator comes last and makes the
// order total.
struct Candidate {
  std::uint8_t klass = 0;
  std::uint64_t use_rank = 0;
  std::uint8_t sole_holder = 0;
  std::uint64_t accepted_at = 0;
  std::string locator;

  auto Key() const { return std::tie(klass, use_rank, sole_holder, accepted_at, locator); }
};

// std::priority_queue puts its largest element on top; the reversed comparison brings the smallest
// key there.
struct LargerCandidate {
  bool operator()(const Candidate& a, const Candidate& b) const { return a.Key() > b.Key(); }
};

// The caller keeps the statement digest across calls, so it is computed at most once per eviction.
// A failed attempt is remembered too, and each record ranked after it counts as not valid.
RecordRank ComputeRecordRank(const LedgerRecord& record, std::optional<std::string>& statement_sha,
                             bool& statement_sha_known) {
  RecordRank rank;
  CertificationReceipt receipt;
  if (ParseCertificationReceipt(record.receipt, receipt) != ReceiptStatus::kOk) return rank;
  // Set before the checks, so a record that parses but is not valid still sorts by its age.
  rank.accepted_at = receipt.accepted_at_unix_seconds;
  if (!statement_sha_known) {
    std::string digest;
    if (CurrentCertificationStatementSha256(digest) == ReceiptStatus::kOk) statement_sha = std::move(digest);
    statement_sha_known = true;
  }
  if (!statement_sha || !receipt.checkbox || receipt.statement_id != kCertificationStatementId ||
      receipt.statement_version != kCertificationStatementVersion ||
      receipt.statement_sha256 != *statement_sha || receipt.source_scope != SourceIdentityScope::kMedia ||
      !IsWellFormedIdentity(record.identity)) {
    return rank;
  }
  SourceIdentityScope scope = SourceIdentityScope::kInstance;
  std::string identity_sha;
  // Hashes the stored identity again and compares it with the digest in the receipt, so a receipt
  // filed under a different identity does not count as valid.
  rank.valid = CurrentSourceIdentitySha256(SourceIdentityInputs{record.identity, {}}, scope, identity_sha) ==
                   ReceiptStatus::kOk &&
               scope == SourceIdentityScope::kMedia && identity_sha == receipt.source_identity_sha256;
  return rank;
}

}  // namespace

// The version test comes first, because a file of another version would also fail the parse below
// and be quarantined. An oversized file keeps the default plan, quarantine with no records, since
// `text` is only its first bytes.
LedgerRepairPlan PlanLedgerRepair(std::string_view text, bool oversized) {
  LedgerRepairPlan plan;
  if (IsOtherFormatVersion(text)) {
    plan.kind = LedgerRepairKind::kOtherVersion;
    return plan;
  }
  if (oversized) return plan;
  if (ParseLedger(text, kRecoveryByteLimit, kRecoveryRecordLimit, plan.records) == SourceLedgerStatus::kOk) {
    plan.kind = LedgerRepairKind::kKeepAll;
    return plan;
  }
  plan.records = SalvageLedgerRecords(text);
  return plan;
}

bool EvictForInsertion(LedgerState& state, LedgerRecordMap& records, std::string_view inserted,
                       const std::string& path, const RankMemo* memo, RecordRankMap& ranks) {
  ranks.clear();
  // The header's 32 characters and its line feed, 33 bytes.
  std::size_t size = kLedgerHeader.size() + 1;
  for (const auto& [locator, record] : records) size += RecordLineBytes(locator, record);
  if (records.size() <= kMaximumLedgerRecords && size <= kMaximumLedgerBytes) return false;

  // Counts holders per identity over the whole map, including the inserted record, so an older
  // record with the identity just stored is not a sole holder.
  std::unordered_map<std::string, std::size_t> holders;
  for (const auto& entry : records) ++holders[entry.second.identity];
  const bool ranks_of_this_ledger = state.use_ranks.path == path;
  std::optional<std::string> statement_sha;
  bool statement_sha_known = false;

  std::priority_queue<Candidate, std::vector<Candidate>, LargerCandidate> heap;
  for (const auto& [locator, record] : records) {
    // The inserted record does not enter the heap. If it alone exceeds the byte limit, the loop
    // ends on an empty heap and SerializeLedger reports the excess.
    if (locator == inserted) continue;
    RecordRank rank;
    bool reused = false;
    if (memo != nullptr && memo->records && memo->ranks) {
      const auto stored = memo->records->find(locator);
      const auto known = memo->ranks->find(locator);
      // A rank is reused only while the record under the locator is unchanged. This saves parsing
      // the receipt and hashing the identity again for a full ledger.
      if (stored != memo->records->end() && stored->second == record && known != memo->ranks->end()) {
        rank = known->second;
        reused = true;
      }
    }
    if (!reused) rank = ComputeRecordRank(record, statement_sha, statement_sha_known);
    ranks.emplace(locator, rank);
    Candidate candidate;
    candidate.locator = locator;
    candidate.accepted_at = rank.accepted_at;
    // A record that is not valid keeps zeros for class, use and sole holder, so it leaves before
    // the valid ones however recently it was used.
    if (rank.valid) {
      const auto used =
          ranks_of_this_ledger ? state.use_ranks.ranks.find(locator) : state.use_ranks.ranks.end();
      if (used != state.use_ranks.ranks.end()) {
        candidate.klass = 2;
        candidate.use_rank = used->second;
      } else {
        candidate.klass = 1;
      }
      candidate.sole_holder = holders[record.identity] < 2 ? 1 : 0;
    }
    heap.push(std::move(candidate));
  }
  while ((records.size() > kMaximumLedgerRecords || size > kMaximumLedgerBytes) && !heap.empty()) {
    Candidate candidate = heap.top();
    heap.pop();
    const auto found = records.find(candidate.locator);
    const std::string& identity = found->second.identity;
    if (candidate.klass != 0) {
      const std::uint8_t sole_now = holders[identity] < 2 ? 1 : 0;
      // The key may have aged in the heap. If A and B share an identity, both enter with 0; once A
      // is evicted the count falls from 2 to 1, and B, when popped, is put back as a sole holder
      // to compete again. Counts only fall, so a candidate returns at most once and the loop ends.
      if (sole_now != candidate.sole_holder) {
        candidate.sole_holder = sole_now;
        heap.push(std::move(candidate));
        continue;
      }
    }
    // `identity` and `found` refer into the record, so the count and the size are adjusted before
    // the erase.
    --holders[identity];
    ranks.erase(candidate.locator);
    size -= RecordLineBytes(found->first, found->second);
    records.erase(found);
  }
  return true;
}

// Scopes nest: each keeps the hooks it displaced and puts them back, so they must end in the
// reverse order of their creation.
ScopedLedgerWriteHooks::ScopedLedgerWriteHooks(LedgerWriteHooks hooks) {
  auto installed = std::make_shared<const LedgerWriteHooks>(std::move(hooks));
  std::lock_guard<std::mutex> lock(HooksMutex());
  previous_ = std::exchange(HooksSlot(), std::move(installed));
}

ScopedLedgerWriteHooks::~ScopedLedgerWriteHooks() {
  std::lock_guard<std::mutex> lock(HooksMutex());
  HooksSlot() = std::move(previous_);
}

std::shared_ptr<const LedgerWriteHooks> CurrentLedgerWriteHooks() {
  std::lock_guard<std::mutex> lock(HooksMutex());
  return HooksSlot();
}

}  // namespace internal

// Approval is settled first, without touching the disk. Under both locks the file is then read
// afresh, repaired if damaged, merged with the new record, trimmed and replaced, and the process
// state is updated last.
SourceLedgerStatus LocalRightsSourceLedger::Upsert(std::string_view locator, std::string_view identity,
                                                   std::string_view receipt,
                                                   const CancellationCallback& cancelled) {
  using namespace internal;
  try {
    if (!IsWellFormedLocator(locator) || path_.empty()) return SourceLedgerStatus::kInvalidArgument;
    if (const auto binding = ValidateReceiptBinding(identity, receipt); binding != SourceLedgerStatus::kOk) {
      return binding;
    }
    const ApprovalGateResult gate = EvaluateApprovalGate(ApprovalGateInput{receipt, {identity, {}}});
    if (!gate.approved) {
      if (gate.reason == GateReason::kCryptographyUnavailable)
        return SourceLedgerStatus::kCryptographyUnavailable;
      // The gate could not reach a decision, which says nothing against the receipt, so this is
      // kept apart from kReceiptMismatch.
      if (GateReasonIsIndeterminate(gate.reason)) return SourceLedgerStatus::kInternalFailure;
      return SourceLedgerStatus::kReceiptMismatch;
    }

    LedgerState& state = ProcessLedgerState();
    // Taken before the file lock and released after it. Other ledger operations of this process
    // therefore wait as well while Acquire polls.
    std::lock_guard<std::mutex> ledger_lock(state.mutex);
    if (const auto ensured = EnsureLedgerParentDirectory(path_); ensured != SourceLedgerStatus::kOk)
      return ensured;
    const auto hooks = CurrentLedgerWriteHooks();
    CrossProcessWriteLock write_lock;
    if (const auto locked = write_lock.Acquire(path_, cancelled, hooks); locked != SourceLedgerStatus::kOk) {
      return locked;
    }
    ReportStep(hooks, LedgerWriteStep::kLockTaken);
    RemoveStaleTemporaryFiles(path_);

    RankMemo memo;
    const bool memo_applies = state.rank_memo.path == path_;
    if (memo_applies) memo = state.rank_memo;

    LedgerRecordMap records;
    std::shared_ptr<const LedgerRecordMap> loaded;
    // Bypasses the cache: the new file must build on what is on disk under the lock, or a record
    // another process has just added would be lost.
    const SourceLedgerStatus load_status = LoadLedger(state, path_, false, loaded);
    if (load_status == SourceLedgerStatus::kOk) {
      const auto existing = loaded->find(locator);
      if (existing != loaded->end() && existing->second.identity == identity &&
          existing->second.receipt == receipt) {
        // Nothing to write, but storing the same record again still counts as a use.
        NoteLedgerUse(state, path_, locator);
        return SourceLedgerStatus::kOk;
      }
      records = *loaded;
    } else if (load_status != SourceLedgerStatus::kNotFound) {
      InvalidateLedgerCache(state);
      if (const auto recovered = RecoverLedgerForWrite(path_, load_status, records);
          recovered != SourceLedgerStatus::kOk) {
        return recovered;
      }
    }

    // Replaces the whole record when the locator held another identity or receipt.
    records.insert_or_assign(std::string(locator), LedgerRecord{std::string(identity), std::string(receipt)});
    NoteLedgerUse(state, path_, locator);
    RecordRankMap ranks;
    const bool evicted =
        EvictForInsertion(state, records, locator, path_, memo_applies ? &memo : nullptr, ranks);
    if (records.size() > kMaximumLedgerRecords) return SourceLedgerStatus::kTooManyRecords;

    // Done before the write, so a failure after the rename cannot leave the old records in the
    // cache.
    InvalidateLedgerCache(state);
    std::optional<NativeFileState> written_state;
    if (const auto persisted = PersistLedger(path_, records, written_state, hooks);
        persisted != SourceLedgerStatus::kOk) {
      return persisted;
    }

    // The ledger is already durable here, so an exception while the caches are filled must not
    // reach the outer handler and report a stored record as kIoError. The caches are dropped
    // instead.
    try {
      auto published = std::make_shared<const LedgerRecordMap>(std::move(records));
      if (written_state) {
        state.cache.path = path_;
        state.cache.state = *written_state;
        state.cache.status = SourceLedgerStatus::kOk;
        state.cache.records = published;
        state.cache.valid = true;
      }
      if (evicted) {
        // The ranks cover the surviving records except the inserted one, which is ranked afresh at
        // the next eviction.
        state.rank_memo = RankMemo{path_, published, std::make_shared<const RecordRankMap>(std::move(ranks))};
      }
    } catch (...) {
      InvalidateLedgerCache(state);
      state.rank_memo.records.reset();
      state.rank_memo.ranks.reset();
    }
    return SourceLedgerStatus::kOk;
  } catch (...) {
    return SourceLedgerStatus::kIoError;
  }
}

}  // namespace quorbelix::rights
