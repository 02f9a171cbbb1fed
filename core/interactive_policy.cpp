/*
 * Turns facts its callers have already gathered, such as edit generations, memory figures and host
 * descriptions, into yes/no answers, budgets and modes. Nothing is remembered between calls, so
 * they may come in any order, and an answer is only as fresh as the arguments passed. Generations
 * are compared by size, a larger one being newer. The host checks rest on private family
 * predicates that the loading, prompt and notification functions share, so changing one predicate
 * shifts several public answers.
 */
#include "core/interactive_policy.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorbelix {

namespace {

constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t kGiB = 1073741824;
constexpr std::int32_t kWindows = 1;
constexpr std::int32_t kMacos = 2;

// Folds only A to Z, independent of locale; any other byte must match exactly.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool NamesResolve(const RuntimeLoadingHostQualification& host) {
  return host.host_name == kResolveHostName || host.host_label == kResolveHostName;
}

// Pins the major version to 21. Admitting another major also means changing the file version test
// for Windows and the bundle version test for macOS, which repeat the number.
bool ResolveHostVersion(const RuntimeLoadingHostQualification& host) {
  return host.host_version_major == 21 && host.host_version_minor >= 0 && host.host_version_micro >= 0;
}

bool IsNukeAfter7(const RuntimeLoadingHostQualification& host) {
  return host.host_name == kNukeHostIdentifier && host.host_version_major > 7;
}

bool IsFusionAfter20(const RuntimeLoadingHostQualification& host) {
  return host.host_name == kFusionHostIdentifier && host.host_version_major > 20;
}

// The file version array defaults to zeros, so a host that never filled it in is refused by the
// test for 21.
bool IsWindowsResolveFamily(const RuntimeLoadingHostQualification& host) {
  const auto& version = host.executable_file_version;
  return host.platform == kWindows && NamesResolve(host) && ResolveHostVersion(host) &&
         EqualsIgnoringAsciiCase(host.executable_name, "resolve.exe") && version[0] == 21 &&
         version[1] >= 0 && version[2] >= 0 && version[3] >= 0;
}

// Each parse must stand before the comparison that reads its output, since && runs left to right.
// The two platform texts only have to be non-empty; their content is not examined.
bool IsMacosResolveFamily(const RuntimeLoadingHostQualification& host) {
  std::int32_t os_major = -1;
  std::int32_t bundle_major = -1;
  return host.platform == kMacos && host.architecture == "arm64" &&
         ParseNumericDottedVersionMajor(host.operating_system_version, os_major) && os_major >= 15 &&
         !host.first_platform_text.empty() && NamesResolve(host) && ResolveHostVersion(host) &&
         host.executable_name == "Resolve" && host.bundle_identifier == kResolveBundleIdentifier &&
         ParseNumericDottedVersionMajor(host.bundle_version, bundle_major) && bundle_major == 21 &&
         !host.second_platform_text.empty();
}

}  // namespace

// The pointer is tested first, so a released pointer reports "mouse-release" even when paused is
// also true.
InteractiveQualityGate SelectInteractiveQualityGate(bool pointer_held, bool paused) {
  if (!pointer_held) return {false, "mouse-release"};
  if (paused) return {false, "800ms-pause"};
  return {true, "moving"};
}

bool RequiresFullQualityInteractivePreview(std::string_view control_name) {
  return control_name == "pupil_x" || control_name == "pupil_y";
}

bool IsMovingPreviewQualityCompatible(bool requires_full_quality, bool result_full_quality) {
  return result_full_quality || !requires_full_quality;
}

// Never moves backwards: current 7 with latest 5 gives {7, false}, and with latest 9 gives {9,
// true}.
InteractiveGenerationRefresh RefreshInteractiveGeneration(std::uint64_t current, std::uint64_t latest) {
  return {std::max(current, latest), latest > current};
}

bool CanCommitInteractiveGeneration(std::uint64_t generation, bool require_current, std::uint64_t latest) {
  return generation >= latest || !require_current;
}

// Both comparisons are strict. With 4 visible and 9 current, preview 6 may be shown, but 4 would
// repeat the visible generation and 9 is not an older result, so both are refused.
bool CanPresentCompletedMovingPreview(std::uint64_t preview_generation, std::uint64_t current_generation,
                                      std::uint64_t visible_generation, bool first_condition,
                                      bool second_condition, bool third_condition, bool exclusion) {
  return visible_generation < preview_generation && preview_generation < current_generation &&
         first_condition && second_condition && third_condition && !exclusion;
}

bool ShouldRetainAdmittedMovingPreview(bool first, bool second) { return first && second; }

bool ShouldDispatchAdmittedInteractiveDecode(bool first, bool second, bool third, bool fourth) {
  return first ? (third || !second) : (third && fourth);
}

bool ShouldUseRuntimeLoadingPreview(const RuntimeLoadingPreviewGate& gate) {
  // An age of -1, the default here and the edit tracker's answer when no compatible edit exists,
  // fails the lower bound; exactly 2000 ms still passes.
  const double ms = gate.milliseconds_since_edit;
  return !gate.retry_capable_render && gate.runtime_loading && gate.loading_preview_enabled &&
         gate.first_attempt && gate.full_frame && gate.face_control_edit == 1 && gate.current_edit &&
         gate.edit_at_this_frame && std::isfinite(ms) && ms >= 0.0 && ms <= 2000.0 &&
         (gate.cadence == InteractiveChangeCadence::kRapid ||
          gate.cadence == InteractiveChangeCadence::kReleased);
}

bool ShouldCommitRuntimeLoadingFrame(const RuntimeLoadingFrameCommitGate& gate) {
  return gate.commit_wanted && gate.loading_frame_ready && !gate.already_committed && !gate.runtime_loaded;
}

// The tests must stay in ascending order because the first match wins. A figure of 0 gets the
// smallest budget.
RuntimeMemoryBudget RuntimeMemoryBudgetForPhysicalMemory(std::uint64_t physical_bytes) {
  if (physical_bytes <= 8 * kGiB) return {2, 192 * kMiB};
  if (physical_bytes <= 16 * kGiB) return {3, 384 * kMiB};
  if (physical_bytes <= 32 * kGiB) return {6, 768 * kMiB};
  if (physical_bytes <= 64 * kGiB) return {8, 2 * kGiB};
  return {24, 2 * kGiB};
}

// Exceeding either limit is enough; a cache exactly at both is within budget.
bool RuntimeCacheExceedsBudget(std::uint64_t entries, std::uint64_t bytes,
                               const RuntimeMemoryBudget& budget) {
  return entries > budget.entries || bytes > budget.bytes;
}

// The scarcer figure decides: 64 GiB installed with 8 GiB available gives 256 MiB, not 512.
// Exactly 24 GiB installed and 6 GiB available already reaches the middle tier.
std::uint64_t ReferenceCacheBytesForMemory(std::uint64_t physical_bytes, std::uint64_t available_bytes) {
  if (available_bytes < 6 * kGiB || physical_bytes < 24 * kGiB) return 0;
  if (available_bytes < 12 * kGiB || physical_bytes < 48 * kGiB) return 256 * kMiB;
  return 512 * kMiB;
}

RuntimeMemoryBudget SharedRuntimeMemoryBudget(const RuntimeMemoryBudget& budget, std::uint64_t sharers) {
  const std::uint64_t n = std::max<std::uint64_t>(sharers, 1);
  // The floor is an eighth of the entries but at least 1, because 15 / 8 is 1; the outer min keeps
  // a budget of 0 at 0. For 24 entries and 10 sharers the plain share is 2 and the floor 3, so
  // each gets 3. Beyond eight sharers the parts can therefore add up to more than the whole.
  const std::uint64_t entry_floor = std::min(std::max<std::uint64_t>(budget.entries, 15) / 8, budget.entries);
  // 536870919 is 512 MiB plus 7, the largest size whose eighth still rounds down to 64 MiB. The
  // floor is thus the larger of 64 MiB and an eighth, capped at the budget itself: 2 GiB among 10
  // sharers gives 256 MiB each.
  const std::uint64_t byte_floor =
      budget.bytes > 536870919 ? budget.bytes / 8 : std::min(budget.bytes, 64 * kMiB);
  return {std::max(budget.entries / n, entry_floor), std::max(budget.bytes / n, byte_floor)};
}

std::uint64_t SharedReferenceCacheBytes(std::uint64_t bytes, std::uint64_t sharers) {
  if (bytes == 0) return 0;
  const std::uint64_t n = std::max<std::uint64_t>(sharers, 1);
  // Same scheme with a 32 MiB minimum, switching at 256 MiB plus 7: 256 MiB among 10 sharers gives
  // 32 MiB each rather than 25.6.
  const std::uint64_t floor = bytes > 268435463 ? bytes / 8 : std::min(bytes, 32 * kMiB);
  return std::max(bytes / n, floor);
}

bool RuntimeCacheUserActive(std::chrono::steady_clock::time_point last_activity,
                            std::chrono::steady_clock::time_point now) {
  if (last_activity == std::chrono::steady_clock::time_point{}) return false;
  return now < last_activity || now - last_activity < std::chrono::seconds(30);
}

bool ResidentEnhancementSessionsAllowed(std::uint64_t total_bytes, std::uint64_t available_bytes,
                                        bool on_cuda_device) {
  if (on_cuda_device) return total_bytes >= 6 * kGiB && available_bytes >= 2 * kGiB;
  return total_bytes >= 16 * kGiB && available_bytes >= 4 * kGiB;
}

// Platform is not consulted, unlike in the Windows qualification below, so the mode is the same
// wherever this host runs.
InteractiveCadenceMode SelectInteractiveCadenceMode(const RuntimeLoadingHostQualification& host) {
  return host.host_name == kNukeHostIdentifier && host.host_version_major > 7
             ? InteractiveCadenceMode::kEvaluateOnce
             : InteractiveCadenceMode::kWait;
}

bool IsQualifiedMacosRuntimeLoadingHost(const RuntimeLoadingHostQualification& host) {
  return IsMacosResolveFamily(host);
}

// The Resolve predicate checks the platform itself; the other two do not, hence the explicit test
// beside them.
bool IsQualifiedWindowsRuntimeLoadingHost(const RuntimeLoadingHostQualification& host) {
  return IsWindowsResolveFamily(host) ||
         (host.platform == kWindows && (IsNukeAfter7(host) || IsFusionAfter20(host)));
}

bool IsQualifiedRuntimeLoadingHost(const RuntimeLoadingHostQualification& host) {
  if (host.platform == kMacos) return IsQualifiedMacosRuntimeLoadingHost(host);
  if (host.platform == kWindows) return IsQualifiedWindowsRuntimeLoadingHost(host);
  return false;
}

// Uses the Resolve predicate rather than the wider loading-host test, so qualifying for loading
// does not by itself qualify a host for the prompt.
bool IsQualifiedWindowsAutomaticRightsPromptHost(const RuntimeLoadingHostQualification& host,
                                                 bool suppressed) {
  return !suppressed && IsWindowsResolveFamily(host);
}

bool IsQualifiedMacosAutomaticRightsPromptHost(const RuntimeLoadingHostQualification& host, bool suppressed) {
  return !suppressed && IsMacosResolveFamily(host);
}

bool IsQualifiedInstanceRightsNotificationHost(const RuntimeLoadingHostQualification& host, bool suppressed) {
  if (suppressed || host.platform != kWindows) return false;
  return IsNukeAfter7(host) || IsFusionAfter20(host);
}

bool ParseNumericDottedVersionMajor(std::string_view text, std::int32_t& major) {
  major = -1;
  if (text.empty()) return false;
  std::int64_t first = 0;
  bool in_first = true;
  bool component_has_digit = false;
  for (const char c : text) {
    if (c == '.') {
      // Refuses a leading dot and a doubled one, as in ".15" or "15..3"; the check after the loop
      // catches a trailing dot.
      if (!component_has_digit) return false;
      in_first = false;
      component_has_digit = false;
      continue;
    }
    if (c < '0' || c > '9') return false;
    component_has_digit = true;
    if (in_first) {
      first = first * 10 + (c - '0');
      // Checked after each digit, so the 64-bit accumulator cannot overflow however long the text
      // is. Later components are checked for digits but not for size.
      if (first > std::numeric_limits<std::int32_t>::max()) return false;
    }
  }
  if (!component_has_digit) return false;
  major = static_cast<std::int32_t>(first);
  return true;
}

}  // namespace quorbelix
