#pragma once
// The Auto detail placement's records: the carried registration from neighbouring frames as a
// seed and as a blend target, and the AutomaticDetail the pull field reads (a registration onto
// the photograph, a per-pixel weight of how much photographed detail to add, and the low-pass
// photograph). Failures are Status values; a cancelled build is code 1 "UHD detail processing was
// cancelled." and leaves the record empty.

#include <opencv2/core.hpp>

#include "core/status.h"
#include "detail/uhd/uhd_automatic_registration.h"
#include "detail/uhd/uhd_detail_reprojection.h"

namespace quorbelix {

// The carried registration (input field 20) with its amount (field 21, else field 19) as 512 x 512
// views without copies, when some amount is above 0; both outputs empty otherwise or without a
// carried registration. Code 7 "A carried Auto registration must be 512 x 512 with an amount." or
// "A carried Auto registration must be finite with an amount in [0,1].".
Status CarriedRegistrationSeed(const UhdDetailReprojectionInput& input, cv::Mat& seed, cv::Mat& amount);

// Moves the registration (512 x 512 CV_32FC2) toward the carried one by its amount (1 replaces
// it). Without a carried registration nothing changes, unless field 21 is given alone: code 7 "A
// carried Auto registration amount needs a carried registration.".
Status BlendStabilizedRegistration(const UhdDetailReprojectionInput& input, cv::Mat& registration);

// Builds the Auto detail from a registration on the generated grid: the photograph (N x N
// CV_32FC3) low-passed with sigma 0.8·e and registered onto the working edited image Z, their
// agreement, the lip contact exclusion, the interior map and the eyes that close in the edit
// giving the weight. geometry may be null. Raises this thread's UHD scratch peak by the contact
// distance map's bytes.
Status BuildAutomaticDetail(const UhdFeatureGeometry* geometry, const cv::Mat& edited, cv::Mat registration,
                            const cv::Mat& interior, const cv::Mat& photograph, float dx, float dy, float e,
                            AutomaticDetail& out, const CancelCallback& cancel);

// What the build reads from Z and the photograph alone: the low-pass photograph (sigma 0.8·e) and
// Z's part of the agreement, made from Z's agreement blur (sigma 1.5), so that a caller can make
// them while the registration is still being estimated. OpenCV's errors escape to the caller.
struct AutomaticDetailBlurs {
  cv::Mat low_pass;
  AgreementLuma edited_luma;
};
void BlurAutomaticDetailInputs(const cv::Mat& edited, const cv::Mat& photograph, float e,
                               AutomaticDetailBlurs& out);

// The build with those blurs made ahead from the same Z, photograph and e: the same record as the
// form above.
Status BuildAutomaticDetail(const UhdFeatureGeometry* geometry, const cv::Mat& edited, cv::Mat registration,
                            const cv::Mat& interior, const AutomaticDetailBlurs& blurs, float dx, float dy,
                            float e, AutomaticDetail& out, const CancelCallback& cancel);

}  // namespace quorbelix
