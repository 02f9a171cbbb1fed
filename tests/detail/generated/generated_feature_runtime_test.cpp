/*
 * Exercises the runtime that applies a generated detail model to a decoded image: keeping sessions
 * loaded, waiting for a busy runtime, verifying the model file, caching results and checking a
 * model's shapes and output. The fixture fills a pack folder, reads the pack and installs hooks
 * that replace the steady clock and the device memory probe, so the runtime's time moves only as a
 * test dictates. Counting upscaler loads tells a reused session from a new one. Sessions and that
 * counter outlive a single test, so the fixture releases sessions before and after, and tests
 * compare counts with an earlier reading instead of zero.
 */
#include "detail/generated/generated_feature_runtime.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/platform.h"
#include "inference/runtime/inference_session.h"
#include "platform/system_facts.h"
#include "tests/inference/cache/decoded_result_fixtures.h"
#include "tests/support/captured_log.h"
#include "tests/support/test_support.h"

namespace quorbelix::inference {
namespace {

namespace fs = std::filesystem;
using platform::PlatformOverrides;
using platform::ScopedPlatformOverrides;
using quorbelix::testing::BuildPath;
using quorbelix::testing::ScopedEnvironment;
using quorbelix::testing::ScratchDirectory;

constexpr std::uint64_t kGiB = 1ull << 30;
constexpr char kModel[] = "realesr-general-x4v3.onnx";

// Each call computes the same pixels, which lets repeated calls match in the cache. Values stay
// between 0.2 and 0.8, well inside [0, 1]; the pixel at the top left is 0.5, 0.5, 0.8.
cv::Mat Decode() {
  cv::Mat decode(512, 512, CV_32FC3);
  for (int y = 0; y < 512; ++y) {
    for (int x = 0; x < 512; ++x) {
      decode.at<cv::Vec3f>(y, x) =
          cv::Vec3f(0.5f + 0.3f * std::sin(x * 0.3f), 0.5f, 0.5f + 0.3f * std::cos((x + y) * 0.2f));
    }
  }
  return decode;
}

// Coverage in one tile, or none.
cv::Mat Coverage(bool covered = true) {
  cv::Mat coverage = cv::Mat::zeros(512, 512, CV_32F);
  // Covers rows and columns 130 to 159. A run with nothing covered still makes its residency
  // decision, and the CUDA probe test relies on that.
  if (covered) coverage(cv::Rect(130, 130, 30, 30)).setTo(1.0f);
  return coverage;
}

// Sets the machine's total memory and what the task may still use. The tests pair 32 with 8 GiB
// where sessions should stay loaded, and 8 with 1 GiB where each run should load its own.
PlatformOverrides Memory(std::uint64_t physical, std::uint64_t available) {
  PlatformOverrides overrides;
  overrides.physical_memory_bytes = physical;
  platform::TaskMemory task;
  task.known = true;
  task.limit_known = true;
  task.remaining_limit = available;
  overrides.task_memory = task;
  return overrides;
}

// The shipped stand-in pack read from the user's pack folder, with an injected steady clock.
class GeneratedFeatureRuntimeTest : public ::testing::Test {
 protected:
  GeneratedFeatureRuntimeTest() {
    const fs::path folder = UserGeneratedDetailDirectory();
    fs::create_directories(folder);
    const fs::path shipped = BuildPath("runtime/model-packs/generated-detail-v1");
    fs::copy_file(shipped / kModel, folder / kModel);
    fs::copy_file(shipped / "pack.json", folder / "pack.json");
    // An EXPECT is used because the fatal ASSERT macros contain a return statement that a
    // constructor does not allow.
    EXPECT_TRUE(ReadAvailableGeneratedFeaturePack("", 1, pack_).ok());
    // Drops whatever an earlier test left loaded; otherwise the first run here could reuse it and
    // the load counts would come out one short.
    ReleaseResidentGeneratedFeatureSessions();
  }
  // The destructor body runs before the members are destroyed, so sessions are released while the
  // hooks and the redirected environment are still in place.
  ~GeneratedFeatureRuntimeTest() override { ReleaseResidentGeneratedFeatureSessions(); }

  // Passes equal image data every time and no cancel callback, and discards the result: callers
  // look at the status, the load count and the probe count.
  Status Run(const ProviderSelection& selection, bool covered = true) {
    GeneratedFeatureModelResult result;
    return RunGeneratedFeatureModels(pack_, 1, selection, Decode(), Coverage(covered), result, {});
  }

  ScratchDirectory scratch_;
  ScopedEnvironment data_{"XDG_DATA_HOME", (scratch_.path() / "data").c_str()};
  // Nanoseconds, like every step the tests add to it, so the clock starts at one second.
  std::int64_t now_ = 1'000'000'000;
  std::int64_t tick_ = 0;  // added to the clock after each reading
  int observations_ = 0;
  // The probe fails unless a test assigns another function. The hook below calls through this
  // member, so a replacement takes effect in the middle of a test.
  std::function<Status(std::uint64_t&, std::uint64_t&)> observe_ = [](std::uint64_t&, std::uint64_t&) {
    return Status::Error(StatusCode::kUnavailable, "probe down");
  };
  // Must stay below the members its two functions use: they are then initialised before the hooks
  // and destroyed after them.
  ScopedGeneratedFeatureRuntimeForTesting hooks_{
      [this] {
        // The reading is taken before the clock moves, so a caller sees the old time and the next
        // reading sees the step.
        const std::int64_t now = now_;
        now_ += tick_;
        return now;
      },
      [this](std::int32_t, std::uint64_t& total, std::uint64_t& free) {
        // Counted before the probe is called, so failed probes are included.
        ++observations_;
        return observe_(total, free);
      }};
  GeneratedFeaturePack pack_;
};

TEST_F(GeneratedFeatureRuntimeTest, ResidentSessionsLoadOnceTransientOnesEveryRun) {
  std::optional<ScopedPlatformOverrides> memory(std::in_place, Memory(32 * kGiB, 8 * kGiB));
  const ProviderSelection cpu;
  const std::uint64_t before = GeneratedFeatureUpscalerLoadsForTesting();
  ASSERT_TRUE(Run(cpu).ok());
  ASSERT_TRUE(Run(cpu).ok());
  EXPECT_EQ(GeneratedFeatureUpscalerLoadsForTesting(), before + 1);

  // Memory runs short; the next decision (2 s later) drops residency: every run loads.
  memory.reset();
  memory.emplace(Memory(8 * kGiB, 1 * kGiB));
  // Two seconds on, the earlier residency decision is no longer reused; without this step the new
  // memory figures might not be looked at.
  now_ += 2'000'000'000;
  ASSERT_TRUE(Run(cpu).ok());
  ASSERT_TRUE(Run(cpu).ok());
  // One load from the resident phase plus one for each of the two later runs.
  EXPECT_EQ(GeneratedFeatureUpscalerLoadsForTesting(), before + 3);
}

TEST_F(GeneratedFeatureRuntimeTest, ThirdProviderRecyclesTheOlderSlot) {
  ScopedPlatformOverrides memory(Memory(32 * kGiB, 8 * kGiB));
  ProviderSelection a, b, c;
  b.device = 1;
  c.device = 2;
  const std::uint64_t before = GeneratedFeatureUpscalerLoadsForTesting();
  // The selections differ only in device number, which is enough to need separate sessions, and
  // two slots are available. In turn: a loads, b loads, a is reused, c loads, a is reused, which
  // makes three loads in five runs.
  for (const ProviderSelection* selection : {&a, &b, &a, &c, &a}) {
    const Status status = Run(*selection);
    ASSERT_TRUE(status.ok()) << status.message;
  }
  // a stays resident throughout; c took b's slot, the less recently used one.
  EXPECT_EQ(GeneratedFeatureUpscalerLoadsForTesting(), before + 3);
  // b lost its slot and has to load again. It displaces c, since a was used more recently; the run
  // of a that follows adds no load and so confirms it.
  ASSERT_TRUE(Run(b).ok());
  EXPECT_EQ(GeneratedFeatureUpscalerLoadsForTesting(), before + 4);
  ASSERT_TRUE(Run(a).ok());
  EXPECT_EQ(GeneratedFeatureUpscalerLoadsForTesting(), before + 4);
}

TEST_F(GeneratedFeatureRuntimeTest, WaitingRenderStopsOnCancel) {
  // Holds the runtime's lock for the whole test, so no attempt to take it can succeed.
  ScopedGeneratedFeatureRuntimeLockForTesting held;
  int asked = 0;
  GeneratedFeatureModelResult result;
  // Each reading of the runtime's clock moves it on by 7 ms: an attempt reads its start, then
  // waits until a reading reaches start + 20 ms, the fourth (28 ms on).
  tick_ = 7'000'000;
  const std::int64_t start = now_;
  // The callback counts before it compares, so it answers true at the third question and the run
  // gives up after three failed attempts.
  const Status status = RunGeneratedFeatureModels(pack_, 1, ProviderSelection{}, Decode(), Coverage(), result,
                                                  [&] { return ++asked == 3; });
  // Stops the clock so that later readings no longer move it.
  tick_ = 0;
  EXPECT_EQ(status.code, StatusCode::kCancelled);
  EXPECT_EQ(status.message, "Generated detail cancelled while waiting.");
  EXPECT_EQ(asked, 3) << "one question per failed 20 ms attempt";
  // An attempt reads the clock at 0, 7, 14 and 21 ms and leaves it at 28 ms, where the next one
  // starts; three attempts add up to 84 ms.
  EXPECT_EQ(now_ - start, 3 * 28'000'000) << "each attempt ends at its first reading 20 ms on";
  // Choice 0 neither waits nor locks.
  EXPECT_TRUE(
      RunGeneratedFeatureModels(pack_, 0, ProviderSelection{}, Decode(), Coverage(), result, {}).ok());
}

// The model file is replaced by another network at the instant after it was verified: the run
// still uses the network that was verified, because its session is built from the checked bytes.
TEST_F(GeneratedFeatureRuntimeTest, AModelSwappedInAfterVerificationNeverReachesTheRuntime) {
  ScopedPlatformOverrides memory(Memory(8 * kGiB, 1 * kGiB));  // a transient session
  // The pack's model is copied into the test's own folder, so that only the copy is swapped
  // (the pack read above may come from the machine-wide folder).
  GeneratedFeaturePack pack = pack_;
  // Only the path changes. Digest and size remain those of the pack that was read, so the copy
  // passes verification.
  pack.realesrgan.path = scratch_.path() / "swapped" / kModel;
  fs::create_directories(pack.realesrgan.path.parent_path());
  fs::copy_file(pack_.realesrgan.path, pack.realesrgan.path);
  const fs::path impostor = BuildPath(std::string("test-models/generated_detail/output_384/") + kModel);
  std::vector<fs::path> swapped;
  ScopedGeneratedFeatureModelVerifiedForTesting swap([&](const fs::path& model) {
    // The hook receives the path of the model just verified; the check limits the swap to the
    // test's own copy.
    if (model != pack.realesrgan.path) return;
    // Staged beside the model because a rename cannot cross file systems. The rename replaces the
    // directory entry in one step, so the path never names a half-written file.
    const fs::path staged = model.string() + ".swap";
    fs::copy_file(impostor, staged);
    fs::rename(staged, model);
    swapped.push_back(model);
  });
  GeneratedFeatureModelResult result;
  const Status status =
      RunGeneratedFeatureModels(pack, 1, ProviderSelection{}, Decode(), Coverage(), result, {});
  // Success counts as proof because the impostor fails the contract check below: a session built
  // from the path after the swap would have been refused.
  EXPECT_TRUE(status.ok()) << status.message;
  // Exactly one swap must have taken place; without this check the test would also pass if the
  // hook had not fired.
  EXPECT_EQ(swapped, std::vector<fs::path>{pack.realesrgan.path});
  // The file on disk is the impostor, which the runtime would refuse by its contract.
  std::unique_ptr<Ort::Session> session;
  // Opens the swapped file by its path, without a pack or its verification, to show that it loads
  // as a model and is refused only by its contract.
  ASSERT_TRUE(CreateInferenceSession(pack.realesrgan.path, ProviderSelection{}, session).ok());
  EXPECT_EQ(generated_feature_internal::CheckUpscalerContract(*session).message,
            "Optional model RGB contract does not match the prepared pack.");
}

TEST_F(GeneratedFeatureRuntimeTest, CachedResidualServesOtherSidesAndOffsets) {
  ScopedPlatformOverrides memory(Memory(32 * kGiB, 8 * kGiB));
  // A 256 MiB budget. The largest detail buffer below, 2048 by 2048 with three floats per pixel,
  // takes 48 MiB.
  DecodedResultCache cache(256ull << 20);
  const DecodedResultCacheKey base = testing::DecodeKey();
  std::vector<float> detail;
  // Starts as true so that the first check proves the call wrote false.
  bool hit = true;
  ASSERT_TRUE(RunCachedGeneratedFeatureEnhancement(cache, base, pack_, 1, ProviderSelection{}, Decode(),
                                                   Coverage(), 1024, {0.5, 0.0}, detail, {}, &hit)
                  .ok());
  EXPECT_FALSE(hit);
  EXPECT_EQ(detail.size(), 1024u * 1024u * 3u);
  const std::uint64_t loads = GeneratedFeatureUpscalerLoadsForTesting();
  ReleaseResidentGeneratedFeatureSessions();  // a second load would show in the count
  // Side and offset both differ from the first call while image, mask and pack stay equal. A hit
  // therefore means that the cached stage depends on neither, and only the sampling is done again.
  ASSERT_TRUE(RunCachedGeneratedFeatureEnhancement(cache, base, pack_, 1, ProviderSelection{}, Decode(),
                                                   Coverage(), 2048, {-1.0, 2.0}, detail, {}, &hit)
                  .ok());
  EXPECT_TRUE(hit);
  EXPECT_EQ(detail.size(), 2048u * 2048u * 3u);
  EXPECT_EQ(GeneratedFeatureUpscalerLoadsForTesting(), loads);

  GeneratedFeaturePack touched = pack_;
  // Only the identity text changes, with the same model file behind it. That alone must cause a
  // miss, and because the resident sessions were released above, the miss shows as one load.
  touched.identity += "1";
  ASSERT_TRUE(RunCachedGeneratedFeatureEnhancement(cache, base, touched, 1, ProviderSelection{}, Decode(),
                                                   Coverage(), 2048, {}, detail, {}, &hit)
                  .ok());
  EXPECT_FALSE(hit);
  EXPECT_EQ(GeneratedFeatureUpscalerLoadsForTesting(), loads + 1);

  // Another new identity forces a miss, since only a miss needs a builder. The call below passes
  // none, and the missing builder must come back as an error status.
  touched.identity += "2";
  EXPECT_EQ(RunCachedGeneratedFeatureDetail({.cache = cache,
                                             .base = base,
                                             .pack = touched,
                                             .choice = 1,
                                             .decode = Decode(),
                                             .coverage = Coverage(),
                                             .side = 600},
                                            detail, &hit)
                .message,
            "Missing enhancement model builder");
  // One above 2048, the side that was accepted earlier in this test.
  EXPECT_EQ(RunGeneratedFeatureEnhancement(pack_, 1, ProviderSelection{}, Decode(), Coverage(), 2049, {},
                                           detail, {})
                .message,
            "Invalid enhancement sampling geometry");
}

TEST_F(GeneratedFeatureRuntimeTest, KeysDifferByKindAndFollowInputs) {
  const DecodedResultCacheKey base = testing::DecodeKey();
  DecodedResultCacheKey enhancement, model, moved, other_side_model;
  ASSERT_TRUE(
      MakeGeneratedFeatureCacheKey(base, pack_, 1, Decode(), Coverage(), 1024, {}, enhancement, {}).ok());
  // Takes neither side nor offset, so its dimension is the 512 of the decoded image, while the
  // enhancement key records the requested 1024.
  ASSERT_TRUE(MakeGeneratedFeatureModelCacheKey(base, pack_, 1, Decode(), Coverage(), model, {}).ok());
  ASSERT_TRUE(
      MakeGeneratedFeatureCacheKey(base, pack_, 1, Decode(), Coverage(), 1024, {0.25, 0}, moved, {}).ok());
  EXPECT_EQ(KindOf(enhancement), DecodedResultKind::kGenerated);
  EXPECT_EQ(KindOf(model), DecodedResultKind::kGeneratedModel);
  EXPECT_EQ(enhancement.native_dimension, 1024);
  EXPECT_EQ(model.native_dimension, 512);
  EXPECT_EQ(model.source.source_identity, "generated-model-residual-v3");
  // The two keys were made from the same inputs except for a quarter-step offset, which is enough
  // to separate them.
  EXPECT_FALSE(enhancement == moved);
  DecodedResultCacheKey again;
  ASSERT_TRUE(MakeGeneratedFeatureModelCacheKey(base, pack_, 1, Decode(), Coverage(), again, {}).ok());
  // Image and mask were built afresh for the second key, so equality shows that keys follow the
  // pixel contents and not the buffer addresses.
  EXPECT_TRUE(again == model);
  cv::Mat bad = Coverage();
  // A single value that is not a number in the mask is enough for the key to be refused.
  bad.at<float>(0, 0) = NAN;
  EXPECT_EQ(MakeGeneratedFeatureCacheKey(base, pack_, 1, Decode(), bad, 1024, {}, again, {}).message,
            "Invalid enhancement cache inputs");
  // The callback answers true at once, so the work stops with its own message although the inputs
  // are valid.
  EXPECT_EQ(
      MakeGeneratedFeatureCacheKey(base, pack_, 1, Decode(), Coverage(), 1024, {}, again, [] { return true; })
          .message,
      "Enhancement cache canceled");
}

TEST_F(GeneratedFeatureRuntimeTest, CudaProbeBacksOffAndRecovers) {
  quorbelix::testing::CapturedDiagnosticLog log;
  ProviderSelection cuda;
  cuda.backend = ResolvedInferenceBackend::kCuda;
  cuda.device = 1;
  // Probes run at 1, 3 and 5 seconds and all fail; the two-second step makes each run decide anew.
  // The loop leaves the clock at 7 seconds.
  for (int run = 0; run < 3; ++run) {
    ASSERT_TRUE(Run(cuda, false).ok());
    now_ += 2'000'000'000;
  }
  // Inside the 30 s back-off no probe runs.
  ASSERT_TRUE(Run(cuda, false).ok());
  // The fourth run came two seconds after the third failure, inside the back-off, so the count
  // stays at three.
  EXPECT_EQ(observations_, 3);
  // The clock now stands at 37 seconds, past the back-off that began at 5, so the next run probes
  // again.
  now_ += 30'000'000'000;
  observe_ = [](std::uint64_t& total, std::uint64_t& free) {
    total = 24 * kGiB;
    free = 12 * kGiB;
    return Status::Ok();
  };
  ASSERT_TRUE(Run(cuda, false).ok());
  EXPECT_EQ(observations_, 4);
  const std::vector<std::string> lines = log.Lines();
  // The first two failures keep the earlier decision and the third releases and backs off. The
  // recovery line reports how many failures came before it.
  const std::vector<std::string> expected = {
      "generated detail residency probe failed device=1 consecutive=1 decision=keep-previous reason=probe "
      "down",
      "generated detail residency probe failed device=1 consecutive=2 decision=keep-previous reason=probe "
      "down",
      "generated detail residency probe failed device=1 consecutive=3 decision=release-and-back-off "
      "reason=probe down",
      "generated detail residency probe recovered device=1 after=3",
  };
  std::vector<std::string> probe_lines;
  for (const std::string& line : lines) {
    if (line.find("generated detail residency probe") != std::string::npos) {
      // Cuts away whatever the logger puts before the message, so that the comparison covers just
      // the text and the order of the probe lines.
      probe_lines.push_back(line.substr(line.find("generated detail residency probe")));
    }
  }
  EXPECT_EQ(probe_lines, expected);
}

// The contract and output checks on the test variants, each opened directly; the runtime itself
// refuses them as untrusted.
TEST_F(GeneratedFeatureRuntimeTest, ModelVariantsFailTheirChecks) {
  // A row ends at the first check expected to fail, and only the row with neither message reaches
  // the pixel checks. The runtime_384 variant meets the contract and still returns the wrong
  // shape, so the output has to be checked after the run as well.
  const struct {
    const char* variant;
    const char* contract;  // null: the contract holds
    const char* run;       // null: the run succeeds
  } cases[] = {
      {nullptr, nullptr, nullptr},
      {"output_384", "Optional model RGB contract does not match the prepared pack.", nullptr},
      {"symbolic_height", "Optional model RGB contract does not match the prepared pack.", nullptr},
      {"input_x", "Optional model RGB contract does not match the prepared pack.", nullptr},
      {"two_inputs", "Optional model must have one RGB input and output.", nullptr},
      {"runtime_384", nullptr, "Optional inference returned the wrong shape."},
      {"nan_output", nullptr, "Optional model returned nonfinite RGB."},
  };
  cv::Mat window;
  // copyTo gives the window its own continuous storage; a bare region of the larger image would
  // keep that image's row stride.
  Decode()(cv::Rect(100, 100, 192, 192)).copyTo(window);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant ? c.variant : "stand-in");
    const fs::path path =
        c.variant ? BuildPath(std::string("test-models/generated_detail/") + c.variant + "/" + kModel)
                  : pack_.realesrgan.path;
    std::unique_ptr<Ort::Session> session;
    // Opened by path, which bypasses the pack's verification and lets a variant get as far as the
    // contract check.
    ASSERT_TRUE(CreateInferenceSession(path, ProviderSelection{}, session).ok());
    const Status contract = generated_feature_internal::CheckUpscalerContract(*session);
    if (c.contract != nullptr) {
      EXPECT_EQ(contract.message, c.contract);
      continue;
    }
    ASSERT_TRUE(contract.ok()) << contract.message;
    cv::Mat output;
    bool terminated = false;
    const Status run = generated_feature_internal::RunUpscalerTile(*session, window, output, terminated);
    if (c.run != nullptr) {
      EXPECT_EQ(run.message, c.run);
      // A failed run must not hand back a partial or nonfinite image.
      EXPECT_TRUE(output.empty());
      continue;
    }
    ASSERT_TRUE(run.ok()) << run.message;
    // The stand-in: a cubic 4x enlargement plus a real high-pass, within [0, 1].
    cv::Mat cubic;
    // 768 is four times the 192-pixel window.
    cv::resize(window, cubic, {768, 768}, 0, 0, cv::INTER_CUBIC);
    double low = 0, high = 0;
    // minMaxLoc works on a single channel, so reshape views the three channels as one and the
    // limits cover all of them.
    cv::minMaxLoc(output.reshape(1), &low, &high);
    EXPECT_GE(low, 0.0);
    EXPECT_LE(high, 1.0);
    // Compares the first channel's average: the high-pass adds detail but should barely move the
    // overall level.
    EXPECT_NEAR(cv::mean(output)[0], cv::mean(cubic)[0], 0.01);
    // total() counts pixels, not channel values, so this is the mean over pixels of the three
    // absolute differences added together. Exceeding 0.001 shows the output is more than a plain
    // cubic enlargement.
    EXPECT_GT(cv::norm(output, cubic, cv::NORM_L1) / output.total(), 0.001);
  }

  GeneratedFeaturePack variant = pack_;
  variant.realesrgan.path = BuildPath(std::string("test-models/generated_detail/input_x/") + kModel);
  // Size and path now describe the variant, but the digest is still the shipped one. The run must
  // refuse the pack before the contract check could give its own message.
  variant.realesrgan.bytes = fs::file_size(variant.realesrgan.path);
  EXPECT_EQ(RunGeneratedFeatureModels(variant, 1, ProviderSelection{}, Decode(), Coverage(),
                                      *std::make_unique<GeneratedFeatureModelResult>(), {})
                .message,
            "Generated detail model pack is not trusted.");
}

}  // namespace
}  // namespace quorbelix::inference
