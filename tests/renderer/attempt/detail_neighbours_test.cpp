#include "renderer/attempt/detail_neighbours.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/support/captured_log.h"

namespace quorbelix::native {
namespace {

TEST(RejectDetailNeighbour, EveryWordIsLoggedAndOnlyRetryableOnesClearCompleteness) {
  const struct {
    const char* reason;
    bool retryable;
  } cases[] = {
      {"controls-or-detection-region", false},
      {"incompatible-without-consumer", false},
      {"detail-sampling", true},
      {"source-cut", false},
      {"face-association", false},
      {"decode-or-provider", true},
      {"opencv", true},
      {"allocation", true},
      {"cancelled", true},
      {"localization", true},
      {"face-unavailable", false},
      {"face-bridged", false},
      {"landmarks", true},
  };
  quorbelix::testing::CapturedDiagnosticLog log;
  std::int64_t rejected = 0;
  int offset = -3;
  for (const auto& entry : cases) {
    bool complete = true;
    RejectDetailNeighbour(offset, entry.reason, complete, rejected);
    EXPECT_EQ(complete, !entry.retryable) << entry.reason;
    ++offset;
  }
  EXPECT_EQ(rejected, static_cast<std::int64_t>(std::size(cases)));
  const std::vector<std::string> lines = log.Lines();
  EXPECT_THAT(lines, ::testing::Contains(
                         "render detail_consistency neighbor=-3 rejected=controls-or-detection-region"));
  EXPECT_THAT(lines, ::testing::Contains("render detail_consistency neighbor=9 rejected=landmarks"));
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.starts_with("render detail_consistency neighbor=");
                          }),
            static_cast<std::ptrdiff_t>(std::size(cases)));
}

}  // namespace
}  // namespace quorbelix::native
