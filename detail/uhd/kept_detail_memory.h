#pragma once

namespace quorbelix {

// The working memory the detail stages keep between renders: the flows' and features' planes, the
// registrations' DIS instances and the crops' blurred windows. All of it is process-wide; one
// call empties it (the renderer's purge, the host's idle trim and global setdown).
void ReleaseKeptDetailMemory() noexcept;

}  // namespace quorbelix
