#pragma once
// The keys that name a certified source: locators, identities, reuse stamps and, for image
// sequences, observation keys.
//
// - A locator is a cheap key: the canonical path, size, modification time, inode (where the
//   volume keeps stable inodes) and a digest of at most three 64 KiB samples of the bytes. It
//   finds an earlier certification without reading the whole file.
// - An identity is the SHA-256 of the file's complete bytes; receipts bind to it.
// - A reuse stamp digests the file's status fields, so an identity computed earlier can be
//   reused for a file whose state has not changed.
// - A sequence (up to 50,000 frame files) has a locator and an identity of the same forms,
//   composed from its frames', and an observation key over its frame paths alone.
//
// Conventions: every function returns a SourceLedgerStatus, clears its text outputs on entry,
// leaves them empty (the stamp cleared) on failure and never throws (an exception inside becomes
// kIoError). Keys use lower-case hexadecimal only. A cancellation callback may be empty; one
// that throws counts as a request to cancel. Everything may run on any thread; the only shared
// state is a 256-entry memo of sampled digests, never held while a file is read.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rights_file_calls.h"

namespace quorbelix::rights {

inline constexpr std::string_view kRightsSourceLocatorPrefix = "quorbelix-source-locator:file-stat-v1:";
inline constexpr std::string_view kRightsSourceIdentityPrefix = "quorbelix-source:file-sha256-v1:";
inline constexpr std::string_view kSequenceObservationPrefix = "quorbelix-sequence-observation-v1:";
inline constexpr std::size_t kMaximumSequenceFrames = 50000;

enum class SourceLedgerStatus : std::uint8_t {
  kOk = 0,
  kNotFound = 1,
  kCancelled = 2,
  kInvalidArgument = 3,
  kNotRegularFile = 4,
  kFileChanged = 5,
  kIoError = 6,
  kTooLarge = 7,
  kTooManyRecords = 8,
  kMalformed = 9,
  kIdentityMismatch = 10,
  kReceiptMismatch = 11,
  kCryptographyUnavailable = 12,
  kDurabilityFailure = 13,
  kInternalFailure = 14,
};

// Stable name; "unknown" above 14.
const char* ToString(SourceLedgerStatus status);

using CancellationCallback = std::function<bool()>;

// The status of an open regular file, as the file-call layer takes it.
using platform::rights_io::NativeFileState;

struct SourceReuseStamp {
  std::string text;  // 64 hex digits
  bool valid = false;
};

// Built by the host layer: the frame range as the host reports it and the ordered frame paths
// (an empty path marks a frame without a file).
struct RightsSequenceSource {
  std::int64_t range_start = 0;
  std::int64_t range_end = 0;
  std::vector<std::string> frame_paths;
};

// Well-formed keys: exact prefix, exact length, lower-case hexadecimal after the prefix.
bool IsWellFormedLocator(std::string_view text);
bool IsWellFormedIdentity(std::string_view text);

// The locator of a regular file (symbolic links followed).
SourceLedgerStatus ResolveRegularFileLocator(const std::string& path, std::string& locator);

// The 64-hex sampled content digest of a file: the whole file up to 196,608 bytes, else three
// 65,536-byte windows (start, middle, end).
// Called by tests only; no product code calls it.
SourceLedgerStatus ComputeSampledContentDigest(const std::string& path, std::string& digest);

// A stamp of the file's state, only while the file still has that locator and a stable state.
SourceLedgerStatus CaptureSourceReuseStamp(const std::string& path, std::string_view locator,
                                           SourceReuseStamp& stamp);

// The whole-file identity of the file that carries `locator`, proving nothing changed while it
// was read (kFileChanged otherwise). `stamp` (optional) receives the reuse stamp of the state
// that was read.
SourceLedgerStatus ComputeRegularFileIdentity(const std::string& path, std::string_view locator,
                                              const CancellationCallback& cancelled, std::string& identity,
                                              SourceReuseStamp* stamp = nullptr);

// The observation key of a sequence's frame paths; no file access.
SourceLedgerStatus ComposeSequenceObservationKey(const RightsSequenceSource& source, std::string& key);

// The sequence locator; missing frames count as frames without a file, and kNotRegularFile when
// no frame has one. `frame_locators` (optional) receives one locator per frame, empty for
// missing frames.
SourceLedgerStatus ResolveSequenceLocator(const RightsSequenceSource& source, std::string& locator,
                                          std::vector<std::string>* frame_locators,
                                          const CancellationCallback& cancelled);

// May fill in a known identity for a frame locator and answer true, sparing the read.
using FrameIdentityReuse = std::function<bool(std::string_view frame_locator, std::string& identity)>;

// The sequence identity from the per-frame locators of ResolveSequenceLocator. The identities
// computed so far and the number of frames read are handed back on every return after the
// argument checks.
SourceLedgerStatus ComputeSequenceIdentity(const RightsSequenceSource& source,
                                           const std::vector<std::string>& frame_locators,
                                           const CancellationCallback& cancelled,
                                           const FrameIdentityReuse& reuse, std::string& identity,
                                           std::vector<std::string>* frame_identities,
                                           std::uint64_t* hashed_frames);

namespace internal {

// The inputs of the locator digest, in hashing order.
struct SampledLocatorFields {
  std::string mode;
  std::uint64_t reserved = 0;
  std::string canonical_path;
  std::uint64_t size = 0;
  std::uint64_t modification_time_nanoseconds = 0;
  bool inode_stable = false;
  std::uint64_t inode = 0;
  std::array<std::uint8_t, 32> sampled_digest{};
};

SourceLedgerStatus ComposeSampledSourceLocator(const SampledLocatorFields& fields, std::string& locator);
SourceLedgerStatus ComposeSequenceLocator(std::int64_t range_start, std::int64_t range_end,
                                          const std::vector<std::string>& frame_locators,
                                          std::string& locator);
SourceLedgerStatus ComposeSequenceIdentity(std::int64_t range_start, std::int64_t range_end,
                                           const std::vector<std::string>& frame_identities,
                                           std::string& identity);

// The status of an open descriptor and of a path (see the source file for the failure mapping).
SourceLedgerStatus CaptureNativeFileState(int fd, NativeFileState& state);
SourceLedgerStatus CapturePathNativeFileState(const std::string& path, NativeFileState& state);

// Owns a read-only descriptor.
class NativeReadHandle {
 public:
  NativeReadHandle() = default;
  explicit NativeReadHandle(int fd) : fd_(fd) {}
  ~NativeReadHandle();
  NativeReadHandle(NativeReadHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  NativeReadHandle& operator=(NativeReadHandle&& other) noexcept;
  NativeReadHandle(const NativeReadHandle&) = delete;
  NativeReadHandle& operator=(const NativeReadHandle&) = delete;
  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Opens read-only; `missing` is the answer for ENOENT and ENOTDIR, kIoError for other failures.
SourceLedgerStatus OpenNativeReadHandle(const std::string& path, SourceLedgerStatus missing,
                                        NativeReadHandle& handle);

// The 64-hex reuse stamp of a state.
SourceLedgerStatus BuildSourceReuseStamp(const NativeFileState& state, SourceReuseStamp& stamp);

// Reads from the descriptor's position to the end through `buffer`, retrying on EINTR (other
// read errors give kIoError); `consume` takes each non-empty chunk and ends the read early by
// answering anything but kOk.
SourceLedgerStatus ReadToEnd(
    int fd, std::vector<std::uint8_t>& buffer,
    const std::function<SourceLedgerStatus(const std::uint8_t*, std::size_t)>& consume);

// Polls a cancellation callback; true when it asks to cancel or throws.
bool CancellationRequested(const CancellationCallback& cancelled) noexcept;

}  // namespace internal
}  // namespace quorbelix::rights
