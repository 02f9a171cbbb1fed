/*
 * Builds one drag event as space-separated name=value text and returns it, leaving the writing to
 * the caller; the two floating-point fields go through FixedSix, the integers through
 * std::to_string.
 */
#include "host/adobe/shared/drag_preview_answers.h"

#include "host/adobe/shared/premiere_graph.h"

namespace quorbelix::adobe {

std::string DragEventLine(std::string_view event, const DragEventFacts& facts) {
  std::string line = "adobe drag preview event=";
  line += event;
  line += " frame=" + FixedSix(facts.frame_time) + " draft=" + (facts.draft ? "true" : "false") +
          " generation=" + std::to_string(facts.generation) + " arrival=" + std::to_string(facts.arrival) +
          " raster=" + std::to_string(facts.width) + "x" + std::to_string(facts.height) +
          " elapsed_ms=" + FixedSix(facts.elapsed_ms);
  return line;
}

}  // namespace quorbelix::adobe
