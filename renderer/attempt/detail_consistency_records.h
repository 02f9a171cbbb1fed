#pragma once
// What the temporal detail step of a render attempt (detail consistency, face alignment and the
// feature trajectory) hands to the stages after it: motion blur and UHD application read the
// alignment offset, the transfer field and the source flows; the paste-back reads the
// decoder-match flag; generated detail reads the enhanced neighbours. Two results live where every
// later stage reads them: the step's current generation replaces the attempt's edited decode
// (AttemptDecode::edited), and its support mask becomes the paste support
// (AttemptPasteRecord::support).
//
// Plain data; the attempt's render worker thread only.

#include <optional>
#include <vector>

#include "detail/uhd/detail_consistency.h"
#include "imaging/face_alignment.h"
#include "renderer/attempt/canonical_preparation.h"
#include "renderer/attempt/detail_neighbour_flows.h"
#include "renderer/attempt/feature_trajectory_stage.h"

namespace quorbelix::native {

struct DetailConsistencyRecords {
  // The prepared source's neutral decode comes from the decoder of this attempt's edited decode
  // (graph, backend, runtime set and both dimensions); the paste registration reads it too.
  bool neutral_matches_decoder = false;
  // The smoothed alignment offset (valid), when smoothing over the neighbours succeeded.
  std::optional<NeutralAlignmentResult> alignment_offset;
  UhdDetailTransferField transfer_field;
  // The stabiliser's source flows, held for UHD reprojection only with a UHD native dimension.
  std::vector<DetailSourceFlow> source_flows;
  // The accepted neighbours as enhanced-detail stabilisation reads them, in window order.
  std::vector<EnhancedNeighborInput> enhanced_neighbours;

  // The feature trajectory runs once per attempt: its done flag, its landmarks and the storage
  // of its stabilised payloads. The UHD application calls it again when this step was skipped.
  FeatureTrajectoryState feature_trajectory;
  // The current frame's 512 footage crop, sampled once per attempt.
  CurrentFootageCrop footage;
  // The flows the step measured or reused for its neighbours.
  DetailFlowCounters flows;
};

}  // namespace quorbelix::native
