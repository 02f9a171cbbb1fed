#pragma once

namespace quorbelix {

// The working memory the detail stages keep between renders: the flows' and features' planes, the
// registrations' DIS instances, the crops' blurred windows and the UHD source's native planes.
// All of it is process-wide; one call empties it (the renderer's purge, the host's idle trim and
// global setdown).
void ReleaseKeptDetailMemory() noexcept;

}  // namespace quorbelix
