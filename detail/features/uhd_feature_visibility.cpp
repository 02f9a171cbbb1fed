/*
 * Scores how well each pixel of the edited crop can follow the forward flow, and bends two copies
 * of that flow inside the irises. A first pass rates the whole crop from the two flows alone. A
 * second pass takes the eye and mouth regions in turn, lowers the score where colours disagree
 * inside an opening, and gathers rejection seeds where openings or irises do not line up. The
 * regions share one visibility plane and one seed plane, so RejectSeeded runs after the last of
 * them and takes the widened seeds out of the visibility. Results collect in a local record that
 * reaches the caller only at the end.
 */
#include "detail/features/uhd_feature_visibility.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "detail/features/uhd_feature_regions.h"
#include "detail/features/uhd_feature_shapes.h"
#include "detail/flow/flow_scratch.h"
#include "imaging/all_finite.h"
#include "imaging/row_blocks.h"
#include "imaging/stripe_filters.h"
#include "imaging/task_group.h"

namespace quorbelix {
namespace {

using uhd::Smooth;

constexpr int kChunkRows = 32;

// Rows [begin, end) in chunks of 32; cancel is asked before each chunk. False when cancelled.
bool ForRowChunks(int begin, int end, const CancelCallback& cancel, const std::function<void(int)>& row) {
  // The callback is asked between chunks on the calling thread, not from the row workers. An empty
  // range returns true without asking, and a cancel raised during the last chunk is left for the
  // caller's next check.
  for (int start = begin; start < end; start += kChunkRows) {
    if (CancelRequested(cancel)) return false;
    ParallelForRows(cv::Range(start, std::min(start + kChunkRows, end)), [&](const cv::Range& range) {
      for (int y = range.start; y < range.end; ++y) row(y);
    });
  }
  return true;
}

bool Valid(const cv::Mat& m, int type) {
  return m.rows == kUhdCropSize && m.cols == kUhdCropSize && m.type() == type && AllFinite(m);
}

// Both ends are inclusive, and a NaN coordinate fails the comparisons and so counts as outside.
bool InCrop(cv::Point2f p) { return p.x >= 0.0f && p.x <= 511.0f && p.y >= 0.0f && p.y <= 511.0f; }

// p must already lie in the crop. Capping the corner at 510 keeps the far neighbour inside the
// image: p.x = 511 gives x0 = 510 and fx = 1, which reads column 511 exactly.
cv::Point2f Bilinear2(const cv::Mat& m, cv::Point2f p) {
  const int x0 = std::min(static_cast<int>(p.x), 510);
  const int y0 = std::min(static_cast<int>(p.y), 510);
  const float fx = p.x - static_cast<float>(x0);
  const float fy = p.y - static_cast<float>(y0);
  const cv::Vec2f v =
      m.at<cv::Vec2f>(y0, x0) * ((1 - fx) * (1 - fy)) + m.at<cv::Vec2f>(y0, x0 + 1) * (fx * (1 - fy)) +
      m.at<cv::Vec2f>(y0 + 1, x0) * ((1 - fx) * fy) + m.at<cv::Vec2f>(y0 + 1, x0 + 1) * (fx * fy);
  return {v[0], v[1]};
}

// Bilinear RGB sample with the position clamped into the crop.
cv::Vec3f Bilinear3(const cv::Mat& m, cv::Point2f p) {
  const float x = std::clamp(p.x, 0.0f, 511.0f);
  const float y = std::clamp(p.y, 0.0f, 511.0f);
  const int x0 = std::min(static_cast<int>(x), 510);
  const int y0 = std::min(static_cast<int>(y), 510);
  const float fx = x - static_cast<float>(x0);
  const float fy = y - static_cast<float>(y0);
  return m.at<cv::Vec3f>(y0, x0) * ((1 - fx) * (1 - fy)) + m.at<cv::Vec3f>(y0, x0 + 1) * (fx * (1 - fy)) +
         m.at<cv::Vec3f>(y0 + 1, x0) * ((1 - fx) * fy) + m.at<cv::Vec3f>(y0 + 1, x0 + 1) * (fx * fy);
}

float LargestChannelDifference(const cv::Vec3f& a, const cv::Vec3f& b) {
  const float d0 = std::abs(a[0] - b[0]), d1 = std::abs(a[1] - b[1]), d2 = std::abs(a[2] - b[2]);
  // std::max compares with less-than and would lose a NaN that is not in first place, so it is
  // passed on explicitly for the caller to treat as a mismatch.
  if (std::isnan(d0) || std::isnan(d1) || std::isnan(d2)) return std::numeric_limits<float>::quiet_NaN();
  return std::max({d0, d1, d2});
}

float Norm(cv::Point2f v) { return std::sqrt(v.x * v.x + v.y * v.y); }

// Sends every neutral pixel along the backward flow and spreads a weight of 1 over the four pixels
// around its landing point. A zero flow gives 1 everywhere; holes tend to 0, and places where
// several pixels pile up exceed 1. Different source rows can add to the same target pixel, so the
// rows cannot simply be split between threads.
cv::Mat SplatCount(const cv::Mat& backward) {
  cv::Mat n = cv::Mat::zeros(kUhdCropSize, kUhdCropSize, CV_32F);
  for (int y = 0; y < kUhdCropSize; ++y) {
    for (int x = 0; x < kUhdCropSize; ++x) {
      const cv::Vec2f b = backward.at<cv::Vec2f>(y, x);
      const cv::Point2f p(static_cast<float>(x) + b[0], static_cast<float>(y) + b[1]);
      if (!InCrop(p)) continue;
      const int x0 = static_cast<int>(p.x);
      const int y0 = static_cast<int>(p.y);
      const float fx = p.x - static_cast<float>(x0);
      const float fy = p.y - static_cast<float>(y0);
      const float weights[4] = {(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy};
      const int xs[4] = {x0, x0 + 1, x0, x0 + 1};
      const int ys[4] = {y0, y0, y0 + 1, y0 + 1};
      for (int i = 0; i < 4; ++i) {
        // At p.x = 511 the right neighbour would be column 512, but its weight fx is 0, so
        // skipping it loses nothing.
        if (xs[i] < kUhdCropSize && ys[i] < kUhdCropSize) n.at<float>(ys[i], xs[i]) += weights[i];
      }
    }
  }
  return n;
}

float FirstPassVisibility(const cv::Mat& forward, const cv::Mat& backward, const cv::Mat& count, int x,
                          int y) {
  const cv::Vec2f f = forward.at<cv::Vec2f>(y, x);
  const cv::Point2f q(static_cast<float>(x) + f[0], static_cast<float>(y) + f[1]);
  if (!InCrop(q)) return 0.0f;
  const cv::Point2f b = Bilinear2(backward, q);
  // Following the forward flow and then the backward flow should return to the start, so the
  // length of their sum is the round-trip error in pixels.
  const float e = Norm(cv::Point2f(f[0] + b.x, f[1] + b.y));
  // Central differences inside the crop, one-sided at its border: x = 0 uses columns 0 and 1 and
  // divides by 1 instead of 2.
  const int xl = std::max(x - 1, 0), xr = std::min(x + 1, 511);
  const int yu = std::max(y - 1, 0), yd = std::min(y + 1, 511);
  const cv::Vec2f dx =
      (forward.at<cv::Vec2f>(y, xr) - forward.at<cv::Vec2f>(y, xl)) / static_cast<float>(xr - xl);
  const cv::Vec2f dy =
      (forward.at<cv::Vec2f>(yd, x) - forward.at<cv::Vec2f>(yu, x)) / static_cast<float>(yd - yu);
  // The columns of the Jacobian of p + f(p); the 1s are there because the flow stores offsets. The
  // determinant is the local area scale, near 0 where the map collapses and negative where it
  // folds over.
  const cv::Point2f c0(1.0f + dx[0], dx[1]);
  const cv::Point2f c1(dy[0], 1.0f + dy[1]);
  const float det = c0.x * c1.y - c1.x * c0.y;
  const float stretch = std::max(Norm(c0), Norm(c1));
  const float n = count.at<float>(y, x);
  // The factors multiply, so one bad sign is enough to remove trust: pile-up, a hole, round-trip
  // error, collapse or strong stretch. A zero flow has n = 1, e = 0, det = 1 and stretch = 1, and
  // keeps full visibility.
  return (1.0f - Smooth(2.5f, 5.0f, n)) * Smooth(0.1f, 0.6f, n) * (1.0f - Smooth(0.5f, 2.0f, e)) *
         Smooth(0.08f, 0.35f, det) * (1.0f - Smooth(3.0f, 6.0f, stretch));
}

// Grows the rejection seeds a little, softens them, and takes what they reject out of the
// visibility.
void RejectSeeded(cv::Mat& seed, UhdFeatureVisibility& record, cv::MatAllocator* planes) {
  // Cleared before the test, so a crop without seeds still gets a valid plane of zeros.
  record.rejection = ImageFrom(planes, seed.size(), CV_32F);
  record.rejection.setTo(0.0f);
  if (cv::countNonZero(seed) > 0) {
    cv::dilate(seed, seed, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(3, 3)), cv::Point(-1, -1), 1,
               cv::BORDER_CONSTANT, cv::Scalar(0));
    cv::Mat blurred;
    StripeGaussianBlur(seed, blurred, cv::Size(7, 7), 1.0, cv::BORDER_CONSTANT);
    // The blur alone would also weaken the core of a seed; the maximum keeps the core and adds
    // only a soft rim around it.
    cv::max(seed, blurred, record.rejection);
    record.rejected_pixels = cv::countNonZero(seed >= 1.0f);
    cv::Mat visible = ImageFrom(planes, record.visibility.size(), CV_32F);
    ForRows(visible.rows, visible.cols, [&](const cv::Range& rows) {
      for (int y = rows.start; y < rows.end; ++y) {
        const float* v = record.visibility.ptr<float>(y);
        const float* r = record.rejection.ptr<float>(y);
        float* kept = visible.ptr<float>(y);
        for (int x = 0; x < visible.cols; ++x) kept[x] = v[x] * (1.0f - r[x]);
      }
    });
    record.visibility = visible;
  }
}

}  // namespace

Status BuildUhdFeatureVisibility(const UhdFeatureGeometry& geometry, const cv::Mat& neutral,
                                 const cv::Mat& edited, const cv::Mat& forward, const cv::Mat& backward,
                                 const cv::Mat& envelope, UhdFeatureVisibility& out,
                                 const CancelCallback& cancel, uhd::RegionShapes* shapes,
                                 cv::MatAllocator* planes) {
  // Must precede the task below, since SplatCount reads the backward flow as a 512 x 512
  // two-channel image without checking it.
  if (!Valid(forward, CV_32FC2) || !Valid(backward, CV_32FC2) || !Valid(envelope, CV_32F)) {
    return uhd::InvalidFeature();
  }
  // The splat count reads the backward flow alone and polls nothing, so it is made on a task while
  // the regions are measured; Wait throws what the count threw, before the regions' answer is
  // read, as when the count was made first.
  cv::Mat count;
  TaskGroup beside;
  beside.Run([&] { count = SplatCount(backward); });
  std::array<uhd::Region, 3> regions;
  Status status = uhd::Regions(geometry, neutral, edited, regions, cancel, shapes);
  // Needed before the early return as well, because the task writes the local count by reference.
  beside.Wait();
  if (!status.ok()) return status;

  const cv::Size crop(kUhdCropSize, kUhdCropSize);
  UhdFeatureVisibility record;
  record.neutral_flow = ImageFrom(planes, crop, CV_32FC2);
  forward.copyTo(record.neutral_flow);
  record.source_flow = ImageFrom(planes, crop, CV_32FC2);
  forward.copyTo(record.source_flow);
  record.fallback = ImageFrom(planes, crop, CV_32F);
  record.fallback.setTo(0.0f);
  record.visibility = ImageFrom(planes, crop, CV_32F);  // every value is written below
  cv::Mat seed = ImageFrom(planes, crop, CV_32F);
  seed.setTo(0.0f);
  // Has to cover the whole crop first: the region loop reads these values as its input, and pixels
  // outside every region keep them unless a seed reaches them.
  if (!ForRowChunks(0, kUhdCropSize, cancel, [&](int y) {
        float* row = record.visibility.ptr<float>(y);
        for (int x = 0; x < kUhdCropSize; ++x) row[x] = FirstPassVisibility(forward, backward, count, x, y);
      })) {
    return uhd::CancelledFeature();
  }

  for (int i = 0; i < 3; ++i) {
    const uhd::Region& region = regions[static_cast<std::size_t>(i)];
    const float supplied = geometry.region_reliability[static_cast<std::size_t>(i)];
    // A reliability of 0 or more in the geometry overrides the measured one. The result feeds only
    // the counter below; the blending uses region.reliability.
    const float r = supplied >= 0.0f ? supplied : region.source.reliability;
    if (r < 1.0f) ++record.unreliable_source_regions;
    record.region_reliability[static_cast<std::size_t>(i)] = region.reliability;
    record.region_gates[static_cast<std::size_t>(i)] = region.gate;
    if (!region.changed) continue;
    ++record.active_regions;
    // Without usable shapes there is nothing to compare, so the whole feather becomes both seed
    // and fallback, and the flow is left unguided.
    if (!region.reliable) {
      ++record.fallback_regions;
      cv::max(seed, region.weighted_feather, seed);
      cv::max(record.fallback, region.weighted_feather, record.fallback);
      continue;
    }
    // A partly reliable region is split: at 0.75, a quarter of its feather goes to seed and
    // fallback, and the seeds measured below are scaled by 0.75.
    const float rel = std::min(region.reliability, 1.0f);
    if (rel < 1.0f) {
      ++record.fallback_regions;
      const cv::Mat part = region.weighted_feather * (1.0f - rel);
      cv::max(seed, part, seed);
      cv::max(record.fallback, part, record.fallback);
    }
    const cv::Mat cs = uhd::ApertureCoverage(region.source.inner, planes);
    const cv::Mat cn = uhd::ApertureCoverage(region.neutral.inner, planes);
    const cv::Mat ce = uhd::ApertureCoverage(region.edited.inner, planes);
    float mouth_factor = 0.0f;
    if (uhd::IsMouth(i)) {
      const float os = region.source.opening, on = region.neutral.opening, oe = region.edited.opening;
      // Change of opening relative to 8% of the reference opening. From 10 to 11.2 gives 1.2 / 0.8
      // = 1.5, the top of the ramp. The floor of 0.5 avoids dividing by zero for a closed mouth.
      const float a = std::abs(oe - on) / std::max(0.08f * on, 0.5f);
      const float b = std::abs(oe - os) / std::max(0.08f * os, 0.5f);
      mouth_factor = Smooth(0.5f, 1.5f, std::max(a, b));
    }
    float iris = 0.0f;
    float rr = 0.0f;
    if (!uhd::IsMouth(i)) {
      const float v = std::min(
          {region.source.iris_visibility, region.neutral.iris_visibility, region.edited.iris_visibility});
      if (v > 0.0f) {
        // Measured relative to the eye centres, so an eye that moves as a whole does not count as
        // a change of gaze.
        const float shift =
            Norm((region.edited.iris - region.edited.centre) - (region.neutral.iris - region.neutral.centre));
        iris = v * rel * region.change_strength * Smooth(0.15f, 0.75f, shift);
        // Guidance radius from the narrower eye: a width of 50 gives 8 px, with full weight up to
        // 5.2 px and none from 8 px on.
        rr = 0.16f * std::min(region.edited.width, region.source.width);
      }
    }
    const float strength = region.change_strength;
    const cv::Point2f edited_iris = region.edited.iris;
    const cv::Point2f neutral_iris = region.neutral.iris;
    const cv::Point2f source_iris = region.source.iris;
    const cv::Rect box = cv::boundingRect(region.support);
    // One counter per row, so rows running in parallel never write the same element.
    std::vector<int> counters(kUhdCropSize, 0);
    const bool done = ForRowChunks(box.y, box.y + box.height, cancel, [&](int y) {
      const std::uint8_t* mask = region.support.ptr<std::uint8_t>(y);
      float* vis_row = record.visibility.ptr<float>(y);
      float* seed_row = seed.ptr<float>(y);
      cv::Vec2f* nflow = record.neutral_flow.ptr<cv::Vec2f>(y);
      cv::Vec2f* sflow = record.source_flow.ptr<cv::Vec2f>(y);
      for (int x = box.x; x < box.x + box.width; ++x) {
        if (mask[x] == 0) continue;
        const cv::Point2f p(static_cast<float>(x), static_cast<float>(y));
        const float cev = ce.at<float>(y, x);
        const cv::Vec2f f = forward.at<cv::Vec2f>(y, x);
        const cv::Point2f landing = p + cv::Point2f(f[0], f[1]);
        cv::Point2f t0 = landing;
        cv::Point2f t1 = landing;
        float vis = vis_row[x];
        const cv::Vec3f here = edited.at<cv::Vec3f>(y, x);
        float d = 0.0f;
        if (iris > 0.0f) {
          d = Norm(p - edited_iris);
          const float w = cev * iris * (1.0f - Smooth(0.65f * rr, rr, d));
          if (w > 0.0f) {
            // Keeps the pixel's offset from the iris centre: with the edited iris at (200, 150)
            // and the neutral one at (204, 151), pixel (202, 150) maps to (206, 151).
            cv::Point2f pn = p - edited_iris + neutral_iris;
            pn.x = std::clamp(pn.x, 0.0f, 511.0f);
            pn.y = std::clamp(pn.y, 0.0f, 511.0f);
            const cv::Point2f ps = p - edited_iris + source_iris;
            t0 = t0 * (1.0f - w) + pn * w;
            t1 = t1 * (1.0f - w) + ps * w;
            nflow[x] = cv::Vec2f(t0.x - p.x, t0.y - p.y);
            sflow[x] = cv::Vec2f(t1.x - p.x, t1.y - p.y);
            const float k =
                1.0f - Smooth(0.035f, 0.14f, LargestChannelDifference(here, Bilinear3(neutral, pn)));
            // The guided share w takes its trust from colour agreement instead of the first pass.
            // The leading factor lowers the result only toward the iris rim, where the guided
            // position departs from the plain flow.
            vis = (1.0f - Smooth(0.5f, 1.5f, Norm(pn - landing)) * iris * Smooth(0.65f * rr, rr, d)) *
                  (w * k + (1.0f - w) * vis);
            if (vis > 0.0f) ++counters[static_cast<std::size_t>(y)];
          }
        }
        const float cnv = uhd::SampleOrZero(cn, t0.x, t0.y);
        const float csv = uhd::SampleOrZero(cs, t1.x, t1.y);
        // A pixel that is open in the edit but covered by lid or lip at its sampled position, or
        // the reverse, scores near 1; a target outside the crop counts as a full mismatch.
        const float aperture =
            InCrop(t0) && InCrop(t1) ? std::max(std::abs(cev - csv), std::abs(cev - cnv)) : 1.0f;
        float z = std::max(cev * mouth_factor, aperture);
        if (iris > 0.0f) {
          // Seeds pixels outside the edited iris whose photograph position still falls inside the
          // source iris, which would otherwise show the old iris a second time.
          z = std::max(z, Smooth(0.7f * rr, rr, d) * cev * iris *
                              (1.0f - Smooth(0.7f * rr, rr, Norm(t1 - source_iris))));
        }
        const float m2 = LargestChannelDifference(here, Bilinear3(neutral, t0));
        const float c = std::isnan(m2) ? 1.0f : Smooth(0.04f, 0.16f, m2);
        vis_row[x] = vis * (1.0f - c * std::max({cev, cnv, csv}) * strength);
        // The maximum keeps a stronger seed left by the fallback share or by an earlier region.
        seed_row[x] = std::max(seed_row[x], z * rel * strength);
      }
    });
    if (!done) return uhd::CancelledFeature();
    record.guided_iris_pixels += std::accumulate(counters.begin(), counters.end(), 0);
  }

  RejectSeeded(seed, record, planes);
  if (CancelRequested(cancel)) return uhd::CancelledFeature();
  out = std::move(record);
  return Status::Ok();
}

}  // namespace quorbelix
