/*
 * Checks how a model file is verified against an expected name, size and SHA-256: hashing on
 * workers in 1 MiB chunks, sharing one hash between callers, remembering verified files,
 * prefetching, cancelling, shutting down and wording refusals. Most tests write a model into a
 * scratch folder, take a snapshot of the statistics, verify, and compare the counters' growth.
 * Hooks run a callback after a chunk has been read, and a gate in that callback holds the hash at
 * a known point while the test joins it, cancels it or shuts it down. A hook has to be installed
 * before the verification it should affect and stay until that verification ends. Fixture tests
 * stop the workers in TearDown; the allowlist tests do so themselves.
 */
#include "inference/runtime/model_integrity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <ostream>
#include <set>
#include <thread>

#include "inference/runtime/model_integrity_testing.h"
#include "platform/sha256.h"
#include "platform/system_facts.h"
#include "tests/support/fake_clock.h"
#include "tests/support/pipe_readers.h"
#include "tests/support/test_support.h"

namespace quorbelix::inference {
namespace {

namespace fs = std::filesystem;
using quorbelix::testing::FakeSteadyClock;
using quorbelix::testing::ScratchDirectory;
using Clock = std::chrono::steady_clock;

// The tests size their files around this chunk length: a file of 3 * kMiB + 17 bytes is read in 4
// chunks, the last one 17 bytes long.
constexpr std::size_t kMiB = 1024 * 1024;

// Produces the 64 lowercase digits that the verification accepts as an expected digest. Each byte
// gives two digits, high half first, so 0xa5 becomes "a5".
std::string Sha256Hex(const std::string& data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : digest) {
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 15]);
  }
  return hex;
}

// Fills the buffer with a pattern that depends only on position and seed. With seed 'a' (97) the
// first three values are 97, 97 + 131 = 228 and 97 + 11 = 108, where 11 is 262 % 251; sums above
// 255 wrap in the cast. Two contents of equal size but different seeds differ in each byte, so
// their digests differ while a size check can't tell them apart.
std::string Contents(std::size_t size, char seed) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(seed + (i * 131) % 251);
  return data;
}

// A file that can't be opened reads as an empty string, not as an error, so a missing file shows
// up in the caller's comparison.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream is closed at the end of the statement, so the data has reached the file
// when this returns. Truncating keeps the same file behind the name, which is why this also serves
// as the in-place rewrite in the replacement test.
void Write(const fs::path& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// A model file in a scratch folder with its expected identity.
struct ModelFile {
  // May be changed by a failure case, for example to a link, so read it only after the case has
  // run when building an expected message.
  fs::path path;
  std::string name;
  std::uint64_t size = 0;
  std::string sha256;

  // An empty predicate, the default, means the call has no way to be cancelled by the caller.
  Status Verify(const IntegrityCancelPredicate& cancel = {}) const {
    return VerifyModelWithExactIdentity(path, name, size, sha256, cancel);
  }
  // Unlike Verify, this also hands out the content that was hashed; the tests expect `bytes` to be
  // empty after a failure.
  Status VerifyBytes(VerifiedModelBytes& bytes, const IntegrityCancelPredicate& cancel = {}) const {
    return VerifyModelBytesWithExactIdentity(path, name, size, sha256, cancel, bytes);
  }
  // The last member, false, marks the file as a model and not a provider artifact, the kind whose
  // status-change time is ignored.
  IntegrityExpectation Expectation() const { return {path, name, size, sha256, false}; }
};

// The digest is taken from the data in memory, not read back from disk, so a faulty write would
// fail verification instead of being accepted as the expected content.
ModelFile MakeModel(const fs::path& folder, const std::string& name, std::size_t size, char seed = 'a') {
  ModelFile model{folder / name, name, size, ""};
  const std::string data = Contents(size, seed);
  Write(model.path, data);
  model.sha256 = Sha256Hex(data);
  return model;
}

// The counters keep growing from test to test, so only the difference between two snapshots says
// anything about one test.
ModelIntegrityStatistics Stats() { return ModelIntegrityVerificationStatistics(); }

// Holds workers inside the chunk callback until released.
class Gate {
 public:
  // The caller is counted before it waits, so WaitInside can see a worker that is being held. The
  // wait ends after 20 seconds even if nobody opens the gate, so a failed test can't hang its
  // worker for good.
  void Enter() {
    std::unique_lock lock(mutex_);
    ++inside_;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(20), [this] { return open_; });
    --inside_;
  }
  // The gate stays open from here on: later chunks pass through Enter without waiting, which lets
  // a held hash run to its end.
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Counts the workers held at this moment, not the arrivals so far, so it must be called before
  // Open. Returns false when `count` workers have not gathered within 20 seconds.
  bool WaitInside(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return inside_ >= count; });
  }

 private:
  std::mutex mutex_;
  // Shared by held workers and by WaitInside, which wait for different conditions. Both changes
  // therefore notify all; notify_one could wake the wrong side and lose the signal.
  std::condition_variable changed_;
  int inside_ = 0;
  bool open_ = false;
};

// Polls in real time, for conditions such as a counter that has nothing to signal a change. The
// condition is tested before the deadline, so one that already holds succeeds at once; after 20
// seconds the result is false.
template <typename Predicate>
bool WaitUntil(Predicate done) {
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

class ModelIntegrityTest : public ::testing::Test {
 protected:
  // Runs before the fixture's members are destroyed, so the workers are stopped while the scratch
  // folder still exists.
  void TearDown() override { ShutdownModelIntegrityVerification(); }
  ScratchDirectory scratch_;
};

// The file takes 4 reads: three full chunks and a rest of 17 bytes. The second call must add a
// memo hit and no hash, which shows that the memo spares the read.
TEST_F(ModelIntegrityTest, RepeatIsAMemoHitAndTouchingTheFileHashesAgain) {
  const ModelFile model = MakeModel(scratch_.path(), "motion_extractor.onnx", 3 * kMiB + 17);
  const auto before = Stats();
  ASSERT_TRUE(model.Verify().ok());
  const auto first = Stats();
  EXPECT_EQ(first.flights_hashed - before.flights_hashed, 1u);
  EXPECT_EQ(first.chunks_read - before.chunks_read, 4u);

  ASSERT_TRUE(model.Verify().ok());
  const auto second = Stats();
  EXPECT_EQ(second.flights_hashed, first.flights_hashed);
  EXPECT_EQ(second.memo_hits - first.memo_hits, 1u);

  // Same content, new modification time: a new identity, so a new hash.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 5}};
  // UTIME_OMIT leaves the access time alone, so only the modification time is set, to a fixed
  // value far from the time the file was written.
  ASSERT_EQ(utimensat(AT_FDCWD, model.path.c_str(), times, 0), 0);
  ASSERT_TRUE(model.Verify().ok());
  EXPECT_EQ(Stats().flights_hashed - second.flights_hashed, 1u);
}

TEST_F(ModelIntegrityTest, TwoThreadsVerifyingOneFileShareOneHash) {
  const ModelFile model = MakeModel(scratch_.path(), "warping_module.onnx", 2 * kMiB);
  Gate gate;
  // Holds the first hash after its first chunk, so that it is still running when the second thread
  // asks for the same file.
  ScopedModelIntegrityTestHooks hooks({.after_chunk = [&](const fs::path&, std::uint64_t) { gate.Enter(); }});
  const auto before = Stats();
  Status first_result;
  std::thread first([&] { first_result = model.Verify(); });
  ASSERT_TRUE(gate.WaitInside(1));
  Status second_result;
  std::thread second([&] { second_result = model.Verify(); });
  // The gate may open only after the second caller has been counted as joined. Opened earlier, the
  // hash could finish first, and the second call would be answered from the memo without testing
  // the sharing.
  ASSERT_TRUE(WaitUntil([&] { return Stats().joined_flights - before.joined_flights == 1; }));
  gate.Open();
  first.join();
  second.join();
  EXPECT_TRUE(first_result.ok()) << first_result.message;
  EXPECT_TRUE(second_result.ok()) << second_result.message;
  EXPECT_EQ(Stats().flights_hashed - before.flights_hashed, 1u);
}

// A waiter reads its cancellation predicate once on entry and then once per 2 ms wait: on a
// test clock that only its waits move, a predicate that turns true at 20 ms is read 11 times.
TEST_F(ModelIntegrityTest, CancelledWaiterPollsEveryTwoMillisecondsAndTheHashStops) {
  // Four chunks long, so a worker that failed to stop after the first one would show in the chunk
  // counter.
  const ModelFile model = MakeModel(scratch_.path(), "spade_generator.onnx", 4 * kMiB);
  Gate gate;
  FakeSteadyClock clock;
  int waits = 0;
  // The wait hook replaces the real sleep and moves the fake clock by the requested time. It first
  // waits for the worker to be held after a chunk; without that, ten instant waits could pass
  // before any read, and the chunk count below would depend on timing.
  ScopedModelIntegrityTestHooks hooks({.after_chunk = [&](const fs::path&, std::uint64_t) { gate.Enter(); },
                                       .instead_of_wait =
                                           [&](std::chrono::steady_clock::duration wait) {
                                             ASSERT_TRUE(gate.WaitInside(1));  // the hash has begun
                                             clock.Advance(wait);
                                             ++waits;
                                           }});
  const auto before = Stats();
  const auto start = clock.Now();
  int polls = 0;
  // The reads happen at 0, 2, 4 and so on up to 20 ms of fake time. The last one is true, so 11
  // reads enclose 10 waits.
  const Status result = model.Verify([&] {
    ++polls;
    return clock.Now() - start >= std::chrono::milliseconds(20);
  });
  EXPECT_EQ(result.code, StatusCode::kCancelled);
  EXPECT_EQ(result.message, "Model integrity verification was cancelled");
  EXPECT_EQ(waits, 10);
  EXPECT_EQ(polls, 11);
  EXPECT_EQ(Stats().abandoned_waits - before.abandoned_waits, 1u);

  // Nobody waits any more: the worker stops at the next 1 MiB boundary.
  gate.Open();
  // Shutting down before reading the counter lets the worker reach its stop. One chunk of four
  // means it noticed that its only waiter had gone.
  ShutdownModelIntegrityVerification();
  EXPECT_EQ(Stats().chunks_read - before.chunks_read, 1u);
}

TEST_F(ModelIntegrityTest, PrefetchHashGoesOnWithoutWaitersAndIsRemembered) {
  const ModelFile model = MakeModel(scratch_.path(), "appearance_feature_extractor.onnx", 3 * kMiB);
  Gate gate;
  ScopedModelIntegrityTestHooks hooks({.after_chunk = [&](const fs::path&, std::uint64_t) { gate.Enter(); }});
  const auto before = Stats();
  // Returns without waiting for the hash: the gate is still closed when the lines below run.
  PrefetchIntegrityVerification({model.Expectation()});
  ASSERT_TRUE(gate.WaitInside(1));
  EXPECT_EQ(Stats().prefetched_flights - before.prefetched_flights, 1u);

  // A caller joins the prefetch and gives up; the prefetch carries on.
  int polls = 0;
  // The first poll answers false, so the caller gets as far as joining the flight; the second
  // answers true and cancels only this caller.
  const Status abandoned = model.Verify([&] { return ++polls > 1; });
  EXPECT_EQ(abandoned.code, StatusCode::kCancelled);
  gate.Open();
  // Either joins the running prefetch or finds its result remembered, depending on timing. The
  // counters are the same both ways: one hash and the file's 3 chunks, so the abandoned wait
  // caused no restart.
  ASSERT_TRUE(model.Verify().ok());
  const auto after = Stats();
  EXPECT_EQ(after.flights_hashed - before.flights_hashed, 1u);
  EXPECT_EQ(after.chunks_read - before.chunks_read, 3u);
}

TEST_F(ModelIntegrityTest, PrefetchSkipsWhatCannotMatchAndHashesLargestFirst) {
  const ModelFile small = MakeModel(scratch_.path(), "retarget_eye.onnx", kMiB / 2, 'b');
  const ModelFile large = MakeModel(scratch_.path(), "stitching.onnx", 2 * kMiB, 'c');
  ModelFile wrong_size = MakeModel(scratch_.path(), "retarget_lip.onnx", 1000, 'd');
  // The file on disk has 1000 bytes, so this expectation can't match and hashing it would be
  // wasted work.
  wrong_size.size = 999;
  std::mutex mutex;
  std::vector<std::string> order;
  // With one processor there is one worker, so files are hashed one after another and the recorded
  // order is the order of the queue.
  ScopedModelIntegrityTestHooks hooks(
      {.processor_count = 1u, .after_chunk = [&](const fs::path& path, std::uint64_t chunk) {
         std::lock_guard lock(mutex);
         // Only the first chunk is recorded; otherwise the 2 MiB file would appear twice in the
         // list.
         if (chunk == 0) order.push_back(path.filename().string());
       }});
  const auto before = Stats();
  // The small file is listed before the large one, so the expected order can't come from the order
  // of the list. Of the four entries only two become flights: one has the wrong size and one
  // doesn't exist.
  PrefetchIntegrityVerification({small.Expectation(),
                                 wrong_size.Expectation(),
                                 large.Expectation(),
                                 {scratch_.path() / "missing.onnx", "missing.onnx", 1, small.sha256, false}});
  EXPECT_EQ(Stats().prefetched_flights - before.prefetched_flights, 2u);
  // Both hashes must have finished before `order` is read; waiting for them through Verify ensures
  // that.
  ASSERT_TRUE(small.Verify().ok());
  ASSERT_TRUE(large.Verify().ok());
  std::lock_guard lock(mutex);
  EXPECT_EQ(order, (std::vector<std::string>{"stitching.onnx", "retarget_eye.onnx"}));
}

TEST_F(ModelIntegrityTest, WorkerCountFollowsTheProcessorCount) {
  // The pairs follow half the processor count, rounded down and kept between 1 and 4: 7 gives 3, 0
  // and 1 are raised to 1, and 128 is held at 4.
  const std::pair<unsigned, unsigned> table[] = {{0, 1}, {1, 1}, {2, 1}, {3, 1},  {4, 2},  {5, 2},
                                                 {6, 3}, {7, 3}, {8, 4}, {16, 4}, {128, 4}};
  for (const auto& [processors, cap] : table)
    EXPECT_EQ(ModelIntegrityWorkerCap(processors), cap) << processors;

  for (const unsigned processors : {1u, 16u}) {
    SCOPED_TRACE(processors);
    // Stops workers left from the previous round, so the pool is built anew for this processor
    // count.
    ShutdownModelIntegrityVerification();
    ScratchDirectory folder;
    std::vector<IntegrityExpectation> files;
    // Nine files exceed the largest cap of 4, so there is always work for one worker too many,
    // should the pool start it. Each file is one chunk, so the callback runs once per file.
    for (int i = 0; i < 9; ++i) {
      files.push_back(
          MakeModel(folder.path(), "model" + std::to_string(i) + ".onnx", kMiB, char('a' + i)).Expectation());
    }
    const unsigned cap = ModelIntegrityWorkerCap(processors);
    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0;
    int most = 0;
    std::set<std::thread::id> threads;
    ScopedModelIntegrityTestHooks hooks(
        {.processor_count = processors, .after_chunk = [&](const fs::path&, std::uint64_t) {
           std::unique_lock lock(mutex);
           threads.insert(std::this_thread::get_id());
           // `most` keeps the highest number of hashes held at the same time and never falls. Once
           // the pool has been full, later hashes pass the wait below at once.
           most = std::max(most, ++inside);
           changed.notify_all();
           // Hold each hash until the pool is full, so the test sees every worker that can run.
           changed.wait_for(lock, std::chrono::seconds(5), [&] { return most >= static_cast<int>(cap); });
           --inside;
         }});
    PrefetchIntegrityVerification(files);
    // Returns for each file only when its hash is done, so the callbacks have all recorded their
    // thread and count before the checks.
    for (const auto& file : files) {
      ASSERT_TRUE(VerifyModelWithExactIdentity(file.path, file.file_name, file.size, file.sha256, {}).ok());
    }
    std::lock_guard lock(mutex);
    // Two different limits: `most` shows how many hashes ran side by side, `threads` that the same
    // workers took all nine files instead of new threads being started for them.
    EXPECT_EQ(most, static_cast<int>(cap));
    EXPECT_EQ(threads.size(), cap);
  }
}

TEST_F(ModelIntegrityTest, VerificationWorksAgainAfterShutdown) {
  const ModelFile first = MakeModel(scratch_.path(), "landmark.onnx", 1000, 'x');
  ASSERT_TRUE(first.Verify().ok());
  ShutdownModelIntegrityVerification();
  ShutdownModelIntegrityVerification();  // nothing left to stop
  const ModelFile second = MakeModel(scratch_.path(), "retarget_lip.onnx", 2000, 'y');
  const auto before = Stats();
  // A new file can't come from the memo, so this passes only if a worker can be started again
  // after the shutdown.
  EXPECT_TRUE(second.Verify().ok());
  EXPECT_EQ(Stats().flights_hashed - before.flights_hashed, 1u);
  EXPECT_TRUE(first.Verify().ok());  // the memo survived
}

TEST_F(ModelIntegrityTest, ShutdownCancelsTheHashesItInterrupts) {
  const ModelFile model = MakeModel(scratch_.path(), "warping_module.onnx", 3 * kMiB);
  Gate gate;
  // The hash is held after its first chunk until the shutdown has marked it cancelled.
  ScopedModelIntegrityTestHooks hooks({.after_chunk = [&](const fs::path&, std::uint64_t) { gate.Enter(); },
                                       .while_stopping = [&] { gate.Open(); }});
  Status result;
  // The caller waits on its own thread because the shutdown has to begin while its hash is held.
  std::thread waiter([&] { result = model.Verify(); });
  ASSERT_TRUE(gate.WaitInside(1));
  std::thread stopper(ShutdownModelIntegrityVerification);
  // Can finish only because the shutdown itself opens the gate through its hook; the held worker
  // would otherwise sit in Enter until its 20 seconds are over. `result` is read only after the
  // waiter has been joined.
  stopper.join();
  waiter.join();
  EXPECT_EQ(result.code, StatusCode::kCancelled);
  EXPECT_EQ(result.message, "Model integrity verification was cancelled");
}

// A file changed while it is hashed never verifies, however it was changed.
TEST_F(ModelIntegrityTest, FileReplacedDuringHashingNeverVerifies) {
  struct Change {
    const char* name;
    std::function<void(const ModelFile&, const fs::path& folder)> apply;
  };
  const Change changes[] = {
      {"renamed over",
       [](const ModelFile& m, const fs::path& folder) {
         // The new file has the same size but other content. A descriptor opened before the rename
         // still reads the old content, so the digest alone would match; the change shows only in
         // what the path now names.
         Write(folder / "other", Contents(m.size, 'z'));
         fs::rename(folder / "other", m.path);
       }},
      {"rewritten in place",
       [](const ModelFile& m, const fs::path&) { Write(m.path, Contents(m.size, 'q')); }},
      {"appended",
       [](const ModelFile& m, const fs::path&) {
         std::ofstream(m.path, std::ios::binary | std::ios::app) << "tail";
       }},
      {"removed", [](const ModelFile& m, const fs::path&) { fs::remove(m.path); }},
  };
  // Both forms of verification must notice the change, so each change is tried with each form in a
  // fresh folder.
  for (const bool as_bytes : {false, true}) {
    for (const Change& change : changes) {
      SCOPED_TRACE(std::string(change.name) + (as_bytes ? ", verifying bytes" : ", verifying the path"));
      ScratchDirectory folder;
      const ModelFile model = MakeModel(folder.path(), "motion_extractor.onnx", 2 * kMiB + 5);
      // The change is applied once, after the first chunk. The file has 2 MiB + 5 bytes, so two
      // more reads follow it.
      ScopedModelIntegrityTestHooks hooks({.after_chunk = [&](const fs::path&, std::uint64_t chunk) {
        if (chunk == 0) change.apply(model, folder.path());
      }});
      VerifiedModelBytes bytes;
      const Status status = as_bytes ? model.VerifyBytes(bytes) : model.Verify();
      EXPECT_EQ(status.code, StatusCode::kFailedPrecondition);
      // Which check notices first depends on the kind of change, so any of the three sentences is
      // accepted; success or a digest mismatch is not.
      EXPECT_TRUE(status.message.starts_with("Model changed during integrity verification: ") ||
                  status.message.starts_with("Verified model path no longer names the hashed file: ") ||
                  status.message.starts_with("Requested model path changed during verification: "))
          << status.message;
      EXPECT_TRUE(bytes.empty());
    }
  }
}

// The bytes handed out are exactly those hashed: read again even when the file's identity is
// remembered, refused with the path's sentences, and emptied by a failure.
TEST_F(ModelIntegrityTest, VerifiedBytesAreTheHashedContent) {
  const ModelFile model = MakeModel(scratch_.path(), "stitching.onnx", 2 * kMiB + 5);
  ASSERT_TRUE(model.Verify().ok());  // remembered
  const auto before = Stats();
  VerifiedModelBytes bytes;
  ASSERT_TRUE(model.VerifyBytes(bytes).ok());
  // 2 MiB + 5 bytes make 3 chunks. Reading them all, with no memo hit, shows that a remembered
  // identity isn't taken as proof for bytes handed out.
  EXPECT_EQ(Stats().chunks_read - before.chunks_read, 3u);
  EXPECT_EQ(Stats().memo_hits, before.memo_hits);
  ASSERT_EQ(bytes.size(), model.size);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), ReadAll(model.path));
  EXPECT_EQ(bytes.path(), model.path);
  // Copies can be released independently: dropping one leaves the other's content in place.
  const VerifiedModelBytes shared = bytes;
  bytes.Release();
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(shared.size(), model.size);

  // Fills `bytes` again so that the failing call below has something to empty.
  bytes = shared;
  Status status =
      VerifyModelBytesWithExactIdentity(model.path, model.name, model.size, std::string(64, 'a'), {}, bytes);
  EXPECT_EQ(status.message, "Validation model SHA-256 mismatch: " + model.path.string());
  EXPECT_TRUE(bytes.empty());
  int polls = 0;
  // True on the third poll only, so a single true answer has to be enough to cancel.
  status = model.VerifyBytes(bytes, [&polls] { return ++polls == 3; });  // mid-file
  EXPECT_EQ(status.code, StatusCode::kCancelled);
  EXPECT_EQ(status.message, "Model integrity verification was cancelled");
  EXPECT_TRUE(bytes.empty());
  status = VerifyApprovedModelBytes(model.path, "unknown.onnx", {}, bytes);
  EXPECT_EQ(status.message, "Model is not in the compiled allowlist: unknown.onnx");
}

// A pipe, a directory or a device in place of a model is refused at once, by both forms, and
// shutdown then returns: nothing blocks in open() waiting for a writer.
TEST_F(ModelIntegrityTest, NonRegularFilesAreRefusedWithoutBlocking) {
  struct Kind {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const Kind kinds[] = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }},
      {"device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
  };
  for (const bool as_bytes : {false, true}) {
    for (const Kind& kind : kinds) {
      SCOPED_TRACE(std::string(kind.name) + (as_bytes ? ", verifying bytes" : ", verifying the path"));
      ScratchDirectory folder;
      // The digest has a valid format, so the call isn't refused before the file is looked at.
      // Size 0 is what a pipe or a device reports, so a size mismatch can't be what refuses those
      // two.
      const ModelFile model{folder.path() / "retarget_eye.onnx", "retarget_eye.onnx", 0,
                            std::string(64, 'a')};
      kind.make(model.path);
      std::promise<Status> result;
      std::future<Status> done = result.get_future();
      // Runs on its own thread so that a verification that blocks doesn't block the test thread as
      // well; the result comes back through the future.
      std::thread verifier([&] {
        VerifiedModelBytes bytes;
        result.set_value(as_bytes ? model.VerifyBytes(bytes) : model.Verify());
      });
      quorbelix::testing::WaitOrFreePipeReaders(done, model.path);
      verifier.join();
      const Status status = done.get();
      EXPECT_EQ(status.code, StatusCode::kFailedPrecondition);
      EXPECT_EQ(status.message, "Model file identity could not be read: " + model.path.string());
    }
  }
  ShutdownModelIntegrityVerification();
}

// ---- Every failure text -----------------------------------------------------------------

struct FailureCase {
  // Also becomes part of the test's name, so it has to be unique and made of letters, digits or
  // underscores.
  const char* name;
  // Arranges the failure in `folder` for `model` and runs the verification.
  std::function<Status(ModelFile& model, const fs::path& folder)> run;
  // For kInternal with a message ending in ": ", only the beginning of the reported text is
  // compared.
  StatusCode code;
  std::string message;  // "<path>" stands for the model's path
};

// Inherits the scratch folder and the worker shutdown, so one case leaves no running worker to the
// next.
class ModelIntegrityFailureTest : public ModelIntegrityTest,
                                  public ::testing::WithParamInterface<FailureCase> {};

// Parameters print as the case they name, never as raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

TEST_P(ModelIntegrityFailureTest, ReportsItsSentence) {
  const FailureCase& c = GetParam();
  ModelFile model = MakeModel(scratch_.path(), "stitching.onnx", kMiB + 3);
  // The case gets the model by reference and may change its path. The placeholder is therefore
  // filled in afterwards, from the path the case really asked for.
  const Status status = c.run(model, scratch_.path());
  std::string expected = c.message;
  if (const auto at = expected.find("<path>"); at != std::string::npos)
    expected.replace(at, 6, model.path.string());
  EXPECT_EQ(status.code, c.code);
  // What follows the colon is not fixed by the table, so only the beginning can be compared.
  if (c.code == StatusCode::kInternal && expected.ends_with(": ")) {
    EXPECT_TRUE(status.message.starts_with(expected)) << status.message;
  } else {
    EXPECT_EQ(status.message, expected);
  }
  // None of these refusals may carry a failure class, whatever their status code.
  EXPECT_EQ(status.failure_class, FailureClass::kUnclassified);
}

// The hooks stay installed until Verify has returned. A hook may therefore refer to the case's
// local variables as long as the verification waits for its hash.
Status VerifyWithHooks(const ModelFile& model, ModelIntegrityTestHooks hooks) {
  ShutdownModelIntegrityVerification();  // fresh workers see the hooks from their first flight
  ScopedModelIntegrityTestHooks scoped(std::move(hooks));
  return model.Verify();
}

// The injected failure covers just this one call and ends with the scope, so later hashes work
// again.
Status VerifyWithDigestFailure(const ModelFile& model, platform::Sha256Stage stage) {
  platform::ScopedSha256FailureForTesting failing(stage);
  return model.Verify();
}

const FailureCase kFailureCases[] = {
    {"NotAllowlisted",
     [](ModelFile& m, const fs::path&) { return VerifyApprovedModel(m.path, "unknown.onnx", {}); },
     StatusCode::kFailedPrecondition, "Model is not in the compiled allowlist: unknown.onnx"},
    {"FileNameDiffers",
     [](ModelFile& m, const fs::path&) {
       // The path ends in stitching.onnx, so name and path disagree while size and digest are
       // right.
       return VerifyModelWithExactIdentity(m.path, "retarget_eye.onnx", m.size, m.sha256, {});
     },
     StatusCode::kFailedPrecondition, "Validation model filename mismatch: <path>"},
    {"UpperCaseDigestBeforeOpening",
     [](ModelFile& m, const fs::path&) {
       // With the file gone, a verification that opened it first would report it as missing.
       // Getting the digest sentence shows that the format is checked before the file is touched.
       fs::remove(m.path);
       std::string upper = m.sha256;
       for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
       return VerifyModelWithExactIdentity(m.path, m.name, m.size, upper, {});
     },
     StatusCode::kInvalidArgument, "Validation model SHA-256 must be 64 lowercase hexadecimal characters"},
    {"ShortDigest",
     [](ModelFile& m, const fs::path&) {
       // Lowercase hexadecimal, but 3 characters instead of 64: only the length is wrong.
       return VerifyModelWithExactIdentity(m.path, m.name, m.size, "abc", {});
     },
     StatusCode::kInvalidArgument, "Validation model SHA-256 must be 64 lowercase hexadecimal characters"},
    {"Missing",
     [](ModelFile& m, const fs::path&) {
       fs::remove(m.path);
       return m.Verify();
     },
     StatusCode::kFailedPrecondition, "Model is missing or unreadable: <path>"},
    {"CanonicalPathUnavailable",
     [](ModelFile& m, const fs::path& folder) {
       // Starts from the current overrides and changes one member, so settings made elsewhere stay
       // in force. The folder is never created, so the canonical path can't be looked up there
       // although the model itself opens normally.
       platform::PlatformOverrides overrides = platform::CurrentPlatformOverrides();
       overrides.proc_root = folder / "empty-proc";
       platform::ScopedPlatformOverrides scoped(overrides);
       return m.Verify();
     },
     StatusCode::kFailedPrecondition, "Model canonical path could not be read: <path>"},
    {"Directory",
     [](ModelFile& m, const fs::path&) {
       fs::remove(m.path);
       fs::create_directory(m.path);
       return m.Verify();
     },
     StatusCode::kFailedPrecondition, "Model file identity could not be read: <path>"},
    {"SizeDiffers",
     [](ModelFile& m, const fs::path&) {
       // One byte more than the file has; the digest is still right, so the refusal comes from the
       // size.
       return VerifyModelWithExactIdentity(m.path, m.name, m.size + 1, m.sha256, {});
     },
     StatusCode::kFailedPrecondition, "Validation model size mismatch: <path>"},
    {"CancelledBeforeStart", [](ModelFile& m, const fs::path&) { return m.Verify([] { return true; }); },
     StatusCode::kCancelled, "Model integrity verification was cancelled"},
    {"ThrowingPredicateCancels",
     [](ModelFile& m, const fs::path&) { return m.Verify([]() -> bool { throw std::runtime_error("no"); }); },
     StatusCode::kCancelled, "Model integrity verification was cancelled"},
    {"ShuttingDown",
     [](ModelFile& m, const fs::path& folder) {
       const ModelFile other = MakeModel(folder, "retarget_eye.onnx", 100, 'k');
       EXPECT_TRUE(other.Verify().ok());  // a worker exists, so shutdown has work to do
       Status during;
       // The hook runs inside the shutdown call, so the second verification starts while stopping
       // is in progress. Its status is complete when the shutdown returns.
       ScopedModelIntegrityTestHooks hooks({.while_stopping = [&] { during = m.Verify(); }});
       ShutdownModelIntegrityVerification();
       return during;
     },
     StatusCode::kCancelled, "Model integrity verification is shutting down"},
    {"NoWorkerCanStart",
     [](ModelFile& m, const fs::path&) { return VerifyWithHooks(m, {.fail_thread_start = true}); },
     StatusCode::kInternal, "Model integrity worker could not start: "},
    {"SeekFails", [](ModelFile& m, const fs::path&) { return VerifyWithHooks(m, {.fail_seek = true}); },
     StatusCode::kFailedPrecondition, "Model read position could not be reset: <path>"},
    {"ReadFails", [](ModelFile& m, const fs::path&) { return VerifyWithHooks(m, {.fail_read = true}); },
     StatusCode::kFailedPrecondition, "Model could not be read completely: <path>"},
    {"DigestStartFails",
     [](ModelFile& m, const fs::path&) { return VerifyWithDigestFailure(m, platform::Sha256Stage::kInit); },
     StatusCode::kInternal, "Model SHA-256 initialization failed"},
    {"DigestUpdateFails",
     [](ModelFile& m, const fs::path&) { return VerifyWithDigestFailure(m, platform::Sha256Stage::kUpdate); },
     StatusCode::kInternal, "Model SHA-256 update failed"},
    {"DigestFinishFails",
     [](ModelFile& m, const fs::path&) { return VerifyWithDigestFailure(m, platform::Sha256Stage::kFinal); },
     StatusCode::kInternal, "Model SHA-256 finalization failed"},
    {"ChangedWhileHashed",
     [](ModelFile& m, const fs::path&) {
       return VerifyWithHooks(m, {.after_chunk = [&](const fs::path&, std::uint64_t) {
                                // Only the modification time moves; the content and so the digest
                                // stay right. The refusal has to come from comparing the file's
                                // identity before and after the hash.
                                struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
                                utimensat(AT_FDCWD, m.path.c_str(), times, 0);
                              }});
     },
     StatusCode::kFailedPrecondition, "Model changed during integrity verification: <path>"},
    {"CanonicalPathNamesAnotherFile",
     [](ModelFile& m, const fs::path& folder) {
       // The system reports every open file under the model's path until the hash is done,
       // then under another file's.
       const ModelFile other = MakeModel(folder, "other.onnx", 10, 'o');
       const fs::path proc = folder / "proc";
       fs::create_directories(proc / "self" / "fd");
       auto point_all_at = [&](const fs::path& target) {
         // The number of the descriptor that the hash will use isn't known beforehand, so each
         // number from 0 to 255 gets a link. The case relies on that descriptor being below 256.
         for (int fd = 0; fd < 256; ++fd) {
           const fs::path link = proc / "self" / "fd" / std::to_string(fd);
           // A link can't be created over an existing one, and the function runs again after each
           // chunk. Removing a name that doesn't exist is no error, so the first round works too.
           fs::remove(link);
           fs::create_symlink(target, link);
         }
       };
       // The links must name the model before the verification starts, or it would fail at its
       // first look and not after the hash.
       point_all_at(m.path);
       platform::PlatformOverrides overrides = platform::CurrentPlatformOverrides();
       overrides.proc_root = proc;
       platform::ScopedPlatformOverrides scoped(overrides);
       return VerifyWithHooks(
           m, {.after_chunk = [&](const fs::path&, std::uint64_t) { point_all_at(other.path); }});
     },
     StatusCode::kFailedPrecondition, "Verified model path no longer names the hashed file: <path>"},
    {"RequestedPathNamesAnotherFile",
     [](ModelFile& m, const fs::path& folder) {
       // The caller asks for a link; the link is pointed elsewhere while the target is hashed.
       const fs::path links = folder / "links";
       fs::create_directory(links);
       const fs::path target = folder / "target.bin";
       // The content moves to another name, while the link created below keeps the model's name.
       // The filename check looks at the requested path and so still passes.
       fs::rename(m.path, target);
       // The decoy has identical content, so neither size nor digest can reveal the switch; only
       // the identity of the file behind the link can.
       Write(folder / "decoy.bin", ReadAll(target));
       fs::create_symlink(target, links / m.name);
       m.path = links / m.name;
       return VerifyWithHooks(m, {.after_chunk = [&](const fs::path&, std::uint64_t) {
                                // The new link is made under a spare name and renamed over the old
                                // one, so the requested path exists throughout and never looks
                                // like a missing file. The rename also frees the spare name for
                                // the next chunk, as this model has two.
                                fs::create_symlink(folder / "decoy.bin", links / "next");
                                fs::rename(links / "next", links / m.name);
                              }});
     },
     StatusCode::kFailedPrecondition, "Requested model path changed during verification: <path>"},
    {"DigestDiffers",
     [](ModelFile& m, const fs::path&) {
       return VerifyModelWithExactIdentity(m.path, m.name, m.size, std::string(64, 'a'), {});
     },
     StatusCode::kFailedPrecondition, "Validation model SHA-256 mismatch: <path>"},
};

// A case then appears by name, for example
// AllFailures/ModelIntegrityFailureTest.ReportsItsSentence/SeekFails, and can be picked with a
// filter.
INSTANTIATE_TEST_SUITE_P(AllFailures, ModelIntegrityFailureTest, ::testing::ValuesIn(kFailureCases),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

TEST_F(ModelIntegrityTest, FailedHashIsNotRememberedNorJoined) {
  const ModelFile model = MakeModel(scratch_.path(), "retarget_lip.onnx", kMiB);
  {
    platform::ScopedSha256FailureForTesting failing(platform::Sha256Stage::kUpdate);
    ASSERT_FALSE(model.Verify().ok());
  }
  // Taken after the failure, so the one hash counted below belongs to the retry. A remembered
  // failure or a joined flight would leave the counter unchanged.
  const auto before = Stats();
  EXPECT_TRUE(model.Verify().ok());
  EXPECT_EQ(Stats().flights_hashed - before.flights_hashed, 1u);
}

// ---- The compiled allowlist -------------------------------------------------------------

TEST(ModelAllowlistTest, MatchesTheShippedModelFolder) {
  // Needs the real model files in the build tree, unlike the tests above, which write their own.
  const fs::path folder = quorbelix::testing::BuildPath("runtime/models/v1");
  const char* names[] = {"face_detection_yunet_2026may.onnx",
                         "landmark.onnx",
                         "appearance_feature_extractor.onnx",
                         "motion_extractor.onnx",
                         "warping_module.onnx",
                         "spade_generator.onnx",
                         "stitching.onnx",
                         "retarget_eye.onnx",
                         "retarget_lip.onnx"};
  std::vector<IntegrityExpectation> all;
  for (const char* name : names) {
    SCOPED_TRACE(name);
    IntegrityExpectation expectation;
    ASSERT_TRUE(ApprovedModelExpectation(folder / name, name, expectation));
    // Size and digest are recomputed from the file on disk, so replacing a shipped model without
    // updating its entry fails here under that model's name.
    const std::string data = ReadAll(folder / name);
    EXPECT_EQ(expectation.path, folder / name);
    EXPECT_EQ(expectation.file_name, name);
    EXPECT_EQ(expectation.size, data.size());
    EXPECT_EQ(expectation.sha256, Sha256Hex(data));
    EXPECT_FALSE(expectation.provider_artifact);
    all.push_back(expectation);
  }
  // The calls below either join these hashes or find them remembered; both must succeed.
  PrefetchIntegrityVerification(all);
  for (const char* name : names) EXPECT_TRUE(VerifyApprovedModel(folder / name, name, {}).ok()) << name;

  // Filled with values that no lookup would produce, so a refused name that still wrote to the
  // output would be noticed.
  IntegrityExpectation untouched{"/x", "keep", 7, "y", true};
  EXPECT_FALSE(ApprovedModelExpectation(folder / "model.onnx", "model.onnx", untouched));
  EXPECT_EQ(untouched.file_name, "keep");
  EXPECT_EQ(untouched.size, 7u);
  // This is a plain TEST without the fixture's TearDown, so the workers have to be stopped here.
  ShutdownModelIntegrityVerification();
}

TEST(ModelAllowlistTest, ProviderArtifactIgnoresStatusChangesAndFinishesAlone) {
  ScratchDirectory scratch;
  const ModelFile artifact = MakeModel(scratch.path(), "model.mlmodelc", 2 * kMiB);
  ASSERT_TRUE(VerifyProviderArtifactWithExactIdentity(artifact.path, artifact.name, artifact.size,
                                                      artifact.sha256, {})
                  .ok());
  // A permission change moves only the status-change time: still a memo hit for an artifact.
  fs::permissions(artifact.path, fs::perms::owner_read, fs::perm_options::replace);
  // Taken after the permission change, so the hit below can only come from a memo entry made
  // before it.
  const auto before = Stats();
  ASSERT_TRUE(VerifyProviderArtifactWithExactIdentity(artifact.path, artifact.name, artifact.size,
                                                      artifact.sha256, {})
                  .ok());
  EXPECT_EQ(Stats().memo_hits - before.memo_hits, 1u);
  // For a model the same change is a new identity.
  ASSERT_TRUE(
      VerifyModelWithExactIdentity(artifact.path, artifact.name, artifact.size, artifact.sha256, {}).ok());
  // The verification just above remembered the file as a model. The permissions now change once
  // more, so the hash counted below is caused by that change and not by a first look at the file.
  fs::permissions(artifact.path, fs::perms::owner_all, fs::perm_options::replace);
  const auto again = Stats();
  ASSERT_TRUE(
      VerifyModelWithExactIdentity(artifact.path, artifact.name, artifact.size, artifact.sha256, {}).ok());
  EXPECT_EQ(Stats().flights_hashed - again.flights_hashed, 1u);
  // Called while the scratch folder still exists, since no fixture does it here.
  ShutdownModelIntegrityVerification();
}

}  // namespace
}  // namespace quorbelix::inference
