#pragma once
// Holds generated detail steady over time: pulls the fine generated texture of the current
// enhanced-detail frame towards the fine texture of one or two reference frames, carried along a
// refined flow between the aligned decodes, only within the same feature class, where the
// coverage is real on both sides, the decodes agree in colour, the flow is trusted and (except
// around the lips) the textures already agree. The result is a native RGB correction, bounded to
// +-0.12 per channel, that the render adds to the frame's generated detail.
//
// The reference frames come from the caller's loader, called on the calling thread one after the
// other; pixel passes run on the row loop in stripes of 64, the cancel callback asked before each.

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "core/status.h"
#include "detail/generated/enhanced_detail_frame.h"
#include "imaging/row_blocks.h"

namespace quorbelix {

struct EnhancedDetailDiagnostics {
  int accepted = 0;                  // references that contributed to at least one pixel
  int rejected = 0;                  // references unusable or contributing nothing
  std::uint64_t changed_pixels = 0;  // native pixels with a non-zero correction
  bool retryable_failure = false;    // a reference failed to load, was malformed, or its flow failed
};

// Fills the frame for a frame offset; status 1 means cancelled.
using EnhancedDetailFrameLoader = std::function<Status(int offset, EnhancedDetailFrame& frame)>;

// The correction is empty (nothing to change) or side x side x 3 floats, rows top to bottom, RGB
// interleaved. Mode 0 off, 1 (pull 0.65) or 2 (pull 0.9); at most two references with offsets
// -4..4 that differ and weights in (0, 1] summing to at most 1.
Status StabilizeEnhancedDetailReferences(const EnhancedDetailFrame& current, int mode,
                                         std::span<const EnhancedDetailReference> references,
                                         const EnhancedDetailFrameLoader& loader,
                                         std::vector<float>& correction,
                                         EnhancedDetailDiagnostics& diagnostics,
                                         const CancelCallback& cancel);

// The same with the previous and the next frame as references, half each.
// Called by tests and benchmarks only; no product code calls it.
Status StabilizeEnhancedDetail(const EnhancedDetailFrame& current, int mode,
                               const EnhancedDetailFrameLoader& loader, std::vector<float>& correction,
                               EnhancedDetailDiagnostics& diagnostics, const CancelCallback& cancel);

}  // namespace quorbelix
