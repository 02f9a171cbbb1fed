#include "host/adobe/shared/module_state.h"

namespace quorbelix::adobe {
namespace {

// Constructed when the module loads, so no host thread ever races its initialisation.
ModuleValues g_module;

}  // namespace

ModuleValues& Module() { return g_module; }

bool OnAfterEffectsUiThread() {
  return Module().after_effects_ui_thread.load(std::memory_order_acquire) == std::this_thread::get_id();
}

}  // namespace quorbelix::adobe
