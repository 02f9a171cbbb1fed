/*
 * Builds per-pixel masks over the 512 x 512 crop that say how strongly each eye or mouth region
 * applies, from the signed distances of its landmark outlines. PlanMasks picks the outlines,
 * margin and rectangle, MeasureReads walks that rectangle, and the SourceOnly functions turn the
 * distances into support and distance images. Mouth support may then be cut back by a CheekClip,
 * which is prepared once and can serve several supports. BuildUhdSourceOnlySupport chains these
 * steps for the selected regions and finally subtracts what the unselected ones cover. Region
 * indices 0 and 1 are the eyes and 2 is the mouth, and masks are joined by maximum, so overlaps
 * never add up beyond 1.
 */
#include "detail/features/uhd_feature_support.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "detail/features/feature_reference_fit.h"
#include "detail/features/uhd_feature_masks.h"
#include "detail/features/uhd_feature_shapes.h"
#include "detail/flow/flow_scratch.h"
#include "imaging/polygon_distance.h"
#include "imaging/row_blocks.h"

namespace quorbelix {
namespace uhd {
namespace {

cv::Mat Zeros() { return cv::Mat::zeros(kUhdCropSize, kUhdCropSize, CV_32F); }

cv::Point2f At(int x, int y) { return {static_cast<float>(x), static_cast<float>(y)}; }

// The margin has to cover the part of the caller's ramp that lies outside the contour, since
// pixels beyond the rectangle keep their old value. Clipping here is what lets FillRect index rows
// without a check.
cv::Rect Grown(const std::vector<cv::Point2f>& contour, int margin) {
  const cv::Rect box = cv::boundingRect(contour);
  return ClipToCrop(
      cv::Rect(box.x - margin, box.y - margin, box.width + 2 * margin, box.height + 2 * margin));
}

// Fills image over rect with value(x, y).
template <typename Value>
void FillRect(cv::Mat& image, const cv::Rect& rect, Value value) {
  // The rectangle must already lie inside the image: row pointers are used unchecked.
  for (int y = rect.y; y < rect.y + rect.height; ++y) {
    float* row = image.ptr<float>(y);
    for (int x = rect.x; x < rect.x + rect.width; ++x) row[x] = value(x, y);
  }
}

// Keeps a misread outline from inflating a mask. With e = 60 a read joins only if its width is
// between 24 and 150 px and its centre is less than 90 px from the source's. A zero e gives an
// infinite or NaN ratio, which fails the comparisons and rejects the read.
bool Compatible(const Feature& read, const Feature& source, float e) {
  if (!read.usable) return false;
  const float q = read.width / e;
  return q > 0.4f && q < 2.5f && cv::norm(read.centre - source.centre) < 1.5f * e;
}

// The reads a source-only mask measures, its margin h and its working rectangle.
struct MaskPlan {
  // Points into the Region given to PlanMasks, so that region must outlive the plan and stay in
  // place. The source comes first.
  std::vector<const Feature*> set;
  // Pixels outside the outline over which the support stays at 1 before its 3 px fall.
  float h = 0.0f;
  cv::Rect rect;
  // Summed over the reads in the set; used only to weigh the cost of a pixel for the row loop.
  std::int64_t outline_points = 0;
};

// Decides everything about a mask before any pixel is measured, so the rectangle can be had
// cheaply. For a scale e of 100 the margin is 8 px for an eye or a narrow mask, 50 px for a mouth
// and 150 px for a mouth with cheek.
MaskPlan PlanMasks(const Region& region, bool moved_only, bool narrow, bool cheek) {
  MaskPlan plan;
  const Feature& source = region.source;
  const float e = FeatureScale(source);
  // The region kind is told by the outline's length alone: 36 points mean a mouth, and any other
  // count takes the eye factor.
  const bool eye = source.outer.size() != 36;
  const float factor = (eye || narrow) ? 0.08f : (cheek ? 1.5f : 0.5f);
  float h = factor * e;
  if (h < 3.0f) h = 3.0f;
  // The margin ends up within 3..64 px, or 3..160 px with cheek. At e = 20 an eye's 1.6 px becomes
  // 3; at e = 200 a mouth's 100 px becomes 64 and a cheek's 300 px becomes 160.
  plan.h = std::min(h, cheek ? 160.0f : 64.0f);
  h = plan.h;

  std::vector<const Feature*>& set = plan.set;
  // The source goes in without a usability or compatibility test, so the set is never empty; the
  // other reads must be compatible with it.
  set = {&source};
  if (!moved_only) {
    for (const Feature* read : {&region.neutral, &region.edited, &region.moved}) {
      if (Compatible(*read, source, e)) set.push_back(read);
    }
  } else if (Compatible(region.moved, source, e)) {
    set.push_back(&region.moved);
  }
  // The bounds start inverted, so without any outline point the size computed below is negative
  // and nothing is left to measure.
  float min_x = 511.0f, min_y = 511.0f, max_x = 0.0f, max_y = 0.0f;
  for (const Feature* read : set) {
    for (const cv::Point2f& p : read->outer) {
      min_x = std::min(min_x, p.x);
      min_y = std::min(min_y, p.y);
      max_x = std::max(max_x, p.x);
      max_y = std::max(max_y, p.y);
    }
    plan.outline_points += static_cast<std::int64_t>(read->outer.size());
  }
  // The 3 px beyond h hold the support's fall to 0, so pixels outside the rectangle can stay at 0.
  // Another 2 px are added on each side, plus 1 because both ends are inclusive: an outline over x
  // = 100..200 with h = 50 gives x0 = 47, x1 = 253 and columns 45..255.
  const int x0 = static_cast<int>(std::floor(min_x - h - 3.0f));
  const int y0 = static_cast<int>(std::floor(min_y - h - 3.0f));
  const int x1 = static_cast<int>(std::ceil(max_x + h + 3.0f));
  const int y1 = static_cast<int>(std::ceil(max_y + h + 3.0f));
  plan.rect = ClipToCrop(cv::Rect(x0 - 2, y0 - 2, x1 - x0 + 5, y1 - y0 + 5));
  return plan;
}

// Measures every read of `plan` at each pixel of its rectangle and hands the largest signed
// distance and the largest to the source or moved outline to write(x, y, largest, anchored). Rows
// are independent, so running them in parallel gives the sequential result; a pixel measures its
// distance to every outline point of each read, so it counts as that many plain pixels on the row
// loop.
template <typename Write>
void MeasureReads(const Region& region, const MaskPlan& plan, const Write& write) {
  const cv::Rect& rect = plan.rect;
  const std::size_t reads = plan.set.size();
  const auto width = static_cast<std::size_t>(std::max(rect.width, 0));
  ForRows(rect.height, rect.width * std::max<std::int64_t>(plan.outline_points, 1),
          [&](const cv::Range& rows) {
            // One row of distances per read, laid end to end, with read k's column c at k * width
            // + c. Each block of rows owns its buffer, so parallel blocks share nothing; write
            // must likewise touch only data of its own pixel.
            std::vector<double> distances(reads * width);
            for (int y = rect.y + rows.start; y < rect.y + rows.end; ++y) {
              for (std::size_t k = 0; k < reads; ++k) {
                PolygonSignedDistanceRow(plan.set[k]->outer, y, rect.x, rect.width, &distances[k * width]);
              }
              for (int x = rect.x; x < rect.x + rect.width; ++x) {
                const auto column = static_cast<std::size_t>(x - rect.x);
                double largest = -1e30;
                double anchored = -1e30;
                for (std::size_t k = 0; k < reads; ++k) {
                  const Feature* read = plan.set[k];
                  // A read without an outline counts as inside everywhere, which gives full
                  // support at every pixel measured.
                  const double sd =
                      read->outer.empty() ? static_cast<double>(FLT_MAX) : distances[k * width + column];
                  largest = std::max(largest, sd);
                  // Source and moved are recognised by address, so region must be the very object
                  // the plan was made from, not a copy. The source is in every set, so anchored is
                  // always assigned.
                  if (read == &region.source || read == &region.moved) anchored = std::max(anchored, sd);
                }
                write(x, y, largest, anchored);
              }
            }
          });
}

// With h = 50 the support is 1 inside the outline and up to 50 px outside it, then falls to 0 at
// 53 px.
float SupportAt(double largest, float h) {
  return 1.0f - Smooth(0.0f, 3.0f, static_cast<float>(-largest - h));
}

}  // namespace

// The two images answer to different reads: support follows the largest distance over the whole
// set, while distance follows only the source and moved outlines, even when neutral and edited
// widen the support. Outside rect they hold 0 and -1000.
void SourceOnlyMasks(const Region& region, cv::Mat& support, cv::Mat& distance, cv::Rect& rect,
                     bool moved_only, bool narrow, bool cheek) {
  const MaskPlan plan = PlanMasks(region, moved_only, narrow, cheek);
  rect = plan.rect;
  support = Zeros();
  distance = cv::Mat(kUhdCropSize, kUhdCropSize, CV_32F, cv::Scalar(-1000.0f));
  MeasureReads(region, plan, [&](int x, int y, double largest, double anchored) {
    distance.at<float>(y, x) = static_cast<float>(anchored);
    support.at<float>(y, x) = SupportAt(largest, plan.h);
  });
}

// Gives the rectangle SourceOnlyMasks would return for the same flags, without measuring any
// pixel.
cv::Rect SourceOnlyMaskRect(const Region& region, bool moved_only, bool narrow, bool cheek) {
  return PlanMasks(region, moved_only, narrow, cheek).rect;
}

// Gives the masks of two SourceOnlyMasks calls, moved-only and joint, for one pass of distance
// measuring, which is the costly part. Both plans share the narrow and cheek flags, so their
// margins are equal.
void SourceOnlyMaskPair(const Region& region, bool narrow, bool cheek, SourceOnlyMaskSet& moved,
                        SourceOnlyMaskSet& joint, cv::MatAllocator* allocator) {
  const MaskPlan moved_plan = PlanMasks(region, true, narrow, cheek);
  const MaskPlan joint_plan = PlanMasks(region, false, narrow, cheek);
  // The moved-only reads (the source and a compatible moved read) are among the joint ones, so
  // their rectangle lies inside the joint one; the moved-only support's largest distance is then
  // the joint pass's distance to the source or moved outline.
  if ((moved_plan.rect & joint_plan.rect) != moved_plan.rect) {
    // Should the rectangles not nest, each mask is measured on its own; these images do not come
    // from allocator.
    SourceOnlyMasks(region, moved.support, moved.distance, moved.rect, true, narrow, cheek);
    SourceOnlyMasks(region, joint.support, joint.distance, joint.rect, false, narrow, cheek);
    return;
  }
  moved.rect = moved_plan.rect;
  joint.rect = joint_plan.rect;
  const cv::Size crop(kUhdCropSize, kUhdCropSize);
  // The pass below writes only inside the rectangles, so the images must first hold the values
  // SourceOnlyMasks leaves outside them.
  for (SourceOnlyMaskSet* masks : {&moved, &joint}) {
    masks->support = ImageFrom(allocator, crop, CV_32F);
    masks->support.setTo(0.0f);
    masks->distance = ImageFrom(allocator, crop, CV_32F);
    masks->distance.setTo(-1000.0f);
  }
  MeasureReads(region, joint_plan, [&](int x, int y, double largest, double anchored) {
    joint.distance.at<float>(y, x) = static_cast<float>(anchored);
    joint.support.at<float>(y, x) = SupportAt(largest, joint_plan.h);
    // Pixels of the joint rectangle beyond the moved one keep 0 and -1000, as they would after a
    // separate moved-only pass.
    if (moved_plan.rect.contains(cv::Point(x, y))) {
      moved.distance.at<float>(y, x) = static_cast<float>(anchored);
      moved.support.at<float>(y, x) = SupportAt(anchored, moved_plan.h);
    }
  });
}

// Gathers what clipping needs and does not depend on the support being clipped, so one clip can be
// reused. A wrong landmark count or a cheek outline under 400 square pixels returns before applies
// is set. Given eye_supports must be made with the flags used below (all reads, narrow, no cheek),
// as UnselectedFeatureSupport does.
CheekClip PrepareCheekClip(const UhdFeatureGeometry& geometry, const std::array<cv::Mat, 2>* eye_supports) {
  CheekClip clip;
  const auto n = static_cast<std::size_t>(kUhdLandmarkCount);
  if (geometry.source.size() != n) return clip;
  clip.cheek = LandmarkContour(geometry.source, 108, 144);
  if (geometry.neutral.size() == n && geometry.edited.size() == n) {
    const std::vector<Point2d> moved = MovedLandmarks(geometry);
    clip.moved_cheek = LandmarkContour(moved, 108, 144);
    for (const cv::Point2f& p : clip.moved_cheek) {
      // Written as a negated test so that a NaN coordinate fails it too. A single point off the
      // crop drops the whole moved outline, and the clip then relies on the source cheek alone.
      if (!(p.x >= 0.0f && p.x <= 511.0f && p.y >= 0.0f && p.y <= 511.0f)) {
        clip.moved_cheek.clear();
        break;
      }
    }
    if (!clip.moved_cheek.empty() && std::abs(cv::contourArea(clip.moved_cheek)) < 400.0)
      clip.moved_cheek.clear();
  }
  if (std::abs(cv::contourArea(clip.cheek)) < 400.0) return clip;
  clip.applies = true;
  for (int eye = 0; eye < 2; ++eye) {
    const auto k = static_cast<std::size_t>(eye);
    if (eye_supports != nullptr && !(*eye_supports)[k].empty()) {
      clip.eyes[k] = (*eye_supports)[k];
      continue;
    }
    Region region;
    // An eye whose geometry fails leaves its image empty, and ClipEyes then skips it instead of
    // failing the clip.
    if (!SourceOnlyRegionGeometry(geometry, eye, region).ok()) continue;
    cv::Mat de;
    cv::Rect re;
    SourceOnlyMasks(region, clip.eyes[k], de, re, false, true, false);
  }
  // The complement is stored once here because ClipEyes multiplies by it for every support.
  for (std::size_t k = 0; k < 2; ++k) {
    if (!clip.eyes[k].empty()) clip.eye_keeps[k] = 1.0f - clip.eyes[k];
  }
  clip.mouth_usable = SourceOnlyRegionGeometry(geometry, 2, clip.mouth).ok() && clip.mouth.source.usable;
  return clip;
}

namespace {

// support · (1 - pe) for each eye in turn, into a new image: one pass over the row loop whose
// products are rounded one after the other, as the separate products are.
void ClipEyes(const CheekClip& clip, cv::Mat& support) {
  // The product goes to a new image and support is pointed at it, so other cv::Mat headers sharing
  // the old pixels do not change. With no eye to clip, support keeps its own pixels.
  std::vector<const cv::Mat*> keeps;
  for (const cv::Mat& keep : clip.eye_keeps) {
    if (!keep.empty()) keeps.push_back(&keep);
  }
  if (keeps.empty()) return;
  cv::Mat out(support.size(), CV_32F);
  ForRows(out.rows, out.cols * static_cast<std::int64_t>(keeps.size()), [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      const float* s = support.ptr<float>(y);
      float* o = out.ptr<float>(y);
      for (int x = 0; x < out.cols; ++x) {
        float v = s[x];
        for (const cv::Mat* keep : keeps) v *= keep->ptr<float>(y)[x];
        o[x] = v;
      }
    }
  });
  support = out;
}

// The mouth's part of the clip on every support. Each row measures the four outlines over the
// span of the positive pixels of all supports, four pixels at a time; the factor of each pixel
// then reads the distances it needs, as the pixel walk would. A pixel's distance does not depend
// on the span it is measured in, so each support gets the values it would get alone.
void ClipMouth(const CheekClip& clip, std::span<cv::Mat* const> supports) {
  // Multiplies each positive pixel by the larger of two factors: one falls from 1 at the mouth
  // outline to 0 at 3 px outside it, the other from 1 at 3 px outside the cheek outline to 0 at l
  // px. Support thus survives near either shape. The supports are changed in place and must all
  // have the size of the first.
  if (supports.empty()) return;
  const Region& mouth = clip.mouth;
  const std::vector<cv::Point2f>& a = clip.cheek;
  const std::vector<cv::Point2f>& b = clip.moved_cheek;
  // A quarter of the mouth's width within 8..32 px: a width of 100 gives 25, 20 gives 8 and 200
  // gives 32.
  const float l = std::clamp(0.25f * mouth.source.width, 8.0f, 32.0f);
  const int rows_total = supports[0]->rows;
  const int cols_total = supports[0]->cols;
  const auto cols = static_cast<std::size_t>(cols_total);
  ForRows(rows_total, cols_total * static_cast<std::int64_t>(supports.size()), [&](const cv::Range& rows) {
    std::vector<double> source_d(cols), moved_d(cols), cheek_d(cols), moved_cheek_d(cols);
    std::vector<std::pair<int, int>> spans(supports.size());
    for (int y = rows.start; y < rows.end; ++y) {
      // Starts as an empty span, so a row where no support is positive is skipped before any
      // distance is measured. Supports positive over 100..200 and 150..300 are served by one
      // measurement of the 201 columns 100..300.
      int span_first = cols_total;
      int span_last = -1;
      for (std::size_t k = 0; k < supports.size(); ++k) {
        const float* row = supports[k]->ptr<float>(y);
        int first = 0;
        while (first < cols_total && !(row[first] > 0.0f)) ++first;
        int last = cols_total - 1;
        while (last >= first && !(row[last] > 0.0f)) --last;
        spans[k] = {first, last};
        if (first > last) continue;
        span_first = std::min(span_first, first);
        span_last = std::max(span_last, last);
      }
      if (span_first > span_last) continue;
      const int count = span_last - span_first + 1;
      const auto distances = [&](const std::vector<cv::Point2f>& outline, std::vector<double>& out) {
        if (outline.empty()) {
          // A missing outline reads as inside everywhere, so the pixel keeps its value.
          std::fill_n(out.begin(), count, static_cast<double>(FLT_MAX));
        } else {
          PolygonSignedDistanceRow(outline, y, span_first, count, out.data());
        }
      };
      distances(mouth.source.outer, source_d);
      // When the moved mouth is not usable its buffer is left unmeasured; the pixel loop tests the
      // same flag before reading it. The moved cheek is guarded the same way by b being empty.
      if (mouth.moved.usable) distances(mouth.moved.outer, moved_d);
      PolygonSignedDistanceRow(a, y, span_first, count, cheek_d.data());
      if (!b.empty()) PolygonSignedDistanceRow(b, y, span_first, count, moved_cheek_d.data());
      for (std::size_t k = 0; k < supports.size(); ++k) {
        float* row = supports[k]->ptr<float>(y);
        for (int x = spans[k].first; x <= spans[k].second; ++x) {
          if (!(row[x] > 0.0f)) continue;
          // The distance buffers start at span_first, not at column 0.
          const auto i = static_cast<std::size_t>(x - span_first);
          // A distance that already reaches a factor's saturation needs no second outline: a
          // larger maximum gives the same factor of 1.
          double c = source_d[i];
          if (c >= 0.0) continue;  // inside the mouth: a factor of 1
          if (mouth.moved.usable) c = std::max(c, moved_d[i]);
          const float inside = Smooth(-3.0f, 0.0f, static_cast<float>(c));
          if (inside >= 1.0f) continue;  // the cheek term cannot raise a factor of 1
          double w = cheek_d[i];
          if (w >= -3.0) continue;  // within 3 px of the cheek outline or inside it: a factor of 1
          if (!b.empty()) w = std::max(w, moved_cheek_d[i]);
          row[x] *= std::max(inside, Smooth(-l, -3.0f, static_cast<float>(w)));
        }
      }
    }
  });
}

}  // namespace

// Changes only the mouth's support, and only when policy.mouth is 0. Clipping the eyes first can
// bring pixels to 0, which ClipMouth then leaves out.
void ClipCheekSupport(const CheekClip& clip, int index, const UhdFeaturePixelPolicy& policy, cv::Mat& support,
                      bool skip_mouth_clip) {
  if (index != 2 || policy.mouth != 0 || !clip.applies) return;
  ClipEyes(clip, support);
  if (skip_mouth_clip || !clip.mouth_usable) return;
  cv::Mat* const one[] = {&support};
  ClipMouth(clip, one);
}

// Gives each support the result of its own ClipCheekSupport call, but measures the mouth and cheek
// distances once per row for all of them.
void ClipCheekSupports(const CheekClip& clip, int index, const UhdFeaturePixelPolicy& policy,
                       std::span<cv::Mat* const> supports) {
  if (index != 2 || policy.mouth != 0 || !clip.applies) return;
  for (cv::Mat* support : supports) ClipEyes(clip, *support);
  if (clip.mouth_usable) ClipMouth(clip, supports);
}

void ClipCheekSupport(const UhdFeatureGeometry& geometry, int index, const UhdFeaturePixelPolicy& policy,
                      cv::Mat& support, bool skip_mouth_clip) {
  // Repeats the early exits so that the eye masks are not measured when the clip would change
  // nothing. Each call prepares its own clip; to clip several supports, prepare one and pass it
  // in.
  if (index != 2 || policy.mouth != 0 ||
      geometry.source.size() != static_cast<std::size_t>(kUhdLandmarkCount))
    return;
  ClipCheekSupport(PrepareCheekClip(geometry), index, policy, support, skip_mouth_clip);
}

// Weights the part of the edited mouth opening that the photograph cannot supply. An empty image
// means there is none, so callers must test for it before doing arithmetic. Aperture mode uses the
// band polygon alone; the other mode joins the lip edge with places where the fitted map samples
// the photograph badly, then scales by the opening.
cv::Mat MouthInterior(const UhdFeatureGeometry& geometry, const Region& region, float edge_width,
                      bool aperture_mode) {
  if (aperture_mode) {
    if (!region.reliable || !(region.moved.opening > 1.0f) || region.moved.inner.size() != 24) return {};
    const ApertureBands bands(geometry, region);
    // The upper edge runs corner to corner and the lower one is appended backwards, so the 26
    // points form a ring that does not cross itself at the corners.
    std::vector<cv::Point2f> q(bands[ApertureBands::kApertureUpper].begin(),
                               bands[ApertureBands::kApertureUpper].end());
    const auto& lower = bands[ApertureBands::kApertureLower];
    q.insert(q.end(), lower.rbegin(), lower.rend());
    if (std::abs(cv::contourArea(q)) < 1e-4) return {};
    // Moves the ramp outwards by 1.5 px when the photographed opening is 1 or less, fading to no
    // shift at 3. The 3 px margin of the filled rectangle covers this shift.
    const float m = 1.5f * (1.0f - Smooth(1.0f, 3.0f, region.source.opening));
    cv::Mat out = Zeros();
    FillRect(out, Grown(region.moved.inner, 3), [&](int x, int y) {
      // The smaller distance is that to the overlap of both shapes, so the mask cannot spread past
      // the moved inner contour by more than m.
      const double d =
          std::min(PolygonSignedDistance(q, At(x, y)), SignedDistance(region.moved.inner, At(x, y)));
      return Smooth(0.0f, edge_width, m + static_cast<float>(d));
    });
    return out;
  }
  if (!region.reliable || !region.source.usable || !region.moved.usable) return {};
  const float g = MouthOpening(region);
  if (!(g > 0.0f)) return {};
  cv::Mat out = Zeros();
  const std::vector<cv::Point2f> edge = PhotographedLipEdge(region);
  // The ramp is 0 on the edge and outside it, so a margin of 1 px is enough.
  FillRect(out, Grown(edge, 1), [&](int x, int y) {
    return Smooth(0.0f, edge_width, static_cast<float>(SignedDistance(edge, At(x, y))));
  });
  // The box around both outer outlines, grown by 4 px on each side.
  const cv::Rect w =
      ClipToCrop(cv::Rect(cv::boundingRect(region.moved.outer) | cv::boundingRect(region.source.outer)) +
                 cv::Size(8, 8) - cv::Point(4, 4));
  cv::Mat map;
  // If the rectangle is empty or the fit fails, the mask is the lip edge ramp alone, times g.
  if (w.area() > 0 &&
      FitFeatureReference(geometry, 2, region, w, cv::Mat::zeros(kUhdCropSize, kUhdCropSize, CV_32FC2), map,
                          {}, false, nullptr)) {
    cv::Mat z = Zeros();
    // A cell reads and writes its right and lower neighbours, so the last cell starts at 510.
    for (int y = w.y; y < std::min(w.y + w.height, 511); ++y) {
      for (int x = w.x; x < std::min(w.x + w.width, 511); ++x) {
        const cv::Point2f centre(static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f);
        if (SignedDistance(region.moved.outer, centre) < -2.0) continue;
        // The determinant is the source area sampled per output pixel. At 0.4 or less, where the
        // photograph is stretched to 2.5 times its area or folded, the weight is 1; from 0.5 up it
        // is 0.
        const float f = 1.0f - Smooth(0.4f, 0.5f, static_cast<float>(CellMinimumDeterminant(map, x, y)));
        for (int dy = 0; dy < 2; ++dy) {
          for (int dx = 0; dx < 2; ++dx)
            z.at<float>(y + dy, x + dx) = std::max(z.at<float>(y + dy, x + dx), f);
        }
      }
    }
    cv::Mat z2;
    // The 7 x 7 ellipse spreads the weights by up to 3 px, but the loop below accepts the spread
    // only outside the moved outer outline, so weights on the lips do not grow. Comparing the
    // values first spares the polygon test wherever nothing changed.
    cv::dilate(z, z2, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(7, 7)));
    for (int y = 0; y < z.rows; ++y) {
      for (int x = 0; x < z.cols; ++x) {
        if (z2.at<float>(y, x) != z.at<float>(y, x) &&
            cv::pointPolygonTest(region.moved.outer, At(x, y), false) < 0) {
          z.at<float>(y, x) = z2.at<float>(y, x);
        }
      }
    }
    cv::Mat blurred;
    cv::GaussianBlur(z, blurred, cv::Size(0, 0), 0.75, 0.75, cv::BORDER_REFLECT_101);
    // Taking the maximum lets the blur add a soft fringe without lowering any weight.
    cv::max(z, blurred, z);
    cv::max(out, z, out);
    // Applies to a photographed mouth that is closed or nearly so: full at an opening of 1, gone
    // at 3. Pixels inside the moved outline whose sample lands within 0.75 px of the photographed
    // inner contour get full weight, fading out at 1.5 px.
    const float c = 1.0f - Smooth(1.0f, 3.0f, region.source.opening);
    if (c > 0.0f) {
      for (int y = w.y; y < w.y + w.height; ++y) {
        for (int x = w.x; x < w.x + w.width; ++x) {
          const float a =
              Smooth(0.0f, 1.0f, static_cast<float>(SignedDistance(region.moved.outer, At(x, y))));
          if (!(a > 0.0f)) continue;
          const cv::Vec2f m = map.at<cv::Vec2f>(y, x);
          const cv::Point2f p(static_cast<float>(x) + m[0], static_cast<float>(y) + m[1]);
          const float v =
              c * a *
              (1.0f -
               Smooth(0.75f, 1.5f, static_cast<float>(std::abs(SignedDistance(region.source.inner, p)))));
          out.at<float>(y, x) = std::max(out.at<float>(y, x), v);
        }
      }
    }
  }
  return out * g;
}

Status UnselectedFeatureSupport(const UhdFeatureGeometry& geometry, const UhdFeaturePixelPolicy& policy,
                                cv::Mat& out, const CancelCallback& cancel) {
  return UnselectedFeatureSupport(geometry, policy, out, cancel, nullptr);
}

Status UnselectedFeatureSupport(const UhdFeatureGeometry& geometry, const UhdFeaturePixelPolicy& policy,
                                cv::Mat& out, const CancelCallback& cancel,
                                std::array<cv::Mat, 2>* eye_supports) {
  // Cleared first so that the slot of an eye not measured here is empty, which PrepareCheekClip
  // takes as a request to measure it itself.
  if (eye_supports != nullptr) *eye_supports = {};
  out = Zeros();
  std::vector<int> unselected;
  if (policy.eyes != 1) unselected = {0, 1};
  if (policy.mouth == 2) unselected.push_back(2);
  for (int index : unselected) {
    if (CancelRequested(cancel)) return CancelledFeature();
    Region region;
    Status status = SourceOnlyRegionGeometry(geometry, index, region);
    if (!status.ok()) return status;
    cv::Mat p, d;
    cv::Rect r;
    SourceOnlyMasks(region, p, d, r, false, true, false);
    cv::max(out, p, out);
    // Shares p's pixels rather than copying them; p is a new image in each round, so later regions
    // do not overwrite it.
    if (eye_supports != nullptr && index < 2) (*eye_supports)[static_cast<std::size_t>(index)] = p;
  }
  return Status::Ok();
}

}  // namespace uhd

// Joins the weighted feathers of the changed regions; with none changed the result is all 0. out
// is assigned only at the end, so an error or a cancellation leaves it as it was.
Status BuildUhdFeatureEnvelope(const UhdFeatureGeometry& geometry, const cv::Mat& neutral,
                               const cv::Mat& edited, cv::Mat& out, const CancelCallback& cancel,
                               uhd::RegionShapes* shapes) {
  std::array<uhd::Region, 3> regions;
  Status status = uhd::Regions(geometry, neutral, edited, regions, cancel, shapes);
  if (!status.ok()) return status;
  cv::Mat e = uhd::Zeros();
  for (const uhd::Region& region : regions) {
    if (region.changed) cv::max(e, region.weighted_feather, e);
  }
  if (CancelRequested(cancel)) return uhd::CancelledFeature();
  out = e;
  return Status::Ok();
}

// The limit is 1 away from the mouth and drops to the interior's value where the feather is full:
// a feather of 1 gives 0 on the lips and 1 in the edited opening, and a feather of 0.5 with no
// interior gives 0.5. If the edited mouth is not usable, the opening gets no exception.
Status BuildUhdGeneratedDetailLimit(const UhdFeatureGeometry& geometry, cv::Mat& out) {
  out.release();
  uhd::Region mouth;
  Status status = uhd::RegionGeometry(geometry, 2, mouth);
  if (!status.ok()) return status;
  cv::Mat interior = uhd::Zeros();
  const uhd::Feature edited = uhd::ReadFeature(geometry.edited, 2);
  if (edited.usable) {
    uhd::FillRect(interior, uhd::Grown(edited.inner, 3), [&](int x, int y) {
      // Already reaches 1 at 0.5 px outside the inner contour and is 0 from 2 px out, within the 3
      // px margin.
      return uhd::Smooth(-2.0f, -0.5f, static_cast<float>(uhd::SignedDistance(edited.inner, uhd::At(x, y))));
    });
  }
  const cv::Mat feather = uhd::OutwardFeather(mouth.support, 3.0f);
  out = 1.0f - feather.mul(1.0f - interior);
  return Status::Ok();
}

Status BuildUhdSourceOnlySupport(const UhdFeatureGeometry& geometry, const UhdFeaturePixelPolicy& policy,
                                 cv::Mat& out, const CancelCallback& cancel, double mouth_edge_width) {
  // Released first, so every failure below leaves out empty.
  out.release();
  if (policy.eyes > 1 || policy.mouth > 2 || policy.eyes < 0 || policy.mouth < 0 ||
      !std::isfinite(mouth_edge_width) || mouth_edge_width < 0.5 || mouth_edge_width > 8.0) {
    return uhd::InvalidFeature();
  }
  if (CancelRequested(cancel)) return uhd::CancelledFeature();
  // Neither eyes nor mouth are selected: this succeeds with an empty image, which callers must
  // expect.
  if (policy.mouth == 2 && policy.eyes == 0) return Status::Ok();
  cv::Mat unselected;
  Status status = uhd::UnselectedFeatureSupport(geometry, policy, unselected, cancel);
  if (!status.ok()) return status;
  cv::Mat a = uhd::Zeros();
  for (int i = 0; i < 3; ++i) {
    if ((i < 2 && policy.eyes == 0) || (i == 2 && policy.mouth == 2)) continue;
    if (CancelRequested(cancel)) return uhd::CancelledFeature();
    uhd::Region region;
    status = uhd::SourceOnlyRegionGeometry(geometry, i, region);
    if (!status.ok()) return status;
    // The wide cheek margin needs policy.mouth 0, a usable source mouth and a cheek outline of
    // sufficient area; otherwise the mouth keeps its ordinary margin.
    const bool cheek = i == 2 && policy.mouth == 0 && region.source.usable && uhd::HasCheekGeometry(geometry);
    cv::Mat p, d;
    cv::Rect r;
    uhd::SourceOnlyMasks(region, p, d, r, false, false, cheek);
    uhd::ClipCheekSupport(geometry, i, policy, p, false);
    if (i == 2 && policy.mouth == 1) {
      const cv::Mat n = uhd::MouthInterior(geometry, region, static_cast<float>(mouth_edge_width), false);
      // Takes the unfillable opening out of the mouth's support: a support of 1 with an interior
      // of 0.25 leaves 0.75.
      if (!n.empty()) p = p.mul(1.0f - n);
    }
    if (i == 2 && policy.mouth == 0 && region.reliable && region.reliability < 1.0f) p *= region.reliability;
    cv::max(a, p, a);
  }
  if (CancelRequested(cancel)) return uhd::CancelledFeature();
  // Unselected regions win where they overlap selected ones, in proportion to their support, so
  // this must follow the joining of all selected regions.
  out = a.mul(1.0f - unselected);
  return Status::Ok();
}

}  // namespace quorbelix
