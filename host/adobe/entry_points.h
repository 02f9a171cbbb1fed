#pragma once
// The two functions the effect module exports to its hosts.

#define QUORBELIX_EXPORT __attribute__((visibility("default")))

extern "C" {
QUORBELIX_EXPORT int PluginDataEntryFunction2(void* plugin_data, void* callback, void* basic_suite,
                                              const char* host_name, const char* host_version);
QUORBELIX_EXPORT int EffectMain(int command, void* in_data, void* out_data, void* params, void* output,
                                void* extra);
}
