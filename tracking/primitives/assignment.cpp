#include "tracking/primitives/assignment.h"

#include <cmath>
#include <limits>

namespace quorbelix {
namespace {

constexpr double kUnassignedCost = 500.0;

// The square problem of size rows + columns, numbered from 1: real rows and columns first,
// then one dummy column per real row (leaving that row unassigned) and one dummy row per real
// column. Cells are computed on demand, so memory stays linear in rows + columns.
class SquareCosts {
 public:
  SquareCosts(std::span<const double> costs, std::int64_t rows, std::int64_t columns)
      : costs_(costs), rows_(rows), columns_(columns) {}

  double operator()(std::int64_t i, std::int64_t j) const {
    const bool real_row = i <= rows_, real_column = j <= columns_;
    if (real_row && real_column) return Given(i - 1, j - 1);
    if (real_row) return j - columns_ == i ? kUnassignedCost : kForbiddenAssignmentCost;
    if (real_column) return i - rows_ == j ? kUnassignedCost : kForbiddenAssignmentCost;
    return 0.0;
  }

  // The given cost of (row, column), or the forbidden cost for a value that is not finite or at
  // least the forbidden cost.
  double Given(std::int64_t row, std::int64_t column) const {
    const double value = costs_[static_cast<std::size_t>(row * columns_ + column)];
    return std::isfinite(value) && value < kForbiddenAssignmentCost ? value : kForbiddenAssignmentCost;
  }

 private:
  std::span<const double> costs_;
  std::int64_t rows_, columns_;
};

}  // namespace

std::vector<std::int32_t> SolveAssignment(std::span<const double> costs, std::int32_t rows,
                                          std::int32_t columns) {
  if (rows <= 0) return {};
  std::vector<std::int32_t> result(static_cast<std::size_t>(rows), -1);
  // The product is formed in 64 bits: in 32 bits it could wrap onto the span's size.
  if (columns <= 0 || static_cast<std::uint64_t>(costs.size()) !=
                          static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(columns)) {
    return result;
  }
  const SquareCosts cost(costs, rows, columns);
  const std::int64_t n = static_cast<std::int64_t>(rows) + columns;
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  // Potentials of rows (u) and columns (v); row_of[j] is the row holding column j (0: none);
  // column 0 is the root of each augmenting search.
  std::vector<double> u(n + 1, 0.0), v(n + 1, 0.0), slack(n + 1);
  std::vector<std::int64_t> row_of(n + 1, 0), previous(n + 1, 0);
  std::vector<char> visited(n + 1);
  for (std::int64_t i = 1; i <= n; ++i) {
    row_of[0] = i;
    std::int64_t column = 0;
    std::fill(slack.begin(), slack.end(), kInfinity);
    std::fill(visited.begin(), visited.end(), 0);
    do {
      visited[column] = 1;
      const std::int64_t row = row_of[column];
      double delta = kInfinity;
      std::int64_t next = 0;
      for (std::int64_t j = 1; j <= n; ++j) {
        if (visited[j]) continue;
        const double reduced = cost(row, j) - u[row] - v[j];
        if (reduced < slack[j]) {
          slack[j] = reduced;
          previous[j] = column;
        }
        // Strictly smaller: among equal slacks the lowest column is taken.
        if (slack[j] < delta) {
          delta = slack[j];
          next = j;
        }
      }
      for (std::int64_t j = 0; j <= n; ++j) {
        if (visited[j]) {
          u[row_of[j]] += delta;
          v[j] -= delta;
        } else {
          slack[j] -= delta;
        }
      }
      column = next;
    } while (row_of[column] != 0);
    do {
      const std::int64_t back = previous[column];
      row_of[column] = row_of[back];
      column = back;
    } while (column != 0);
  }
  for (std::int64_t j = 1; j <= columns; ++j) {
    const std::int64_t i = row_of[j];
    if (i >= 1 && i <= rows && cost.Given(i - 1, j - 1) < kForbiddenAssignmentCost) {
      result[static_cast<std::size_t>(i - 1)] = static_cast<std::int32_t>(j - 1);
    }
  }
  return result;
}

}  // namespace quorbelix
