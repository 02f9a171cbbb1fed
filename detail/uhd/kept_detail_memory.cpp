/*
 * Forwards one call to the release function of each kept store; being noexcept, it ends the
 * program should one of them throw.
 */
#include "detail/uhd/kept_detail_memory.h"

#include "detail/features/feature_planes.h"
#include "detail/flow/farneback_cpu.h"
#include "detail/uhd/uhd_automatic_registration.h"
#include "detail/uhd/uhd_detail_source.h"
#include "detail/uhd/uhd_neighbour_crop.h"

namespace quorbelix {

void ReleaseKeptDetailMemory() noexcept {
  ReleaseFarnebackScratch();
  ReleaseFeaturePlanes();
  ReleaseAutomaticRegistrationFlows();
  ReleaseUhdCropWindows();
  ReleaseUhdSourcePlanes();
}

}  // namespace quorbelix
