#include "renderer/attempt/attempt_paste.h"
#include "renderer/attempt/attempt_state.h"

namespace quorbelix::native {

AttemptStages ProductionAttemptStages() {
  AttemptStages stages;
  stages.paste_back = PasteBackFace;
  stages.publication = PublishCompletedFace;
  stages.completion = CompleteAttempt;
  return stages;
}

}  // namespace quorbelix::native
