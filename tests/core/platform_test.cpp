/*
 * Tests the platform layer: folder paths, memory figures, hardware and system names, power state
 * and the pointer button. Most tests build a fake environment in a scratch folder, through
 * environment variables or small copies of /proc and /sys files, and point the code at it with
 * ScopedPlatformOverrides. The overrides must be in force before the function under test is
 * called, and they apply until the scoped object goes away. A few checks run without overrides and
 * so depend on the machine or on the built-in defaults.
 */
#include "core/platform.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/system_facts.h"
#include "tests/support/test_support.h"

namespace quorbelix {
namespace {

using platform::DirectoryDomain;
using platform::DirectoryKind;
using platform::PlatformOverrides;
using platform::ScopedPlatformOverrides;
using testing::ScopedEnvironment;
using testing::ScratchDirectory;

// Creates the missing parent folders, then replaces the file's content. The stream is a temporary,
// so it is flushed and closed by the end of the statement and the code under test can read the
// text at once. Write errors aren't reported here; they surface as a failed expectation later.
void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

class PlatformPathsTest : public ::testing::Test {
 protected:
  // Must stay the first member: members are initialised in order of declaration, and the three
  // variables below take their values from its path. It is also destroyed last.
  ScratchDirectory scratch_;
  // The pointer belongs to a temporary path and is valid only while this member is being
  // constructed.
  ScopedEnvironment data_{"XDG_DATA_HOME", (scratch_.path() / "data").c_str()};
  ScopedEnvironment cache_{"XDG_CACHE_HOME", (scratch_.path() / "cache").c_str()};
  ScopedEnvironment state_{"XDG_STATE_HOME", (scratch_.path() / "state").c_str()};
};

TEST_F(PlatformPathsTest, PathsFollowTheFolderLayout) {
  PlatformOverrides overrides;
  overrides.local_application_support = scratch_.path() / "shared";
  ScopedPlatformOverrides scoped(overrides);
  const auto& root = scratch_.path();
  // The paths are computed while this array is initialised, so the override has to be installed
  // above it. The Installed functions must land below the overridden shared folder, the User
  // functions below the three XDG folders.
  const std::pair<std::filesystem::path, std::filesystem::path> cases[] = {
      {InstalledModelDirectory(), root / "shared/Halvane/Quorbelix/models/v1"},
      {InstalledMlxAcceleratorDirectory(), root / "shared/Halvane/Quorbelix/accelerators/mlx/v1"},
      {InstalledGeneratedDetailDirectory(),
       root / "shared/Halvane/Quorbelix/model-packs/generated-detail-v1"},
      {UserMlxAcceleratorDirectory(), root / "data/Halvane/Quorbelix/accelerators/mlx/v1"},
      {UserGeneratedDetailDirectory(), root / "data/Halvane/Quorbelix/model-packs/generated-detail-v1"},
      {UserLogFile(), root / "state/Logs/Halvane/Quorbelix/Quorbelix.log"},
      {UserCacheDirectory(), root / "cache/com.halvane.Quorbelix"},
      {UserPresetFile(), root / "data/Halvane/Quorbelix/presets-v1.json"},
      {UserRightsLedgerFile(), root / "data/Halvane/Quorbelix/rights-ledger-v1.txt"},
  };
  for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);
  // Runs after the path functions have been called, so a data folder created by one of them would
  // be found.
  EXPECT_FALSE(std::filesystem::exists(root / "data")) << "path functions must not create folders";
}

TEST_F(PlatformPathsTest, DefaultsBelowHomeAndRelativeValuesIgnored) {
  // These locals override the values the fixture has already set for the cache and state
  // variables. A relative XDG path counts as invalid and a missing one as unset, so both fall back
  // to the standard places below HOME, .cache and .local/state.
  ScopedEnvironment home("HOME", (scratch_.path() / "home").c_str());
  ScopedEnvironment relative_cache("XDG_CACHE_HOME", "relative/cache");
  ScopedEnvironment no_state("XDG_STATE_HOME", nullptr);
  EXPECT_EQ(UserCacheDirectory(), scratch_.path() / "home/.cache/com.halvane.Quorbelix");
  EXPECT_EQ(UserLogFile(), scratch_.path() / "home/.local/state/Logs/Halvane/Quorbelix/Quorbelix.log");
}

TEST_F(PlatformPathsTest, FailedLookupsThrowTheirText) {
  // One row names the lookup to break, a function that depends on it and the exact text it must
  // throw. The log file goes through the Library lookup, although its folder comes from
  // XDG_STATE_HOME.
  struct Case {
    DirectoryKind kind;
    DirectoryDomain domain;
    std::filesystem::path (*call)();
    const char* message;
  };
  const Case cases[] = {
      {DirectoryKind::kApplicationSupport, DirectoryDomain::kLocal, &InstalledModelDirectory,
       "Linux local Application Support lookup failed"},
      {DirectoryKind::kApplicationSupport, DirectoryDomain::kUser, &UserRightsLedgerFile,
       "Linux user Application Support lookup failed"},
      {DirectoryKind::kLibrary, DirectoryDomain::kUser, &UserLogFile, "Linux user Library lookup failed"},
      {DirectoryKind::kCaches, DirectoryDomain::kUser, &UserCacheDirectory,
       "Linux user caches lookup failed"},
  };
  for (const Case& c : cases) {
    // Built anew for each row, so exactly one lookup fails at a time.
    PlatformOverrides overrides;
    overrides.failing_directory_lookups.insert({c.kind, c.domain});
    ScopedPlatformOverrides scoped(overrides);
    try {
      c.call();
      // Reached only if the call returned normally. An exception of another type isn't caught
      // below; it leaves the test body and GoogleTest reports it as a failure.
      ADD_FAILURE() << "expected a failure: " << c.message;
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

class PlatformMemoryTest : public ::testing::Test {
 protected:
  // A fake /proc and /sys with the given cgroup membership and files.
  PlatformOverrides FakeSystem(const std::string& cgroup_membership) {
    // The resident size is 102400 kB, or 100 MiB, and the total memory below is 16777216 kB, or 16
    // GiB. MemFree is a mere 1 kB, so a result based on it would miss the expected figures.
    WriteFile(scratch_.path() / "proc/self/status", "Name:\tx\nVmRSS:\t  102400 kB\n");
    WriteFile(scratch_.path() / "proc/self/cgroup", cgroup_membership);
    WriteFile(scratch_.path() / "proc/meminfo", "MemTotal:       16777216 kB\nMemFree: 1 kB\n");
    PlatformOverrides overrides;
    overrides.proc_root = scratch_.path() / "proc";
    overrides.sys_root = scratch_.path() / "sys";
    // The overrides are only returned; the caller has to install them. Cgroup files may be written
    // afterwards, as the tests do, because they are read when the figure is asked for.
    return overrides;
  }
  std::filesystem::path Cgroup() const { return scratch_.path() / "sys/fs/cgroup"; }
  ScratchDirectory scratch_;
};

TEST_F(PlatformMemoryTest, WithoutLimitPhysicalMinusFootprint) {
  ScopedPlatformOverrides scoped(FakeSystem("0::/app\n"));
  WriteFile(Cgroup() / "app/memory.max", "max\n");
  EXPECT_EQ(PhysicalMemoryBytes(), 16ull << 30);
  // The word max means no limit, so the result is physical memory less the process's own
  // footprint: 16 GiB - 100 MiB.
  EXPECT_EQ(AvailableMemoryBytes(), (16ull << 30) - 100ull * 1024 * 1024);
}

TEST_F(PlatformMemoryTest, CgroupV2LimitGivesTheRemainder) {
  ScopedPlatformOverrides scoped(FakeSystem("0::/app\n"));
  WriteFile(Cgroup() / "app/memory.max", "4294967296\n");
  WriteFile(Cgroup() / "app/memory.current", "1073741824\n");
  // The limit of 4 GiB less the group's usage of 1 GiB leaves 3 GiB. The 100 MiB footprint isn't
  // taken off as well.
  EXPECT_EQ(AvailableMemoryBytes(), 3ull << 30);
}

TEST_F(PlatformMemoryTest, CgroupV1LimitAndUnlimitedMarker) {
  // In version 1 the line naming the memory controller gives the group, here /job, and its files
  // sit below a memory folder. The "0::/" line is the version 2 entry and must not hide it.
  ScopedPlatformOverrides scoped(FakeSystem("4:memory:/job\n0::/\n"));
  WriteFile(Cgroup() / "memory/job/memory.limit_in_bytes", "2147483648\n");
  WriteFile(Cgroup() / "memory/job/memory.usage_in_bytes", "536870912\n");
  // 2 GiB less 512 MiB is 1536 MiB.
  EXPECT_EQ(AvailableMemoryBytes(), 1536ull << 20);
  // This is 2^63 - 4096, the value version 1 shows when no limit is set. It must count as no
  // limit, so the physical figure applies again. The second call sees the new file, so the limit
  // can't be cached between calls.
  WriteFile(Cgroup() / "memory/job/memory.limit_in_bytes", "9223372036854771712\n");
  EXPECT_EQ(AvailableMemoryBytes(), (16ull << 30) - 100ull * 1024 * 1024);
}

TEST_F(PlatformMemoryTest, UnknownFootprintOrFootprintAbovePhysicalGivesZero) {
  PlatformOverrides overrides = FakeSystem("0::/\n");
  std::filesystem::remove(scratch_.path() / "proc/self/status");
  {
    ScopedPlatformOverrides scoped(overrides);
    EXPECT_EQ(AvailableMemoryBytes(), 0u);
  }
  WriteFile(scratch_.path() / "proc/self/status", "VmRSS:\t 99999999 kB\n");
  // The footprint of 99999999 kB is far above 1024 bytes of physical memory. An unsigned
  // subtraction would wrap to a huge number, so the result has to stop at zero.
  overrides.physical_memory_bytes = 1024;
  ScopedPlatformOverrides scoped(overrides);
  EXPECT_EQ(AvailableMemoryBytes(), 0u);
}

TEST(PlatformMemoryLiveTest, ThisMachineReportsPlausibleFigures) {
  const auto physical = PhysicalMemoryBytes();
  // Uses the real machine, which needs more than 256 MiB. Zero is the answer for an unknown
  // footprint, so the check below also shows that the real one could be read.
  EXPECT_GT(physical, 256ull << 20);
  const auto available = AvailableMemoryBytes();
  EXPECT_GT(available, 0u);
}

TEST(PlatformIdentityTest, HardwareIdentityFallbacks) {
  using Name = std::optional<std::optional<std::string>>;
  // Name has two levels: an empty outer optional leaves the real lookup in place, while a filled
  // outer one with an empty inner one states that the name is unknown. The rows below use the
  // second form for a missing name.
  struct Case {
    Name brand;
    Name model;
    const char* expected;
  };
  const Case cases[] = {
      {std::optional<std::string>("Test CPU 9000"), std::optional<std::string>("Box1,1"),
       "Test CPU 9000 | Box1,1"},
      {std::optional<std::string>(), std::optional<std::string>("Box1,1"), "Box1,1"},
      {std::optional<std::string>("Test CPU 9000"), std::optional<std::string>(), "Test CPU 9000"},
      {std::optional<std::string>(), std::optional<std::string>(), "unknown-hardware"},
  };
  for (const Case& c : cases) {
    PlatformOverrides overrides;
    overrides.processor_brand = c.brand;
    overrides.machine_model = c.model;
    ScopedPlatformOverrides scoped(overrides);
    EXPECT_EQ(HardwarePerformanceIdentity(), c.expected);
  }
}

TEST(PlatformIdentityTest, ProcessorBrandReadFromCpuinfo) {
  ScratchDirectory scratch;
  // The space after "Core 7" must be trimmed from the result. No brand override is set, so the
  // name really comes from this file, and without a machine model the " | " separator is dropped
  // too.
  WriteFile(scratch.path() / "proc/cpuinfo", "processor\t: 0\nmodel name\t: Example Core 7 \nflags\t: x\n");
  PlatformOverrides overrides;
  overrides.proc_root = scratch.path() / "proc";
  overrides.sys_root = scratch.path() / "sys";  // no machine name there
  ScopedPlatformOverrides scoped(overrides);
  EXPECT_EQ(HardwarePerformanceIdentity(), "Example Core 7");
}

TEST(PlatformIdentityTest, RuntimeIdentity) {
  {
    PlatformOverrides overrides;
    overrides.os_version = std::optional<std::string>("6.1.0-test");
    ScopedPlatformOverrides scoped(overrides);
    EXPECT_EQ(PlatformRuntimeIdentity(), "linux-6.1.0-test");
  }
  {
    PlatformOverrides overrides;
    // Filled outside, empty inside: the version is overridden as unknown, which selects the
    // fallback text.
    overrides.os_version = std::optional<std::string>();
    ScopedPlatformOverrides scoped(overrides);
    EXPECT_EQ(PlatformRuntimeIdentity(), "linux-unknown-version");
  }
  // Both blocks have ended, so this reads the real version. Searching backwards from position 0
  // can only match at the start, which makes it a prefix test.
  EXPECT_EQ(PlatformRuntimeIdentity().rfind("linux-", 0), 0u);
  EXPECT_NE(PlatformRuntimeIdentity(), "linux-unknown-version");
  EXPECT_EQ(platform::PlatformArchitectureIdentity(), "linux-x86_64");
}

// The power source read from fake power-supply records: mains online or no supply is mains, a
// discharging battery without mains online is battery.
TEST(PlatformPowerTest, PowerSourceFromPowerSupplyRecords) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // relative path, content
    platform::PowerSource expected;
  };
  const std::vector<Case> cases = {
      {"no supply", {}, platform::PowerSource::kMains},
      {"mains online", {{"AC/type", "Mains\n"}, {"AC/online", "1\n"}}, platform::PowerSource::kMains},
      {"battery discharging",
       {{"AC/type", "Mains\n"},
        {"AC/online", "0\n"},
        {"BAT0/type", "Battery\n"},
        {"BAT0/status", "Discharging\n"}},
       platform::PowerSource::kBattery},
      {"battery discharging, mains online",
       {{"AC/type", "Mains\n"},
        {"AC/online", "1\n"},
        {"BAT0/type", "Battery\n"},
        {"BAT0/status", "Discharging\n"}},
       platform::PowerSource::kMains},
      {"battery charging",
       {{"BAT0/type", "Battery\n"}, {"BAT0/status", "Charging\n"}},
       platform::PowerSource::kMains},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case keeps the records of one from showing up in the next.
    ScratchDirectory scratch;
    // Made even when there are no files, so "no supply" means an empty folder, not a missing one.
    std::filesystem::create_directories(scratch.path() / "class/power_supply");
    for (const auto& [path, text] : c.files) WriteFile(scratch.path() / "class/power_supply" / path, text);
    PlatformOverrides overrides;
    overrides.sys_root = scratch.path();
    ScopedPlatformOverrides scoped(overrides);
    EXPECT_EQ(platform::CurrentPowerSource(), c.expected);
  }
}

TEST(PlatformPowerTest, DefaultsAndOverridesOfTheOtherOperatingFacts) {
  // The defaults have to be checked before the overrides below are installed. The overriding
  // values all differ from these, so an ignored override would show.
  EXPECT_FALSE(platform::LowPowerModeEnabled());
  EXPECT_EQ(platform::ThermalPressureLevel(), 0);
  EXPECT_EQ(platform::SystemMajorVersion(), std::optional<int>(15));
  PlatformOverrides overrides;
  overrides.power_source = platform::PowerSource::kBattery;
  overrides.low_power_mode = true;
  overrides.thermal_pressure_level = 2;
  overrides.system_major_version = std::optional<int>(14);
  ScopedPlatformOverrides scoped(overrides);
  EXPECT_EQ(platform::CurrentPowerSource(), platform::PowerSource::kBattery);
  EXPECT_TRUE(platform::LowPowerModeEnabled());
  EXPECT_EQ(platform::ThermalPressureLevel(), 2);
  EXPECT_EQ(platform::SystemMajorVersion(), std::optional<int>(14));
}

TEST(PlatformPointerTest, ScriptedButtonState) {
  EXPECT_FALSE(PrimaryPointerButtonDown());
  // The button state has no scoped guard, so it stays set until changed. The test puts it back to
  // false, or later tests in the same process would start with the button down.
  platform::SetPointerButtonDown(true);
  EXPECT_TRUE(PrimaryPointerButtonDown());
  platform::SetPointerButtonDown(false);
  EXPECT_FALSE(PrimaryPointerButtonDown());
}

}  // namespace
}  // namespace quorbelix
