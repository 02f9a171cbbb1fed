/*
 * Resamples an interleaved RGB frame into the middle of a fixed square tensor with separate colour
 * planes and zeroes the border around it. Prepare works out the scale and padding, clears the
 * border, rebuilds the per-axis tables if the geometry changed, and then fills the content rows,
 * possibly in parallel. Shrinking uses area weights and all other sizes use bilinear weights. The
 * row fills only read the mapping and tables and write separate tensor rows, so they need no lock,
 * but everything they read must be ready before they start.
 */
#include "tracking/yunet_preprocess.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "imaging/row_blocks.h"
#include "tracking/primitives/face_detection.h"

namespace quorbelix {
namespace {

constexpr std::int64_t kSide = kYuNetInputSide;
// One plane holds 640 x 640 = 409,600 floats and the whole tensor 1,228,800.
constexpr std::int64_t kPlaneValues = kSide * kSide;
constexpr std::int64_t kTensorValues = 3 * kPlaneValues;

// The tables depend on nothing else, so equal keys mean equal tables.
struct TableKey {
  std::int32_t width = 0;
  std::int32_t height = 0;
  double scale = 0.0;
  std::int32_t resized_width = 0;
  std::int32_t resized_height = 0;
  // Comparing the scale exactly is enough: it is computed from the frame size, so the same size
  // gives the same bits.
  friend bool operator==(const TableKey&, const TableKey&) = default;
};

// Output index d reads source pixels i0 and i1, the second with weight w1.
struct BilinearAxis {
  std::vector<std::int32_t> i0;
  std::vector<std::int32_t> i1;
  std::vector<float> w1;
};

// Lines up pixel centres rather than edges. Enlarging 320 pixels to 640 (scale 2), output 1 maps
// to 1.5 / 2 - 0.5 = 0.25 and reads pixels 0 and 1 with weight 0.25 on the second. Output 0 maps
// to -0.25 and takes pixel 0 alone.
void BuildBilinearAxis(std::int32_t n, std::int32_t m, double scale, BilinearAxis& axis) {
  axis.i0.resize(m);
  axis.i1.resize(m);
  axis.w1.resize(m);
  for (std::int32_t d = 0; d < m; ++d) {
    const double p = (d + 0.5) / scale - 0.5;
    const double base = std::floor(p);
    const std::int32_t i0 = static_cast<std::int32_t>(std::clamp<double>(base, 0.0, n - 1.0));
    axis.i0[d] = i0;
    // At the far edge both indices become the last pixel, so the blend returns that pixel whatever
    // the weight. With 320 source pixels, output 639 maps to 319.25 and reads pixel 319 twice.
    axis.i1[d] = std::min(i0 + 1, n - 1);
    // Before the first pixel's centre the first pixel stands alone rather than being blended
    // with its neighbour.
    axis.w1[d] = p < 0.0 ? 0.0f : static_cast<float>(p - base);
  }
}

// [0, 1] times 255; anything not above 0 (NaN included) gives 0.
inline float ToNetworkValue(float v) { return (v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f) * 255.0f; }

// These two loops carry nearly all of the area path's work on large frames. Blocks of a fixed
// width let the compiler turn each block into vector instructions at the build's optimisation
// level, which leaves loops of unknown length scalar.
constexpr std::size_t kRowBlock = 8;

// Overwrites `acc`, which starts a new sum without clearing it first. The two buffers must not
// overlap, as __restrict promises the compiler.
void ScaleRow(const float* __restrict source, float weight, float* __restrict acc, std::size_t count) {
  std::size_t v = 0;
  for (; v + kRowBlock <= count; v += kRowBlock) {
    for (std::size_t l = 0; l < kRowBlock; ++l) acc[v + l] = weight * source[v + l];
  }
  // Handles the last values, fewer than eight, when the count is not a multiple of the block.
  for (; v < count; ++v) acc[v] = weight * source[v];
}

void AddScaledRow(const float* __restrict source, float weight, float* __restrict acc, std::size_t count) {
  std::size_t v = 0;
  for (; v + kRowBlock <= count; v += kRowBlock) {
    for (std::size_t l = 0; l < kRowBlock; ++l) acc[v + l] += weight * source[v + l];
  }
  for (; v < count; ++v) acc[v] += weight * source[v];
}

bool ValidFrame(const FloatRgbFrame& frame) {
  return frame.data != nullptr && frame.width > 0 && frame.height > 0 &&
         frame.row_stride >= 3 * static_cast<std::int64_t>(frame.width);
}

}  // namespace

// At scale 0.4 each output covers 2.5 source pixels. Output 0 spans [0, 2.5) and overlaps pixels
// 0, 1 and 2 by 1, 1 and 0.5, giving weights 0.4, 0.4 and 0.2. Output 1 spans [2.5, 5), starts at
// pixel 2 and gets 0.2, 0.4 and 0.4.
void BuildAreaAxis(std::int32_t n, std::int32_t m, double scale, AreaAxis& axis) {
  // An interval of length 1 / scale touches at most ceil(1 / scale) + 1 pixels, because it can
  // begin partway through one. The further slot leaves room for rounding.
  const std::int32_t capacity = static_cast<std::int32_t>(std::ceil(1.0 / scale)) + 2;
  axis.capacity = capacity;
  axis.first.assign(m, 0);
  axis.tap_count.assign(m, 0);
  // Every output gets `capacity` slots even if it uses fewer, so its weights are found by
  // multiplication and need no offset table.
  axis.weights.assign(static_cast<std::size_t>(m) * capacity, 0.0f);
  for (std::int32_t i = 0; i < m; ++i) {
    float* weights = axis.weights.data() + static_cast<std::size_t>(i) * capacity;
    const double lo = std::max(i / scale, 0.0);
    const double hi = std::min((i + 1) / scale, static_cast<double>(n));
    if (!(hi > lo)) {
      // Rounding the output size up can leave a last output past the source's end.
      axis.first[i] = n - 1;
      axis.tap_count[i] = 1;
      weights[0] = 1.0f;
      continue;
    }
    const std::int32_t first = static_cast<std::int32_t>(std::clamp<double>(std::floor(lo), 0.0, n - 1.0));
    // The interval's end is exclusive: with hi = 4 the last pixel is 3, while hi = 4.2 still takes
    // part of pixel 4.
    const std::int32_t last = std::min(static_cast<std::int32_t>(std::ceil(hi)) - 1, n - 1);
    const std::int32_t taps = std::min(capacity, last - first + 1);
    // Up to 64 taps fit on the stack, and the vector allocates only beyond that. A scale of 0.1
    // has a capacity of just 12.
    double raw[64];
    std::vector<double> spill;
    double* w = raw;
    if (taps > 64) {
      spill.resize(taps);
      w = spill.data();
    }
    double sum = 0.0;
    for (std::int32_t k = 0; k < taps; ++k) {
      // Length of the overlap between source pixel [first + k, first + k + 1) and the output's
      // interval, held at 0 in case rounding makes it negative.
      w[k] = std::max(std::min(hi, first + k + 1.0) - std::max(lo, static_cast<double>(first + k)), 0.0);
      sum += w[k];
    }
    // Dividing by the actual sum rather than by 1 / scale keeps the brightness right where the
    // source's end cuts the interval short.
    for (std::int32_t k = 0; k < taps; ++k) weights[k] = static_cast<float>(w[k] / sum);
    axis.first[i] = first;
    axis.tap_count[i] = taps;
  }
}

struct YuNetPreprocessWorkspace::Impl {
  std::vector<float> tensor;
  YuNetLetterboxMapping mapping;
  YuNetPreprocessStatistics statistics;
  // Describes the tables currently held; empty means none can be trusted to match a frame. There
  // is one key for both table pairs, so alternating between two frame sizes rebuilds on every
  // call.
  std::optional<TableKey> key;
  BilinearAxis bilinear_x;
  BilinearAxis bilinear_y;
  AreaAxis area_x;
  AreaAxis area_y;

  void ClearPadding();
  void FillBilinearRows(const FloatRgbFrame& frame, const cv::Range& rows);
  void FillAreaRows(const FloatRgbFrame& frame, const cv::Range& rows);
};

// Zeroes only the border, since the row fills overwrite the content. For a 1280 x 720 frame the
// content is 640 x 360 with pad_y 140, so rows 0 to 139 and 500 to 639 are cleared in each plane
// and the side strips are empty.
void YuNetPreprocessWorkspace::Impl::ClearPadding() {
  const std::int64_t pad_x = mapping.pad_x;
  const std::int64_t pad_y = mapping.pad_y;
  const std::int64_t right = pad_x + mapping.resized_width;
  const std::int64_t bottom = pad_y + mapping.resized_height;
  for (std::int64_t plane = 0; plane < 3; ++plane) {
    float* base = tensor.data() + plane * kPlaneValues;
    std::fill(base, base + pad_y * kSide, 0.0f);
    std::fill(base + bottom * kSide, base + kPlaneValues, 0.0f);
    for (std::int64_t row = pad_y; row < bottom; ++row) {
      float* line = base + row * kSide;
      std::fill(line, line + pad_x, 0.0f);
      std::fill(line + right, line + kSide, 0.0f);
    }
  }
}

// `rows` counts content rows, not tensor rows. Different ranges write different tensor rows, so
// workers can run side by side.
void YuNetPreprocessWorkspace::Impl::FillBilinearRows(const FloatRgbFrame& frame, const cv::Range& rows) {
  const std::int32_t width = mapping.resized_width;
  for (std::int32_t r = rows.start; r < rows.end; ++r) {
    const float* top = frame.data + bilinear_y.i0[r] * frame.row_stride;
    const float* bottom = frame.data + bilinear_y.i1[r] * frame.row_stride;
    const float wy = bilinear_y.w1[r];
    // Position of the row's first content pixel within a plane; the same offset serves all three
    // planes, each kPlaneValues further on.
    const std::int64_t offset = (mapping.pad_y + r) * kSide + mapping.pad_x;
    float* planes[3] = {tensor.data() + offset, tensor.data() + kPlaneValues + offset,
                        tensor.data() + 2 * kPlaneValues + offset};
    for (std::int32_t d = 0; d < width; ++d) {
      const std::int64_t x0 = 3 * static_cast<std::int64_t>(bilinear_x.i0[d]);
      const std::int64_t x1 = 3 * static_cast<std::int64_t>(bilinear_x.i1[d]);
      const float wx = bilinear_x.w1[d];
      for (int c = 0; c < 3; ++c) {
        // Blends along x in both source rows first, then between the two results along y.
        const float upper = top[x0 + c] + (top[x1 + c] - top[x0 + c]) * wx;
        const float lower = bottom[x0 + c] + (bottom[x1 + c] - bottom[x0 + c]) * wx;
        // Source channel c (R, G, B) lands in plane 2 - c, so the network sees B, G, R.
        planes[2 - c][d] = ToNetworkValue(upper + (lower - upper) * wy);
      }
    }
  }
}

// Averages vertically first over whole source rows, then horizontally over the accumulated row.
// The vertical pass runs over contiguous floats, which suits the blocked loops above.
void YuNetPreprocessWorkspace::Impl::FillAreaRows(const FloatRgbFrame& frame, const cv::Range& rows) {
  // One accumulator row per thread, kept for the thread's life, so the parallel loop's workers
  // never share one and never allocate again for frames of the same width.
  thread_local std::vector<float> accumulator;
  const std::size_t row_values = 3 * static_cast<std::size_t>(frame.width);
  // Only ever grows, so after a wider frame it may hold old values; ScaleRow overwrites the part
  // this frame uses.
  if (accumulator.size() < row_values) accumulator.resize(row_values);
  float* acc = accumulator.data();
  const std::int32_t width = mapping.resized_width;
  for (std::int32_t r = rows.start; r < rows.end; ++r) {
    const std::int32_t first_row = area_y.first[r];
    const std::int32_t row_taps = area_y.tap_count[r];
    const float* row_weights = area_y.weights.data() + static_cast<std::size_t>(r) * area_y.capacity;
    // The first tap overwrites the accumulator and the others add to it. BuildAreaAxis gives each
    // output at least one tap, so this row is always there to start the sum.
    ScaleRow(frame.data + first_row * frame.row_stride, row_weights[0], acc, row_values);
    for (std::int32_t k = 1; k < row_taps; ++k) {
      AddScaledRow(frame.data + (first_row + k) * frame.row_stride, row_weights[k], acc, row_values);
    }
    const std::int64_t offset = (mapping.pad_y + r) * kSide + mapping.pad_x;
    float* blue = tensor.data() + offset;
    float* green = blue + kPlaneValues;
    float* red = green + kPlaneValues;
    for (std::int32_t d = 0; d < width; ++d) {
      // The accumulator is still interleaved RGB, hence three floats per source pixel here and the
      // 3 * k steps below.
      const float* taps = acc + 3 * static_cast<std::int64_t>(area_x.first[d]);
      const float* w = area_x.weights.data() + static_cast<std::size_t>(d) * area_x.capacity;
      float sum_r = 0.0f, sum_g = 0.0f, sum_b = 0.0f;
      for (std::int32_t k = 0; k < area_x.tap_count[d]; ++k) {
        sum_r += w[k] * taps[3 * k];
        sum_g += w[k] * taps[3 * k + 1];
        sum_b += w[k] * taps[3 * k + 2];
      }
      // Clamping comes after averaging, so source values outside [0, 1] still count at full size
      // in the mean.
      red[d] = ToNetworkValue(sum_r);
      green[d] = ToNetworkValue(sum_g);
      blue[d] = ToNetworkValue(sum_b);
    }
  }
}

YuNetPreprocessWorkspace::YuNetPreprocessWorkspace() : impl_(std::make_unique<Impl>()) {}
YuNetPreprocessWorkspace::~YuNetPreprocessWorkspace() = default;
YuNetPreprocessWorkspace::YuNetPreprocessWorkspace(YuNetPreprocessWorkspace&&) noexcept = default;
YuNetPreprocessWorkspace& YuNetPreprocessWorkspace::operator=(YuNetPreprocessWorkspace&&) noexcept = default;

Status YuNetPreprocessWorkspace::Prepare(const FloatRgbFrame& frame) {
  if (!impl_ || !ValidFrame(frame)) {
    return Status::Error(StatusCode::kInvalidArgument, "Invalid RGB frame for YuNet preprocessing");
  }
  Impl& impl = *impl_;
  try {
    // The tighter side decides, so both fit. A 320 x 240 frame gets min(2, 2.67) = 2 and becomes
    // 640 x 480: small frames are enlarged, not just padded.
    const double scale =
        std::min(static_cast<double>(kSide) / frame.width, static_cast<double>(kSide) / frame.height);
    YuNetLetterboxMapping mapping;
    mapping.scale = scale;
    // A very thin frame could round to nothing: 6400 x 4 has scale 0.1 and height 0.4, which
    // rounds to 0 and is raised to 1.
    mapping.resized_width =
        std::max<std::int32_t>(1, static_cast<std::int32_t>(std::lround(scale * frame.width)));
    mapping.resized_height =
        std::max<std::int32_t>(1, static_cast<std::int32_t>(std::lround(scale * frame.height)));
    // Integer division, so an odd remainder puts the extra column on the right, and below likewise
    // the extra row at the bottom.
    mapping.pad_x = (kSide - mapping.resized_width) / 2;
    mapping.pad_y = (kSide - mapping.resized_height) / 2;
    // Must be stored before ClearPadding and the row fills, which read the mapping from the
    // record.
    impl.mapping = mapping;

    // The tensor's size does not depend on the frame, so this allocates on the first call and
    // later calls reuse the memory.
    if (impl.tensor.size() != static_cast<std::size_t>(kTensorValues)) {
      impl.tensor.assign(kTensorValues, 0.0f);
      ++impl.statistics.tensor_allocations;
    }
    impl.statistics.tensor_values = impl.tensor.size();
    const std::uint64_t content = static_cast<std::uint64_t>(mapping.resized_width) * mapping.resized_height;
    impl.statistics.padding_values = 3 * (static_cast<std::uint64_t>(kPlaneValues) - content);
    impl.statistics.content_values = 3 * content;
    impl.ClearPadding();

    // A scale of exactly 1 takes the bilinear path, where each output maps onto its own pixel with
    // weight 0 and the frame is copied unblended.
    const bool area = scale < 1.0;
    const TableKey key{frame.width, frame.height, scale, mapping.resized_width, mapping.resized_height};
    if (!impl.key || !(*impl.key == key)) {
      impl.key.reset();  // a rebuild that throws leaves no key pointing at half-built tables
      if (area) {
        BuildAreaAxis(frame.width, mapping.resized_width, scale, impl.area_x);
        BuildAreaAxis(frame.height, mapping.resized_height, scale, impl.area_y);
      } else {
        BuildBilinearAxis(frame.width, mapping.resized_width, scale, impl.bilinear_x);
        BuildBilinearAxis(frame.height, mapping.resized_height, scale, impl.bilinear_y);
      }
      // Set only once both axes are built, so a matching key means complete tables.
      impl.key = key;
      ++impl.statistics.mapping_rebuilds;
    }
    impl.statistics.area_path = area;

    const auto fill = [&](const cv::Range& rows) {
      if (area) {
        impl.FillAreaRows(frame, rows);
      } else {
        impl.FillBilinearRows(frame, rows);
      }
    };
    // The size given is that of the content, so the loop never visits padding rows.
    ForRows(mapping.resized_height, mapping.resized_width, fill);
    return Status::Ok();
  } catch (const std::exception& e) {
    return Status::Error(StatusCode::kOperationFailed,
                         std::string("YuNet preprocessing failed: ") + e.what());
  }
}

// A view, not a copy: the next Prepare rewrites the values it shows, so a caller must finish with
// it first.
std::span<const float> YuNetPreprocessWorkspace::PlanarBgr() const {
  if (!impl_) return {};
  return impl_->tensor;
}

YuNetLetterboxMapping YuNetPreprocessWorkspace::Mapping() const {
  return impl_ ? impl_->mapping : YuNetLetterboxMapping{};
}

YuNetPreprocessStatistics YuNetPreprocessWorkspace::Statistics() const {
  return impl_ ? impl_->statistics : YuNetPreprocessStatistics{};
}

// The tensor keeps its size, so the next Prepare does not allocate again. Before the first Prepare
// it is empty and nothing is written.
void YuNetPreprocessWorkspace::FillTensorForTesting(float value) {
  if (impl_) std::fill(impl_->tensor.begin(), impl_->tensor.end(), value);
}

}  // namespace quorbelix
