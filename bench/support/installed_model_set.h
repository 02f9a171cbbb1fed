#pragma once
// The installed stand-in model set for the benchmarks that run the networks: installed into a
// private runtime folder and loaded once per benchmark program.

#include <memory>

#include "model_set/model_set_loading.h"
#include "tests/model_set/installed_runtime.h"

namespace quorbelix::bench {

struct InstalledModelSet {
  InstalledModelSet() {
    testing::InstalledRoute route(inference::InferenceBackendRequest::kAuto);
    model_set = route.State();
    loaded = native::runtime::EnsureLoaded(*model_set, {}).ok();
  }
  testing::InstalledRuntime runtime;
  std::shared_ptr<native::runtime::NativeState> model_set;
  bool loaded = false;
};

}  // namespace quorbelix::bench
