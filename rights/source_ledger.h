#pragma once
// The local rights ledger: for one user on one machine, which sources have been certified. It
// maps a source locator to the source identity and the receipt that approves it, so a source is
// recognised again in a new project, after a project lost its receipt, and after the file moved
// (same identity, new locator).
//
// The file ("rights-ledger-v1.txt" in the user's application folder) is text with line feeds
// only: the header "QUORBELIX-RIGHTS-SOURCE-LEDGER/1", then one line
// "record=" + locator + "|" + identity + "|" + receipt in lower-case hexadecimal per source, in
// strictly ascending bytewise order of locators; at most 4 MiB and 4,096 records.
//
// Threading: every ledger object of a process shares one process-wide state (cache of the parsed
// file keyed on its path and status fields, use ranks, eviction memo) behind one mutex that each
// operation holds for its whole duration. Lookups take no cross-process lock: writers replace
// the file by an atomic rename, so a reader sees the old or the new file. Upsert is the only
// writer; across processes it is serialised by an exclusive flock on "<ledger>.lock".
//
// Every output text is cleared on entry; an exception inside becomes kIoError. A stored record
// whose receipt no longer binds or no longer passes the approval gate counts as absent, except
// when the decision cannot be made (kCryptographyUnavailable, kInternalFailure).

#include <string>
#include <string_view>

#include "rights/source_keys.h"

namespace quorbelix::rights {

inline constexpr std::string_view kLedgerHeader = "QUORBELIX-RIGHTS-SOURCE-LEDGER/1";
inline constexpr std::size_t kMaximumLedgerBytes = 4194304;
inline constexpr std::size_t kMaximumLedgerRecords = 4096;

class LocalRightsSourceLedger {
 public:
  // Does no I/O. An empty path makes every operation answer kInvalidArgument.
  explicit LocalRightsSourceLedger(std::string ledger_path) : path_(std::move(ledger_path)) {}

  const std::string& path() const { return path_; }

  // The receipt stored for the locator when it approves `identity`: kNotFound when there is no
  // ledger, no record or no approval; kIdentityMismatch when the record holds another identity
  // (the lookup still counts as a use of the locator); the load failures otherwise.
  SourceLedgerStatus Find(std::string_view locator, std::string_view identity, std::string& receipt) const;

  // The identity stored for the locator when its receipt binds to it (the gate is not asked).
  SourceLedgerStatus FindIdentityByLocator(std::string_view locator, std::string& identity) const;

  // The receipt of the first record, in locator order, that holds the identity and is approved.
  SourceLedgerStatus FindByIdentity(std::string_view identity, std::string& receipt) const;

  // Stores an approved certification. Checks the receipt against the identity and the gate
  // before any I/O (kReceiptMismatch and friends), then takes the ledger mutex and the
  // cross-process lock (polled every 10 ms for at most 3 s: kIoError, or kCancelled as soon as
  // `cancelled` answers true), evicts the least valuable records to stay within the limits, and
  // replaces the file through a synced, verified temporary file and a directory sync. A damaged
  // ledger is copied to a quarantine name and stays in place until the ledger rewritten from
  // what could be salvaged replaces it, so a crash never leaves the folder without a ledger; a
  // ledger of another format version is never modified. With the lock held, it first removes
  // the temporary files of writers that no longer run; the lock file is never followed through
  // a symbolic link (kIoError). kOk also when the same record was already stored.
  SourceLedgerStatus Upsert(std::string_view locator, std::string_view identity, std::string_view receipt,
                            const CancellationCallback& cancelled);

 private:
  std::string path_;
};

}  // namespace quorbelix::rights
