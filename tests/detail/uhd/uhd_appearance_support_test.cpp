/*
 * Checks ApplyUhdAppearanceSupport, which scales an n x n buffer of three-channel detail in place
 * by the ratio of appearance support to edit support. Both supports are 512 x 512 grids whatever n
 * is. The tests cover the scaling, the accepted ranges with their messages, and cancellation
 * through the callback; a failed call leaves the detail empty, so a caller can't go on with
 * half-scaled pixels.
 */
#include "detail/uhd/uhd_appearance_support.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quorbelix {
namespace {

constexpr std::size_t kCells = 512 * 512;

// The three channels of a pixel lie next to each other, which the index arithmetic in the scaling
// test relies on.
std::vector<float> Detail(int n, float value = 0.1f) {
  return std::vector<float>(static_cast<std::size_t>(n) * n * 3, value);
}

TEST(ApplyUhdAppearanceSupport, ScalesByTheNonSourceOnlyShare) {
  const int n = 1024;
  std::vector<float> appearance(kCells, 0.25f);
  std::vector<float> edit(kCells, 0.5f);
  // Left half of the detail grid: edit support 0, so nothing generated stays there.
  for (int y = 0; y < 512; ++y)
    for (int x = 0; x < 200; ++x) edit[y * 512 + x] = appearance[y * 512 + x] = 0.0f;
  // A band where both supports are equal keeps the detail.
  for (int y = 300; y < 400; ++y)
    for (int x = 0; x < 512; ++x) edit[y * 512 + x] = appearance[y * 512 + x] = 0.8f;
  std::vector<float> detail = Detail(n, 0.1f);
  ASSERT_TRUE(ApplyUhdAppearanceSupport(detail, n, appearance, edit, {}).ok());
  // Takes grid coordinates and reads the second channel. At n = 1024 a grid cell covers two pixels
  // each way, so cell (350, 100) is read at pixel (700, 200).
  auto at = [&](int gx, int gy) { return detail[(static_cast<std::size_t>(gy * 2) * n + gx * 2) * 3 + 1]; };
  EXPECT_EQ(at(100, 100), 0.0f);
  // Outside both bands the share is 0.25 / 0.5 = 0.5, so 0.1 becomes 0.05. The zero cells above
  // must give 0 and not the NaN of 0 / 0.
  EXPECT_NEAR(at(350, 100), 0.05f, 1e-7);
  EXPECT_NEAR(at(350, 350), 0.1f, 1e-7);
}

TEST(ApplyUhdAppearanceSupport, ValidationTable) {
  struct Case {
    const char* name;
    int n;
    float appearance;
    float edit;
    float detail;
    StatusCode code;
    const char* message;
  };
  // Appearance may exceed edit support by 1e-6 at most: over an edit support of 0, 1e-6 passes and
  // 2e-6 is refused. The side n is accepted from 512 to 2048, with both neighbours of that range
  // tried.
  const Case cases[] = {
      {"boundary 0.000001 accepted", 512, 1e-6f, 0.0f, 0.1f, StatusCode::kOk, ""},
      {"beyond the boundary", 512, 2e-6f, 0.0f, 0.1f, StatusCode::kInvalidArgument,
       "UHD appearance support must be finite, bounded, and contained in edit support."},
      {"edit above 1", 512, 0.5f, 1.5f, 0.1f, StatusCode::kInvalidArgument,
       "UHD appearance support must be finite, bounded, and contained in edit support."},
      {"nan appearance", 512, NAN, 0.5f, 0.1f, StatusCode::kInvalidArgument,
       "UHD appearance support must be finite, bounded, and contained in edit support."},
      {"nonfinite detail", 512, 0.5f, 0.5f, INFINITY, StatusCode::kInvalidArgument,
       "UHD generated detail contains nonfinite pixels."},
      {"N 2048", 2048, 0.5f, 0.5f, 0.1f, StatusCode::kOk, ""},
      {"N 2049", 2049, 0.5f, 0.5f, 0.1f, StatusCode::kInvalidArgument,
       "UHD appearance support has invalid dimensions."},
      {"N 511", 511, 0.5f, 0.5f, 0.1f, StatusCode::kInvalidArgument,
       "UHD appearance support has invalid dimensions."},
  };
  for (const Case& c : cases) {
    std::vector<float> detail = Detail(c.n, c.detail);
    const std::vector<float> appearance(kCells, c.appearance);
    const std::vector<float> edit(kCells, c.edit);
    const Status s = ApplyUhdAppearanceSupport(detail, c.n, appearance, edit, {});
    EXPECT_EQ(s.code, c.code) << c.name;
    EXPECT_EQ(s.message, c.message) << c.name;
    // Every failure empties the detail; success keeps its size.
    EXPECT_EQ(detail.empty(), c.code != StatusCode::kOk) << c.name;
  }
}

TEST(ApplyUhdAppearanceSupport, EmptyInputsAndCancellation) {
  std::vector<float> detail = Detail(512);
  const std::vector<float> edit(kCells, 0.5f);
  // An empty appearance support means there is nothing to apply: the call succeeds and the detail
  // keeps its values.
  EXPECT_TRUE(ApplyUhdAppearanceSupport(detail, 512, {}, edit, {}).ok());
  EXPECT_EQ(detail, Detail(512));
  std::vector<float> empty;
  EXPECT_TRUE(ApplyUhdAppearanceSupport(empty, 512, edit, edit, {}).ok());
  // A short support is a dimension error once there is something to scale.
  EXPECT_EQ(ApplyUhdAppearanceSupport(detail, 512, std::span<const float>(edit).first(7), edit, {}).code,
            StatusCode::kInvalidArgument);

  // The callback throws at its first, second, fifth or tenth call, and the exception must come
  // back as a cancelled status instead of leaving the function.
  for (const int answer_at : {1, 2, 5, 10}) {
    std::vector<float> d = Detail(1024);
    int polls = 0;
    const Status s = ApplyUhdAppearanceSupport(d, 1024, edit, edit, [&]() -> bool {
      if (++polls >= answer_at) throw std::runtime_error("gone");
      return false;
    });
    EXPECT_EQ(s.code, StatusCode::kCancelled) << answer_at;
    EXPECT_EQ(s.message, "UHD detail processing was cancelled.");
    EXPECT_TRUE(d.empty());
    // The detail is cleared but its memory is kept, so the caller's buffer can be filled again
    // without a new allocation.
    EXPECT_GT(d.capacity(), 0u);
  }
}

}  // namespace
}  // namespace quorbelix
