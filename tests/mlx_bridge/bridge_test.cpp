// The bridge library as the plug-in sees it: loaded with dlopen from a folder that holds it
// and the MLX runtime, driven only through its five functions, with decoder function files
// that script each failure it must handle.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "mlx_bridge/interface/quorbelix_mlx_bridge.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;

namespace {

// Runs a decoder bridge through its exported C functions and checks result codes, messages, memory
// figures and decoded pixels. Each fixture copies the libraries into a scratch folder and loads
// them; a test then writes a small text script as the function file, creates a handle from it and
// decodes sources whose right output can be computed from the input. Fault lines in the script
// choose whether the warm-up, the compiled form or the imported form breaks, and how. Memory
// limits and cached sources are shared by the handles of one loaded bridge, so the order of
// creates, decodes and destroys within a test matters. Handles must be destroyed before the
// libraries are unloaded.
constexpr std::size_t kFeatureCount = QUORBELIX_MLX_BRIDGE_FEATURE_COUNT;
constexpr std::size_t kKeypointCount = QUORBELIX_MLX_BRIDGE_KEYPOINT_COUNT;
constexpr std::size_t kVisibilityCount = QUORBELIX_MLX_BRIDGE_VISIBILITY_COUNT;

// Both libraries copied into a folder of their own and loaded from there, as from an
// accelerator folder: only the bridge is opened; its run path finds the runtime.
class LoadedBridge {
 public:
  // copy_file throws when the target already exists, so each instance needs a folder without these
  // two files. If the bridge fails to open, the constructor returns early with the function
  // pointers still null; callers must check loaded() before using them.
  explicit LoadedBridge(const fs::path& folder) : folder_(folder) {
    fs::copy_file(QUORBELIX_MLX_BRIDGE_FILE, folder / "libquorbelix_mlx_bridge.dylib");
    fs::copy_file(QUORBELIX_MLX_RUNTIME_FILE, folder / "libmlx.dylib");
    bridge_ = dlopen((folder / "libquorbelix_mlx_bridge.dylib").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (bridge_ == nullptr) {
      ADD_FAILURE() << dlerror();
      return;
    }
    // RTLD_NOLOAD opens nothing new: it yields a handle only if this very copy is already in the
    // process, which shows that opening the bridge pulled it in. It still takes a reference, so
    // Unload has to close this handle as well.
    runtime_ = dlopen((folder / "libmlx.dylib").c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(runtime_, nullptr) << "the bridge did not load the runtime beside it";
    abi_version = Symbol<QuorbelixMlxBridgeAbiVersionV1Fn>(bridge_, "quorbelix_mlx_bridge_abi_version_v1");
    create = Symbol<QuorbelixMlxBridgeCreateV1Fn>(bridge_, "quorbelix_mlx_bridge_create_v1");
    decode = Symbol<QuorbelixMlxBridgeDecodeV1Fn>(bridge_, "quorbelix_mlx_bridge_decode_v1");
    status = Symbol<QuorbelixMlxBridgeStatusV1Fn>(bridge_, "quorbelix_mlx_bridge_status_v1");
    destroy = Symbol<QuorbelixMlxBridgeDestroyV1Fn>(bridge_, "quorbelix_mlx_bridge_destroy_v1");
    if (runtime_ != nullptr) {
      // This switch is exported by the runtime library, not the bridge, hence the lookup through
      // the other handle. It stays null if the runtime was not found.
      set_gpu_available = Symbol<void (*)(int)>(runtime_, "mlx_stand_in_set_gpu_available");
    }
  }

  ~LoadedBridge() { Unload(); }

  // Returns whether both libraries really left the process.
  bool Unload() {
    if (runtime_ != nullptr) {
      dlclose(runtime_);
      runtime_ = nullptr;
    }
    if (bridge_ != nullptr) {
      dlclose(bridge_);
      bridge_ = nullptr;
    }
    void* bridge = dlopen((folder_ / "libquorbelix_mlx_bridge.dylib").c_str(), RTLD_NOW | RTLD_NOLOAD);
    void* runtime = dlopen((folder_ / "libmlx.dylib").c_str(), RTLD_NOW | RTLD_NOLOAD);
    for (void* still_loaded : {bridge, runtime}) {
      // A probe that finds its library has added a reference of its own; without this close the
      // check itself would keep the library loaded.
      if (still_loaded != nullptr) {
        dlclose(still_loaded);
      }
    }
    return bridge == nullptr && runtime == nullptr;
  }

  bool loaded() const { return bridge_ != nullptr && runtime_ != nullptr; }

  QuorbelixMlxBridgeAbiVersionV1Fn abi_version = nullptr;
  QuorbelixMlxBridgeCreateV1Fn create = nullptr;
  QuorbelixMlxBridgeDecodeV1Fn decode = nullptr;
  QuorbelixMlxBridgeStatusV1Fn status = nullptr;
  QuorbelixMlxBridgeDestroyV1Fn destroy = nullptr;
  void (*set_gpu_available)(int) = nullptr;

 private:
  template <typename Fn>
  static Fn Symbol(void* library, const char* name) {
    void* symbol = dlsym(library, name);
    // A missing symbol is recorded as a failure but does not stop the constructor, so the pointer
    // comes back null.
    EXPECT_NE(symbol, nullptr) << name;
    return reinterpret_cast<Fn>(symbol);
  }

  fs::path folder_;
  void* bridge_ = nullptr;
  void* runtime_ = nullptr;
};

// Clears every byte, padding included, then fills in the two fields a caller must set. The bridge
// takes a record of 576 bytes and refuses 575 and 577, as the first test shows; the message part
// holds 511 characters and a terminator.
QuorbelixMlxBridgeStatusV1 FreshStatus() {
  QuorbelixMlxBridgeStatusV1 status;
  std::memset(&status, 0, sizeof(status));
  status.struct_size = 576;
  status.abi_version = 1;
  return status;
}

// Builds a config the bridge accepts for roles 0, 1 and 2: role 0 goes with 512 and the others
// with 256. Both limits stay 0, which means the device limit for memory and, for the cache, the
// same value as the memory limit.
QuorbelixMlxBridgeConfigV1 Config(int role, std::uint32_t compile = 0) {
  QuorbelixMlxBridgeConfigV1 config{};
  config.struct_size = 40;
  config.abi_version = 1;
  config.compile = compile;
  config.rgb_dimension = role == 0 ? 512 : 256;
  config.role = role;
  return config;
}

// A prepared source: a random crop packed as the stand-in appearance extractor packs it
// (channel j = 16 c + d of cell (y, x) holding colour j % 3 of pixel (4y + (j / 3) / 4,
// 4x + (j / 3) % 4)), and
// keypoints that equal the driving ones, so that the decode gives the crop back.
struct Source {
  // The generator is seeded by the argument, so equal seeds give equal crops. The feature and
  // keypoint vectors already have their full size when this body runs, because their member
  // initialisers come first.
  explicit Source(unsigned seed, float scale = 1.0f) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(0.0f, scale);
    crop.resize(3 * 256 * 256);
    for (float& v : crop) {
      v = value(random);
    }
    for (int j = 0; j < 48; ++j) {
      for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 64; ++x) {
          // For j = 17, y = 2, x = 5 the colour is 17 % 3 = 2 and 17 / 3 = 5 gives row offset 1
          // and column offset 1, so feature[(17 * 64 + 2) * 64 + 5] takes Pixel(2, 9, 21). The 48
          // channels of 64 by 64 cells cover the 3 * 256 * 256 crop values exactly once.
          feature[(static_cast<std::size_t>(j) * 64 + y) * 64 + x] =
              Pixel(j % 3, 4 * y + j / 3 / 4, 4 * x + j / 3 % 4);
        }
      }
    }
    // Puts 21 points on a circle of radius 0.9 and leaves each third coordinate at 0. The last
    // angle is 0.3 * 20 = 6.0, short of a full turn, so no two points coincide. The seed plays no
    // part, so all sources have the same keypoints.
    for (int k = 0; k < 21; ++k) {
      keypoints[3 * k] = static_cast<float>(0.9 * std::cos(0.3 * k));
      keypoints[3 * k + 1] = static_cast<float>(0.9 * std::sin(0.3 * k));
    }
  }
  // The crop is planar, one whole 256 by 256 plane per colour, whereas the decoded image
  // interleaves its colours. Indices are not checked.
  float Pixel(int colour, int row, int column) const { return crop[(colour * 256 + row) * 256 + column]; }

  std::vector<float> crop;
  std::vector<float> feature = std::vector<float>(kFeatureCount, 0.0f);
  std::vector<float> keypoints = std::vector<float>(kKeypointCount, 0.0f);
};

struct Decoded {
  // -1 is none of the codes expected here: 0 is success, 1 refused arguments or source values, 2 a
  // failed setup, 3 unusable decoder output, 4 a failed run, 5 a lack of memory and 6 an exception
  // of unknown type.
  std::int32_t result = -1;
  std::vector<float> rgb;
  std::vector<float> visibility;
  QuorbelixMlxBridgeStatusV1 status = FreshStatus();
  std::string message() const { return status.message; }
};

// Owns the scratch folder, the loaded bridge and the handles still to be destroyed. Handles made
// through Create or CreateOk are recorded in handles_, and TearDown destroys what is left while
// the library is still loaded. If loading fails, SetUp ends the test before a handle can exist, so
// TearDown never calls a null destroy.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(scratch_.path() / "accelerator");
    bridge_ = std::make_unique<LoadedBridge>(scratch_.path() / "accelerator");
    ASSERT_TRUE(bridge_->loaded());
  }

  void TearDown() override {
    for (void* handle : handles_) {
      bridge_->destroy(handle);
    }
  }

  std::string Function(int rgb_dimension, const std::string& faults = "",
                       const std::string& name = "decoder.mlxfn") {
    const fs::path path = scratch_.path() / name;
    std::ofstream(path) << "quorbelix-mlxfn 1\nfunction liveportrait-decoder\nrgb_dimension " << rgb_dimension
                        << "\n"
                        << faults;
    return path.string();
  }

  // Creates a handle that the test tears down; returns the result code.
  std::int32_t Create(const std::string& path, const QuorbelixMlxBridgeConfigV1& config, void** handle,
                      QuorbelixMlxBridgeStatusV1& status) {
    *handle = reinterpret_cast<void*>(0x1);  // create must clear it first
    const std::int32_t result = bridge_->create(path.c_str(), &config, handle, &status);
    // A failed create that left the pointer non-null would be recorded here and later destroyed,
    // which is why tests of failures also check that the handle is null.
    if (*handle != nullptr) {
      handles_.push_back(*handle);
    }
    return result;
  }

  // Uses EXPECT because an ASSERT cannot return from a function with a result. On failure the
  // caller goes on with a null handle.
  void* CreateOk(const std::string& path, const QuorbelixMlxBridgeConfigV1& config) {
    void* handle = nullptr;
    QuorbelixMlxBridgeStatusV1 status = FreshStatus();
    EXPECT_EQ(Create(path, config, &handle, status), 0) << status.message;
    return handle;
  }

  // Fills both outputs with -1 before the call. Accepted values are clamped to 0 to 1, so a -1
  // left afterwards marks an element the bridge did not write. Without separate driving keypoints
  // it passes the source's own, the case ExpectCrop can verify.
  Decoded Decode(void* handle, std::uint64_t identity, const Source& source, int edge,
                 const std::vector<float>* driving = nullptr) {
    Decoded out;
    out.rgb.assign(3u * edge * edge, -1.0f);
    out.visibility.assign(kVisibilityCount, -1.0f);
    const std::vector<float>& drive = driving != nullptr ? *driving : source.keypoints;
    out.result = bridge_->decode(handle, identity, source.feature.data(), source.feature.size(),
                                 source.keypoints.data(), source.keypoints.size(), drive.data(), drive.size(),
                                 out.rgb.data(), out.rgb.size(), out.visibility.data(), out.visibility.size(),
                                 &out.status);
    return out;
  }

  // The return value tells whether the query worked, and the record's result field gives the
  // handle's latest outcome. After a failed decode the query still returns 0 while status.result
  // holds the failure code.
  QuorbelixMlxBridgeStatusV1 Status(void* handle) {
    QuorbelixMlxBridgeStatusV1 status = FreshStatus();
    EXPECT_EQ(bridge_->status(handle, &status), 0);
    return status;
  }

  // Takes the handle out of the list as well, or TearDown would destroy it a second time.
  void Destroy(void* handle) {
    bridge_->destroy(handle);
    handles_.erase(std::remove(handles_.begin(), handles_.end(), handle), handles_.end());
  }

  // Members are destroyed in reverse order, so the libraries are unloaded while the folder object
  // that Unload's path checks depend on still exists.
  quorbelix::testing::ScratchDirectory scratch_;
  std::unique_ptr<LoadedBridge> bridge_;
  std::vector<void*> handles_;
};

// The face of a decode whose driving keypoints equal the source's: the crop, at 512 doubled by
// linear interpolation with half-pixel centres.
void ExpectCrop(const std::vector<float>& rgb, int edge, const Source& source) {
  for (int row = 0; row < edge; row += 7) {
    for (int column = 0; column < edge; column += 5) {
      for (int c = 0; c < 3; ++c) {
        float expected = 0.0f;
        if (edge == 256) {
          expected = source.Pixel(c, row, column);
        } else {
          // Row 7 of 512 maps to 7 / 2 - 0.25 = 3.25, so rows 3 and 4 are mixed 0.75 to 0.25. Row
          // 0 would map to -0.25 and row 511 to 255.25; the clamp moves them to 0 and 255, and the
          // minimum below keeps the second neighbour inside the crop.
          const double y = std::clamp(row / 2.0 - 0.25, 0.0, 255.0),
                       x = std::clamp(column / 2.0 - 0.25, 0.0, 255.0);
          const int y0 = static_cast<int>(y), x0 = static_cast<int>(x);
          const int y1 = std::min(y0 + 1, 255), x1 = std::min(x0 + 1, 255);
          const double fy = y - y0, fx = x - x0;
          expected = static_cast<float>(
              (source.Pixel(c, y0, x0) * (1 - fx) + source.Pixel(c, y0, x1) * fx) * (1 - fy) +
              (source.Pixel(c, y1, x0) * (1 - fx) + source.Pixel(c, y1, x1) * fx) * fy);
        }
        ASSERT_NEAR(rgb[(static_cast<std::size_t>(row) * edge + column) * 3 + c], expected, 1e-6)
            << row << "," << column << "," << c;
      }
    }
  }
}

// Follows one handle through its whole life and checks the record after each step. Compilation is
// requested, yet the message after create speaks of the imported function, since that is the form
// the warm-up runs.
TEST_F(BridgeTest, LoadsFromItsFolderCreatesDecodesReportsAndDestroys) {
  EXPECT_EQ(bridge_->abi_version(), 1u);
  const Source source(1);

  void* handle = nullptr;
  QuorbelixMlxBridgeStatusV1 status = FreshStatus();
  ASSERT_EQ(Create(Function(512), Config(0, 1), &handle, status), 0) << status.message;
  ASSERT_NE(handle, nullptr);
  EXPECT_STREQ(status.message, "MLX decoder is ready; imported function primed");
  EXPECT_EQ(status.struct_size, 576u);
  EXPECT_EQ(status.abi_version, 1u);
  EXPECT_EQ(status.has_handle, 1u);
  EXPECT_EQ(status.rgb_dimension, 512);
  EXPECT_EQ(status.role, 0);
  EXPECT_GT(status.memory_limit_bytes, 0u);
  // The config left both limits at 0, so the cache limit takes the value of the memory limit.
  EXPECT_EQ(status.cache_limit_bytes, status.memory_limit_bytes);
  EXPECT_GT(status.peak_bytes, 0u);

  const Decoded decoded = Decode(handle, 11, source, 512);
  ASSERT_EQ(decoded.result, 0) << decoded.message();
  EXPECT_EQ(decoded.message(), "MLX decode completed");
  EXPECT_EQ(decoded.status.has_handle, 1u);
  EXPECT_GT(decoded.status.active_bytes, 0u);  // the cached source
  ExpectCrop(decoded.rgb, 512, source);
  for (float v : decoded.visibility) {
    ASSERT_EQ(v, 1.0f);
  }

  const QuorbelixMlxBridgeStatusV1 queried = Status(handle);
  EXPECT_EQ(queried.result, 0);
  EXPECT_STREQ(queried.message, "MLX decode completed");
  EXPECT_EQ(queried.rgb_dimension, 512);

  // Records of another size are never written, whatever the call.
  for (std::uint32_t size : {575u, 577u}) {
    QuorbelixMlxBridgeStatusV1 odd;
    // The fill gives every byte a known non-zero value, so the memcmp below notices a write
    // anywhere in the record. Just the size field is then set, one byte too small or too large.
    std::memset(&odd, 0xA5, sizeof(odd));
    odd.struct_size = size;
    QuorbelixMlxBridgeStatusV1 before = odd;
    EXPECT_EQ(bridge_->status(handle, &odd), 1);
    // Even when the status record is unusable, create has to clear the caller's handle pointer;
    // the 0x1 makes a skipped clear visible.
    void* other = reinterpret_cast<void*>(0x1);
    QuorbelixMlxBridgeConfigV1 config = Config(0);
    EXPECT_EQ(bridge_->create(Function(512).c_str(), &config, &other, &odd), 1);
    EXPECT_EQ(other, nullptr);
    std::vector<float> rgb(3 * 512 * 512), visibility(kVisibilityCount);
    EXPECT_EQ(bridge_->decode(handle, 11, source.feature.data(), kFeatureCount, source.keypoints.data(),
                              kKeypointCount, source.keypoints.data(), kKeypointCount, rgb.data(), rgb.size(),
                              visibility.data(), visibility.size(), &odd),
              1);
    EXPECT_EQ(std::memcmp(&odd, &before, sizeof(odd)), 0) << "size " << size;
  }
  // The refused decode is still the handle's latest outcome.
  EXPECT_EQ(Status(handle).result, 1);

  Destroy(handle);
  QuorbelixMlxBridgeStatusV1 after = FreshStatus();
  // A query without a handle returns 1 but still fills in the shared memory figures. Other tests
  // use this to read limits and active bytes when no handle is alive.
  EXPECT_EQ(bridge_->status(nullptr, &after), 1);
  EXPECT_STREQ(after.message, "MLX bridge status arguments are invalid");
  EXPECT_EQ(after.has_handle, 0u);
  EXPECT_EQ(after.active_bytes, 0u);  // the last handle took the cached sources with it
  // Destroying null has to be accepted as a call that does nothing harmful.
  bridge_->destroy(nullptr);
}

TEST_F(BridgeTest, LoadingAndUnloadingTwiceInOneProcessIsClean) {
  // The fixture's copies must go first. With a runtime of the same name still in the process, the
  // loader could bind the new bridge to that one instead of the copy beside it.
  EXPECT_TRUE(bridge_->Unload());
  for (int round = 0; round < 2; ++round) {
    const fs::path folder = scratch_.path() / ("round" + std::to_string(round));
    fs::create_directory(folder);
    LoadedBridge bridge(folder);
    ASSERT_TRUE(bridge.loaded());
    const Source source(round);
    void* handle = nullptr;
    QuorbelixMlxBridgeStatusV1 status = FreshStatus();
    QuorbelixMlxBridgeConfigV1 config = Config(1, 1);
    // Calls this round's functions directly, because the fixture's Create and Decode go through
    // bridge_, whose library is no longer loaded.
    ASSERT_EQ(bridge.create(Function(256).c_str(), &config, &handle, &status), 0) << status.message;
    std::vector<float> rgb(3 * 256 * 256), visibility(kVisibilityCount);
    EXPECT_EQ(bridge.decode(handle, 5, source.feature.data(), kFeatureCount, source.keypoints.data(),
                            kKeypointCount, source.keypoints.data(), kKeypointCount, rgb.data(), rgb.size(),
                            visibility.data(), visibility.size(), &status),
              0)
        << status.message;
    ExpectCrop(rgb, 256, source);
    // The handle goes before the library does. The check after it then shows that a create, a
    // decode and a destroy leave nothing behind that keeps either library in the process.
    bridge.destroy(handle);
    EXPECT_TRUE(bridge.Unload()) << "round " << round;
  }
}

TEST_F(BridgeTest, AbiVersionAloneStartsNoThread) {
  auto threads = [] {
    int count = 0;
    // Linux lists one entry here per thread of the process, so the count covers threads started by
    // the libraries too.
    for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
      (void)entry;
      ++count;
    }
    return count;
  };
  // The count has to be taken before any other bridge call: the first status query, even with a
  // null handle, starts exactly one thread, as the last check expects.
  const int before = threads();
  EXPECT_EQ(bridge_->abi_version(), 1u);
  EXPECT_EQ(threads(), before);
  QuorbelixMlxBridgeStatusV1 status = FreshStatus();
  EXPECT_EQ(bridge_->status(nullptr, &status), 1);
  EXPECT_EQ(threads(), before + 1);
}

TEST_F(BridgeTest, CreateRefusesInvalidArgumentsWithoutAHandle) {
  // The limit in force before any create is the device limit.
  QuorbelixMlxBridgeStatusV1 probe = FreshStatus();
  // The return value is 1 and is ignored; the memory limit is filled in all the same. This must
  // come before a create succeeds in changing the limit.
  bridge_->status(nullptr, &probe);
  const std::uint64_t device_limit = probe.memory_limit_bytes;
  ASSERT_GT(device_limit, 0u);

  struct Case {
    const char* name;
    void (*edit)(QuorbelixMlxBridgeConfigV1&);
  };
  // Each edit spoils one field of an otherwise valid role 0 config, so a refusal can be traced to
  // that field. The first two rows show that role and image size are checked as a pair: 256 and
  // role 1 are each valid elsewhere.
  const Case cases[] = {
      {"role 0 at 256", [](QuorbelixMlxBridgeConfigV1& c) { c.rgb_dimension = 256; }},
      {"role 1 at 512", [](QuorbelixMlxBridgeConfigV1& c) { c.role = 1; }},
      {"role 3", [](QuorbelixMlxBridgeConfigV1& c) { c.role = 3; }},
      {"compile 2", [](QuorbelixMlxBridgeConfigV1& c) { c.compile = 2; }},
      {"clear cache 2", [](QuorbelixMlxBridgeConfigV1& c) { c.clear_cache_after_decode = 2; }},
      {"struct size 48", [](QuorbelixMlxBridgeConfigV1& c) { c.struct_size = 48; }},
      {"abi version 2", [](QuorbelixMlxBridgeConfigV1& c) { c.abi_version = 2; }},
  };
  const std::string path = Function(512);
  for (const Case& c : cases) {
    QuorbelixMlxBridgeConfigV1 config = Config(0);
    c.edit(config);
    void* handle = nullptr;
    QuorbelixMlxBridgeStatusV1 status = FreshStatus();
    EXPECT_EQ(Create(path, config, &handle, status), 1) << c.name;
    EXPECT_EQ(handle, nullptr) << c.name;
    EXPECT_STREQ(status.message, "MLX bridge create arguments or ABI version are invalid") << c.name;
    EXPECT_EQ(status.has_handle, 0u);
    EXPECT_EQ(status.rgb_dimension, 0);
    EXPECT_EQ(status.role, 0);
    EXPECT_EQ(status.cache_limit_bytes, 0u);
    // Arguments are checked before limits are applied, so a refused create leaves the limit in
    // force as it was.
    EXPECT_EQ(status.memory_limit_bytes, device_limit);
  }

  QuorbelixMlxBridgeConfigV1 config = Config(0);
  QuorbelixMlxBridgeStatusV1 status = FreshStatus();
  // These calls bypass the Create helper, which cannot pass a null path, config, handle pointer or
  // status. The first must turn 0x1 into null; the final check shows that none of the later ones
  // stored a handle.
  void* handle = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(bridge_->create(nullptr, &config, &handle, &status), 1);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(bridge_->create("", &config, &handle, &status), 1);
  EXPECT_EQ(bridge_->create(path.c_str(), nullptr, &handle, &status), 1);
  EXPECT_EQ(bridge_->create(path.c_str(), &config, nullptr, &status), 1);
  EXPECT_EQ(bridge_->create(path.c_str(), &config, &handle, nullptr), 1);
  EXPECT_EQ(handle, nullptr);
}

// Shows that limits belong to the loaded bridge and not to one handle: the latest successful
// create decides what is in force. An explicit value is used as given, and 0 is resolved against
// the device limit remembered from before the first create.
TEST_F(BridgeTest, LimitsComeFromTheConfigOrTheDeviceLimitOfTheFirstCreate) {
  QuorbelixMlxBridgeStatusV1 probe = FreshStatus();
  bridge_->status(nullptr, &probe);
  const std::uint64_t device_limit = probe.memory_limit_bytes;
  const std::string path = Function(256);

  QuorbelixMlxBridgeConfigV1 config = Config(1);
  // The 64-bit type is needed before the shift: 3 << 30 is 3221225472, more than a 32-bit int can
  // hold.
  config.memory_limit_bytes = std::uint64_t{3} << 30;
  void* first = CreateOk(path, config);
  EXPECT_EQ(Status(first).memory_limit_bytes, std::uint64_t{3} << 30);
  EXPECT_EQ(Status(first).cache_limit_bytes, std::uint64_t{3} << 30);

  // The second create's 0 means the limit found before the first create changed it.
  config.memory_limit_bytes = 0;
  config.cache_limit_bytes = 1 << 20;
  void* second = CreateOk(path, config);
  EXPECT_EQ(Status(second).memory_limit_bytes, device_limit);
  EXPECT_EQ(Status(second).cache_limit_bytes, std::uint64_t{1} << 20);

  // Without a handle the status names the limit now in force.
  QuorbelixMlxBridgeStatusV1 status = FreshStatus();
  bridge_->status(nullptr, &status);
  EXPECT_EQ(status.memory_limit_bytes, device_limit);
}

// Covers failures before the warm-up: a path that is no regular file, a script that cannot be
// imported and a missing GPU. The first two rows must succeed, since a symbolic link and a path
// containing \"..\" both lead to a regular file.
TEST_F(BridgeTest, SetupFailuresLeaveNoHandle) {
  const fs::path real = Function(256, "", "real.mlxfn");
  fs::create_symlink(real, scratch_.path() / "link.mlxfn");
  fs::create_directory(scratch_.path() / "folder.mlxfn");
  struct Case {
    std::string path;
    std::int32_t code;
    std::string message;
  };
  const std::string import = "MLX decoder import: ";
  // Building this table also writes the scripts, each under its own name so that no row overwrites
  // another. Import failures are sorted by cause: a parse error gives 2, a text that speaks of
  // memory or a std::bad_alloc gives 5, and an exception of unknown type gives 6.
  const Case cases[] = {
      {(scratch_.path() / "link.mlxfn").string(), 0, "MLX decoder is ready; imported function primed"},
      {(scratch_.path() / "sub" / ".." / "real.mlxfn").string(), 0,
       "MLX decoder is ready; imported function primed"},
      {(scratch_.path() / "missing.mlxfn").string(), 2, "MLX function is missing or is not a regular file"},
      {(scratch_.path() / "folder.mlxfn").string(), 2, "MLX function is missing or is not a regular file"},
      {Function(256, "fault any always nonsense\n", "bad.mlxfn"), 2,
       import + "[import_function] " + (scratch_.path() / "bad.mlxfn").string() +
           ": line 4: unknown fault action 'nonsense'"},
      {Function(256, "fault any import throw Metal heap: out of memory\n", "oom.mlxfn"), 5,
       import + "Metal heap: out of memory"},
      {Function(256, "fault any import bad-alloc\n", "alloc.mlxfn"), 5, import + "std::bad_alloc"},
      {Function(256, "fault any import unknown-exception\n", "unknown.mlxfn"), 6,
       "MLX decoder import failed with an unknown error"},
  };
  // The folder has to exist before the loop runs, because the system resolves \"sub/..\" by
  // entering it.
  fs::create_directory(scratch_.path() / "sub");
  for (const Case& c : cases) {
    void* handle = nullptr;
    QuorbelixMlxBridgeStatusV1 status = FreshStatus();
    EXPECT_EQ(Create(c.path, Config(1), &handle, status), c.code) << c.path;
    EXPECT_EQ(status.message, c.message);
    EXPECT_EQ(handle != nullptr, c.code == 0);
    EXPECT_EQ(status.has_handle, c.code == 0 ? 1u : 0u);
  }

  // Uses the script that has just loaded through two other paths, so the missing device is the one
  // reason left to refuse. The switch is put back afterwards.
  bridge_->set_gpu_available(0);
  void* handle = nullptr;
  QuorbelixMlxBridgeStatusV1 status = FreshStatus();
  EXPECT_EQ(Create(real.string(), Config(1), &handle, status), 2);
  EXPECT_STREQ(status.message, "MLX GPU device is unavailable");
  EXPECT_EQ(handle, nullptr);
  bridge_->set_gpu_available(1);
}

// The warm-up feeds zeros to the function, so a zero-input fault strikes during create and a
// nonzero-input fault would wait for a real decode. Each failure must give its class, its text and
// no handle.
TEST_F(BridgeTest, WarmupFailuresAreClassifiedAndLeaveNoHandle) {
  const std::string warmup = "MLX decoder warmup: ";
  struct Case {
    int rgb_dimension;
    std::string faults;
    std::int32_t code;
    std::string message;
  };
  const std::string long_text(600, 'x');
  // A live handle with a cached source: failed creates must not count as live handles, or
  // destroying this one would not release the cache.
  void* keeper = CreateOk(Function(256, "", "keeper.mlxfn"), Config(1));
  ASSERT_EQ(Decode(keeper, 1, Source(9), 256).result, 0);
  // The first row has a function made for 512 while the config asks for 256. Memory errors are
  // recognised by their text in any letter case, so \"OUT OF MEMORY\" and \"Allocation\" both give
  // 5, while other thrown texts give 4. In the last row the 20-character prefix plus 600 letters
  // makes 620, cut to 511: the prefix and 491 letters.
  const Case cases[] = {
      {512, "", 3, warmup + "decoder returned an unexpected output schema"},
      {256, "fault any always extra-output\n", 3, warmup + "decoder returned an unexpected output schema"},
      {256, "fault any always wrong-shape\n", 3, warmup + "decoder returned an unexpected output schema"},
      {256, "fault any always wrong-dtype\n", 3, warmup + "decoder returned an unexpected output schema"},
      {256, "fault any always non-contiguous\n", 3, warmup + "decoder returned non-contiguous values"},
      {256, "fault any zero-input value 1 4095 nan\n", 3,
       warmup + "decoder warmup returned non-finite values"},
      {256, "fault any zero-input value 0 0 inf\n", 3, warmup + "decoder warmup returned non-finite values"},
      {256, "fault any zero-input throw kernel launch failed\n", 4, warmup + "kernel launch failed"},
      {256, "fault any zero-input throw GPU OUT OF MEMORY\n", 5, warmup + "GPU OUT OF MEMORY"},
      {256, "fault any zero-input throw buffer Allocation refused\n", 5,
       warmup + "buffer Allocation refused"},
      {256, "fault any zero-input bad-alloc\n", 5, warmup + "std::bad_alloc"},
      {256, "fault any zero-input unknown-exception\n", 6, "MLX decoder warmup failed with an unknown error"},
      {256, "fault any zero-input throw " + long_text + "\n", 4, (warmup + long_text).substr(0, 511)},
  };
  for (const Case& c : cases) {
    void* handle = nullptr;
    QuorbelixMlxBridgeStatusV1 status = FreshStatus();
    EXPECT_EQ(Create(Function(c.rgb_dimension, c.faults), Config(1, 1), &handle, status), c.code) << c.faults;
    EXPECT_EQ(status.message, c.message) << c.faults;
    EXPECT_EQ(status.message[511], '\0');
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(status.has_handle, 0u);
  }
  // Nothing of a failed warm-up stays behind, and the keeper was the last live handle.
  Destroy(keeper);
  QuorbelixMlxBridgeStatusV1 status = FreshStatus();
  bridge_->status(nullptr, &status);
  EXPECT_EQ(status.active_bytes, 0u);
  EXPECT_EQ(status.cache_bytes, 0u);

  // The warm-up runs the imported function only, so a fault of the compiled form waits.
  void* handle = CreateOk(Function(256, "fault compiled always throw compiled form broke\n"), Config(1, 1));
  EXPECT_NE(handle, nullptr);
}

TEST_F(BridgeTest, DecodeRefusesInvalidArgumentsBeforeAnyWork) {
  void* handle = CreateOk(Function(256), Config(1));
  const Source source(2);
  std::vector<float> rgb(3 * 256 * 256), visibility(kVisibilityCount);
  std::vector<float> nan_driving = source.keypoints;
  // Index 17 is the third coordinate of point 5, since 17 = 3 * 5 + 2. One bad value among the
  // driving keypoints is enough for a refusal.
  nan_driving[17] = std::nanf("");
  struct Case {
    const char* name;
    std::uint64_t identity;
    std::size_t feature_count;
    const float* driving;
    std::size_t rgb_count;
    std::size_t visibility_count;
  };
  // Each row departs from a valid call in one argument. Two rows claim more room than the buffers
  // have, for example 786432 image values where 196608 are allocated, so the bridge has to refuse
  // before it writes any output.
  const Case cases[] = {
      {"identity 0", 0, kFeatureCount, source.keypoints.data(), rgb.size(), kVisibilityCount},
      {"feature count", 1, kFeatureCount - 1, source.keypoints.data(), rgb.size(), kVisibilityCount},
      {"rgb count of 512", 1, kFeatureCount, source.keypoints.data(), 3 * 512 * 512, kVisibilityCount},
      {"visibility count", 1, kFeatureCount, source.keypoints.data(), rgb.size(), kVisibilityCount + 1},
      {"no driving keypoints", 1, kFeatureCount, nullptr, rgb.size(), kVisibilityCount},
      {"NaN driving keypoint", 1, kFeatureCount, nan_driving.data(), rgb.size(), kVisibilityCount},
  };
  for (const Case& c : cases) {
    QuorbelixMlxBridgeStatusV1 status = FreshStatus();
    EXPECT_EQ(bridge_->decode(handle, c.identity, source.feature.data(), c.feature_count,
                              source.keypoints.data(), kKeypointCount, c.driving, kKeypointCount, rgb.data(),
                              c.rgb_count, visibility.data(), c.visibility_count, &status),
              1)
        << c.name;
    EXPECT_STREQ(status.message, "MLX decoder input/output schema or values are invalid") << c.name;
    EXPECT_EQ(status.has_handle, 1u);
    EXPECT_EQ(status.active_bytes, 0u) << c.name << ": nothing reached MLX";
  }
  QuorbelixMlxBridgeStatusV1 status = FreshStatus();
  EXPECT_EQ(bridge_->decode(nullptr, 1, source.feature.data(), kFeatureCount, source.keypoints.data(),
                            kKeypointCount, source.keypoints.data(), kKeypointCount, rgb.data(), rgb.size(),
                            visibility.data(), kVisibilityCount, &status),
            1);
  EXPECT_EQ(status.has_handle, 0u);
  EXPECT_STREQ(status.message, "MLX decoder input/output schema or values are invalid");
}

// Traces a cache of two sources that belongs to the bridge and is shared by its handles. A hit
// moves the source to the front, a new source pushes out the one unused for longest, and a refused
// source changes nothing.
TEST_F(BridgeTest, SourceCacheReusesIdentitiesInLeastRecentlyUsedOrder) {
  void* handle = CreateOk(Function(256), Config(1));
  const Source a(10), b(11), c(12);
  Source poisoned(13);
  // The NaN turns this source into a probe. On a hit the feature is not read and the decode
  // succeeds; on a miss it is read and refused with 1.
  poisoned.feature[12345] = std::nanf("");

  const Decoded first_a = Decode(handle, 1, a, 256);
  ASSERT_EQ(first_a.result, 0) << first_a.message();
  // A repeated identity does not read its feature again: B's values under A's identity give A.
  Source b_keypoints_of_a = b;
  b_keypoints_of_a.keypoints = a.keypoints;
  EXPECT_EQ(Decode(handle, 1, b_keypoints_of_a, 256).rgb, first_a.rgb);

  ASSERT_EQ(Decode(handle, 2, b, 256).result, 0);  // cache: B, A
  Source poisoned_a = poisoned;
  poisoned_a.keypoints = a.keypoints;
  EXPECT_EQ(Decode(handle, 1, poisoned_a, 256).rgb, first_a.rgb);  // A hits: cache A, B
  ASSERT_EQ(Decode(handle, 3, c, 256).result, 0);                  // cache C, A; B dropped
  EXPECT_EQ(Decode(handle, 1, poisoned_a, 256).result, 0);         // A still there

  const Decoded missed_b = Decode(handle, 2, poisoned, 256);
  EXPECT_EQ(missed_b.result, 1);
  EXPECT_EQ(missed_b.message(), "MLX source feature or keypoint values are invalid");
  EXPECT_EQ(Status(handle).result, 1);
  // The refused source left the cache as it was: C and A still hit.
  Source poisoned_c = poisoned;
  poisoned_c.keypoints = c.keypoints;
  EXPECT_EQ(Decode(handle, 3, poisoned_c, 256).result, 0);
  EXPECT_EQ(Decode(handle, 1, poisoned_a, 256).result, 0);
  // B is decoded afresh from its own values.
  ExpectCrop(Decode(handle, 2, b, 256).rgb, 256, b);

  // The last handle takes the cache with it: a new handle misses even a known identity.
  void* other = CreateOk(Function(256), Config(2));
  Destroy(handle);
  // The entry for identity 2 was stored through the destroyed handle, so this hit also shows that
  // another handle can use it.
  EXPECT_EQ(Decode(other, 2, poisoned, 256).result, 0);  // still cached for the living handle
  Destroy(other);
  void* next = CreateOk(Function(256), Config(1));
  EXPECT_EQ(Decode(next, 2, poisoned, 256).result, 1);
}

// A value fault names the output (0 for the image, 1 for visibility), the element and the number
// to put there. Finite numbers outside 0 to 1 are clamped: -0.25 and -3 become 0 and 1.75 becomes
// 1. A NaN fails the decode with 3.
TEST_F(BridgeTest, OutputsAreClampedAndNonFiniteValuesRefused) {
  const Source source(3);
  void* clamped = CreateOk(Function(256,
                                    "fault any nonzero-input value 0 0 -0.25\n"
                                    "fault any nonzero-input value 0 1 1.75\n"
                                    "fault any nonzero-input value 1 9 -3\n"),
                           Config(1));
  const Decoded decoded = Decode(clamped, 1, source, 256);
  ASSERT_EQ(decoded.result, 0) << decoded.message();
  EXPECT_EQ(decoded.rgb[0], 0.0f);
  EXPECT_EQ(decoded.rgb[1], 1.0f);
  // Elements 0 to 2 are the three colours of the top left pixel. The faults touched the first two,
  // so the third must still equal the crop.
  EXPECT_EQ(decoded.rgb[2], source.Pixel(2, 0, 0));
  EXPECT_EQ(decoded.visibility[9], 0.0f);
  EXPECT_EQ(decoded.visibility[10], 1.0f);

  void* broken = CreateOk(Function(256, "fault any nonzero-input value 1 3 nan\n"), Config(1));
  const Decoded refused = Decode(broken, 2, source, 256);
  EXPECT_EQ(refused.result, 3);
  EXPECT_EQ(refused.message(), "decoder returned non-finite values");
  ExpectCrop(refused.rgb, 256, source);  // copied before the bad value
  EXPECT_EQ(refused.visibility[2], 1.0f);
  // Visibility is copied in order after the image and stops at the bad element, so element 3 keeps
  // the -1 from Decode. A failed decode can therefore leave the caller's buffers partly filled.
  EXPECT_EQ(refused.visibility[3], -1.0f);
  const QuorbelixMlxBridgeStatusV1 status = Status(broken);
  EXPECT_EQ(status.result, 3);
  EXPECT_STREQ(status.message, "decoder returned non-finite values");
}

TEST_F(BridgeTest, DecodeFailuresAreClassified) {
  const Source source(4);
  struct Case {
    std::string faults;
    std::int32_t code;
    std::string message;
  };
  const std::string evaluation = "MLX decoder evaluation: ";
  // Faults on nonzero input spare the warm-up, so each create succeeds and the decode fails.
  // Unusable output (code 3) is reported here without a prefix, while 4 and 5 carry the evaluation
  // prefix; in the warm-up all three carry one.
  const Case cases[] = {
      {"fault any nonzero-input wrong-shape\n", 3, "decoder returned an unexpected output schema"},
      {"fault any nonzero-input non-contiguous\n", 3, "decoder returned non-contiguous values"},
      {"fault any nonzero-input throw command buffer aborted\n", 4, evaluation + "command buffer aborted"},
      {"fault any nonzero-input throw [metal] Out Of Memory\n", 5, evaluation + "[metal] Out Of Memory"},
      {"fault any nonzero-input bad-alloc\n", 5, evaluation + "std::bad_alloc"},
      {"fault any nonzero-input unknown-exception\n", 6,
       "MLX decoder evaluation failed with an unknown error"},
  };
  for (const Case& c : cases) {
    void* handle = CreateOk(Function(256, c.faults), Config(1));
    const Decoded decoded = Decode(handle, 1, source, 256);
    EXPECT_EQ(decoded.result, c.code) << c.faults;
    EXPECT_EQ(decoded.message(), c.message);
    const QuorbelixMlxBridgeStatusV1 status = Status(handle);
    EXPECT_EQ(status.result, c.code);
    EXPECT_EQ(status.message, c.message);
    // Destroying the last handle also empties the source cache, so the next case starts afresh
    // although it uses the same identity.
    Destroy(handle);
  }
}

// With compilation on, a decode tries the compiled form and, if that fails with a standard
// exception or bad output, runs the imported form in the same call. If the imported form succeeds,
// the compiled one is given up for good, so later decodes report plain success.
TEST_F(BridgeTest, ACompiledFormThatFailsFallsBackOnceAndIsDropped) {
  const Source source(5);
  void* handle =
      CreateOk(Function(256, "fault compiled nonzero-input throw compiled kernel failed\n"), Config(1, 1));
  const Decoded fallback = Decode(handle, 1, source, 256);
  ASSERT_EQ(fallback.result, 0) << fallback.message();
  EXPECT_EQ(fallback.message(), "MLX decode completed with uncompiled fallback");
  ExpectCrop(fallback.rgb, 256, source);
  EXPECT_EQ(Decode(handle, 1, source, 256).message(), "MLX decode completed");
  EXPECT_EQ(Decode(handle, 1, source, 256).message(), "MLX decode completed");

  // Both forms broken: the combined text, and the compiled form is tried again next time.
  void* both = CreateOk(Function(256, "fault any nonzero-input wrong-shape\n"), Config(1, 1));
  const std::string combined =
      "compiled graph failed (decoder returned an unexpected output schema); uncompiled fallback failed "
      "(decoder "
      "returned an unexpected output schema)";
  for (int attempt = 0; attempt < 2; ++attempt) {
    const Decoded decoded = Decode(both, 1, source, 256);
    EXPECT_EQ(decoded.result, 3);
    EXPECT_EQ(decoded.message(), combined);
  }

  void* mixed = CreateOk(Function(256,
                                  "fault compiled nonzero-input non-contiguous\n"
                                  "fault imported nonzero-input throw lost device\n"),
                         Config(1, 1));
  const Decoded decoded = Decode(mixed, 1, source, 256);
  // The code comes from the fallback: its thrown error gives 4, although the compiled form's
  // non-contiguous output alone would have been 3. The evaluation prefix follows that code too.
  EXPECT_EQ(decoded.result, 4);
  EXPECT_EQ(
      decoded.message(),
      "MLX decoder evaluation: compiled graph failed (decoder returned non-contiguous values); uncompiled "
      "fallback failed (lost device)");

  // A compiled failure that is not a standard exception does not start the fallback.
  void* unknown = CreateOk(Function(256, "fault compiled nonzero-input unknown-exception\n"), Config(1, 1));
  EXPECT_EQ(Decode(unknown, 1, source, 256).result, 6);
  // The second 6 shows that the compiled form is still in use. Had it been dropped, the imported
  // form, which has no fault here, would have returned 0.
  EXPECT_EQ(Decode(unknown, 1, source, 256).result, 6);
}

TEST_F(BridgeTest, ACacheAboveItsLimitIsReportedAndClearedWhenAsked) {
  const Source source(6);
  QuorbelixMlxBridgeConfigV1 config = Config(1);
  // With a limit of one byte, any freed buffer the runtime keeps for reuse is already too much, so
  // the decode succeeds and its message mentions the excess.
  config.cache_limit_bytes = 1;
  void* keeps = CreateOk(Function(256), config);
  const Decoded pending = Decode(keeps, 1, source, 256);
  EXPECT_EQ(pending.message(), "MLX decode completed; allocation cache reclaim pending");
  EXPECT_GT(pending.status.cache_bytes, 1u);

  config.clear_cache_after_decode = 1;
  void* clears = CreateOk(Function(256), config);
  const Decoded cleared = Decode(clears, 1, source, 256);
  EXPECT_EQ(cleared.message(), "MLX decode completed; allocation cache reclaim pending");
  // The message still reports the excess although nothing is cached any more, so the excess is
  // noted before the clear and the figures are read after it.
  EXPECT_EQ(cleared.status.cache_bytes, 0u);

  QuorbelixMlxBridgeConfigV1 roomy = Config(1);
  // This create sets the limits anew, with the cache limit back at the device limit, so the
  // one-byte limit no longer applies and the message is plain again.
  void* quiet = CreateOk(Function(256), roomy);
  EXPECT_EQ(Decode(quiet, 1, source, 256).message(), "MLX decode completed");
}

TEST_F(BridgeTest, AMemoryLimitTooSmallForTheWarmupIsOutOfMemory) {
  QuorbelixMlxBridgeConfigV1 config = Config(1);
  // 1 MiB is a valid argument, so create gets as far as the warm-up and fails there with 5, not
  // with the 1 of a refused argument.
  config.memory_limit_bytes = 1 << 20;
  void* handle = nullptr;
  QuorbelixMlxBridgeStatusV1 status = FreshStatus();
  EXPECT_EQ(Create(Function(256), config, &handle, status), 5);
  // rfind with position 0 can match at the very start alone, so a result of 0 means that the
  // message begins with this prefix.
  EXPECT_EQ(std::string(status.message).rfind("MLX decoder warmup: ", 0), 0u) << status.message;
  EXPECT_NE(std::string(status.message).find("memory limit"), std::string::npos);
  // Unlike a create refused for its arguments, this one had already applied its limit, and the
  // failure does not restore the earlier value.
  EXPECT_EQ(status.memory_limit_bytes, std::uint64_t{1} << 20);  // the limit stays as set
}

}  // namespace
