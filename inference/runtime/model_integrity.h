#pragma once
// Model-file integrity verification: no model or execution-provider file reaches the inference
// runtime before it is proven to be exactly the expected file (file name, byte size, SHA-256).
//
// Hashing runs on a small pool of background workers (at most four, at most half the
// processors). Concurrent callers of one file share one hash (a "flight"); a file verified
// once is remembered by its file-system identity (path the system reports for the open file,
// size, times, device, inode) and is hashed again only when that identity changes. After a
// complete read the identity is captured again, from the open file and from both paths, so a
// file replaced or rewritten while it was hashed never verifies.
//
// A loader never hands the runtime a path: it asks for the verified bytes of the model (read
// once from the open file into memory, hashed from that very buffer) and creates its session
// from them, so a file replaced after its check can never be parsed.
//
// Files are opened without blocking and anything but a regular file (a pipe, a directory, a
// device) is refused before a byte is read.
//
// Every operation may be called from any thread. Failures come back as a Status with failure
// class 0; verification never throws. A cancellation predicate may be empty (never cancels);
// one that throws counts as a cancellation. A waiting caller consults it every 2 ms.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"

namespace quorbelix::inference {

// The expected identity of one file.
struct IntegrityExpectation {
  std::filesystem::path path;
  std::string file_name;           // the exact last path component the file must have
  std::uint64_t size = 0;          // exact byte size
  std::string sha256;              // 64 lowercase hexadecimal characters
  bool provider_artifact = false;  // an execution-provider artifact rather than a model
};

using IntegrityCancelPredicate = std::function<bool()>;

// True, with `out` filled (path, name, allowlisted size and digest, provider artifact false),
// when `file_name` is one of the nine allowlisted model files; false and `out` untouched
// otherwise.
bool ApprovedModelExpectation(const std::filesystem::path& path, std::string_view file_name,
                              IntegrityExpectation& out);

// Queues background verification of the given files, largest first, without waiting. Files
// that cannot be opened, are malformed, already verified or already queued are skipped.
// Never fails. A later verification of the same file joins the queued hash or finds it done.
void PrefetchIntegrityVerification(std::vector<IntegrityExpectation> expectations);

// Verifies `path` as the allowlisted model `file_name`. A name outside the allowlist is code 6
// "Model is not in the compiled allowlist: <file name>".
Status VerifyApprovedModel(const std::filesystem::path& path, std::string_view file_name,
                           const IntegrityCancelPredicate& cancel);

// Verifies `path` as a model with the given name, byte size and digest.
Status VerifyModelWithExactIdentity(const std::filesystem::path& path, std::string_view file_name,
                                    std::uint64_t expected_size, std::string_view expected_sha256,
                                    const IntegrityCancelPredicate& cancel);

// The same for an execution-provider artifact: its status-change time is not part of its
// identity, and its hash goes on when no caller waits for it any more.
Status VerifyProviderArtifactWithExactIdentity(const std::filesystem::path& path, std::string_view file_name,
                                               std::uint64_t expected_size, std::string_view expected_sha256,
                                               const IntegrityCancelPredicate& cancel);

// The whole content of one model file, read into memory from the file that was verified and
// hashed from this buffer. Empty until a verification fills it. Copies share the buffer, which
// is freed with the last copy or by Release (a session keeps its own copy of the model, so the
// buffer may go as soon as the session exists).
class VerifiedModelBytes {
 public:
  VerifiedModelBytes() = default;

  bool empty() const { return !bytes_; }
  const std::uint8_t* data() const { return bytes_ ? bytes_->data() : nullptr; }
  std::size_t size() const { return bytes_ ? bytes_->size() : 0; }
  // The path the caller verified, as given (for messages only; never opened again).
  const std::filesystem::path& path() const { return path_; }
  void Release() { bytes_.reset(); }

 private:
  friend struct VerifiedModelBytesAccess;
  std::filesystem::path path_;
  std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
};

// As VerifyApprovedModel and VerifyModelWithExactIdentity, on the calling thread, delivering
// the verified content in `out`. The file is read once; the digest is computed over the
// buffer that `out` receives, whatever the memo remembers, and the file's identity must be
// unchanged after the read. `out` is emptied first and filled only on success. Cancellation
// is polled before each 1 MiB chunk (code 1). A buffer that cannot be allocated is code 11
// "Model could not be held in memory: <path>".
Status VerifyApprovedModelBytes(const std::filesystem::path& path, std::string_view file_name,
                                const IntegrityCancelPredicate& cancel, VerifiedModelBytes& out);
Status VerifyModelBytesWithExactIdentity(const std::filesystem::path& path, std::string_view file_name,
                                         std::uint64_t expected_size, std::string_view expected_sha256,
                                         const IntegrityCancelPredicate& cancel, VerifiedModelBytes& out);

// Stops and joins the workers; hashes in progress or queued end as cancelled, and their
// waiters receive code 1. Remembered verifications survive, and a later verification starts
// new workers. Never fails.
void ShutdownModelIntegrityVerification();

// Process-wide counts since start, each read on its own (relaxed).
struct ModelIntegrityStatistics {
  std::uint64_t flights_hashed = 0;
  std::uint64_t chunks_read = 0;  // non-empty reads of up to 1 MiB
  std::uint64_t memo_hits = 0;
  std::uint64_t joined_flights = 0;   // callers that joined an existing hash
  std::uint64_t abandoned_waits = 0;  // waits ended by the caller's cancellation
  std::uint64_t prefetched_flights = 0;
  std::uint64_t peak_active_flights = 0;
};
// Called by tests and benchmarks only; no product code calls it.
ModelIntegrityStatistics ModelIntegrityVerificationStatistics();

}  // namespace quorbelix::inference
