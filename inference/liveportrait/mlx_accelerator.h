#pragma once
// The MLX accelerator folder as the admission reads it.
//
// A folder holds exactly the files of one admitted set (10 for version 1, 12 for version 4,
// manifest included), each a regular file; the compiled expectations (mlx_accelerator_files.h)
// give every file's size and SHA-256. Pure checks of the file system; callable from any
// thread; nothing throws.

#include <filesystem>

#include "core/status.h"
#include "inference/liveportrait/mlx_accelerator_manifest.h"

namespace quorbelix::inference {

// The machine-wide folder when its "accelerator-manifest.json" is a regular file (links
// followed), else the user folder when its manifest is, else the machine-wide folder.
std::filesystem::path SelectMlxAcceleratorDirectory(const std::filesystem::path& machine_wide,
                                                    const std::filesystem::path& user);

// Every entry must be a declared regular file of the set (not a link): else code 8 "MLX
// accelerator contains an undeclared file: <name>"; a missing file, a folder that cannot be
// read to its end, or a missing folder: code 8 "MLX accelerator atomic file set is incomplete".
Status VerifyMlxAcceleratorFileSet(const std::filesystem::path& folder, MlxAcceleratorIdentity identity);

}  // namespace quorbelix::inference
