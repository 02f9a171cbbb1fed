#pragma once
// The automatic mouth map: carries the photographed mouth onto the edited (moved) mouth with a
// thin-plate spline through the outer lip, piecewise-affine lip surfaces and a harmonic fill, and
// the fold inspection, repair and hand-over that decide how much of it may be used. Maps are
// 512 x 512 CV_32FC2 sample offsets (output pixel p takes the photograph at p + map(p)); masks
// are CV_8U with 255 set. Everything runs on the caller's thread except the harmonic relaxation, the spline's
// evaluation and the fit's spline, lip surfaces and smooth base, made on tasks side by side.

#include <opencv2/core.hpp>
#include <vector>

#include "detail/features/uhd_feature_regions.h"
#include "detail/features/uhd_feature_shapes.h"

namespace quorbelix::uhd {

struct AutomaticMouthQuality {
  std::vector<cv::Point> folds;  // fold cells by their top-left pixel, in scan order
  float distortion = 1.0f;       // 99th percentile of the cell stretch; 1 when none was measured
};

// The map's thin-plate spline through the outer lip, the cheek and a ring around the mouth,
// normalised by the moved mouth's centre and the source mouth's width. It reads only the geometry,
// the region and the base field, so a caller may solve it ahead of the masks that give rect.
struct AutomaticMouthSpline {
  bool solved = false;  // false for a region without full lip contours or a failed solve
  cv::Point2d centre;
  double scale = 1.0;
  FeatureMapWeights weights;
};
AutomaticMouthSpline SolveAutomaticMouthSpline(const UhdFeatureGeometry& geometry, const Region& region,
                                               const cv::Mat& base);

// Builds the map inside rect (the base field elsewhere). outside: set where the moved-feature
// support is 0; unselected: set where an unselected feature's support is positive. False for a
// rectangle narrower or lower than 3 px, a failed solve, opposing lip triangles, a non-finite map
// or cancellation (the caller asks the callback to tell which). surface, when given, receives
// the mask of the rasterised lip surfaces. spline, when given, is SolveAutomaticMouthSpline's
// result for the same geometry, region and base; else it is solved here. made, when given, may
// hold the spline's values made ahead (see EvaluateFeatureMap).
bool FitAutomaticMouthMap(const UhdFeatureGeometry& geometry, const Region& region, const cv::Rect& rect,
                          const cv::Mat& base, const cv::Mat& outside, const cv::Mat& unselected,
                          cv::Mat& map, cv::Mat* surface, const CancelCallback& cancel,
                          const AutomaticMouthSpline* spline = nullptr, FeatureMapValues* made = nullptr);

// Fold cells and distortion of the map over rect; cells that do not differ from base, cells
// inside the interior, and folds base already has are not counted.
AutomaticMouthQuality InspectAutomaticMouthMap(const cv::Mat& map, const cv::Mat& support,
                                               const cv::Mat& interior, const cv::Mat& base,
                                               const cv::Rect& rect, const cv::Mat& inspection_mask);

// What a repair reads: the support and base of the inspection, the rectangle it works in, the
// lip surfaces (kept unless next to a fold), the masks of pixels outside the moved feature and of
// unselected features (never moved), and the inspection mask.
struct AutomaticMouthRepairRequest {
  cv::Mat support;
  cv::Mat base;
  cv::Rect rect;
  cv::Mat surface;
  cv::Mat outside;
  cv::Mat unselected;
  cv::Mat inspection_mask;
  CancelCallback cancel;
};

// Up to four passes that hand folds next to the interior to it and relax the map around the
// others; map and interior change in place, quality is the last inspection and handed_cells
// counts the cells handed over. True when no fold remains; false on cancellation or remaining
// folds.
bool RepairAutomaticMouthMap(const AutomaticMouthRepairRequest& request, cv::Mat& map, cv::Mat& interior,
                             AutomaticMouthQuality& quality, int& handed_cells);

// At most 8 folds, none touching the core mask (an empty mask accepts no fold).
bool ResidualFoldsAcceptable(const AutomaticMouthQuality& quality, const cv::Mat& core);

// Marks the fold cells, dilated and softened, as interior; returns the number of cells.
int HandFoldsToGenerated(const std::vector<cv::Point>& folds, cv::Mat& interior);

}  // namespace quorbelix::uhd
