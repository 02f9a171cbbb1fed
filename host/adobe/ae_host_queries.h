#pragma once
// What the plug-in asks After Effects about itself through the host's general plug-in suites.
// Every query answers through its result; none throws and none reports failure otherwise.
// Suites acquired before a failure are always released.

#include <cstdint>
#include <optional>

#include "platform/host_sdk/suites.h"

namespace quorbelix::adobe::ae {

// Registers the module as an After Effects general plug-in named "Quorbelix" (no global refcon)
// through "AEGP Utility Suite" 13. The host's plug-in id when the registration answered 0;
// nothing when the suite or its function is missing, the call fails or anything throws.
std::optional<std::uint32_t> RegisterAegpPlugin(const PF_InData* in_data);

}  // namespace quorbelix::adobe::ae
