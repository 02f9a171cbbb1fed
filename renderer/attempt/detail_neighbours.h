#pragma once
// The rejection of one detail-consistency neighbour: the walk counts it, writes why, and clears
// the attempt's completeness flag when the reason may go away on a retry
// (detail::IsRetryableReferenceRejection).
//
// Threading: the render worker thread.

#include <cstdint>
#include <string_view>

namespace quorbelix::native {

// Writes "render detail_consistency neighbor=<offset> rejected=<reason>" to the diagnostic log,
// increments `rejected` and, for a retryable reason, clears `complete`.
void RejectDetailNeighbour(int offset, std::string_view reason, bool& complete, std::int64_t& rejected);

}  // namespace quorbelix::native
