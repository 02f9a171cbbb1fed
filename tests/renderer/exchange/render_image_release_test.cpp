#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

#include "imaging/task_group.h"
#include "renderer/exchange/render_records.h"

namespace quorbelix::native {
namespace {

constexpr int kWidth = 1024;
constexpr int kRows = 512;     // 8 MiB of RGBA floats
constexpr int kGuardRows = 2;  // owned storage on either side of the image's rows

std::size_t CountEqual(const float* first, std::size_t count, float value) {
  return static_cast<std::size_t>(std::count(first, first + count, value));
}

// An image over the middle rows of `pixels`, bottom-up as the hosts lay frames out.
std::unique_ptr<RenderImage> BottomUpImage(std::vector<float>& pixels) {
  auto image = std::make_unique<RenderImage>();
  const std::size_t row = std::size_t{kWidth} * 4;
  image->data = pixels.data() + (kGuardRows + kRows - 1) * row;
  image->row_bytes = -static_cast<std::int64_t>(row * sizeof(float));
  image->bounds = {0, 0, kWidth, kRows};
  image->frame_rect = image->bounds;
  return image;
}

// The image goes at once; the pixels it owns alone are handed back before they are freed (unless
// their owner reuses the pages), and no byte outside its rows, nor pixels someone else holds or
// lends, changes.
TEST(RenderImageRelease, FreesOwnedPixelsBesideAndLeavesEveryoneElsesPixels) {
  const std::size_t row = std::size_t{kWidth} * 4;
  const std::size_t total = (kRows + 2 * kGuardRows) * row;
  enum class Pixels { kOwner, kSharedOwner, kBorrowed, kOwnedVector };
  struct Case {
    const char* name;
    Pixels pixels;
    bool group;
    bool pages_reused = false;
  };
  const Case cases[] = {
      {"owner held by the image alone", Pixels::kOwner, true},
      {"owner also held elsewhere", Pixels::kSharedOwner, true},
      {"borrowed pixels", Pixels::kBorrowed, true},
      {"pixels in owned_pixels", Pixels::kOwnedVector, true},
      {"no group", Pixels::kOwner, false},
      {"owner that reuses the pages", Pixels::kOwner, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> lent(total, 1.0f);
    // What the owner's pixels held when the owner was freed: zeros inside the rows, ones outside.
    std::size_t zeros_at_free = 0;
    std::size_t guard_ones_at_free = 0;
    bool freed = false;
    std::unique_ptr<RenderImage> image;
    std::shared_ptr<void> elsewhere;
    if (c.pixels == Pixels::kBorrowed) {
      image = BottomUpImage(lent);
    } else if (c.pixels == Pixels::kOwnedVector) {
      image = std::make_unique<RenderImage>();
      image->owned_pixels.assign(total, 1.0f);
      image->data = image->owned_pixels.data();
      image->row_bytes = static_cast<std::int64_t>(row * sizeof(float));
      image->bounds = {0, 0, kWidth, kRows + 2 * kGuardRows};
    } else {
      auto* storage = new std::vector<float>(total, 1.0f);
      image = BottomUpImage(*storage);
      image->pixel_owner = std::shared_ptr<void>(storage, [&](void* p) {
        auto* pixels = static_cast<std::vector<float>*>(p);
        const float* first = pixels->data();
        zeros_at_free = CountEqual(first + kGuardRows * row, kRows * row, 0.0f);
        guard_ones_at_free = CountEqual(first, kGuardRows * row, 1.0f) +
                             CountEqual(first + (kGuardRows + kRows) * row, kGuardRows * row, 1.0f);
        freed = true;
        delete pixels;
      });
      if (c.pixels == Pixels::kSharedOwner) elsewhere = image->pixel_owner;
      image->pages_reused = c.pages_reused;
    }
    TaskGroup group;
    ReleaseRenderImageBeside(c.group ? &group : nullptr, image);
    EXPECT_EQ(image, nullptr);
    group.Wait();
    switch (c.pixels) {
      case Pixels::kOwner:
        ASSERT_TRUE(freed);
        if (c.group && !c.pages_reused) {
#if defined(__linux__)
          // Only a partial page at either end of the rows may keep its values.
          EXPECT_GT(zeros_at_free, kRows * row - 2048);
#endif
        } else {
          EXPECT_EQ(zeros_at_free, 0u);
        }
        EXPECT_EQ(guard_ones_at_free, 2 * kGuardRows * row);
        break;
      case Pixels::kSharedOwner: {
        EXPECT_FALSE(freed);
        ASSERT_EQ(elsewhere.use_count(), 1);
        const auto* kept = static_cast<const std::vector<float>*>(elsewhere.get());
        EXPECT_EQ(CountEqual(kept->data(), total, 1.0f), total);
        elsewhere.reset();
        EXPECT_TRUE(freed);
        EXPECT_EQ(zeros_at_free, 0u);
        break;
      }
      case Pixels::kBorrowed: EXPECT_EQ(CountEqual(lent.data(), total, 1.0f), total); break;
      case Pixels::kOwnedVector: EXPECT_EQ(group.threaded(), 1u); break;
    }
  }
}

}  // namespace
}  // namespace quorbelix::native
