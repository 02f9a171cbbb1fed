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

// Session bits of QuerySession.
inline constexpr std::uint32_t kSessionRenderEngine = 0x1;
inline constexpr std::uint32_t kSessionInteractiveUiSuppressed = 0x100;
inline constexpr std::uint32_t kSessionRenderQueueRendering = 0x10000;

// What kind of session runs the effect: a render engine ("PF AE App Suite" 1), and, asked only
// on the host's user-interface thread, interactive UI suppressed ("AEGP Utility Suite" 13) and
// the render queue rendering ("AEGP Render Queue Suite" 1). A bit stays clear when its suite or
// call fails.
std::uint32_t QuerySession(const PF_InData* in_data, bool on_ui_thread);

}  // namespace quorbelix::adobe::ae
