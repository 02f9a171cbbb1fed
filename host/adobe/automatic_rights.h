#pragma once
// Automatic rights on first application: when the user applies the effect, the setup window
// opens by itself once the new instance's source is known, so that the source can be certified
// at once. Work is queued per owner epoch (the sequence's observation stamp) and run on the main
// queue; it waits while the source is unknown, a rights answer is outstanding, another setup
// window is open or the pointer button is held, gives up after fixed limits, and commits the
// window's state only while the instance still follows the same source.
//
// Delays and the 30-minute give-up are measured on the main queue's clock, which a host advances
// with real time and a test advances step by step.

#include <cstdint>

#include "host/adobe/shared/first_application.h"

namespace quorbelix::adobe {

// True when work exists for the instance's owner epoch afterwards; false (nothing queued) when
// the module is shutting down, the instance has no pending first application, no window can be
// presented, the sequence's ownership is unknown or the main queue refuses.
bool QueueAutomaticRights(std::uint64_t sequence_key, std::int64_t engine_id, bool take_snapshot);
// The main-queue step for the owner epoch.
void AutomaticRightsOnMain(std::uint64_t owner_epoch) noexcept;
void RetireAutomaticRights(std::uint64_t owner_epoch) noexcept;
bool AutomaticRightsLive(const AutomaticRightsWork& work, const ProductionEffectState* instance);
void ContinueAutomaticRights(std::uint64_t owner_epoch, const AutomaticRightsWork& work);

}  // namespace quorbelix::adobe
