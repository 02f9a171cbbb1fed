/*
 * Pins down which decoder descriptors IsApprovedMovingDescriptor accepts. A table varies tier,
 * backend, sizes, precision and ABI while both identities stay nonzero, and then each identity is
 * set to zero in turn on a descriptor that is otherwise approved.
 */
#include "renderer/attempt/moving_descriptor.h"

#include <gtest/gtest.h>

namespace quorbelix::native {
namespace {

using inference::LivePortraitDecodeTier;

TEST(MovingDescriptorTest, ApprovedCombinations) {
  struct Case {
    const char* name;
    LivePortraitDecodeTier tier;
    std::int32_t backend, native, published, precision, abi;
    bool approved;
  };
  constexpr auto F = LivePortraitDecodeTier::kFull;
  constexpr auto P = LivePortraitDecodeTier::kPreview;
  constexpr auto E = LivePortraitDecodeTier::kEconomy;
  // Many refused rows differ from an approved one in a single field, which shows that the field
  // counts. ABI 8 preview passes on backend 0 and fails on backend 1, and ABI 3 economy passes
  // with precision 2 and fails with 0.
  const Case cases[] = {
      {"abi 1 full fp32", F, 0, 512, 512, 0, 1, true},
      {"abi 1 preview fp16 mlx", P, 1, 256, 256, 1, 1, true},
      {"abi 1 economy", E, 0, 128, 256, 0, 1, true},
      {"abi 1 precision 2", P, 1, 256, 256, 2, 1, false},
      {"abi 1 full at 256", F, 0, 256, 256, 0, 1, false},
      {"abi 1 preview at 128", P, 0, 128, 256, 0, 1, false},
      {"abi 9 mlx preview", P, 1, 256, 256, 2, 9, true},
      {"abi 6 mlx preview", P, 1, 256, 256, 2, 6, true},
      {"abi 2 on onnx", P, 0, 256, 256, 2, 2, false},
      {"abi 2 economy", E, 1, 128, 256, 2, 2, false},
      {"abi 3 mlx economy", E, 1, 128, 256, 2, 3, true},
      {"abi 3 precision 0", E, 1, 128, 256, 0, 3, false},
      {"abi 4 onnx preview", P, 0, 256, 256, 0, 4, true},
      {"abi 8 onnx preview", P, 0, 256, 256, 0, 8, true},
      {"abi 8 on mlx", P, 1, 256, 256, 0, 8, false},
      {"abi 5 onnx economy", E, 0, 128, 256, 0, 5, true},
      {"abi 5 preview", P, 0, 256, 256, 0, 5, false},
      {"abi 7", P, 0, 256, 256, 0, 7, false},
      {"tier 3", static_cast<LivePortraitDecodeTier>(3), 0, 512, 512, 0, 1, false},
  };
  for (const Case& c : cases) {
    // The constants 5 and 6 are the graph and runtime identities; being nonzero, they leave the
    // decision to the table's fields.
    const inference::LivePortraitDecoderDescriptor d{c.tier, c.backend, c.native,    c.published,
                                                     5,      6,         c.precision, c.abi};
    EXPECT_EQ(IsApprovedMovingDescriptor(d), c.approved) << c.name;
  }
  // Same values as the first approved row except for the graph identity, so the zero alone causes
  // the refusal.
  inference::LivePortraitDecoderDescriptor zero_graph{LivePortraitDecodeTier::kFull, 0, 512, 512, 0, 6, 0, 1};
  EXPECT_FALSE(IsApprovedMovingDescriptor(zero_graph));
  // Restored first, so that the second refusal depends on the runtime identity alone.
  zero_graph.graph_identity = 5;
  zero_graph.runtime_identity = 0;
  EXPECT_FALSE(IsApprovedMovingDescriptor(zero_graph));
}

}  // namespace
}  // namespace quorbelix::native
