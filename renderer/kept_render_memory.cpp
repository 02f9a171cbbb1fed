/*
 * Passes one release request on to three separate stores; another kept store would need its call
 * added here.
 */
#include "renderer/kept_render_memory.h"

#include "compositing/composite_planes.h"
#include "detail/uhd/kept_detail_memory.h"
#include "renderer/host_frame_conversion.h"

namespace quorbelix::native {

void ReleaseKeptRenderMemory() noexcept {
  ReleaseKeptDetailMemory();
  ReleaseCompositePlanes();
  ReleaseKeptHostConversions();
}

}  // namespace quorbelix::native
