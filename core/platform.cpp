/*
 * Turns the answers of the platform layer into the paths, memory figures and identity texts
 * declared in the header. Path functions go through LookupDirectory, which makes a failed lookup
 * an exception, and then append fixed subfolders. The memory and identity functions instead fall
 * back to a defined value when a fact is not available.
 */
#include "core/platform.h"

#include <stdexcept>

#include "platform/system_facts.h"

namespace quorbelix {
namespace {

using platform::DirectoryDomain;
using platform::DirectoryKind;

// Treats an empty path like a missing one; otherwise the appended folders would form a relative
// path that resolves against the current directory. The description appears only in the error
// text.
std::filesystem::path LookupDirectory(DirectoryKind kind, DirectoryDomain domain, const char* description) {
  auto path = platform::StandardDirectory(kind, domain);
  if (!path || path->empty()) {
    throw std::runtime_error(std::string(platform::PlatformDisplayName()) + " " + description +
                             " lookup failed");
  }
  return *path;
}

std::filesystem::path LocalApplicationSupport() {
  return LookupDirectory(DirectoryKind::kApplicationSupport, DirectoryDomain::kLocal,
                         "local Application Support");
}

std::filesystem::path UserApplicationSupport() {
  return LookupDirectory(DirectoryKind::kApplicationSupport, DirectoryDomain::kUser,
                         "user Application Support");
}

// Shared by the machine-wide and per-user locations, so both trees keep the same layout below
// their base folder.
std::filesystem::path ProductFolder(const std::filesystem::path& base) {
  return base / "Halvane" / "Quorbelix";
}

}  // namespace

std::filesystem::path InstalledModelDirectory() {
  return ProductFolder(LocalApplicationSupport()) / "models" / "v1";
}

std::filesystem::path InstalledMlxAcceleratorDirectory() {
  return ProductFolder(LocalApplicationSupport()) / "accelerators" / "mlx" / "v1";
}

std::filesystem::path InstalledGeneratedDetailDirectory() {
  return ProductFolder(LocalApplicationSupport()) / "model-packs" / "generated-detail-v1";
}

std::filesystem::path UserMlxAcceleratorDirectory() {
  return ProductFolder(UserApplicationSupport()) / "accelerators" / "mlx" / "v1";
}

std::filesystem::path UserGeneratedDetailDirectory() {
  return ProductFolder(UserApplicationSupport()) / "model-packs" / "generated-detail-v1";
}

std::filesystem::path UserLogFile() {
  const auto library = LookupDirectory(DirectoryKind::kLibrary, DirectoryDomain::kUser, "user Library");
  return library / "Logs" / "Halvane" / "Quorbelix" / "Quorbelix.log";
}

std::filesystem::path UserCacheDirectory() {
  return LookupDirectory(DirectoryKind::kCaches, DirectoryDomain::kUser, "user caches") /
         "com.halvane.Quorbelix";
}

std::filesystem::path UserPresetFile() { return ProductFolder(UserApplicationSupport()) / "presets-v1.json"; }

std::filesystem::path UserRightsLedgerFile() {
  return ProductFolder(UserApplicationSupport()) / "rights-ledger-v1.txt";
}

bool PrimaryPointerButtonDown() { return platform::PointerButtonDown(); }

std::uint64_t PhysicalMemoryBytes() { return platform::PhysicalMemoryBytes(); }

std::uint64_t AvailableMemoryBytes() {
  const platform::TaskMemory task = platform::QueryTaskMemory();
  if (!task.known) return 0;
  // A remaining limit of 0 is not returned, because 0 means unknown to callers; the physical
  // figure below is used instead.
  if (task.limit_known && task.remaining_limit != 0) return task.remaining_limit;
  const std::uint64_t physical = platform::PhysicalMemoryBytes();
  // The comparison keeps the unsigned subtraction from wrapping: 16 GB physical with a 3 GB
  // footprint gives 13 GB, and a footprint above physical gives 0.
  return physical > task.physical_footprint ? physical - task.physical_footprint : 0;
}

std::string HardwarePerformanceIdentity() {
  try {
    const auto brand = platform::ProcessorBrandName();
    const auto model = platform::MachineModelName();
    if (brand && model) return *brand + " | " + *model;
    if (brand) return *brand;
    // If either lookup throws, control goes to the fallback text, even when the other name was
    // already read.
    if (model) return *model;
  } catch (...) {
  }
  return platform::UnknownHardwareIdentity();
}

std::string PlatformRuntimeIdentity() {
  // Read before the try block because the fallback text needs it too.
  const std::string word = platform::PlatformWord();
  try {
    const auto version = platform::OperatingSystemVersion();
    // An empty version counts as unknown, so the result never ends in a bare dash.
    if (version && !version->empty()) return word + "-" + *version;
  } catch (...) {
  }
  return word + "-unknown-version";
}

}  // namespace quorbelix
