#pragma once
// The segmentation of a clip for tracking: the clip's whole frames cut into fixed segments of
// 120 frames, each solved over a window reaching 12 frames into each neighbour, every 6th segment
// starting a new selection chain; and the frames a geometry query at a time may analyse.
// Pure functions; any thread.

#include <cstdint>

namespace quorbelix {

struct SegmentFrames {
  std::int64_t first = 0;
  std::int64_t last = -1;
};

struct SegmentLayout {
  std::int64_t first_frame = 0;
  std::int64_t last_frame = -1;
  std::int32_t segment_length = 120;
  std::int32_t overlap = 12;
  std::int32_t restart_interval = 6;

  // last_frame >= first_frame, segment_length > 0, overlap >= 0, restart_interval > 0.
  bool Valid() const;
  // (frame clamped into the clip - first_frame) / segment_length.
  std::int64_t SegmentOf(std::int64_t frame) const;
  std::int64_t SegmentStart(std::int64_t segment) const;
  // min(start + segment_length - 1, last_frame).
  std::int64_t CoreLast(std::int64_t segment) const;
  // [max(first_frame, start - overlap), min(last_frame, start + segment_length + overlap - 1)].
  SegmentFrames Window(std::int64_t segment) const;
  bool IsRestart(std::int64_t segment) const;
  // The restart segment at or before the segment.
  std::int64_t ChainStart(std::int64_t segment) const;
  // The segment exists: its start lies within the clip.
  bool Exists(std::int64_t segment) const;
};

// {ceil(start), floor(end), 120, 12, 6} for finite bounds of magnitude below 9e15 with
// start <= end; the empty layout {0, -1, 120, 12, 6} (not valid) otherwise.
SegmentLayout ClipTrackingLayout(double clip_start, double clip_end);

// first_frame for a non-finite time, else floor(time) clamped into the clip.
// Called by tests only; no product code calls it.
std::int64_t ClampAnalysisFrame(double time, const SegmentLayout& layout);

// Every frame the geometry query at that time may analyse: the windows of the segments it
// solves (back to the chain start, and across a nearby restart boundary) plus one margin frame
// on each side, clipped to the clip; {0, -1} for an invalid layout.
SegmentFrames TrackingFrameRange(double time, const SegmentLayout& layout);

}  // namespace quorbelix
