// The module's code comes from the host-layer library, linked whole; this file gives the module
// target a source of its own and the one step that only the loaded module takes.

#include "host/adobe/global_commands.h"

namespace {

// Runs when the host unloads the module (and at process exit), before the module's own static
// objects are destroyed on an unload: a host that quits without global setdown would otherwise
// leave the module's threads running in code that goes away.
__attribute__((destructor)) void StopModuleThreadsAtUnload() { quorbelix::adobe::SetdownAtUnload(); }

}  // namespace
