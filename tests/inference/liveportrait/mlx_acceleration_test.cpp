// The MLX accelerator of the LivePortrait runtime on fixture copies of the accelerator folders
// the build assembles: admission and its refusals, on-demand residency, the MLX route with its
// fall-back to the ONNX full decoder, and the release under memory pressure.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/diagnostic_log.h"
#include "inference/liveportrait/mlx_accelerator.h"
#include "inference/liveportrait/mlx_decoder_runtime.h"
#include "platform/system_facts.h"
#include "tests/inference/liveportrait/runtime_test_support.h"

namespace quorbelix::inference {
namespace {

namespace fs = std::filesystem;
using platform::PlatformOverrides;
using platform::ScopedPlatformOverrides;
using quorbelix::testing::ScratchDirectory;
using testing_support::AutomaticSelection;
using testing_support::ModelDirectory;

constexpr std::uint64_t kGiB = 1ULL << 30;

// Creates missing parent folders and replaces an existing file. The temporary stream is closed at
// the end of its statement, so the bytes can be read as soon as the function returns.
void WriteText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Copies the stream to its end without asking for a size, which also works for /proc/self/maps,
// whose reported size is zero. A file that cannot be opened gives an empty string.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A machine with the given memory, whose machine-wide Application Support folder holds a copy
// of one of the build's accelerator folders.
class MlxAccelerationTest : public ::testing::Test {
 protected:
  void Install(const char* set = "mlx-v4") {
    // Removing the old folder first undoes whatever an earlier case changed or added in it. The
    // copy creates the last folder itself, so only its parent is made beforehand.
    fs::remove_all(Folder());
    fs::create_directories(Folder().parent_path());
    fs::copy(quorbelix::testing::BuildPath(std::string("runtime/accelerators/") + set), Folder(),
             fs::copy_options::recursive);
  }
  // Lies below the "local" folder that SetMemory names as the machine's Application Support
  // folder; the two paths have to agree or the runtime finds no accelerator.
  fs::path Folder() const { return scratch_.path() / "local/Halvane/Quorbelix/accelerators/mlx/v1"; }

  // Physical memory as given; available memory as the remainder under a memory limit.
  void SetMemory(std::uint64_t physical, std::uint64_t available) {
    platform::TaskMemory task;
    task.known = true;
    task.physical_footprint = 1 << 20;
    task.limit_known = true;
    task.remaining_limit = available;
    overrides_.physical_memory_bytes = physical;
    overrides_.task_memory = task;
    overrides_.local_application_support = scratch_.path() / "local";
    // The earlier override ends before the next one is installed, so this fixture has at most one
    // in force.
    scoped_.reset();
    scoped_.emplace(overrides_);
  }

  // Enough for the full, preview and economy decoders of the v4 set. A test that wants a refusal
  // calls SetMemory again before it loads.
  void SetUp() override { SetMemory(16 * kGiB, 12 * kGiB); }

  // Loads the runtime on the default route, which admits the accelerator.
  Status LoadRuntime() {
    Status status = runtime_.LoadForValidation(ModelDirectory(), AutomaticSelection(caches_), {}, {});
    // An ASSERT macro cannot be used in a function that returns a value, so the status is also
    // returned for the caller to assert on.
    EXPECT_TRUE(status.ok()) << status.message;
    return status;
  }
  auto& State() { return LivePortraitRuntimeTestAccess::State(runtime_); }

  PreparedSource Prepare() {
    PreparedSource source;
    const std::vector<float> crop = testing_support::PhotoCrop();
    EXPECT_TRUE(runtime_.PrepareSource(crop.data(), source, {}).ok());
    return source;
  }

  ScratchDirectory scratch_;
  ScratchDirectory caches_;
  // Kept as a member so that a field set by a test, such as the system version, is still there
  // when SetMemory installs the overrides again.
  PlatformOverrides overrides_;
  std::optional<ScopedPlatformOverrides> scoped_;
  // Declared last and so destroyed first, while the overrides and both scratch folders still
  // exist.
  LivePortraitRuntime runtime_;
};

TEST_F(MlxAccelerationTest, Version4FolderServesPreviewAndEconomyThroughTheBridge) {
  Install();
  ASSERT_TRUE(LoadRuntime().ok());
  auto& state = State();
  // The arrays are indexed by tier: 0 full, 1 preview, 2 economy. Loading makes full and preview
  // resident and leaves economy to its first decode.
  EXPECT_TRUE(state.mlx_decoders[0] && state.mlx_decoders[1]);
  EXPECT_FALSE(state.mlx_decoders[2]);
  EXPECT_TRUE(state.mlx_reloadable[0] && state.mlx_reloadable[1]);

  const LivePortraitDecoderDescriptor preview = runtime_.PreferredDecoder(LivePortraitDecodeTier::kPreview);
  // Backend 1 is MLX and 0 is ONNX, here and in the decode results.
  EXPECT_EQ(preview.backend, 1);
  EXPECT_EQ(preview.precision, 2);
  EXPECT_EQ(preview.preprocessing_abi, 9);
  const LivePortraitDecoderDescriptor economy = runtime_.PreferredDecoder(LivePortraitDecodeTier::kEconomy);
  EXPECT_EQ(economy.tier, LivePortraitDecodeTier::kEconomy);
  // Economy computes at 128 but still delivers 256 x 256 pixels, as its decode below shows.
  EXPECT_EQ(economy.native_dimension, 128);
  EXPECT_EQ(runtime_.PreferredDecoder(LivePortraitDecodeTier::kFull).backend, 1);

  const PreparedSource source = Prepare();
  QuorbelixParameters controls;
  LivePortraitDecodeResult result;
  ASSERT_TRUE(runtime_
                  .ApplyControlsAndDecodeDetailed(source, controls, result, {}, nullptr, nullptr,
                                                  LivePortraitDecodeTier::kPreview)
                  .ok());
  EXPECT_EQ(result.public_dimension, 256);
  EXPECT_EQ(result.backend, 1);
  EXPECT_EQ(result.tier, 1);
  EXPECT_EQ(result.precision, 2);
  EXPECT_EQ(result.preprocessing_abi, 9);
  // The result carries the identity that the descriptor announced before the decode, so a caller
  // can match the two.
  EXPECT_EQ(result.graph_identity, preview.graph_identity);
  EXPECT_EQ(result.rgb.size(), 256u * 256u * 3u);
  EXPECT_EQ(result.visibility.size(), 4096u);

  // Economy evicts preview, which stays reloadable and still answers its tier.
  ASSERT_TRUE(runtime_
                  .ApplyControlsAndDecodeDetailed(source, controls, result, {}, nullptr, nullptr,
                                                  LivePortraitDecodeTier::kEconomy)
                  .ok());
  EXPECT_EQ(result.tier, 2);
  EXPECT_EQ(result.native_dimension, 128);
  EXPECT_EQ(result.public_dimension, 256);
  EXPECT_FALSE(state.mlx_decoders[1]);
  EXPECT_TRUE(state.mlx_decoders[2]);
  const LivePortraitNativeDiagnostics evicted = runtime_.NativeDiagnostics(LivePortraitDecodeTier::kPreview);
  // The descriptor says which decoder answers the tier, not what is in memory, so eviction leaves
  // it unchanged and only the resident flag falls.
  EXPECT_EQ(evicted.descriptor, preview);
  EXPECT_FALSE(evicted.resident);
  EXPECT_TRUE(evicted.detail.empty());
  const LivePortraitNativeDiagnostics resident = runtime_.NativeDiagnostics(LivePortraitDecodeTier::kEconomy);
  EXPECT_TRUE(resident.resident);
  // 805,306,368 bytes are 768 MiB.
  EXPECT_EQ(resident.cache_limit_bytes, 805'306'368u);
  EXPECT_EQ(resident.detail, "MLX decode completed");
}

TEST_F(MlxAccelerationTest, BridgeOutOfMemoryFallsBackToTheFullDecoderAndBacksOffPreview) {
  Install();
  ASSERT_TRUE(LoadRuntime().ok());
  const PreparedSource source = Prepare();
  auto fail_next =
      reinterpret_cast<void (*)(int)>(dlsym(RTLD_DEFAULT, "mlx_stand_in_fail_next_decoder_calls"));
  ASSERT_NE(fail_next, nullptr);
  ScratchDirectory logs;
  // The log is stopped before its folder variable changes and started again after it, so that the
  // following lines go below the scratch folder.
  ShutdownDiagnosticLog();
  quorbelix::testing::ScopedEnvironment state_home("XDG_STATE_HOME", logs.path().c_str());
  RestartDiagnosticLog();
  fail_next(2);  // the compiled form and its uncompiled fall-back
  LivePortraitDecodeResult result;
  // The call succeeds although both MLX attempts fail, because the same request is then decoded by
  // the ONNX full decoder. The values below show it: tier 0, backend 0 and 512 pixels instead of
  // 256.
  ASSERT_TRUE(runtime_
                  .ApplyControlsAndDecodeDetailed(source, QuorbelixParameters{}, result, {}, nullptr, nullptr,
                                                  LivePortraitDecodeTier::kPreview)
                  .ok());
  // Clears the script, so that no failure is left over for later calls in this process.
  fail_next(0);
  ShutdownDiagnosticLog();
  RestartDiagnosticLog();
  EXPECT_EQ(result.tier, 0);
  EXPECT_EQ(result.backend, 0);
  EXPECT_EQ(result.public_dimension, 512);
  auto& state = State();
  EXPECT_NE(state.mlx_failure_messages[1].find("memory limit"), std::string::npos)
      << state.mlx_failure_messages[1];
  const NativeDescriptorHealthSnapshot health = state.mlx_health[1]->Snapshot();
  EXPECT_EQ(health.state, NativeDescriptorState::kBackingOff);
  // Two bridge calls failed, but they belong to one decode attempt and count as one failure.
  EXPECT_EQ(health.consecutive_failures, 1u);
  // Preview backs off to the MLX full decoder, which is resident.
  EXPECT_EQ(runtime_.PreferredDecoder(LivePortraitDecodeTier::kPreview).tier, LivePortraitDecodeTier::kFull);

  const std::string log = ReadText(logs.path() / "Logs/Halvane/Quorbelix/Quorbelix.log");
  // Holds the fields whose values are known beforehand, with the identity of this source. The
  // later parts of the line are searched for separately, because what lies between them is not
  // compared.
  const std::string prefix = "mlx-decode-v2 seq=1 source=" + std::to_string(source.identity) +
                             " role=preview rgb=256 bridge_result=5 outcome=bridge-error graph=failed "
                             "path=compiled-fallback ";
  EXPECT_NE(log.find(prefix), std::string::npos) << log;
  EXPECT_NE(log.find(" power=ac low_power=false thermal=nominal "), std::string::npos) << log;
  EXPECT_NE(log.find(" detail=\"MLX decoder evaluation"), std::string::npos) << log;
}

TEST_F(MlxAccelerationTest, ACancelledDecodeAbandonsItsAttempt) {
  Install();
  ASSERT_TRUE(LoadRuntime().ok());
  const PreparedSource source = Prepare();
  // Count the cancellation checks of a whole preview decode; its last one follows the bridge's
  // evaluation.
  int checks = 0;
  LivePortraitDecodeResult result;
  ASSERT_TRUE(runtime_
                  .ApplyControlsAndDecodeDetailed(
                      source, QuorbelixParameters{}, result,
                      [&checks] {
                        // Counts and never cancels, so the first decode runs to its end and leaves
                        // the number of questions a whole decode asks.
                        ++checks;
                        return false;
                      },
                      nullptr, nullptr, LivePortraitDecodeTier::kPreview)
                  .ok());
  // Health is shared by the whole process: compare with its state before the decode.
  const NativeDescriptorHealthSnapshot before = State().mlx_health[1]->Snapshot();
  int asked = 0;
  // Says yes to the last question of an identical decode. With N questions counted, the first N -
  // 1 are answered no, so the stop comes after the evaluation is done.
  const Status status = runtime_.ApplyControlsAndDecodeDetailed(
      source, QuorbelixParameters{}, result, [&] { return ++asked == checks; }, nullptr, nullptr,
      LivePortraitDecodeTier::kPreview);
  EXPECT_EQ(status.code, StatusCode::kCancelled);
  EXPECT_EQ(status.message, "MLX decode cancelled after evaluation");
  // The same object held a complete picture from the first decode, so this shows that a cancelled
  // call clears it.
  EXPECT_TRUE(result.rgb.empty());
  const NativeDescriptorHealthSnapshot after = State().mlx_health[1]->Snapshot();
  // A cancelled attempt is neither a success nor a failure, so it must not move the preview
  // towards backing off.
  EXPECT_EQ(after.consecutive_failures, before.consecutive_failures);
  EXPECT_EQ(after.message, before.message);
}

TEST_F(MlxAccelerationTest, RefusalsCarryTheirCodesAndTexts) {
  Install();
  // TryLoadMlx is called directly below and reads the provider selection that this load leaves in
  // the runtime's state.
  ASSERT_TRUE(LoadRuntime().ok());
  const std::string undeclared = "MLX accelerator contains an undeclared file: ";
  const std::string incomplete = "MLX accelerator atomic file set is incomplete";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    StatusCode code;
    std::string message;
  };
  // Captured by reference in one of the cases, so it has to outlive the list.
  const fs::path outside = scratch_.path() / "outside";
  const std::vector<Case> cases = {
      {"extra file", [](const fs::path& f) { WriteText(f / "extra.txt", "x"); }, StatusCode::kUnavailable,
       undeclared + "extra.txt"},
      {"subfolder", [](const fs::path& f) { fs::create_directory(f / "sub"); }, StatusCode::kUnavailable,
       undeclared + "sub"},
      {"link to an artifact",
       [](const fs::path& f) { fs::create_symlink(f / "mlx.metallib", f / "link.metallib"); },
       StatusCode::kUnavailable, undeclared + "link.metallib"},
      {"link named libmlx.dylib",
       [&outside](const fs::path& f) {
         // The name is declared and the content is right, but the file lives elsewhere. The folder
         // has to hold regular files, so even this link is refused as undeclared.
         fs::create_directories(outside);
         fs::rename(f / "libmlx.dylib", outside / "libmlx.dylib");
         fs::create_symlink(outside / "libmlx.dylib", f / "libmlx.dylib");
       },
       StatusCode::kUnavailable, undeclared + "libmlx.dylib"},
      {"missing notice", [](const fs::path& f) { fs::remove(f / "FasterLivePortrait-MLX-NOTICE.md"); },
       StatusCode::kUnavailable, incomplete},
      {"changed byte",
       [](const fs::path& f) {
         std::string bytes = ReadText(f / "mlx.metallib");
         // Flips the lowest bit of one byte. The size stays the same, so only the digest can
         // notice it.
         bytes[100] ^= 1;
         WriteText(f / "mlx.metallib", bytes);
       },
       StatusCode::kFailedPrecondition,
       "Validation model SHA-256 mismatch: " + (Folder() / "mlx.metallib").string()},
      {"manifest one byte over 1 MiB",
       [](const fs::path& f) {
         const std::string manifest = ReadText(f / "accelerator-manifest.json");
         // Trailing spaces are legal in JSON, so the padded manifest still parses and its size
         // alone is refused. The subtraction needs a manifest shorter than the target, as an
         // unsigned difference would wrap.
         WriteText(f / "accelerator-manifest.json", manifest + std::string(1'048'577 - manifest.size(), ' '));
       },
       StatusCode::kUnavailable, "MLX accelerator manifest is missing or invalid"},
      {"no folder", [](const fs::path& f) { fs::remove_all(f); }, StatusCode::kUnavailable,
       "MLX accelerator manifest is missing or invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy, so a change made by one cannot cause the refusal
    // expected by the next.
    Install();
    c.change(Folder());
    const Status status = State().TryLoadMlx({});
    EXPECT_EQ(status.code, c.code);
    EXPECT_EQ(status.message, c.message);
  }

  // A manifest of exactly 1 MiB is read and admitted.
  Install();
  const std::string manifest = ReadText(Folder() / "accelerator-manifest.json");
  // One byte less than in the refused case: the limit of 1,048,576 bytes is inclusive.
  WriteText(Folder() / "accelerator-manifest.json", manifest + std::string(1'048'576 - manifest.size(), ' '));
  EXPECT_TRUE(State().TryLoadMlx({}).ok());

  // Cancellation, and requests other than the automatic one.
  EXPECT_EQ(State().TryLoadMlx([] { return true; }).message, "MLX initialization was cancelled");
  for (const InferenceBackendRequest request :
       {InferenceBackendRequest::kCpu, InferenceBackendRequest::kCoreMl}) {
    // Changes the selection of the loaded runtime directly. It is not set back, so this has to
    // stay at the end of the test.
    State().preparation_selection.request = request;
    const Status status = State().TryLoadMlx({});
    EXPECT_EQ(status.code, StatusCode::kUnavailable);
    EXPECT_EQ(status.message, "MLX is selected only by the Auto backend");
  }
}

TEST_F(MlxAccelerationTest, MemoryGatesAndTheSystemVersion) {
  const std::string preview_gate =
      "MLX preview admission requires at least 8 GiB physical memory and 5 GiB current allocation headroom";
  struct Case {
    const char* set;
    std::uint64_t physical;
    std::uint64_t available;
    std::string failure;  // the admission's failure, or the full decoder's text on success
  };
  const std::vector<Case> cases = {
      {"mlx-v4", 8 * kGiB - 1, 12 * kGiB, preview_gate},
      {"mlx-v4", 16 * kGiB, 5 * kGiB - 1, preview_gate},
      {"mlx-v4", 16 * kGiB - 1, 12 * kGiB,
       "MLX 0.31.2 Full admission requires at least 16 GiB physical memory and 5 GiB current allocation "
       "headroom"},
      {"mlx-v1", 16 * kGiB, 7 * kGiB - 1,
       "MLX final admission requires at least 16 GiB physical memory and 7 GiB current allocation headroom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.set) + " " + c.failure);
    // Folder and memory have to be set before the load, as admission happens inside it.
    Install(c.set);
    SetMemory(c.physical, c.available);
    LivePortraitRuntime runtime;
    // Refused admission does not fail the load; the reason is kept in the state.
    ASSERT_TRUE(runtime.LoadForValidation(ModelDirectory(), AutomaticSelection(caches_), {}, {}).ok());
    auto& state = LivePortraitRuntimeTestAccess::State(runtime);
    EXPECT_EQ(state.mlx_failure_messages[0], c.failure);
    EXPECT_FALSE(state.mlx_decoders[0]);
    // Past the preview gate the preview is resident even though the full decoder was refused: the
    // tiers are admitted separately.
    if (c.failure != preview_gate) {
      EXPECT_TRUE(state.mlx_decoders[1]);
    }
    if (std::string(c.set) == "mlx-v1") {
      EXPECT_EQ(state.mlx_failure_messages[2],
                "Economy requires the governed MLX accelerator v4 artifact set");
      EXPECT_FALSE(state.mlx_reloadable[1]);
      // The v1 set has no economy decoder, so economy is answered by the preview, with precision 1
      // where the v4 preview reports 2.
      const LivePortraitDecoderDescriptor economy =
          runtime.PreferredDecoder(LivePortraitDecodeTier::kEconomy);
      EXPECT_EQ(economy.tier, LivePortraitDecodeTier::kPreview);
      EXPECT_EQ(economy.precision, 1);
    }
  }

  Install();
  // Has no effect until SetMemory installs the overrides again on the next line.
  overrides_.system_major_version = std::optional<int>(14);
  SetMemory(16 * kGiB, 12 * kGiB);
  const std::string old = "MLX acceleration requires macOS 15 or newer";
  // Loading swallows the accelerator's failure, so TryLoadMlx is called once more to see the
  // combined status.
  ASSERT_TRUE(LoadRuntime().ok());
  const Status status = State().TryLoadMlx({});
  EXPECT_EQ(status.code, StatusCode::kUnavailable);
  EXPECT_EQ(status.message,
            "MLX final, preview, and Economy initialization failed: " + old + "; " + old + "; " + old);
}

TEST_F(MlxAccelerationTest, ReleaseEmptiesEveryTierAndRacesWithOnDemandLoads) {
  Install();
  ASSERT_TRUE(LoadRuntime().ok());
  const PreparedSource source = Prepare();
  // A decode on another thread while the release runs; the release does not wait for it.
  std::thread decode([&] {
    LivePortraitDecodeResult result;
    const Status status = runtime_.ApplyControlsAndDecodeDetailed(
        source, QuorbelixParameters{}, result, {}, nullptr, nullptr, LivePortraitDecodeTier::kEconomy);
    // The decode has to succeed whichever thread comes first: on MLX if its decoder was obtained
    // in time, otherwise on the ONNX full decoder.
    EXPECT_TRUE(status.ok()) << status.message;
  });
  runtime_.ReleaseNativeAcceleration();
  // Joined before the checks, so that they see the state after both threads and the captured
  // locals stay alive for the decode.
  decode.join();
  for (const auto tier :
       {LivePortraitDecodeTier::kFull, LivePortraitDecodeTier::kPreview, LivePortraitDecodeTier::kEconomy}) {
    const LivePortraitDecoderDescriptor descriptor = runtime_.PreferredDecoder(tier);
    EXPECT_EQ(descriptor.backend, 0);
    EXPECT_EQ(descriptor.tier, LivePortraitDecodeTier::kFull);
  }
  // A release lasts: a later on-demand load is refused with the reason instead of bringing the
  // decoder back.
  const Status again = State().EnsureMovingMlxLoaded(LivePortraitDecodeTier::kEconomy, {});
  EXPECT_EQ(again.code, StatusCode::kUnavailable);
  EXPECT_EQ(again.message, "released under memory pressure");

  // An on-demand load that the release overtakes: the cancellation check between the eviction
  // and the load runs the release on another thread, which returns while the load holds its
  // load mutex; the load then finds its tier released.
  LivePortraitRuntime racing;
  // A second runtime is needed, because the fixture's has been released and would refuse before it
  // reached the race.
  ASSERT_TRUE(racing.LoadForValidation(ModelDirectory(), AutomaticSelection(caches_), {}, {}).ok());
  auto& state = LivePortraitRuntimeTestAccess::State(racing);
  int asked = 0;
  const Status raced = state.EnsureMovingMlxLoaded(LivePortraitDecodeTier::kEconomy, [&] {
    // The second question is the one between eviction and load. Joining inside the predicate makes
    // the order certain, and it would hang if the release waited for the load mutex that this
    // thread holds.
    if (++asked == 2) std::thread([&racing] { racing.ReleaseNativeAcceleration(); }).join();
    return false;
  });
  EXPECT_EQ(raced.code, StatusCode::kUnavailable);
  EXPECT_EQ(raced.message, "MLX acceleration was released during tier load");
  // The load notices the release before it publishes its decoder, so nothing stays resident after
  // memory was given back.
  EXPECT_FALSE(state.mlx_decoders[2]);
}

TEST_F(MlxAccelerationTest, DecoderClientRefusalsAndCleanUnloads) {
  Install();
  // These are the paths that admission would otherwise supply; here the decoder client is driven
  // without a LivePortraitRuntime.
  MlxDecoderPaths paths;
  paths.bridge_library = Folder() / "libquorbelix_mlx_bridge.dylib";
  paths.runtime_library = Folder() / "libmlx.dylib";
  paths.metal_library = Folder() / "mlx.metallib";
  paths.decoder_function = Folder() / "quorbelix-liveportrait-wg-w64-wfp16-gbf16-test-b-256.mlxfn";
  paths.runtime_dependency = Folder() / "libjaccl.dylib";
  MlxDecoderLimits limits;
  limits.rgb_dimension = 256;
  // Role 1 is the preview, which goes with 256 pixels.
  limits.role = 1;

  MlxDecoderRuntime runtime;
  MlxDecoderPaths relative = paths;
  relative.runtime_library = "libmlx.dylib";
  EXPECT_EQ(runtime.Load(relative, limits).message, "MLX runtime library path must be absolute");
  MlxDecoderPaths no_symbols = paths;
  // The library opens, but the first symbol looked up in it is missing, which gives a different
  // failure from a file that cannot be opened.
  no_symbols.bridge_library = paths.runtime_dependency;  // an empty shared object
  const Status missing = runtime.Load(no_symbols, limits);
  EXPECT_EQ(missing.code, StatusCode::kUnavailable);
  EXPECT_TRUE(missing.message.starts_with("Missing MLX bridge symbol quorbelix_mlx_bridge_abi_version_v1: "))
      << missing.message;
  MlxDecoderLimits mismatched = limits;
  // Role 0 is the full decoder, whose picture is 512 wide, so it contradicts the 256 in the same
  // limits.
  mismatched.role = 0;
  EXPECT_EQ(runtime.Load(paths, mismatched).message, "MLX decoder role and public RGB dimension disagree");

  // Loading and unloading again and again leaves nothing of the folder mapped.
  for (int i = 0; i < 3; ++i) {
    // The same object is loaded again after the refusals and after each Unload, so neither may
    // leave it unusable.
    ASSERT_TRUE(runtime.Load(paths, limits).ok());
    EXPECT_TRUE(runtime.IsLoaded());
    runtime.Unload();
  }
  EXPECT_FALSE(runtime.IsLoaded());
  // The maps file lists mapped files by path, so the folder's name would appear if a library from
  // it were still mapped.
  EXPECT_EQ(ReadText("/proc/self/maps").find(Folder().string()), std::string::npos);
}

TEST_F(MlxAccelerationTest, APreviewThatFailsToLoadLoadsTheEconomyDecoderAtOnce) {
  Install();
  SetMemory(16 * kGiB - 1, 12 * kGiB);  // no full decoder: the preview's load comes first
  ASSERT_TRUE(LoadRuntime().ok());      // keeps the MLX runtime loaded for the script below
  auto fail_next =
      reinterpret_cast<void (*)(int)>(dlsym(RTLD_DEFAULT, "mlx_stand_in_fail_next_decoder_calls"));
  ASSERT_NE(fail_next, nullptr);
  // One failure is enough to lose the preview while loading, whereas a decode has a second form to
  // try and needs two.
  fail_next(1);  // the preview's proving evaluation
  // A second runtime loads while the fixture's keeps the library, and with it the failure script,
  // in the process.
  LivePortraitRuntime runtime;
  ASSERT_TRUE(runtime.LoadForValidation(ModelDirectory(), AutomaticSelection(caches_), {}, {}).ok());
  fail_next(0);
  auto& state = LivePortraitRuntimeTestAccess::State(runtime);
  EXPECT_FALSE(state.mlx_decoders[1]);
  EXPECT_NE(state.mlx_failure_messages[1].find("memory limit"), std::string::npos)
      << state.mlx_failure_messages[1];
  // Economy normally waits for its first decode. Here it is resident right after the load, because
  // the preview could not be.
  EXPECT_TRUE(state.mlx_decoders[2]);
  EXPECT_TRUE(state.mlx_failure_messages[2].empty());
  // Full was refused for memory and preview failed to evaluate, yet both stay reloadable: neither
  // outcome rules out a later on-demand load.
  EXPECT_TRUE(state.mlx_reloadable[0] && state.mlx_reloadable[1]);
}

TEST_F(MlxAccelerationTest, RuntimesLoadedAndDroppedInALoopLeaveNoLibraryMapped) {
  Install();
  for (int i = 0; i < 3; ++i) {
    // Declared inside the loop, so each pass ends with its destructor, and no explicit release or
    // unload is called.
    LivePortraitRuntime runtime;
    ASSERT_TRUE(runtime.LoadForValidation(ModelDirectory(), AutomaticSelection(caches_), {}, {}).ok());
    ASSERT_TRUE(LivePortraitRuntimeTestAccess::State(runtime).mlx_decoders[1]);
    // Shows that the libraries really are mapped from this folder while the runtime lives; without
    // it the last check could pass for the wrong reason.
    EXPECT_NE(ReadText("/proc/self/maps").find(Folder().string()), std::string::npos);
  }
  // The fixture's own runtime is not loaded in this test, so it cannot be what keeps a library
  // mapped.
  EXPECT_EQ(ReadText("/proc/self/maps").find(Folder().string()), std::string::npos);
}

}  // namespace
}  // namespace quorbelix::inference
