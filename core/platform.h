#pragma once
// Platform facts every part of the plug-in asks for: where the installed runtime files and the
// per-user files live, the pointer-button state, memory figures, and the hardware and system
// identity texts used by performance profiles.
//
// Every function queries the system afresh; nothing is cached; all may be called from any
// thread. Only the path functions throw: a failed folder lookup throws std::runtime_error
// "<platform> <description> lookup failed" (for example "Linux user caches lookup failed").
// None of them creates a folder; callers create what they write.

#include <cstdint>
#include <filesystem>
#include <string>

namespace quorbelix {

// Installed for all users, below the machine-wide Application Support folder.
std::filesystem::path InstalledModelDirectory();           // .../Halvane/Quorbelix/models/v1
std::filesystem::path InstalledMlxAcceleratorDirectory();  // .../Halvane/Quorbelix/accelerators/mlx/v1
std::filesystem::path
InstalledGeneratedDetailDirectory();  // .../Halvane/Quorbelix/model-packs/generated-detail-v1
// Per user.
std::filesystem::path UserMlxAcceleratorDirectory();
std::filesystem::path UserGeneratedDetailDirectory();
std::filesystem::path UserLogFile();         // <user Library>/Logs/Halvane/Quorbelix/Quorbelix.log
std::filesystem::path UserCacheDirectory();  // <user caches>/com.halvane.Quorbelix
// Called by tests only; no product code calls it.
std::filesystem::path UserPresetFile();  // <user Application Support>/Halvane/Quorbelix/presets-v1.json
std::filesystem::path
UserRightsLedgerFile();  // <user Application Support>/Halvane/Quorbelix/rights-ledger-v1.txt

// Whether the primary pointer button is held anywhere in the session; never throws.
bool PrimaryPointerButtonDown();

// Installed physical memory in bytes.
std::uint64_t PhysicalMemoryBytes();
// Memory this process may still use, in bytes: the remainder under its memory limit when one
// is in force, else physical memory minus the process footprint; 0 when unknown.
std::uint64_t AvailableMemoryBytes();

// "<processor brand> | <machine model>", or whichever one is readable, or the platform's
// unknown-hardware text.
std::string HardwarePerformanceIdentity();
// "<platform word>-<system version>", or "<platform word>-unknown-version".
std::string PlatformRuntimeIdentity();

}  // namespace quorbelix
