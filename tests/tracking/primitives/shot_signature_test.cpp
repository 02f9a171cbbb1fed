// Shot signatures from every sample layout, their distance, the cut test and the shot search.

#include "tracking/primitives/shot_signature.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <ostream>
#include <vector>

#include "tests/support/test_support.h"

namespace quorbelix {
namespace {

// The refusal test compares this text with the status message exactly, so the two must change
// together.
constexpr const char* kInvalidMessage = "Invalid shot signature image.";

// The photograph as 8-bit RGB, or grey.
cv::Mat Photograph(bool grey = false) {
  // A fatal assertion cannot be used in a function that returns a value, so a missing picture is
  // recorded here and an empty Mat is returned. Callers that need the pixels assert that it is not
  // empty.
  const cv::Mat bgr = cv::imread(testing::FixturePath("images/astronaut.png").string(), cv::IMREAD_COLOR);
  EXPECT_FALSE(bgr.empty());
  cv::Mat out;
  // imread delivers blue first, while the signature views expect red first. cvtColor throws on an
  // empty picture, hence the guard.
  if (!bgr.empty()) cv::cvtColor(bgr, out, grey ? cv::COLOR_BGR2GRAY : cv::COLOR_BGR2RGB);
  return out;
}

// The same 8-bit picture at another depth: 16-bit values v x 257 and floats v / 255 are the
// 8-bit values read at that depth.
cv::Mat AtDepth(const cv::Mat& bytes, int depth) {
  cv::Mat out;
  if (depth == CV_8U) return bytes.clone();
  if (depth == CV_16U) {
    // 255 * 257 = 65535, so full scale maps to full scale and v * 257 / 65535 equals v / 255 for
    // every byte value.
    bytes.convertTo(out, CV_16U, 257.0);
    return out;
  }
  out.create(bytes.size(), CV_MAKETYPE(CV_32F, bytes.channels()));
  for (int y = 0; y < bytes.rows; ++y) {
    const unsigned char* in = bytes.ptr<unsigned char>(y);
    float* o = out.ptr<float>(y);
    // The loop runs over samples, not pixels, so one loop serves grey and RGB alike.
    for (int i = 0; i < bytes.cols * bytes.channels(); ++i) o[i] = static_cast<float>(in[i]) / 255.0f;
  }
  return out;
}

// Grey spread over three channels, or RGB given a fourth channel of values no reader should use.
cv::Mat WithChannels(const cv::Mat& image, int channels) {
  // Returning the Mat copies only its header; the pixels stay shared with the argument.
  if (image.channels() == channels) return image;
  std::vector<cv::Mat> planes;
  cv::split(image, planes);
  while (static_cast<int>(planes.size()) < 3) planes.push_back(planes[0]);
  if (channels == 4) {
    cv::Mat alpha(image.size(), planes[0].type());
    cv::randu(alpha, 0, 255);
    // Random integers are enough to expose a reader that uses the fourth channel. For floats NaN
    // is stronger, since it would carry through any arithmetic it entered.
    if (alpha.depth() == CV_32F) alpha.setTo(std::numeric_limits<float>::quiet_NaN());
    planes.push_back(alpha);
  }
  cv::Mat out;
  cv::merge(planes, out);
  return out;
}

// Any depth other than 16-bit unsigned and 32-bit float is reported as 8-bit, so only the three
// depths that AtDepth produces may be passed.
ShotSampleDepth DepthOf(const cv::Mat& m) {
  if (m.depth() == CV_16U) return ShotSampleDepth::kUnsigned16;
  if (m.depth() == CV_32F) return ShotSampleDepth::kFloat32;
  return ShotSampleDepth::kUnsigned8;
}

// The view points into m and does not keep it alive. OpenCV's step is already in bytes and
// includes any row padding.
ShotPixelView ViewOf(const cv::Mat& m) {
  return {m.data, static_cast<std::int64_t>(m.step), m.cols, m.rows, m.channels(), DepthOf(m)};
}

// A picture copied into bytes of its own: rows stored top first or bottom first, each row
// followed by `padding` spare bytes, the first row `offset` bytes into the buffer (so that
// samples wider than a byte may sit unaligned).
struct StoredImage {
  // view points into this buffer, so a copied StoredImage would have a view into the original's
  // bytes. The tests keep each one as a local and never copy it.
  std::vector<unsigned char> bytes;
  ShotPixelView view;

  StoredImage(const cv::Mat& picture, bool bottom_up, int padding, int offset) {
    const std::size_t row_bytes = picture.cols * picture.elemSize();
    const std::size_t stride = row_bytes + padding;
    // The fill is not zero, so spare bytes mistaken for samples would not pass as black.
    bytes.assign(offset + stride * picture.rows, 0xA5);
    unsigned char* first = bytes.data() + offset;
    for (int y = 0; y < picture.rows; ++y) {
      const int stored = bottom_up ? picture.rows - 1 - y : y;
      // Bytes are copied because an odd offset or stride can leave the destination unaligned for
      // 16-bit or float samples.
      std::memcpy(first + stored * stride, picture.ptr(y), row_bytes);
    }
    // Size, channels and depth come from the picture; its stride and data pointer describe the
    // wrong buffer and are replaced below.
    view = ViewOf(picture);
    view.row_stride_bytes =
        bottom_up ? -static_cast<std::int64_t>(stride) : static_cast<std::int64_t>(stride);
    // The data pointer marks the top row of the picture, wherever it is stored. With 3 rows of
    // stride 10 stored bottom up, the top row is at byte 20, and a stride of -10 leads on to 10
    // and 0.
    view.data = bottom_up ? first + (picture.rows - 1) * stride : first;
  }
};

ShotSignature SignatureOf(const ShotPixelView& view) {
  ShotSignature signature;
  const Status status = ComputeShotSignature(view, signature);
  EXPECT_TRUE(status.ok()) << status.message;
  return signature;
}
ShotSignature SignatureOf(const cv::Mat& m) { return SignatureOf(ViewOf(m)); }

// Takes the largest absolute difference over the three histograms and the thumbnail. The valid
// flag is not compared, so callers check it themselves.
double MaxDifference(const ShotSignature& a, const ShotSignature& b) {
  double worst = 0.0;
  const auto compare = [&](const auto& x, const auto& y) {
    for (std::size_t i = 0; i < x.size(); ++i) worst = std::max(worst, std::abs(double(x[i]) - y[i]));
  };
  compare(a.luma_histogram, b.luma_histogram);
  compare(a.blue_difference_histogram, b.blue_difference_histogram);
  compare(a.red_difference_histogram, b.red_difference_histogram);
  compare(a.thumbnail, b.thumbnail);
  return worst;
}

// Comparing with a default signature at exactly 0 means that leftovers in any of the four arrays
// count as not cleared.
bool IsCleared(const ShotSignature& s) { return !s.valid && MaxDifference(s, ShotSignature{}) == 0.0; }

// ---- One picture in every layout ----

struct LayoutCase {
  const char* name;
  bool grey;  // the grey photograph (compared with its one-channel 8-bit view), else RGB
  int channels;
  // An OpenCV depth constant such as CV_16U, handed to AtDepth.
  int depth;
  bool bottom_up;
  int padding;
  int offset;
};
// GoogleTest finds this function by argument type and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class ShotSignatureLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

// The reference comes from the unpadded 8-bit picture. The same picture is then converted in
// depth, given its channels and stored in the case's layout, and must produce the same signature.
TEST_P(ShotSignatureLayoutTest, GivesTheSignatureOfThePlainEightBitView) {
  const LayoutCase& c = GetParam();
  const cv::Mat picture = Photograph(c.grey);
  ASSERT_FALSE(picture.empty());
  const ShotSignature reference = SignatureOf(picture);
  ASSERT_TRUE(reference.valid);
  float luma_total = 0.0f;
  for (float v : reference.luma_histogram) luma_total += v;
  // The grid has 128 x 128 = 16384 samples, so each bin is a multiple of 2^-14 and the float sum
  // is exact.
  EXPECT_EQ(luma_total, 1.0f);

  const StoredImage stored(WithChannels(AtDepth(picture, c.depth), c.channels), c.bottom_up, c.padding,
                           c.offset);
  const ShotSignature signature = SignatureOf(stored.view);
  EXPECT_TRUE(signature.valid);
  // One sample in another bin would change a histogram by 1/16384, about 6e-5, so this tolerance
  // allows rounding in the thumbnail but no moved sample.
  EXPECT_LE(MaxDifference(signature, reference), 1e-6);
  EXPECT_LE(ShotSignatureDistance(signature, reference), 1e-6);
}

// Odd offsets put wide samples off their natural alignment, and the odd padding of the 16-bit
// cases also changes the alignment from row to row. The last argument turns each name into part of
// the test name, so names must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ShotSignatureLayoutTest,
    ::testing::Values(LayoutCase{"Rgb8BottomUp", false, 3, CV_8U, true, 0, 0},
                      LayoutCase{"Rgba8TopDownPadded", false, 4, CV_8U, false, 5, 0},
                      LayoutCase{"Rgba8BottomUp", false, 4, CV_8U, true, 0, 0},
                      LayoutCase{"Rgb16TopDown", false, 3, CV_16U, false, 0, 0},
                      LayoutCase{"Rgba16BottomUpUnaligned", false, 4, CV_16U, true, 3, 1},
                      LayoutCase{"RgbFloatTopDownUnaligned", false, 3, CV_32F, false, 2, 3},
                      LayoutCase{"RgbFloatBottomUp", false, 3, CV_32F, true, 0, 0},
                      LayoutCase{"RgbaFloatBottomUpPadded", false, 4, CV_32F, true, 16, 0},
                      LayoutCase{"GreyExpandedToRgb8", true, 3, CV_8U, false, 0, 0},
                      LayoutCase{"GreyExpandedToRgba16BottomUp", true, 4, CV_16U, true, 0, 0},
                      LayoutCase{"Grey16BottomUp", true, 1, CV_16U, true, 1, 1},
                      LayoutCase{"GreyFloatExpandedToRgb", true, 3, CV_32F, false, 0, 0}),
    [](const auto& test) { return std::string(test.param.name); });

// ---- Where the grid samples and how the cells are laid out ----

TEST(ShotSignatureGridTest, SamplesAtCellCentresAndKeepsTheTopRowFirst) {
  // 256 x 256: grid sample (r, c) must read pixel (2c + 1, 2r + 1), the only white pixels.
  cv::Mat odd(256, 256, CV_8UC1, cv::Scalar(0));
  // The centre of sample c is (c + 0.5) * 256 / 128 = 2c + 1, so c = 0 reads pixel 1 and c = 127
  // reads pixel 255. Sampling at 2c instead would see only black.
  for (int y = 1; y < 256; y += 2)
    for (int x = 1; x < 256; x += 2) odd.at<unsigned char>(y, x) = 255;
  const ShotSignature white = SignatureOf(odd);
  EXPECT_FLOAT_EQ(white.luma_histogram[31], 1.0f);
  for (float cell : white.thumbnail) ASSERT_NEAR(cell, 1.0f, 1e-6f);

  // 128 x 128 reads every pixel once: each 4 x 4 block is one cell, numbered row by row.
  cv::Mat blocks(128, 128, CV_16UC1);
  // The division by 4 must come before the multiplication by 32: pixel (5, 6) gives 1 * 32 + 1 =
  // 33. The largest value, 64 * 1023 = 65472, still fits in 16 bits.
  for (int y = 0; y < 128; ++y)
    for (int x = 0; x < 128; ++x)
      blocks.at<std::uint16_t>(y, x) = static_cast<std::uint16_t>(64 * (y / 4 * 32 + x / 4));
  const ShotSignature numbered = SignatureOf(blocks);
  for (int cell = 0; cell < 1024; ++cell)
    ASSERT_NEAR(numbered.thumbnail[cell], 64.0f * cell / 65535.0f, 1e-6f) << "cell " << cell;
}

TEST(ShotSignatureGridTest, CountsEverySampleOnce) {
  // Grey 8k + 4 lies inside luma bin k; the columns cycle through all 32 bins.
  cv::Mat stripes(128, 128, CV_8UC1);
  // Each of the 32 greys fills 4 of the 128 columns, so 4 * 128 = 512 of 16384 samples, exactly
  // 1/32. That is why the comparison needs no tolerance.
  for (int y = 0; y < 128; ++y)
    for (int x = 0; x < 128; ++x)
      stripes.at<unsigned char>(y, x) = static_cast<unsigned char>(8 * (x % 32) + 4);
  const ShotSignature s = SignatureOf(stripes);
  for (int bin = 0; bin < kShotLumaBins; ++bin) EXPECT_EQ(s.luma_histogram[bin], 1.0f / 32) << "bin " << bin;
}

// ---- Histogram bins of constant colours, including unreadable float values ----

struct ColourCase {
  const char* name;
  float r, g, b;
  // Colours without hue fall into colour-difference bin 4, and the extremes into bins 0 and 7.
  int luma_bin, blue_bin, red_bin;
};
void PrintTo(const ColourCase& c, std::ostream* os) { *os << c.name; }

class ShotSignatureColourTest : public ::testing::TestWithParam<ColourCase> {};

TEST_P(ShotSignatureColourTest, PutsEverySampleInTheExpectedBins) {
  const ColourCase& c = GetParam();
  // The frame is smaller than the 128 x 128 grid, so pixels are read more than once. With a
  // constant colour this does not matter, and one bin must hold the whole mass.
  const cv::Mat frame(40, 48, CV_32FC3, cv::Scalar(c.r, c.g, c.b));
  const ShotSignature s = SignatureOf(frame);
  EXPECT_EQ(s.luma_histogram[c.luma_bin], 1.0f);
  EXPECT_EQ(s.blue_difference_histogram[c.blue_bin], 1.0f);
  EXPECT_EQ(s.red_difference_histogram[c.red_bin], 1.0f);
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Finite values are clipped to 0..1, but infinity of either sign reads as 0, like NaN. So red 2
// acts as 1, while blue +infinity leaves the colour black. The odd inputs therefore share the bins
// of plain Black, Red and Green.
INSTANTIATE_TEST_SUITE_P(
    Colours, ShotSignatureColourTest,
    ::testing::Values(ColourCase{"Black", 0, 0, 0, 0, 4, 4}, ColourCase{"Red", 1, 0, 0, 6, 3, 7},
                      ColourCase{"Green", 0, 1, 0, 22, 0, 0}, ColourCase{"Blue", 0, 0, 1, 2, 7, 3},
                      ColourCase{"Yellow", 1, 1, 0, 29, 0, 4},
                      ColourCase{"NaNNegativeAndInfinityReadAsBlack", kNaN, -1, kInf, 0, 4, 4},
                      ColourCase{"AboveOneReadsAsOne", 2, 0, -kInf, 6, 3, 7},
                      ColourCase{"GreenAmongUnreadables", kNaN, 1, -kInf, 22, 0, 0}),
    [](const auto& test) { return std::string(test.param.name); });

// ---- Refused views ----

struct RefusedCase {
  const char* name;
  ShotPixelView view;  // data is filled in by the test unless marked null
  bool null_data;
  // Marks the views that lie exactly on a limit and must pass; they show that the refusals beside
  // them are not too strict.
  bool accepted;
};
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class ShotSignatureViewTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(ShotSignatureViewTest, RefusesUnusableViewsAndClearsTheSignature) {
  const RefusedCase& c = GetParam();
  // Big enough for every view below, whichever way its rows run from the middle row.
  std::vector<unsigned char> pixels(2 * 40 * 40 * 4 * 4, 0);
  ShotPixelView view = c.view;
  // Starting in the middle leaves 25600 bytes on either side. The longest accepted view runs
  // backwards over 32 * 384 = 12288 bytes, so it stays inside.
  view.data = c.null_data ? nullptr : pixels.data() + pixels.size() / 2;
  ShotSignature signature;
  // The signature starts with stale contents, so the check for a cleared result fails if a refusal
  // returns without touching it.
  signature.valid = true;
  signature.thumbnail[7] = 3.0f;
  signature.luma_histogram[2] = 0.5f;
  const Status status = ComputeShotSignature(view, signature);
  if (c.accepted) {
    EXPECT_TRUE(status.ok()) << status.message;
    EXPECT_TRUE(signature.valid);
    return;
  }
  EXPECT_EQ(status.code, StatusCode::kInvalidArgument);
  EXPECT_EQ(status.message, kInvalidMessage);
  EXPECT_TRUE(IsCleared(signature));
}

constexpr auto k8 = ShotSampleDepth::kUnsigned8;
constexpr auto k16 = ShotSampleDepth::kUnsigned16;
constexpr auto kF = ShotSampleDepth::kFloat32;

// After the data pointer the fields are stride in bytes, width, height, channels and depth. A row
// of 32 float RGB pixels needs 32 * 3 * 4 = 384 bytes, so -383 is refused and -384 accepted. The
// most negative 64-bit stride has no positive counterpart, so its length cannot be checked by
// negating it.
INSTANTIATE_TEST_SUITE_P(
    Views, ShotSignatureViewTest,
    ::testing::Values(
        RefusedCase{"NullData", {nullptr, 96, 32, 32, 3, k8}, true, false},
        RefusedCase{"ThirtyOnePixelsWide", {nullptr, 93, 31, 32, 3, k8}, false, false},
        RefusedCase{"ThirtyOnePixelsHigh", {nullptr, 96, 32, 31, 3, k8}, false, false},
        RefusedCase{"TwoChannels", {nullptr, 64, 32, 32, 2, k8}, false, false},
        RefusedCase{"FiveChannels", {nullptr, 160, 32, 32, 5, k8}, false, false},
        RefusedCase{"NoChannels", {nullptr, 96, 32, 32, 0, k8}, false, false},
        RefusedCase{"StrideOneByteShort", {nullptr, 95, 32, 32, 3, k8}, false, false},
        RefusedCase{"NegativeStrideOneByteShort", {nullptr, -383, 32, 32, 3, kF}, false, false},
        RefusedCase{"StrideOfEightBitSamplesAtSixteenBits", {nullptr, 128, 32, 32, 4, k16}, false, false},
        RefusedCase{"UnknownDepth", {nullptr, 512, 32, 32, 4, static_cast<ShotSampleDepth>(3)}, false, false},
        RefusedCase{"MostNegativeStride",
                    {nullptr, std::numeric_limits<std::int64_t>::min(), 32, 32, 1, k8},
                    false,
                    false},
        RefusedCase{"NegativeStrideJustLongEnough", {nullptr, -384, 32, 32, 3, kF}, false, true},
        RefusedCase{"GreyThirtyTwoSquare", {nullptr, 32, 32, 32, 1, k8}, false, true}),
    [](const auto& test) { return std::string(test.param.name); });

// ---- Distance ----

cv::Mat Constant(float r, float g, float b) { return cv::Mat(64, 64, CV_32FC3, cv::Scalar(r, g, b)); }
// The border at row 32 of 64 falls between thumbnail rows 15 and 16, so no cell mixes the two
// colours. rowRange shares the pixels of m, which lets setTo write into it.
cv::Mat Halves(cv::Scalar top, cv::Scalar bottom) {
  cv::Mat m(64, 64, CV_32FC3, top);
  m.rowRange(32, 64).setTo(bottom);
  return m;
}

TEST(ShotSignatureDistanceTest, CombinesTheHistogramAndStructureTerms) {
  const cv::Scalar red(1, 0, 0), dark_red(0.8, 0, 0), dark_grey(0.25, 0.25, 0.25),
      light_grey(0.75, 0.75, 0.75);
  struct Case {
    const char* name;
    cv::Mat a, b;
    double expected;
  };
  // The distance is 0.5 H + 0.5 S. H is 1 minus the shared histogram mass, weighted 0.6 for luma
  // and 0.2 for each colour difference, and S = (1 - r) / 2 for thumbnail correlation r. The last
  // case gives 0.5 * 0.3 + 0.5 * 0.5 = 0.4.
  const Case cases[] = {
      // Luma bins 6 and 5, colour-difference bins shared: H = 1 - 0.4; both flat, so S = 0.
      {"FlatFramesDifferOnlyInHistograms", Constant(1, 0, 0), Constant(0.8f, 0, 0), 0.3},
      // Same histograms, thumbnails exactly anti-correlated: H = 0, S = 1.
      {"SwappedHalvesAreAntiCorrelated", Halves(dark_grey, light_grey), Halves(light_grey, dark_grey), 0.5},
      // Half the luma shared: H = 1 - (0.3 + 0.4); one flat thumbnail: r = 0, S = 0.5.
      {"OneFlatThumbnailHasNoCorrelation", Halves(red, dark_red), Constant(1, 0, 0), 0.4},
  };
  for (const Case& c : cases) {
    const ShotSignature a = SignatureOf(c.a), b = SignatureOf(c.b);
    EXPECT_NEAR(ShotSignatureDistance(a, b), c.expected, 1e-6) << c.name;
    EXPECT_NEAR(ShotSignatureDistance(b, a), c.expected, 1e-6) << c.name;
  }

  const ShotSignature photograph = SignatureOf(Photograph());
  EXPECT_NEAR(ShotSignatureDistance(photograph, photograph), 0.0, 1e-9);
  // Only the flag changes, so the 1.0 below cannot come from the contents, not even when the
  // signature is compared with itself.
  ShotSignature invalid = photograph;
  invalid.valid = false;
  EXPECT_EQ(ShotSignatureDistance(photograph, invalid), 1.0);
  EXPECT_EQ(ShotSignatureDistance(invalid, photograph), 1.0);
  EXPECT_EQ(ShotSignatureDistance(invalid, invalid), 1.0);
}

// ---- The cut test on signatures whose distances are set by hand ----

// A flat thumbnail (S = 0 against another flat one) and one-hot or mixed histograms: the
// distance of two such signatures is 0.3 x the luma mass that moved, plus 0.1 for each
// colour-difference histogram in another bin.
ShotSignature Crafted(std::array<float, 3> luma, int blue_bin, int red_bin) {
  // The thumbnail keeps its equal default cells, which makes it flat. The three luma shares must
  // add up to 1, or the stated distances no longer hold.
  ShotSignature s;
  for (int i = 0; i < 3; ++i) s.luma_histogram[i] = luma[i];
  s.blue_difference_histogram[blue_bin] = 1.0f;
  s.red_difference_histogram[red_bin] = 1.0f;
  s.valid = true;
  return s;
}

TEST(IsShotCutTest, NeedsAnIsolatedPeakAboveTheThresholds) {
  const ShotSignature previous = Crafted({1, 0, 0}, 0, 0);
  // All luma moves and both colour bins change: 0.3 + 0.1 + 0.1 = 0.5.
  const ShotSignature jump_half = Crafted({0, 1, 0}, 1, 1);               // 0.5 from previous
  const ShotSignature jump_040 = Crafted({0, 1, 0}, 1, 0);                // 0.4
  // Here 0.85 of the luma moves, and 0.85 * 0.3 = 0.255.
  const ShotSignature jump_0255 = Crafted({0.15f, 0.85f, 0}, 0, 0);       // 0.255
  const ShotSignature jump_015 = Crafted({0.5f, 0.5f, 0}, 0, 0);          // 0.15
  const ShotSignature drift_027 = Crafted({0.1f, 0, 0.9f}, 0, 0);         // 0.27 from previous
  const ShotSignature drift_015 = Crafted({0.5f, 0, 0.5f}, 0, 0);         // 0.15 from previous
  const ShotSignature far_side = Crafted({0, 0, 1}, 0, 0);                // 0.3 from jump_0255
  const ShotSignature drift_after = Crafted({0.15f, 0.35f, 0.5f}, 0, 0);  // 0.15 from jump_0255
  const ShotSignature level = Crafted({0, 0, 1}, 1, 1);  // 0.5 from previous, 0.3 from jump_half
  ASSERT_NEAR(ShotSignatureDistance(previous, jump_0255), 0.255, 1e-6);
  ASSERT_NEAR(ShotSignatureDistance(jump_0255, far_side), 0.3, 1e-6);
  // The cases depend on the default thresholds: the high one must lie above 0.4 and not above 0.5,
  // the low one above 0.15 and below 0.255. Changing the defaults beyond that breaks the table.
  const ShotBoundaryThresholds thresholds;

  struct Case {
    const char* name;
    // before and after are pointers because either neighbour may be absent; null stands for that.
    const ShotSignature* before;
    const ShotSignature& current;
    const ShotSignature* after;
    bool cut;
  };
  // A jump of 0.4 beside a neighbour of 0.27 fails, since 0.4 < 0.54, but passes beside 0.15. A
  // jump equal to its neighbour is no peak. FlashThatNearlyReturnsToPrevious tests the flash rule
  // alone: the next change is only 0.35, so 0.5 is a peak, yet the frame after lies just 0.15 from
  // previous.
  const Case cases[] = {
      {"AtHighDespiteALargeNeighbour", &drift_027, jump_half, &jump_half, true},
      {"BelowHighAndUnderTwiceTheNeighbour", &drift_027, jump_040, &jump_040, false},
      {"BelowHighAndTwiceTheNeighbour", &drift_015, jump_040, &jump_040, true},
      {"BelowLowWithoutNeighbours", nullptr, jump_015, nullptr, false},
      {"AboveLowWithoutNeighbours", nullptr, jump_0255, nullptr, true},
      {"BelowHighAndUnderTwiceTheJumpAfter", nullptr, jump_0255, &drift_after, false},
      {"NotAPeakBeforeALargerJump", nullptr, jump_0255, &far_side, false},
      {"NotAPeakBesideAnEqualJump", &level, jump_half, nullptr, false},
      {"FlashThatReturnsToPrevious", nullptr, jump_half, &previous, false},
      {"FlashThatNearlyReturnsToPrevious", nullptr, jump_half, &jump_015, false},
      {"FlashThatCameFromCurrent", &jump_half, jump_half, nullptr, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsShotCut(c.before, previous, c.current, c.after, thresholds), c.cut) << c.name;
}

// ---- Pictures in sequence ----

cv::Mat PhotographFloat() { return AtDepth(Photograph(), CV_32F); }

TEST(IsShotCutTest, SlowCrossFadeNeverCuts) {
  const cv::Mat from = PhotographFloat();
  ASSERT_FALSE(from.empty());
  cv::Mat to;
  cv::flip(from, to, 1);
  // from keeps its own pixels, because flip wrote the mirrored picture into a separate Mat.
  to = cv::Scalar::all(1.0) - to;  // the mirrored negative: other structure and other tones
  constexpr int kSteps = 24;
  std::vector<ShotSignature> frames;
  for (int k = 0; k <= kSteps; ++k) {
    const float t = static_cast<float>(k) / kSteps;
    // The blend is a lazy matrix expression, so it is turned into a Mat to have pixels to view.
    // That temporary lives until the signature has been computed.
    frames.push_back(SignatureOf(cv::Mat((1.0f - t) * from + t * to)));
  }
  // The fade as a whole is a cut-sized change made of steps that are not.
  ASSERT_GE(ShotSignatureDistance(frames.front(), frames.back()), 0.45);
  // Together with the check above this guards the premise: if the fade were too weak or its steps
  // too large, the expectations below would prove nothing.
  for (int k = 1; k <= kSteps; ++k) ASSERT_LT(ShotSignatureDistance(frames[k - 1], frames[k]), 0.2) << k;

  const ShotBoundaryThresholds thresholds;
  // Boundary b lies between frames b and b + 1, so its neighbours are b - 1 and b + 2. The first
  // boundary has none before it and the last none after it.
  for (int b = 0; b < kSteps; ++b) {
    const ShotSignature* before = b > 0 ? &frames[b - 1] : nullptr;
    const ShotSignature* after = b + 2 <= kSteps ? &frames[b + 2] : nullptr;
    EXPECT_FALSE(IsShotCut(before, frames[b], frames[b + 1], after, thresholds)) << b;
  }
  // The index is not checked, so the search must ask only for frames 0 to kSteps, the clip limits
  // it is given.
  const ShotSignatureLookup lookup = [&](std::int64_t f) { return std::optional<ShotSignature>(frames[f]); };
  int missing = -1;
  EXPECT_EQ(ShotAround(12, 0, kSteps, 0, kSteps, lookup, &missing, thresholds), (ShotRange{0, kSteps}));
  EXPECT_EQ(missing, 0);
}

// Frames 0..9 of a clip: the photograph with a white flash at frame 3, then its negative from
// frame 6.
class ShotAroundClipTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test runs on an empty clip.
  void SetUp() override {
    const cv::Mat photograph = PhotographFloat();
    ASSERT_FALSE(photograph.empty());
    const ShotSignature a = SignatureOf(photograph);
    const ShotSignature flash = SignatureOf(cv::Mat(photograph.size(), CV_32FC3, cv::Scalar::all(1.0)));
    const ShotSignature b = SignatureOf(cv::Mat(cv::Scalar::all(1.0) - photograph));
    frames_ = {a, a, a, flash, a, a, b, b, b, b};
  }
  // lower and upper limit the search window, while the clip itself stays fixed at frames 0 to 9.
  ShotRange Around(std::int64_t frame, std::int64_t lower = 0, std::int64_t upper = 9) {
    const ShotSignatureLookup lookup = [this](std::int64_t f) -> std::optional<ShotSignature> {
      if (f == gap_) return std::nullopt;
      if (f < 0 || f >= static_cast<std::int64_t>(frames_.size())) {
        ADD_FAILURE() << "looked up frame " << f << " outside the clip";
        return std::nullopt;
      }
      return frames_[f];
    };
    // A value no test expects, so a search that fails to write the count is noticed.
    missing_ = 99;
    return ShotAround(frame, lower, upper, 0, 9, lookup, &missing_, ShotBoundaryThresholds{});
  }

  std::vector<ShotSignature> frames_;
  // The frame the lookup reports as having no signature; -1 means that none of the clip's frames
  // is withheld.
  std::int64_t gap_ = -1;
  int missing_ = 0;
};

// Both boundaries of the flash are passed over: frame 4 returns to frame 2, so neither 2|3 nor 3|4
// is a cut. The search goes on to 5|6, even when it starts on the flash itself. In the last call
// the window, not a cut, sets the lower end at 2.
TEST_F(ShotAroundClipTest, StopsAtTheCutButNotAtTheFlash) {
  EXPECT_EQ(Around(1), (ShotRange{0, 5}));
  EXPECT_EQ(missing_, 0);
  EXPECT_EQ(Around(3), (ShotRange{0, 5}));
  EXPECT_EQ(Around(8), (ShotRange{6, 9}));
  EXPECT_EQ(missing_, 0);
  EXPECT_EQ(Around(4, 2, 7), (ShotRange{2, 5}));
}

TEST_F(ShotAroundClipTest, MissingOrInvalidSignatureEndsTheShotAndIsCounted) {
  gap_ = 8;  // the boundary after 6 needs frames 5 to 8
  EXPECT_EQ(Around(6), (ShotRange{6, 6}));
  EXPECT_EQ(missing_, 1);

  gap_ = 1;  // needed before the boundary after 2
  // Going back from 4, boundary 3|4 needs frames 2 to 5 and is no cut. Boundary 2|3 needs frame 1,
  // so the shot starts at 3.
  EXPECT_EQ(Around(4), (ShotRange{3, 5}));
  EXPECT_EQ(missing_, 1);

  gap_ = -1;
  // A signature that is present but invalid must have the same effect as one that is absent.
  frames_[8].valid = false;
  EXPECT_EQ(Around(6), (ShotRange{6, 6}));
  EXPECT_EQ(missing_, 1);
  EXPECT_EQ(Around(1), (ShotRange{0, 5}));  // the frames it needs are all there
  EXPECT_EQ(missing_, 0);
}

struct EmptyLookupCase {
  const char* name;
  // The frame searched from, then the search window, then the first and last frame of the clip.
  std::int64_t frame, lower, upper, first, last;
  ShotRange expected;
  int missing;
  // Whether the search should call the lookup at all; it must not when there is no boundary to
  // judge.
  bool looks_up;
};
void PrintTo(const EmptyLookupCase& c, std::ostream* os) { *os << c.name; }

class ShotAroundWithoutSignaturesTest : public ::testing::TestWithParam<EmptyLookupCase> {};

TEST_P(ShotAroundWithoutSignaturesTest, CountsEachBoundaryAsAMissingCut) {
  const EmptyLookupCase& c = GetParam();
  int missing = 99;
  // A lookup made without a function stands for having no signatures, and the search has to cope
  // with it without calling it.
  EXPECT_EQ(ShotAround(c.frame, c.lower, c.upper, c.first, c.last, ShotSignatureLookup{}, &missing,
                       ShotBoundaryThresholds{}),
            c.expected);
  EXPECT_EQ(missing, c.missing);

  // A lookup that has nothing gives the same answer, and is not asked outside the range.
  int lookups = 0;
  const ShotSignatureLookup none = [&](std::int64_t) {
    ++lookups;
    return std::optional<ShotSignature>();
  };
  // The null pointer shows that the missing count is optional.
  EXPECT_EQ(ShotAround(c.frame, c.lower, c.upper, c.first, c.last, none, nullptr, ShotBoundaryThresholds{}),
            c.expected);
  EXPECT_EQ(lookups > 0, c.looks_up);
}

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Without signatures the first boundary on each side counts as a cut, so missing is the number of
// sides that have one: 2 inside the range, 1 at a limit, 0 for a frame alone or outside. The last
// two cases guard the arithmetic, since kMax + 1 and kMax - kMin do not fit in 64 signed bits.
INSTANTIATE_TEST_SUITE_P(
    Ranges, ShotAroundWithoutSignaturesTest,
    ::testing::Values(EmptyLookupCase{"InsideTheRange", 5, 0, 10, 0, 10, {5, 5}, 2, true},
                      EmptyLookupCase{"AtTheLowerLimit", 3, 3, 10, 0, 10, {3, 3}, 1, true},
                      EmptyLookupCase{"AtTheClipsLastFrame", 10, 0, 20, 0, 10, {10, 10}, 1, true},
                      EmptyLookupCase{"RangeIsTheFrameAlone", 5, 5, 5, 0, 10, {5, 5}, 0, false},
                      EmptyLookupCase{"AfterTheClip", 11, 0, 20, 0, 10, {11, 11}, 0, false},
                      EmptyLookupCase{"BeforeTheWindow", 2, 3, 10, 0, 10, {2, 2}, 0, false},
                      EmptyLookupCase{"WholeNumberLine", 0, kMin, kMax, kMin, kMax, {0, 0}, 2, true},
                      EmptyLookupCase{
                          "AtTheTopOfTheNumberLine", kMax, kMin, kMax, kMin, kMax, {kMax, kMax}, 1, true}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace quorbelix
