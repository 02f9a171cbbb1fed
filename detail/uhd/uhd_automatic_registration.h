#pragma once
// Auto registration: for every pixel of the 512 x 512 edited generation, the displacement to the
// matching place of the neutral generation (which still looks like the photograph), from the
// feature geometry, the edit motion and DIS optical flow; its texture-weighted regularisation; and
// the agreement map of two renderings.
//
// Fields are 512 x 512 CV_32FC2 displacements in crop pixels: pixel (x, y) corresponds to
// (x + d.x, y + d.y) of the other image. Generations are 512 x 512 CV_32FC3 RGB. Every operation
// owns its images and reads its inputs only, so keyframe workers may run them at once. Callee
// failures (envelope, visibility, source-only warp) are returned unchanged; cancellation is
// code 1 "UHD detail processing was cancelled.".

#include <opencv2/core.hpp>

#include "core/status.h"
#include "detail/features/uhd_feature_geometry.h"
#include "detail/features/uhd_feature_shapes.h"
#include "detail/features/uhd_source_only_warp.h"
#include "imaging/row_blocks.h"

namespace quorbelix {

// The mouth edge width / interior scale of a native side: clamp(1280 / max(native, 512), 0.5, 8).
double UhdMouthEdgeWidth(int native_size);

// The whole estimate of one keyframe: envelope, visibility, starting field and DIS registration.
// forward: edited to neutral, backward: neutral to edited. out is released first. Code 7 "Auto
// registration needs finite 512 x 512 generations, edit motion and a native size." for bad input,
// 11 "Auto registration is not finite." when the flow was not finite.
Status EstimateUhdAutomaticRegistration(const UhdFeatureGeometry& geometry, const cv::Mat& edited,
                                        const cv::Mat& neutral, const cv::Mat& forward,
                                        const cv::Mat& backward, int native_size, cv::Mat& out,
                                        const CancelCallback& cancel);

// A starting field with the mouth warped from the source by the source-only warp (Automatic mouth
// and eyes), moved toward it by the mouth's reliability, and the interior map of mouth cells the
// warp handed to the generated mouth (scaled likewise). Both outputs stay empty when the warp
// guides no region. distortion receives the warp's automatic mouth distortion.
// mouth_spline: optional, the mouth's spline values made ahead (PrepareAutomaticMouthSpline).
// geometry_ahead: optional, the warp's geometry parts made ahead for this geometry with the
// default pixel policy (PrepareUhdSourceOnlyWarpGeometry, see AutomaticMouthStartPolicy).
Status AutomaticMouthStart(const UhdFeatureGeometry& geometry, const cv::Mat& base, int native_size,
                           cv::Mat& start, cv::Mat& interior, double& distortion,
                           const CancelCallback& cancel, uhd::FeatureMapValues* mouth_spline = nullptr,
                           UhdSourceOnlyWarpGeometry* geometry_ahead = nullptr);

// The pixel policy the mouth start's warp is built with (the Automatic mouth alone).
inline constexpr UhdFeaturePixelPolicy AutomaticMouthStartPolicy() { return UhdFeaturePixelPolicy{}; }

// DIS flow (medium preset, 10 variational refinement iterations) between the edited generation and
// the neutral one warped by the seed (relaxed over the interior map's cells first), smoothed and
// composed with the seed. carried and carried_weight (given together or not at all) start the flow
// at (carried - seed)·weight when that is finite. A flow that is not finite leaves out empty with
// success.
Status RegisterAutomaticDetail(const cv::Mat& edited, const cv::Mat& neutral, const cv::Mat& seed,
                               const cv::Mat& interior, cv::Mat& out, const CancelCallback& cancel,
                               const cv::Mat* carried = nullptr, const cv::Mat* carried_weight = nullptr);

// Registrations with no carried start keep up to two DIS instances (about 12 MB each at
// 512 x 512) between calls, so that the next such registration reuses their planes. This frees the
// idle ones; a registration running now keeps its own and may give it back after. Safe from any
// thread at any time.
void ReleaseAutomaticRegistrationFlows() noexcept;
// The DIS instances idle between registrations now.
int KeptAutomaticRegistrationFlows();

// Textured places keep their registration, flat places take the texture-weighted Gaussian
// (sigma 12) neighbourhood average. softness: a Gaussian sigma on the gradient magnitude, 0 for
// none. Code 7 "Auto's detail placement needs 512 x 512 images and a softness of at least zero.".
Status RegularizeAutomaticRegistration(const cv::Mat& image, double softness, cv::Mat& registration);

// What the regularisation reads from the image alone: the texture weight t (512 x 512 CV_32FC1),
// t + 0.01 and its sigma-12 Gaussian, the denominator of the neighbourhood average. Prepared from
// the image ahead of the registration (while the registration is still being estimated), it gives
// the registration the very values the one-call form gives.
struct AutomaticRegistrationTexture {
  cv::Mat texture;
  cv::Mat lifted;
  cv::Mat denominator;
};

// The texture of an image and softness, as above; out is emptied first. The one-call form's code 7
// for a bad image or softness, code 11 with OpenCV's text for its errors.
Status PrepareAutomaticRegistrationTexture(const cv::Mat& image, double softness,
                                           AutomaticRegistrationTexture& out);

// The regularisation of a registration with a prepared texture. Code 7 (the one-call form's
// sentence) when the texture is not a prepared one or the registration is not 512 x 512 CV_32FC2.
Status RegularizeAutomaticRegistration(const AutomaticRegistrationTexture& texture, cv::Mat& registration);

// Per-pixel agreement (0..1, CV_32FC1) of two equal RGB float images: 1 where their luma agrees
// after a local gain match, lowered where they mismatch or are textured but decorrelated.
// Code 7 "Auto's detail agreement needs two equal RGB float images.".
Status AutomaticDetailAgreement(const cv::Mat& first, const cv::Mat& second, cv::Mat& out);

// The first image's part of that agreement, which can be made before the second exists: its luma
// in double precision and the luma's square. OpenCV's errors escape to the caller.
struct AgreementLuma {
  cv::Mat luma;
  cv::Mat squared;
};
AgreementLuma PrepareAgreementLuma(const cv::Mat& first);
// The agreement with the first image's part prepared from the same image: the same map, and code
// 7 (the one-call form's sentence) when the part is not a prepared one of the second's size.
Status AutomaticDetailAgreement(const AgreementLuma& first, const cv::Mat& second, cv::Mat& out);

}  // namespace quorbelix
