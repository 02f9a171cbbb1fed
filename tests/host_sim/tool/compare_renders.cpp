// quorbelix-compare-renders: holds two renders of one picture together, for
// scripts/check-accelerated-render (the carried photograph rendered once by the ONNX full decoder
// and once by the MLX full decoder of the installed accelerator folder).
//
//   quorbelix-compare-renders SOURCE REFERENCE CANDIDATE
//
// Prints the figures and exits 0 when CANDIDATE matches REFERENCE within the tolerance below and
// REFERENCE shows an edit of SOURCE; 1 when it does not; 2 when a picture cannot be read or the
// sizes differ.
//
// Tolerance: every 8-bit value within 1 level, and at most 0.1% of the values different at all.
// The stand-in MLX decoder computes the same face as the stand-in ONNX warping module and
// generator, in double precision where ONNX Runtime computes in single precision with its own
// kernels, so the two decoded faces differ by rounding only, far below one level after the paste;
// such a difference moves an 8-bit value only when it sits next to a rounding step, and then by
// one level. A decode that really differs moves many values by more (the edit itself
// moves the face by far more than 8 levels, which is also checked, so two untouched pictures
// cannot pass as a match).

#include <cstdio>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

namespace {

constexpr double kLargestDifference = 1.0;  // levels of 255
constexpr double kShareDiffering = 0.001;   // of all values
constexpr double kSmallestEdit = 8.0;       // levels, REFERENCE against SOURCE
constexpr int kPictureFailed = 2;

struct Difference {
  double largest = 0;
  int differing = 0;  // values that differ at all
  double mean = 0;    // over all values, in levels
};

Difference Compare(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat difference;
  cv::absdiff(a, b, difference);
  const cv::Mat values = difference.reshape(1);
  Difference d;
  d.largest = cv::norm(values, cv::NORM_INF);
  d.differing = cv::countNonZero(values);
  d.mean = cv::mean(values)[0];
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: quorbelix-compare-renders SOURCE REFERENCE CANDIDATE\n");
    return kPictureFailed;
  }
  cv::Mat pictures[3];
  for (int i = 0; i < 3; ++i) {
    pictures[i] = cv::imread(argv[i + 1], cv::IMREAD_COLOR);
    if (pictures[i].empty()) {
      std::fprintf(stderr, "compare-renders: %s could not be read as a picture\n", argv[i + 1]);
      return kPictureFailed;
    }
  }
  const cv::Mat& source = pictures[0];
  const cv::Mat& reference = pictures[1];
  const cv::Mat& candidate = pictures[2];
  if (reference.size() != source.size() || candidate.size() != source.size()) {
    std::fprintf(stderr, "compare-renders: the three pictures are not of one size\n");
    return kPictureFailed;
  }

  const Difference edit = Compare(source, reference);
  const Difference renders = Compare(reference, candidate);
  const double values = static_cast<double>(reference.total()) * reference.channels();
  std::printf("compare-renders: the reference edit moves %d of %.0f values, by up to %.0f of 255 levels\n",
              edit.differing, values, edit.largest);
  std::printf(
      "compare-renders: candidate against reference: largest difference %.0f of 255 levels, %d values differ "
      "(%.4f%%), mean %.6f levels\n",
      renders.largest, renders.differing, 100.0 * renders.differing / values, renders.mean);

  bool within = true;
  if (edit.largest <= kSmallestEdit) {
    std::printf("compare-renders: the reference shows no edit (at most %.0f levels from the source)\n",
                kSmallestEdit);
    within = false;
  }
  if (renders.largest > kLargestDifference) {
    std::printf("compare-renders: a value differs by more than %.0f level\n", kLargestDifference);
    within = false;
  }
  if (renders.differing > kShareDiffering * values) {
    std::printf("compare-renders: more than %.1f%% of the values differ\n", 100.0 * kShareDiffering);
    within = false;
  }
  return within ? 0 : 1;
}
