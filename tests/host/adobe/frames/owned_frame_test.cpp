#include "host/adobe/frames/owned_frame.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace quorbelix::adobe {
namespace {

using native::AlphaAssociation;
using native::ChannelLayout;
using native::ComponentType;
using native::FrameExtent;
using native::FrameLayout;

constexpr float kInverse255 = 1.0f / 255.0f;  // 8-bit values read as multiples of the float nearest 1/255

// A host buffer with padding and a valid region inset from its bounds, filled with a guard byte.
struct HostBuffer {
  std::vector<unsigned char> bytes;
  FrameLayout layout;

  HostBuffer(ComponentType component, ChannelLayout channels, std::uint8_t row_order, AlphaAssociation alpha,
             FrameExtent bounds, FrameExtent valid, std::int64_t padding = 24) {
    layout.bounds = bounds;
    layout.valid = valid;
    layout.component_type = component;
    layout.channel_layout = channels;
    layout.row_order = row_order;
    layout.alpha = alpha;
    layout.color_encoding = 2;
    layout.row_bytes = layout.width() * layout.bytes_per_pixel() + padding;
    bytes.assign(static_cast<std::size_t>(layout.row_bytes * layout.height()), 0xA5);
  }
  native::FrameView View() const { return {bytes.data(), layout}; }
  native::MutableFrameView MutableView() { return {bytes.data(), layout}; }
  std::vector<unsigned char> ValidBytes() const {
    std::vector<unsigned char> out;
    for (std::int64_t y = layout.valid.y0; y < layout.valid.y1; ++y) {
      const auto [row, size] = View().ValidRowBytes(y);
      out.insert(out.end(), row, row + size);
    }
    return out;
  }
};

struct RoundTripCase {
  ComponentType component;
  ChannelLayout channels;
  std::uint8_t row_order;
};

class RoundTripTest : public ::testing::TestWithParam<RoundTripCase> {};

// Names a case by component, channel order and row order; parameters print the same way.
std::string RoundTripName(const RoundTripCase& c) {
  return std::string(c.component == ComponentType::kUInt16 ? "UInt16" : "UInt8") +
         (c.channels == ChannelLayout::kBgra ? "Bgra" : "Argb") + (c.row_order == 0 ? "TopDown" : "BottomUp");
}
void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << RoundTripName(c); }

// Host to owned float to host gives back every byte, for every representable 8- and 16-bit value,
// in both row orders and with a valid region inset in a padded buffer.
TEST_P(RoundTripTest, IsLosslessForEveryRepresentableValue) {
  const RoundTripCase& c = GetParam();
  const bool sixteen = c.component == ComponentType::kUInt16;
  const std::uint32_t top_value = sixteen ? 32768 : 255;
  const std::int64_t pixels = (top_value + 1 + 3) / 4;  // every value appears in some channel
  const std::int64_t width = 61;
  const std::int64_t height = (pixels + width - 1) / width;
  const FrameExtent bounds{-3, 5, width + 4, height + 9};
  const FrameExtent valid{-1, 7, width - 1, height + 7};
  HostBuffer source(c.component, c.channels, c.row_order, AlphaAssociation::kPremultiplied, bounds, valid);
  std::uint32_t next = 0;
  for (std::int64_t y = valid.y0; y < valid.y1; ++y) {
    auto [row, size] = source.MutableView().WritableRowBytes(y);
    for (std::int64_t i = 0; i < size / (sixteen ? 2 : 1); ++i, next = (next + 1) % (top_value + 1)) {
      if (sixteen) {
        const std::uint16_t v = static_cast<std::uint16_t>(next);
        std::memcpy(row + 2 * i, &v, 2);
      } else {
        row[i] = static_cast<unsigned char>(next);
      }
    }
  }
  const FrameConversion owned = sixteen
                                    ? ConvertAdobe16ToOwnedRgbaFloat32(source.View(), AlphaTransform::kNone)
                                    : ConvertAdobe8ToOwnedRgbaFloat32(source.View(), AlphaTransform::kNone);
  ASSERT_EQ(owned.status, FrameConversionStatus::kOk);
  ASSERT_TRUE(owned.frame->IsValid());
  EXPECT_EQ(owned.frame->layout().bounds, valid);
  // The owned frame's top row is the source's first valid row top-down, its last bottom-up.
  const auto top = source.View().ValidRowBytes(c.row_order == 0 ? valid.y0 : valid.y1 - 1).first;
  std::uint16_t first_unit = top[0];
  if (sixteen) std::memcpy(&first_unit, top, 2);
  const float first = sixteen ? first_unit * (1.0f / 32768.0f) : first_unit * kInverse255;
  EXPECT_EQ(owned.frame->pixels()[c.channels == ChannelLayout::kArgb ? 3 : 2], first);

  HostBuffer target(c.component, c.channels, c.row_order, AlphaAssociation::kPremultiplied, bounds, valid);
  // What the target must hold afterwards: the source's valid rows, and its own bytes elsewhere.
  HostBuffer expected = target;
  for (std::int64_t y = valid.y0; y < valid.y1; ++y) {
    const auto [from, size] = source.View().ValidRowBytes(y);
    std::memcpy(expected.MutableView().WritableRowBytes(y).first, from, static_cast<std::size_t>(size));
  }
  const FrameConversionStatus back =
      sixteen ? ConvertOwnedRgbaFloat32ToAdobe16(*owned.frame, target.MutableView(), AlphaTransform::kNone)
              : ConvertOwnedRgbaFloat32ToAdobe8(*owned.frame, target.MutableView(), AlphaTransform::kNone);
  ASSERT_EQ(back, FrameConversionStatus::kOk);
  EXPECT_EQ(target.bytes, expected.bytes);
}

INSTANTIATE_TEST_SUITE_P(Worlds, RoundTripTest,
                         ::testing::Values(RoundTripCase{ComponentType::kUInt8, ChannelLayout::kArgb, 0},
                                           RoundTripCase{ComponentType::kUInt8, ChannelLayout::kArgb, 1},
                                           RoundTripCase{ComponentType::kUInt8, ChannelLayout::kBgra, 0},
                                           RoundTripCase{ComponentType::kUInt8, ChannelLayout::kBgra, 1},
                                           RoundTripCase{ComponentType::kUInt16, ChannelLayout::kArgb, 0},
                                           RoundTripCase{ComponentType::kUInt16, ChannelLayout::kArgb, 1}),
                         [](const auto& test_info) { return RoundTripName(test_info.param); });

// A conversion into a shared frame gives the owned conversion's values, and a reader its follower
// starts on another thread, taking each row once it is written (from the last row up, as render
// images lend the frame), sees the final values.
TEST(OwnedFrameTest, ASharedConversionIsFollowedRowByRowAsItIsWritten) {
  struct Case {
    ComponentType component;
    ChannelLayout channels;
    std::uint8_t row_order;
    AlphaTransform transform;
  };
  for (const Case& c : {Case{ComponentType::kUInt8, ChannelLayout::kBgra, 0, AlphaTransform::kNone},
                        Case{ComponentType::kUInt8, ChannelLayout::kArgb, 1, AlphaTransform::kUnpremultiply},
                        Case{ComponentType::kUInt16, ChannelLayout::kArgb, 0, AlphaTransform::kNone},
                        Case{ComponentType::kFloat32, ChannelLayout::kBgra, 1, AlphaTransform::kNone}}) {
    SCOPED_TRACE(static_cast<int>(c.component));
    HostBuffer buffer(c.component, c.channels, c.row_order, AlphaAssociation::kPremultiplied, {0, 0, 37, 301},
                      {2, 3, 35, 299});
    for (std::size_t i = 0; i < buffer.bytes.size(); ++i)
      buffer.bytes[i] = static_cast<unsigned char>(i * 7 + 3);
    if (c.component == ComponentType::kFloat32) {
      auto* floats = reinterpret_cast<float*>(buffer.bytes.data());
      for (std::size_t i = 0; i < buffer.bytes.size() / 4; ++i)
        floats[i] = static_cast<float>(i % 97) / 96.0f;
    }
    const FrameConversion owned = c.component == ComponentType::kUInt8
                                      ? ConvertAdobe8ToOwnedRgbaFloat32(buffer.View(), c.transform)
                                  : c.component == ComponentType::kUInt16
                                      ? ConvertAdobe16ToOwnedRgbaFloat32(buffer.View(), c.transform)
                                      : ConvertAdobeFloat32ToOwnedRgbaFloat32(buffer.View(), c.transform);
    ASSERT_TRUE(owned.frame);
    std::vector<float> followed;
    std::thread reader;
    const SharedFrameConversion shared =
        ConvertAdobeToSharedRgbaFloat32(buffer.View(), c.transform,
                                        [&](const std::shared_ptr<const OwnedRgbaFloat32Frame>& frame,
                                            const std::shared_ptr<const RowsWritten>& rows) {
                                          reader = std::thread([frame, rows, &followed] {
                                            const std::int64_t width = frame->width();
                                            followed.assign(frame->pixels().size(), -1.0f);
                                            for (std::int64_t row = frame->height() - 1; row >= 0; --row) {
                                              if (!rows->Wait(row)) return;
                                              std::copy_n(frame->pixels().data() + row * width * 4, width * 4,
                                                          followed.data() + row * width * 4);
                                            }
                                          });
                                        });
    ASSERT_TRUE(reader.joinable());
    reader.join();
    ASSERT_EQ(shared.status, FrameConversionStatus::kOk);
    ASSERT_TRUE(shared.frame);
    EXPECT_TRUE(shared.frame->layout().valid == owned.frame->layout().valid);
    EXPECT_EQ(shared.frame->layout().alpha, owned.frame->layout().alpha);
    EXPECT_TRUE(std::equal(shared.frame->pixels().begin(), shared.frame->pixels().end(),
                           owned.frame->pixels().begin(), owned.frame->pixels().end(),
                           [](float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }));
    EXPECT_TRUE(std::equal(followed.begin(), followed.end(), owned.frame->pixels().begin(),
                           owned.frame->pixels().end(),
                           [](float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }));
  }
  // A row the conversion never writes does not keep its reader waiting.
  RowsWritten rows(4);
  rows.Mark(0, 2);
  rows.Abandon();
  EXPECT_TRUE(rows.Wait(1));
  EXPECT_FALSE(rows.Wait(2));
  EXPECT_FALSE(rows.Wait(4));
}

// One pixel through a conversion: host channels in memory order -> R G B A floats.
std::vector<float> ReadPixel(ComponentType component, ChannelLayout channels, const void* pixel,
                             AlphaTransform transform = AlphaTransform::kNone) {
  HostBuffer buffer(component, channels, 0, AlphaAssociation::kPremultiplied, {0, 0, 1, 1}, {0, 0, 1, 1}, 0);
  std::memcpy(buffer.bytes.data(), pixel, static_cast<std::size_t>(buffer.layout.bytes_per_pixel()));
  const FrameConversion owned =
      component == ComponentType::kUInt8    ? ConvertAdobe8ToOwnedRgbaFloat32(buffer.View(), transform)
      : component == ComponentType::kUInt16 ? ConvertAdobe16ToOwnedRgbaFloat32(buffer.View(), transform)
                                            : ConvertAdobeFloat32ToOwnedRgbaFloat32(buffer.View(), transform);
  EXPECT_EQ(owned.status, FrameConversionStatus::kOk);
  if (!owned.frame) return {};
  return std::vector<float>(owned.frame->pixels().begin(), owned.frame->pixels().end());
}

// One R G B A float pixel written to a host pixel, returned in memory order.
template <typename T>
std::vector<T> WritePixel(std::vector<float> rgba, AlphaTransform transform = AlphaTransform::kNone,
                          AlphaAssociation frame_alpha = AlphaAssociation::kPremultiplied) {
  OwnedRgbaFloat32Frame frame = OwnedRgbaFloat32Frame::Create({0, 0, 1, 1}, frame_alpha, 2, {1, 1}, 0);
  frame.pixels().assign(rgba.begin(), rgba.end());
  const ComponentType component = std::is_same_v<T, std::uint8_t>    ? ComponentType::kUInt8
                                  : std::is_same_v<T, std::uint16_t> ? ComponentType::kUInt16
                                                                     : ComponentType::kFloat32;
  const AlphaAssociation target_alpha =
      transform == AlphaTransform::kUnpremultiply ? AlphaAssociation::kStraight
      : transform == AlphaTransform::kPremultiply ? AlphaAssociation::kPremultiplied
                                                  : frame_alpha;
  HostBuffer buffer(component, ChannelLayout::kArgb, 0, target_alpha, {0, 0, 1, 1}, {0, 0, 1, 1}, 0);
  FrameConversionStatus status;
  if constexpr (std::is_same_v<T, std::uint8_t>) {
    status = ConvertOwnedRgbaFloat32ToAdobe8(frame, buffer.MutableView(), transform);
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    status = ConvertOwnedRgbaFloat32ToAdobe16(frame, buffer.MutableView(), transform);
  } else {
    status = ConvertOwnedRgbaFloat32ToAdobeFloat32(frame, buffer.MutableView(), transform);
  }
  EXPECT_EQ(status, FrameConversionStatus::kOk);
  std::vector<T> out(4);
  std::memcpy(out.data(), buffer.bytes.data(), 4 * sizeof(T));
  return out;
}

TEST(FrameValueTest, ScalesClampsAndRoundsAsDocumented) {
  const std::uint8_t argb8[4] = {255, 0, 128, 255};
  EXPECT_THAT(ReadPixel(ComponentType::kUInt8, ChannelLayout::kArgb, argb8),
              ::testing::ElementsAre(0.0f, 128 * kInverse255, 1.0f, 1.0f));
  const std::uint8_t bgra8[4] = {1, 2, 3, 4};
  EXPECT_THAT(ReadPixel(ComponentType::kUInt8, ChannelLayout::kBgra, bgra8),
              ::testing::ElementsAre(3 * kInverse255, 2 * kInverse255, 1 * kInverse255, 4 * kInverse255));
  const std::uint16_t argb16[4] = {32768, 65535, 16384, 0};
  const auto sixteen = ReadPixel(ComponentType::kUInt16, ChannelLayout::kArgb, argb16);
  EXPECT_EQ(sixteen[3], 1.0f);
  EXPECT_NEAR(sixteen[0], 2.0f, 1e-4);  // units above 32768 read above one
  EXPECT_EQ(sixteen[1], 0.5f);

  EXPECT_THAT(WritePixel<std::uint8_t>({0.5f, 1.0f, -3.0f, 1.0f}), ::testing::ElementsAre(255, 128, 255, 0));
  EXPECT_THAT(WritePixel<std::uint8_t>({NAN, 2.0f, 0.0f, NAN}), ::testing::ElementsAre(0, 0, 255, 0));
  EXPECT_THAT(WritePixel<std::uint16_t>({2.0f, 1.0f, 0.5f, 1.0f}),
              ::testing::ElementsAre(32768, 32768, 32768, 16384));
  const auto floats = WritePixel<float>({NAN, -1.0f, 7.0f, 0.25f});
  EXPECT_TRUE(std::isnan(floats[1]));
  EXPECT_EQ(floats[2], -1.0f);
  EXPECT_EQ(floats[3], 7.0f);
  EXPECT_EQ(floats[0], 0.25f);
}

// A row long enough for the writer's several-pixel steps and a few pixels after them: every
// channel of every pixel takes trunc(clamp(v) x 255 + 0.5), with NaN as 0, values on either side
// of a rounding tie and out-of-range ones, in both channel orders.
TEST(FrameValueTest, EightBitRowsRoundEveryPixelAlike) {
  const float tie = 100.5f / 255.0f;
  const std::vector<float> values = {NAN,
                                     -0.0f,
                                     -1.0f,
                                     0.0f,
                                     1e-9f,
                                     0.5f / 255.0f,
                                     tie,
                                     std::nextafter(tie, 0.0f),
                                     std::nextafter(tie, 1.0f),
                                     0.999f,
                                     1.0f,
                                     2.0f,
                                     INFINITY,
                                     -INFINITY,
                                     0.25f,
                                     0.75f,
                                     254.5f / 255.0f,
                                     1.0f / 3.0f};
  const std::int64_t width = 11;
  OwnedRgbaFloat32Frame frame =
      OwnedRgbaFloat32Frame::Create({0, 0, width, 1}, AlphaAssociation::kPremultiplied, 2, {1, 1}, 0);
  for (std::size_t i = 0; i < frame.pixels().size(); ++i) frame.pixels()[i] = values[(i * 7) % values.size()];
  const auto expected = [](float v) {
    const float clamped = std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f);
    return static_cast<unsigned char>(static_cast<double>(clamped) * 255.0 + 0.5);
  };
  for (const ChannelLayout channels : {ChannelLayout::kArgb, ChannelLayout::kBgra}) {
    SCOPED_TRACE(channels == ChannelLayout::kArgb ? "argb" : "bgra");
    HostBuffer buffer(ComponentType::kUInt8, channels, 0, AlphaAssociation::kPremultiplied, {0, 0, width, 1},
                      {0, 0, width, 1}, 0);
    ASSERT_EQ(ConvertOwnedRgbaFloat32ToAdobe8(frame, buffer.MutableView(), AlphaTransform::kNone),
              FrameConversionStatus::kOk);
    // Memory order of R G B A in the world's pixel.
    const int at[4] = {channels == ChannelLayout::kArgb ? 1 : 2, channels == ChannelLayout::kArgb ? 2 : 1,
                       channels == ChannelLayout::kArgb ? 3 : 0, channels == ChannelLayout::kArgb ? 0 : 3};
    for (std::int64_t x = 0; x < width; ++x) {
      for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(buffer.bytes[static_cast<std::size_t>(4 * x + at[c])],
                  expected(frame.pixels()[static_cast<std::size_t>(4 * x + c)]))
            << "pixel " << x << " channel " << c;
      }
    }
  }
}

TEST(FrameValueTest, AlphaTransformsHandleZeroAlpha) {
  const std::uint8_t zero_alpha[4] = {0, 200, 100, 50};
  EXPECT_THAT(
      ReadPixel(ComponentType::kUInt8, ChannelLayout::kArgb, zero_alpha, AlphaTransform::kUnpremultiply),
      ::testing::ElementsAre(0.0f, 0.0f, 0.0f, 0.0f));
  EXPECT_THAT(WritePixel<std::uint8_t>({0.4f, 0.2f, 0.1f, 0.0f}, AlphaTransform::kUnpremultiply),
              ::testing::ElementsAre(0, 0, 0, 0));
  EXPECT_THAT(WritePixel<float>({0.4f, 0.2f, 0.1f, 0.0f}, AlphaTransform::kUnpremultiply),
              ::testing::ElementsAre(0.0f, 0.0f, 0.0f, 0.0f));
  // Premultiplying an 8-bit output uses the clamped colour and alpha.
  EXPECT_THAT(WritePixel<std::uint8_t>({2.0f, 0.5f, 0.0f, 0.5f}, AlphaTransform::kPremultiply,
                                       AlphaAssociation::kStraight),
              ::testing::ElementsAre(128, 128, 64, 0));
}

TEST(FrameConversionTest, RefusesWhatItCannotConvertAndLeavesTheTargetUntouched) {
  HostBuffer argb8(ComponentType::kUInt8, ChannelLayout::kArgb, 0, AlphaAssociation::kPremultiplied,
                   {0, 0, 4, 3}, {0, 0, 4, 3});
  EXPECT_EQ(ConvertAdobe8ToOwnedRgbaFloat32({nullptr, argb8.layout}, AlphaTransform::kNone).status,
            FrameConversionStatus::kInvalidFrame);
  EXPECT_EQ(ConvertAdobe16ToOwnedRgbaFloat32(argb8.View(), AlphaTransform::kNone).status,
            FrameConversionStatus::kUnsupportedFormat);
  EXPECT_EQ(ConvertAdobe8ToOwnedRgbaFloat32(argb8.View(), AlphaTransform::kPremultiply).status,
            FrameConversionStatus::kAlphaMismatch);
  HostBuffer rgba(ComponentType::kUInt8, ChannelLayout::kRgba, 0, AlphaAssociation::kStraight, {0, 0, 4, 3},
                  {0, 0, 4, 3});
  EXPECT_EQ(ConvertAdobe8ToOwnedRgbaFloat32(rgba.View(), AlphaTransform::kNone).status,
            FrameConversionStatus::kUnsupportedFormat);
  HostBuffer half(ComponentType::kHalf16, ChannelLayout::kArgb, 0, AlphaAssociation::kStraight, {0, 0, 4, 3},
                  {0, 0, 4, 3});
  EXPECT_EQ(ConvertAdobe16ToOwnedRgbaFloat32(half.View(), AlphaTransform::kNone).status,
            FrameConversionStatus::kUnsupportedFormat);

  const FrameConversion owned = ConvertAdobe8ToOwnedRgbaFloat32(argb8.View(), AlphaTransform::kNone);
  ASSERT_EQ(owned.status, FrameConversionStatus::kOk);
  HostBuffer shorter(ComponentType::kUInt8, ChannelLayout::kArgb, 0, AlphaAssociation::kPremultiplied,
                     {0, 0, 4, 3}, {0, 0, 4, 2});
  const auto before = shorter.bytes;
  EXPECT_EQ(ConvertOwnedRgbaFloat32ToAdobe8(*owned.frame, shorter.MutableView(), AlphaTransform::kNone),
            FrameConversionStatus::kGeometryMismatch);
  HostBuffer other_aspect = argb8;
  other_aspect.layout.pixel_aspect = {2, 1};
  EXPECT_EQ(ConvertOwnedRgbaFloat32ToAdobe8(*owned.frame, other_aspect.MutableView(), AlphaTransform::kNone),
            FrameConversionStatus::kMetadataMismatch);
  HostBuffer straight = argb8;
  straight.layout.alpha = AlphaAssociation::kStraight;
  EXPECT_EQ(ConvertOwnedRgbaFloat32ToAdobe8(*owned.frame, straight.MutableView(), AlphaTransform::kNone),
            FrameConversionStatus::kAlphaMismatch);
  EXPECT_EQ(shorter.bytes, before);
  EXPECT_EQ(other_aspect.bytes, argb8.bytes);
}

TEST(OwnedFrameTest, CreateRefusesUnusableArguments) {
  EXPECT_TRUE(
      OwnedRgbaFloat32Frame::Create({0, 0, 2, 2}, AlphaAssociation::kStraight, 2, {1, 1}, 0).IsValid());
  EXPECT_FALSE(
      OwnedRgbaFloat32Frame::Create({2, 0, 2, 2}, AlphaAssociation::kStraight, 2, {1, 1}, 0).IsValid());
  EXPECT_FALSE(OwnedRgbaFloat32Frame::Create({0, 0, 2, 2}, AlphaAssociation::kNone, 2, {1, 1}, 0).IsValid());
  EXPECT_FALSE(
      OwnedRgbaFloat32Frame::Create({0, 0, 2, 2}, AlphaAssociation::kStraight, 2, {0, 1}, 0).IsValid());
  EXPECT_FALSE(OwnedRgbaFloat32Frame::Create({0, 0, std::int64_t{1} << 32, 2}, AlphaAssociation::kStraight, 2,
                                             {1, 1}, 0)
                   .IsValid());
  // An allocation the machine cannot give comes back invalid instead of throwing.
  EXPECT_FALSE(OwnedRgbaFloat32Frame::Create({0, 0, (std::int64_t{1} << 32) - 1, (std::int64_t{1} << 31)},
                                             AlphaAssociation::kStraight, 2, {1, 1}, 0)
                   .IsValid());
}

// A frame large enough for storage of its own starts zero-filled too, also where written frames
// of the same size were just released (one of them below a frame still alive).
TEST(OwnedFrameTest, LargeFramesStartZeroFilled) {
  const FrameExtent extent{0, 0, 512, 300};  // 2.3 MiB of pixels
  const auto create = [&extent] {
    return OwnedRgbaFloat32Frame::Create(extent, AlphaAssociation::kStraight, 2, {1, 1}, 0);
  };
  const auto all_zero = [](const OwnedRgbaFloat32Frame& frame) {
    return std::all_of(frame.pixels().begin(), frame.pixels().end(), [](float v) { return v == 0.0f; });
  };
  std::vector<OwnedRgbaFloat32Frame> frames;
  for (int round = 0; round < 4; ++round) {
    frames.push_back(create());
    ASSERT_TRUE(frames.back().IsValid());
    EXPECT_TRUE(all_zero(frames.back())) << "round " << round;
    std::fill(frames.back().pixels().begin(), frames.back().pixels().end(), 1.0f);
    if (frames.size() == 2) frames.erase(frames.begin());
  }
}

// A freed large block serves the next frame of its size; the blocks kept stay within the limit
// (the longest-kept go first, a block above the limit is not kept) until they are released.
TEST(OwnedFrameTest, FreedStorageServesTheNextFrameWithinTheLimit) {
  ReleaseKeptFrameStorage();
  ASSERT_EQ(KeptFrameStorageBytes(), 0u);
  const FrameExtent extent{0, 0, 512, 300};  // 2.3 MiB of pixels, a 4 MiB block
  const void* first = nullptr;
  {
    OwnedRgbaFloat32Frame frame =
        OwnedRgbaFloat32Frame::Create(extent, AlphaAssociation::kStraight, 2, {1, 1}, 0);
    ASSERT_TRUE(frame.IsValid());
    first = frame.pixels().data();
  }
  EXPECT_EQ(KeptFrameStorageBytes(), std::size_t{4} << 20);
  {
    OwnedRgbaFloat32Frame frame =
        OwnedRgbaFloat32Frame::Create(extent, AlphaAssociation::kStraight, 2, {1, 1}, 0);
    EXPECT_EQ(frame.pixels().data(), first);
    EXPECT_EQ(KeptFrameStorageBytes(), 0u);
  }

  // Blocks of 64 MiB, never touched, so only address space is taken.
  constexpr std::size_t kBlock = std::size_t{64} << 20;
  constexpr std::size_t kBlocks = kFrameStorageKeptLimit / kBlock + 2;
  std::vector<void*> blocks;
  for (std::size_t i = 0; i < kBlocks; ++i) blocks.push_back(AllocateFrameStorage(kBlock));
  for (void* block : blocks) FreeFrameStorage(block, kBlock);
  EXPECT_EQ(KeptFrameStorageBytes(), kFrameStorageKeptLimit);
  // The newest blocks were kept: the last one freed is the first one handed out again.
  void* again = AllocateFrameStorage(kBlock);
  EXPECT_EQ(again, blocks.back());
  FreeFrameStorage(again, kBlock);

  void* huge = AllocateFrameStorage(kFrameStorageKeptLimit + kBlock);
  FreeFrameStorage(huge, kFrameStorageKeptLimit + kBlock);
  EXPECT_EQ(KeptFrameStorageBytes(), kFrameStorageKeptLimit);
  ReleaseKeptFrameStorage();
  EXPECT_EQ(KeptFrameStorageBytes(), 0u);
}

// Frames of 4K-sized blocks: the store keeps two blocks beyond the most the frames have held at
// once, faulting spares in as the frames grow in number, and nothing more while they give back as
// many as they take. The store's bytes count a spare from the moment its refill starts, so each
// count below is exact when it is read, however far the refill has got. Every block a frame takes
// reads as zero (a spare or a fresh mapping), as Create relies on.
TEST(OwnedFrameTest, LargeBlocksKeepTwoSparesBeyondTheMostTheFramesHeld) {
  ReleaseKeptFrameStorage();
  constexpr std::size_t kBlock = std::size_t{128} << 20;
  const auto zero = [](const void* block) {
    const auto* bytes = static_cast<const unsigned char*>(block);
    return std::all_of(bytes, bytes + kBlock, [](unsigned char b) { return b == 0; });
  };
  void* first = AllocateFrameStorage(kBlock);
  EXPECT_EQ(KeptFrameStorageBytes(), 2 * kBlock);
  void* second = AllocateFrameStorage(kBlock);
  EXPECT_TRUE(zero(second));
  EXPECT_EQ(KeptFrameStorageBytes(), 2 * kBlock);

  // Two frames give their blocks back and take them again: nothing is added.
  for (int frame = 0; frame < 2; ++frame) {
    FreeFrameStorage(second, kBlock);
    FreeFrameStorage(first, kBlock);
    EXPECT_EQ(KeptFrameStorageBytes(), 4 * kBlock);
    first = AllocateFrameStorage(kBlock);
    second = AllocateFrameStorage(kBlock);
    EXPECT_EQ(KeptFrameStorageBytes(), 2 * kBlock);
  }

  // A third block: the frames grew, so one more spare.
  void* third = AllocateFrameStorage(kBlock);
  EXPECT_TRUE(zero(third));
  EXPECT_EQ(KeptFrameStorageBytes(), 2 * kBlock);
  for (void* block : {first, second, third}) FreeFrameStorage(block, kBlock);
  EXPECT_EQ(KeptFrameStorageBytes(), 5 * kBlock);
  ReleaseKeptFrameStorage();
  EXPECT_EQ(KeptFrameStorageBytes(), 0u);
}

// A Premiere buffer: stored bottom-up with positive row bytes; row 0 of the result is its top.
TEST(PremiereBufferTest, FlipsAndPlacesOnACanvas) {
  HostBuffer ppix(ComponentType::kUInt8, ChannelLayout::kBgra, 0, AlphaAssociation::kStraight, {0, 0, 3, 4},
                  {0, 0, 3, 4}, 0);
  for (std::int64_t stored = 0; stored < 4; ++stored) {
    for (int i = 0; i < 12; ++i)
      ppix.bytes[static_cast<std::size_t>(stored * 12 + i)] = static_cast<unsigned char>(stored);
  }
  const FrameConversion flat = ConvertPremierePPixToOwnedRgbaFloat32(ppix.View());
  ASSERT_EQ(flat.status, FrameConversionStatus::kOk);
  EXPECT_EQ(flat.frame->pixels()[0], 3 * kInverse255);  // the last stored row is the top
  EXPECT_EQ(flat.frame->pixels()[3 * 4 * 3], 0.0f);     // the first stored row is the bottom

  const FrameConversion placed = ConvertPremierePPixToOwnedRgbaFloat32(ppix.View(), {0, 0, 3, 7}, 2);
  ASSERT_EQ(placed.status, FrameConversionStatus::kOk);
  const auto& pixels = placed.frame->pixels();
  auto row_value = [&pixels](int row) { return pixels[static_cast<std::size_t>(row * 12 + 3)]; };  // alpha
  EXPECT_EQ(row_value(0), 0.0f);
  EXPECT_EQ(row_value(1), 0.0f);
  EXPECT_EQ(row_value(2), 3 * kInverse255);
  EXPECT_EQ(row_value(5), 0.0f);
  EXPECT_EQ(row_value(6), 0.0f);  // below the band: transparent black
  EXPECT_EQ(ConvertPremierePPixToOwnedRgbaFloat32(ppix.View(), {0, 0, 4, 7}, 2).status,
            FrameConversionStatus::kGeometryMismatch);
  EXPECT_EQ(ConvertPremierePPixToOwnedRgbaFloat32(ppix.View(), {0, 0, 3, 7}, 8).status,
            FrameConversionStatus::kGeometryMismatch);
  // A band that runs past the canvas is cut.
  EXPECT_EQ(ConvertPremierePPixToOwnedRgbaFloat32(ppix.View(), {0, 0, 3, 5}, 3).status,
            FrameConversionStatus::kOk);
}

}  // namespace
}  // namespace quorbelix::adobe
