#pragma once
// The small decisions the renderer makes while the user edits and while models load, each one a
// pure function so that every threshold lives in one place: reduced-quality moving previews,
// provisional frames during a cold model load, committing and presenting older results, cache
// memory budgets by installed memory, resident enhancement sessions, and which hosts a second
// host front end admits. No state, no locks, no failures.
//
// Memory figures are bytes; GiB = 1073741824, MiB = 1048576. Divisions are unsigned integer
// divisions.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/interactive_edit.h"

namespace quorbelix {

// --- Interactive previews -----------------------------------------------------------------------

struct InteractiveQualityGate {
  bool reduced_quality_allowed = false;
  std::string_view reason;  // "mouse-release", "800ms-pause" or "moving"
};
// Called by tests only; no product code calls it.
InteractiveQualityGate SelectInteractiveQualityGate(bool pointer_held, bool paused);

// True exactly for "pupil_x" and "pupil_y": gaze edits are judged on fine detail.
bool RequiresFullQualityInteractivePreview(std::string_view control_name);
bool IsMovingPreviewQualityCompatible(bool requires_full_quality, bool result_full_quality);

struct InteractiveGenerationRefresh {
  std::uint64_t generation = 0;  // the larger of current and latest
  bool advanced = false;         // latest was larger than current
};
InteractiveGenerationRefresh RefreshInteractiveGeneration(std::uint64_t current, std::uint64_t latest);

// A generation not older than latest commits; an older one only when require_current is false.
// Called by tests only; no product code calls it.
bool CanCommitInteractiveGeneration(std::uint64_t generation, bool require_current, std::uint64_t latest);
// visible < preview < current, the three conditions hold and the exclusion does not.
bool CanPresentCompletedMovingPreview(std::uint64_t preview_generation, std::uint64_t current_generation,
                                      std::uint64_t visible_generation, bool first_condition,
                                      bool second_condition, bool third_condition, bool exclusion);
bool ShouldRetainAdmittedMovingPreview(bool first, bool second);
// first ? (third or not second) : (third and fourth)
bool ShouldDispatchAdmittedInteractiveDecode(bool first, bool second, bool third, bool fourth);

// --- Provisional frames during a cold model load -------------------------------------------------

struct RuntimeLoadingPreviewGate {
  bool retry_capable_render = false;
  bool runtime_loading = false;
  bool loading_preview_enabled = false;
  bool first_attempt = false;
  std::uint8_t face_control_edit = 0;
  bool current_edit = false;
  bool edit_at_this_frame = false;
  double milliseconds_since_edit = -1.0;
  InteractiveChangeCadence cadence = InteractiveChangeCadence::kNone;
  bool full_frame = false;
};
// A provisional frame for a face-control edit made at this frame at most 2 s ago, while the
// user is still dragging (rapid) or just let go (released), on a first, non-retry attempt.
bool ShouldUseRuntimeLoadingPreview(const RuntimeLoadingPreviewGate& gate);

struct RuntimeLoadingFrameCommitGate {
  bool commit_wanted = false;
  bool loading_frame_ready = false;
  bool already_committed = false;
  bool runtime_loaded = false;
};
bool ShouldCommitRuntimeLoadingFrame(const RuntimeLoadingFrameCommitGate& gate);

// --- Memory budgets -------------------------------------------------------------------------------

struct RuntimeMemoryBudget {
  std::uint64_t entries = 0;  // most prepared sources a renderer's cache keeps
  std::uint64_t bytes = 0;    // most bytes it keeps
  friend bool operator==(const RuntimeMemoryBudget&, const RuntimeMemoryBudget&) = default;
};

// {2, 192 MiB} up to 8 GiB, {3, 384 MiB} up to 16 GiB, {6, 768 MiB} up to 32 GiB,
// {8, 2 GiB} up to 64 GiB, {24, 2 GiB} above; each limit inclusive.
RuntimeMemoryBudget RuntimeMemoryBudgetForPhysicalMemory(std::uint64_t physical_bytes);
bool RuntimeCacheExceedsBudget(std::uint64_t entries, std::uint64_t bytes, const RuntimeMemoryBudget& budget);
// 0, 256 MiB or 512 MiB for a renderer's reference decode cache.
std::uint64_t ReferenceCacheBytesForMemory(std::uint64_t physical_bytes, std::uint64_t available_bytes);
// One of `sharers` renderers' part of a budget (sharers below 1 count as 1), never below a floor.
RuntimeMemoryBudget SharedRuntimeMemoryBudget(const RuntimeMemoryBudget& budget, std::uint64_t sharers);
std::uint64_t SharedReferenceCacheBytes(std::uint64_t bytes, std::uint64_t sharers);
// Activity less than 30 s ago (or a clock that went backwards); false with no activity (epoch).
bool RuntimeCacheUserActive(std::chrono::steady_clock::time_point last_activity,
                            std::chrono::steady_clock::time_point now);
// Whether generated-detail sessions may stay loaded between renders.
bool ResidentEnhancementSessionsAllowed(std::uint64_t total_bytes, std::uint64_t available_bytes,
                                        bool on_cuda_device);

// --- Host qualification (offered to a host front end; nothing in this plug-in calls it) -----------

struct RuntimeLoadingHostQualification {
  std::int32_t platform = 0;  // 1 Windows, 2 macOS; other values name no platform
  std::string host_name;
  std::string host_label;
  std::int32_t host_version_major = 0;
  std::int32_t host_version_minor = 0;
  std::int32_t host_version_micro = 0;
  std::string architecture;
  std::string operating_system_version;  // dotted numbers
  std::string first_platform_text;
  std::string executable_name;
  std::array<std::int32_t, 4> executable_file_version{};  // Windows
  std::string bundle_identifier;                          // macOS
  std::string bundle_version;                             // macOS, dotted numbers
  std::string second_platform_text;
};

inline constexpr std::string_view kNukeHostIdentifier = "uk.co.thefoundry.nuke";
inline constexpr std::string_view kFusionHostIdentifier = "com.blackmagicdesign.fusion";
inline constexpr std::string_view kResolveBundleIdentifier = "com.blackmagic-design.DaVinciResolve";
inline constexpr std::string_view kResolveHostName = "DaVinci Resolve";

// Called by tests only; no product code calls it.
InteractiveCadenceMode SelectInteractiveCadenceMode(const RuntimeLoadingHostQualification& host);
bool IsQualifiedMacosRuntimeLoadingHost(const RuntimeLoadingHostQualification& host);
bool IsQualifiedWindowsRuntimeLoadingHost(const RuntimeLoadingHostQualification& host);
// Called by tests only; no product code calls it.
bool IsQualifiedRuntimeLoadingHost(const RuntimeLoadingHostQualification& host);
// Called by tests only; no product code calls it.
bool IsQualifiedWindowsAutomaticRightsPromptHost(const RuntimeLoadingHostQualification& host,
                                                 bool suppressed);
// Called by tests only; no product code calls it.
bool IsQualifiedMacosAutomaticRightsPromptHost(const RuntimeLoadingHostQualification& host, bool suppressed);
// Called by tests only; no product code calls it.
bool IsQualifiedInstanceRightsNotificationHost(const RuntimeLoadingHostQualification& host, bool suppressed);

// Digits separated by single dots ("15", "15.3.1"); major is the first component, which must
// fit a signed 32-bit value. major is -1 whenever the text is refused.
bool ParseNumericDottedVersionMajor(std::string_view text, std::int32_t& major);

}  // namespace quorbelix
