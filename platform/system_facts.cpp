/*
 * Answers questions about the host machine, such as its folders, memory, hardware names and power
 * source. A query that can be overridden first copies the process-wide overrides under a mutex and
 * returns a forced answer if the copy holds one. Otherwise it reads the environment, /proc, /sys,
 * uname or sysconf without holding the lock. Small parsers turn the text found there into numbers
 * or names and report failure as an empty optional, which the queries pass on or turn into a
 * default.
 */
#include "platform/system_facts.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/never_destroyed.h"
#include "platform/shell/ui_services.h"

#ifndef QUORBELIX_SHARED_DATA_DIR
#define QUORBELIX_SHARED_DATA_DIR "/usr/local/share"
#endif

namespace quorbelix::platform {
namespace {

// Guards OverrideStorage, which must be touched only while this is held. The function-local static
// is initialised once even when several threads arrive together.
std::mutex& OverrideMutex() {
  static auto* mutex = NeverDestroyed(new std::mutex);
  return *mutex;
}

PlatformOverrides& OverrideStorage() {
  static auto* overrides = NeverDestroyed(new PlatformOverrides);
  return *overrides;
}

std::filesystem::path ProcRoot(const PlatformOverrides& o) { return o.proc_root.value_or("/proc"); }
std::filesystem::path SysRoot(const PlatformOverrides& o) { return o.sys_root.value_or("/sys"); }

// Reads to the end of the file rather than by size, because files under /proc commonly report a
// size of zero. An empty file gives an empty string, while one that cannot be opened gives
// nothing.
std::optional<std::string> ReadSmallFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

std::string Trim(std::string text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Accepts decimal digits only: a sign, a unit or an inner space makes the whole text fail, so "12
// kB" gives nothing.
std::optional<std::uint64_t> ParseUnsigned(const std::string& text) {
  const std::string value = Trim(text);
  if (value.empty()) return std::nullopt;
  std::uint64_t result = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With result 1844674407370955161 a next digit 5 still
    // fits and gives 18446744073709551615, while a 6 lowers the bound to 1844674407370955160 and
    // is refused.
    if (result > (UINT64_MAX - digit) / 10) return std::nullopt;
    result = result * 10 + digit;
  }
  return result;
}

// Value in bytes of a "Key:   123 kB" line of a /proc status-style file.
std::optional<std::uint64_t> ProcKibField(const std::filesystem::path& file, const std::string& key) {
  const auto text = ReadSmallFile(file);
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(key + ":", 0) != 0) continue;
    std::istringstream fields(line.substr(key.size() + 1));
    std::uint64_t kib = 0;
    // Extraction skips the padding and stops before the unit, so "MemTotal:   2048 kB" yields 2048
    // and returns 2097152. The unit itself is not checked.
    if (fields >> kib) return kib * 1024;
    return std::nullopt;
  }
  return std::nullopt;
}

// A text taken only when it has a usable length (1 to 255 characters after trimming).
std::optional<std::string> UsableName(std::string text) {
  while (!text.empty() && text.back() == '\0') text.pop_back();
  // Trailing NUL characters go first because Trim does not count them as blanks and would leave
  // whitespace in front of them in place.
  text = Trim(std::move(text));
  if (text.empty() || text.size() + 1 > 256) return std::nullopt;
  return text;
}

std::optional<std::filesystem::path> HomeDirectory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return std::filesystem::path(home);
  }
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[4096];
  // getpwuid_r returns 0 even when no entry exists, so found has to be tested as well. The entry's
  // strings lie in the local buffer, which is why the path is built before returning.
  if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

// An unset, empty or relative variable falls through to the home folder: with HOME=/home/u and no
// XDG_CACHE_HOME, the caches folder is /home/u/.cache. Whether the folder exists is not checked.
std::optional<std::filesystem::path> XdgDirectory(const char* variable, const char* fallback_below_home) {
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') {
    return std::filesystem::path(value);
  }
  const auto home = HomeDirectory();
  if (!home) return std::nullopt;
  return *home / fallback_below_home;
}

struct CgroupLimit {
  std::uint64_t limit = 0;
  std::uint64_t usage = 0;
};

// The memory limit of this process's cgroup: v2 (memory.max) first, then the v1 controller.
std::optional<CgroupLimit> ReadCgroupLimit(const PlatformOverrides& o) {
  const auto membership = ReadSmallFile(ProcRoot(o) / "self" / "cgroup");
  if (!membership) return std::nullopt;
  const std::filesystem::path cgroup_root = SysRoot(o) / "fs" / "cgroup";
  std::istringstream lines(*membership);
  std::string line;
  std::optional<std::string> v2_path;
  std::optional<std::string> v1_path;
  // Lines have the form id:controllers:path. "0::/app" has id 0 and no controllers, so it gives
  // the v2 path /app, while "9:cpu,memory:/app" gives the v1 path. A hybrid system can supply
  // both.
  while (std::getline(lines, line)) {
    const auto first = line.find(':');
    const auto second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (line.compare(0, first, "0") == 0 && controllers.empty()) v2_path = path;
    std::istringstream names(controllers);
    std::string name;
    while (std::getline(names, name, ',')) {
      if (name == "memory") v1_path = path;
    }
  }
  // A cgroup namespace may hide the path; the mount root is then the process's own group.
  auto candidates = [](const std::filesystem::path& root, std::string relative) {
    while (!relative.empty() && relative.front() == '/') relative.erase(relative.begin());
    // The leading slashes must be gone by now, since joining an absolute path would replace root
    // altogether.
    return std::vector<std::filesystem::path>{root / relative, root};
  };
  if (v2_path) {
    for (const auto& dir : candidates(cgroup_root, *v2_path)) {
      const auto max_text = ReadSmallFile(dir / "memory.max");
      // A missing file moves on to the next directory and then to v1. Once memory.max can be read
      // it settles the answer: "max" or an unreadable figure ends the search without asking v1.
      if (!max_text) continue;
      if (Trim(*max_text) == "max") return std::nullopt;
      const auto limit = ParseUnsigned(*max_text);
      const auto usage = ReadSmallFile(dir / "memory.current");
      if (!limit || !usage || !ParseUnsigned(*usage)) return std::nullopt;
      return CgroupLimit{*limit, *ParseUnsigned(*usage)};
    }
  }
  if (v1_path) {
    const std::filesystem::path v1_root = cgroup_root / "memory";
    for (const auto& dir : candidates(v1_root, *v1_path)) {
      const auto limit_text = ReadSmallFile(dir / "memory.limit_in_bytes");
      if (!limit_text) continue;
      // A v1 group without a limit typically reads 9223372036854771712, which lies above the
      // cut-off of 4611686018427387904 and so counts as no limit.
      const auto limit = ParseUnsigned(*limit_text);
      // cgroup v1 spells "no limit" as a huge page-aligned number.
      if (!limit || *limit >= (std::uint64_t{1} << 62)) return std::nullopt;
      const auto usage = ReadSmallFile(dir / "memory.usage_in_bytes");
      if (!usage || !ParseUnsigned(*usage)) return std::nullopt;
      return CgroupLimit{*limit, *ParseUnsigned(*usage)};
    }
  }
  return std::nullopt;
}

}  // namespace

const char* PlatformDisplayName() { return "Linux"; }
const char* PlatformWord() { return "linux"; }
const char* UnknownHardwareIdentity() { return "unknown-hardware"; }

std::string PlatformArchitectureIdentity() {
  struct utsname names {};
  std::string machine = "unknown";
  if (uname(&names) == 0 && names.machine[0] != '\0') machine = names.machine;
  return std::string(PlatformWord()) + "-" + machine;
}

std::optional<std::filesystem::path> StandardDirectory(DirectoryKind kind, DirectoryDomain domain) {
  const PlatformOverrides o = CurrentPlatformOverrides();
  // Checked before anything else, so a listed pair fails even when a folder override or an XDG
  // variable is set.
  if (o.failing_directory_lookups.count({kind, domain}) != 0) return std::nullopt;
  if (domain == DirectoryDomain::kLocal) {
    if (kind != DirectoryKind::kApplicationSupport) return std::nullopt;
    return o.local_application_support.value_or(std::filesystem::path(QUORBELIX_SHARED_DATA_DIR));
  }
  switch (kind) {
    case DirectoryKind::kApplicationSupport: return XdgDirectory("XDG_DATA_HOME", ".local/share");
    case DirectoryKind::kCaches: return XdgDirectory("XDG_CACHE_HOME", ".cache");
    case DirectoryKind::kLibrary: return XdgDirectory("XDG_STATE_HOME", ".local/state");
  }
  return std::nullopt;
}

bool PointerButtonDown() { return SharedPointerButtonDown(); }
void SetPointerButtonDown(bool down) { SetSharedPointerButtonDown(down); }

std::uint64_t PhysicalMemoryBytes() {
  const PlatformOverrides o = CurrentPlatformOverrides();
  if (o.physical_memory_bytes) return *o.physical_memory_bytes;
  if (const auto total = ProcKibField(ProcRoot(o) / "meminfo", "MemTotal")) return *total;
  // Reached when meminfo gives no figure; sysconf asks the running system and does not follow
  // proc_root.
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

// The resident size decides whether the figures are known: without VmRSS the cgroup is not read
// and the default result is returned. When limit_known is false, a remaining_limit of 0 does not
// mean that no memory is left.
TaskMemory QueryTaskMemory() {
  const PlatformOverrides o = CurrentPlatformOverrides();
  if (o.task_memory) return *o.task_memory;
  TaskMemory memory;
  const auto resident = ProcKibField(ProcRoot(o) / "self" / "status", "VmRSS");
  if (!resident) return memory;
  memory.known = true;
  memory.physical_footprint = *resident;
  if (const auto limit = ReadCgroupLimit(o)) {
    memory.limit_known = true;
    // Usage can exceed the limit, and the unsigned difference would then wrap: limit 100 and usage
    // 120 give 0.
    memory.remaining_limit = limit->limit > limit->usage ? limit->limit - limit->usage : 0;
  }
  return memory;
}

std::optional<std::string> ProcessorBrandName() {
  const PlatformOverrides o = CurrentPlatformOverrides();
  if (o.processor_brand) return *o.processor_brand;
  const auto cpuinfo = ReadSmallFile(ProcRoot(o) / "cpuinfo");
  if (!cpuinfo) return std::nullopt;
  std::istringstream lines(*cpuinfo);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("model name", 0) != 0) continue;
    const auto colon = line.find(':');
    if (colon == std::string::npos) return std::nullopt;
    return UsableName(line.substr(colon + 1));
  }
  return std::nullopt;
}

std::optional<std::string> MachineModelName() {
  const PlatformOverrides o = CurrentPlatformOverrides();
  if (o.machine_model) return *o.machine_model;
  const auto name = ReadSmallFile(SysRoot(o) / "devices" / "virtual" / "dmi" / "id" / "product_name");
  if (!name) return std::nullopt;
  return UsableName(*name);
}

std::optional<std::string> OperatingSystemVersion() {
  const PlatformOverrides o = CurrentPlatformOverrides();
  if (o.os_version) return *o.os_version;
  struct utsname names {};
  if (uname(&names) != 0 || names.release[0] == '\0') return std::nullopt;
  return std::string(names.release);
}

PowerSource CurrentPowerSource() {
  const PlatformOverrides o = CurrentPlatformOverrides();
  if (o.power_source) return *o.power_source;
  bool mains_online = false;
  bool battery_discharging = false;
  std::error_code error;
  // A missing folder sets error instead of throwing, so the loop is skipped; a failure midway ends
  // it and the flags gathered so far decide.
  for (std::filesystem::directory_iterator it(SysRoot(o) / "class" / "power_supply", error), end;
       !error && it != end; it.increment(error)) {
    const auto type = ReadSmallFile(it->path() / "type");
    if (!type) continue;
    const std::string kind = Trim(*type);
    // A USB supply counts as mains, so a discharging battery beside an online USB supply still
    // yields mains.
    if (kind == "Mains" || kind == "USB") {
      const auto online = ReadSmallFile(it->path() / "online");
      if (online && Trim(*online) == "1") mains_online = true;
    } else if (kind == "Battery") {
      const auto status = ReadSmallFile(it->path() / "status");
      if (status && Trim(*status) == "Discharging") battery_discharging = true;
    }
  }
  return battery_discharging && !mains_online ? PowerSource::kBattery : PowerSource::kMains;
}

bool LowPowerModeEnabled() {
  const PlatformOverrides o = CurrentPlatformOverrides();
  return o.low_power_mode.value_or(false);
}

int ThermalPressureLevel() {
  const PlatformOverrides o = CurrentPlatformOverrides();
  return o.thermal_pressure_level.value_or(0);
}

std::optional<int> SystemMajorVersion() {
  const PlatformOverrides o = CurrentPlatformOverrides();
  if (o.system_major_version) return *o.system_major_version;
  return 15;
}

void SetPlatformOverrides(PlatformOverrides overrides) {
  std::lock_guard<std::mutex> lock(OverrideMutex());
  OverrideStorage() = std::move(overrides);
}

// Returns a copy, so a query works on one consistent set even if another thread replaces the
// overrides meanwhile, and its file reads happen outside the lock.
PlatformOverrides CurrentPlatformOverrides() {
  std::lock_guard<std::mutex> lock(OverrideMutex());
  return OverrideStorage();
}

// The earlier overrides are saved before the body replaces them. Nested scopes must end in reverse
// order of creation, since each restores what it found when it began.
ScopedPlatformOverrides::ScopedPlatformOverrides(PlatformOverrides overrides)
    : previous_(CurrentPlatformOverrides()) {
  SetPlatformOverrides(std::move(overrides));
}

ScopedPlatformOverrides::~ScopedPlatformOverrides() { SetPlatformOverrides(std::move(previous_)); }

}  // namespace quorbelix::platform
