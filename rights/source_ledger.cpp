/*
 * Turns the text ledger of certified sources into records and back, and answers lookups by locator
 * or by identity. A lookup takes the process-wide mutex, opens the ledger file and compares its
 * status with that of the cached copy. When they match, the parsed records are reused, otherwise
 * the file is read and parsed again. A stored receipt counts only once it is shown to bind to the
 * stored identity, and it is handed out only if the approval gate accepts it as well. The cache
 * and the in-memory use ranks share that mutex, which the loading and ranking helpers expect their
 * caller to hold.
 */
#include "rights/source_ledger.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/never_destroyed.h"
#include "platform/rights_file_calls.h"
#include "rights/certification.h"
#include "rights/source_ledger_internal.h"

namespace quorbelix::rights {
namespace io = platform::rights_io;

namespace internal {
namespace {

constexpr std::string_view kRecordPrefix = "record=";
constexpr std::size_t kReadBufferBytes = 65536;
// Going above this count makes NoteLedgerUse drop the older half, so the ranks stay bounded in a
// long-lived process.
constexpr std::size_t kMaximumUseRanks = 16384;

// Accepts lower-case digits only, so a receipt has a single spelling in the ledger. "7b" gives
// high 7 and low 11, hence (7 << 4) | 11 = 123. Empty, odd-length or oversized input fails, and
// `bytes` is written only on success.
bool HexDecode(std::string_view hex, std::string& bytes) {
  if (hex.size() < 2 || hex.size() > 2 * kMaximumReceiptBytes || hex.size() % 2 != 0) return false;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = nibble(hex[i]);
    const int low = nibble(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    out.push_back(static_cast<char>((high << 4) | low));
  }
  bytes = std::move(out);
  return true;
}

}  // namespace

// The 10 is the 7 characters of "record=", two '|' separators and the newline. The receipt counts
// double because a byte becomes two hex digits. SerializeLedger depends on this matching what it
// appends, since it checks the size limit before building the text.
std::size_t RecordLineBytes(std::string_view locator, const LedgerRecord& record) {
  return locator.size() + record.identity.size() + 2 * record.receipt.size() + 10;
}

// Parses one line without its newline. Both outputs stay untouched unless all three fields pass.
bool ParseRecordLine(std::string_view line, std::string& locator, LedgerRecord& record) {
  if (line.substr(0, kRecordPrefix.size()) != kRecordPrefix) return false;
  const std::string_view fields = line.substr(kRecordPrefix.size());
  // Exactly two separators are required, so neither find below can return npos and a line with
  // extra fields is refused.
  if (std::count(fields.begin(), fields.end(), '|') != 2) return false;
  const std::size_t first = fields.find('|');
  const std::size_t second = fields.find('|', first + 1);
  const std::string_view locator_field = fields.substr(0, first);
  const std::string_view identity_field = fields.substr(first + 1, second - first - 1);
  const std::string_view receipt_field = fields.substr(second + 1);
  std::string receipt;
  if (!IsWellFormedLocator(locator_field) || !IsWellFormedIdentity(identity_field) ||
      !HexDecode(receipt_field, receipt)) {
    return false;
  }
  locator.assign(locator_field);
  record.identity.assign(identity_field);
  record.receipt = std::move(receipt);
  return true;
}

// Parses strictly: one bad line fails the whole ledger, and `records` is replaced only at the end.
// A header with no lines after it is a valid, empty ledger.
SourceLedgerStatus ParseLedger(std::string_view text, std::size_t byte_limit, std::size_t record_limit,
                               LedgerRecordMap& records) {
  if (text.empty()) return SourceLedgerStatus::kMalformed;
  if (text.size() > byte_limit) return SourceLedgerStatus::kTooLarge;
  // Refusing carriage returns means a copy with converted line endings fails here.
  if (text.find('\r') != std::string_view::npos || text.find('\0') != std::string_view::npos) {
    return SourceLedgerStatus::kMalformed;
  }
  const std::size_t header_end = text.find('\n');
  if (header_end == std::string_view::npos || text.substr(0, header_end) != kLedgerHeader) {
    return SourceLedgerStatus::kMalformed;
  }
  std::string_view rest = text.substr(header_end + 1);
  LedgerRecordMap parsed;
  const std::string* previous = nullptr;
  while (!rest.empty()) {
    // Tested while text remains, so exactly `record_limit` records pass and one more line gives
    // kTooManyRecords, whatever that line holds.
    if (parsed.size() >= record_limit) return SourceLedgerStatus::kTooManyRecords;
    const std::size_t end = rest.find('\n');
    // The last record needs its newline too, which catches a ledger cut off in the middle of a
    // line.
    if (end == std::string_view::npos) return SourceLedgerStatus::kMalformed;
    std::string locator;
    LedgerRecord record;
    if (!ParseRecordLine(rest.substr(0, end), locator, record)) return SourceLedgerStatus::kMalformed;
    // Locators must rise strictly, so a duplicate is refused as well as a wrong order. A writer
    // has to emit them in the same order as this comparison.
    if (previous != nullptr && !(*previous < locator)) return SourceLedgerStatus::kMalformed;
    // `locator` has been moved from, so the next comparison uses the key inside the map. This
    // relies on the map keeping its keys at fixed addresses as it grows. The sorted input is what
    // makes the end the right hint.
    previous = &parsed.emplace_hint(parsed.end(), std::move(locator), std::move(record))->first;
    rest.remove_prefix(end + 1);
  }
  records = std::move(parsed);
  return SourceLedgerStatus::kOk;
}

// Checks every record and the total size before building anything, so a failure leaves `text`
// empty rather than partial. An empty receipt is refused because HexDecode would not read it back.
SourceLedgerStatus SerializeLedger(const LedgerRecordMap& records, std::string& text) {
  text.clear();
  std::size_t total = kLedgerHeader.size() + 1;
  for (const auto& [locator, record] : records) {
    if (!IsWellFormedLocator(locator) || !IsWellFormedIdentity(record.identity) || record.receipt.empty() ||
        record.receipt.size() > kMaximumReceiptBytes) {
      return SourceLedgerStatus::kMalformed;
    }
    total += RecordLineBytes(locator, record);
  }
  if (total > kMaximumLedgerBytes) return SourceLedgerStatus::kTooLarge;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(total);
  out.append(kLedgerHeader).push_back('\n');
  for (const auto& [locator, record] : records) {
    out.append(kRecordPrefix).append(locator).push_back('|');
    out.append(record.identity).push_back('|');
    for (const char c : record.receipt) {
      // Plain char may be signed: the byte 0xe9 would be -23, and shifting it right by 4 would
      // index the table at -2. As unsigned it gives 14 and 9, written "e9".
      const auto byte = static_cast<unsigned char>(c);
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0f]);
    }
    out.push_back('\n');
  }
  text = std::move(out);
  return SourceLedgerStatus::kOk;
}

// Shows that a receipt was made for this identity: the receipt must parse, have media scope and a
// set checkbox, and carry the digest recomputed here from the identity. It does not ask whether
// the approval still holds; ClassifyStoredApproval adds that.
SourceLedgerStatus ValidateReceiptBinding(std::string_view identity, std::string_view receipt) {
  if (!IsWellFormedIdentity(identity)) return SourceLedgerStatus::kInvalidArgument;
  if (receipt.empty()) return SourceLedgerStatus::kReceiptMismatch;
  if (receipt.size() > kMaximumReceiptBytes) return SourceLedgerStatus::kTooLarge;
  CertificationReceipt parsed;
  if (ParseCertificationReceipt(receipt, parsed) != ReceiptStatus::kOk ||
      parsed.source_scope != SourceIdentityScope::kMedia || !parsed.checkbox) {
    return SourceLedgerStatus::kReceiptMismatch;
  }
  // Starts as a scope that fails the test below, so the call has to set kMedia itself for the
  // binding to pass.
  SourceIdentityScope scope = SourceIdentityScope::kInstance;
  std::string digest;
  const ReceiptStatus status = CurrentSourceIdentitySha256(SourceIdentityInputs{identity, {}}, scope, digest);
  // Kept apart from a mismatch because it says nothing about the receipt; the callers pass it on
  // instead of treating the record as absent.
  if (status == ReceiptStatus::kCryptographyUnavailable) return SourceLedgerStatus::kCryptographyUnavailable;
  if (status != ReceiptStatus::kOk || scope != SourceIdentityScope::kMedia ||
      digest != parsed.source_identity_sha256) {
    return SourceLedgerStatus::kReceiptMismatch;
  }
  return SourceLedgerStatus::kOk;
}

// Reduces binding and gate to what a lookup needs. A receipt that does not bind or is plainly
// refused looks like no record (kNotFound), while a gate that could not decide gives
// kInternalFailure, so an undecided case is not mistaken for a missing approval.
SourceLedgerStatus ClassifyStoredApproval(std::string_view identity, std::string_view receipt) {
  const SourceLedgerStatus binding = ValidateReceiptBinding(identity, receipt);
  if (binding == SourceLedgerStatus::kCryptographyUnavailable) return binding;
  if (binding != SourceLedgerStatus::kOk) return SourceLedgerStatus::kNotFound;
  const ApprovalGateResult gate = EvaluateApprovalGate(ApprovalGateInput{receipt, {identity, {}}});
  if (gate.approved) return SourceLedgerStatus::kOk;
  if (gate.reason == GateReason::kCryptographyUnavailable)
    return SourceLedgerStatus::kCryptographyUnavailable;
  if (GateReasonIsIndeterminate(gate.reason)) return SourceLedgerStatus::kInternalFailure;
  return SourceLedgerStatus::kNotFound;
}

// Opens a regular file of at most `limit` bytes and reports the status of the descriptor actually
// opened. On kTooLarge the handle stays open and `state` is filled.
SourceLedgerStatus OpenBoundedFile(const std::string& path, std::uint64_t limit, NativeReadHandle& handle,
                                   NativeFileState& state) {
  handle = NativeReadHandle();
  state = NativeFileState{};
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(path, ec);
  if (ec) {
    const bool missing = ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
    return missing ? SourceLedgerStatus::kNotFound : SourceLedgerStatus::kIoError;
  }
  if (!std::filesystem::exists(status)) return SourceLedgerStatus::kNotFound;
  // Tested before opening because opening something like a FIFO can block.
  if (!std::filesystem::is_regular_file(status)) return SourceLedgerStatus::kIoError;
  if (const auto opened = OpenNativeReadHandle(path, SourceLedgerStatus::kNotFound, handle);
      opened != SourceLedgerStatus::kOk) {
    return opened;
  }
  io::FileStatus raw;
  // The path may name another file by now, so type and size are taken again from the descriptor. A
  // negative size must be refused before the cast below, which would turn it into a huge number.
  if (io::GetFileStatus(handle.fd(), raw) != 0 || !raw.regular || raw.size < 0) {
    handle = NativeReadHandle();
    return SourceLedgerStatus::kIoError;
  }
  state = raw;
  if (static_cast<std::uint64_t>(raw.size) > limit) return SourceLedgerStatus::kTooLarge;
  return SourceLedgerStatus::kOk;
}

// Reads from the descriptor's current position, so the handle must be freshly opened. `text` is
// filled only if the file kept the given state throughout.
SourceLedgerStatus ReadOpenedBoundedFile(const NativeReadHandle& handle, const NativeFileState& state,
                                         std::uint64_t limit, std::string& text) {
  text.clear();
  std::string out;
  std::vector<std::uint8_t> buffer(kReadBufferBytes);
  if (const auto read = ReadToEnd(handle.fd(), buffer,
                                  [&](const std::uint8_t* chunk, std::size_t got) {
                                    // The size check at opening does not cover a file that grows
                                    // afterwards, so the limit is enforced again on each chunk
                                    // before it is appended.
                                    if (out.size() + got > limit) return SourceLedgerStatus::kTooLarge;
                                    out.append(reinterpret_cast<const char*>(chunk), got);
                                    return SourceLedgerStatus::kOk;
                                  });
      read != SourceLedgerStatus::kOk) {
    return read;
  }
  io::FileStatus raw;
  // A file of 5,000 bytes truncated to 3,000 during the read fails here, as its state no longer
  // matches. The answer is kIoError, which LoadLedger takes as a reason to try again.
  if (io::GetFileStatus(handle.fd(), raw) != 0 || !raw.regular || raw.size < 0 ||
      static_cast<const NativeFileState&>(raw) != state ||
      out.size() != static_cast<std::uint64_t>(raw.size)) {
    return SourceLedgerStatus::kIoError;
  }
  text = std::move(out);
  return SourceLedgerStatus::kOk;
}

// The local static is initialised once even when threads race. Lock the state's mutex before
// touching the cache or ranks.
LedgerState& ProcessLedgerState() {
  static LedgerState* state = NeverDestroyed(new LedgerState());  // lives for the process
  return *state;
}

// Drops only the cache's own reference; a lookup still holding the shared pointer keeps its map.
void InvalidateLedgerCache(LedgerState& state) {
  state.cache.valid = false;
  state.cache.records.reset();
}

// The caller must hold the state's mutex. `records` is null on any status but kOk, so test the
// status before dereferencing it.
SourceLedgerStatus LoadLedger(LedgerState& state, const std::string& path, bool use_cache,
                              std::shared_ptr<const LedgerRecordMap>& records) {
  records.reset();
  SourceLedgerStatus status = SourceLedgerStatus::kIoError;
  // Only kIoError earns the second attempt, which opens the path afresh and so picks up a file
  // that was replaced or changed during the first. Other failures return at once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    NativeReadHandle handle;
    NativeFileState file_state;
    status = OpenBoundedFile(path, kMaximumLedgerBytes, handle, file_state);
    if (status == SourceLedgerStatus::kIoError) continue;
    if (status != SourceLedgerStatus::kOk) return status;
    // The file is opened even on a hit, since its current status decides whether the cached copy
    // still applies. A cached parse failure is answered the same way, without reading the
    // malformed file again.
    if (use_cache && state.cache.valid && state.cache.path == path && state.cache.state == file_state) {
      records = state.cache.records;
      return state.cache.status;
    }
    std::string text;
    status = ReadOpenedBoundedFile(handle, file_state, kMaximumLedgerBytes, text);
    if (status == SourceLedgerStatus::kIoError) continue;
    if (status != SourceLedgerStatus::kOk) return status;
    LedgerRecordMap parsed;
    const SourceLedgerStatus parse_status =
        ParseLedger(text, kMaximumLedgerBytes, kMaximumLedgerRecords, parsed);
    // Invalidated before refilling and marked valid last: if copying the path or allocating the
    // map throws, the cache is left invalid instead of pairing a new path with old records.
    InvalidateLedgerCache(state);
    state.cache.path = path;
    state.cache.state = file_state;
    state.cache.status = parse_status;
    if (parse_status == SourceLedgerStatus::kOk) {
      state.cache.records = std::make_shared<const LedgerRecordMap>(std::move(parsed));
    }
    state.cache.valid = true;
    records = state.cache.records;
    return parse_status;
  }
  return status;
}

// Records recency: a higher rank means a later use. The ranks belong to one ledger path and are
// cleared when another is used, while the counter keeps rising. The caller must hold the mutex.
void NoteLedgerUse(LedgerState& state, const std::string& path, std::string_view locator) {
  UseRanks& ranks = state.use_ranks;
  if (ranks.path != path) {
    ranks.ranks.clear();
    ranks.path = path;
  }
  const std::uint64_t rank = ++ranks.counter;
  if (auto found = ranks.ranks.find(locator); found != ranks.ranks.end()) {
    found->second = rank;
  } else {
    ranks.ranks.emplace(std::string(locator), rank);
  }
  // With 16,385 entries the median sits at index 8,192. Ranks are distinct, so 8,192 entries fall
  // below it and 8,193 stay, among them the one just noted, which has the highest rank.
  if (ranks.ranks.size() > kMaximumUseRanks) {
    std::vector<std::uint64_t> values;
    values.reserve(ranks.ranks.size());
    for (const auto& entry : ranks.ranks) values.push_back(entry.second);
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    const std::uint64_t median = *middle;
    std::erase_if(ranks.ranks, [median](const auto& entry) { return entry.second < median; });
  }
}

// Takes the mutex itself, so calling it with the mutex held would deadlock.
std::size_t UseRankCount() {
  LedgerState& state = ProcessLedgerState();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.use_ranks.ranks.size();
}

}  // namespace internal

namespace {

// Runs a lookup of the ledger at `path` under the ledger mutex: arguments that are not well formed
// or an empty path give kInvalidArgument, a failed load (through the cache) its status, and
// otherwise `body` answers from the records. Exceptions become kIoError; any answer but kOk leaves
// the output cleared.
template <typename Body>
SourceLedgerStatus GuardedLookup(const std::string& path, bool well_formed, std::string& out,
                                 Body body) noexcept {
  try {
    out.clear();
    internal::LedgerState& state = internal::ProcessLedgerState();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!well_formed || path.empty()) return SourceLedgerStatus::kInvalidArgument;
    // This reference keeps the map alive while `body` runs on it.
    std::shared_ptr<const internal::LedgerRecordMap> records;
    if (const auto loaded = internal::LoadLedger(state, path, true, records);
        loaded != SourceLedgerStatus::kOk) {
      return loaded;
    }
    const SourceLedgerStatus status = body(state, *records);
    if (status != SourceLedgerStatus::kOk) out.clear();
    return status;
  } catch (...) {
    // `body` may have thrown partway through writing its answer.
    out.clear();
    return SourceLedgerStatus::kIoError;
  }
}

}  // namespace

SourceLedgerStatus LocalRightsSourceLedger::Find(std::string_view locator, std::string_view identity,
                                                 std::string& receipt) const {
  const bool well_formed = IsWellFormedLocator(locator) && IsWellFormedIdentity(identity);
  return GuardedLookup(path_, well_formed, receipt,
                       [&](internal::LedgerState& state, const internal::LedgerRecordMap& records) {
                         const auto found = records.find(locator);
                         if (found == records.end()) return SourceLedgerStatus::kNotFound;
                         // Noted before the identity is compared, so a locator whose record names
                         // another identity still counts as used.
                         internal::NoteLedgerUse(state, path_, locator);
                         if (found->second.identity != identity) return SourceLedgerStatus::kIdentityMismatch;
                         const SourceLedgerStatus approval =
                             internal::ClassifyStoredApproval(found->second.identity, found->second.receipt);
                         if (approval == SourceLedgerStatus::kOk) receipt = found->second.receipt;
                         return approval;
                       });
}

// Checks the binding but not the approval gate, so a returned identity does not mean the source is
// approved; Find or FindByIdentity answers that. The use is noted only once the binding holds.
SourceLedgerStatus LocalRightsSourceLedger::FindIdentityByLocator(std::string_view locator,
                                                                  std::string& identity) const {
  return GuardedLookup(path_, IsWellFormedLocator(locator), identity,
                       [&](internal::LedgerState& state, const internal::LedgerRecordMap& records) {
                         const auto found = records.find(locator);
                         if (found == records.end()) return SourceLedgerStatus::kNotFound;
                         const SourceLedgerStatus binding =
                             internal::ValidateReceiptBinding(found->second.identity, found->second.receipt);
                         if (binding == SourceLedgerStatus::kCryptographyUnavailable) return binding;
                         if (binding != SourceLedgerStatus::kOk) return SourceLedgerStatus::kNotFound;
                         internal::NoteLedgerUse(state, path_, locator);
                         identity = found->second.identity;
                         return SourceLedgerStatus::kOk;
                       });
}

// Scans the records because they are keyed by locator, and several locators may carry one
// identity, as with copies of a file. The first approved record wins, and its locator is the one
// noted as used.
SourceLedgerStatus LocalRightsSourceLedger::FindByIdentity(std::string_view identity,
                                                           std::string& receipt) const {
  return GuardedLookup(path_, IsWellFormedIdentity(identity), receipt,
                       [&](internal::LedgerState& state, const internal::LedgerRecordMap& records) {
                         for (const auto& [locator, record] : records) {
                           if (record.identity != identity) continue;
                           const SourceLedgerStatus binding =
                               internal::ValidateReceiptBinding(record.identity, record.receipt);
                           if (binding == SourceLedgerStatus::kCryptographyUnavailable) return binding;
                           // A record that does not bind, or that the gate plainly refuses, does
                           // not end the search, as a later one with the same identity may still
                           // be approved.
                           if (binding != SourceLedgerStatus::kOk) continue;
                           const ApprovalGateResult gate =
                               EvaluateApprovalGate(ApprovalGateInput{record.receipt, {record.identity, {}}});
                           if (gate.approved) {
                             internal::NoteLedgerUse(state, path_, locator);
                             receipt = record.receipt;
                             return SourceLedgerStatus::kOk;
                           }
                           if (gate.reason == GateReason::kCryptographyUnavailable)
                             return SourceLedgerStatus::kCryptographyUnavailable;
                           // An undecided gate ends the scan with an error; going on could finish
                           // in kNotFound and hide that a record was never judged.
                           if (GateReasonIsIndeterminate(gate.reason))
                             return SourceLedgerStatus::kInternalFailure;
                         }
                         return SourceLedgerStatus::kNotFound;
                       });
}

}  // namespace quorbelix::rights
