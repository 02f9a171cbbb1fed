/*
 * Computes a per-pixel colour correction that pulls a frame's fine generated detail towards that
 * of up to two neighbouring frames. Stabilize first isolates the current frame's fine residual,
 * then takes the references one at a time: load, check, measure the flow between the aligned
 * decodes, isolate the reference's residual and add the weighted difference to a shared
 * accumulator. Pull decides per pixel how much of a reference may be used. After the last
 * reference the accumulator is scaled by the current weight, limited and returned as a flat float
 * array. A reference that cannot be used is counted and skipped, while a cancel ends the whole
 * call.
 */
#include "detail/generated/enhanced_detail_stabilization.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <new>
#include <opencv2/imgproc.hpp>
#include <utility>

#include "detail/detail_agreement.h"
#include "detail/detail_sampling.h"
#include "detail/flow/refined_detail_flow.h"

namespace quorbelix {
namespace {

// Largest change of a channel in either direction, applied after all references are summed.
constexpr float kLimit = 0.12f;
// A pixel takes part only when both the current weight and the weight sampled in the reference
// reach this value.
constexpr float kMinimumWeight = 0.05f;

Status Invalid() { return Status::Error(StatusCode::kInvalidArgument, "Invalid enhanced temporal frame"); }
Status Canceled() { return Status::Error(StatusCode::kCancelled, "Enhanced detail canceled"); }

// Smoothstep on [0, 1]: 0.25 gives 0.15625, 0.5 gives 0.5, and values outside are held at the
// ends.
double Smooth(double t) {
  t = std::clamp(t, 0.0, 1.0);
  return t * t * (3.0 - 2.0 * t);
}

cv::Vec3f Sample(const cv::Mat& image, double x, double y) {
  cv::Vec3f v;
  detail_sampling::Bilinear<3>(image, x, y, v.val);
  return v;
}

// The native rectangle around the non-zero classes: 3 grid pixels, then 2 native pixels of margin.
cv::Rect ReadRegion(const cv::Mat& classes, cv::Size native, float sx, float sy) {
  std::vector<cv::Point> points;
  cv::findNonZero(classes, points);
  // No class at all gives an empty rectangle, which FineResidual answers with an all-zero
  // residual.
  if (points.empty()) return {};
  const cv::Rect box = cv::boundingRect(points);
  // With sx = 2 and a box from x = 100 of width 50, left is 2 x 97 - 2 = 192 and right is 2 x 153
  // + 2 = 308. The intersection at the end cuts off what reaches past the native image.
  const int left = static_cast<int>(std::floor(sx * static_cast<float>(box.x - 3))) - 2;
  const int right = static_cast<int>(std::ceil(sx * static_cast<float>(box.x + box.width + 3))) + 2;
  const int top = static_cast<int>(std::floor(sy * static_cast<float>(box.y - 3))) - 2;
  const int bottom = static_cast<int>(std::ceil(sy * static_cast<float>(box.y + box.height + 3))) + 2;
  return cv::Rect(cv::Point(left, top), cv::Point(right, bottom)) & cv::Rect(cv::Point(), native);
}

// A frame's source as the content test compares it: a 512 crop as it is, any other side (the
// current frame's native photograph) area-resized to 512, so that a native source and a
// reference's 512 detail crop of the same face can be compared at all.
cv::Mat ComparableSource(const cv::Mat& source) {
  if (source.empty() || (source.rows == 512 && source.cols == 512)) return source;
  cv::Mat resized;
  cv::resize(source, resized, cv::Size(512, 512), 0.0, 0.0, cv::INTER_AREA);
  return resized;
}

int OddKernel(float sigma) {
  // GaussianBlur needs odd kernel sizes. Sigma 2 gives 17; sigma 1.125 gives 10, raised to 11.
  int k = static_cast<int>(std::lround(8.0f * sigma + 1.0f));
  return k % 2 == 0 ? k + 1 : k;
}

// The high-frequency part of what the generated detail adds to the decode, inside the region.
Status FineResidual(const EnhancedDetailFrame& frame, cv::Mat& out, const cv::Rect& region,
                    const CancelCallback& cancel) {
  // Full native size, zero outside the worked rectangle, so that callers can index it with native
  // coordinates.
  out = cv::Mat::zeros(frame.enhanced.size(), CV_32FC3);
  if (region.empty()) return CancelRequested(cancel) ? Canceled() : Status::Ok();
  const cv::Mat& reference = frame.aligned_decode;
  const float sx = static_cast<float>(frame.enhanced.cols) / static_cast<float>(reference.cols);
  const float sy = static_cast<float>(frame.enhanced.rows) / static_cast<float>(reference.rows);
  // Sigma is one grid pixel measured in native pixels, and at least 1: a 1024 frame over a 512
  // grid is blurred with sigma 2 and kernel 17.
  const float sigma_x = std::max(sx, 1.0f), sigma_y = std::max(sy, 1.0f);
  const int kx = OddKernel(sigma_x), ky = OddKernel(sigma_y);
  // Widened by half a kernel on each side so that the blur inside the region sees real neighbours;
  // the reflected border then matters only where the rectangle is cut by the image edge.
  const cv::Rect work = cv::Rect(region.x - kx / 2, region.y - ky / 2, region.width + 2 * (kx / 2),
                                 region.height + 2 * (ky / 2)) &
                        cv::Rect(cv::Point(), frame.enhanced.size());
  // With the original decode at hand, it is sampled at the offset just as BuildEnhancedDetailFrame
  // does, so the base cancels and only the added detail remains. The aligned decode has already
  // been interpolated once, and sampling it again would leave softening differences in the
  // residual.
  const bool plane = !frame.decode.empty();
  const cv::Mat& values = plane ? frame.decode : frame.aligned_decode;
  const float ox = plane ? static_cast<float>(frame.offset.x) : 0.0f;
  const float oy = plane ? static_cast<float>(frame.offset.y) : 0.0f;
  cv::Mat residual(work.size(), CV_32FC3, cv::Scalar::all(0));
  const bool finished = ForRowBlocks(work.height, work.width, cancel, [&](const cv::Range& rows) {
    for (int r = rows.start; r < rows.end; ++r) {
      const int Y = work.y + r;
      const cv::Vec3f* enhanced = frame.enhanced.ptr<cv::Vec3f>(Y);
      cv::Vec3f* row = residual.ptr<cv::Vec3f>(r);
      for (int c = 0; c < work.width; ++c) {
        const int X = work.x + c;
        const float u = static_cast<float>(X) / sx - ox, v = static_cast<float>(Y) / sy - oy;
        // Pixels without a decode value keep a zero residual.
        if (u < 0.0f || u > values.cols - 1.0f || v < 0.0f || v > values.rows - 1.0f) continue;
        row[c] = enhanced[X] - Sample(values, u, v);
      }
    }
  });
  if (!finished) return Canceled();
  cv::Mat blurred;
  cv::GaussianBlur(residual, blurred, {kx, ky}, sigma_x, sigma_y, cv::BORDER_REFLECT_101);
  // Subtracting the blur removes slow colour and brightness shifts, so that only fine texture is
  // compared and exchanged.
  cv::Mat(residual - blurred).copyTo(out(work));
  return CancelRequested(cancel) ? Canceled() : Status::Ok();
}

// The class at an aligned-grid position when its 4 x 4 block is uniform; 0 otherwise or outside.
int UniformClass(const cv::Mat& classes, double x, double y) {
  // Keeps the whole block inside the map: with 512 columns x stays below 510, so the last column
  // read is at most 511. A NaN position fails the test as well.
  if (!(x >= 1.0 && x < classes.cols - 2.0 && y >= 1.0 && y < classes.rows - 2.0)) return 0;
  const int fx = static_cast<int>(std::floor(x)), fy = static_cast<int>(std::floor(y));
  const int value = classes.at<std::uint8_t>(fy, fx);
  for (int m = fy - 1; m <= fy + 2; ++m) {
    for (int n = fx - 1; n <= fx + 2; ++n) {
      if (classes.at<std::uint8_t>(m, n) != value) return 0;
    }
  }
  return value;
}

// The per-pixel test for one reference, shared read-only by the row threads. It holds references
// to the loop's local images and must not outlive them. Positions come in two scales: p and q on
// the aligned grids of the current and the reference frame, and native ones, larger by sx and sy.
struct Pull {
  const EnhancedDetailFrame& current;
  const EnhancedDetailFrame& reference;
  const cv::Mat& forward;
  const cv::Mat& confidence;
  const cv::Mat& current_fine;
  const cv::Mat& reference_fine;
  float sx, sy, strength, reference_weight;

  // The contribution U to the accumulator at native (X, Y), or 0.
  double Weight(int X, int Y, cv::Point2d& F, int& N) const {
    const float h = current.weight.at<float>(Y, X);
    if (h < kMinimumWeight) return 0.0;
    const cv::Mat& classes = current.aligned_classes;
    const cv::Point2d p(X / sx, Y / sy);
    if (!(p.x >= 1.0 && p.x < classes.cols - 2.0 && p.y >= 1.0 && p.y < classes.rows - 2.0)) return 0.0;
    N = UniformClass(classes, p.x, p.y);
    if (N == 0) return 0.0;
    // Follows the flow from the current grid into the reference. With sx = 2, X = 300 is p.x =
    // 150; a motion of 1.5 leads to q.x = 151.5 and the native F.x = 303.
    const cv::Point2d q = p + detail_sampling::Bilinear2(forward, p.x, p.y);
    F = {sx * q.x, sy * q.y};
    if (!(F.x >= 0.0 && F.x <= reference.enhanced.cols - 1.0 && F.y >= 0.0 &&
          F.y <= reference.enhanced.rows - 1.0))
      return 0.0;
    // N is not 0 here, so this also refuses a q near or beyond the border, where UniformClass
    // gives 0; the decode sample at q below relies on that.
    if (UniformClass(reference.aligned_classes, q.x, q.y) != N) return 0.0;
    const float g = detail_sampling::Bilinear1(reference.weight, F.x, F.y);
    if (g < kMinimumWeight) return 0.0;
    const cv::Vec3f a = Sample(reference.aligned_decode, q.x, q.y),
                    b = Sample(current.aligned_decode, p.x, p.y);
    const float e = std::max({std::abs(a[0] - b[0]), std::abs(a[1] - b[1]), std::abs(a[2] - b[2])});
    if (e >= 0.12f) return 0.0;
    // Full trust up to a channel difference of 0.025, falling linearly to none at 0.12: a
    // difference of 0.0725 gives 0.5.
    const double colour = 1.0 - std::min(std::max((e - 0.025) / 0.095, 0.0), 1.0);
    const double c = detail_sampling::Bilinear1(confidence, p.x, p.y);
    // No factor exceeds 1, so one reference pulls by at most strength times its weight. As the
    // weights of all references sum to about 1 at most, the total pull stays within the strength.
    double u = colour * strength * reference_weight * std::min(g, h) * c;
    if (u <= 0.0) return 0.0;
    // Only the inner mouth and the eyes must also agree in texture; the test samples up to nine
    // points, so it is left until the cheaper ones have passed.
    if (N != 1) u *= TextureAgreement(p, N);
    return u;
  }

  // Compares the two fine residuals at 3 x 3 points half a grid pixel apart, each following its
  // own flow vector. It gathers the energy of both sides and their inner product, and returns a
  // factor from 0 to 1.
  double TextureAgreement(const cv::Point2d& p, int N) const {
    double n = 0, ea = 0, eb = 0, eab = 0;
    for (int l = -1; l <= 1; ++l) {
      for (int m = -1; m <= 1; ++m) {
        const cv::Point2d s(p.x + 0.5 * m, p.y + 0.5 * l);
        if (!(s.x >= 0.0 && s.x <= forward.cols - 1.0 && s.y >= 0.0 && s.y <= forward.rows - 1.0)) continue;
        const cv::Point2d r = s + detail_sampling::Bilinear2(forward, s.x, s.y);
        const cv::Point2d R(sx * r.x, sy * r.y);
        if (!(R.x >= 0.0 && R.x <= reference_fine.cols - 1.0 && R.y >= 0.0 &&
              R.y <= reference_fine.rows - 1.0))
          continue;
        if (UniformClass(reference.aligned_classes, r.x, r.y) != N) continue;
        const cv::Vec3f a = Sample(current_fine, sx * s.x, sy * s.y), b = Sample(reference_fine, R.x, R.y);
        n += 1;
        ea += a.dot(a);
        eb += b.dot(b);
        eab += a.dot(b);
      }
    }
    // Fewer than three usable points of the nine are too little evidence.
    if (n < 3) return 0.0;
    // A current residual of at most 1/255 RMS per channel counts as flat: there is no texture to
    // contradict, so the reference is accepted in full. The return also keeps ea above zero for
    // the divisions below.
    if (ea <= 3.0 * n / 65025.0) return 1.0;
    if (eb <= 0.0 || eab <= 0.0) return 0.0;
    // The first factor rises as the reference's amplitude goes from 0.25 to 0.5 of the current
    // one, the second as the correlation goes from 0.2 to 0.5. Ratio 0.375 and correlation 0.35
    // give 0.5 x 0.5 = 0.25. A reference stronger than the current frame is not held back.
    return Smooth((std::sqrt(eb / ea) - 0.25) * 4.0) * Smooth((eab / std::sqrt(ea * eb) - 0.2) / 0.3);
  }
};

Status Stabilize(const EnhancedDetailFrame& current, int mode,
                 std::span<const EnhancedDetailReference> references, const EnhancedDetailFrameLoader& loader,
                 std::vector<float>& correction, EnhancedDetailDiagnostics& diagnostics,
                 const CancelCallback& cancel) {
  if (mode < 0 || mode > 2) return Invalid();
  if (CancelRequested(cancel)) return Canceled();
  // Mode 0 succeeds without a correction, before the frame or the references are checked.
  if (mode == 0) return Status::Ok();
  if (!current.Valid() || !loader || references.size() > 2) return Invalid();
  if (references.empty()) return Status::Ok();
  std::vector<EnhancedDetailReference> ordered(references.begin(), references.end());
  float weights = 0.0f;
  for (const auto& r : ordered) {
    if (r.offset < -4 || r.offset > 4 || !std::isfinite(r.weight) || r.weight <= 0.0f || r.weight > 1.0f)
      return Invalid();
    weights += r.weight;
  }
  // The small excess over 1 leaves room for rounding in the float sum.
  if ((ordered.size() == 2 && ordered[0].offset == ordered[1].offset) || weights > 1.00001f) return Invalid();
  // The loader is called for the earliest frame first, whatever order the caller gave.
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.offset < b.offset; });
  // Nothing could receive detail, so the call succeeds with no correction and the loader is not
  // asked.
  if (!current.HasGeometry() || cv::countNonZero(current.weight) == 0 ||
      cv::countNonZero(current.aligned_classes) == 0) {
    return Status::Ok();
  }
  const float sx =
      static_cast<float>(current.enhanced.cols) / static_cast<float>(current.aligned_decode.cols);
  const float sy =
      static_cast<float>(current.enhanced.rows) / static_cast<float>(current.aligned_decode.rows);
  const cv::Rect region = ReadRegion(current.aligned_classes, current.enhanced.size(), sx, sy);
  cv::Mat current_fine;
  Status status = FineResidual(current, current_fine, region, cancel);
  if (!status.ok()) return status;
  cv::Mat accumulator = cv::Mat::zeros(current.enhanced.size(), CV_32FC3);
  const cv::Mat current_source = ComparableSource(current.source);
  const float strength = mode == 2 ? 0.9f : 0.65f;

  for (const EnhancedDetailReference& entry : ordered) {
    if (CancelRequested(cancel)) return Canceled();
    EnhancedDetailFrame reference;
    const Status loaded = loader(entry.offset, reference);
    // Checked before the failure test below, so that a load broken off by a cancel is not counted
    // as a rejected reference.
    if (loaded.code == StatusCode::kCancelled || CancelRequested(cancel)) return Canceled();
    // Retryable marks failures of loading or computing, as opposed to a reference whose content
    // does not fit. The flag stays set once any reference has raised it.
    const auto reject = [&](bool retryable) {
      diagnostics.retryable_failure = diagnostics.retryable_failure || retryable;
      ++diagnostics.rejected;
    };
    if (!loaded.ok()) {
      reject(true);
      continue;
    }
    // A successful load that leaves the frame empty means there is no reference at this offset; it
    // counts neither as accepted nor as rejected.
    if (reference.enhanced.empty()) continue;
    // Equal enhanced and aligned sizes are what allow one sx and sy to serve both frames.
    if (!reference.Valid() || reference.enhanced.size() != current.enhanced.size() ||
        (!reference.aligned_decode.empty() &&
         reference.aligned_decode.size() != current.aligned_decode.size())) {
      reject(true);
      continue;
    }
    if (!reference.HasGeometry() ||
        !DetailSourcesMayMatch(current_source, ComparableSource(reference.source))) {
      reject(false);
      continue;
    }
    cv::Mat forward, backward;
    // The current decode goes first, so `forward` lives on the current grid and leads into the
    // reference, as Pull reads it.
    status = EstimateRefinedDetailFlow(current.aligned_decode, reference.aligned_decode, forward, backward,
                                       cancel);
    // Passed on unchanged, with the flow's own cancel message.
    if (status.code == StatusCode::kCancelled) return status;
    if (!status.ok()) {
      reject(true);
      continue;
    }
    const cv::Mat confidence =
        DetailFlowConfidence(current.aligned_decode, reference.aligned_decode, forward, backward);
    if (confidence.empty()) {
      reject(true);
      continue;
    }
    cv::Mat reference_fine;
    // Uses the reference's own classes, since its features may lie elsewhere in the crop.
    // FineResidual fails only by cancel, so a bad status ends the call instead of rejecting the
    // reference.
    status = FineResidual(reference, reference_fine,
                          ReadRegion(reference.aligned_classes, reference.enhanced.size(), sx, sy), cancel);
    if (!status.ok()) return status;
    const Pull pull{current,        reference, forward, confidence, current_fine,
                    reference_fine, sx,        sy,      strength,   entry.weight};
    // Rows run on several threads: each block writes only its own accumulator rows and adds its
    // count once at the end, which keeps the atomic out of the pixel loop.
    std::atomic<std::uint64_t> contributions{0};
    const bool finished = ForRowBlocks(region.height, region.width, cancel, [&](const cv::Range& rows) {
      std::uint64_t local = 0;
      for (int r = rows.start; r < rows.end; ++r) {
        const int Y = region.y + r;
        cv::Vec3f* acc = accumulator.ptr<cv::Vec3f>(Y);
        const cv::Vec3f* fine = current_fine.ptr<cv::Vec3f>(Y);
        for (int X = region.x; X < region.x + region.width; ++X) {
          cv::Point2d F;
          int N = 0;
          const double u = pull.Weight(X, Y, F, N);
          if (u <= 0.0) continue;
          // Adds a share of the way from the current detail to the reference's. The current
          // residual is never altered, so the second reference is measured against the same base
          // as the first.
          acc[X] += static_cast<float>(u) * (Sample(reference_fine, F.x, F.y) - fine[X]);
          ++local;
        }
      }
      contributions += local;
    });
    if (!finished) return Canceled();
    // A reference that passed every check but moved no pixel counts as rejected, without the
    // retryable flag.
    if (contributions.load() > 0) {
      ++diagnostics.accepted;
    } else {
      ++diagnostics.rejected;
    }
  }
  if (CancelRequested(cancel)) return Canceled();
  if (diagnostics.accepted == 0) return Status::Ok();

  const int side_x = current.enhanced.cols;
  // Three interleaved floats per native pixel, row by row; pixels outside the region stay zero.
  std::vector<float> out(static_cast<std::size_t>(current.enhanced.rows) * side_x * 3, 0.0f);
  std::atomic<std::uint64_t> changed{0};
  const bool finished = ForRowBlocks(region.height, region.width, cancel, [&](const cv::Range& rows) {
    std::uint64_t local = 0;
    for (int r = rows.start; r < rows.end; ++r) {
      const int Y = region.y + r;
      const cv::Vec3f* acc = accumulator.ptr<cv::Vec3f>(Y);
      const float* weight = current.weight.ptr<float>(Y);
      for (int X = region.x; X < region.x + region.width; ++X) {
        float* value = out.data() + (static_cast<std::size_t>(Y) * side_x + X) * 3;
        bool any = false;
        for (int k = 0; k < 3; ++k) {
          // The pull was found on residuals before weighting, so the current weight brings it to
          // the strength at which the detail is applied. Weight 0.5 and a sum of 0.3 give 0.15,
          // cut to 0.12.
          value[k] = std::clamp(weight[X] * acc[X][k], -kLimit, kLimit);
          any = any || value[k] != 0.0f;
        }
        local += any ? 1 : 0;
      }
    }
    changed += local;
  });
  if (!finished || CancelRequested(cancel)) return Canceled();
  diagnostics.changed_pixels = changed.load();
  // An all-zero result is not handed over, so an empty correction on success means there is
  // nothing to apply.
  if (diagnostics.changed_pixels != 0) correction = std::move(out);
  return Status::Ok();
}

}  // namespace

Status StabilizeEnhancedDetailReferences(const EnhancedDetailFrame& current, int mode,
                                         std::span<const EnhancedDetailReference> references,
                                         const EnhancedDetailFrameLoader& loader,
                                         std::vector<float>& correction,
                                         EnhancedDetailDiagnostics& diagnostics,
                                         const CancelCallback& cancel) {
  correction.clear();
  diagnostics = EnhancedDetailDiagnostics();
  try {
    std::vector<float> result;
    EnhancedDetailDiagnostics local;
    Status status = Stabilize(current, mode, references, loader, result, local, cancel);
    // The diagnostics are published even when the status is a failure or a cancel, the correction
    // only on success. An exception skips this line and leaves both outputs as reset above.
    diagnostics = local;
    if (status.ok()) correction = std::move(result);
    return status;
  } catch (const std::bad_alloc&) {
    return Status::Error(StatusCode::kInternal, "Enhanced temporal allocation failed");
  } catch (const cv::Exception& error) {
    return Status::Error(StatusCode::kInternal, error.what());
  }
}

Status StabilizeEnhancedDetail(const EnhancedDetailFrame& current, int mode,
                               const EnhancedDetailFrameLoader& loader, std::vector<float>& correction,
                               EnhancedDetailDiagnostics& diagnostics, const CancelCallback& cancel) {
  // The previous and the next frame, half each, whatever the mode; here the mode sets only the
  // strength or switches the work off.
  const EnhancedDetailReference references[] = {{-1, 0.5f}, {1, 0.5f}};
  return StabilizeEnhancedDetailReferences(current, mode, references, loader, correction, diagnostics,
                                           cancel);
}

}  // namespace quorbelix
