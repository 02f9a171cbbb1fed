#include "tracking/primitives/shot_signature.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

namespace quorbelix {
namespace {

constexpr int kGridSide = 128;
constexpr int kCellSide = kGridSide / kShotThumbnailSide;       // 4 grid samples a side
constexpr float kSampleShare = 1.0f / (kGridSide * kGridSide);  // 1/16384, exact in float
constexpr double kCellShare = 1.0 / (kCellSide * kCellSide);    // 0.0625
constexpr int kThumbnailCells = kShotThumbnailSide * kShotThumbnailSide;
constexpr double kFlatVariance = 1e-6;

constexpr const char* kInvalidImage = "Invalid shot signature image.";

int SampleBytes(ShotSampleDepth depth) {
  switch (depth) {
    case ShotSampleDepth::kUnsigned8: return 1;
    case ShotSampleDepth::kUnsigned16: return 2;
    case ShotSampleDepth::kFloat32: return 4;
  }
  return 0;
}

// A depth outside the three is refused like any unusable view: its samples cannot be read, and
// a signature of unread pixels would compare as a real picture and hide cuts.
bool IsUsable(const ShotPixelView& view) {
  const int sample_bytes = SampleBytes(view.depth);
  if (view.data == nullptr || view.width < 32 || view.height < 32 || sample_bytes == 0) return false;
  if (view.channels != 1 && view.channels != 3 && view.channels != 4) return false;
  // |stride| without overflow: the most negative stride cannot be negated.
  if (view.row_stride_bytes == std::numeric_limits<std::int64_t>::min()) return false;
  const std::int64_t span = std::int64_t{view.width} * view.channels * sample_bytes;
  return std::abs(view.row_stride_bytes) >= span;
}

// A stored sample as a float. Floats come back in [0, 1] already: NaN, negative and infinite
// values read as 0, values above 1 as 1. Integers come back as their values.
template <typename T>
float LoadSample(const unsigned char* at) {
  T value;
  std::memcpy(&value, at, sizeof(T));  // rows need not be aligned to the sample size
  if constexpr (std::is_same_v<T, float>) {
    if (!(value >= 0.0f) || value == std::numeric_limits<float>::infinity()) return 0.0f;
    return value > 1.0f ? 1.0f : value;
  } else {
    return static_cast<float>(value);
  }
}

// A loaded sample as a value in [0, 1]: 8-bit values over 255 and 16-bit values over 65535, so
// an 8-bit image and its 16-bit copy (values x 257) read alike. A division rather than a
// product with the reciprocal: the quotients are the correctly rounded ones.
template <typename T>
float UnitSample(float loaded) {
  if constexpr (std::is_same_v<T, std::uint8_t>) {
    return loaded / 255.0f;
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    return loaded / 65535.0f;
  } else {
    return loaded;
  }
}

// Bin of a value: trunc(value x bins), limited to the bins, so a negative value counts in bin
// 0 and 1 in the last bin. The values binned here come from samples already in [0, 1], so they
// are finite and at most a rounding outside [0, 1], and the product always converts. Without
// branches, so that a row of bins is computed with vector instructions.
template <int kBins>
std::int32_t BinOf(float value) {
  const auto bin = static_cast<std::int32_t>(value * kBins);
  return std::clamp(bin, 0, kBins - 1);
}

// The grid's image rows and byte offsets of its image columns.
struct SampleGrid {
  std::array<const unsigned char*, kGridSide> rows;
  std::array<std::int64_t, kGridSide> column_offsets;

  explicit SampleGrid(const ShotPixelView& view) {
    const std::int64_t pixel_bytes = std::int64_t{view.channels} * SampleBytes(view.depth);
    for (int i = 0; i < kGridSide; ++i) {
      const auto row = static_cast<std::int64_t>((i + 0.5) * view.height / kGridSide);
      const auto column = static_cast<std::int64_t>((i + 0.5) * view.width / kGridSide);
      rows[i] = view.data + row * view.row_stride_bytes;
      column_offsets[i] = column * pixel_bytes;
    }
  }
};

// One grid row: its samples, their luma and their histogram bins.
struct GridRow {
  std::array<float, kGridSide> red, green, blue, luma;
  std::array<std::int32_t, kGridSide> luma_bin, blue_bin, red_bin;

  template <typename T, bool kGrey>
  void Read(const unsigned char* row, const std::array<std::int64_t, kGridSide>& column_offsets) {
    for (int c = 0; c < kGridSide; ++c) {
      const unsigned char* at = row + column_offsets[c];
      if constexpr (kGrey) {
        red[c] = LoadSample<T>(at);
      } else {
        red[c] = LoadSample<T>(at), green[c] = LoadSample<T>(at + sizeof(T));
        blue[c] = LoadSample<T>(at + 2 * sizeof(T));
      }
    }
  }

  // The divisions stay divisions (not products with reciprocals) so that values on a bin's
  // edge fall where the formulas put them.
  template <typename T, bool kGrey>
  void Bin() {
    for (int c = 0; c < kGridSide; ++c) {
      red[c] = UnitSample<T>(red[c]);
      if constexpr (kGrey) {
        green[c] = blue[c] = red[c];
      } else {
        green[c] = UnitSample<T>(green[c]), blue[c] = UnitSample<T>(blue[c]);
      }
      luma[c] = 0.2126f * red[c] + 0.7152f * green[c] + 0.0722f * blue[c];
      luma_bin[c] = BinOf<kShotLumaBins>(luma[c]);
      blue_bin[c] = BinOf<kShotChromaBins>((blue[c] - luma[c]) / 1.8556f + 0.5f);
      red_bin[c] = BinOf<kShotChromaBins>((red[c] - luma[c]) / 1.5748f + 0.5f);
    }
  }
};

// Counts per bin, kept in four interleaved copies so that neighbouring samples, which often
// share a bin, do not wait on each other's increment.
template <int kBins>
struct BinCounts {
  std::array<std::array<std::int32_t, kBins>, 4> copies{};

  void Add(const std::array<std::int32_t, kGridSide>& bins) {
    for (int c = 0; c < kGridSide; c += 4) {
      ++copies[0][bins[c]], ++copies[1][bins[c + 1]], ++copies[2][bins[c + 2]], ++copies[3][bins[c + 3]];
    }
  }
  // Counts times 1/16384 are exactly the sums of 1/16384 per sample.
  void Store(std::array<float, kBins>& histogram) const {
    for (int i = 0; i < kBins; ++i) {
      histogram[i] = (copies[0][i] + copies[1][i] + copies[2][i] + copies[3][i]) * kSampleShare;
    }
  }
};

template <typename T, bool kGrey>
void Accumulate(const ShotPixelView& view, ShotSignature& signature) {
  const SampleGrid grid(view);
  GridRow row;
  BinCounts<kShotLumaBins> luma_counts;
  BinCounts<kShotChromaBins> blue_counts, red_counts;
  std::array<double, kShotThumbnailSide> cell_sums{};  // the current row of cells
  for (int r = 0; r < kGridSide; ++r) {
    row.Read<T, kGrey>(grid.rows[r], grid.column_offsets);
    row.Bin<T, kGrey>();
    luma_counts.Add(row.luma_bin);
    blue_counts.Add(row.blue_bin);
    red_counts.Add(row.red_bin);
    for (int j = 0; j < kShotThumbnailSide; ++j) {
      double sum = cell_sums[j];  // in a register: the four adds of a row do not wait on memory
      for (int m = 0; m < kCellSide; ++m) sum += row.luma[j * kCellSide + m];
      cell_sums[j] = sum;
    }
    if (r % kCellSide == kCellSide - 1) {
      float* cells = signature.thumbnail.data() + (r / kCellSide) * kShotThumbnailSide;
      for (int j = 0; j < kShotThumbnailSide; ++j) cells[j] = static_cast<float>(cell_sums[j] * kCellShare);
      cell_sums.fill(0.0);
    }
  }
  luma_counts.Store(signature.luma_histogram);
  blue_counts.Store(signature.blue_difference_histogram);
  red_counts.Store(signature.red_difference_histogram);
}

template <typename T>
void AccumulateAnyChannels(const ShotPixelView& view, ShotSignature& signature) {
  if (view.channels == 1) {
    Accumulate<T, true>(view, signature);
  } else {
    Accumulate<T, false>(view, signature);
  }
}

template <std::size_t N>
double Intersection(const std::array<float, N>& a, const std::array<float, N>& b) {
  double sum = 0.0;
  for (std::size_t i = 0; i < N; ++i) sum += std::min(a[i], b[i]);
  return sum;
}

// Clamped to [0, 1]; NaN (only from signatures filled by hand) counts as fully different.
double UnitClamp(double value) {
  if (std::isnan(value)) return 1.0;
  return std::clamp(value, 0.0, 1.0);
}

double ThumbnailCorrelation(const ShotSignature& a, const ShotSignature& b) {
  double mean_a = 0.0, mean_b = 0.0;
  for (int i = 0; i < kThumbnailCells; ++i) mean_a += a.thumbnail[i], mean_b += b.thumbnail[i];
  mean_a /= kThumbnailCells, mean_b /= kThumbnailCells;
  double aa = 0.0, bb = 0.0, ab = 0.0;
  for (int i = 0; i < kThumbnailCells; ++i) {
    const double da = a.thumbnail[i] - mean_a, db = b.thumbnail[i] - mean_b;
    aa += da * da, bb += db * db, ab += da * db;
  }
  const bool flat_a = aa / kThumbnailCells < kFlatVariance;
  const bool flat_b = bb / kThumbnailCells < kFlatVariance;
  if (flat_a && flat_b) return 1.0;
  if (flat_a || flat_b) return 0.0;
  return ab / std::sqrt(aa * bb);
}

}  // namespace

Status ComputeShotSignature(const ShotPixelView& view, ShotSignature& signature) {
  signature = ShotSignature{};
  if (!IsUsable(view)) return Status::Error(StatusCode::kInvalidArgument, kInvalidImage);
  switch (view.depth) {
    case ShotSampleDepth::kUnsigned8: AccumulateAnyChannels<std::uint8_t>(view, signature); break;
    case ShotSampleDepth::kUnsigned16: AccumulateAnyChannels<std::uint16_t>(view, signature); break;
    case ShotSampleDepth::kFloat32: AccumulateAnyChannels<float>(view, signature); break;
  }
  signature.valid = true;
  return Status::Ok();
}

double ShotSignatureDistance(const ShotSignature& a, const ShotSignature& b) {
  if (!a.valid || !b.valid) return 1.0;
  const double luma = Intersection(a.luma_histogram, b.luma_histogram);
  const double blue = Intersection(a.blue_difference_histogram, b.blue_difference_histogram);
  const double red = Intersection(a.red_difference_histogram, b.red_difference_histogram);
  const double histogram = UnitClamp(1.0 - (0.6 * luma + 0.2 * blue + 0.2 * red));
  const double structure = UnitClamp((1.0 - ThumbnailCorrelation(a, b)) / 2.0);
  return 0.5 * histogram + 0.5 * structure;
}

bool IsShotCut(const ShotSignature* before, const ShotSignature& previous, const ShotSignature& current,
               const ShotSignature* after, const ShotBoundaryThresholds& thresholds) {
  const double jump = ShotSignatureDistance(previous, current);
  const double jump_before = before != nullptr ? ShotSignatureDistance(*before, previous) : 0.0;
  const double jump_after = after != nullptr ? ShotSignatureDistance(current, *after) : 0.0;
  // A one-frame flash or glitch returns to where it started: the frames two apart stay close.
  if (before != nullptr && !(ShotSignatureDistance(*before, current) > thresholds.isolation * jump))
    return false;
  if (after != nullptr && !(ShotSignatureDistance(previous, *after) > thresholds.isolation * jump))
    return false;
  if (!(jump > jump_before && jump > jump_after)) return false;
  if (jump >= thresholds.high) return true;
  return jump >= thresholds.low && jump >= thresholds.ratio * std::max(jump_before, jump_after);
}

ShotRange ShotAround(std::int64_t frame, std::int64_t lower_limit, std::int64_t upper_limit,
                     std::int64_t clip_first, std::int64_t clip_last, const ShotSignatureLookup& lookup,
                     int* missing, const ShotBoundaryThresholds& thresholds) {
  if (missing != nullptr) *missing = 0;
  const std::int64_t low = std::max(lower_limit, clip_first);
  const std::int64_t high = std::min(upper_limit, clip_last);
  if (frame < low || frame > high) return {frame, frame};

  const auto signature_of = [&](std::int64_t f) -> std::optional<ShotSignature> {
    if (!lookup) return std::nullopt;
    std::optional<ShotSignature> found = lookup(f);
    if (!found || !found->valid) return std::nullopt;
    return found;
  };
  // The boundary between b and b + 1, with low <= b < high.
  const auto cut_after = [&](std::int64_t b) {
    const bool has_before = b > clip_first;
    const bool has_after = b + 1 < clip_last;  // b + 2 <= clip_last without overflow
    const std::optional<ShotSignature> previous = signature_of(b);
    const std::optional<ShotSignature> current = signature_of(b + 1);
    const std::optional<ShotSignature> before = has_before ? signature_of(b - 1) : std::nullopt;
    const std::optional<ShotSignature> after = has_after ? signature_of(b + 2) : std::nullopt;
    if (!previous || !current || (has_before && !before) || (has_after && !after)) {
      if (missing != nullptr) ++*missing;
      return true;
    }
    return IsShotCut(before ? &*before : nullptr, *previous, *current, after ? &*after : nullptr, thresholds);
  };

  ShotRange shot{frame, frame};
  while (shot.first > low && !cut_after(shot.first - 1)) --shot.first;
  while (shot.last < high && !cut_after(shot.last)) ++shot.last;
  return shot;
}

}  // namespace quorbelix
