#pragma once
// The on-frame notice shown while the neural models are still loading: a banner with the two
// lines "AI MODEL INITIALIZING" and "TRY AGAIN IN A MOMENT" in white over a darkened band,
// centred on the rectangle being rendered.
//
// Frame rows count upward as in every PixelBufferView (imaging/pixel_views.h); the banner is
// drawn upright. Nothing here fails loudly: false means nothing was drawn and the caller logs
// and renders on. Allocates one banner mask of at most 150 x 760 bytes per call.

#include "imaging/pixel_views.h"

namespace quorbelix {

// Draws the notice of the given kind; only ViewerNotification::kColdRuntimeLoading draws.
// request_bounds, image_bounds and render_rect must be identical and at least 1 x 1, and the
// view must have 3 or 4 channels; otherwise nothing is drawn and false is returned. Returns what
// the mask overlay returned; any failure inside (allocation, text drawing) yields false.
bool CompositeViewerNotification(const PixelBufferView& view, const PixelBounds& request_bounds,
                                 const PixelBounds& image_bounds, const PixelBounds& render_rect,
                                 ViewerNotification kind);

// CompositeViewerNotification with ViewerNotification::kColdRuntimeLoading.
bool CompositeColdRuntimeLoadingNotification(const PixelBufferView& view, const PixelBounds& request_bounds,
                                             const PixelBounds& image_bounds, const PixelBounds& render_rect);

}  // namespace quorbelix
