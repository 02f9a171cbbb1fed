#pragma once
// Which neighbouring frames serve as enhanced-detail references for a frame, with their
// weights: frames on a grid (every 2nd frame in mode 1, every 4th in mode 2) keep their own
// detail; frames between are pulled towards the nearest grid frames on each side, the nearer
// one weighted more. Pure; any thread.

#include <cstdint>
#include <vector>

namespace quorbelix {

struct EnhancedDetailReference {
  int offset = 0;       // from the current frame; negative is earlier
  float weight = 0.0f;  // in (0, 1]
};

// Empty for a mode other than 1 or 2; {0, 1} on the grid; otherwise (-f, 1 - f/p) and
// (p - f, f/p) with f the frame modulo the period p, never negative.
std::vector<EnhancedDetailReference> SelectEnhancedDetailReferences(std::int64_t frame, int mode);

}  // namespace quorbelix
