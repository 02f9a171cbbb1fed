#pragma once
// Replaces each model file the instant its bytes were verified, with bytes no runtime can parse,
// and records the names it replaced. A loader that opened the path again after verifying it
// would parse the replacement and fail; one that builds its session from the verified bytes
// never sees it.

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>

#include "inference/runtime/model_integrity_testing.h"

namespace quorbelix::testing {

class ScopedModelSwapAfterVerification {
 public:
  ScopedModelSwapAfterVerification()
      : hooks_({.after_bytes_verified = [this](const std::filesystem::path& path) { Swap(path); }}) {}

  std::set<std::string> swapped() const {
    std::lock_guard lock(mutex_);
    return swapped_;
  }

 private:
  void Swap(const std::filesystem::path& path) {
    const std::filesystem::path replacement = path.parent_path() / (path.filename().string() + ".swap");
    std::ofstream(replacement, std::ios::binary | std::ios::trunc) << "replaced after verification";
    std::filesystem::rename(replacement, path);
    std::lock_guard lock(mutex_);
    swapped_.insert(path.filename().string());
  }

  mutable std::mutex mutex_;
  std::set<std::string> swapped_;
  inference::ScopedModelIntegrityTestHooks hooks_;  // last, so it is removed first
};

}  // namespace quorbelix::testing
