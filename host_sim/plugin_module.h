#pragma once
// The effect module as a host sees it: a shared object loaded with dlopen whose two exported
// entry points are looked up by name, or (for tests of the dispatch itself) the same two entry
// points linked into the test program.

#include <filesystem>
#include <memory>
#include <string>

#include "core/status.h"
#include "platform/host_sdk/effect_api.h"

namespace quorbelix::host_sim {

class PluginModule {
 public:
  // Loads the module and looks both entry points up. Fails with kUnavailable and the loader's
  // message when the file cannot be loaded or lacks an entry point.
  static Status Load(const std::filesystem::path& path, std::unique_ptr<PluginModule>& out);
  // Entry points already in this process; nothing is loaded or unloaded.
  static std::unique_ptr<PluginModule> InProcess(PF_PluginDataEntryFunction2Ptr registration,
                                                 PF_EffectMainPtr effect_main);

  ~PluginModule();  // unloads a loaded module
  PluginModule(const PluginModule&) = delete;
  PluginModule& operator=(const PluginModule&) = delete;

  PF_PluginDataEntryFunction2Ptr registration() const { return registration_; }
  PF_EffectMainPtr effect_main() const { return effect_main_; }

 private:
  PluginModule() = default;

  void* library_ = nullptr;
  PF_PluginDataEntryFunction2Ptr registration_ = nullptr;
  PF_EffectMainPtr effect_main_ = nullptr;
};

}  // namespace quorbelix::host_sim
