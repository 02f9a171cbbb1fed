/*
 * Pins the default values of a render argument record and checks that a copy owns its texts and
 * frame list while it shares the session pointer with the original.
 */
#include "renderer/exchange/production_render_arguments.h"

#include <gtest/gtest.h>

namespace quorbelix::native {
namespace {

TEST(ProductionRenderArgumentsTest, DefaultRecordRendersFrameZeroAtFullScaleWithSquarePixels) {
  const ProductionRenderArguments arguments;
  EXPECT_EQ(arguments.frame_time, 0.0);
  EXPECT_TRUE(arguments.render_rect.empty());
  EXPECT_EQ(arguments.downsample_x, 1.0);
  EXPECT_EQ(arguments.downsample_y, 1.0);
  EXPECT_EQ(arguments.pixel_aspect_ratio, 1.0);
  EXPECT_FALSE(arguments.focused_frame.has_value());
  EXPECT_FALSE(arguments.declared_source_frames.has_value());
  EXPECT_FALSE(arguments.resolved_input_encoding.has_value());
  EXPECT_EQ(arguments.square_pixel_session, nullptr);
  EXPECT_EQ(arguments.gpu_memory_limit_bytes, 0u);
  EXPECT_EQ(arguments.renderer_words[0], std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(arguments.renderer_words[1], 1);
}

TEST(ProductionRenderArgumentsTest, CopiesOwnTheirTextsAndFramesButShareTheSession) {
  ProductionRenderArguments original;
  original.frame_time = 12.5;
  original.host_clip_identity = "clip-a";
  original.working_color_space_name = "Rec.709";
  original.declared_source_frames = std::vector<double>{11, 12, 13};
  // The pointer is compared and not followed. The record must not delete it either, since here it
  // points at the record itself.
  original.square_pixel_session = reinterpret_cast<SquarePixelSession*>(&original);  // any address
  original.gpu_memory_limit_bytes = kHostGpuMemoryLimitBytes;

  ProductionRenderArguments copy = original;
  // This empties the vector but leaves the optional engaged, so a copy that shared its storage
  // would now hold no frames.
  original.declared_source_frames->clear();
  original.host_clip_identity.clear();
  ASSERT_TRUE(copy.declared_source_frames.has_value());
  EXPECT_EQ(*copy.declared_source_frames, (std::vector<double>{11, 12, 13}));
  EXPECT_EQ(copy.host_clip_identity, "clip-a");
  EXPECT_EQ(copy.square_pixel_session, original.square_pixel_session);
  // The host limit is 6 GiB: 6 * 1024 * 1024 * 1024 bytes.
  EXPECT_EQ(copy.gpu_memory_limit_bytes, 6'442'450'944ULL);

  ProductionRenderArguments& alias = copy;
  // The assignment goes through a reference because compilers may warn about a literal copy =
  // copy.
  copy = alias;  // self-assignment leaves the record unchanged
  EXPECT_EQ(copy.declared_source_frames->size(), 3u);
  EXPECT_EQ(copy.working_color_space_name, "Rec.709");
}

}  // namespace
}  // namespace quorbelix::native
