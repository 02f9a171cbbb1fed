#include "detail/uhd/uhd_detail_source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "detail/antialiased_detail_crop.h"
#include "detail/uhd/uhd_detail_temporal.h"
#include "detail/uhd/uhd_face_supports.h"
#include "detail/uhd/uhd_neighbour_crop.h"
#include "imaging/task_group.h"
#include "tests/detail/detail_test_images.h"

namespace quorbelix {
namespace {

TEST(UhdDetailSourceTest, ValidOnlyWithEveryPlaneOfItsSide) {
  const auto make = [](std::int32_t n) {
    UhdDetailSource source;
    source.dimension = n;
    const std::size_t plane = static_cast<std::size_t>(n) * n;
    source.residual.assign(plane * 3, 0.0f);
    source.support.assign(plane, 1.0f);
    return source;
  };
  struct Case {
    const char* name;
    std::function<void(UhdDetailSource&)> mutate;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"residual and support", [](UhdDetailSource&) {}, true},
      {"photograph in place of the residual",
       [](UhdDetailSource& s) {
         s.photograph = s.residual;
         s.residual.clear();
       },
       true},
      {"neither residual nor photograph", [](UhdDetailSource& s) { s.residual.clear(); }, false},
      {"support short by one", [](UhdDetailSource& s) { s.support.pop_back(); }, false},
      {"fine band of another size", [](UhdDetailSource& s) { s.fine_band.assign(3, 0.0f); }, false},
      {"temporal correction of the side", [](UhdDetailSource& s) { s.temporal_correction = s.residual; },
       true},
      {"grain share plays no part", [](UhdDetailSource& s) { s.grain_share.assign(7, 0.0f); }, true},
  };
  for (const auto& c : cases) {
    UhdDetailSource source = make(512);
    c.mutate(source);
    EXPECT_EQ(source.valid(), c.valid) << c.name;
  }
  EXPECT_FALSE(UhdDetailSource{}.valid());
  EXPECT_FALSE(make(511).valid());
  EXPECT_TRUE(make(2048).valid());
  EXPECT_FALSE(make(2049).valid());
}

// ---------------------------------------------------------------------------------------------
// Preparation. The scene is the bundled photograph enlarged so that an upright crop of
// `footprint` frame pixels covers it; the neutral generation is the frame's own 512 crop.

using testing::Photograph;

CropTransform CentredCrop(const cv::Mat& frame, double footprint) {
  return testing::CentredCrop(frame.cols / 2.0, frame.rows / 2.0, footprint);
}

FloatRgbFrame View(const cv::Mat& image) { return testing::FrameOf(image); }

std::vector<float> Values(const cv::Mat& image) {
  const cv::Mat c = image.clone();
  return std::vector<float>(c.ptr<float>(), c.ptr<float>() + c.total() * 3);
}

struct Scene {
  cv::Mat frame;
  CropTransform crop;
  std::vector<Point2d> landmarks;  // five points around the face: phase correlation aligns
  std::vector<float> neutral;

  explicit Scene(double footprint, int frame_side = 0) {
    const int side = frame_side > 0 ? frame_side : static_cast<int>(std::lround(footprint));
    cv::resize(Photograph(), frame, cv::Size(side, side), 0, 0, cv::INTER_CUBIC);
    crop = CentredCrop(frame, footprint);
    const double c = side / 2.0;
    const double r = 0.25 * std::min(footprint, static_cast<double>(side));
    landmarks = {{c - r, c - r}, {c + r, c - r}, {c, c}, {c - r, c + r}, {c + r, c + r}};
    cv::Mat crop_512;
    EXPECT_TRUE(SampleAntialiasedDetailCrop(View(frame), crop, 512, crop_512, DetailCropBorder::kConstant,
                                            DetailCropKernel::kBilinear)
                    .ok());
    neutral = Values(crop_512);
  }
};

const NeutralAlignmentResult kAccepted{0.0, 0.0, 0.97, true};

UhdDetailExecutionOptions Aligned(const NeutralAlignmentResult* alignment = &kAccepted) {
  UhdDetailExecutionOptions options;
  options.neutral_alignment = alignment;
  return options;
}

TEST(PrepareUhdDetailSourceTest, NativeSideFollowsTheFootprint) {
  struct Case {
    double footprint;
    int frame_side;
    int native;
  };
  for (const Case c :
       {Case{600, 600, 600}, Case{300, 300, 512}, Case{2048, 2048, 2048}, Case{5000, 1024, 2048}}) {
    SCOPED_TRACE(c.footprint);
    const Scene scene(c.footprint, c.frame_side);
    UhdDetailSource source;
    ASSERT_TRUE(PrepareUhdDetailSource(View(scene.frame), scene.crop, scene.landmarks, scene.neutral, source,
                                       Aligned())
                    .ok());
    const std::size_t plane = static_cast<std::size_t>(c.native) * c.native;
    EXPECT_TRUE(source.valid());
    EXPECT_EQ(source.dimension, c.native);
    EXPECT_EQ(source.footprint, c.footprint);
    EXPECT_EQ(source.residual.size(), plane * 3);  // the residual is kept without preservation
    EXPECT_EQ(source.photograph.size(), plane * 3);
    EXPECT_EQ(source.support.size(), plane);
    EXPECT_TRUE(source.fine_band.empty());
    EXPECT_TRUE(source.temporal_correction.empty());
    EXPECT_TRUE(source.grain_share.empty());
    EXPECT_FALSE(source.plate_noise.valid);  // only estimated when preparing for preservation
  }
}

TEST(PrepareUhdDetailSourceTest, PreservationKeepsOnlyThePhotograph) {
  const Scene scene(700);
  UhdDetailExecutionOptions options = Aligned();
  options.source_preservation = 1;
  UhdDetailSource source;
  UhdDetailTemporalDiagnostics diagnostics;
  ASSERT_TRUE(PrepareTemporalUhdDetailSource(View(scene.frame), scene.crop, scene.landmarks, scene.neutral,
                                             UhdDetailTemporalDenoiseMode::kOff, {}, source, &diagnostics,
                                             options)
                  .ok());
  EXPECT_TRUE(source.valid());
  EXPECT_TRUE(source.residual.empty());
  EXPECT_TRUE(source.temporal_correction.empty());
  cv::Mat native;
  ASSERT_TRUE(SampleAntialiasedDetailCrop(View(scene.frame), scene.crop, 700, native,
                                          DetailCropBorder::kReplicate, DetailCropKernel::kPhotograph)
                  .ok());
  EXPECT_EQ(source.photograph, Values(native));
  EXPECT_TRUE(diagnostics.alignment_method_face);
  EXPECT_TRUE(diagnostics.alignment_accepted);
  EXPECT_DOUBLE_EQ(diagnostics.alignment_weight, FaceAlignmentWeight(0.97));
}

TEST(PrepareUhdDetailSourceTest, PrecomputedAlignments) {
  const Scene scene(600);
  struct Case {
    const char* name;
    NeutralAlignmentResult given;
    double dx, dy;
    bool accepted;
  };
  const Case cases[] = {
      {"beyond three pixels", {3.5, 0.0, 0.99, true}, 0.0, 0.0, false},
      {"accepted", {2.5, -1.0, 0.95, true}, 2.5, -1.0, true},
      {"marked not valid", {2.5, -1.0, 0.95, false}, 0.0, 0.0, false},
      {"weak response", {1.0, 1.0, 0.89, true}, 0.0, 0.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UhdDetailSource source;
    UhdDetailTemporalDiagnostics diagnostics;
    ASSERT_TRUE(PrepareTemporalUhdDetailSource(View(scene.frame), scene.crop, scene.landmarks, scene.neutral,
                                               UhdDetailTemporalDenoiseMode::kOff, {}, source, &diagnostics,
                                               Aligned(&c.given))
                    .ok());
    EXPECT_EQ(source.alignment_dx, c.dx);
    EXPECT_EQ(source.alignment_dy, c.dy);
    EXPECT_EQ(diagnostics.alignment_accepted, c.accepted);
    EXPECT_TRUE(diagnostics.alignment_method_face);
    EXPECT_NE(FormatUhdDetailTemporalTimings(diagnostics).find(" alignment_method=face "), std::string::npos);
  }

  // A caller still measuring the alignment finishes it in before_alignment, which the preparation
  // calls once, before it reads the alignment.
  NeutralAlignmentResult late;
  UhdDetailExecutionOptions options = Aligned(&late);
  int calls = 0;
  options.before_alignment = [&] {
    ++calls;
    late = {2.5, -1.0, 0.95, true};
  };
  UhdDetailSource source;
  ASSERT_TRUE(
      PrepareUhdDetailSource(View(scene.frame), scene.crop, scene.landmarks, scene.neutral, source, options)
          .ok());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(source.alignment_dx, 2.5);
  EXPECT_EQ(source.alignment_dy, -1.0);
}

TEST(PrepareUhdDetailSourceTest, RefusalsLeaveTheSourceEmpty) {
  const Scene scene(600);
  const Scene filled_scene(600);
  const std::vector<float> short_neutral(512 * 512 * 3 - 1, 0.5f);
  CropTransform wrong_size = scene.crop;
  wrong_size.crop_size = 256;
  CropTransform no_footprint = scene.crop;
  no_footprint.size = std::nan("");
  const auto bad_mode = static_cast<UhdDetailTemporalDenoiseMode>(4);
  struct Case {
    const char* name;
    FloatRgbFrame frame;
    CropTransform crop;
    const std::vector<float>* neutral;
    UhdDetailTemporalDenoiseMode mode;
    std::vector<Point2d> landmarks;
    StatusCode code;
    const char* message;
  };
  const char* geometry = "UHD detail preparation received invalid source geometry.";
  const Case cases[] = {
      {"null frame", FloatRgbFrame{}, scene.crop, &scene.neutral, UhdDetailTemporalDenoiseMode::kOff,
       scene.landmarks, StatusCode::kInvalidArgument, geometry},
      {"geometry wins over the mode", FloatRgbFrame{}, scene.crop, &scene.neutral, bad_mode, scene.landmarks,
       StatusCode::kInvalidArgument, geometry},
      {"crop size", View(scene.frame), wrong_size, &scene.neutral, UhdDetailTemporalDenoiseMode::kOff,
       scene.landmarks, StatusCode::kInvalidArgument, geometry},
      {"footprint", View(scene.frame), no_footprint, &scene.neutral, UhdDetailTemporalDenoiseMode::kOff,
       scene.landmarks, StatusCode::kInvalidArgument, geometry},
      {"neutral size", View(scene.frame), scene.crop, &short_neutral, UhdDetailTemporalDenoiseMode::kOff,
       scene.landmarks, StatusCode::kInvalidArgument, geometry},
      {"mode", View(scene.frame), scene.crop, &scene.neutral, bad_mode, scene.landmarks,
       StatusCode::kInvalidArgument,
       "UHD detail temporal denoise mode must be Off, Standard, Strong, or Robust."},
      {"support",
       View(scene.frame),
       scene.crop,
       &scene.neutral,
       UhdDetailTemporalDenoiseMode::kOff,
       {{1, 1}, {2, 2}},
       StatusCode::kInvalidArgument,
       "UHD detail preparation requires at least three finite landmarks."},
  };
  int alignment_reads = 0;
  UhdDetailExecutionOptions refused = Aligned();
  refused.before_alignment = [&alignment_reads] { ++alignment_reads; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UhdDetailSource source;
    ASSERT_TRUE(PrepareUhdDetailSource(View(filled_scene.frame), filled_scene.crop, filled_scene.landmarks,
                                       filled_scene.neutral, source, Aligned())
                    .ok());
    UhdDetailTemporalDiagnostics diagnostics;
    diagnostics.neighbors_fused = 9;
    const Status status = PrepareTemporalUhdDetailSource(c.frame, c.crop, c.landmarks, *c.neutral, c.mode, {},
                                                         source, &diagnostics, refused);
    EXPECT_EQ(status.code, c.code);
    EXPECT_EQ(status.message, c.message);
    EXPECT_FALSE(source.valid());
    EXPECT_EQ(source.dimension, 0);
    EXPECT_TRUE(source.photograph.empty());
    EXPECT_EQ(diagnostics.neighbors_fused, 0);  // the diagnostics are written on failure too
    EXPECT_GE(diagnostics.total_ms, 0.0);
  }
  EXPECT_EQ(alignment_reads, 0) << "a refused preparation reads no alignment";

  // Cancelled before the work starts.
  UhdDetailExecutionOptions cancelled = Aligned();
  cancelled.cancel = [] { return true; };
  UhdDetailSource source;
  const Status status = PrepareUhdDetailSource(View(scene.frame), scene.crop, scene.landmarks, scene.neutral,
                                               source, cancelled);
  EXPECT_EQ(status.code, StatusCode::kCancelled);
  EXPECT_EQ(status.message, "UHD detail processing was cancelled.");
}

// The planes are filled while the alignment may still be measured elsewhere, but a cancellation
// answered at the alignment or just after it still hands out nothing and reports no copy; the
// last ask, after the planes are filled, reports the copy's time. The three asks are the last
// ones of a preparation, counted from a run that was not cancelled.
TEST(PrepareUhdDetailSourceTest, CancelAtTheAlignmentOrAfterTheFillsHandsOutNoPlanes) {
  const Scene scene(600);
  int total = 0;
  UhdDetailExecutionOptions counting = Aligned();
  counting.cancel = [&total] {
    ++total;
    return false;
  };
  UhdDetailSource source;
  ASSERT_TRUE(
      PrepareUhdDetailSource(View(scene.frame), scene.crop, scene.landmarks, scene.neutral, source, counting)
          .ok());
  ASSERT_GE(total, 3);
  for (const int from_last : {2, 1, 0}) {
    SCOPED_TRACE(from_last);
    int asked = 0;
    UhdDetailExecutionOptions options = Aligned();
    options.cancel = [&asked, at = total - from_last] { return ++asked >= at; };
    UhdDetailTemporalDiagnostics diagnostics;
    const Status status =
        PrepareTemporalUhdDetailSource(View(scene.frame), scene.crop, scene.landmarks, scene.neutral,
                                       UhdDetailTemporalDenoiseMode::kOff, {}, source, &diagnostics, options);
    EXPECT_EQ(status.code, StatusCode::kCancelled);
    EXPECT_FALSE(source.valid());
    EXPECT_TRUE(source.photograph.empty());
    EXPECT_TRUE(source.support.empty());
    if (from_last == 0) {
      EXPECT_GT(diagnostics.output_copy_ms, 0.0);
    } else {
      EXPECT_EQ(diagnostics.output_copy_ms, 0.0);
    }
  }
}

TEST(FormatUhdDetailTemporalTimingsTest, ZeroedDiagnostics) {
  EXPECT_EQ(
      FormatUhdDetailTemporalTimings({}),
      "support_mask_ms=0.000 native_residual_ms=0.000 temporal_neighbors_ms=0.000 temporal_fusion_ms=0.000 "
      "alignment_ms=0.000 output_copy_ms=0.000 total_ms=0.000 parallel_row_stages=0 "
      "flow_abort_stall_ms=0.000 "
      "retryable_failure=0 alignment_method=phase alignment_accepted=0 alignment_dx=0.000 alignment_dy=0.000 "
      "alignment_response=0.000 alignment_weight=0.000 mean_acceptance=0.000 native_refine_ms=0.000 "
      "native_refinement=0 native_refined=0 native_refine_fallbacks=0 native_refine_dimension=0");
}

// ---------------------------------------------------------------------------------------------
// Temporal denoise. A textured frame under known sub-pixel shifts: frame k is the scene moved by
// (0.3 k, -0.2 k) pixels, each with its own Gaussian noise.

cv::Mat Shifted(const cv::Mat& image, double dx, double dy) {
  const cv::Mat m = (cv::Mat_<double>(2, 3) << 1, 0, dx, 0, 1, dy);
  cv::Mat out;
  cv::warpAffine(image, out, m, image.size(), cv::INTER_CUBIC, cv::BORDER_REFLECT);
  return out;
}

cv::Mat Noisy(const cv::Mat& image, int seed, double sigma) {
  cv::RNG rng(static_cast<std::uint64_t>(seed) * 7919u + 13u);
  cv::Mat noise(image.size(), CV_32FC3);
  rng.fill(noise, cv::RNG::NORMAL, cv::Scalar::all(0), cv::Scalar::all(sigma));
  return image + noise;
}

struct Sequence {
  Scene scene{700};
  std::vector<cv::Mat> frames;  // offsets -2..2 at index offset + 2
  cv::Mat clean;                // the noiseless current frame

  explicit Sequence(double sigma) {
    clean = scene.frame.clone();
    for (int k = -2; k <= 2; ++k)
      frames.push_back(Noisy(Shifted(scene.frame, 0.3 * k, -0.2 * k), k + 10, sigma));
  }
  std::vector<UhdDetailTemporalFrame> Neighbours(std::initializer_list<int> offsets) const {
    std::vector<UhdDetailTemporalFrame> out;
    for (const int k : offsets) out.push_back({k, View(frames[static_cast<std::size_t>(k + 2)])});
    return out;
  }
  const cv::Mat& Current() const { return frames[2]; }
};

// Mean squared difference of a prepared residual from a reference residual, away from the border.
double ResidualError(const std::vector<float>& residual, const std::vector<float>& reference, int side) {
  const cv::Mat a(side, side, CV_32FC3, const_cast<float*>(residual.data()));
  const cv::Mat b(side, side, CV_32FC3, const_cast<float*>(reference.data()));
  const cv::Rect inner(48, 48, side - 96, side - 96);
  const cv::Mat d = a(inner) - b(inner);
  return cv::mean(d.mul(d))[0];
}

Status PrepareFrames(const Scene& scene, const cv::Mat& current, UhdDetailTemporalDenoiseMode mode,
                     const std::vector<UhdDetailTemporalFrame>& neighbours, UhdDetailSource& source,
                     UhdDetailTemporalDiagnostics& diagnostics,
                     UhdDetailExecutionOptions options = Aligned()) {
  return PrepareTemporalUhdDetailSource(View(current), scene.crop, scene.landmarks, scene.neutral, mode,
                                        neighbours, source, &diagnostics, options);
}

// The residual, fine band, photograph and support come out of row passes; they hold the bytes
// OpenCV's whole-image arithmetic gives on the native crop, with the rows shared or kept on one
// thread.
TEST(PrepareTemporalUhdDetailSourceTest, PlanesHoldOpenCvArithmeticOnTheNativeCrop) {
  constexpr int kSide = 700;
  const Scene scene(kSide);
  cv::Mat native;
  ASSERT_TRUE(SampleAntialiasedDetailCrop(View(scene.frame), scene.crop, kSide, native,
                                          DetailCropBorder::kReplicate, DetailCropKernel::kPhotograph)
                  .ok());
  cv::Mat blurred;
  cv::GaussianBlur(native, blurred, cv::Size(0, 0), kSide / 512.0, kSide / 512.0, cv::BORDER_REPLICATE);
  cv::Mat residual = native - blurred;
  cv::min(residual, 0.18f, residual);
  cv::max(residual, -0.18f, residual);
  cv::Mat support_512;
  int passes = 0;
  ASSERT_TRUE(BuildUhdFaceSupport(scene.crop, scene.landmarks, Aligned(), support_512, passes).ok());
  cv::Mat support;
  cv::resize(support_512, support, cv::Size(kSide, kSide), 0, 0, cv::INTER_LINEAR);
  const std::vector<float> expected_support(support.ptr<float>(), support.ptr<float>() + support.total());
  // With refinement, the finest band and the residual rebuilt from it.
  cv::Mat smooth;
  cv::GaussianBlur(residual, smooth, cv::Size(0, 0), 0.8, 0.8, cv::BORDER_REPLICATE);
  cv::Mat fine_band = residual - smooth;
  cv::Mat change = (residual - smooth) - fine_band;
  cv::min(change, 0.02, change);
  cv::max(change, -0.02, change);
  fine_band += 0.15 * change;
  const cv::Mat refined = smooth + fine_band;
  for (const bool refine : {false, true}) {
    for (const bool serial : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "refine " << refine << " serial " << serial);
      UhdDetailExecutionOptions options = Aligned();
      options.serial_rows = serial;
      options.refine = refine;
      UhdDetailSource source;
      ASSERT_TRUE(PrepareUhdDetailSource(View(scene.frame), scene.crop, scene.landmarks, scene.neutral,
                                         source, options)
                      .ok());
      EXPECT_EQ(source.residual, Values(refine ? refined : residual));
      EXPECT_EQ(source.fine_band, refine ? Values(fine_band) : std::vector<float>{});
      EXPECT_EQ(source.photograph, Values(native));
      EXPECT_EQ(source.support, expected_support);
    }
  }
  EXPECT_NE(Values(refined), Values(residual));

  // With fused neighbours the photograph is the crop plus the correction, and the correction the
  // fused residual less the single frame's.
  const Sequence sequence(0.02);
  cv::Mat current;
  ASSERT_TRUE(SampleAntialiasedDetailCrop(View(sequence.Current()), sequence.scene.crop, kSide, current,
                                          DetailCropBorder::kReplicate, DetailCropKernel::kPhotograph)
                  .ok());
  cv::GaussianBlur(current, blurred, cv::Size(0, 0), kSide / 512.0, kSide / 512.0, cv::BORDER_REPLICATE);
  cv::Mat single = current - blurred;
  cv::min(single, 0.18f, single);
  cv::max(single, -0.18f, single);
  UhdDetailExecutionOptions options = Aligned();
  options.source_preservation = 0;
  UhdDetailSource fused;
  UhdDetailTemporalDiagnostics diagnostics;
  ASSERT_TRUE(PrepareFrames(sequence.scene, sequence.Current(), UhdDetailTemporalDenoiseMode::kStandard,
                            sequence.Neighbours({-1, 1}), fused, diagnostics, options)
                  .ok());
  ASSERT_EQ(diagnostics.neighbors_fused, 2) << diagnostics.rejected_neighbors;
  ASSERT_EQ(fused.residual.size(), static_cast<std::size_t>(kSide) * kSide * 3);
  const cv::Mat fused_residual(kSide, kSide, CV_32FC3, fused.residual.data());
  const cv::Mat correction = fused_residual - single;
  EXPECT_EQ(fused.temporal_correction, Values(correction));
  EXPECT_EQ(fused.photograph, Values(current + correction));
  EXPECT_GT(cv::norm(correction, cv::NORM_INF), 0.0);
  // The support is filled beside the neighbours, with the same bytes.
  cv::Mat fused_support_512;
  ASSERT_TRUE(
      BuildUhdFaceSupport(sequence.scene.crop, sequence.scene.landmarks, Aligned(), fused_support_512, passes)
          .ok());
  cv::Mat fused_support;
  cv::resize(fused_support_512, fused_support, cv::Size(kSide, kSide), 0, 0, cv::INTER_LINEAR);
  EXPECT_EQ(fused.support, std::vector<float>(fused_support.ptr<float>(),
                                              fused_support.ptr<float>() + fused_support.total()));
}

TEST(PrepareTemporalUhdDetailSourceTest, FusionLowersTheResidualNoise) {
  const Sequence sequence(0.02);
  UhdDetailSource clean;
  ASSERT_TRUE(PrepareUhdDetailSource(View(sequence.clean), sequence.scene.crop, sequence.scene.landmarks,
                                     sequence.scene.neutral, clean, Aligned())
                  .ok());
  UhdDetailSource single;
  UhdDetailTemporalDiagnostics diagnostics;
  ASSERT_TRUE(PrepareFrames(sequence.scene, sequence.Current(), UhdDetailTemporalDenoiseMode::kOff, {},
                            single, diagnostics)
                  .ok());
  const double single_error = ResidualError(single.residual, clean.residual, 700);
  struct Case {
    UhdDetailTemporalDenoiseMode mode;
    std::initializer_list<int> offsets;
    int fused;
    double at_most;  // share of the single frame's error
  };
  const Case cases[] = {
      {UhdDetailTemporalDenoiseMode::kStandard, {-1, 1}, 2, 0.75},
      {UhdDetailTemporalDenoiseMode::kStrong, {-2, -1, 1, 2}, 4, 0.65},
      {UhdDetailTemporalDenoiseMode::kRobust, {-2, -1, 1, 2}, 4, 0.75},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    UhdDetailSource fused;
    ASSERT_TRUE(PrepareFrames(sequence.scene, sequence.Current(), c.mode, sequence.Neighbours(c.offsets),
                              fused, diagnostics)
                    .ok());
    EXPECT_TRUE(fused.valid());
    EXPECT_EQ(diagnostics.neighbors_fused, c.fused) << diagnostics.rejected_neighbors;
    EXPECT_LT(ResidualError(fused.residual, clean.residual, 700), c.at_most * single_error);
    EXPECT_EQ(fused.temporal_correction.size(), fused.residual.size());
    EXPECT_EQ(fused.grain_share.size(), 512u * 512u);
    EXPECT_GT(diagnostics.mean_coverage, 0.5);
  }
}

// The neighbours run at the same time, and each one's native crop beside its flow; the source is
// the same, to the byte, as when every task runs in turn on the calling thread.
TEST(PrepareTemporalUhdDetailSourceTest, ConcurrentNeighboursGiveTheSequentialSource) {
  const Sequence sequence(0.02);
  for (const bool refine : {false, true}) {
    SCOPED_TRACE(refine);
    UhdDetailExecutionOptions options = Aligned();
    options.refine = refine;
    options.source_preservation = 0;
    UhdDetailSource sources[2];
    UhdDetailTemporalDiagnostics diagnostics[2];
    for (const bool sequential : {false, true}) {
      std::optional<ScopedSequentialTasks> in_turn;
      if (sequential) in_turn.emplace();
      ASSERT_TRUE(PrepareFrames(sequence.scene, sequence.Current(), UhdDetailTemporalDenoiseMode::kStrong,
                                sequence.Neighbours({2, -1, 1, -2}), sources[sequential],
                                diagnostics[sequential], options)
                      .ok());
    }
    EXPECT_EQ(diagnostics[0].neighbors_fused, 4) << diagnostics[0].rejected_neighbors;
    EXPECT_EQ(diagnostics[0].neighbors_fused, diagnostics[1].neighbors_fused);
    EXPECT_EQ(diagnostics[0].native_refined, diagnostics[1].native_refined);
    EXPECT_EQ(sources[0].residual, sources[1].residual);
    EXPECT_EQ(sources[0].photograph, sources[1].photograph);
    EXPECT_EQ(sources[0].temporal_correction, sources[1].temporal_correction);
    EXPECT_EQ(sources[0].grain_share, sources[1].grain_share);
    EXPECT_FALSE(sources[0].temporal_correction.empty());
  }
}

// The native planes a preparation frees are kept for the next one: a frame prepared on the blocks
// another frame left gives the bytes it gives on new memory, and the release empties the store.
TEST(PrepareTemporalUhdDetailSourceTest, KeptNativePlanesServeTheNextFrame) {
  const Sequence sequence(0.02);
  UhdDetailExecutionOptions options = Aligned();
  options.source_preservation = 0;
  const auto prepare = [&](const cv::Mat& frame, UhdDetailSource& source) {
    UhdDetailTemporalDiagnostics diagnostics;
    ASSERT_TRUE(PrepareFrames(sequence.scene, frame, UhdDetailTemporalDenoiseMode::kStandard,
                              sequence.Neighbours({-1, 1}), source, diagnostics, options)
                    .ok());
    EXPECT_EQ(diagnostics.neighbors_fused, 2) << diagnostics.rejected_neighbors;
  };
  ReleaseUhdSourcePlanes();
  ASSERT_EQ(UhdSourcePlaneBytesHeld(), 0u);
  UhdDetailSource fresh;
  prepare(sequence.Current(), fresh);
  ReleaseUhdSourcePlanes();
  UhdDetailSource other;
  prepare(sequence.clean, other);
  // The current crop, its residual, the copy of it, the support and the neighbours' crops and
  // residuals.
  EXPECT_GE(UhdSourcePlaneBytesHeld(), 4u * 700u * 700u * 3u * sizeof(float));
  UhdDetailSource kept;
  prepare(sequence.Current(), kept);
  EXPECT_NE(other.residual, fresh.residual);
  EXPECT_EQ(kept.residual, fresh.residual);
  EXPECT_EQ(kept.photograph, fresh.photograph);
  EXPECT_EQ(kept.temporal_correction, fresh.temporal_correction);
  EXPECT_EQ(kept.support, fresh.support);
  ReleaseUhdSourcePlanes();
  EXPECT_EQ(UhdSourcePlaneBytesHeld(), 0u);
}

// A 512 crop the caller offers for the current frame stands for the one the preparation would
// sample: the same crop gives the same source, an empty answer samples it, and another crop is
// what the neighbours' flows are measured against.
TEST(PrepareTemporalUhdDetailSourceTest, AnOfferedCurrentCropStandsForTheSampledOne) {
  const Sequence sequence(0.02);
  const cv::Mat& current = sequence.Current();
  cv::Mat sampled;
  ASSERT_TRUE(SampleAntialiasedDetailCrop(View(current), sequence.scene.crop, 512, sampled,
                                          DetailCropBorder::kConstant, DetailCropKernel::kBilinear)
                  .ok());
  cv::Mat other;
  cv::flip(sampled, other, 1);
  const auto prepare = [&](const cv::Mat* offered, UhdDetailSource& source, UhdDetailTemporalDiagnostics& d,
                           int& asked) {
    UhdDetailExecutionOptions options = Aligned();
    options.refine = true;
    options.source_preservation = 0;
    if (offered != nullptr) {
      options.crop_512_made = [&, offered](const FloatRgbFrame& frame) {
        ++asked;
        EXPECT_EQ(frame.data, current.ptr<float>());
        return offered->clone();
      };
    }
    return PrepareFrames(sequence.scene, current, UhdDetailTemporalDenoiseMode::kStrong,
                         sequence.Neighbours({-1, 1}), source, d, options);
  };
  UhdDetailSource base;
  UhdDetailTemporalDiagnostics base_diagnostics;
  int asked = 0;
  ASSERT_TRUE(prepare(nullptr, base, base_diagnostics, asked).ok());
  ASSERT_EQ(base_diagnostics.neighbors_fused, 2) << base_diagnostics.rejected_neighbors;
  const cv::Mat none;
  const cv::Mat* offers[] = {&sampled, &none};
  for (const cv::Mat* offered : offers) {
    UhdDetailSource source;
    UhdDetailTemporalDiagnostics d;
    asked = 0;
    ASSERT_TRUE(prepare(offered, source, d, asked).ok());
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(d.neighbors_fused, base_diagnostics.neighbors_fused);
    EXPECT_EQ(source.residual, base.residual);
    EXPECT_EQ(source.temporal_correction, base.temporal_correction);
    EXPECT_EQ(source.photograph, base.photograph);
  }
  UhdDetailSource changed;
  UhdDetailTemporalDiagnostics d;
  asked = 0;
  ASSERT_TRUE(prepare(&other, changed, d, asked).ok());
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(d.neighbors_fused != base_diagnostics.neighbors_fused ||
              changed.temporal_correction != base.temporal_correction);
}

// Neighbours' 512 crops made ahead stand for the ones the stage would sample: taken for the frame
// and the crop they were made from, with the same source, and left for another crop.
TEST(PrepareTemporalUhdDetailSourceTest, NeighbourCropsMadeAheadStandForTheSampledOnes) {
  Sequence sequence(0.02);
  const CropTransform& crop = sequence.scene.crop;
  CropTransform moved = crop;
  moved.forward[2] += 3.0;
  moved.inverse[2] -= 3.0;
  moved.center_x -= 3.0;
  const auto prepare = [&](std::span<const std::shared_ptr<UhdNeighbourCropAhead>> ahead,
                           UhdDetailSource& source, UhdDetailTemporalDiagnostics& d) {
    UhdDetailExecutionOptions options = Aligned();
    options.refine = true;
    options.source_preservation = 0;
    options.neighbour_crops_ahead = ahead;
    return PrepareFrames(sequence.scene, sequence.Current(), UhdDetailTemporalDenoiseMode::kStrong,
                         sequence.Neighbours({-1, 1}), source, d, options);
  };
  UhdDetailSource base;
  UhdDetailTemporalDiagnostics base_diagnostics;
  ASSERT_TRUE(prepare({}, base, base_diagnostics).ok());
  ASSERT_EQ(base_diagnostics.neighbors_fused, 2) << base_diagnostics.rejected_neighbors;

  // The other crop's comes first for its frame, so only the crop tells them apart.
  const std::vector<std::shared_ptr<UhdNeighbourCropAhead>> ahead = {
      UhdNeighbourCropAhead::Start(sequence.frames[1], moved),
      UhdNeighbourCropAhead::Start(sequence.frames[1], crop),
      UhdNeighbourCropAhead::Start(sequence.frames[3], crop)};
  for (const auto& made : ahead) ASSERT_NE(made, nullptr);
  UhdDetailSource source;
  UhdDetailTemporalDiagnostics d;
  ASSERT_TRUE(prepare(ahead, source, d).ok());
  EXPECT_EQ(d.neighbors_fused, base_diagnostics.neighbors_fused);
  EXPECT_EQ(source.residual, base.residual);
  EXPECT_EQ(source.temporal_correction, base.temporal_correction);
  EXPECT_EQ(source.photograph, base.photograph);

  // Taken, not sampled again: once the frames change after their crops were made, the crops made
  // ahead still show the old pixels to the flows, while the stage's own crops show the new ones.
  for (const auto& made : ahead) made->Made();
  sequence.frames[1] *= 0.6;
  sequence.frames[3] *= 0.6;
  UhdDetailSource sampled_again;
  UhdDetailTemporalDiagnostics sampled_diagnostics;
  ASSERT_TRUE(prepare({}, sampled_again, sampled_diagnostics).ok());
  UhdDetailSource taken;
  UhdDetailTemporalDiagnostics taken_diagnostics;
  ASSERT_TRUE(prepare(ahead, taken, taken_diagnostics).ok());
  EXPECT_TRUE(taken_diagnostics.neighbors_fused != sampled_diagnostics.neighbors_fused ||
              taken.temporal_correction != sampled_again.temporal_correction);
}

TEST(PrepareTemporalUhdDetailSourceTest, NeighbourSelectionAndRejections) {
  const Sequence sequence(0.0);
  const cv::Mat narrow = sequence.frames[3](cv::Rect(0, 0, 699, 700)).clone();
  const cv::Mat cut = 1.0 - sequence.frames[3];  // a shot cut: nothing in common
  struct Case {
    const char* name;
    UhdDetailTemporalDenoiseMode mode;
    bool refine;
    std::vector<UhdDetailTemporalFrame> neighbours;
    int fused;
    std::string rejections;
    bool retryable;
  };
  const std::vector<Case> cases = {
      {"only +-2 with Standard: the stage does not run", UhdDetailTemporalDenoiseMode::kStandard, false,
       sequence.Neighbours({-2, 2}), 0, "", false},
      {"duplicates with refine: both rejected", UhdDetailTemporalDenoiseMode::kStandard, true,
       sequence.Neighbours({1, 1, -1}), 1, "1:duplicate; 1:duplicate", false},
      {"duplicates without refine: the first is used", UhdDetailTemporalDenoiseMode::kStandard, false,
       sequence.Neighbours({1, 1}), 1, "1:duplicate", false},
      {"offsets out of reach", UhdDetailTemporalDenoiseMode::kStandard, false, sequence.Neighbours({0, 2, 1}),
       1, "0:offset; 2:offset", false},
      {"another width",
       UhdDetailTemporalDenoiseMode::kStrong,
       false,
       {{-1, View(narrow)}},
       0,
       "-1:geometry",
       false},
      {"a shot cut",
       UhdDetailTemporalDenoiseMode::kStrong,
       false,
       {{1, View(cut)}},
       0,
       "1:low-confidence",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UhdDetailExecutionOptions options = Aligned();
    options.refine = c.refine;
    UhdDetailSource source;
    UhdDetailTemporalDiagnostics diagnostics;
    ASSERT_TRUE(
        PrepareFrames(sequence.scene, sequence.Current(), c.mode, c.neighbours, source, diagnostics, options)
            .ok());
    EXPECT_TRUE(source.valid());
    EXPECT_EQ(diagnostics.neighbors_given, static_cast<int>(c.neighbours.size()));
    EXPECT_EQ(diagnostics.neighbors_fused, c.fused);
    EXPECT_EQ(diagnostics.rejected_neighbors, c.rejections);
    EXPECT_EQ(diagnostics.retryable_failure, c.retryable);
    EXPECT_EQ(source.temporal_correction.empty(), c.fused == 0);
    EXPECT_EQ(diagnostics.native_refinement, c.fused + diagnostics.neighbors_rejected > 0 && c.refine);
  }
}

TEST(PrepareTemporalUhdDetailSourceTest, AnIdenticalNeighbourKeepsTheResidualAndLeavesGrain) {
  // Zero flow and no photometric difference: every weight is the base weight, share 1, k = 1;
  // Standard gives (r + 0.45 r) / 1.45 = r, and the grain left is 2/1.45 - 1.2025/1.45^2.
  const Scene scene(640);
  UhdDetailExecutionOptions options = Aligned();
  options.source_preservation = 1;
  UhdDetailSource source;
  UhdDetailTemporalDiagnostics diagnostics;
  const std::vector<UhdDetailTemporalFrame> copy = {{1, View(scene.frame)}};
  ASSERT_TRUE(PrepareFrames(scene, scene.frame, UhdDetailTemporalDenoiseMode::kStandard, copy, source,
                            diagnostics, options)
                  .ok());
  ASSERT_EQ(diagnostics.neighbors_fused, 1);
  EXPECT_NEAR(diagnostics.mean_acceptance, 1.0, 1e-12);
  EXPECT_NEAR(diagnostics.mean_coverage, 1.0, 0.01);  // the measured flow is zero up to a few edge pixels
  EXPECT_NEAR(diagnostics.mean_weight, 0.45, 0.01);
  EXPECT_TRUE(source.residual.empty());  // preparing for preservation keeps no residual
  ASSERT_EQ(source.temporal_correction.size(), 640u * 640u * 3u);
  const cv::Mat correction(640, 640, CV_32FC3, source.temporal_correction.data());
  EXPECT_LT(cv::norm(correction(cv::Rect(8, 8, 624, 624)), cv::NORM_INF), 2e-3);
  EXPECT_LT(cv::mean(cv::abs(correction))[0], 1e-5);
  ASSERT_EQ(source.grain_share.size(), 512u * 512u);
  EXPECT_NEAR(source.grain_share[256 * 512 + 256], 2.0 / 1.45 - 1.2025 / (1.45 * 1.45), 1e-3);
  EXPECT_TRUE(source.plate_noise.valid || source.plate_noise.block_count >= 0);
}

TEST(PrepareTemporalUhdDetailSourceTest, PhaseShiftIsRoundedToSixteenthsOnlyWithAFusedNeighbour) {
  // The neutral generation is the frame's crop moved by 1.03 pixels; five landmarks: phase correlation.
  Scene scene(640);
  cv::Mat neutral(512, 512, CV_32FC3, scene.neutral.data());
  scene.neutral = Values(Shifted(neutral.clone(), 1.03, 0.0));
  const std::vector<UhdDetailTemporalFrame> copy = {{-1, View(scene.frame)}};
  for (const bool with_neighbour : {false, true}) {
    SCOPED_TRACE(with_neighbour);
    UhdDetailSource source;
    UhdDetailTemporalDiagnostics diagnostics;
    ASSERT_TRUE(PrepareFrames(scene, scene.frame, UhdDetailTemporalDenoiseMode::kStandard,
                              with_neighbour ? copy : std::vector<UhdDetailTemporalFrame>{}, source,
                              diagnostics, UhdDetailExecutionOptions{})
                    .ok());
    ASSERT_TRUE(diagnostics.alignment_accepted);
    EXPECT_FALSE(diagnostics.alignment_method_face);
    EXPECT_EQ(diagnostics.alignment_weight, 1.0);
    EXPECT_NEAR(std::abs(source.alignment_dx), 1.03, 0.05);
    const double sixteenths = source.alignment_dx * 16.0;
    EXPECT_EQ(sixteenths == std::round(sixteenths), with_neighbour);
    if (with_neighbour) {
      EXPECT_EQ(std::abs(source.alignment_dx), 1.0);
      EXPECT_TRUE(diagnostics.averaged_alignment_crop);
    }
  }
}

// The neighbours start once the 512 crop is made, before the face support is answered: a support
// that fails then ends the preparation with its own status while they run, and they are joined.
TEST(PrepareTemporalUhdDetailSourceTest, AFailureBesideRunningNeighboursIsAnsweredAndLeavesTheSourceEmpty) {
  const Sequence sequence(0.01);
  UhdDetailExecutionOptions options = Aligned();
  options.native_refinement = true;
  const std::vector<Point2d> two_landmarks = {{300, 300}, {400, 400}};
  UhdDetailSource source;
  UhdDetailTemporalDiagnostics diagnostics;
  const Status status =
      PrepareTemporalUhdDetailSource(View(sequence.Current()), sequence.scene.crop, two_landmarks,
                                     sequence.scene.neutral, UhdDetailTemporalDenoiseMode::kStrong,
                                     sequence.Neighbours({-2, -1, 1, 2}), source, &diagnostics, options);
  EXPECT_EQ(status.code, StatusCode::kInvalidArgument);
  EXPECT_EQ(status.message, "UHD detail preparation requires at least three finite landmarks.");
  EXPECT_FALSE(source.valid());
  EXPECT_EQ(diagnostics.neighbors_fused, 0);
  EXPECT_EQ(diagnostics.neighbors_rejected, 0);
}

TEST(PrepareTemporalUhdDetailSourceTest, CancelInsideTheNeighbourLoopLeavesTheSourceEmpty) {
  const Sequence sequence(0.01);
  UhdDetailSource source;
  ASSERT_TRUE(PrepareUhdDetailSource(View(sequence.clean), sequence.scene.crop, sequence.scene.landmarks,
                                     sequence.scene.neutral, source, Aligned())
                  .ok());
  // Asked at entry, after the support and after the native crop, and by each neighbour at its
  // start and inside its flows. The neighbours run on tasks of their own from the moment the 512
  // crop is made, beside the native crop, so their asks mix with the two before the stage: the
  // count is shared between threads, and whichever ask answers first, the preparation stops and
  // joins what it began.
  for (const int cancel_at : {2, 3, 4, 5, 8}) {
    SCOPED_TRACE(cancel_at);
    std::atomic<int> asked = 0;
    UhdDetailExecutionOptions options = Aligned();
    options.cancel = [&asked, cancel_at] { return ++asked >= cancel_at; };
    UhdDetailTemporalDiagnostics diagnostics;
    const Status status =
        PrepareFrames(sequence.scene, sequence.Current(), UhdDetailTemporalDenoiseMode::kStrong,
                      sequence.Neighbours({-2, -1, 1, 2}), source, diagnostics, options);
    EXPECT_EQ(status.code, StatusCode::kCancelled);
    EXPECT_EQ(status.message, "UHD detail processing was cancelled.");
    EXPECT_FALSE(source.valid());
    EXPECT_TRUE(source.photograph.empty());
    EXPECT_GT(diagnostics.support_mask_ms, 0.0);
    EXPECT_GE(diagnostics.temporal_neighbors_ms, 0.0);
  }
}

}  // namespace
}  // namespace quorbelix
