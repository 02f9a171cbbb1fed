#pragma once
// The process-wide residency of generated-feature model sessions.
//
// Generated detail may keep up to two model sessions resident between renders (one per pack
// and provider). The runtime's shut-down and its memory-pressure release give them back here.
// The residency record is created on first use and never destroyed; one process-wide mutex
// guards it. Nothing here throws to the caller.

namespace quorbelix::inference {

// Releases both resident session slots and resets the residency state (use counter, failed
// probe count, back-off deadline), creating the empty record on first use. Never fails.
void ReleaseResidentGeneratedFeatureSessions();

}  // namespace quorbelix::inference
