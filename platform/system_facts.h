#pragma once
// Stand-in for the operating-system facts the plug-in asks of its host platform: standard
// folders, memory figures, hardware and system names, and the pointer-button state.
//
// On this machine the answers come from the XDG folder variables, /proc, /sys (cgroup v2, with
// cgroup v1 read where v2 has no memory controller) and uname. Every query reads the system
// afresh; nothing is cached. All functions may be called from any thread and never throw.
//
// Tests steer every answer through PlatformOverrides (see ScopedPlatformOverrides): fixed
// memory sizes, fake /proc and /sys trees, failed folder lookups, unreadable names.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace quorbelix::platform {

enum class DirectoryKind { kApplicationSupport, kLibrary, kCaches };
enum class DirectoryDomain { kLocal, kUser };

// Word used in user-facing platform texts ("Linux user caches lookup failed").
const char* PlatformDisplayName();
// Lower-case platform word of identity texts ("linux").
const char* PlatformWord();
// Identity text used when neither processor nor machine name can be read.
const char* UnknownHardwareIdentity();
// "<platform word>-<machine architecture>", e.g. "linux-x86_64".
std::string PlatformArchitectureIdentity();

// The folder of the given kind and domain, or nothing when the lookup fails.
//   user Application Support -> $XDG_DATA_HOME  (default ~/.local/share)
//   user Caches              -> $XDG_CACHE_HOME (default ~/.cache)
//   user Library             -> $XDG_STATE_HOME (default ~/.local/state)
//   local Application Support -> the build's shared data folder (default /usr/local/share)
// Relative XDG values are ignored, as the XDG rules require.
std::optional<std::filesystem::path> StandardDirectory(DirectoryKind kind, DirectoryDomain domain);

// Scripted state of the primary pointer button, shared by the whole process (host and loaded
// module alike); released unless a host or test presses it.
bool PointerButtonDown();
// Called by tests and benchmarks only; no product code calls it.
void SetPointerButtonDown(bool down);

// Installed physical memory in bytes (0 when it cannot be read).
std::uint64_t PhysicalMemoryBytes();

struct TaskMemory {
  bool known = false;  // false: the figures could not be read
  std::uint64_t physical_footprint = 0;
  bool limit_known = false;           // a memory limit applies and its remainder could be read
  std::uint64_t remaining_limit = 0;  // bytes the process may still allocate under its limit
};
TaskMemory QueryTaskMemory();

// Processor brand and machine model names; nothing when unreadable or of unusable length.
std::optional<std::string> ProcessorBrandName();
std::optional<std::string> MachineModelName();
// Operating-system version text; nothing when unknown.
std::optional<std::string> OperatingSystemVersion();

// The power source the machine runs on, from the kernel's power-supply records below
// <sys>/class/power_supply: a mains supply that is online, or no supply at all (a desktop),
// is mains; a battery that is discharging while no mains supply is online is battery; any
// other combination (a charging or full battery) is mains.
enum class PowerSource { kUnknown = 0, kMains = 1, kBattery = 2 };
PowerSource CurrentPowerSource();
// Whether the system's low-power mode is on. This machine has none: off.
bool LowPowerModeEnabled();
// The system's thermal pressure, 0 nominal, 1 fair, 2 serious, 3 critical. This machine
// reports none: nominal.
int ThermalPressureLevel();
// The major version of the operating system as the accelerated decoders' requirements count
// it; nothing when unknown. The GPU decoders of this machine are stand-ins that run wherever
// the plug-in runs, so it reports the first supported version (15) unless a test says else.
std::optional<int> SystemMajorVersion();

struct PlatformOverrides {
  std::optional<std::filesystem::path> local_application_support;
  std::set<std::pair<DirectoryKind, DirectoryDomain>> failing_directory_lookups;
  std::optional<std::uint64_t> physical_memory_bytes;
  std::optional<TaskMemory> task_memory;           // replaces the task's memory figures
  std::optional<std::filesystem::path> proc_root;  // default "/proc"
  std::optional<std::filesystem::path> sys_root;   // default "/sys"
  // An engaged outer optional replaces the system's answer; an empty inner one means unreadable.
  std::optional<std::optional<std::string>> processor_brand;
  std::optional<std::optional<std::string>> machine_model;
  std::optional<std::optional<std::string>> os_version;
  std::optional<PowerSource> power_source;
  std::optional<bool> low_power_mode;
  std::optional<int> thermal_pressure_level;
  std::optional<std::optional<int>> system_major_version;
};

// Replaces the process-wide overrides (tests only).
void SetPlatformOverrides(PlatformOverrides overrides);
PlatformOverrides CurrentPlatformOverrides();

// Installs overrides for its lifetime and restores the previous ones afterwards.
class ScopedPlatformOverrides {
 public:
  explicit ScopedPlatformOverrides(PlatformOverrides overrides);
  ~ScopedPlatformOverrides();
  ScopedPlatformOverrides(const ScopedPlatformOverrides&) = delete;
  ScopedPlatformOverrides& operator=(const ScopedPlatformOverrides&) = delete;

 private:
  PlatformOverrides previous_;
};

}  // namespace quorbelix::platform
