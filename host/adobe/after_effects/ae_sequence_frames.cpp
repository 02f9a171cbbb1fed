/*
 * Builds the rights source of an image sequence from the host's list of its files, asking the
 * effect instance for a remembered list first.
 */
#include "host/adobe/after_effects/ae_sequence_frames.h"

namespace quorbelix::adobe {

std::shared_ptr<const rights::RightsSequenceSource> AfterEffectsSequenceFrames(
    const PF_InData* in_data, const ae::AeLayerSource& source, ProductionEffectState& instance) {
  const ae::AeSequenceListing listing = ae::AeSequenceListing::Of(source);
  if (auto remembered = instance.RememberedSequenceFrames(listing)) return remembered;
  const auto paths = ae::QuerySequenceFrames(in_data, source.sequence_file_count);
  // A list of any other length would give the rights key the wrong set of files, so it is dropped
  // before it can be remembered.
  if (paths.empty() || static_cast<std::int64_t>(paths.size()) != source.sequence_file_count) return nullptr;
  auto frames = std::make_shared<rights::RightsSequenceSource>();
  frames->range_start = source.sequence_start_frame;
  frames->range_end = source.sequence_end_frame;
  frames->frame_paths.reserve(paths.size());
  for (const auto& path : paths) frames->frame_paths.push_back(path.string());
  std::shared_ptr<const rights::RightsSequenceSource> shared = std::move(frames);
  instance.RememberSequenceFrames(listing, shared);
  return shared;
}

}  // namespace quorbelix::adobe
