#include "host_sim/tool/run_log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/support/test_support.h"

namespace quorbelix::host_sim {
namespace {

namespace fs = std::filesystem;

void Append(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary | std::ios::app) << text;
}

TEST(RunLogExcerptTest, TakesWhatTheRunAppendedAcrossARotation) {
  quorbelix::testing::ScratchDirectory scratch;
  const fs::path log = scratch.path() / "Quorbelix.log";

  // No log yet: everything the run writes.
  RunLogExcerpt fresh(log);
  Append(log, "first run line\n");
  std::string text;
  ASSERT_TRUE(fresh.Read(text).ok());
  EXPECT_EQ(text, "first run line\n");

  // A log with earlier lines: only the run's.
  RunLogExcerpt appended(log);
  Append(log, "render line 1\n");
  ASSERT_TRUE(appended.Read(text).ok());
  EXPECT_EQ(text, "render line 1\n");

  // Rotated during the run: the rest of the old generation, then the new file.
  RunLogExcerpt rotated(log);
  Append(log, "render line 2\n");
  fs::rename(log, scratch.path() / "Quorbelix.log.1");
  Append(log, "diagnostic log rotated; session header follows\nrender line 3\n");
  ASSERT_TRUE(rotated.Read(text).ok());
  EXPECT_EQ(text, "render line 2\ndiagnostic log rotated; session header follows\nrender line 3\n");

  // A run that wrote nothing copies nothing.
  RunLogExcerpt idle(log);
  ASSERT_TRUE(idle.Read(text).ok());
  EXPECT_EQ(text, "");
}

}  // namespace
}  // namespace quorbelix::host_sim
