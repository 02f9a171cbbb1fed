/*
 * Checks the summary lines that a render attempt's diagnostic objects write to the log when they
 * are destroyed. The tests fill such objects, or throw past them, inside an inner block and then
 * read the captured log through the fixture, so the lines exist only once that block has closed.
 * Both content and order are checked, since the order of the lines follows from the order of
 * destruction.
 */
#include "renderer/attempt/render_diagnostics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/diagnostic_log.h"
#include "tests/renderer/attempt/attempt_fixture.h"

namespace quorbelix::native {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class RenderDiagnosticsTest : public quorbelix::testing::AttemptFixture {};

TEST_F(RenderDiagnosticsTest, HostConversionLineIsWrittenAlsoWithNothingConverted) {
  { HostConversionDiagnostics idle; }
  {
    // The idle object has already died in its own block, so its zeros are lines[0] and the values
    // set here are lines[1].
    HostConversionDiagnostics busy;
    busy.primary_count = 1;
    busy.primary_ms = 2.5;
    busy.temporal_count = 4;
    busy.temporal_ms = 12;
    busy.temporal_cache_hits = 3;
    busy.temporal_cache_misses = 1;
    busy.temporal_cache_waits = 2;
    busy.non_finite_primary = 7;
    busy.non_finite_temporal = 8;
  }
  const auto lines = LinesWith("host-conversion-summary");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], EndsWith("render stage=host-conversion-summary primary_count=0 primary_ms=0.000000"
                                 " temporal_count=0 temporal_ms=0.000000 temporal_cache_hits=0"
                                 " temporal_cache_misses=0 temporal_cache_waits=0 non_finite_primary=0"
                                 " non_finite_temporal=0"));
  EXPECT_THAT(lines[1], EndsWith("primary_count=1 primary_ms=2.500000 temporal_count=4 temporal_ms=12.000000"
                                 " temporal_cache_hits=3 temporal_cache_misses=1 temporal_cache_waits=2"
                                 " non_finite_primary=7 non_finite_temporal=8"));
}

// The hot-path summary closes last, as a terminal line, also when the attempt throws.
TEST_F(RenderDiagnosticsTest, HotPathSummaryIsTheLastLineAfterAThrow) {
  RenderHotPathTelemetry telemetry({}, clock_.Now());
  telemetry.SetTerminalDisposition(RenderTerminalDisposition::kFailed);
  try {
    // Declared before conversions and so destroyed after it: unwinding runs destructors in reverse
    // order, which puts the host-conversion line second to last and this summary last. Swapping
    // the two declarations would swap the lines.
    ScopedRenderHotPathSummary summary(telemetry);
    HostConversionDiagnostics conversions;
    WriteDiagnosticLogLine("render stage=face work");
    throw std::runtime_error("stage failed");
  } catch (const std::runtime_error&) {
  }
  const auto lines = log_.Lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_THAT(lines[lines.size() - 2], HasSubstr("render stage=host-conversion-summary"));
  EXPECT_THAT(lines.back(), HasSubstr("render_hot_path_summary schema=3"));
  EXPECT_EQ(LinesWith("render_hot_path_summary").size(), 1u);
  EXPECT_EQ(telemetry.terminal_disposition(), RenderTerminalDisposition::kFailed);
}

}  // namespace
}  // namespace quorbelix::native
