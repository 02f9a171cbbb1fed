#pragma once
// The frame files of an After Effects image sequence as a rights source, listed once per
// sequence listing and remembered by the effect instance.

#include <memory>

#include "host/adobe/host_access/ae_host_queries.h"
#include "host/adobe/shared/effect_state.h"
#include "rights/source_keys.h"

namespace quorbelix::adobe {

// The instance's remembered frame list when the layer source's sequence listing equals the one it
// was listed for; otherwise the host's frame files ({sequence start and end frames, one path per
// file}), which the instance then remembers with the listing. Null, with the remembered pair left
// as it was, when the host cannot list exactly the sequence's file count. No lock is held while
// the host is asked.
std::shared_ptr<const rights::RightsSequenceSource> AfterEffectsSequenceFrames(
    const PF_InData* in_data, const ae::AeLayerSource& source, ProductionEffectState& instance);

}  // namespace quorbelix::adobe
