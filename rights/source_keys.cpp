/*
 * Derives the text keys by which a media source is recognised. A file's locator covers its
 * canonical path, state and a sampled digest, its identity covers every content byte, and its
 * reuse stamp covers the file state alone. Sequence locators and identities fold the per-frame
 * keys together. Callers resolve a locator first and hand it to the identity or stamp functions,
 * which answer kFileChanged when the file no longer yields it; frame locators from
 * ResolveSequenceLocator feed ComputeSequenceIdentity in the same way. The sampled digest memo is
 * the only state kept between calls, and its mutex is not held while a file is read.
 */
#include "rights/source_keys.h"

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "platform/never_destroyed.h"
#include "platform/rights_file_calls.h"
#include "rights/crypto.h"

namespace quorbelix::rights {
namespace io = platform::rights_io;
namespace fs = std::filesystem;

namespace {

// The mode and domain strings below are hashed into the keys, so altering one changes every key of
// its kind and keys stored earlier no longer match.
constexpr std::string_view kLocatorMode = "file-stat-sampled-v2";
constexpr std::string_view kSampledContentDomain = "quorbelix-sampled-content-v1";
constexpr std::string_view kReuseStampDomain = "quorbelix-source-reuse-stamp-v1";
constexpr std::string_view kSequenceLocatorMode = "image-sequence-v1";
constexpr std::string_view kSequenceIdentityDomain = "quorbelix-image-sequence-identity-v1";
constexpr std::string_view kSequenceObservationDomain = "quorbelix-image-sequence-observation-v1";
constexpr std::int64_t kSampleWindowBytes = 65536;
// Up to this size the three windows would touch or overlap, so the whole file is hashed instead.
constexpr std::int64_t kWholeFileSampleLimit = 3 * kSampleWindowBytes;  // 196,608
// Only the read size and the spacing of cancellation polls depend on this; the identity is the
// same for any chunk size.
constexpr std::size_t kIdentityChunkBytes = 262144;
constexpr std::size_t kMaximumCanonicalPathBytes = 65536;
// The memo is searched linearly under its mutex, so this bounds both its memory and the time the
// lock is held.
constexpr std::size_t kSampledDigestMemoEntries = 256;

// ENOTDIR counts as missing because a path that runs through a plain file cannot name anything.
bool IsMissingError(int error) { return error == ENOENT || error == ENOTDIR; }

bool IsMissingError(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

// The length must match exactly and the digits must be lower case, so each digest has one accepted
// spelling and keys can be compared as plain text.
bool IsKey(std::string_view text, std::string_view prefix, std::size_t length) {
  if (text.size() != length || text.substr(0, prefix.size()) != prefix) return false;
  for (char c : text.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Finishes a digest as the key prefix followed by its hexadecimal.
SourceLedgerStatus FinishKey(crypto::Sha256& hash, std::string_view prefix, std::string& key) {
  crypto::Sha256Digest digest{};
  std::string hex;
  if (!hash.Finish(digest) || !crypto::HexEncode(digest, hex))
    return SourceLedgerStatus::kCryptographyUnavailable;
  // The text is appended, not assigned, so key must arrive empty; the callers rely on Guarded
  // having cleared it.
  key.reserve(prefix.size() + hex.size());
  key.append(prefix).append(hex);
  return SourceLedgerStatus::kOk;
}

// Runs an operation, turning any exception into kIoError with the outputs cleared.
template <typename Body, typename Clear>
SourceLedgerStatus Guarded(Body body, Clear clear) noexcept {
  try {
    // Outputs are cleared before the body reads its inputs, so an input must not refer to the same
    // string as an output.
    clear();
    const SourceLedgerStatus status = body();
    // The body may have filled an output before failing; clearing again means a caller sees a
    // value only together with kOk.
    if (status != SourceLedgerStatus::kOk) clear();
    return status;
  } catch (...) {
    // clear may itself be what threw, and a second exception leaving this noexcept function would
    // end the process.
    try {
      clear();
    } catch (...) {
    }
    return SourceLedgerStatus::kIoError;
  }
}

// The last digest sampled for one canonical path. It holds only while state equals the file's
// present state; a larger use means a more recent use.
struct SampledDigestEntry {
  std::string path;
  NativeFileState state;
  crypto::Sha256Digest digest{};
  std::uint64_t use = 0;
};

// The mutex guards both the entries and the counter. The counter only grows, so its values order
// the entries by last use.
struct SampledDigestMemo {
  std::mutex mutex;
  std::vector<SampledDigestEntry> entries;
  std::uint64_t counter = 0;
};

// The local static is initialised once even when several threads make the first call together.
SampledDigestMemo& Memo() {
  static SampledDigestMemo* memo = NeverDestroyed(new SampledDigestMemo());  // lives for the process
  return *memo;
}

// Reads [offset, offset + length) into the digest through the 64 KiB buffer.
SourceLedgerStatus HashWindow(int fd, std::int64_t offset, std::int64_t length,
                              std::vector<std::uint8_t>& buffer, crypto::Sha256& hash) {
  while (length > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(length, kSampleWindowBytes));
    std::size_t got = 0;
    const int error = io::PositionedRead(fd, buffer.data(), want, offset, got);
    // An interrupted read made no progress, so the same range is asked for again.
    if (error == EINTR) continue;
    if (error != 0) return SourceLedgerStatus::kIoError;
    // The range was derived from a size taken earlier, so reaching the end inside it means the
    // file has shrunk since.
    if (got == 0) return SourceLedgerStatus::kFileChanged;
    if (!hash.Update(buffer.data(), got)) return SourceLedgerStatus::kCryptographyUnavailable;
    // A read may return fewer bytes than asked for; the loop goes on from where it stopped until
    // the window is complete.
    offset += static_cast<std::int64_t>(got);
    length -= static_cast<std::int64_t>(got);
  }
  return SourceLedgerStatus::kOk;
}

// Expects a size that is not negative. The size is hashed ahead of the samples, so two files that
// agree in the sampled bytes but differ in length get different digests. An empty file hashes to
// the framing alone.
SourceLedgerStatus DigestSampledContent(int fd, std::int64_t size, crypto::Sha256Digest& digest) {
  crypto::Sha256 hash;
  if (!hash.Begin() || !hash.Update(kSampledContentDomain) || !hash.UpdateByte(0) ||
      !hash.UpdateBigEndian64(static_cast<std::uint64_t>(size))) {
    return SourceLedgerStatus::kCryptographyUnavailable;
  }
  std::vector<std::uint8_t> buffer(kSampleWindowBytes);
  if (size <= kWholeFileSampleLimit) {
    if (const auto status = HashWindow(fd, 0, size, buffer, hash); status != SourceLedgerStatus::kOk)
      return status;
  } else {
    // Windows at the start, middle and end. A file of 1,000,000 bytes is sampled at 0, 467,232 and
    // 934,464. Just above the limit, at 196,609 bytes, the offsets are 0, 65,536 and 131,073, so
    // the windows do not overlap and byte 131,072 is not sampled. A change outside the windows
    // shows only through the file state.
    for (const std::int64_t offset :
         {std::int64_t{0}, size / 2 - kSampleWindowBytes / 2, size - kSampleWindowBytes}) {
      if (const auto status = HashWindow(fd, offset, kSampleWindowBytes, buffer, hash);
          status != SourceLedgerStatus::kOk) {
        return status;
      }
    }
  }
  return hash.Finish(digest) ? SourceLedgerStatus::kOk : SourceLedgerStatus::kCryptographyUnavailable;
}

// Volumes without stable inode numbers, or a volume that cannot be asked.
bool HasSynthesisedInodes(int fd) {
  std::string type;
  // When the type cannot be learned the answer is true, so the locator leaves the inode out rather
  // than resting on a number that may not last.
  if (io::GetFileSystemTypeName(fd, type) != 0) return true;
  return type == "msdos" || type == "exfat";
}

// The locator of an open file whose state the caller took: the sampled digest comes from the
// memo when the path and all seven state values match, else from the file.
SourceLedgerStatus BuildSampledLocator(const std::string& canonical_path, int fd,
                                       const NativeFileState& state, bool inode_stable,
                                       std::string& locator) {
  if (canonical_path.empty() || canonical_path.size() > kMaximumCanonicalPathBytes) {
    return SourceLedgerStatus::kInvalidArgument;
  }
  internal::SampledLocatorFields fields;
  fields.mode.assign(kLocatorMode);
  fields.canonical_path = canonical_path;
  fields.size = static_cast<std::uint64_t>(state.size);
  // The sum is done in unsigned arithmetic, so times before 1970 wrap instead of overflowing a
  // signed value: -1 seconds and 500,000,000 nanoseconds become 2^64 - 500,000,000.
  fields.modification_time_nanoseconds =
      static_cast<std::uint64_t>(state.modification_seconds) * 1000000000u +
      static_cast<std::uint64_t>(state.modification_nanoseconds);
  fields.inode_stable = inode_stable;
  // Filled in even when the inode is not stable; ComposeSampledSourceLocator then hashes zero in
  // its place.
  fields.inode = static_cast<std::uint64_t>(state.inode);

  SampledDigestMemo& memo = Memo();
  bool hit = false;
  {
    std::lock_guard<std::mutex> lock(memo.mutex);
    for (SampledDigestEntry& entry : memo.entries) {
      // The comparison covers device and change time too, which the locator itself leaves out. A
      // change of metadata alone therefore forces a new read, yet the locator comes out the same
      // if size, modification time, inode and samples are unchanged.
      if (entry.path == canonical_path && entry.state == state) {
        entry.use = ++memo.counter;
        fields.sampled_digest = entry.digest;
        hit = true;
        break;
      }
    }
  }
  // The file is read without the lock, so a slow volume does not hold up other threads. Two
  // threads may both miss on one file and both read it; the later one overwrites the entry.
  if (!hit) {
    if (const auto status = DigestSampledContent(fd, state.size, fields.sampled_digest);
        status != SourceLedgerStatus::kOk) {
      return status;
    }
    // The state is taken again on the same descriptor. A write during sampling could mix old and
    // new bytes in the digest, which must reach neither the memo nor a locator.
    io::FileStatus after;
    if (io::GetFileStatus(fd, after) != 0 || !after.regular || after.size < 0 ||
        static_cast<const NativeFileState&>(after) != state) {
      return SourceLedgerStatus::kFileChanged;
    }
    std::lock_guard<std::mutex> lock(memo.mutex);
    SampledDigestEntry* slot = nullptr;
    // Searched again because the lock was released in between and another thread may have added
    // this path. Reusing its slot keeps one entry per path, so a changed file replaces its old
    // digest.
    for (SampledDigestEntry& entry : memo.entries) {
      if (entry.path == canonical_path) {
        slot = &entry;
        break;
      }
    }
    if (slot == nullptr && memo.entries.size() < kSampledDigestMemoEntries) {
      slot = &memo.entries.emplace_back();
    }
    // The memo is full and the path is new, so the entry with the smallest use number gives way.
    // With uses 7, 3 and 9 the entry with 3 is replaced.
    if (slot == nullptr) {
      slot = &memo.entries.front();
      for (SampledDigestEntry& entry : memo.entries) {
        if (entry.use < slot->use) slot = &entry;
      }
    }
    slot->path = canonical_path;
    // The state from before the read is stored; the check above has shown that it still held
    // afterwards.
    slot->state = state;
    slot->digest = fields.sampled_digest;
    slot->use = ++memo.counter;
  }
  return internal::ComposeSampledSourceLocator(fields, locator);
}

// What one look at a path found. CaptureFileSnapshot fills the fields together at the end, so
// after a failure they are all empty or zero.
struct FileSnapshot {
  std::string canonical_path;
  std::int64_t size = 0;
  std::string locator;
};

SourceLedgerStatus CaptureFileSnapshot(const std::string& path, FileSnapshot& snapshot) {
  snapshot = FileSnapshot{};
  if (path.empty()) return SourceLedgerStatus::kInvalidArgument;
  std::error_code ec;
  // Links and relative parts are resolved first, so different spellings of a path to one file give
  // the same locator.
  const fs::path canonical = fs::canonical(path, ec);
  // A missing file is reported as kNotRegularFile, which ResolveSequenceLocator relies on to tell
  // a gap in a sequence from a real read error.
  if (ec) return IsMissingError(ec) ? SourceLedgerStatus::kNotRegularFile : SourceLedgerStatus::kIoError;
  const fs::file_status status = fs::status(canonical, ec);
  if (ec) return SourceLedgerStatus::kIoError;
  // Directories, pipes and devices are turned away here, before anything is opened.
  if (!fs::is_regular_file(status)) return SourceLedgerStatus::kNotRegularFile;
  const std::uintmax_t size = fs::file_size(canonical, ec);
  if (ec) return SourceLedgerStatus::kIoError;

  internal::NativeReadHandle handle;
  if (const auto opened =
          internal::OpenNativeReadHandle(canonical.native(), SourceLedgerStatus::kNotRegularFile, handle);
      opened != SourceLedgerStatus::kOk) {
    return opened;
  }
  NativeFileState state;
  if (const auto captured = internal::CaptureNativeFileState(handle.fd(), state);
      captured != SourceLedgerStatus::kOk) {
    return captured;
  }
  // One size came from the path and the other from the open descriptor. A difference means that
  // the file was replaced or resized between the two steps.
  if (static_cast<std::uintmax_t>(state.size) != size) return SourceLedgerStatus::kFileChanged;
  const bool inode_stable = !HasSynthesisedInodes(handle.fd());
  std::string locator;
  if (const auto built = BuildSampledLocator(canonical.native(), handle.fd(), state, inode_stable, locator);
      built != SourceLedgerStatus::kOk) {
    return built;
  }
  snapshot.canonical_path = canonical.native();
  snapshot.size = state.size;
  snapshot.locator = std::move(locator);
  return SourceLedgerStatus::kOk;
}

// Compares times only; callers check device, inode and size themselves. The change time is
// included because setting the modification time back after a write still moves it.
bool SameTimes(const NativeFileState& a, const NativeFileState& b) {
  return a.modification_seconds == b.modification_seconds &&
         a.modification_nanoseconds == b.modification_nanoseconds && a.change_seconds == b.change_seconds &&
         a.change_nanoseconds == b.change_nanoseconds;
}

// Hashes a sequence's framing: domain, a zero byte, the two range numbers and the frame count.
bool HashSequenceRange(crypto::Sha256& hash, std::string_view domain, std::string_view mode,
                       std::int64_t start, std::int64_t end, std::size_t count) {
  if (!hash.Begin() || !hash.Update(domain)) return false;
  // An empty mode is left out together with its zero byte. Locators therefore hash prefix, 0,
  // mode, 0 and the numbers, while identities and observation keys hash domain, 0 and the numbers.
  if (!mode.empty() && (!hash.UpdateByte(0) || !hash.Update(mode))) return false;
  // Negative range numbers are hashed as their two's complement, so -1 goes in as 2^64 - 1.
  return hash.UpdateByte(0) && hash.UpdateBigEndian64(static_cast<std::uint64_t>(start)) &&
         hash.UpdateBigEndian64(static_cast<std::uint64_t>(end)) && hash.UpdateBigEndian64(count);
}

// Sequence locator and identity: one byte per frame (1 with a key, 0 without) and the key.
SourceLedgerStatus ComposeFramedKeys(std::string_view domain, std::string_view mode, std::string_view prefix,
                                     bool (*well_formed)(std::string_view), std::int64_t start,
                                     std::int64_t end, const std::vector<std::string>& keys,
                                     std::string& out) {
  // The count and every key are checked before hashing begins. Well-formed keys all have one
  // length, which is why they can be hashed below without a length in front.
  if (keys.empty() || keys.size() > kMaximumSequenceFrames) return SourceLedgerStatus::kInvalidArgument;
  for (const std::string& key : keys) {
    if (!key.empty() && !well_formed(key)) return SourceLedgerStatus::kInvalidArgument;
  }
  crypto::Sha256 hash;
  if (!HashSequenceRange(hash, domain, mode, start, end, keys.size())) {
    return SourceLedgerStatus::kCryptographyUnavailable;
  }
  for (const std::string& key : keys) {
    // The marker byte keeps gaps in their place: frames {A, gap} hash as 1 A 0 and {gap, A} as 0 1
    // A, so moving a gap changes the key.
    if (!hash.UpdateByte(key.empty() ? 0 : 1) || (!key.empty() && !hash.Update(key))) {
      return SourceLedgerStatus::kCryptographyUnavailable;
    }
  }
  return FinishKey(hash, prefix, out);
}

}  // namespace

// The switch has no default, so a compiler can warn when a new status has no name here; values
// outside the enumeration fall through to the last return.
const char* ToString(SourceLedgerStatus status) {
  switch (status) {
    case SourceLedgerStatus::kOk: return "ok";
    case SourceLedgerStatus::kNotFound: return "not-found";
    case SourceLedgerStatus::kCancelled: return "cancelled";
    case SourceLedgerStatus::kInvalidArgument: return "invalid-argument";
    case SourceLedgerStatus::kNotRegularFile: return "not-regular-file";
    case SourceLedgerStatus::kFileChanged: return "file-changed";
    case SourceLedgerStatus::kIoError: return "io-error";
    case SourceLedgerStatus::kTooLarge: return "too-large";
    case SourceLedgerStatus::kTooManyRecords: return "too-many-records";
    case SourceLedgerStatus::kMalformed: return "malformed";
    case SourceLedgerStatus::kIdentityMismatch: return "identity-mismatch";
    case SourceLedgerStatus::kReceiptMismatch: return "receipt-mismatch";
    case SourceLedgerStatus::kCryptographyUnavailable: return "cryptography-unavailable";
    case SourceLedgerStatus::kDurabilityFailure: return "durability-failure";
    case SourceLedgerStatus::kInternalFailure: return "internal-failure";
  }
  return "unknown";
}

// Sequence locators carry the same prefix and length, so this accepts them as well and cannot tell
// a file from a sequence.
bool IsWellFormedLocator(std::string_view text) {
  return IsKey(text, kRightsSourceLocatorPrefix, kRightsSourceLocatorPrefix.size() + 64);
}

// Holds for file and sequence identities alike, since both are finished with the same prefix.
bool IsWellFormedIdentity(std::string_view text) {
  return IsKey(text, kRightsSourceIdentityPrefix, kRightsSourceIdentityPrefix.size() + 64);
}

// Reads at most 196,608 bytes of content however large the file is, and none when the memo holds a
// digest for its present state.
SourceLedgerStatus ResolveRegularFileLocator(const std::string& path, std::string& locator) {
  return Guarded(
      [&] {
        FileSnapshot snapshot;
        const SourceLedgerStatus status = CaptureFileSnapshot(path, snapshot);
        if (status == SourceLedgerStatus::kOk) locator = std::move(snapshot.locator);
        return status;
      },
      [&] { locator.clear(); });
}

// Reads the samples afresh without consulting or filling the memo, and returns the bare 64
// hexadecimal digits without a key prefix.
SourceLedgerStatus ComputeSampledContentDigest(const std::string& path, std::string& digest_text) {
  return Guarded(
      [&] {
        internal::NativeReadHandle handle;
        if (const auto opened =
                internal::OpenNativeReadHandle(path, SourceLedgerStatus::kNotRegularFile, handle);
            opened != SourceLedgerStatus::kOk) {
          return opened;
        }
        io::FileStatus status;
        if (io::GetFileStatus(handle.fd(), status) != 0) return SourceLedgerStatus::kIoError;
        if (!status.regular || status.size < 0) return SourceLedgerStatus::kNotRegularFile;
        crypto::Sha256Digest digest{};
        if (const auto hashed = DigestSampledContent(handle.fd(), status.size, digest);
            hashed != SourceLedgerStatus::kOk) {
          return hashed;
        }
        return crypto::HexEncode(digest, digest_text) ? SourceLedgerStatus::kOk
                                                      : SourceLedgerStatus::kCryptographyUnavailable;
      },
      [&] { digest_text.clear(); });
}

// Stamps the file state only after showing that it belongs to the given locator. An open
// descriptor is held between two full snapshots, and the descriptor, the path and both snapshots
// must agree before the stamp is built.
SourceLedgerStatus CaptureSourceReuseStamp(const std::string& path, std::string_view locator,
                                           SourceReuseStamp& stamp) {
  return Guarded(
      [&] {
        if (!IsWellFormedLocator(locator)) return SourceLedgerStatus::kInvalidArgument;
        FileSnapshot first;
        if (const auto status = CaptureFileSnapshot(path, first); status != SourceLedgerStatus::kOk)
          return status;
        // The caller's locator describes an earlier state of the file; a stamp for the present
        // state would tie that locator to other contents.
        if (first.locator != locator) return SourceLedgerStatus::kFileChanged;
        // The snapshot has just seen this path, so if it is missing now that counts as a change.
        internal::NativeReadHandle handle;
        if (const auto opened = internal::OpenNativeReadHandle(first.canonical_path,
                                                               SourceLedgerStatus::kFileChanged, handle);
            opened != SourceLedgerStatus::kOk) {
          return opened;
        }
        io::FileStatus raw;
        if (io::GetFileStatus(handle.fd(), raw) != 0) return SourceLedgerStatus::kIoError;
        if (!raw.regular || raw.size < 0 || raw.size != first.size) return SourceLedgerStatus::kFileChanged;
        // Keeps the seven state values of raw as the reference for the comparisons below.
        const NativeFileState first_state = raw;
        FileSnapshot second;
        NativeFileState descriptor_state, path_state;
        // The descriptor shows whether the opened file changed, and the path shows whether another
        // file took its place. Every failure in this round, read errors included, is reported as
        // kFileChanged.
        if (CaptureFileSnapshot(path, second) != SourceLedgerStatus::kOk || second.locator != first.locator ||
            second.canonical_path != first.canonical_path ||
            internal::CaptureNativeFileState(handle.fd(), descriptor_state) != SourceLedgerStatus::kOk ||
            internal::CapturePathNativeFileState(first.canonical_path, path_state) !=
                SourceLedgerStatus::kOk ||
            descriptor_state != first_state || path_state != first_state) {
          return SourceLedgerStatus::kFileChanged;
        }
        return internal::BuildSourceReuseStamp(first_state, stamp);
      },
      [&] { stamp = SourceReuseStamp{}; });
}

// Hashes the whole file and proves that it stayed the same file throughout. The identity covers
// the content bytes only, without path or times, so a moved or copied file keeps it. File state is
// therefore compared before, during and after the read and never hashed in.
SourceLedgerStatus ComputeRegularFileIdentity(const std::string& path, std::string_view locator,
                                              const CancellationCallback& cancelled, std::string& identity,
                                              SourceReuseStamp* stamp) {
  return Guarded(
      [&] {
        using internal::CancellationRequested;
        if (!IsWellFormedLocator(locator)) return SourceLedgerStatus::kInvalidArgument;
        FileSnapshot first;
        if (const auto status = CaptureFileSnapshot(path, first); status != SourceLedgerStatus::kOk)
          return status;
        // Taken through the path before opening, as the reference for what the descriptor must
        // turn out to be.
        NativeFileState path_state;
        if (first.locator != locator ||
            internal::CapturePathNativeFileState(first.canonical_path, path_state) !=
                SourceLedgerStatus::kOk ||
            path_state.size != first.size) {
          return SourceLedgerStatus::kFileChanged;
        }
        if (CancellationRequested(cancelled)) return SourceLedgerStatus::kCancelled;

        internal::NativeReadHandle handle;
        if (const auto opened = internal::OpenNativeReadHandle(first.canonical_path,
                                                               SourceLedgerStatus::kFileChanged, handle);
            opened != SourceLedgerStatus::kOk) {
          return opened;
        }
        NativeFileState open_state, second_path_state;
        // The descriptor must refer to the file seen at the path, and the path must still name
        // that file after the open. This catches a replacement between the snapshot and the open.
        if (internal::CaptureNativeFileState(handle.fd(), open_state) != SourceLedgerStatus::kOk ||
            open_state.device != path_state.device || open_state.inode != path_state.inode ||
            open_state.size != first.size ||
            internal::CapturePathNativeFileState(first.canonical_path, second_path_state) !=
                SourceLedgerStatus::kOk ||
            second_path_state.device != path_state.device || second_path_state.inode != path_state.inode) {
          return SourceLedgerStatus::kFileChanged;
        }

        crypto::Sha256 hash;
        if (!hash.Begin()) return SourceLedgerStatus::kCryptographyUnavailable;
        std::vector<std::uint8_t> buffer(kIdentityChunkBytes);
        if (CancellationRequested(cancelled)) return SourceLedgerStatus::kCancelled;
        std::uint64_t total = 0;
        if (const auto read = internal::ReadToEnd(handle.fd(), buffer,
                                                  [&](const std::uint8_t* chunk, std::size_t got) {
                                                    // Tested before adding, so the running total cannot
                                                    // wrap and later match the file size by accident.
                                                    if (total > UINT64_MAX - got)
                                                      return SourceLedgerStatus::kFileChanged;
                                                    total += got;
                                                    if (!hash.Update(chunk, got)) {
                                                      return SourceLedgerStatus::kCryptographyUnavailable;
                                                    }
                                                    // Polled after each chunk, so at most 262,144 bytes
                                                    // are read between a cancellation and the stop.
                                                    return CancellationRequested(cancelled)
                                                               ? SourceLedgerStatus::kCancelled
                                                               : SourceLedgerStatus::kOk;
                                                  });
            read != SourceLedgerStatus::kOk) {
          return read;
        }
        if (CancellationRequested(cancelled)) return SourceLedgerStatus::kCancelled;

        NativeFileState end_state;
        // The same descriptor is compared with its state at opening. The total must also equal the
        // final size, so that no byte was missed or added while the file was being read.
        if (internal::CaptureNativeFileState(handle.fd(), end_state) != SourceLedgerStatus::kOk ||
            end_state.device != open_state.device || end_state.inode != open_state.inode ||
            end_state.size != open_state.size || !SameTimes(end_state, open_state) ||
            total != static_cast<std::uint64_t>(end_state.size)) {
          return SourceLedgerStatus::kFileChanged;
        }
        FileSnapshot third;
        NativeFileState third_path_state;
        // The descriptor check cannot notice another file being renamed over the path, because the
        // descriptor still refers to the old one. The path is therefore resolved again and its
        // locator and state compared with those taken before the read.
        if (CaptureFileSnapshot(path, third) != SourceLedgerStatus::kOk || third.locator != locator ||
            third.locator != first.locator || third.size != end_state.size || first.size != end_state.size ||
            internal::CapturePathNativeFileState(third.canonical_path, third_path_state) !=
                SourceLedgerStatus::kOk ||
            third_path_state.device != second_path_state.device ||
            third_path_state.inode != second_path_state.inode ||
            third_path_state.size != second_path_state.size ||
            !SameTimes(third_path_state, second_path_state)) {
          return SourceLedgerStatus::kFileChanged;
        }
        // The identity is written only after all the checks, so a digest of a file that changed
        // midway never gets out.
        if (const auto status = FinishKey(hash, kRightsSourceIdentityPrefix, identity);
            status != SourceLedgerStatus::kOk) {
          return status;
        }
        // The stamp is an optional extra taken from the state that closed the read. Failing to
        // build it leaves an invalid stamp but does not discard the identity.
        if (stamp != nullptr &&
            internal::BuildSourceReuseStamp(end_state, *stamp) != SourceLedgerStatus::kOk) {
          *stamp = SourceReuseStamp{};
        }
        return SourceLedgerStatus::kOk;
      },
      [&] {
        identity.clear();
        if (stamp != nullptr) *stamp = SourceReuseStamp{};
      });
}

// Works from the range and the path texts without touching any file, so it tells which sequence
// was asked for and not what its frames contain.
SourceLedgerStatus ComposeSequenceObservationKey(const RightsSequenceSource& source, std::string& key) {
  return Guarded(
      [&] {
        const auto& paths = source.frame_paths;
        if (paths.empty() || paths.size() > kMaximumSequenceFrames)
          return SourceLedgerStatus::kInvalidArgument;
        crypto::Sha256 hash;
        if (!HashSequenceRange(hash, kSequenceObservationDomain, {}, source.range_start, source.range_end,
                               paths.size())) {
          return SourceLedgerStatus::kCryptographyUnavailable;
        }
        for (const std::string& frame : paths) {
          // The length before each path keeps the boundaries apart: {ab, c} hashes as 2 ab 1 c and
          // {a, bc} as 1 a 2 bc. An empty path still counts, as length 0.
          if (!hash.UpdateBigEndian64(frame.size()) || !hash.Update(frame)) {
            return SourceLedgerStatus::kCryptographyUnavailable;
          }
        }
        return FinishKey(hash, kSequenceObservationPrefix, key);
      },
      [&] { key.clear(); });
}

// Takes a locator for each frame and folds them into one. The frame locators keep the order and
// count of frame_paths, with an empty text for a frame without a file: paths {a, missing, c} give
// {A, empty, C}.
SourceLedgerStatus ResolveSequenceLocator(const RightsSequenceSource& source, std::string& locator,
                                          std::vector<std::string>* frame_locators,
                                          const CancellationCallback& cancelled) {
  return Guarded(
      [&] {
        const auto& paths = source.frame_paths;
        if (paths.empty() || paths.size() > kMaximumSequenceFrames)
          return SourceLedgerStatus::kInvalidArgument;
        std::vector<std::string> locators(paths.size());
        bool found = false;
        for (std::size_t i = 0; i < paths.size(); ++i) {
          if (internal::CancellationRequested(cancelled)) return SourceLedgerStatus::kCancelled;
          if (paths[i].empty()) continue;
          FileSnapshot snapshot;
          const SourceLedgerStatus status = CaptureFileSnapshot(paths[i], snapshot);
          // A missing or non-regular frame is a gap. Other errors end the call, because counting
          // an unreadable frame as a gap would yield the locator of a different sequence.
          if (status == SourceLedgerStatus::kNotRegularFile) continue;
          if (status != SourceLedgerStatus::kOk) return status;
          locators[i] = std::move(snapshot.locator);
          found = true;
        }
        // With gaps alone there is no source to name, so no locator is composed.
        if (!found) return SourceLedgerStatus::kNotRegularFile;
        if (const auto status =
                internal::ComposeSequenceLocator(source.range_start, source.range_end, locators, locator);
            status != SourceLedgerStatus::kOk) {
          return status;
        }
        // Moved out only after the sequence locator exists, so the caller receives both or
        // neither.
        if (frame_locators != nullptr) *frame_locators = std::move(locators);
        return SourceLedgerStatus::kOk;
      },
      [&] {
        locator.clear();
        if (frame_locators != nullptr) frame_locators->clear();
      });
}

// Finds an identity for each frame, from the reuse callback or by hashing, and composes them. The
// frame locators must come from the same source, index for index, since each frame is checked
// against its own.
SourceLedgerStatus ComputeSequenceIdentity(const RightsSequenceSource& source,
                                           const std::vector<std::string>& frame_locators,
                                           const CancellationCallback& cancelled,
                                           const FrameIdentityReuse& reuse, std::string& identity,
                                           std::vector<std::string>* frame_identities,
                                           std::uint64_t* hashed_frames) {
  // These live outside the guarded body so that frames finished before a cancellation or error can
  // still be handed back while the sequence identity is cleared. If 100 frames without gaps stop
  // at index 40 after 10 were reused, the caller gets 40 identities, 60 empty texts and a hashed
  // count of 30.
  std::vector<std::string> identities;
  std::uint64_t hashed = 0;
  bool hand_back = false;
  const SourceLedgerStatus result = Guarded(
      [&] {
        const auto& paths = source.frame_paths;
        if (paths.empty() || paths.size() > kMaximumSequenceFrames || frame_locators.size() != paths.size()) {
          return SourceLedgerStatus::kInvalidArgument;
        }
        // Set only once the arguments have passed, so a refused call hands back an empty list and
        // a count of zero.
        hand_back = true;
        identities.assign(paths.size(), std::string());
        for (std::size_t i = 0; i < paths.size(); ++i) {
          if (internal::CancellationRequested(cancelled)) return SourceLedgerStatus::kCancelled;
          const std::string& frame_locator = frame_locators[i];
          // A gap is settled by the locators. A file that has appeared since is not looked at, so
          // the identity stays in step with the sequence locator.
          if (frame_locator.empty()) continue;
          if (paths[i].empty() || !IsWellFormedLocator(frame_locator))
            return SourceLedgerStatus::kInvalidArgument;
          bool reused = false;
          if (reuse) {
            try {
              // An answer from the callback counts only when it has the form of an identity;
              // anything else, an exception included, means that the frame is hashed.
              reused = reuse(frame_locator, identities[i]) && IsWellFormedIdentity(identities[i]);
            } catch (...) {
              reused = false;
            }
          }
          if (reused) continue;
          identities[i].clear();
          const SourceLedgerStatus status =
              ComputeRegularFileIdentity(paths[i], frame_locator, cancelled, identities[i]);
          if (status == SourceLedgerStatus::kOk) {
            ++hashed;
            continue;
          }
          // This frame had a locator, so a file that is now missing is a change and must not turn
          // into a gap.
          return status == SourceLedgerStatus::kNotRegularFile ? SourceLedgerStatus::kFileChanged : status;
        }
        return internal::ComposeSequenceIdentity(source.range_start, source.range_end, identities, identity);
      },
      [&] { identity.clear(); });
  if (frame_identities != nullptr) {
    frame_identities->clear();
    if (hand_back) *frame_identities = std::move(identities);
  }
  if (hashed_frames != nullptr) *hashed_frames = hand_back ? hashed : 0;
  return result;
}

namespace internal {

// The order and width of the values hashed below define the locator. The path carries its length
// because its size varies, while the numbers and the digest after it have fixed widths and need no
// separators.
SourceLedgerStatus ComposeSampledSourceLocator(const SampledLocatorFields& fields, std::string& locator) {
  return Guarded(
      [&] {
        if (fields.mode.empty() || fields.canonical_path.empty() ||
            fields.canonical_path.size() > kMaximumCanonicalPathBytes) {
          return SourceLedgerStatus::kInvalidArgument;
        }
        crypto::Sha256 hash;
        // The stability byte sets an inode that was left out apart from a stable inode whose
        // number is 0, as both hash a zero in the inode's place. The reserved value is hashed too,
        // so changing it changes the locator.
        const bool hashed = hash.Begin() && hash.Update(kRightsSourceLocatorPrefix) && hash.UpdateByte(0) &&
                            hash.Update(fields.mode) && hash.UpdateByte(0) &&
                            hash.UpdateBigEndian64(fields.reserved) &&
                            hash.UpdateBigEndian64(fields.canonical_path.size()) &&
                            hash.Update(fields.canonical_path) && hash.UpdateBigEndian64(fields.size) &&
                            hash.UpdateBigEndian64(fields.modification_time_nanoseconds) &&
                            hash.UpdateByte(fields.inode_stable ? 1 : 0) &&
                            hash.UpdateBigEndian64(fields.inode_stable ? fields.inode : 0) &&
                            hash.Update(fields.sampled_digest.data(), fields.sampled_digest.size());
        if (!hashed) return SourceLedgerStatus::kCryptographyUnavailable;
        return FinishKey(hash, kRightsSourceLocatorPrefix, locator);
      },
      [&] { locator.clear(); });
}

// Shares its prefix with file locators; the sequence mode hashed after it keeps the two kinds
// apart.
SourceLedgerStatus ComposeSequenceLocator(std::int64_t range_start, std::int64_t range_end,
                                          const std::vector<std::string>& frame_locators,
                                          std::string& locator) {
  return Guarded(
      [&] {
        return ComposeFramedKeys(kRightsSourceLocatorPrefix, kSequenceLocatorMode, kRightsSourceLocatorPrefix,
                                 &IsWellFormedLocator, range_start, range_end, frame_locators, locator);
      },
      [&] { locator.clear(); });
}

// Built from the frames' content identities, so renaming or moving the frames leaves it unchanged,
// while a different range, order or gap alters it.
SourceLedgerStatus ComposeSequenceIdentity(std::int64_t range_start, std::int64_t range_end,
                                           const std::vector<std::string>& frame_identities,
                                           std::string& identity) {
  return Guarded(
      [&] {
        return ComposeFramedKeys(kSequenceIdentityDomain, {}, kRightsSourceIdentityPrefix,
                                 &IsWellFormedIdentity, range_start, range_end, frame_identities, identity);
      },
      [&] { identity.clear(); });
}

// Looks at the open file itself, whatever its path names by now. The assignment keeps just the
// state part of the full file status.
SourceLedgerStatus CaptureNativeFileState(int fd, NativeFileState& state) {
  state = NativeFileState{};
  io::FileStatus status;
  if (io::GetFileStatus(fd, status) != 0) return SourceLedgerStatus::kIoError;
  if (!status.regular || status.size < 0) return SourceLedgerStatus::kNotRegularFile;
  state = status;
  return SourceLedgerStatus::kOk;
}

// Opens the path anew on each call, so it sees the file the path names at that moment. It is used
// on paths already found to be regular files, which is why a missing or non-regular file is
// reported as kFileChanged.
SourceLedgerStatus CapturePathNativeFileState(const std::string& path, NativeFileState& state) {
  state = NativeFileState{};
  NativeReadHandle handle;
  if (const auto opened = OpenNativeReadHandle(path, SourceLedgerStatus::kFileChanged, handle);
      opened != SourceLedgerStatus::kOk) {
    return opened;
  }
  io::FileStatus status;
  if (io::GetFileStatus(handle.fd(), status) != 0) return SourceLedgerStatus::kIoError;
  if (!status.regular || status.size < 0) return SourceLedgerStatus::kFileChanged;
  state = status;
  return SourceLedgerStatus::kOk;
}

NativeReadHandle::~NativeReadHandle() {
  // Descriptor 0 is valid, so only negative values mean that nothing is held.
  if (fd_ >= 0) io::Close(fd_);
}

NativeReadHandle& NativeReadHandle::operator=(NativeReadHandle&& other) noexcept {
  // Without this test a self-move would close the descriptor and leave the handle empty.
  if (this != &other) {
    if (fd_ >= 0) io::Close(fd_);
    fd_ = other.fd_;
    // The source gives up its descriptor, so it is closed once, by the new owner.
    other.fd_ = -1;
  }
  return *this;
}

// The caller chooses the status for a missing file: kNotRegularFile when the path is first looked
// at, kFileChanged when it was seen a moment before. Other open errors, such as refused
// permission, become kIoError.
SourceLedgerStatus OpenNativeReadHandle(const std::string& path, SourceLedgerStatus missing,
                                        NativeReadHandle& handle) {
  // Closes whatever the handle held, so after a failure it is empty.
  handle = NativeReadHandle();
  int fd = -1;
  const int error = io::Open(path, io::kReadOnly, 0, fd);
  if (error != 0) return IsMissingError(error) ? missing : SourceLedgerStatus::kIoError;
  handle = NativeReadHandle(fd);
  return SourceLedgerStatus::kOk;
}

SourceLedgerStatus BuildSourceReuseStamp(const NativeFileState& state, SourceReuseStamp& stamp) {
  stamp = SourceReuseStamp{};
  crypto::Sha256 hash;
  crypto::Sha256Digest digest{};
  bool hashed = hash.Begin() && hash.Update(kReuseStampDomain);
  // Unlike the locator, the stamp covers the device and the change time and leaves out path and
  // content. Each value takes eight bytes, so no separators are needed, and the order is part of
  // the format.
  for (const std::int64_t value :
       {state.device, state.inode, state.size, state.modification_seconds, state.modification_nanoseconds,
        state.change_seconds, state.change_nanoseconds}) {
    // After the first failure the remaining updates are skipped and the failure carries through to
    // the test below.
    hashed = hashed && hash.UpdateBigEndian64(static_cast<std::uint64_t>(value));
  }
  std::string text;
  if (!hashed || !hash.Finish(digest) || !crypto::HexEncode(digest, text)) {
    return SourceLedgerStatus::kCryptographyUnavailable;
  }
  stamp.text = std::move(text);
  // Set last, so a stamp marked valid always has its text.
  stamp.valid = true;
  return SourceLedgerStatus::kOk;
}

// Reads on from the descriptor's current position, so covering a whole file takes a freshly opened
// handle. The buffer must not be empty: a read of zero bytes looks like the end of the file and
// would return kOk at once.
SourceLedgerStatus ReadToEnd(
    int fd, std::vector<std::uint8_t>& buffer,
    const std::function<SourceLedgerStatus(const std::uint8_t*, std::size_t)>& consume) {
  for (;;) {
    std::size_t got = 0;
    const int error = io::Read(fd, buffer.data(), buffer.size(), got);
    if (error == EINTR) continue;
    if (error != 0) return SourceLedgerStatus::kIoError;
    if (got == 0) return SourceLedgerStatus::kOk;
    // Any status but kOk from the consumer ends the reading and is returned unchanged, which is
    // how cancellation and hashing errors get out of the loop.
    if (const SourceLedgerStatus status = consume(buffer.data(), got); status != SourceLedgerStatus::kOk) {
      return status;
    }
  }
}

bool CancellationRequested(const CancellationCallback& cancelled) noexcept {
  // An empty callback means that the work cannot be cancelled.
  if (!cancelled) return false;
  try {
    return cancelled();
  } catch (...) {
    // A callback that throws counts as a request to stop, so the work ends with kCancelled instead
    // of running on without a way to interrupt it.
    return true;
  }
}

}  // namespace internal
}  // namespace quorbelix::rights
