#pragma once
// Which host worlds the effect accepts, the exact pass-through copy, and the small host queries
// that decide pass-through (pixel aspect, render scale, interlacing).
//
// Suites are acquired for each query and released before it returns; a release that fails after
// a successful query writes "adobe suite release failed: " and the suite's name.

#include <cstdint>
#include <optional>

#include "host/adobe/frames/owned_frame.h"
#include "platform/host_sdk/effect_api.h"
#include "renderer/exchange/native_records.h"

namespace quorbelix::adobe {

enum class HostFamily : std::uint8_t {
  kAfterEffects = 1,
  kPremiere = 2,
};

// What a host world must be; copied by value. `supported` 0 rejects the world.
struct AdobePixelContract {
  native::ChannelLayout channel_layout = native::ChannelLayout::kRgb;
  std::uint8_t row_order = 0;
  native::AlphaAssociation alpha = native::AlphaAssociation::kNone;
  native::ColorEncoding color_encoding = 2;
  AlphaTransform alpha_transform = AlphaTransform::kNone;
  std::uint8_t spare = 0;
  native::ComponentType component_type = native::ComponentType::kUInt8;
  std::uint8_t supported = 0;
};
static_assert(sizeof(AdobePixelContract) == 8);

// After Effects: ARGB at 8, 16 or 32-bit float, premultiplied. Premiere Pro: BGRA or ARGB at 8
// bits or float, straight. Anything else is unsupported (with the component type asked).
AdobePixelContract PixelContractForHost(HostFamily host, native::ChannelLayout layout,
                                        native::ComponentType component);

// The contract of an After Effects world, from the world suite's pixel format; unsupported for a
// null world or record, a missing suite or function, or an unknown format.
AdobePixelContract AfterEffectsWorldContract(const PF_InData* in_data, const PF_EffectWorld* world);

// The contract both worlds of a render share: 0 with the contract filled; 514 for a null record or
// an unknown host; 515 when a suite or its query is missing; 516 for formats the host's contract
// refuses or that differ between the worlds (Premiere Pro); a query's own error as is.
PF_Err ResolvePixelContract(const PF_InData* in_data, const PF_EffectWorld* input,
                            const PF_EffectWorld* output, AdobePixelContract& contract);

// A rectangle of pixels as left, top, right, bottom (right and bottom excluded).
struct PixelRect {
  std::int64_t left = 0;
  std::int64_t top = 0;
  std::int64_t right = 0;
  std::int64_t bottom = 0;
  std::int64_t width() const { return right - left; }
  std::int64_t height() const { return bottom - top; }
  bool Empty() const { return left >= right || top >= bottom; }
  native::FrameExtent Extent() const { return {left, top, right, bottom}; }
};

// A host world's pixels, whatever their component type (it travels beside the image).
struct ConstImage8 {
  const void* base = nullptr;
  std::int64_t row_bytes = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
struct MutableImage8 {
  void* base = nullptr;
  std::int64_t row_bytes = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Copies every row exactly (overlap-safe): 0 copied; 1 an invalid image or a component type other
// than 8-bit, 16-bit or float; 2 the sizes differ.
int CopyExactAdobeWorld(const ConstImage8& source, const MutableImage8& destination,
                        native::ComponentType component);
// Called by tests only; no product code calls it.
int CopyExactArgb8(const ConstImage8& source, const MutableImage8& destination);
// The same for two host worlds: every row of `source` into `destination`.
int CopyExactAdobeWorld(const PF_EffectWorld& source, PF_EffectWorld& destination,
                        native::ComponentType component);

// The layout of a host world under a contract: bounds `full` (the world's size), valid region
// `valid`, the world's row bytes and the contract's component type, channel layout, row order,
// alpha and colour encoding; square pixels and no fields.
native::FrameLayout AdobeWorldLayout(const PF_EffectWorld& world, const AdobePixelContract& contract,
                                     const native::FrameExtent& full, const native::FrameExtent& valid);

// The input conversion of a host world under a contract: the world's pixels viewed with bounds
// `full` (the world's size) and valid region `valid`, in the contract's channel layout, row order,
// alpha and colour encoding, read at its component type (8-bit, 16-bit or float) with its alpha
// transform, into an owned frame of the valid region's size. The conversion's own status on
// failure; kUnsupportedFormat for another component type.
FrameConversion ConvertAdobeWorldToOwned(const PF_EffectWorld& world, const AdobePixelContract& contract,
                                         const native::FrameExtent& full, const native::FrameExtent& valid);
// ConvertAdobeWorldToOwned into a shared frame that `follow` sees before its rows are written
// (ConvertAdobeToSharedRgbaFloat32).
SharedFrameConversion ConvertAdobeWorldToShared(const PF_EffectWorld& world,
                                                const AdobePixelContract& contract,
                                                const native::FrameExtent& full,
                                                const native::FrameExtent& valid,
                                                const ConversionFollower& follow);

// A ratio reduced by its greatest common divisor; empty for a numerator ≤ 0 or a zero denominator.
std::optional<native::PixelAspectRatio> NormalizedPixelAspect(const PF_RationalScale& ratio);
// True only for two valid, equal (after reduction) scales of at most 1.
bool NormalizedRenderScale(const PF_RationalScale& horizontal, const PF_RationalScale& vertical);
// Premiere Pro only: whether the clip's media field type is 1, 2 or 3. Failures read as progressive.
bool MediaReportsInterlaced(const PF_InData* in_data);

}  // namespace quorbelix::adobe
