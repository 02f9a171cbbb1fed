#pragma once

namespace quorbelix::native {

// The working memory a render keeps between frames below the host: the detail stages' (see
// detail/uhd/kept_detail_memory.h), the composite's planes and the host conversions' blocks. All
// of it is process-wide; one call empties it (the renderer's purge, the host's idle trim and
// global setdown).
void ReleaseKeptRenderMemory() noexcept;

}  // namespace quorbelix::native
