#pragma once
// A copy of the build's signed runtime folder installed below a scratch machine-wide folder,
// with the user caches in the same scratch folder, so that model-set loads run exactly as on an
// installed machine and a test may damage any file of its own copy.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "model_set/native_state.h"
#include "platform/system_facts.h"
#include "tests/support/test_support.h"

namespace quorbelix::testing {

class InstalledRuntime {
 public:
  InstalledRuntime()
      : caches_("XDG_CACHE_HOME", (scratch_.path() / "caches").c_str()),
        overrides_(MachineFolder(scratch_.path())) {
    std::filesystem::create_directories(RuntimeRoot());
    std::filesystem::copy(BuildPath("runtime"), RuntimeRoot(), std::filesystem::copy_options::recursive);
  }

  std::filesystem::path RuntimeRoot() const { return scratch_.path() / "local" / "Halvane" / "Quorbelix"; }
  std::filesystem::path ModelRoot() const { return RuntimeRoot() / "models" / "v1"; }
  const std::filesystem::path& Scratch() const { return scratch_.path(); }

  // Inverts one byte in the middle of a file of the installed copy.
  void FlipByte(const std::filesystem::path& relative) const {
    std::fstream file(RuntimeRoot() / relative, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(0, std::ios::end);
    const auto middle = static_cast<std::streamoff>(file.tellg()) / 2;
    file.seekg(middle);
    char byte = 0;
    file.get(byte);
    file.seekp(middle);
    file.put(static_cast<char>(~byte));
  }

 private:
  static platform::PlatformOverrides MachineFolder(const std::filesystem::path& scratch) {
    platform::PlatformOverrides overrides = platform::CurrentPlatformOverrides();
    overrides.local_application_support = scratch / "local";
    return overrides;
  }

  ScratchDirectory scratch_;
  ScopedEnvironment caches_;
  platform::ScopedPlatformOverrides overrides_;
};

// The lines that start with `prefix`, in order.
inline std::vector<std::string> LinesStartingWith(const std::vector<std::string>& lines,
                                                  const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& line : lines) {
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
  }
  return found;
}

// The installed route as a render configures it.
struct InstalledRoute {
  inference::ProviderConfiguration configuration;
  std::filesystem::path model_root;
  std::vector<inference::ValidationModelOverride> overrides;

  explicit InstalledRoute(inference::InferenceBackendRequest request) {
    configuration.request = request;
    native::runtime::ConfigureLocalValidationModels(configuration, model_root, overrides);
  }
  std::string Key() const { return native::runtime::RuntimeStateKey(configuration, model_root, overrides); }
  std::shared_ptr<native::runtime::NativeState> State() const {
    return native::runtime::State(configuration, model_root, overrides);
  }
};

}  // namespace quorbelix::testing
