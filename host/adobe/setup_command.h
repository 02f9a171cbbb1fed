#pragma once
// The setup command: opens the setup window for the instance the host calls about, on the
// host's dialog command or a change of the setup popup, and commits what the window produced as
// a new revision of the instance's project state.

#include <cstdint>

#include "platform/host_sdk/effect_api.h"

namespace quorbelix::adobe {

inline constexpr PF_OutFlags kSetupRefreshFlags = PF_OutFlag_REFRESH_UI | PF_OutFlag_FORCE_RERENDER;

// 0, 4 (no instance), 512 (revision exhausted), 516 (host-saved state unreadable), or the
// state write-back's error.
PF_Err SetupEffect(const PF_InData* in_data, PF_OutData* out_data, bool automatic, bool write_back,
                   std::uint32_t setup_mode, bool open, PF_ParamDef* params[]);

// The setup popup's current value; 0 without the records, when the host's array stops short of
// the popup's row, or when that row is not a popup.
std::uint32_t SetupPopupValue(const PF_InData* in_data, PF_ParamDef* params[]);

// The dialog command: the window opens, as the automatic first setup when the saved state has
// neither a receipt nor a declined locator.
PF_Err DoDialog(const PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[]);

// Premiere Pro's effect-controls observation of a freshly applied instance: once the source
// graph names the clip and has read the instance's node state, the instance observes its source
// and the automatic rights flow is queued for it.
void ObservePremiereFirstApplication(const PF_InData* in_data, PF_ParamDef* params[]);

}  // namespace quorbelix::adobe
