#pragma once
// Shape routines and map solvers shared by the feature stages. Every image is 512 x 512 in crop
// pixels; a map is a CV_32FC2 image of displacements: output pixel (x, y) samples the source at
// (x + m.x, y + m.y). Signed distances are positive inside a polygon. All of it runs on the
// caller's thread except RelaxHarmonic, whose two colours each go through the shared row loop
// (cells of one colour are independent, so the result does not depend on the row split), and a
// spline's evaluation, whose pixels go through the row loop (each pixel's value is its own).

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <opencv2/core.hpp>
#include <utility>
#include <vector>

#include "detail/features/uhd_feature_regions.h"

namespace quorbelix::uhd {

// True when the source span has 203 points and its cheek outline (108..144) encloses at least
// 400 square pixels.
bool HasCheekGeometry(const UhdFeatureGeometry& geometry);

// Seven bands of 13 points from inner corner 0 to inner corner 12 of a mouth region: the moved
// upper and lower lip lines, the upper and lower aperture edges (between them lies the part of
// the edited opening the photograph cannot fill), the photographed upper and lower lip lines and
// the photographed mid line.
struct ApertureBands {
  enum Band {
    kMovedUpper = 0,
    kMovedLower,
    kApertureUpper,
    kApertureLower,
    kPhotoUpper,
    kPhotoLower,
    kPhotoMid
  };
  std::array<std::array<cv::Point2f, 13>, 7> bands{};

  ApertureBands(const UhdFeatureGeometry& geometry, const Region& region);
  const std::array<cv::Point2f, 13>& operator[](int band) const {
    return bands[static_cast<std::size_t>(band)];
  }
};

// The moved inner lip contour with each lip's thickness limited to twice the photographed one.
std::vector<cv::Point2f> PhotographedLipEdge(const Region& region);

// How much further the edit opens the mouth than the photograph shows, 0..1.
float MouthOpening(const Region& region);

// S(-0.75, 0.75, signed distance to the contour) over the contour's bounding rectangle grown by
// 2 px, 0 elsewhere.
cv::Mat ApertureCoverage(const std::vector<cv::Point2f>& contour, cv::MatAllocator* allocator = nullptr);

// The displacement field value(x, y) = A (x, y, 1) of a 2 x 3 affine matrix.
cv::Mat PoseField(const cv::Matx23d& pose);

// Thin-plate spline through positions (normalised as (p - centre) / scale) and values, with the
// anchors appended (values from anchor_values, (0, 0) past its end). out is a copy of base with
// the spline inside rect. False on a failed or non-finite solve, a non-finite output or
// cancellation.
bool SolveFeatureMap(std::vector<cv::Point2d> positions, std::vector<cv::Point2d> values,
                     const std::vector<cv::Point2d>& anchors, cv::Point2d centre, double scale,
                     const cv::Rect& rect, const cv::Mat& base, cv::Mat& out, const CancelCallback& cancel,
                     double regularisation, const std::vector<cv::Point2d>& anchor_values);

// SolveFeatureMap in two halves: the spline's weights, which read only the points, and their
// evaluation over rect. Together they give SolveFeatureMap's result.
struct FeatureMapWeights {
  std::vector<cv::Point2d> positions;  // the positions with the anchors appended
  cv::Mat w;                           // (n + 3) x 2: a weight per position, then the affine part
};
// False on a failed or non-finite solve.
bool SolveFeatureMapWeights(std::vector<cv::Point2d> positions, std::vector<cv::Point2d> values,
                            const std::vector<cv::Point2d>& anchors, double regularisation,
                            const std::vector<cv::Point2d>& anchor_values, FeatureMapWeights& out);
// A spline's values over rect made ahead, by a caller that solved the weights from a field it
// expected to be the one given later: EvaluateFeatureMap takes them where its weights, centre,
// scale and rect are these, bit for bit, since the values inside rect read nothing else.
//
// Threads: the maker sets what the values are for with Publish, once, and then fills them with
// Fill on as many threads as it likes. The rows are cut into pieces of columns and each piece is
// claimed by exactly one thread, which makes it (waiting for nothing, throwing nothing). An
// evaluation that takes the values makes the pieces nobody has claimed itself, and the ones
// claimed but not yet made once more into its own output, so it never waits for a maker (one
// held up, stopped or failed included); an evaluation given values it does not take (not
// yet published, or made for another spline), or one that is cancelled or fails, stops their
// makers, who then claim no further piece.
class FeatureMapValues {
 public:
  FeatureMapValues();
  ~FeatureMapValues();
  FeatureMapValues(const FeatureMapValues&) = delete;
  FeatureMapValues& operator=(const FeatureMapValues&) = delete;

  // Sets the weights, centre, scale and rectangle and allocates the values (rect.size(),
  // CV_32FC2), none of them made yet. Call once, before any thread fills them.
  void Publish(FeatureMapWeights weights, cv::Point2d centre, double scale, const cv::Rect& rect);
  // Claims and makes pieces until none is left or an evaluation stopped the makers; nothing
  // before Publish. Any number of threads may call it at once.
  void Fill();
  bool published() const { return published_.load(std::memory_order_acquire); }
  // True once published and every piece is made (and then stays so).
  bool ready() const;

  // Once published: what the values are made for, and the values (rows of rect).
  const FeatureMapWeights& weights() const { return weights_; }
  cv::Point2d centre() const { return centre_; }
  double scale() const { return scale_; }
  const cv::Rect& rect() const { return rect_; }
  const cv::Mat& values() const { return values_; }

 private:
  friend bool EvaluateFeatureMap(const FeatureMapWeights& weights, cv::Point2d centre, double scale,
                                 const cv::Rect& rect, const cv::Mat& base, cv::Mat& out,
                                 const CancelCallback& cancel, FeatureMapValues* made);
  struct Making;  // the spline's evaluation and the pieces' claims
  // out (a copy of base) with the values inside rect, the missing pieces made on the row loop.
  bool Serve(cv::Mat& out, const CancelCallback& cancel);
  void Stop() { stopped_.store(true, std::memory_order_relaxed); }

  FeatureMapWeights weights_;
  cv::Point2d centre_;
  double scale_ = 1.0;
  cv::Rect rect_;
  cv::Mat values_;
  std::unique_ptr<Making> making_;
  std::atomic<bool> published_{false};
  std::atomic<bool> stopped_{false};  // makers claim no further piece
};
// out is a copy of base with the spline inside rect. False on a non-finite output or cancellation.
// made, when given, published and made for these weights, centre, scale and rect, serves in place
// of evaluating the spline here, its missing pieces made by this call (on the row loop, beside its
// makers); the cancellation polls and the output are the same.
bool EvaluateFeatureMap(const FeatureMapWeights& weights, cv::Point2d centre, double scale,
                        const cv::Rect& rect, const cv::Mat& base, cv::Mat& out, const CancelCallback& cancel,
                        FeatureMapValues* made = nullptr);

// Harmonic fill of the cells where mask is non-zero, coarse to fine; false only when cancelled.
bool SolveHarmonic(cv::Mat& field, const cv::Mat& mask, const CancelCallback& cancel);
// Red-black over-relaxation of the free cells; border cells never change. False only when
// cancelled.
bool RelaxHarmonic(cv::Mat& field, const cv::Mat& mask, int max_iterations, float factor,
                   const CancelCallback& cancel);

// True when the map is finite and every 2 x 2 quad of rect with positive support keeps its
// displacement (minus reference when given) within max_displacement, its edges at most 2.5 long
// and its corner determinants within [0.2, 4].
bool BoundedSamplingMap(const cv::Mat& map, const cv::Mat& support, const cv::Rect& rect,
                        double max_displacement, const cv::Mat* reference);

// The cheek constraint: appends landmark i's normalised moved position with the value
// neutral(i) - edited(i) when its moved position lies inside the crop.
void AppendCheekConstraint(const UhdFeatureGeometry& geometry, int i, cv::Point2d centre, double scale,
                           std::vector<cv::Point2d>& positions, std::vector<cv::Point2d>& values);

// Bilinear sample of a two-channel map with the position clamped to 0..511 and the lower cell
// index to 510.
cv::Point2d SampleClamped(const cv::Mat& map, double x, double y);
// Bilinear sample of a one-channel float image; 0 outside the image.
float SampleOrZero(const cv::Mat& image, double x, double y);

// Clips a rectangle to the crop (the empty rectangle when nothing remains).
cv::Rect ClipToCrop(const cv::Rect& rect);

// Landmarks first..last (inclusive) as a float contour.
std::vector<cv::Point2f> LandmarkContour(std::span<const Point2d> points, int first, int last);

// The smallest of the four corner determinants of the 2 x 2 cell at (x, y) of a map read as
// positions p + m(p): top and bottom edges against left and right edges.
double CellMinimumDeterminant(const cv::Mat& map, int x, int y);

// Linear interpolation through (position, value) pairs sorted by position; the end values hold
// beyond both ends, and steps narrower than min_step count as min_step.
template <typename Position, typename Value>
Value InterpolateHeld(const std::vector<std::pair<Position, Value>>& entries, Position t, Position min_step) {
  if (t <= entries.front().first) return entries.front().second;
  if (t >= entries.back().first) return entries.back().second;
  for (std::size_t i = 1; i < entries.size(); ++i) {
    if (t <= entries[i].first) {
      const Position step = std::max(entries[i].first - entries[i - 1].first, min_step);
      const Position s = (t - entries[i - 1].first) / step;
      return entries[i - 1].second + (entries[i].second - entries[i - 1].second) * s;
    }
  }
  return entries.back().second;
}

}  // namespace quorbelix::uhd
