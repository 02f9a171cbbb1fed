/*
 * Builds a source of a given side whose valid() is true, changes one part of it per case and
 * compares the answer with the expected one. The sides are then probed directly: 511 and 2049 are
 * refused, while 512 and 2048 pass.
 */
#include "detail/uhd_detail_source.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace quorbelix {
namespace {

TEST(UhdDetailSourceTest, ValidOnlyWithEveryPlaneOfItsSide) {
  const auto make = [](std::int32_t n) {
    UhdDetailSource source;
    source.dimension = n;
    // The cast comes before the product, so the plane size is computed in std::size_t. The
    // residual takes three such planes and the support one: side 512 gives 786432 and 262144
    // floats.
    const std::size_t plane = static_cast<std::size_t>(n) * n;
    source.residual.assign(plane * 3, 0.0f);
    source.support.assign(plane, 1.0f);
    return source;
  };
  struct Case {
    const char* name;
    std::function<void(UhdDetailSource&)> mutate;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"residual and support", [](UhdDetailSource&) {}, true},
      {"photograph in place of the residual",
       [](UhdDetailSource& s) {
         s.photograph = s.residual;
         s.residual.clear();
       },
       true},
      {"neither residual nor photograph", [](UhdDetailSource& s) { s.residual.clear(); }, false},
      {"support short by one", [](UhdDetailSource& s) { s.support.pop_back(); }, false},
      {"fine band of another size", [](UhdDetailSource& s) { s.fine_band.assign(3, 0.0f); }, false},
      {"temporal correction of the side", [](UhdDetailSource& s) { s.temporal_correction = s.residual; },
       true},
      {"grain share plays no part", [](UhdDetailSource& s) { s.grain_share.assign(7, 0.0f); }, true},
  };
  for (const auto& c : cases) {
    // A new source per case keeps one mutation from reaching the next case.
    UhdDetailSource source = make(512);
    c.mutate(source);
    EXPECT_EQ(source.valid(), c.valid) << c.name;
  }
  EXPECT_FALSE(UhdDetailSource{}.valid());
  EXPECT_FALSE(make(511).valid());
  EXPECT_TRUE(make(2048).valid());
  EXPECT_FALSE(make(2049).valid());
}

}  // namespace
}  // namespace quorbelix
