#include "renderer/attempt/detail_neighbours.h"

#include <string>

#include "core/diagnostic_log.h"
#include "renderer/attempt/canonical_references.h"

namespace quorbelix::native {

void RejectDetailNeighbour(int offset, std::string_view reason, bool& complete, std::int64_t& rejected) {
  if (detail::IsRetryableReferenceRejection(reason)) {
    complete = false;
  }
  ++rejected;
  WriteDiagnosticLogLine("render detail_consistency neighbor=" + std::to_string(offset) +
                         " rejected=" + std::string(reason));
}

}  // namespace quorbelix::native
