#include "renderer/attempt/attempt_state.h"

namespace quorbelix::native {

AttemptStages ProductionAttemptStages() {
  AttemptStages stages;
  return stages;
}

}  // namespace quorbelix::native
