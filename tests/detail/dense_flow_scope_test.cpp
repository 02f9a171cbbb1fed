/*
 * Exercises the per-thread scope that carries the dense flow options and collects the statistics
 * of whatever runs inside it. Opening a scope makes its options current on that thread, the record
 * calls then write to the innermost open scope, and its statistics can be read while it is still
 * open. Closing it brings the outer scope back without passing any counts outwards. The later
 * cases check the text line built from the statistics and the diagnostics object that logs it when
 * it is destroyed.
 */
#include "detail/dense_flow_scope.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "tests/support/captured_log.h"

namespace quorbelix {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(DenseFlowScopeTest, BackendNamesAndUnknownValuesAreCpu) {
  const struct {
    // Held as int and cast below, so that 4 and -1, which name no backend, can be tried as well.
    int value;
    const char* name;
  } cases[] = {{0, "cpu"}, {1, "auto"}, {2, "cuda"}, {3, "metal"}, {4, "cpu"}, {-1, "cpu"}};
  for (const auto& c : cases) {
    EXPECT_STREQ(DenseFlowBackendName(static_cast<DenseFlowBackend>(c.value)), c.name) << c.value;
  }
}

TEST(DenseFlowScopeTest, WithoutScopeOptionsAreZeroAndRecordsChangeNothing) {
  const DenseFlowOptions none = CurrentDenseFlowOptions();
  EXPECT_EQ(none.backend, DenseFlowBackend::kCpu);
  EXPECT_EQ(none.device, 0);
  RecordDenseFlowResult(DenseFlowBackend::kMetal, 10, 1.0, "lost");
  RecordGpuSlotWait(2.0);
  RecordGpuTransientFallback();
  // A scope opened afterwards starts from zero: the records above went nowhere.
  ScopedDenseFlowExecution scope({DenseFlowBackend::kAuto, 0});
  const DenseFlowStatistics& s = scope.statistics();
  // The counters are unsigned, so none can cancel another and one sum checks them together.
  EXPECT_EQ(s.gpu_estimates + s.cpu_estimates + s.fallbacks + s.waits + s.transient_fallbacks, 0u);
  EXPECT_TRUE(s.reason.empty());
}

TEST(DenseFlowScopeTest, NestedScopeHidesOuterUntilItCloses) {
  ScopedDenseFlowExecution outer({DenseFlowBackend::kAuto, 0});
  {
    ScopedDenseFlowExecution inner({DenseFlowBackend::kCuda, 2});
    EXPECT_EQ(CurrentDenseFlowOptions().backend, DenseFlowBackend::kCuda);
    EXPECT_EQ(CurrentDenseFlowOptions().device, 2);
    // The arguments are the backend, the scratch bytes, the elapsed milliseconds and the fallback
    // reason; an empty reason means that no fallback happened.
    RecordDenseFlowResult(DenseFlowBackend::kCuda, 5, 1.5, "");
    RecordGpuSlotWait(3.0);
    RecordGpuTransientFallback();
    EXPECT_EQ(inner.statistics().gpu_estimates, 1u);
    EXPECT_EQ(inner.statistics().device, 2);
    EXPECT_EQ(inner.statistics().waits, 1u);
    EXPECT_EQ(inner.statistics().transient_fallbacks, 1u);
  }
  EXPECT_EQ(CurrentDenseFlowOptions().backend, DenseFlowBackend::kAuto);
  // The inner scope's counts are not added to the outer one when it closes.
  EXPECT_EQ(outer.statistics().gpu_estimates, 0u);
  EXPECT_EQ(outer.statistics().waits, 0u);
  EXPECT_EQ(outer.statistics().transient_fallbacks, 0u);
  // With the inner scope gone, the same call reaches the outer scope again.
  RecordDenseFlowResult(DenseFlowBackend::kCpu, 0, 1.0, "");
  EXPECT_EQ(outer.statistics().cpu_estimates, 1u);
}

TEST(DenseFlowScopeTest, ScopesOfOtherThreadsAreInvisible) {
  ScopedDenseFlowExecution scope({DenseFlowBackend::kMetal, 0});
  // Starts as the scope's own backend, so the check below passes only if the worker really read
  // the default, kCpu.
  DenseFlowBackend seen = DenseFlowBackend::kMetal;
  std::thread worker([&] {
    seen = CurrentDenseFlowOptions().backend;
    RecordDenseFlowResult(DenseFlowBackend::kMetal, 1, 1.0, "x");
  });
  // The join must come before the reads: it orders the worker's unguarded write to seen before
  // them.
  worker.join();
  EXPECT_EQ(seen, DenseFlowBackend::kCpu);
  EXPECT_EQ(scope.statistics().gpu_estimates, 0u);
}

TEST(DenseFlowScopeTest, ResultsCountFallbacksKeepLastReasonPeakAndSums) {
  ScopedDenseFlowExecution scope({DenseFlowBackend::kAuto, 0});
  RecordDenseFlowResult(DenseFlowBackend::kMetal, 300, 1.25, "");
  // One call raises two counters here: the backend makes it a CPU estimate and the non-empty
  // reason makes it a fallback.
  RecordDenseFlowResult(DenseFlowBackend::kCpu, 900, 2.5, "GPU flow wait timeout");
  RecordDenseFlowResult(DenseFlowBackend::kMetal, 100, 0.25, "");
  RecordGpuSlotWait(4.0);
  RecordGpuSlotWait(0.5);
  const DenseFlowStatistics& s = scope.statistics();
  EXPECT_EQ(s.gpu_estimates, 2u);
  EXPECT_EQ(s.cpu_estimates, 1u);
  EXPECT_EQ(s.fallbacks, 1u);                    // the empty reasons after it count nothing
  EXPECT_EQ(s.reason, "GPU flow wait timeout");  // and leave it in place
  EXPECT_EQ(s.peak_scratch_bytes, 900u);         // the maximum, not the last or the sum
  // The backend is that of the last result, so the CPU result in between leaves no trace here.
  EXPECT_EQ(s.backend, DenseFlowBackend::kMetal);
  // The sum covers GPU and CPU results alike: 1.25 + 2.5 + 0.25 = 4.0. Slot waits are summed
  // apart, as 4.0 + 0.5 = 4.5.
  EXPECT_DOUBLE_EQ(s.elapsed_ms, 4.0);
  EXPECT_EQ(s.waits, 2u);
  EXPECT_DOUBLE_EQ(s.wait_ms, 4.5);
}

TEST(DenseFlowScopeTest, PeakScratchComparesUnsigned) {
  ScopedDenseFlowExecution scope({DenseFlowBackend::kAuto, 0});
  // Read as a signed number this value would be -1, and the 1 recorded after it would wrongly
  // replace it as the peak.
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  RecordDenseFlowResult(DenseFlowBackend::kMetal, huge, 0.0, "");
  RecordDenseFlowResult(DenseFlowBackend::kMetal, 1, 0.0, "");
  EXPECT_EQ(scope.statistics().peak_scratch_bytes, huge);
}

TEST(DenseFlowScopeTest, FormatsTheStatisticsLine) {
  DenseFlowStatistics s;
  s.device = 0;
  s.backend = DenseFlowBackend::kMetal;
  s.gpu_estimates = 3;
  s.cpu_estimates = 1;
  s.fallbacks = 1;
  s.peak_scratch_bytes = 18446744073709551615u;
  // Times print with six decimals, so this one rounds to 12.345679.
  s.elapsed_ms = 12.3456789;
  s.reason = "GPU flow wait timeout";
  s.waits = 2;
  s.wait_ms = 0.5;
  s.transient_fallbacks = 1;
  EXPECT_EQ(FormatDenseFlowStatistics(s),
            "optical_flow backend=metal device=0 gpu_estimates=3 cpu_estimates=1 fallbacks=1 "
            "peak_scratch_bytes=18446744073709551615 elapsed_ms=12.345679 waits=2 wait_ms=0.500000 "
            "transient_fallbacks=1 reason=GPU flow wait timeout");
  s = DenseFlowStatistics{};
  s.device = -1;
  // A value outside the enum prints as cpu, the same rule as for the backend names.
  s.backend = static_cast<DenseFlowBackend>(7);
  s.elapsed_ms = 1e300;  // the widest finite sums still print whole
  const std::string line = FormatDenseFlowStatistics(s);
  EXPECT_THAT(line, HasSubstr("optical_flow backend=cpu device=-1 gpu_estimates=0"));
  EXPECT_THAT(line, HasSubstr(" elapsed_ms=1"));
  EXPECT_THAT(line, HasSubstr(".000000 waits=0 wait_ms=0.000000 transient_fallbacks=0 reason="));
  // 1e300 alone has 301 digits before the point, so a line cut to a short fixed buffer would fail
  // here.
  EXPECT_GT(line.size(), 400u);
  // The reason comes last in the line, so an empty one leaves the equals sign as the final
  // character.
  EXPECT_EQ(line.back(), '=');
}

TEST(DenseFlowScopeTest, RenderDiagnosticsWriteOneLineOnlyWhenEstimatesRan) {
  testing::CapturedDiagnosticLog log;
  {
    ScopedDenseFlowExecution idle({DenseFlowBackend::kAuto, 0});
    // Declared after the scope, so it is destroyed first, while the statistics it points to still
    // exist.
    FlowRenderDiagnostics diagnostics(&idle);
    RecordGpuSlotWait(1.0);  // waits alone are no estimate
  }
  {
    ScopedDenseFlowExecution busy({DenseFlowBackend::kAuto, 0});
    FlowRenderDiagnostics diagnostics(&busy);
    RecordDenseFlowResult(DenseFlowBackend::kCpu, 0, 2.0, "unavailable in this build");
  }
  const std::vector<std::string> lines = log.Lines();
  EXPECT_THAT(lines, Contains("optical_flow backend=cpu device=0 gpu_estimates=0 cpu_estimates=1 fallbacks=1 "
                              "peak_scratch_bytes=0 elapsed_ms=2.000000 waits=0 wait_ms=0.000000 "
                              "transient_fallbacks=0 reason=unavailable in this build"));
  // The idle scope recorded one wait, so a line written for it would contain this text.
  EXPECT_THAT(lines, Not(Contains(HasSubstr("waits=1"))));
}

}  // namespace
}  // namespace quorbelix
