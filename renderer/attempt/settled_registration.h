#pragma once
// The registration offset that places the generated face on the source face at the paste-back:
// a shift (dx, dy) in crop pixels, as the first two fields of a NeutralAlignmentResult.
//
// Threading: the attempt's render worker thread; the prepared-source cache locks itself.

#include <cstdint>

#include "imaging/face_alignment.h"
#include "inference/liveportrait/decoder_descriptors.h"
#include "renderer/prepared_source_cache.h"
#include "tracking/face_selection.h"

namespace quorbelix::native {

struct SettledRegistration {
  double dx = 0.0;
  double dy = 0.0;
  bool found = false;
};

// What the attempt hands the resolution.
struct SettledRegistrationInputs {
  bool neutral_matches_decoder = false;              // the attempt's neutral decode is of the current decoder
  inference::LivePortraitDecoderDescriptor decoder;  // the current decoder
  const NeutralAlignmentResult* neutral_alignment = nullptr;  // the neutral decode's; null without one
  NeutralAlignmentResult smoothed;                            // the smoothed alignment (its valid flag)

  // ---- The same frame at another render scale ----
  const PreparedSourceCache* prepared_sources = nullptr;  // may be null: nothing found there
  std::uint64_t prepared_epoch = 0;                       // read when the attempt began
  double frame_time = 0.0;
  double downsample_x = 1.0;
  double downsample_y = 1.0;
  bool single_frame_source = false;
  std::int32_t face_selection = 0;
  NormalizedDetectionInsets detection_insets;
};

// Only for a neutral decode of the current decoder or a preview or economy decoder: with a
// neutral decode, the smoothed alignment when valid, else the decode's own when valid; without
// one (and not a single-frame source), the neutral registration settled for this frame at another
// downsample. Writes `out` and sets its found flag when one of them applies; otherwise leaves
// `out` untouched.
void ResolveSettledRegistration(const SettledRegistrationInputs& inputs, SettledRegistration& out);

}  // namespace quorbelix::native
