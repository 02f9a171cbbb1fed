// Entry points of the effect module. The host loads the module, calls the registration entry
// once and then the command entry for every command.

#include "host/adobe/entry_points.h"

extern "C" {

QUORBELIX_EXPORT int PluginDataEntryFunction2(void* /*plugin_data*/, void* /*callback*/, void* /*basic_suite*/,
                                              const char* /*host_name*/, const char* /*host_version*/) {
  return 0;
}

QUORBELIX_EXPORT int EffectMain(int /*command*/, void* /*in_data*/, void* /*out_data*/, void* /*params*/,
                                void* /*output*/, void* /*extra*/) {
  return 0;
}

}  // extern "C"
