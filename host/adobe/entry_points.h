#pragma once
// The two functions the effect module exports to its hosts, and the command dispatch behind them.
//
// The host loads the module and calls PluginDataEntryFunction2 once; afterwards it calls
// EffectMain for every command, from its own threads (After Effects renders on several at once).
// EffectMain is the exception barrier of the whole module: nothing thrown below it reaches a
// host. An allocation failure answers PF_Err_OUT_OF_MEMORY (4), anything else
// PF_Err_INTERNAL_STRUCT_DAMAGED (512).

#include "platform/host_sdk/effect_api.h"

#define QUORBELIX_EXPORT __attribute__((visibility("default")))

extern "C" {

// Hands the host the registration record (effect "Quorbelix", match name
// "com.halvane.Quorbelix", category "Halvane", command entry "EffectMain", kind 'eFKT',
// interface 13.29, reserved information 8, the support address) through its callback and
// answers the callback's result; 515 without calling anything when the pointer or callback is
// null.
QUORBELIX_EXPORT PF_Err PluginDataEntryFunction2(PF_PluginDataPtr inPtr,
                                                 PF_PluginDataCB2 inPluginDataCallBackPtr,
                                                 SPBasicSuite* inSPBasicSuitePtr, const char* inHostName,
                                                 const char* inHostVersion);

QUORBELIX_EXPORT PF_Err EffectMain(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data,
                                   PF_ParamDef* params[], PF_LayerDef* output, void* extra);

}  // extern "C"

namespace quorbelix::adobe {

// The command switch: every command number of 29 or more, and every number the effect does not
// handle, answers 0 and changes nothing.
PF_Err DispatchEffect(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                      PF_LayerDef* output, void* extra);

// The address handed with the registration record.
inline constexpr const char* kSupportAddress = "https://www.halvane.com/quorbelix/support";

}  // namespace quorbelix::adobe
