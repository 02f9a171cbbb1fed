#pragma once
// Pieces of the rights ledger shared by its reading and writing halves, and the test hooks.
// Everything here except the parsers expects the caller to hold the ledger mutex.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "rights/source_keys.h"

namespace quorbelix::rights::internal {

struct LedgerRecord {
  std::string identity;
  std::string receipt;  // the receipt bytes (not hexadecimal)

  friend bool operator==(const LedgerRecord&, const LedgerRecord&) = default;
};

// Keyed by locator, bytewise ascending.
using LedgerRecordMap = std::map<std::string, LedgerRecord, std::less<>>;

// Validity of a record's receipt for eviction, and its acceptance time (0 when unparsable).
struct RecordRank {
  bool valid = false;
  std::uint64_t accepted_at = 0;

  friend bool operator==(const RecordRank&, const RecordRank&) = default;
};
using RecordRankMap = std::map<std::string, RecordRank, std::less<>>;

// Strict parse; `records` receives the records only on kOk.
SourceLedgerStatus ParseLedger(std::string_view text, std::size_t byte_limit, std::size_t record_limit,
                               LedgerRecordMap& records);
// One record line without its line feed.
bool ParseRecordLine(std::string_view line, std::string& locator, LedgerRecord& record);
// The file text of a record map: kMalformed for a bad record, kTooLarge above 4 MiB.
SourceLedgerStatus SerializeLedger(const LedgerRecordMap& records, std::string& text);
// Serialised size of one record line.
std::size_t RecordLineBytes(std::string_view locator, const LedgerRecord& record);

// Whether the receipt binds to the identity (media scope, checked box, matching digest).
SourceLedgerStatus ValidateReceiptBinding(std::string_view identity, std::string_view receipt);
// kOk when the stored record approves its identity; kNotFound when it does not.
SourceLedgerStatus ClassifyStoredApproval(std::string_view identity, std::string_view receipt);

// Opens with a size bound: kNotFound when missing, kTooLarge above `limit`.
SourceLedgerStatus OpenBoundedFile(const std::string& path, std::uint64_t limit, NativeReadHandle& handle,
                                   NativeFileState& state);
// Reads the whole opened file; kIoError when it changed while it was read.
SourceLedgerStatus ReadOpenedBoundedFile(const NativeReadHandle& handle, const NativeFileState& state,
                                         std::uint64_t limit, std::string& text);

// The process-wide ledger state.
struct LedgerCache {
  bool valid = false;
  std::string path;
  NativeFileState state;
  SourceLedgerStatus status = SourceLedgerStatus::kNotFound;
  std::shared_ptr<const LedgerRecordMap> records;
};

struct UseRanks {
  std::string path;
  std::map<std::string, std::uint64_t, std::less<>> ranks;
  std::uint64_t counter = 0;
};

struct RankMemo {
  std::string path;
  std::shared_ptr<const LedgerRecordMap> records;
  std::shared_ptr<const RecordRankMap> ranks;
};

struct LedgerState {
  std::mutex mutex;
  LedgerCache cache;
  UseRanks use_ranks;
  RankMemo rank_memo;
};

LedgerState& ProcessLedgerState();

// Loads the ledger (through the cache when `use_cache`); `records` is set only on kOk.
SourceLedgerStatus LoadLedger(LedgerState& state, const std::string& path, bool use_cache,
                              std::shared_ptr<const LedgerRecordMap>& records);
void InvalidateLedgerCache(LedgerState& state);
void NoteLedgerUse(LedgerState& state, const std::string& path, std::string_view locator);

// Removes records until the map is within 4,096 records and 4 MiB, least valuable first; never
// the inserted one. Returns whether the eviction ran (the map was over a limit).
bool EvictForInsertion(LedgerState& state, LedgerRecordMap& records, std::string_view inserted,
                       const std::string& path, const RankMemo* memo, RecordRankMap& ranks);

// Where Upsert stands; test hooks observe it, for example to stop a child process there.
// How the next write treats a ledger that failed to load: the text read (only its first bytes
// when `oversized`) decides. A file of another format version is left alone; one that parses
// under the larger recovery bounds keeps every record; anything else is quarantined and the
// records of its parsable lines (at most 65,536, a later line winning) carry over.
enum class LedgerRepairKind { kOtherVersion, kKeepAll, kQuarantine };
struct LedgerRepairPlan {
  LedgerRepairKind kind = LedgerRepairKind::kQuarantine;
  LedgerRecordMap records;
};
LedgerRepairPlan PlanLedgerRepair(std::string_view text, bool oversized);

enum class LedgerWriteStep {
  kLockTaken,         // the cross-process lock is held, nothing read yet
  kTemporaryWritten,  // the new text is durable in the temporary file, not yet renamed
  kReplaced,          // the ledger was renamed into place and the directory synced
};

struct LedgerWriteHooks {
  std::function<void(LedgerWriteStep)> step;
  // The lock wait's clock and sleep; the steady clock and a real sleep when empty.
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};

class ScopedLedgerWriteHooks {
 public:
  explicit ScopedLedgerWriteHooks(LedgerWriteHooks hooks);
  ~ScopedLedgerWriteHooks();
  ScopedLedgerWriteHooks(const ScopedLedgerWriteHooks&) = delete;
  ScopedLedgerWriteHooks& operator=(const ScopedLedgerWriteHooks&) = delete;

 private:
  std::shared_ptr<const LedgerWriteHooks> previous_;
};

std::shared_ptr<const LedgerWriteHooks> CurrentLedgerWriteHooks();

// Number of locators holding a use rank (tests).
std::size_t UseRankCount();

}  // namespace quorbelix::rights::internal
