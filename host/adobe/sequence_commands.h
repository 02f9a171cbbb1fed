#pragma once
// The sequence life cycle of each applied copy of the effect: setup and re-setup give it a stable
// instance id (After Effects: a UUID kept in the sequence data; Premiere Pro: the host's filter
// instance id), record the sequence as live and write its project state into the sequence data;
// setdown takes the sequence out of the liveness record and lets go of its sequence data.
//
// All three commands come on the host's interface thread. The registry steps run under the
// liveness mutex only; state writes and log lines run after it is released.

#include "platform/host_sdk/effect_api.h"

namespace quorbelix::adobe {

// Commands 5 (setup) and 6 (re-setup).
PF_Err SequenceSetup(PF_Cmd command, const PF_InData* in_data, PF_OutData* out_data);
// Command 8.
PF_Err SequenceSetdown(const PF_InData* in_data, PF_OutData* out_data);

}  // namespace quorbelix::adobe
