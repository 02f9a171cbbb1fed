#pragma once
// The one mapping between the system's three tier numberings and the tier control:
//
//   decoder tier (LivePortraitDecodeTier)   0 full     1 preview  2 economy
//   adaptive preview tier (PreviewTier)     2 full     1 preview  0 economy
//   render telemetry label                  3 full     2 preview  1 economy
//   "manual_preview_tier" control value     1 Full     0 Preview  2 Economy
//
// Every conversion goes through the table below, so the numberings cannot drift apart. A value
// outside its numbering has no row: the conversions answer the full tier for it (the decoder's
// own rule for unknown tiers), except the control, whose out-of-range values are refused.
// Pure functions, callable from any thread.

#include <cstdint>
#include <optional>
#include <span>

#include "core/render_telemetry.h"
#include "inference/fingerprint/preview_tier.h"
#include "inference/liveportrait/decoder_descriptors.h"

namespace quorbelix::inference {

struct LivePortraitTierRow {
  LivePortraitDecodeTier decode;
  PreviewTier preview;
  RenderPreviewTierLabel label;
  std::int32_t manual_control;
};

// Full, preview, economy.
// Called by tests only; no product code calls it.
std::span<const LivePortraitTierRow> LivePortraitTierRows();

// Called by tests only; no product code calls it.
PreviewTier PreviewTierFor(LivePortraitDecodeTier tier);
// Called by tests only; no product code calls it.
LivePortraitDecodeTier DecodeTierFor(PreviewTier tier);
RenderPreviewTierLabel RenderPreviewTierLabelFor(PreviewTier tier);
// The tier a "manual_preview_tier" value asks for; empty outside 0 to 2.
std::optional<PreviewTier> PreviewTierForManualControl(std::int32_t value);

// Decoder shapes: preview is decoder tier preview at 256 native and 256 public; economy is
// decoder tier economy at 128 native and 256 public. The quality class of a descriptor is
// economy or preview for those shapes and full for every other descriptor (the 512 decoders
// and any moving tier served at another size).
bool HasPreviewDecoderShape(const LivePortraitDecoderDescriptor& descriptor);
bool HasEconomyDecoderShape(const LivePortraitDecoderDescriptor& descriptor);
PreviewTier DecoderQualityClass(const LivePortraitDecoderDescriptor& descriptor);

}  // namespace quorbelix::inference
