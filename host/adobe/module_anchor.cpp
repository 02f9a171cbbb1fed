// The module's code comes from the host-layer library, linked whole; this file gives the module
// target a source of its own and the one step that only the loaded module takes.

#include "host/adobe/global_commands.h"

namespace {

// Runs when the host unloads the module, and at process exit while the module is still loaded: a
// host that quits without global setdown would otherwise leave the module's threads running in
// code that goes away. On an unload it runs before the module's static objects are destroyed; at
// exit it runs after them, since exit destroys every static object before the loader's
// finalisers run. So whatever the setdown reaches is never destroyed (see
// platform/never_destroyed.h), needs no destruction, or marks itself closed when destroyed (the
// frame store).
__attribute__((destructor)) void StopModuleThreadsAtUnload() { quorbelix::adobe::SetdownAtUnload(); }

}  // namespace
