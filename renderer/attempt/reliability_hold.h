#pragma once
// The hold of a per-frame measure (a region's source reliability, the face mask's validity) over
// the current frame and up to two frames on each side, weighted 1, 2, 3, 2, 1.
//
// Threading: pure.

#include <span>

namespace quorbelix::native {

struct HoldSample {
  int offset = 0;        // -2 to +2
  bool present = false;  // an analysis exists for that frame
  bool usable = false;   // the measure on that frame may be used
  float value = 0.0F;
};

// Samples outside -2..+2 are ignored and a later sample of an offset replaces an earlier one.
// The centre must be present (its usable flag is not read), else NaN. A side's outer sample
// counts only together with its inner one; the two sides are independent.
float HoldTriangular(std::span<const HoldSample> samples);

}  // namespace quorbelix::native
