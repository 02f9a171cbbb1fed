#pragma once
// The plug-in's client of one MLX decoder of the bridge library (libquorbelix_mlx_bridge).
//
// Load takes the five files of one decoder from an MLX accelerator folder, loads the runtime
// dependency and the MLX runtime (all symbols at once, made global) and then the bridge (all
// symbols at once, kept local) by canonical absolute path, binds the bridge's five functions,
// checks its interface version and creates one decoder handle. The plug-in never links any of
// them. Decode sends one prepared source with driving keypoints through the handle and writes
// one "mlx-decode-v2" line to the diagnostic log for every call that reached the bridge.
//
// Failures are Status values with fixed texts (listed at each operation); nothing throws to
// the caller. Whenever Load fails the runtime is unloaded with every library closed.
//
// Threading: one mutex per runtime, held by Load, Unload and Diagnostics for their whole work
// and by Decode across the bridge call, so a decode, a status query and an unload never
// overlap. Different runtimes may call the bridge at once; the bridge serialises them.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/status.h"
#include "inference/liveportrait/mlx_decode_diagnostic.h"
#include "inference/liveportrait/mlx_operating_context.h"

namespace quorbelix::inference {

// The five files of one decoder.
struct MlxDecoderPaths {
  std::filesystem::path bridge_library;
  std::filesystem::path runtime_library;
  std::filesystem::path metal_library;
  std::filesystem::path decoder_function;
  std::filesystem::path runtime_dependency;  // empty when there is none
};

// The decoder's settings, handed unchanged to the bridge's create configuration.
struct MlxDecoderLimits {
  std::uint64_t memory_limit_bytes = 0;  // 0 lets the bridge choose
  std::uint64_t cache_limit_bytes = 268'435'456;
  bool clear_cache_after_decode = false;
  bool compile = true;
  std::int32_t rgb_dimension = 512;  // 256 or 512
  std::int32_t role = 0;             // 0 full, 1 preview, 2 economy
};

// One decoded face: edge x edge x 3 RGB values row by row and 64 x 64 visibility values, all
// in [0, 1]; edge 0 and both lists empty when there is no result.
struct MlxDecoderResult {
  std::int32_t rgb_dimension = 0;
  std::vector<float> rgb;
  std::vector<float> visibility;
};

// True when the operating system's major version is 15 or higher (the text is cleared);
// otherwise false with "MLX acceleration requires macOS 15 or newer" in `reason`.
bool IsMlxDecoderPlatformSupported(std::string* reason = nullptr);

class MlxDecoderRuntime {
 public:
  MlxDecoderRuntime();
  ~MlxDecoderRuntime();
  MlxDecoderRuntime(MlxDecoderRuntime&&) noexcept;
  MlxDecoderRuntime& operator=(MlxDecoderRuntime&&) noexcept;
  MlxDecoderRuntime(const MlxDecoderRuntime&) = delete;
  MlxDecoderRuntime& operator=(const MlxDecoderRuntime&) = delete;

  // Unloads first, then loads. Failures:
  //   8 "MLX acceleration requires macOS 15 or newer";
  //   7 "MLX RGB dimension must be either 256 or 512", "MLX decoder role and public RGB
  //     dimension disagree";
  //   8 "<label> path must be absolute", "<label> is missing or is not a regular file: <path>"
  //     (labels "MLX bridge library", "MLX runtime library", "MLX Metal library", "MLX decoder
  //     function", "MLX runtime dependency");
  //   8 "MLX runtime library must be named libmlx.dylib", "mlx.metallib must be colocated with
  //     libmlx.dylib", "libjaccl.dylib must be named exactly and colocated with libmlx.dylib";
  //   6 "MLX decoder function must use the .mlxfn extension";
  //   8 "Cannot load libjaccl.dylib: ", "Cannot load libmlx.dylib: ", "Cannot load MLX bridge: "
  //     + the loader's text; 8 "Missing MLX bridge symbol <name>: <text or not found>";
  //   8 "MLX bridge ABI version is incompatible", "MLX bridge returned an invalid status ABI";
  //   6 "MLX bridge reported the wrong RGB dimension", "MLX bridge reported the wrong decoder role";
  //   a failed create converted from the bridge's code (1 -> 7, 2 and 3 -> 6, 4 -> 10, 5 -> 9,
  //   6 -> 11, else 8) with its message or "Optional MLX bridge failed".
  Status Load(const MlxDecoderPaths& paths, const MlxDecoderLimits& limits);
  void Unload();
  bool IsLoaded() const;

  // One decode into `result` (emptied first, and again on any failure). `context` may be null
  // (a snapshot is taken then); `cancel` may be empty. Failures:
  //   8 "Optional MLX decoder is not loaded"; 7 "MLX source identity or appearance feature
  //   shape is invalid"; 1 "MLX decode cancelled", "MLX decode cancelled after evaluation";
  //   11 "MLX bridge changed its RGB dimension during decode", "MLX bridge returned an invalid
  //   status ABI"; a failed decode converted as at Load (default 10).
  Status Decode(std::uint64_t source_identity, const std::vector<float>& feature,
                std::span<const float, 63> source_keypoints, std::span<const float, 63> driving_keypoints,
                MlxDecoderResult& result, const std::function<bool()>& cancel,
                const MlxOperatingContextSnapshot* context);

  // The last decode with fresh memory figures from the bridge and a fresh operating context.
  MlxDecoderDiagnostics Diagnostics();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorbelix::inference
