/*
 * Proves that a file has its expected name, size and SHA-256, hashing either on background workers
 * or on the caller's thread into a buffer it hands back. A path check opens the file, builds a key
 * from its status, and looks for that key among remembered successes, then among running hashes,
 * before it queues a new one and waits. Both ways share one hashing routine, which remembers the
 * key after its last check. Queues, flight map and worker counts belong to the coordinator's
 * mutex; a flight's waiters, flags and result belong to its own. Where both are held, the
 * coordinator's is taken first.
 */
#include "inference/runtime/model_integrity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "inference/runtime/model_allowlist.h"
#include "inference/runtime/model_integrity_testing.h"
#include "platform/file_identity.h"
#include "platform/never_destroyed.h"
#include "platform/sha256.h"

namespace quorbelix::inference {
namespace {

// Upper limit of one read. The stop condition is tested once per chunk, so a larger value makes
// cancellation slower to take effect, and a smaller one means more reads and more locking of the
// flight's mutex.
constexpr std::size_t kChunkBytes = 1024 * 1024;
// Longest sleep of a waiting caller between two looks at its cancellation predicate. At 2 ms that
// is about 500 predicate calls a second for one waiter, so the predicate should be cheap.
constexpr auto kWaitSlice = std::chrono::milliseconds(2);
constexpr const char* kCancelled = "Model integrity verification was cancelled";

struct Expected {
  std::uint64_t size = 0;
  std::string sha256;
};

// The transparent comparator std::less<> lets find() take a string_view without building a
// std::string. If the table listed a name twice, emplace would keep the first entry and ignore the
// second.
std::map<std::string, Expected, std::less<>> BuildAllowlist() {
  std::map<std::string, Expected, std::less<>> models;
  for (const auto& entry : internal::kApprovedModelFiles)
    models.emplace(entry.file_name, Expected{entry.size, entry.sha256});
  return models;
}

// Filled once when the library is loaded, from the table the build generated.
const std::map<std::string, Expected, std::less<>> kModels = BuildAllowlist();

Status NotAllowlisted(std::string_view file_name) {
  return Status::Error(StatusCode::kFailedPrecondition,
                       "Model is not in the compiled allowlist: " + std::string(file_name));
}

// ---- Test hooks -------------------------------------------------------------------------

std::mutex& HooksMutex() {
  // The static is initialized once, even with several threads arriving together. It stays alive
  // through process exit, so a thread that still asks for the hooks then does not meet a destroyed
  // mutex.
  static auto* mutex = NeverDestroyed(new std::mutex);
  return *mutex;
}
// The current hooks, held by pointer. Read or replace the slot with HooksMutex held; the pointer
// starts out at a default object, so users test the single hooks and not the pointer.
std::shared_ptr<const ModelIntegrityTestHooks>& HooksSlot() {
  static auto* slot = NeverDestroyed(
      new std::shared_ptr<const ModelIntegrityTestHooks>(std::make_shared<ModelIntegrityTestHooks>()));
  return *slot;
}
// Returns a snapshot. Installing other hooks replaces the pointer in the slot and leaves the old
// object alone, so a hash or wait that took its copy at the start keeps the same hooks to its end.
std::shared_ptr<const ModelIntegrityTestHooks> Hooks() {
  std::lock_guard lock(HooksMutex());
  return HooksSlot();
}

// ---- Identity ---------------------------------------------------------------------------

struct VerificationKey {
  std::filesystem::path canonical_path;
  std::uint64_t expected_size = 0;
  std::string expected_sha256;
  std::int64_t file_size = 0;
  std::int64_t modification_time = 0;
  // Left at 0 for provider artifacts, so a change that touches nothing but this time does not make
  // them a different file.
  std::int64_t status_change_time = 0;
  std::int64_t creation_time = 0;
  std::int64_t device = 0;
  std::uint64_t inode = 0;
  // Part of the key because it decides whether a hash goes on without waiters. The same file
  // checked once as a model and once as a provider artifact therefore gets two separate flights
  // and two memo entries.
  bool provider_artifact = false;

  // Compares every member, so a field added to the key takes part in equality without further
  // work. It should then be mixed into the hash below as well, to keep keys that differ in that
  // field apart.
  bool operator==(const VerificationKey&) const = default;
};

struct VerificationKeyHash {
  std::size_t operator()(const VerificationKey& key) const {
    std::size_t seed = 0;
    // Folds one value into the running seed. The seed's earlier state enters through the shifts,
    // so the order of the mix calls matters: equal values in two different fields do not simply
    // cancel out, as they would with a plain xor.
    auto mix = [&seed](std::size_t value) {
      seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    };
    mix(std::filesystem::hash_value(key.canonical_path));
    mix(std::hash<std::uint64_t>{}(key.expected_size));
    mix(std::hash<std::string>{}(key.expected_sha256));
    mix(std::hash<std::int64_t>{}(key.file_size));
    mix(std::hash<std::int64_t>{}(key.modification_time));
    mix(std::hash<std::int64_t>{}(key.status_change_time));
    mix(std::hash<std::int64_t>{}(key.creation_time));
    mix(std::hash<std::int64_t>{}(key.device));
    mix(std::hash<std::uint64_t>{}(key.inode));
    mix(std::hash<bool>{}(key.provider_artifact));
    return seed;
  }
};

// Sole owner of an open descriptor, together with the key captured from it and the path the caller
// gave. Copying is disabled because two owners would close the same descriptor twice, and the
// second close could hit an unrelated file that had reused the number.
class OpenedArtifact {
 public:
  OpenedArtifact() = default;
  OpenedArtifact(const OpenedArtifact&) = delete;
  OpenedArtifact& operator=(const OpenedArtifact&) = delete;
  // The member initializers run first, so fd is -1 when the assignment calls Close, which then has
  // nothing to close.
  OpenedArtifact(OpenedArtifact&& other) noexcept { *this = std::move(other); }
  OpenedArtifact& operator=(OpenedArtifact&& other) noexcept {
    // Without this test a self-move would close the descriptor and then carry on with its stale
    // number.
    if (this != &other) {
      Close();
      fd = std::exchange(other.fd, -1);
      key = std::move(other.key);
      requested_path = std::move(other.requested_path);
    }
    return *this;
  }
  ~OpenedArtifact() { Close(); }

  void Close() {
    // Zero is a valid descriptor, hence the test for >= 0; -1 means none. Resetting fd afterwards
    // makes a second call, such as the one from the destructor, harmless.
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  int fd = -1;
  VerificationKey key;
  std::filesystem::path requested_path;
};

Status IdentityUnreadable(const std::filesystem::path& path) {
  return Status::Error(StatusCode::kFailedPrecondition,
                       "Model file identity could not be read: " + path.string());
}

// Builds the key of the file open on `fd` from its status.
Status CaptureHandleKey(int fd, const std::filesystem::path& canonical_path, std::uint64_t expected_size,
                        std::string_view expected_sha256, bool provider_artifact,
                        const std::filesystem::path& requested_path, VerificationKey& key) {
  // fstat asks about the open descriptor and not the path, so the answer stays with the file that
  // will be read even if the path is pointed elsewhere. The non-negative size lets callers cast it
  // to an unsigned type without getting a huge number.
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0)
    return IdentityUnreadable(requested_path);
  key.canonical_path = canonical_path;
  key.expected_size = expected_size;
  key.expected_sha256 = std::string(expected_sha256);
  key.file_size = info.st_size;
  key.modification_time = platform::ClampedNanoseconds(info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
  // The same rule applies when the key is captured again after hashing, so both captures hold 0
  // for a provider artifact and compare equal.
  key.status_change_time =
      provider_artifact ? 0 : platform::ClampedNanoseconds(info.st_ctim.tv_sec, info.st_ctim.tv_nsec);
  key.creation_time = platform::OpenFileCreationTimeNanoseconds(fd);
  key.device = static_cast<std::int64_t>(info.st_dev);
  key.inode = static_cast<std::uint64_t>(info.st_ino);
  key.provider_artifact = provider_artifact;
  return Status::Ok();
}

// Opens the file and captures its key in one step. The work is done on a local object: each
// failure return closes the descriptor through its destructor, and `out` is replaced on success
// alone.
Status OpenVerificationArtifact(const std::filesystem::path& path, std::uint64_t expected_size,
                                std::string_view expected_sha256, bool provider_artifact,
                                OpenedArtifact& out) {
  OpenedArtifact artifact;
  artifact.requested_path = path;
  // Without O_NONBLOCK, opening a pipe waits for a writer that may never come, out of reach of
  // any cancellation; a regular file reads the same either way, and the key check below
  // refuses everything else before a byte is read.
  artifact.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (artifact.fd < 0) {
    return Status::Error(StatusCode::kFailedPrecondition, "Model is missing or unreadable: " + path.string());
  }
  // The path is asked of the descriptor, so it belongs to the file actually opened. Two callers
  // that reach one file through a symbolic link and directly thus get the same canonical path and
  // can share a hash.
  const std::optional<std::filesystem::path> canonical = platform::OpenFilePath(artifact.fd);
  if (!canonical) {
    return Status::Error(StatusCode::kFailedPrecondition,
                         "Model canonical path could not be read: " + path.string());
  }
  Status captured = CaptureHandleKey(artifact.fd, canonical->lexically_normal(), expected_size,
                                     expected_sha256, provider_artifact, path, artifact.key);
  if (!captured.ok()) return captured;
  out = std::move(artifact);
  return Status::Ok();
}

// Upper-case digits are refused because the computed digest is written in lower case and compared
// as text; an upper-case digest could never match, even for the right file.
bool IsLowerHexDigest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Callers run this without holding any lock of this file, so a slow predicate holds up its own
// caller and not the workers or other waiters.
bool CancelRequested(const IntegrityCancelPredicate& cancel) {
  if (!cancel) return false;
  try {
    return cancel();
  } catch (...) {
    return true;
  }
}

Status Cancelled() { return Status::Error(StatusCode::kCancelled, kCancelled); }

// ---- Memo and counters ------------------------------------------------------------------

struct Memo {
  std::mutex mutex;
  std::unordered_set<VerificationKey, VerificationKeyHash> keys;

  bool Contains(const VerificationKey& key) {
    std::lock_guard lock(mutex);
    return keys.count(key) != 0;
  }
  void Insert(const VerificationKey& key) {
    std::lock_guard lock(mutex);
    keys.insert(key);
  }
};

// Lives until the process ends (never destroyed, so no exit-time destructor races a worker).
Memo& TheMemo() {
  static auto* memo = NeverDestroyed(new Memo);
  return *memo;
}

// Plain event counts. Relaxed ordering is enough because no decision in this file depends on them
// and they publish no other data.
struct Counters {
  std::atomic<std::uint64_t> flights_hashed{0};
  std::atomic<std::uint64_t> chunks_read{0};
  std::atomic<std::uint64_t> memo_hits{0};
  std::atomic<std::uint64_t> joined_flights{0};
  std::atomic<std::uint64_t> abandoned_waits{0};
  std::atomic<std::uint64_t> prefetched_flights{0};
  std::atomic<std::uint64_t> peak_active_flights{0};
};
Counters g_counters;

void Count(std::atomic<std::uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

// ---- Flights and the coordinator ----------------------------------------------------------

struct VerificationFlight {
  VerificationKey key;
  OpenedArtifact artifact;
  std::mutex mutex;
  std::condition_variable changed;
  // Callers inside WaitForFlight. The creator starts it at 1, or at 0 for a prefetch; each joiner
  // adds one before waiting, and each takes it back on leaving, with a result or without.
  std::uint64_t waiters = 0;
  // Set when the last interested caller gives up or when shutdown begins, and not cleared again.
  // Together with `waiters` at 0 it tells a newcomer that this flight must be replaced, not
  // joined.
  bool cancelled = false;
  bool completed = false;
  bool prefetch = false;
  Status result;

  // Whether nobody wants the result any more (called with `mutex` held). Prefetches and
  // provider artifacts finish without waiters, so their success can be remembered.
  bool StopRequestedLocked() const {
    return cancelled || (waiters == 0 && !prefetch && !key.provider_artifact);
  }
};
using FlightPtr = std::shared_ptr<VerificationFlight>;

// Shared state of the worker pool; `mutex` guards every member. A flight sits in one of the two
// queues until a worker moves it to `active`, and stays in `flights` from queueing until it
// completes, unless a newer flight for the same key takes its place there.
struct VerificationCoordinator {
  std::mutex mutex;
  std::condition_variable wake;
  std::unordered_map<VerificationKey, FlightPtr, VerificationKeyHash> flights;
  // Flights a caller is waiting for. Workers empty this queue before they touch `prefetch`.
  std::deque<FlightPtr> urgent;
  std::deque<FlightPtr> prefetch;
  std::vector<FlightPtr> active;
  bool stopping = false;
  std::vector<std::thread> workers;
  // Workers that hold no flight, including those just started that have not run yet. The starter
  // adds one, a worker subtracts one when it takes a flight or exits, and adds it back after
  // completion. A missed step would start too many threads or too few.
  std::size_t idle_workers = 0;
};

VerificationCoordinator& Coordinator() {
  // Kept for the life of the process. Destroying it at exit would also destroy the thread objects,
  // and destroying a std::thread that is still joinable ends the program through std::terminate.
  static auto* coordinator = NeverDestroyed(new VerificationCoordinator);
  return *coordinator;
}

void WorkerMain();

unsigned ProcessorCount() {
  if (const auto hooks = Hooks(); hooks->processor_count) return *hooks->processor_count;
  return std::thread::hardware_concurrency();
}

// Starts workers until `wanted` are idle or the cap is reached. Success when at least one
// worker exists afterwards.
Status StartWorkersLocked(VerificationCoordinator& c, std::size_t wanted) {
  const std::size_t cap = ModelIntegrityWorkerCap(ProcessorCount());
  std::string error = "no worker thread";
  while (c.idle_workers < wanted && c.workers.size() < cap) {
    try {
      if (Hooks()->fail_thread_start)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      c.workers.emplace_back(WorkerMain);
      ++c.idle_workers;
    } catch (const std::exception& e) {
      // A failed start ends the loop but is reported only when there are no workers at all, since
      // an existing worker will get to the queued flights in time.
      error = e.what();
      break;
    }
  }
  if (!c.workers.empty()) return Status::Ok();
  return Status::Error(StatusCode::kInternal, "Model integrity worker could not start: " + error);
}

// Reopens `path` and compares the identity of what it names now with `expected`.
bool PathStillNames(const std::filesystem::path& path, const VerificationKey& expected) {
  OpenedArtifact reopened;
  return OpenVerificationArtifact(path, expected.expected_size, expected.expected_sha256,
                                  expected.provider_artifact, reopened)
             .ok() &&
         reopened.key == expected;
}

// Writes the high half of each byte first. For the byte 0xAF, b >> 4 is 10 and gives 'a', b & 15
// is 15 and gives 'f', so the text is "af".
std::string HexDigest(const platform::Sha256Digest::Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 15]);
  }
  return text;
}

// Reads the open file from its start and feeds every byte to the digest, then proves that the
// file and both paths still are what was opened and that the digest is the expected one; on
// success the key joins the memo. With `whole` (room for exactly the expected size) the bytes
// are read into it, so the buffer holds precisely what was hashed.
Status HashOpenedArtifact(const OpenedArtifact& artifact, const std::function<bool()>& stop,
                          std::uint8_t* whole) {
  const auto hooks = Hooks();
  const std::filesystem::path& path = artifact.requested_path;
  const VerificationKey& key = artifact.key;
  const int fd = artifact.fd;
  std::unique_ptr<std::uint8_t[]> chunk_buffer;
  if (whole == nullptr) {
    chunk_buffer.reset(new (std::nothrow) std::uint8_t[kChunkBytes]());
    if (!chunk_buffer) return Status::Error(StatusCode::kInternal, "Model SHA-256 initialization failed");
  }
  // The digest must cover the file from byte 0, so the read position is set explicitly and not
  // assumed.
  if (hooks->fail_seek || ::lseek(fd, 0, SEEK_SET) != 0) {
    return Status::Error(StatusCode::kFailedPrecondition,
                         "Model read position could not be reset: " + path.string());
  }
  platform::Sha256Digest digest;
  if (!digest.Init()) return Status::Error(StatusCode::kInternal, "Model SHA-256 initialization failed");
  const std::uint64_t capacity = key.expected_size;
  std::uint64_t offset = 0;
  for (std::uint64_t chunk = 0;; ++chunk) {
    // On a worker this asks whether the flight is still wanted; on the bytes path it asks the
    // caller's predicate. It is tested before the read, so a cancelled hash does no further input.
    if (stop()) return Cancelled();
    std::uint8_t overflow = 0;
    std::uint8_t* target = chunk_buffer.get();
    std::size_t wanted = kChunkBytes;
    if (whole != nullptr) {
      // Past the expected size one byte is enough to tell that the file grew.
      target = offset < capacity ? whole + offset : &overflow;
      // For an expected size of 2,621,440 bytes, full reads ask for 1,048,576, then 1,048,576,
      // then 524,288 bytes. The next read asks for 1 byte into `overflow`: 0 means the file ended
      // where it should, 1 means it grew.
      wanted = offset < capacity
                   ? static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBytes, capacity - offset))
                   : 1;
    }
    ssize_t got = -1;
    if (!hooks->fail_read) {
      do {
        got = ::read(fd, target, wanted);
      } while (got < 0 && errno == EINTR);
    }
    if (got < 0) {
      return Status::Error(StatusCode::kFailedPrecondition,
                           "Model could not be read completely: " + path.string());
    }
    // Zero marks the end of the file. A short read is not the end: the offset moves by what
    // actually arrived, and the next read continues from there.
    if (got == 0) break;
    if (whole != nullptr && target == &overflow) {
      return Status::Error(StatusCode::kFailedPrecondition,
                           "Model changed during integrity verification: " + path.string());
    }
    offset += static_cast<std::uint64_t>(got);
    Count(g_counters.chunks_read);
    if (!digest.Update(target, static_cast<std::size_t>(got))) {
      return Status::Error(StatusCode::kInternal, "Model SHA-256 update failed");
    }
    if (hooks->after_chunk) hooks->after_chunk(path, chunk);
  }
  if (stop()) return Cancelled();
  platform::Sha256Digest::Bytes bytes{};
  if (!digest.Final(bytes)) return Status::Error(StatusCode::kInternal, "Model SHA-256 finalization failed");

  // The digest describes what was read; it counts only if the file and both paths still are
  // what was opened.
  VerificationKey again;
  Status captured = CaptureHandleKey(fd, key.canonical_path, key.expected_size, key.expected_sha256,
                                     key.provider_artifact, path, again);
  if (!captured.ok()) return captured;
  // A difference in size or in a time means the file was touched while it was read, so the digest
  // may describe a mixture of old and new content. The offset test catches a file that ended
  // before the buffer was full.
  if (!(again == key) || (whole != nullptr && offset != capacity)) {
    return Status::Error(StatusCode::kFailedPrecondition,
                         "Model changed during integrity verification: " + path.string());
  }
  if (!PathStillNames(key.canonical_path, key)) {
    return Status::Error(StatusCode::kFailedPrecondition,
                         "Verified model path no longer names the hashed file: " + path.string());
  }
  // Skipped when the caller's path is already the canonical one, which was checked just above.
  // Otherwise it may be a link or a relative path that now leads to another file.
  if (path != key.canonical_path && !PathStillNames(path, key)) {
    return Status::Error(StatusCode::kFailedPrecondition,
                         "Requested model path changed during verification: " + path.string());
  }
  if (HexDigest(bytes) != key.expected_sha256) {
    return Status::Error(StatusCode::kFailedPrecondition,
                         "Validation model SHA-256 mismatch: " + path.string());
  }
  // Reached after the identity, path and digest checks have all passed. An earlier insert would
  // let later callers skip the hash of a file that had not been proven.
  TheMemo().Insert(key);
  return Status::Ok();
}

// Hashes one flight's file on a worker.
Status HashFlight(VerificationFlight& flight) {
  const std::function<bool()> stop = [&flight] {
    std::lock_guard lock(flight.mutex);
    return flight.StopRequestedLocked();
  };
  // A flight may lose its last waiter, or be cancelled by shutdown, while still in the queue.
  // Testing here keeps such a flight out of the hashed count and avoids allocating a chunk buffer
  // for it.
  if (stop()) return Cancelled();
  Count(g_counters.flights_hashed);
  return HashOpenedArtifact(flight.artifact, stop, nullptr);
}

void CompleteVerification(VerificationCoordinator& c, const FlightPtr& flight) {
  Status result;
  try {
    result = HashFlight(*flight);
  } catch (...) {
    // Only an allocation can throw here; the file was not read to its end.
    result = Status::Error(StatusCode::kFailedPrecondition,
                           "Model could not be read completely: " + flight->artifact.requested_path.string());
  }
  {
    // The result is published before the flight leaves the map. A caller that finds the flight in
    // between takes the finished result; one that comes after the removal finds a success in the
    // memo.
    std::lock_guard lock(flight->mutex);
    flight->result = std::move(result);
    flight->completed = true;
  }
  flight->changed.notify_all();
  std::lock_guard lock(c.mutex);
  // The map may already hold a newer flight under the same key, put there because this one was
  // abandoned or had failed. Erasing by key alone would remove that newer flight, and later
  // callers could no longer join it.
  if (auto it = c.flights.find(flight->key); it != c.flights.end() && it->second == flight)
    c.flights.erase(it);
  c.active.erase(std::remove(c.active.begin(), c.active.end(), flight), c.active.end());
  ++c.idle_workers;
}

// Body of each worker. It holds the coordinator's mutex except while it sleeps or hashes, so
// taking a flight, adjusting the idle count and updating `active` form one step for other threads.
void WorkerMain() {
  VerificationCoordinator& c = Coordinator();
  std::unique_lock lock(c.mutex);
  for (;;) {
    c.wake.wait(lock, [&c] { return c.stopping || !c.urgent.empty() || !c.prefetch.empty(); });
    // Empty queues after the wait mean that the pool is stopping. Workers leave only then: flights
    // still queued at shutdown are taken and completed as cancelled, so their waiters get an
    // answer.
    if (c.urgent.empty() && c.prefetch.empty()) {
      --c.idle_workers;
      return;
    }
    std::deque<FlightPtr>& queue = c.urgent.empty() ? c.prefetch : c.urgent;
    FlightPtr flight = std::move(queue.front());
    queue.pop_front();
    --c.idle_workers;
    c.active.push_back(flight);
    const std::uint64_t active = c.active.size();
    std::uint64_t peak = g_counters.peak_active_flights.load(std::memory_order_relaxed);
    // Raises the peak to `active` unless it is already as high. A failed exchange reloads `peak`,
    // so the comparison is made again with the current value.
    while (active > peak &&
           !g_counters.peak_active_flights.compare_exchange_weak(peak, active, std::memory_order_relaxed)) {
    }
    lock.unlock();
    CompleteVerification(c, flight);
    lock.lock();
  }
}

// Waits for a flight in which the caller is already counted as a waiter, and gives up that count
// on either way out. A caller that cancels leaves at once without waiting for the worker to stop.
Status WaitForFlight(const FlightPtr& flight, const IntegrityCancelPredicate& cancel) {
  const auto hooks = Hooks();
  std::unique_lock lock(flight->mutex);
  for (;;) {
    if (flight->completed) {
      --flight->waiters;
      return flight->result;
    }
    if (hooks->instead_of_wait) {
      lock.unlock();
      // The hook runs with the flight unlocked, so the worker can complete the flight meanwhile;
      // that is why `completed` is tested again after relocking.
      hooks->instead_of_wait(kWaitSlice);
      lock.lock();
    } else {
      flight->changed.wait_for(lock, kWaitSlice);
    }
    if (flight->completed) continue;
    // The predicate is foreign code of unknown duration. Calling it with the flight locked would
    // block the worker, which takes this mutex before every chunk.
    lock.unlock();
    const bool stop = CancelRequested(cancel);
    lock.lock();
    // If the flight completed while the predicate ran, the finished result wins over the
    // cancellation.
    if (!stop || flight->completed) continue;
    --flight->waiters;
    // With three waiters, the first two to cancel just lower the count to 1 and the hash goes on;
    // the third brings it to 0 and marks the flight as abandoned. Prefetches and provider
    // artifacts are left to finish.
    if (flight->waiters == 0 && !flight->prefetch && !flight->key.provider_artifact) flight->cancelled = true;
    lock.unlock();
    flight->changed.notify_all();
    Count(g_counters.abandoned_waits);
    return Cancelled();
  }
}

// The checks every verification makes before hashing: cancellation, the file name, the digest's
// form, opening the file and its size.
Status OpenRequestedArtifact(const std::filesystem::path& path, std::string_view file_name,
                             std::uint64_t expected_size, std::string_view expected_sha256,
                             const IntegrityCancelPredicate& cancel, bool provider_artifact,
                             OpenedArtifact& artifact) {
  if (CancelRequested(cancel)) return Cancelled();
  // Compares the last path component alone, before the file is opened. A path that ends in a
  // separator has an empty last component and is refused here unless the expected name is empty
  // too.
  if (path.filename() != std::filesystem::path(file_name)) {
    return Status::Error(StatusCode::kFailedPrecondition,
                         "Validation model filename mismatch: " + path.string());
  }
  if (!IsLowerHexDigest(expected_sha256)) {
    return Status::Error(StatusCode::kInvalidArgument,
                         "Validation model SHA-256 must be 64 lowercase hexadecimal characters");
  }
  Status opened = OpenVerificationArtifact(path, expected_size, expected_sha256, provider_artifact, artifact);
  if (!opened.ok()) return opened;
  // The size comes from the open descriptor, so a wrong length is reported without reading or
  // hashing anything, and on the bytes path before a buffer is allocated.
  if (static_cast<std::uint64_t>(artifact.key.file_size) != expected_size) {
    return Status::Error(StatusCode::kFailedPrecondition, "Validation model size mismatch: " + path.string());
  }
  return Status::Ok();
}

// Finds the cheapest way to an answer: a remembered key, a running hash of the same key, or a new
// flight. The file is opened in each case, since the key comes from the open file.
Status VerifyWithExactIdentity(const std::filesystem::path& path, std::string_view file_name,
                               std::uint64_t expected_size, std::string_view expected_sha256,
                               const IntegrityCancelPredicate& cancel, bool provider_artifact) {
  OpenedArtifact artifact;
  Status opened = OpenRequestedArtifact(path, file_name, expected_size, expected_sha256, cancel,
                                        provider_artifact, artifact);
  if (!opened.ok()) return opened;
  if (TheMemo().Contains(artifact.key)) {
    Count(g_counters.memo_hits);
    return Status::Ok();
  }

  VerificationCoordinator& c = Coordinator();
  FlightPtr flight;
  {
    std::lock_guard lock(c.mutex);
    if (c.stopping)
      return Status::Error(StatusCode::kCancelled, "Model integrity verification is shutting down");
    const auto existing = c.flights.find(artifact.key);
    if (existing != c.flights.end()) {
      const FlightPtr& candidate = existing->second;
      std::lock_guard flight_lock(candidate->mutex);
      // Such a flight will end as cancelled though nobody cancelled on behalf of this new caller,
      // so joining it would hand over a stranger's cancellation. A failed flight that is still in
      // the map is likewise not reused, which gives the caller a fresh attempt.
      const bool abandoned = !candidate->completed && candidate->cancelled && candidate->waiters == 0;
      const bool failed = candidate->completed && !candidate->result.ok();
      if (!abandoned && !failed) {
        // Counted while both mutexes are held, so the flight cannot be given up by its last waiter
        // between the decision to join and the wait.
        ++candidate->waiters;
        flight = candidate;
      }
    }
    if (flight) {
      Count(g_counters.joined_flights);
      // The flight reads through its own descriptor; this one would otherwise stay open for the
      // whole wait.
      artifact.Close();
    } else {
      // A flight may have succeeded and left the map after the first memo lookup but before the
      // lock was taken. Its key enters the memo before the flight leaves the map, so this second
      // look finds it and saves a repeated hash.
      if (existing == c.flights.end() && TheMemo().Contains(artifact.key)) {
        Count(g_counters.memo_hits);
        return Status::Ok();
      }
      // Done before the flight is created and queued. If no worker can be started, the caller gets
      // the error and no flight is left in the map that nobody would ever complete.
      Status started = StartWorkersLocked(c, 1);
      if (!started.ok()) return started;
      flight = std::make_shared<VerificationFlight>();
      flight->key = artifact.key;
      flight->artifact = std::move(artifact);
      flight->waiters = 1;
      // Assignment and not emplace, because an abandoned or failed flight may still occupy this
      // key and has to be replaced.
      c.flights[flight->key] = flight;
      c.urgent.push_back(flight);
      // Tries to have one idle worker for each queued flight, up to the cap. The returned status
      // can be ignored, since the call above already made sure that a worker exists.
      StartWorkersLocked(c, c.urgent.size() + c.prefetch.size());
      c.wake.notify_one();
    }
  }
  return WaitForFlight(flight, cancel);
}

}  // namespace

// Declared outside the unnamed namespace because the friend declaration in the header names a type
// of the enclosing namespace; one inside would be a different type without access to the private
// members.
struct VerifiedModelBytesAccess {
  static void Fill(VerifiedModelBytes& out, const std::filesystem::path& path,
                   std::shared_ptr<const std::vector<std::uint8_t>> bytes) {
    out.path_ = path;
    out.bytes_ = std::move(bytes);
  }
};

namespace {

// The bytes path: the caller's thread reads the whole file into one buffer and hashes that
// buffer. A remembered identity is not enough here, since these bytes are what the runtime
// will parse.
Status VerifyBytesWithExactIdentity(const std::filesystem::path& path, std::string_view file_name,
                                    std::uint64_t expected_size, std::string_view expected_sha256,
                                    const IntegrityCancelPredicate& cancel, VerifiedModelBytes& out) {
  // Emptied before any check, so a reused object does not keep the bytes of an earlier file after
  // a failure.
  out = VerifiedModelBytes();
  OpenedArtifact artifact;
  Status status =
      OpenRequestedArtifact(path, file_name, expected_size, expected_sha256, cancel, false, artifact);
  if (!status.ok()) return status;
  std::shared_ptr<std::vector<std::uint8_t>> buffer;
  try {
    // Sized to exactly the expected length, which the file's own size has just matched. The
    // hashing routine relies on this when it writes at `whole + offset`.
    buffer = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(expected_size));
  } catch (const std::exception&) {
    return Status::Error(StatusCode::kInternal, "Model could not be held in memory: " + path.string());
  }
  const std::function<bool()> stop = [&cancel] { return CancelRequested(cancel); };
  // Runs on the caller's thread without a flight, so neither the worker cap nor a shutdown affects
  // it. Success still adds the key to the memo, and a later path check of the same unchanged file
  // needs no hash.
  status = HashOpenedArtifact(artifact, stop, buffer->data());
  if (!status.ok()) return status;
  if (const auto hooks = Hooks(); hooks->after_bytes_verified) hooks->after_bytes_verified(path);
  VerifiedModelBytesAccess::Fill(out, path, std::move(buffer));
  return Status::Ok();
}

}  // namespace

// Half the processors, between 1 and 4. An input of 0, which hardware_concurrency returns when it
// does not know, gives 1; 2 and 3 give 1, 6 gives 3, and 8 or more give 4.
unsigned ModelIntegrityWorkerCap(unsigned processors) {
  if (processors <= 1) return 1;
  if (processors < 8) return std::max(1u, processors / 2);
  return 4;
}

// Saves a copy of the current hooks and installs new ones for the whole process, not just this
// thread. Nested scopes must end in reverse order, as local objects do, or an outer scope's
// restore would be overwritten by an older state.
ScopedModelIntegrityTestHooks::ScopedModelIntegrityTestHooks(ModelIntegrityTestHooks hooks) {
  std::lock_guard lock(HooksMutex());
  previous_ = *HooksSlot();
  HooksSlot() = std::make_shared<ModelIntegrityTestHooks>(std::move(hooks));
}

ScopedModelIntegrityTestHooks::~ScopedModelIntegrityTestHooks() {
  std::lock_guard lock(HooksMutex());
  HooksSlot() = std::make_shared<ModelIntegrityTestHooks>(std::move(previous_));
}

// A lookup by name that does not touch the file: `path` is copied as given, and whether its last
// component matches `file_name` is left to the verification that uses the result.
bool ApprovedModelExpectation(const std::filesystem::path& path, std::string_view file_name,
                              IntegrityExpectation& out) {
  const auto it = kModels.find(file_name);
  if (it == kModels.end()) return false;
  out.path = path;
  out.file_name = std::string(file_name);
  out.size = it->second.size;
  out.sha256 = it->second.sha256;
  out.provider_artifact = false;
  return true;
}

void PrefetchIntegrityVerification(std::vector<IntegrityExpectation> expectations) {
  // Workers take prefetches from the front of the queue, so the longest hashes start first and the
  // short ones fill in behind them. Sizes 10, 30, 20 become 30, 20, 10; files of equal size keep
  // the caller's order.
  std::stable_sort(
      expectations.begin(), expectations.end(),
      [](const IntegrityExpectation& a, const IntegrityExpectation& b) { return a.size > b.size; });
  VerificationCoordinator& c = Coordinator();
  for (const IntegrityExpectation& expectation : expectations) {
    if (expectation.path.filename() != std::filesystem::path(expectation.file_name)) continue;
    if (!IsLowerHexDigest(expectation.sha256)) continue;
    OpenedArtifact artifact;
    if (!OpenVerificationArtifact(expectation.path, expectation.size, expectation.sha256,
                                  expectation.provider_artifact, artifact)
             .ok()) {
      continue;
    }
    if (static_cast<std::uint64_t>(artifact.key.file_size) != expectation.size) continue;

    // Taken anew for each file, after the file has been opened, so slow file access does not hold
    // up workers or other callers.
    std::lock_guard lock(c.mutex);
    // The map is checked before the memo. A finishing flight enters the memo before it leaves the
    // map, so a success cannot slip through between the two looks.
    if (c.stopping || c.flights.count(artifact.key) != 0 || TheMemo().Contains(artifact.key)) continue;
    if (!StartWorkersLocked(c, 1).ok()) continue;
    auto flight = std::make_shared<VerificationFlight>();
    flight->key = artifact.key;
    flight->artifact = std::move(artifact);
    // `waiters` stays at 0 here, and without this flag the first stop test would cancel the flight
    // at once. The flag also keeps the hash going if a caller joins and later gives up.
    flight->prefetch = true;
    c.flights[flight->key] = flight;
    c.prefetch.push_back(flight);
    Count(g_counters.prefetched_flights);
    StartWorkersLocked(c, c.urgent.size() + c.prefetch.size());
    c.wake.notify_one();
  }
}

Status VerifyApprovedModel(const std::filesystem::path& path, std::string_view file_name,
                           const IntegrityCancelPredicate& cancel) {
  const auto it = kModels.find(file_name);
  if (it == kModels.end()) return NotAllowlisted(file_name);
  return VerifyWithExactIdentity(path, file_name, it->second.size, it->second.sha256, cancel, false);
}

Status VerifyModelWithExactIdentity(const std::filesystem::path& path, std::string_view file_name,
                                    std::uint64_t expected_size, std::string_view expected_sha256,
                                    const IntegrityCancelPredicate& cancel) {
  return VerifyWithExactIdentity(path, file_name, expected_size, expected_sha256, cancel, false);
}

Status VerifyProviderArtifactWithExactIdentity(const std::filesystem::path& path, std::string_view file_name,
                                               std::uint64_t expected_size, std::string_view expected_sha256,
                                               const IntegrityCancelPredicate& cancel) {
  return VerifyWithExactIdentity(path, file_name, expected_size, expected_sha256, cancel, true);
}

// The name is looked up first, so one outside the allowlist is refused before the path is examined
// or the file is opened.
Status VerifyApprovedModelBytes(const std::filesystem::path& path, std::string_view file_name,
                                const IntegrityCancelPredicate& cancel, VerifiedModelBytes& out) {
  out = VerifiedModelBytes();
  const auto it = kModels.find(file_name);
  if (it == kModels.end()) return NotAllowlisted(file_name);
  return VerifyBytesWithExactIdentity(path, file_name, it->second.size, it->second.sha256, cancel, out);
}

Status VerifyModelBytesWithExactIdentity(const std::filesystem::path& path, std::string_view file_name,
                                         std::uint64_t expected_size, std::string_view expected_sha256,
                                         const IntegrityCancelPredicate& cancel, VerifiedModelBytes& out) {
  return VerifyBytesWithExactIdentity(path, file_name, expected_size, expected_sha256, cancel, out);
}

void ShutdownModelIntegrityVerification() {
  VerificationCoordinator& c = Coordinator();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(c.mutex);
    // Flights are queued only after a worker exists, so without workers there is nothing to cancel
    // here.
    if (c.workers.empty()) return;
    // Set under the same lock that cancels the flights below, so no caller can queue a flight that
    // would miss its cancellation.
    c.stopping = true;
    auto cancel = [](const FlightPtr& flight) {
      std::lock_guard flight_lock(flight->mutex);
      flight->cancelled = true;
    };
    // Active flights notice the flag at their next stop test, at most one chunk later. Queued ones
    // are still taken by a worker, which ends them as cancelled before reading.
    std::for_each(c.active.begin(), c.active.end(), cancel);
    std::for_each(c.urgent.begin(), c.urgent.end(), cancel);
    std::for_each(c.prefetch.begin(), c.prefetch.end(), cancel);
    // Moved out so that the joins can happen without the lock. Workers need the coordinator's
    // mutex to complete their flight and leave, and joining them with it held would deadlock.
    workers.swap(c.workers);
  }
  c.wake.notify_all();
  if (const auto hooks = Hooks(); hooks->while_stopping) hooks->while_stopping();
  for (std::thread& worker : workers) {
    // A thread cannot join itself, so a shutdown called from a worker detaches that one instead.
    if (worker.get_id() == std::this_thread::get_id()) {
      worker.detach();
    } else if (worker.joinable()) {
      worker.join();
    }
  }
  std::lock_guard lock(c.mutex);
  // Allows new verifications again. They find the worker list empty and start fresh threads.
  c.stopping = false;
}

// The counts differ in scope: `chunks_read` includes reads of the bytes path, while
// `flights_hashed` counts worker hashes alone, so dividing one by the other gives no average per
// flight. `peak_active_flights` is a maximum and not a sum.
ModelIntegrityStatistics ModelIntegrityVerificationStatistics() {
  ModelIntegrityStatistics s;
  s.flights_hashed = g_counters.flights_hashed.load(std::memory_order_relaxed);
  s.chunks_read = g_counters.chunks_read.load(std::memory_order_relaxed);
  s.memo_hits = g_counters.memo_hits.load(std::memory_order_relaxed);
  s.joined_flights = g_counters.joined_flights.load(std::memory_order_relaxed);
  s.abandoned_waits = g_counters.abandoned_waits.load(std::memory_order_relaxed);
  s.prefetched_flights = g_counters.prefetched_flights.load(std::memory_order_relaxed);
  s.peak_active_flights = g_counters.peak_active_flights.load(std::memory_order_relaxed);
  return s;
}

}  // namespace quorbelix::inference
