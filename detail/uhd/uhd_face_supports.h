#pragma once
// Soft 512 x 512 masks of where the face is and where the edit changed it, in the decoded crop:
//   - the anatomical face support: the landmark hull grown by 24 pixels with a 20-pixel soft
//     edge, shared through a small per-renderer cache (UhdAnatomicalSupportCache);
//   - the preview paste support used while a control is dragged, and its 64-bit identity;
//   - the lip contact line of the Auto detail placement: whether the source's closed-lip line
//     stays out of an opened mouth, and the distance map to that line.
//
// Masks are CV_32FC1, values 0..1, row 0 on top. An empty support matrix means "no support:
// everything is pasted". Supports are handed out as shared, immutable matrices: nobody writes one
// after it is built, so a support stays valid after the cache evicts or clears it.
//
// Failures are Status values with code 7 and the fixed sentences below; an OpenCV failure inside
// a build answers code 11 with OpenCV's text. The functions keep no state and may run on any
// thread; the cache guards itself.

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <span>
#include <vector>

#include "core/status.h"
#include "detail/uhd/uhd_detail_execution_options.h"
#include "imaging/crop_transform.h"

namespace quorbelix {

// The anatomical support of a crop: the landmarks (frame pixels) mapped through crop.forward,
// their convex hull filled, dilated by a 49 x 49 ellipse, and a smoothstep ramp of the signed
// distance to its edge over [-10, 10] pixels. Only options.serial_rows is read; `passes` goes up
// by one when the last step runs on the parallel loop. Failures (code 7): "UHD detail preparation
// requires at least three finite landmarks.", "UHD detail landmark hull is degenerate.".
Status BuildUhdFaceSupport(const CropTransform& crop, std::span<const Point2d> landmarks,
                           const UhdDetailExecutionOptions& options, cv::Mat& out, int& passes);

// At most four anatomical supports of one renderer, most recently used first, keyed by the bit
// patterns of the crop's forward matrix and every landmark (so -0 and +0 differ). A miss builds
// outside the lock and searches again before inserting, so two threads missing the same key
// leave one entry and hand out equal supports.
class UhdAnatomicalSupportCache {
 public:
  static constexpr std::size_t kCapacity = 4;

  // out is reset first. A build failure is returned unchanged and nothing is cached.
  Status Lookup(const CropTransform& crop, std::span<const Point2d> landmarks,
                std::shared_ptr<const cv::Mat>& out);
  void Clear();
  std::size_t Entries() const;

 private:
  struct Entry {
    std::vector<std::uint64_t> key;
    std::shared_ptr<const cv::Mat> support;
  };
  // Moves a matching entry to the front and returns its support; null when absent. Lock held.
  std::shared_ptr<const cv::Mat> FindLocked(const std::vector<std::uint64_t>& key);

  mutable std::mutex mutex_;
  std::list<Entry> entries_;
};

// The paste support while a control is dragged. e = clamp(preservation, 0, 1); e <= 0 gives an
// empty output. e *= 1 - clamp(head_pose_coverage, 0, 1); e >= 1 hands out the anatomical
// support itself (shared, not copied); otherwise out = 1 - e (1 - clamp(support, 0, 1)). Code 7
// "Preview paste support needs a 512 x 512 anatomical support and finite strengths." unless the
// support is 512 x 512 CV_32FC1 and both strengths are finite.
Status UhdPreviewPasteSupport(const cv::Mat& anatomical_support, double head_pose_coverage,
                              double preservation, cv::Mat& out);

// Where the edit changed the face: the presence weight a = s + (1 - s) clamp(strength, 0, 1) of the
// anatomical support s times the largest channel change between the generations, turned into a
// soft mask by a threshold of max(0.1 x its maximum, 0.002), joined with a x the edit motion's
// magnitude ramp over 0.3..1 pixel, then dilated (9 x 9 ellipse), blurred (15 x 15, sigma 3) and
// held to 1. Identical generations give success with an empty output and no motion is measured.
// Code 7 "Standard edit support needs matching finite 512 x 512 generations." unless both
// generations are finite 512 x 512 CV_32FC3, the support 512 x 512 CV_32FC1 and the strength
// finite; code 1 "UHD detail processing was cancelled."; the edit motion's failures are passed on.
Status UhdStandardEditSupport(const cv::Mat& neutral, const cv::Mat& edited,
                              const cv::Mat& anatomical_support, double strength, cv::Mat& out,
                              const CancelCallback& cancel);

// 64-bit FNV-1a over the little-endian bytes of the nine forward-matrix doubles, every landmark's
// x and y, the head-pose coverage and the preservation strength; never 0 (0 is reported as 1).
std::uint64_t UhdPreviewPasteSupportIdentity(const CropTransform& crop, std::span<const Point2d> landmarks,
                                             double head_pose_coverage, double preservation);

// How much the source's closed-lip line must be kept out of the edit's opened mouth, 0..1, from
// two 203-point sets: (1 - closed) x opening. 0 when the source set lacks a finite mouth (48..107);
// 1 when the edited set does, or the source's mouth axis is shorter than 0.001.
double AutomaticContactLineExclusion(std::span<const Point2d> source_landmarks,
                                     std::span<const Point2d> edited_landmarks);

// Distances to the lip contact line on a 2048 x 2048 grid over the 512 crop (4 units per crop
// pixel), stored for a band of rows only.
struct ContactLineDistance {
  cv::Mat distance;             // CV_32FC1, band rows x 2048
  std::int32_t row_offset = 0;  // the grid row that band row 0 stands for

  // Distance in grid units; 4e9 for a row outside the band. The column is not checked (0..2047).
  float At(int row, int column) const;
};

// Draws the closed polyline through the points (grid units) and measures every band pixel's
// distance to it. The band is the points' rows with 13 rows above and 14 below when every point
// lies on the grid and full_height is off; otherwise all 2048 rows.
void BuildContactLineDistance(std::span<const cv::Point> points, ContactLineDistance& out, bool full_height);

}  // namespace quorbelix
