/*
 * Works out, for each cell of a 512 x 512 grid, where in the native photograph an edited face
 * takes its detail from, with what weight and what added colour, then composes native-size detail
 * from that pull field. ReprojectUhdDetail clears the outputs and turns exceptions into statuses,
 * Reproject checks the input and composes, and SourceAnchored::Run fixes the order of the stages.
 * The stages hand data on through shared member images, so each one relies on those before it.
 * Tasks started ahead fill some of these members and must be joined before their results are read.
 * A run given a coverage source ends at the detail limit and reads no photograph.
 */
#include "detail/uhd/uhd_reprojection.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <functional>
#include <new>
#include <opencv2/imgproc.hpp>

#include "detail/features/feature_planes.h"
#include "detail/features/uhd_feature_regions.h"
#include "detail/features/uhd_feature_support.h"
#include "detail/features/uhd_feature_visibility.h"
#include "detail/features/uhd_source_only_warp.h"
#include "detail/flow/flow_scratch.h"
#include "detail/flow/motion_blur.h"
#include "detail/flow/refined_detail_flow.h"
#include "detail/uhd/uhd_automatic_detail.h"
#include "detail/uhd/uhd_automatic_registration.h"
#include "detail/uhd/uhd_detail_transfer_field.h"
#include "detail/uhd/uhd_generated_coverage.h"
#include "detail/uhd/uhd_reprojection_internal.h"
#include "imaging/all_finite.h"
#include "imaging/original_source_warp.h"
#include "imaging/plane_release.h"
#include "imaging/row_blocks.h"
#include "imaging/stripe_filters.h"
#include "imaging/task_group.h"

namespace quorbelix {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kGrid = kUhdDetailGrid;
constexpr std::size_t kCells = static_cast<std::size_t>(kGrid) * kGrid;
constexpr std::size_t kDecodeValues = kCells * 3;
constexpr std::size_t kVisibilityValues = 64 * 64;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

Status Invalid(const char* message) { return Status::Error(StatusCode::kInvalidArgument, message); }
Status Cancelled() { return Status::Error(StatusCode::kCancelled, kUhdDetailCancelledMessage); }

// The last grid position is 511, so 511.2 is already outside. The finite tests reject NaN and
// infinite positions that come from a bad offset.
bool Inside(float x, float y) {
  return std::isfinite(x) && std::isfinite(y) && x >= 0.0f && x <= 511.0f && y >= 0.0f && y <= 511.0f;
}

// The image must have one channel, as v has room for a single value.
float Sample1(const cv::Mat& m, float x, float y) {
  float v = 0.0f;
  SampleClampedBilinear(m, x, y, &v);
  return v;
}

// Borrows the vector's memory without copying, so the vector must outlive the view and the view
// must be treated as read-only. Native planes pass N as the side.
cv::Mat GridView(const std::vector<float>& values, int type, int side = kGrid) {
  return cv::Mat(side, side, type, const_cast<float*>(values.data()));
}

void Store(const cv::Mat& m, std::vector<float>* out) {
  if (out == nullptr) return;
  // An empty image empties the output, so a caller never mistakes values from an earlier call for
  // this one's.
  if (m.empty()) {
    out->clear();
    return;
  }
  // An image with gaps between its rows is cloned first, because the copy below reads one unbroken
  // range of rows * columns * channels floats.
  const cv::Mat continuous = m.isContinuous() ? m : m.clone();
  const float* p = continuous.ptr<float>();
  out->assign(p, p + continuous.total() * continuous.channels());
}

void ClearOutputs(const UhdDetailReprojectionOutputs& outputs) {
  for (std::vector<float>* o : {outputs.weight_map, outputs.pull_field, outputs.temporal_correction,
                                outputs.generated_detail_limit, outputs.base_weight_map}) {
    if (o != nullptr) o->clear();
  }
}

// Copies three landmark spans moved by (dx, dy) and keeps them alive for a geometry view.
struct ShiftedGeometry {
  // The geometry view points into these vectors, so a default copy of this struct would still
  // refer to the original's storage.
  std::vector<Point2d> source, neutral, edited;
  UhdFeatureGeometry geometry;

  ShiftedGeometry(const UhdFeatureGeometry& g, float dx, float dy) {
    auto shift = [&](std::span<const Point2d> in, std::vector<Point2d>& out) {
      for (const Point2d& p : in) out.push_back({p.x + dx, p.y + dy});
    };
    shift(g.source, source);
    shift(g.neutral, neutral);
    shift(g.edited, edited);
    // The views are taken only after all points are pushed, since a growing vector moves its
    // storage.
    geometry.source = source;
    geometry.neutral = neutral;
    geometry.edited = edited;
    geometry.region_reliability = g.region_reliability;
  }
};

// One run of the source-anchored reprojection: the working images of the call and its stages in
// the order they run.
class SourceAnchored {
 public:
  SourceAnchored(const UhdDetailReprojectionInput& input, const cv::Mat& neutral, const cv::Mat& edited,
                 UhdDetailReprojectionDiagnostics& diagnostics, const UhdDetailExecutionOptions& options,
                 const UhdDetailReprojectionOutputs& outputs, const UhdGeneratedCoverageSource* coverage)
      : in_(input),
        neutral_(neutral),
        edited_(edited),
        diag_(diagnostics),
        options_(options),
        outputs_(outputs),
        coverage_(coverage) {}

  Status Run();
  // Hands the native-sized working planes to a task of `group` (see UhdDetailExecutionOptions).
  void FreePlanesBeside(TaskGroup& group);

 private:
  // Runs body once per row through the generator row loop and counts the stage in the diagnostics.
  // Rows may run at the same time, so a body may write only its own row or its own slot. A
  // cancelled loop leaves rows unmade: callers must return on a bad status before they use the
  // image.
  Status Rows(const std::function<void(int)>& body) {
    return ForGeneratorRows(options_, &diag_.parallel_row_stages, body);
  }
  bool HasGeometry() const { return in_.feature_geometry != nullptr; }

  Status CheckInputs();
  Status BuildSourceOnlySupport(cv::Mat& out, const UhdFeatureGeometry& geometry);
  Status EarlySourceOnlySupport();
  Status Envelope();
  Status FiniteInputs();
  Status ShiftedSupport();
  Status CheckPreservationInputs();
  Status EditMagnitude();
  Status EditMotion();
  Status Visibility();
  void StartAutomaticInputs();
  void StartMouthGeometry();
  void StartMouthSpline();
  Status JoinAutomaticTexture(AutomaticRegistrationTexture*& texture);
  const AutomaticDetailBlurs& JoinAutomaticBlurs();
  Status AutomaticPath();
  Status SourceOnlyWarp();
  Status RunSourceOnlyWarp();
  Status Limit();
  void StartEditMask();
  void ShapeEditMask();
  Status EditMask();
  Status PullWeight();
  Status SourceOnlyWeight();
  Status MouthFeather();
  // One pixel of the pull field while it is made: the offset, the weight, the trust and the colour
  // of the reprojection, and the source-only warp's part.
  struct PullPixel {
    cv::Vec2f u;
    float omega = 0.0f;
    float t = 0.0f;
    cv::Vec3f kappa;
    cv::Vec3f beta;
    float gamma = 0.0f;
    float omega8 = 0.0f;
    float omega9 = 0.0f;
    cv::Vec2f sigma;
  };
  Status PullField();
  // The source-only warp's part of a pixel whose warp offset is `v`: its share of the pixel, and the
  // offset, colour and weights that share moves.
  void ShareSourceOnly(int x, int y, cv::Point2f here, cv::Point2f s, cv::Vec2f v, float w_here,
                       PullPixel& px) const;
  Status MotionBlur();
  Status Outputs();
  Status NoEdit();

  float Support(float px, float py) const;
  float Trust(cv::Point2f s, cv::Point2f p) const;
  cv::Vec2f Transfer(cv::Point2f s) const;
  void AddTransfer(cv::Mat& field, float sign) const;
  cv::Vec2f WarpAt(cv::Point2f s) const { return warp_.empty() ? cv::Vec2f() : Bilinear(warp_, s.x, s.y); }

  const UhdDetailReprojectionInput& in_;
  const cv::Mat& neutral_;
  const cv::Mat& edited_;
  UhdDetailReprojectionDiagnostics& diag_;
  const UhdDetailExecutionOptions& options_;
  const UhdDetailReprojectionOutputs& outputs_;
  const UhdGeneratedCoverageSource* coverage_;

  UhdFeaturePixelPolicy policy_;
  // True when the Auto source replaces the source-only mouth; Run then sets the mouth policy to 2.
  bool auto_switch_ = false;
  int n_ = 0;
  // Native pixels per grid pixel, n_ / 512: 2.0 for N = 1024. Grid positions are multiplied by it
  // before a native plane is sampled.
  float e_ = 1.0f;
  // The alignment shift in grid pixels. An output position is the generated position plus this
  // shift, so stages that walk the output subtract it to find the decode's pixel, and stages that
  // walk the decode add it to find the support.
  float dx_ = 0.0f;
  float dy_ = 0.0f;
  float activation_ = 0.0f;
  float preservation_ = 0.0f;
  float pose_coverage_ = 0.0f;
  double edge_width_ = 2.5;
  bool blur_on_ = false;
  cv::Mat photograph_;  // N x N CV_32FC3 view
  cv::Mat support_;     // N x N CV_32FC1 view
  cv::Mat edited_vis_;
  cv::Mat neutral_vis_;
  cv::Mat adjustment_;
  // The decode that the detail is anchored to. With geometry it is the edited decode with the
  // current one blended in by the envelope; without geometry it shares edited_'s pixels and must
  // not be written.
  cv::Mat z_;
  cv::Mat envelope_;
  // Support of the source-only features in generated coordinates. w_shifted_ is the same support
  // built from moved landmarks and is read directly at output pixels.
  cv::Mat w_;
  cv::Mat w_shifted_;
  // Holds the supported edit change first and is then turned into the edit mask in place. Between
  // StartEditMask and the join in EditMask, only that task may touch it.
  cv::Mat magnitude_;
  float magnitude_max_ = 0.0f;
  cv::Mat forward_;
  cv::Mat backward_;
  UhdFeatureVisibility visibility_;
  uhd::RegionShapes shapes_;  // the envelope's region shapes, served again to the visibility
  // Offsets from a generated pixel to its place in the neutral decode. source_flow_ holds the
  // offsets towards the photograph, still without the transfer adjustment.
  cv::Mat pull_flow_;
  cv::Mat source_flow_;
  AutomaticDetail automatic_;
  cv::Mat warp_, validity_, warp_weight_, hand_over_, interior_;
  UhdSourceOnlyWarpDiagnostics warp_diag_;
  cv::Mat limit_;
  cv::Mat weight_;
  // The weight map as it was before the source-only warp raised it; empty when the warp
  // contributes no weight.
  cv::Mat base_weight_;
  cv::Mat source_only_weight_;
  cv::Mat blurred_;
  cv::Mat feather_;
  cv::Mat feathered_warp_;
  cv::Mat field_;
  // Colour without its blurred-photograph part in channels 0 to 2, and in channel 3 the share that
  // the photograph weights leave over. Made only when motion blur is on.
  cv::Mat blur_buffer_;
  Clock::time_point flow_start_;
  // What the Auto path reads from Z and the photograph alone, made on a task of its own while the
  // edit motion, the visibility, the starting field and the registration are computed; each part
  // keeps its exception to throw where the one-thread order would have thrown it.
  struct AutomaticInputs {
    Status texture_status;
    AutomaticRegistrationTexture texture;
    std::exception_ptr texture_error;
    AutomaticDetailBlurs blurs;
    std::exception_ptr blurs_error;
  };
  AutomaticInputs automatic_inputs_;
  bool automatic_inputs_started_ = false;
  // The Auto mouth start's spline values, made on a task from the edit motion (see StartMouthSpline).
  uhd::FeatureMapValues mouth_spline_;
  // The Auto mouth start's warp parts that read the geometry alone, made on a task while the edit
  // motion is made (see StartMouthGeometry).
  UhdSourceOnlyWarpGeometry mouth_geometry_;
  // Last, so that they join their tasks before the images the tasks read are destroyed.
  TaskGroup ahead_;
  TaskGroup mouth_spline_ahead_;
  TaskGroup mouth_geometry_ahead_;
  // Shapes the edit mask from the edit magnitude alone while the edit motion is made.
  TaskGroup edit_mask_ahead_;
  bool edit_mask_started_ = false;
};

// Checks what ValidInput does not cover and derives the run's switches. The pose coverage is
// tested again because the generated-coverage entry point does not check it.
Status SourceAnchored::CheckInputs() {
  const double pose = in_.head_pose_coverage;
  if (!std::isfinite(pose) || pose < 0.0 || pose > 1.0)
    return Invalid("UHD detail received invalid head-pose coverage.");
  const double p = in_.source_preservation;
  if (!std::isfinite(p) || p < 0.0 || p > 1.0)
    return Invalid("UHD detail received invalid source preservation.");
  const double amount = in_.motion_blur_amount;
  bool blur_ok = std::isfinite(amount) && amount >= 0.0 && amount <= 1.0;
  // The velocity matters only for a positive amount, so an unused field of the wrong size is no
  // error. Used, it needs two finite values per cell: 512 * 512 * 2 = 524288 floats.
  if (blur_ok && amount > 0.0 && in_.motion_blur_velocity != nullptr) {
    blur_ok = in_.motion_blur_velocity->size() == kCells * 2 && AllFinite(*in_.motion_blur_velocity);
  }
  if (!blur_ok) return Invalid("UHD detail received invalid motion blur velocity.");
  blur_on_ = amount > 0.0 && in_.motion_blur_velocity != nullptr;
  preservation_ = static_cast<float>(p);
  // Input checks allow any finite activation from 0 up; 1.7 becomes 1 here. The later stages rely
  // on the range 0..1, for example when they use 1 - activation as a weight.
  activation_ = static_cast<float>(std::clamp(in_.activation, 0.0, 1.0));
  pose_coverage_ = in_.pose_suppressed ? 0.0f : static_cast<float>(pose);
  return Status::Ok();
}

Status SourceAnchored::BuildSourceOnlySupport(cv::Mat& out, const UhdFeatureGeometry& geometry) {
  return BuildUhdSourceOnlySupport(geometry, policy_, out, options_.cancel, edge_width_);
}

Status SourceAnchored::EarlySourceOnlySupport() {
  // Support is needed only for a feature that is shown from the source alone: a mouth policy other
  // than 2, or an eyes policy of 1. In Auto runs the mouth is already 2 here, so with other eyes
  // policies w_ stays empty and the source-only stages are skipped.
  if (!(preservation_ > 0.0f) || in_.pose_suppressed || (policy_.mouth == 2 && policy_.eyes != 1))
    return Status::Ok();
  diag_.source_only_mouth = policy_.mouth != 2 ? 1 : 0;
  diag_.source_only_eyes = policy_.eyes == 1 ? 1 : 0;
  if (!HasGeometry()) return Invalid("Source-only UHD requires source feature geometry.");
  return BuildSourceOnlySupport(w_, *in_.feature_geometry);
}

Status SourceAnchored::Envelope() {
  if (!HasGeometry()) {
    z_ = edited_;
    return Status::Ok();
  }
  if (in_.current_edited_decode == nullptr || in_.current_edited_decode->size() != kDecodeValues) {
    return Invalid("UHD feature visibility requires the current edited decode.");
  }
  const Clock::time_point start = Clock::now();
  const cv::Mat current = GridView(*in_.current_edited_decode, CV_32FC3);
  const Status status =
      BuildUhdFeatureEnvelope(*in_.feature_geometry, neutral_, current, envelope_, options_.cancel, &shapes_);
  if (!status.ok()) return status;
  // edited_ wraps the caller's buffer, so the blend needs its own copy.
  z_ = edited_.clone();
  for (int y = 0; y < kGrid; ++y) {
    if (y % 32 == 0 && CancelRequested(options_.cancel)) return Cancelled();
    const float* env = envelope_.ptr<float>(y);
    const cv::Vec3f* cur = current.ptr<cv::Vec3f>(y);
    cv::Vec3f* z = z_.ptr<cv::Vec3f>(y);
    // A plain linear blend: an envelope of 0.25 with a current value of 0.8 and an edited value of
    // 0.4 gives 0.8 * 0.25 + 0.4 * 0.75 = 0.5.
    for (int x = 0; x < kGrid; ++x) z[x] = cur[x] * env[x] + z[x] * (1.0f - env[x]);
  }
  diag_.feature_visibility_ms += MsSince(start);
  return Status::Ok();
}

// Has to run after Envelope, because z_ is one of the images it checks, and after Run has set the
// shifts. A coverage run has no photograph, so that check is skipped for it.
Status SourceAnchored::FiniteInputs() {
  const bool ok = (coverage_ != nullptr || FiniteMatrix(photograph_)) && FiniteMatrix(support_) &&
                  FiniteMatrix(neutral_) && FiniteMatrix(z_) && FiniteMatrix(edited_vis_) &&
                  std::isfinite(dx_) && std::isfinite(dy_) &&
                  (in_.transfer_field == nullptr || in_.transfer_field->valid());
  if (!ok) return Invalid("Source-anchored UHD received nonfinite pixels or alignment.");
  if (in_.transfer_field != nullptr) adjustment_ = in_.transfer_field->adjustment;
  return Status::Ok();
}

Status SourceAnchored::ShiftedSupport() {
  w_shifted_.release();
  // Without a shift both coordinate systems coincide and w_ alone is enough. A filled w_ also
  // implies geometry, since EarlySourceOnlySupport refuses to build it without, so the pointer
  // below can be followed.
  if (w_.empty() || (dx_ == 0.0f && dy_ == 0.0f)) return Status::Ok();
  const ShiftedGeometry shifted(*in_.feature_geometry, dx_, dy_);
  const Status status = BuildSourceOnlySupport(w_shifted_, shifted.geometry);
  if (status.code == StatusCode::kCancelled) return status;
  if (!status.ok()) w_shifted_.release();  // the unshifted support serves instead
  return Status::Ok();
}

Status SourceAnchored::CheckPreservationInputs() {
  diag_.head_pose_coverage = in_.head_pose_coverage > 0.0 && !in_.pose_suppressed;
  // A coverage run may have no in_.source at all, so it has to leave before the temporal
  // correction is read.
  if (coverage_ != nullptr) return Status::Ok();
  if (!AllFinite(in_.source->temporal_correction))
    return Invalid("Source-anchored UHD received nonfinite temporal detail.");
  // The paste-back support enters the weight with factor 1 - preservation, so at full preservation
  // it has no effect and is not checked.
  if (preservation_ < 1.0f && in_.paste_back_support != nullptr) {
    const std::vector<float>& q = *in_.paste_back_support;
    if (q.size() != kCells) return Invalid("Standard paste-back support has invalid dimensions.");
    if (!std::all_of(q.begin(), q.end(),
                     [](float v) { return std::isfinite(v) && v >= 0.0f && v <= 1.0f; })) {
      return Invalid("Standard paste-back support must be finite and within [0,1].");
    }
  }
  return Status::Ok();
}

// Takes an output position in grid pixels. The pose coverage fills part of what the face support
// lacks: a support of 0.4 with a pose coverage of 0.5 gives 0.4 + 0.5 * 0.6 = 0.7. Outside the
// grid the result is 0 whatever the pose coverage is.
float SourceAnchored::Support(float px, float py) const {
  if (!Inside(px, py)) return 0.0f;
  const float c0 = std::clamp(Sample1(support_, px * e_, py * e_), 0.0f, 1.0f);
  return c0 + pose_coverage_ * (1.0f - c0);
}

// Rates from 0 to 1 how well the generated pixel s and the neutral pixel p show the same thing. It
// multiplies a motion or feature-visibility term by a visibility term, so either one can veto the
// pixel.
float SourceAnchored::Trust(cv::Point2f s, cv::Point2f p) const {
  float a = 0.0f;
  if (!visibility_.visibility.empty()) {
    a = Sample1(visibility_.visibility, s.x, s.y);
  } else {
    // The forward offset and the backward offset at its end should cancel out. Their sum is the
    // round-trip error in pixels: trust starts to fall at 0.5 and is gone at 2. A non-finite error
    // counts as no trust.
    const cv::Vec2f sum = Bilinear(forward_, s.x, s.y) + Bilinear(backward_, p.x, p.y);
    const double err = std::hypot(sum[0], sum[1]);
    a = std::isfinite(err) ? static_cast<float>(1.0 - SmoothRamp(0.5, 2.0, err)) : 0.0f;
  }
  // Inside the source-only interior the reprojection loses its trust, down to none where the
  // interior is 1.
  if (!interior_.empty()) a *= 1.0f - Sample1(interior_, s.x, s.y);
  // Converts a 512-grid position to the 64 x 64 map by pixel centres, eight pixels per cell: s =
  // 3.5 lands on the centre of cell 0, as (3.5 + 0.5) / 8 - 0.5 = 0.
  const float ve =
      std::clamp(Sample1(edited_vis_, (s.x + 0.5f) / 8.0f - 0.5f, (s.y + 0.5f) / 8.0f - 0.5f), 0.0f, 1.0f);
  double k = 0.0;
  if (!neutral_vis_.empty()) {
    const float vn =
        std::clamp(Sample1(neutral_vis_, (p.x + 0.5f) / 8.0f - 0.5f, (p.y + 0.5f) / 8.0f - 0.5f), 0.0f, 1.0f);
    // The relative loss of visibility between the neutral face and the edit: 0.8 falling to 0.6
    // gives 0.2 / 0.8 = 0.25. A gain counts as no loss, and the floor of 0.15 keeps a nearly
    // hidden neutral pixel from inflating the ratio.
    const double r = std::max(vn - ve, 0.0f) / std::max(vn, 0.15f);
    k = std::isfinite(r) ? 1.0 - SmoothRamp(0.05, 0.5, r) : 0.0;
  } else {
    // With no neutral map to compare against, the edited visibility is judged by its own level.
    k = SmoothRamp(0.15, 0.65, ve);
  }
  return static_cast<float>(a * k);
}

// Reads the adjustment at a generated position and fades it by the feature envelope, so it
// vanishes where the envelope is 1. Without a transfer field the result is zero, and callers may
// add it unconditionally.
cv::Vec2f SourceAnchored::Transfer(cv::Point2f s) const {
  if (adjustment_.empty()) return {0.0f, 0.0f};
  cv::Vec2f d = Bilinear(adjustment_, s.x, s.y);
  if (!envelope_.empty()) d *= 1.0f - Sample1(envelope_, s.x, s.y);
  return d;
}

Status SourceAnchored::EditMagnitude() {
  flow_start_ = Clock::now();
  magnitude_.create(kGrid, kGrid, CV_32FC1);
  // One slot per row lets the rows run at the same time without sharing a maximum; the slots are
  // reduced after the loop.
  std::vector<float> row_max(kGrid, 0.0f);
  const Status status = Rows([&](int y) {
    const cv::Vec3f* z = z_.ptr<cv::Vec3f>(y);
    const cv::Vec3f* nrow = neutral_.ptr<cv::Vec3f>(y);
    float* m = magnitude_.ptr<float>(y);
    float largest = 0.0f;
    for (int x = 0; x < kGrid; ++x) {
      const cv::Vec3f d = z[x] - nrow[x];
      const float change = std::max({std::abs(d[0]), std::abs(d[1]), std::abs(d[2])});
      // x and y are generated coordinates here, so the shift is added to look up the support. An
      // edit outside the covered face counts as no change and can leave the maximum at 0, which
      // ends the run in NoEdit.
      m[x] = change * Support(static_cast<float>(x) + dx_, static_cast<float>(y) + dy_);
      largest = std::max(largest, m[x]);
    }
    row_max[y] = largest;
  });
  if (!status.ok()) return status;
  magnitude_max_ = *std::max_element(row_max.begin(), row_max.end());
  return Status::Ok();
}

Status SourceAnchored::EditMotion() {
  Status status = EstimateUhdEditFlow(z_, neutral_, options_.refine, forward_, backward_, options_.cancel);
  diag_.optical_flow_ms = MsSince(flow_start_);
  if (status.code == StatusCode::kCancelled) diag_.flow_abort_stall_ms = diag_.optical_flow_ms;
  if (!status.ok()) return status;
  // Checked before the stabilized motion is mixed in, because a NaN in the estimate would survive
  // any blend with an amount below 1 and spread through the later sampling.
  if (!FiniteMatrix(forward_) || !FiniteMatrix(backward_)) {
    return Invalid("Source-anchored UHD produced nonfinite edit motion.");
  }
  status = BlendStabilizedEditFlow(in_, forward_, backward_);
  if (!status.ok()) return status;
  if (CancelRequested(options_.cancel)) return Cancelled();
  return Status::Ok();
}

Status SourceAnchored::Visibility() {
  if (HasGeometry()) {
    const Clock::time_point start = Clock::now();
    const Status status =
        BuildUhdFeatureVisibility(*in_.feature_geometry, neutral_, z_, forward_, backward_, envelope_,
                                  visibility_, options_.cancel, &shapes_, FeaturePlaneAllocator());
    if (!status.ok()) return status;
    diag_.feature_visibility_ms += MsSince(start);
    diag_.active_feature_regions = visibility_.active_regions;
    diag_.fallback_feature_regions = visibility_.fallback_regions;
    diag_.rejected_feature_pixels = visibility_.rejected_pixels;
    diag_.guided_iris_pixels = visibility_.guided_iris_pixels;
    diag_.unreliable_source_regions = visibility_.unreliable_source_regions;
    diag_.region_reliability = visibility_.region_reliability;
    diag_.region_gates = visibility_.region_gates;
  }
  // Where the visibility stage made no flow of its own, both names share forward_'s pixels.
  // Neither may be changed in place, which is why AutomaticPath copies source_flow_ before it adds
  // the transfer.
  pull_flow_ = visibility_.neutral_flow.empty() ? forward_ : visibility_.neutral_flow;
  source_flow_ = visibility_.source_flow.empty() ? forward_ : visibility_.source_flow;
  return Status::Ok();
}

// Z, the photograph and the placement softness are fixed by now, and nothing writes them while
// the task runs. The blurs run first: they never enter OpenCV's parallel loop, so they do not take
// its workers from the edit motion that starts beside them.
void SourceAnchored::StartAutomaticInputs() {
  automatic_inputs_started_ = true;
  ahead_.Run([this] {
    AutomaticInputs& a = automatic_inputs_;
    try {
      BlurAutomaticDetailInputs(z_, photograph_, e_, a.blurs);
    } catch (...) {
      a.blurs_error = std::current_exception();
    }
    try {
      a.texture_status = PrepareAutomaticRegistrationTexture(z_, in_.placement_softness, a.texture);
    } catch (...) {
      a.texture_error = std::current_exception();
    }
  });
}

// The mouth start's warp reads the geometry alone for the unselected features' supports and the
// mouth's masks: those are made on a task while the edit motion is made, and the warp takes them.
void SourceAnchored::StartMouthGeometry() {
  mouth_geometry_ahead_.Run([this] {
    PrepareUhdSourceOnlyWarpGeometry(*in_.feature_geometry, AutomaticMouthStartPolicy(), mouth_geometry_);
  });
}

// The mouth start's spline reads its base field at a ring of points around the mouth, well away
// from the irises where the visibility moves the source flow off the edit motion. So the spline
// is solved from the edit motion with its transfer, as soon as that is made, and its values (a
// logarithm per pixel and centre) are made on tasks while the visibility, the unselected supports
// and the masks are computed. The mouth start takes them only where its own spline has these
// weights bit for bit, making the pieces the tasks have not reached itself; else it evaluates
// its spline itself and stops the tasks, so the map is the same either way. The tasks poll
// nothing: the evaluation's polls stay where they are.
void SourceAnchored::StartMouthSpline() {
  mouth_spline_ahead_.Run([this] {
    try {
      // A copy, because the visibility stage reads forward_ while this task runs.
      cv::Mat base = forward_.clone();
      AddTransfer(base, 1.0f);
      if (!PrepareAutomaticMouthSpline(*in_.feature_geometry, base, mouth_spline_)) return;
      base.release();
      constexpr int kMakers = 4;
      TaskGroup makers;
      // Three tasks plus this one share the filling, four makers in all.
      for (int maker = 1; maker < kMakers; ++maker) makers.Run([this] { mouth_spline_.Fill(); });
      mouth_spline_.Fill();
      makers.Wait();
    } catch (...) {
      // What is not published, or not made, the mouth start makes itself.
    }
  });
}

// A null texture with an ok status means that no task was started, and the caller makes the
// texture itself. A stored exception is thrown again here, on the thread that runs the stages, and
// so reaches the handlers of the entry points.
Status SourceAnchored::JoinAutomaticTexture(AutomaticRegistrationTexture*& texture) {
  texture = nullptr;
  if (!automatic_inputs_started_) return Status::Ok();
  ahead_.Wait();
  if (automatic_inputs_.texture_error) std::rethrow_exception(automatic_inputs_.texture_error);
  if (!automatic_inputs_.texture_status.ok()) return automatic_inputs_.texture_status;
  texture = &automatic_inputs_.texture;
  return Status::Ok();
}

// Valid only after StartAutomaticInputs; otherwise there is nothing to wait for and the blurs are
// empty. The reference points into this run's members and must not outlive it.
const AutomaticDetailBlurs& SourceAnchored::JoinAutomaticBlurs() {
  ahead_.Wait();
  if (automatic_inputs_.blurs_error) std::rethrow_exception(automatic_inputs_.blurs_error);
  return automatic_inputs_.blurs;
}

// field += sign·δ at every generated pixel. Pixels are independent, so the row loop's split gives
// the one-thread values; this is not one of the cancellable generator row stages.
void SourceAnchored::AddTransfer(cv::Mat& field, float sign) const {
  ForRows(kGrid, kGrid, [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      cv::Vec2f* f = field.ptr<cv::Vec2f>(y);
      for (int x = 0; x < kGrid; ++x) {
        const cv::Vec2f d = Transfer(cv::Point2f(static_cast<float>(x), static_cast<float>(y)));
        if (sign > 0.0f) {
          f[x] += d;
        } else {
          f[x] -= d;
        }
      }
    }
  });
}

// Registers the edit against the neutral decode from the best seed it has, mixes in the stabilized
// registration, smooths it with the texture made ahead, and builds the detail from the blurs made
// ahead. An empty registration is not an error: it sets the fallback flag, and PullField then
// takes the ordinary reprojection.
Status SourceAnchored::AutomaticPath() {
  // The registration only reads its seed, so the source flow itself serves when no start replaces it.
  cv::Mat seed = source_flow_;
  cv::Mat interior;
  if (HasGeometry()) {
    // The mouth start's base is read by the warp alone, which lets it go before it returns.
    cv::Mat base = ImageFrom(FeaturePlaneAllocator(), source_flow_.size(), source_flow_.type());
    source_flow_.copyTo(base);
    AddTransfer(base, 1.0f);
    cv::Mat start;
    // The geometry task must have finished, as its result is read as a whole. The spline task is
    // not waited for: the mouth start makes the pieces that are still missing.
    mouth_geometry_ahead_.Wait();
    const Status status = AutomaticMouthStart(*in_.feature_geometry, base, n_, start, interior,
                                              diag_.automatic_mouth_distortion, options_.cancel,
                                              &mouth_spline_, &mouth_geometry_);
    if (!status.ok()) return status;
    if (!start.empty()) {
      seed = start;
      // The start was made from a base that includes the transfer, while PullField adds the
      // transfer to the registration itself. Taking it out here keeps it from counting twice.
      if (!adjustment_.empty()) AddTransfer(seed, -1.0f);  // else it subtracts +0 from every value
    }
  }
  cv::Mat carried;
  cv::Mat carried_amount;
  Status status = CarriedRegistrationSeed(in_, carried, carried_amount);
  if (!status.ok()) return status;
  cv::Mat registration;
  const bool seeded = !carried.empty();
  // The carried seed and its amount are passed as a pair or not at all.
  status = RegisterAutomaticDetail(z_, neutral_, seed, interior, registration, options_.cancel,
                                   seeded ? &carried : nullptr, seeded ? &carried_amount : nullptr);
  if (!status.ok()) return status;
  if (!registration.empty()) {
    status = BlendStabilizedRegistration(in_, registration);
    if (!status.ok()) return status;
    AutomaticRegistrationTexture* texture = nullptr;
    status = JoinAutomaticTexture(texture);
    if (!status.ok()) return status;
    status = texture != nullptr ? RegularizeAutomaticRegistration(*texture, registration)
                                : RegularizeAutomaticRegistration(z_, in_.placement_softness, registration);
    if (!status.ok()) return status;
    status = automatic_inputs_started_
                 ? BuildAutomaticDetail(in_.feature_geometry, z_, registration, interior,
                                        JoinAutomaticBlurs(), dx_, dy_, e_, automatic_, options_.cancel)
                 : BuildAutomaticDetail(in_.feature_geometry, z_, registration, interior, photograph_, dx_,
                                        dy_, e_, automatic_, options_.cancel);
    if (!status.ok()) return status;
  }
  // Pixels that the visibility stage marked as fallback give up automatic weight in proportion: a
  // mark of 1 removes it, 0.25 leaves three quarters.
  if (!automatic_.weight.empty() && !visibility_.fallback.empty() &&
      cv::countNonZero(visibility_.fallback) > 0) {
    automatic_.weight = automatic_.weight.mul(1.0f - visibility_.fallback);
  }
  diag_.automatic_detail_mean_weight = automatic_.mean_weight;
  diag_.automatic_contact_exclusion = automatic_.contact_exclusion;
  if (automatic_.registration.empty()) diag_.automatic_mouth_fallback = 1;
  return Status::Ok();
}

// Adds the transfer to the source flow before the warp is built, so the resulting warp already
// contains it. ShareSourceOnly therefore uses the warp as the offset as it is, without the delta
// that the other paths add.
Status SourceAnchored::RunSourceOnlyWarp() {
  cv::Mat base(kGrid, kGrid, CV_32FC2);
  const Status status = Rows([&](int y) {
    const cv::Vec2f* s = source_flow_.ptr<cv::Vec2f>(y);
    cv::Vec2f* b = base.ptr<cv::Vec2f>(y);
    for (int x = 0; x < kGrid; ++x)
      b[x] = s[x] + Transfer(cv::Point2f(static_cast<float>(x), static_cast<float>(y)));
  });
  if (!status.ok()) return status;
  UhdSourceOnlyWarp built;
  const Status warped =
      BuildUhdSourceOnlyWarp(*in_.feature_geometry, {policy_, &base, edge_width_, options_.cancel}, built);
  warp_ = built.warp;
  validity_ = built.validity;
  warp_weight_ = built.weight;
  hand_over_ = built.hand_over;
  interior_ = built.interior;
  warp_diag_ = built.diagnostics;
  return warped;
}

Status SourceAnchored::SourceOnlyWarp() {
  Status status = RunSourceOnlyWarp();
  if (!status.ok()) return status;
  diag_.automatic_mouth_distortion = warp_diag_.automatic_mouth_distortion;
  diag_.automatic_mouth_generated_cells = warp_diag_.automatic_mouth_generated_cells;
  // The mouth warp was given up, so the mouth leaves the source-only policy and the images built
  // for it are dropped. Selected eyes are then built again alone under the changed policy; without
  // them w_ stays empty, and later stages see a run with no source-only part.
  if (warp_diag_.automatic_mouth_fallback != 0) {
    diag_.automatic_mouth_fallback = warp_diag_.automatic_mouth_fallback;
    policy_.mouth = 2;
    for (cv::Mat* m : {&w_, &warp_, &validity_, &warp_weight_, &hand_over_, &interior_}) m->release();
    if (policy_.eyes == 1) {
      status = BuildSourceOnlySupport(w_, *in_.feature_geometry);
      if (!status.ok()) return status;
      if (!w_.empty()) {
        status = RunSourceOnlyWarp();
        if (!status.ok()) return status;
      }
    }
    // The shifted support still includes the mouth and must be made again from the new policy, or
    // cleared when w_ is empty.
    status = ShiftedSupport();
    if (!status.ok()) return status;
  }
  // The handed-over share leaves the unshifted support here. w_shifted_ is not reduced, so
  // ShareSourceOnly applies the same factor when it reads that one; doing it in both places would
  // count it twice.
  if (!hand_over_.empty() && !w_.empty()) w_ = w_.mul(1.0f - hand_over_);
  diag_.source_only_guided_regions = warp_diag_.guided_regions;
  diag_.source_only_rejected_regions = warp_diag_.rejected_regions;
  diag_.source_only_boundary_carried_regions = warp_diag_.boundary_carried_regions;
  diag_.unreliable_source_regions =
      std::max(diag_.unreliable_source_regions, warp_diag_.unreliable_source_regions);
  return Status::Ok();
}

// Says how much generated detail each cell may still receive once the photograph has had its part.
// It depends on the envelope, so Run calls it only when one was built, which also guarantees the
// geometry used below.
Status SourceAnchored::Limit() {
  cv::Mat limit;
  Status status = BuildUhdGeneratedDetailLimit(*in_.feature_geometry, limit);
  if (!status.ok()) return status;
  limit_.create(kGrid, kGrid, CV_32FC1);
  // Three cases set the photograph's part g: the automatic weight times the activation, 0 for a
  // coverage run in Auto mode, since it makes no registration, and otherwise the trust of the
  // plain reprojection.
  const bool automatic = !automatic_.registration.empty() && coverage_ == nullptr;
  const bool switched_off = auto_switch_ && coverage_ != nullptr;
  return Rows([&](int y) {
    float* out = limit_.ptr<float>(y);
    for (int x = 0; x < kGrid; ++x) {
      const cv::Point2f here(static_cast<float>(x), static_cast<float>(y));
      float g = 0.0f;
      if (automatic) {
        g = activation_ * automatic_.weight.at<float>(y, x);
      } else if (!switched_off) {
        const cv::Vec2f f = pull_flow_.at<cv::Vec2f>(y, x);
        const cv::Point2f p(here.x + f[0], here.y + f[1]);
        g = Inside(p.x, p.y) ? Trust(here, p) : 0.0f;
      }
      // Each factor can only lower the limit. With g = 0.75, an envelope of 0.8, full support and
      // a feature limit of 0.5 the value is 0.25 * 0.8 * 1 * 0.5 = 0.1; a source-only support of
      // 0.5 halves it to 0.05.
      float value = (1.0f - g) * envelope_.at<float>(y, x) * Support(here.x + dx_, here.y + dy_) *
                    limit.at<float>(y, x);
      if (!w_.empty()) value *= 1.0f - w_.at<float>(y, x);
      out[x] = value;
    }
  });
}

void SourceAnchored::StartEditMask() {
  edit_mask_started_ = true;
  edit_mask_ahead_.Run([this] { ShapeEditMask(); });
}

// The mask reads the edit magnitude alone; only the visibility's rejection is added after it.
void SourceAnchored::ShapeEditMask() {
  // A change of a tenth of the strongest one already counts as fully edited. A peak of 0.3 gives
  // 0.03; a peak of 0.01 would give 0.001, and the floor of 0.002 takes over, which also rules out
  // a division by zero below.
  const double threshold = std::max(0.1 * magnitude_max_, 0.002);
  ForRows(kGrid, kGrid, [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      float* m = magnitude_.ptr<float>(y);
      for (int x = 0; x < kGrid; ++x) {
        const double v = m[x];
        // The negated comparison sends NaN to 0 together with zero and negative values.
        m[x] = !(v > 0.0) || !std::isfinite(v) ? 0.0f
               : v >= threshold                ? 1.0f
                                               : static_cast<float>(SmoothRamp(0.0, 1.0, v / threshold));
      }
    }
  });
  const cv::Mat ellipse = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(9, 9));
  // The 9 x 9 dilation grows the mask by up to 4 pixels before the blur softens it by up to 7
  // more. Blurring first would let the soft edge eat into the edited pixels instead of lying
  // around them.
  cv::dilate(magnitude_, magnitude_, ellipse, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT,
             cv::morphologyDefaultBorderValue());
  StripeGaussianBlur(magnitude_, magnitude_, cv::Size(15, 15), 3.0, cv::BORDER_REPLICATE);
}

Status SourceAnchored::EditMask() {
  if (edit_mask_started_) {
    // magnitude_ belongs to the task until this wait returns. The rejection is joined by maximum,
    // so it can only widen the mask.
    edit_mask_ahead_.Wait();
  } else {
    ShapeEditMask();
  }
  if (!visibility_.rejection.empty()) magnitude_ = cv::max(magnitude_, visibility_.rejection);
  return Status::Ok();
}

// Moves the edit mask from generated to output coordinates and limits it to the covered face.
// Cells whose shifted position leaves the grid keep weight 0, which later makes them plain
// photograph.
Status SourceAnchored::PullWeight() {
  weight_ = cv::Mat::zeros(kGrid, kGrid, CV_32FC1);
  const cv::Mat paste =
      in_.paste_back_support != nullptr ? GridView(*in_.paste_back_support, CV_32FC1) : cv::Mat();
  const Status status = Rows([&](int y) {
    float* w = weight_.ptr<float>(y);
    for (int x = 0; x < kGrid; ++x) {
      const float sx = static_cast<float>(x) - dx_;
      const float sy = static_cast<float>(y) - dy_;
      if (!Inside(sx, sy)) continue;
      float v = Sample1(magnitude_, sx, sy) * Support(static_cast<float>(x), static_cast<float>(y));
      if (preservation_ < 1.0f) {
        const float q = paste.empty() ? 1.0f : paste.at<float>(y, x);
        // Below full preservation the paste-back support takes over the rest, and a missing one
        // counts as 1. With preservation 0.75, support 1 and v = 0.4 the weight is 1 * 0.25 + 0.75
        // * 0.4 = 0.55.
        v = q * (1.0f - preservation_) + preservation_ * v;
      }
      w[x] = v;
    }
  });
  if (!status.ok()) return status;
  if (CancelRequested(options_.cancel)) return Cancelled();
  return Status::Ok();
}

Status SourceAnchored::SourceOnlyWeight() {
  if (w_.empty() || warp_weight_.empty() || cv::countNonZero(warp_weight_) == 0) return Status::Ok();
  // Kept before the weights are raised, because ShareSourceOnly needs the ratio of old to new
  // weight to scale the reprojected part back.
  base_weight_ = weight_.clone();
  source_only_weight_ = cv::Mat::zeros(kGrid, kGrid, CV_32FC1);
  return Rows([&](int y) {
    float* w = weight_.ptr<float>(y);
    float* v = source_only_weight_.ptr<float>(y);
    for (int x = 0; x < kGrid; ++x) {
      const float sx = static_cast<float>(x) - dx_;
      const float sy = static_cast<float>(y) - dy_;
      if (!Inside(sx, sy)) continue;
      v[x] = preservation_ * Sample1(warp_weight_, sx, sy) *
             Support(static_cast<float>(x), static_cast<float>(y));
      // Taken as a maximum, so the warp can extend the edited area but never weaken it: 0.2 with a
      // warp weight of 0.5 becomes 0.5.
      w[x] = std::max(w[x], v[x]);
    }
  });
}

// Lets the mouth warp fade out around the edited area instead of stopping at its edge. It runs
// only for mouth policy 0 with at least one guided region, and changes weight_, so it has to come
// before PullField.
Status SourceAnchored::MouthFeather() {
  if (policy_.mouth != 0 || diag_.source_only_guided_regions < 1 || warp_.empty()) return Status::Ok();
  cv::Mat outside = weight_ <= 0.0f;
  cv::Mat distance;
  // Pixels with weight are zero in the mask, so each other pixel receives its distance to the
  // nearest weighted one.
  cv::distanceTransform(outside, distance, cv::DIST_L2, cv::DIST_MASK_PRECISE, CV_32F);
  double longest = 0.0;
  for (int y = 0; y < kGrid; ++y) {
    for (int x = 0; x < kGrid; ++x) {
      if (!(weight_.at<float>(y, x) > 0.0f)) continue;
      const cv::Vec2f v = WarpAt(cv::Point2f(static_cast<float>(x) - dx_, static_cast<float>(y) - dy_));
      // The longest warp in the weighted area sets the width of the ring: the farther the pixels
      // move, the more room the fade gets.
      longest = std::max(longest, std::hypot(static_cast<double>(v[0]), static_cast<double>(v[1])));
    }
  }
  const double radius = UhdMouthFeatherRadius(longest);
  feather_ = cv::Mat::zeros(kGrid, kGrid, CV_32FC1);
  feathered_warp_ = cv::Mat::zeros(kGrid, kGrid, CV_32FC2);
  return Rows([&](int y) {
    for (int x = 0; x < kGrid; ++x) {
      const cv::Point2f s(static_cast<float>(x) - dx_, static_cast<float>(y) - dy_);
      if (!Inside(s.x, s.y)) continue;
      float phi = 1.0f;
      float& w = weight_.at<float>(y, x);
      if (!(w > 0.0f)) {
        const double d = distance.at<float>(y, x);
        const double fall = !(d > 0.0) || !std::isfinite(d) ? 0.0
                            : d >= radius                   ? 1.0
                                                            : SmoothRamp(0.0, 1.0, d / radius);
        // phi is the part of the warp that remains: 1 next to the weighted area, falling to 0 at
        // the radius and beyond.
        phi = static_cast<float>(1.0 - fall);
        feather_.at<float>(y, x) = phi;
        // The ring needs a positive weight, or the composition would put the unmoved photograph
        // back there. Beyond the radius phi is 0 and the weight stays 0.
        w = phi;
      }
      feathered_warp_.at<cv::Vec2f>(y, x) = WarpAt(s) * phi;
    }
  });
}

// Writes one record per output cell: channels 0 and 1 hold the offset, 2 the photograph's weight,
// 3 to 5 the added colour. With source-only support, 6 and 7 hold the warp offset and 8 and 9 its
// weights. The offsets are in grid pixels.
Status SourceAnchored::PullField() {
  const int channels = w_.empty() ? kUhdPullChannels : kUhdPullChannelsSourceOnly;
  // Every row is set to "the source pixel itself" (weight 1) on the row loop before its pixels
  // are pulled; a cancelled run leaves rows unset, but its field is never stored.
  field_.create(kGrid, kGrid, CV_32FC(channels));
  if (blur_on_) blur_buffer_ = cv::Mat::zeros(kGrid, kGrid, CV_32FC4);
  std::vector<double> row_trust(kGrid, 0.0);
  const float a = activation_;
  const float p = preservation_;
  const float limit = static_cast<float>(n_ - 1);
  const bool automatic = !automatic_.registration.empty();
  const Status status = Rows([&](int y) {
    float* row = field_.ptr<float>(y);
    std::fill(row, row + static_cast<std::size_t>(kGrid) * channels, 0.0f);
    for (int x = 0; x < kGrid; ++x) row[x * channels + 2] = 1.0f;
    for (int x = 0; x < kGrid; ++x) {
      float* P = row + x * channels;
      const cv::Point2f here(static_cast<float>(x), static_cast<float>(y));
      const cv::Point2f s(here.x - dx_, here.y - dy_);
      if (!Inside(s.x, s.y)) continue;
      cv::Vec2f v;
      if (channels == kUhdPullChannelsSourceOnly) {
        v = feathered_warp_.empty() ? WarpAt(s) : feathered_warp_.at<cv::Vec2f>(y, x);
        P[6] = v[0];
        P[7] = v[1];
        // A ring cell lies outside the edit, so it only takes the faded warp as its offset. Its
        // weight stays 1 and its added colour 0: the photograph, slightly moved.
        if (!feather_.empty() && feather_.at<float>(y, x) > 0.0f) {
          P[0] = v[0];
          P[1] = v[1];
          continue;
        }
      }
      const float w_here = weight_.at<float>(y, x);
      if (!(w_here > 0.0f)) continue;

      cv::Vec3f g = SampleDecodedRgbCubic(z_, s.x, s.y);
      // Preservation also mixes the decodes: at 0.75 the colour is three quarters z_ and one
      // quarter the plain edited decode.
      if (p < 1.0f) g = g * p + SampleDecodedRgbCubic(edited_, s.x, s.y) * (1.0f - p);
      const cv::Vec2f delta = Transfer(s);
      PullPixel px;
      px.kappa = g;
      // The automatic path below replaces the offset, the weight and the colour; of the
      // reprojection from the neutral decode it keeps only the trust the coverage adds up.
      if (!automatic || options_.refine) {
        const cv::Vec2f f = Bilinear(pull_flow_, s.x, s.y);
        const cv::Point2f pn(s.x + f[0], s.y + f[1]);
        px.u = Bilinear(source_flow_, s.x, s.y) + delta;
        if (Inside(pn.x, pn.y)) {
          const float qx = (here.x + px.u[0]) * e_;
          const float qy = (here.y + px.u[1]) * e_;
          // Below full activation the blurred photograph is sampled at this point, so the point
          // has to lie within the native image. At an activation of 1 no such sample is taken and
          // the test is skipped.
          if (a == 1.0f || (std::isfinite(qx) && std::isfinite(qy) && qx >= 0.0f && qx <= limit &&
                            qy >= 0.0f && qy <= limit)) {
            px.t = p * Trust(s, pn);
            // 0x1p-18 is 1 / 262144, one over the number of grid cells, so the sum over the rows
            // is the mean trust of the grid.
            if (options_.refine) row_trust[y] += px.t * 0x1p-18;
            if (!automatic) {
              px.omega = px.t * a;
              // Subtracting the neutral decode leaves only the change made by the edit, and the
              // photograph is laid under it with the weight omega. With z at 0.6, neutral at 0.5
              // and full trust, 0.1 is added to the photograph's own value.
              px.kappa = g - SampleDecodedRgbCubic(neutral_, pn.x, pn.y) * px.t;
              if (a < 1.0f) {
                // The weight that a lower activation takes from the sharp photograph goes to the
                // blurred one, so brightness is kept while detail fades. With trust 0.8 and
                // activation 0.25 the sharp part has 0.2 and the blurred part 0.6.
                px.beta = SampleSourceRgb(blurred_, qx, qy) * (px.t * (1.0f - a));
                px.kappa += px.beta;
              }
            }
          }
        }
      }
      if (automatic) {
        px.u = delta + Bilinear(automatic_.registration, s.x, s.y);
        px.t = Sample1(automatic_.weight, s.x, s.y);
        px.omega = a * px.t;
        // Subtracting the low-pass photograph with the same weight leaves only its fine detail on
        // top of the decoded colour. Lower activation simply scales that detail, here to a * t, so
        // no blurred part is needed and beta is 0.
        px.kappa = g - SampleSourceRgb(automatic_.low_pass_photograph, (here.x + px.u[0]) * e_,
                                       (here.y + px.u[1]) * e_) *
                           px.omega;
        px.beta = cv::Vec3f(0.0f, 0.0f, 0.0f);
      }
      if (!w_.empty()) ShareSourceOnly(x, y, here, s, v, w_here, px);
      if (blur_on_) {
        // beta stays out of the buffer, so motion blur does not spread it between pixels;
        // MotionBlur finds it again as the difference between the field's colour and this one.
        const cv::Vec3f colour = px.kappa - px.beta;
        blur_buffer_.at<cv::Vec4f>(y, x) =
            cv::Vec4f(colour[0], colour[1], colour[2],
                      std::clamp(1.0f - (px.gamma + px.omega9 + px.omega + px.omega8), 0.0f, 1.0f));
      }
      P[0] = px.u[0];
      P[1] = px.u[1];
      P[2] = px.omega;
      P[3] = px.kappa[0];
      P[4] = px.kappa[1];
      P[5] = px.kappa[2];
      if (channels == kUhdPullChannelsSourceOnly) {
        P[6] = px.sigma[0];
        P[7] = px.sigma[1];
        P[8] = px.omega8;
        P[9] = px.omega9;
      }
    }
  });
  if (!status.ok()) return status;
  double coverage = 0.0;
  // Added in row order after the loop, so the total does not depend on how the rows were split
  // among threads.
  for (const double r : row_trust) coverage += r;
  diag_.enhanced_detail_coverage = coverage;
  if (options_.refine) diag_.enhanced_fine_coverage = coverage;
  return Status::Ok();
}

void SourceAnchored::ShareSourceOnly(int x, int y, cv::Point2f here, cv::Point2f s, cv::Vec2f v, float w_here,
                                     PullPixel& px) const {
  const float a = activation_;
  const float p = preservation_;
  const float limit = static_cast<float>(n_ - 1);
  // Moves part of a pixel from the reprojection to the source-only warp. It runs after the
  // reprojection has filled px, since it scales those values, and it reads weights that
  // SourceOnlyWeight may have raised.
  px.sigma = v;
  float share = 0.0f;
  if (!w_shifted_.empty()) {
    // The shifted support still contains the part handed over, so that is taken off here. w_ in
    // the other branch was already reduced in SourceOnlyWarp.
    const float h = hand_over_.empty() ? 0.0f : Sample1(hand_over_, s.x, s.y);
    share = (1.0f - h) * p * w_shifted_.at<float>(y, x);
  } else {
    share = p * Sample1(w_, s.x, s.y);
  }
  const bool has_share =
      !(share <= 0.0f && (source_only_weight_.empty() || source_only_weight_.at<float>(y, x) <= 0.0f));
  // With mouth policy 0 the warp's offset is also used at pixels where the warp has no share; in
  // that case the weights stay as they are.
  if (has_share || (policy_.mouth == 0 && px.sigma != px.u)) {
    if (px.t > 0.0f && a < 1.0f) {
      // The colour already contains the blurred photograph sampled at the old offset. Adding the
      // difference between both samples moves that part along with the offset.
      const cv::Vec3f d =
          (SampleSourceRgb(blurred_, (here.x + px.sigma[0]) * e_, (here.y + px.sigma[1]) * e_) -
           SampleSourceRgb(blurred_, (here.x + px.u[0]) * e_, (here.y + px.u[1]) * e_)) *
          (px.t * (1.0f - a));
      px.kappa += d;
      px.beta += d;
    }
    px.u = px.sigma;
    if (has_share) {
      const float q2x = (here.x + px.sigma[0]) * e_;
      const float q2y = (here.y + px.sigma[1]) * e_;
      float r = 0.0f;
      cv::Vec3f b(0.0f, 0.0f, 0.0f);
      if (std::isfinite(q2x) && std::isfinite(q2y) && q2x >= 0.0f && q2x <= limit && q2y >= 0.0f &&
          q2y <= limit) {
        // Validity is read only where the warped point lies in the photograph; elsewhere r stays 0
        // and the whole share goes to omega9.
        r = std::clamp(validity_.empty() ? 0.0f : Sample1(validity_, s.x, s.y), 0.0f, 1.0f);
        if (a < 1.0f && r > 0.0f) b = SampleSourceRgb(blurred_, q2x, q2y) * ((1.0f - a) * r);
      }
      // The reprojection keeps 1 - share, and the warp's share is split three ways. With share
      // 0.5, a = 0.5 and r = 0.8, gamma is 0.2, omega8 0.2 and omega9 0.1, which add up to the
      // share again.
      px.omega *= 1.0f - share;
      px.kappa = px.kappa * (1.0f - share) + b * share;
      px.beta = px.beta * (1.0f - share) + b * share;
      px.gamma = a < 1.0f ? share * (1.0f - a) * r : 0.0f;
      px.omega8 = share * a * r;
      px.omega9 = share * (1.0f - r);
      if (!base_weight_.empty()) {
        // eps is the part of the raised weight that was there before the warp: a base of 0.2 in a
        // weight of 0.5 gives 0.4.
        const float eps =
            w_here > 0.0f ? std::clamp(base_weight_.at<float>(y, x) / w_here, 0.0f, 1.0f) : 0.0f;
        px.omega *= eps;
        // The warp takes over what the scaling frees. With eps = 0.4, omega 0.5, omega8 0.4 and
        // omega9 0.1, omega becomes 0.2 and omega8 0.9 * 0.6 + 0.16 = 0.7, so the three still add
        // up to 1.
        px.omega8 = (1.0f - px.omega9) * (1.0f - eps) + px.omega8 * eps;
        px.kappa *= eps;
        px.beta *= eps;
        px.gamma *= eps;
      }
    }
  }
}

// Blurs the added colour and the leftover share along the velocity, then rescales each pixel's
// photograph weights to match. The offsets are left alone.
Status SourceAnchored::MotionBlur() {
  const Clock::time_point start = Clock::now();
  const cv::Mat velocity = GridView(*in_.motion_blur_velocity, CV_32FC2);
  cv::Mat blurred;
  MotionBlurDiagnostics blur;
  Status status = MotionBlurAlongVelocity(blur_buffer_, velocity, in_.motion_blur_amount, blurred,
                                          options_.cancel, &blur);
  // A cancel that arrives while the blur succeeds is also reported as cancelled.
  if (status.code == StatusCode::kCancelled || (status.ok() && CancelRequested(options_.cancel)))
    return Cancelled();
  if (!status.ok()) return status;
  const int channels = field_.channels();
  status = Rows([&](int y) {
    float* row = field_.ptr<float>(y);
    for (int x = 0; x < kGrid; ++x) {
      const cv::Vec4f before = blur_buffer_.at<cv::Vec4f>(y, x);
      const cv::Vec4f after = blurred.at<cv::Vec4f>(y, x);
      // Pixels that the blur left alone keep their exact field values, with no rounding from the
      // rescaling below.
      if (before == after) continue;
      float* P = row + x * channels;
      const float r0 = 1.0f - before[3];
      const float r1 = std::clamp(1.0f - after[3], 0.0f, 1.0f);
      // With almost no photograph share before the blur, the ratio r1 / r0 would explode. Such a
      // pixel takes the blurred colour directly, and its whole new share goes to the first weight.
      if (r0 <= 0.0001f) {
        P[2] = r1;
        if (channels == kUhdPullChannelsSourceOnly) P[8] = P[9] = 0.0f;
        for (int c = 0; c < 3; ++c) P[3 + c] = after[c];
        continue;
      }
      // When the leftover share grows from 0.5 to 0.75, r0 = 0.5 and r1 = 0.25 give k = 0.5, and
      // the photograph weights are halved.
      const float k = r1 / r0;
      P[2] *= k;
      if (channels == kUhdPullChannelsSourceOnly) {
        P[8] *= k;
        P[9] *= k;
        const float sum = P[2] + P[8] + P[9];
        // The weights are shares of one pixel, so a sum above 1 is scaled back while their
        // proportions are kept.
        if (sum > 1.0f) {
          P[2] /= sum;
          P[8] /= sum;
          P[9] /= sum;
        }
      } else if (P[2] > 1.0f) {
        P[2] = 1.0f;
      }
      // The bracket is the blurred-photograph part that was kept out of the buffer; it is scaled
      // like the other photograph shares and added to the blurred colour.
      for (int c = 0; c < 3; ++c) P[3 + c] = after[c] + (P[3 + c] - before[c]) * k;
    }
  });
  diag_.motion_blur_ms = MsSince(start);
  diag_.motion_blur_max_streak_px = blur.max_streak_px;
  diag_.motion_blur_gpu_passes = blur.gpu_passes;
  diag_.motion_blur_fallbacks = blur.fallbacks;
  return status;
}

Status SourceAnchored::Outputs() {
  if (CancelRequested(options_.cancel)) return Cancelled();
  const Clock::time_point start = Clock::now();
  Store(weight_, outputs_.weight_map);
  Store(field_, outputs_.pull_field);
  // in_.source can be read here because coverage runs return before they reach this stage.
  if (outputs_.temporal_correction != nullptr)
    *outputs_.temporal_correction = in_.source->temporal_correction;
  Store(limit_, outputs_.generated_detail_limit);
  Store(base_weight_, outputs_.base_weight_map);
  diag_.output_copy_ms = MsSince(start);
  // A cancel during the copies empties the outputs again, so the caller does not receive planes
  // together with a cancelled status.
  if (CancelRequested(options_.cancel)) {
    ClearOutputs(outputs_);
    return Cancelled();
  }
  return Status::Ok();
}

// No supported pixel changed, so the result is the photograph itself: zero weights, zero offsets,
// zero colour and a photograph weight of 1. A coverage run returns ok and leaves its limit map
// empty.
Status SourceAnchored::NoEdit() {
  if (CancelRequested(options_.cancel)) return Cancelled();
  if (coverage_ != nullptr) return Status::Ok();
  weight_ = cv::Mat::zeros(kGrid, kGrid, CV_32FC1);
  field_ = cv::Mat::zeros(kGrid, kGrid, CV_32FC(kUhdPullChannels));
  for (int y = 0; y < kGrid; ++y) {
    float* p = field_.ptr<float>(y);
    for (int x = 0; x < kGrid; ++x) p[x * kUhdPullChannels + 2] = 1.0f;
  }
  limit_.release();
  base_weight_.release();
  return Outputs();
}

Status SourceAnchored::Run() {
  Status status = CheckInputs();
  if (!status.ok()) return status;
  diag_.source_preserving = true;
  policy_ = in_.pixel_policy;
  // Auto applies only to mouth policy 0 with preservation on and the pose not suppressed. The
  // mouth policy must be switched before EarlySourceOnlySupport, which would otherwise build
  // support for a mouth that the automatic path handles.
  auto_switch_ =
      preservation_ > 0.0f && !in_.pose_suppressed && policy_.mouth == 0 && policy_.automatic_source;
  if (auto_switch_) policy_.mouth = 2;
  n_ = coverage_ != nullptr ? coverage_->dimension : in_.source->dimension;
  edge_width_ = UhdMouthEdgeWidth(n_);
  if (!(status = EarlySourceOnlySupport()).ok()) return status;
  if (!(status = Envelope()).ok()) return status;

  e_ = static_cast<float>(n_) / 512.0f;
  if (coverage_ != nullptr) {
    dx_ = static_cast<float>(coverage_->alignment_dx);
    dy_ = static_cast<float>(coverage_->alignment_dy);
    support_ = GridView(coverage_->coverage, CV_32FC1, n_);
  } else {
    const Point2d shift = in_.alignment_override != nullptr
                              ? *in_.alignment_override
                              : Point2d{in_.source->alignment_dx, in_.source->alignment_dy};
    dx_ = static_cast<float>(shift.x);
    dy_ = static_cast<float>(shift.y);
    photograph_ = GridView(in_.source->photograph, CV_32FC3, n_);
    support_ = GridView(in_.source->support, CV_32FC1, n_);
  }
  edited_vis_ = cv::Mat(64, 64, CV_32FC1, const_cast<float*>(in_.edited_visibility->data()));
  if (in_.neutral_visibility != nullptr) {
    neutral_vis_ = cv::Mat(64, 64, CV_32FC1, const_cast<float*>(in_.neutral_visibility->data()));
  }
  if (!(status = FiniteInputs()).ok()) return status;
  if (!(status = ShiftedSupport()).ok()) return status;
  if (!(status = CheckPreservationInputs()).ok()) return status;

  if (!(status = EditMagnitude()).ok()) return status;
  // Tested before the first task is started, so an unedited frame skips the flow, the visibility
  // and the automatic work.
  if (magnitude_max_ == 0.0f) return NoEdit();
  const bool automatic = auto_switch_ && coverage_ == nullptr;
  if (automatic) StartAutomaticInputs();
  if (automatic && HasGeometry()) StartMouthGeometry();
  // The mask is made beside the edit motion because it needs nothing from it. A coverage run
  // returns before the mask would be read, so none is started.
  if (coverage_ == nullptr) StartEditMask();
  if (!(status = EditMotion()).ok()) return status;
  // Can start only now, since the spline is solved from the finished edit motion.
  if (automatic && HasGeometry()) StartMouthSpline();
  if (!(status = Visibility()).ok()) return status;
  if (automatic && !(status = AutomaticPath()).ok()) return status;
  if (!w_.empty() && !(status = SourceOnlyWarp()).ok()) return status;
  if (outputs_.generated_detail_limit != nullptr && !envelope_.empty() && !(status = Limit()).ok())
    return status;
  if (coverage_ != nullptr) {
    if (CancelRequested(options_.cancel)) return Cancelled();
    // limit_ may be empty when no envelope was built; Store then empties the output.
    Store(limit_, outputs_.generated_detail_limit);
    return Status::Ok();
  }

  const Clock::time_point resize_start = Clock::now();
  if (!(status = EditMask()).ok()) return status;
  status = PullWeight();
  diag_.resize_ms = MsSince(resize_start);
  if (!status.ok()) return status;
  if (activation_ < 1.0f) {
    // Only partial activation mixes in the blurred photograph. The blur widens with the native
    // scale: sigma is 2 for N = 1024 and never below 1.
    StripeGaussianBlur(photograph_, blurred_, std::max(e_, 1.0f), cv::BORDER_REPLICATE, false);
    if (CancelRequested(options_.cancel)) return Cancelled();
  }
  // These three keep their order: SourceOnlyWeight saves and raises the weights, MouthFeather adds
  // its ring to them, and PullField reads the outcome of both.
  if (!(status = SourceOnlyWeight()).ok()) return status;
  if (!(status = MouthFeather()).ok()) return status;
  if (!(status = PullField()).ok()) return status;
  if (blur_on_ && !(status = MotionBlur()).ok()) return status;
  return Outputs();
}

void SourceAnchored::FreePlanesBeside(TaskGroup& group) {
  // The task ahead may still be writing its blurs when the registration came out empty.
  ahead_.Wait();
  ReleasePlanesBeside(&group,
                      {&automatic_.low_pass_photograph, &automatic_inputs_.blurs.low_pass, &blurred_});
}

// Writes the total time and copies the record to the caller on every exit.
struct DiagnosticsOnExit {
  Clock::time_point start = Clock::now();
  UhdDetailReprojectionDiagnostics local;
  UhdDetailReprojectionDiagnostics* target;
  explicit DiagnosticsOnExit(UhdDetailReprojectionDiagnostics* t) : target(t) {}
  ~DiagnosticsOnExit() {
    local.total_ms = MsSince(start);
    if (target != nullptr) *target = local;
  }
  DiagnosticsOnExit(const DiagnosticsOnExit&) = delete;
  DiagnosticsOnExit& operator=(const DiagnosticsOnExit&) = delete;
};

// The pointer tests are gathered first, so the size tests after them never follow a null.
bool ValidInput(const UhdDetailReprojectionInput& in) {
  const bool given = in.neutral_decode != nullptr && in.edited_decode != nullptr &&
                     in.edited_visibility != nullptr && in.source != nullptr;
  return given && in.neutral_decode->size() == kDecodeValues && in.edited_decode->size() == kDecodeValues &&
         in.edited_visibility->size() == kVisibilityValues &&
         (in.neutral_visibility == nullptr || in.neutral_visibility->size() == kVisibilityValues) &&
         in.source->valid() && std::isfinite(in.activation) && in.activation >= 0.0 &&
         std::isfinite(in.head_pose_coverage) && in.head_pose_coverage >= 0.0 &&
         in.head_pose_coverage <= 1.0 && in.pixel_policy.mouth >= 0 && in.pixel_policy.mouth <= 2 &&
         in.pixel_policy.eyes >= 0 && in.pixel_policy.eyes <= 1;
}

Status Reproject(const UhdDetailReprojectionInput& input, std::vector<float>& detail,
                 UhdDetailReprojectionDiagnostics& diag, const UhdDetailExecutionOptions& options,
                 const UhdDetailReprojectionOutputs& outputs) {
  if (!ValidInput(input)) return Invalid("UHD detail reprojection received invalid inputs.");
  if (CancelRequested(options.cancel)) return Cancelled();
  const cv::Mat neutral = GridView(*input.neutral_decode, CV_32FC3);
  const cv::Mat edited = GridView(*input.edited_decode, CV_32FC3);
  if (input.neutral_visibility != nullptr && !AllFinite(*input.neutral_visibility)) {
    return Invalid("UHD detail received nonfinite neutral visibility.");
  }
  if (input.source->photograph.empty()) return Invalid("UHD detail requires the prepared native photograph.");
  // A caller that wants the components and takes the pull field composes the detail itself, so
  // detail stays empty on this path.
  if (options.component_outputs && outputs.pull_field != nullptr) {
    return ReprojectSourceAnchoredDetail(input, neutral, edited, diag, options, outputs, nullptr);
  }
  UhdDetailExecutionOptions components = options;
  components.component_outputs = true;
  std::vector<float> weight_map;
  std::vector<float> pull_field;
  std::vector<float> correction;
  // The composition needs the weights and the pull field whether the caller asked for them or not,
  // so they go to locals first. The remaining outputs are still written straight to the caller's
  // vectors.
  UhdDetailReprojectionOutputs local = outputs;
  local.weight_map = &weight_map;
  local.pull_field = &pull_field;
  local.temporal_correction = &correction;
  Status status = ReprojectSourceAnchoredDetail(input, neutral, edited, diag, components, local, nullptr);
  if (!status.ok()) return status;
  const Clock::time_point start = Clock::now();
  // The photograph already holds the temporal correction: adding it again would count it twice
  // where the pull field carries edited content and once elsewhere.
  status = ComposeSourcePullField(*input.source, pull_field, {}, weight_map, detail);
  diag.detail_fusion_ms = MsSince(start);
  if (!status.ok()) return status;
  if (CancelRequested(options.cancel)) {
    detail.clear();
    return Cancelled();
  }
  // Handed over after the last cancel poll, so these three reach the caller only with an ok
  // status.
  if (outputs.weight_map != nullptr) *outputs.weight_map = std::move(weight_map);
  if (outputs.pull_field != nullptr) *outputs.pull_field = std::move(pull_field);
  if (outputs.temporal_correction != nullptr) *outputs.temporal_correction = std::move(correction);
  return Status::Ok();
}

}  // namespace

// Three times the longest warp plus 8, held between 16 and 96 pixels: 10 gives 38, 0 gives 16, 40
// would give 128 and is cut to 96. A non-finite length takes the widest ring.
double UhdMouthFeatherRadius(double longest_warp) {
  return std::isfinite(longest_warp) ? std::clamp(3.0 * longest_warp + 8.0, 16.0, 96.0) : 96.0;
}

Status ReprojectSourceAnchoredDetail(const UhdDetailReprojectionInput& input, const cv::Mat& neutral,
                                     const cv::Mat& edited, UhdDetailReprojectionDiagnostics& diagnostics,
                                     const UhdDetailExecutionOptions& options,
                                     const UhdDetailReprojectionOutputs& outputs,
                                     const UhdGeneratedCoverageSource* coverage) {
  // The run's tasks read the caller's buffers. They are joined when run is destroyed, so none is
  // still running once this function returns.
  SourceAnchored run(input, neutral, edited, diagnostics, options, outputs, coverage);
  const Status status = run.Run();
  if (status.ok() && options.release != nullptr) run.FreePlanesBeside(*options.release);
  return status;
}

// Pulls both edit flows towards a stabilized motion, cell by cell. With neither pointer given
// there is nothing to do; one without the other is an error. All values are checked before the
// first write, so a rejected input leaves the flows unchanged.
Status BlendStabilizedEditFlow(const UhdDetailReprojectionInput& input, cv::Mat& forward, cv::Mat& backward) {
  const std::vector<float>* motion = input.stabilized_edit_motion;
  const std::vector<float>* amount = input.stabilized_edit_motion_amount;
  if (motion == nullptr && amount == nullptr) return Status::Ok();
  auto is_flow = [](const cv::Mat& m) { return m.rows == kGrid && m.cols == kGrid && m.type() == CV_32FC2; };
  if (motion == nullptr || amount == nullptr || motion->size() != kCells * 4 || amount->size() != kCells ||
      !is_flow(forward) || !is_flow(backward)) {
    return Invalid("Stabilized UHD edit motion must be 512 x 512 with an amount.");
  }
  const bool ok = AllFinite(*motion) && std::all_of(amount->begin(), amount->end(), [](float a) {
                    return std::isfinite(a) && a >= 0.0f && a <= 1.0f;
                  });
  if (!ok) return Invalid("Stabilized UHD edit motion must be finite with an amount in [0,1].");
  const cv::Mat stabilized = GridView(*motion, CV_32FC4);
  const cv::Mat weights = GridView(*amount, CV_32FC1);
  // Pixels are independent, so the row loop's split gives the one-thread values.
  ForRows(kGrid, kGrid, [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      const cv::Vec4f* s = stabilized.ptr<cv::Vec4f>(y);
      const float* a = weights.ptr<float>(y);
      cv::Vec2f* f = forward.ptr<cv::Vec2f>(y);
      cv::Vec2f* b = backward.ptr<cv::Vec2f>(y);
      for (int x = 0; x < kGrid; ++x) {
        if (!(a[x] > 0.0f)) continue;
        // Channels 0 and 1 are the forward offset, 2 and 3 the backward one. An amount of 0.25
        // moves an offset of 4 towards 8 by a quarter of the way, to 5.
        f[x] += (cv::Vec2f(s[x][0], s[x][1]) - f[x]) * a[x];
        b[x] += (cv::Vec2f(s[x][2], s[x][3]) - b[x]) * a[x];
      }
    }
  });
  return Status::Ok();
}

Status ComposeSourcePullField(const UhdDetailSource& source, std::span<const float> pull_field,
                              std::span<const float> temporal_correction, std::span<const float> weight_map,
                              std::vector<float>& out) {
  out.clear();
  const int n = source.dimension;
  if (!source.valid() || source.photograph.empty() || (!weight_map.empty() && weight_map.size() != kCells)) {
    return Invalid("UHD detail composition received an invalid source or weight map.");
  }
  CropTransform crop;
  // This crop maps the whole N x N photograph onto the 512 grid with no rotation or shift, so the
  // general warp can be used on it: N = 1024 gives down = 0.5 and up = 2.
  const double down = 512.0 / n;
  const double up = n / 512.0;
  crop.forward = {down, 0, 0, 0, down, 0, 0, 0, 1};
  crop.inverse = {up, 0, 0, 0, up, 0, 0, 0, 1};
  crop.center_x = crop.center_y = n / 2.0;
  crop.size = n;
  crop.angle = 0.0;
  crop.crop_size = 512;
  std::vector<float> buffer(static_cast<std::size_t>(n) * n * 3, 0.0f);
  const FloatImageView photograph{source.photograph.data(), n, n, 3, static_cast<std::int64_t>(n) * 3, false};
  const MutableFloatImageView target{buffer.data(), n, n, 3, static_cast<std::int64_t>(n) * 3};
  const Status status = WarpOriginalSourceRoi({.source = photograph,
                                               .crop = crop,
                                               .pull_field = pull_field,
                                               .native_temporal_correction = temporal_correction,
                                               .decoded_size = n,
                                               .encoding = HostEncoding::kSrgb,
                                               .output = target});
  if (!status.ok()) return status;
  if (weight_map.empty()) {
    buffer = source.photograph;
  } else {
    const cv::Mat weights(kGrid, kGrid, CV_32FC1, const_cast<float*>(weight_map.data()));
    const float e = static_cast<float>(n) / 512.0f;
    ParallelForRows(cv::Range(0, n), [&](const cv::Range& rows) {
      for (int y = rows.start; y < rows.end; ++y) {
        for (int x = 0; x < n; ++x) {
          // Where the weight is not positive the photograph's own values are copied back, so
          // untouched areas come out bit for bit. The lookup is interpolated: at N = 2048, native
          // x = 10 reads position 2.5, and either neighbour's weight keeps the warped pixel.
          if (Sample1(weights, static_cast<float>(x) / e, static_cast<float>(y) / e) > 0.0f) continue;
          const std::size_t i = (static_cast<std::size_t>(y) * n + x) * 3;
          std::copy_n(source.photograph.data() + i, 3, buffer.data() + i);
        }
      }
    });
  }
  // Given to the caller only when complete; an error before this leaves out empty.
  out = std::move(buffer);
  return Status::Ok();
}

Status ReprojectUhdDetail(const UhdDetailReprojectionInput& input, std::vector<float>& detail,
                          UhdDetailReprojectionDiagnostics* diagnostics,
                          const UhdDetailExecutionOptions& options,
                          const UhdDetailReprojectionOutputs& outputs) {
  DiagnosticsOnExit diag(diagnostics);
  detail.clear();
  ClearOutputs(outputs);
  Status status;
  // Exceptions kept by the tasks ahead are thrown again inside this call, so they are handled like
  // those of the calling thread.
  try {
    status = Reproject(input, detail, diag.local, options, outputs);
  } catch (const cv::Exception& e) {
    status = Status::Error(StatusCode::kInternal, std::string("UHD detail reprojection failed: ") + e.what());
  } catch (const std::bad_alloc&) {
    status = Status::Error(StatusCode::kInternal, "UHD detail reprojection ran out of memory.");
  }
  // The run may already have filled some of the caller's vectors when it failed, so they are
  // emptied a second time.
  if (!status.ok()) {
    detail.clear();
    ClearOutputs(outputs);
  }
  return status;
}

Status ReprojectUhdDetail(const UhdDetailReprojectionInput& input, std::vector<float>& detail) {
  return ReprojectUhdDetail(input, detail, nullptr, UhdDetailExecutionOptions{},
                            UhdDetailReprojectionOutputs{});
}

}  // namespace quorbelix
