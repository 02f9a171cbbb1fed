#pragma once
// The cubic ramp the temporal weights are shaped with.

namespace quorbelix {

// S(t) = t^2 (3 - 2t) with t clamped to [0, 1]; 0 for a value that is not a number.
double Smoothstep(double t);

}  // namespace quorbelix
