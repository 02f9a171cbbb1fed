/*
 * Translates between the tier numberings by searching one constant table on the column that
 * matches the input and returning another column of the same row. It also sorts decoder
 * descriptors into quality classes by their tier and sizes.
 */
#include "inference/liveportrait/decode_tier_mapping.h"

namespace quorbelix::inference {
namespace {

// The full row must stay first, because RowWhere answers the first row when nothing matches.
constexpr LivePortraitTierRow kRows[] = {
    {LivePortraitDecodeTier::kFull, PreviewTier::kFull, RenderPreviewTierLabel::kFull, 1},
    {LivePortraitDecodeTier::kPreview, PreviewTier::kPreview, RenderPreviewTierLabel::kPreview, 0},
    {LivePortraitDecodeTier::kEconomy, PreviewTier::kEconomy, RenderPreviewTierLabel::kEconomy, 2},
};

template <typename Match>
const LivePortraitTierRow& RowWhere(Match match) {
  for (const auto& row : kRows) {
    if (match(row)) return row;
  }
  return kRows[0];
}

}  // namespace

std::span<const LivePortraitTierRow> LivePortraitTierRows() { return kRows; }

PreviewTier PreviewTierFor(LivePortraitDecodeTier tier) {
  return RowWhere([tier](const LivePortraitTierRow& row) { return row.decode == tier; }).preview;
}

LivePortraitDecodeTier DecodeTierFor(PreviewTier tier) {
  return RowWhere([tier](const LivePortraitTierRow& row) { return row.preview == tier; }).decode;
}

RenderPreviewTierLabel RenderPreviewTierLabelFor(PreviewTier tier) {
  return RowWhere([tier](const LivePortraitTierRow& row) { return row.preview == tier; }).label;
}

// Searches the table itself instead of using RowWhere, whose fallback would turn a bad control
// value into the full tier. Here 0 gives preview, while 3 gives no tier.
std::optional<PreviewTier> PreviewTierForManualControl(std::int32_t value) {
  for (const auto& row : kRows) {
    if (row.manual_control == value) return row.preview;
  }
  return std::nullopt;
}

bool HasPreviewDecoderShape(const LivePortraitDecoderDescriptor& descriptor) {
  return descriptor.tier == LivePortraitDecodeTier::kPreview && descriptor.native_dimension == 256 &&
         descriptor.public_dimension == 256;
}

bool HasEconomyDecoderShape(const LivePortraitDecoderDescriptor& descriptor) {
  return descriptor.tier == LivePortraitDecodeTier::kEconomy && descriptor.native_dimension == 128 &&
         descriptor.public_dimension == 256;
}

// The two shapes need different tiers, so the order of the tests does not matter. An economy
// descriptor at 256 native matches neither and counts as full.
PreviewTier DecoderQualityClass(const LivePortraitDecoderDescriptor& descriptor) {
  if (HasEconomyDecoderShape(descriptor)) return PreviewTier::kEconomy;
  if (HasPreviewDecoderShape(descriptor)) return PreviewTier::kPreview;
  return PreviewTier::kFull;
}

}  // namespace quorbelix::inference
