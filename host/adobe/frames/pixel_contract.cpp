/*
 * Decides which host pixel formats are accepted, describes host worlds to the frame converters,
 * copies worlds byte for byte, and answers small questions about aspect, scale and fields. Format
 * codes queried from a host suite are reduced to a channel layout and a component type, and
 * PixelContractForHost turns that pair into a contract, so the table of accepted formats lives in
 * one place. The contract then feeds AdobeWorldLayout, whose layout the two world conversions wrap
 * in a view. No state is kept between calls: a suite is held for the scope of one query, which
 * marks it succeeded once the host has answered.
 */
#include "host/adobe/frames/pixel_contract.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <utility>

#include "host/adobe/host_access/suite_scope.h"
#include "imaging/row_blocks.h"

namespace quorbelix::adobe {
namespace {

using native::ChannelLayout;
using native::ComponentType;

// Four channels of 1, 2 or 4 bytes each. The 0 for other component types is what
// CopyExactAdobeWorld tests to refuse them.
std::int64_t BytesPerPixel(ComponentType component) {
  switch (component) {
    case ComponentType::kUInt8: return 4;
    case ComponentType::kUInt16: return 8;
    case ComponentType::kFloat32: return 16;
    default: return 0;
  }
}

// Admits an image whose row offsets can be computed in 64 bits. Row bytes may be negative, for
// rows that walk down in memory; their magnitude has to hold one row of pixels, so 100 pixels at 8
// bits need at least 400 in either direction.
template <typename Image>
bool UsableImage(const Image& image, std::int64_t bpp) {
  if (image.base == nullptr || image.width == 0 || image.height == 0 || image.row_bytes == 0) return false;
  // The smallest 64-bit value has no positive counterpart, so the negation on the next line would
  // overflow.
  if (image.row_bytes == std::numeric_limits<std::int64_t>::min()) return false;
  const std::int64_t magnitude = image.row_bytes < 0 ? -image.row_bytes : image.row_bytes;
  if (magnitude < bpp * image.width) return false;
  // The last row starts (height − 1) × row bytes from the base. Dividing the limit keeps the test
  // itself from overflowing, and a single row is let through first because its divisor would be
  // zero.
  return image.height == 1 || magnitude <= std::numeric_limits<std::int64_t>::max() / (image.height - 1);
}

// The bytes an image's rows cover, from the lowest address to one past the highest.
template <typename Image>
std::pair<std::uintptr_t, std::uintptr_t> RowSpan(const Image& image, std::size_t row) {
  const auto base = reinterpret_cast<std::uintptr_t>(image.base);
  // With negative row bytes the last row is the lowest in memory. Base 1000 with 3 rows of −100
  // bytes and 80 bytes of pixels gives last = −200, hence the span from 800 to 1080.
  const std::int64_t last = static_cast<std::int64_t>(image.height - 1) * image.row_bytes;
  const std::uintptr_t low = last < 0 ? base - static_cast<std::uintptr_t>(-last) : base;
  const std::uintptr_t high = (last < 0 ? base : base + static_cast<std::uintptr_t>(last)) + row;
  return {low, high};
}

// Compares half-open spans, so images that merely touch do not overlap. Padding between rows
// counts as covered: two images side by side in one buffer are reported as overlapping although
// they share no pixel.
bool Overlap(const ConstImage8& source, const MutableImage8& destination, std::size_t row) {
  const auto [source_low, source_high] = RowSpan(source, row);
  const auto [destination_low, destination_high] = RowSpan(destination, row);
  return source_low < destination_high && destination_low < source_high;
}

// The world suite's format of an After Effects world, or nothing.
std::optional<PF_PixelFormat> AfterEffectsFormat(const PF_InData* in_data, const PF_EffectWorld* world,
                                                 PF_Err& error) {
  SuiteScope<PF_WorldSuite2> suite(in_data, kPFWorldSuite, kPFWorldSuiteVersion2);
  if (!suite || suite->PF_GetPixelFormat == nullptr) {
    error = PF_Err_INVALID_CALLBACK;
    return std::nullopt;
  }
  PF_PixelFormat format = PF_PixelFormat_INVALID;
  error = suite->PF_GetPixelFormat(world, &format);
  // A query that failed leaves the scope unmarked, which decides whether a failing release is
  // reported.
  suite.SetSucceeded(error == PF_Err_NONE);
  if (error != PF_Err_NONE) return std::nullopt;
  return format;
}

}  // namespace

// The component type is stored before the decision, so a refused contract still tells which type
// was asked for. Row order, colour encoding and alpha transform keep the struct's defaults in
// every contract made here, so a caller that needs an alpha transform sets it afterwards.
AdobePixelContract PixelContractForHost(HostFamily host, ChannelLayout layout, ComponentType component) {
  AdobePixelContract contract;
  contract.component_type = component;
  if (host == HostFamily::kAfterEffects && layout == ChannelLayout::kArgb &&
      (component == ComponentType::kUInt8 || component == ComponentType::kUInt16 ||
       component == ComponentType::kFloat32)) {
    contract.channel_layout = ChannelLayout::kArgb;
    contract.alpha = native::AlphaAssociation::kPremultiplied;
    contract.supported = 1;
  } else if (host == HostFamily::kPremiere &&
             (layout == ChannelLayout::kBgra || layout == ChannelLayout::kArgb) &&
             (component == ComponentType::kUInt8 || component == ComponentType::kFloat32)) {
    contract.channel_layout = layout;
    contract.alpha = native::AlphaAssociation::kStraight;
    contract.supported = 1;
  } else {
    // `supported` stays at its default 0 on this path, and that is what marks the refusal.
    contract.channel_layout = static_cast<ChannelLayout>(0);
    contract.alpha = native::AlphaAssociation::kNone;
  }
  return contract;
}

AdobePixelContract AfterEffectsWorldContract(const PF_InData* in_data, const PF_EffectWorld* world) {
  // After Effects is accepted with kArgb alone, so asking for kRgb yields the refused contract
  // without building it by hand.
  const AdobePixelContract unsupported =
      PixelContractForHost(HostFamily::kAfterEffects, ChannelLayout::kRgb, ComponentType::kUInt8);
  if (in_data == nullptr || world == nullptr) return unsupported;
  PF_Err error = PF_Err_NONE;
  const std::optional<PF_PixelFormat> format = AfterEffectsFormat(in_data, world, error);
  if (!format) return unsupported;
  switch (*format) {
    case PF_PixelFormat_ARGB32:
      return PixelContractForHost(HostFamily::kAfterEffects, ChannelLayout::kArgb, ComponentType::kUInt8);
    case PF_PixelFormat_ARGB64:
      return PixelContractForHost(HostFamily::kAfterEffects, ChannelLayout::kArgb, ComponentType::kUInt16);
    case PF_PixelFormat_ARGB128:
      return PixelContractForHost(HostFamily::kAfterEffects, ChannelLayout::kArgb, ComponentType::kFloat32);
    default: return unsupported;
  }
}

// Each host has its own suite and its own format codes, so the application id selects the branch.
// `contract` is assigned just before a PF_Err_NONE return; on an error the caller's value is
// unchanged.
PF_Err ResolvePixelContract(const PF_InData* in_data, const PF_EffectWorld* input,
                            const PF_EffectWorld* output, AdobePixelContract& contract) {
  if (in_data == nullptr) return PF_Err_UNRECOGNIZED_PARAM_TYPE;
  if (in_data->appl_id == PF_ApplId_AFTER_EFFECTS) {
    SuiteScope<PF_WorldSuite2> suite(in_data, kPFWorldSuite, kPFWorldSuiteVersion2);
    if (!suite || suite->PF_GetPixelFormat == nullptr) return PF_Err_INVALID_CALLBACK;
    PF_PixelFormat in_format = PF_PixelFormat_INVALID;
    PF_PixelFormat out_format = PF_PixelFormat_INVALID;
    if (PF_Err err = suite->PF_GetPixelFormat(input, &in_format)) return err;
    if (PF_Err err = suite->PF_GetPixelFormat(output, &out_format)) return err;
    suite.SetSucceeded(true);
    // Both worlds have to be 8-bit ARGB on this path; AfterEffectsWorldContract is the function
    // that also maps the 16-bit and float formats.
    if (in_format != PF_PixelFormat_ARGB32 || out_format != PF_PixelFormat_ARGB32)
      return PF_Err_BAD_CALLBACK_PARAM;
    contract = PixelContractForHost(HostFamily::kAfterEffects, ChannelLayout::kArgb, ComponentType::kUInt8);
    return PF_Err_NONE;
  }
  if (in_data->appl_id == PF_ApplId_PREMIERE) {
    SuiteScope<PF_PixelFormatSuite1> suite(in_data, kPFPixelFormatSuite, kPFPixelFormatSuiteVersion1);
    if (!suite || suite->GetPixelFormat == nullptr) return PF_Err_INVALID_CALLBACK;
    PrPixelFormat in_format = PrPixelFormat_Invalid;
    PrPixelFormat out_format = PrPixelFormat_Invalid;
    if (PF_Err err = suite->GetPixelFormat(input, &in_format)) return err;
    if (PF_Err err = suite->GetPixelFormat(output, &out_format)) return err;
    // Marked before the formats are judged: the suite did its work even when the formats turn out
    // to be refused.
    suite.SetSucceeded(true);
    // Once the formats are known to be equal, the switch on the input's format settles both
    // worlds.
    if (in_format != out_format) return PF_Err_BAD_CALLBACK_PARAM;
    switch (in_format) {
      case PrPixelFormat_BGRA_4444_8u:
        contract = PixelContractForHost(HostFamily::kPremiere, ChannelLayout::kBgra, ComponentType::kUInt8);
        return PF_Err_NONE;
      case PrPixelFormat_ARGB_4444_8u:
        contract = PixelContractForHost(HostFamily::kPremiere, ChannelLayout::kArgb, ComponentType::kUInt8);
        return PF_Err_NONE;
      case PrPixelFormat_BGRA_4444_32f:
        contract = PixelContractForHost(HostFamily::kPremiere, ChannelLayout::kBgra, ComponentType::kFloat32);
        return PF_Err_NONE;
      default: return PF_Err_BAD_CALLBACK_PARAM;
    }
  }
  return PF_Err_UNRECOGNIZED_PARAM_TYPE;
}

// All checks come before the first write, so results 1 and 2 leave the destination untouched. The
// two row strides may differ in size and sign. Only pixel bytes are copied, so the padding at the
// end of destination rows keeps its contents.
int CopyExactAdobeWorld(const ConstImage8& source, const MutableImage8& destination,
                        ComponentType component) {
  const std::int64_t bpp = BytesPerPixel(component);
  if (bpp == 0 || !UsableImage(source, bpp) || !UsableImage(destination, bpp)) return 1;
  if (source.width != destination.width || source.height != destination.height) return 2;
  const std::size_t row = static_cast<std::size_t>(bpp) * source.width;
  const auto copy_row = [&](std::int64_t y) {
    // The offset is signed, so a negative stride steps back from the base. memmove is needed
    // because a source row and its destination row may share bytes when the images overlap.
    std::memmove(static_cast<unsigned char*>(destination.base) + y * destination.row_bytes,
                 static_cast<const unsigned char*>(source.base) + y * source.row_bytes, row);
  };
  // Rows of two separate worlds are independent and go to the shared row loop; worlds that share
  // memory are copied in row order, as the overlap-safe contract needs.
  if (Overlap(source, destination, row) || source.height > std::numeric_limits<int>::max()) {
    for (std::int64_t y = 0; y < source.height; ++y) copy_row(y);
    return 0;
  }
  ForRows(static_cast<int>(source.height), source.width, [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) copy_row(y);
  });
  return 0;
}

int CopyExactArgb8(const ConstImage8& source, const MutableImage8& destination) {
  return CopyExactAdobeWorld(source, destination, ComponentType::kUInt8);
}

// The image views borrow the worlds' pixels. Of the destination only the pixels change; its own
// fields are just read.
int CopyExactAdobeWorld(const PF_EffectWorld& source, PF_EffectWorld& destination, ComponentType component) {
  return CopyExactAdobeWorld(
      ConstImage8{source.data, source.rowbytes, static_cast<std::uint32_t>(source.width),
                  static_cast<std::uint32_t>(source.height)},
      MutableImage8{destination.data, destination.rowbytes, static_cast<std::uint32_t>(destination.width),
                    static_cast<std::uint32_t>(destination.height)},
      component);
}

native::FrameLayout AdobeWorldLayout(const PF_EffectWorld& world, const AdobePixelContract& contract,
                                     const native::FrameExtent& full, const native::FrameExtent& valid) {
  native::FrameLayout layout;
  layout.bounds = full;
  layout.valid = valid;
  // Taken from the world and not derived from the width, because host rows may carry padding.
  layout.row_bytes = world.rowbytes;
  layout.component_type = contract.component_type;
  layout.channel_layout = contract.channel_layout;
  layout.row_order = contract.row_order;
  layout.alpha = contract.alpha;
  layout.color_encoding = contract.color_encoding;
  return layout;
}

// The choice of converter rests on the component type alone. `supported` is not read here, so
// testing it is left to the caller.
FrameConversion ConvertAdobeWorldToOwned(const PF_EffectWorld& world, const AdobePixelContract& contract,
                                         const native::FrameExtent& full, const native::FrameExtent& valid) {
  const native::FrameView view{world.data, AdobeWorldLayout(world, contract, full, valid)};
  switch (contract.component_type) {
    case ComponentType::kFloat32:
      return ConvertAdobeFloat32ToOwnedRgbaFloat32(view, contract.alpha_transform);
    case ComponentType::kUInt16: return ConvertAdobe16ToOwnedRgbaFloat32(view, contract.alpha_transform);
    case ComponentType::kUInt8: return ConvertAdobe8ToOwnedRgbaFloat32(view, contract.alpha_transform);
    default: return {FrameConversionStatus::kUnsupportedFormat, std::nullopt};
  }
}

// No switch is needed, since the shared converter picks by the view's component type itself. A
// reader started by `follow` may hold the frame after this call, but the view borrows the world's
// pixels.
SharedFrameConversion ConvertAdobeWorldToShared(const PF_EffectWorld& world,
                                                const AdobePixelContract& contract,
                                                const native::FrameExtent& full,
                                                const native::FrameExtent& valid,
                                                const ConversionFollower& follow) {
  const native::FrameView view{world.data, AdobeWorldLayout(world, contract, full, valid)};
  return ConvertAdobeToSharedRgbaFloat32(view, contract.alpha_transform, follow);
}

std::optional<native::PixelAspectRatio> NormalizedPixelAspect(const PF_RationalScale& ratio) {
  if (ratio.num <= 0 || ratio.den == 0) return std::nullopt;
  const std::uint32_t numerator = static_cast<std::uint32_t>(ratio.num);
  // Both numbers are non-zero here, so the divisor is at least 1. For example, 1440/1080 has the
  // divisor 360 and becomes 4/3.
  const std::uint32_t divisor = std::gcd(numerator, ratio.den);
  return native::PixelAspectRatio{numerator / divisor, ratio.den / divisor};
}

bool NormalizedRenderScale(const PF_RationalScale& horizontal, const PF_RationalScale& vertical) {
  const auto x = NormalizedPixelAspect(horizontal);
  const auto y = NormalizedPixelAspect(vertical);
  // Comparing reduced ratios lets 2/4 match 1/2. Scales of 1/2 and 1/3 fail as unequal, and 2/1 on
  // both axes fails because it enlarges.
  return x && y && *x == *y && x->denominator >= x->numerator;
}

bool MediaReportsInterlaced(const PF_InData* in_data) {
  if (in_data == nullptr || in_data->appl_id != PF_ApplId_PREMIERE) return false;
  SuiteScope<PF_UtilitySuite> suite(in_data, kPFUtilitySuite, kPFUtilitySuiteVersion4);
  if (!suite || suite->GetMediaFieldType == nullptr) return false;
  A_long field_type = 0;
  if (suite->GetMediaFieldType(in_data->effect_ref, &field_type) != PF_Err_NONE) return false;
  // The query has worked whatever value it gave, so the mark comes before the range test.
  suite.SetSucceeded(true);
  return field_type >= 1 && field_type <= 3;
}

}  // namespace quorbelix::adobe
