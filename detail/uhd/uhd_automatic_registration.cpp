#include "detail/uhd/uhd_automatic_registration.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <new>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "detail/features/uhd_feature_support.h"
#include "detail/features/uhd_feature_visibility.h"
#include "detail/features/uhd_source_only_warp.h"
#include "detail/uhd/uhd_detail_reprojection.h"
#include "imaging/row_blocks.h"
#include "imaging/stripe_filters.h"
#include "platform/never_destroyed.h"

namespace quorbelix {
namespace {

constexpr const char* kRegistrationInvalid =
    "Auto registration needs finite 512 x 512 generations, edit motion and a native size.";
constexpr const char* kRegularizeInvalid =
    "Auto's detail placement needs 512 x 512 images and a softness of at least zero.";
constexpr const char* kAgreementInvalid = "Auto's detail agreement needs two equal RGB float images.";

bool IsCrop(const cv::Mat& m, int type) {
  return m.rows == kUhdDetailGrid && m.cols == kUhdDetailGrid && m.type() == type;
}

Status Cancelled() { return Status::Error(StatusCode::kCancelled, kUhdDetailCancelledMessage); }

// The identity map plus a displacement field, for cv::remap; pixels are independent, so the row
// loop's split gives the one-thread values.
cv::Mat DisplacedMap(const cv::Mat& field) {
  cv::Mat map(field.size(), CV_32FC2);
  ForRows(field.rows, field.cols, [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      const cv::Vec2f* f = field.ptr<cv::Vec2f>(y);
      cv::Vec2f* m = map.ptr<cv::Vec2f>(y);
      for (int x = 0; x < field.cols; ++x)
        m[x] = cv::Vec2f(static_cast<float>(x) + f[x][0], static_cast<float>(y) + f[x][1]);
    }
  });
  return map;
}

cv::Mat Grey8(const cv::Mat& rgb) {
  cv::Mat bytes;
  rgb.convertTo(bytes, CV_8UC3, 255.0);
  cv::Mat grey;
  cv::cvtColor(bytes, grey, cv::COLOR_RGB2GRAY);
  return grey;
}

cv::Ptr<cv::DISOpticalFlow> NewRegistrationFlow() {
  cv::Ptr<cv::DISOpticalFlow> flow = cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_MEDIUM);
  flow->setVariationalRefinementIterations(10);
  return flow;
}

// DIS instances kept between registrations that start from scratch. Making one and running it
// allocates its pyramids, its gradients and its refinement planes afresh, each page faulted in
// while the registration waits; a kept instance writes into those it already has. A call with no
// starting flow rebuilds every buffer it reads from its two images, so a kept instance gives the
// flow a new one gives. An instance handed a starting flow keeps that flow's pyramid and reads it
// again in its later calls, so such an instance is never kept. Each instance serves one
// registration at a time; at most kKeptFlows stay idle.
class KeptRegistrationFlows {
 public:
  static constexpr std::size_t kKeptFlows = 2;

  KeptRegistrationFlows() { idle_.reserve(kKeptFlows); }

  cv::Ptr<cv::DISOpticalFlow> Take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        cv::Ptr<cv::DISOpticalFlow> flow = std::move(idle_.back());
        idle_.pop_back();
        return flow;
      }
    }
    return NewRegistrationFlow();
  }

  // Keeps the instance unless kKeptFlows are idle already; one not kept stays with the caller, who
  // frees it out of the lock.
  void Give(cv::Ptr<cv::DISOpticalFlow>&& flow) noexcept {
    std::lock_guard lock(mutex_);
    if (idle_.size() < kKeptFlows) idle_.push_back(std::move(flow));
  }

  // The instances are freed out of the lock; the list keeps its capacity.
  void Release() noexcept {
    std::array<cv::Ptr<cv::DISOpticalFlow>, kKeptFlows> freed;
    std::lock_guard lock(mutex_);
    std::move(idle_.begin(), idle_.end(), freed.begin());
    idle_.clear();
  }

  int idle() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(idle_.size());
  }

 private:
  mutable std::mutex mutex_;
  std::vector<cv::Ptr<cv::DISOpticalFlow>> idle_;  // capacity kKeptFlows: Give never allocates
};

// Never destroyed: at exit the statics go before the module's setdown, which releases the idle
// instances, and before a registration still running gives its instance back.
KeptRegistrationFlows& Kept() {
  static KeptRegistrationFlows* const kept = NeverDestroyed(new KeptRegistrationFlows);
  return *kept;
}

// Runs a registration body: OpenCV's errors and exhausted memory become code 11 and release out.
template <typename Body>
Status Guarded(cv::Mat& out, Body&& body) {
  try {
    return body();
  } catch (const cv::Exception& e) {
    out.release();
    return Status::Error(StatusCode::kInternal, e.what());
  } catch (const std::bad_alloc&) {
    out.release();
    return Status::Error(StatusCode::kInternal, "Auto registration ran out of memory.");
  }
}

}  // namespace

double UhdMouthEdgeWidth(int native_size) {
  return std::clamp(1280.0 / std::max(native_size, 512), 0.5, 8.0);
}

Status EstimateUhdAutomaticRegistration(const UhdFeatureGeometry& geometry, const cv::Mat& edited,
                                        const cv::Mat& neutral, const cv::Mat& forward,
                                        const cv::Mat& backward, int native_size, cv::Mat& out,
                                        const CancelCallback& cancel) {
  out.release();
  if (!IsCrop(edited, CV_32FC3) || !IsCrop(neutral, CV_32FC3) || !IsCrop(forward, CV_32FC2) ||
      !IsCrop(backward, CV_32FC2) || native_size < 512 || !FiniteMatrix(edited) || !FiniteMatrix(neutral) ||
      !FiniteMatrix(forward) || !FiniteMatrix(backward)) {
    return Status::Error(StatusCode::kInvalidArgument, kRegistrationInvalid);
  }
  return Guarded(out, [&]() -> Status {
    cv::Mat envelope;
    Status status = BuildUhdFeatureEnvelope(geometry, neutral, edited, envelope, cancel);
    if (!status.ok()) return status;
    UhdFeatureVisibility visibility;
    status =
        BuildUhdFeatureVisibility(geometry, neutral, edited, forward, backward, envelope, visibility, cancel);
    if (!status.ok()) return status;
    cv::Mat base = visibility.source_flow.empty() ? forward.clone() : visibility.source_flow.clone();
    cv::Mat start;
    cv::Mat interior;
    double distortion = 0.0;
    status = AutomaticMouthStart(geometry, base, native_size, start, interior, distortion, cancel);
    if (!status.ok()) return status;
    if (!start.empty()) base = start;
    cv::Mat registration;
    status = RegisterAutomaticDetail(edited, neutral, base, interior, registration, cancel);
    if (!status.ok()) return status;
    if (registration.empty()) return Status::Error(StatusCode::kInternal, "Auto registration is not finite.");
    out = registration;
    return Status::Ok();
  });
}

void ReleaseAutomaticRegistrationFlows() noexcept { Kept().Release(); }

int KeptAutomaticRegistrationFlows() { return Kept().idle(); }

Status AutomaticMouthStart(const UhdFeatureGeometry& geometry, const cv::Mat& base, int native_size,
                           cv::Mat& start, cv::Mat& interior, double& distortion,
                           const CancelCallback& cancel, uhd::FeatureMapValues* mouth_spline,
                           UhdSourceOnlyWarpGeometry* geometry_ahead) {
  start.release();
  interior.release();
  UhdSourceOnlyWarp built;
  const Status status =
      BuildUhdSourceOnlyWarp(geometry,
                             {AutomaticMouthStartPolicy(), &base, UhdMouthEdgeWidth(native_size), cancel,
                              mouth_spline, geometry_ahead},
                             built);
  if (!status.ok()) return status;
  start = built.warp;
  interior = built.interior;
  const UhdSourceOnlyWarpDiagnostics& diagnostics = built.diagnostics;
  distortion = diagnostics.automatic_mouth_distortion;
  if (diagnostics.guided_regions == 0) {
    start.release();
    interior.release();
    return Status::Ok();
  }
  const float reliability = diagnostics.region_reliability[2];
  if (reliability < 1.0f) {
    start = base + (start - base) * reliability;
    if (!interior.empty()) interior *= reliability;
  }
  return Status::Ok();
}

Status RegisterAutomaticDetail(const cv::Mat& edited, const cv::Mat& neutral, const cv::Mat& seed,
                               const cv::Mat& interior, cv::Mat& out, const CancelCallback& cancel,
                               const cv::Mat* carried, const cv::Mat* carried_weight) {
  out.release();
  return Guarded(out, [&]() -> Status {
    // The seed is only read unless the interior's cells are filled into it.
    cv::Mat g = interior.empty() ? seed : seed.clone();
    if (!interior.empty() && !FillGeneratedPullCells(g, interior, cancel)) return Cancelled();
    cv::Mat warped;
    cv::remap(neutral, warped, DisplacedMap(g), cv::noArray(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    const cv::Mat grey_edited = Grey8(edited);
    const cv::Mat grey_neutral = Grey8(warped);
    if (CancelRequested(cancel)) return Cancelled();

    cv::Mat flow;
    if (carried != nullptr && carried_weight != nullptr && !carried->empty() && !carried_weight->empty()) {
      cv::Mat init = *carried - g;
      std::vector<cv::Mat> planes;
      cv::split(init, planes);
      for (cv::Mat& plane : planes) plane = plane.mul(*carried_weight);
      cv::merge(planes, init);
      if (FiniteMatrix(init)) {
        flow = init;
      }
    }
    // DIS starts from the flow it is handed when that has the image's size; an empty one starts from
    // scratch. Only an instance that starts from scratch is kept, and not when its call threw.
    const bool from_scratch = flow.empty();
    cv::Ptr<cv::DISOpticalFlow> dis = from_scratch ? Kept().Take() : NewRegistrationFlow();
    dis->calc(grey_edited, grey_neutral, flow);
    if (from_scratch) Kept().Give(std::move(dis));
    if (!FiniteMatrix(flow)) return Status::Ok();
    StripeGaussianBlur(flow, flow, 2.0, cv::BORDER_REPLICATE, false);
    cv::Mat composed;
    cv::remap(g, composed, DisplacedMap(flow), cv::noArray(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    out = flow + composed;
    if (CancelRequested(cancel)) return Cancelled();
    return Status::Ok();
  });
}

namespace {

// The texture weight t of the image and t + 0.01: OpenCV's errors escape to the caller.
void TextureWeights(const cv::Mat& image, double softness, AutomaticRegistrationTexture& out) {
  cv::Mat grey;
  cv::cvtColor(image, grey, cv::COLOR_RGB2GRAY);
  cv::Mat gx;
  cv::Mat gy;
  cv::Sobel(grey, gx, CV_32F, 1, 0, 3, 1.0, 0.0, cv::BORDER_REFLECT_101);
  cv::Sobel(grey, gy, CV_32F, 0, 1, 3, 1.0, 0.0, cv::BORDER_REFLECT_101);
  cv::Mat magnitude;
  cv::magnitude(gx, gy, magnitude);
  if (softness > 0.0) {
    cv::GaussianBlur(magnitude, magnitude, cv::Size(0, 0), softness, softness, cv::BORDER_REPLICATE);
  }
  cv::Mat texture(magnitude.size(), CV_32FC1);
  for (int y = 0; y < texture.rows; ++y) {
    const float* m = magnitude.ptr<float>(y);
    float* t = texture.ptr<float>(y);
    for (int x = 0; x < texture.cols; ++x) t[x] = static_cast<float>(SmoothRamp(0.1, 0.3, m[x]));
  }
  out.texture = texture;
  out.lifted = texture + 0.01f;
}

constexpr double kWideSigma = 12.0;

void WideBlur(const cv::Mat& in, cv::Mat& out) {
  cv::GaussianBlur(in, out, cv::Size(0, 0), kWideSigma, kWideSigma, cv::BORDER_REPLICATE);
}

// Registration = registration·t + (numerator / denominator)·(1 - t), the numerators being the
// blurred planes of registration·(t + 0.01). The blurs are independent, so they run at once, each
// in stripes over the row loop, which give the whole-image bytes whichever thread computes them.
// The denominator is blurred beside them unless the texture already holds it. The products,
// quotient and sum of each value round to float one by one, in that order, and pixels are
// independent, so the row loop's split gives the one-thread values.
void Regularize(const AutomaticRegistrationTexture& texture, cv::Mat& registration) {
  const int rows = registration.rows;
  const int cols = registration.cols;
  cv::Mat weighted[2] = {cv::Mat(rows, cols, CV_32FC1), cv::Mat(rows, cols, CV_32FC1)};
  ForRows(rows, cols, [&](const cv::Range& range) {
    for (int y = range.start; y < range.end; ++y) {
      const cv::Vec2f* r = registration.ptr<cv::Vec2f>(y);
      const float* lifted = texture.lifted.ptr<float>(y);
      float* wx = weighted[0].ptr<float>(y);
      float* wy = weighted[1].ptr<float>(y);
      for (int x = 0; x < cols; ++x) {
        wx[x] = r[x][0] * lifted[x];
        wy[x] = r[x][1] * lifted[x];
      }
    }
  });
  const bool has_denominator = !texture.denominator.empty();
  cv::Mat blurred[3];
  const cv::Mat sources[3] = {texture.lifted, weighted[0], weighted[1]};
  const int first = has_denominator ? 1 : 0;
  ParallelForRows(cv::Range(first, 3), [&](const cv::Range& range) {
    for (int i = range.start; i < range.end; ++i) {
      StripeGaussianBlur(sources[i], blurred[i], kWideSigma, cv::BORDER_REPLICATE, false);
    }
  });
  const cv::Mat& denominator = has_denominator ? texture.denominator : blurred[0];
  ForRows(rows, cols, [&](const cv::Range& range) {
    for (int y = range.start; y < range.end; ++y) {
      cv::Vec2f* r = registration.ptr<cv::Vec2f>(y);
      const float* t = texture.texture.ptr<float>(y);
      const float* d = denominator.ptr<float>(y);
      const float* bx = blurred[1].ptr<float>(y);
      const float* by = blurred[2].ptr<float>(y);
      for (int x = 0; x < cols; ++x) {
        const float flat = 1.0f - t[x];
        r[x][0] = r[x][0] * t[x] + (bx[x] / d[x]) * flat;
        r[x][1] = r[x][1] * t[x] + (by[x] / d[x]) * flat;
      }
    }
  });
}

bool ValidSoftness(double softness) { return std::isfinite(softness) && softness >= 0.0; }

}  // namespace

Status RegularizeAutomaticRegistration(const cv::Mat& image, double softness, cv::Mat& registration) {
  if (!IsCrop(image, CV_32FC3) || !IsCrop(registration, CV_32FC2) || !ValidSoftness(softness)) {
    return Status::Error(StatusCode::kInvalidArgument, kRegularizeInvalid);
  }
  try {
    AutomaticRegistrationTexture texture;
    TextureWeights(image, softness, texture);
    Regularize(texture, registration);
    return Status::Ok();
  } catch (const cv::Exception& e) {
    return Status::Error(StatusCode::kInternal, e.what());
  }
}

Status PrepareAutomaticRegistrationTexture(const cv::Mat& image, double softness,
                                           AutomaticRegistrationTexture& out) {
  out = AutomaticRegistrationTexture{};
  if (!IsCrop(image, CV_32FC3) || !ValidSoftness(softness)) {
    return Status::Error(StatusCode::kInvalidArgument, kRegularizeInvalid);
  }
  try {
    AutomaticRegistrationTexture texture;
    TextureWeights(image, softness, texture);
    WideBlur(texture.lifted, texture.denominator);
    out = texture;
    return Status::Ok();
  } catch (const cv::Exception& e) {
    return Status::Error(StatusCode::kInternal, e.what());
  }
}

Status RegularizeAutomaticRegistration(const AutomaticRegistrationTexture& texture, cv::Mat& registration) {
  if (!IsCrop(texture.texture, CV_32FC1) || !IsCrop(texture.lifted, CV_32FC1) ||
      !IsCrop(texture.denominator, CV_32FC1) || !IsCrop(registration, CV_32FC2)) {
    return Status::Error(StatusCode::kInvalidArgument, kRegularizeInvalid);
  }
  try {
    Regularize(texture, registration);
    return Status::Ok();
  } catch (const cv::Exception& e) {
    return Status::Error(StatusCode::kInternal, e.what());
  }
}

AgreementLuma PrepareAgreementLuma(const cv::Mat& first) {
  AgreementLuma out;
  cv::transform(first, out.luma, cv::Matx13f(0.2126f, 0.7152f, 0.0722f));
  out.luma.convertTo(out.luma, CV_64F);
  out.squared = out.luma.mul(out.luma);
  return out;
}

namespace {

Status Agreement(const AgreementLuma& first, const cv::Mat& second, cv::Mat& out) {
  try {
    const AgreementLuma other = PrepareAgreementLuma(second);
    const cv::Mat& la = first.luma;
    const cv::Mat& lb = other.luma;
    const cv::Mat& aa = first.squared;
    const cv::Mat& bb = other.squared;
    const cv::Mat ab = la.mul(lb);
    // The nine local means are independent, so they run at once, each on one worker; a mean's
    // values do not depend on the thread that computes it.
    struct BoxMean {
      const cv::Mat* image;
      int side;
      cv::Mat mean;
    };
    BoxMean means[] = {{&la, 7, {}},  {&lb, 7, {}},  {&aa, 7, {}},  {&bb, 7, {}}, {&ab, 7, {}},
                       {&la, 31, {}}, {&lb, 31, {}}, {&aa, 31, {}}, {&bb, 31, {}}};
    ParallelForRows(cv::Range(0, static_cast<int>(std::size(means))), [&](const cv::Range& range) {
      for (int i = range.start; i < range.end; ++i) {
        BoxMean& m = means[i];
        cv::boxFilter(*m.image, m.mean, CV_64F, cv::Size(m.side, m.side), cv::Point(-1, -1), true,
                      cv::BORDER_REPLICATE);
      }
    });
    const cv::Mat &ma7 = means[0].mean, &mb7 = means[1].mean, &aa7 = means[2].mean, &bb7 = means[3].mean,
                  &ab7 = means[4].mean;
    const cv::Mat &ma31 = means[5].mean, &mb31 = means[6].mean, &aa31 = means[7].mean, &bb31 = means[8].mean;
    cv::Mat result(second.size(), CV_32FC1);
    // Pixels are independent, so the row loop's split writes the sequential values.
    ForRows(result.rows, result.cols, [&](const cv::Range& rows) {
      for (int y = rows.start; y < rows.end; ++y) {
        float* r = result.ptr<float>(y);
        for (int x = 0; x < result.cols; ++x) {
          const double a = la.at<double>(y, x);
          const double b = lb.at<double>(y, x);
          const double mua = ma31.at<double>(y, x);
          const double mub = mb31.at<double>(y, x);
          const double va = std::max(aa31.at<double>(y, x) - mua * mua, 0.0);
          const double vb = std::max(bb31.at<double>(y, x) - mub * mub, 0.0);
          const double gain = std::clamp(std::sqrt((va + 1e-6) / (vb + 1e-6)), 1.0 / 3.0, 3.0);
          const double mismatch = std::abs((a - mua) - gain * (b - mub));
          const double u = std::isfinite(mismatch) ? SmoothRamp(0.05, 0.12, mismatch) : 0.0;
          const double ea = ma7.at<double>(y, x);
          const double eb = mb7.at<double>(y, x);
          const double sa = std::max(aa7.at<double>(y, x) - ea * ea, 0.0);
          const double sb = std::max(bb7.at<double>(y, x) - eb * eb, 0.0);
          const double w = SmoothRamp(0.004, 0.012, std::sqrt(std::min(sa, sb)));
          const double c = (ab7.at<double>(y, x) - ea * eb) / std::sqrt(sa * sb + 1e-10);
          const double decorrelation = SmoothRamp(0.15, 0.45, 1.0 - c);
          r[x] = static_cast<float>((1.0 - u) * (1.0 - w * decorrelation));
        }
      }
    });
    out = result;
    return Status::Ok();
  } catch (const cv::Exception& e) {
    out.release();
    return Status::Error(StatusCode::kInternal, e.what());
  }
}

}  // namespace

Status AutomaticDetailAgreement(const cv::Mat& first, const cv::Mat& second, cv::Mat& out) {
  out.release();
  if (first.empty() || first.type() != CV_32FC3 || second.type() != CV_32FC3 ||
      first.size() != second.size()) {
    return Status::Error(StatusCode::kInvalidArgument, kAgreementInvalid);
  }
  AgreementLuma prepared;
  try {
    prepared = PrepareAgreementLuma(first);
  } catch (const cv::Exception& e) {
    return Status::Error(StatusCode::kInternal, e.what());
  }
  return Agreement(prepared, second, out);
}

Status AutomaticDetailAgreement(const AgreementLuma& first, const cv::Mat& second, cv::Mat& out) {
  out.release();
  if (first.luma.empty() || first.luma.type() != CV_64FC1 || first.squared.type() != CV_64FC1 ||
      second.type() != CV_32FC3 || first.luma.size() != second.size() ||
      first.squared.size() != second.size()) {
    return Status::Error(StatusCode::kInvalidArgument, kAgreementInvalid);
  }
  return Agreement(first, second, out);
}

}  // namespace quorbelix
