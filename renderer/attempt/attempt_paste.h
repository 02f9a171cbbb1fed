#pragma once
// The end of a render attempt: the moving-preview commit or its refusal after a decode that was
// not committed as current, and on the full route the paste-back gate, the paste support, the
// paste-back with its presented layer, the last visible face, the completed-result publication
// and the completion line with the backend notice.
//
// Each stage is a function over the attempt's state (AttemptState) and reads what the earlier
// stages left there (the localisation's prepared source, the decisions, the edited decode and
// the paste record). A stage that ends the attempt sets the terminal disposition itself.
//
// The output always holds something the user may see: a final paste that fails is withdrawn (the
// source is copied back over the output and the presented layer cleared) before the failure is
// reported, so a half-composited frame never stands as the result.
//
// Threading: the attempt's render worker thread.

#include <string>

#include "inference/liveportrait/decoder_descriptors.h"
#include "inference/liveportrait/liveportrait_records.h"
#include "renderer/attempt/attempt_state.h"
#include "renderer/attempt/paste_back.h"

namespace quorbelix::native {

// The paste of a provisional or last-visible face (AttemptCommits' PasteFace): the shared inputs,
// the face's decode, crop, landmarks and registration, the plain warp and the drag-preview
// support.
PasteFace AttemptPasteFace(AttemptState& state);

// After an edited decode that was not committed as current: presents it as a provisional frame
// when the attempt was admitted as moving on an approved moving decoder and the tracker still
// finds it compatible (disposition provisional), else logs the refusal, keeps the last visible
// face and ends obsolete. Always ends the attempt.
StageResult CommitOrRefuseMovingPreview(AttemptState& state);

// The tail of a replayed completed result: the last visible face, the visible record, the
// backend message and the hit line; the attempt ends completed.
StageResult FinishCompletedHit(AttemptState& state);

// The paste-back stage: the tail of a replayed completed result, the moving commit or refusal of
// a decode that was not committed as current, else the paste-back gate, the paste support, the
// paste-back (with the plain-decode retry after a failed UHD paste), the presented layer and the
// last-visible record. Ends the attempt obsolete when the settings changed or the result is
// obsolete; throws RenderStatusError with the paste status after withdrawing a failed final paste.
StageResult PasteBackFace(AttemptState& state);

// Starts, on a task, the copy of the UHD application's native temporal correction that
// publication would hand to the completed-result cache, when the attempt may still publish; the
// paste-back and publication read the correction meanwhile, nobody writes it.
void StartCompletedCorrectionCopy(AttemptState& state);

// Publishes the completed face for replay when every publication rule holds; never fails the
// attempt.
StageResult PublishCompletedFace(AttemptState& state);

// The paste-back telemetry and line, the completion line and the backend notice; the terminal
// disposition becomes fallback when a CPU or preview fallback happened, else completed.
StageResult CompleteAttempt(AttemptState& state);

// The fields of the completion line.
struct CompletionLineFields {
  std::string backend;  // "cpu", "cuda", "coreml"
  std::string tier;     // "economy", "preview", "full"
  bool uhd_applied = false;
  double uhd_activation = 0.0;
  std::string decode_gate;
  std::string uhd_detail_gate;
  std::int32_t uhd_native_dimension = 512;
  double total_elapsed_ms = 0.0;
};
std::string CompletionLine(const CompletionLineFields& fields);

}  // namespace quorbelix::native
