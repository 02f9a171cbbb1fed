#pragma once
// The module-wide commands: About, global setup and global setdown.
//
// Global setup starts the process-wide services the effect needs and declares the effect's
// version and capabilities; global setdown stops them again, joining every thread the module
// started, so that a later global setup in the same process starts from a clean state.

#include "platform/host_sdk/effect_api.h"

namespace quorbelix::adobe {

// The fixed About text's build digest: "sha256:" and 64 lowercase hexadecimal digits.
const char* BuildDigest();

// PF_Cmd_ABOUT: 516 without in_data or out_data, 512 when the text cannot be formatted.
PF_Err AnswerAbout(const PF_InData* in_data, PF_OutData* out_data);
// PF_Cmd_GLOBAL_SETUP: 516 without in_data or out_data; 514 for a host other than After Effects
// and Premiere Pro (nothing started); in Premiere Pro the failing pixel-format call's answer (515
// when a suite or function is missing) with a message, nothing started.
PF_Err GlobalSetup(PF_InData* in_data, PF_OutData* out_data);
// PF_Cmd_GLOBAL_SETDOWN: always 0.
PF_Err GlobalSetdown();

// Runs when the module is unloaded. A host that quits without global setdown unloads the module
// while the threads that global setup and the commands after it started still run, and they would
// go on in code that is no longer mapped; so after a global setup that no setdown followed, this
// runs the setdown itself, joining them. The log's writer, which any command may start, is
// stopped in every case. Never throws.
void SetdownAtUnload() noexcept;

}  // namespace quorbelix::adobe
