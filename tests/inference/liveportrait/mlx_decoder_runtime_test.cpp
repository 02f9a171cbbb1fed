// The decoder client against scripted bridge libraries and the build's version-4 folder: load
// refusals, conversions of the bridge's answers, the sequence counter and the graph states.

#include "inference/liveportrait/mlx_decoder_runtime.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/test_support.h"

namespace quorbelix::inference {
namespace {

namespace fs = std::filesystem;
// Drives the decoder client through load, decode, diagnostics and unload, and compares status
// codes and messages exactly in nearly every case. A fixture copies the build's accelerator folder
// into a scratch directory, so that tests can add links and stray files beside it. Bad paths and
// limits are tried first, then a scripted bridge library whose next answer is set by number. The
// script has to be set before the load or decode it should affect, and it reaches the client
// because both use the same loaded library instance.
constexpr std::array<float, 63> kKeypoints{};

class MlxDecoderRuntimeTest : public ::testing::Test {
 protected:
  // The scratch_ member is already built when this body runs, so Folder() can be used as the
  // target of the copy.
  MlxDecoderRuntimeTest() {
    fs::copy(quorbelix::testing::BuildPath("runtime/accelerators/mlx-v4"), Folder(),
             fs::copy_options::recursive);
  }
  // Runtimes declared in a test body are destroyed before the fixture, so this handle is given up
  // after they are gone. It is null in tests that never call Script.
  ~MlxDecoderRuntimeTest() override {
    if (scripted_ != nullptr) dlclose(scripted_);
  }
  fs::path Folder() const { return scratch_.path() / "mlx"; }

  // Only the bridge varies between tests; the other three files come from the copied folder. The
  // runtime_dependency path keeps its default, and just one load case sets it.
  MlxDecoderPaths Paths(const fs::path& bridge) const {
    MlxDecoderPaths paths;
    paths.bridge_library = bridge;
    paths.runtime_library = Folder() / "libmlx.dylib";
    paths.metal_library = Folder() / "mlx.metallib";
    paths.decoder_function = Folder() / "quorbelix-liveportrait-wg-w64-wfp16-gbf16-test-b-256.mlxfn";
    return paths;
  }
  // Role 1 goes with an edge of 256. The load cases change one of the two at a time to provoke a
  // refusal.
  static MlxDecoderLimits Preview() {
    MlxDecoderLimits limits;
    limits.rgb_dimension = 256;
    limits.role = 1;
    return limits;
  }
  static fs::path TestBridge(const char* variant) {
    return fs::path(QUORBELIX_TEST_BRIDGE_DIR) /
           (std::string("libquorbelix_test_bridge_") + variant + ".dylib");
  }
  // Opens the scripted bridge (kept open, so the client's load finds this instance) and sets
  // what it answers next.
  void Script(int script) {
    // Opening happens once per test and later calls only change the script. With RTLD_LOCAL the
    // symbols stay out of the global lookup, so the setter is fetched through this handle.
    if (scripted_ == nullptr) scripted_ = dlopen(TestBridge("scripted").c_str(), RTLD_NOW | RTLD_LOCAL);
    // A fatal assertion returns from the enclosing function, which therefore must return void; the
    // setter is not looked up when the library failed to open.
    ASSERT_NE(scripted_, nullptr) << dlerror();
    reinterpret_cast<void (*)(int)>(dlsym(scripted_, "quorbelix_test_bridge_script"))(script);
  }
  // Supplies input that passes the argument checks: a nonzero source identity, 2^21 feature values
  // and an empty cancel callback. Whatever status comes back is then due to the bridge or to the
  // load state.
  Status DecodeOnce(MlxDecoderRuntime& runtime, MlxDecoderResult& result) {
    const std::vector<float> feature(2'097'152, 0.0f);
    return runtime.Decode(7, feature, kKeypoints, kKeypoints, result, {}, nullptr);
  }

  quorbelix::testing::ScratchDirectory scratch_;
  // Owned by the fixture; filled on the first Script call and closed in the destructor.
  void* scripted_ = nullptr;
};

TEST_F(MlxDecoderRuntimeTest, LoadRefusalsLeaveTheRuntimeUnloaded) {
  // Two opposite links are set up. This one lies outside the folder but leads to the proper file
  // inside it; renamed-link.dylib lies inside but leads to other.dylib outside.
  fs::create_symlink(Folder() / "libmlx.dylib", scratch_.path() / "libmlx.dylib");
  fs::copy_file(Folder() / "libmlx.dylib", scratch_.path() / "other.dylib");
  fs::create_symlink(scratch_.path() / "other.dylib", Folder() / "renamed-link.dylib");
  // The file really exists, so the extension rule refuses it and not the check for missing files.
  std::ofstream(scratch_.path() / "decoder.txt") << "x";
  const fs::path bridge = Folder() / "libquorbelix_mlx_bridge.dylib";
  struct Case {
    const char* name;
    MlxDecoderPaths paths;
    MlxDecoderLimits limits;
    StatusCode code;
    // Held as a std::string because the missing-file message is put together with the scratch path
    // at run time.
    std::string message;
  };
  MlxDecoderPaths relative = Paths(bridge);
  relative.runtime_library = "libmlx.dylib";
  MlxDecoderPaths missing = Paths(bridge);
  missing.metal_library = Folder() / "absent.metallib";
  MlxDecoderPaths linked_name = Paths(bridge);
  // Resolving the link gives other.dylib, and that is the name the rule judges.
  linked_name.runtime_library = Folder() / "renamed-link.dylib";
  MlxDecoderPaths elsewhere = Paths(bridge);
  elsewhere.runtime_library = scratch_.path() / "libmlx.dylib";  // a link back into the folder
  elsewhere.metal_library = Folder() / "mlx.metallib";
  MlxDecoderPaths dependency = Paths(bridge);
  // An existing file under the wrong name, so that the naming rule is what answers.
  dependency.runtime_dependency = Folder() / "mlx.metallib";
  MlxDecoderPaths extension = Paths(bridge);
  extension.decoder_function = scratch_.path() / "decoder.txt";
  MlxDecoderLimits edge = Preview();
  edge.rgb_dimension = 128;
  MlxDecoderLimits role = Preview();
  // The edge stays at 256, a permitted value, so only the pairing of role and edge is wrong.
  role.role = 0;
  const std::vector<Case> cases = {
      {"relative path", relative, Preview(), StatusCode::kUnavailable,
       "MLX runtime library path must be absolute"},
      {"missing file", missing, Preview(), StatusCode::kUnavailable,
       "MLX Metal library is missing or is not a regular file: " + (Folder() / "absent.metallib").string()},
      {"link to another name", linked_name, Preview(), StatusCode::kUnavailable,
       "MLX runtime library must be named libmlx.dylib"},
      {"dependency misnamed", dependency, Preview(), StatusCode::kUnavailable,
       "libjaccl.dylib must be named exactly and colocated with libmlx.dylib"},
      {"extension", extension, Preview(), StatusCode::kFailedPrecondition,
       "MLX decoder function must use the .mlxfn extension"},
      {"edge", Paths(bridge), edge, StatusCode::kInvalidArgument,
       "MLX RGB dimension must be either 256 or 512"},
      {"role", Paths(bridge), role, StatusCode::kInvalidArgument,
       "MLX decoder role and public RGB dimension disagree"},
      {"interface version 2", Paths(TestBridge("abi2")), Preview(), StatusCode::kUnavailable,
       "MLX bridge ABI version is incompatible"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh runtime for each case keeps an earlier refusal from influencing the next one.
    MlxDecoderRuntime runtime;
    const Status status = runtime.Load(c.paths, c.limits);
    EXPECT_EQ(status.code, c.code);
    EXPECT_EQ(status.message, c.message);
    EXPECT_FALSE(runtime.IsLoaded());
  }
  // A link named libmlx.dylib whose target lies in the folder passes the name rules: names and
  // folders are those of the canonical paths.
  MlxDecoderRuntime runtime;
  EXPECT_TRUE(runtime.Load(elsewhere, Preview()).ok());
  MlxDecoderRuntime no_decode;
  const Status status = no_decode.Load(Paths(TestBridge("no_decode")), Preview());
  EXPECT_EQ(status.code, StatusCode::kUnavailable);
  // Only the beginning is compared, up to the colon and space; the text after it is left open.
  EXPECT_TRUE(status.message.starts_with("Missing MLX bridge symbol quorbelix_mlx_bridge_decode_v1: "))
      << status.message;
}

TEST_F(MlxDecoderRuntimeTest, BridgeAnswersAreConverted) {
  struct Case {
    int script;
    StatusCode code;
    const char* message;
  };
  for (const Case& c :
       {Case{1, StatusCode::kFailedPrecondition, "MLX GPU device is unavailable"},
        Case{2, StatusCode::kFailedPrecondition, "Optional MLX bridge failed"},
        Case{3, StatusCode::kFailedPrecondition, "MLX bridge reported the wrong RGB dimension"},
        Case{4, StatusCode::kUnavailable, "MLX bridge returned an invalid status ABI"}}) {
    SCOPED_TRACE(c.message);
    // Set before Load, since these four answers already make the load fail.
    Script(c.script);
    MlxDecoderRuntime runtime;
    const Status status = runtime.Load(Paths(TestBridge("scripted")), Preview());
    EXPECT_EQ(status.code, c.code);
    EXPECT_EQ(status.message, c.message);
    EXPECT_FALSE(runtime.IsLoaded());
  }
  // This script lets the load succeed with 256 and reports another dimension only during the
  // decode, so the check after loading is reached.
  Script(6);
  MlxDecoderRuntime runtime;
  ASSERT_TRUE(runtime.Load(Paths(TestBridge("scripted")), Preview()).ok());
  MlxDecoderResult result;
  const Status status = DecodeOnce(runtime, result);
  EXPECT_EQ(status.code, StatusCode::kInternal);
  EXPECT_EQ(status.message, "MLX bridge changed its RGB dimension during decode");
  // A failed decode must hand back no picture: both the dimension and the pixels are empty.
  EXPECT_EQ(result.rgb_dimension, 0);
  EXPECT_TRUE(result.rgb.empty());
  EXPECT_EQ(runtime.Diagnostics().outcome, 4);  // the last decode: dimension mismatch
}

TEST_F(MlxDecoderRuntimeTest, SequenceAndGraphStatesFollowTheDecodes) {
  Script(0);
  MlxDecoderRuntime runtime;
  ASSERT_TRUE(runtime.Load(Paths(TestBridge("scripted")), Preview()).ok());
  EXPECT_EQ(runtime.Diagnostics().graph_state, 2);  // pending: compile was asked
  MlxDecoderResult result;
  // The counter starts at 1 with the first decode after a load, not at 0.
  for (std::uint64_t expected = 1; expected <= 3; ++expected) {
    ASSERT_TRUE(DecodeOnce(runtime, result).ok());
    const MlxDecoderDiagnostics diagnostics = runtime.Diagnostics();
    EXPECT_EQ(diagnostics.sequence, expected);
    EXPECT_EQ(diagnostics.graph_state, 3);     // active
    EXPECT_EQ(diagnostics.execution_path, 1);  // compiled
    EXPECT_EQ(diagnostics.active_bytes, 1000u);
  }
  EXPECT_EQ(result.rgb_dimension, 256);
  // Three values per pixel, so 256 * 256 * 3 = 196608.
  EXPECT_EQ(result.rgb.size(), 256u * 256u * 3u);
  // The script is switched while the runtime stays loaded. The decode still succeeds, but it
  // demotes the graph and reports the fallback path.
  Script(5);
  ASSERT_TRUE(DecodeOnce(runtime, result).ok());
  EXPECT_EQ(runtime.Diagnostics().graph_state, 4);     // demoted
  EXPECT_EQ(runtime.Diagnostics().execution_path, 3);  // compiled fallback
  // Going back to the script that ran compiled before does not undo the demotion: state 4 remains
  // for this load and only the path moves from 3 to 2.
  Script(0);
  ASSERT_TRUE(DecodeOnce(runtime, result).ok());
  EXPECT_EQ(runtime.Diagnostics().graph_state, 4);
  EXPECT_EQ(runtime.Diagnostics().execution_path, 2);  // uncompiled from now on
  // A new load starts counting again.
  ASSERT_TRUE(runtime.Load(Paths(TestBridge("scripted")), Preview()).ok());
  ASSERT_TRUE(DecodeOnce(runtime, result).ok());
  EXPECT_EQ(runtime.Diagnostics().sequence, 1u);

  // The same size DecodeOnce uses, which leaves source identity 0 as the reason for the first
  // refusal.
  const std::vector<float> feature(2'097'152, 0.0f);
  EXPECT_EQ(runtime.Decode(0, feature, kKeypoints, kKeypoints, result, {}, nullptr).message,
            "MLX source identity or appearance feature shape is invalid");
  // The callback asks for cancellation every time it is called, and identity 7 gets the call past
  // the argument check.
  EXPECT_EQ(runtime
                .Decode(
                    7, feature, kKeypoints, kKeypoints, result, [] { return true; }, nullptr)
                .message,
            "MLX decode cancelled");
  // After unloading, the same decode is refused with a status instead of reaching the bridge.
  runtime.Unload();
  EXPECT_EQ(DecodeOnce(runtime, result).message, "Optional MLX decoder is not loaded");
}

}  // namespace
}  // namespace quorbelix::inference
