#pragma once
// Linear filters over the shared row loop that give the bytes OpenCV's calls give. OpenCV filters
// a float image on one thread; here the rows are cut into stripes, and each stripe is filtered
// straight into its rows of the destination, reading the source rows around it (as far as the
// kernel reaches) with the borders extrapolated only at the source's own edges, so every row
// equals that row of the whole-image filter. The stripes read the source as an image of its own
// (as cv::BORDER_ISOLATED asks), so a source that is a view into a larger image gives the
// whole-image bytes only when the border flag carries cv::BORDER_ISOLATED. 8- and 16-bit blurs
// take one whole-image call with the isolated border.
//
// With `serial`, or fewer than 64 rows, one OpenCV call does the work. A destination of the
// result's size and type is written in place, as OpenCV's calls write it, unless it shares bytes
// with the source: the destination may be the source (or a view of it), and then, as for the
// 8- and 16-bit blurs, the destination is given a new image and every other header of its old
// bytes keeps them.
//
// Threading: call from any thread; the stripes go through ForRows (imaging/row_blocks.h).

#include <functional>
#include <opencv2/core.hpp>

namespace quorbelix {

// A header over `image`'s own bytes that knows of no image beyond them: a filter of a view into
// it, given a border without cv::BORDER_ISOLATED, reads the real rows around the view and
// extrapolates only at `image`'s edges, never into an image `image` is itself a view of.
cv::Mat OwnBytesHeader(const cv::Mat& image);

// cv::GaussianBlur(source, destination, kernel, sigma, sigma, border_type). A kernel of (0, 0)
// is derived from sigma as OpenCV derives it.
void StripeGaussianBlur(const cv::Mat& source, cv::Mat& destination, cv::Size kernel, double sigma,
                        int border_type, bool serial = false);

// The same with the kernel derived from sigma.
void StripeGaussianBlur(const cv::Mat& source, cv::Mat& destination, double sigma, int border_type,
                        bool serial);

// Rows [rows.start, rows.end) of a filter's result, final, as `written` (row 0 of it is rows.start).
using StripeRowsCallback = std::function<void(const cv::Range& rows, cv::Mat& written)>;

// The same, and `then` on the rows of each stripe, on the thread that filtered them, as soon as
// they are written: a pass over the result while its rows are still in the cache. It must touch
// no row outside its own. A single OpenCV call is followed by one call for every row.
void StripeGaussianBlur(const cv::Mat& source, cv::Mat& destination, double sigma, int border_type,
                        bool serial, const StripeRowsCallback& then);

// cv::Sobel(source, destination, depth, dx, dy, kernel, scale, delta, border_type).
void StripeSobel(const cv::Mat& source, cv::Mat& destination, int depth, int dx, int dy, int kernel,
                 double scale, double delta, int border_type, bool serial = false);

// cv::resize(source, destination, size, 0, 0, cv::INTER_AREA) for a reduction. When both sides of
// the source are whole multiples of `size`, each destination row averages its own block of source
// rows, so stripes of destination rows are reduced from their source rows on the row loop. A float
// image reduced by other scales has its destination rows computed here on the row loop, each with
// OpenCV's weights and order of sums; any other image or size takes one OpenCV call. The
// destination is always a new image.
void StripeAreaReduce(const cv::Mat& source, cv::Mat& destination, cv::Size size);

}  // namespace quorbelix
