/*
 * Drives an adaptive preview repository from outside and checks its answers and what reaches its
 * JSON file. Samples enter through Record, a writer saves them after a debounce delay, and the
 * tests read the file back with LoadFile. ScriptedSave replaces the save step to count saves and
 * make them fail, while ClockGate replaces the clock and the wait so that time moves on command.
 * Both hand out callables that point back at themselves, so a test declares them ahead of the
 * repository, which is then destroyed first. Several tests use a 0 ms debounce with Flush, so the
 * file is up to date when they read it.
 */
#include "inference/cache/adaptive_preview_repository.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "inference/cache/adaptive_preview_status_line.h"
#include "inference/cache/preview_profile_file.h"
#include "platform/system_facts.h"
#include "tests/inference/cache/preview_profile_fixtures.h"
#include "tests/support/fake_clock.h"
#include "tests/support/test_support.h"

namespace quorbelix::inference {
namespace {

using namespace std::chrono_literals;
using testing::Accepted;
using testing::Pressure;
using testing::ValidIdentity;

// EXPECT is used here because ASSERT needs a function returning void. After a failed load the
// caller still gets a database, so callers either check the size or index with `at(0)`, which
// throws on an empty list.
PreviewProfileDatabase LoadFile(const std::filesystem::path& path) {
  PreviewProfileDatabase db;
  EXPECT_TRUE(LoadPreviewProfileDatabaseFile(path, db).ok());
  return db;
}

// A save function that counts its calls and can be told what to answer.
class ScriptedSave {
 public:
  // The callable captures `this`, so the object has to outlive the repository that holds it.
  AdaptivePreviewRepository::SaveFunction Function() {
    return [this](const std::filesystem::path& path, const PreviewProfileDatabase& db) {
      std::function<Status()> answer;
      {
        // The answer is copied under the lock and run after the lock is released. A slow or
        // throwing answer therefore never holds up Calls or Answer on the test's thread.
        std::lock_guard lock(mutex_);
        answer = answer_;
      }
      // The count rises in a destructor, so it happens after the save has finished, and also when
      // the answer throws. WaitForCalls(1) returning thus means that the first save is over and
      // its file can be read.
      struct Count {
        ScriptedSave* self;
        ~Count() {
          std::lock_guard lock(self->mutex_);
          ++self->calls_;
          self->done_.notify_all();
        }
      } count{this};
      return answer ? answer() : SavePreviewProfileDatabaseFile(path, db);
    };
  }
  // Passing `{}` stores an empty function, which brings back the real save to disk.
  void Answer(std::function<Status()> answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  int Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void WaitForCalls(int n) {
    std::unique_lock lock(mutex_);
    // The predicate also covers a save that finished before this wait began, when no further
    // notification would come.
    done_.wait(lock, [&] { return calls_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  std::function<Status()> answer_;
  int calls_ = 0;
};

// The writer's debounce wait on a fake clock: it blocks until the test moves the clock to the
// deadline, and records every deadline it was given.
class ClockGate {
 public:
  // The clock moves under the same mutex the waiters use. Otherwise a waiter could check the old
  // time, miss the notification and then sleep on.
  void Advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mutex_);
    clock_.Advance(by);
    moved_.notify_all();
  }
  std::function<AdaptivePreviewRepository::TimePoint()> Clock() { return clock_.Function(); }
  AdaptivePreviewRepository::WaitFunction Wait() {
    // The deadline is stored and announced before the wait, and the mutex stays held until the
    // wait itself releases it. A test that has seen the deadline can therefore call Advance
    // without its wake-up being lost. A deadline already reached returns at once.
    return [this](AdaptivePreviewRepository::TimePoint deadline) {
      std::unique_lock lock(mutex_);
      deadlines_.push_back(deadline);
      moved_.notify_all();
      moved_.wait(lock, [&] { return clock_.Now() >= deadline; });
    };
  }
  // `n` counts from 1 over the whole life of the gate, since old deadlines are kept: 2 means the
  // second wait ever made.
  AdaptivePreviewRepository::TimePoint WaitForDeadline(std::size_t n) {
    std::unique_lock lock(mutex_);
    moved_.wait(lock, [&] { return deadlines_.size() >= n; });
    return deadlines_[n - 1];
  }
  AdaptivePreviewRepository::TimePoint Now() const { return clock_.Now(); }

 private:
  quorbelix::testing::FakeSteadyClock clock_;
  std::mutex mutex_;
  std::condition_variable moved_;
  std::vector<AdaptivePreviewRepository::TimePoint> deadlines_;
};

class RepositoryTest : public ::testing::Test {
 protected:
  // Declared before `path_`, whose initializer reads it. The `cache` folder is not created here,
  // so a first save has to create it.
  quorbelix::testing::ScratchDirectory scratch_;
  std::filesystem::path path_ = scratch_.path() / "cache" / "profiles.json";
};

// With a record at t0 the save is due at t0 + 251 ms. The next record comes at t0 + 261 ms, yet
// its save is due at t0 + 502 ms, because the delay runs from the previous snapshot and not from
// the record, which would give t0 + 512 ms.
TEST_F(RepositoryTest, FirstRecordReachesTheFileOneDebounceLaterAndLaterOnesAreSpaced) {
  ClockGate gate;
  ScriptedSave save;
  auto repository =
      std::make_unique<AdaptivePreviewRepository>(path_, save.Function(), 251ms, gate.Clock(), gate.Wait());
  // Starts as an error so that the check below proves a successful call overwrites the caller's
  // status.
  Status status = Status::Error(StatusCode::kInternal, "stale");
  EXPECT_EQ(repository->Statistics(ValidIdentity(), &status), PreviewSampleStatistics{});
  EXPECT_TRUE(status.ok());

  const auto t0 = gate.Now();
  EXPECT_EQ(repository->Record(ValidIdentity(), Accepted(40), &status), SampleDisposition::kAccepted);
  EXPECT_TRUE(status.ok());
  EXPECT_EQ(gate.WaitForDeadline(1), t0 + 251ms);
  // One millisecond short of the deadline the gate still blocks the writer, so the zero count does
  // not depend on thread timing.
  gate.Advance(250ms);
  EXPECT_EQ(save.Calls(), 0);
  EXPECT_FALSE(std::filesystem::exists(path_));
  gate.Advance(1ms);
  save.WaitForCalls(1);
  EXPECT_EQ(LoadFile(path_).profiles.at(0).samples.size(), 1u);

  gate.Advance(10ms);
  repository->Record(ValidIdentity(), Accepted(41));
  EXPECT_EQ(gate.WaitForDeadline(2), t0 + 251ms + 251ms) << "spaced from the previous snapshot";
  gate.Advance(1s);
  save.WaitForCalls(2);
  // The count is still 2 at the end of the test, so this flush found nothing to save.
  EXPECT_TRUE(repository->Flush().ok());
  EXPECT_EQ(LoadFile(path_).profiles.at(0).samples.size(), 2u);
  repository.reset();
  EXPECT_EQ(save.Calls(), 2) << "nothing unsaved, so the destructor writes nothing";
}

TEST_F(RepositoryTest, DestroyedRightAfterARecordStillWritesIt) {
  {
    // With 60 s to wait, the regular save is not due inside this block, so the file found
    // afterwards comes from the destruction. The empty save function selects the repository's own
    // way of saving.
    AdaptivePreviewRepository repository(path_, {}, 60s);
    repository.Record(ValidIdentity(PreviewTier::kFull), Accepted(40));
    EXPECT_TRUE(repository.HasPendingPersistence());
  }
  const PreviewProfileDatabase db = LoadFile(path_);
  ASSERT_EQ(db.profiles.size(), 1u);
  EXPECT_EQ(db.profiles[0].identity, ValidIdentity(PreviewTier::kFull));
}

// One record passes through the whole test. A failed save leaves it pending, so each later Flush
// tries it again, with a new answer each time, until one succeeds.
TEST_F(RepositoryTest, FlushReturnsTheFailureOfTheSaveThatCoveredIt) {
  ScriptedSave save;
  AdaptivePreviewRepository repository(path_, save.Function(), 0ms);
  EXPECT_TRUE(repository.Flush().ok()) << "nothing pending";
  EXPECT_EQ(save.Calls(), 0);

  save.Answer([] { return Status::Error(StatusCode::kInternal, "disk full"); });
  repository.Record(ValidIdentity(), Accepted(1));
  Status flushed = repository.Flush();
  EXPECT_EQ(flushed.message, "disk full");
  EXPECT_EQ(repository.PersistenceStatus().message, "disk full");
  EXPECT_TRUE(repository.HasPendingPersistence());

  // A thrown exception becomes a status with its text after the prefix. The `throw 7` below has no
  // text to give, so the prefix stands alone. An exception escaping from a thread's function would
  // end the process.
  save.Answer([]() -> Status { throw std::runtime_error("boom"); });
  flushed = repository.Flush();
  EXPECT_EQ(flushed.code, StatusCode::kInternal);
  EXPECT_EQ(flushed.message, "Adaptive profile writer failed: boom");
  save.Answer([]() -> Status { throw 7; });
  EXPECT_EQ(repository.Flush().message, "Adaptive profile writer failed");

  save.Answer({});
  EXPECT_TRUE(repository.Flush().ok());
  EXPECT_FALSE(repository.HasPendingPersistence());
  EXPECT_TRUE(repository.PersistenceStatus().ok());
  // The count is read here and not assumed, because the writer can also save without a Flush.
  const int calls = save.Calls();
  EXPECT_TRUE(repository.Flush().ok());
  EXPECT_EQ(save.Calls(), calls) << "nothing pending, nothing saved";
}

TEST_F(RepositoryTest, AnInvalidFileIsReportedUntilTheNextSuccessfulSave) {
  // An ofstream creates no folders, so the parent must exist first. The temporary stream closes at
  // the end of its statement, which puts the text on disk before the repository loads it.
  std::filesystem::create_directories(path_.parent_path());
  std::ofstream(path_) << "{not json";
  AdaptivePreviewRepository repository(path_, {}, 0ms);
  const Status load = repository.LoadStatus();
  EXPECT_EQ(load.code, StatusCode::kInvalidArgument);
  // After the brace comes `not`, where JSON wants a quoted key; hence the words about a string.
  EXPECT_EQ(load.message, "Adaptive profile file is invalid: expected a JSON string");
  Status status;
  // Statistics keeps repeating the load failure through its status, even for a valid identity,
  // until a save has replaced the bad file.
  repository.Statistics(ValidIdentity(), &status);
  EXPECT_EQ(status.message, load.message);
  repository.Record(ValidIdentity(), Accepted(3));
  ASSERT_TRUE(repository.Flush().ok());
  EXPECT_TRUE(repository.LoadStatus().ok());
  repository.Statistics(ValidIdentity(), &status);
  EXPECT_TRUE(status.ok());
  EXPECT_EQ(LoadFile(path_).profiles.size(), 1u);
}

TEST_F(RepositoryTest, RejectedInputChangesNothing) {
  ScriptedSave save;
  AdaptivePreviewRepository repository(path_, save.Function(), 0ms);
  PreviewProfileIdentity bad = ValidIdentity();
  // An empty precision makes the identity invalid, and the message names the field that failed.
  bad.precision.clear();
  Status status;
  EXPECT_EQ(repository.Statistics(bad, &status), PreviewSampleStatistics{});
  EXPECT_EQ(status.code, StatusCode::kInvalidArgument);
  EXPECT_EQ(status.message,
            "Adaptive profile identity is invalid: unsafe or missing profile identity field: precision");
  EXPECT_EQ(repository.Record(ValidIdentity(), Accepted(-5), &status), SampleDisposition::kInvalid);
  EXPECT_EQ(status.message, "Adaptive profile sample was rejected: passive preview sample is invalid");
  EXPECT_FALSE(repository.HasPendingPersistence());

  // This identity is valid in itself but has the preview tier, and only the full tier takes a
  // floor. No field is at fault, so nothing follows the colon in the message.
  Status floor = repository.RaisePromotionFloor(ValidIdentity(PreviewTier::kPreview), 20);
  EXPECT_EQ(floor.code, StatusCode::kInvalidArgument);
  EXPECT_EQ(floor.message, "Adaptive full-tier promotion identity is invalid: ");
  bad.tier = PreviewTier::kFull;
  EXPECT_EQ(repository.RaisePromotionFloor(bad, 20).message,
            "Adaptive full-tier promotion identity is invalid: unsafe or missing profile identity field: "
            "precision");
  // Here the identity passes every check, but nothing was recorded for it, and raising a floor
  // does not create a profile.
  EXPECT_EQ(repository.RaisePromotionFloor(ValidIdentity(PreviewTier::kFull), 20).message,
            "Adaptive full-tier profile is unavailable");
  // A rejected call that had marked a change as pending would be saved by this flush and show in
  // the count.
  EXPECT_TRUE(repository.Flush().ok());
  EXPECT_EQ(save.Calls(), 0);
}

TEST_F(RepositoryTest, PromotionFloorOnlyRises) {
  ScriptedSave save;
  AdaptivePreviewRepository repository(path_, save.Function(), 0ms);
  const PreviewProfileIdentity full = ValidIdentity(PreviewTier::kFull);
  // A floor needs an existing profile, so samples come first. The floor of 13 may lie above the
  // five samples accepted so far.
  for (int i = 0; i < 5; ++i) repository.Record(full, Accepted(100));
  ASSERT_TRUE(repository.RaisePromotionFloor(full, 13).ok());
  ASSERT_TRUE(repository.Flush().ok());
  // Five records with no debounce may take one save or several, so the later comparison starts
  // from the count reached here.
  const int saves = save.Calls();
  EXPECT_TRUE(repository.RaisePromotionFloor(full, 9).ok());
  EXPECT_FALSE(repository.HasPendingPersistence()) << "a lower floor is no change";
  EXPECT_EQ(repository.Statistics(full).promotion_floor, 13u);
  ASSERT_TRUE(repository.Flush().ok());
  EXPECT_EQ(save.Calls(), saves);
  EXPECT_EQ(LoadFile(path_).profiles.at(0).promotion_not_before_accepted_sample_count, 13u);
}

TEST_F(RepositoryTest, PressureEpochsColdDispatchesAndReset) {
  AdaptivePreviewRepository repository(path_, {}, 0ms);
  // PressureSince reads this as the last report the caller has seen and moves it to the newest
  // one.
  std::uint64_t epoch = 0;
  EXPECT_EQ(repository.PressureSince(epoch), RuntimePressureSignal::kNone);
  // A report of no pressure does not count, so the three calls make two epochs. From 0 the caller
  // sees both and gets the out-of-memory signal, though it came first: the more serious one wins
  // over the later one. From 1 it sees the second report alone.
  repository.ReportPressure(RuntimePressureSignal::kNone);
  repository.ReportPressure(RuntimePressureSignal::kOutOfMemory);
  repository.ReportPressure(RuntimePressureSignal::kMemoryPressure);
  std::uint64_t other = 1;
  EXPECT_EQ(repository.PressureSince(epoch), RuntimePressureSignal::kOutOfMemory);
  EXPECT_EQ(epoch, 2u);
  EXPECT_EQ(repository.PressureSince(epoch), RuntimePressureSignal::kNone);
  EXPECT_EQ(repository.PressureSince(other), RuntimePressureSignal::kMemoryPressure)
      << "each caller has its own epoch";

  // Cold means no dispatch marked yet for this identity. The tier is part of the identity, so the
  // full tier is cold after the preview tier was marked.
  EXPECT_TRUE(repository.MarkDispatchAndCheckCold(ValidIdentity()));
  EXPECT_FALSE(repository.MarkDispatchAndCheckCold(ValidIdentity()));
  EXPECT_TRUE(repository.MarkDispatchAndCheckCold(ValidIdentity(PreviewTier::kFull)));
  repository.Record(ValidIdentity(), Accepted(5));
  // Reset forgets the dispatch marks and has written an empty database by the time it returns; the
  // file is read without a Flush.
  ASSERT_TRUE(repository.Reset().ok());
  EXPECT_TRUE(repository.MarkDispatchAndCheckCold(ValidIdentity()));
  EXPECT_TRUE(LoadFile(path_).profiles.empty());
  repository.ReportPressure(RuntimePressureSignal::kMemoryPressure);
  // Reading from 0 would give the out-of-memory signal again if Reset had kept the earlier
  // reports.
  std::uint64_t after_reset = 0;
  EXPECT_EQ(repository.PressureSince(after_reset), RuntimePressureSignal::kMemoryPressure);
}

TEST_F(RepositoryTest, EightThreadsRecordWhileTheWriterSaves) {
  constexpr int kThreads = 8;
  constexpr int kSamples = 150;
  AdaptivePreviewRepository repository(path_, {}, 0ms);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread has an identity of its own, so each profile must hold exactly 150 accepted
      // samples with the last one at 149 ms, however the threads interleave.
      const PreviewProfileIdentity id = ValidIdentity(PreviewTier::kPreview, "thread-" + std::to_string(t));
      for (int i = 0; i < kSamples; ++i) {
        repository.Record(id, Accepted(i));
        // Reads at samples 0, 50 and 100 mix with the writes and the saves.
        if (i % 50 == 0) repository.Statistics(id);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_TRUE(repository.Flush().ok());
  const PreviewProfileDatabase db = LoadFile(path_);
  ASSERT_EQ(db.profiles.size(), static_cast<std::size_t>(kThreads));
  for (const PreviewProfileRecord& record : db.profiles) {
    EXPECT_EQ(record.accepted_sample_count, static_cast<std::uint64_t>(kSamples))
        << record.identity.model_identity;
    EXPECT_EQ(record.samples.back().neural_latency_ms, kSamples - 1.0);
  }
}

TEST_F(RepositoryTest, TheGlobalRepositoryLivesInTheUserCacheFolder) {
  // Set before the shutdown, so the next repository is created under the scratch folder. Without
  // that shutdown, one left by an earlier test would keep its old path.
  quorbelix::testing::ScopedEnvironment cache("XDG_CACHE_HOME", scratch_.path().c_str());
  ShutdownGlobalAdaptivePreviewRepository();
  const auto global = GlobalAdaptivePreviewRepository();
  EXPECT_EQ(global, GlobalAdaptivePreviewRepository());
  global->Record(ValidIdentity(), Accepted(12));
  // The shutdown drops the shared reference, but `global` still holds the object, so its
  // destructor has not run and the record is not yet written.
  ShutdownGlobalAdaptivePreviewRepository();
  EXPECT_TRUE(global->HasPendingPersistence()) << "a holder keeps it alive after the shutdown";
  EXPECT_NE(GlobalAdaptivePreviewRepository(), global);
  ShutdownGlobalAdaptivePreviewRepository();
  EXPECT_TRUE(global->Flush().ok());
  EXPECT_EQ(LoadFile(scratch_.path() / "com.halvane.Quorbelix" / "adaptive-preview-profiles-v1.json")
                .profiles.size(),
            1u);

  platform::PlatformOverrides overrides;
  overrides.failing_directory_lookups = {
      {platform::DirectoryKind::kCaches, platform::DirectoryDomain::kUser}};
  platform::ScopedPlatformOverrides failing(overrides);
  // No repository exists at this point, so the call has to look up the cache folder again and
  // meets the failure.
  EXPECT_THROW(GlobalAdaptivePreviewRepository(), std::runtime_error);
  ShutdownGlobalAdaptivePreviewRepository();
}

TEST(AdaptivePreviewStatusLineTest, EncodesEveryValueSafely) {
  PreviewProfileIdentity id = ValidIdentity(PreviewTier::kFull);
  // Spaces separate the fields and `=` splits name from value, so both are escaped inside a value.
  // Otherwise this device name would read as extra fields.
  id.device_identity = "Chip M9 = fast";
  PreviewSampleStatistics s;
  s.confidence = ProfileConfidence::kStable;
  s.samples = 9;
  s.p50_ms = 12.5;
  // 33.333... shows the rounding to three decimals.
  s.p90_ms = 100.0 / 3.0;
  s.p95_ms = 40;
  const std::string line = FormatAdaptivePreviewDiagnostic(id, s, PreviewTier::kPreview, "adaptive-upgrade",
                                                           true, PreviewTier::kFull, false, true, true,
                                                           RuntimePressureSignal::kMemoryPressure);
  EXPECT_EQ(
      line,
      "adaptive_preview_status schema=2 policy_version=adaptive-v1 build=1.0.0.136-adaptive-preview-v1 "
      "platform=linux-x86_64 cpu=cpu system_memory=up-to-16-gib operating_context=operating-unknown "
      "provider=CoreML-onnxruntime provider_artifact=none provider_configuration=" +
          std::string(64, 'a') +
          " device_id=0 device=Chip%20M9%20%3D%20fast driver=none device_memory=up-to-16-gib "
          "runtime=onnxruntime-set-1 model=m1 decoder=onnxruntime-native256-public256-graph-1 precision=fp32 "
          "input=256x256-%3E256x256 preprocessing=abi-1 profile_tier=full maturity=stable samples=9 "
          "p50_ms=12.500 p90_ms=33.333 p95_ms=40.000 selected=preview decision=adaptive-upgrade "
          "requested=full "
          "requested_available=false fallback=tier-and-provider pressure=memory-pressure");
  // With no tier requested, the tier and the availability passed along are ignored and print as
  // `none` and `na`. An empty decision prints as `none`, and a signal outside the enum as
  // `invalid`.
  const std::string plain =
      FormatAdaptivePreviewDiagnostic(id, s, PreviewTier::kFull, "", false, PreviewTier::kFull, true, false,
                                      false, static_cast<RuntimePressureSignal>(9));
  EXPECT_NE(plain.find(" decision=none requested=none requested_available=na fallback=none pressure=invalid"),
            std::string::npos)
      << plain;
  // The byte 0xFF must be read as unsigned to give `%FF`, since a plain char may be negative. The
  // underscore passes through unchanged.
  EXPECT_EQ(EncodeDiagnosticValue("a\xff_/"), "a%FF_%2F");
}

}  // namespace
}  // namespace quorbelix::inference
