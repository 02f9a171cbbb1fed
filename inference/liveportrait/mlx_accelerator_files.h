#pragma once
// The compiled expectations of the two admitted MLX accelerator sets: every file a folder of
// the set holds besides its manifest, with its byte size and SHA-256. They are generated at
// build time from the accelerator folders the build assembles, together with the two
// artifact-set digests of mlx_accelerator_manifest.h, so a folder is admitted only when it is
// byte for byte what this build made. There is no run-time override.

#include <cstdint>
#include <span>
#include <string_view>

#include "inference/liveportrait/mlx_accelerator_manifest.h"

namespace quorbelix::inference {

struct MlxAcceleratorFileExpectation {
  std::string_view name;
  std::uint64_t bytes = 0;
  std::string_view sha256;  // 64 lowercase hexadecimal characters
};

// The set's files but the manifest (9 for version 1, 11 for version 4), sorted by name.
std::span<const MlxAcceleratorFileExpectation> MlxAcceleratorExpectedFiles(MlxAcceleratorIdentity identity);

}  // namespace quorbelix::inference
