#pragma once
// The whole frame a frame time is centred on, kept inside the clip. Pure; any thread.

namespace quorbelix {

// floor(t + 0.5); when t, first and last are finite, first <= last and t lies within
// [first - 1, last + 1], clamped into [ceil(first), floor(last)] if that holds a frame.
double ClampedFrameCenter(double t, double clip_first, double clip_last);

}  // namespace quorbelix
