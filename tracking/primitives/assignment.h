#pragma once
// The optimal one-to-one assignment of rows (tracks) to columns (detections). Pure; any thread.

#include <cstdint>
#include <span>
#include <vector>

namespace quorbelix {

// A cell at or above this cost, or not finite, is forbidden: it is never assigned.
inline constexpr double kForbiddenAssignmentCost = 1'000'000.0;

// `costs` holds rows x columns values, row-major. Returns one entry per row: its column, or -1.
// Leaving a row or a column unassigned costs 500 each, so with cell costs well below 1,000 the
// result matches as many allowed pairs as possible and, among those matchings, has the lowest
// total cost; where several optimal matchings exist, ties in the augmenting search go to the
// lowest column. Empty for rows <= 0; all -1 when columns <= 0 or the span does not hold
// exactly rows x columns values. Time is cubic in rows + columns, memory linear.
std::vector<std::int32_t> SolveAssignment(std::span<const double> costs, std::int32_t rows,
                                          std::int32_t columns);

}  // namespace quorbelix
