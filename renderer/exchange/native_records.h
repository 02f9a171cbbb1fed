#pragma once
// Host-neutral value records of the native renderer that the host layer reads.

#include <string_view>

namespace quorbelix::native {

// The identity of this build of the native engine, shown by the host's About text and mixed into
// After Effects' render identities, so a new build never reuses an older build's cached frames.
constexpr std::string_view NativeBuildIdentity() { return "1.0.0.136-adaptive-preview-v1"; }

}  // namespace quorbelix::native
