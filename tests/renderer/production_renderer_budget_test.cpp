// The renderer's cache table (sizes from the machine's memory, the two policy lines) and the
// process-wide division of the runtime cache budget among renderers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/renderer/production_renderer_fixture.h"
#include "tests/support/captured_log.h"

namespace quorbelix::testing {
namespace {

using native::ProductionRenderer;
using ::testing::Contains;
using ::testing::HasSubstr;

// Checks the cache limits a renderer derives from machine memory and how renderers in use divide
// them. Each test fixes installed and available memory first and then creates its renderers,
// because the limits are taken at creation. The sharing tests drive NoteRenderActivity, which
// recounts the renderers in use and resets the caller's own limits, on a clock that moves only
// when the test advances it. Results are read from the cache accessors and from captured log
// lines, which this helper returns in log order, so back() and an index pick a line by age.
std::vector<std::string> LinesStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& line : lines) {
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
  }
  return found;
}

TEST(ProcessingCacheTable, SizesFollowInstalledAndAvailableMemory) {
  struct Case {
    std::uint64_t physical;
    std::uint64_t available;
    std::uint64_t tier;
    RuntimeMemoryBudget runtime;
    std::uint64_t reference_sources;
  };
  // An installed size of 0 gets the same limits as the 8 GiB row. Reference sources are twice the
  // runtime entries, capped at 12: 3 entries give 6, while 8 entries would give 16 and stay at 12.
  // The separate reference tier starts at 32 GiB in these rows.
  const Case cases[] = {
      {0, 0, 0, {2, 192 * kMiB}, 4},
      {8 * kGiB, 6 * kGiB, 0, {2, 192 * kMiB}, 4},
      {16 * kGiB, 10 * kGiB, 0, {3, 384 * kMiB}, 6},
      {32 * kGiB, 10 * kGiB, 256 * kMiB, {6, 768 * kMiB}, 12},
      {64 * kGiB, 16 * kGiB, 512 * kMiB, {8, 2 * kGiB}, 12},
      {96 * kGiB, 80 * kGiB, 512 * kMiB, {24, 2 * kGiB}, 12},
  };
  FakeSteadyClock clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.physical / kGiB);
    // The log capture and the memory override must both exist before MakeRenderer, since creation
    // reads the memory and writes the policy lines checked below.
    CapturedDiagnosticLog log;
    ScopedMachineMemory memory(c.physical, c.available);
    auto renderer = MakeRenderer(clock);

    const auto budget = renderer->Budget();
    EXPECT_EQ(budget.full_runtime, c.runtime);
    EXPECT_EQ(budget.reference_tier_max, c.tier);
    EXPECT_EQ(budget.reference_share, c.tier);
    EXPECT_EQ(budget.decoded_budget, ProductionRenderer::kInitialDecodedBudget);
    EXPECT_EQ(renderer->ReferenceDecodes() != nullptr, c.tier != 0);
    EXPECT_EQ(renderer->PreparedSources().Accounting().entry_limit, c.runtime.entries);
    EXPECT_EQ(renderer->PreparedSources().Accounting().byte_limit, c.runtime.bytes);
    EXPECT_EQ(renderer->Sources().Capacity(), c.reference_sources);
    EXPECT_TRUE(renderer->Sources().Enabled());
    EXPECT_EQ(renderer->FrameLocalReferences()->GetStats().max_bytes, 96 * kMiB);
    // With a tier of 0 ReferenceDecodes is null and references share the decoded result cache, so
    // References still has a cache to return.
    EXPECT_EQ(&renderer->References(),
              c.tier != 0 ? renderer->ReferenceDecodes() : &renderer->DecodedResults());
    EXPECT_EQ(&renderer->ReferencesFor(true), renderer->FrameLocalReferences());

    const auto lines = log.Lines();
    const std::string physical = std::to_string(c.physical);
    EXPECT_THAT(lines, Contains("reference cache policy physical_memory_bytes=" + physical +
                                " available_memory_bytes=" + std::to_string(c.available) +
                                " separate=" + (c.tier != 0 ? "true" : "false") +
                                " tier_max_bytes=" + std::to_string(c.tier)));
    // The last two limits are the same for each row: 134217728 is 128 MiB and 16777216 is 16 MiB.
    EXPECT_THAT(lines, Contains("runtime cache policy physical_memory_bytes=" + physical +
                                " capacity_known=" + (c.physical != 0 ? "true" : "false") +
                                " entry_limit=" + std::to_string(c.runtime.entries) +
                                " byte_limit=" + std::to_string(c.runtime.bytes) +
                                " decoded_result_byte_limit=134217728 warped_mask_byte_limit=16777216"));
  }
}

TEST(ProcessingCacheTable, DecodedBudgetOfZeroEmptiesTheDecodedCachesAndDisablesReferenceSources) {
  CapturedDiagnosticLog log;
  ScopedMachineMemory memory(32 * kGiB, 16 * kGiB);
  FakeSteadyClock clock;
  auto renderer = MakeRenderer(clock);
  renderer->InitializeProcessingCaches(0);
  EXPECT_EQ(renderer->DecodedResults().GetStats().max_bytes, 0u);
  // A 32 GiB machine has a separate tier, so the pointer is not null; a zero budget empties that
  // cache but keeps the object.
  EXPECT_EQ(renderer->ReferenceDecodes()->GetStats().max_bytes, 0u);
  EXPECT_EQ(renderer->FrameLocalReferences()->GetStats().max_bytes, 0u);
  EXPECT_FALSE(renderer->Sources().Enabled());
  // Creation has already logged one policy line, so the last one belongs to the call with 0.
  EXPECT_THAT(LinesStartingWith(log.Lines(), "runtime cache policy").back(),
              HasSubstr(" decoded_result_byte_limit=0 "));

  // The decoded-cache setting: 0 turns everything off, a later value turns it back on.
  renderer->SetDecodedResultBudget(64 * kMiB);
  EXPECT_EQ(renderer->DecodedResults().GetStats().max_bytes, 64 * kMiB);
  // The reference tier returns to its own 256 MiB, not to the 64 MiB passed in; that value sizes
  // only the decoded results.
  EXPECT_EQ(renderer->ReferenceDecodes()->GetStats().max_bytes, 256 * kMiB);
  EXPECT_EQ(renderer->FrameLocalReferences()->GetStats().max_bytes, 96 * kMiB);
  EXPECT_TRUE(renderer->Sources().Enabled());
  EXPECT_EQ(renderer->Sources().Size(), 0u);
  renderer->SetDecodedResultBudget(0);
  EXPECT_EQ(renderer->ReferenceDecodes()->GetStats().max_bytes, 0u);
  EXPECT_FALSE(renderer->Sources().Enabled());
}

TEST(SharedCacheBudget, FrameLocalReferencesGrowWithActiveRendersUpToTheCap) {
  ScopedMachineMemory memory(16 * kGiB, 8 * kGiB);
  FakeSteadyClock clock;
  auto renderer = MakeRenderer(clock);
  // The limit is 96 MiB for each active render, counted as at least one: 2 give 192 MiB, and 3
  // would give 288 MiB but stop at 256 MiB.
  const struct {
    std::int32_t active;
    std::uint64_t bytes;
  } cases[] = {{0, 96 * kMiB}, {1, 96 * kMiB}, {2, 192 * kMiB}, {3, 256 * kMiB}, {16, 256 * kMiB}};
  for (const auto& c : cases) {
    renderer->ResizeFrameLocalReferences(c.active);
    EXPECT_EQ(renderer->FrameLocalReferences()->GetStats().max_bytes, c.bytes) << c.active;
  }
}

// Every renderer records activity once; a second round a second later lets each rebalance
// again with everybody in use.
void AllRender(std::vector<std::unique_ptr<ProductionRenderer>>& renderers, FakeSteadyClock& clock) {
  for (auto& renderer : renderers) renderer->NoteRenderActivity();
  // In the first round the earliest renderer counts only itself, as the others have not rendered
  // yet. Less than a second later its next call would be skipped, so without this step the early
  // renderers would keep too large a share.
  clock.Advance(std::chrono::seconds(1));
  for (auto& renderer : renderers) renderer->NoteRenderActivity();
}

TEST(SharedCacheBudget, RenderersInUseShareTheRuntimeAndReferenceBudgets) {
  struct Case {
    std::uint64_t physical;
    std::uint64_t available;
    std::size_t renderers;
    RuntimeMemoryBudget share;
    std::uint64_t reference;
  };
  // Up to four renderers divide the full budget by their number: 24 entries and 2 GiB become 6
  // entries and 512 MiB each. Sixteen renderers get an eighth, not a sixteenth: 3 entries and 256
  // MiB. A share keeps at least one entry and 64 MiB, which is why 192 MiB among four gives 64 MiB
  // and not 48 MiB.
  const Case cases[] = {
      {8 * kGiB, 4 * kGiB, 1, {2, 192 * kMiB}, 0},
      {8 * kGiB, 4 * kGiB, 2, {1, 96 * kMiB}, 0},
      {8 * kGiB, 4 * kGiB, 4, {1, 64 * kMiB}, 0},
      {32 * kGiB, 10 * kGiB, 2, {3, 384 * kMiB}, 128 * kMiB},
      {32 * kGiB, 10 * kGiB, 16, {1, 96 * kMiB}, 32 * kMiB},
      {96 * kGiB, 80 * kGiB, 4, {6, 512 * kMiB}, 128 * kMiB},
      {96 * kGiB, 80 * kGiB, 16, {3, 256 * kMiB}, 64 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.physical / kGiB) + " GiB, " + std::to_string(c.renderers) + " renderers");
    ScopedMachineMemory memory(c.physical, c.available);
    FakeSteadyClock clock;
    // Renderers must go away at the end of each row, because the division counts across the
    // process and the next row expects only its own.
    std::vector<std::unique_ptr<ProductionRenderer>> renderers;
    for (std::size_t i = 0; i < c.renderers; ++i) renderers.push_back(MakeRenderer(clock));
    AllRender(renderers, clock);
    for (const auto& renderer : renderers) {
      const auto accounting = renderer->PreparedSources().Accounting();
      EXPECT_EQ(accounting.entry_limit, c.share.entries);
      EXPECT_EQ(accounting.byte_limit, c.share.bytes);
      EXPECT_EQ(renderer->Budget().current_share, c.renderers);
      EXPECT_EQ(renderer->Budget().reference_share, c.reference);
      if (renderer->ReferenceDecodes()) {
        EXPECT_EQ(renderer->ReferenceDecodes()->GetStats().max_bytes, c.reference);
      }
      EXPECT_EQ(renderer->Sources().Capacity(), std::min<std::uint64_t>(2 * c.share.entries, 12));
    }
  }
}

// One renderer's share equals the full budget it was created with, so the rebalance has no new
// limit to apply.
TEST(SharedCacheBudget, AloneTheFirstRebalanceChangesAndLogsNothing) {
  CapturedDiagnosticLog log;
  ScopedMachineMemory memory(16 * kGiB, 8 * kGiB);
  FakeSteadyClock clock;
  auto renderer = MakeRenderer(clock);
  renderer->NoteRenderActivity();
  EXPECT_EQ(renderer->PreparedSources().Accounting().entry_limit, 3u);
  EXPECT_TRUE(LinesStartingWith(log.Lines(), "runtime cache share").empty());
}

TEST(SharedCacheBudget, AnIdleRendererIsTrimmedOnceAndRebalancesAtItsNextRender) {
  CapturedDiagnosticLog log;
  ScopedMachineMemory memory(32 * kGiB, 16 * kGiB);
  FakeSteadyClock clock;
  auto busy = MakeRenderer(clock);
  auto idle = MakeRenderer(clock);
  idle->NoteRenderActivity();
  busy->NoteRenderActivity();
  clock.Advance(std::chrono::seconds(1));
  idle->NoteRenderActivity();
  ASSERT_EQ(idle->Budget().current_share, 2u);

  // Idle last rendered at 1 s, so at 32 s it has been quiet for 31 s. The busy renderer's call
  // sets the idle one's limits to zero; idle itself does nothing.
  clock.Advance(std::chrono::seconds(31));
  busy->NoteRenderActivity();  // 31 s since its last activity: rebalances at once
  EXPECT_EQ(idle->Budget().current_share, 0u);
  EXPECT_EQ(idle->PreparedSources().Accounting().entry_limit, 0u);
  EXPECT_EQ(idle->PreparedSources().Accounting().byte_limit, 0u);
  EXPECT_EQ(idle->Sources().Capacity(), 0u);
  EXPECT_EQ(idle->ReferenceDecodes()->GetStats().max_bytes, 0u);
  EXPECT_EQ(busy->Budget().current_share, 1u);

  clock.Advance(std::chrono::seconds(1));
  busy->NoteRenderActivity();  // a second rebalance does not count the idle one again
  const auto shares = LinesStartingWith(log.Lines(), "runtime cache share");
  ASSERT_EQ(shares.size(), 4u);
  // The newest line shows the full 32 GiB limits again: 805306368 is 768 MiB and 268435456 is 256
  // MiB. The trimmed renderer still counts as live, only not as active.
  EXPECT_EQ(shares[3],
            "runtime cache share active_instances=1 live_instances=2 entry_limit=6 byte_limit=805306368 "
            "reference_max_bytes=268435456 idle_trimmed=1");

  idle->NoteRenderActivity();  // trimmed and flagged: its own render rebalances at once
  EXPECT_EQ(idle->Budget().current_share, 2u);
  // Two in use again, so 6 entries are halved to 3.
  EXPECT_EQ(idle->PreparedSources().Accounting().entry_limit, 3u);
}

// The one-second limit belongs to each renderer: the second one rebalances at once although the
// first has just done so. The first keeps its old share until its own next rebalance, which is due
// at exactly 1000 ms.
TEST(SharedCacheBudget, WithinOneSecondOnlyTheFirstActivityRebalances) {
  ScopedMachineMemory memory(16 * kGiB, 8 * kGiB);
  FakeSteadyClock clock;
  auto first = MakeRenderer(clock);
  first->NoteRenderActivity();
  auto second = MakeRenderer(clock);
  second->NoteRenderActivity();  // sees two in use
  clock.Advance(std::chrono::milliseconds(500));
  first->NoteRenderActivity();  // half a second after its rebalance: not yet
  EXPECT_EQ(first->Budget().current_share, 1u);
  clock.Advance(std::chrono::milliseconds(500));
  first->NoteRenderActivity();
  EXPECT_EQ(first->Budget().current_share, 2u);
}

}  // namespace
}  // namespace quorbelix::testing
