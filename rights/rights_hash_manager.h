#pragma once
// The rights worker: one background thread for the whole process that finds out whether a
// source is certified, so that no host thread ever hashes a media file.
//
// Requesters (each effect instance, and the rights window while it is open) own a
// RightsHashClientState and submit requests for their source. Requests for the same source (the
// same file locator, or the same sequence observation key) join one flight, which computes the
// source identity once (from a memo, from the ledger's locator lookup or by hashing) and then
// answers every requester that is still current: approved (by the project's receipt, by the
// ledger under the current locator, or by the ledger under the identity after a move),
// certification required, or failed. A prepare-approval request builds a new receipt instead.
//
// Threading: Submit, CreateClient, InvalidateClient, statistics and the client functions may be
// called from any thread; Initialize and Shutdown from one thread at a time (global setup and
// setdown). The state mutex is held only for bookkeeping, never while a file is hashed or the
// ledger is read or written. Lock order: lifecycle mutex, state mutex, a client's mutex.
// Nothing here throws to the caller, except that an allocation failure may escape CreateClient.
//
// Answers are published into the client, whose completion pointer is swapped atomically: a
// requester polls completion() without locking and checks the completion's revision.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rights/certification.h"
#include "rights/source_keys.h"

namespace quorbelix::rights {

enum class RightsHashPurpose : std::uint8_t { kResolveExisting = 0, kPrepareApproval = 1 };

enum class RightsHashOutcome : std::uint8_t {
  kApproved = 0,
  kApprovalPrepared = 1,
  kCertificationRequired = 2,
  kFailed = 3,
};

enum class RightsApprovalOrigin : std::uint8_t {
  kNone = 0,
  kProjectReceipt = 1,
  kLedgerLocator = 2,
  kLedgerMovedSource = 3,
  kNewCommit = 4,
};

// Stable names; "unknown" for values outside the enumerations.
const char* ToString(RightsHashPurpose purpose);
const char* ToString(RightsHashOutcome outcome);
const char* ToString(RightsApprovalOrigin origin);

struct RightsHashRequest {
  RightsHashPurpose purpose = RightsHashPurpose::kResolveExisting;
  std::uint64_t generation = 0;  // not 0; above every generation the client submitted before
  std::uint64_t revision = 0;    // the requester's own number, echoed in the completion
  std::string media_path;        // a regular media file; empty for a sequence
  std::string observation_key;   // the file's locator; empty for a sequence
  std::shared_ptr<const RightsSequenceSource> sequence;   // null for a file
  std::string receipt;                                    // the project's receipt, possibly empty
  std::optional<std::uint64_t> accepted_at_unix_seconds;  // required for prepare-approval
};

// One published answer; immutable once published.
struct RightsHashCompletion {
  RightsHashPurpose purpose = RightsHashPurpose::kResolveExisting;
  std::uint64_t generation = 0;
  std::uint64_t revision = 0;
  RightsHashOutcome outcome = RightsHashOutcome::kFailed;
  RightsApprovalOrigin origin = RightsApprovalOrigin::kNone;
  SourceLedgerStatus status = SourceLedgerStatus::kOk;  // of the locator and identity work
  ReceiptStatus receipt_status = ReceiptStatus::kMissing;
  GateReason gate_reason = GateReason::kReceiptMissing;              // of the project receipt
  SourceLedgerStatus ledger_status = SourceLedgerStatus::kNotFound;  // of the last ledger call
  bool ledger_recorded = false;      // the ledger holds the approval under the current key
  bool reused = false;               // no hashing was needed (for a sequence: no frame was hashed)
  std::string reuse_stamp;           // the file's reuse stamp; empty for sequences
  std::string source_key;            // the file's locator, or the sequence locator
  std::string source_identity;       // empty on failure
  std::string receipt;               // the approving (or newly built) receipt, else empty
  std::uint64_t frames = 0;          // of a sequence; 0 for a file
  std::uint64_t missing_frames = 0;  // frames of a sequence without a file
  std::shared_ptr<const std::vector<std::string>> frame_locators;  // null for a file
};

// A requester's mailbox. The current pair (generation, revision) starts at (0, 0); only a
// completion for the current pair is ever stored.
class RightsHashClientState {
 public:
  // Under the client mutex: when `generation` is not 0 and above the current one, stores the
  // pair, drops the completion and answers true; otherwise changes nothing.
  bool MarkCurrent(std::uint64_t generation, std::uint64_t revision);
  // Generation not 0 and both numbers equal to the current pair.
  bool IsCurrent(std::uint64_t generation, std::uint64_t revision) const;
  // The latest completion, or null; lock-free.
  std::shared_ptr<const RightsHashCompletion> completion() const;
  // Called by tests only; no product code calls it.
  void clear_completion();
  // Stores the completion only when its pair is the current one; otherwise drops it.
  void PublishIfCurrent(std::shared_ptr<const RightsHashCompletion> completion);

 private:
  friend class RightsHashManager;
  struct Saved {
    std::uint64_t generation = 0;
    std::uint64_t revision = 0;
    std::shared_ptr<const RightsHashCompletion> completion;
  };
  // MarkCurrent that also hands back what it replaced, so a refused submission can undo it.
  bool MarkCurrentSaving(std::uint64_t generation, std::uint64_t revision, Saved& saved);
  // Puts the saved pair and completion back while the client still holds the given pair.
  void RestoreIfCurrent(std::uint64_t generation, std::uint64_t revision, Saved&& saved) noexcept;

  mutable std::mutex mutex_;
  std::uint64_t generation_ = 0;
  std::uint64_t revision_ = 0;
  // Read and written only through the atomic shared-pointer operations. Not
  // std::atomic<std::shared_ptr>: this standard library's version releases its internal lock
  // with relaxed order after a load, which races with the next store.
  std::shared_ptr<const RightsHashCompletion> completion_;
};

struct RightsHashStatistics {
  std::uint64_t file_hashes_started = 0;
  std::uint64_t file_identities_computed = 0;
  std::uint64_t requests_coalesced = 0;
  std::uint64_t flights_cancelled = 0;
  std::uint64_t file_memo_hits = 0;
  std::uint64_t file_ledger_locator_hits = 0;
  std::uint64_t sequence_identities_computed = 0;
  std::uint64_t frames_hashed = 0;
  std::uint64_t frames_reused = 0;
  std::uint64_t sequence_memo_hits = 0;
  std::uint64_t sequence_ledger_locator_hits = 0;

  friend bool operator==(const RightsHashStatistics&, const RightsHashStatistics&) = default;
};

inline constexpr std::size_t kRightsFileMemoEntries = 4096;
inline constexpr std::size_t kRightsSequenceMemoEntries = 256;
inline constexpr std::size_t kRightsFrameMemoEntries = 50000;

class RightsHashManager {
 public:
  // The process-wide manager. It is never destroyed; its worker is stopped at process exit or
  // module unload, and a Shutdown after that finds it stopped.
  static RightsHashManager& Instance();

  // A stopped manager. The host uses Instance(); separate managers serve tests.
  RightsHashManager() noexcept;
  ~RightsHashManager();
  RightsHashManager(const RightsHashManager&) = delete;
  RightsHashManager& operator=(const RightsHashManager&) = delete;

  // Starts the worker on the ledger file. Empty path: false. Already running: true only when
  // not stopping and the path is the stored one (no second thread). False when the thread
  // cannot be started, leaving the manager stopped.
  bool Initialize(const std::string& ledger_path);
  // Stops and joins the worker and forgets all work and memos; requesters of unanswered
  // flights get nothing. Safe to call when stopped.
  void Shutdown() noexcept;
  bool initialized() const;

  std::shared_ptr<RightsHashClientState> CreateClient() const;

  // Queues the request, or joins the flight already working on its source. False, with the
  // client left exactly as it was, for: a null client or generation 0; a sequence request that
  // carries a media path or observation key, or whose observation key cannot be composed; a
  // file request without both; a prepare-approval without an acceptance time in
  // 1..253402300799; a manager that is not running; a generation not above the client's; and
  // any failure (allocation included) after the client was marked.
  bool Submit(const std::shared_ptr<RightsHashClientState>& client, RightsHashRequest request);

  // Makes the client's pending requests stale without submitting one (the MarkCurrent rule).
  bool InvalidateClient(const std::shared_ptr<RightsHashClientState>& client, std::uint64_t generation,
                        std::uint64_t revision);

  // Counters since the last start; zero when the manager has no state.
  RightsHashStatistics statistics() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

namespace internal {

// Failure points tests can switch on, process-wide, for their lifetime.
struct RightsHashFaults {
  bool thread_start = false;       // the worker thread cannot be started
  bool flight_allocation = false;  // allocating a new flight fails after the client was marked
};

class ScopedRightsHashFaults {
 public:
  explicit ScopedRightsHashFaults(RightsHashFaults faults);
  ~ScopedRightsHashFaults();
  ScopedRightsHashFaults(const ScopedRightsHashFaults&) = delete;
  ScopedRightsHashFaults& operator=(const ScopedRightsHashFaults&) = delete;

 private:
  unsigned previous_;
};

}  // namespace internal
}  // namespace quorbelix::rights
