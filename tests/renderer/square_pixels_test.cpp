/*
 * Checks the conversion between host frames with non-square pixels and a square-pixel canvas, in
 * both directions. A host image is resampled horizontally into a square copy, a second square
 * image holds the rendered result, and commit writes that back, taking host pixels fed by
 * unchanged columns from the host source. The column tap table is tested alone and also predicts
 * what commit must produce. Later tests cover the session that holds the host images between these
 * steps, copying into an output that may already hold the source, and the size cap beyond which a
 * frame passes through unresampled.
 */
#include "renderer/square_pixels.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "tests/renderer/support/fake_host.h"

namespace quorbelix::native {
namespace {

using testing::FakeFrame;
using testing::FakeHost;

// A host image over its own buffer; bottom-up buffers are viewed with negative row bytes.
struct HostImage {
  // Backs image->data, so it must live as long as the image and must not be resized. Returning a
  // HostImage is fine because a moved vector keeps its buffer.
  std::vector<float> pixels;
  std::unique_ptr<RenderImage> image;
};

HostImage MakeHostImage(RenderRect bounds, int components, bool bottom_up,
                        const std::function<float(int, int, int)>& fill) {
  HostImage host;
  const std::int64_t row_floats = bounds.width() * components;
  host.pixels.resize(static_cast<std::size_t>(row_floats * bounds.height()));
  host.image = std::make_unique<RenderImage>();
  RenderImage& image = *host.image;
  image.bounds = image.frame_rect = bounds;
  image.components = components;
  image.row_bytes = (bottom_up ? -1 : 1) * row_floats * 4;
  // A bottom-up image starts at the last row in memory and steps backwards. For bounds 0,0,4,2
  // with 3 components a row is 12 floats, data points at float 12 and row_bytes is -48, so row 1
  // sits at the start of the buffer.
  image.data = host.pixels.data() + (bottom_up ? row_floats * (bounds.height() - 1) : 0);
  for (int y = bounds.y0; y < bounds.y1; ++y) {
    for (int x = bounds.x0; x < bounds.x1; ++x) {
      for (int c = 0; c < components; ++c) image.getPixelAddress(x, y)[c] = fill(x, y, c);
    }
  }
  return host;
}

// Makes a deep copy with packed top-down rows, whichever way the original runs. Identity, pixel
// aspect ratio and sample type aren't carried over and keep their defaults.
std::unique_ptr<RenderImage> CopyOf(const RenderImage& image) {
  auto copy = std::make_unique<RenderImage>();
  copy->bounds = image.bounds;
  copy->frame_rect = image.frame_rect;
  copy->components = image.components;
  copy->alpha_mode = image.alpha_mode;
  copy->owned_pixels.resize(
      static_cast<std::size_t>(image.bounds.width() * image.bounds.height() * image.components));
  copy->row_bytes = image.bounds.width() * image.components * 4;
  copy->data = copy->owned_pixels.data();
  for (int y = image.bounds.y0; y < image.bounds.y1; ++y) {
    std::memcpy(copy->getPixelAddress(image.bounds.x0, y), image.getPixelAddress(image.bounds.x0, y),
                static_cast<std::size_t>(copy->row_bytes));
  }
  return copy;
}

TEST(SquarePixelsTest, PlansOnlyRatiosAwayFromOneWithinTheSupportedRange) {
  struct Case {
    double ratio;
    bool planned;
  };
  // Ratios half a millionth from one count as square, both ends of the range 0.05 to 20 are
  // included, and NaN or infinity gives no plan.
  for (const Case& c :
       {Case{1.0000005, false}, Case{0.9999995, false}, Case{1.0, false}, Case{20.0, true}, Case{0.05, true},
        Case{20.0001, false}, Case{0.0499, false}, Case{std::nan(""), false},
        Case{std::numeric_limits<double>::infinity(), false}, Case{1.5, true}}) {
    const auto plan = PlanSquarePixels(c.ratio);
    EXPECT_EQ(plan.has_value(), c.planned) << c.ratio;
    if (plan) {
      EXPECT_EQ(plan->ratio, c.ratio);
    }
  }
}

TEST(SquarePixelsTest, SquareRectanglesRoundOutwardAndKeepRows) {
  // The left edge is rounded down and the right edge up: 3 to 9 at 0.5 is 1.5 to 4.5, hence 1 to
  // 5. This holds below zero too, where -4.5 becomes -5.
  EXPECT_EQ(SquareRect({0, 3, 10, 7}, {2.0}), (RenderRect{0, 3, 20, 7}));
  EXPECT_EQ(SquareRect({0, 0, 9, 1}, {0.5}), (RenderRect{0, 0, 5, 1}));
  EXPECT_EQ(SquareRect({3, 0, 9, 1}, {0.5}), (RenderRect{1, 0, 5, 1}));
  EXPECT_EQ(SquareRect({-3, 0, 3, 1}, {1.5}), (RenderRect{-5, 0, 5, 1}));
}

TEST(SquarePixelsTest, DoubledPixelsInterpolateOutAndAverageBack) {
  const SquarePixelPlan plan{2.0};
  HostImage host = MakeHostImage({0, 0, 10, 1}, 4, false, [](int x, int, int c) { return x * 10.0f + c; });
  const std::unique_ptr<RenderImage> square = ResampleToSquarePixels(*host.image, plan);
  ASSERT_NE(square, nullptr);
  EXPECT_EQ(square->bounds, (RenderRect{0, 0, 20, 1}));
  // Square column 3 sits at host position 1.25: 0.75 of column 1 and 0.25 of column 2.
  EXPECT_FLOAT_EQ(square->getPixelAddress(3, 0)[0], 12.5f);
  // Square column 0 lies at host position -0.25, left of the first column, so it takes column 0
  // whole.
  EXPECT_FLOAT_EQ(square->getPixelAddress(0, 0)[1], 1.0f) << "clamped at the left edge";

  // The arguments are the destination range, the source range and the number of source columns per
  // destination column. The taps of column j run from start[j] up to start[j + 1], which is why
  // ten columns give eleven offsets.
  const ColumnTaps back = BuildTaps(0, 10, 0, 20, 2.0);
  ASSERT_EQ(back.start.size(), 11u);
  for (std::size_t j = 0; j < 10; ++j) {
    ASSERT_EQ(back.start[j + 1] - back.start[j], 2u);
    EXPECT_EQ(back.taps[back.start[j]].column, 2 * static_cast<int>(j));
    EXPECT_DOUBLE_EQ(back.taps[back.start[j]].weight, 0.5);
    EXPECT_DOUBLE_EQ(back.taps[back.start[j] + 1].weight, 0.5);
  }
}

TEST(SquarePixelsTest, HalvedPixelsAreBoxFiltered) {
  const ColumnTaps taps = BuildTaps(0, 5, 0, 10, 2.0);  // host columns 0..9 to square 0..4
  for (std::size_t j = 0; j < 5; ++j) {
    ASSERT_EQ(taps.start[j + 1] - taps.start[j], 2u);
    EXPECT_EQ(taps.taps[taps.start[j]].column, 2 * static_cast<int>(j));
    EXPECT_DOUBLE_EQ(taps.taps[taps.start[j]].weight, 0.5);
  }
  // The last square column of bounds ending at 9 reads only column 8, clamped twice.
  const ColumnTaps clamped = BuildTaps(4, 5, 0, 9, 2.0);
  // Square column 4 would average host columns 8 and 9; 9 is clamped to 8 and the two halves merge
  // into one tap of weight 1.
  ASSERT_EQ(clamped.taps.size(), 1u);
  EXPECT_EQ(clamped.taps[0].column, 8);
  EXPECT_DOUBLE_EQ(clamped.taps[0].weight, 1.0);
  // An empty source range throws, while an empty destination is valid and leaves the single
  // closing offset 0.
  EXPECT_THROW(BuildTaps(0, 1, 3, 3, 1.0), std::invalid_argument);
  EXPECT_EQ(BuildTaps(2, 2, 0, 4, 1.0).start, std::vector<std::uint64_t>{0});
}

TEST(SquarePixelsTest, SquareCopiesCarryTheIdentityAndRefuseUnusableImages) {
  HostImage host = MakeHostImage({0, 0, 4, 2}, 3, true, [](int x, int y, int) { return float(x + y); });
  host.image->identity = "abc";
  host.image->alpha_mode = AlphaAssociation::kPremultiplied;
  const auto square = ResampleToSquarePixels(*host.image, {1.5});
  ASSERT_NE(square, nullptr);
  EXPECT_EQ(square->identity, "abc:square-par=1.5");
  EXPECT_EQ(square->components, 3);
  EXPECT_EQ(square->alpha_mode, AlphaAssociation::kPremultiplied);
  EXPECT_EQ(square->pixel_aspect_ratio, 1.0);
  // Four host columns at 1.5 make six; the positive stride shows top-down rows although the host
  // image is bottom-up.
  EXPECT_EQ(square->row_bytes, 6 * 3 * 4);

  for (auto spoil : std::vector<std::function<void(RenderImage&)>>{
           [](RenderImage& i) { i.sample_type = 2; }, [](RenderImage& i) { i.components = 2; },
           [](RenderImage& i) { i.bounds.x1 = i.bounds.x0; }, [](RenderImage& i) { i.data = nullptr; }}) {
    HostImage bad = MakeHostImage({0, 0, 4, 2}, 3, false, [](int, int, int) { return 0.f; });
    spoil(*bad.image);
    EXPECT_EQ(ResampleToSquarePixels(*bad.image, {1.5}), nullptr);
  }
}

// For random ratios and random edits in the square output: host pixels whose taps are
// unchanged come back bit-identical, the others are the weighted sum of the square output,
// and every column's weights sum to 1.
TEST(SquarePixelsTest, CommitKeepsUntouchedPixelsBitIdentical) {
  std::mt19937 random(20261217);
  // Drawing the logarithm gives ratios below and above one equal weight.
  std::uniform_real_distribution<double> log_ratio(std::log(0.05), std::log(20.0));
  std::uniform_real_distribution<float> value(-1.0f, 2.0f);
  int rewritten_total = 0;
  int kept_total = 0;
  for (int trial = 0; trial < 60; ++trial) {
    // The first two trials pin the ends of the range, which random draws would hardly hit.
    const double ratio = trial == 0 ? 20.0 : trial == 1 ? 0.05 : std::exp(log_ratio(random));
    const SquarePixelPlan plan = *PlanSquarePixels(ratio);
    const int components = trial % 2 == 0 ? 4 : 3;
    const RenderRect bounds{static_cast<int>(random() % 7) - 3, 0, 0, 3};
    RenderRect host_rect = bounds;
    host_rect.x1 = bounds.x0 + 8 + static_cast<int>(random() % 40);
    HostImage host =
        MakeHostImage(host_rect, components, trial % 3 == 0, [&](int, int, int) { return value(random); });
    // -99 lies far outside the source values, so a pixel that commit skips fails the comparisons
    // below.
    HostImage output =
        MakeHostImage(host_rect, components, trial % 3 == 1, [](int, int, int) { return -99.f; });

    const auto square_source = ResampleToSquarePixels(*host.image, plan);
    ASSERT_NE(square_source, nullptr);
    auto square_output = CopyOf(*square_source);
    square_output->alpha_mode = AlphaAssociation::kPremultiplied;
    const RenderRect& q = square_output->bounds;
    // Edits one run of columns, at least one wide and at most a third of the canvas when that is
    // larger, which leaves many host pixels untouched.
    const int ex0 = q.x0 + static_cast<int>(random() % q.width());
    const int ex1 =
        std::min<int>(q.x1, ex0 + 1 + static_cast<int>(random() % std::max<std::int64_t>(q.width() / 3, 1)));
    for (int y = q.y0; y < q.y1; ++y) {
      // One component changes, yet the whole pixel counts as edited: the check below expects its
      // other components to be weighted sums as well.
      for (int x = ex0; x < ex1; ++x) square_output->getPixelAddress(x, y)[trial % components] += 0.25f;
    }

    ASSERT_TRUE(
        CommitSquarePixelOutput(*square_source, *square_output, *host.image, *output.image, host_rect, plan));
    EXPECT_EQ(output.image->alpha_mode, AlphaAssociation::kPremultiplied);

    const ColumnTaps taps = BuildTaps(host_rect.x0, host_rect.x1, q.x0, q.x1, ratio);
    for (int x = host_rect.x0; x < host_rect.x1; ++x) {
      const std::size_t j = static_cast<std::size_t>(x - host_rect.x0);
      double weights = 0.0;
      bool edited = false;
      for (std::uint64_t t = taps.start[j]; t < taps.start[j + 1]; ++t) {
        weights += taps.taps[t].weight;
        // A single tap inside the edited run is enough to make the host column a rewritten one.
        edited = edited || (taps.taps[t].column >= ex0 && taps.taps[t].column < ex1);
      }
      EXPECT_NEAR(weights, 1.0, 1e-12) << "ratio " << ratio << " column " << x;
      for (int y = host_rect.y0; y < host_rect.y1; ++y) {
        const float* got = output.image->getPixelAddress(x, y);
        if (!edited) {
          ++kept_total;
          ASSERT_EQ(std::memcmp(got, host.image->getPixelAddress(x, y), components * sizeof(float)), 0)
              << "ratio " << ratio << " pixel " << x << "," << y;
          continue;
        }
        ++rewritten_total;
        for (int c = 0; c < components; ++c) {
          double expected = 0.0;
          for (std::uint64_t t = taps.start[j]; t < taps.start[j + 1]; ++t) {
            // Exact equality needs commit to sum in a matching way: double precision, fused
            // multiply-add, taps in table order and one rounding to float at the end. A change to
            // that arithmetic must be mirrored here.
            expected = std::fma(taps.taps[t].weight,
                                square_output->getPixelAddress(taps.taps[t].column, y)[c], expected);
          }
          ASSERT_EQ(got[c], static_cast<float>(expected));
        }
      }
    }
  }
  // Without these counts the loop could pass without having reached one of its two branches.
  EXPECT_GT(rewritten_total, 0);
  EXPECT_GT(kept_total, rewritten_total);
}

TEST(SquarePixelsTest, CommitRefusesMismatchedOrEmptyInputs) {
  const SquarePixelPlan plan{2.0};
  HostImage host = MakeHostImage({0, 0, 4, 2}, 4, false, [](int, int, int) { return 1.f; });
  HostImage out = MakeHostImage({0, 0, 4, 2}, 4, false, [](int, int, int) { return 0.f; });
  HostImage three = MakeHostImage({0, 0, 4, 2}, 3, false, [](int, int, int) { return 0.f; });
  const auto square = ResampleToSquarePixels(*host.image, plan);
  const auto square_output = CopyOf(*square);
  // This refusal comes from three components against four, the next from a rectangle that begins
  // at the right edge and so overlaps nothing. The last call repeats the second with a valid
  // rectangle and succeeds.
  EXPECT_FALSE(
      CommitSquarePixelOutput(*square, *square_output, *host.image, *three.image, {0, 0, 4, 2}, plan));
  EXPECT_FALSE(CommitSquarePixelOutput(*square, *square_output, *host.image, *out.image, {4, 0, 8, 2}, plan));
  EXPECT_TRUE(CommitSquarePixelOutput(*square, *square_output, *host.image, *out.image, {0, 0, 4, 2}, plan));
  EXPECT_EQ(out.image->getPixelAddress(3, 1)[3], 1.f);
}

TEST(SquarePixelSessionTest, KeepsTheCurrentSourceAndTheOutputAndCommitsIntoThem) {
  SquarePixelSession session(*PlanSquarePixels(0.5), {0, 0, 8, 2});
  EXPECT_EQ(session.square_rect(), (RenderRect{0, 0, 4, 2}));
  HostImage current = MakeHostImage({0, 0, 8, 2}, 4, true, [](int x, int, int) { return float(x); });
  HostImage neighbour = MakeHostImage({0, 0, 8, 2}, 4, true, [](int x, int, int) { return float(-x); });
  HostImage output = MakeHostImage({0, 0, 8, 2}, 4, false, [](int, int, int) { return 0.f; });
  // Taken now because Square moves the image object into the session. The pixels stay in
  // output.pixels, so the pointer remains valid.
  const float* output_pixels = output.image->data;

  auto neighbour_square = session.Square(neighbour.image, RenderRequestKind::kSourceImage, false);
  ASSERT_NE(neighbour_square, nullptr);
  EXPECT_NE(neighbour.image, nullptr) << "other frames stay with the caller";
  // Passing true marks the current frame: the session takes over its host image, which commit
  // later needs for the unchanged pixels, and the caller's pointer becomes null.
  auto square_source = session.Square(current.image, RenderRequestKind::kSourceImage, true);
  ASSERT_NE(square_source, nullptr);
  EXPECT_EQ(current.image, nullptr);
  EXPECT_FALSE(session.Commit(*square_source, *square_source)) << "no host output yet";

  auto square_output = session.Square(output.image, RenderRequestKind::kOutputImage, true);
  ASSERT_NE(square_output, nullptr);
  EXPECT_EQ(output.image, nullptr);
  EXPECT_EQ(square_output->getPixelAddress(3, 1)[0], 0.f) << "a blank canvas";
  // Both canvases have the same size and packed layout, so one block copy makes the output equal
  // to the source and commit finds nothing changed.
  std::memcpy(square_output->data, square_source->data, square_source->owned_pixels.size() * sizeof(float));
  ASSERT_TRUE(session.Commit(*square_source, *square_output));
  EXPECT_EQ(session.host_output()->data, output_pixels);
  // Index 20 is row 0, column 5, first component of a top-down image with four components.
  EXPECT_EQ(output_pixels[4 * 5], 5.f) << "unchanged pixels come back exactly";

  std::unique_ptr<RenderImage> none;
  EXPECT_EQ(session.Square(none, RenderRequestKind::kSourceImage, true), nullptr);
}

// An output the host says already holds the source keeps its pixels and loses the flag; a later
// copy into it, or one into an output of another layout, copies. The answer is the copy's.
TEST(SquarePixelsTest, AnOutputHoldingTheSourceIsNotCopiedAgain) {
  const RenderRect bounds{0, 0, 4, 3};
  // Values are never negative, so -1 marks a pixel that wasn't copied.
  const auto source_value = [](int x, int y, int c) { return x + 10.0f * y + 0.5f * c; };
  const HostImage source = MakeHostImage(bounds, 4, true, source_value);
  struct Row {
    const char* name;
    bool holds_source;
    bool bottom_up;  // the source is bottom-up: top-down rows are another layout
    RenderRect rect;
    bool copied;
    bool answer;
  };
  const Row rows[] = {
      {"flagged", true, true, bounds, false, true},
      {"flagged, rectangle outside", true, true, {5, 5, 8, 8}, false, false},
      {"flagged, other layout", true, false, bounds, true, true},
      {"not flagged", false, true, bounds, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HostImage output = MakeHostImage(bounds, 4, row.bottom_up, [](int, int, int) { return -1.0f; });
    output.image->holds_source = row.holds_source;
    // Skipping the copy takes both the flag and the same row layout. The flag is dropped in either
    // case, even when the rectangle misses the image and the answer is false.
    EXPECT_EQ(CopyRenderImagePixels(*source.image, *output.image, row.rect), row.answer);
    EXPECT_FALSE(output.image->holds_source);
    EXPECT_EQ(output.image->getPixelAddress(1, 2)[3], row.copied ? source_value(1, 2, 3) : -1.0f);
    // Once the flag is gone the output is copied like any other.
    EXPECT_EQ(CopyRenderImagePixels(*source.image, *output.image, bounds), true);
    EXPECT_EQ(output.image->getPixelAddress(3, 0)[1], source_value(3, 0, 1));
  }
}

// The square canvas is capped: an 8K frame at ratio 20 would need more than 10 GB.
TEST(SquarePixelsTest, OversizedSquareCanvasesPassTheFrameThrough) {
  const RenderRect eight_k{0, 0, 7680, 4320};
  // 7680 * 20 columns by 4320 rows at 16 bytes per pixel is 10,616,832,000 bytes. The 3840 by 2160
  // frame at ratio 2 below needs about 265 million and gets a plan.
  EXPECT_GT(SquareCanvasBytes(eight_k, {20.0}, 4), 10'000'000'000ULL);
  SquarePixelDecision decision = DecideSquarePixels(20.0, eight_k);
  EXPECT_TRUE(decision.pass_through);
  EXPECT_FALSE(decision.plan.has_value());
  decision = DecideSquarePixels(2.0, {0, 0, 3840, 2160});
  EXPECT_FALSE(decision.pass_through);
  ASSERT_TRUE(decision.plan.has_value());
  // Ratio one needs neither a plan nor the pass-through, so both stay unset.
  decision = DecideSquarePixels(1.0, eight_k);
  EXPECT_FALSE(decision.pass_through || decision.plan.has_value());

  RenderImage huge;  // never allocated: the cap is checked first
  huge.bounds = huge.frame_rect = eight_k;
  std::vector<float> one_pixel(4);
  huge.data = one_pixel.data();
  huge.row_bytes = 16;
  EXPECT_EQ(OwnedSquareImage(huge, {20.0}), nullptr);

  FakeHost host;
  const RenderRect bounds{0, 0, 5, 3};
  host.AddSourceFrame(
      4.0, FakeFrame::Make(bounds, 4, true, [](int x, int y, int c) { return x * 0.1f + y + c * 0.01f; }));
  host.SetOutputFrame(FakeFrame::Make(bounds, 4, false, [](int, int, int) { return -1.f; }));
  ProductionRenderArguments arguments;
  arguments.frame_time = 4.0;
  arguments.render_rect = bounds;
  arguments.pixel_aspect_ratio = 20.0;
  // The pass-through is called directly, so this 5 by 3 frame takes that path although its square
  // canvas would be small. The source is copied to the output and a persistent message tells the
  // user why.
  const FakeHost::Record record =
      host.Render([&](RenderExchange& exchange) { return PassThroughNonSquareFrame(exchange, arguments); });
  EXPECT_TRUE(record.result.ok()) << record.result.message;
  ASSERT_EQ(record.notices.size(), 1u);
  EXPECT_EQ(record.notices[0].kind, RenderNoticeKind::kPersistentMessage);
  EXPECT_EQ(record.notices[0].text, kSquareCanvasTooLargeMessage);
  for (int y = 0; y < 3; ++y) {
    // Exact comparison works because 2 * 0.01f equals 0.02f: doubling a float doesn't round here.
    for (int x = 0; x < 5; ++x) EXPECT_EQ(host.output().At(x, y, 2), x * 0.1f + y + 0.02f);
  }

  FakeHost empty;
  // The same arguments on a host without a source frame end in an error status.
  const FakeHost::Record missing =
      empty.Render([&](RenderExchange& exchange) { return PassThroughNonSquareFrame(exchange, arguments); });
  EXPECT_EQ(missing.result.code, StatusCode::kHostInputMissing);
}

}  // namespace
}  // namespace quorbelix::native
