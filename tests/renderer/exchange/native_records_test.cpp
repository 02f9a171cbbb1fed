/*
 * Checks when a frame layout counts as valid, how a frame view turns image rows into buffer
 * addresses, and how the canonical parameter list is made up. The layout tests share the valid
 * four-channel layout from Rgba8 and bend it, so a refusal can be traced to the edit. The view
 * test moves the bounds off the origin, which makes image coordinates and buffer offsets differ.
 */
#include "renderer/exchange/native_records.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace quorbelix::native {
namespace {

// Rows are packed at four one-byte channels a pixel, so width 4 gives 16 row bytes; an edit of the
// channel count has to adjust row_bytes itself.
FrameLayout Rgba8(std::int64_t width, std::int64_t height) {
  FrameLayout layout;
  layout.bounds = layout.valid = {0, 0, width, height};
  layout.component_type = ComponentType::kUInt8;
  layout.channel_layout = ChannelLayout::kRgba;
  layout.alpha = AlphaAssociation::kStraight;
  layout.row_bytes = width * 4;
  return layout;
}

TEST(FrameLayoutTest, ValidityFollowsEveryRule) {
  EXPECT_TRUE(Rgba8(4, 3).IsValid());
  EXPECT_EQ(Rgba8(4, 3).bytes_per_pixel(), 4);

  struct Case {
    const char* name;
    void (*edit)(FrameLayout&);
    bool valid;
  };
  // Row bytes are signed: -16 still spans four pixels, while 15 is one byte short. With three
  // rows, max / 2 + 1 = 2^62 puts the last row 2 * 2^62 = 2^63 bytes away, just past the 64-bit
  // range.
  const Case cases[] = {
      {"empty width", [](FrameLayout& l) { l.bounds.x1 = l.bounds.x0; }, false},
      {"valid region outside", [](FrameLayout& l) { l.valid.x1 = 5; }, false},
      {"empty valid region", [](FrameLayout& l) { l.valid.y0 = l.valid.y1; }, false},
      {"reversed rows", [](FrameLayout& l) { l.row_bytes = -16; }, true},
      {"rows too short", [](FrameLayout& l) { l.row_bytes = 15; }, false},
      {"zero row bytes", [](FrameLayout& l) { l.row_bytes = 0; }, false},
      {"most negative row bytes",
       [](FrameLayout& l) { l.row_bytes = std::numeric_limits<std::int64_t>::min(); }, false},
      {"rows not addressable",
       [](FrameLayout& l) { l.row_bytes = std::numeric_limits<std::int64_t>::max() / 2 + 1; }, false},
      {"four channels without alpha", [](FrameLayout& l) { l.alpha = AlphaAssociation::kNone; }, false},
      {"three channels with alpha",
       [](FrameLayout& l) {
         // Four pixels of three bytes make 12, so the row length is right and the leftover alpha
         // alone causes the refusal.
         l.channel_layout = ChannelLayout::kRgb;
         l.row_bytes = 12;
       },
       false},
      {"three channels without alpha",
       [](FrameLayout& l) {
         l.channel_layout = ChannelLayout::kRgb;
         l.alpha = AlphaAssociation::kNone;
         l.row_bytes = 12;
       },
       true},
      {"unknown component", [](FrameLayout& l) { l.component_type = static_cast<ComponentType>(4); }, false},
      {"zero aspect", [](FrameLayout& l) { l.pixel_aspect.denominator = 0; }, false},
      {"width of 2^32", [](FrameLayout& l) { l.bounds.x1 = l.valid.x1 = std::int64_t{1} << 32; }, false},
  };
  for (const Case& c : cases) {
    FrameLayout layout = Rgba8(4, 3);
    c.edit(layout);
    EXPECT_EQ(layout.IsValid(), c.valid) << c.name;
  }
}

TEST(FrameViewTest, AddressesRowsAndTheValidRegion) {
  FrameLayout layout = Rgba8(6, 4);
  layout.bounds = {10, 20, 16, 24};
  layout.valid = {11, 21, 15, 23};
  std::vector<unsigned char> pixels(static_cast<std::size_t>(layout.row_bytes * 4));
  const MutableFrameView view{pixels.data(), layout};
  // Row takes image coordinates: 20 is the first row, 23 starts 3 * 24 = 72 bytes in, and the
  // upper bound 24 is exclusive.
  EXPECT_EQ(view.Row(20), pixels.data());
  EXPECT_EQ(view.Row(23), pixels.data() + 3 * 24);
  EXPECT_EQ(view.Row(24), nullptr);
  // Row 22 lies two rows down and the valid region starts one pixel in, so the offset is 2 * 24 +
  // 4 = 52, and four valid pixels give 16 bytes. Row 20 is within the bounds but outside the valid
  // region.
  EXPECT_EQ(view.WritableRowBytes(22), std::make_pair(pixels.data() + 2 * 24 + 4, std::int64_t{16}));
  EXPECT_EQ(view.WritableRowBytes(20), std::make_pair(static_cast<unsigned char*>(nullptr), std::int64_t{0}));
  EXPECT_EQ((MutableFrameView{nullptr, layout}.Row(21)), nullptr);
}

TEST(CanonicalSchemaTest, BooleanControlsCountInWholeSteps) {
  const auto schema = CanonicalParameterSchema();
  ASSERT_EQ(schema.size(), kCanonicalParameterCount);
  for (std::size_t i = 0; i < 25; ++i) EXPECT_EQ(schema[i].name, CanonicalFaceParameterSchema()[i].name);
  for (const auto& entry : schema) {
    if (entry.name == "show_face_detectable_region") {
      EXPECT_EQ(entry.kind, CanonicalParameterKind::kBoolean);
      EXPECT_EQ(entry.increment, 1.0);
    }
  }
  EXPECT_EQ(NativeBuildIdentity(), "1.0.0.136-adaptive-preview-v1");
}

}  // namespace
}  // namespace quorbelix::native
