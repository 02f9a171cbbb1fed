#pragma once
// The edited decode of a sequential render, run ahead of its stage on a task of its own: beside the
// neutral decode when the lazy UHD detail source follows it, else while the render thread
// prepares that source (which reads only the source pixels and the neutral decode). The edited
// decode stage joins the task and takes its result in place of the decode it would run, and only
// then writes the decode's lines and commits it, so the log, the caches and the frame are those of
// a render that decodes in turn.
//
// The task runs the decode alone: it takes the runtime lease for that run only (or runs under the
// lease of the neutral decode, whose holder joins it before letting the lease go), writes no log
// line, touches no cache and none of the attempt's records; everything it produces stays in this
// record. A run that was cancelled or threw is not taken: the stage decodes as it would without
// it, so such an outcome surfaces exactly where and how it does without the task.
//
// Lifetime: the edited decode stage joins the task where its own decode would run (so the
// decode line's elapsed time is the time the stage waited for it), or as it returns earlier; the
// attempt joins it at the end of each try of its inner pipeline, whatever ended it; the destructor
// joins it too.

#include <cstdint>

#include "core/status.h"
#include "imaging/task_group.h"
#include "inference/cache/decoded_result_key.h"
#include "inference/liveportrait/liveportrait_records.h"

namespace quorbelix::native {

struct EditedDecodeAhead {
  // What the decode was started for; the stage takes it only for the same key and the same
  // exemption of a retained moving preview.
  inference::DecodedResultCacheKey key;
  bool retain = false;

  // Written by the task only, read after the join.
  inference::LivePortraitDecodeResult result;
  inference::LivePortraitDecodeTimings timings;
  Status status;
  double lease_wait_ms = 0.0;  // the wait for the runtime lease
  bool returned = false;       // the decode returned (neither the lease nor the run threw)

  // Declared last, so it is destroyed, and the task joined, before the fields the task writes.
  TaskGroup task;
};

// How many edited decodes the process took from a run ahead since it started.
std::uint64_t EditedDecodesTakenAhead() noexcept;
// How many lazy UHD detail sources the process took from a preparation started before the
// neutral decode.
std::uint64_t UhdDetailPreparationsTakenAhead() noexcept;

}  // namespace quorbelix::native
