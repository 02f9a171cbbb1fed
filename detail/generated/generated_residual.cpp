/*
 * Turns a 4x model's tile outputs into a residual over a 512-pixel decode, then resamples that
 * residual into a coverage-weighted RGB delta at an output side from 512 to 2048. Generation picks
 * the tiles near coverage, runs the model on each and stores the difference from a plain cubic
 * enlargement, with a mask of the decode pixels that were processed. Composition takes that result
 * with the same decode and coverage, adds the residual to a fresh cubic sample and returns the
 * change. The two steps are separate, so one residual can serve several sides and offsets. Each
 * replaces its destination only on success.
 */
#include "detail/generated/generated_residual.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <opencv2/imgproc.hpp>
#include <utility>

#include "core/render_scratch_peaks.h"
#include "detail/detail_sampling.h"
#include "detail/uhd/uhd_detail_reprojection.h"

namespace quorbelix {
namespace {

constexpr int kDecodeSide = 512;
constexpr int kModelSpace = 2048;
// Tile origins are 0, 112, 224, 336 and 448. A full tile plus 40 pixels of context on both sides
// fills the 192-pixel window.
constexpr int kTileStep = 112;
constexpr int kTilesPerSide = 5;
constexpr int kContext = 40;
constexpr int kWindow = 192;
// The 64-pixel last tiles get a full window too: 64 + 40 + 88 = 192.
constexpr int kTrailingPad = kWindow - kContext - (kDecodeSide - kTileStep * (kTilesPerSide - 1));
constexpr int kUpscale = 4;

constexpr char kInvalidInputs[] = "Invalid generated feature enhancement inputs.";
constexpr char kCoverageRange[] = "Generated feature coverage is out of range.";
constexpr char kCancelled[] = "Generated feature enhancement cancelled.";

Status Invalid(const char* message) { return Status::Error(StatusCode::kInvalidArgument, message); }
Status Cancelled() { return Status::Error(StatusCode::kCancelled, kCancelled); }

// The bounds reject huge finite values as well as NaN and infinity. The quiet flag makes a failure
// a false return instead of an exception.
bool AllFinite(const cv::Mat& image) { return cv::checkRange(image, true, nullptr, -1e30, 1e30); }

bool ValidDecode(const cv::Mat& decode) {
  return decode.rows == kDecodeSide && decode.cols == kDecodeSide && decode.type() == CV_32FC3 &&
         AllFinite(decode);
}

// Checks shape, type and finiteness; callers test the 0 to 1 range separately so it gets its own
// message.
bool ValidCoverage(const cv::Mat& coverage) {
  return coverage.rows == kDecodeSide && coverage.cols == kDecodeSide && coverage.type() == CV_32F &&
         AllFinite(coverage);
}

int TileSize(int origin) {
  return origin == kTileStep * (kTilesPerSide - 1) ? kDecodeSide - origin : kTileStep;
}

bool FiniteOffset(cv::Point2d offset) { return std::isfinite(offset.x) && std::isfinite(offset.y); }

}  // namespace

// Mode 0 succeeds with an empty result before any input is looked at, so the model and images may
// be empty then. In mode 1 the inputs are validated even when zero coverage makes the model run
// unnecessary.
Status GenerateFeatureModelResult(int mode, const cv::Mat& decode, const cv::Mat& coverage,
                                  const GeneratedFeatureModel& model, GeneratedFeatureModelResult& result,
                                  const CancelCallback& cancel) {
  if (mode == 0) {
    result = GeneratedFeatureModelResult();
    return Status::Ok();
  }
  if (mode != 1 || !model || !ValidDecode(decode) || !ValidCoverage(coverage)) return Invalid(kInvalidInputs);
  double low = 0.0, high = 0.0;
  cv::minMaxLoc(coverage, &low, &high);
  if (low < 0.0 || high > 1.0) return Invalid(kCoverageRange);
  if (high == 0.0) {
    result = GeneratedFeatureModelResult();
    return Status::Ok();
  }
  if (CancelRequested(cancel)) return Cancelled();

  cv::Mat dilated;
  // Grows coverage by 4 decode pixels in each direction, so a tile is also run when coverage
  // merely comes close to it. Composition reads neighbouring residual pixels, and without this
  // margin covered pixels beside a tile edge would lose their detail.
  cv::dilate(coverage, dilated, cv::getStructuringElement(cv::MORPH_RECT, {9, 9}));
  std::vector<cv::Rect> tiles;
  cv::Rect bounds;
  for (int ty = 0; ty < kTilesPerSide; ++ty) {
    for (int tx = 0; tx < kTilesPerSide; ++tx) {
      const cv::Rect tile(tx * kTileStep, ty * kTileStep, TileSize(tx * kTileStep), TileSize(ty * kTileStep));
      if (cv::countNonZero(dilated(tile)) == 0) continue;
      bounds = tiles.empty() ? tile : (bounds | tile);
      tiles.push_back(tile);
    }
  }

  // The canvas spans the bounding box of the chosen tiles, which can include tiles that were not
  // run.
  cv::Mat canvas =
      cv::Mat::zeros(std::max(kUpscale * bounds.height, 1), std::max(kUpscale * bounds.width, 1), CV_32FC3);
  std::vector<std::uint8_t> mask(static_cast<std::size_t>(kDecodeSide) * kDecodeSide, 0);
  cv::Mat mask_view(kDecodeSide, kDecodeSide, CV_8U, mask.data());
  cv::Mat padded;
  cv::copyMakeBorder(decode, padded, kContext, kTrailingPad, kContext, kTrailingPad, cv::BORDER_REFLECT_101);
  for (const cv::Rect& tile : tiles) {
    if (CancelRequested(cancel)) return Cancelled();
    // The padding shifts the decode by 40, so a window placed at tile.x starts 40 pixels before
    // the tile. The last one covers 448 to 640, exactly the padded side. The clone gives the model
    // its own continuous pixels.
    const cv::Mat window = padded(cv::Rect(tile.x, tile.y, kWindow, kWindow)).clone();
    cv::Mat output;
    Status status = model(window, output);
    if (!status.ok()) return status;
    if (output.rows != kUpscale * kWindow || output.cols != kUpscale * kWindow || output.type() != CV_32FC3 ||
        !AllFinite(output)) {
      return Invalid("Malformed Real-ESRGAN output.");
    }
    cv::Mat base;
    cv::resize(window, base, output.size(), 0.0, 0.0, cv::INTER_CUBIC);
    const double scale = static_cast<double>(output.rows) / window.rows;
    const int kernel = 2 * static_cast<int>(std::ceil(4.0 * scale)) + 1;
    cv::Mat low_pass;
    // Blurring the difference between output and cubic base isolates the model's slow colour and
    // brightness drift; subtracting it keeps the base's low frequencies and the model's fine
    // detail. At scale 4 the sigma is 4 and the kernel is 33 wide.
    cv::GaussianBlur(output - base, low_pass, {kernel, kernel}, scale, scale, cv::BORDER_REFLECT_101);
    cv::Mat enhanced = output - low_pass;
    cv::min(cv::max(enhanced, 0.0), 1.0, enhanced);
    // Drops the context: the tile begins at 160 in the output and is 448 wide, or 256 for a last
    // tile.
    const cv::Rect own(kUpscale * kContext, kUpscale * kContext, kUpscale * tile.width,
                       kUpscale * tile.height);
    enhanced(own).copyTo(canvas(
        cv::Rect(kUpscale * (tile.x - bounds.x), kUpscale * (tile.y - bounds.y), own.width, own.height)));
    mask_view(tile).setTo(255);
  }
  if (CancelRequested(cancel)) return Cancelled();

  // The plain enlargement, with two decode rows of context above and below so the cubic
  // filter's support stays inside real rows.
  const int r0 = std::max(bounds.y - 2, 0);
  const int r1 = std::min(bounds.y + bounds.height + 2, kDecodeSide);
  cv::Mat strip;
  cv::resize(decode.rowRange(r0, r1), strip, {kModelSpace, kUpscale * (r1 - r0)}, 0.0, 0.0, cv::INTER_CUBIC);
  cv::min(cv::max(strip, 0.0), 1.0, strip);
  // The row offset skips the extra context: with bounds.y 112, r0 is 110 and the strip is read
  // from row 8. Tiles inside the bounds that were not run now hold the negated enlargement, not
  // zero, so readers must consult the mask before using a residual pixel.
  canvas -= strip(cv::Rect(kUpscale * bounds.x, kUpscale * (bounds.y - r0), canvas.cols, canvas.rows));
  detail::RaiseScratchPeak(
      detail::RenderScratchThreadPeaks().generated_bytes,
      static_cast<std::uint64_t>(canvas.total() * canvas.elemSize() + strip.total() * strip.elemSize()));

  GeneratedFeatureModelResult fresh;
  fresh.x = kUpscale * bounds.x;
  fresh.y = kUpscale * bounds.y;
  fresh.width = kUpscale * bounds.width;
  fresh.height = kUpscale * bounds.height;
  fresh.residual.assign(canvas.ptr<float>(), canvas.ptr<float>() + canvas.total() * 3);
  fresh.mask = std::move(mask);
  if (CancelRequested(cancel)) return Cancelled();
  result = std::move(fresh);
  return Status::Ok();
}

namespace generated_residual_internal {

// Box-averages the residual over one output pixel's width to avoid aliasing when composing below
// 2048. Scale 4 gives radius 2 and weights 0.125, 0.25, 0.25, 0.25, 0.125; scale 1 gives radius 0.
// In that case the returned image points into the result's own storage, so the result must outlive
// it.
cv::Mat FilterFootprint(const GeneratedFeatureModelResult& result, double scale, int& radius) {
  const cv::Mat image(result.height, result.width, CV_32FC3, const_cast<float*>(result.residual.data()));
  const double a = std::max(scale, 1.0);
  radius = static_cast<int>(std::ceil((a - 1.0) / 2.0));
  if (radius == 0) return image;
  cv::Mat kernel(1, 2 * radius + 1, CV_32F);
  for (int k = -radius; k <= radius; ++k) {
    const double overlap = std::min(k + 0.5, a / 2.0) - std::max(k - 0.5, -a / 2.0);
    kernel.at<float>(0, k + radius) = static_cast<float>(std::max(overlap, 0.0) / a);
  }
  cv::Mat filtered;
  cv::sepFilter2D(image, filtered, -1, kernel, kernel, cv::Point(-1, -1), 0.0, cv::BORDER_REFLECT_101);
  return filtered;
}

}  // namespace generated_residual_internal

// An empty delta means no detail; otherwise it holds side x side interleaved RGB floats.
Status ComposeGeneratedFeatureDelta(const GeneratedFeatureModelResult& result, const cv::Mat& decode,
                                    const cv::Mat& coverage, int side, cv::Point2d offset,
                                    std::vector<float>& delta, const CancelCallback& cancel) {
  if (CancelRequested(cancel)) return Cancelled();
  if (side < kDecodeSide || side > kModelSpace || !FiniteOffset(offset) || !ValidDecode(decode) ||
      !ValidCoverage(coverage) || !IsGeneratedFeatureModelResultValid(result)) {
    return Invalid("Invalid generated model composition inputs.");
  }
  double low = 0.0, high = 0.0;
  cv::minMaxLoc(coverage, &low, &high);
  if (low < 0.0 || high > 1.0) return Invalid(kCoverageRange);
  if (result.residual.empty() || high == 0.0) {
    delta.clear();
    return Status::Ok();
  }
  int radius = 0;
  const cv::Mat footprint =
      generated_residual_internal::FilterFootprint(result, static_cast<double>(kModelSpace) / side, radius);
  if (CancelRequested(cancel)) return Cancelled();

  std::vector<float> out(static_cast<std::size_t>(side) * side * 3, 0.0f);
  const double s = side / static_cast<double>(kDecodeSide);
  const std::uint8_t* mask = result.mask.data();
  // Tests the mask under every model pixel the filtered bilinear sample can touch: the radius on
  // both sides plus one for the second sample. At u 447 with radius 2, columns 445 to 450 map to
  // decode columns 111 and 112, so both neighbouring tiles must have been run.
  auto covered = [&](int u, int v) {
    const int row0 = std::max(v - radius, 0) / 4, row1 = std::min(v + radius + 1, kModelSpace - 1) / 4;
    const int col0 = std::max(u - radius, 0) / 4, col1 = std::min(u + radius + 1, kModelSpace - 1) / 4;
    for (int r = row0; r <= row1; ++r) {
      for (int c = col0; c <= col1; ++c) {
        if (mask[static_cast<std::size_t>(r) * kDecodeSide + c] == 0) return false;
      }
    }
    return true;
  };
  const bool finished = ForRowBlocks(side, side, cancel, [&](const cv::Range& rows) {
    for (int i = rows.start; i < rows.end; ++i) {
      float* row = out.data() + static_cast<std::size_t>(i) * side * 3;
      const double y = i / s - offset.y;
      for (int j = 0; j < side; ++j) {
        const double x = j / s - offset.x;
        // Positions outside the decode keep a zero delta. At side 2048 with no offset, the last
        // three columns map beyond 511 and are skipped.
        if (!(x >= 0.0 && x <= kDecodeSide - 1 && y >= 0.0 && y <= kDecodeSide - 1)) continue;
        const float c = detail_sampling::Bilinear1(coverage, x, y);
        if (c == 0.0f) continue;
        const cv::Vec3f b = SampleDecodedRgbCubic(decode, x, y);
        // Converts to model pixels by pixel centres, matching the resize that built the residual:
        // x 10 becomes 41.5, the middle of model pixels 40 to 43.
        const double u = 4.0 * (x + 0.5) - 0.5, v = 4.0 * (y + 0.5) - 0.5;
        const int iu = static_cast<int>(std::clamp(u, 0.0, kModelSpace - 1.0));
        const int iv = static_cast<int>(std::clamp(v, 0.0, kModelSpace - 1.0));
        float r[3] = {0.0f, 0.0f, 0.0f};
        if (covered(iu, iv)) detail_sampling::Bilinear<3>(footprint, u - result.x, v - result.y, r);
        // Clamping the sum before subtracting the base keeps base plus full-strength delta within
        // 0 to 1, up to rounding. Where the mask test failed the residual is zero, so only an
        // out-of-range base yields a change.
        for (int k = 0; k < 3; ++k) row[3 * j + k] = c * (std::clamp(b[k] + r[k], 0.0f, 1.0f) - b[k]);
      }
    }
  });
  if (!finished || CancelRequested(cancel)) return Cancelled();
  delta = std::move(out);
  return Status::Ok();
}

Status EnhanceGeneratedFeatures(int mode, const cv::Mat& decode, const cv::Mat& coverage, int side,
                                cv::Point2d offset, const GeneratedFeatureModel& model,
                                std::vector<float>& delta, const CancelCallback& cancel) {
  if (mode == 0) {
    delta.clear();
    return Status::Ok();
  }
  // Checked before generation so that a bad side or offset fails without running the model.
  if (side < kDecodeSide || side > kModelSpace || !FiniteOffset(offset)) {
    return Invalid("Invalid enhancement sampling geometry.");
  }
  GeneratedFeatureModelResult result;
  Status status = GenerateFeatureModelResult(mode, decode, coverage, model, result, cancel);
  if (!status.ok()) return status;
  return ComposeGeneratedFeatureDelta(result, decode, coverage, side, offset, delta, cancel);
}

}  // namespace quorbelix
