/*
 * Checks the stage that prepares keyframes on the calling thread and measures the edit flow and
 * registration of accepted ones on workers. The preparation and both estimators are scripted,
 * while the reference and frame-local caches are real, so a test can see which estimates were
 * published and under which key. Hooks inside the estimators let a test hold, fail or cancel a
 * worker at a known point. `slots_` is read after Run() has returned, when the workers have been
 * joined; counters and flags used while they run are atomic or guarded by a mutex.
 */
#include "renderer/attempt/keyframe_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "inference/liveportrait/decoder_descriptors.h"
#include "renderer/attempt/attempt_keys.h"
#include "renderer/attempt/canonical_references.h"
#include "renderer/attempt/reference_estimates.h"
#include "tests/renderer/attempt/tracked_face.h"
#include "tests/renderer/support/reference_crops.h"

namespace quorbelix::native {
namespace {
namespace testing = ::quorbelix::testing;

constexpr std::int64_t kCentre = 40;

// Copies the textured reference first, because its landmarks have to be replaced. Their number
// matters: the registration tests use 203 to get a registration and 68 to have it skipped.
std::shared_ptr<const inference::ReferenceDecodeResult> ReferenceWithLandmarks(float shift,
                                                                               std::size_t landmarks) {
  auto reference = std::make_shared<inference::ReferenceDecodeResult>(*testing::TexturedReference(shift));
  reference->first_landmarks = testing::UsableTrackedFace(landmarks).landmarks;
  return reference;
}

bool Filled(const cv::Mat& flow, float x, float y) {
  // Checked first because cv::norm raises an error for matrices of different size or type. An
  // empty flow therefore gives false. The comparison after it allows no tolerance.
  if (flow.size() != cv::Size(512, 512) || flow.type() != CV_32FC2) return false;
  cv::Mat expected(512, 512, CV_32FC2, cv::Scalar(x, y));
  return cv::norm(flow, expected, cv::NORM_INF) == 0.0;
}

// Four keyframes around frame 40, each prepared with its own references; the estimators write
// constant fields and count their calls.
class KeyframeWorkersTest : public ::testing::Test {
 public:
  KeyframeWorkersTest() {
    source_.source_fingerprint = 0x51;
    source_.source_identity = "clip.mov#40";
    source_.frame_time = 40.0;
    shares_ = {KeyframeShare{36, 0, 0, 0.1}, KeyframeShare{40, 0, 0, 0.4}, KeyframeShare{44, 0, 0, 0.4},
               KeyframeShare{48, 0, 0, 0.1}};
    // Tests that shorten `shares_` assign it here again, so that the stage's own member follows
    // the change.
    stage_.shares = shares_;
    stage_.centre_frame = kCentre;
    stage_.prepare = [this](std::int32_t offset, double weight, KeyframeGeneration& out, std::string& text) {
      ++prepared_;
      out = KeyframeGeneration{};
      out.offset = offset;
      out.weight = weight;
      // Comes back as the `native` argument of the registration estimate, where a test checks it
      // through `native_`.
      out.input.crop.size = 600.0;
      // A separate key per offset, since estimates are cached under keys derived from it. With a
      // common key one keyframe could be given the flow of another.
      out.input.spatial_reference_key = KeyFor(offset);
      out.input.neutral_reference = ReferenceWithLandmarks(0.0F, landmarks_);
      out.input.spatial_reference = ReferenceWithLandmarks(1.0F, landmarks_);
      out.input.aligned_landmarks = testing::UsableTrackedFace().landmarks;
      text = "prepared";
      return prepare_reasons_.contains(offset) ? prepare_reasons_.at(offset) : std::string();
    };
    // Confirms any cancellation, so a preparation that returns "cancelled" ends the stage in these
    // tests.
    stage_.stage_cancelled = [](const char*) { return true; };
    stage_.complete = &complete_;
    stage_.frame_local_hits = &frame_local_hits_;
    KeyframeWorkerContext& w = stage_.workers;
    // Registration is left as it was and is switched on by the tests that need it.
    w.edit_flow_wanted = true;
    w.reference_cache = &references_;
    w.frame_local_cache = &frame_local_;
    w.frame_local_flags = &flags_;
    w.stale = [this] { return stale_.load(); };
    w.epoch_current = [this] { return epoch_current_.load(); };
    w.estimate_edit_flow = [this](const cv::Mat&, const cv::Mat&, bool refine, cv::Mat& forward,
                                  cv::Mat& backward, const CancelCallback&) {
      // Counted before the hook, so estimates that fail, throw or are cancelled are included. The
      // hook runs on the worker's thread, so what it touches must be atomic or locked.
      ++edit_flows_;
      refined_ = refine;
      if (inside_edit_flow_) {
        if (Status status = inside_edit_flow_(); !status.ok()) return status;
      }
      forward = cv::Mat(512, 512, CV_32FC2, cv::Scalar(1.0, 2.0));
      backward = cv::Mat(512, 512, CV_32FC2, cv::Scalar(3.0, 4.0));
      return Status();
    };
    w.estimate_registration = [this](const UhdFeatureGeometry&, const cv::Mat&, const cv::Mat&,
                                     const cv::Mat&, const cv::Mat&, int native, cv::Mat& out,
                                     const CancelCallback&) {
      ++registrations_;
      native_ = native;
      if (inside_registration_) {
        if (Status status = inside_registration_(); !status.ok()) return status;
      }
      out = cv::Mat(512, 512, CV_32FC2, cv::Scalar(5.0, 6.0));
      return Status();
    };
  }

  // Builds the key from the same source and constants that the scripted preparation uses, so a
  // test can find what a worker published. The offset enters as a time: -4 gives 40.0 - 4 = 36.0.
  inference::DecodedResultCacheKey KeyFor(std::int32_t offset) const {
    Status running;
    const auto decode_key = DecodedResultKeyFor(
        source_, 9, {}, inference::OnnxFullDecoderDescriptor(inference::LivePortraitOnnxRuntimeSetIdentity()),
        running);
    return BuildCanonicalReferenceKeys(decode_key, 5, 40.0 + offset, 77).spatial;
  }

  std::shared_ptr<const inference::ReferenceDecodeResult> Estimate(std::int32_t offset,
                                                                   ReferenceEstimateKind kind) {
    // Looks in the reference cache alone; an estimate kept in the frame-local cache is not found
    // here and gives null.
    return references_.LookupReference(ReferenceEstimateKeyFor(KeyFor(offset), kind));
  }

  Status Run() { return RunKeyframeStage(stage_, slots_); }

  inference::DecodedResultSourceIdentity source_;
  std::vector<KeyframeShare> shares_;
  std::map<std::int32_t, std::string> prepare_reasons_;
  std::size_t landmarks_ = 203;
  inference::DecodedResultCache references_{512ULL << 20};
  inference::DecodedResultCache frame_local_{512ULL << 20};
  // Keyed by offset; true sends that keyframe's estimates to the frame-local cache and not to the
  // shared one.
  std::map<int, bool> flags_;
  std::atomic<bool> stale_{false};
  std::atomic<bool> epoch_current_{true};
  std::atomic<int> prepared_{0};
  std::atomic<int> edit_flows_{0};
  std::atomic<int> registrations_{0};
  std::atomic<bool> refined_{false};
  std::atomic<int> native_{0};
  std::function<Status()> inside_edit_flow_;
  std::function<Status()> inside_registration_;
  // Starts as true, so a test can see the stage clear it when a result must not count as complete.
  bool complete_ = true;
  std::uint64_t frame_local_hits_ = 0;
  KeyframeStageContext stage_;
  KeyframeStageSlots slots_;
};

TEST_F(KeyframeWorkersTest, FourKeyframesRunOnFourWorkersAtOnceAndAreReadAfterTheJoin) {
  // Each estimate waits until all four workers are inside one, so the stage can only finish when
  // the four ran at the same time while the render thread went on preparing.
  std::mutex mutex;
  std::condition_variable all_inside;
  int inside = 0;
  std::set<std::thread::id> threads;
  std::atomic<int> render_backend{0};
  inside_edit_flow_ = [&] {
    std::unique_lock lock(mutex);
    threads.insert(std::this_thread::get_id());
    // The options belong to a thread, so a worker sees kAuto from the render thread only if the
    // stage carries them over.
    if (CurrentDenseFlowOptions().backend == DenseFlowBackend::kAuto) ++render_backend;
    ++inside;
    all_inside.notify_all();
    // The limit lets a stage that runs fewer workers at once come to an end and not hang the test.
    all_inside.wait_for(lock, std::chrono::seconds(30), [&] { return inside == 4; });
    return Status();
  };
  // Must stay in scope during Run(), as it sets the options of the calling thread for its own
  // lifetime.
  const ScopedDenseFlowExecution render_thread(DenseFlowOptions{DenseFlowBackend::kAuto, 0});
  ASSERT_TRUE(Run().ok());
  EXPECT_EQ(inside, 4);
  EXPECT_EQ(render_backend, 4);
  EXPECT_EQ(threads.size(), 4u);
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
  ASSERT_EQ(slots_.generations.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    const KeyframeGeneration& g = slots_.generations[i];
    EXPECT_EQ(slots_.reasons[i], "");
    EXPECT_EQ(g.offset, static_cast<std::int32_t>(shares_[i].frame - kCentre));
    EXPECT_TRUE(Filled(g.edit_flow_forward, 1.0F, 2.0F));
    EXPECT_TRUE(Filled(g.edit_flow_backward, 3.0F, 4.0F));
    EXPECT_TRUE(g.registration.empty());  // not wanted
    // Nothing stands before ":flows_ms=", so neither a reuse nor a failure was noted.
    EXPECT_EQ(slots_.worker_texts[i].rfind(":flows_ms=", 0), 0u) << slots_.worker_texts[i];
    const auto published = Estimate(g.offset, ReferenceEstimateKind::kEditFlow);
    ASSERT_NE(published, nullptr);
    cv::Mat forward;
    cv::Mat backward;
    // What was published must unpack to the very fields the generation holds, as later renders
    // will use it in place of a new measurement.
    UnpackEditFlows(published->edit_flow, forward, backward);
    EXPECT_TRUE(Filled(forward, 1.0F, 2.0F));
    EXPECT_TRUE(Filled(backward, 3.0F, 4.0F));
  }
  EXPECT_TRUE(complete_);
  EXPECT_EQ(AcceptedKeyframeGenerations(slots_).size(), 4u);
}

TEST_F(KeyframeWorkersTest, NoWorkerStartsWhenNeitherEstimateIsWanted) {
  stage_.workers.edit_flow_wanted = false;
  int started = 0;
  // Still starts a real thread if asked, so an unexpected worker would run as usual and show up in
  // the count.
  stage_.start_thread = [&started](std::function<void()> body) {
    ++started;
    return std::jthread(std::move(body));
  };
  ASSERT_TRUE(Run().ok());
  EXPECT_EQ(started, 0);
  EXPECT_TRUE(slots_.generations[0].edit_flow_forward.empty());
  EXPECT_TRUE(slots_.worker_texts[0].empty());
}

struct PayloadCase {
  const char* name;
  std::size_t floats;
  bool reused;
  // Makes the test framework print the case name and not the raw bytes of the struct.
  friend void PrintTo(const PayloadCase& c, std::ostream* os) { *os << c.name; }
};

class KeyframeCachedFlowTest : public KeyframeWorkersTest,
                               public ::testing::WithParamInterface<PayloadCase> {};

TEST_P(KeyframeCachedFlowTest, OnlyAPayloadOfTheRightLengthIsReused) {
  shares_.resize(1);
  stage_.shares = shares_;
  stage_.workers.lookup = [](inference::DecodedResultCache&, const inference::DecodedResultCacheKey& key) {
    auto found = std::make_shared<inference::ReferenceDecodeResult>();
    // Every lookup finds something, but only a key with reference mode 1 carries a flow. The value
    // 7 differs from the estimator's constants, so the source of the field can be told.
    if (key.completed.reference_mode == 1) found->edit_flow.assign(GetParam().floats, 7.0F);
    return std::shared_ptr<const inference::ReferenceDecodeResult>(found);
  };
  ASSERT_TRUE(Run().ok());
  // A payload of the wrong length counts as a miss: the flow is measured once and no reuse appears
  // in the worker text.
  EXPECT_EQ(edit_flows_, GetParam().reused ? 0 : 1);
  EXPECT_EQ(slots_.worker_texts[0].find(":edit_flow_reuse") != std::string::npos, GetParam().reused);
  EXPECT_TRUE(Filled(slots_.generations[0].edit_flow_forward, GetParam().reused ? 7.0F : 1.0F,
                     GetParam().reused ? 7.0F : 2.0F));
}

INSTANTIATE_TEST_SUITE_P(KeyframeWorkers, KeyframeCachedFlowTest,
                         ::testing::Values(PayloadCase{"FourChannels", kPackedEditFlowFloats, true},
                                           PayloadCase{"TwoChannels", kPackedRegistrationFloats, false}),
                         [](const ::testing::TestParamInfo<PayloadCase>& param) { return param.param.name; });

TEST_F(KeyframeWorkersTest, DetailConsistencyKeysItsEstimatesApartAndAFrameLocalReuseIsCounted) {
  shares_.resize(1);  // offset -4
  stage_.shares = shares_;
  stage_.workers.registration_wanted = true;
  ASSERT_TRUE(Run().ok());
  EXPECT_FALSE(refined_);
  EXPECT_NE(Estimate(-4, ReferenceEstimateKind::kEditFlow), nullptr);
  EXPECT_NE(Estimate(-4, ReferenceEstimateKind::kRegistration), nullptr);
  EXPECT_EQ(native_, 600);

  stage_.workers.detail_consistency_active = true;  // kinds 2 and 4: measured again
  ASSERT_TRUE(Run().ok());
  // The first run's estimates are still cached, but under the unrefined kinds. They must not stand
  // in for refined ones, so each count goes from 1 to 2.
  EXPECT_EQ(edit_flows_, 2);
  EXPECT_EQ(registrations_, 2);
  EXPECT_TRUE(refined_);
  EXPECT_NE(Estimate(-4, ReferenceEstimateKind::kRefinedEditFlow), nullptr);
  EXPECT_NE(Estimate(-4, ReferenceEstimateKind::kRefinedRegistration), nullptr);

  ASSERT_TRUE(Run().ok());  // the same render again: both reused
  EXPECT_EQ(edit_flows_, 2);
  // Names both reuses in a fixed order ahead of the time. They come from the reference cache, so
  // the frame-local counter stays at 0.
  EXPECT_EQ(slots_.worker_texts[0].rfind(":edit_flow_reuse:registration_reuse:flows_ms=", 0), 0u);
  EXPECT_EQ(frame_local_hits_, 0u);

  // Another frame's controls: its estimates live in the frame-local cache and reuses are foreign.
  flags_[-4] = true;
  // The refined estimates in the reference cache are passed over, because this offset now belongs
  // to the frame-local cache, which is still empty.
  ASSERT_TRUE(Run().ok());
  EXPECT_EQ(slots_.foreign_reuses[0], 0u);  // measured for the frame-local cache
  ASSERT_TRUE(Run().ok());
  // One measurement each for the plain, the refined and the frame-local run, and none for the two
  // repeats: 1 + 1 + 0 + 1 + 0 = 3. The final run's two reuses are the edit flow and the
  // registration.
  EXPECT_EQ(edit_flows_, 3);
  EXPECT_EQ(slots_.foreign_reuses[0], 2u);
  EXPECT_EQ(frame_local_hits_, 2u);
}

struct UnpublishedCase {
  const char* name;
  // Receives the fixture, so a case can change its state from within a running estimate.
  std::function<Status(KeyframeWorkersTest&)> inside;
  std::string reason;
  bool complete;
  friend void PrintTo(const UnpublishedCase& c, std::ostream* os) { *os << c.name; }
};

class KeyframeUnpublishedTest : public KeyframeWorkersTest,
                                public ::testing::WithParamInterface<UnpublishedCase> {};

TEST_P(KeyframeUnpublishedTest, NothingOfTheEditFlowIsPublished) {
  // Switched on so that the empty cache below covers the registration as well as the edit flow.
  stage_.workers.registration_wanted = true;
  inside_edit_flow_ = [this] { return GetParam().inside(*this); };
  ASSERT_TRUE(Run().ok());
  for (std::size_t i = 0; i < slots_.generations.size(); ++i) EXPECT_EQ(slots_.reasons[i], GetParam().reason);
  EXPECT_EQ(references_.GetStats().entries, 0u);
  EXPECT_EQ(complete_, GetParam().complete);
}

INSTANTIATE_TEST_SUITE_P(
    KeyframeWorkers, KeyframeUnpublishedTest,
    ::testing::Values(
        UnpublishedCase{"RenderCancelledMidEstimate",
                        [](KeyframeWorkersTest& test) {
                          // The estimate itself succeeds; the worker has to notice afterwards that
                          // the render has gone stale and drop the result.
                          test.stale_ = true;
                          return Status();
                        },
                        "cancelled", true},
        UnpublishedCase{"EstimateFails",
                        [](KeyframeWorkersTest&) { return Status::Error(StatusCode::kOperationFailed, "x"); },
                        "edit-flow", true},
        UnpublishedCase{"EstimateThrows",
                        [](KeyframeWorkersTest&) -> Status { throw std::runtime_error("estimate threw"); },
                        "edit-flow", true},
        UnpublishedCase{"PreparedSourcesPurged",
                        [](KeyframeWorkersTest& test) {
                          // The reason stays empty, so this render keeps its keyframe, but the
                          // estimate is not stored for others.
                          test.epoch_current_ = false;
                          return Status();
                        },
                        "", true},
        UnpublishedCase{"TransientGpuFallback",
                        [](KeyframeWorkersTest&) {
                          // The estimate can still be used for this frame. It is not cached, and
                          // the stage is marked incomplete, the one case here that clears the
                          // flag.
                          RecordGpuTransientFallback();
                          return Status();
                        },
                        "", false}),
    [](const ::testing::TestParamInfo<UnpublishedCase>& param) { return param.param.name; });

struct RegistrationCase {
  const char* name;
  std::size_t landmarks;
  // A null function leaves the hook empty, and the estimator then writes its constant field.
  std::function<Status()> inside;
  std::string text;  // the worker text before ":flows_ms="
  bool registered;
  friend void PrintTo(const RegistrationCase& c, std::ostream* os) { *os << c.name; }
};

class KeyframeRegistrationTest : public KeyframeWorkersTest,
                                 public ::testing::WithParamInterface<RegistrationCase> {};

// The registration is optional. When it is skipped or fails, the reason stays empty and the edit
// flow is still used and published; a failure only leaves its message in the worker text.
TEST_P(KeyframeRegistrationTest, AFailedOrSkippedRegistrationKeepsTheGeneration) {
  shares_.resize(1);
  stage_.shares = shares_;
  stage_.workers.registration_wanted = true;
  landmarks_ = GetParam().landmarks;
  inside_registration_ = GetParam().inside;
  ASSERT_TRUE(Run().ok());
  EXPECT_EQ(slots_.reasons[0], "");
  EXPECT_TRUE(Filled(slots_.generations[0].edit_flow_forward, 1.0F, 2.0F));
  EXPECT_EQ(slots_.generations[0].registration.empty(), !GetParam().registered);
  const std::string& text = slots_.worker_texts[0];
  // Cuts the text before the time, which varies from run to run. What remains is empty or names
  // the failure.
  EXPECT_EQ(text.substr(0, text.find(":flows_ms=")), GetParam().text);
  EXPECT_EQ(Estimate(-4, ReferenceEstimateKind::kRegistration) != nullptr, GetParam().registered);
  EXPECT_NE(Estimate(-4, ReferenceEstimateKind::kEditFlow), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    KeyframeWorkers, KeyframeRegistrationTest,
    ::testing::Values(RegistrationCase{"Registered", 203, nullptr, "", true},
                      RegistrationCase{"FewerLandmarksSkipSilently", 68, nullptr, "", false},
                      RegistrationCase{
                          "FailureKeepsItsMessage", 203,
                          [] { return Status::Error(StatusCode::kUnavailable, "No mouth support"); },
                          ":registration=No mouth support", false},
                      RegistrationCase{"ThrowKeepsItsText", 203,
                                       []() -> Status { throw std::runtime_error("registration threw"); },
                                       ":registration=registration threw", false}),
    [](const ::testing::TestParamInfo<RegistrationCase>& param) { return param.param.name; });

TEST_F(KeyframeWorkersTest, AThreadThatCannotStartIsRaisedAfterTheStartedWorkersJoined) {
  // The first two workers wait in their estimate until the third start has been refused.
  std::atomic<bool> refused{false};
  std::atomic<int> finished{0};
  inside_edit_flow_ = [&] {
    while (!refused.load()) std::this_thread::yield();
    // Reached only after the refusal, so a count of 2 in the handler proves that both workers were
    // joined before the exception left Run().
    ++finished;
    return Status();
  };
  int starts = 0;
  stage_.start_thread = [&](std::function<void()> body) {
    if (++starts == 3) {
      // Has to come before the throw, because the two waiting workers leave their loop only once
      // it is set and the join depends on them.
      refused = true;
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return std::jthread(std::move(body));
  };
  try {
    static_cast<void>(Run());
    ADD_FAILURE() << "the refused start was not raised";
  } catch (const std::system_error& error) {
    EXPECT_EQ(std::string(error.what()).rfind("thread constructor failed", 0), 0u) << error.what();
    EXPECT_EQ(finished, 2);
  }
  EXPECT_EQ(prepared_, 3);  // the fourth keyframe is never prepared
}

TEST_F(KeyframeWorkersTest, ACancelledPreparationStopsTheStageAfterJoiningItsWorkers) {
  // Offset 4 belongs to the third share. The keyframes at -4 and 0 already have workers, which
  // must finish, while the one at 8 is not prepared: three preparations and two finished
  // estimates.
  prepare_reasons_[4] = "cancelled";
  std::atomic<int> finished{0};
  inside_edit_flow_ = [&] {
    ++finished;
    return Status();
  };
  const Status status = Run();
  EXPECT_EQ(status.code, StatusCode::kCancelled);
  EXPECT_EQ(prepared_, 3);
  EXPECT_EQ(finished, 2);
}

}  // namespace
}  // namespace quorbelix::native
