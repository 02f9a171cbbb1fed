/*
 * Checks SolveAssignment against fixed matrices with exact answers, then against an exhaustive
 * search on random ones. Costs are stored row by row, and the result gives each row its column, or
 * -1 when it stays unmatched. The random test compares pair counts and totals instead of columns,
 * because several matchings can tie for best.
 */
#include "tracking/primitives/assignment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace quorbelix {
namespace {

constexpr double kF = kForbiddenAssignmentCost;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(SolveAssignmentTest, Table) {
  struct Case {
    const char* name;
    std::vector<double> costs;
    std::int32_t rows, columns;
    std::vector<std::int32_t> expected;
  };
  // Pair count outranks cost: in "two matches beat one cheaper", taking both rows costs 0.1 + 0.3
  // = 0.4 and is still expected over the single pair at 0.1. A span of the wrong length leaves
  // every row at -1.
  const Case cases[] = {
      {"one allowed cell", {0.3}, 1, 1, {0}},
      {"one forbidden cell", {kF}, 1, 1, {-1}},
      {"one NaN cell", {kNaN}, 1, 1, {-1}},
      {"one infinite cell", {kInf}, 1, 1, {-1}},
      {"above the forbidden cost", {2 * kF}, 1, 1, {-1}},
      {"diagonal", {0.1, 0.2, 0.2, 0.1}, 2, 2, {0, 1}},
      {"anti-diagonal", {0.2, 0.1, 0.1, 0.2}, 2, 2, {1, 0}},
      {"all equal: lowest column first", {0.1, 0.1, 0.1, 0.1}, 2, 2, {0, 1}},
      {"three rows, one column", {0.5, 0.2, 0.3}, 3, 1, {-1, 0, -1}},
      {"two matches beat one cheaper", {0.1, kF, 0.2, 0.3}, 2, 2, {0, 1}},
      {"one row, three columns", {0.4, 0.3, 0.9}, 1, 3, {1}},
      {"no rows", {}, 0, 3, {}},
      {"negative rows", {0.1}, -1, 1, {}},
      {"no columns", {}, 2, 0, {-1, -1}},
      {"span too short", {0.1, 0.2, 0.3}, 2, 2, {-1, -1}},
      {"span too long", {0.1, 0.2, 0.3, 0.4, 0.5}, 2, 2, {-1, -1}},
      // 65536 x 65536 wraps to 0 in 32 bits: the empty span must not pass for it.
      {"size wraps in 32 bits", {}, 65536, 65536, std::vector<std::int32_t>(65536, -1)},
  };
  for (const Case& c : cases) EXPECT_EQ(SolveAssignment(c.costs, c.rows, c.columns), c.expected) << c.name;
}

// The best partial matching by brute force: the most allowed pairs, then the lowest total.
struct Best {
  // Below any real count, so the first complete matching replaces it even when it has no pairs.
  int pairs = -1;
  double total = 0.0;
};

void Search(const std::vector<double>& costs, int rows, int columns, int row, std::vector<bool>& used,
            int pairs, double total, Best& best) {
  if (row == rows) {
    if (pairs > best.pairs || (pairs == best.pairs && total < best.total)) best = {pairs, total};
    return;
  }
  // Leaving the row unmatched must be tried too: rows can outnumber columns or have only forbidden
  // cells.
  Search(costs, rows, columns, row + 1, used, pairs, total, best);
  for (int j = 0; j < columns; ++j) {
    const double c = costs[row * columns + j];
    // Written as a negated comparison so that NaN, for which every ordering test is false, counts
    // as forbidden.
    if (used[j] || !(c < kF)) continue;
    used[j] = true;
    Search(costs, rows, columns, row + 1, used, pairs + 1, total + c, best);
    // `used` is shared by the whole recursion, so the column is freed again before the next one is
    // tried.
    used[j] = false;
  }
}

TEST(SolveAssignmentTest, MatchesBruteForceOnRandomSmallMatrices) {
  std::mt19937 random(20261217);
  std::uniform_real_distribution<double> cost(0.0, 2.0);
  // Small sides keep the search cheap: a full 5 x 5 matrix has 1546 partial matchings.
  std::uniform_int_distribution<int> side(1, 5), kind(0, 9);
  const double forbidden[] = {kF, kNaN, kInf, 5 * kF};
  for (int trial = 0; trial < 3000; ++trial) {
    const int rows = side(random), columns = side(random);
    std::vector<double> costs(rows * columns);
    // Coarse costs in some trials, so that equal-cost matchings are common.
    const bool coarse = trial % 3 == 0;
    for (double& c : costs) {
      const int k = kind(random);
      c = k < 3 ? forbidden[k % 4] : (coarse ? std::round(cost(random) * 4) / 4 : cost(random));
    }
    const std::vector<std::int32_t> result = SolveAssignment(costs, rows, columns);
    ASSERT_EQ(result.size(), static_cast<std::size_t>(rows));
    std::vector<bool> taken(columns, false);
    int pairs = 0;
    double total = 0.0;
    for (int i = 0; i < rows; ++i) {
      const std::int32_t j = result[i];
      if (j < 0) continue;
      // Bounds are checked before `j` indexes `taken` and `costs`.
      ASSERT_LT(j, columns);
      ASSERT_FALSE(taken[j]) << "column assigned twice, trial " << trial;
      taken[j] = true;
      ASSERT_LT(costs[i * columns + j], kF) << "forbidden pair, trial " << trial;
      ++pairs;
      total += costs[i * columns + j];
    }
    std::vector<bool> used(columns, false);
    Best best;
    Search(costs, rows, columns, 0, used, 0, 0.0, best);
    // Totals are comparable only once the pair counts agree; the tolerance absorbs rounding
    // between tied matchings.
    ASSERT_EQ(pairs, best.pairs) << "trial " << trial;
    ASSERT_NEAR(total, best.total, 1e-9) << "trial " << trial;
  }
}

}  // namespace
}  // namespace quorbelix
