/*
 * Holds an effect's two entry points and, when they came from a shared object, the library handle
 * that keeps their code mapped. Pointers taken from a loaded module are therefore valid only while
 * its PluginModule lives.
 */
#include "host_sim/plugin_module.h"

#include <dlfcn.h>

namespace quorbelix::host_sim {
namespace {

std::string LoaderError() {
  // dlerror clears the message it returns, so it is called once and the result kept.
  const char* error = dlerror();
  return error == nullptr ? std::string("unknown loader error") : std::string(error);
}

}  // namespace

Status PluginModule::Load(const std::filesystem::path& path, std::unique_ptr<PluginModule>& out) {
  // Discards any stale loader message.
  dlerror();
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    return Status::Error(StatusCode::kUnavailable, "Cannot load the effect module: " + LoaderError());
  }
  std::unique_ptr<PluginModule> module(new PluginModule());
  // Ownership passes to the module before the symbol lookups, so the early return below closes the
  // library. The caller's out is untouched on failure.
  module->library_ = library;
  module->registration_ =
      reinterpret_cast<PF_PluginDataEntryFunction2Ptr>(dlsym(library, "PluginDataEntryFunction2"));
  module->effect_main_ = reinterpret_cast<PF_EffectMainPtr>(dlsym(library, "EffectMain"));
  if (module->registration_ == nullptr || module->effect_main_ == nullptr) {
    return Status::Error(StatusCode::kUnavailable,
                         "The effect module lacks an entry point: " + path.string());
  }
  out = std::move(module);
  return Status::Ok();
}

std::unique_ptr<PluginModule> PluginModule::InProcess(PF_PluginDataEntryFunction2Ptr registration,
                                                      PF_EffectMainPtr effect_main) {
  std::unique_ptr<PluginModule> module(new PluginModule());
  module->registration_ = registration;
  module->effect_main_ = effect_main;
  return module;
}

PluginModule::~PluginModule() {
  if (library_ != nullptr) dlclose(library_);
}

}  // namespace quorbelix::host_sim
