/*
 * Releases the pre-render record and words the reason why a frame passes through unchanged.
 */
#include "host/adobe/ae_smart_pre_render.h"

#include "host/adobe/ae_guid_mix.h"

namespace quorbelix::adobe {

// The pointer must come from a new of AePreRenderData: the cast restores the type delete needs to
// run the right destructor. Null does nothing.
void DeleteAePreRenderData(void* pre_render_data) { delete static_cast<AePreRenderData*>(pre_render_data); }

std::string_view AfterEffectsPassThroughMessage(const AePreRenderData& record) {
  switch (record.pass_through_reason) {
    case AePassThroughReason::kSourceNotEditable: return ae::AeSourceMessage(record.source_kind);
    case AePassThroughReason::kNotCertified:
      return "Quorbelix has not certified this footage yet, so it passes through unchanged. Choose "
             "\"Rights and Generated-Detail Models...\" in Quorbelix Setup to certify it.";
    case AePassThroughReason::kFieldRender:
      return "Quorbelix supports only progressive media; interlaced clips pass through unmodified.";
    case AePassThroughReason::kNonSquare:
      return "Quorbelix requires square pixels at an equal horizontal and vertical resolution; this layer "
             "passes through unmodified.";
    // Any other reason gives an empty view, which means there is nothing to tell.
    default: return {};
  }
}

}  // namespace quorbelix::adobe
